// The "upgrade" command (also "update"): finds the newest official release, downloads and
// verifies it and puts its executable in the place of the running one. Exit codes: 0 upgraded,
// already the newest or checked, 1 failure, 2 usage error.
#pragma once

#include <string_view>

#include "cli/dispatch.h"

namespace kestovan::cli {

int upgradeCommand(const ArgList& args, std::string_view version);

}  // namespace kestovan::cli
