/*
 * Keeps the marker files that hide a session while it is being deleted, and removes lease and lock
 * files left behind. The marker functions derive the file from the transcript path and treat a
 * blank path as nothing to do. ListCleanupPending goes the other way, from the markers in a folder
 * back to transcript paths, and one undecodable marker fails the whole call. The stale-file
 * functions first leave alone a session leased in this process, then delete under the file's own
 * lock, or without one when no lease lock file exists. A file in use counts as success, so callers
 * can't tell it from a removal.
 */
#include "session/sidefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/pathkey.h"
#include "store/naming.h"

namespace kestovan::session {

namespace jd = base::jsondecode;

namespace {

// Deletes the lock file at lock_path when nobody holds it; a held file is left alone.
base::Error removeLockFileIfFree(std::string_view lock_path) {
  // Taking the lock is the test for a holder. Deleting while it is held leaves no gap in which
  // another process could lock the file between the test and the removal.
  auto taken = tryTakeSessionLockFile(lock_path);
  if (!taken) {
    if (base::Is(taken.error(), ErrSessionFileLockHeld)) return {};
    return taken.error();
  }
  return taken->RemoveAndUnlock();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

base::Error removeSessionFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // errno is saved before the message is built, since the string work may overwrite it.
  const int err = errno;
  if (err == ENOENT) return {};
  return base::ErrnoError("remove " + path, err);
}

base::Result<std::vector<sessionFolderEntry>> readSessionFolder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return base::Fail(base::ErrnoError("open " + folder));
  std::vector<sessionFolderEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset an older errno would turn a complete listing into an error.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (const int err = errno; err != 0) {
        return base::Fail(base::ErrnoError("readdir " + folder, err));
      }
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool regular = e->d_type == DT_REG;
    // Some file systems don't report the entry type, so it is looked up without following links.
    // If the lookup fails, the entry is still listed, with both flags false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        regular = S_ISREG(st.st_mode);
      }
    }
    // The name is copied because the next readdir may overwrite the entry it points into.
    out.push_back({std::string(name), is_dir, regular});
  }
}

std::string EncodeCleanupPendingMeta(const CleanupPendingMeta& meta) {
  base::Json v = base::Json::object();
  v["operation"] = meta.Operation;
  v["createdAt"] = meta.CreatedAt;
  return base::IndentJson(v, "  ");
}

base::Result<CleanupPendingMeta> DecodeCleanupPendingMeta(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  // Valid JSON that is no object, such as [1], parses without error and must be refused before its
  // fields are looked up.
  if (!parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "Go value", "session.CleanupPendingMeta"));
  }
  CleanupPendingMeta meta;
  if (base::Error err = jd::DecodeString(jd::Field(*parsed, "operation"), meta.Operation,
                                         "Go struct field CleanupPendingMeta.operation")) {
    return base::Fail(err);
  }
  if (base::Error err = jd::DecodeInt(jd::Field(*parsed, "createdAt"), meta.CreatedAt,
                                      "Go struct field CleanupPendingMeta.createdAt")) {
    return base::Fail(err);
  }
  return meta;
}

std::string CleanupPendingPath(std::string_view transcript) {
  return store::SessionCleanupPending(transcript);
}

base::Error MarkCleanupPending(std::string_view transcript, std::string_view operation) {
  const std::string marker = CleanupPendingPath(transcript);
  if (marker.empty()) return {};
  if (base::Error err = fileutil::MkdirAll(paths::Dir(marker), 0755)) return err;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const CleanupPendingMeta meta{
      .Operation = std::string(base::TrimSpace(operation)),
      .CreatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
  // Through a temporary file: a torn marker would fail every listing of the folder.
  return fileutil::AtomicWriteFile(base::Background(), marker, EncodeCleanupPendingMeta(meta),
                                   0600);
}

base::Error ClearCleanupPending(std::string_view transcript) {
  const std::string marker = CleanupPendingPath(transcript);
  if (marker.empty()) return {};
  return removeSessionFileIfPresent(marker);
}

bool IsCleanupPending(std::string_view transcript) {
  const std::string marker = store::SessionCleanupPending(transcript);
  if (marker.empty()) return false;
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the marker path hides the session.
  return ::lstat(marker.c_str(), &st) == 0;
}

bool IsVisibleSession(std::string_view transcript) {
  return !base::TrimSpace(transcript).empty() && !IsCleanupPending(transcript);
}

base::Result<std::vector<CleanupPendingInfo>> ListCleanupPending(std::string_view folder) {
  const std::string dir(base::TrimSpace(folder));
  std::vector<CleanupPendingInfo> out;
  if (dir.empty()) return out;
  auto entries = readSessionFolder(dir);
  if (!entries) {
    // A folder that was never created has no pending deletions; other open or read errors reach
    // the caller.
    if (base::ErrnoOf(entries.error()) == ENOENT) return out;
    return base::Fail(entries.error());
  }
  for (const sessionFolderEntry& e : *entries) {
    if (e.dir || !e.name.ends_with(kCleanupPendingSuffix)) continue;
    CleanupPendingInfo info;
    info.MarkerPath = paths::Join({dir, e.name});
    // The suffix test above keeps this subtraction from going below zero. For
    // "s1.cleanup-pending.json" it is 23 - 21 = 2, so the stem is "s1" and the session path ends
    // in "s1.jsonl".
    const std::string_view stem =
        std::string_view(e.name).substr(0, e.name.size() - kCleanupPendingSuffix.size());
    // A marker named only by the suffix maps to ".jsonl" in the folder.
    info.SessionPath = paths::Join({dir, std::string(stem) + ".jsonl"});
    auto text = fileutil::encoding::ReadFileUTF8(info.MarkerPath);
    if (!text) {
      if (base::ErrnoOf(text.error()) == ENOENT) continue;
      return base::Fail(text.error());
    }
    if (!base::TrimSpace(*text).empty()) {
      auto meta = DecodeCleanupPendingMeta(*text);
      if (!meta) {
        return base::Fail(
            base::Errorf("read cleanup-pending marker {}: {}", info.MarkerPath, meta.error()));
      }
      info.Meta = std::move(*meta);
    }
    out.push_back(std::move(info));
  }
  // The folder is read in no fixed order, so sorting gives callers a stable result.
  std::sort(out.begin(), out.end(), [](const CleanupPendingInfo& a, const CleanupPendingInfo& b) {
    return a.SessionPath < b.SessionPath;
  });
  return out;
}

base::Error removeStaleSessionLeaseInfoSidecar(std::string_view transcript,
                                               std::string_view lease_info_path) {
  if (sessionLeaseHeldLocally(transcript)) return {};
  const std::string info_path(lease_info_path);
  // The lookup and the lock below both start from the canonical path, so they concern the same
  // lock file; the record is deleted at the path the caller gave.
  const std::string canonical = canonicalSessionSavePath(transcript);
  const std::string lease_lock = store::SessionLeaseLock(canonical);
  struct stat st {};
  if (::lstat(lease_lock.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::ErrnoError("stat " + lease_lock, err);
    // With no lock file there is no lock to take, so the record is removed directly. Any other
    // lstat error stops the call, because it doesn't show that the file is missing.
    return removeSessionFileIfPresent(info_path);
  }
  auto lock = tryLockSessionLeaseFile(canonical);
  if (!lock) {
    if (base::Is(lock.error(), ErrSessionLeaseHeld)) return {};
    return lock.error();
  }
  // The record goes while the lock is still ours.
  base::Error err = removeSessionFileIfPresent(info_path);
  // The lock is released whether or not the removal worked, and the removal's error is returned
  // after that.
  lock->Release();
  return err;
}

base::Error removeStaleSessionLeaseLockSidecar(std::string_view transcript,
                                               std::string_view lease_lock_path) {
  // No separate test for another runtime is needed: its lock is on this very file, so taking it
  // fails as held and the file stays.
  if (sessionLeaseHeldLocally(transcript)) return {};
  return removeLockFileIfFree(lease_lock_path);
}

base::Error removeStaleSessionLockSidecar(std::string_view transcript, std::string_view lock_path) {
  // The ".lock" file is not the lease lock, so finding it free doesn't show that the session is
  // unused. The lease is therefore checked for other runtimes too.
  if (sessionLeaseHeldLocally(transcript) || SessionLeaseHeldByOtherRuntime(transcript)) return {};
  return removeLockFileIfFree(lock_path);
}

}  // namespace kestovan::session
