// Switching a tab's model, reasoning effort or token mode: each builds a new controller with the
// new value, resumes it from the old one's history and swaps it in (App::SetModelForTab and its
// siblings, switches.cpp). This header holds what the switches share with their callers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace kestovan::config {
struct Config;
struct ProviderEntry;
}  // namespace kestovan::config

namespace kestovan::desktop {

// Phase durations of one model switch (a phase not reached stays zero).
struct modelSwitchTiming {
  base::Duration Total{0};
  base::Duration LockWait{0};
  base::Duration Prepare{0};
  base::Duration Config{0};
  base::Duration Snapshot{0};
  base::Duration Build{0};
  base::Duration LeaseAndResume{0};
  base::Duration SwapAndPersist{0};
  std::string Outcome;  // "ok" or "failed"
};

// The providers an effort change is written to: the entry's own name, and for the default
// vendor's official entry its official siblings present in the configuration.
std::vector<std::string> providerEffortTargetNames(const config::Config* cfg,
                                                   const config::ProviderEntry* entry);

// Bytes cut at a byte limit without a partial character at the end: a proper prefix of a
// multi-byte character after otherwise valid text is dropped; anything else is returned as is.
std::string trimUTF8PartialSuffix(std::string_view bytes);

}  // namespace kestovan::desktop
