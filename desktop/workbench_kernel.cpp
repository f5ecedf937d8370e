// The workbench kernel's life and the questions the views ask it.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/load/load.h"
#include "desktop/app.h"
#include "desktop/remote_workbench.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {

namespace {

// The history requests of the committed client.
class clientHistory final : public workbenchHistoryClient {
 public:
  // The client is dereferenced later without a check, so it must not be null;
  // newWorkbenchHistoryClient ensures that.
  explicit clientHistory(std::shared_ptr<wbclient::Client> c) : client_(std::move(c)) {}
  base::Result<remote::protocol::HistoryPage> HistoryBefore(const base::Context& ctx,
                                                            int64_t turnBound,
                                                            int64_t pageSize) override {
    // The limit is applied in 64 bits before the cast, so the value always fits an int: 0 gives
    // 200, 50 stays 50, and 5000000 becomes 1048576.
    const int turns = pageSize <= 0 ? 200 : static_cast<int>(std::min<int64_t>(pageSize, 1 << 20));
    // A bound of zero or less means no bound, so the request goes out without one.
    if (turnBound <= 0) return client_->History(ctx, turns);
    return client_->HistoryBefore(ctx, turnBound, turns);
  }

 private:
  std::shared_ptr<wbclient::Client> client_;
};

}  // namespace

// One immutable instance, built on the first call, is shared by all callers. It lets a kernel
// without a remote hold a real snapshot instead of a null pointer.
std::shared_ptr<const remote::protocol::SessionSnapshot> emptyWorkbenchSnapshot() {
  static const auto empty = std::make_shared<const remote::protocol::SessionSnapshot>();
  return empty;
}

// A null client gives a null history, so callers can test the result instead of meeting the
// failure on the first request.
std::shared_ptr<workbenchHistoryClient> newWorkbenchHistoryClient(
    std::shared_ptr<wbclient::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<clientHistory>(std::move(client));
}

// The app pointer is dereferenced in the initialiser list and must not be null. The snapshot and
// both catalogs start as empty objects, so they can be dereferenced before a remote is attached.
workbenchKernel::workbenchKernel(App* a)
    : app(a),
      transitionMu(a->workbenchTransitionMu),
      snapshot(emptyWorkbenchSnapshot()),
      catalog(std::make_shared<const remote::protocol::WorkspaceCatalogResult>()),
      sessionCatalog_(std::make_shared<const remote::protocol::SessionCatalogResult>()) {}

// The caller must hold mu. The fields are moved into the result and reset, but the client is not
// closed here: that is left to the caller, once mu is released.
workbenchKernel::detachedRemote workbenchKernel::detachRemoteLocked() {
  detachedRemote d{.client = std::exchange(remote, nullptr),
                   .history = std::exchange(history, nullptr),
                   .access = std::exchange(providerAccess, nullptr),
                   .snapshot = std::exchange(snapshot, emptyWorkbenchSnapshot()),
                   .tabID = std::exchange(remoteTabID, std::string())};
  remoteGen = 0;
  remoteFingerprint.clear();
  catalog = std::make_shared<const remote::protocol::WorkspaceCatalogResult>();
  sessionCatalog_ = std::make_shared<const remote::protocol::SessionCatalogResult>();
  return d;
}

// This looks at the kind of target only, so it can be true while the connection is down; active()
// is the stricter test.
bool workbenchKernel::targetIsRemote() const {
  return targets.Active().Identity.Kind == wbtarget::kKindSSH;
}

wbtarget::ActiveTarget workbenchKernel::activeTarget() const { return targets.Active(); }

bool workbenchKernel::connecting() const { return targets.Connecting(); }

// The view is filled only when an SSH target is connected and its generation matches the attached
// remote. Otherwise it is returned early with its defaults, so callers must check ok before using
// the rest.
activeRemoteWorkbenchView workbenchKernel::active() const {
  activeRemoteWorkbenchView view;
  const wbtarget::ActiveTarget target = targets.Active();
  if (target.Identity.Kind != wbtarget::kKindSSH) return view;
  const std::optional<wbtarget::RemoteState> state = targets.Remote();
  std::lock_guard lock(mu);
  // The target state was read before mu was taken, so the attached remote may belong to another
  // connection. With remoteGen 4 and Generation 5, nothing is returned.
  if (!remote || !state || !state->Connected || remoteGen != state->Generation) return view;
  view.client = history;
  view.remote = remote;
  view.remoteTabID = remoteTabID;
  view.snapshot = snapshot;
  view.catalog = catalog;
  view.generation = remoteGen;
  view.hostID = target.Identity.HostID;
  view.workspace = target.Identity.Workspace;
  view.ok = true;
  return view;
}

// active() has released mu by the time it returns, so the remote call does not hold up other users
// of the kernel. A request failure is passed on as it came.
base::Result<base::Json> workbenchKernel::request(const base::Context& ctx,
                                                  std::string_view method,
                                                  const base::Json& params) {
  activeRemoteWorkbenchView view = active();
  if (!view.ok || !view.remote) return base::Fail(errWorkbenchTargetLocal());
  base::Result<std::string> raw = view.remote->Request(ctx, method, params);
  if (!raw) return base::Fail(raw.error());
  // With exceptions turned off, bad text yields a discarded value instead of throwing. A JSON null
  // parses normally and is returned as a result.
  base::Json out = base::Json::parse(*raw, nullptr, false);
  if (out.is_discarded()) return base::Fail(base::NewError("remote result is not JSON"));
  return out;
}

void workbenchKernel::refreshSnapshot(uint64_t generation, std::string_view tabID) {
  app->workbenchRefreshSnapshot(generation, tabID);
}

// No usable remote gives nullopt, which differs from a connected remote whose catalog is empty.
std::optional<remote::protocol::SessionCatalogResult> workbenchKernel::sessionCatalog() const {
  if (targets.Active().Identity.Kind != wbtarget::kKindSSH) return std::nullopt;
  const std::optional<wbtarget::RemoteState> state = targets.Remote();
  std::lock_guard lock(mu);
  if (!remote || !state || !state->Connected || remoteGen != state->Generation) {
    return std::nullopt;
  }
  // The catalog is copied while mu is held, so a later detach cannot change what the caller got.
  return *sessionCatalog_;
}

// ---- App ----

workbenchKernel& App::workbench() {
  // The lock makes concurrent first callers share one kernel. It covers only the creation, not the
  // use of the returned reference.
  std::lock_guard lock(workbenchMadeMu);
  if (!workbenchState) workbenchState = std::make_unique<workbenchKernel>(this);
  return *workbenchState;
}

void App::stopWorkbench() {
  workbenchKernel* k = nullptr;
  {
    // The pointer is read directly rather than through workbench(), which would create a kernel
    // just to stop it.
    std::lock_guard lock(workbenchMadeMu);
    k = workbenchState.get();
  }
  if (!k) return;
  workbenchKernel::detachedRemote taken;
  {
    std::lock_guard lock(k->mu);
    // The flag is set under the same lock as the detach, so whoever takes mu next sees both or
    // neither.
    k->stopped = true;
    taken = k->detachRemoteLocked();
  }
  // Outside mu: the client's close joins its tasks, whose callbacks take mu.
  if (taken.client) taken.client->Close();
}

std::optional<remote::protocol::SessionCatalogResult> App::workbenchSessionCatalog() {
  return workbenchSeam().sessionCatalog();
}

base::Result<config::Config> App::workbenchConfig() {
  if (workbenchLoadConfig) return workbenchLoadConfig();
  return config::Load();
}

// An injected seam takes precedence over the kernel. The const_cast is needed because workbench()
// may create the kernel on first use.
remoteWorkbenchSeam& App::workbenchSeam() const {
  if (remoteWorkbench) return *remoteWorkbench;
  return const_cast<App*>(this)->workbench();
}

}  // namespace kestovan::desktop
