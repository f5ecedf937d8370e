// The workbench's target state around the kernel: which target is active and the hint for
// reconnecting, switching back to local (also around local tab navigation), disconnecting the
// committed client, the verified identity of a host, the provider-trust question and the
// "remote:workbench-target" event that reports every change of target.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/remote_app.h"
#include "desktop/remote_prefs.h"
#include "desktop/views.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_host.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {

// ---- views ----

base::Json ToJson(const WorkbenchTargetStateView& v) {
  // Host, workspace and error are left out when empty, so their absence means "none". The
  // reconnect object uses capitalised keys, unlike hintJson: a reader of the event can't share its
  // key names with a reader of the bound operations.
  base::Json out = base::Json::object();
  out["state"] = v.State;
  out["kind"] = v.Kind;
  if (!v.HostID.empty()) out["hostId"] = v.HostID;
  if (!v.Workspace.empty()) out["workspace"] = v.Workspace;
  out["identityGen"] = v.IdentityGen;
  out["requestSeq"] = v.RequestSeq;
  if (!v.Error.empty()) out["error"] = v.Error;
  out["reconnect"] = base::Json{{"HostID", v.Reconnect.HostID},
                                {"Workspace", v.Reconnect.Workspace},
                                {"Label", v.Reconnect.Label}};
  return out;
}

// All keys are present in each prompt, also when their values are empty.
base::Json ToJson(const ProviderTrustPromptView& v) {
  return base::Json{{"hostId", v.HostID},           {"host", v.Host},
                    {"keyType", v.KeyType},         {"fingerprint", v.Fingerprint},
                    {"workspace", v.Workspace},     {"providerRefs", v.ProviderRefs},
                    {"warning", v.Warning}};
}

// The form of the hint in the answers of the bound operations; the target event writes its own.
base::Json hintJson(const wbtarget::RemoteHint& h) {
  return base::Json{{"hostId", h.HostID}, {"workspace", h.Workspace}, {"label", h.Label}};
}

// ---- target questions and events ----

wbtarget::RemoteHint App::workbenchLastRemoteHint() {
  // The hint in memory wins. The stored preferences matter when this run has no remote to
  // remember, for instance after a restart.
  wbtarget::RemoteHint hint = workbench().targets.LastRemoteHint();
  if (!hint.HostID.empty()) return hint;
  remotePrefs prefs;
  {
    std::lock_guard lock(remotePrefsMutex());
    // The mutex covers just the reading of the file; the configuration is read after it is
    // released.
    prefs = loadRemotePrefs(remotePrefsPath());
  }
  if (prefs.LastHostID.empty()) return hint;
  hint = {.HostID = prefs.LastHostID, .Workspace = "", .Label = ""};
  // A host without a remembered workspace gives a hint with an empty workspace, not an empty hint.
  if (auto it = prefs.LastWorkspaceByHost.find(prefs.LastHostID);
      it != prefs.LastWorkspaceByHost.end()) {
    hint.Workspace = it->second;
  }
  // A configuration that cannot be read leaves the label empty.
  if (base::Result<config::Config> cfg = workbenchConfig()) {
    // The hint's host id is matched against the entry's name, while the label shown is the entry's
    // host. The first match ends the search.
    for (const config::RemoteHostEntry& entry : cfg->remote.hosts) {
      if (entry.name == hint.HostID) {
        hint.Label = entry.host;
        break;
      }
    }
  }
  return hint;
}

// Without a shell there is nobody to tell, and the hint, which may read files, isn't computed. The
// id and both counters come from the caller, so the event describes the transition that caused it
// even if the target has moved on since.
void App::emitWorkbenchTarget(std::string_view state, const wbtarget::Identity& id,
                              uint64_t identityGen, uint64_t requestSeq, std::string_view error) {
  if (!shellContext()) return;
  WorkbenchTargetStateView view{.State = std::string(state),
                                .Kind = id.Kind,
                                .HostID = id.HostID,
                                .Workspace = id.Workspace,
                                .IdentityGen = identityGen,
                                .RequestSeq = requestSeq,
                                .Error = std::string(error),
                                .Reconnect = workbenchLastRemoteHint()};
  emitRuntimeEvent("remote:workbench-target", base::Json::array({ToJson(view)}));
}

// Falls back to the bare active id when the tab isn't in the map or its entry is null, so the
// result can name a tab that doesn't exist.
std::string App::workbenchProjectionTabID() const {
  std::shared_lock lock(mu);
  if (auto it = tabs.find(activeTabID); it != tabs.end() && it->second) return it->second->ID;
  return activeTabID;
}

// Two events for one tab: first that it is ready, then that its runtime was rebuilt. The id is
// copied once and used for both.
void App::emitWorkbenchReady(std::string_view tabID) {
  const std::string id(tabID);
  emitReady(shellContext(), {id});
  emitRuntimeEvent("runtime:rebuilt", base::Json::array({id}));
}

// ---- switching and navigation ----

base::Json App::WorkbenchActiveTarget() {
  // The target is read once, so its kind, host, workspace and counters belong together. The
  // reconnect hint is looked up separately afterwards.
  const wbtarget::ActiveTarget active = workbench().targets.Active();
  return base::Json{{"kind", active.Identity.Kind},
                    {"hostId", active.Identity.HostID},
                    {"workspace", active.Identity.Workspace},
                    {"identityGen", active.IdentityGen},
                    {"requestSeq", active.RequestSeq},
                    {"reconnect", hintJson(workbenchLastRemoteHint())}};
}

base::Json App::WorkbenchLastRemoteHint() { return hintJson(workbenchLastRemoteHint()); }

base::Json App::WorkbenchSwitchLocal() {
  workbenchKernel& k = workbench();
  // Held until the events are out, so the events of two switches can't be interleaved or reach the
  // frontend in the wrong order. Navigation and disconnecting take the same mutex.
  std::lock_guard transition(k.transitionMu);
  // Always: the counters move even when local was already active. A connected remote stays
  // connected in the background.
  const wbtarget::ActiveTarget active = k.targets.SwitchLocal();
  // The target event goes first, so a listener already knows the target is local when the tab is
  // announced ready.
  emitWorkbenchTarget("disconnected", active.Identity, active.IdentityGen, active.RequestSeq, "");
  emitWorkbenchReady(workbenchProjectionTabID());
  return base::Json{{"kind", std::string(wbtarget::kKindLocal)},
                    {"identityGen", active.IdentityGen},
                    {"requestSeq", active.RequestSeq}};
}

// Runs a local tab action with the local target active. The action is called with transitionMu
// held, so it must not call WorkbenchSwitchLocal or WorkbenchDisconnectRemote, which lock it
// again.
base::Result<TabMeta> App::withWorkbenchLocalNavigation(
    const std::function<base::Result<TabMeta>()>& action) {
  workbenchKernel& k = workbench();
  std::lock_guard transition(k.transitionMu);
  // Filled if a remote target was active. Otherwise it stays empty, the counters don't move and no
  // event is sent, unlike in WorkbenchSwitchLocal.
  std::optional<wbtarget::ActiveTarget> switched;
  if (k.targets.Active().Identity.Kind == wbtarget::kKindSSH) switched = k.targets.SwitchLocal();
  // The switch has already happened and isn't taken back if the action fails; the events below are
  // therefore sent in both cases.
  base::Result<TabMeta> out = action();
  if (switched) {
    // The tab the action returned is announced. If it failed or returned no id, the active tab is
    // announced instead.
    std::string tabID = out ? out->ID : std::string();
    if (tabID.empty()) tabID = workbenchProjectionTabID();
    emitWorkbenchTarget("disconnected", switched->Identity, switched->IdentityGen,
                        switched->RequestSeq, "");
    emitWorkbenchReady(tabID);
  }
  return out;
}

base::Error App::WorkbenchDisconnectRemote() {
  workbenchKernel& k = workbench();
  std::lock_guard transition(k.transitionMu);
  // If the target can't be detached, the function ends here and the client stays committed and
  // open.
  if (base::Error err = k.targets.DetachRemote()) return err;
  // The client's last reference is dropped only after mu is released: closing joins the tasks
  // that run its callbacks, and those take mu. A pending provider-trust prompt stays as it is.
  workbenchKernel::detachedRemote taken;
  {
    std::lock_guard lock(k.mu);
    taken = k.detachRemoteLocked();
  }
  // There may be no client to close. Closing comes before the references are dropped, and the
  // history is released before the client.
  if (taken.client) taken.client->Close();
  taken.history.reset();
  taken.client.reset();
  // Read again after the detaching, so the event carries the counters as they are now. No tab is
  // announced ready here.
  const wbtarget::ActiveTarget active = k.targets.Active();
  emitWorkbenchTarget("disconnected", active.Identity, active.IdentityGen, active.RequestSeq, "");
  return {};
}

// ---- host identity and the provider-trust prompt ----

base::Result<App::workbenchHostIdentityResult> App::workbenchHostIdentity(
    std::string_view hostID) {
  // Answers from what the desktop's own connection verified. It makes no connection itself: a host
  // that isn't connected is an error the user has to resolve first.
  std::shared_ptr<desktopRemoteManager> manager = remoteRT();
  if (!manager) {
    return base::Fail(base::NewError("remote manager cannot provide an authenticated peer identity"));
  }
  const std::string id(hostID);
  auto [peer, verified] = manager->workbenchPeerIdentity(id);
  // A verified record without a fingerprint verified nothing.
  if (!verified || base::TrimSpace(peer.SHA256).empty()) {
    return base::Fail(base::NewError(fmt::format(
        "host {} must be connected and host-key verified before opening a workbench",
        base::Quote(id))));
  }
  workbenchHostIdentityResult out{
      .fingerprint = peer.SHA256, .keyType = peer.KeyType, .label = peer.Address};
  // The address seen by the connection is preferred as the label. If it is blank, the label is
  // made from the peer and the configured entry of that name; with no such entry it stays blank.
  if (base::TrimSpace(out.label).empty()) {
    // A configuration that cannot be read leaves the label as it is.
    if (base::Result<config::Config> cfg = workbenchConfig()) {
      for (const config::RemoteHostEntry& entry : cfg->remote.hosts) {
        if (entry.name == id) {
          out.label = peerLabel(peer, entry);
          break;
        }
      }
    }
  }
  return out;
}

base::Error App::workbenchRequestTrust(std::string_view hostID, std::string_view label,
                                       std::string_view keyType, std::string_view fingerprint,
                                       std::string_view workspace,
                                       const std::vector<std::string>& refs) {
  // Blocks the calling thread until the user answers, so it must not run on the thread that is to
  // deliver the answer.
  workbenchKernel& k = workbench();
  // Room for one answer lets the resolver leave it even before this thread has begun to wait. The
  // channel is shared, so it outlives whichever side finishes first.
  auto answer = std::make_shared<base::Chan<bool>>(1);
  ProviderTrustPromptView view{.HostID = std::string(hostID),
                               .Host = std::string(label),
                               .KeyType = std::string(keyType),
                               .Fingerprint = std::string(fingerprint),
                               .Workspace = std::string(workspace),
                               .ProviderRefs = refs,
                               .Warning = std::string(kProviderTrustWarning)};
  {
    std::lock_guard lock(k.mu);
    // The stored channel also serves as the mark that a prompt is open. A second request fails at
    // once instead of waiting or replacing the question the user is looking at.
    if (k.trustAnswer) return base::NewError("provider trust prompt already pending");
    k.trustAnswer = answer;
    k.pendingTrust = view;
  }
  // Sent after the prompt is stored and the lock released: an answer that arrives right after the
  // event finds its channel. Without a shell the prompt can still be found through
  // WorkbenchPendingProviderTrust.
  if (shellContext()) emitRuntimeEvent("remote:provider-trust", base::Json::array({ToJson(view)}));
  // No time limit: the user may take as long as they like; only the App's end stops the wait
  // (the prompt then stays pending).
  std::optional<bool> approved = answer->Recv(tasksContext());
  // No value means the wait was ended without an answer, which is kept apart from a user's "no"
  // just below.
  if (!approved) return base::NewError("connection closed while waiting for provider trust");
  if (!*approved) {
    return base::NewError(
        fmt::format("provider trust declined for host {}", base::Quote(view.HostID)));
  }
  // Approval is reported by the empty error alone; nothing about the decision is stored here.
  return {};
}

base::Error App::WorkbenchResolveProviderTrust(bool approved) {
  workbenchKernel& k = workbench();
  std::shared_ptr<base::Chan<bool>> answer;
  {
    std::lock_guard lock(k.mu);
    // The channel is taken out and the prompt cleared in one step under the lock. Of two answers
    // arriving together one gets the channel and the other finds none, and a new request can be
    // made as soon as the lock is free.
    answer = std::move(k.trustAnswer);
    k.trustAnswer.reset();
    k.pendingTrust.reset();
  }
  if (!answer) return base::NewError("no pending provider trust prompt");
  // Room for exactly the one answer: never waits.
  (void)answer->TrySend(approved);
  return {};
}

// Returns a copy, so the caller needs no lock to read it. This lets a frontend that missed the
// event still show the question.
std::optional<ProviderTrustPromptView> App::WorkbenchPendingProviderTrust() {
  workbenchKernel& k = workbench();
  std::lock_guard lock(k.mu);
  return k.pendingTrust;
}

// ---- bound operations ----

void App::bindWorkbenchStateOperations(Bridge& bridge) {
  // The handlers capture this App by pointer, so the bridge must not call them after the App is
  // gone.
  bridge.Bind("WorkbenchActiveTarget", [this] { return WorkbenchActiveTarget(); });
  bridge.Bind("WorkbenchLastRemoteHint", [this] { return WorkbenchLastRemoteHint(); });
  bridge.Bind("WorkbenchSwitchLocal", [this] { return WorkbenchSwitchLocal(); });
  bridge.Bind("WorkbenchDisconnectRemote", [this] { return WorkbenchDisconnectRemote(); });
  bridge.Bind("WorkbenchResolveProviderTrust",
              [this](bool approved) { return WorkbenchResolveProviderTrust(approved); });
  // No pending prompt is sent as JSON null, which the frontend can tell from a prompt with empty
  // fields.
  bridge.Bind("WorkbenchPendingProviderTrust", [this] {
    std::optional<ProviderTrustPromptView> pending = WorkbenchPendingProviderTrust();
    return pending ? ToJson(*pending) : base::Json(nullptr);
  });
}

}  // namespace kestovan::desktop
