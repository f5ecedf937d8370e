// The read-only and planner execution boundaries (a table over direct and proxy-resolved calls,
// and whole turns of read-only and planner agents with real tools), and the plan-transition test
// of "todo_write" calls.
#include "agent/boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/agent_testing.h"
#include "base/json.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using testvendor::ChatText;
using testvendor::ChatToolCalls;

// A tool with every ability the boundary consults; blank server means not an MCP tool.
struct boundaryToolSpec {
  // The defaults describe a harmless reader outside MCP that the boundary lets through, so each
  // case sets only the fields that make it differ.
  bool read_only = true;
  std::string server;
  bool authorized = false;
  bool destructive = false;
  bool host_mutation = false;
  std::string own_reason;
};

// Because the fake implements all these interfaces, the boundary's casts to them succeed for every
// instance. A missing ability is expressed by value instead: a blank server name, a false hint or
// a blank reason.
class boundaryFakeTool final : public tool::testing::FakeTool,
                               public tool::MCPMetadata,
                               public tool::MCPServerAuthorization,
                               public tool::MCPAnnotations,
                               public tool::ReadOnlyExecutionHostMutationHint,
                               public tool::ReadOnlyExecutionBlockReasoner {
 public:
  boundaryFakeTool(std::string name, boundaryToolSpec spec)
      : FakeTool(std::move(name), spec.read_only), spec_(std::move(spec)) {}
  // Goes blank together with the server name, so that a spec without a server offers no MCP
  // identity at all.
  std::string MCPRawToolName() const override { return spec_.server.empty() ? "" : "raw"; }
  std::string MCPServerName() const override { return spec_.server; }
  bool MCPServerAuthorized() const override { return spec_.authorized; }
  bool MCPDestructiveHint() const override { return spec_.destructive; }
  bool ReadOnlyExecutionHostMutation() const override { return spec_.host_mutation; }
  std::string ReadOnlyExecutionBlockReason() const override { return spec_.own_reason; }

 private:
  boundaryToolSpec spec_;
};

// Reaches the planner's connect branch through mcpLifecycleConnect. It is always read-only and has
// no server metadata, so authorization is the only thing that varies between its two cases.
class boundaryConnectTool final : public tool::testing::FakeTool, public mcpLifecycleConnect {
 public:
  boundaryConnectTool(std::string name, bool authorized)
      : FakeTool(std::move(name), true), authorized_(authorized) {}
  // Reports success without connecting to anything; the table asks only for the boundary's
  // decision and doesn't run the tool.
  base::Error MCPLifecycleConnect(const base::Context&) override { return {}; }
  bool MCPServerAuthorized() const override { return authorized_; }

 private:
  bool authorized_;
};

std::shared_ptr<tool::Tool> boundaryTool(std::string name, boundaryToolSpec spec) {
  return std::make_shared<boundaryFakeTool>(std::move(name), std::move(spec));
}

// The common start of the ordinary refusals. Cases list only the reason that follows, and the
// check joins the two for an exact comparison.
constexpr std::string_view kCannot = "blocked: read-only agent cannot ";

// Runs each case straight through readOnlyExecutionBlock, without an agent. Direct calls give a
// tool and no resolution; proxy cases give a resolution and a null tool, which shows that the tool
// argument plays no part once a call is resolved.
TEST(ReadOnlyBoundaryTest, Calls) {
  // All these tools share the name "mcp__docs__op" and the server "docs", so differences in the
  // outcome come from the four flags alone. Host mutation is off unless a case asks for it.
  const auto mcp = [](bool read_only, bool authorized, bool destructive, bool host = false) {
    return boundaryTool("mcp__docs__op", {.read_only = read_only,
                                          .server = "docs",
                                          .authorized = authorized,
                                          .destructive = destructive,
                                          .host_mutation = host});
  };
  // Copies the target's name into the resolution, or leaves it blank without a target. The
  // remaining fields keep their defaults until a case below sets them.
  const auto resolved = [](std::string action, tool::ToolPtr target, bool read_only) {
    tool::ResolvedCall r;
    r.ProxyAction = std::move(action);
    r.Target = std::move(target);
    r.TargetName = r.Target ? r.Target->Name() : "";
    r.ReadOnly = read_only;
    return r;
  };
  tool::ResolvedCall inspect = resolved("inspect", nullptr, true);
  // Together with the read-only flag and the missing target this makes a well-formed inspection.
  inspect.SkipExecute = true;
  tool::ResolvedCall inspect_running = inspect;
  // The same inspection with a target added. The tool itself would be allowed, so the refusal
  // comes from the shape of the resolution.
  inspect_running.Target = mcp(true, true, false);
  // A server call the host has already finished. The table uses it twice: it passes for a planner
  // and is refused as unresolved for any other read-only agent.
  tool::ResolvedCall host_done = resolved("call", nullptr, true);
  host_done.SkipExecute = host_done.HostCompleted = true;
  host_done.CapabilityID = "mcp-server:docs";
  tool::ResolvedCall destructive_by_id = resolved("call", mcp(false, true, true), false);
  // With no target name the refusal must fall back on the capability identifier, so the case
  // expects "mcp-tool:docs/op" in the text instead of "mcp__docs__op".
  destructive_by_id.TargetName.clear();
  destructive_by_id.CapabilityID = "mcp-tool:docs/op";

  struct boundaryCase {
    std::string name;
    bool planner;
    tool::ToolPtr tool;
    std::optional<tool::ResolvedCall> resolved;
    std::string want;  // "" allowed; else the refusal text (reason after kCannot, or whole)
  };
  // The braces take the capability's name. Only this first sentence of the refusal is compared;
  // the advice after it is free to change.
  const std::string reserved =
      "blocked: MCP capability {} is destructive and is reserved for the Executor.";
  const boundaryCase cases[] = {
      {"state-changing tool",
       false,
       boundaryTool("write_file", {.read_only = false}),
       {},
       "execute a state-changing tool"},
      {"own reason",
       false,
       boundaryTool("bash", {.read_only = false, .own_reason = "run shell commands"}),
       {},
       "run shell commands"},
      {"no tool", false, nullptr, {}, "execute a state-changing tool"},
      {"reader", false, boundaryTool("read_file", {}), {}, ""},
      {"unauthorized MCP reader",
       false,
       mcp(true, false, false),
       {},
       "execute a reader from an unauthorized MCP server"},
      {"authorized MCP reader that starts its server", false, mcp(true, true, false, true), {}, ""},
      {"destructive reader",
       false,
       mcp(true, true, true),
       {},
       "execute a destructive MCP capability"},
      {"host mutation",
       false,
       boundaryTool("serve", {.host_mutation = true}),
       {},
       "start or mutate a host capability"},
      {"planner: destructive MCP", true, mcp(false, true, true), {}, "mcp__docs__op"},
      {"planner: MCP writer", true, mcp(false, true, false), {}, ""},
      {"planner: unauthorized MCP",
       true,
       mcp(false, false, false),
       {},
       "execute an MCP capability from an unauthorized server"},
      {"planner: plain writer",
       true,
       boundaryTool("write_file", {.read_only = false}),
       {},
       "execute a state-changing tool"},
      // Proxy resolutions.
      {"decline", true, nullptr, resolved("decline", nullptr, true),
       "decline a capability decision"},
      {"inspection", false, nullptr, inspect, ""},
      {"inspection that would run", false, nullptr, inspect_running,
       "execute a malformed dynamic inspection"},
      {"planner: connect of unauthorized server", true, nullptr,
       resolved("call", std::make_shared<boundaryConnectTool>("mcp_connect__x", false), true),
       "start an unauthorized MCP server"},
      {"planner: connect of authorized server", true, nullptr,
       resolved("call", std::make_shared<boundaryConnectTool>("mcp_connect__x", true), true), ""},
      {"planner: destructive target named by capability", true, nullptr, destructive_by_id,
       "mcp-tool:docs/op"},
      {"dynamic reader of unauthorized server", false, nullptr,
       resolved("call", mcp(true, false, false), true),
       "execute a dynamic reader from an unauthorized MCP server"},
      {"dynamic writer", false, nullptr,
       resolved("call", boundaryTool("write_file", {.read_only = false}), false),
       "execute a state-changing dynamic capability"},
      {"planner: host-completed server call", true, nullptr, host_done, ""},
      {"host-completed call outside a planner", false, nullptr, host_done,
       "execute an unresolved dynamic capability"},
      {"unknown action", true, nullptr, resolved("frobnicate", nullptr, true),
       "execute an unknown dynamic capability action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer, not an empty resolution, is what marks a direct call, so the optional is
    // turned into a pointer only when it holds a value.
    auto got = readOnlyExecutionBlock(c.planner, c.tool.get(), c.resolved ? &*c.resolved : nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << got->output;
      continue;
    }
    // The lines below dereference the result, so an unexpected approval has to end the test here.
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->blocked);
    // An expected text starting with "mcp" is a capability name and selects the Executor refusal.
    // No ordinary reason in the table starts that way; a new one that did would be checked against
    // the wrong error string.
    if (c.want.starts_with("mcp")) {
      EXPECT_EQ(got->errMsg, kExecutorReservedErr);
      EXPECT_THAT(got->output, ::testing::StartsWith(fmt::format(fmt::runtime(reserved), c.want)));
    } else {
      EXPECT_EQ(got->errMsg, kReadOnlyBoundaryErr);
      EXPECT_EQ(got->output, std::string(kCannot) + c.want);
    }
  }
}

// Space around the identifier and around the name is dropped. A name of spaces only counts as
// missing, and an identifier with the "mcp-tool:" prefix is not a server's.
TEST(ReadOnlyBoundaryTest, ServerCapabilityIDs) {
  EXPECT_EQ(parseMCPServerCapabilityID("mcp-server:docs"), "docs");
  EXPECT_EQ(parseMCPServerCapabilityID(" mcp-server: docs "), "docs");
  EXPECT_FALSE(parseMCPServerCapabilityID("mcp-server:  "));
  EXPECT_FALSE(parseMCPServerCapabilityID("mcp-tool:docs/search"));
}

// Gives both turn tests real file tools working in a temporary directory. The directory is a
// member, so it exists before the constructor body asks for its path.
class BoundaryTurnTest : public AgentFixture {
 protected:
  BoundaryTurnTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"write_file", "read_file"})) tools->Add(t);
  }
  testsupport::TempDir dir{"kestovan-boundary-"};
};

// Sends real turns through the agent to show that its options reach the boundary and that a
// refused call leaves nothing on disk.
TEST_F(BoundaryTurnTest, ReadOnlyAndPlannerAgentsCannotMutate) {
  const std::string path = (std::filesystem::path(dir.path()) / "plan.md").string();
  // Authorized but destructive, so the planner gets the Executor refusal and not the one about an
  // unauthorized server.
  tools->Add(
      boundaryTool("mcp__db__drop",
                   {.read_only = false, .server = "db", .authorized = true, .destructive = true}));
  // Declared as not read-only, yet neither destructive nor unauthorized: allowed with the planner
  // option and refused without it.
  tools->Add(
      boundaryTool("mcp__db__query", {.read_only = false, .server = "db", .authorized = true}));
  // One reply carries four calls, whose outcomes are compared by position below: a file write, a
  // read, a destructive MCP call and a plain MCP writer.
  Enqueue(ChatToolCalls({{"w", "write_file", base::CompactJson({{"path", path}, {"content", "x"}})},
                         {"r", "read_file", base::CompactJson({{"path", dir.path()}})},
                         {"d", "mcp__db__drop", "{}"},
                         {"q", "mcp__db__query", "{}"}}));
  Enqueue(ChatText("planned"));
  Options opts;
  opts.ReadOnlyExecution = true;
  opts.PlannerMCPExecution = true;
  auto a = MakeAgent(opts);
  ASSERT_FALSE(a->Run(base::Background(), "plan it"));

  std::vector<std::string> errs;
  for (const auto& e : sink->Of(event::Kind::ToolResult)) errs.push_back(e.Tool.Err);
  // One result is expected per call, refused ones included; the indexes below depend on it.
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0], kReadOnlyBoundaryErr);
  EXPECT_NE(errs[1], kReadOnlyBoundaryErr);  // reading is fine
  EXPECT_EQ(errs[2], kExecutorReservedErr);
  EXPECT_EQ(errs[3], "");
  // The error string alone would not prove that the write was stopped before it took effect.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Without the planner side the MCP writer is refused too.
  Options ro;
  // The planner option keeps its default, so the MCP query that ran above now falls under the rule
  // for state-changing tools.
  ro.ReadOnlyExecution = true;
  auto sub = MakeAgent(ro);
  Enqueue(ChatToolCalls({{"q2", "mcp__db__query", "{}"}}));
  Enqueue(ChatText("looked"));
  ASSERT_FALSE(sub->Run(base::Background(), "look"));
  EXPECT_EQ(sink->Of(event::Kind::ToolResult).back().Tool.Err, kReadOnlyBoundaryErr);
}

// ---- Plan transitions --------------------------------------------------------------------------

std::string boundaryTodos(std::vector<evidence::TodoItem> todos) {
  base::Json list = base::Json::array();
  for (const auto& t : todos) list.push_back(evidence::ToJson(t));
  return base::CompactJson({{"todos", list}});
}

TEST(PlanTransitionTest, RewritesOfAnUnfinishedPlan) {
  // The first step is completed and must keep its place; the other two are unfinished, which makes
  // a rewrite of this plan eligible as a transition.
  const std::vector<evidence::TodoItem> current = {
      {.Content = "Read the code", .Status = "completed"},
      {.Content = "Fix the bug", .Status = "in_progress"},
      {.Content = "Run the tests", .Status = "pending"}};
  auto with = [&](std::vector<evidence::TodoItem> next, bool plan_mode = false,
                  const std::vector<evidence::TodoItem>* cur = nullptr) {
    return recoveryPlanTransition("todo_write", boundaryTodos(std::move(next)), plan_mode,
                                  cur ? *cur : current);
  };

  // Statuses and spacing only: not a transition.
  EXPECT_FALSE(with({{.Content = "Read the code", .Status = "completed"},
                     {.Content = "Fix  the bug", .Status = "completed"},
                     {.Content = "Run the tests", .Status = "in_progress"}})
                   .transition);
  // A new step: a transition with both review texts.
  const auto added = with({{.Content = "Read the code", .Status = "completed"},
                           {.Content = "Fix the bug", .Status = "in_progress"},
                           {.Content = "Update the docs", .Status = "pending"},
                           {.Content = "Run the tests", .Status = "pending"}});
  // The new step sits third and pushes "Run the tests" from 3 to 4, while the completed step stays
  // first.
  EXPECT_TRUE(added.transition);
  EXPECT_EQ(added.before,
            "1. Read the code [completed]\n2. Fix the bug [in_progress]\n"
            "3. Run the tests [pending]");
  EXPECT_EQ(added.after,
            "1. Read the code [completed]\n2. Fix the bug [in_progress]\n"
            "3. Update the docs [pending]\n4. Run the tests [pending]");
  // A completed step moved: not a transition.
  EXPECT_FALSE(with({{.Content = "Fix the bug", .Status = "in_progress"},
                     {.Content = "Read the code", .Status = "completed"},
                     {.Content = "Run the tests", .Status = "pending"},
                     {.Content = "Ship", .Status = "pending"}})
                   .transition);
  // Plan mode, a finished plan, another tool, an empty list: never.
  const std::vector<evidence::TodoItem> next = {{.Content = "Other", .Status = "pending"}};
  EXPECT_FALSE(with(next, true).transition);
  // With its only item completed this plan has nothing unfinished left, so replacing it needs no
  // comparison.
  const std::vector<evidence::TodoItem> done = {{.Content = "A", .Status = "completed"}};
  EXPECT_FALSE(with(next, false, &done).transition);
  EXPECT_FALSE(recoveryPlanTransition("bash", boundaryTodos(next), false, current).transition);
  EXPECT_FALSE(with({}).transition);
}

// The recovery gate is asked about a restructuring todo_write, with both plans; the first plan
// and a status update are no transitions.
class planRecordingRecoveryGate final : public RecoveryGate {
 public:
  base::Result<RecoveryDecision> BeforeMutation(const base::Context&,
                                                const RecoveryProposal& p) override {
    // The lock guards the list during the turn; the test takes the same mutex before it reads the
    // proposals.
    std::lock_guard lock(mu);
    proposals.push_back(p);
    // Allowing each proposal lets the turn run on to its end, so the gate only records.
    return RecoveryDecision{.Allow = true};
  }
  std::string ObserveResult(const base::Context&, const RecoveryObservation&) override {
    return "";
  }
  std::mutex mu;
  std::vector<RecoveryProposal> proposals;
};

TEST_F(BoundaryTurnTest, RecoveryGateReviewsPlanRewrites) {
  tool::builtin::Workspace ws;
  ws.WorkDir = dir.path();
  for (auto& t : ws.Tools({"todo_write"})) tools->Add(t);
  const auto todos = [](std::vector<evidence::TodoItem> items) { return boundaryTodos(items); };
  // The first list meets no earlier plan, so it must not be reported to the gate as a transition.
  Enqueue(ChatToolCalls({{"t1", "todo_write",
                          todos({{.Content = "Plan", .Status = "in_progress"},
                                 {.Content = "Build", .Status = "pending"}})}}));
  // Inserts "Test" between the two steps. Both are unfinished, so no completed position is
  // disturbed and the change counts as a rewrite.
  Enqueue(ChatToolCalls({{"t2", "todo_write",
                          todos({{.Content = "Plan", .Status = "in_progress"},
                                 {.Content = "Test", .Status = "pending"},
                                 {.Content = "Build", .Status = "pending"}})}}));
  Enqueue(ChatText("planned"));
  auto gate = std::make_shared<planRecordingRecoveryGate>();
  auto a = MakeAgent();
  a->SetRecoveryGate(gate);
  ASSERT_FALSE(a->Run(base::Background(), "plan the work"));

  std::lock_guard lock(gate->mu);
  ASSERT_EQ(gate->proposals.size(), 1u);
  EXPECT_TRUE(gate->proposals[0].PlanTransition);
  EXPECT_EQ(gate->proposals[0].PlanBefore, "1. Plan [in_progress]\n2. Build [pending]");
  EXPECT_EQ(gate->proposals[0].PlanAfter,
            "1. Plan [in_progress]\n2. Test [pending]\n3. Build [pending]");
}

// A blank status reads as pending and spaces around a status are dropped. Level 1 indents the
// second line without restarting the numbering.
TEST(PlanTransitionTest, ReviewText) {
  EXPECT_EQ(planReviewText({{.Content = "  Plan   the\twork ", .Status = ""},
                            {.Content = "Write it", .Status = " in_progress ", .Level = 1}}),
            "1. Plan the work [pending]\n  2. Write it [in_progress]");
  EXPECT_EQ(planReviewText({}), "");
}

}  // namespace
}  // namespace kestovan::agent
