// The trash panel: the trashed sessions of every known session folder, and bringing one back or
// deleting it for good. The file work is the trash store's (session_trash.h); this file holds the
// refusals around it (a remote target, a runtime still tearing the session down, a tab holding
// it, a recovery copy its parent does not cover) and the notifications after it.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "base/unicode.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/session_dirs.h"
#include "desktop/session_errors.h"
#include "desktop/session_list.h"
#include "desktop/session_paths.h"
#include "desktop/session_titles.h"
#include "desktop/session_trash.h"
#include "desktop/tab.h"
#include "desktop/topic_migration.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/recovery_gc.h"
#include "session/removal.h"

namespace kestovan::desktop {

namespace {

// Folders listed at once by ListTrashedSessions (the caller is one of the readers).
constexpr size_t kTrashPanelReaders = 4;

// The trashed sessions of one session folder, in item order; none when its trash cannot be read.
std::vector<SessionMeta> trashPanelEntriesOfDir(const std::string& dir) {
  auto files = listTrashedSessionFiles(dir);
  if (!files || files->empty()) return {};
  const std::map<std::string, std::string> titles = loadSessionTitles(dir);
  std::vector<SessionMeta> out;
  out.reserve(files->size());
  for (const std::string& path : *files) {
    // An item folder holds one transcript: listing it reads the item's few entries and the
    // session's ".meta" (the transcript only while that keeps no preview yet). A session
    // without turns is left out.
    auto listed = session::ListSessions(paths::Dir(path));
    if (!listed) continue;
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const session::SessionInfo& s) { return s.Path == path; });
    if (it == listed->end()) continue;
    std::string title(base::TrimUnicodeSpace(it->CustomTitle));
    if (title.empty()) {
      if (auto t = titles.find(paths::Base(path)); t != titles.end()) title = t->second;
    }
    out.push_back(
        sessionMetaFromInfo(*it, title, false, false, trashedSessionDeletedAt(path), dir));
  }
  return out;
}

}  // namespace

std::vector<SessionMeta> App::ListTrashedSessions() {
  if (activeWorkbenchTargetIsRemote()) return {};
  // The folders are independent: a few readers take the next one from a shared counter, each
  // filling its folder's slot. The readers are joined before the slots are read.
  struct shared {
    std::vector<std::string> dirs;
    std::vector<std::vector<SessionMeta>> slots;
    std::atomic<size_t> next{0};
  };
  auto st = std::make_shared<shared>();
  st->dirs = knownSessionDirs();
  st->slots.resize(st->dirs.size());
  auto reader = [st](const base::Context&) -> base::Error {
    for (size_t i = st->next++; i < st->dirs.size(); i = st->next++) {
      try {
        st->slots[i] = trashPanelEntriesOfDir(st->dirs[i]);
      } catch (...) {
        st->slots[i] = {};  // a folder that cannot be listed shows nothing
      }
    }
    return {};
  };
  {
    base::TaskGroup group;
    const size_t readers = std::min(kTrashPanelReaders, st->dirs.size());
    for (size_t i = 0; i + 1 < readers; ++i) {
      // A reader that cannot start leaves its share to the others and to the call below.
      if (group.Go(base::Context(), reader)) break;
    }
    (void)reader(base::Context());
    (void)group.Wait();
  }

  std::vector<SessionMeta> out;
  for (std::vector<SessionMeta>& slot : st->slots) {
    std::move(slot.begin(), slot.end(), std::back_inserter(out));
  }
  std::sort(out.begin(), out.end(), [](const SessionMeta& a, const SessionMeta& b) {
    if (a.DeletedAt != b.DeletedAt) return a.DeletedAt > b.DeletedAt;
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.Path < b.Path;
  });
  return out;
}

base::Error App::RestoreSession(std::string_view trashedPath) {
  if (activeWorkbenchTargetIsRemote()) return remoteSavedSessionManagementErr();
  return friendlySessionFileError(restoreSession(trashedPath));
}

base::Error App::PurgeTrashedSession(std::string_view trashedPath) {
  if (activeWorkbenchTargetIsRemote()) return remoteSavedSessionManagementErr();
  return friendlySessionFileError(purgeTrashedSession(trashedPath, false));
}

base::Error App::PurgeRecoveryCopy(std::string_view trashedPath) {
  if (activeWorkbenchTargetIsRemote()) return remoteSavedSessionManagementErr();
  return friendlySessionFileError(purgeTrashedSession(trashedPath, true));
}

base::Error App::restoreSession(std::string_view trashedPath) {
  auto dir = trashedSessionDir(trashedPath);
  if (!dir) return dir.error();
  auto trashed = validateTrashedSessionPath(*dir, trashedPath);
  if (!trashed) return trashed.error();
  const std::string& name = trashed->base;

  std::lock_guard removal(sessionRemovalMu);
  // Where the session comes back, in the form the tabs' paths are compared in.
  std::string live = paths::Join({*dir, name});
  if (auto checked = validateSessionPath(*dir, live)) live = std::move(checked->path);
  if (sessionDestroying(*dir, live)) {
    return base::Errorf("session cleanup is still in progress: {}", name);
  }
  if (sessionOpen(*dir, live)) return base::Errorf("session is open: {}", name);

  if (base::Error err = restoreTrashedSessionFile(*dir, trashed->path, displayFiles.get())) {
    return err;
  }
  // The session is back in the folder whether or not its topic could be filed again: the list
  // caches and the tree hear of it either way.
  base::Error err = restoreSessionTopicIndex(*dir, live);
  emitProjectTreeChangedForSessionDirs({*dir});
  invalidatePromptHistoryCache();
  return err;
}

base::Error App::purgeTrashedSession(std::string_view trashedPath, bool recoveryCopy) {
  auto dir = trashedSessionDir(trashedPath);
  if (!dir) return dir.error();
  // The checked absolute path is what the store and the parent's guard are given: a relative
  // path from the page must not be read against the process's working folder.
  auto trashed = validateTrashedSessionPath(*dir, trashedPath);
  if (!trashed) return trashed.error();

  std::lock_guard removal(sessionRemovalMu);
  // Held until the purge is over, so no runtime can open or change the parent meanwhile.
  std::unique_ptr<session::SessionRemovalDuved> parentGuard;
  if (recoveryCopy) {
    auto guard = session::TryAcquireRecoveryParentDuved(trashed->path, *dir);
    if (!guard) {
      if (base::Is(guard.error(), session::ErrRecoveryBranchNotCovered)) {
        return errRecoverySessionContainsContent;
      }
      if (base::Is(guard.error(), session::ErrSessionLeaseHeld)) return errSessionInUse;
      return guard.error();
    }
    parentGuard = std::move(*guard);
  }
  if (base::Error err = purgeTrashedSessionFile(*dir, trashed->path, displayFiles.get())) {
    return err;
  }
  invalidatePromptHistoryCache();
  return {};
}

bool App::sessionDestroying(std::string_view dir, std::string_view livePath) {
  std::vector<std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>>> held;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) {
      if (tab->Ctrl) held.emplace_back(tab, tab->Ctrl);
    }
  }
  // The controllers are asked once mu is released.
  for (const auto& [tab, ctrl] : held) {
    if (tabRuntimeSessionDir(tab) != dir) continue;
    if (ctrl->IsDestroyingSession(livePath)) return true;
  }
  return false;
}

bool App::sessionOpen(std::string_view dir, std::string_view livePath) {
  std::vector<tabSessionPathInputs> copies;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) copies.emplace_back(*tab);
  }
  return std::any_of(copies.begin(), copies.end(), [&](const tabSessionPathInputs& tab) {
    return tabMatchesSession(tab, dir, livePath);
  });
}

void App::bindTrashOperations(Bridge& bridge) {
  bridge.Bind("ListTrashedSessions", [this] {
    base::Json out = base::Json::array();
    for (const SessionMeta& m : ListTrashedSessions()) out.push_back(ToJson(m));
    return out;
  });
  bridge.Bind("RestoreSession", [this](const std::string& path) { return RestoreSession(path); });
  bridge.Bind("PurgeTrashedSession",
              [this](const std::string& path) { return PurgeTrashedSession(path); });
  bridge.Bind("PurgeRecoveryCopy",
              [this](const std::string& path) { return PurgeRecoveryCopy(path); });
}

}  // namespace kestovan::desktop
