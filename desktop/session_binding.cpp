// The workspace a session belongs to (a project's root or the global workspace, and its topic), as
// its session folder and its branch metadata record it, and a tab re-targeted to the workspace of
// the session it shows.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "desktop/topic_migration.h"
#include "event/event.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/meta.h"

namespace kestovan::desktop {

// ---- plain rules ----

std::optional<sessionBinding> sessionBindingFromMeta(std::string_view sessionPath,
                                                     const session::BranchMeta& meta) {
  sessionBinding b;
  b.path = std::string(sessionPath);
  b.scope = meta.DefaultScope();
  if (b.scope == "project") {
    // A project session whose metadata gives no usable root has no binding at all. It does not
    // fall back to the global workspace, which would move the session out of its project.
    b.workspaceRoot = normalizeProjectRoot(meta.WorkspaceRoot);
    if (b.workspaceRoot.empty()) return std::nullopt;
  } else {
    b.workspaceRoot = globalTabWorkspaceRoot();
  }
  b.topicID = std::string(base::TrimSpace(meta.TopicID));
  b.topicTitle = std::string(base::TrimSpace(meta.TopicTitle));
  return b;
}

// The order matters: resolveSessionBinding takes the first folder that yields a binding. A project
// without a usable root gives an empty list, and sessionBindingFromMeta refuses the same metadata,
// so such a session stays unresolved on both routes.
std::vector<std::string> sessionBindingCandidateDirs(const session::BranchMeta& meta) {
  if (meta.DefaultScope() == "project") {
    const std::string root = normalizeProjectRoot(meta.WorkspaceRoot);
    if (root.empty()) return {};
    return {desktopSessionDir(root)};
  }
  std::vector<std::string> dirs;
  // desktopSessionDir of an empty root is the working folder's: never a global candidate.
  if (const std::string global = globalWorkspaceRoot(); !global.empty()) {
    dirs.push_back(desktopSessionDir(global));
  }
  dirs.push_back(paths::SessionDir());
  return dirs;
}

// A scope other than "project", or a blank root, reads as the global workspace. Double quotes
// inside the root are escaped to keep the quoted path readable: /a"b becomes project workspace
// "/a\"b".
std::string describeSessionBindingWorkspace(std::string_view scope, std::string_view root) {
  const std::string_view r = base::TrimSpace(root);
  if (base::TrimSpace(scope) != "project" || r.empty()) return "global workspace";
  std::string out = "project workspace \"";
  for (char c : r) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The old workspace comes first in the parameters but last in the sentence. Moving from global to
// project /w gives: Session belongs to project workspace "/w"; switched tab from global workspace
// to match the saved session.
std::string sessionBindingWorkspaceNotice(std::string_view oldScope, std::string_view oldRoot,
                                          std::string_view newScope, std::string_view newRoot) {
  return "Session belongs to " + describeSessionBindingWorkspace(newScope, newRoot) +
         "; switched tab from " + describeSessionBindingWorkspace(oldScope, oldRoot) +
         " to match the saved session.";
}

// ---- resolution ----

std::optional<sessionBinding> App::sessionBindingInDir(std::string_view dir,
                                                       std::string_view sessionPath) {
  auto path = pinnedTabSessionPath(dir, sessionPath);
  if (!path) return std::nullopt;
  // The result has two layers: the outer one fails when loading fails, the inner one is empty when
  // there is no metadata. A failed load ends the lookup even in a project's folder, while absent
  // metadata there only costs the topic.
  auto meta = session::LoadBranchMeta(*path);
  if (!meta) return std::nullopt;
  // A project's session folder decides the workspace; the metadata only adds the topic.
  if (legacyMigrationTarget target = legacyMigrationTargetForDir(dir);
      target.ok && target.scope == "project") {
    sessionBinding b{.path = *path,
                     .scope = "project",
                     .workspaceRoot = normalizeProjectRoot(target.workspaceRoot)};
    if (*meta) {
      b.topicID = std::string(base::TrimSpace((*meta)->TopicID));
      b.topicTitle = std::string(base::TrimSpace((*meta)->TopicTitle));
    }
    return b;
  }
  // Outside a project's folder the metadata is the only evidence of the workspace, so without it
  // there is no binding.
  if (!*meta) return std::nullopt;
  return sessionBindingFromMeta(*path, **meta);
}

std::optional<sessionBinding> App::resolveSessionBinding(std::string_view sessionPath) {
  const std::string path(base::TrimSpace(sessionPath));
  if (path.empty()) return std::nullopt;
  // Known folders are tried before the metadata is consulted on its own, so a session found in a
  // project's folder is bound to that project whatever workspace its metadata names.
  for (const std::string& dir : knownSessionDirs()) {
    if (auto b = sessionBindingInDir(dir, path)) return b;
  }
  // A relative path has meaning only inside a session folder; resolving it further would depend on
  // the process's working folder.
  if (!paths::IsAbs(path)) return std::nullopt;
  auto abs = paths::Abs(path);
  const std::string clean = paths::CleanPath(abs ? *abs : path);
  auto meta = session::LoadBranchMeta(clean);
  if (!meta || !*meta) return std::nullopt;
  // The metadata may point to a folder that the known ones did not cover. Going through
  // sessionBindingInDir again applies the same folder-first rule there.
  for (const std::string& dir : sessionBindingCandidateDirs(**meta)) {
    if (auto b = sessionBindingInDir(dir, clean)) return b;
  }
  // No candidate folder accepted the file, so the metadata's own scope and root are used for the
  // cleaned path.
  return sessionBindingFromMeta(clean, **meta);
}

// ---- applying a binding ----

void App::applySessionBindingToTab(const std::shared_ptr<WorkspaceTab>& tab,
                                   const sessionBinding& b) {
  if (!tab || b.path.empty()) return;
  std::string scope = b.scope.empty() ? std::string("global") : b.scope;
  std::string root;
  if (scope == "project") {
    root = normalizeProjectRoot(b.workspaceRoot);
    // Returning here leaves the tab as it was, before any project is registered or any field is
    // written.
    if (root.empty()) return;
    registerProjectRoot(root);
  } else {
    scope = "global";
    root = globalTabWorkspaceRoot();
  }
  const std::string topicID(base::TrimSpace(b.topicID));
  std::string topicTitle(base::TrimSpace(b.topicTitle));
  std::string titleSource;
  if (!topicID.empty()) {
    // The binding's own title wins; the stored one is looked up only when that is blank. Both
    // lookups are done before mu is taken.
    if (topicTitle.empty()) topicTitle = topicTitleForTab(scope, root, topicID);
    titleSource = loadTopicTitleSource(topicTitleRoot(scope, root), topicID);
  }
  const std::string newPath = canonicalTabSessionPath(b.path);
  // The canonical form of the tab's current path is worked out before mu is taken (it reads the
  // file system); it is used only while the stored path is still the one it was made from.
  std::string seenPath;
  {
    std::shared_lock lock(mu);
    seenPath = tab->SessionPath;
  }
  const std::string seenCanonical = canonicalTabSessionPath(seenPath);

  std::string oldScope, oldRoot;
  bool workspaceChanged = false;
  std::shared_ptr<tabEventSink> sink;
  {
    std::unique_lock lock(mu);
    auto it = tabs.find(tab->ID);
    // Another tab object now holds this ID, so this one is stale and must not be written or saved.
    if (it != tabs.end() && it->second != tab) return;
    // A tab outside tabs (a detached runtime's) is updated but not saved.
    const bool registered = it != tabs.end();
    oldScope = tab->Scope;
    oldRoot = tab->WorkspaceRoot;
    // If the path changed since it was read, the raw path is compared instead, which avoids file
    // system work under mu. At worst this causes one extra save.
    const std::string oldCanonical =
        tab->SessionPath == seenPath ? seenCanonical : tab->SessionPath;
    // Two separate tests: changed compares the exact strings and decides the save, while
    // workspaceChanged uses sameProjectRoot and decides the notice. A root that differs only in a
    // way sameProjectRoot accepts is saved silently.
    bool changed = oldScope != scope || oldRoot != root || oldCanonical != newPath;
    workspaceChanged = oldScope != scope || !sameProjectRoot(oldRoot, root);
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->SessionPath = newPath;
    // A blank topic ID or title in the binding leaves the tab's current value in place.
    if (!topicID.empty()) {
      changed = changed || tab->TopicID != topicID;
      tab->TopicID = topicID;
      tab->topicTitleSource = titleSource;
    }
    if (!topicTitle.empty()) {
      changed = changed || tab->TopicTitle != topicTitle;
      tab->TopicTitle = topicTitle;
    }
    if (changed && registered) saveTabsLocked();
    // The sink is copied under mu and used after its release, so Emit runs without the lock and
    // the shared pointer keeps the sink alive.
    sink = tab->sink;
  }
  if (workspaceChanged && sink) {
    sink->Emit(event::Event{.Kind = event::Kind::Notice,
                            .Text = sessionBindingWorkspaceNotice(oldScope, oldRoot, scope, root),
                            .Level = event::Level::Warn});
  }
}

// True means a binding was found and handed to applySessionBindingToTab, not that a field of the
// tab changed.
std::pair<std::string, bool> App::reconcileTabWithSessionPath(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath) {
  if (!tab || base::TrimSpace(sessionPath).empty()) return {"", false};
  auto b = resolveSessionBinding(sessionPath);
  if (!b) return {"", false};
  applySessionBindingToTab(tab, *b);
  return {b->path, true};
}

std::pair<std::string, bool> App::reconcileTabWithPinnedSessionMeta(
    const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return {"", false};
  std::string storedPath, scope, root;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // Everything needed is copied here and the lock released, because applySessionBindingToTab
    // takes mu itself and would deadlock under it.
    std::shared_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return {"", false};
    storedPath = std::string(base::TrimSpace(tab->SessionPath));
    ctrl = tab->Ctrl;
    scope = tab->Scope;
    root = tab->WorkspaceRoot;
  }
  // The tab's stored path takes precedence; the controller's path is consulted only when the
  // stored one is blank or resolves to nothing.
  if (!storedPath.empty()) {
    if (auto bound = reconcileTabWithSessionPath(tab, storedPath); bound.second) return bound;
  }
  if (!ctrl) return {"", false};
  const std::string ctrlPath(base::TrimSpace(ctrl->SessionPath()));
  if (ctrlPath.empty()) return {"", false};
  auto b = resolveSessionBinding(ctrlPath);
  if (!b) return {"", false};
  // A project tab is not moved to the global workspace while its controller still works in the
  // tab's project.
  if (scope == "project" && b->scope != "project" && !normalizeProjectRoot(root).empty()) {
    // For example, a tab on project /w whose controller still reports /w keeps its workspace even
    // if the controller's session resolves to global. A session resolving to another project is
    // not held back by this check.
    if (auto [ctrlRoot, ok] = safeControllerWorkspaceRoot(ctrl.get());
        ok && sameProjectRoot(ctrlRoot, root)) {
      return {"", false};
    }
  }
  applySessionBindingToTab(tab, *b);
  return {b->path, true};
}

}  // namespace kestovan::desktop
