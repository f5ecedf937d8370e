// Switching a tab's model, reasoning effort or token mode: each builds a new controller with the
// new value, resumes it from the old one's history and swaps it in (App::SetModelForTab and its
// siblings, switches.cpp). This header holds what the switches share with their callers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/app.h"
#include "desktop/tab_runtime.h"

namespace kestovan::config {
struct Config;
struct ProviderEntry;
}  // namespace kestovan::config

namespace kestovan::session {
class Session;
}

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

// What the value checks of one rebuild hand to the build. Filled from the tab's snapshot first:
// its model, a copy of its effort, its normalised runtime.
struct tabRebuildValues {
  std::string model;                          // the build's model and the tab's new model
  std::optional<std::string> effort;          // the build's effort (none: the configured one)
  normalizedTabRuntime runtime;               // the settings carried over, token mode included
  std::shared_ptr<const config::Config> cfg;  // what the checks loaded (null: loaded again)
};

// How one rebuild differs from another.
struct App::tabRebuildPlan {
  std::string setting;  // refusals end "before changing <setting>"
  std::string action;   // the save before it: "save current session before <action>: ..."
  std::string changed;  // "tab %q changed while <changed>; retry"
  // The value checks (after the snapshot); an error ends the rebuild with the tab untouched.
  std::function<base::Error(const desktop::tabRuntimeSnapshot&, tabRebuildValues&)> values;
  bool storeEffort = false;             // the tab takes the build's effort
  bool readyAtSwap = false;             // Ready set and the start-up error cleared at the swap
  modelSwitchTiming* timing = nullptr;  // phase durations noted here when set
  bool admissionHeld = false;           // the caller holds runtimeAdmissionMu exclusively
  // A failed build of a tab without a controller is recorded as its start-up failure.
  bool recordStartupFailure = false;
  bool repriceUsage = false;  // the tab's usage repriced in the current currency after the swap
  bool emitReady = false;     // "agent:ready" after "runtime:rebuilt"
};

// The desktop's debug record of one model switch ("desktop: model switch timing"), its fields in
// this order: tab, outcome, total_ms, lock_wait_ms, prepare_ms, config_ms, snapshot_ms, build_ms,
// lease_resume_ms, swap_persist_ms (whole milliseconds, truncated).
void logModelSwitchTiming(std::string_view tabID, const modelSwitchTiming& t);

// Whether the session's saved state still describes the transcript at path: the last save of
// this very session verified the files, and their stamps (identity, size, modification times)
// and the recorded content revision are unchanged since.
bool sessionBaselineDescribesFile(const session::Session& s, std::string_view path);

// The providers an effort change is written to: the entry's own name, and for the default
// vendor's official entry its official siblings present in the configuration.
std::vector<std::string> providerEffortTargetNames(const config::Config* cfg,
                                                   const config::ProviderEntry* entry);

// Bytes cut at a byte limit without a partial character at the end: a proper prefix of a
// multi-byte character after otherwise valid text is dropped; anything else is returned as is.
std::string trimUTF8PartialSuffix(std::string_view bytes);

}  // namespace kestovan::desktop
