// The "plugin" command: installs and removes plugin packages through the install-source
// tool, lists the installed ones, shows one package's capabilities, checks that it can run here
// and switches it on or off. Exit codes: 0 success, 1 failure, 2 usage error.
#pragma once

#include <string_view>

#include "cli/dispatch.h"

namespace kestovan::cli {

int pluginCommand(const ArgList& args);

}  // namespace kestovan::cli
