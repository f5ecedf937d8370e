/*
 * Moves a session's transcript and side files into an item folder of the trash, brings them back,
 * and deletes them for good. A move first checks the target, then settles which item folder to
 * use, takes the removal guard and lets moveSessionIntoItem do the steps, with the clean-up mark
 * removed last. That mark carries the state across a restart: reconcileDesktopCleanupPending reads
 * it and either erases the session or completes its move. sessionTrashArtifacts is the one table
 * of names that moving and restoring share. Titles and display entries are keyed by file name, so
 * only a purge with no live session of that name drops them here.
 */
#include "desktop/session_trash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagentstore.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/display_turns.h"
#include "desktop/session_dirs.h"
#include "desktop/session_moves.h"
#include "desktop/session_paths.h"
#include "desktop/session_titles.h"
#include "desktop/telemetry.h"
#include "desktop/topic_migration.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "session/content.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/reconcile.h"
#include "session/removal.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

// Used on both sides of a move: under the item folder for trashed runs and under the session
// folder for live ones.
constexpr std::string_view kSubagentsDirName = "subagents";

std::string join(std::string_view a, std::string_view b) { return paths::Join({a, b}); }

// What lstat found at a path: nothing (err 0, exists false), an entry, or the failure.
struct entryInfo {
  // With err set the other fields keep their defaults, so callers test err before they trust
  // exists == false.
  bool exists = false;
  bool dir = false;
  off_t size = 0;
  base::Error err;
};
// Uses lstat, so a symbolic link is reported as itself: a link to a folder has dir false and is
// not followed.
entryInfo lookAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    // Only ENOENT counts as absent. Another failure, such as a denied permission, must not pass
    // for a free path, since callers go on to move or delete on that answer.
    if (e == ENOENT) return {};
    return {.err = base::ErrnoError("lstat " + path, e)};
  }
  return {.exists = true, .dir = S_ISDIR(st.st_mode), .size = st.st_size, .err = {}};
}

base::Error notADirectory(std::string_view name) {
  return base::NewError(fmt::format("session trash target is not a directory: {}", name));
}

// The argument only selects the unit by its type: milliseconds{} gives the count for the record,
// nanoseconds{} the one for unique folder names.
int64_t unixNow(auto unit) {
  return std::chrono::duration_cast<decltype(unit)>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The item's ".trash-meta.json", written in place (0644): two-space JSON, no final newline.
base::Error writeTrashRecord(const std::string& item, std::string_view name) {
  base::Json record = base::Json::object();
  record["key"] = std::string(name);
  record["deletedAt"] = unixNow(std::chrono::milliseconds{});
  const std::string path = join(item, kTrashMetaName);
  // O_TRUNC replaces the record of an earlier attempt in the same item, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  fileutil::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return base::ErrnoError("open " + path);
  if (int e = fileutil::WriteAll(fd.get(), base::IndentJson(record)); e != 0) {
    return base::ErrnoError("write " + path, e);
  }
  // Closed by hand because a write error may surface only at close; the destructor could not
  // report it.
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

// The operation named by the session's cleanup-pending mark; none without a readable mark.
std::optional<std::string> cleanupPendingOperation(std::string_view live) {
  auto text = fileutil::encoding::ReadFileUTF8(session::CleanupPendingPath(live));
  if (!text) return std::nullopt;
  auto meta = session::DecodeCleanupPendingMeta(*text);
  if (!meta) return std::nullopt;
  return std::string(base::TrimSpace(meta->Operation));
}

// The session's deletion mark names the operation "clear" (its files are to go for good).
bool markedForClearing(std::string_view live) { return cleanupPendingOperation(live) == "clear"; }

// Steps shared by the user's move and the completion of an interrupted one, under the guard:
// the artifacts, the subagent runs, the guard's own files, the record, then the mark.
base::Error moveSessionIntoItem(sessionMoveFS& fs, std::string_view dir, const std::string& path,
                                std::string_view name, const std::string& item,
                                session::SessionRemovalDuved& guard) {
  // The transcript is first in the table and so moves first. An item without a transcript copy
  // therefore comes from a move that had hardly begun, which prepareSessionTrashTarget relies on.
  for (const sessionTrashArtifact& a : sessionTrashArtifacts(path, name)) {
    if (base::Error err = movePathIfExists(fs, a.src, join(item, a.name))) return err;
  }
  if (base::Error err = trashSubagentArtifacts(fs, dir, path, item)) return err;
  if (base::Error err = guard.RemoveSidecarsAndRelease()) return err;
  if (base::Error err = writeTrashRecord(item, name)) return err;
  // Last on purpose: a failure in an earlier step returns before this, so a mark set beforehand
  // stays and reconciliation can take the session up again.
  return session::ClearCleanupPending(path);
}

}  // namespace

std::vector<sessionTrashArtifact> sessionTrashArtifacts(std::string_view sessionPath,
                                                        std::string_view fileName) {
  const bool blank = base::TrimSpace(sessionPath).empty();
  using namer = std::string (*)(std::string_view);
  // Each artifact's name is formed from the file name as its source from the path.
  const auto pair = [&](namer f) -> sessionTrashArtifact {
    // For the path "/s/a.jsonl" and the name "a.jsonl" the first pair is src "/s/a.jsonl" and name
    // "a.jsonl"; the other pairs apply one naming function to both. A blank path leaves src empty
    // but still fills in the name.
    return {.src = blank ? "" : f(sessionPath), .name = f(fileName)};
  };
  const auto self = [](std::string_view p) { return std::string(p); };
  // The order matters: the transcript has to stay first. An entry added here is moved, restored
  // and listed as owned without further changes in this code.
  return {
      pair(self),
      pair(&store::SessionMeta),
      pair(&store::SessionGoalState),
      pair(&store::SessionEventLog),
      pair(&store::SessionEventLogDamaged),
      pair(&store::SessionEventIndex),
      pair(&store::SessionConflictLog),
      pair(&store::SessionRecoveryState),
      pair(&telemetryPathFor),
      pair(&store::SessionCheckpointDir),
      pair(&store::SessionJobsDir),
  };
}

// Takes only the sources from the table. A blank path yields an empty list, because its sources
// are all blank and are dropped below.
std::vector<std::string> sessionOwnedArtifactPaths(std::string_view sessionPath) {
  std::vector<std::string> out;
  for (sessionTrashArtifact& a : sessionTrashArtifacts(sessionPath, paths::Base(sessionPath))) {
    if (!base::TrimSpace(a.src).empty()) out.push_back(std::move(a.src));
  }
  return out;
}

// Turns the "lease held" failure into errSessionInUse, wrapping both errors so that a caller can
// test for either. Other failures pass through unchanged.
base::Result<std::unique_ptr<session::SessionRemovalDuved>> acquireSessionRemovalDuved(
    std::string_view sessionPath) {
  auto guard = session::TryAcquireSessionRemovalDuved(sessionPath);
  if (!guard && base::Is(guard.error(), session::ErrSessionLeaseHeld)) {
    return base::Fail(base::WrapError(errSessionInUse.Message(), {errSessionInUse, guard.error()}));
  }
  return guard;
}

// ---- live-session tests

base::Result<bool> liveSessionDiscardable(std::string_view live) {
  // A session marked "clear" is discardable whatever it contains, so its transcript is not even
  // looked at.
  if (markedForClearing(live)) return true;
  const std::string path(live);
  const entryInfo info = lookAt(path);
  if (info.err) return base::Fail(info.err);
  // A missing transcript or one of zero bytes holds nothing to lose. The size test leaves out
  // folders, which are refused on the next line.
  if (!info.exists || (!info.dir && info.size == 0)) return true;
  if (info.dir) return false;
  auto loaded = session::LoadSession(path);
  if (!loaded || !*loaded) return false;  // what cannot be read stays
  // A transcript may have bytes and still no content; such a session may give way too.
  return !(*loaded)->HasContent();
}

base::Result<bool> trashSessionMatchesLive(std::string_view live, std::string_view trashed) {
  const entryInfo info = lookAt(std::string(live));
  if (info.err) return base::Fail(info.err);
  // With no live transcript there is nothing that could differ, so this counts as a match.
  // Reconciliation depends on it when the transcript has already moved.
  if (!info.exists) return true;
  return session::SessionsShareContent(live, trashed);
}

// True when the live copy can be deleted without loss: it is discardable or shares its content
// with the trashed one, and no other runtime holds it. False therefore has two meanings, different
// content or a held lease, and prepareSessionTrashTarget asks for the lease again to tell them
// apart.
base::Result<bool> liveSessionRemovableWithExistingTrash(std::string_view live,
                                                         std::string_view trashed) {
  auto discardable = liveSessionDiscardable(live);
  if (!discardable) return discardable;
  if (!*discardable) {
    auto matches = trashSessionMatchesLive(live, trashed);
    if (!matches) return matches;
    if (!*matches) return false;
  }
  return !session::SessionLeaseHeldByOtherRuntime(live);
}

// ---- before the move

base::Error validateSessionTrashTarget(std::string_view dir, std::string_view path,
                                       std::string_view name) {
  const std::string live(path);
  const entryInfo liveInfo = lookAt(live);
  if (liveInfo.err || !liveInfo.exists) return liveInfo.err;
  // A session another process holds cannot move: refused before any runtime is torn down for it.
  if (session::SessionLeaseHeldByOtherRuntime(live)) return errSessionInUse;
  const std::string item = join(join(dir, kTrashDirName), name);
  const entryInfo itemInfo = lookAt(item);
  if (itemInfo.err || !itemInfo.exists) return itemInfo.err;
  if (!itemInfo.dir) return notADirectory(name);
  const std::string copy = join(item, name);
  const entryInfo copyInfo = lookAt(copy);
  if (copyInfo.err) return copyInfo.err;
  if (copyInfo.exists && !copyInfo.dir) {
    // Whether the live copy would be deleted or moved, the session is free (checked above):
    // only the comparison's failures are left to report.
    if (auto removable = liveSessionRemovableWithExistingTrash(live, copy); !removable) {
      return removable.error();
    }
  }
  return {};
}

// Decides where the session goes. An empty result means there is nothing left to move; proceed
// with item names the folder to use; unique means that folder holds a different copy, and a new
// one has to be reserved.
base::Result<sessionTrashTarget> prepareSessionTrashTarget(std::string_view dir,
                                                           std::string_view path,
                                                           std::string_view name) {
  const std::string live(path);
  const entryInfo liveInfo = lookAt(live);
  if (liveInfo.err) return base::Fail(liveInfo.err);
  if (!liveInfo.exists) return sessionTrashTarget{};
  const std::string item = join(join(dir, kTrashDirName), name);
  const entryInfo itemInfo = lookAt(item);
  if (itemInfo.err) return base::Fail(itemInfo.err);
  if (!itemInfo.exists) return sessionTrashTarget{.proceed = true, .item = item};
  if (!itemInfo.dir) return base::Fail(notADirectory(name));
  const std::string copy = join(item, name);
  const entryInfo copyInfo = lookAt(copy);
  if (copyInfo.err) return base::Fail(copyInfo.err);
  if (copyInfo.exists && !copyInfo.dir) {
    auto removable = liveSessionRemovableWithExistingTrash(live, copy);
    if (!removable) return base::Fail(removable.error());
    if (*removable) {
      // Nothing the trash does not hold already. The display entries are keyed by file name and
      // belong to the trashed copy as well, so they stay.
      if (base::Error err = removeDesktopSessionArtifacts(live, nullptr)) return base::Fail(err);
      // proceed stays false: the live files have just been removed and the trashed copy stands for
      // the session.
      return sessionTrashTarget{};
    }
    // The copy was not removable, either because the lease is held or because the contents differ.
    // Once the lease is ruled out, both versions are worth keeping, so the live one gets an item
    // of its own.
    if (session::SessionLeaseHeldByOtherRuntime(live)) return base::Fail(errSessionInUse);
    return sessionTrashTarget{.proceed = true, .item = item, .unique = true};
  }
  // Left over from a move that stopped before its transcript arrived.
  if (int e = realSessionMoveFS().removeAll(item); e != 0) {
    return base::Fail(base::ErrnoError("remove " + item, e));
  }
  return sessionTrashTarget{.proceed = true, .item = item};
}

base::Result<std::string> reserveUniqueSessionTrashItemDir(std::string_view dir,
                                                           std::string_view name) {
  const std::string trash = join(dir, kTrashDirName);
  // The plain mkdir below makes one level only, so the trash folder has to exist first.
  if (base::Error err = makeDirAll(realSessionMoveFS(), trash, 0755)) return base::Fail(err);
  const std::string stem = store::sessionStem(name);
  // The clock is read anew for each try, and the attempt number also differs. With stem "a", time
  // 5 and attempt 3 the name is "a.jsonl-deleted-5-03".
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate =
        join(trash, fmt::format("{}.jsonl-deleted-{}-{:02d}", stem,
                                unixNow(std::chrono::nanoseconds{}), attempt));
    // mkdir both tests and claims the name in one step, so two callers cannot get the same folder.
    // Only EEXIST leads to another try; other errors end the search.
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    const int e = errno;
    if (e != EEXIST) return base::Fail(base::ErrnoError("mkdir " + candidate, e));
  }
  return base::Fail(
      base::NewError(fmt::format("could not allocate unique trash target for session: {}", name)));
}

// ---- moving into the trash

base::Error trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view path,
                                            std::string_view name, displaySideFiles* displayFiles,
                                            sessionMoveFS& fs) {
  // The display entries follow the file name, which the trash keeps: none are removed here.
  (void)displayFiles;
  if (base::Error err = validateSessionTrashTarget(dir, path, name)) return err;
  auto target = prepareSessionTrashTarget(dir, path, name);
  if (!target) return target.error();
  // The session is gone already or was removed as a duplicate, which is success for the caller.
  if (!target->proceed) return {};
  // Held from here until the steps are through; moveSessionIntoItem gives it up after the
  // artifacts and subagent runs have moved.
  auto guard = acquireSessionRemovalDuved(path);
  if (!guard) return guard.error();
  if (base::Error err = invalidateTopicDirMarkers(dir)) return err;
  std::string item = target->item;
  if (target->unique) {
    auto reserved = reserveUniqueSessionTrashItemDir(dir, name);
    if (!reserved) return reserved.error();
    // The reservation has already created this folder, so makeDirAll is needed only on the other
    // branch.
    item = *reserved;
  } else if (base::Error err = makeDirAll(fs, item, 0755)) {
    return err;
  }
  return moveSessionIntoItem(fs, dir, std::string(path), name, item, **guard);
}

base::Error trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view path,
                                            std::string_view name, displaySideFiles* displayFiles) {
  return trashSessionArtifactsBeforeMove(dir, path, name, displayFiles, realSessionMoveFS());
}

// Completes a move that may have stopped at some step. If the transcript had already moved, the
// live path is missing, the comparison says match, and the remaining files join the same item. An
// item without a transcript copy is reused as it is, not emptied as in prepareSessionTrashTarget.
base::Error reconcileDesktopTrashSessionArtifacts(std::string_view dir, std::string_view path,
                                                  std::string_view name, sessionMoveFS& fs) {
  auto guard = acquireSessionRemovalDuved(path);
  if (!guard) return guard.error();
  std::string item = join(join(dir, kTrashDirName), name);
  const entryInfo itemInfo = lookAt(item);
  if (itemInfo.err) return itemInfo.err;
  if (!itemInfo.exists) {
    if (base::Error err = makeDirAll(fs, item, 0755)) return err;
  } else if (!itemInfo.dir) {
    return notADirectory(name);
  } else {
    const std::string copy = join(item, name);
    const entryInfo copyInfo = lookAt(copy);
    if (copyInfo.err) return copyInfo.err;
    if (copyInfo.exists && !copyInfo.dir) {
      auto matches = trashSessionMatchesLive(path, copy);
      if (!matches) return matches.error();
      // A live transcript that differs from the trashed one is another version of the session, so
      // it goes into a new item and leaves the old copy alone.
      if (!*matches) {
        auto reserved = reserveUniqueSessionTrashItemDir(dir, name);
        if (!reserved) return reserved.error();
        item = *reserved;
      }
    }
  }
  return moveSessionIntoItem(fs, dir, std::string(path), name, item, **guard);
}

base::Error reconcileDesktopCleanupPending(
    std::string_view folder, displaySideFiles* displayFiles,
    const std::function<bool(std::string_view sessionPath)>& trashDelayed) {
  const std::string dir(folder);
  return session::ReconcileCleanupPending(
      folder,
      [&dir, displayFiles, &trashDelayed](const std::string& path, const std::string&,
                                          const session::CleanupPendingMeta& meta) -> base::Error {
        // Only a clearing erases; any other mark, even one this build does not know, means the
        // session was on its way to the trash.
        if (base::TrimSpace(meta.Operation) == "clear") {
          // Erasing takes the display entries along, unlike the move to the trash, which keeps
          // them for a later restore.
          return removeDesktopSessionArtifacts(path, displayFiles);
        }
        // The path is checked against the folder before files move, and the checked path and base
        // name are what the move uses.
        auto checked = validateSessionPath(dir, path);
        if (!checked) return checked.error();
        // Its jobs may still run: the files move once they have ended, not now.
        if (trashDelayed && trashDelayed(checked->path)) return {};
        // Reached when no callback was given or it answered false; true means that the callback
        // has taken over the move.
        return reconcileDesktopTrashSessionArtifacts(dir, checked->path, checked->base,
                                                     realSessionMoveFS());
      });
}

// Matches "delete" exactly. This is narrower than reconcileDesktopCleanupPending, which moves a
// session with any mark other than "clear" to the trash.
bool markedForTrash(std::string_view sessionPath) {
  return cleanupPendingOperation(sessionPath) == "delete";
}

// ---- subagent runs

base::Error trashSubagentArtifacts(sessionMoveFS& fs, std::string_view dir, std::string_view path,
                                   std::string_view item) {
  // Runs are found through the parent's branch ID, taken from the session path, and not by listing
  // the subagents folder.
  auto children = agent::ListSubagentsByParent(dir, session::BranchID(path));
  if (!children) return children.error();
  const std::string into = join(item, kSubagentsDirName);
  for (const agent::SubagentArtifact& child : *children) {
    // Transcript, metadata and side files land side by side under their base names, which is why a
    // restore can move them back by name alone.
    std::vector<std::string> files = {child.SessionPath, child.MetaPath};
    for (std::string& f : store::SessionSidecarFiles(child.SessionPath)) files.push_back(f);
    for (const std::string& f : files) {
      if (base::TrimSpace(f).empty()) continue;
      if (base::Error err = movePathIfExists(fs, f, join(into, paths::Base(f)))) return err;
    }
  }
  return {};
}

namespace {

// The names of the item's "subagents" folder that are not folders; a missing folder has none.
base::Result<std::vector<std::string>> trashedSubagentFiles(std::string_view item) {
  const std::string from = join(item, kSubagentsDirName);
  std::vector<std::string> names;
  if (int e = realSessionMoveFS().readDir(from, names); e != 0) {
    // A session without subagent runs has no such folder in its item, so ENOENT is an empty list
    // and not a failure.
    if (e == ENOENT) return std::vector<std::string>{};
    return base::Fail(base::ErrnoError("open " + from, e));
  }
  std::vector<std::string> files;
  for (std::string& name : names) {
    const entryInfo info = lookAt(join(from, name));
    if (info.err) return base::Fail(info.err);
    // A name that vanished between the listing and this look is left out, as are folders.
    if (info.exists && !info.dir) files.push_back(std::move(name));
  }
  return files;
}

}  // namespace

// Goes through all the names before restoreSubagentArtifacts moves the first one, so a clash is
// found while the trashed runs are still together.
base::Error checkRestoreSubagentConflicts(std::string_view dir, std::string_view item) {
  auto files = trashedSubagentFiles(item);
  if (!files) return files.error();
  const std::string into = join(dir, kSubagentsDirName);
  for (const std::string& name : *files) {
    const entryInfo info = lookAt(join(into, name));
    if (info.err) return info.err;
    if (info.exists) {
      return base::NewError(fmt::format("subagent artifact already exists: {}", name));
    }
  }
  return {};
}

base::Error restoreSubagentArtifacts(sessionMoveFS& fs, std::string_view dir,
                                     std::string_view item) {
  auto files = trashedSubagentFiles(item);
  if (!files) return files.error();
  const std::string from = join(item, kSubagentsDirName);
  const std::string into = join(dir, kSubagentsDirName);
  for (const std::string& name : *files) {
    if (base::Error err = movePathIfExists(fs, join(from, name), join(into, name))) return err;
  }
  return {};
}

// ---- restore and purge

base::Error restoreTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                      displaySideFiles* displayFiles, sessionMoveFS& fs) {
  // The display entries under the file name are the restored session's own: none are removed.
  (void)displayFiles;
  auto trashed = validateTrashedSessionPath(dir, trashedPath);
  if (!trashed) return trashed.error();
  const std::string& name = trashed->base;
  const std::string live = join(dir, name);
  const entryInfo liveInfo = lookAt(live);
  if (liveInfo.err) return liveInfo.err;
  // An empty or cleared live session makes way for the trashed one; one with content, or one that
  // cannot be read, refuses the restore.
  if (liveInfo.exists) {
    auto discardable = liveSessionDiscardable(live);
    if (!discardable) return discardable.error();
    if (!*discardable) return base::NewError(fmt::format("session already exists: {}", name));
    // Null for the display files keeps the entries under this name, which the restored session
    // needs again.
    if (base::Error err = removeDesktopSessionArtifacts(live, nullptr)) return err;
  }
  if (base::Error err = makeDirAll(fs, std::string(dir), 0755)) return err;
  // Has to come before the first move: a conflict then leaves the trashed item whole and the
  // restore can be tried again.
  if (base::Error err = checkRestoreSubagentConflicts(dir, trashed->item)) return err;
  // The same table as for trashing, read the other way: from the name inside the item to the
  // source path of the live session.
  for (const sessionTrashArtifact& a : sessionTrashArtifacts(live, name)) {
    if (base::Error err = movePathIfExists(fs, join(trashed->item, a.name), a.src)) return err;
  }
  if (base::Error err = restoreSubagentArtifacts(fs, dir, trashed->item)) return err;
  // Deletes what is left in the item, such as its record. It comes after the moves because a
  // failed move must leave the remaining files in the trash.
  if (int e = fs.removeAll(trashed->item); e != 0) {
    return base::ErrnoError("remove " + trashed->item, e);
  }
  return {};
}

base::Error restoreTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                      displaySideFiles* displayFiles) {
  return restoreTrashedSessionFile(dir, trashedPath, displayFiles, realSessionMoveFS());
}

base::Error purgeTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                    displaySideFiles* displayFiles) {
  auto trashed = validateTrashedSessionPath(dir, trashedPath);
  if (!trashed) return trashed.error();
  // The files go first; if that fails, the title and display entries stay with what is left of the
  // item.
  if (int e = realSessionMoveFS().removeAll(trashed->item); e != 0) {
    return base::ErrnoError("remove " + trashed->item, e);
  }
  const std::string& name = trashed->base;
  // Title and display entries are keyed by file name: a live session of that name keeps them.
  const entryInfo live = lookAt(join(dir, name));
  if (live.err) return live.err;
  // The purge is complete at this point, since the remaining entries now serve the live session.
  if (live.exists) return {};
  auto titles = loadSessionTitlesForUpdate(dir);
  if (!titles) return titles.error();
  // updateSessionTitles writes the file whatever the change did, so it is called only when there
  // is a title to drop. It loads the map again under the lock, so a title saved since the load
  // above is kept.
  if (titles->contains(name)) {
    if (base::Error err = updateSessionTitles(
            dir, [&](std::map<std::string, std::string>& m) { m.erase(name); })) {
      return err;
    }
  }
  // Without display files the purge ends here successfully, with the title already removed.
  if (!displayFiles) return {};
  if (base::Error err = displayFiles->removeSessionDisplay(dir, name)) return err;
  return displayFiles->removeSessionPlannerDisplay(dir, name);
}

}  // namespace kestovan::desktop
