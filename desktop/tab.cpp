/*
 * Works out which session file a tab writes and manages the tab's lease on that file. Each lease
 * change runs under sessionLeaseMu and updates sessionLeaseKey, which has its own lock, in the
 * same step, so a reader of the key need not wait for an acquisition in progress. The path rule
 * uses that key to choose between the stored path and the controller's. A replaced or removed
 * lease is released only after sessionLeaseMu is dropped.
 */
#include "desktop/tab.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "control/controller.h"
#include "desktop/tab_identity.h"
#include "session/pathkey.h"

namespace kestovan::desktop {

namespace {

// The session key of a lease's path ("" for none).
std::string leaseKeyOf(const std::shared_ptr<session::SessionLease>& lease) {
  return lease ? sessionRuntimeKey(lease->Path()) : std::string();
}

}  // namespace

std::string sessionRuntimeKey(std::string_view path) {
  // Letter case is kept: on this platform two spellings that differ in case are two files.
  return session::CanonicalSessionPath(canonicalTabSessionPath(path));
}

std::string WorkspaceTab::currentSessionPath() const {
  return currentSessionPathOf(SessionPath, sessionLeaseRuntimeKey(), Ctrl.get());
}

std::string WorkspaceTab::currentSessionPathOf(std::string_view storedPath,
                                               std::string_view leaseKey,
                                               control::SessionAPI* ctrl) {
  std::string stored(base::TrimSpace(storedPath));
  // A blank stored path is ruled out first, because its empty key would equal the empty key of a
  // tab without a lease. With stored path A, a lease on B and a controller on B the result is B;
  // with no controller it is A.
  if (!stored.empty() && sessionRuntimeKey(stored) == leaseKey) return stored;
  if (ctrl) {
    std::string ctrl_path(base::TrimSpace(ctrl->SessionPath()));
    if (!ctrl_path.empty()) return ctrl_path;
  }
  return stored;
}

bool WorkspaceTab::hasActiveRuntimeWork() const { return Ctrl && Ctrl->RuntimeStatus().Busy(); }

base::Error WorkspaceTab::ensureSessionLease(std::string_view sessionPath) {
  const std::string key = sessionRuntimeKey(sessionPath);
  if (key.empty()) return {};
  std::shared_ptr<session::SessionLease> old;
  {
    std::lock_guard lock(sessionLeaseMu);
    if (sessionLease && leaseKeyOf(sessionLease) == key) {
      storeSessionLeaseRuntimeKey(key);
      return {};
    }
    // The new lease is taken before the old one goes: a tab switching sessions always holds one.
    auto acquired = session::TryAcquireSessionLease(key);
    if (!acquired) return acquired.error();
    old = std::exchange(sessionLease, std::move(*acquired));
    storeSessionLeaseRuntimeKey(key);
  }
  session::ReleaseSessionLease(old);
  return {};
}

void WorkspaceTab::releaseSessionLease() { session::ReleaseSessionLease(takeSessionLease()); }

std::shared_ptr<session::SessionLease> WorkspaceTab::takeSessionLease() {
  std::lock_guard lock(sessionLeaseMu);
  storeSessionLeaseRuntimeKey("");
  return std::exchange(sessionLease, nullptr);
}

void WorkspaceTab::adoptSessionLease(std::shared_ptr<session::SessionLease> lease) {
  std::shared_ptr<session::SessionLease> old;
  {
    std::lock_guard lock(sessionLeaseMu);
    storeSessionLeaseRuntimeKey(leaseKeyOf(lease));
    // The lease is copied here, not moved, so that the comparison below still sees it. Adopting
    // the lease already held must not release it.
    old = std::exchange(sessionLease, lease);
  }
  if (old && old != lease) old->Release();
}

void WorkspaceTab::releaseSessionLeaseForKey(std::string_view key) {
  if (base::TrimSpace(key).empty()) return;
  std::shared_ptr<session::SessionLease> taken;
  {
    std::lock_guard lock(sessionLeaseMu);
    // Comparison and removal share one lock, so a lease on another session that was installed
    // meanwhile stays with the tab.
    if (!sessionLease || leaseKeyOf(sessionLease) != key) return;
    storeSessionLeaseRuntimeKey("");
    taken = std::exchange(sessionLease, nullptr);
  }
  taken->Release();
}

void WorkspaceTab::storeSessionLeaseRuntimeKey(std::string_view key) {
  std::lock_guard lock(sessionLeaseKeyMu);
  sessionLeaseKey = std::string(key);
}

std::string WorkspaceTab::sessionLeaseRuntimeKey() const {
  std::lock_guard lock(sessionLeaseKeyMu);
  return sessionLeaseKey;
}

void adoptSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                       std::shared_ptr<session::SessionLease> lease) {
  if (!tab) {
    session::ReleaseSessionLease(lease);
    return;
  }
  tab->adoptSessionLease(std::move(lease));
}

}  // namespace kestovan::desktop
