// What the controller's tests against the reference MCP server share: a private environment under
// a test folder (configuration home, state, caches and the user's home), no login-shell PATH probe,
// and the reference server's program (@modelcontextprotocol/server-everything, pinned in
// third_party/npm and installed by scripts/setup).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/load_testenv.h"
#include "mcp/interop_testing.h"
#include "mcp/shell_path.h"
#include "mcp/tools.h"
#include "tool/registry.h"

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

// A declaration of the reference server; node starts slowly under the sanitizers.
inline config::PluginEntry Everything(const std::string& name) {
  config::PluginEntry e;
  e.name = name;
  e.command = EverythingProgram();
  e.args = {"stdio"};
  e.startup_timeout_seconds = 120;
  return e;
}

// The registry's tools under the server's prefix, in registration order.
inline std::vector<std::string> ToolsOf(const tool::Registry& reg, const std::string& server) {
  std::vector<std::string> out;
  for (const std::string& n : reg.Names()) {
    if (n.starts_with(mcp::ToolPrefix(server))) out.push_back(n);
  }
  return out;
}

}  // namespace kestovan::control::mcp_testing
