// "mcp browse" and "mcp install" of the built program against a registry fake on 127.0.0.1
// (KESTOVAN_MCP_REGISTRY_URL): the reference MCP server listed as an npm package, installed with
// --yes after its readiness probe, and found in the user configuration afterwards. The npm
// launcher is a stand-in on PATH that starts the pinned reference server, so nothing is fetched.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/env.h"
#include "cli_harness.h"
#include "mcpregistry/registry_fake_testing.h"

namespace kestovan::clitest {
namespace {

class MCPRegistryE2ETest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_FALSE(registry_.Err());
    registry_.Add(
        mcpregistry::testing::NPMServer("io.github.modelcontextprotocol/Everything", "2026.8.31",
                                        "@modelcontextprotocol/server-everything", "Everything"));
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The reference server is a node script; node from wherever this machine keeps it.
    const std::optional<std::string> node = base::env::LookPath("node");
    ASSERT_TRUE(node) << "node is not on PATH";
    fs::create_symlink(*node, bin / "node");
    std::ofstream(bin / "npx") << "#!/bin/sh\nexec '" << KESTOVAN_NPM_BIN
                               << "/mcp-server-everything' stdio\n";
    fs::permissions(bin / "npx", fs::perms::owner_all);
    opts_.env = {{"KESTOVAN_MCP_REGISTRY_URL", registry_.URL()},
                 {"PATH", bin.string() + ":/usr/bin:/bin"}};
  }

  mcpregistry::testing::RegistryFake registry_;
  CliOptions opts_;
};

TEST_F(MCPRegistryE2ETest, BrowseAndInstallTheReferenceServer) {
  const CliResult listed = Cli({"mcp", "search", "everything"}, opts_);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "io.github.modelcontextprotocol/Everything\t2026.8.31\tstdio\tEverything\n");

  const CliResult installed =
      Cli({"mcp", "install", "io.github.modelcontextprotocol/everything", "--yes"}, opts_);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_TRUE(installed.out.starts_with(
      "installed MCP Registry server \"io.github.modelcontextprotocol/Everything\" as "
      "\"everything\" — ready with "))
      << installed.out;
  EXPECT_TRUE(installed.out.ends_with(" tools\n")) << installed.out;
  EXPECT_EQ(installed.out.find("ready with 0 tools"), std::string::npos) << installed.out;

  const std::string config = FileText(fs::path(home()) / "config.toml");
  EXPECT_NE(config.find("= \"everything\"\n"), std::string::npos) << config;
  EXPECT_NE(config.find("@modelcontextprotocol/server-everything@2026.8.31"), std::string::npos)
      << config;
  EXPECT_TRUE(registry_.BadQueries().empty());

  // The cache file lies in the program's cache folder.
  EXPECT_TRUE(fs::exists(fs::path(home()) / "cache/mcp-registry-v0.1.json"));

  // Installed once: the name is taken now.
  const CliResult again =
      Cli({"mcp", "install", "io.github.modelcontextprotocol/Everything", "--yes"}, opts_);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("choose another name with --as"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace kestovan::clitest
