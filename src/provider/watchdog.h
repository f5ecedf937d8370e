// The stall watchdog of the streaming clients: closes a response body once no line has been read
// for the idle limit, so that a connection that went silent ends the read instead of hanging it.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "netclient/http.h"

namespace kestovan::provider {

// Every line only records the time (one atomic store); a single timer of the clock checks that
// record when it fires and, when lines kept coming, sets itself again for the time left. Times are
// the clock's monotonic readings, so a step of the system time neither fakes nor hides a stall.
// The state is shared with the timer callback, which runs on the clock's timer thread and may
// outlive the reader's frame by a moment.
class StallWatchdog {
 public:
  StallWatchdog(base::Clock& clock, base::Duration limit,
                std::shared_ptr<netclient::ResponseBody> body);
  ~StallWatchdog() { Stop(); }
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Starts the idle count (from now).
  void Start();
  // Start, and the end of ctx closes the body too (until Stop).
  void Start(const base::Context& ctx);
  // A line was read. Never blocks.
  void Activity();
  // No more firing; after it Stalled no longer changes. Idempotent.
  void Stop();
  // Whether the limit passed without a line and the body was closed for it.
  bool Stalled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  base::CancelRegistration on_cancel_;
};

}  // namespace kestovan::provider
