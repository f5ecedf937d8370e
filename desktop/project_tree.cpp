// The sidebar's project tree.
//
// A build reads four sources: the projects file, the topic files of every scope, the listings of
// every known session folder and the live tabs. Listings come from the session list cache; the
// uncached folders are listed on tasks of the App, in parallel, and the build waits for them at
// most projectTreeListingWindow. A listing task owns everything it touches (its folder, its
// cache token, a shared answer queue with room for every folder), so one that answers after the
// window, or after the App has gone, neither blocks nor reaches a dead caller; it still fills the
// cache for the next build. The App joins its tasks at shutdown.
#include "desktop/project_tree.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json_put.h"
#include "base/task.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/recovery_copies.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_titles.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/telemetry.h"
#include "desktop/topic_files.h"
#include "desktop/topic_migration.h"
#include "desktop/topic_titles.h"
#include "desktop/workspace.h"
#include "paths/locations.h"
#include "session/list.h"
#include "session/meta.h"
#include "worktree/worktree.h"

namespace kestovan::desktop {

namespace {

// At most this many projects read their topic files at once, so a tree build alone never fills
// the process's pool of pending display reads.
constexpr size_t kTopicFileReaders = 8;

// The last element of the trimmed path without its extension; "" for a blank path.
std::string baseNameWithoutExt(std::string_view path) {
  return base::Trimmed(session::BranchID(base::Trimmed(path)));
}

// One listing task's answer; no listing when the folder could not be listed.
struct listingAnswer {
  std::string dir;
  std::shared_ptr<const sessionListCacheEntry> listing;
};
using listingQueue = base::Chan<listingAnswer>;

// Lists dir, stores the listing in the cache under the token taken before listing and answers
// into the queue. Always answers, without blocking (the queue has room for every folder).
void runSessionListing(const std::string& dir, const sessionListCacheToken& token,
                       const std::function<void(const std::string&)>& hook,
                       const std::shared_ptr<listingQueue>& queue) {
  listingAnswer answer{.dir = dir};
  try {
    if (hook) hook(dir);
    auto infos = session::ListSessions(dir);
    if (infos) {
      answer.listing = desktopSessionListCache().put(
          dir, makeSessionListCacheEntry(std::move(*infos), loadSessionTitles(dir)), token);
    }
  } catch (...) {
    answer = listingAnswer{.dir = dir};
  }
  (void)queue->TrySend(std::move(answer));
}

struct scopeTopicFiles {
  std::map<std::string, std::string> titles;
  std::map<std::string, std::string> sources;
  std::map<std::string, int64_t> createdAts;
};

scopeTopicFiles loadScopeTopicFiles(std::string_view root) {
  return {loadTopicTitles(root), loadTopicTitleSources(root), loadTopicCreatedAts(root)};
}

// The topic files of every root, read by at most kTopicFileReaders tasks that pull the next root
// from a shared counter. The readers are joined before this returns.
std::vector<scopeTopicFiles> loadProjectTopicFiles(std::vector<std::string> roots) {
  struct shared {
    std::vector<std::string> roots;
    std::vector<scopeTopicFiles> slots;
    std::atomic<size_t> next{0};
  };
  auto st = std::make_shared<shared>();
  st->roots = std::move(roots);
  st->slots.resize(st->roots.size());
  auto reader = [st](const base::Context&) -> base::Error {
    for (size_t i = st->next++; i < st->roots.size(); i = st->next++) {
      try {
        st->slots[i] = loadScopeTopicFiles(st->roots[i]);
      } catch (...) {
        st->slots[i] = {};  // the loaders never fail; an escape reads as empty files
      }
    }
    return {};
  };
  size_t readers = std::min(kTopicFileReaders, st->roots.size());
  {
    base::TaskGroup group;
    // The caller is one of the readers.
    for (size_t i = 0; i + 1 < readers; ++i) {
      // A reader that cannot start leaves its share to the others and to the loop below.
      if (group.Go(base::Context(), reader)) break;
    }
    (void)reader(base::Context());
    (void)group.Wait();
  }
  return std::move(st->slots);
}

// Everything a topic node is built from, for one scope.
struct topicScope {
  bool global = false;
  std::string root;  // the project's root ("" for the global scope)
  std::string color;
  const std::map<std::string, std::string>* titles = nullptr;
  const std::map<std::string, std::string>* sources = nullptr;
  const std::map<std::string, int64_t>* createdAts = nullptr;
  const std::vector<std::string>* pinned = nullptr;
};

}  // namespace

base::Json ToJson(const ProjectNode& n) {
  base::Json j = base::Json::object();
  j["key"] = n.Key;
  j["kind"] = n.Kind;
  j["label"] = n.Label;
  base::PutText(j, "root", n.Root);
  base::PutText(j, "topicId", n.TopicID);
  base::PutText(j, "sessionPath", n.SessionPath);
  base::PutText(j, "projectColor", n.ProjectColor);
  base::PutNumber(j, "turns", n.Turns);
  base::PutNumber(j, "createdAt", n.CreatedAt);
  base::PutNumber(j, "lastActivityAt", n.LastActivityAt);
  base::PutTrue(j, "open", n.Open);
  base::PutTrue(j, "running", n.Running);
  base::PutText(j, "status", n.Status);
  base::PutTrue(j, "pinned", n.Pinned);
  base::PutTrue(j, "recovered", n.Recovered);
  base::PutText(j, "recoveryReason", n.RecoveryReason);
  base::PutText(j, "recoveryDigest", n.RecoveryDigest);
  base::PutText(j, "recoveryParentId", n.RecoveryParentID);
  base::PutTrue(j, "isolatedWorktree", n.IsolatedWorktree);
  if (!n.Children.empty()) {
    base::Json children = base::Json::array();
    for (const ProjectNode& c : n.Children) children.push_back(ToJson(c));
    j["children"] = std::move(children);
  }
  return j;
}

std::string projectSessionNodeKey(std::string_view scope, std::string_view sessionPath) {
  return std::string(scope) + "_session_" + base::Sha256Hex(sessionPath, 8);
}

std::string runtimeSessionTreeLabel(const WorkspaceTab* tab, std::string_view storedTitle,
                                    const session::SessionInfo& listed) {
  if (std::string s = base::Trimmed(storedTitle); !s.empty()) return s;
  if (std::string s = topicTitleFromText(listed.Preview); !s.empty()) return s;
  if (tab) {
    if (std::string s = base::Trimmed(tab->TopicTitle); !s.empty()) return s;
  }
  if (std::string s = baseNameWithoutExt(listed.Path); !s.empty()) return s;
  if (tab) {
    if (std::string s = baseNameWithoutExt(tab->currentSessionPath()); !s.empty()) return s;
  }
  return std::string(kNewTopicTitle);
}

int64_t unixMilliOrZero(base::Time t) {
  if (t == base::Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool topicHiddenAsRecoveryOnly(const topicSummary& summary, bool pinned,
                               const std::vector<runtimeSessionStatus>& statuses) {
  if (!summary.hasRecoveryOnly || summary.hasNormalSession || summary.hasAdoptedRecovery) {
    return false;
  }
  if (pinned) return false;
  return std::none_of(statuses.begin(), statuses.end(),
                      [](const runtimeSessionStatus& s) { return s.open || s.running; });
}

int64_t topicCreatedAtForTree(const std::map<std::string, int64_t>& createdAts,
                              std::string_view topicID) {
  auto it = createdAts.find(std::string(topicID));
  if (it != createdAts.end() && it->second > 0) return it->second;
  return topicIDCreatedAt(topicID);
}

namespace {

// "__global__" for the global folder, the normalised root of a project, "" for other nodes.
std::string projectTreeOrderKey(const ProjectNode& n) {
  if (n.Kind == "project") return normalizeProjectRoot(n.Root);
  if (n.Kind == "global_folder") return std::string(kGlobalSidebarToken);
  return "";
}

}  // namespace

std::vector<ProjectNode> applyProjectTreeOrder(std::vector<ProjectNode> nodes,
                                               const std::vector<std::string>& order) {
  if (order.empty()) return nodes;
  std::map<std::string, size_t> byKey;
  std::vector<std::string> keys(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    keys[i] = projectTreeOrderKey(nodes[i]);
    if (!keys[i].empty()) byKey[keys[i]] = i;
  }
  std::vector<ProjectNode> out;
  out.reserve(nodes.size());
  std::set<std::string> emitted;
  std::vector<bool> taken(nodes.size(), false);
  for (const std::string& token : order) {
    std::string key = base::Trimmed(token);
    if (key != kGlobalSidebarToken) key = normalizeProjectRoot(key);
    if (key.empty() || emitted.count(key)) continue;
    auto it = byKey.find(key);
    if (it == byKey.end()) continue;
    out.push_back(std::move(nodes[it->second]));
    taken[it->second] = true;
    emitted.insert(key);
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (taken[i]) continue;
    if (!keys[i].empty()) {
      if (emitted.count(keys[i])) continue;
      emitted.insert(keys[i]);
    }
    out.push_back(std::move(nodes[i]));
  }
  return out;
}

std::vector<ProjectNode> applyPinnedProjectOrder(std::vector<ProjectNode> nodes,
                                                 const std::vector<std::string>& pinnedRoots) {
  std::vector<std::string> pinned = uniqueStrings(pinnedRoots);
  if (pinned.empty()) return nodes;
  std::map<std::string, size_t> byRoot;
  std::vector<std::string> roots(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].Kind != "project") continue;
    roots[i] = normalizeProjectRoot(nodes[i].Root);
    if (!roots[i].empty()) byRoot[roots[i]] = i;
  }
  std::vector<ProjectNode> out;
  out.reserve(nodes.size());
  std::set<std::string> marked;
  std::vector<bool> taken(nodes.size(), false);
  for (const std::string& root : pinned) {
    std::string key = normalizeProjectRoot(root);
    auto it = byRoot.find(key);
    if (it == byRoot.end() || marked.count(key)) continue;
    marked.insert(key);
    out.push_back(std::move(nodes[it->second]));
    taken[it->second] = true;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (taken[i]) continue;
    // A second project node with a pinned root goes with the first.
    if (!roots[i].empty() && marked.count(roots[i])) continue;
    out.push_back(std::move(nodes[i]));
  }
  return out;
}

std::vector<ProjectNode> App::ListProjectTree() {
  std::lock_guard treeLock(projectTreeMu);

  const std::vector<std::string> dirs = knownSessionDirs();

  // Per call, filled by this thread alone. The listings keep alive the sessions pointed at.
  std::vector<std::shared_ptr<const sessionListCacheEntry>> listings;
  listedSessions sessionsByKey;
  std::map<std::string, topicSummary> summaries;

  // A folder whose listing the cache serves is neither filed nor listed again: it was listed
  // right after its one-time passes ran, and every change this process makes there drops the
  // listing (another process's change waits for the listing to age out, as the listing itself
  // does). The cache is asked once per folder, so a listing that ages out in between never skips
  // both the passes and the listing.
  sessionListCache& cache = desktopSessionListCache();
  std::vector<std::string> uncached;
  for (const std::string& dir : dirs) {
    if (auto listing = cache.get(dir)) {
      mergeSessionInfos(dir, *listing, sessionsByKey, summaries);
      listings.push_back(std::move(listing));
    } else {
      uncached.push_back(dir);
    }
  }

  auto queue = std::make_shared<listingQueue>(std::max<size_t>(uncached.size(), 1));
  size_t pending = 0;
  for (const std::string& dir : uncached) {
    (void)migrateLegacySessionsIntoGlobalTopics(dir);
    // Taken after the passes, which drop the listing of a folder they change.
    sessionListCacheToken token = cache.versionToken(dir);
    auto task = [dir, token, hook = projectTreeListingHook, queue] {
      runSessionListing(dir, token, hook, queue);
    };
    // Once shutdown has joined the App's tasks nothing is listed: the folder counts as failed.
    if (goSafe("projectTreeListing", std::move(task))) ++pending;
  }

  const desktopProjectFile file = loadProjectsFile();
  const std::set<std::string> deletedTopics(file.DeletedTopics.begin(), file.DeletedTopics.end());

  if (pending > 0) {
    auto [window, stopTimer] = base::WithTimeout(tasksContext(), projectTreeListingWindow, *clock);
    while (pending > 0) {
      std::optional<listingAnswer> answer = queue->Recv(window);
      if (!answer) break;  // the window closed: the rest is left out of this tree
      --pending;
      if (answer->listing) {
        mergeSessionInfos(answer->dir, *answer->listing, sessionsByKey, summaries);
        listings.push_back(std::move(answer->listing));
      }
    }
    stopTimer();
  }

  std::map<std::string, std::vector<runtimeSessionStatus>> statusesByTopic;
  {
    std::shared_lock lock(mu);
    std::set<std::string> seen;
    auto record = [&](const std::shared_ptr<WorkspaceTab>& tab, bool open) {
      if (!tab || base::Trimmed(tab->TopicID).empty()) return;
      const std::string key = sessionRuntimeKey(tab->currentSessionPath());
      if (key.empty() || !seen.insert(key).second) return;
      static const session::SessionInfo kUnlisted;
      auto listedIt = sessionsByKey.find(key);
      const bool isListed = listedIt != sessionsByKey.end();
      const session::SessionInfo& listed = isListed ? *listedIt->second.info : kUnlisted;
      const std::string storedTitle = isListed ? listedIt->second.title() : "";

      runtimeSessionStatus s;
      s.sessionPath = key;
      s.label = runtimeSessionTreeLabel(tab.get(), storedTitle, listed);
      s.titleSource = base::Trimmed(storedTitle).empty() ? tab->topicTitleSource : "manual";
      s.turns = listed.Turns;
      s.createdAt = unixMilliOrZero(listed.CreatedAt);
      s.lastActivityAt = unixMilliOrZero(listed.LastActivityAt);
      s.open = open;
      s.status = activityStatusForTab(tab.get());
      s.running = !s.status.empty() || (tab->Ctrl && tab->Ctrl->RuntimeStatus().Busy());
      s.recovered = sessionInfoIsAutomaticRecovery(listed) || isAutomaticRecoverySessionPath(key);
      s.recoveryReason = listed.RecoveryReason;
      s.recoveryDigest = listed.RecoveryDigest;
      s.recoveryParentID = listed.ParentID;
      statusesByTopic[topicSummaryKey(tab->Scope, tab->WorkspaceRoot, tab->TopicID)].push_back(
          std::move(s));
    };
    for (const auto& [id, tab] : tabs) record(tab, true);
    for (const auto& [key, tab] : detachedSessions) record(tab, false);
  }
  for (auto& [topic, statuses] : statusesByTopic) {
    std::sort(statuses.begin(), statuses.end(),
              [](const runtimeSessionStatus& a, const runtimeSessionStatus& b) {
                if (a.lastActivityAt != b.lastActivityAt) {
                  return a.lastActivityAt > b.lastActivityAt;
                }
                return a.sessionPath < b.sessionPath;
              });
  }

  // One topic node, or none when the topic is deleted or hidden.
  auto topicNode = [&](const topicScope& scope, const std::string& id,
                       const std::string& title) -> std::optional<ProjectNode> {
    if (deletedTopics.count(id)) return std::nullopt;
    const std::string topicKey =
        topicSummaryKey(scope.global ? "global" : "project", scope.root, id);
    auto sourceIt = scope.sources->find(id);
    const std::string source = sourceIt == scope.sources->end() ? "" : sourceIt->second;
    topicSummary summary;
    if (auto it = summaries.find(topicKey); it != summaries.end()) summary = it->second;
    static const std::vector<runtimeSessionStatus> kNoStatuses;
    auto statusIt = statusesByTopic.find(topicKey);
    const std::vector<runtimeSessionStatus>& statuses =
        statusIt == statusesByTopic.end() ? kNoStatuses : statusIt->second;
    const bool pinned = containsDesktopString(*scope.pinned, id);
    if (topicHiddenAsRecoveryOnly(summary, pinned, statuses)) return std::nullopt;

    ProjectNode n;
    n.Key = (scope.global ? "global_topic_" : "topic_") + id;
    n.Kind = scope.global ? "global_topic" : "topic";
    n.Label = localizedTopicTitle(title, source);
    n.Root = scope.root;
    n.TopicID = id;
    n.ProjectColor = scope.color;
    n.Turns = summary.displayTurns();
    n.CreatedAt = topicCreatedAtForTree(*scope.createdAts, id);
    n.LastActivityAt = summary.lastActivityAt;
    n.Pinned = pinned;
    if (statuses.size() == 1) {
      n.Open = statuses[0].open;
      n.Running = statuses[0].running;
      n.Status = statuses[0].status;
    }
    if (statuses.size() >= 2) {
      for (const runtimeSessionStatus& s : statuses) {
        ProjectNode c;
        c.Key = projectSessionNodeKey(scope.global ? "global" : "project", s.sessionPath);
        c.Kind = scope.global ? "global_session" : "session";
        c.Label = localizedTopicTitle(s.label, s.titleSource);
        c.Root = scope.root;
        c.TopicID = id;
        c.SessionPath = s.sessionPath;
        c.ProjectColor = scope.color;
        c.Turns = s.turns;
        c.CreatedAt = s.createdAt;
        c.LastActivityAt = s.lastActivityAt;
        c.Open = s.open;
        c.Running = s.running;
        c.Status = s.status;
        c.Recovered = s.recovered;
        c.RecoveryReason = s.recoveryReason;
        c.RecoveryDigest = s.recoveryDigest;
        c.RecoveryParentID = s.recoveryParentID;
        n.Children.push_back(std::move(c));
      }
    }
    return n;
  };

  std::vector<ProjectNode> nodes;

  const scopeTopicFiles global = loadScopeTopicFiles("");
  if (!global.titles.empty() || file.Projects.empty()) {
    topicScope scope{.global = true,
                     .color = normalizeProjectColor(file.GlobalColor),
                     .titles = &global.titles,
                     .sources = &global.sources,
                     .createdAts = &global.createdAts,
                     .pinned = &file.GlobalPinnedTopics};
    ProjectNode folder;
    folder.Key = "global_folder";
    folder.Kind = "global_folder";
    folder.Label = base::Trimmed(file.GlobalTitle);
    if (folder.Label.empty()) folder.Label = "Global";
    folder.Root = globalWorkspaceRoot();
    folder.ProjectColor = scope.color;
    for (const std::string& id : pinnedTopicIDs(orderedTopicIDs(file.GlobalTopics, global.titles),
                                                file.GlobalPinnedTopics)) {
      auto it = global.titles.find(id);
      const std::string title = it == global.titles.end() ? "" : it->second;
      if (auto n = topicNode(scope, id, title)) folder.Children.push_back(std::move(*n));
    }
    nodes.push_back(std::move(folder));
  }

  std::vector<std::string> roots;
  roots.reserve(file.Projects.size());
  for (const desktopProject& p : file.Projects) roots.push_back(p.Root);
  const std::vector<scopeTopicFiles> projectTopics = loadProjectTopicFiles(std::move(roots));

  const std::string managedDir = paths::DeliveryWorktreeDir();
  for (size_t i = 0; i < file.Projects.size(); ++i) {
    const desktopProject& p = file.Projects[i];
    const scopeTopicFiles& files = projectTopics[i];
    topicScope scope{.root = p.Root,
                     .color = p.Color,
                     .titles = &files.titles,
                     .sources = &files.sources,
                     .createdAts = &files.createdAts,
                     .pinned = &p.PinnedTopics};
    ProjectNode project;
    project.Key = "project_" + p.Root;
    project.Kind = "project";
    project.Label = p.Title.empty() ? workspaceName(p.Root) : p.Title;
    project.Root = p.Root;
    project.ProjectColor = p.Color;
    project.Pinned = containsDesktopString(file.PinnedProjects, p.Root);
    project.IsolatedWorktree = worktree::IsManagedPath(p.Root, managedDir);
    for (const std::string& id :
         pinnedTopicIDs(orderedTopicIDs(p.Topics, files.titles), p.PinnedTopics)) {
      auto it = files.titles.find(id);
      std::string title = it == files.titles.end() ? "" : base::Trimmed(it->second);
      if (title.empty()) title = std::string(kNewTopicTitle);
      if (auto n = topicNode(scope, id, title)) project.Children.push_back(std::move(*n));
    }
    nodes.push_back(std::move(project));
  }

  return applyPinnedProjectOrder(applyProjectTreeOrder(std::move(nodes), file.SidebarOrder),
                                 file.PinnedProjects);
}

void App::bindProjectTreeOperations(Bridge& bridge) {
  bridge.Bind("ListProjectTree", [this] {
    base::Json out = base::Json::array();
    for (const ProjectNode& n : ListProjectTree()) out.push_back(ToJson(n));
    return out;
  });
}

}  // namespace kestovan::desktop
