// Which tabs are open and which one is active: switching the active tab, reordering, closing one
// tab and, for the single-surface layouts, keeping only one open. A tab is saved and its session
// metadata pinned before it goes; a tab whose runtime still works is detached into the
// background instead of being stopped; the empty session of a tab without a topic goes with it.
//
// Closing holds the runtime-mutation locks (no turn is admitted and no rebuild runs meanwhile)
// and sessionRemovalMu; mu is never held while sessions are saved or controllers stopped, so the
// tabs are checked again under mu (by identity, not only by id) before they are taken out.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/release.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/display_turns.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "desktop/tabs_file.h"
#include "desktop/workbench.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {

namespace {

// The end of a tab already taken out of tabs: its runtime is detached when it still works and
// detaching is allowed, else stopped; a transient blank session's files go with it.
void endRemovedTabRuntime(App& app, const std::shared_ptr<WorkspaceTab>& tab, bool allowDetach) {
  const std::optional<std::string> blank = app.transientBlankSessionArtifactPath(tab);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(app.mu);
    ctrl = tab->Ctrl;
  }
  // Detaching silences the sink itself; the runtime keeps its lease and its files.
  if (allowDetach && ctrl && controllerHasActiveRuntimeWork(ctrl.get()) &&
      app.detachSessionRuntime(tab)) {
    return;
  }
  app.markTabRemoved(tab);
  app.closeTabRuntimeAdmissionHeld(tab);
  if (blank) app.discardTransientBlankSessionArtifacts(*blank);
}

}  // namespace

std::function<void()> App::lockRuntimeMutation(std::string_view) {
  runtimeRebuildMu.lock();
  runtimeAdmissionMu.lock();
  return [this] {
    runtimeAdmissionMu.unlock();
    runtimeRebuildMu.unlock();
  };
}

void App::stopTabAutosave(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::unique_lock lock(tab->saveMu);
  tab->closing = true;
  tab->saveCond.wait(lock, [&] { return !tab->saving; });
}

void App::quiesceTabAutosave(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  stopTabAutosave(tab);
  // The display writes still queued for the tab's sessions get their last try before the
  // controller goes.
  flushPendingDisplayWrites(tab->displayBufferState());
}

// ---- activation and order ----

base::Error App::SetActiveTab(std::string_view tabID) {
  const std::string id(tabID);
  {
    std::shared_lock lock(mu);
    if (!tabs.contains(id)) return tabNotFoundErr(id);
    if (activeTabID == id) return {};
  }
  workbenchKernel& workbenchState = workbench();
  std::lock_guard transition(workbenchState.transitionMu);
  std::shared_ptr<WorkspaceTab> previous;
  {
    std::shared_lock lock(mu);
    if (!tabs.contains(id)) return tabNotFoundErr(id);
    if (activeTabID == id) return {};
    previous = activeTabLocked();
  }
  // Leaving an SSH target for a local tab switches the workbench to local first; the switch is
  // announced however the activation ends, and the new tab made ready when it succeeds.
  std::optional<remote::workbench::target::ActiveTarget> switched;
  if (workbenchState.targets.Active().Identity.Kind == remote::workbench::target::kKindSSH) {
    switched = workbenchState.targets.SwitchLocal();
  }
  auto announceSwitch = [&] {
    if (!switched) return;
    emitWorkbenchTarget("disconnected", switched->Identity, switched->IdentityGen,
                        switched->RequestSeq, "");
  };
  if (base::Error err = snapshotTabForAction(previous, "switching tabs")) {
    announceSwitch();
    return err;
  }
  tabsFileSnapshot file;
  base::Error refused;
  bool activated = false;
  {
    std::unique_lock lock(mu);
    if (!tabs.contains(id)) {
      refused = tabNotFoundErr(id);
    } else if (activeTabID != id) {
      activeTabID = id;
      file = saveTabsCollectLocked();
      activated = true;
    }
  }
  if (!activated) {
    announceSwitch();
    return refused;
  }
  saveTabsWrite(file);
  if (switched) {
    announceSwitch();
    emitWorkbenchReady(id);
  }
  // A rebuild deferred for the newly active tab is retried now.
  kickDeferredRebuildRetry();
  return {};
}

base::Error App::ReorderTabs(const std::vector<std::string>& tabIDs) {
  std::unique_lock lock(mu);
  if (tabIDs.size() != tabs.size()) return base::NewError("tab order length mismatch");
  for (const std::string& id : tabIDs) {
    if (!tabs.contains(id)) return tabNotFoundErr(id);
  }
  for (size_t i = 0; i < tabIDs.size(); ++i) {
    if (std::find(tabIDs.begin(), tabIDs.begin() + static_cast<std::ptrdiff_t>(i), tabIDs[i]) !=
        tabIDs.begin() + static_cast<std::ptrdiff_t>(i)) {
      return base::NewError(fmt::format("duplicate tab {}", base::Quote(tabIDs[i])));
    }
  }
  tabOrder = tabIDs;
  saveTabsLocked();
  return {};
}

// ---- closing ----

base::Error App::CloseTab(std::string_view tabID) { return closeTab(tabID, true); }

base::Error App::closeTab(std::string_view tabID, bool allowDetach) {
  const std::string id(tabID);
  base::Releaser runtimeLocks(lockRuntimeMutation("close-tab"));
  std::lock_guard removal(sessionRemovalMu);

  // The refusals that need no save come first, so a refused close has ended nothing; they are
  // checked again below, after the saves.
  auto refusalLocked = [&](const std::shared_ptr<WorkspaceTab>& expected,
                           std::shared_ptr<WorkspaceTab>& found) -> base::Error {
    auto it = tabs.find(id);
    if (it == tabs.end() || !it->second) return tabNotFoundErr(id);
    if (expected && it->second != expected) {
      return base::NewError(fmt::format("tab {} changed while closing", base::Quote(id)));
    }
    if (tabs.size() < 2) return base::NewError("cannot close the last tab");
    if (!allowDetach && it->second->hasActiveRuntimeWork()) {
      return base::NewError("task still has active work");
    }
    found = it->second;
    return {};
  };

  std::shared_ptr<WorkspaceTab> tab;
  {
    std::unique_lock lock(mu);
    if (base::Error err = refusalLocked(nullptr, tab)) return err;
  }

  if (base::Error err = snapshotTab(tab)) {
    base::log::Warn("desktop: snapshot before closing tab failed", {{"tab", id}, {"err", err}});
    return base::Errorf("save current session before closing tab: {}", err);
  }
  if (base::Error err = saveTabSessionMetaForCurrentSession(tab)) {
    base::log::Warn("desktop: session metadata before closing tab failed",
                    {{"tab", id}, {"err", err}});
    return base::Errorf("save current session metadata before closing tab: {}", err);
  }

  {
    std::unique_lock lock(mu);
    std::shared_ptr<WorkspaceTab> same;
    if (base::Error err = refusalLocked(tab, same)) return err;
    if (!tab->Ctrl || !tab->hasActiveRuntimeWork()) markTabRemovedLocked(tab);

    const std::vector<std::string> ordered = orderedTabIDsLocked();
    const auto at = std::find(ordered.begin(), ordered.end(), id);
    const bool listed = at != ordered.end();
    const size_t position = static_cast<size_t>(at - ordered.begin());
    tabs.erase(id);
    removeTabOrderLocked(id);
    if (activeTabID == id) {
      if (tabOrder.empty()) {
        activeTabID.clear();
      } else if (!listed) {
        activeTabID = tabOrder.front();
      } else {
        // The tab that took its place, or the new last one.
        activeTabID = tabOrder[std::min(position, tabOrder.size() - 1)];
      }
    }
    saveTabsLocked();
  }

  endRemovedTabRuntime(*this, tab, allowDetach);
  return {};
}

base::Result<TabMeta> App::keepOnlyVisibleTab(std::string_view tabID) {
  const std::string id(tabID);
  base::Releaser runtimeLocks(lockRuntimeMutation("prune-visible-tabs"));
  std::unique_lock removal(sessionRemovalMu);

  std::vector<std::pair<std::string, std::shared_ptr<WorkspaceTab>>> candidates;
  {
    std::shared_lock lock(mu);
    if (!tabs.contains(id)) return base::Fail(tabNotFoundErr(id));
    for (const auto& [otherID, tab] : tabs) {
      if (otherID != id) candidates.emplace_back(otherID, tab);
    }
  }

  for (const auto& [otherID, tab] : candidates) {
    if (base::Error err = snapshotTab(tab)) {
      base::log::Warn("desktop: snapshot before pruning hidden tab failed",
                      {{"tab", otherID}, {"err", err}});
      return base::Fail(base::Errorf("save current session before switching tabs: {}", err));
    }
    if (base::Error err = saveTabSessionMetaForCurrentSession(tab)) {
      base::log::Warn("desktop: session metadata before pruning hidden tab failed",
                      {{"tab", otherID}, {"err", err}});
      return base::Fail(
          base::Errorf("save current session metadata before switching tabs: {}", err));
    }
  }

  TabMeta kept;
  std::vector<std::shared_ptr<WorkspaceTab>> pruned;
  {
    std::unique_lock lock(mu);
    auto keptIt = tabs.find(id);
    if (keptIt == tabs.end()) return base::Fail(tabNotFoundErr(id));
    for (const auto& [otherID, tab] : tabs) {
      if (otherID == id) continue;
      const bool collected = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
        return c.first == otherID && c.second == tab;
      });
      if (!collected)
        return base::Fail(base::NewError("visible tabs changed while switching; retry"));
    }
    activeTabID = id;
    for (const auto& [otherID, tab] : candidates) {
      auto it = tabs.find(otherID);
      if (it == tabs.end() || it->second != tab) continue;
      if (!tab->Ctrl || !tab->hasActiveRuntimeWork()) markTabRemovedLocked(tab);
      pruned.push_back(tab);
      tabs.erase(it);
      removeTabOrderLocked(otherID);
    }
    tabOrder = {id};
    saveTabsLocked();
    kept = tabMeta(keptIt->second, true);
  }

  for (const auto& tab : pruned) removeVisibleTabRuntimeAdmissionHeld(tab);
  removal.unlock();
  runtimeLocks.Release();
  emitProjectTreeChanged();
  enrichTabMeta(kept);
  return kept;
}

base::Error App::applySingleSurfaceTabPolicy() {
  std::lock_guard surface(singleSurfaceMu);
  std::string keep;
  {
    std::shared_lock lock(mu);
    if (tabs.contains(activeTabID)) {
      keep = activeTabID;
    } else if (auto it = std::find_if(tabOrder.begin(), tabOrder.end(),
                                      [&](const std::string& t) { return tabs.contains(t); });
               it != tabOrder.end()) {
      keep = *it;
    } else if (!tabs.empty()) {
      keep = tabs.begin()->first;
    } else {
      return {};
    }
  }
  auto kept = keepOnlyVisibleTab(keep);
  return kept ? base::Error() : kept.error();
}

void App::removeVisibleTabRuntimeAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  if (base::Error err = snapshotTab(tab)) {
    base::log::Warn("desktop: snapshot before removing visible tab runtime failed",
                    {{"tab", tab->ID}, {"err", err}});
  }
  endRemovedTabRuntime(*this, tab, true);
}

void App::closeTabRuntimeAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
    sink = tab->sink;
  }
  if (ctrl) {
    // With no session path the controller writes nothing more while it stops.
    ctrl->SetSessionPath("");
    quiesceTabAutosave(tab);
    ctrl->Cancel();
    ctrl->Close();
    releaseTabSharedHost(tab);
  }
  if (sink) sink->clearContext();
  tab->releaseSessionLease();
  // The registry entry goes too, so the session can be opened again at once.
  std::unique_lock lock(mu);
  releaseSessionRuntimeLocked(tab);
}

// ---- transient blank sessions ----

std::optional<std::string> App::transientBlankSessionArtifactPath(
    const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return std::nullopt;
  const desktop::tabRuntimeSnapshot snap = tabRuntimeSnapshot(tab);
  if (snap.readOnly || !base::TrimSpace(snap.topicID).empty()) return std::nullopt;
  if (snap.ctrl && controllerHasActiveRuntimeWork(snap.ctrl.get())) return std::nullopt;
  const std::string path(base::TrimSpace(snap.sessionPath));
  if (path.empty()) return std::nullopt;
  const std::string dir = sessionDirForSnapshot(snap);
  if (!sessionPathHasNoContent(dir, path)) return std::nullopt;
  return pinnedTabSessionPath(dir, path);
}

void App::discardTransientBlankSessionArtifacts(std::string_view sessionPath) {
  if (base::TrimSpace(sessionPath).empty()) return;
  if (base::Error err = removeSessionArtifacts(sessionPath)) {
    base::log::Warn("desktop: discard transient blank session artifacts failed",
                    {{"path", std::string(sessionPath)}, {"err", err}});
  }
}

}  // namespace kestovan::desktop
