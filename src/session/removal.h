// The guard a session's files are removed under: the session's lease, so no runtime of this or
// another process works on the session meanwhile, and both save locks (the per-path mutex and
// the ".lock" file), so no save of it is in flight. The lease is taken first: a session another
// runtime holds is refused at once, without waiting on its saves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "session/lease.h"

namespace kestovan::session {

class SessionRemovalGuard {
 public:
  SessionRemovalGuard(std::string path, std::shared_ptr<SessionLease> lease,
                      base::Releaser saveLocks);
  SessionRemovalGuard(const SessionRemovalGuard&) = delete;
  SessionRemovalGuard& operator=(const SessionRemovalGuard&) = delete;
  // Lets go of whatever is still held.
  ~SessionRemovalGuard();

  // Lets go of the save locks and the lease, then deletes the lease record and the lock files
  // nobody holds any more. Only the first call acts; the first failure to delete is returned.
  base::Error RemoveSidecarsAndRelease();

 private:
  std::string path_;
  std::shared_ptr<SessionLease> lease_;
  base::Releaser saveLocks_;
};

// Takes the guard of the session path. Errors: a SessionLeaseError (matching
// ErrSessionLeaseHeld) when a runtime of this or another process holds the session;
// ErrSessionFileLockHeld when a save still holds the ".lock" file at the end of the wait (or
// ctx's error); any other lease or lock failure as it is. Nothing stays held on failure.
base::Result<std::unique_ptr<SessionRemovalGuard>> AcquireSessionRemovalGuard(
    const base::Context& ctx, std::string_view path);

// The exclusive hold of a session's two lock files (".lease.lock", then ".lock" after the
// canonical path) while the desktop removes the session: taken without waiting, so a session that
// any runtime of this or another process holds open or is saving is refused at once. Owned by
// the task that took it.
class SessionRemovalDuved {
 public:
  SessionRemovalDuved(std::string path, sessionLockFile leaseLock, sessionLockFile saveLock);
  SessionRemovalDuved(const SessionRemovalDuved&) = delete;
  SessionRemovalDuved& operator=(const SessionRemovalDuved&) = delete;
  ~SessionRemovalDuved();  // Release

  const std::string& path() const { return path_; }
  // Unlocks both lock files and keeps them on disk. Harmless twice.
  void Release();
  // Deletes the lease record and both lock files (while still locked) and unlocks them; every
  // file is attempted, the failures joined.
  base::Error RemoveSidecarsAndRelease();

 private:
  std::string path_;
  std::optional<sessionLockFile> leaseLock_;
  std::optional<sessionLockFile> saveLock_;
};

// A SessionLeaseError (with the lease record when one is readable) when the session is held;
// other failures to open a lock file as they are; "empty session path" for a blank path. Never
// waits.
base::Result<std::unique_ptr<SessionRemovalDuved>> TryAcquireSessionRemovalDuved(
    std::string_view path);

}  // namespace kestovan::session
