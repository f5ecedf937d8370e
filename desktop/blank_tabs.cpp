// Blank tabs: the tab where a new conversation starts, reused while its conversation is empty,
// else made with a new empty session file on an existing empty topic or a new one. Also the
// empty session files themselves, the pin of a tab's workspace and topic into a session's branch
// metadata, and the tests of whether a session has content.
#include "desktop/blank_tabs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "desktop/telemetry.h"
#include "desktop/topic_index.h"
#include "desktop/workspace.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "session/session.h"

namespace kestovan::desktop {

namespace {

// Counts the first try too: createEmptySessionFile gives up after three names that all exist
// already.
constexpr int kEmptySessionFileAttempts = 3;

std::mutex generatorMu;
emptySessionPathGenerator generator;  // generatorMu; empty: session::NewSessionPath

std::string newEmptySessionPath(std::string_view dir, std::string_view name) {
  emptySessionPathGenerator gen;
  {
    // The generator is copied under the lock and called after its release, so a generator that is
    // slow, or that itself calls swapEmptySessionPathGenerator, does not block on generatorMu.
    std::lock_guard lock(generatorMu);
    gen = generator;
  }
  if (gen) return gen(dir, name);
  return session::NewSessionPath(dir, name);
}

// sessionPathHasNoContent of the tab's stored path in its session folder, from copies of the
// tab's fields (mu held by the caller, at least shared).
struct blankProbe {
  // False stands for a null tab, which is not blank. It keeps that case apart from a tab with an
  // empty stored path, which is.
  bool hasTab = false;
  std::string sessionPath;
  std::string dir;
};

// Copies what the probe needs out of the tab, so that blankTabSessionPathHasNoContent can let go
// of mu before the disk is read. The folder is worked out only for a non-empty path, as the probe
// has no use for it otherwise.
blankProbe blankProbeLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return {};
  blankProbe p{.hasTab = true, .sessionPath = std::string(base::TrimSpace(tab->SessionPath))};
  if (!p.sessionPath.empty()) p.dir = sessionDirForSnapshot(snapshotTabRuntimeLocked(tab.get()));
  return p;
}

bool probeHasNoContent(const blankProbe& p) {
  if (!p.hasTab) return false;
  if (p.sessionPath.empty()) return true;
  return App::sessionPathHasNoContent(p.dir, p.sessionPath);
}

}  // namespace

// The role alone decides, so a user message with empty text still counts. For system, system the
// loop runs out and gives false; for system, user it stops at the second message with true.
bool messagesHaveConversationContent(const std::vector<provider::Message>& msgs) {
  for (const provider::Message& m : msgs) {
    if (m.Role != provider::RoleSystem) return true;
  }
  return false;
}

// The exchange goes through the by-value parameter, so installing the new generator and taking out
// the old one are a single step under the lock.
emptySessionPathGenerator swapEmptySessionPathGenerator(emptySessionPathGenerator gen) {
  std::lock_guard lock(generatorMu);
  std::swap(generator, gen);
  return gen;
}

// ---- session files ----

base::Result<std::string> App::createEmptySessionFile(std::string_view dir, std::string_view name) {
  const std::string folder(base::TrimSpace(dir));
  if (folder.empty()) return base::Fail(base::NewError("session dir is required"));
  // Session folders hold conversations: private to the user.
  if (base::Error err = fileutil::MkdirAll(folder, 0700)) return base::Fail(err);
  for (int attempt = 0; attempt < kEmptySessionFileAttempts; ++attempt) {
    const std::string path = newEmptySessionPath(folder, name);
    // O_EXCL makes the check for an existing file and its creation one step, so two callers given
    // the same name cannot both get the file.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_RDWR, 0600);
    if (fd < 0) {
      // Saved at once, because building the error text could overwrite errno.
      const int err = errno;
      // Only a taken name leads to another round, with a path asked for anew. Any other failure
      // ends the call with its own error.
      if (err == EEXIST) continue;
      return base::Fail(base::ErrnoError("open " + path, err));
    }
    if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
    // The metadata is made again on first need when this fails.
    (void)session::EnsureBranchMeta(path);
    return path;
  }
  return base::Fail(base::NewError("create empty session file: exhausted filename retries"));
}

// Loads the metadata, changes the four binding fields and saves it, all under the session's
// metadata lock, so a writer that takes the same lock cannot slip in between load and save and
// lose its change. Any scope other than "project", after trimming, is stored as "global".
base::Error App::pinSessionBranchMeta(std::string_view path, std::string_view scope,
                                      std::string_view root, std::string_view topicID,
                                      std::string_view title) {
  base::Releaser unlock = session::LockSessionMetaPath(path);
  auto meta = session::EnsureBranchMeta(path);
  if (!meta) return meta.error();
  if (base::TrimSpace(scope) == "project") {
    std::string normalized = normalizeProjectRoot(root);
    // Returns before the save, so a project binding without a usable root leaves the stored
    // binding as it was.
    if (normalized.empty()) return base::NewError("project workspace root is required");
    meta->Scope = "project";
    meta->WorkspaceRoot = std::move(normalized);
  } else {
    meta->Scope = "global";
    // A global session has no root of its own, even when the caller passes one; this also removes
    // the root of an earlier project binding.
    meta->WorkspaceRoot.clear();
  }
  meta->TopicID = std::string(topicID);
  meta->TopicTitle = std::string(title);
  // The stored update time is kept, so that binding alone does not make a session look recently
  // used.
  return session::SaveBranchMetaPreserveUpdated(path, *meta);
}

// Binds the new file or else tries to remove it, so that a failed binding does not leave an empty
// session behind with no workspace or topic. The binding error is reported either way; a failed
// removal is joined to it.
base::Error App::pinNewEmptySessionBranchMeta(std::string_view path, std::string_view scope,
                                              std::string_view root, std::string_view topicID,
                                              std::string_view title) {
  base::Error err = pinSessionBranchMeta(path, scope, root, topicID, title);
  if (!err) return {};
  base::Error pinErr = base::Errorf("pin empty session metadata: {}", err);
  // A session file made a moment ago has no entries in the history views' side files.
  if (base::Error rm = removeDesktopSessionArtifacts(path, nullptr)) {
    return base::Join(pinErr, base::Errorf("clean up unbound empty session: {}", rm));
  }
  return pinErr;
}

// Gives true only when emptiness is established: no path, a file of zero bytes, or one that loads
// without content. A path that does not resolve, a missing file, a folder or a failed load gives
// false, so a tab whose session cannot be read is not reused as blank.
bool App::sessionPathHasNoContent(std::string_view dir, std::string_view path) {
  if (base::TrimSpace(path).empty()) return true;
  auto resolved = pinnedTabSessionPath(dir, path);
  if (!resolved) return false;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Spares the load for a file that createEmptySessionFile made and nobody has written to.
  if (st.st_size == 0) return true;
  auto loaded = session::LoadSession(*resolved);
  if (!loaded) return false;
  return !(*loaded)->HasContent();
}

bool App::blankTabSessionPathHasNoContent(const std::shared_ptr<WorkspaceTab>& tab) const {
  blankProbe p;
  {
    // Shared and short: the stat and the load of the session file happen after the release, so
    // they do not hold up writers of the tabs.
    std::shared_lock lock(mu);
    p = blankProbeLocked(tab);
  }
  return probeHasNoContent(p);
}

// ---- reuse ----

bool App::blankTabMatchesTargetLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                      std::string_view scope, std::string_view topicRoot) const {
  // The scope is compared exactly, so the caller passes "project" or "global" as ensureBlankTab
  // has normalised it. For a global target the root is not compared.
  if (!tab || tab->Scope != scope) return false;
  if (scope == "project" && !sameProjectRoot(tab->WorkspaceRoot, topicRoot)) return false;
  // Without a controller there is no history in memory, so the session file decides.
  if (!tab->Ctrl) return probeHasNoContent(blankProbeLocked(tab));
  // Work in progress rules the tab out even while its history is still empty.
  if (tab->hasActiveRuntimeWork()) return false;
  return !messagesHaveConversationContent(tab->Ctrl->History());
}

// Returns the first free topic in the order of orderedTopicIDs, or "" when the caller has to make
// one. A topic is passed over when it is deleted, open in a tab of the same target, no longer
// under the default title, or shown by a session index to have content or a foreign lease.
std::string App::indexedBlankTopicIDLocked(std::string_view scope, std::string_view topicRoot) {
  const bool global = scope != "project";
  const auto titles = loadTopicTitles(global ? std::string_view() : topicRoot);
  const desktopProjectFile file = loadProjectsFile();
  std::vector<std::string> candidates;
  if (global) {
    candidates = orderedTopicIDs(file.GlobalTopics, titles);
  } else if (const int i = projectIndexByRoot(file.Projects, topicRoot); i >= 0) {
    candidates = orderedTopicIDs(file.Projects[i].Topics, titles);
  }
  if (candidates.empty()) return "";

  // Deleted and open topics share one set. By now ensureBlankTab has refused the open tabs it went
  // through, and leaving out their topics keeps a second tab from opening on the same one.
  std::set<std::string> excluded(file.DeletedTopics.begin(), file.DeletedTopics.end());
  for (const auto& [id, tab] : tabs) {
    if (!tab || tab->Scope != scope) continue;
    if (!global && !sameProjectRoot(tab->WorkspaceRoot, topicRoot)) continue;
    const std::string topic(base::TrimSpace(tab->TopicID));
    if (!topic.empty()) excluded.insert(topic);
  }

  std::vector<std::string> dirs;
  if (global) {
    // Global sessions are looked up in two folders. Should both clean to the same path, the seen
    // set below lets it through once.
    dirs = {cleanDesktopPath(paths::SessionDir()),
            cleanDesktopPath(desktopSessionDir(globalWorkspaceRoot()))};
  } else {
    dirs = {cleanDesktopPath(desktopSessionDir(topicRoot))};
  }
  std::vector<std::shared_ptr<const topicSessionDirIndex>> indexes;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    if (dir.empty() || !seen.insert(dir).second) continue;
    if (auto index = topicSessionIndexForDir(dir)) indexes.push_back(*index);
  }

  for (const std::string& id : candidates) {
    if (excluded.contains(id)) continue;
    // A topic with a title of its own is left alone even when no session of it has content.
    if (topicTitleForTab(scope, topicRoot, id) != kNewTopicTitle) continue;
    bool usable = true;
    for (const auto& index : indexes) {
      if (topicSessionIndexHasContentTopic(*index, id) ||
          topicSessionIndexHasForeignLeaseTopic(*index, id)) {
        usable = false;
        break;
      }
    }
    if (usable) return id;
  }
  return "";
}

// Acts only on a topic whose stored title source is "auto": "Parser work" set automatically goes
// back to the default title, the same words set by hand stay. The store is written before the
// tab's fields, so an error leaves the tab unchanged.
base::Error App::resetReusableBlankTabTitle(const std::shared_ptr<WorkspaceTab>& tab,
                                            std::string_view scope, std::string_view topicRoot) {
  if (!tab) return {};
  const std::string topic(base::TrimSpace(tab->TopicID));
  if (topic.empty()) return {};
  const std::string root = scope == "global" ? std::string() : std::string(topicRoot);
  if (loadTopicTitleSource(root, topic) != "auto") return {};
  if (base::Error err = setTopicTitleWithSource(root, topic, kNewTopicTitle, "auto")) {
    return err;
  }
  (void)deleteTopicAutoTitleMeta(root, topic);
  tab->TopicTitle = std::string(kNewTopicTitle);
  tab->topicTitleSource = "auto";
  return {};
}

// ---- ensuring the blank tab ----

base::Result<TabMeta> App::EnsureBlankTab(std::string_view scope, std::string_view workspaceRoot) {
  // The empty token mode lets a new tab take over the mode of the active tab, or "full" when there
  // is none.
  return withWorkbenchLocalNavigation([&] { return ensureBlankTab(scope, workspaceRoot, ""); });
}

base::Result<TabMeta> App::EnsureBlankSurface(std::string_view scope,
                                              std::string_view workspaceRoot) {
  return withWorkbenchLocalNavigation(
      [&] { return ensureBlankSurface(scope, workspaceRoot, ""); });
}

base::Result<TabMeta> App::ensureBlankSurface(std::string_view scope, std::string_view root,
                                              std::string_view tokenMode) {
  // Held over both steps, so a second call cannot choose another blank tab before
  // keepOnlyVisibleTab has acted on this one.
  std::lock_guard surface(singleSurfaceMu);
  auto blank = ensureBlankTab(scope, root, tokenMode);
  if (!blank) return blank;
  return keepOnlyVisibleTab(blank->ID);
}

// Sets up the workspace before taking mu, then activates the first reusable tab or makes a new
// one. mu stays held from the search to the insertion; otherwise two callers could both find
// nothing and each add a blank tab.
base::Result<TabMeta> App::ensureBlankTab(std::string_view scopeArg, std::string_view rootArg,
                                          std::string_view tokenModeArg) {
  const std::string scope = base::TrimSpace(scopeArg) == "project" ? "project" : "global";
  std::string tabRoot;
  // Stays empty for the global scope, while tabRoot becomes the global workspace folder. Topic
  // titles and times are looked up by topicRoot, session folders by tabRoot.
  std::string topicRoot;
  if (scope == "project") {
    const std::string trimmed(base::TrimSpace(rootArg));
    if (trimmed.empty()) return base::Fail(base::NewError("workspaceRoot is required"));
    auto abs = paths::Abs(trimmed);
    tabRoot = abs ? *abs : trimmed;
    saveWorkspace(tabRoot);
    registerProjectRoot(tabRoot);
    topicRoot = tabRoot;
  } else {
    auto global = ensureGlobalWorkspaceRoot();
    if (!global) return base::Fail(base::Errorf("create global workspace: {}", global.error()));
    tabRoot = *global;
  }
  const NewSessionDefaults defaults = desktopNewSessionDefaults(scope, tabRoot);

  std::unique_lock lock(mu);
  const std::vector<std::string> order = orderedTabIDsLocked();
  for (const std::string& id : order) {
    auto it = tabs.find(id);
    if (it == tabs.end() || !blankTabMatchesTargetLocked(it->second, scope, topicRoot)) continue;
    if (base::Error err = resetReusableBlankTabTitle(it->second, scope, topicRoot)) {
      return base::Fail(err);
    }
    activeTabID = id;
    TabMeta meta = tabMeta(it->second, true);
    saveTabsLocked();
    lock.unlock();
    enrichTabMeta(meta);
    return meta;
  }

  // The settings the new tab takes over from the active one.
  const std::shared_ptr<WorkspaceTab> active = activeTabLocked();
  std::optional<std::string> effort;
  std::vector<std::string> mcpOrder;
  std::map<std::string, ServerView> disabledMCP;
  std::string tokenMode = "full";
  if (active) {
    effort = cloneStringPtr(active->effort);
    mcpOrder = active->mcpOrder;
    disabledMCP = active->disabledMCP;
    tokenMode = boot::NormalizeTokenMode(active->tokenMode);
  }
  if (!base::TrimSpace(tokenModeArg).empty()) tokenMode = boot::NormalizeTokenMode(tokenModeArg);

  std::string topic = indexedBlankTopicIDLocked(scope, topicRoot);
  std::string title;
  std::string titleSource;
  std::string pinnedTitle(kNewTopicTitle);
  const int64_t nowMs = unixMillis(*clock);
  if (!topic.empty()) {
    // A topic without a stored creation time gets the one read from its id, or the current time
    // when that is not positive. A failure to store it does not stop the reuse.
    if (loadTopicCreatedAt(topicRoot, topic) <= 0) {
      const int64_t encoded = topicIDCreatedAt(topic);
      (void)setTopicCreatedAt(topicRoot, topic, encoded > 0 ? encoded : nowMs);
    }
    title = topicTitleForTab(scope, topicRoot, topic);
    titleSource = loadTopicTitleSource(topicRoot, topic);
    pinnedTitle = title;
  } else {
    topic = newTopicID();
    if (base::Error err = setTopicTitleWithSource(topicRoot, topic, kNewTopicTitle, "auto")) {
      return base::Fail(err);
    }
    if (base::Error err = setTopicCreatedAt(topicRoot, topic, nowMs)) {
      return base::Fail(err);
    }
    (void)prependTopicInProjectsFile(topicRoot, topic);
    title = topicTitleForTab(scope, topicRoot, topic);
    titleSource = "auto";
  }

  auto tab = std::make_shared<WorkspaceTab>(newUniqueTabIDLocked());
  tab->Scope = scope;
  tab->WorkspaceRoot = tabRoot;
  tab->TopicID = topic;
  tab->TopicTitle = title;
  tab->topicTitleSource = titleSource;
  tab->model = defaults.model;
  tab->toolApprovalMode = defaults.toolApprovalMode;
  tab->mode = tabModeFromAxes(false, defaults.toolApprovalMode == "yolo");
  tab->effort = std::move(effort);
  tab->tokenMode = tokenMode;
  tab->mcpOrder = std::move(mcpOrder);
  tab->disabledMCP = std::move(disabledMCP);
  tab->sink = std::make_shared<tabEventSink>(tab->ID, this, shellContext());

  // The file is made and bound before the tab is registered, so a failure here returns with tabs,
  // tabOrder and activeTabID untouched.
  auto path = createEmptySessionFile(desktopSessionDir(tabRoot), defaults.model);
  if (!path) return base::Fail(path.error());
  if (base::Error err = pinNewEmptySessionBranchMeta(*path, scope, tabRoot, topic, pinnedTitle)) {
    return base::Fail(err);
  }
  tab->SessionPath = canonicalTabSessionPath(*path);
  tabs[tab->ID] = tab;
  tabOrder.push_back(tab->ID);
  activeTabID = tab->ID;
  saveTabsLocked();
  TabMeta meta = tabMeta(tab, true);
  lock.unlock();

  // Started once the tab is registered and mu is free, so a build that looks the tab up or takes
  // the lock can go ahead.
  startTabControllerBuild(tab);
  emitProjectTreeChangedForSessionDirs({sessionListCacheDirForPath(*path)});
  enrichTabMeta(meta);
  return meta;
}

}  // namespace kestovan::desktop
