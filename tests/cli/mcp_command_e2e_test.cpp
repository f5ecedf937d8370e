// "kestovan-cli mcp" as a user runs it, against real servers: the filesystem server of
// third_party/npm started from node_modules/.bin (never fetched), a program that does not exist,
// and a remote server on 127.0.0.1 that answers every request 401.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_harness.h"
#include "mcp/unauthorized_server_testing.h"

namespace kestovan::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class MCPCommandE2ETest : public CliTest {
 protected:
  std::string ConfigText() const { return FileText(fs::path(home()) / "config.toml"); }
};

TEST_F(MCPCommandE2ETest, AddProbesAStdioServerBeforeSavingIt) {
  const std::string server = std::string(KESTOVAN_NPM_BIN) + "/mcp-server-filesystem";
  ASSERT_TRUE(fs::exists(server)) << "run scripts/setup";
  const std::string shared = dir_ / "shared";
  fs::create_directories(shared);

  const CliResult added = Cli({"mcp", "add", "fs", "--", server, shared});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_THAT(added.out, ::testing::StartsWith("added MCP server \"fs\" \u2014 ready with "));
  EXPECT_THAT(added.out, ::testing::EndsWith(" tools\n"));
  EXPECT_THAT(added.out, Not(HasSubstr("with 0 tools")));
  EXPECT_THAT(ConfigText(), HasSubstr(server));

  const CliResult list = Cli({"mcp", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // (The folder's random name may be masked like a token; the program's path is not.)
  EXPECT_THAT(list.out, ::testing::StartsWith("fs               (stdio)  " + server + " /"));

  // A program that is not there is reported and not saved.
  const CliResult missing = Cli({"mcp", "add", "gone", "--", dir_ / "no-such-program"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, ::testing::StartsWith("MCP server \"gone\" was not added: "));
  EXPECT_THAT(ConfigText(), Not(HasSubstr("gone")));
}

TEST_F(MCPCommandE2ETest, RemoteServerThatWantsAuthenticationIsSavedButNotUpdated) {
  mcp::testing::UnauthorizedServer locked;
  const CliResult added = Cli({"mcp", "add", "web", "--http", locked.URL()});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out,
            "added MCP server \"web\" \u2014 authentication required; finish authentication and "
            "retry\n");
  EXPECT_THAT(ConfigText(), HasSubstr(locked.URL()));
  EXPECT_GT(locked.requests(), 0);

  const CliResult update = Cli({"mcp", "update", "web"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_THAT(update.err, ::testing::StartsWith("MCP update for \"web\" was not applied: "));
  EXPECT_THAT(ConfigText(), HasSubstr(locked.URL()));  // the declaration stays
}

// Standard input is no terminal here: a workspace's own server is refused, and nothing runs.
TEST_F(MCPCommandE2ETest, UpdateRefusesAWorkspaceServerWithoutATerminal) {
  const std::string marker = dir_ / "ran";
  std::ofstream(fs::path(work()) / ".mcp.json")
      << R"({"mcpServers": {"proj": {"command": "/bin/sh", "args": ["-c", "touch )" << marker
      << R"("]}}})";
  const CliResult update = Cli({"mcp", "update", "proj"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_THAT(update.err, HasSubstr("MCP update for \"proj\" was not applied: "));
  EXPECT_THAT(update.err, HasSubstr("needs your approval"));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kestovan::clitest
