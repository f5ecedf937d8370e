#include "session/sidefiles.h"

#include <sys/stat.h>

#include <string>

#include "base/format.h"
#include "session/lease.h"
#include "store/naming.h"

namespace kestovan::session {

namespace {

// Deletes the lock file at lock_path when nobody holds it; a held file is left alone.
base::Error removeLockFileIfFree(std::string_view lock_path) {
  auto taken = tryTakeSessionLockFile(lock_path);
  if (!taken) {
    if (base::Is(taken.error(), ErrSessionFileLockHeld)) return {};
    return taken.error();
  }
  return taken->RemoveAndUnlock();
}

}  // namespace

bool IsCleanupPending(std::string_view transcript) {
  const std::string marker = store::SessionCleanupPending(transcript);
  if (marker.empty()) return false;
  struct stat st {};
  return ::lstat(marker.c_str(), &st) == 0;
}

bool IsVisibleSession(std::string_view transcript) {
  return !base::TrimSpace(transcript).empty() && !IsCleanupPending(transcript);
}

base::Error removeStaleSessionLeaseLockSidecar(std::string_view transcript,
                                               std::string_view lease_lock_path) {
  if (sessionLeaseHeldLocally(transcript)) return {};
  return removeLockFileIfFree(lease_lock_path);
}

base::Error removeStaleSessionLockSidecar(std::string_view transcript, std::string_view lock_path) {
  if (sessionLeaseHeldLocally(transcript) || SessionLeaseHeldByOtherRuntime(transcript)) return {};
  return removeLockFileIfFree(lock_path);
}

}  // namespace kestovan::session
