// Short probe runs of the sandbox package (bash, bubblewrap). Internal to the package.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace kestovan::sandbox {

// Runs argv (argv[0] found on PATH when it holds no "/") with the filtered child environment,
// its output discarded, and reports whether it exited with status 0 within timeout and before ctx
// ended. A start failure, the deadline or the end of ctx counts as false; a child still running
// then is killed with its process group.
bool ProbeExitsZero(const base::Context& ctx, const std::vector<std::string>& argv,
                    base::Duration timeout);

}  // namespace kestovan::sandbox
