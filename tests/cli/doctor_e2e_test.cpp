// `kestovan-cli doctor` as a user runs it: the report of a private home in both forms, with the
// secrets planted in that home kept out of both, and its exit codes.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "cli_harness.h"

namespace kestovan::clitest {
namespace {

class DoctorE2ETest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::ofstream(home() + "/config.toml") << R"x(default_model = "acme"
[[providers]]
name = "acme"
kind = "openai"
base_url = "https://ops:e2e-pass-4471@models.acme.test:9443/v1?api_key=e2e-query-8812"
model = "acme-1"
api_key_env = "ACME_API_KEY"
[[plugins]]
name = "remote"
type = "http"
url = "https://ops:e2e-mcp-pass-1212@mcp.acme.test/mcp?token=e2e-mcp-query-3434"
headers = { Authorization = "Bearer e2e-header-secret-5656" }
)x";
    std::ofstream(home() + "/.env") << "ACME_API_KEY=sk-e2e-planted-secret-7878\n";
  }

  void ExpectNoSecret(const CliResult& r) {
    for (const char* secret :
         {"e2e-pass-4471", "e2e-query-8812", "e2e-mcp-pass-1212", "e2e-mcp-query-3434",
          "e2e-header-secret-5656", "sk-e2e-planted-secret-7878"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(DoctorE2ETest, TextReport) {
  const CliResult r = Cli({"doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {"kestovan v1.19.3 doctor\n  system       linux/", "\n  cwd          ",
                              "\n  model        acme\n",
                              "\nproviders\n  acme             openai   "
                              "models.acme.test:9443    key:present default\n",
                              "\nplugins\n  remote           http     mcp.acme.test\n",
                              "\nsandbox\n  bash         enforce", "\npermissions\n"}));
  ExpectNoSecret(r);
}

TEST_F(DoctorE2ETest, JsonReport) {
  const CliResult r = Cli({"doctor", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto j = base::ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["version"], "v1.19.3");
  EXPECT_EQ((*j)["os"], "linux");
  EXPECT_EQ((*j)["config"]["user_path"], home() + "/config.toml");
  EXPECT_EQ((*j)["providers"][0]["base_url_host"], "models.acme.test:9443");
  EXPECT_EQ((*j)["providers"][0]["key_present"], true);
  EXPECT_EQ((*j)["plugins"][0]["target"], "mcp.acme.test");
  EXPECT_TRUE((*j)["sandbox"]["available"].is_boolean());
  ExpectNoSecret(r);
}

TEST_F(DoctorE2ETest, ExitCodes) {
  CliResult r = Cli({"doctor", "--verbose"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(InOrder(r.err, {"flag provided but not defined: -verbose", "Usage of doctor:"}));

  // A closed standard output is a write failure, not a death by SIGPIPE.
  for (const char* form : {"--json", "--json=false"}) {
    r = Cli({"doctor", form}, CliOptions{.out = CliStdout::ClosedPipe});
    EXPECT_EQ(r.signal, 0) << form;
    EXPECT_EQ(r.exit_code, 1) << form;
    EXPECT_EQ(r.err, "error: write doctor report: Broken pipe\n") << form;
  }
}

}  // namespace
}  // namespace kestovan::clitest
