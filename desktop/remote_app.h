// The desktop's remote-host manager: connections to the configured remote hosts (or ad-hoc
// "user@host:port" targets) over the built-in SSH client, one record per host id, the client's
// status changes turned into front-end events, and the two questions a connection can ask in the
// window (an unknown host key; a password or key passphrase), one at a time across all hosts.
// The same manager edits the host list with its stored credentials, serves remote files and port
// forwards, and runs the remote serve server and the workbench program's provisioning.
//
// Lock order: a record's serveMu, then the manager's mu. Events are sent under mu, so the sink
// only enqueues (the App's ordered runtime event queue does). Client operations (start, close,
// file layer, forward set) are called outside mu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/edit/remote.h"
#include "remote/auth.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/workbench.h"
#include "remote/client.h"
#include "remote/forward/forward.h"
#include "remote/protocol/buildid.h"

namespace kestovan::desktop {

class App;

// ---------------------------------------------------------------------------------------------
// Front-end views. "omit": the key is left out when the value is empty, false or zero.

struct RemoteKnownHostLocationView {
  std::string Path;  // "path"
  int Line = 0;      // "line"
  bool operator==(const RemoteKnownHostLocationView&) const = default;
};

struct RemoteConnectionErrorDetailsView {
  // "connection_failed", "host_key_mismatch", "auth_failed", "host_key_rejected".
  std::string Code;                                        // "code"
  std::string PresentedSHA256;                             // "presentedSha256" (omit)
  std::vector<RemoteKnownHostLocationView> KnownHostRecords;  // "knownHostRecords" (omit)
  bool operator==(const RemoteConnectionErrorDetailsView&) const = default;
};

struct RemoteFingerprintView {
  std::string HostID;   // "hostId"
  std::string Address;  // "address"
  std::string KeyType;  // "keyType"
  std::string SHA256;   // "sha256" ("SHA256:...")
  bool operator==(const RemoteFingerprintView&) const = default;
};

struct RemoteSecretPromptView {
  std::string PromptID;  // "promptId" ("ssh-secret-<n>")
  std::string HostID;    // "hostId"
  std::string Host;      // "host": the client's host label
  std::string Kind;      // "kind": "password" or "passphrase"
  std::string Identity;  // "identity" (omit): the key file's last path element
  bool operator==(const RemoteSecretPromptView&) const = default;
};

// States: "connecting", "connected", "reconnecting", "degraded", "stopped", "pending_hostkey",
// "pending_secret".
struct RemoteConnectionStatusView {
  std::string HostID;                                           // "hostId"
  std::string State;                                            // "state"
  std::string Error;                                            // "error" (omit)
  std::optional<RemoteConnectionErrorDetailsView> ErrorDetails;  // "errorDetails" (omit)
  std::optional<RemoteFingerprintView> Fingerprint;             // "fingerprint" (omit)
  std::optional<RemoteSecretPromptView> SecretPrompt;           // "secretPrompt" (omit)
  int Attempt = 0;                                              // "attempt" (omit)
  bool operator==(const RemoteConnectionStatusView&) const = default;
};

// States: "starting", the bootstrap's stages ("detect", "install", "waiting_lock", "launch",
// "health_check", "reuse", "ready"), "ready" with LocalURL, "error", "stopped".
struct RemoteServerView {
  std::string HostID;     // "hostId"
  std::string Workspace;  // "workspace"
  std::string State;      // "state"
  std::string Message;    // "message" (omit)
  std::string LocalURL;   // "localUrl" (omit)
  std::string Error;      // "error" (omit)
  bool operator==(const RemoteServerView&) const = default;
};

struct RemoteForwardView {
  std::string ID;          // "id"
  std::string HostID;      // "hostId"
  int LocalPort = 0;       // "localPort"
  std::string RemoteHost;  // "remoteHost"
  int RemotePort = 0;      // "remotePort"
  std::string Label;       // "label"
  std::string State;       // "state": "active" or "error"
  std::string Error;       // "error" (omit)
  bool operator==(const RemoteForwardView&) const = default;
};

struct RemoteDirEntry {
  std::string Name;       // "name"
  std::string Path;       // "path"
  bool IsDir = false;     // "isDir"
  int64_t Size = 0;       // "size"
  int64_t MtimeUnix = 0;  // "mtimeUnix"
  bool Symlink = false;   // "symlink"
  bool operator==(const RemoteDirEntry&) const = default;
};

struct RemoteFilePreview {
  std::string Path;        // "path"
  std::string Body;        // "body"
  int64_t Size = 0;        // "size"
  int64_t MtimeUnix = 0;   // "mtimeUnix"
  bool Truncated = false;  // "truncated"
  bool Binary = false;     // "binary"
  std::string Err;         // "err" (omit)
  bool operator==(const RemoteFilePreview&) const = default;
};

struct RemoteWriteResult {
  bool OK = false;           // "ok"
  bool Conflict = false;     // "conflict"
  int64_t NewMtimeUnix = 0;  // "newMtimeUnix"
  bool operator==(const RemoteWriteResult&) const = default;
};

struct RemoteForwardInput {
  int LocalPort = 0;       // "localPort"
  std::string RemoteHost;  // "remoteHost"
  int RemotePort = 0;      // "remotePort"
  std::string Label;       // "label"
  bool operator==(const RemoteForwardInput&) const = default;
};

struct RemoteHostView {
  std::string ID;                // "id": the host's name
  std::string Label;             // "label": the name as well
  std::string Host;              // "host"
  int64_t Port = 0;              // "port"
  std::string User;              // "user"
  std::string IdentityFile;      // "identityFile"
  std::string ProxyJump;         // "proxyJump"
  std::string DefaultWorkspace;  // "defaultWorkspace"
  std::string ServeInstall;      // "serveInstall" (normalised: "auto" when empty)
  bool UseSSHConfig = false;     // "useSSHConfig"
  bool PasswordSet = false;      // "passwordSet" (omit)
  bool KeyPassphraseSet = false;  // "keyPassphraseSet" (omit)
  bool operator==(const RemoteHostView&) const = default;
};

struct RemoteHostInput {
  std::string Label;             // "label" (the name; AddRemoteHost only)
  std::string Host;              // "host"
  int64_t Port = 0;              // "port"
  std::string User;              // "user"
  std::string IdentityFile;      // "identityFile"
  std::string ProxyJump;         // "proxyJump"
  std::string DefaultWorkspace;  // "defaultWorkspace"
  std::string ServeInstall;      // "serveInstall"
  bool UseSSHConfig = false;     // "useSSHConfig"
  std::string Password;          // "password" (omit): a secret, never logged
  std::string KeyPassphrase;     // "keyPassphrase" (omit): a secret, never logged
  bool ClearPassword = false;    // "clearPassword" (omit)
  bool ClearPassphrase = false;  // "clearPassphrase" (omit)
  bool PreserveExistingSettings = false;  // "preserveExistingSettings" (omit)
  bool operator==(const RemoteHostInput&) const = default;
};

// Keys in the order of the fields above, with the omit rules noted there.
base::Json ToJson(const RemoteKnownHostLocationView& v);
base::Json ToJson(const RemoteConnectionErrorDetailsView& v);
base::Json ToJson(const RemoteFingerprintView& v);
base::Json ToJson(const RemoteSecretPromptView& v);
base::Json ToJson(const RemoteConnectionStatusView& v);
base::Json ToJson(const RemoteServerView& v);
base::Json ToJson(const RemoteForwardView& v);
base::Json ToJson(const RemoteDirEntry& v);
base::Json ToJson(const RemoteFilePreview& v);
base::Json ToJson(const RemoteWriteResult& v);
base::Json ToJson(const RemoteHostView& v);
base::Json ToJson(const RemoteHostInput& v);
// Lists (the bridge's results): a JSON array of the views.
base::Json ToJson(const std::vector<RemoteConnectionStatusView>& v);
base::Json ToJson(const std::vector<RemoteForwardView>& v);
base::Json ToJson(const std::vector<RemoteDirEntry>& v);
base::Json ToJson(const std::vector<RemoteHostView>& v);
base::Json ToJson(const std::vector<RemoteHostInput>& v);
// The front end's objects: keys matched without regard to letter case, missing keys and null keep
// the defaults, unknown keys are ignored, a value of the wrong type fails with the decoder's type
// error naming the field (never quoting the value: it may be a secret).
base::Result<RemoteForwardInput> RemoteForwardInputFromJson(const base::Json& j);
base::Result<RemoteHostInput> RemoteHostInputFromJson(const base::Json& j);

// ---------------------------------------------------------------------------------------------
// The manager's collaborators.

// Receives the manager's changes, under the manager's mu: it must only enqueue.
class remoteEventSink {
 public:
  virtual ~remoteEventSink() = default;
  // "remote:forwards" {"hostId", "forwards"}.
  virtual void onForwards(const std::string& hostID, const std::vector<RemoteForwardView>& views) = 0;
  // "remote:server".
  virtual void onServer(const RemoteServerView& view) = 0;
  // "remote:status".
  virtual void onStatus(const RemoteConnectionStatusView& view) = 0;
};

// The built-in SSH client as the manager uses it; also the bootstrap's connection (SFTP, Exec).
class desktopSSHClient : public remote::bootstrap::Conn {
 public:
  // Idempotent; never called from a status callback.
  virtual void Close() = 0;
  virtual remote::forward::Set& Forwards() = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  // The returned function removes the callback (calling it twice is harmless).
  virtual std::function<void()> Subscribe(std::function<void(const remote::StatusEvent&)> fn) = 0;
};

// The App's sink: "remote:forwards", "remote:server" and "remote:status" on its ordered runtime
// event queue.
std::shared_ptr<remoteEventSink> newAppRemoteEventSink(App* app);

// remote::Client behind desktopSSHClient.
std::shared_ptr<desktopSSHClient> newBuiltinSSHClient(std::shared_ptr<remote::Client> client);

// A published server view and the serve token that goes with it (never sent to the front end).
struct ensuredRemoteServer {
  RemoteServerView view;
  std::string token;
};

// What the front end reaches through the App (implemented by desktopRemoteManager).
class remoteKernel {
 public:
  virtual ~remoteKernel() = default;
  // Connections and prompts.
  virtual base::Error Connect(const std::string& hostID) = 0;
  virtual void Disconnect(const std::string& hostID) = 0;
  virtual std::vector<RemoteConnectionStatusView> Statuses() = 0;
  virtual base::Error ResolveHostKey(const std::string& hostID, bool accept) = 0;
  virtual base::Error ResolveSecret(const std::string& hostID, const std::string& promptID,
                                    std::string secret, bool accept) = 0;
  virtual void Close() = 0;
  // Host list and credentials.
  virtual base::Result<std::vector<RemoteHostView>> Hosts() = 0;
  virtual base::Result<RemoteHostView> AddHost(const RemoteHostInput& input) = 0;
  virtual base::Result<RemoteHostView> UpdateHost(const std::string& hostID,
                                                  const RemoteHostInput& input) = 0;
  virtual base::Error RemoveHost(const std::string& hostID) = 0;
  virtual base::Result<std::vector<RemoteHostInput>> ScanSSHConfig() = 0;
  // Files.
  virtual base::Result<std::vector<RemoteDirEntry>> ListDir(const base::Context& ctx,
                                                            const std::string& hostID,
                                                            const std::string& path) = 0;
  virtual base::Result<RemoteFilePreview> ReadFile(const base::Context& ctx,
                                                   const std::string& hostID,
                                                   const std::string& path) = 0;
  virtual base::Result<RemoteWriteResult> WriteFile(const base::Context& ctx,
                                                    const std::string& hostID,
                                                    const std::string& path, std::string content,
                                                    int64_t expectedMtimeUnix) = 0;
  virtual base::Error Mkdir(const base::Context& ctx, const std::string& hostID,
                            const std::string& path) = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& hostID,
                             const std::string& from, const std::string& to) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& hostID,
                             const std::string& path, bool recursive) = 0;
  // Forwards. Forwards: none (JSON null) when the host has no client.
  virtual std::optional<std::vector<RemoteForwardView>> Forwards(const std::string& hostID) = 0;
  virtual base::Result<RemoteForwardView> AddForward(const std::string& hostID,
                                                     const RemoteForwardInput& input) = 0;
  virtual base::Error RemoveForward(const std::string& hostID, const std::string& forwardID) = 0;
  // The remote serve server.
  virtual base::Result<ensuredRemoteServer> EnsureServer(const base::Context& ctx,
                                                         const std::string& hostID,
                                                         const std::string& workspace) = 0;
  virtual base::Error StopServer(const std::string& hostID) = 0;
  virtual RemoteServerView ServerStatus(const std::string& hostID) = 0;
  virtual base::Result<std::string> ServerLogs(const base::Context& ctx, const std::string& hostID,
                                               int lines) = 0;
};

// A secret prompt's answer.
struct remoteSecretAnswer {
  std::string secret;  // wiped after use
  bool accept = false;
};

// One connection record.
struct managedHost {
  std::shared_ptr<desktopSSHClient> client;
  // Made from the background context when the record is created; cancelled when it is closed.
  // Bounds the first connection attempt and the server operations on this host.
  base::Context ctx;
  base::CancelFunc cancel;
  // The fields below are guarded by the manager's mu.
  RemoteConnectionStatusView status;  // the last status sent
  RemoteServerView server;            // the last server view (empty until the first operation)
  std::string token;                  // the serve token of the last published server view
  // Present only while a host-key prompt of this record waits; room for one answer.
  std::shared_ptr<base::Chan<bool>> fpAnswer;
  // Present only while a secret prompt waits; room for one answer.
  std::shared_ptr<base::Chan<remoteSecretAnswer>> secretAnswer;
  std::string secretPromptID;
  std::optional<RemoteFingerprintView> verifiedPeer;  // the main host's verified key
  // Removes the manager's status callback from the client (called when the record is closed).
  std::function<void()> unsubscribe;
  // Serialises the server operations (EnsureServer, EnsureWorkbenchCLI, StopServer) of the host.
  std::mutex serveMu;
};

class desktopRemoteManager final : public remoteKernel,
                                   public std::enable_shared_from_this<desktopRemoteManager> {
 public:
  // The collaborators default to the real ones (the built-in client, the bootstrap's functions,
  // desktopCLIBinaryPath, downloadRemoteCLIBinary); tests replace them before the first use.
  explicit desktopRemoteManager(std::shared_ptr<remoteEventSink> sink);
  ~desktopRemoteManager() override;

  // remoteKernel.
  base::Error Connect(const std::string& hostID) override;
  void Disconnect(const std::string& hostID) override;
  std::vector<RemoteConnectionStatusView> Statuses() override;
  base::Error ResolveHostKey(const std::string& hostID, bool accept) override;
  base::Error ResolveSecret(const std::string& hostID, const std::string& promptID,
                            std::string secret, bool accept) override;
  // Drops every record (waiting prompts answered as refused), closes their clients and waits for
  // the connection tasks. Sends no events.
  void Close() override;
  base::Result<std::vector<RemoteHostView>> Hosts() override;
  base::Result<RemoteHostView> AddHost(const RemoteHostInput& input) override;
  base::Result<RemoteHostView> UpdateHost(const std::string& hostID,
                                          const RemoteHostInput& input) override;
  base::Error RemoveHost(const std::string& hostID) override;
  base::Result<std::vector<RemoteHostInput>> ScanSSHConfig() override;
  base::Result<std::vector<RemoteDirEntry>> ListDir(const base::Context& ctx,
                                                    const std::string& hostID,
                                                    const std::string& path) override;
  base::Result<RemoteFilePreview> ReadFile(const base::Context& ctx, const std::string& hostID,
                                           const std::string& path) override;
  base::Result<RemoteWriteResult> WriteFile(const base::Context& ctx, const std::string& hostID,
                                            const std::string& path, std::string content,
                                            int64_t expectedMtimeUnix) override;
  base::Error Mkdir(const base::Context& ctx, const std::string& hostID,
                    const std::string& path) override;
  base::Error Rename(const base::Context& ctx, const std::string& hostID, const std::string& from,
                     const std::string& to) override;
  base::Error Delete(const base::Context& ctx, const std::string& hostID, const std::string& path,
                     bool recursive) override;
  std::optional<std::vector<RemoteForwardView>> Forwards(const std::string& hostID) override;
  base::Result<RemoteForwardView> AddForward(const std::string& hostID,
                                             const RemoteForwardInput& input) override;
  base::Error RemoveForward(const std::string& hostID, const std::string& forwardID) override;
  base::Result<ensuredRemoteServer> EnsureServer(const base::Context& ctx,
                                                 const std::string& hostID,
                                                 const std::string& workspace) override;
  base::Error StopServer(const std::string& hostID) override;
  RemoteServerView ServerStatus(const std::string& hostID) override;
  base::Result<std::string> ServerLogs(const base::Context& ctx, const std::string& hostID,
                                       int lines) override;

  // For the workbench connect.
  // The path of a program on the host whose build identity is expected (installed when needed).
  base::Result<std::string> EnsureWorkbenchCLI(const base::Context& ctx, const std::string& hostID,
                                               const config::RemoteHostEntry& entry,
                                               const remote::protocol::BuildID& expected);
  // The record's verified main-host key while it is connected or degraded; false otherwise.
  std::pair<RemoteFingerprintView, bool> workbenchPeerIdentity(const std::string& hostID);
  // The record's secret prompt, with the client's prompt signature.
  remote::SecretPrompt secretPrompt(const std::string& hostID, std::shared_ptr<managedHost> record);

  // Internals, exposed for the package and its tests.
  void onClientStatus(const std::string& hostID, const std::shared_ptr<managedHost>& record,
                      const remote::StatusEvent& event);
  base::Result<bool> hostKeyPrompt(const base::Context& ctx, const std::string& hostID,
                                   const std::shared_ptr<managedHost>& record,
                                   const remote::HostKeyQuestion& question);
  // True when hosts[hostID] is record (under mu).
  bool isCurrentLocked(const std::string& hostID, const managedHost* record) const;
  bool isCurrent(const std::string& hostID, const managedHost* record);
  std::shared_ptr<desktopSSHClient> client(const std::string& hostID);
  std::shared_ptr<managedHost> managed(const std::string& hostID);
  // Cancels the record's context, removes the status callback and closes the client; nothing for
  // no record.
  void closeManagedHost(const std::shared_ptr<managedHost>& record);
  void applyConfiguredForwards(const std::string& hostID,
                               const std::shared_ptr<managedHost>& record,
                               const config::Config& cfg);
  void emitForwardsFor(const std::string& hostID, const std::shared_ptr<managedHost>& record);
  // A child of ctx (the background context when ctx has none) that also ends with the record's
  // context; the clean-up cancels it.
  std::pair<base::Context, std::function<void()>> managedOperationContext(
      const base::Context& ctx, const std::shared_ptr<managedHost>& record);
  // Under mu: stores the view and token (token "" for progress and failure views) and sends
  // "remote:server" when the record is current; whether it did.
  bool publishServerIfCurrent(const std::string& hostID, const std::shared_ptr<managedHost>& record,
                              std::string token, const RemoteServerView& view);

  // --- collaborators (tests replace them before the first use) ---
  std::shared_ptr<remoteEventSink> sink;
  std::function<base::Result<std::shared_ptr<desktopSSHClient>>(remote::Options)> newClient;
  std::function<base::Result<remote::bootstrap::Result>(
      const base::Context&, remote::bootstrap::Conn&, const remote::bootstrap::Options&)>
      ensureServe;
  std::function<base::Result<remote::bootstrap::WorkbenchCLI>(
      const base::Context&, remote::bootstrap::Conn&, const remote::bootstrap::WorkbenchOptions&)>
      ensureWorkbenchCLI;
  std::function<base::Error(const base::Context&, remote::bootstrap::Conn&, std::string_view)>
      stopServe;
  std::function<base::Error(const base::Context&, remote::bootstrap::Conn&, std::string_view, int,
                            const std::function<base::Error(std::string_view)>&)>
      serveLogs;
  std::function<std::string()> localBinary;
  remote::bootstrap::FetchBinaryFunc fetchRemoteBinary;
  // The platform of localBinary (this build's by default).
  std::string localGOOS;
  std::string localGOARCH;
  // The version the remote serve must have ("v" + this build's version by default).
  std::string productVersion;
  // Loads the configuration the connections and server operations read (config::Load by
  // default).
  std::function<base::Result<config::Config>()> loadConfig;
  // How long a host-key or secret prompt waits for its answer (120 seconds).
  base::Duration promptTimeout = std::chrono::seconds(120);

  // --- state ---
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<managedHost>> hosts;  // mu
  // Room for exactly one: one prompt at a time reaches the window, across all hosts.
  std::shared_ptr<base::Chan<bool>> promptGate;
  uint64_t promptSeq = 0;  // mu
  // Set first by Close: a Connect or prompt that comes later is refused.
  bool closed = false;  // mu

 private:
  // The connection tasks (one per started record); joined by Close.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  // One per entry of tasks_: set by the task as its last step, so a later Connect joins the
  // finished ones instead of keeping their threads until Close.
  std::vector<std::shared_ptr<std::atomic<bool>>> taskDone_;
};

// peerLabel: the peer's address when not blank; else "user@host" of the entry, or its host.
std::string peerLabel(const std::optional<RemoteFingerprintView>& peer,
                      const config::RemoteHostEntry& entry);
// Fills Error and, unless the view is "degraded", ErrorDetails from err.
void applyRemoteConnectionError(RemoteConnectionStatusView& view, const base::Error& err);
// One view per entry, in list order: ID and Label the name, State "active"/"error", Error the
// last error; ports and remote host left empty.
std::vector<RemoteForwardView> forwardEntriesToViews(const std::string& hostID,
                                                     const std::vector<remote::forward::Entry>& entries);
// A bind without ":" is a port on 127.0.0.1; trimmed.
std::string desktopNormalizeBind(std::string_view bind);
// The first forward named "serve" that is up, targets serveAddr and has a bound address: whether
// "http://<bound>/" equals localURL.
bool hasUsableServeForward(const std::vector<remote::forward::Entry>& entries,
                           std::string_view serveAddr, std::string_view localURL);

// Host list conversions.
RemoteHostView hostEntryToView(const config::RemoteHostEntry& entry);
config::RemoteHostEntry inputToHostEntry(const RemoteHostInput& input);
// Applies the input's credential fields to the entry: the credential changes to store, and the
// generated variable names the entry no longer names (candidates for removal).
struct remoteCredentialEdit {
  std::vector<config::CredentialChange> changes;
  config::StringList unusedCandidates;
};
remoteCredentialEdit applyRemoteCredentialInput(config::RemoteHostEntry& entry,
                                                const RemoteHostInput& input);

}  // namespace kestovan::desktop
