// What the controller's tests against the reference MCP server share: a private environment under
// a test folder (configuration home, state, caches and the user's home), no login-shell PATH probe,
// and the reference server's program (@modelcontextprotocol/server-everything, pinned in
// third_party/npm and installed by scripts/setup).
#pragma once

#include <filesystem>
#include <string>

#include "base/env.h"
#include "config/load_testenv.h"
#include "mcp/interop_testing.h"
#include "mcp/shell_path.h"

namespace kestovan::control::mcp_testing {

struct Environment {
  explicit Environment(const std::string& root)
      : home(root + "/home"),
        env([&root] {
          for (const auto* sub : {"home", "state", "cache", "user"}) {
            std::filesystem::create_directories(root + "/" + sub);
          }
          auto vars = base::env::Snapshot();
          vars["KESTOVAN_HOME"] = root + "/home";
          vars["KESTOVAN_STATE_HOME"] = root + "/state";
          vars["KESTOVAN_CACHE_HOME"] = root + "/cache";
          vars["HOME"] = root + "/user";
          return vars;
        }()),
        user(root + "/user") {}

  // The command is found on the test's own PATH, never through the machine's login shell profile.
  mcp::ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  const std::string home;  // KESTOVAN_HOME
  base::env::ScopedOverride env;
  config::testenv::FakeUser user;
};

inline std::string EverythingProgram() { return mcp::interop_testing::EverythingProgram(); }

}  // namespace kestovan::control::mcp_testing
