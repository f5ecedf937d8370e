// MCP calls through the pipeline against the reference server
// @modelcontextprotocol/server-everything (pinned in third_party/npm, installed by scripts/setup),
// connected through the stdio MCP host: alias names, ambiguous aliases, authorised servers (no
// asking, deny rules still apply) and unauthorised ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/pipeline.h"
#include "base/env.h"
#include "mcp/host.h"
#include "mcp/lookup.h"
#include "mcp/shell_path.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::HasSubstr;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

std::string mcpCallsBinDir() {
  const std::filesystem::path repo =
      std::filesystem::path(KESTOVAN_FIXTURES).parent_path().parent_path();
  return (repo / "third_party" / "npm" / "node_modules" / ".bin").string();
}

// Fails the test when asked: authorised MCP tools never reach the approver.
class refusingMCPApprover final : public permission::Approver {
 public:
  base::Result<permission::Approval> Approve(const base::Context&, std::string_view tool,
                                             std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    asked.emplace_back(tool);
    return permission::Approval{false, false};
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

class MCPCallsTest : public AgentFixture {
 protected:
  // Connects the reference server through the host; its tools go into the agent's registry.
  std::vector<tool::ToolPtr> Connect(bool authorized) {
    const std::string program = mcpCallsBinDir() + "/mcp-server-everything";
    if (!mcp::isExecutableFile(program)) {
      ADD_FAILURE() << program << " is missing: run scripts/setup";
      return {};
    }
    std::filesystem::create_directories(dir / "npm-cache");
    std::filesystem::create_directories(dir / "work");
    mcp::Spec spec;
    spec.Name = "everything";
    spec.Command = "mcp-server-everything";
    spec.Args = {"stdio"};
    spec.Env = {{"PATH", mcpCallsBinDir() + ":" + base::env::Get("PATH")},
                {"npm_config_cache", dir / "npm-cache"}};
    spec.Dir = dir / "work";
    spec.WorkspaceRoot = dir.path();
    spec.StartupTimeout = std::chrono::seconds(120);
    spec.CallTimeout = std::chrono::seconds(120);
    spec.Authorized = authorized;
    auto added = host->Add(base::Background(), spec);
    if (!added) {
      ADD_FAILURE() << added.error().Message();
      return {};
    }
    for (const auto& t : *added) tools->Add(t);
    return *added;
  }
  event::Tool Result(std::string_view id) const {
    for (const auto& e : sink->Of(event::Kind::ToolResult)) {
      if (e.Tool.ID == id) return e.Tool;
    }
    ADD_FAILURE() << "no result for " << id;
    return {};
  }
  ~MCPCallsTest() override { host->Close(); }

  mcp::ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir{"kestovan-agent-mcp-"};
  std::shared_ptr<mcp::Host> host = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
};

TEST_F(MCPCallsTest, AuthorizedServerAliasesAmbiguityAndDenyRules) {
  const auto listed = Connect(true);
  ASSERT_FALSE(listed.empty());
  // A second server's tool with the same raw name makes the bare name ambiguous.
  tools->Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__other__echo", "other", "echo"));
  auto approver = std::make_shared<refusingMCPApprover>();
  auto perm = permission::NewGate(
      permission::New("ask", {}, {"mcp__everything__echo"}, {"mcp__everything__get-sum"}),
      approver);
  Options opts;
  opts.Gate = PermissionGate(perm);
  auto a = MakeAgent(opts);
  Enqueue(ChatToolCalls({{"alias", "everything/echo", R"({"message":"hi there"})"},
                         {"amb", "echo", R"({"message":"x"})"},
                         {"deny", "mcp__everything__get-sum", R"({"a":1,"b":2})"},
                         {"img", "mcp__everything__get-tiny-image", "{}"}}));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  // The alias runs the server's tool, unasked although an ask rule names it.
  const event::Tool alias = Result("alias");
  EXPECT_EQ(alias.Err, "");
  EXPECT_THAT(alias.Output, HasSubstr("hi there"));
  std::lock_guard lock(approver->mu);
  EXPECT_TRUE(approver->asked.empty());

  EXPECT_EQ(Result("amb").Output,
            "error: ambiguous MCP tool reference \"echo\"; use one of: mcp__everything__echo, "
            "mcp__other__echo");
  EXPECT_FALSE(Result("amb").Output.empty());

  EXPECT_EQ(Result("deny").Output, mcpDenyListOutcome().output);
  EXPECT_EQ(Result("deny").Err, "blocked by permission policy");

  // An image-capable tool's images reach the tool message.
  EXPECT_EQ(Result("img").Err, "");
  bool image_kept = false;
  for (const auto& m : sess->Snapshot()) {
    if (m.Role == "tool" && m.ToolCallID == "img") image_kept = !m.Images.empty();
  }
  EXPECT_TRUE(image_kept);

  // The alias call is recorded under the name it was called by and under the server's tool.
  bool alias_receipt = false, canonical_receipt = false;
  for (const auto& r : a->Evidence()->Snapshot()) {
    if (r->ToolName == "everything/echo") alias_receipt = true;
    if (r->ToolName == "mcp__everything__echo") canonical_receipt = r->Success;
  }
  EXPECT_TRUE(alias_receipt);
  EXPECT_TRUE(canonical_receipt);
}

TEST_F(MCPCallsTest, UnauthorizedServerIsRefused) {
  const auto listed = Connect(false);
  ASSERT_FALSE(listed.empty());
  auto echo = tools->Get("mcp__everything__echo");
  ASSERT_TRUE(echo);
  auto a = MakeAgent();
  Enqueue(ChatToolCalls({{"e", "mcp__everything__echo", R"({"message":"x"})"}}));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "go"));
  EXPECT_EQ(Result("e").Output, kMCPUnauthorizedOutput);
  EXPECT_EQ(Result("e").Err, kMCPUnauthorizedErr);

  // In plan mode the server's tools are refused before any permission question.
  a->SetPlanMode(true);
  Enqueue(ChatToolCalls({{"p", "mcp__everything__echo", R"({"message":"x"})"}}));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "go"));
  EXPECT_EQ(Result("p").Output, mcpPlanModeOutcome(echo->ReadOnly(), echo->Name()).output);
  EXPECT_EQ(Result("p").Err, "blocked: MCP target is unavailable during planning");
}

}  // namespace
}  // namespace kestovan::agent
