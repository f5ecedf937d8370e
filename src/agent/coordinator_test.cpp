// Planned turns driven through the scripted model vendor, which serves the planner and the
// executor (told apart by their system messages) behind two providers; the policy, plan approver
// and decision asker are the test's own. Covers every route, the planner's own session (kept,
// restored and rolled back), the records a turn without execution leaves in the executor's
// session, and the texts the turn loop and the previews read back.
#include "agent/coordinator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/planclass.h"
#include "base/json.h"
#include "session/session.h"
#include "testvendor/router.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"
#include "usertext/usertext.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatStream;
using testvendor::ChatText;
using testvendor::ChatToolCalls;
using CoordStrings = std::vector<std::string>;

// The router files executor requests under this text, because coordRoute returns the first line of
// a non-planner system message. The tests spell the same words out when they queue replies or read
// requests, so the constant and those literals have to change together.
constexpr std::string_view kCoordExecutorSystem = "executor agent";

// The model a chat request is for: "planner" for a system message that opens with the planner
// instructions, else the system message's first line.
std::string coordRoute(const base::Json& body) {
  // The prefix has to match the opening of kPlannerInstructions, which the PlannerPrompt test
  // pins. If the two drifted apart, planner requests would be filed under their own first line and
  // the replies queued for "planner" would not be served to them.
  return testvendor::SystemMessage(body).starts_with(
             "You are the planner in a two-model coding agent.")
             ? "planner"
             : testvendor::SystemFirstLine(body);
}

// Approves (runs the continuation), declines (returns without running it) or fails.
class coordApprover final : public PlannerPlanApprover {
 public:
  enum class Mode { Approve, Decline, Fail };
  explicit coordApprover(Mode mode) : mode_(mode) {}
  // The plan is stored before the mode is looked at, so a test can check which text was put up for
  // approval even when the approver then declines or fails.
  base::Error RunWithPlannerApproval(
      const base::Context& ctx, std::string_view plan,
      std::function<base::Error(const base::Context&)> next) override {
    plans.emplace_back(plan);
    switch (mode_) {
      case Mode::Approve:
        // The error of the approved execution becomes the approver's own result, so a failure in
        // the continuation is not lost.
        return next(ctx);
      case Mode::Decline:
        // An empty error means success here as well, so a declined plan looks like an approved one
        // by its return value. The coordinator can tell them apart by whether the continuation was
        // called.
        return {};
      case Mode::Fail:
        break;
    }
    return base::NewError("approval: front end went away");
  }
  CoordStrings plans;

 private:
  Mode mode_;
};

// Hands a fixed answer to the continuation, or fails without calling it.
class coordAsker final : public PlannerUserDecisionAsker {
 public:
  // A default-constructed Error counts as no error, so an asker built from an answer alone takes
  // the answering path.
  explicit coordAsker(std::string answer, base::Error err = {})
      : answer_(std::move(answer)), err_(std::move(err)) {}
  base::Error RunWithPlannerUserDecision(
      const base::Context& ctx, std::string_view, const event::AskQuestion& q,
      std::function<base::Error(const base::Context&, std::string_view)> next) override {
    // Recorded ahead of the failure check, so that the failing asker in the Decision test still
    // shows exactly one question.
    questions.push_back(q);
    if (err_) return err_;
    // The answer is passed on as given, blanks included. Trimming it and recognising a blank one
    // is left to the coordinator, which the Decision test relies on with "  color \n" and "  \n ".
    return next(ctx, answer_);
  }
  std::vector<event::AskQuestion> questions;

 private:
  std::string answer_;
  base::Error err_;
};

// The decision is captured by value and returned for every turn, whatever the context or input, so
// a test picks its route without depending on how a real policy reads the text.
PlannerPolicy coordFixedPolicy(PlannerDecision d) {
  return [d](const base::Context&, std::string_view) { return d; };
}

provider::Message coordMessage(std::string_view role, std::string_view content) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::string(content);
  return m;
}

// The system message is message 0 of the session. An unused session built here therefore has
// length 1, which is the number the rollback checks compare with, and ExecutorTurn can drop the
// first message.
std::shared_ptr<session::Session> coordSession(std::string_view system) {
  auto s = std::make_shared<session::Session>();
  s->Add(coordMessage("system", system));
  return s;
}

std::shared_ptr<tool::Tool> coordLookTool() {
  auto t = std::make_shared<tool::testing::FakeTool>("look", true, R"({"type":"object"})");
  t->OnRun([](const base::Context&, std::string_view args) -> base::Result<std::string> {
    return "looked at " + std::string(args);
  });
  return t;
}

// A plain plan with no approval marker, no question block and no no-changes line, so the route
// alone decides what happens to it. Tests that need one of those conventions append it or write
// their own plan.
const std::string kCoordPlan = "1. Edit config.go to rename the option.\n2. Run go test ./...";

// Both models run against one scripted vendor, and the router sorts requests by system message.
// The planner session is shared by the coordinators a test makes, while the executor, its session
// and the sink can be replaced in between with FreshExecutor.
class CoordinatorTest : public AgentFixture {
 protected:
  CoordinatorTest() {
    planner_prov = MakeProvider("planco", "m2");
    // The session has to be in place before MakeAgent runs, since the executor is built on it.
    sess = coordSession(kCoordExecutorSystem);
    executor = MakeAgent();
    // Answers executor requests for which a test queued nothing, so tests about planning need not
    // script the execution that follows.
    model.Fallback("executor agent", ChatText("done"));
  }
  // No request is served while the fixture's members go.
  ~CoordinatorTest() override { vendor.Stop(); }

  // Each call builds a new coordinator on the current planner_sess, executor and sink.
  // Coordinators made one after another in a test therefore continue the same planner conversation
  // unless planner_sess is replaced first.
  std::shared_ptr<Coordinator> Make(PlannerPolicy policy = nullptr, bool with_tools = false,
                                    double temperature = 0) {
    // A null registry makes a tool-less planner: the coordinator then has no planner agent and
    // asks the model for a plain completion. With a registry, planning runs through an agent that
    // can call the look tool.
    std::shared_ptr<tool::Registry> reg;
    if (with_tools) {
      reg = tool::NewRegistry();
      reg->Add(coordLookTool());
    }
    auto c = newCoordinator(planner_prov, planner_sess, pricing, reg, executor, sink,
                            std::move(policy), temperature, Options{});
    // The test clock makes the timestamps of recorded messages predictable. The planner agent gets
    // the same clock, but exists just in the case with tools, hence the null check.
    c->SetClock(&agent_clock);
    if (c->PlannerAgent()) c->PlannerAgent()->SetClock(&agent_clock);
    return c;
  }
  std::shared_ptr<Coordinator> MakeRoute(std::string_view route, bool with_tools = false,
                                         int rounds = 0) {
    // The fixed depth "light" and reason "test" come back in the phase details and in expected
    // handoffs, so tests that compare whole texts have to use the same values. The rounds become
    // the turn's research budget.
    return Make(coordFixedPolicy({std::string(route), "light", "test", rounds}), with_tools);
  }

  // A new executor on a new session, reporting to a new sink.
  void FreshExecutor() {
    // Session and sink are swapped before the agent is built, because it is built on them. The
    // planner session and the vendor's request log are not reset, so a loop that calls this has to
    // count requests from a starting value taken in each pass.
    sess = coordSession(kCoordExecutorSystem);
    sink = std::make_shared<RecordingSink>();
    executor = MakeAgent();
  }

  // The turn's milestones: every "turn_started" and "phase" event and the coordinator's notices
  // (the planner's without a code; the planner agent's own have one).
  CoordStrings Trail() const {
    // Keeps the events in the order they were emitted, so one ElementsAre check covers both which
    // milestones occurred and their sequence.
    CoordStrings out;
    for (const auto& e : sink->Events()) {
      if (e.Kind == event::Kind::TurnStarted) out.push_back("turn_started");
      if (e.Kind == event::Kind::Phase) {
        out.push_back("phase " + e.Source + ": " + e.Text + " [" + e.Detail + "]");
      }
      if (e.Kind == event::Kind::Notice && e.Source == "planner" && e.Code.empty()) {
        // Anything that is not a warning is written as "info", so the prefix separates two groups
        // and does not name every level.
        out.push_back(std::string(e.Level == event::Level::Warn ? "warn: " : "info: ") + e.Text);
      }
    }
    return out;
  }
  std::vector<event::Event> CoordNotices() const {
    std::vector<event::Event> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) {
      if (e.Source == "planner" && e.Code.empty()) out.push_back(e);
    }
    return out;
  }
  // The executor session's messages after its system message.
  std::vector<provider::Message> ExecutorTurn() const {
    // The messages are copied before the first is erased, so the session itself stays untouched.
    // The erase needs a session with at least one message, which coordSession provides.
    std::vector<provider::Message> msgs = sess->Snapshot().get();
    msgs.erase(msgs.begin());
    return msgs;
  }
  // The user message of the executor's first request (the turn's input as the model got it).
  std::string ExecutorInput() const {
    // Reads the first executor request of the whole test, not of the latest turn. Tests that run
    // the executor in several cases index the request list from a saved count instead.
    auto reqs = model.Requests("executor agent");
    // A readable marker in place of indexing an empty list, so a missing execution shows up as a
    // plain comparison failure.
    if (reqs.empty()) return "<no executor request>";
    // Message 0 is the system message, so index 1 is the user message that opened the turn.
    return reqs[0]["messages"][1].value("content", "");
  }

  testvendor::Router model{vendor, coordRoute};
  std::shared_ptr<provider::Provider> planner_prov;
  // The empty context leaves the bare planner instructions as the system message, whose opening
  // words are what coordRoute looks for.
  std::shared_ptr<session::Session> planner_sess =
      coordSession(PlannerPromptWithContext(kPlannerInstructions, ""));
  // Held through a shared pointer so that a usage event can be checked for carrying this very
  // object, not merely equal prices.
  std::shared_ptr<const provider::Pricing> pricing =
      std::make_shared<provider::Pricing>(provider::Pricing{0.1, 1, 2, "USD"});
  std::shared_ptr<Agent> executor;
};

// ---- Decisions and texts ------------------------------------------------------------------------

TEST(CoordinatorDecisionTest, Normalize) {
  struct Case {
    PlannerDecision in;
    PlannerDecision want;
  };
  // Routes are matched exactly: "Plan_only" differs in case, so it becomes plan_and_execute with
  // depth full, and its budget of 3 drops to 0. With a known route an unknown or empty depth
  // becomes full, while the budget survives unless it is negative. Reasons are trimmed, and a
  // blank one becomes "default". executor_only forces depth none and budget 0, whatever was given.
  const std::vector<Case> cases = {
      {{"Plan_only", "light", "r", 3}, {"plan_and_execute", "full", "r", 0}},
      {{"later", "light", "r", 3}, {"plan_and_execute", "full", "r", 0}},
      {{"plan_only", "deep", "r", 2}, {"plan_only", "full", "r", 2}},
      {{"plan_only", "light", "r", -1}, {"plan_only", "light", "r", 0}},
      {{"plan_for_approval", "", " why \n", 5}, {"plan_for_approval", "full", "why", 5}},
      {{"plan_and_execute", "full", "", 1}, {"plan_and_execute", "full", "default", 1}},
      {{"executor_only", "light", "fast", 4}, {"executor_only", "none", "fast", 0}},
      {{"executor_only", "", "  ", 0}, {"executor_only", "none", "default", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Route + "/" + c.in.Depth);
    EXPECT_EQ(normalizePlannerDecision(c.in), c.want);
  }
}

TEST(CoordinatorTextTest, PlannerPrompt) {
  // A context of nothing but whitespace adds no heading; any other is trimmed at both ends and
  // placed under its own heading after a blank line.
  EXPECT_EQ(PlannerPromptWithContext("Plan.", " \n\t"), "Plan.");
  EXPECT_EQ(PlannerPromptWithContext("Plan.", "\n- uses go 1.22\n\n"),
            "Plan.\n\n# Planning context\n\n- uses go 1.22");
  // The instructions teach every convention the coordinator and the plan reader rely on.
  const std::string_view text = kPlannerInstructions;
  // coordRoute recognises planner requests by this same sentence, so rewording the instructions
  // means changing both places.
  EXPECT_THAT(std::string(text), StartsWith("You are the planner in a two-model coding agent."));
  for (std::string_view needle :
       {"<planner-turn>", "depth: ", "light", "full", "[planner_requires_approval]",
        "<planner-ask>", "question:", "option:", "</planner-ask>", "[no_changes]"}) {
    EXPECT_NE(text.find(needle), std::string_view::npos) << needle;
  }
}

TEST(CoordinatorTextTest, TurnInputAndHostAnswer) {
  PlannerDecision d{"plan_only", "light", "user_asked", 4};
  // The user's text is trimmed and the block follows after one blank line. The reason "user_asked"
  // and the budget of 4 do not appear in what the planner reads.
  EXPECT_EQ(plannerTurnInput("  fix it \n", d),
            "fix it\n\n<planner-turn>\ndepth: light\nroute: plan_only\n</planner-turn>");
  // Plan and answer are both trimmed, so exactly one blank line separates them. The heading is
  // also quoted in the executor's instructions, as the HandoffMessage test checks, so the two
  // wordings have to agree.
  EXPECT_EQ(planWithHostUserAnswer("\nplan\n\n", "  B  "),
            "plan\n\nHost user answer to planner question:\nB");
}

TEST(CoordinatorTextTest, BoundedToolNames) {
  struct Case {
    CoordStrings names;
    int limit;
    std::string want;
  };
  // The overflow note appears once names are left over: three names with limit 2 give two names
  // and "+1 more", while two names with limit 2 give no note. Limits below 1 count as 1, so 0 and
  // -4 both show "a" and "+2 more".
  const std::vector<Case> cases = {
      {{}, 3, "(none)"},
      {{"a", "b"}, 2, "a, b"},
      {{"a", "b"}, 5, "a, b"},
      {{"a", "b", "c"}, 2, "a, b, ... +1 more"},
      {{"a", "b", "c"}, 0, "a, ... +2 more"},
      {{"a", "b", "c"}, -4, "a, ... +2 more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundedToolNames(c.names, c.limit), c.want) << c.limit;
  }
}

TEST(CoordinatorTextTest, ExecutorToolContext) {
  auto reg = tool::NewRegistry();
  EXPECT_EQ(executorToolHandoffContext(nullptr), "");
  // Two tools without the mcp__ prefix give no context at all; the section exists to announce MCP
  // tools.
  reg->Add(std::make_shared<tool::testing::FakeTool>("read_file"));
  reg->Add(std::make_shared<tool::testing::FakeTool>("bash", false));
  EXPECT_EQ(executorToolHandoffContext(reg.get()), "");

  CoordStrings mcp;
  for (int i = 1; i <= 20; i++) mcp.push_back(fmt::format("mcp__srv__t{:02}", i));
  // Registered from t20 down to t01, although the expected text begins with t01, so the listing
  // cannot simply follow the order of registration.
  for (auto it = mcp.rbegin(); it != mcp.rend(); ++it) {
    reg->Add(std::make_shared<tool::testing::FakeTool>(*it));
  }
  // The list stops at 16 names, so 20 MCP tools leave "+4 more". The schema count of 22 in the
  // same text adds read_file and bash to those 20.
  const std::string listed = fmt::format("{}", fmt::join(mcp.begin(), mcp.begin() + 16, ", "));
  EXPECT_EQ(executorToolHandoffContext(reg.get()),
            "- The executor request includes the full tool schema (22 tools).\n- MCP tools are "
            "already registered for the executor in this request (20 MCP tools). MCP tool names "
            "include: " +
                listed + ", ... +4 more.");
}

TEST(CoordinatorTextTest, HandoffMessage) {
  // The reason is a word that occurs nowhere else in the message, so finding it would prove that
  // the policy's reasoning had leaked to the executor.
  const PlannerDecision d{"plan_and_execute", "light", "secret_reason", 7};
  const std::string input = "  rename the option\n";
  // The input goes in with its leading spaces and final newline intact, which the expected opening
  // below spells out. HandoffTask does the trimming when the task is read back.
  const std::string h = formatHandoffWithDecision(input, "the plan", "", d);
  EXPECT_THAT(h, StartsWith("# Kestovan executor handoff\n\nYou are the executor now. Use your "
                            "available tools to execute the task.\n\nOriginal task:\n" +
                            input + "\n\nPlanner output:\nthe plan\n\n\nPlanning depth: light"));
  // An empty tool context drops the heading too, so the executor is not shown an empty section.
  EXPECT_EQ(h.find("Executor tool context:"), std::string::npos);
  EXPECT_THAT(h, ::testing::EndsWith("\n\nCarry out the task, adapting the plan as needed."));
  EXPECT_EQ(h.find("secret_reason"), std::string::npos);
  EXPECT_EQ(h.find("plan_and_execute"), std::string::npos);
  EXPECT_EQ(usertext::HandoffTask(h), "rename the option");

  // The anchors the turn loop finds, each after a blank line and in order; ten instructions.
  const std::string with_tools = formatHandoffWithDecision("t", "p", "\n- tools\n", d);
  // The search position moves past each anchor once it is found, so an anchor that came too early
  // in the message would not be found and the test would stop there.
  size_t at = 0;
  for (std::string_view anchor :
       {"# Kestovan executor handoff", "\n\nOriginal task:\n", "\n\nPlanner output:\n",
        "\n\nExecutor tool context:\n- tools\n\nPlanning depth: light",
        "\n\nExecutor instructions:\n"}) {
    const size_t next = with_tools.find(anchor, at);
    ASSERT_NE(next, std::string::npos) << anchor;
    at = next + anchor.size();
  }
  const std::string rest = with_tools.substr(at);
  const std::string bullets = rest.substr(0, rest.find("\n\nCarry out"));
  // The section between its heading and the closing sentence has one instruction per line, and ten
  // lines have nine newlines between them. Adding or removing an instruction changes this number.
  EXPECT_EQ(std::count(bullets.begin(), bullets.end(), '\n'), 9);
  EXPECT_THAT(bullets, HasSubstr("\"Host user answer to planner question\""));
  EXPECT_THAT(bullets, HasSubstr("**Serial workflow**"));
  EXPECT_THAT(bullets, HasSubstr("`todo_write`"));
  EXPECT_THAT(bullets, HasSubstr("`complete_step`"));
}

TEST(CoordinatorTextTest, ResearchPauseDetail) {
  // A step-limit pause carries its round count and the name of its limit, and both are put into
  // the sentence: 6 and "planner research rounds".
  EXPECT_EQ(
      plannerResearchPauseDetail(base::MakeError<maxStepsPause>(6, "planner research rounds")),
      "planner did not finalize after 6 bounded tool-call rounds (planner research rounds) "
      "and one finalization round");
  // The pause is found inside a wrapping error, and the wrapper's "x: " does not reach the detail
  // text.
  EXPECT_EQ(plannerResearchPauseDetail(base::Errorf("x: {}", base::MakeError<todoStallPause>(9))),
            "planner did not finalize after 9 tool-call rounds without progress");
  // An error that is neither kind of pause gets a sentence without numbers, and its own message is
  // not shown.
  EXPECT_EQ(plannerResearchPauseDetail(base::NewError("other")),
            "planner did not finalize after its bounded research and finalization rounds");
}

TEST(CoordinatorTextTest, PlannerSink) {
  auto rec = std::make_shared<RecordingSink>();
  auto s = plannerSink(rec);
  // Four events go in and two come out: the turn start and the turn end are dropped, because the
  // coordinator's turn is still running when the planner finishes. The text event has no source
  // and becomes the planner's; the dispatch keeps the source it already had.
  for (event::Kind k : {event::Kind::TurnStarted, event::Kind::Text, event::Kind::TurnDone,
                        event::Kind::ToolDispatch}) {
    event::Event e;
    e.Kind = k;
    if (k == event::Kind::ToolDispatch) e.Source = "executor";
    s->Emit(e);
  }
  const auto got = rec->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, event::Kind::Text);
  EXPECT_EQ(got[0].Source, "planner");
  EXPECT_EQ(got[1].Source, "executor");
  // A null target has to be accepted, so callers can wrap a sink without checking it first.
  plannerSink(nullptr)->Emit(event::Event{});  // discards
}

// ---- Routes -------------------------------------------------------------------------------------

// One phase event, the input unchanged, the planner not asked.
TEST_F(CoordinatorTest, ExecutorOnly) {
  // The depth "light" and the budget of 4 make no sense without planning. The phase detail below
  // shows depth=none, so the decision is normalised before it is used.
  auto c = Make(coordFixedPolicy({"executor_only", "light", "fast", 4}));
  model.Queue("executor agent", ChatText("renamed"));
  ASSERT_FALSE(c->Run(base::Background(), "just rename it"));
  // The first turn start is the coordinator's and the last one is the executor agent's own, so a
  // plain turn shows two of them.
  EXPECT_THAT(Trail(), ElementsAre("turn_started",
                                   "phase executor: acme \u00b7 executing [planner route="
                                   "executor_only depth=none reason=fast]",
                                   "turn_started"));
  EXPECT_EQ(ExecutorInput(), "just rename it");
  EXPECT_TRUE(model.Requests("planner").empty());
  // Length 1 is the system message alone: a turn that skips planning leaves no trace in the
  // planner's conversation.
  EXPECT_EQ(planner_sess->Len(), 1u);
}

// Without a policy every turn plans in full. The tool-less planner's request carries its own
// session (raw text not sent, no tools, the temperature); its text streams as planner events and
// the executor gets the handoff, which previews as the user's task. Later turns see earlier plans.
TEST_F(CoordinatorTest, PlanAndExecuteWithPlainCompletion) {
  auto c = Make(nullptr, false, 0.25);
  // The plan arrives in two chunks, so the checks below can tell streaming (two text events) from
  // the joined plan stored in the session.
  model.Queue("planner", ChatStream()
                             .Text("1. Edit config.go")
                             .Text(" to rename the option.")
                             .Finish("stop", {.prompt = 50, .completion = 9})
                             .Done());
  // The raw text is what the user typed, while the input also carries an added recall block.
  // Keeping them different shows which of the two ends up in the request, the record and the
  // preview.
  const base::Context ctx = WithRawUserInput(base::Background(), "rename the option");
  const std::string input = "rename the option\n<memory-recall>x</memory-recall>";
  ASSERT_FALSE(c->Run(ctx, input));

  const std::string plan = "1. Edit config.go to rename the option.";
  // These are the values used when there is no policy; the expected planner input and handoff are
  // built from them with the real formatting functions.
  const PlannerDecision d{"plan_and_execute", "full", "always_plan", 0};
  const std::string planner_input = plannerTurnInput(input, d);
  EXPECT_THAT(Trail(), ElementsAre("turn_started",
                                   "phase planner: planco \u00b7 planning [planner route="
                                   "plan_and_execute depth=full reason=always_plan]",
                                   "phase executor: acme \u00b7 executing []", "turn_started"));
  CoordStrings texts;
  for (const auto& e : sink->Of(event::Kind::Text)) {
    if (e.Source == "planner") texts.push_back(e.Text);
  }
  EXPECT_THAT(texts, ElementsAre("1. Edit config.go", " to rename the option."));
  std::optional<event::Event> usage;
  for (const auto& e : sink->Of(event::Kind::Usage)) {
    // The executor reports usage as well, so the planner's event is picked out by its usage
    // source, and the optional stays empty if there was none.
    if (e.UsageSource == "planner") usage = e;
  }
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Source, "planner");
  ASSERT_TRUE(usage->Usage);
  EXPECT_EQ(usage->Usage->PromptTokens, 50);
  EXPECT_EQ(usage->Pricing, pricing);

  auto preqs = model.Requests("planner");
  ASSERT_EQ(preqs.size(), 1u);
  EXPECT_FALSE(preqs[0].contains("tools"));
  EXPECT_DOUBLE_EQ(preqs[0].value("temperature", 0.0), 0.25);
  ASSERT_EQ(preqs[0]["messages"].size(), 2u);
  EXPECT_EQ(preqs[0]["messages"][1]["content"], planner_input);
  EXPECT_EQ(preqs[0]["messages"][1].size(), 2u);  // role and content: no raw text

  // System message, user turn and plan. The user message keeps the raw text in the session even
  // though the request just checked did not carry it.
  const auto pmsgs = planner_sess->Snapshot();
  ASSERT_EQ(pmsgs.size(), 3u);
  EXPECT_EQ(pmsgs[1].RawContent, "rename the option");
  EXPECT_EQ(pmsgs[2].Role, "assistant");
  EXPECT_EQ(pmsgs[2].Content, plan);

  // The tool context is empty because the executor's registry holds no MCP tools here.
  const std::string handoff = formatHandoffWithDecision(input, plan, "", d);
  EXPECT_EQ(ExecutorInput(), handoff);
  const auto turn = ExecutorTurn();
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn[0].Content, handoff);
  EXPECT_EQ(turn[0].RawContent, "rename the option");
  EXPECT_EQ(usertext::UserPreviewText(turn[0].Content), "rename the option");

  model.Queue("planner", ChatText("2. Run the tests."));
  ASSERT_FALSE(c->Run(base::Background(), "now test it"));
  preqs = model.Requests("planner");
  ASSERT_EQ(preqs.size(), 2u);
  // The second request holds four messages: system, first user turn, first plan and the new user
  // turn. The reply to it brings the session to five.
  ASSERT_EQ(preqs[1]["messages"].size(), 4u);
  EXPECT_EQ(preqs[1]["messages"][2]["content"], plan);
  EXPECT_EQ(planner_sess->Len(), 5u);
}

// The planner agent researches with its read-only tools under the turn's research budget; its
// events come through as the planner's (no second turn start of its own), and the plan is its
// last answer.
TEST_F(CoordinatorTest, PlanAndExecuteWithPlannerAgent) {
  auto c = MakeRoute("plan_and_execute", /*with_tools=*/true, /*rounds=*/6);
  // Two replies for one planning turn: a tool call, then the answer after the tool result. That is
  // why two planner requests are expected below.
  model.Queue("planner", ChatToolCalls({{"p1", "look", R"({"at":"config.go"})"}}));
  model.Queue("planner", ChatText(kCoordPlan));
  ASSERT_FALSE(c->Run(base::Background(), "rename the option"));

  // One start is the coordinator's and one the executor's. A third would mean that the planner
  // agent's own start had passed through its sink.
  EXPECT_EQ(sink->Of(event::Kind::TurnStarted).size(), 2u);
  const auto dispatches = sink->Of(event::Kind::ToolDispatch);
  ASSERT_FALSE(dispatches.empty());
  EXPECT_EQ(dispatches[0].Source, "planner");
  for (const auto& e : sink->Of(event::Kind::Usage)) {
    if (e.Source == "planner") {
      EXPECT_EQ(e.UsageSource, "planner");
    }
  }
  const auto preqs = model.Requests("planner");
  ASSERT_EQ(preqs.size(), 2u);
  ASSERT_TRUE(preqs[0].contains("tools"));
  EXPECT_EQ(preqs[0]["tools"][0]["function"]["name"], "look");
  EXPECT_EQ(ExecutorInput(), formatHandoffWithDecision("rename the option", kCoordPlan, "",
                                                       {"plan_and_execute", "light", "test", 6}));
}

// A final "[NO_CHANGES]" line ends every planning route: the plan is recorded as the answer and
// shown once as planner text; nothing runs.
TEST_F(CoordinatorTest, NoChangePlan) {
  // The marker is in capitals and followed by a newline, while the instructions teach it in lower
  // case, so recognising it depends neither on case nor on being the very last character. The plan
  // is recorded unaltered, marker included.
  const std::string plan = "The option is already named that way.\n[NO_CHANGES]\n";
  for (std::string_view route : {"plan_and_execute", "plan_only", "plan_for_approval"}) {
    SCOPED_TRACE(route);
    FreshExecutor();
    auto c = MakeRoute(route);
    // This approver would start the execution if it were asked. As no executor request is made
    // even on plan_for_approval, the no-changes marker must be handled before approval.
    c->SetPlannerPlanApprover(std::make_shared<coordApprover>(coordApprover::Mode::Approve));
    model.Queue("planner", ChatText(plan));
    ASSERT_FALSE(c->Run(base::Background(), "rename it"));
    const auto turn = ExecutorTurn();
    ASSERT_EQ(turn.size(), 2u);
    EXPECT_EQ(turn[0].Role, "user");
    EXPECT_EQ(turn[0].Content, "rename it");
    EXPECT_EQ(turn[1].Role, "assistant");
    EXPECT_EQ(turn[1].Content, plan);
    const auto texts = sink->Of(event::Kind::Text);
    ASSERT_EQ(texts.size(), 2u);  // the streamed chunk, then the answer
    EXPECT_EQ(texts[1].Text, plan);
    EXPECT_EQ(texts[1].Source, "planner");
    EXPECT_TRUE(CoordNotices().empty());
  }
  // Checked after the loop, because the request log covers all three routes.
  EXPECT_TRUE(model.Requests("executor agent").empty());
}

// plan_only records the plan with the no-execution sentence; the user's raw text and images ride
// along into the record.
TEST_F(CoordinatorTest, PlanOnly) {
  auto c = MakeRoute("plan_only");
  model.Queue("planner", ChatText(kCoordPlan));
  base::Context ctx = WithRawUserInput(base::Background(), "plan the rename");
  ctx = WithUserImages(ctx, {"data:image/png;base64,AAAA"});
  ASSERT_FALSE(c->Run(ctx, "plan the rename\n\n<memory-recall>x</memory-recall>"));
  const auto turn = ExecutorTurn();
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0].Content, "plan the rename\n\n<memory-recall>x</memory-recall>");
  EXPECT_EQ(turn[0].RawContent, "plan the rename");
  EXPECT_THAT(turn[0].Images, ElementsAre("data:image/png;base64,AAAA"));
  // Milliseconds from the fixture's clock, so the record is stamped with the coordinator's clock
  // and not with system time.
  EXPECT_EQ(turn[0].CreatedAt, 1'700'000'000'000);
  // The explanation is stored in the assistant message itself, after a blank line, so the
  // executor's next turn can read from its history that the plan was not carried out.
  EXPECT_EQ(turn[1].Content,
            kCoordPlan +
                "\n\n(The user explicitly requested a plan without execution; no action was "
                "started.)");
  EXPECT_THAT(Trail(), ElementsAre("turn_started",
                                   "phase planner: planco \u00b7 planning [planner route=plan_only "
                                   "depth=light reason=test]",
                                   "info: Plan ready; the request explicitly excluded execution."));
  EXPECT_TRUE(model.Requests("executor agent").empty());
}

// The approval path: no approver, a declining one, an approving one, a failing one; and a
// plan_and_execute plan that asks for approval itself.
TEST_F(CoordinatorTest, Approval) {
  struct Case {
    std::string name;
    std::string route;
    std::string plan;
    // No value means that no approver is set at all, which gives a different record and notice
    // from an approver that declines.
    std::optional<coordApprover::Mode> mode;
    std::string want_suffix;  // "" for no record
    std::string want_notice;
    bool executed;
    std::string want_err;
  };
  // The marker on the last line sends a plan_and_execute turn down the approval path, so the
  // planner can ask for approval where the policy did not.
  const std::string marked = kCoordPlan + "\n[planner_requires_approval]";
  const std::vector<Case> cases = {
      {"no approver", "plan_for_approval", kCoordPlan, std::nullopt,
       "(The user requested planning before execution; no action was started without host "
       "approval.)",
       "Plan ready; execution was not started without approval.", false, ""},
      {"declined", "plan_for_approval", kCoordPlan, coordApprover::Mode::Decline,
       "(The user did not approve this plan; execution was not started.)",
       "Plan not approved; nothing was executed. Reply to continue.", false, ""},
      {"approved", "plan_for_approval", kCoordPlan, coordApprover::Mode::Approve, "", "", true, ""},
      {"failed", "plan_for_approval", kCoordPlan, coordApprover::Mode::Fail, "", "", false,
       "approval: front end went away"},
      {"plan asks", "plan_and_execute", marked, coordApprover::Mode::Decline,
       "(The user did not approve this plan; execution was not started.)",
       "Plan not approved; nothing was executed. Reply to continue.", false, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    FreshExecutor();
    // The request log lasts for the whole test, so each case measures its own executor requests as
    // the difference from this count.
    const size_t executor_requests = model.Requests("executor agent").size();
    auto c = MakeRoute(cs.route);
    std::shared_ptr<coordApprover> approver;
    if (cs.mode) {
      approver = std::make_shared<coordApprover>(*cs.mode);
      c->SetPlannerPlanApprover(approver);
    }
    model.Queue("planner", ChatText(cs.plan));
    base::Error err = c->Run(base::Background(), "rename it");
    EXPECT_EQ(err ? err.Message() : "", cs.want_err);
    if (approver) {
      // The approver is shown the plan as the planner wrote it, with the approval marker still in
      // place in the last case.
      EXPECT_THAT(approver->plans, ElementsAre(cs.plan));
    }
    const auto turn = ExecutorTurn();
    if (!cs.want_suffix.empty()) {
      ASSERT_EQ(turn.size(), 2u);
      EXPECT_EQ(turn[1].Content, cs.plan + "\n\n" + cs.want_suffix);
      const auto notices = CoordNotices();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Text, cs.want_notice);
      EXPECT_EQ(notices[0].Level, event::Level::Info);
    } else {
      EXPECT_TRUE(CoordNotices().empty());
      if (!cs.executed) {
        // A failed approval leaves neither a user message nor a plan in the executor's session;
        // the caller gets just the error.
        EXPECT_TRUE(turn.empty());
      }
      // The explanations added to unexecuted plans begin with "(The user", so this shows that none
      // of them slipped into an executed or failed turn.
      for (const auto& m : turn) EXPECT_THAT(m.Content, ::testing::Not(HasSubstr("(The user")));
    }
    const size_t ran = model.Requests("executor agent").size() - executor_requests;
    // Compared with zero and not with an exact count, because the number of requests the executor
    // makes in its turn is not this test's concern.
    EXPECT_EQ(ran > 0, cs.executed);
    if (cs.executed) {
      EXPECT_THAT(turn[0].Content, StartsWith("# Kestovan executor handoff"));
      EXPECT_EQ(sink->Of(event::Kind::Phase).size(), 2u);
    }
  }
}

// A plan that asks the user: a blank answer leaves the turn waiting; a real answer reaches the
// executor as the host's section of the plan; a failing asker records nothing; without an asker
// the plan is executed as it is.
TEST_F(CoordinatorTest, Decision) {
  // The block holds one question and two options, and the text before it is the plan proper. The
  // final newline stays in the stored plan, which is why the expected record has three newlines
  // before its explanation.
  const std::string plan =
      "Rename the option.\n<planner-ask>\nquestion: Which name?\noption: colour\noption: "
      "color\n</planner-ask>\n";
  // Has to equal what MakeRoute builds, since the expected handoffs are formatted from it.
  const PlannerDecision d{"plan_and_execute", "light", "test", 0};
  struct Case {
    std::string name;
    std::shared_ptr<coordAsker> asker;
    std::string want_err;
    std::string want_handoff_plan;  // "" when the executor must not run
    bool recorded;
  };
  // The blank answer and the failing asker both stop the execution, but differ in what they leave:
  // the first is a normal end with a record and a notice, the second an error with neither. The
  // answer "  color \n" has to arrive in the handoff as "color".
  const std::vector<Case> cases = {
      {"blank", std::make_shared<coordAsker>("  \n "), "", "", true},
      {"answered", std::make_shared<coordAsker>("  color \n"), "",
       planWithHostUserAnswer(plan, "color"), false},
      {"failed", std::make_shared<coordAsker>("", base::NewError("ask: closed")), "ask: closed", "",
       false},
      {"no asker", nullptr, "", plan, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    FreshExecutor();
    const size_t before = model.Requests("executor agent").size();
    auto c = MakeRoute("plan_and_execute");
    if (cs.asker) c->SetPlannerUserDecisionAsker(cs.asker);
    model.Queue("planner", ChatText(plan));
    base::Error err = c->Run(base::Background(), "rename it");
    EXPECT_EQ(err ? err.Message() : "", cs.want_err);
    if (cs.asker) {
      ASSERT_EQ(cs.asker->questions.size(), 1u);
      EXPECT_EQ(cs.asker->questions[0].Prompt, "Which name?");
    }
    const auto reqs = model.Requests("executor agent");
    if (cs.want_handoff_plan.empty()) {
      EXPECT_EQ(reqs.size(), before);
    } else {
      ASSERT_GT(reqs.size(), before);
      // The saved count is the index of this case's first executor request, since earlier cases
      // may already have added some.
      EXPECT_EQ(reqs[before]["messages"][1]["content"],
                formatHandoffWithDecision("rename it", cs.want_handoff_plan, "", d));
    }
    const auto turn = ExecutorTurn();
    if (cs.recorded) {
      ASSERT_EQ(turn.size(), 2u);
      EXPECT_EQ(turn[1].Content, plan +
                                     "\n\n(The user did not provide the requested decision; "
                                     "execution was not started.)");
      EXPECT_THAT(Trail(), ::testing::Contains("info: Waiting for your decision; nothing was "
                                               "executed. Reply to continue."));
    } else {
      EXPECT_TRUE(CoordNotices().empty());
      if (cs.want_handoff_plan.empty()) {
        EXPECT_TRUE(turn.empty());
      }
      for (const auto& m : turn) EXPECT_THAT(m.Content, ::testing::Not(HasSubstr("(The user")));
    }
  }
}

// The executor's registry decides the tool context of the handoff.
TEST_F(CoordinatorTest, HandoffToolContext) {
  // The executor was built in the fixture's constructor, so it has to share this registry for
  // tools added now to show up in its handoff.
  for (int i = 1; i <= 20; i++) {
    tools->Add(std::make_shared<tool::testing::FakeTool>(fmt::format("mcp__docs__q{:02}", i)));
  }
  auto c = MakeRoute("plan_and_execute");
  model.Queue("planner", ChatText(kCoordPlan));
  ASSERT_FALSE(c->Run(base::Background(), "rename it"));
  const std::string input = ExecutorInput();
  EXPECT_THAT(input, HasSubstr("\n\nExecutor tool context:\n- The executor request includes the "
                               "full tool schema (20 tools).\n"));
  // Sixteen of the twenty names are listed, so q16 is the last one shown and four are counted. The
  // context ends with a single blank line before the planning depth.
  EXPECT_THAT(input, HasSubstr("mcp__docs__q16, ... +4 more.\n\nPlanning depth: light"));
}

// ---- Planning failures --------------------------------------------------------------------------

// A tool-less planner whose stream breaks off leaves its session as it was. plan_and_execute goes
// on with the executor on the user's input; plan_only fails.
TEST_F(CoordinatorTest, PlainCompletionStreamError) {
  // An earlier exchange makes the rollback check stricter: the failed turn has to go, but the
  // messages before it must stay, so resetting to the system prompt would not pass.
  planner_sess->Add(coordMessage("user", "earlier"));
  planner_sess->Add(coordMessage("assistant", "earlier plan"));
  const std::vector<provider::Message> before = planner_sess->Snapshot().get();

  auto c = MakeRoute("plan_and_execute");
  // Some plan text arrives before the stream breaks, so this also covers that a partial plan is
  // neither stored nor executed.
  model.Queue("planner", ChatStream().Text("1. Ed").Cut());
  ASSERT_FALSE(c->Run(base::Background(), "rename it"));
  EXPECT_EQ(planner_sess->Snapshot().get(), before);
  const auto notices = CoordNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "Planner failed; continuing this turn with the executor only.");
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_THAT(notices[0].Detail, StartsWith("planner failed; running the executor without a "
                                            "plan: "));
  // The executor gets the user's words as they were, not a handoff with an empty plan.
  EXPECT_EQ(ExecutorInput(), "rename it");
  EXPECT_EQ(Trail().back(), "turn_started");  // the executor's own turn

  FreshExecutor();
  // Runs on the same planner session as the first coordinator, so the final comparison with the
  // saved messages covers both failures.
  auto only = MakeRoute("plan_only");
  model.Queue("planner", ChatStream().Text("1. Ed").Cut());
  base::Error err = only->Run(base::Background(), "rename it");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("planner: "));
  // The "planner: " prefix wraps the error and does not replace it, so callers can still find the
  // interrupted stream by type.
  EXPECT_NE(base::As<provider::StreamInterruptedError>(err), nullptr);
  EXPECT_EQ(planner_sess->Snapshot().get(), before);
  EXPECT_TRUE(ExecutorTurn().empty());
}

// Honours a reasoning-only finish, so a planner run can succeed without any answer text.
class coordReasoningOnlySeams final : public Seams {
 public:
  bool ReasoningOnlyFinishHonoured(Agent&, std::string_view, const provider::Usage*) override {
    return true;
  }
};

// A planner agent that finishes without an answer gives no plan: its turn is rolled back and
// plan_and_execute goes on with the executor.
TEST_F(CoordinatorTest, PlannerAgentWithoutPlan) {
  auto c = MakeRoute("plan_and_execute", /*with_tools=*/true);
  // Set on the planner agent alone, so the executor that takes over afterwards keeps its usual
  // rule for finishing.
  c->PlannerAgent()->SetSeams(std::make_shared<coordReasoningOnlySeams>());
  // The run ends normally with reasoning but no answer, so the failure comes from the
  // coordinator's own check for a plan and not from the model call.
  model.Queue("planner", ChatStream().Reasoning("nothing to say").Finish("stop").Done());
  ASSERT_FALSE(c->Run(base::Background(), "rename it"));
  EXPECT_EQ(planner_sess->Len(), 1u);
  const auto notices = CoordNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Detail,
            "planner failed; running the executor without a plan: planner finished without "
            "producing a plan");
  EXPECT_EQ(ExecutorInput(), "rename it");
}

// Six research rounds and the finalization round without a plan: plan_only fails with the budget
// error, plan_and_execute goes on with the executor; the planner's turn is taken back both times.
TEST_F(CoordinatorTest, ResearchLimit) {
  for (std::string_view route : {"plan_only", "plan_and_execute"}) {
    SCOPED_TRACE(route);
    FreshExecutor();
    // The vendor's log also holds the first route's planner requests, so the second route counts
    // from here.
    const size_t planner_before = model.Requests("planner").size();
    auto c = MakeRoute(route, /*with_tools=*/true, /*rounds=*/6);
    // Six replies use up the research budget and the seventh answers the finalization request. As
    // that one is a tool call too, no plan ever comes. For i = 0 the call has id "r0" and
    // arguments {"at":"f0.go"}.
    for (int i = 0; i < 7; i++) {
      model.Queue(
          "planner",
          ChatToolCalls({{fmt::format("r{}", i), "look", fmt::format(R"({{"at":"f{}.go"}})", i)}}));
    }
    base::Error err = c->Run(base::Background(), "rename it");
    const auto preqs = model.Requests("planner");
    EXPECT_EQ(preqs.size() - planner_before, 7u);
    // The last request tells the planner that its rounds are used up, which is what makes it a
    // finalization round and not a seventh round of research.
    EXPECT_THAT(preqs.back().dump(), HasSubstr("tool-call round limit (planner research rounds)"));
    EXPECT_EQ(planner_sess->Len(), 1u);
    if (route == "plan_only") {
      ASSERT_TRUE(err);
      // plan_only has nothing to fall back on without a plan, so the turn ends in an error, with
      // no record and no notice.
      EXPECT_EQ(err.Message(),
                "planner could not finalize within its research budget; no execution was started");
      EXPECT_TRUE(ExecutorTurn().empty());
      EXPECT_TRUE(CoordNotices().empty());
    } else {
      ASSERT_FALSE(err) << err.Message();
      const auto notices = CoordNotices();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Text,
                "Planner reached its research limit without a final plan; continuing this turn "
                "with the executor.");
      EXPECT_EQ(notices[0].Level, event::Level::Warn);
      EXPECT_EQ(notices[0].Detail,
                "planner did not finalize after 6 bounded tool-call rounds (planner research "
                "rounds) and one finalization round");
      // The first message of the executor's turn is the bare input, which shows that it started
      // without a handoff.
      EXPECT_EQ(ExecutorTurn().front().Content, "rename it");
    }
  }
}

// Planning that fails because the turn was cancelled: the wrapped error and nothing more.
TEST_F(CoordinatorTest, CancelledWhilePlanning) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling inside the policy puts the cancellation after the turn has started and before the
  // planner model is asked, so the test needs no timing and no scripted reply.
  auto c = Make([cancel = cancel](const base::Context&, std::string_view) {
    cancel();
    return PlannerDecision{"plan_and_execute", "full", "r", 0};
  });
  base::Error err = c->Run(ctx, "rename it");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("planner: "));
  // Cancellation stays recognisable through the "planner: " wrapping.
  EXPECT_TRUE(base::Is(err, base::Canceled));
  // On this route another planning failure would bring a warning and an executor run. After a
  // cancellation the trail stops at the planning phase, since the user no longer wants the turn.
  EXPECT_THAT(Trail(), ElementsAre("turn_started",
                                   "phase planner: planco \u00b7 planning [planner route="
                                   "plan_and_execute depth=full reason=r]"));
  EXPECT_EQ(planner_sess->Len(), 1u);
  EXPECT_TRUE(ExecutorTurn().empty());
}

// ---- Planner session and setters ---------------------------------------------------------------

TEST_F(CoordinatorTest, ResetPlannerSession) {
  const std::string system = planner_sess->Snapshot()[0].Content;
  auto c = MakeRoute("plan_only", /*with_tools=*/true);
  model.Queue("planner", ChatText(kCoordPlan));
  ASSERT_FALSE(c->Run(base::Background(), "plan it"));
  // System message, user turn and plan, so there is something for the reset to leave behind.
  ASSERT_EQ(planner_sess->Len(), 3u);

  c->ResetPlannerSession();
  auto fresh = c->PlannerSession();
  // A reset makes a new session object and does not empty the old one, so whoever still holds the
  // old pointer keeps its history.
  ASSERT_NE(fresh, planner_sess);
  ASSERT_EQ(fresh->Len(), 1u);
  EXPECT_EQ(fresh->Snapshot()[0].Content, system);
  // The planner agent has its own reference to the session and must be switched too, or its next
  // turn would go on in the old conversation.
  EXPECT_EQ(c->PlannerAgent()->Session(), fresh);
  EXPECT_EQ(planner_sess->Len(), 3u);  // the old one is left alone

  // Without a system prompt of its own the fresh session is empty.
  planner_sess = std::make_shared<session::Session>();
  auto bare = Make();
  bare->ResetPlannerSession();
  EXPECT_EQ(bare->PlannerSession()->Len(), 0u);
}

TEST_F(CoordinatorTest, SettersReachBothAgents) {
  auto c = Make(nullptr, /*with_tools=*/true);
  c->SetPlanMode(true);
  c->SetResponseLanguage("zh");
  c->SetReasoningLanguage("en");
  for (const auto& a : {c->PlannerAgent(), executor}) {
    EXPECT_TRUE(a->PlanMode());
    // Compared with the executor's value and not with "zh", so the test does not depend on the
    // form in which the agent stores the language.
    EXPECT_EQ(a->ResponseLanguage(), executor->ResponseLanguage());
    EXPECT_FALSE(a->ResponseLanguage().empty());
    EXPECT_EQ(a->ReasoningLanguage(), executor->ReasoningLanguage());
  }
  // A tool-less coordinator forwards to the executor alone.
  auto plain = Make();
  // Plan mode was switched on through the first coordinator, so reading false from the shared
  // executor proves that this call reached it even without a planner agent.
  plain->SetPlanMode(false);
  EXPECT_FALSE(executor->PlanMode());
  EXPECT_EQ(plain->PlannerAgent(), nullptr);
}

}  // namespace
}  // namespace kestovan::agent
