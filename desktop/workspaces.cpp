// The workspace operations: picking, switching, listing and removing workspace folders. Every
// workspace is a project of the projects file; removing one closes its tabs and runtimes and
// drops it from the file, but leaves everything inside the folder alone.
#include "desktop/workspaces.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/release.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list_cache.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "desktop/workspace.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// A tab (open or detached) of the workspace whose root is given normalised.
bool tabInWorkspace(const WorkspaceTab& tab, std::string_view root) {
  // The scope test comes first, so a tab of another scope does not match even when its root is the
  // same folder.
  return tab.Scope == "project" && sameProjectRoot(tab.WorkspaceRoot, root);
}

// The process's working folder; "" when it cannot be determined.
std::string workingDirectory() {
  auto cwd = paths::Abs(".");
  return cwd ? *cwd : std::string();
}

}  // namespace

base::Json ToJson(const WorkspaceMeta& m) {
  return base::Json{{"path", m.Path}, {"name", m.Name}, {"current", m.Current}};
}

// Success with an empty string means that no folder was picked, either because there is no shell
// context or because the dialog returned nothing; a failing dialog is an error. A chosen folder
// goes through SwitchWorkspace, whose result is returned.
base::Result<std::string> App::PickWorkspace() {
  ShellContext ctx = shellContext();
  if (!ctx) return std::string();
  std::string start;
  {
    // The root is copied out under the lock, so mu is not held while the dialog is open.
    std::shared_lock lock(mu);
    if (auto tab = activeTabLocked(); tab && !tab->WorkspaceRoot.empty()) {
      start = tab->WorkspaceRoot;
    }
  }
  if (start.empty()) start = workingDirectory();
  auto chosen = ctx->FolderDialog(FolderDialogOptions{
      .title = "Choose working folder", .defaultDirectory = dialogDefaultDirectory(start)});
  if (!chosen) return base::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  return SwitchWorkspace(*chosen);
}

// Resolves the path, checks that it is a folder, remembers it, then creates a topic there and
// opens it. An empty path stands for the user's home folder. The result is the root held by the
// opened tab, not the path passed in.
base::Result<std::string> App::SwitchWorkspace(std::string_view path) {
  std::string target(path);
  if (target.empty()) {
    target = paths::userHomeDir();
    if (target.empty()) {
      return base::Fail(base::NewError("workspace: the user's home directory is unknown"));
    }
  }
  // If no absolute form can be had, the path stays as given and stat decides.
  if (auto abs = paths::Abs(target)) target = *abs;
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(target.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + target));
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError(fmt::format("{} is not a directory", target)));
  }
  // Saved once the folder is known to exist; a later failure to create or open the topic does not
  // undo it.
  saveWorkspace(target);
  auto topic = CreateTopic("project", target, "");
  if (!topic) return base::Fail(topic.error());
  auto opened = singleSurfaceLayoutEnabled() ? ActivateTopic("project", target, topic->ID, "")
                                             : OpenProjectTab(target, topic->ID);
  if (!opened) return base::Fail(opened.error());
  return opened->WorkspaceRoot;
}

// Runs on each ListWorkspaces call and leaves the old list in place, so it must be repeatable:
// roots already stored are skipped. The update's result is dropped, so a failure here does not
// stop the listing.
void App::migrateLegacyWorkspacesIntoProjects() {
  const std::vector<std::string> legacy = loadWorkspaces();
  if (legacy.empty()) return;
  (void)updateProjectsFile([&](desktopProjectFile& file) -> base::Result<bool> {
    std::set<std::string> stored;
    for (const desktopProject& p : file.Projects) stored.insert(p.Root);
    bool added = false;
    for (const std::string& entry : legacy) {
      std::string root = normalizeProjectRoot(entry);
      if (root.empty() || stored.contains(root)) continue;
      file.Projects.push_back(desktopProject{.Root = root});
      // Recording the new root also catches duplicates inside the old list: two entries that
      // normalise to the same root add one project.
      stored.insert(std::move(root));
      added = true;
    }
    return added;
  });
}

std::vector<WorkspaceMeta> App::ListWorkspaces() {
  migrateLegacyWorkspacesIntoProjects();
  std::string current;
  {
    std::shared_lock lock(mu);
    if (auto tab = activeTabLocked(); tab && !tab->WorkspaceRoot.empty()) {
      current = tab->WorkspaceRoot;
    }
  }
  // Without an active tab that has a root, the process's working folder counts as current.
  current = normalizeProjectRoot(current.empty() ? workingDirectory() : current);
  std::vector<WorkspaceMeta> out;
  for (const desktopProject& p : loadProjectsFile().Projects) {
    // If neither source gave a folder, current is empty and no project is marked.
    out.push_back(WorkspaceMeta{.Path = p.Root,
                                .Name = projectDisplayName(p),
                                .Current = !current.empty() && sameProjectRoot(p.Root, current)});
  }
  return out;
}

// Works in stages: refuse if busy, snapshot the open tabs, check again, detach the tabs under mu,
// close their runtimes, and last update the stored files. Errors up to the second check leave the
// tabs registered; an error from removeProject comes after they are closed.
base::Error App::RemoveWorkspace(std::string_view path) {
  if (path.empty()) return base::NewError("workspace path is required");
  const std::string root = normalizeProjectRoot(path);
  const base::Error errBusy =
      base::NewError("workspace has running sessions; stop them before removing");

  using tabPair = std::pair<std::string, std::shared_ptr<WorkspaceTab>>;
  std::vector<tabPair> collected;
  std::vector<std::shared_ptr<WorkspaceTab>> closing;
  std::shared_ptr<WorkspaceTab> global;
  {
    // Taken before mu and held until the runtimes are closed, across the gap in which mu is
    // released.
    base::Releaser runtimeLocks(lockRuntimeMutation("remove-workspace"));
    std::lock_guard removal(sessionRemovalMu);

    // mu held exclusively.
    const auto busyLocked = [&] {
      // Detached sessions count too, so work without an open tab also blocks the removal.
      for (const auto* map : {&tabs, &detachedSessions}) {
        for (const auto& [id, tab] : *map) {
          if (tab && tabInWorkspace(*tab, root) && tab->hasActiveRuntimeWork()) return true;
        }
      }
      return false;
    };

    {
      std::unique_lock lock(mu);
      if (busyLocked()) return errBusy;
      // The shared pointers keep these tabs alive while they are snapshotted without mu.
      for (const auto& [id, tab] : tabs) {
        if (tab && tabInWorkspace(*tab, root)) collected.emplace_back(id, tab);
      }
    }

    for (const auto& [id, tab] : collected) {
      // Nothing has been detached yet, so a failed snapshot stops the removal with the tabs still
      // in place.
      if (base::Error err = snapshotTab(tab)) {
        base::log::Warn("desktop: snapshot before removing workspace failed",
                        {{"tab", id}, {"workspace", root}, {"err", err}});
        return base::Errorf("save current session before removing workspace: {}", err);
      }
    }

    // The tab that takes over when none is left, made before mu is taken (it reads the
    // configuration and makes the global folder); dropped unused otherwise.
    auto spare = createTabEntry("global", globalTabWorkspaceRoot(), "");
    spare->TopicTitle = "Global";

    {
      std::unique_lock lock(mu);
      // mu was free during the snapshots, so work may have started since the first check.
      if (busyLocked()) return errBusy;
      for (const auto& [id, tab] : tabs) {
        if (!tab || !tabInWorkspace(*tab, root)) continue;
        // Id and pointer must both match, since a tab opened or replaced meanwhile has no
        // snapshot. With A and B collected, a new C stops the removal, while a B closed meanwhile
        // is merely skipped below.
        const bool same = std::any_of(collected.begin(), collected.end(), [&](const tabPair& c) {
          return c.first == id && c.second == tab;
        });
        if (!same) return base::NewError("workspace tabs changed while removing; retry");
      }

      // One runtime can sit under two keys, or under a tab id and a detached key: close it once.
      std::set<const WorkspaceTab*> kept;
      const auto keep = [&](const std::shared_ptr<WorkspaceTab>& tab) {
        if (kept.insert(tab.get()).second) closing.push_back(tab);
      };
      for (const auto& [id, tab] : collected) {
        auto it = tabs.find(id);
        if (it == tabs.end() || it->second != tab || !tabInWorkspace(*tab, root)) continue;
        markTabRemovedLocked(tab);
        keep(tab);
        tabs.erase(it);
        removeTabOrderLocked(id);
        if (activeTabID == id) activeTabID.clear();
      }
      for (auto it = detachedSessions.begin(); it != detachedSessions.end();) {
        if (it->second && tabInWorkspace(*it->second, root)) {
          keep(it->second);
          it = detachedSessions.erase(it);
        } else {
          ++it;
        }
      }

      // The map, the order and the active id are set together, so the replacement tab is
      // registered in full before mu is released.
      if (tabs.empty()) {
        global = std::move(spare);
        global->sink = std::make_shared<tabEventSink>(global->ID, this, shellContext());
        tabs[global->ID] = global;
        tabOrder.push_back(global->ID);
        activeTabID = global->ID;
      } else if (activeTabID.empty() || !tabs.contains(activeTabID)) {
        // Reached when the active tab was removed but others remain; the first in order takes
        // over. If A was active and B, C are left in that order, B becomes active.
        auto [order, differs] = orderedTabIDsSnapshotLocked();
        if (differs) tabOrder = order;
        if (!order.empty()) activeTabID = order.front();
      }
      saveTabsLocked();
    }

    // Runs after mu is released but still under the two outer locks.
    for (const auto& tab : closing) closeTabRuntimeAdmissionHeld(tab);
  }

  // global is set only when the spare tab was put to use; its build starts after the locks are
  // released.
  if (global) startTabControllerBuild(global);
  // Must come before removeProject: a root left in the old list would be added back as a project
  // by the next ListWorkspaces.
  forgetWorkspace(root);
  if (base::Error err = removeProject(root)) return err;
  // If the removed folder was the remembered one, the first remaining project replaces it, or the
  // memory is cleared when none is left.
  if (loadWorkspace() == root) {
    const desktopProjectFile file = loadProjectsFile();
    if (!file.Projects.empty()) {
      saveWorkspace(file.Projects.front().Root);
    } else {
      clearWorkspace();
    }
  }
  (void)desktopSessionListCache().forgetDirs({desktopSessionDir(root)});
  emitProjectTreeChangedEvent();
  return {};
}

// The handlers capture this, so the App must outlive their use by the bridge.
void App::bindWorkspaceOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("PickWorkspace", [this] { return PickWorkspace(); });
  bridge.Bind("SwitchWorkspace", [this](S path) { return SwitchWorkspace(path); });
  bridge.Bind("ListWorkspaces", [this] {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    base::Json out = base::Json::array();
    for (const WorkspaceMeta& m : ListWorkspaces()) out.push_back(ToJson(m));
    return out;
  });
  bridge.Bind("RemoveWorkspace", [this](S path) { return RemoveWorkspace(path); });
}

}  // namespace kestovan::desktop
