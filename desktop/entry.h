// The process entry of kestovan-desktop: everything before the shell takes over (crash capture,
// the previous run, the App, the window, asset and lifecycle options) and the one call that runs
// the shell.
#pragma once

#include <string>
#include <vector>

#include "desktop/assets.h"
#include "desktop/shell.h"

namespace kestovan::desktop {

// args: the arguments after the program name; bundle: the last handler of the asset chain (the
// built front end). Returns the process's exit code.
int RunDesktop(const std::vector<std::string>& args, const ShellRunner& runShell,
               AssetHandler bundle);

}  // namespace kestovan::desktop
