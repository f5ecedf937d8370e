// The git branch the tab list shows for a workspace: a per-root cache whose entries count as
// fresh for 2 seconds. A lookup never waits for git: a missing or stale entry is refreshed on a
// background task, so the first lookup of a root answers "" and a later one may answer an old
// branch.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace kestovan::desktop {

// The branch of the folder: the current branch, else "@" and the short commit id on a detached
// head; "" when git cannot tell. Each git run is bounded by 2 seconds.
std::string workspaceGitBranch(const base::Context& ctx, std::string_view root);

// Starts a background task (false when none can be started any more).
using backgroundStarter = std::function<bool(std::function<void()>)>;
// The cached branch of the root; a refresh runs through start with ctx bounding its git runs.
std::string workspaceGitBranchForMeta(std::string_view root, const base::Context& ctx,
                                      const backgroundStarter& start,
                                      base::Clock& clock = base::RealClock());

// The resolver the refreshes use (tests put in their own); returns the one it replaces.
using workspaceGitBranchResolver =
    std::function<std::string(const base::Context&, std::string_view)>;
workspaceGitBranchResolver swapWorkspaceGitBranchResolver(workspaceGitBranchResolver r);

}  // namespace kestovan::desktop
