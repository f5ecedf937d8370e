// A tab's settings pinned into its session's branch metadata and read back as the tab's session
// profile, the pinned session a build loads, the path a tab remembers for its session, and the
// session folders the desktop knows.
#include "desktop/tab_profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/release.h"
#include "boot/tokenmode.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_paths.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_workspace.h"
#include "desktop/topic_index.h"
#include "desktop/topic_migration.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "session/session.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

// Carries a tab's settings between the live tab with its controller, the branch metadata kept
// beside a session, and the profile applied when a session is opened. On the way out, tab fields
// are copied under mu, overridden by the controller's values once mu is released, given a metadata
// path and written under that path's own lock. On the way back, the metadata is normalised into a
// profile that is then set on a tab. The pinned-session loader resolves paths through the same
// pinnedTabSessionPath, and the last methods remember a tab's path and gather the folders that
// session paths are validated against.
bool definitelyMissing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing. A folder whose stat fails for another reason, such as EACCES,
  // is still treated as present, so knownSessionDirs keeps it.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// ---- settings of a tab ----

std::string toolApprovalModeForTabMode(std::string_view mode, std::string_view approval) {
  // Only "ask" is raised; an explicit choice survives an automatic mode. Mode "yolo" with approval
  // "" gives "yolo", while "yolo" with "auto" stays "auto".
  std::string normalized = normalizeToolApprovalMode(approval);
  if (normalized == "ask" && tabModeHasAutoApproveTools(normalizeTabMode(mode))) return "yolo";
  return normalized;
}

// The strings are copied, so the snapshot stays usable after the caller releases mu. The workspace
// root is taken as stored and is normalised only when the metadata is written.
tabSessionMetaSnapshot tabSessionMetaFieldsLocked(const WorkspaceTab* tab) {
  tabSessionMetaSnapshot s;
  if (tab == nullptr) return s;
  s.scope = tab->Scope;
  s.workspaceRoot = tab->WorkspaceRoot;
  s.topicID = tab->TopicID;
  s.topicTitle = tab->TopicTitle;
  s.tokenMode = boot::NormalizeTokenMode(tab->tokenMode);
  s.mode = normalizeTabMode(tab->mode);
  s.toolApprovalMode = normalizeToolApprovalMode(tab->toolApprovalMode);
  s.goal = std::string(base::TrimSpace(tab->goal));
  return s;
}

// Call it after tabSessionMetaFieldsLocked, whose values it overwrites, and without holding mu, as
// both callers here do. The token mode remains the tab's, since the controller is not asked for
// it.
void takeControllerSessionMetaFields(control::SessionAPI* ctrl, tabSessionMetaSnapshot& s) {
  if (ctrl == nullptr) return;
  s.mode = tabModeFromAxes(ctrl->PlanMode(), ctrl->AutoApproveTools());
  s.toolApprovalMode = normalizeToolApprovalMode(ctrl->ToolApprovalMode());
  std::string goal(base::TrimSpace(ctrl->Goal()));
  // A goal in any status but "running" clears the field instead of leaving the tab's own text
  // there, so the next save does not pin a goal that has stopped.
  s.goal = !goal.empty() && ctrl->GoalStatus() == "running" ? goal : std::string();
}

// ---- the pinned session of a build ----

pinnedTabSession loadPinnedTabSessionWithPreloadAndMigrationFallback(
    std::string_view dir, std::string_view pinned, const loadedTabSession& preloaded,
    bool migrationFallback) {
  auto path = pinnedTabSessionPath(dir, pinned);
  // The fallback runs only when the normal lookup found nothing, so it cannot redirect a pin that
  // already resolves in dir.
  if (!path && migrationFallback) path = migratedPinnedTabSessionPath(dir, pinned);
  // The result has three forms: no path means nothing is bound, a path alone means a new
  // conversation on that file, and a path with a session means the conversation continues.
  if (!path || session::IsCleanupPending(*path)) return {};
  if (preloaded.matches(*path)) {
    // An empty preloaded session is reduced to its path, just like an empty one read from disk
    // below, so a non-null session in the result has at least one message.
    if (preloaded.session->Len() == 0) return {.path = *path};
    return {.path = *path, .session = preloaded.session};
  }
  auto loaded = session::LoadSession(*path);
  if (!loaded) {
    // A session file not written yet is bound as a new conversation on that path.
    if (base::ErrnoOf(loaded.error()) == ENOENT) return {.path = *path};
    // Returning the path here would bind a new conversation to a file that exists but could not be
    // loaded.
    return {};
  }
  if ((*loaded)->Len() == 0) return {.path = *path};
  return {.path = *path, .session = *loaded};
}

pinnedTabSession loadPinnedTabSessionWithPreload(std::string_view dir, std::string_view pinned,
                                                 const loadedTabSession& preloaded) {
  return loadPinnedTabSessionWithPreloadAndMigrationFallback(dir, pinned, preloaded, false);
}

// ---- pinning ----

std::string tabSessionMetaPathForSession(std::string_view firstDir, std::string_view secondDir,
                                         std::string_view sessionPath) {
  const std::string path(base::TrimSpace(sessionPath));
  if (path.empty()) return "";
  if (auto hit = pinnedTabSessionPath(firstDir, path)) return *hit;
  if (auto hit = pinnedTabSessionPath(secondDir, path)) return *hit;
  // A relative path that no folder holds names no file worth writing beside.
  if (!paths::IsAbs(path)) return "";
  return canonicalTabSessionPath(path);
}

// Replaces only the pinned fields of the record that EnsureBranchMeta returns, so others, such as
// the name and model, survive. A blank metaPath succeeds without writing anything.
base::Error App::saveTabSessionMetaSnapshot(const tabSessionMetaSnapshot& s) {
  const std::string path(base::TrimSpace(s.metaPath));
  if (path.empty()) return {};
  // Taken before the record is read and held until it is saved; otherwise two savers of one path
  // could start from the same record and the later one would undo the earlier one's changes.
  base::Releaser locked = session::LockSessionMetaPath(path);
  auto meta = session::EnsureBranchMeta(path);
  if (!meta) return meta.error();

  std::string scope = s.scope;
  std::string root = s.workspaceRoot;
  // A project's session folder decides the workspace of the sessions it holds.
  if (legacyMigrationTarget target = legacyMigrationTargetForDir(paths::Dir(path));
      target.ok && target.scope == "project") {
    scope = "project";
    root = target.workspaceRoot;
  }
  if (scope == "project") {
    meta->Scope = "project";
    meta->WorkspaceRoot = normalizeProjectRoot(root);
  } else {
    // Any scope other than exactly "project" is stored as global, and the root is cleared, so a
    // global tab's workspace folder never reaches the metadata.
    meta->Scope = "global";
    meta->WorkspaceRoot.clear();
  }
  meta->TopicID = s.topicID;
  meta->TopicTitle = s.topicTitle;
  meta->TokenMode = persistedTabTokenMode(s.tokenMode);
  meta->Mode = persistedTabMode(s.mode);
  meta->ToolApprovalMode = persistedToolApprovalMode(s.toolApprovalMode);
  meta->Goal = std::string(base::TrimSpace(s.goal));
  // The update time is kept, so pinning settings does not count as activity in the session. A
  // failed save returns before the topic index is touched.
  if (base::Error err = session::SaveBranchMetaPreserveUpdated(path, *meta)) return err;
  // Released first so that the index is invalidated without the metadata lock held, and only once
  // the new record is in place for whoever rebuilds it.
  locked.Release();
  invalidateTopicSessionIndexForPath(path);
  return {};
}

// Takes the given path as it stands and checks neither registration nor the read-only flag; those
// checks belong to tabSessionMetaSnapshotForCurrentSession.
base::Error App::saveTabSessionMeta(const std::shared_ptr<WorkspaceTab>& tab,
                                    std::string_view sessionPath) {
  if (!tab || base::TrimSpace(sessionPath).empty()) return {};
  tabSessionMetaSnapshot s;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    s = tabSessionMetaFieldsLocked(tab.get());
    // The copied shared_ptr keeps the controller alive after mu is released, even if the tab is
    // given another one meanwhile.
    ctrl = tab->Ctrl;
  }
  takeControllerSessionMetaFields(ctrl.get(), s);
  s.metaPath = std::string(sessionPath);
  return saveTabSessionMetaSnapshot(s);
}

std::optional<tabSessionMetaSnapshot> App::tabSessionMetaSnapshotForCurrentSession(
    const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return std::nullopt;
  tabSessionMetaSnapshot s;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string storedPath;
  {
    std::shared_lock lock(mu);
    // A tab that has an ID but is no longer the registered one, because it was closed or replaced,
    // must not overwrite what its successor pins. A tab without an ID is let through.
    if (!tab->ID.empty() && !tabRegisteredLocked(tab)) return std::nullopt;
    if (tab->ReadOnly) return std::nullopt;
    s = tabSessionMetaFieldsLocked(tab.get());
    ctrl = tab->Ctrl;
    storedPath = std::string(base::TrimSpace(tab->SessionPath));
  }

  std::string ctrlPath, ctrlDir;
  bool busy = false;
  if (ctrl) {
    ctrlPath = std::string(base::TrimSpace(ctrl->SessionPath()));
    if (auto [dir, ok] = safeControllerSessionDir(ctrl.get()); ok) {
      ctrlDir = std::string(base::TrimSpace(dir));
    }
    busy = controllerHasActiveRuntimeWork(ctrl.get());
    takeControllerSessionMetaFields(ctrl.get(), s);
  }
  // The controller's path wins because it is the session in use; the stored path stands in when
  // there is no controller or its path is blank.
  const std::string path = ctrlPath.empty() ? storedPath : ctrlPath;
  if (path.empty()) return std::nullopt;

  std::string tabDir;
  // A set workspace root decides the folder even when the controller reports a different one.
  // Without a root, the controller's folder is used, then the default one.
  if (!base::TrimSpace(s.workspaceRoot).empty()) {
    tabDir = desktopSessionDir(s.workspaceRoot);
  } else {
    tabDir = ctrlDir.empty() ? desktopSessionDir("") : ctrlDir;
  }
  // The controller's folder is searched first only if the path validates there. Otherwise both
  // folders passed on below are tabDir.
  const std::string metaDir =
      !ctrlDir.empty() && validateSessionPath(ctrlDir, path) ? ctrlDir : tabDir;

  // An untouched blank session is not worth a metadata file of its own.
  if (base::TrimSpace(s.topicID).empty() && !busy && !storedPath.empty() &&
      sessionPathHasNoContent(tabDir, storedPath)) {
    return std::nullopt;
  }
  s.metaPath = tabSessionMetaPathForSession(metaDir, tabDir, path);
  if (s.metaPath.empty()) return std::nullopt;
  return s;
}

base::Error App::saveTabSessionMetaForCurrentSession(const std::shared_ptr<WorkspaceTab>& tab) {
  auto s = tabSessionMetaSnapshotForCurrentSession(tab);
  // Having nothing to pin is a success, so a read-only, replaced or blank tab needs no special
  // handling by the caller.
  if (!s) return {};
  return saveTabSessionMetaSnapshot(*s);
}

// ---- the profile read back ----

tabSessionProfile tabSessionProfileFromMeta(std::string_view sessionPath,
                                            const session::BranchMeta& meta) {
  tabSessionProfile p;
  p.tokenMode = boot::NormalizeTokenMode(meta.TokenMode);
  p.mode = normalizeTabMode(meta.Mode);
  // Uses the mode normalised just above, so metadata with mode "yolo" and no approval mode reads
  // back as approval "yolo". The opposite adjustment, from approval to mode, happens only in
  // applyTabSessionProfile.
  p.toolApprovalMode = toolApprovalModeForTabMode(p.mode, meta.ToolApprovalMode);
  // The session's goal state can overrule the pinned text, so a goal that was paused after the
  // last save is not revived by opening the session.
  p.goal = runningTabSessionGoal(sessionPath, meta.Goal);
  return p;
}

tabSessionProfile loadTabSessionProfile(std::string_view sessionPath) {
  auto meta = session::LoadBranchMeta(sessionPath);
  if (!meta || !*meta) return {};
  return tabSessionProfileFromMeta(sessionPath, **meta);
}

void applyTabSessionProfile(WorkspaceTab* tab, const tabSessionProfile& p) {
  if (tab == nullptr) return;
  const std::string mode = normalizeTabMode(p.mode);
  tab->tokenMode = boot::NormalizeTokenMode(p.tokenMode);
  // Settled before the mode, which is derived from it. A profile of "yolo" with "auto" ends as
  // mode "normal" and approval "auto"; "plan-yolo" with "ask" ends as "plan-yolo" and "yolo".
  tab->toolApprovalMode = toolApprovalModeForTabMode(mode, p.toolApprovalMode);
  // The automatic axis follows the approval mode, so both settings tell the same story.
  tab->mode = tabModeFromAxes(tabModeHasPlan(mode), tab->toolApprovalMode == "yolo");
  tab->goal = std::string(base::TrimSpace(p.goal));
}

// ---- the tab's session path ----

void App::rememberTabSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view path) {
  const std::string canonical = canonicalTabSessionPath(path);
  if (!tab || canonical.empty()) return;
  std::unique_lock lock(mu);
  tab->SessionPath = canonical;
  // A tab that is not registered still gets the path in memory, but the saved tab list is not
  // rewritten for it.
  if (tabRegisteredLocked(tab)) saveTabsLocked();
}

// The order matters. Reconciling comes first because it can change the tab's scope and root, which
// the metadata is then written from, and because it can return a different path for both later
// steps. Call it without holding mu, which those steps lock themselves.
void App::persistTabSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view path) {
  std::string canonical = canonicalTabSessionPath(path);
  if (!tab || canonical.empty()) return;
  if (auto [bound, ok] = reconcileTabWithSessionPath(tab, canonical); ok) {
    canonical = canonicalTabSessionPath(bound);
  }
  // Best effort: the tab follows its session even when the metadata cannot be written.
  (void)saveTabSessionMeta(tab, canonical);
  rememberTabSessionPath(tab, canonical);
}

// ---- session folders ----

std::vector<std::string> App::knownSessionDirs() {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  // Drops duplicates by absolute path but keeps first-seen order, so the order of the calls below
  // is also the order in which sessionDirForPath tries the folders. If no absolute path can be
  // formed, the trimmed text serves as the key.
  auto add = [&](std::string_view dir) {
    const std::string trimmed(base::TrimSpace(dir));
    if (trimmed.empty()) return;
    auto abs = paths::Abs(trimmed);
    std::string key = abs ? *abs : trimmed;
    if (seen.insert(key).second) dirs.push_back(std::move(key));
  };
  add(paths::SessionDir());
  // Without a home folder there is no global workspace (and no folder of the working folder's
  // in its place).
  if (const std::string global = globalWorkspaceRoot(); !global.empty()) {
    add(desktopSessionDir(global));
  }
  for (const auto& p : loadProjectsFile().Projects) {
    if (base::TrimSpace(p.Root).empty()) continue;
    const std::string dir = desktopSessionDir(p.Root);
    // Only project folders are filtered by existence; a tab's folder is added below even if it has
    // not been created yet.
    if (!definitelyMissing(dir)) add(dir);
  }
  // Tab fields are copied under mu; their controllers are asked after it is released.
  std::vector<desktop::tabRuntimeSnapshot> snaps;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, tab] : tabs) snaps.push_back(snapshotTabRuntimeLocked(tab.get()));
    // Detached sessions are held outside tabs, so without this loop their folders would be unknown
    // and their paths refused.
    for (const auto& [key, tab] : detachedSessions) {
      snaps.push_back(snapshotTabRuntimeLocked(tab.get()));
    }
  }
  for (const auto& snap : snaps) add(sessionDirForSnapshot(snap));
  return dirs;
}

// The first folder that accepts the path wins. The path returned is the validated form, not the
// caller's text.
base::Result<App::sessionDirAndPath> App::sessionDirForPath(std::string_view sessionPath) {
  for (const std::string& dir : knownSessionDirs()) {
    if (auto ok = validateSessionPath(dir, sessionPath)) {
      return sessionDirAndPath{.dir = dir, .path = ok->path};
    }
  }
  return base::Fail(base::Errorf("session path outside known session dirs: {}", sessionPath));
}

}  // namespace kestovan::desktop
