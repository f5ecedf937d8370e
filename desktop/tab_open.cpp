// Opening tabs for topics: a project topic, a global topic or one session of a topic. An open tab
// that already shows the session, or else the topic, is reused (a topic tab showing another of
// the topic's sessions is switched to the one asked for); otherwise a tab is made, bound to
// the topic's newest session (or a new empty session file pinned to the topic) and its
// controller built in the background.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list_cache.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_sink.h"
#include "desktop/workspace.h"
#include "paths/paths.h"

namespace kestovan::desktop {

// The root counts only for project tabs, and sameProjectRoot compares it, so a different spelling
// of the same folder still matches. A global tab matches on scope and topic alone. It reads tab
// fields, so the caller keeps mu held.
bool App::tabMatchesTopicTarget(const WorkspaceTab* tab, std::string_view scope,
                                std::string_view root, std::string_view topicID) {
  if (tab == nullptr || tab->Scope != scope || tab->TopicID != topicID) return false;
  return scope == "global" || sameProjectRoot(tab->WorkspaceRoot, root);
}

// Must be called without mu, which the sync below takes itself. Adding the project comes first, so
// the sync reads a projects file that already has it.
void App::registerProjectRoot(std::string_view root) {
  (void)addProject(root, "");
  syncTabWorkspaceRootSpellings();
}

void App::syncTabWorkspaceRootSpellings() {
  // Read before the lock is taken, which keeps this file access out of the time mu is held.
  const desktopProjectFile file = loadProjectsFile();
  bool changed = false;
  {
    std::unique_lock lock(mu);
    for (const auto& [id, tab] : tabs) {
      if (!tab || tab->Scope != "project") continue;
      const int i = projectIndexByRoot(file.Projects, tab->WorkspaceRoot);
      // A tab whose project is not in the file keeps its root. One already spelled as in the file
      // is skipped too, so tabs are saved and the event sent only after a real difference.
      if (i < 0 || file.Projects[i].Root == tab->WorkspaceRoot) continue;
      tab->WorkspaceRoot = file.Projects[i].Root;
      changed = true;
    }
    if (changed) saveTabsLocked();
  }
  // Sent once the block above has released mu.
  if (changed) emitProjectTreeChangedEvent();
}

// ---- bound openers ----

base::Result<TabMeta> App::OpenProjectTab(std::string_view workspaceRoot,
                                          std::string_view topicID) {
  return withWorkbenchLocalNavigation([&] { return openProjectTab(workspaceRoot, topicID); });
}

base::Result<TabMeta> App::OpenGlobalTab(std::string_view topicID) {
  return withWorkbenchLocalNavigation([&] { return openGlobalTab(topicID); });
}

base::Result<TabMeta> App::OpenTopicSession(std::string_view scope, std::string_view workspaceRoot,
                                            std::string_view topicID,
                                            std::string_view sessionPath) {
  return withWorkbenchLocalNavigation(
      [&] { return openTopicSession(scope, workspaceRoot, topicID, sessionPath); });
}

base::Result<TabMeta> App::ActivateTopic(std::string_view scope, std::string_view workspaceRoot,
                                         std::string_view topicID, std::string_view sessionPath) {
  return withWorkbenchLocalNavigation([&]() -> base::Result<TabMeta> {
    // Held across both the open and the closing of the other tabs, so two activations cannot
    // interleave and close each other's tab. It is taken before mu, which the openers lock
    // themselves; keep that order.
    std::lock_guard surface(singleSurfaceMu);
    base::Result<TabMeta> opened;
    // A session path takes precedence over the plain topic openers. Without one, any scope other
    // than "project" opens the global topic.
    if (!base::TrimSpace(sessionPath).empty()) {
      opened = openTopicSession(scope, workspaceRoot, topicID, sessionPath);
    } else if (base::TrimSpace(scope) == "project") {
      opened = openProjectTab(workspaceRoot, topicID);
    } else {
      opened = openGlobalTab(topicID);
    }
    // Returning here keeps the other tabs open when the open failed; keepOnlyVisibleTab runs only
    // once there is a tab to keep.
    if (!opened) return opened;
    return keepOnlyVisibleTab(opened->ID);
  });
}

// ---- openers ----

namespace {

// Either a usable root with an empty err, or an err with an empty root. Callers test err first.
struct projectRootResult {
  std::string root;
  base::Error err;
};

// The trimmed root made absolute (kept as given when that fails); refused when blank.
projectRootResult absoluteProjectRoot(std::string_view root) {
  const std::string trimmed(base::TrimSpace(root));
  if (trimmed.empty()) return {.root = "", .err = base::NewError("workspaceRoot is required")};
  auto abs = paths::Abs(trimmed);
  return {.root = abs ? *abs : trimmed, .err = {}};
}

}  // namespace

// Registers the project, looks up the topic's session and passes both on with activation. An empty
// session path is no failure: it lets openTopicTabWithActivation reuse a tab of the topic or
// create a new session file.
base::Result<TabMeta> App::openProjectTab(std::string_view root, std::string_view topicID) {
  projectRootResult r = absoluteProjectRoot(root);
  if (r.err) return base::Fail(r.err);
  saveWorkspace(r.root);
  registerProjectRoot(r.root);
  const std::string session = findTopicSessionForTarget("project", r.root, topicID).first;
  return openTopicTabWithActivation("project", r.root, topicID, session, true);
}

// Differs from openProjectTab in two ways: the saved workspace is left as it was, and the active
// tab does not change.
base::Result<TabMeta> App::openProjectTabInactive(std::string_view root, std::string_view topicID) {
  projectRootResult r = absoluteProjectRoot(root);
  if (r.err) return base::Fail(r.err);
  registerProjectRoot(r.root);
  const std::string session = findTopicSessionForTarget("project", r.root, topicID).first;
  return openTopicTabWithActivation("project", r.root, topicID, session, false);
}

namespace {

base::Error ensureGlobalWorkspace() {
  auto made = ensureGlobalWorkspaceRoot();
  if (!made) return base::Errorf("create global workspace: {}", made.error());
  return {};
}

}  // namespace

// Passes an empty root, since openTopicTabWithActivation fills in the global folder itself. The
// folder is ensured first because a new session may be created for it.
base::Result<TabMeta> App::openGlobalTab(std::string_view topicID) {
  if (base::Error err = ensureGlobalWorkspace()) return base::Fail(err);
  const std::string session = findTopicSessionForTarget("global", "", topicID).first;
  return openTopicTabWithActivation("global", "", topicID, session, true);
}

base::Result<TabMeta> App::openGlobalTabInactive(std::string_view topicID) {
  if (base::Error err = ensureGlobalWorkspace()) return base::Fail(err);
  const std::string session = findTopicSessionForTarget("global", "", topicID).first;
  return openTopicTabWithActivation("global", "", topicID, session, false);
}

base::Result<TabMeta> App::openTopicSession(std::string_view scopeArg, std::string_view rootArg,
                                            std::string_view topicID,
                                            std::string_view sessionPath) {
  const bool project = base::TrimSpace(scopeArg) == "project";
  std::string root;
  if (project) {
    root = normalizeProjectRoot(rootArg);
    if (root.empty()) return base::Fail(base::NewError("workspaceRoot is required"));
    saveWorkspace(root);
    registerProjectRoot(root);
  }
  // Checked before any tab is looked at, so a path that is refused neither opens nor activates
  // one. From here on the path returned by the check is used, not the caller's.
  auto checked = sessionDirForPath(sessionPath);
  if (!checked) return base::Fail(checked.error());
  return openTopicTabWithActivation(project ? "project" : "global", root, topicID, checked->path,
                                    true);
}

// Takes mu itself, so callers must not hold it. It tries a tab showing the session, then a tab of
// the topic, and only then makes one; the first hit returns.
base::Result<TabMeta> App::openTopicTabWithActivation(std::string_view scope, std::string_view root,
                                                      std::string_view topicID,
                                                      std::string_view sessionPath, bool activate) {
  const bool global = scope == "global";
  const std::string tabRoot = global ? globalWorkspaceRoot() : std::string(root);
  const std::string key = sessionRuntimeKey(sessionPath);

  // Kept from the search until the new tab is in the map. Released in between, two opens of one
  // topic could both find nothing and each add a tab.
  std::unique_lock lock(mu);
  const std::vector<std::string> order = orderedTabIDsSnapshotLocked().first;
  // Needs mu held. The active tab is set before the metadata is built, so the returned Active flag
  // and the saved file both reflect the switch. With activate false, a tab that is already active
  // is still reported as active.
  auto reuse = [&](const std::shared_ptr<WorkspaceTab>& tab) {
    if (activate) activeTabID = tab->ID;
    TabMeta meta = tabMeta(tab, tab->ID == activeTabID);
    saveTabsLocked();
    return meta;
  };

  // A tab that already shows the session, whatever topic it is filed under.
  if (!key.empty()) {
    for (const std::string& id : order) {
      const auto& tab = tabs.at(id);
      if (sessionRuntimeKey(tab->currentSessionPath()) != key) continue;
      TabMeta meta = reuse(tab);
      // enrichTabMeta works on the copied metadata, so the lock can go first.
      lock.unlock();
      enrichTabMeta(meta);
      return meta;
    }
  }

  // A tab of the topic.
  for (const std::string& id : order) {
    const auto& tab = tabs.at(id);
    if (!tabMatchesTopicTarget(tab.get(), scope, root, topicID)) continue;
    // With no session asked for, whatever the topic's tab shows is fine and no switch is needed.
    const bool showsSession = key.empty() || key == sessionRuntimeKey(tab->currentSessionPath());
    TabMeta meta = reuse(tab);
    // The loop's tab is a reference into the map, which may change once mu is released. This copy
    // keeps the tab alive through the switch.
    const std::shared_ptr<WorkspaceTab> topicTab = tab;
    lock.unlock();
    if (!showsSession) {
      // The activation stands (and was saved) even when the switch fails.
      if (base::Error err = rebindTabToSessionPath(topicTab, sessionPath)) return base::Fail(err);
      // The metadata taken earlier still names the old session, and another call may have changed
      // the active tab meanwhile, so it is built again.
      std::shared_lock shown(mu);
      meta = tabMeta(topicTab, topicTab->ID == activeTabID);
    }
    enrichTabMeta(meta);
    return meta;
  }

  // A new tab.
  auto tab = std::make_shared<WorkspaceTab>(newUniqueTabIDLocked());
  std::string title = topicTitleForTab(scope, root, topicID);
  // A topic without a title of its own takes one from the session it opens on.
  const std::string titleRoot = topicTitleRoot(scope, root);
  // Runs before an empty session file is made, so the better title is stored for the topic and
  // also goes into that file's metadata.
  if (topicTitleFallback better = topicTitleFallbackForOpen(titleRoot, topicID, sessionPath);
      better.found) {
    (void)setTopicTitleWithSource(titleRoot, topicID, better.title, better.source);
    title = std::move(better.title);
  }
  std::string path(base::TrimSpace(sessionPath));
  // The file goes under tabRoot, because root is empty for a global topic. A failure in this block
  // returns before the tab enters the map, so the tab strip stays unchanged.
  if (path.empty()) {
    auto made = createEmptySessionFile(desktopSessionDir(tabRoot), "");
    if (!made) return base::Fail(made.error());
    if (base::Error err = pinNewEmptySessionBranchMeta(*made, scope, tabRoot, topicID, title)) {
      return base::Fail(err);
    }
    path = *made;
  }
  const tabSessionProfile profile = loadTabSessionProfile(path);
  tab->Scope = std::string(scope);
  tab->WorkspaceRoot = tabRoot;
  tab->TopicID = std::string(topicID);
  tab->TopicTitle = title;
  tab->topicTitleSource = loadTopicTitleSource(topicTitleRoot(scope, root), topicID);
  tab->SessionPath = canonicalTabSessionPath(path);
  applyTabSessionProfile(tab.get(), profile);
  tab->sink = std::make_shared<tabEventSink>(tab->ID, this, shellContext());
  // Other threads can find the tab once mu is released, so its fields and sink are filled in
  // first. The map and tabOrder change together, because the loops above look up ordered IDs with
  // at(), which throws on a missing one.
  tabs[tab->ID] = tab;
  tabOrder.push_back(tab->ID);
  if (activate) activeTabID = tab->ID;
  saveTabsLocked();
  TabMeta meta = tabMeta(tab, tab->ID == activeTabID);
  lock.unlock();

  // Started after unlocking and after the tab is registered. The metadata returned below was taken
  // before the build began.
  startTabControllerBuild(tab);
  if (!global) emitProjectTreeChangedForSessionDirs({sessionListCacheDirForPath(path)});
  enrichTabMeta(meta);
  return meta;
}

}  // namespace kestovan::desktop
