// Short probe runs of the sandbox package (bash, bubblewrap). Internal to the package.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace kestovan::sandbox {

// Runs argv (argv[0] found on PATH when it holds no "/") with the filtered child environment,
// its output discarded, and reports whether it exited with status 0 within timeout. A start
// failure or the deadline counts as false; a child still running at the deadline is killed with
// its process tree.
bool ProbeExitsZero(const std::vector<std::string>& argv, base::Duration timeout);

}  // namespace kestovan::sandbox
