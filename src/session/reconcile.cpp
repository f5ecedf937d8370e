#include "session/reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "session/branch.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/savelock.h"
#include "store/naming.h"

namespace kestovan::session {

namespace {

constexpr size_t kMaxFileNameBytes = 255;

// Whether the side file made by appending `extra` bytes to the base name fits in a file name.
bool sideNameFits(std::string_view base_name, size_t extra) {
  return base_name.size() + extra <= kMaxFileNameBytes;
}

// Takes the lock file at path for removal. nullopt with no error when another handle holds it.
base::Result<std::optional<sessionLockFile>> takeFreeLockFile(const std::string& path) {
  auto taken = tryTakeSessionLockFile(path);
  if (taken) return std::optional<sessionLockFile>(std::move(*taken));
  if (base::Is(taken.error(), ErrSessionFileLockHeld)) return std::optional<sessionLockFile>();
  return base::Fail(taken.error());
}

// The stale side-file removal for an entry name, by the end of the name (first match wins).
struct StaleSidecar {
  std::string_view suffix;  // after ".jsonl"
  base::Error (*remove)(std::string_view transcript, std::string_view path);
};
constexpr StaleSidecar kStaleSidecars[] = {
    {".lease.json", removeStaleSessionLeaseInfoSidecar},
    {".lease.lock", removeStaleSessionLeaseLockSidecar},
    {".lock", removeStaleSessionLockSidecar},
};

}  // namespace

base::Error ReconcileCleanupPending(std::string_view folder, const CleanupPendingFunc& fn) {
  std::vector<base::Error> errs;
  errs.push_back(ReconcileSessionSidecars(folder));
  auto pending = ListCleanupPending(folder);
  if (!pending) {
    errs.push_back(pending.error());
    return base::Join(std::move(errs));
  }
  if (fn) {
    for (const CleanupPendingInfo& p : *pending) {
      if (base::Error err = fn(p.SessionPath, p.MarkerPath, p.Meta)) {
        errs.push_back(base::Errorf("{}: {}", p.SessionPath, err));
      }
    }
  }
  return base::Join(std::move(errs));
}

base::Error ReconcileSessionSidecars(std::string_view folder) {
  const std::string dir(base::TrimSpace(folder));
  if (dir.empty()) return {};
  std::vector<base::Error> errs;
  errs.push_back(reconcileOverlongSessionFilenames(dir));
  auto entries = readSessionFolder(dir);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) != ENOENT) errs.push_back(entries.error());
    return base::Join(std::move(errs));
  }
  for (const sessionFolderEntry& e : *entries) {
    if (e.dir) continue;
    for (const StaleSidecar& s : kStaleSidecars) {
      const std::string full_suffix = std::string(".jsonl") + std::string(s.suffix);
      if (!e.name.ends_with(full_suffix)) continue;
      const std::string path = paths::Join({dir, e.name});
      const std::string transcript = path.substr(0, path.size() - s.suffix.size());
      if (base::Error err = s.remove(transcript, path)) {
        errs.push_back(base::Errorf("{}: {}", path, err));
      }
      break;
    }
  }
  return base::Join(std::move(errs));
}

base::Error reconcileOverlongSessionFilenames(std::string_view folder) {
  const std::string dir(folder);
  auto entries = readSessionFolder(dir);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return {};
    return entries.error();
  }
  std::vector<base::Error> errs;
  std::map<std::string, std::string> renamed;
  for (const sessionFolderEntry& e : *entries) {
    if (e.dir || !store::IsSessionTranscriptName(e.name)) continue;
    if (e.name.size() <= kMaxSessionTranscriptNameBytes) continue;
    const std::string path = paths::Join({dir, e.name});
    if (IsCleanupPending(path)) continue;
    OverlongRename r = renameOverlongSession(path);
    if (r.err) errs.push_back(base::Errorf("{}: {}", path, r.err));
    if (!r.stem.empty()) renamed[BranchID(path)] = std::move(r.stem);
  }
  if (!renamed.empty()) errs.push_back(reparentSessionBranches(dir, renamed));
  return base::Join(std::move(errs));
}

OverlongRename renameOverlongSession(const std::string& path) {
  const std::string id = BranchID(path);
  std::string stem = recoveryParentStem(id);
  if (stem == id) return {};
  SessionMove move = MoveSession(path, paths::Join({paths::Dir(path), stem + ".jsonl"}));
  return {move.moved ? std::move(stem) : std::string(), std::move(move.err)};
}

SessionMove MoveSession(const std::string& path, const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    return {false, base::Errorf("rename target {} already exists", paths::Base(target))};
  }
  if (const int err = errno; err != ENOENT) {
    return {false, base::ErrnoError("stat " + target, err)};
  }

  // The path's mutex first, as every saver of either name takes one of them.
  const base::Releaser pathLock = lockSessionSavePath(path);
  const base::Releaser targetLock = lockSessionSavePath(target);
  if (sessionLeaseHeldLocally(path)) return {};

  const std::string base_name = paths::Base(path);
  const std::string canonical = canonicalSessionSavePath(path);
  const bool leaseNamesFit = sideNameFits(base_name, std::string_view(".lease.lock").size());
  std::optional<sessionLockFile> leaseLock;
  if (leaseNamesFit) {
    if (SessionLeaseHeldByOtherRuntime(path)) return {};
    // Held while the session moves, so that no runtime takes the lease of the old name meanwhile;
    // a lease being taken right now (no record yet) keeps the session where it is.
    auto taken = takeFreeLockFile(store::SessionLeaseLock(canonical));
    if (!taken) return {false, taken.error()};
    if (!*taken) return {};
    leaseLock = std::move(*taken);
  }
  std::optional<sessionLockFile> saveLock;
  if (sideNameFits(base_name, std::string_view(".lock").size())) {
    auto taken = takeFreeLockFile(store::SessionLockFile(path));
    if (!taken) return {false, taken.error()};
    if (!*taken) return {};
    saveLock = std::move(*taken);
  }

  if (const int err = fileutil::RenameNoReplace(path.c_str(), target.c_str()); err != 0) {
    // The lock files stay: the session keeps its name.
    return {false, base::ErrnoError(fmt::format("rename {} {}", path, target), err)};
  }
  std::vector<base::Error> errs;
  errs.push_back(migrateSessionSidecars(path, target, BranchID(target)));
  if (leaseLock) {
    errs.push_back(removeSessionFileIfPresent(store::SessionLeaseInfo(canonical)));
    errs.push_back(leaseLock->RemoveAndUnlock());
  }
  if (saveLock) errs.push_back(saveLock->RemoveAndUnlock());
  return {true, base::Join(std::move(errs))};
}

base::Error migrateSessionSidecars(const std::string& oldPath, const std::string& newPath,
                                   std::string_view id) {
  std::vector<base::Error> errs;
  if (sideNameFits(paths::Base(oldPath), std::string_view(".meta").size())) {
    auto meta = LoadBranchMeta(oldPath);
    if (!meta) {
      errs.push_back(meta.error());
    } else if (*meta) {
      BranchMeta moved = std::move(**meta);
      moved.ID = std::string(id);
      if (base::Error err = SaveBranchMetaPreserveUpdated(newPath, moved)) {
        errs.push_back(err);
      } else {
        errs.push_back(removeSessionFileIfPresent(BranchMetaPath(oldPath)));
      }
    }
  }
  using NameOf = std::string (*)(std::string_view);
  constexpr NameOf kMoved[] = {
      store::SessionGoalState,     store::SessionEventLog,    store::SessionEventLogDamaged,
      store::SessionEventIndex,    store::SessionConflictLog, store::SessionRecoveryState,
      store::SessionCheckpointDir, store::SessionJobsDir,
  };
  for (NameOf name : kMoved) {
    const std::string from = name(oldPath);
    const std::string to = name(newPath);
    if (from.empty() || to.empty() || !sideNameFits(paths::Base(from), 0)) continue;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::ErrnoError(fmt::format("rename {} {}", from, to)));
    }
  }
  return base::Join(std::move(errs));
}

base::Error reparentSessionBranches(std::string_view folder,
                                    const std::map<std::string, std::string>& renamed) {
  const std::string dir(folder);
  auto entries = readSessionFolder(dir);
  if (!entries) return entries.error();
  std::vector<base::Error> errs;
  for (const sessionFolderEntry& e : *entries) {
    if (e.dir || !store::IsSessionTranscriptName(e.name)) continue;
    if (!sideNameFits(e.name, std::string_view(".meta").size())) continue;
    const std::string path = paths::Join({dir, e.name});
    auto newParent = [&](const std::optional<BranchMeta>& meta) -> const std::string* {
      if (!meta) return nullptr;
      auto it = renamed.find(meta->ParentID);
      return it == renamed.end() || it->second == meta->ParentID ? nullptr : &it->second;
    };
    const base::Releaser pathLock = lockSessionSavePath(path);
    auto meta = LoadBranchMeta(path);
    if (!meta) {
      errs.push_back(base::Errorf("{}: {}", path, meta.error()));
      continue;
    }
    if (!newParent(*meta)) continue;
    // Another process's edit of this ".meta" (a turn marker, a title) must not be lost: the
    // change is made under the session's file lock, on the record as it is then.
    auto fileLock = lockSessionFile(base::Background(), path);
    if (!fileLock) {
      errs.push_back(base::Errorf("{}: {}", path, fileLock.error()));
      continue;
    }
    meta = LoadBranchMeta(path);
    if (!meta) {
      errs.push_back(base::Errorf("{}: {}", path, meta.error()));
      continue;
    }
    const std::string* parent = newParent(*meta);
    if (!parent) continue;
    BranchMeta record = std::move(**meta);
    record.ParentID = *parent;
    if (base::Error err = SaveBranchMetaPreserveUpdated(path, record)) {
      errs.push_back(base::Errorf("{}: {}", path, err));
    }
  }
  return base::Join(std::move(errs));
}

}  // namespace kestovan::session
