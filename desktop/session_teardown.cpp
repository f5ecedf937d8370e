/*
 * Waits for cancelled session work to end, then removes the session's files and runs the finish
 * callbacks of its destroy handles. The bounded waits report a timeout to the caller; the delayed
 * cleanup waits until the work has ended or its stop context is done.
 */
#include "desktop/session_teardown.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "control/controller.h"
#include "desktop/display_turns.h"
#include "desktop/session_dirs.h"
#include "jobs/jobs.h"

namespace kestovan::desktop {

namespace {

constexpr base::Duration kStopWaitLimit = std::chrono::seconds(5);
constexpr base::Duration kStopPollInterval = std::chrono::milliseconds(10);

}  // namespace

// Only waits; cancelling the work is up to the caller. A null controller counts as stopped.
base::Error waitControllerStopped(control::SessionAPI* ctrl, base::Clock& clock) {
  if (!ctrl) return {};
  const base::Time deadline = clock.Now() + kStopWaitLimit;
  while (ctrl->Running()) {
    // Strictly later than the deadline: with exact 10 ms steps the check at 5.00 s still sleeps
    // and the one at 5.01 s fails.
    if (clock.Now() > deadline) {
      return base::NewError("timed out waiting for cancelled session work to stop");
    }
    (void)clock.Sleep(base::Background(), kStopPollInterval);
  }
  return {};
}

bool waitDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles) {
  std::atomic<bool> timedOut{false};
  base::TaskGroup waits;
  for (const control::SessionDestroyHandle& h : handles) {
    if (!h.Wait) continue;
    (void)waits.Go(base::Background(), [&timedOut, wait = h.Wait](const base::Context&) {
      // Waits run side by side, hence the atomic flag; one timeout is enough for true.
      if (wait().HasTimedOut()) timedOut = true;
      return base::Error{};
    });
  }
  // A wait that throws counts as finished: the group turns it into an error result.
  (void)waits.Wait();
  return timedOut;
}

void finishDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles) {
  for (const control::SessionDestroyHandle& h : handles) {
    if (h.Finish) h.Finish();
  }
}

// Placeholder
bool waitDestroyHandlesEnded(const std::vector<control::SessionDestroyHandle>& handles,
                             const base::Context& stop) {
  for (const control::SessionDestroyHandle& h : handles) {
    if (h.WaitAllUntil) {
      // Only this form can be interrupted; a plain WaitAll runs to its end.
      if (!h.WaitAllUntil(stop)) return false;
    } else if (h.WaitAll) {
      h.WaitAll();
    }
  }
  // Catches a stop raised during a plain WaitAll, so true also means that cleanup may go on.
  return !stop.Err();
}

void delayedDesktopSessionCleanup(const std::string& sessionPath,
                                  const std::vector<control::SessionDestroyHandle>& handles,
                                  const std::shared_ptr<displaySideFiles>& displayFiles,
                                  const base::Context& stop) {
  // Files go only after all work has ended, since a running job could still use them. After a stop
  // they stay.
  if (waitDestroyHandlesEnded(handles, stop)) {
    if (base::Error err = removeDesktopSessionArtifacts(sessionPath, displayFiles.get())) {
      base::log::Warn("desktop: delayed session cleanup failed",
                      {{"path", sessionPath}, {"err", err}});
    }
  }
  // Reached after removal, a logged failure or a stop, so the handles are finished in each case.
  finishDestroyHandles(handles);
}

}  // namespace kestovan::desktop
