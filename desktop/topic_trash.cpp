// Getting rid of a topic from the sidebar. Deleting it forgets the topic itself (its entries in
// the topic files of its scope and in the projects file, where its id joins the deleted topics)
// and leaves its sessions and tabs alone. Trashing it archives everything in it: every session of
// the topic in every known session folder moves into that folder's trash (restorable one by one),
// its tabs and detached runtimes are taken down like those of a deleted session, and then the
// topic is deleted.
//
// The trash holds the runtime-mutation locks and sessionRemovalMu from the work check to the topic
// deletion: no turn can start between the check and the removal of the tabs, and no other session
// deletion or topic trash interleaves. Every refusal (work in progress, an unreadable topic index,
// a session path that does not validate, a session held elsewhere or shown by a tab of another
// topic) comes before anything changes.
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/release.h"
#include "control/binding.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_errors.h"
#include "desktop/session_paths.h"
#include "desktop/session_teardown.h"
#include "desktop/session_trash.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_files.h"
#include "desktop/topic_index.h"
#include "paths/paths.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

constexpr char kTopicWorkInProgress[] =
    "wait for the session to finish, answer pending prompts, and stop background jobs before "
    "archiving this topic";
// The topic's entries in the topic files of one scope (root "" for the global scope). listed: the
// projects file names the topic in this scope; an unreadable title file only matters then.
base::Error deleteTopicFromScope(std::string_view root, std::string_view id, bool listed) {
  auto titles = loadTopicTitlesForUpdate(root);
  if (!titles) return listed ? titles.error() : base::Error{};
  const bool titled = titles->contains(std::string(id));
  if (!titled && !listed) return {};
  // Each file is changed under its own lock, read again there (removing nothing writes nothing).
  if (base::Error err = addMissingTopicTitleSources(root, {}, {std::string(id)})) return err;
  if (base::Error err = deleteTopicCreatedAt(root, id)) return err;
  if (base::Error err = deleteTopicAutoTitleMeta(root, id)) return err;
  if (titled) return addMissingTopicTitles(root, {}, {std::string(id)});
  return {};
}

}  // namespace

// ---- deletion ----

base::Error App::deleteTopic(std::string_view topicID) {
  const desktopProjectFile file = loadProjectsFile();
  for (const desktopProject& p : file.Projects) {
    const bool listed =
        containsDesktopString(p.Topics, topicID) || containsDesktopString(p.PinnedTopics, topicID);
    if (base::Error err = deleteTopicFromScope(p.Root, topicID, listed)) return err;
  }
  const bool globalListed = containsDesktopString(file.GlobalTopics, topicID) ||
                            containsDesktopString(file.GlobalPinnedTopics, topicID);
  if (base::Error err = deleteTopicFromScope("", topicID, globalListed)) return err;
  if (base::Error err = removeTopicFromProjectsFile(topicID)) return err;
  emitProjectTreeChangedEvent();
  return {};
}

// ---- the topic's runtimes and sessions ----

bool App::topicHasActiveRuntimeWork(std::string_view topicID) {
  std::shared_lock lock(mu);
  for (const auto* runtimes : {&tabs, &detachedSessions}) {
    for (const auto& [id, tab] : *runtimes) {
      if (tab && tab->TopicID == topicID && tab->hasActiveRuntimeWork()) return true;
    }
  }
  return false;
}

base::Result<std::vector<App::topicTrashTarget>> App::topicTrashTargets(std::string_view topicID) {
  const std::string id(base::TrimSpace(topicID));
  std::vector<topicTrashTarget> targets;
  // A blank id would name every tab without a topic.
  if (id.empty()) return targets;
  // The sessions the topic's tabs hold (a new one may not be indexed yet), and the runtimes of
  // other topics (or none), whose sessions this trash must not take. The fields are copied under
  // mu; the controllers are asked for their paths after it is released.
  struct tabCandidate {
    std::shared_ptr<WorkspaceTab> tab;
    tabSessionPathInputs inputs;
  };
  std::vector<tabCandidate> candidates;
  std::vector<tabSessionPathInputs> others;
  {
    std::shared_lock lock(mu);
    std::set<const WorkspaceTab*> seen;
    for (const auto* runtimes : {&tabs, &detachedSessions}) {
      for (const auto& [key, tab] : *runtimes) {
        if (!tab || !seen.insert(tab.get()).second) continue;
        if (tab->TopicID == id) {
          candidates.push_back({tab, tabSessionPathInputs(*tab)});
        } else {
          others.emplace_back(*tab);
        }
      }
    }
  }
  std::set<std::pair<std::string, std::string>> taken;  // (folder, canonical path)
  auto add = [&](const std::string& dir, std::string_view path) -> base::Error {
    auto valid = validateSessionPath(dir, path);
    if (!valid) return valid.error();
    if (!taken.emplace(dir, valid->path).second) return {};
    if (base::Error err = validateSessionTrashTarget(dir, valid->path, valid->base)) return err;
    // A runtime of this process that stays (its tab is of another topic) holds the session: the
    // lease check above does not see it as another runtime's, and its tab would be left showing
    // a session in the trash.
    for (const tabSessionPathInputs& other : others) {
      if (tabMatchesSession(other, dir, valid->path)) {
        return base::Errorf("session is open: {}", valid->base);
      }
    }
    targets.push_back({.dir = dir, .sessionPath = valid->path, .key = valid->base});
    return {};
  };
  // A session already pending clean-up is being removed by whoever marked it.
  for (const std::string& dir : knownSessionDirs()) {
    auto index = topicSessionIndexForDir(dir);
    if (!index) return base::Fail(index.error());
    const std::vector<topicSessionMatch>* sessions = (*index)->sessionsOf(id);
    if (!sessions) continue;
    for (const topicSessionMatch& m : *sessions) {
      if (session::IsCleanupPending(m.path)) continue;
      if (base::Error err = add(dir, m.path)) return base::Fail(err);
    }
  }
  for (const tabCandidate& c : candidates) {
    const std::string path = canonicalTabSessionPath(c.inputs.path());
    if (path.empty() || session::IsCleanupPending(path)) continue;
    const std::string dir = paths::IsAbs(path) ? paths::Dir(path) : tabSessionDir(c.tab);
    if (base::Error err = add(dir, path)) return base::Fail(err);
  }
  return targets;
}

// ---- the trash ----

base::Error App::trashTopic(std::string_view topicID) {
  if (base::TrimSpace(topicID).empty()) return base::NewError("topicID is required");
  fallbackRuntimeTarget fallback;
  std::vector<std::string> affected;
  // The folders whose sessions moved (or began to): the sidebar hears of them even when a later
  // step fails, so it never lists a session that is gone.
  std::vector<std::string> touched;
  base::Error err = [&]() -> base::Error {
    base::Releaser runtimeLocks(lockRuntimeMutation("trash-topic"));
    std::lock_guard removal(sessionRemovalMu);

    if (topicHasActiveRuntimeWork(topicID)) return base::NewError(kTopicWorkInProgress);
    auto targets = topicTrashTargets(topicID);
    if (!targets) return targets.error();
    for (const topicTrashTarget& t : *targets) affected.push_back(t.dir);

    removedSessionRuntimes taken = removeTopicRuntimeBindings(topicID);
    fallback = taken.fallback;
    const std::vector<removedSessionRuntime>& removed = taken.removed;
    if (base::Error prepared = prepareRemovedSessionRuntimes(removed)) {
      closedControllerSet closed;
      releasedTabSet released;
      for (const removedSessionRuntime& r : removed) {
        closeRemovedSessionRuntime(closed, released, false, r);
      }
      return prepared;
    }

    // From here every removed runtime is closed on the way out, before the locks go: after
    // destroy once some destroy handle was begun, else plainly. The controllers closed per
    // target are in closed.
    closedControllerSet closed;
    bool destroyBegun = false;
    base::Releaser closeRest([&] {
      releasedTabSet released;
      for (const removedSessionRuntime& r : removed) {
        closeRemovedSessionRuntime(closed, released, destroyBegun, r);
      }
    });

    for (const topicTrashTarget& t : *targets) {
      std::vector<control::SessionDestroyHandle> handles =
          destroyHandlesForSession(t.dir, t.sessionPath, removed);
      if (!handles.empty()) destroyBegun = true;
      const bool timedOut = waitDestroyHandles(handles);
      closeRemovedSessionRuntimesForSessionAfterDestroyAdmissionHeld(removed, t.dir, t.sessionPath,
                                                                     closed);
      if (timedOut) {
        if (base::Error marked = markSessionTrashDelayed(t.sessionPath)) {
          // Without the mark the session stays where it is; its jobs are let go once they end.
          finishDestroyHandlesOnceEnded(std::move(handles));
          return marked;
        }
        touched.push_back(t.dir);
        startDelayedSessionTrash(t.dir, t.sessionPath, t.key, std::move(handles));
        continue;
      }
      touched.push_back(t.dir);
      base::Error moved =
          trashSessionArtifactsBeforeMove(t.dir, t.sessionPath, t.key, displayFiles.get());
      finishDestroyHandles(handles);
      if (moved) return moved;
    }
    return deleteTopic(topicID);
  }();
  if (!touched.empty()) invalidatePromptHistoryCache();
  if (err) {
    if (!touched.empty()) emitProjectTreeChangedForSessionDirs(touched);
    return err;
  }
  if (fallback.needs) {
    fallback.topicID.clear();
    if (base::Error opened = openFallbackRuntime(fallback)) return opened;
  }
  if (affected.empty()) {
    emitProjectTreeChangedEvent();
  } else {
    emitProjectTreeChangedForSessionDirs(affected);
  }
  return {};
}

// ---- bound operations ----

base::Error App::DeleteTopic(std::string_view topicID) {
  return friendlySessionFileError(deleteTopic(topicID));
}

base::Error App::TrashTopic(std::string_view topicID) {
  return friendlySessionFileError(trashTopic(topicID));
}

void App::bindTopicTrashOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("DeleteTopic", [this](S topicID) { return DeleteTopic(topicID); });
  bridge.Bind("TrashTopic", [this](S topicID) { return TrashTopic(topicID); });
}

}  // namespace kestovan::desktop
