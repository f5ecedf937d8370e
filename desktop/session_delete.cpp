// Deleting a session from the desktop: the session moves into the trash of its own session
// folder, even while tabs show it, detached runtimes run it, a turn is in flight or background
// jobs work for it. The runtimes are taken apart in a fixed order under the runtime mutation lock
// and sessionRemovalMu: every tab and detached runtime showing the session leaves the tab maps,
// their work is cancelled and waited for, each controller saves one last time and lets go of the
// file, the session's jobs are destroyed, the runtimes are released and closed, and the files
// move. Jobs that outlive their teardown grace do not block the user: the session is marked
// cleanup-pending "delete" and a task of the App moves it once they end (or the next start in
// that folder does, when the program ends first). Bot chat mappings, the replacement runtime and
// the tree event come after every lock is released.
//
// The topic trash runs the same teardown for each session of a topic.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/release.h"
#include "control/binding.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/display_turns.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_errors.h"
#include "desktop/session_list.h"
#include "desktop/session_paths.h"
#include "desktop/session_teardown.h"
#include "desktop/session_trash.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tabs_file.h"
#include "desktop/workspace.h"
#include "paths/paths.h"
#include "session/recovery_gc.h"
#include "session/save.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kCleanupOperationDelete = "delete";
constexpr std::string_view kScopeGlobal = "global";
constexpr std::string_view kScopeProject = "project";

// A tab or detached runtime as seen under one shared hold of mu, with what its current session
// path is made of (asked of its controller only once the hold is released).
struct bindingCandidate {
  std::string id;
  std::shared_ptr<WorkspaceTab> tab;
  bool detached = false;
  tabSessionPathInputs inputs;
};

std::vector<bindingCandidate> collectBindingCandidates(const App& app) {
  std::vector<bindingCandidate> out;
  std::shared_lock lock(app.mu);
  for (const auto& [id, tab] : app.tabs) {
    if (tab) out.push_back({id, tab, false, tabSessionPathInputs(*tab)});
  }
  for (const auto& [id, tab] : app.detachedSessions) {
    if (tab) out.push_back({id, tab, true, tabSessionPathInputs(*tab)});
  }
  return out;
}

// Two session folders name the same place (spelled alike once cleaned).
bool sameSessionDir(std::string_view a, std::string_view b) {
  if (base::TrimSpace(a).empty() || base::TrimSpace(b).empty()) return false;
  return paths::CleanPath(base::TrimSpace(a)) == paths::CleanPath(base::TrimSpace(b));
}

// The move of a session whose jobs outlived their teardown: once they have all ended, the files
// go into the trash (under sessionRemovalMu, so no other removal interleaves) and the job
// managers forget the session. Only while the session still carries its "delete" mark: without
// it the move has been made already (and the session may be back from the trash since). When
// stop ends first (shutdown) nothing moves: the mark has the next reconciliation of the folder
// finish the move.
void delayedDesktopSessionTrash(App& app, const std::string& dir, const std::string& path,
                                const std::string& key,
                                const std::vector<control::SessionDestroyHandle>& handles,
                                const std::shared_ptr<displaySideFiles>& displayFiles,
                                const base::Context& stop) {
  if (waitDestroyHandlesEnded(handles, stop)) {
    std::lock_guard removal(app.sessionRemovalMu);
    if (!markedForTrash(path)) {
      base::log::Info("desktop: delayed session trash found the session moved already",
                      {{"path", path}});
    } else if (base::Error err =
                   trashSessionArtifactsBeforeMove(dir, path, key, displayFiles.get())) {
      base::log::Warn("desktop: delayed session trash failed", {{"path", path}, {"err", err}});
    }
  }
  finishDestroyHandles(handles);
}

}  // namespace

// ---- bound operations ----

base::Error App::DeleteSession(std::string_view sessionPath) {
  if (activeWorkbenchTargetIsRemote()) return remoteSavedSessionManagementErr();
  return friendlySessionFileError(deleteSession(sessionPath, false));
}

base::Error App::DeleteRecoveryCopy(std::string_view sessionPath) {
  if (activeWorkbenchTargetIsRemote()) return remoteSavedSessionManagementErr();
  return friendlySessionFileError(deleteSession(sessionPath, true));
}

void App::bindSessionDeleteOperations(Bridge& bridge) {
  bridge.Bind("DeleteSession", [this](const std::string& path) { return DeleteSession(path); });
  bridge.Bind("DeleteRecoveryCopy",
              [this](const std::string& path) { return DeleteRecoveryCopy(path); });
}

// ---- the deletion ----

base::Error App::deleteSession(std::string_view sessionPath, bool recoveryCopy) {
  std::string dir = activeSessionDir();
  std::string path;
  std::string key;
  if (auto checked = validateSessionPath(dir, sessionPath)) {
    path = std::move(checked->path);
    key = std::move(checked->base);
  } else {
    auto found = sessionDirForPath(sessionPath);
    if (!found) return checked.error();
    dir = std::move(found->dir);
    path = std::move(found->path);
    key = paths::Base(path);
  }
  // Nothing has changed when this refuses.
  if (base::Error err = validateSessionTrashTarget(dir, path, key)) return err;

  sessionTeardownOutcome out;
  base::Error err = deleteSessionTeardown(dir, path, key, recoveryCopy, out);
  // A move cut short has changed the folder: the tree is read again before the error goes back.
  const auto announce = [&] {
    emitProjectTreeChangedForSessionDirs({dir});
    invalidatePromptHistoryCache();
  };
  if (err) {
    // A failure after the tabs went must not leave the window without any.
    if (out.fallback.needs) {
      if (base::Error openErr = openFallbackRuntime(sessionDeleteFallbackTarget(out.fallback))) {
        base::log::Warn("desktop: replacement runtime after failed session deletion",
                        {{"err", openErr}});
      }
    }
    if (out.moveTried) announce();
    return err;
  }
  if (!out.delayed.empty()) startDelayedSessionTrash(dir, path, key, std::move(out.delayed));

  if (forgetAutoSessionMappingsForPath) {
    if (base::Error forgetErr = forgetAutoSessionMappingsForPath(path)) {
      base::log::Warn("desktop: failed to clear auto bot session mapping", {{"err", forgetErr}});
    }
  }
  base::Error fallbackErr;
  if (out.fallback.needs)
    fallbackErr = openFallbackRuntime(sessionDeleteFallbackTarget(out.fallback));
  announce();
  return fallbackErr;
}

base::Error App::deleteSessionTeardown(std::string_view dir, std::string_view path,
                                       std::string_view key, bool recoveryCopy,
                                       sessionTeardownOutcome& out) {
  base::Releaser runtimeLocks(lockRuntimeMutation("delete-session"));
  std::lock_guard removal(sessionRemovalMu);

  if (recoveryCopy && !session::RecoveryBranchCoveredByParent(path, dir)) {
    return base::NewError("recovery session contains content not preserved by its parent");
  }

  removedSessionRuntimes taken = removeSessionRuntimeBindings(dir, path);
  out.fallback = taken.fallback;
  closedControllerSet closed;
  // Every removed runtime is released and closed on every way out; those closed already are
  // skipped.
  const auto closeAll = [&](bool afterDestroy) {
    releasedTabSet released;
    for (const removedSessionRuntime& r : taken.removed) {
      closeRemovedSessionRuntime(closed, released, afterDestroy, r);
    }
  };

  if (base::Error err = prepareRemovedSessionRuntimes(taken.removed)) {
    closeAll(false);
    return err;
  }
  std::vector<control::SessionDestroyHandle> handles =
      destroyHandlesForSession(dir, path, taken.removed);
  const bool timedOut = waitDestroyHandles(handles);
  closeRemovedSessionRuntimesForSessionAfterDestroyAdmissionHeld(taken.removed, dir, path, closed);

  if (timedOut) {
    if (base::Error err = markSessionTrashDelayed(path)) {
      closeAll(true);
      return err;
    }
    out.delayed = std::move(handles);
  } else {
    out.moveTried = true;
    base::Error err = trashSessionArtifactsBeforeMove(dir, path, key, displayFiles.get());
    finishDestroyHandles(handles);
    if (err) {
      closeAll(true);
      return err;
    }
  }
  closeAll(true);
  return {};
}

// ---- bindings ----

namespace {

// Takes every candidate that matches off the tab maps (those still mapped as collected): each is
// marked removed with its build cancelled; a removed active tab hands over to the first of
// tabOrder. The tab list is saved, written after mu is released. sessionDir and sessionPath of
// the records are left for the caller.
App::removedSessionRuntimes takeBindingsOff(App& app,
                                            const std::vector<const bindingCandidate*>& matched) {
  App::removedSessionRuntimes out;
  tabsFileSnapshot file;
  {
    std::unique_lock lock(app.mu);
    for (const bindingCandidate* c : matched) {
      auto& map = c->detached ? app.detachedSessions : app.tabs;
      auto it = map.find(c->id);
      if (it == map.end() || it->second != c->tab) continue;
      map.erase(it);
      if (!c->detached) {
        app.removeTabOrderLocked(c->id);
        if (app.activeTabID == c->id) app.activeTabID.clear();
      }
      const bool seen = std::any_of(out.removed.begin(), out.removed.end(),
                                    [&](const auto& r) { return r.tab == c->tab; });
      if (seen) continue;  // the same tab in both maps is one runtime
      WorkspaceTab& tab = *c->tab;
      if (out.removed.empty()) {
        out.fallback.scope = tab.Scope;
        out.fallback.workspaceRoot = tab.WorkspaceRoot;
        out.fallback.topicID = tab.TopicID;
      }
      out.removed.push_back({.tab = c->tab,
                             .ctrl = tab.Ctrl,
                             .sink = tab.sink,
                             .sessionDir = {},
                             .sessionPath = {},
                             .scope = tab.Scope,
                             .workspaceRoot = tab.WorkspaceRoot,
                             .topicID = tab.TopicID,
                             .readOnly = tab.ReadOnly});
      app.markTabRemovedLocked(c->tab);
    }
    if (app.activeTabID.empty()) {
      const std::vector<std::string> order = app.orderedTabIDsLocked();
      if (!order.empty()) app.activeTabID = order.front();
    }
    out.fallback.needs = !out.removed.empty() && app.tabs.empty();
    file = app.saveTabsCollectLocked();
  }
  app.saveTabsWrite(file);
  return out;
}

}  // namespace

App::removedSessionRuntimes App::removeSessionRuntimeBindings(std::string_view dir,
                                                              std::string_view canonicalPath) {
  const std::vector<bindingCandidate> candidates = collectBindingCandidates(*this);
  std::vector<const bindingCandidate*> matched;
  for (const bindingCandidate& c : candidates) {
    if (tabMatchesSession(c.inputs, dir, canonicalPath)) matched.push_back(&c);
  }
  removedSessionRuntimes out = takeBindingsOff(*this, matched);
  for (removedSessionRuntime& r : out.removed) {
    r.sessionDir = std::string(dir);
    r.sessionPath = std::string(canonicalPath);
  }
  return out;
}

App::removedSessionRuntimes App::removeTopicRuntimeBindings(std::string_view topicID) {
  // A blank id would name every tab without a topic.
  if (base::TrimSpace(topicID).empty()) return {};
  const std::vector<bindingCandidate> candidates = collectBindingCandidates(*this);
  std::vector<const bindingCandidate*> matched;
  {
    std::shared_lock lock(mu);
    for (const bindingCandidate& c : candidates) {
      if (c.tab->TopicID == topicID) matched.push_back(&c);
    }
  }
  removedSessionRuntimes out = takeBindingsOff(*this, matched);
  out.fallback.topicID.clear();
  for (removedSessionRuntime& r : out.removed) {
    const auto it = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const bindingCandidate& c) { return c.tab == r.tab; });
    r.sessionDir = tabRuntimeSessionDir(r.tab);
    r.sessionPath = canonicalTabSessionPath(it->inputs.path());
  }
  return out;
}

// ---- stopping, saving and closing the runtimes ----

base::Error App::prepareRemovedSessionRuntimes(const std::vector<removedSessionRuntime>& removed) {
  for (const removedSessionRuntime& r : removed) {
    // Nothing more of this runtime reaches the page.
    if (r.sink) r.sink->clearContext();
    if (!r.ctrl) continue;
    if (r.ctrl->Running()) {
      r.ctrl->Cancel();
      if (base::Error err = waitControllerStopped(r.ctrl.get(), *clock)) return err;
    }
    if (!r.readOnly) {
      if (base::Error err = r.ctrl->Snapshot()) {
        if (!base::Is(err, session::ErrSessionSnapshotConflict)) return err;
        // The file on disk moved on: it is what goes to the trash.
        base::log::Warn("desktop: skipping stale runtime snapshot before removing session",
                        {{"session", r.sessionPath}, {"err", err}});
      }
      // The controller writes to no file from now on, and no autosave starts again.
      r.ctrl->SetSessionPath("");
      quiesceTabAutosave(r.tab);
    }
  }
  return {};
}

std::vector<control::SessionDestroyHandle> App::destroyHandlesForSession(
    std::string_view dir, std::string_view path,
    const std::vector<removedSessionRuntime>& removed) {
  std::vector<control::SessionDestroyHandle> handles = beginDestroySessionJobs(dir, path);
  for (const removedSessionRuntime& r : removed) {
    if (r.ctrl && r.sessionDir == dir && r.sessionPath == path) {
      handles.push_back(r.ctrl->BeginDestroySession(path));
    }
  }
  return handles;
}

std::vector<control::SessionDestroyHandle> App::beginDestroySessionJobs(std::string_view dir,
                                                                        std::string_view path) {
  std::vector<std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>>>
      runtimes;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) {
      if (tab->Ctrl) runtimes.emplace_back(tab, tab->Ctrl);
    }
  }
  // The controllers are asked without mu.
  std::vector<control::SessionDestroyHandle> handles;
  for (const auto& [tab, ctrl] : runtimes) {
    if (sameSessionDir(tabRuntimeSessionDir(tab), dir)) {
      handles.push_back(ctrl->BeginDestroySession(path));
    }
  }
  return handles;
}

void App::closeRemovedSessionRuntimesForSessionAfterDestroyAdmissionHeld(
    const std::vector<removedSessionRuntime>& removed, std::string_view dir, std::string_view path,
    closedControllerSet& closed) {
  releasedTabSet released;
  for (const removedSessionRuntime& r : removed) {
    if (r.sessionDir == dir && r.sessionPath == path) {
      closeRemovedSessionRuntime(closed, released, true, r);
    }
  }
}

void App::closeRemovedSessionRuntime(closedControllerSet& closed, releasedTabSet& released,
                                     bool afterDestroy, const removedSessionRuntime& r) {
  if (r.tab && released.insert(r.tab.get()).second) {
    releaseTabSharedHost(r.tab);
    // The tab's own lease would refuse the removal guard of the move.
    r.tab->releaseSessionLease();
    std::unique_lock lock(mu);
    releaseSessionRuntimeLocked(r.tab);
  }
  if (!r.ctrl || !closed.insert(r.ctrl.get()).second) return;
  if (afterDestroy) {
    r.ctrl->CloseAfterDestroy();
  } else {
    r.ctrl->Close();
  }
}

void App::delayedTrashMoves::add(std::string_view path) {
  std::string key = sessionRuntimeKey(path);
  std::lock_guard lock(mu_);
  keys_.insert(std::move(key));
}

void App::delayedTrashMoves::remove(std::string_view path) {
  const std::string key = sessionRuntimeKey(path);
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

bool App::delayedTrashMoves::contains(std::string_view path) const {
  const std::string key = sessionRuntimeKey(path);
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

base::Error App::markSessionTrashDelayed(std::string_view path) {
  // Counted before the mark exists, so no build's reconciler sees the mark uncounted.
  delayedTrash->add(path);
  base::Error err = session::MarkCleanupPending(path, kCleanupOperationDelete);
  if (err) delayedTrash->remove(path);
  return err;
}

void App::startDelayedSessionTrash(std::string dir, std::string path, std::string key,
                                   std::vector<control::SessionDestroyHandle> handles) {
  auto run = [this, dir, path, key = std::move(key), handles, files = displayFiles,
              delayed = delayedTrash, stop = tasksContext()] {
    delayedDesktopSessionTrash(*this, dir, path, key, handles, files, stop);
    // A move that did not happen (shutdown, a failure) is the next reconciliation's.
    delayed->remove(path);
  };
  // Past shutdown no task starts: the jobs are let go and the "delete" mark has the next start
  // move the files.
  if (!goSafe("delayedDesktopSessionTrash", std::move(run))) {
    finishDestroyHandles(handles);
    delayedTrash->remove(path);
  }
}

// ---- the replacement runtime ----

App::fallbackRuntimeTarget App::sessionDeleteFallbackTarget(const fallbackRuntimeTarget& target) {
  fallbackRuntimeTarget out = target;
  if (base::TrimSpace(out.topicID).empty()) return out;
  // The topic's tab only while the topic still has a conversation to show.
  auto [found, folder] =
      findTopicSessionForTargetByContent(out.scope, out.workspaceRoot, out.topicID, true);
  if (base::TrimSpace(found).empty()) out.topicID.clear();
  return out;
}

base::Error App::openFallbackRuntime(const fallbackRuntimeTarget& target) {
  const std::string scope(base::TrimSpace(target.scope));
  const std::string root = scope == kScopeGlobal ? std::string() : target.workspaceRoot;
  const std::string topic(base::TrimSpace(target.topicID));
  if (topic.empty()) return openTransientBlankRuntime(scope, root);
  base::Result<TabMeta> opened = [&]() -> base::Result<TabMeta> {
    if (singleSurfaceLayoutEnabled()) return ActivateTopic(scope, root, topic, "");
    if (scope == kScopeGlobal) return OpenGlobalTab(topic);
    return OpenProjectTab(root, topic);
  }();
  return opened ? base::Error() : opened.error();
}

base::Error App::openTransientBlankRuntime(std::string_view scopeArg, std::string_view rootArg) {
  const std::string scope(base::TrimSpace(scopeArg) == kScopeProject ? kScopeProject
                                                                     : kScopeGlobal);
  std::string root;
  if (scope == kScopeProject) {
    root = normalizeProjectRoot(rootArg);
    if (root.empty()) return base::NewError("workspaceRoot is required");
    saveWorkspace(root);
    registerProjectRoot(root);
  } else {
    auto global = ensureGlobalWorkspaceRoot();
    if (!global) return base::Errorf("create global workspace: {}", global.error());
    root = *global;
  }
  const NewSessionDefaults defaults = desktopNewSessionDefaults(scope, root);
  auto path = createEmptySessionFile(desktopSessionDir(root), defaults.model);
  if (!path) return path.error();
  if (base::Error err = pinNewEmptySessionBranchMeta(*path, scope, root, "", kNewTopicTitle)) {
    return err;
  }

  std::shared_ptr<WorkspaceTab> tab;
  {
    std::unique_lock lock(mu);
    tab = std::make_shared<WorkspaceTab>(newUniqueTabIDLocked());
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->TopicTitle = std::string(kNewTopicTitle);
    tab->topicTitleSource = "auto";
    tab->SessionPath = canonicalTabSessionPath(*path);
    tab->model = defaults.model;
    tab->tokenMode = "full";
    tab->mode = tabModeFromAxes(false, defaults.toolApprovalMode == "yolo");
    tab->toolApprovalMode = defaults.toolApprovalMode;
    tab->sink = std::make_shared<tabEventSink>(tab->ID, this, shellContext());
    tabs[tab->ID] = tab;
    tabOrder.push_back(tab->ID);
    activeTabID = tab->ID;
    saveTabsLocked();
  }
  startTabControllerBuild(tab);
  return {};
}

}  // namespace kestovan::desktop
