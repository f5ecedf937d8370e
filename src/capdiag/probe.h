// The live probe's small rules, shared with the tests.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace kestovan::capdiag {

inline constexpr base::Duration kDefaultProbeTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kMinProbeTimeout = std::chrono::seconds(1);
inline constexpr base::Duration kMaxProbeTimeout = std::chrono::seconds(60);

// The per-server limit of a live probe: zero or less is 5 s, then clamped to 1 s..60 s.
base::Duration clampProbeTimeout(base::Duration timeout);

}  // namespace kestovan::capdiag
