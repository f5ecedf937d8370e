// The controller build of a tab: what a caller hands a build so that a session it already loaded
// is not read twice, the start-up error a failed build leaves on the tab, and the factory that
// makes a build's controller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::session {
class Session;
struct BranchMeta;
}  // namespace kestovan::session
namespace kestovan::control {
class SessionAPI;
struct SessionRecoveryRequest;
struct SessionRecoveryInfo;
}  // namespace kestovan::control
namespace kestovan::boot {
struct Options;
}

namespace kestovan::desktop {

struct WorkspaceTab;

// The folder a tab's runtime works in: its stored root, or for a tab without one the process's
// working folder itself (not an enclosing repository); "" when the working folder cannot be read.
std::string tabRuntimeRoot(std::string_view storedRoot);

// A session a caller has already loaded (path and session; the session may be absent).
struct loadedTabSession {
  std::string path;
  std::shared_ptr<session::Session> session;

  // The session is there and its path names the same session file as path (same non-empty
  // session key).
  bool matches(std::string_view otherPath) const;
};

// Makes the controller of a build from runtime assembly's options; ctx lives as long as the
// controller.
using controllerBuildFunc = std::function<base::Result<std::shared_ptr<control::SessionAPI>>(
    const base::Context& ctx, const boot::Options& opts)>;

// Stores the failure on the tab (mu held exclusively): the lease-held error anywhere in the chain
// as the lease-busy text, any other error as its own text; StartupErrLeaseHeld tells which, and
// is the result. False for a null tab.
bool setTabStartupError(WorkspaceTab* tab, const base::Error& err);
// Empties StartupErr and clears StartupErrLeaseHeld (mu held exclusively).
void clearTabStartupError(WorkspaceTab* tab);
// A fresh copy of the optional text.
std::optional<std::string> cloneStringPtr(const std::optional<std::string>& v);

// A pinned session of a build: the pinned path when it validates in dir and is not pending
// cleanup, and the session when it loads with messages (the preloaded one when it matches).
// A missing or empty file gives the path alone; any other load failure gives no path.
struct pinnedTabSession {
  std::string path;
  std::shared_ptr<session::Session> session;
};
pinnedTabSession loadPinnedTabSessionWithPreload(std::string_view dir, std::string_view pinned,
                                                 const loadedTabSession& preloaded);

}  // namespace kestovan::desktop
