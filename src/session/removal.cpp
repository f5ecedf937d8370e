#include "session/removal.h"

#include <utility>
#include <vector>

#include "session/savelock.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::session {

SessionRemovalGuard::SessionRemovalGuard(std::string path, std::shared_ptr<SessionLease> lease,
                                         base::Releaser saveLocks)
    : path_(std::move(path)), lease_(std::move(lease)), saveLocks_(std::move(saveLocks)) {}

SessionRemovalGuard::~SessionRemovalGuard() {
  saveLocks_.Release();
  ReleaseSessionLease(std::exchange(lease_, nullptr));
}

base::Error SessionRemovalGuard::RemoveSidecarsAndRelease() {
  if (!lease_) return {};
  saveLocks_.Release();
  const std::string canonical = lease_->Path();
  // The release deletes the record and the free lock files already but cannot report a failure:
  // the same deletions are made again here, where a failure is seen.
  ReleaseSessionLease(std::exchange(lease_, nullptr));
  std::vector<base::Error> errs{
      removeStaleSessionLeaseInfoSidecar(canonical, store::SessionLeaseInfo(canonical)),
      removeStaleSessionLeaseLockSidecar(canonical, store::SessionLeaseLock(canonical)),
      removeStaleSessionLockSidecar(canonical, store::SessionLockFile(canonical)),
  };
  // ".lock" is named after the path as given, which may differ from the canonical one.
  if (path_ != canonical) {
    errs.push_back(removeStaleSessionLockSidecar(path_, store::SessionLockFile(path_)));
  }
  for (base::Error& err : errs) {
    if (err) return err;
  }
  return {};
}

base::Result<std::unique_ptr<SessionRemovalGuard>> AcquireSessionRemovalGuard(
    const base::Context& ctx, std::string_view path) {
  auto lease = TryAcquireSessionLease(path);
  if (!lease) return base::Fail(lease.error());
  base::Releaser mutex = lockSessionSavePath(path);
  auto file = lockSessionFile(ctx, path);
  if (!file) {
    mutex.Release();
    (*lease)->Release();
    return base::Fail(file.error());
  }
  // Given back in reverse order of taking: the file lock, then the mutex.
  return std::make_unique<SessionRemovalGuard>(std::string(path), std::move(*lease),
                                               base::InOrder(std::move(*file), std::move(mutex)));
}

}  // namespace kestovan::session
