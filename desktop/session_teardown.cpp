#include "desktop/session_teardown.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/display_turns.h"
#include "desktop/session_dirs.h"
#include "jobs/jobs.h"

namespace kestovan::desktop {

namespace {

constexpr base::Duration kStopWaitLimit = std::chrono::seconds(5);
constexpr base::Duration kStopPollInterval = std::chrono::milliseconds(10);

}  // namespace

base::Error waitControllerStopped(control::SessionAPI* ctrl, base::Clock& clock) {
  if (!ctrl) return {};
  const base::Time deadline = clock.Now() + kStopWaitLimit;
  while (ctrl->Running()) {
    if (clock.Now() > deadline) {
      return base::NewError("timed out waiting for cancelled session work to stop");
    }
    (void)clock.Sleep(base::Background(), kStopPollInterval);
  }
  return {};
}

bool waitDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles) {
  base::Chan<jobs::TeardownResult> results(handles.size());
  std::vector<std::jthread> waits;
  for (const control::SessionDestroyHandle& h : handles) {
    if (!h.Wait) continue;
    waits.emplace_back([&results, wait = h.Wait] { results.Send(base::Background(), wait()); });
  }
  bool timedOut = false;
  for (size_t i = 0; i < waits.size(); i++) {
    if (auto r = results.Recv(); r && r->HasTimedOut()) timedOut = true;
  }
  return timedOut;
}

void finishDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles) {
  for (const control::SessionDestroyHandle& h : handles) {
    if (h.Finish) h.Finish();
  }
}

void delayedDesktopSessionCleanup(const std::string& sessionPath,
                                  const std::vector<control::SessionDestroyHandle>& handles,
                                  const std::shared_ptr<displaySideFiles>& displayFiles) {
  for (const control::SessionDestroyHandle& h : handles) {
    if (h.WaitAll) h.WaitAll();
  }
  if (base::Error err = removeDesktopSessionArtifacts(sessionPath, displayFiles.get())) {
    base::log::Warn("desktop: delayed session cleanup failed",
                    {{"path", sessionPath}, {"err", err}});
  }
  finishDestroyHandles(handles);
}

}  // namespace kestovan::desktop
