// The supervised SSH connection to one remote host, optionally through jump hosts: it dials,
// checks host keys, authenticates every hop, keeps the connection alive, reconnects with a
// randomised exponential backoff, stops for good on failures a retry cannot fix, re-attaches the
// port forwards to every new connection and reports each change of state to its subscribers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/auth.h"
#include "remote/hostkey.h"
#include "remote/sshsession.h"
#include "remote/target.h"

namespace kestovan::netclient {
class StreamDialer;
}
namespace kestovan::remote::forward {
class Connection;
class Set;
}  // namespace kestovan::remote::forward
namespace kestovan::remote::sftpfs {
class FS;
}

namespace kestovan::remote {

inline const base::Error ErrNotConnected = base::NewError("remote: not connected");

struct KeepalivePolicy {
  // 0: 30 seconds; negative: keepalive off.
  base::Duration Interval{0};
  // Less than 1: 3.
  int MaxMisses = 0;
  // The wait for one reply; less than 1: 10 seconds.
  base::Duration Timeout{0};

  base::Duration interval() const;
  int maxMisses() const;
  base::Duration timeout() const;
};

struct BackoffPolicy {
  // Less than 1: 1 second.
  base::Duration Initial{0};
  // 1 or less: 2.
  double Factor = 0;
  // Less than 1: 60 seconds.
  base::Duration Max{0};

  base::Duration initial() const;
  double factor() const;
  base::Duration max() const;
  // The bound of the wait after attempt n.
  base::Duration delay(int n) const;
};

enum class Status : int {
  kIdle = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3,
  kDegraded = 4,
  kStopped = 5,
};
// "idle", "connecting", "connected", "reconnecting", "degraded", "stopped"; "unknown" otherwise.
std::string_view StatusString(Status status);

struct StatusEvent {
  // Name of the options' host (the name it was asked for, not the host name).
  std::string Host;
  remote::Status Status = remote::Status::kIdle;
  // The dial attempt the event belongs to, from 0.
  int Attempt = 0;
  base::Error Err;
  base::Time At{};
};

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  // 0 on success and when the run failed for another reason than a non-zero exit.
  int ExitCode = 0;
};

struct Options {
  // The target; HostName is required.
  ResolvedHost Host;
  // The target's credentials; the client keeps its own copy, so the secret cache lasts for the
  // client's life.
  AuthOptions Auth;
  // One per entry of Host.ProxyJump, same order; may be empty (every entry resolved ad hoc).
  std::vector<JumpHostOptions> JumpHosts;
  // Absent: an empty policy.
  std::shared_ptr<HostKeyPolicy> HostKeys;
  // Opens the first TCP stream of every dial. Absent: a direct TCP dial with the dial time-out.
  std::shared_ptr<netclient::StreamDialer> Dialer;
  // Every TCP connect and every SSH handshake (authentication included); the time a prompt
  // waits for its answer does not count against it. 0 or less: 15 seconds.
  base::Duration DialTimeout{0};
  KeepalivePolicy Keepalive;
  BackoffPolicy Backoff;
  // Absent: the real clock. Must outlive the client.
  base::Clock* Clock = nullptr;
  // Draws the backoff waits. Absent: a generator seeded with the current time in nanoseconds.
  std::shared_ptr<std::mt19937_64> Rand;
};

// The subscribers of one client and the last event published to them.
class statusHub {
 public:
  void publish(const StatusEvent& event);
  // Registers fn; when an event was published before, fn gets the last one at once (on this
  // task). The returned function removes fn; calling it twice is harmless.
  std::function<void()> subscribe(std::function<void(const StatusEvent&)> fn);
  StatusEvent last() const;

 private:
  struct subscribers {
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<std::function<void(const StatusEvent&)>>> fns;
  };
  mutable std::mutex mu_;
  StatusEvent last_;
  bool haveL_ = false;
  uint64_t nextID_ = 0;
  // Shared with the remove functions, which may outlive the hub.
  std::shared_ptr<subscribers> subs_ = std::make_shared<subscribers>();
};

// A jump host's host and the credentials to use for it.
struct HopCredentials {
  ResolvedHost Host;
  // Held by the client for its life, or by `owned` for one dial.
  AuthOptions* Auth = nullptr;
  std::shared_ptr<AuthOptions> owned;
};

class Client;

// The plan of one dial.
struct dialConfig {
  ResolvedHost host;
  AuthOptions* auth = nullptr;
  // The client's jump host resolver; absent: ad-hoc hops with fresh credentials per dial.
  std::function<base::Result<HopCredentials>(const std::string& spec)> resolveHop;
  HostKeyPolicy* hostKeys = nullptr;
  std::shared_ptr<netclient::StreamDialer> dialer;
  base::Duration timeout{0};

  base::Result<HopCredentials> resolvedHop(const std::string& spec) const;
};

// One dialled connection: the target's session and its jump hosts' sessions, first hop first.
struct sshConn {
  std::shared_ptr<SSHSession> ssh;
  std::vector<std::shared_ptr<SSHSession>> hops;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client; nothing is dialled.
  static base::Result<std::shared_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials and starts supervising; returns once the first dial succeeded (no error) or failed
  // (its error), or ctx ended first (ctx's error, and the supervisor stops). Once per client.
  base::Error Start(const base::Context& ctx);
  // Stops everything; a second call does nothing. Must not be called from a status callback
  // run by the supervisor.
  void Close();

  std::function<void()> Subscribe(std::function<void(const StatusEvent&)> fn);
  StatusEvent Status() const;

  // The current SSH session, or ErrNotConnected. The client keeps owning it and closes it when
  // the connection is torn down.
  base::Result<std::shared_ptr<SSHSession>> SSH() const;
  // The SFTP layer of the current connection, made on first use and shared until teardown.
  base::Result<std::shared_ptr<sftpfs::FS>> SFTP();
  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command);
  // The client's forward set, the same for its whole life.
  forward::Set& Forwards() const;

  // Jump host credentials: a jump host given in Options, else an ad-hoc one.
  base::Result<HopCredentials> resolveHop(const std::string& spec);
  // The credentials of an ad-hoc jump host, one per user and dial address for the client's life.
  AuthOptions* hopAuthFor(const std::string& user, const std::string& addr);

 private:
  explicit Client(Options options);

  void supervise(base::Context ctx, std::shared_ptr<base::Chan<base::Error>> result);
  base::Result<std::shared_ptr<SSHLoop>> loop();
  void publish(remote::Status status, int attempt, base::Error err);
  // ctx is the supervisor's: it ends the forward connection's requests.
  void installConn(const base::Context& ctx, sshConn conn);
  void teardownConn();
  // Until the connection is lost, the keepalive gives up (both: no error) or ctx ends (ctx's
  // error).
  base::Error watch(const base::Context& ctx, SSHSession& ssh);
  // ctx's error when it ended the wait.
  base::Error sleepBackoff(const base::Context& ctx, int attempt);
  void wipeSecrets();
  // The deleter of the shared client: on the supervisor's own thread (a status callback or a
  // prompt let go of the last reference) the supervisor is ended and deletes the client when it
  // has returned; elsewhere the client is deleted at once.
  void release();

  Options opts_;
  base::Clock* clock_;
  std::shared_ptr<std::mt19937_64> rng_;
  statusHub hub_;
  std::unique_ptr<forward::Set> forwards_;

  mutable std::mutex mu_;
  std::shared_ptr<SSHLoop> loop_;
  std::shared_ptr<SSHSession> ssh_;
  std::vector<std::shared_ptr<SSHSession>> hops_;
  std::shared_ptr<sftpfs::FS> sftp_;
  std::shared_ptr<forward::Connection> fwdConn_;
  uint64_t generation_ = 0;
  remote::Status status_ = remote::Status::kIdle;
  bool closed_ = false;
  bool started_ = false;
  // The last reference went away on the supervisor's thread; it deletes the client at its end.
  bool orphaned_ = false;
  std::map<std::string, ResolvedHost> hopHosts_;
  std::map<std::string, AuthOptions> hopRawAuths_;
  std::map<std::string, AuthOptions> hopAuths_;
  base::CancelFunc cancel_;
  std::jthread supervisor_;
};

// Runs the handshake of one hop on `stream`: host-key check right after the key exchange, then
// authentication, within `timeout` less the time the prompts (auth.Prompt, policy.Prompt) wait
// for their answers. The session is closed on failure and the error classified.
base::Result<std::shared_ptr<SSHSession>> newSSHClient(
    const base::Context& ctx, SSHLoop& loop, fileutil::Fd stream, const std::string& remote_addr,
    const ResolvedHost& host, AuthOptions& auth, HostKeyPolicy& policy, base::Duration timeout);

// Dials the target through its jump hosts per the plan.
base::Result<sshConn> dialSSH(const base::Context& ctx, SSHLoop& loop, const dialConfig& cfg);

// The forward connection over one SSH session. Each channel or listen request (and a
// listener's cancel request) also ends when `life` ends, and each channel or listen request
// after `timeout` (0 or less: 15 seconds): a server that never answers holds no caller for good.
std::shared_ptr<forward::Connection> NewForwardConnection(std::shared_ptr<SSHSession> ssh,
                                                          const base::Context& life,
                                                          base::Duration timeout);

// A command that ended without an exit status: killed by a signal (named in the text, "remote:
// command killed by signal KILL"), or with neither status nor signal. Carries what it wrote.
class ExecError final : public base::ErrorObject {
 public:
  ExecError(std::string signal, std::string out, std::string err)
      : Signal(std::move(signal)), Stdout(std::move(out)), Stderr(std::move(err)) {}
  std::string Message() const override;

  std::string Signal;  // without "SIG"; empty when neither was sent
  std::string Stdout;
  std::string Stderr;
};

// The result of a command's end: its exit status, or an ExecError.
base::Result<ExecResult> execResultOf(ExecOutcome outcome);

}  // namespace kestovan::remote
