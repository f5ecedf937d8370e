// The application's workbench state: which execution target is active (the local runtime or one
// session of a remote workbench on an SSH host), the committed Remote V1 client with its
// projection of the remote session, the provider references the host may use, and the
// provider-trust question shown to the user. One per App, made on first use (App::workbench)
// and never replaced.
//
// Lock order: transitionMu (App::workbenchTransitionMu), then the target manager's or the
// client's own locks, then mu. mu is held only for short copies and assignments (and while a
// disconnect closes the client), never while calling the target manager or emitting.
// Session events and snapshot commits run under the client's projection lock and do not take
// transitionMu (a holder of transitionMu may be waiting for that client's answer); they read the
// active identity from the target manager and check client and generation under mu.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/remote_workbench.h"
#include "remote/broker/desktop.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {

class App;

namespace wbtarget = remote::workbench::target;
namespace wbclient = remote::workbench::client;

// ---- views sent to the front end ----

// The payload of "remote:workbench-target".
struct WorkbenchTargetStateView {
  std::string State;      // "state": connecting, connected, disconnected, background_activity
  std::string Kind;       // "kind": local or ssh
  std::string HostID;     // "hostId" (left out when empty)
  std::string Workspace;  // "workspace" (left out when empty)
  uint64_t IdentityGen = 0;  // "identityGen"
  uint64_t RequestSeq = 0;   // "requestSeq"
  std::string Error;         // "error" (left out when empty)
  // "reconnect": {"HostID", "Workspace", "Label"} (capitalised keys, always present).
  wbtarget::RemoteHint Reconnect;
  bool operator==(const WorkbenchTargetStateView&) const = default;
};
base::Json ToJson(const WorkbenchTargetStateView& v);

inline constexpr std::string_view kProviderTrustWarning =
    "This remote host will consume your local model API quota through the Provider Broker until "
    "disconnect. API keys never leave this machine.";

// The payload of "remote:provider-trust" and the result of WorkbenchPendingProviderTrust.
struct ProviderTrustPromptView {
  std::string HostID;                     // "hostId"
  std::string Host;                       // "host": the host's display label
  std::string KeyType;                    // "keyType"
  std::string Fingerprint;                // "fingerprint"
  std::string Workspace;                  // "workspace"
  std::vector<std::string> ProviderRefs;  // "providerRefs"
  std::string Warning;                    // "warning": kProviderTrustWarning
  bool operator==(const ProviderTrustPromptView&) const = default;
};
base::Json ToJson(const ProviderTrustPromptView& v);

// {"hostId", "workspace", "label"} (the lower-case form of the bound operations).
base::Json hintJson(const wbtarget::RemoteHint& h);

// ---- provider access (workbench_providers.cpp) ----

// The provider references ("name/model") a connected host may use; replaced only as a whole.
class workbenchProviderAccess {
 public:
  workbenchProviderAccess() = default;
  explicit workbenchProviderAccess(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
  std::set<std::string> snapshot() const;
  void replace(const std::set<std::string>& refs);

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> allowed_;
};

// The references the desktop offers, in configuration order (duplicates kept).
std::vector<std::string> localProviderRefs(const config::Config* cfg);
// Descriptors of the allowed references (requested empty: all allowed ones); never fails.
base::Result<std::vector<remote::protocol::BrokerProviderDescriptor>> catalogDescriptors(
    const config::Config& cfg, const std::set<std::string>& allowed,
    const std::set<std::string>& requested);
// One local provider stream for the reference.
base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> openLocalProviderStream(
    const base::Context& ctx, const config::Config& cfg, const std::string& ref,
    const std::string& effort, const provider::Request& req);
// The catalogue source and stream opener of one connection over its access set (the
// configuration loaded anew by each call through load).
remote::broker::CatalogSource workbenchCatalogSource(
    std::shared_ptr<workbenchProviderAccess> access,
    std::function<base::Result<config::Config>()> load);
remote::broker::StreamOpener workbenchStreamOpener(
    std::shared_ptr<workbenchProviderAccess> access,
    std::function<base::Result<config::Config>()> load);

// ---- catalogues (workbench_snapshots.cpp) ----

// "catalog/workspace" and "catalog/session" of the client, decoded.
base::Result<remote::protocol::WorkspaceCatalogResult> workbenchLoadCatalog(
    const base::Context& ctx, wbclient::Client& c);
base::Result<remote::protocol::SessionCatalogResult> workbenchLoadSessionCatalog(
    const base::Context& ctx, wbclient::Client& c);

// ---- history projection (workbench_history.cpp; workbenchHistoryPage is history_pages.h) ----

// The tab meta view of the remote session.
struct Meta;
Meta workbenchMeta(std::string_view workspace, const remote::protocol::SessionSnapshot& snapshot);
// Backslashes as slashes, trailing slashes removed, the last element ("" for slashes only).
std::string workbenchBaseName(std::string_view path);

// ---- the kernel ----

// Whether a writer may change the projection in place while nobody else holds it. Not under
// ThreadSanitizer, which does not model the fence that orders the readers' releases before such a
// write: there every change installs a changed copy.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kProjectionInPlace = false;
#else
inline constexpr bool kProjectionInPlace = true;
#endif

class workbenchKernel final : public remoteWorkbenchSeam {
 public:
  // transitionMu is the App's workbenchTransitionMu; app outlives the kernel.
  explicit workbenchKernel(App* app);
  workbenchKernel(const workbenchKernel&) = delete;
  workbenchKernel& operator=(const workbenchKernel&) = delete;

  // remoteWorkbenchSeam (workbench_state.cpp, workbench_snapshots.cpp).
  bool targetIsRemote() const override;
  activeRemoteWorkbenchView active() const override;
  wbtarget::ActiveTarget activeTarget() const override;
  bool connecting() const override;
  base::Result<base::Json> request(const base::Context& ctx, std::string_view method,
                                   const base::Json& params) override;
  void refreshSnapshot(uint64_t generation, std::string_view tabID) override;
  std::optional<remote::protocol::SessionCatalogResult> sessionCatalog() const override;

  // What detachRemoteLocked took out of the kernel: dropped by the caller after mu is released
  // (the client's last reference joins the tasks that run its callbacks, and those take mu).
  struct detachedRemote {
    std::shared_ptr<wbclient::Client> client;
    std::shared_ptr<workbenchHistoryClient> history;
    std::shared_ptr<workbenchProviderAccess> access;
    std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot;
    std::string tabID;
  };
  // Clears the committed connection (client, generation, remote tab, fingerprint, access, the
  // projection and both catalogues); mu held. A pending provider-trust prompt stays.
  detachedRemote detachRemoteLocked();

  App* const app;
  std::mutex& transitionMu;
  wbtarget::Manager targets;

  // Everything below is guarded by mu.
  mutable std::mutex mu;
  std::shared_ptr<wbclient::Client> remote;
  uint64_t remoteGen = 0;
  std::string remoteTabID;
  std::string remoteFingerprint;
  std::shared_ptr<workbenchProviderAccess> providerAccess;
  // The projection of the remote session: copy on write. A holder of mu may change it in place
  // only while no reader holds it (use_count() == 1); otherwise it installs a changed copy.
  std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot;
  std::shared_ptr<const remote::protocol::WorkspaceCatalogResult> catalog;
  std::shared_ptr<const remote::protocol::SessionCatalogResult> sessionCatalog_;
  std::optional<ProviderTrustPromptView> pendingTrust;
  std::shared_ptr<base::Chan<bool>> trustAnswer;
  // The history adapter over remote (made with it).
  std::shared_ptr<workbenchHistoryClient> history;
  // Set by App::stopWorkbench (the App's end): no connect commits a client afterwards.
  bool stopped = false;
  // The number of the newest mirror copy started: only that copy may write the mirror.
  uint64_t mirrorSeq = 0;
};

// The history adapter over a client (null for null).
std::shared_ptr<workbenchHistoryClient> newWorkbenchHistoryClient(
    std::shared_ptr<wbclient::Client> client);

// An empty snapshot, shared (the value of a cleared projection).
std::shared_ptr<const remote::protocol::SessionSnapshot> emptyWorkbenchSnapshot();

// The authoriser of a connection: the factory's authenticated peer must have fingerprint.
base::Error authorizeWorkbenchPeer(const remote::workbench::transport::Factory* factory,
                                   std::string_view fingerprint);

}  // namespace kestovan::desktop
