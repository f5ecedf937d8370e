#include "agent/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<tool::Registry> batchRegistry() {
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<tool::testing::FakeTool>("read_file", true));
  reg->Add(std::make_shared<tool::testing::FakeTool>("grep", true));
  reg->Add(std::make_shared<tool::testing::FakeTool>("edit_file", false));
  reg->Add(std::make_shared<tool::testing::FakeTool>("todo_write", true));
  reg->Add(std::make_shared<tool::testing::FakeTool>("use_capability", true));
  // Two servers' tools that share the alias "lookup": ambiguous, so not known.
  reg->Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__a__lookup", "a", "lookup"));
  reg->Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__b__lookup", "b", "lookup"));
  return reg;
}

std::vector<provider::ToolCall> callsNamed(const std::vector<std::string>& names) {
  std::vector<provider::ToolCall> out;
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back({.ID = "c" + std::to_string(i), .Name = names[i], .Arguments = "{}"});
  }
  return out;
}

TEST(PartitionToolCalls, ConsecutiveKnownReadersShareABatch) {
  auto reg = batchRegistry();
  struct Case {
    std::vector<std::string> names;
    std::vector<toolCallBatch> want;
  };
  const Case cases[] = {
      {{"read_file", "grep", "read_file", "edit_file", "grep"},
       {{0, 3, true}, {3, 4, false}, {4, 5, true}}},
      {{"read_file", "todo_write", "grep"}, {{0, 1, true}, {1, 2, false}, {2, 3, true}}},
      // The proxy may call itself read-only; it still runs alone.
      {{"use_capability", "use_capability"}, {{0, 1, false}, {1, 2, false}}},
      {{"lookup", "nope", "mcp__a__lookup", "grep"}, {{0, 1, false}, {1, 2, false}, {2, 4, true}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto calls = callsNamed(c.names);
    EXPECT_EQ(partitionToolCalls(reg.get(), calls), c.want) << ::testing::PrintToString(c.names);
  }
  for (const char* alone :
       {"wait", "todo_write", "bash_output", "complete_step", "use_capability"}) {
    EXPECT_FALSE(parallelisable(reg.get(), alone)) << alone;
  }
  EXPECT_FALSE(parallelisable(nullptr, "read_file"));
}

// Twenty calls through the 8-slot pool: at most 8 run at once, and 8 do.
TEST(RunParallel, AtMostEightAtOnce) {
  constexpr size_t kCalls = 20;
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0, peak = 0, started = 0;
  std::set<size_t> ran;
  const size_t next = runParallel(base::Background(), 0, kCalls, [&](size_t i) {
    std::unique_lock lock(mu);
    ++active;
    ++started;
    ran.insert(i);
    peak = std::max(peak, active);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10),
                [&] { return active >= kParallelToolSlots || started == kCalls; });
    --active;
  });
  EXPECT_EQ(next, kCalls);
  EXPECT_EQ(ran.size(), kCalls);
  EXPECT_EQ(peak, static_cast<size_t>(kParallelToolSlots));
}

// The context ends while the launcher waits for a slot: the started calls finish, nothing later
// starts, and the first unstarted index comes back.
TEST(RunParallel, CancellationStopsLaunching) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;
  std::set<size_t> ran;
  const size_t next = runParallel(ctx, 0, 12, [&](size_t i) {
    std::unique_lock lock(mu);
    ran.insert(i);
    if (++active == static_cast<size_t>(kParallelToolSlots)) cancel();  // before any slot frees
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10),
                [&] { return active >= static_cast<size_t>(kParallelToolSlots) || ctx.Done(); });
  });
  // A slot freed at the same moment may have let one more start (either may win).
  EXPECT_TRUE(next == 8 || next == 9) << next;
  std::set<size_t> want;
  for (size_t i = 0; i < next; ++i) want.insert(i);
  EXPECT_EQ(ran, want);

  EXPECT_EQ(runParallel(ctx, 3, 7, [](size_t) { ADD_FAILURE() << "ran after cancellation"; }), 3u);
}

TEST(RoundOutcomes, CancelledAndPaused) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const toolOutcome c = cancelledOutcome(ctx);
  EXPECT_EQ(c.output, "cancelled: context cancelled before execution");
  EXPECT_EQ(c.errMsg, "context canceled");
  EXPECT_FALSE(c.blocked);
  EXPECT_EQ(cancelledOutcome(base::Background()).errMsg, "context canceled");

  const toolOutcome p = pausedOutcome("episode_failures");
  EXPECT_EQ(p.output, p.errMsg);
  EXPECT_THAT(p.output, StartsWith("blocked: Auto recovery paused this turn;"));
  EXPECT_TRUE(p.blocked && p.recoveryStopTurn);
  EXPECT_EQ(p.recoveryStopReason, "episode_failures");
}

TEST(ParseOutcomes, Texts) {
  const std::vector<std::string> cands = {"mcp__a__lookup", "mcp__b__lookup"};
  const toolOutcome amb = ambiguousToolOutcome("lookup", cands);
  EXPECT_EQ(amb.errMsg,
            "ambiguous MCP tool reference \"lookup\"; use one of: mcp__a__lookup, mcp__b__lookup");
  EXPECT_EQ(amb.output, "error: " + amb.errMsg);
  EXPECT_FALSE(amb.blocked);

  const toolOutcome unk = unknownToolOutcome("nope\n");
  EXPECT_EQ(unk.output, "error: unknown tool \"nope\\n\"");
  EXPECT_EQ(unk.errMsg, "unknown tool \"nope\\n\"");

  const toolOutcome conn = connectedMCPServerOutcome("srv");
  EXPECT_EQ(conn.output, "MCP server \"srv\" is connected; its real tools are now available");
  EXPECT_EQ(conn.errMsg, "");

  EXPECT_EQ(mcpPlanModeOutcome(true, "mcp__s__r").output,
            "blocked: MCP reader from an unauthorized server \"mcp__s__r\" is unavailable during "
            "Plan mode; finish or exit Plan mode before requesting this call");
  EXPECT_THAT(mcpPlanModeOutcome(false, "x").output, HasSubstr("MCP writer/destructive target"));
  EXPECT_EQ(mcpPlanModeOutcome(false, "x").errMsg,
            "blocked: MCP target is unavailable during planning");
}

TEST(Plan, ResolutionReplacesWhatIsGivenOnly) {
  toolCallPlan plan;
  plan.permName = plan.evidenceName = "use_capability";
  plan.permArgs = plan.evidenceArgs = plan.execArgs = R"({"id":"x"})";
  auto proxy = std::make_shared<tool::testing::FakeTool>("use_capability", true);
  plan.execTool = proxy;
  plan.readOnly = true;

  plan.applyResolution({.TargetName = "", .Args = "", .ReadOnly = false});
  EXPECT_EQ(plan.permName, "use_capability");
  EXPECT_EQ(plan.execArgs, R"({"id":"x"})");
  EXPECT_EQ(plan.execTool, proxy);
  EXPECT_FALSE(plan.readOnly);
  ASSERT_EQ(plan.resolvedMeta, &plan.resolved);

  auto target = std::make_shared<tool::testing::FakeTool>("write_file", false);
  plan.applyResolution({.TargetName = "write_file", .Args = R"({"path":"a"})", .Target = target});
  EXPECT_EQ(plan.permName, "write_file");
  EXPECT_EQ(plan.evidenceName, "write_file");
  EXPECT_EQ(plan.permArgs, R"({"path":"a"})");
  EXPECT_EQ(plan.evidenceArgs, R"({"path":"a"})");
  EXPECT_EQ(plan.execArgs, R"({"path":"a"})");
  EXPECT_EQ(plan.execTool, target);
}

// ---- Gates
// ---------------------------------------------------------------------------------------

struct DeliveryCase {
  const char* name;
  const char* args;
  bool read_only;
  bool profile;
  bool criteria;
  bool active_todo;
  const char* want_err;  // "" when the call goes on
  bool want_mutates;
};

TEST(DeliveryGates, Rows) {
  const DeliveryCase cases[] = {
      // Without the profile nothing refuses, but mutates is still decided.
      {"bash", R"({"command":"go test ./...; echo $?"})", false, false, false, false, "", true},
      {"write_file", R"({"path":"a"})", false, false, false, false, "", true},
      {"read_file", R"({"path":"a"})", true, false, false, false, "", false},
      // The shell rows come first, masked exit before mixed.
      {"bash", R"({"command":"go test ./...; echo $?"})", false, true, true, true,
       "blocked: verification exit status masked", false},
      {"bash", R"({"command":"go test ./... && rm -rf build"})", false, true, true, true,
       "blocked: mixed mutation and verification command", false},
      {"bash", R"({"command":"node -e 'x()'"})", false, true, true, true,
       "blocked: opaque inline interpreter command", false},
      // No criteria yet, then no active todo.
      {"write_file", R"({"path":"a"})", false, true, false, true,
       "blocked: delivery acceptance criteria required", true},
      {"write_file", R"({"path":"a"})", false, true, true, false,
       "blocked: active delivery todo required", true},
      {"write_file", R"({"path":"a"})", false, true, true, true, "", true},
      {"read_file", R"({"path":"a"})", true, true, false, false, "", false},
  };
  for (const auto& c : cases) {
    toolCallPlan plan;
    plan.evidenceName = c.name;
    plan.evidenceArgs = c.args;
    plan.readOnly = c.read_only;
    int asked = 0;
    deliveryGateState st{c.profile, c.criteria, [&] {
                           ++asked;
                           return c.active_todo;
                         }};
    auto refused = applyDeliveryGates(st, plan);
    const std::string label = std::string(c.name) + " " + c.args;
    if (std::string_view(c.want_err).empty()) {
      EXPECT_FALSE(refused) << label << ": " << refused->output;
    } else {
      ASSERT_TRUE(refused) << label;
      EXPECT_EQ(refused->errMsg, c.want_err) << label;
      EXPECT_TRUE(refused->blocked);
      EXPECT_THAT(refused->output, StartsWith("blocked: ")) << label;
    }
    if (std::string_view(c.want_err).starts_with("blocked: active")) {
      EXPECT_EQ(asked, 1);
    }
    if (!c.profile) {
      EXPECT_EQ(asked, 0) << label;
    }
    if (std::string_view(c.want_err).empty() || !std::string_view(c.name).starts_with("bash")) {
      EXPECT_EQ(plan.mutates, c.want_mutates) << label;
    }
  }
  // The inline-interpreter refusal ends with the verifier summary.
  toolCallPlan plan;
  plan.evidenceName = "bash";
  plan.evidenceArgs = R"({"command":"python3 -c 'x'"})";
  auto refused = applyDeliveryGates({true, true, nullptr}, plan);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->output, HasSubstr("under the current in_progress todo. recommended "));
}

TEST(RecoveryAnswer, Rows) {
  {
    toolCallPlan plan;
    plan.recoveryGen = 4;
    plan.planTransition = true;
    EXPECT_FALSE(applyRecoveryAnswer({.Allow = true, .AuthorizePlanReplacement = true}, {}, plan));
    EXPECT_TRUE(plan.planReplacementAuthorized);
    EXPECT_EQ(plan.recoveryGen, 4u);
  }
  {
    toolCallPlan plan;
    EXPECT_FALSE(applyRecoveryAnswer({.Allow = true, .AuthorizePlanReplacement = true}, {}, plan));
    EXPECT_FALSE(plan.planReplacementAuthorized);  // no transition
  }
  {
    toolCallPlan plan;
    auto o = applyRecoveryAnswer({.Generation = 9}, base::NewError("reviewer down"), plan);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->output, "blocked: Rari Revud error: reviewer down");
    EXPECT_EQ(o->errMsg, "blocked: Rari Revud error");
    EXPECT_EQ(o->recoveryGeneration, 9u);
    EXPECT_EQ(plan.recoveryGen, 9u);
  }
  struct DeclineCase {
    const char* message;
    const char* output;
    const char* err;
  };
  const DeclineCase declines[] = {
      {"  ", "blocked: Rari Revud declined this mutation",
       "blocked: Rari Revud declined this mutation"},
      {" try a smaller edit\nbecause ", "blocked: try a smaller edit\nbecause",
       "blocked: try a smaller edit"},
      {"blocked: already said", "blocked: already said", "blocked: already said"},
  };
  for (const auto& d : declines) {
    toolCallPlan plan;
    auto o = applyRecoveryAnswer(
        {.Message = d.message, .StopTurn = true, .StopReason = "episode_failures"}, {}, plan);
    ASSERT_TRUE(o) << d.message;
    EXPECT_EQ(o->output, d.output);
    EXPECT_EQ(o->errMsg, d.err);
    EXPECT_TRUE(o->blocked && o->recoveryStopTurn);
    EXPECT_EQ(o->recoveryStopReason, "episode_failures");
  }
  // A decision that says Blocked wins over the error that came with it.
  toolCallPlan plan;
  auto o = applyRecoveryAnswer({.Allow = true, .Blocked = true, .Message = "no"},
                               base::NewError("x"), plan);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->output, "blocked: no");
}

TEST(PermissionOutcome, Rows) {
  EXPECT_FALSE(permissionOutcome(true, "", base::Error()));
  auto refused = permissionOutcome(false, "the user said no", base::Error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->output, "blocked: the user said no");
  EXPECT_EQ(refused->errMsg, "blocked by permission policy");
  auto failed = permissionOutcome(false, "approval aborted", base::NewError("approver gone"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->output, "blocked: approval aborted (approver gone)");
  EXPECT_EQ(failed->errMsg, "blocked: approver gone");
  EXPECT_TRUE(failed->blocked);
  EXPECT_EQ(mcpDenyListOutcome().output,
            "blocked: denied by permission policy \u2014 this tool/command is on the deny list. Do "
            "not retry it; choose another approach or stop and explain.");
}

TEST(RecoveryExtractors, SubjectCommandScope) {
  EXPECT_EQ(bashCommandFromArgs(R"({"command":"  go test ./... "})"), "go test ./...");
  EXPECT_EQ(bashCommandFromArgs(R"({"command":7})"), "");
  EXPECT_EQ(bashCommandFromArgs(""), "");
  EXPECT_EQ(bashCommandFromArgs("not json"), "");

  EXPECT_EQ(recoverySubject("bash", R"({"cwd":"x"})"), "bash");
  EXPECT_EQ(recoverySubject("bash", R"({"command":"make"})"), "make");
  EXPECT_EQ(recoverySubject("edit_file", R"({"path":"a.go","file_path":"b.go"})"), "a.go");
  EXPECT_EQ(recoverySubject("edit_file", R"({"path":" ","file_path":"b.go"})"), "b.go");
  EXPECT_EQ(recoverySubject("grep", R"({"pattern":"x","query":"q"})"), "q");
  EXPECT_EQ(recoverySubject(" ls ", "[]"), "ls");

  EXPECT_EQ(recoveryTaskScopeID("  g1 ", 7), "goal:g1");
  EXPECT_EQ(recoveryTaskScopeID(" ", 7), "turn:7");
}

TEST(ExecutionOutcomes, FailedCallsGetTheSchemaOnlyForBrokenArguments) {
  const base::Error err = base::NewError("boom\nsecond line");
  const toolOutcome broken =
      failedCallOutcome(err, "partial\n\n", "{\"path\":", R"({"type":"object"})");
  EXPECT_EQ(broken.output,
            "error: boom\nsecond line\npartial\nThe arguments were not valid JSON. Re-emit them "
            "exactly per this schema:\n{\"type\":\"object\"}");
  EXPECT_EQ(broken.errMsg, "boom");
  EXPECT_FALSE(broken.blocked);
  EXPECT_THAT(failedCallOutcome(err, "", "", "S").output, HasSubstr("per this schema:\nS"));
  EXPECT_EQ(failedCallOutcome(err, "out\n", "{}", "S").output, "error: boom\nsecond line\nout\n");

  const toolOutcome big = failedCallOutcome(err, std::string(40000, 'x'), "{}", "S");
  EXPECT_TRUE(big.truncated);
  EXPECT_THAT(big.truncMsg, StartsWith("tool output truncated: "));
  EXPECT_THAT(big.output, StartsWith("error: boom\n"));

  const toolOutcome ok = successOutcome("fine", {"data:image/png;base64,AA=="});
  EXPECT_EQ(ok.output, "fine");
  EXPECT_EQ(ok.images.size(), 1u);
  EXPECT_FALSE(ok.truncated);

  EXPECT_TRUE(taskRunsInBackground(R"({"run_in_background":true})"));
  EXPECT_FALSE(taskRunsInBackground(R"({"run_in_background":"true"})"));
  EXPECT_FALSE(taskRunsInBackground("{"));
}

TEST(MCPPredicates, InstalledTargetsAndConnectTools) {
  tool::testing::FakeMCPTool installed("mcp__s__r", "s", "r");
  tool::testing::FakeMCPTool blank("mcp__s__r", " ", "r");
  tool::testing::FakeTool plain("mcp_connect__s");
  tool::testing::FakeTool other("read_file");
  EXPECT_TRUE(isInstalledMCPTool(&installed));
  EXPECT_FALSE(isInstalledMCPTool(&blank));
  EXPECT_FALSE(isInstalledMCPTool(nullptr));
  EXPECT_TRUE(isMCPExecutionTarget(&blank, " mcp__s__r"));
  EXPECT_FALSE(isMCPExecutionTarget(&other, "read_file"));
  EXPECT_TRUE(isMCPLifecycleConnectTarget(&plain));
  EXPECT_FALSE(isMCPLifecycleConnectTarget(&other));
  EXPECT_FALSE(isMCPLifecycleConnectTarget(nullptr));
  EXPECT_FALSE(mcpServerAuthorized(&installed));
  EXPECT_EQ(planModeClass(&other), 0);
}

}  // namespace
}  // namespace kestovan::agent
