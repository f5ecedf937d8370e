// The two refusals of a runtime rebuild whose texts reach the user: active work that a rebuild
// would cut off, and a session whose lease another window, process or runtime holds. Callers
// find them in a wrap chain with base::As; a lease-busy error still matches the lease-held
// error it stands for (base::Is with session::ErrSessionLeaseHeld).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

// The active work of one controller.
struct activeRuntimeWork {
  bool running = false;        // a turn is running or still finishing
  bool pendingPrompt = false;  // an approval request or a question waits for the user
  int backgroundJobs = 0;      // running background jobs of the session

  bool active() const { return running || pendingPrompt || backgroundJobs > 0; }
};

// A runtime-changing setting refused while work is active. Wraps nothing.
class rebuildBusyError final : public base::ErrorObject {
 public:
  rebuildBusyError(std::string setting, activeRuntimeWork work)
      : setting(std::move(setting)), work(work) {}
  std::string Message() const override;

  std::string setting;  // what was to change ("model", "effort", "token mode", ...)
  activeRuntimeWork work;
};

// A session whose lease is held elsewhere; wraps the lease error it stands for.
class sessionLeaseBusyError final : public base::ErrorObject {
 public:
  sessionLeaseBusyError(std::string setting, base::Error err)
      : setting(std::move(setting)), err(std::move(err)) {}
  // The short text for a blank setting, else the text ending "before changing <setting>".
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  std::string setting;
  base::Error err;
};

// The active work of a controller (zero for none): its runtime status's running turn, waiting
// prompt and running background jobs.
activeRuntimeWork controllerActiveRuntimeWork(control::SessionAPI* ctrl);
bool controllerHasActiveRuntimeWork(control::SessionAPI* ctrl);
// A rebuildBusyError for the setting while the controller has active work; none otherwise.
base::Error rebuildControllerActiveWorkErrorFor(control::SessionAPI* ctrl, std::string setting);
// The lease-held error (anywhere in the chain) as a sessionLeaseBusyError for the setting; any
// other error, and none, unchanged.
base::Error userFacingSessionLeaseError(std::string setting, const base::Error& err);
// The controller's session path (trimmed) when it has one, else path: a snapshot may have moved
// the controller to another session file.
std::string sessionPathAfterSnapshot(control::SessionAPI* ctrl, std::string_view path);
// Whether the desktop may use the provider: an absent list allows all; a present one (even
// empty) only its entries, compared trimmed and case-sensitively.
bool modelProviderAccessAllowed(const std::optional<std::vector<std::string>>& access,
                                std::string_view provider);

}  // namespace kestovan::desktop
