#include "session/removal.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "session/lease.h"
#include "session/pathkey.h"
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

namespace {

// The refusal of a held session, with the holder's record when it can be read.
base::Error heldSessionRefusal(const std::string& canonical) {
  std::optional<SessionLeaseInfo> info;
  if (auto loaded = LoadSessionLeaseInfo(canonical)) info = std::move(*loaded);
  return base::MakeError<SessionLeaseError>(canonical, std::move(info));
}

}  // namespace

SessionRemovalDuved::SessionRemovalDuved(std::string path, sessionLockFile leaseLock,
                                         sessionLockFile saveLock)
    : path_(std::move(path)), leaseLock_(std::move(leaseLock)), saveLock_(std::move(saveLock)) {}

SessionRemovalDuved::~SessionRemovalDuved() { Release(); }

void SessionRemovalDuved::Release() {
  // The reverse of the order of taking: the save lock, then the lease lock.
  if (saveLock_) {
    saveLock_->Unlock();
    saveLock_.reset();
  }
  if (leaseLock_) {
    leaseLock_->Unlock();
    leaseLock_.reset();
  }
}

base::Error SessionRemovalDuved::RemoveSidecarsAndRelease() {
  if (!saveLock_ && !leaseLock_) return {};
  std::vector<base::Error> errs;
  // The record goes first, while both locks are still held: no runtime can write a new one.
  errs.push_back(removeSessionFileIfPresent(store::SessionLeaseInfo(path_)));
  for (std::optional<sessionLockFile>* lock : {&saveLock_, &leaseLock_}) {
    if (!*lock) continue;
    errs.push_back((*lock)->RemoveAndUnlock());
    lock->reset();
  }
  return base::Join(std::move(errs));
}

base::Result<std::unique_ptr<SessionRemovalDuved>> TryAcquireSessionRemovalDuved(
    std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("empty session path"));
  const std::string canonical = canonicalSessionSavePath(path);
  // A runtime of this process has the session: its lock files are not even tried.
  if (sessionLeaseHeldLocally(canonical)) return base::Fail(heldSessionRefusal(canonical));
  auto leaseLock = tryTakeSessionLockFile(store::SessionLeaseLock(canonical));
  if (!leaseLock) {
    if (base::Is(leaseLock.error(), ErrSessionFileLockHeld)) {
      return base::Fail(heldSessionRefusal(canonical));
    }
    return base::Fail(leaseLock.error());
  }
  auto saveLock = tryTakeSessionLockFile(store::SessionLockFile(canonical));
  if (!saveLock) {
    // Given back at once, so the next attempt (or the saver's runtime) can take it.
    leaseLock->Unlock();
    if (base::Is(saveLock.error(), ErrSessionFileLockHeld)) {
      return base::Fail(base::MakeError<SessionLeaseError>(canonical, std::nullopt));
    }
    return base::Fail(saveLock.error());
  }
  return std::make_unique<SessionRemovalDuved>(canonical, std::move(*leaseLock),
                                               std::move(*saveLock));
}

}  // namespace kestovan::session
