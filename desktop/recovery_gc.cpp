// The recovery copy sweep: automatic recovery copies that their parent session already holds,
// idle for a day, go into the session trash of their folder through the user's own delete
// operation (so they can be restored), never deleted outright.
#include "desktop/recovery_gc.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/recovery_gc.h"

namespace kestovan::desktop {

namespace {

constexpr base::Duration kRecoveryGCInterval = std::chrono::hours(6);
constexpr base::Duration kRecoveryGCMinAge = std::chrono::hours(24);

}  // namespace

std::vector<std::string> recoveryGCDirs() {
  std::vector<std::string> dirs;
  std::set<std::string> keys;
  const auto add = [&](const std::string& dir) {
    if (dir.empty()) return;
    if (!keys.insert(projectRootKey(dir)).second) return;
    dirs.push_back(dir);
  };
  add(desktopSessionDir(globalWorkspaceRoot()));
  add(paths::SessionDir());
  for (const desktopProject& p : loadProjectsFile().Projects) {
    const std::string root = normalizeProjectRoot(p.Root);
    if (root.empty()) continue;
    add(desktopSessionDir(root));
    add(paths::ProjectSessionDir(root));
  }
  return dirs;
}

void App::startRecoveryGC() {
  const base::Context ctx = tasksContext();
  if (!tabsRestoredSignal()->Wait(ctx) || ctx.Done()) return;
  (void)sweepReclaimableRecoveryBranches();
  // A fixed schedule from the first sweep: a long sweep does not push the later ones back.
  base::Time next = clock->Now() + kRecoveryGCInterval;
  for (;;) {
    const base::Duration wait = next - clock->Now();
    if (wait > base::Duration::zero() && clock->Sleep(ctx, wait)) return;
    if (ctx.Done()) return;
    (void)sweepReclaimableRecoveryBranches();
    next += kRecoveryGCInterval;
    // Never a burst of catch-up sweeps after the machine slept.
    if (const base::Time now = clock->Now(); next <= now) next = now + kRecoveryGCInterval;
  }
}

int App::sweepReclaimableRecoveryBranches() {
  return reclaimRecoveryBranchesIn(recoveryGCDirs(), clock->Now());
}

int App::reclaimRecoveryBranchesIn(const std::vector<std::string>& dirs, base::Time now) {
  int moved = 0;
  for (const std::string& dir : dirs) {
    auto copies = session::ReclaimableRecoveryBranches(dir, now, kRecoveryGCMinAge);
    if (!copies) {
      base::log::Warn("desktop: scan reclaimable recovery branches",
                      {{"dir", dir}, {"err", copies.error()}});
      continue;
    }
    for (const std::string& copy : *copies) {
      // Either may have changed since the scan.
      if (session::SessionLeaseHeld(copy) || sessionOpenInAnyTab(copy)) continue;
      if (base::Error err = DeleteSession(copy)) {
        base::log::Warn("desktop: trash reclaimed recovery branch", {{"path", copy}, {"err", err}});
        continue;
      }
      ++moved;
    }
  }
  if (moved > 0) {
    base::log::Info("desktop: moved redundant recovery branches to the session trash",
                    {{"count", moved}});
  }
  return moved;
}

bool App::sessionOpenInAnyTab(std::string_view path) {
  const std::string key = sessionRuntimeKey(path);
  if (key.empty()) return false;
  std::shared_lock lock(mu);
  for (const auto& [id, tab] : tabs) {
    if (tab && sessionRuntimeKey(tab->currentSessionPath()) == key) return true;
  }
  return false;
}

}  // namespace kestovan::desktop
