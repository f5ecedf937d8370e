// "subagent run" and "subagent try" of the built program against the scripted model vendor: a
// project profile runs with its own system prompt and only the final answer reaches standard
// output; "try" runs it without the writing tools.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "testsupport/text.h"

namespace kestovan::clitest {
namespace {

using nlohmann::json;

constexpr std::string_view kSubagentE2EScript = R"({"/v1/chat/completions": [
  {"chat": [{"text": "Final answer."}, {"finish": "stop", "usage": {"prompt": 20, "completion": 3}},
            {"done": true}]},
  {"chat": [{"text": "Looked only."}, {"finish": "stop", "usage": {"prompt": 20, "completion": 3}},
            {"done": true}]}]})";

// The names of the tools a recorded request offered.
std::vector<std::string> subagentE2ETools(const std::string& line) {
  std::vector<std::string> names;
  const json body = json::parse(json::parse(line)["body"].get<std::string>());
  if (!body.contains("tools")) return names;
  for (const json& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
  return names;
}

class SubagentE2ETest : public VendorTest {};

TEST_F(SubagentE2ETest, RunAndTryPrintOnlyTheFinalAnswer) {
  StartVendor(kSubagentE2EScript);
  testsupport::WriteFile(fs::path(work()) / ".kestovan" / "skills" / "helper" / "SKILL.md",
                         "---\nname: helper\ndescription: Helps\ninvocation: manual\n"
                         "runAs: subagent\n---\n\nYou are the helper profile.\n");

  const CliResult run = Cli({"subagent", "run", "helper", "summarise", "the", "project"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Final answer.\n");

  const CliResult tried = Cli({"subagent", "TRY", "helper"}, {.input = "look around\n"});
  ASSERT_EQ(tried.exit_code, 0) << tried.err;
  EXPECT_EQ(tried.out, "Looked only.\n");

  const std::vector<std::string> requests = vendor_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(InOrder(requests[0], {"You are the helper profile.", "summarise the project"}));
  EXPECT_TRUE(InOrder(requests[1], {"You are the helper profile.", "look around"}));
  const std::vector<std::string> run_tools = subagentE2ETools(requests[0]);
  const std::vector<std::string> try_tools = subagentE2ETools(requests[1]);
  EXPECT_NE(std::find(run_tools.begin(), run_tools.end(), "write_file"), run_tools.end());
  EXPECT_EQ(std::find(try_tools.begin(), try_tools.end(), "write_file"), try_tools.end());
  EXPECT_NE(std::find(try_tools.begin(), try_tools.end(), "read_file"), try_tools.end());

  // An unknown profile fails after the build, with nothing on standard output.
  const CliResult unknown = Cli({"subagent", "run", "ghost", "task"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("subagent run: unknown or disabled subagent profile \"ghost\""),
            std::string::npos)
      << unknown.err;
}

}  // namespace
}  // namespace kestovan::clitest
