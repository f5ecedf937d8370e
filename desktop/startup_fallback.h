// The start-up fallback: when the front end has not reported ready 15 seconds after start-up, the
// window is shown anyway with a warning, so a blocked web view never leaves an invisible process.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/ready_signal.h"

namespace kestovan::desktop {

inline constexpr base::Duration kStartupFallbackDelay = std::chrono::seconds(15);

extern const std::string_view kStartupDelayedTitle;
extern const std::string_view kStartupDelayedMessage;

// Waits for the first of: done (the shell's context) ends (false) or the timer closes (true unless
// ready() says the front end is ready).
bool awaitStartupFallback(const base::Context& done, const base::ReadySignal& timer,
                          const std::function<bool()>& ready);

}  // namespace kestovan::desktop
