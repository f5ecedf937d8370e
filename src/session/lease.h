// The session lease: one runtime (one process) at a time works on a session transcript. The
// holder keeps an exclusive lock on the session's ".lease.lock" file for the whole life of the
// lease and writes a ".lease.json" record that names it, so a refused caller can tell the user
// who has the session. The operating system drops the lock when the holder dies; its record is
// then stale and is removed by the next runtime that finds the lock free.
//
// Also here: the lock-file primitives the other session locks are built on (the one-shot lock of
// the per-save ".lock" file, and the take-for-removal of lock files nobody holds).
//
// Lock files: an flock(2) on an O_CLOEXEC descriptor, which belongs to the open file
// description. A second open of the same file in this process is refused like another process,
// and a lock probe made while this process holds the lease reports it as held. After the lock is
// taken the descriptor is compared with the path (device and inode, link count above 0) and the
// attempt repeats when the file was removed or replaced meanwhile, so a lock is never taken on a
// file that no longer has the name.
//
// Lease files are named after the canonical key (pathkey.h); ".lock" after the path as given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/release.h"
#include "fileutil/fd.h"

namespace kestovan::session {

// The lease lock is held by another handle (another process, or another open in this one).
inline const base::Error ErrSessionLeaseHeld =
    base::NewError("session lease held by another runtime");
// A session lock file (".lock", or a lock file taken for removal) is held by another handle.
inline const base::Error ErrSessionFileLockHeld = base::NewError("session file lock held");

// The ".lease.json" record: who holds the lease.
struct SessionLeaseInfo {
  std::string SessionPath;  // "session_path": the canonical session path
  std::string WriterID;     // "writer_id": the holder's sessionWriterID
  int64_t PID = 0;          // "pid"
  std::string Hostname;     // "hostname", omitted when empty
  base::Time AcquiredAt{};  // "acquired_at": RFC 3339 UTC, up to nine fraction digits

  bool operator==(const SessionLeaseInfo&) const = default;
};

// The record's file bytes: two-space JSON with a final line feed.
std::string EncodeSessionLeaseInfo(const SessionLeaseInfo& info);
// Reads a record: a JSON object whose keys match exactly (others ignored). null, any other JSON
// value, a wrong type or a bad time is an error.
base::Result<SessionLeaseInfo> DecodeSessionLeaseInfo(std::string_view text);

// One held lease, shared by pointer by its keeper.
class SessionLease {
 public:
  SessionLease(std::string path, uint64_t owner_id, base::Releaser unlock);
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  // A lease that was never released is released now.
  ~SessionLease();

  // The canonical session path.
  const std::string& Path() const { return path_; }
  uint64_t ownerID() const { return owner_id_; }

  // Gives the lease up: forgets it in this process, deletes the record while the lock is still
  // held, drops the lock, then deletes the lock files nobody holds any more. Only the first call
  // acts; any task may call it.
  void Release();

 private:
  std::string path_;
  uint64_t owner_id_;
  base::Releaser unlock_;
  std::once_flag once_;
};

// Release of a lease that may be absent.
void ReleaseSessionLease(const std::shared_ptr<SessionLease>& lease);
// The canonical path of a lease that may be absent ("" for none).
std::string SessionLeasePath(const std::shared_ptr<SessionLease>& lease);

// The refusal of an acquisition; matches ErrSessionLeaseHeld (base::Is).
// Text: "session lease held by another runtime: <path> is held by <writer id>", or without
// " is held by ..." when the record is missing, unreadable or names no writer.
class SessionLeaseError final : public base::ErrorObject {
 public:
  SessionLeaseError(std::string path, std::optional<SessionLeaseInfo> info)
      : Path(std::move(path)), Info(std::move(info)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {ErrSessionLeaseHeld}; }

  std::string Path;                      // the canonical session path
  std::optional<SessionLeaseInfo> Info;  // the holder's record as read
};

// Takes the lease of a session path: the folder is created (0755), the lock taken and the record
// written. Errors: "empty session path"; a SessionLeaseError when another runtime holds it or this
// process already claimed it; the folder, lock or record write failure otherwise (nothing stays
// claimed then).
base::Result<std::shared_ptr<SessionLease>> TryAcquireSessionLease(std::string_view path);

// Takes over the lease of a session whose record names this very process and writer while its
// lock file is free (a record left by an earlier lease object of this process), or of a session
// with no readable record and a free lock. The process tables are set to the new lease even when
// an entry of another lease object of this process is still there, which is what
// TryAcquireSessionLease refuses. Errors: "empty session path"; a SessionLeaseError when the
// record names another process or writer, or the lock is held (with the record as read, if any);
// the lock or record write failure otherwise (nothing stays claimed then).
base::Result<std::shared_ptr<SessionLease>> TryReclaimCurrentProcessSessionLease(
    std::string_view path);

// Claimed in this process, or held by another runtime. False for a blank path.
bool SessionLeaseHeld(std::string_view path);
// Claimed in this process (also while an acquisition is in progress).
bool sessionLeaseHeldLocally(std::string_view path);
// Held by a lease of this process (lock taken and record written). False for a blank path.
bool SessionLeaseHeldByCurrentRuntime(std::string_view path);
// Another holder has the lease lock. A missing record gives false without touching the lock; a
// record naming this process gives false; otherwise the lock is tried, and a stale (or
// undecodable) record under a free lock is deleted. False for a blank path.
bool SessionLeaseHeldByOtherRuntime(std::string_view path);

// The record of this process for a canonical path, acquired now.
SessionLeaseInfo newSessionLeaseInfo(std::string_view canonical_path,
                                     base::Clock& clock = base::RealClock());
// The record of the canonical path's ".lease.json" (byte-order marks and UTF-16 accepted), or the
// read error (a missing file keeps ENOENT) or decode error.
base::Result<SessionLeaseInfo> LoadSessionLeaseInfo(std::string_view path);
// Writes the canonical path's ".lease.json" atomically (a ".lease.*.tmp" file beside it).
base::Error SaveSessionLeaseInfo(std::string_view path, const SessionLeaseInfo& info);

// One-shot lock of the path's ".lock" file (path as given; created 0600 when missing). Its
// holder unlocks and closes. ErrSessionFileLockHeld when another handle holds it.
base::Result<base::Releaser> tryLockSessionFile(std::string_view path);
// One-shot lock of the path's ".lease.lock" file (path as given: callers pass the canonical key).
// ErrSessionLeaseHeld when another handle holds it.
base::Result<base::Releaser> tryLockSessionLeaseFile(std::string_view path);

// A lock file taken for removal.
class sessionLockFile {
 public:
  sessionLockFile() = default;
  sessionLockFile(sessionLockFile&&) noexcept;
  sessionLockFile& operator=(sessionLockFile&&) noexcept;
  ~sessionLockFile();  // unlocks

  const std::string& path() const { return path_; }
  // Drops the lock and closes the file.
  void Unlock();
  // Deletes the file while the lock is still held, then unlocks. A file already gone is no
  // error.
  base::Error RemoveAndUnlock();

 private:
  friend base::Result<sessionLockFile> tryTakeSessionLockFile(std::string_view lock_path);
  int fd_ = -1;
  std::string path_;
};

// Takes the lock file at lock_path (created when missing) for removal, or fails with
// ErrSessionFileLockHeld when another handle holds it, or with the open or lock error.
base::Result<sessionLockFile> tryTakeSessionLockFile(std::string_view lock_path);

}  // namespace kestovan::session
