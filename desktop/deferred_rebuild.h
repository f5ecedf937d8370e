// The deferred rebuilds of tabs: a rebuild that could not run when asked (the session's lease
// was held elsewhere, or the tab was not the active one) waits here under its reason and is
// retried every 2 seconds while entries exist, and at once when a tab is activated or a bound
// operation looks a lease-blocked tab up. The reason "__startup__" retries a start-up build;
// any other reason is a setting handed to the settings rebuild.
//
// The state's lock is a leaf lock, taken after runtimeRebuildMu and never held during a retry.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestovan::desktop {

inline constexpr std::string_view kDeferredStartupReason = "__startup__";

struct deferredRebuildState {
  std::mutex mu;
  std::map<std::string, std::string> pending;  // mu: tab id -> reason
  bool enabled = false;                        // mu: the loop may run (set at start-up)
  bool running = false;                        // mu: the loop task is alive
  bool stopped = false;                        // mu: shutdown stopped the retry for good
  base::Context stop;                          // mu: ends at shutdown; made with the first loop
  base::CancelFunc stopCancel;                 // mu
};

// The reason is exactly "__startup__".
bool isDeferredStartupBuild(std::string_view reason);

}  // namespace kestovan::desktop
