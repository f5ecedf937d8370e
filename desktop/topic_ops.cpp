// The sidebar's topic and project operations: creating, renaming and pinning topics, renaming,
// colouring, pinning and ordering projects, and finding where a topic lives. Each change of the
// sidebar ends with "project-tree:changed".
#include "desktop/topic_ops.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/telemetry.h"
#include "desktop/topic_files.h"
#include "paths/locations.h"
#include "session/list.h"

namespace kestovan::desktop {

namespace {

base::Error projectNotFoundError(std::string_view root) {
  return base::Errorf("project {} not found", base::Quote(root));
}

base::Error topicNotFoundError(std::string_view topicID) {
  return base::Errorf("topic {} not found", base::Quote(topicID));
}

// Matches the id exactly as given. The temporary string is needed because a std::map with the
// default order has no lookup by string_view.
bool titleFileHasTopic(const std::map<std::string, std::string>& titles, std::string_view topicID) {
  return titles.contains(std::string(topicID));
}

// The pinned list with the topic put first (pinning) or taken out; whether it changed.
bool repinTopic(std::vector<std::string>& pinnedList, std::string_view topicID, bool pinned) {
  // Pinning also reorders: with [a, b], pinning b gives [b, a], and pinning b again changes
  // nothing and returns false.
  std::vector<std::string> next =
      pinned ? prependUniqueString(pinnedList, topicID) : removeString(pinnedList, topicID);
  if (next == pinnedList) return false;
  pinnedList = std::move(next);
  return true;
}

}  // namespace

base::Json ToJson(const TopicMeta& m) {
  return base::Json{{"id", m.ID}, {"title", m.Title}, {"createdAt", m.CreatedAt}};
}

base::Result<TopicMeta> App::CreateTopic(std::string_view scope, std::string_view workspaceRoot,
                                         std::string_view title) {
  std::string t(base::TrimSpace(title));
  const std::string id = newTopicID();
  const int64_t createdAt = unixMillis(*clock);
  // Any scope but "global" is taken as a project. An empty root selects the global topic files in
  // the calls below.
  const std::string root = scope == "global" ? std::string() : normalizeProjectRoot(workspaceRoot);
  std::string source = "manual";
  if (t.empty()) {
    t = std::string(kNewTopicTitle);
    // Marked "auto" since the caller gave no title. localizedTopicTitle gets the source too, so
    // the title returned may differ from the one stored.
    source = "auto";
  }
  // The title is written first because RenameTopic and SetTopicPinned can find a topic by its
  // title entry. A failure here or at the creation time ends the call before the list and the
  // event.
  if (base::Error err = setTopicTitleWithSource(root, id, t, source)) return base::Fail(err);
  if (base::Error err = setTopicCreatedAt(root, id, createdAt)) return base::Fail(err);
  // The topic exists once its title does; the sidebar's list catches up on its next write.
  (void)prependTopicsInProjectsFileOpts(root, {id}, !root.empty(), false);
  emitProjectTreeChangedEvent();
  return TopicMeta{.ID = id, .Title = localizedTopicTitle(t, source), .CreatedAt = createdAt};
}

base::Error App::RenameProject(std::string_view root, std::string_view title) {
  if (base::Error err = renameProject(root, title)) return err;
  // Runs after the write and before the event, so open tabs are brought in line before the sidebar
  // reacts.
  syncTabWorkspaceRootSpellings();
  emitProjectTreeChangedEvent();
  return {};
}

base::Error App::SetProjectColor(std::string_view root, std::string_view color) {
  if (base::Error err = setProjectColor(root, color)) return err;
  syncTabWorkspaceRootSpellings();
  emitProjectTreeChangedEvent();
  return {};
}

base::Error App::SetProjectPinned(std::string_view root, bool pinned) {
  const std::string r = normalizeProjectRoot(root);
  if (r.empty()) return base::NewError("workspaceRoot is required");
  base::Error err = updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    const int i = projectIndexByRoot(f.Projects, r);
    if (i < 0) return base::Fail(projectNotFoundError(r));
    // The project's stored spelling is what gets pinned, not the caller's. Entries for the same
    // root are taken out first, so with [/b, /a] pinned, pinning /a gives [/a, /b] and unpinning
    // it gives [/b].
    const std::string stored = f.Projects[static_cast<size_t>(i)].Root;
    std::vector<std::string> next;
    for (const std::string& e : f.PinnedProjects) {
      if (!sameProjectRoot(e, stored)) next.push_back(e);
    }
    if (pinned) next = prependUniqueString(next, stored);
    if (next == f.PinnedProjects) return false;
    f.PinnedProjects = std::move(next);
    return true;
  });
  if (err) return err;
  emitProjectTreeChangedEvent();
  return {};
}

base::Error App::ReorderProjects(const std::vector<std::string>& entries) {
  // The entries must name each project once, with the global section's token at most once among
  // them. Nothing in f is replaced until all checks have passed.
  base::Error err = updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    std::vector<desktopProject> projects;
    std::vector<std::string> taken;
    std::vector<std::string> order;
    bool global = false;
    for (const std::string& entry : entries) {
      const std::string e(base::TrimSpace(entry));
      if (e == kGlobalSidebarToken) {
        if (global) return base::Fail(base::NewError("duplicate global section"));
        order.push_back(e);
        global = true;
        continue;
      }
      const std::string r = normalizeProjectRoot(e);
      const int i = projectIndexByRoot(f.Projects, r);
      if (i < 0) return base::Fail(projectNotFoundError(r));
      const desktopProject& p = f.Projects[static_cast<size_t>(i)];
      // Checked against the stored root, so two spellings of one project count as a duplicate.
      if (projectRootInList(taken, p.Root)) {
        return base::Fail(base::Errorf("duplicate project {}", base::Quote(r)));
      }
      taken.push_back(p.Root);
      order.push_back(p.Root);
      projects.push_back(p);
    }
    // Each entry is a known project and none repeats, so equal counts mean that all are there.
    // With three projects and two entries the assignment below would drop the third.
    if (projects.size() != f.Projects.size()) {
      return base::Fail(base::NewError("project order length mismatch"));
    }
    bool changed = false;
    for (size_t k = 0; k < projects.size(); ++k) {
      if (projects[k].Root != f.Projects[k].Root) changed = true;
    }
    f.Projects = std::move(projects);
    // Without the token the entries give the global section no place, so the separate sidebar
    // order is emptied; that is a change only if one was stored.
    if (!global) {
      changed = changed || !f.SidebarOrder.empty();
      f.SidebarOrder.clear();
      return changed;
    }
    changed = changed || order != f.SidebarOrder;
    f.SidebarOrder = std::move(order);
    return changed;
  });
  if (err) return err;
  emitProjectTreeChangedEvent();
  return {};
}

base::Error App::RenameTopic(std::string_view topicID, std::string_view title) {
  std::string t(base::TrimSpace(title));
  // A blank title becomes the default one but is still stored as "manual", where CreateTopic would
  // use "auto".
  if (t.empty()) t = std::string(kNewTopicTitle);
  // The scope whose title file knows the topic: the projects in file order, then the global one.
  // The files are read without a time limit: a slow read must not file the title elsewhere.
  std::optional<std::string> titleRoot;
  for (const desktopProject& p : loadProjectsFile().Projects) {
    auto titles = loadTopicTitlesForUpdate(p.Root);
    if (!titles) return titles.error();
    if (titleFileHasTopic(*titles, topicID)) {
      titleRoot = p.Root;
      break;
    }
  }
  if (!titleRoot) {
    auto titles = loadTopicTitlesForUpdate("");
    if (!titles) return titles.error();
    if (titleFileHasTopic(*titles, topicID)) titleRoot = "";
  }
  if (titleRoot) {
    if (base::Error err = setTopicTitleWithSource(*titleRoot, topicID, t, "manual")) return err;
  } else {
    // No title file knows the topic, but an open tab or a saved session may. ensureTopicIndexed
    // then enters it under the scope found there.
    const topicLocation where = findTopicLocation(topicID);
    if (!where.found) return topicNotFoundError(topicID);
    if (base::Error err = ensureTopicIndexed(where.scope, where.root, topicID, t, "manual")) {
      return err;
    }
  }
  // The title files come first; open tabs and sessions follow only once that write has succeeded.
  updateOpenTopicTitle(topicID, t, "manual");
  const std::vector<std::string> dirs = updateTopicSessionTitles(topicID, t);
  if (dirs.empty()) {
    emitProjectTreeChangedEvent();
  } else {
    emitProjectTreeChangedForSessionDirs(dirs);
  }
  return {};
}

base::Error App::SetTopicPinned(std::string_view topicID, bool pinned) {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return base::NewError("topicID is required");
  base::Error err = updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    // The title files are read without a time limit: a slow read must not pin elsewhere.
    // A listed topic needs no title file read.
    for (desktopProject& p : f.Projects) {
      // Projects are tried one by one, list first and title file second. A topic listed in the
      // second project still needs the first one's title file read, and a failure there ends the
      // call without pinning.
      if (containsDesktopString(p.Topics, id)) return repinTopic(p.PinnedTopics, id, pinned);
      auto titles = loadTopicTitlesForUpdate(p.Root);
      if (!titles) return base::Fail(titles.error());
      if (titleFileHasTopic(*titles, id)) return repinTopic(p.PinnedTopics, id, pinned);
    }
    if (containsDesktopString(f.GlobalTopics, id)) {
      return repinTopic(f.GlobalPinnedTopics, id, pinned);
    }
    auto titles = loadTopicTitlesForUpdate("");
    if (!titles) return base::Fail(titles.error());
    if (titleFileHasTopic(*titles, id)) return repinTopic(f.GlobalPinnedTopics, id, pinned);
    // A topic known only from an open tab or a saved session ends here: unlike RenameTopic, this
    // does not ask findTopicLocation.
    return base::Fail(topicNotFoundError(id));
  });
  if (err) return err;
  emitProjectTreeChangedEvent();
  return {};
}

topicLocation App::findTopicLocation(std::string_view topicID) {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return {};
  // Only strings are copied under the shared lock; the sessions are listed after its release, so
  // disk reads do not hold up writers. The caller must not hold mu itself, as one thread cannot
  // lock a shared_mutex twice.
  std::optional<std::pair<std::string, std::string>> tabScope;  // scope, root
  {
    std::shared_lock lock(mu);
    for (const auto& [tabID, tab] : tabs) {
      if (tab && tab->TopicID == id) {
        tabScope.emplace(tab->Scope, tab->WorkspaceRoot);
        break;
      }
    }
  }
  if (tabScope) {
    // An open tab wins over the saved sessions. For a tab only the exact "global" counts as
    // global, while a saved session with a blank scope does too.
    if (tabScope->first == "global") return {.scope = "global", .root = "", .found = true};
    return {.scope = "project", .root = normalizeProjectRoot(tabScope->second), .found = true};
  }
  // Only the user session folder is listed, and the first session naming the topic decides. A
  // failed listing gives the same result as an unknown topic.
  auto sessions = session::ListSessions(paths::SessionDir());
  if (!sessions) return {};
  for (const session::SessionInfo& s : *sessions) {
    if (base::TrimSpace(s.TopicID) != id) continue;
    const std::string_view scope = base::TrimSpace(s.Scope);
    if (scope.empty() || scope == "global") return {.scope = "global", .root = "", .found = true};
    return {.scope = "project", .root = normalizeProjectRoot(s.WorkspaceRoot), .found = true};
  }
  return {};
}

void App::bindTopicOperations(Bridge& bridge) {
  using S = const std::string&;
  // The lambdas keep a bare this, so the App has to outlive the bindings.
  bridge.Bind("CreateTopic", [this](S scope, S root, S title) -> base::Result<TopicMeta> {
    return CreateTopic(scope, root, title);
  });
  bridge.Bind("RenameProject", [this](S root, S title) { return RenameProject(root, title); });
  bridge.Bind("SetProjectColor", [this](S root, S color) { return SetProjectColor(root, color); });
  bridge.Bind("SetProjectPinned",
              [this](S root, bool pinned) { return SetProjectPinned(root, pinned); });
  bridge.Bind("ReorderProjects",
              [this](const std::vector<std::string>& entries) { return ReorderProjects(entries); });
  bridge.Bind("RenameTopic", [this](S topicID, S title) { return RenameTopic(topicID, title); });
  bridge.Bind("SetTopicPinned",
              [this](S topicID, bool pinned) { return SetTopicPinned(topicID, pinned); });
}

}  // namespace kestovan::desktop
