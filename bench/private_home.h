// A private home for a benchmark's files: HOME, KESTOVAN_HOME and KESTOVAN_STATE_HOME point into
// a fresh temporary folder until the object goes, and the folder goes with it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "base/env.h"

namespace kestovan::benchhome {

struct PrivateHome {
  std::string dir;
  std::unique_ptr<base::env::ScopedOverride> env;

  explicit PrivateHome(const std::string& prefix) {
    dir = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::map<std::string, std::string> vars = base::env::Snapshot();
    vars["HOME"] = dir;
    vars["KESTOVAN_HOME"] = dir + "/.kestovan";
    vars["KESTOVAN_STATE_HOME"] = dir + "/state";
    env = std::make_unique<base::env::ScopedOverride>(vars);
  }
  ~PrivateHome() {
    env.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
};

}  // namespace kestovan::benchhome
