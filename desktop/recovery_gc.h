// The session folders the recovery copy sweep looks through.
#pragma once

#include <string>
#include <vector>

namespace kestovan::desktop {

// The global workspace's session folder, the user session folder, then each project's desktop
// and project session folders (in the projects file's order); each once by projectRootKey, blank
// ones left out.
std::vector<std::string> recoveryGCDirs();

}  // namespace kestovan::desktop
