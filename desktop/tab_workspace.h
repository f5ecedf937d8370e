// Plain helpers of the tab lookups and the workspace check (the App members are in app.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

struct tabRuntimeSnapshot;

// A new "channel session is read-only".
base::Error readOnlyChannelErr();
// A new "tab %q not found" for the id.
base::Error tabNotFoundErr(std::string_view id);
// The controller's WorkspaceRoot / SessionDir; ok is false without a controller or when the call
// fails with an exception (caught here).
std::pair<std::string, bool> safeControllerWorkspaceRoot(control::SessionAPI* ctrl);
std::pair<std::string, bool> safeControllerSessionDir(control::SessionAPI* ctrl);
// The session folder of the snapshot's root; else its controller's; else of the working folder.
std::string sessionDirForSnapshot(const tabRuntimeSnapshot& snap);

}  // namespace kestovan::desktop
