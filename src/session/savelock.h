// The two save locks of a session. Lock order, which every component follows: the per-path mutex
// (lockSessionSavePath), then the ".lock" file (lockSessionFile), then briefly, without file
// work, the Session's own lock; release in reverse order. Loading takes only the mutex.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "session/lease.h"

namespace kestovan::session {

// Takes the process-wide mutex of the path's canonical key (one per key, kept for the life of
// the process) and returns its holder. Serialises, within this process, every save, load and
// ".meta" update of one session, also between Session objects of one file. The holder may be
// released from another thread.
base::Releaser lockSessionSavePath(std::string_view path);

// lockSessionSavePath, for other packages' edits of a session's ".meta".
base::Releaser LockSessionMetaPath(std::string_view path);

// How long lockSessionFile waits, and how often it tries.
struct SessionFileLockTiming {
  // Zero or less: a single attempt.
  base::Duration timeout = std::chrono::seconds(5);
  // Zero or less counts as 1 ms. The last pause is cut to the time left.
  base::Duration pause = std::chrono::milliseconds(25);
};

// Takes the lock of the path's ".lock" file (".lock" appended to the path as given, created on
// demand, left in place), waiting while another handle holds it. Fails with
// ErrSessionFileLockHeld when it is still held at the end of the wait, at once with any other
// failure of an attempt, or with ctx's error when ctx ends during a pause. The pauses run on
// clock.
base::Result<base::Releaser> lockSessionFile(const base::Context& ctx, std::string_view path,
                                             base::Clock& clock = base::RealClock(),
                                             const SessionFileLockTiming& timing = {});

}  // namespace kestovan::session
