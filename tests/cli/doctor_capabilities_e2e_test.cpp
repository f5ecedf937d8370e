// `kestovan-cli doctor capabilities` as a user runs it: a private home that declares the reference
// MCP server and a workspace that declares a server of its own, without and with the live probe.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "cli_harness.h"

namespace kestovan::clitest {
namespace {

class DoctorCapabilitiesE2ETest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::ofstream(home() + "/config.toml")
        << "[[plugins]]\nname = \"everything\"\ntype = \"stdio\"\ncommand = \"" KESTOVAN_NPM_BIN
           "/mcp-server-everything\"\n";
    // The workspace's own server: never started without the user's launch grant.
    std::ofstream(work() + "/kestovan.toml")
        << "[[plugins]]\nname = \"proj\"\ntype = \"stdio\"\ncommand = \"sh\"\n"
           "args = [\"-c\", \"touch started; while read -r _; do :; done\"]\n";
  }

  const nlohmann::ordered_json* Server(const nlohmann::ordered_json& report,
                                       const std::string& name) {
    for (const auto& s : report["mcp"]["servers"]) {
      if (s["name"] == name) return &s;
    }
    return nullptr;
  }
};

TEST_F(DoctorCapabilitiesE2ETest, DeclarationsOnly) {
  const CliResult r = Cli({"doctor", "capabilities"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {"kestovan doctor capabilities\nroot: <workspace>  live: false  "
                              "schema: 1\n",
                              "\nMCP (2)\n  - everything transport=stdio intent=automatic "
                              "source=user_config effective=true\n",
                              "  - proj transport=stdio intent=automatic source=project_config "
                              "effective=true\n"}));
  EXPECT_FALSE(r.out.ends_with("\n\n"));
}

TEST_F(DoctorCapabilitiesE2ETest, LiveProbe) {
  const CliResult r = Cli({"doctor", "capabilities", "--live", "--json", "--timeout", "30s"});
  // The workspace's server is reported failed, an error finding.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err,
            "warning: --live will start third-party MCP servers in a separate process.\n"
            "They may access the network and receive configured environment variables and "
            "headers.\n"
            "Tools are not registered into the agent registry. Startup stats/schema cache writes "
            "are disabled.\n"
            "Host is always closed after the probe.\n");
  auto j = base::ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["live"], true);
  const auto* everything = Server(*j, "everything");
  ASSERT_TRUE(everything) << r.out;
  EXPECT_EQ((*everything)["runtime_status"], "probed");
  EXPECT_GT((*everything)["tool_count"].get<int>(), 0);
  const auto* proj = Server(*j, "proj");
  ASSERT_TRUE(proj) << r.out;
  EXPECT_EQ((*proj)["runtime_status"], "failed");
  EXPECT_EQ((*proj)["error"],
            "project-provided MCP server \"proj\" is blocked before process or network startup "
            "until the user authorizes it");
  EXPECT_FALSE(std::filesystem::exists(work() + "/started"));
  // No start-up statistics and no schema cache (both kept in an "mcp" folder of the cache).
  const std::filesystem::path all = std::filesystem::path(home()).parent_path();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(all)) {
    EXPECT_NE(entry.path().filename(), "mcp") << entry.path();
  }
}

}  // namespace
}  // namespace kestovan::clitest
