// Construction defaults, the context values of the package, the capability proxy notice, the
// parent write reservation and the hook runner's ToolHooks side.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/scheduler.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "planmode/planmode.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using Strings = std::vector<std::string>;

// Passes a null provider and a null sink, so an agent built here suits tests that read settings or
// call helpers without running a turn against a model.
std::shared_ptr<Agent> bareAgent(Options opts = {}) {
  return New(nullptr, tool::NewRegistry(), std::make_shared<session::Session>(), nullptr,
             std::move(opts));
}

TEST(AgentNewTest, AppliesDefaults) {
  struct Case {
    const char* name;
    Options opts;
    double soft, snip, compact, force;
    int recent, depth, max_depth;
  };
  // Zero fields stand for "not set": the first row expects ratios 0.5, 0.6, 0.8 and 0.9, two
  // recent messages kept, depth 0 and maximum depth 2.
  Options zero;
  Options clamped;
  // The compact ratio is left unset and becomes 0.8, so a snip ratio of 0.95 is cut to 0.8. It
  // does not fall back to its own default of 0.6.
  clamped.ToolResultSnipRatio = 0.95;
  Options explicit_values;
  explicit_values.SoftCompactRatio = 0.3;
  explicit_values.ToolResultSnipRatio = 0.4;
  explicit_values.CompactRatio = 0.7;
  explicit_values.CompactForceRatio = 0.95;
  explicit_values.RecentKeep = 4;
  // A negative depth is raised to 0, while the other values of this row come through unchanged.
  explicit_values.SubagentDepth = -1;
  explicit_values.MaxSubagentDepth = 7;
  Options negative_depth;
  // Negative and zero maximum depths differ: -5 ends as 1, whereas an unset 0 ends as 2.
  negative_depth.MaxSubagentDepth = -5;
  negative_depth.SubagentDepth = 1;
  const Case cases[] = {
      {"all zero", zero, 0.5, 0.6, 0.8, 0.9, 2, 0, 2},
      {"snip above compact is clamped", clamped, 0.5, 0.8, 0.8, 0.9, 2, 0, 2},
      {"explicit values stay", explicit_values, 0.3, 0.4, 0.7, 0.95, 4, 0, 7},
      {"negative maximum depth", negative_depth, 0.5, 0.6, 0.8, 0.9, 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = bareAgent(c.opts);
    // The doubles are compared exactly. That works because the expected literals equal the ones
    // passed in or used as defaults; a ratio computed by arithmetic could miss by a rounding step.
    EXPECT_EQ(AgentTestAccess::softRatio(*a), c.soft);
    EXPECT_EQ(AgentTestAccess::snipRatio(*a), c.snip);
    EXPECT_EQ(a->CompactRatio(), c.compact);
    EXPECT_EQ(AgentTestAccess::forceRatio(*a), c.force);
    EXPECT_EQ(AgentTestAccess::recentKeep(*a), c.recent);
    EXPECT_EQ(AgentTestAccess::subagentDepth(*a), c.depth);
    EXPECT_EQ(AgentTestAccess::maxSubagentDepth(*a), c.max_depth);
  }
}

// Allows whatever call it is asked about, with no reason given. The next test needs a concrete
// gate type so that it can pass both an empty pointer and a real object.
class nullObjectGate final : public Gate {
 public:
  GateResult Check(const base::Context&, std::string_view, std::string_view, bool) override {
    return {true, "", {}};
  }
};

TEST(AgentNewTest, TrimsNamesAndDropsAbsentCollaborators) {
  Options opts;
  // Blank and empty names both count as absent, so the agent takes "max_steps" and "executor"
  // instead.
  opts.MaxStepsKey = "   ";
  opts.UsageSource = "";
  // The empty pointer has the derived type, and converting it to the gate's base pointer keeps it
  // null, so the agent must report no gate.
  opts.Gate = std::shared_ptr<nullObjectGate>();  // holds nothing
  auto a = bareAgent(opts);
  EXPECT_EQ(AgentTestAccess::maxStepsKey(*a), "max_steps");
  EXPECT_EQ(AgentTestAccess::usageSource(*a), "executor");
  EXPECT_FALSE(AgentTestAccess::hasGate(*a));
  // bareAgent passed a null sink, yet Sink() must return an object that accepts events, so that
  // code which emits needs no null check.
  ASSERT_TRUE(a->Sink());  // the discarding sink
  a->Sink()->Emit(event::Event{});

  // The options were copied into the first agent, so the same object can be changed and used
  // again. This time the names carry text, which must survive with the outer spaces removed.
  opts.MaxStepsKey = " rounds ";
  opts.UsageSource = " subagent ";
  opts.Gate = std::make_shared<nullObjectGate>();
  a = bareAgent(opts);
  EXPECT_EQ(AgentTestAccess::maxStepsKey(*a), "rounds");
  EXPECT_EQ(AgentTestAccess::usageSource(*a), "subagent");
  EXPECT_TRUE(AgentTestAccess::hasGate(*a));
}

// The counters belong to the session, not to the agent's lifetime: swapping the session must clear
// them, or the new one would start with the old one's cache figures.
TEST_F(AgentFixture, SetSessionResetsTheSessionCacheCounters) {
  // The scripted usage splits 10 prompt tokens into 7 cache hits and 3 misses, which come back
  // below as the pair {7, 3}.
  Enqueue(testvendor::ChatText(
      "ok", testvendor::ChatUsage{.prompt = 10, .cache_hit = 7, .cache_miss = 3}));
  auto a = MakeAgent();
  // Run returns an error value that is true on failure, so ASSERT_FALSE means the turn succeeded.
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  EXPECT_EQ(a->SessionCache(), (std::pair<int64_t, int64_t>{7, 3}));
  auto other = std::make_shared<session::Session>();
  a->SetSession(other);
  EXPECT_EQ(a->SessionCache(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(a->Session(), other);
}

// Follows one receipt from a finished background job through a failed turn and then a successful
// one. The job manager must keep the evidence pending until a turn succeeds, or a failed request
// would lose it.
TEST_F(AgentFixture, BackgroundJobEvidenceIsCommittedOnlyAfterASuccessfulTurn) {
  auto jobs = jobs::NewManager(nullptr);
  auto receipt = std::make_shared<evidence::Receipt>();
  receipt->ToolName = "write_file";
  receipt->Success = true;
  receipt->Mutation = true;
  receipt->Paths = {"src/a.go"};
  auto job =
      jobs->StartForSession("S", "task", "", [receipt](const base::Context& ctx, jobs::Writer&) {
        jobs::PublishEvidence(ctx, {receipt});
        return base::Result<std::string>(std::string("done"));
      });
  // The job runs in the background, so its end has to be awaited before the pending list is read;
  // otherwise the check could run before the receipt is published.
  ASSERT_TRUE(job->Done()->Wait(base::Background()));
  ASSERT_EQ(jobs->PendingEvidenceJobIDsForSession("S"), Strings{job->ID});

  Options opts;
  opts.Jobs = jobs;
  auto a = MakeAgent(opts);
  // The session name in the context is what ties the turn to the job: it must match the "S" under
  // which the job was started.
  base::Context ctx = jobs::WithSession(base::Background(), "S");
  // The vendor answers with status 400, so the first Run returns an error. The receipt has already
  // reached the agent's ledger by then, which is why its length is 1.
  Enqueue(testvendor::ChatError(400, "bad request"));
  ASSERT_TRUE(a->Run(ctx, "first"));
  EXPECT_EQ(a->Evidence()->Len(), 1u);
  EXPECT_EQ(jobs->PendingEvidenceJobIDsForSession("S"), Strings{job->ID});  // leased, not committed

  Enqueue(testvendor::ChatText("ok"));
  ASSERT_FALSE(a->Run(ctx, "second"));
  // A length of 2 here would mean that the receipt from the failed turn was still in the ledger
  // and had been counted twice.
  EXPECT_EQ(a->Evidence()->Len(), 1u);  // merged again into the fresh ledger
  EXPECT_TRUE(jobs->PendingEvidenceJobIDsForSession("S").empty());
}

// ---- Context values -----------------------------------------------------------------------------

TEST(AgentContextTest, CallContextCarriesItsValuesAndPlanMode) {
  EXPECT_FALSE(CallContext(base::Background()));
  auto sink = std::make_shared<RecordingSink>();
  // The last argument switches plan mode on. The same call therefore sets two things, the call
  // context and the state that planmode::Active reads.
  base::Context ctx = WithToolCallContext(base::Background(), "call_1", sink, nullptr, true);
  auto cc = CallContext(ctx);
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->ParentID, "call_1");
  EXPECT_EQ(cc->Sink, sink);
  EXPECT_EQ(cc->Asker, nullptr);
  EXPECT_TRUE(planmode::Active(ctx));
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_TRUE(CallContext(child));  // inherited
  // The outer context has plan mode on, so this shows that an inner call context with false
  // overrides it instead of inheriting it.
  EXPECT_FALSE(planmode::Active(withCallContext(ctx, "call_2", sink, nullptr, false)));
}

TEST(AgentContextTest, SmallValuesAreTrimmedAndOptional) {
  base::Context bg = base::Background();
  EXPECT_EQ(ParentSession(bg), "");
  EXPECT_EQ(ParentSession(WithParentSession(bg, "  s1 ")), "s1");

  EXPECT_FALSE(runStepLimitFromContext(bg));
  // Limits of zero or below mean "no limit": the context comes back with the same state, so
  // nothing is layered on it and a lookup finds no value.
  for (int steps : {0, -2}) {
    base::Context same = withRunStepLimit(bg, steps, "k");
    EXPECT_EQ(same.state(), bg.state());
    EXPECT_FALSE(runStepLimitFromContext(same));
  }
  auto limit = runStepLimitFromContext(withRunStepLimit(bg, 5, " planner_steps "));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->Steps, 5);
  EXPECT_EQ(limit->Key, "planner_steps");

  // The fallback is used when the context holds no raw input; a stored value such as "mine" wins
  // over it.
  EXPECT_EQ(RawUserInput(bg, "fallback"), "fallback");
  EXPECT_EQ(RawUserInput(WithRawUserInput(bg, "mine"), "fallback"), "mine");
  EXPECT_TRUE(UserImages(bg).empty());
  EXPECT_EQ(SubagentDepthFromContext(WithSubagentDepth(bg, 2)), 2);

  // A blank ID alone cancels the scope, even though a task text is given, and the context is
  // returned unchanged.
  base::Context blank = WithDeliveryExecutionScope(bg, "  ", "task");
  EXPECT_EQ(blank.state(), bg.state());
  EXPECT_FALSE(DeliveryExecutionScopeFromContext(blank));
  auto scope = DeliveryExecutionScopeFromContext(WithDeliveryExecutionScope(bg, " g1 ", " do x "));
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->ID, "g1");
  EXPECT_EQ(scope->TaskText, "do x");
}

TEST(AgentContextTest, EmitProxyAudit) {
  tool::ResolvedCall call;
  call.DisplayName = "use_capability";
  call.CapabilityID = "mcp-tool:docs/search";
  // There is nothing to assert for a null sink: the call just has to return without dereferencing
  // it.
  EmitProxyAudit(nullptr, call);  // nothing to emit to
  auto sink = std::make_shared<RecordingSink>();
  // A target of spaces counts as missing, so this call leaves the sink empty and the single event
  // counted below comes from the third call.
  call.TargetName = "  ";
  EmitProxyAudit(sink, call);
  EXPECT_TRUE(sink->Events().empty());
  call.TargetName = "mcp__docs__search";
  EmitProxyAudit(sink, call);
  auto events = sink->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, event::Kind::Notice);
  // The text joins the display name and the target name with an arrow, while the capability ID
  // goes into the detail field.
  EXPECT_EQ(events[0].Text, "capability proxy: use_capability \u2192 mcp__docs__search");
  EXPECT_EQ(events[0].Detail, "mcp-tool:docs/search");
  EXPECT_EQ(events[0].Level, event::Level::Info);
  EXPECT_EQ(events[0].Code, "");
}

TEST(AgentErrorsTest, PauseErrorsReadAsDocumented) {
  // The stall pause is wrapped in a message prefix first, so the check has to look through the
  // chain of errors and not just at the outermost one.
  base::Error wrapped = base::Errorf("planner: {}", base::MakeError<todoStallPause>(16));
  EXPECT_TRUE(isToolLoopPause(wrapped));
  // A recovery pause is a separate kind of error, and an empty error is no pause at all; neither
  // may be taken for a tool loop pause.
  EXPECT_FALSE(isToolLoopPause(base::MakeError<RecoveryPauseError>("", "")));
  EXPECT_FALSE(isToolLoopPause(base::Error()));
  // A message of spaces is treated as missing and replaced by the default text, whatever the
  // second argument says.
  EXPECT_EQ(base::MakeError<RecoveryPauseError>(" ", "episode_failures").Message(),
            kRecoveryPauseDefaultMessage);
  EXPECT_EQ(base::MakeError<RecoveryPauseError>("stopped", "").Message(), "stopped");
  EXPECT_EQ(base::MakeError<FinalReadinessError>(6, "no tests run", Strings{}).Message(),
            "final-answer readiness failed 6 times: no tests run");
}

// ---- Parent write reservation -------------------------------------------------------------------

// The claim each call reserves is seen in the scheduler while the reservation is held.
TEST(AgentWriteReservationTest, ClaimsPathsOfWritersAndTheWorkspaceOtherwise) {
  auto sched = NewSubagentScheduler(0, 0);
  Options opts;
  opts.WriteScheduler = sched;
  // The spaces around the root are deliberate: the expected claims carry "/ws", so the agent must
  // trim it before resolving paths.
  opts.WriteWorkspaceRoot = " /ws ";
  auto a = bareAgent(opts);
  // The fakes differ just in name and read-only flag, so the claims in the table follow from the
  // tool's name and arguments, not from what a tool does.
  auto tool_named = [](std::string name, bool read_only = false) {
    return std::make_shared<tool::testing::FakeTool>(std::move(name), read_only);
  };
  const WritePathSet whole{.Paths = {}, .WholeWorkspace = true, .WorkspaceRoot = "/ws"};
  struct Case {
    const char* name;
    tool::ToolPtr tool;
    std::string args;
    bool read_only;
    std::optional<WritePathSet> want;  // none: nothing reserved
  };
  // Relative paths are resolved against the root and normalised, so "src/../a.txt" becomes
  // "/ws/a.txt". Where the written paths cannot be pinned down inside the workspace, as with bash,
  // MCP tools or an outside path, the claim widens to the whole of it.
  const Case cases[] = {
      {"read_file reserves nothing", tool_named("read_file", true), R"({"path":"a"})", true,
       std::nullopt},
      {"other tools reserve nothing", tool_named("web_fetch"), "{}", false, std::nullopt},
      {"a writer claims its resolved path", tool_named("write_file"), R"({"path":"src/../a.txt"})",
       false,
       WritePathSet{.Paths = {"/ws/a.txt"}, .WholeWorkspace = false, .WorkspaceRoot = "/ws"}},
      {"move_file claims both paths", tool_named("move_file"),
       R"({"source_path":"a","destination_path":"b/c"})", false,
       WritePathSet{
           .Paths = {"/ws/a", "/ws/b/c"}, .WholeWorkspace = false, .WorkspaceRoot = "/ws"}},
      {"a write outside the workspace claims all of it", tool_named("edit_file"),
       R"({"path":"/elsewhere/b"})", false, whole},
      {"bash claims the workspace", tool_named("bash"), R"({"command":"make"})", false, whole},
      {"MCP tools claim the workspace", tool_named("mcp__fs__write"), "{}", false, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Success yields a release function even when nothing was reserved, so the caller can call it
    // without asking which case it had.
    auto release = AgentTestAccess::reserveParentWrite(*a, c.tool, c.args, c.read_only);
    ASSERT_TRUE(release) << release.error().Message();
    if (c.want) {
      EXPECT_EQ(sched->ActiveWriterClaims(), std::vector<WritePathSet>{*c.want});
    } else {
      EXPECT_TRUE(sched->ActiveWriterClaims().empty());
    }
    (*release)();
    // The scheduler must be empty again before the next row, because a leftover claim would show
    // up in that row's list or block its reservation.
    EXPECT_TRUE(sched->ActiveWriterClaims().empty());
  }

  // A known writer without a path is an error and does not widen to a workspace claim.
  auto bad = AgentTestAccess::reserveParentWrite(*a, tool_named("multi_edit"), "{}", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "could not parse multi_edit path for write reservation: path is required");

  // A writing subagent holds the workspace: the parent's shell call is refused at once.
  auto subagent = sched->Acquire(
      base::Background(),
      AcquireRequest{.Writer = true, .WritePaths = whole, .Nested = false, .Label = "sa_1"});
  ASSERT_TRUE(subagent);
  // The subagent's claim covers the whole workspace and so does bash, so the two overlap. The
  // parent gets an error and does not wait for the subagent to finish.
  auto refused = AgentTestAccess::reserveParentWrite(*a, tool_named("bash"), "{}", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "write path is claimed by a running background subagent; wait for it to finish "
            "before writing the same path");

  // A subagent never reserves.
  AgentTestAccess::setSubagentDepth(*a, 1);
  // The same bash call that was just refused now succeeds, because a depth of 1 marks the agent as
  // a subagent. The list still holds just the claim taken through Acquire.
  ASSERT_TRUE(AgentTestAccess::reserveParentWrite(*a, tool_named("bash"), "{}", false));
  EXPECT_EQ(sched->ActiveWriterClaims(), std::vector<WritePathSet>{whole});
  (*subagent)();
}

// ---- Hooks
// ----------------------------------------------------------------------------------------

TEST(AgentHooksTest, HookRunnerRefusalBecomesNotAllowed) {
  // A null runner gives null hooks, not an adapter around nothing.
  EXPECT_EQ(HookRunnerToolHooks(nullptr), nullptr);
  testsupport::TempDir dir("agent-hooks-");
  hook::ResolvedHook h;
  h.event = std::string(hook::EventPreToolUse);
  h.scope = "project";
  // Exit code 2 makes the hook refuse the tool call, and what it wrote to stderr becomes part of
  // the reason.
  h.Command = "echo denied >&2; exit 2";
  auto hooks = HookRunnerToolHooks(hook::NewRunner({h}, dir.path(), nullptr, nullptr));
  ASSERT_TRUE(hooks);
  // Just a pre-tool hook is configured, so the adapter must report that there is nothing to run
  // after a model call.
  EXPECT_FALSE(hooks->HasPostLLMCall());
  auto [allowed, reason] = hooks->PreToolUse(base::Background(), "bash", R"({"command":"ls"})");
  EXPECT_FALSE(allowed);
  // Searches for the hook's text instead of comparing the whole reason, which leaves room for
  // other wording around it.
  EXPECT_NE(reason.find("denied"), std::string::npos) << reason;

  // A runner without hooks is still a valid adapter: it allows the call and gives an empty reason.
  auto none = HookRunnerToolHooks(hook::NewRunner({}, dir.path(), nullptr, nullptr));
  EXPECT_EQ(none->PreToolUse(base::Background(), "bash", "{}"), std::pair(true, std::string()));
}

}  // namespace
}  // namespace kestovan::agent
