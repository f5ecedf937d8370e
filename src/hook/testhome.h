// Test helpers of the hook package: an environment without the home folder variables, and the
// user's folders pointed at a temporary home. Used by the tests only.
#pragma once

#include <map>
#include <string>

#include "base/env.h"
#include "paths/locations.h"

namespace kestovan::hook::testhome {

// The process environment without KESTOVAN_HOME, KESTOVAN_STATE_HOME and KESTOVAN_CACHE_HOME.
inline std::map<std::string, std::string> varsWithoutHomes() {
  auto vars = base::env::Snapshot();
  for (const char* name : {"KESTOVAN_HOME", "KESTOVAN_STATE_HOME", "KESTOVAN_CACHE_HOME"}) {
    vars.erase(name);
  }
  return vars;
}

// Folder lookups with the given home and configuration folders ("" is unknown) and no cache.
inline paths::OSFolders userFolders(std::string home, std::string config = "",
                                    paths::Platform platform = paths::Platform::kPosix) {
  paths::OSFolders f;
  f.platform = platform;
  f.user_home_dir = [home] { return home; };
  f.user_config_dir = [config] { return config; };
  f.user_cache_dir = [] { return std::string(); };
  return f;
}

}  // namespace kestovan::hook::testhome
