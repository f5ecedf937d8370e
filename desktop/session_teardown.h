// Tearing down what a session still runs before its files go: waiting for cancelled work to stop,
// waiting for the teardown of the session's background jobs, and the clean-up that waits for jobs
// outliving their teardown before it removes the session's files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/binding.h"

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

class displaySideFiles;

// Waits until the controller no longer runs anything, asking every 10 ms for at most 5 s (on
// clock); past that "timed out waiting for cancelled session work to stop". A null controller is
// stopped.
base::Error waitControllerStopped(control::SessionAPI* ctrl, base::Clock& clock);

// Runs every handle's teardown wait on a task of its own, all at once, and returns when the
// slowest has returned: true when some job had not ended within its teardown grace.
bool waitDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles);

// Lets the job manager forget each handle's session.
void finishDestroyHandles(const std::vector<control::SessionDestroyHandle>& handles);

// Waits until every job of the handles has ended, giving up when stop ends (shutdown): false
// then. A handle without a bounded wait is waited for without limit.
bool waitDestroyHandlesEnded(const std::vector<control::SessionDestroyHandle>& handles,
                             const base::Context& stop);

// The clean-up of a session whose jobs outlived their teardown: waits for every job of every
// handle to end, removes the session's files (a failure is logged), then finishes the handles.
// When stop ends first nothing is removed (the session's "clear" mark has the next start do it)
// and the handles are finished. Runs as a task of its own and holds no lock of the App.
void delayedDesktopSessionCleanup(const std::string& sessionPath,
                                  const std::vector<control::SessionDestroyHandle>& handles,
                                  const std::shared_ptr<displaySideFiles>& displayFiles,
                                  const base::Context& stop);

}  // namespace kestovan::desktop
