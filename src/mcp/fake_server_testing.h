// The scripted fake MCP server of tests/fixtures/mcp as the package's tests start it: its script,
// its log of input lines and the server settings that start it. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/shell_path.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp::mcptest {

struct FakeServer {
  // The command is found on the test's own PATH, never through the machine's login shell profile.
  ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir;
  Spec spec;

  explicit FakeServer(const base::Json& script, std::string_view dir_prefix = "kestovan-mcp-")
      : dir(dir_prefix) {
    std::ofstream(dir / "script.json") << script.dump();
    spec.Name = "fake";
    spec.Command = "python3";
    spec.Args = {std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py", dir / "script.json",
                 dir / "log.txt"};
  }

  // Every line the server read, in order.
  std::vector<std::string> Log() const {
    std::ifstream in(dir / "log.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The logged messages of one method.
  std::vector<std::string> Requests(std::string_view method) const {
    std::vector<std::string> out;
    const std::string needle = "\"method\":\"" + std::string(method) + "\"";
    for (std::string& line : Log()) {
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  std::shared_ptr<Client> Start() {
    auto c = start(base::Background(), base::Background(), spec);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }
};

}  // namespace kestovan::mcp::mcptest
