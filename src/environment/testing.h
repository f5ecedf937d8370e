// Test helpers shared by the environment tests.
#pragma once

#include <string>

#include "paths/locations.h"

namespace kestovan::environment::testing {

// Operating-system folders whose home folder is home.
inline paths::OSFolders HomeAt(std::string home) {
  paths::OSFolders f;
  f.user_home_dir = [home] { return home; };
  return f;
}

}  // namespace kestovan::environment::testing
