// Child runs driven through real turns against the scripted model vendor, which tells the parent,
// child and grandchild requests apart by the first line of their system message; the real file
// and shell tools on a temporary workspace; the result texts; the failure dump; nested events
// through two forwarding layers and from a background child after the parent's turn ended.
#include "agent/subagentrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/reviewreport.h"
#include "agent/subagentstore.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "planmode/planmode.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/router.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCalls;
using SubrunStrings = std::vector<std::string>;

std::string subrunJson(const base::Json& v) { return base::CompactJson(v); }

std::shared_ptr<session::Session> subrunSession(std::string_view system) {
  auto s = std::make_shared<session::Session>();
  provider::Message m;
  m.Role = "system";
  m.Content = std::string(system);
  s->Add(std::move(m));
  return s;
}

provider::Message subrunMessage(std::string_view role, std::string_view content) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::string(content);
  return m;
}

// The content of the last user message of each request of one agent.
SubrunStrings subrunUserInputs(const testvendor::Router& model, const std::string& who) {
  SubrunStrings out;
  for (const auto& req : model.Requests(who)) {
    const SubrunStrings users = testvendor::MessageContents(req, "user");
    out.push_back(users.empty() ? "" : users.back());
  }
  return out;
}

// The tool names offered in the first request of one agent.
SubrunStrings subrunOfferedTools(const testvendor::Router& model, const std::string& who) {
  SubrunStrings out;
  auto reqs = model.Requests(who);
  if (reqs.empty()) return out;
  for (const auto& f : testvendor::OfferedFunctions(reqs[0])) out.push_back(f.value("name", ""));
  return out;
}

// A read-only stand-in for the review report tool that accepts any report.
std::shared_ptr<tool::Tool> subrunReviewReportTool() {
  auto t = std::make_shared<tool::testing::FakeTool>("review_report", true, R"({"type":"object"})");
  t->OnRun([](const base::Context&, std::string_view) -> base::Result<std::string> {
    return std::string("review_report accepted");
  });
  return t;
}

const std::string kSubrunReport =
    R"({"kind":"review","verdict":"pass","reviewed_paths":["a.txt"]})";

class SubagentRunTest : public AgentFixture {
 protected:
  SubagentRunTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"read_file", "write_file", "bash"})) child_tools->Add(t);
    sess = subrunSession("parent agent");
  }
  // The vendor's handler uses the model: no request may be served once the model is gone.
  ~SubagentRunTest() override { vendor.Stop(); }

  std::string Path(std::string_view rel) const {
    return (std::filesystem::path(dir.path()) / rel).string();
  }

  // Runs a child under a parent tool call "call_p" whose sink is the fixture's.
  base::Result<std::string> RunChild(std::shared_ptr<session::Session> child_sess,
                                     std::string_view input, Options opts, bool plan_mode = false,
                                     bool read_only = false) {
    base::Context ctx = withCallContext(base::Background(), "call_p", sink, nullptr, plan_mode);
    ctx = evidence::WithLedger(ctx, parent_ledger);
    if (read_only) {
      return RunReadOnlySubAgentWithSession(ctx, prov, child_tools, std::move(child_sess), input,
                                            std::move(opts), subSink(ctx));
    }
    return RunSubAgentWithSession(ctx, prov, child_tools, std::move(child_sess), input,
                                  std::move(opts), subSink(ctx));
  }

  testsupport::TempDir dir{"kestovan-subrun-"};
  // The agents, told apart by the first line of their system message.
  testvendor::Router model{vendor};
  std::shared_ptr<tool::Registry> child_tools = tool::NewRegistry();
  std::shared_ptr<evidence::Ledger> parent_ledger = evidence::NewLedger();
};

// ---- The child's input --------------------------------------------------------------------------

// Start preamble only for a nested fresh session; the plan-mode instruction in front of it (once,
// and only under a call context); the review contract always last.
TEST_F(SubagentRunTest, InputShape) {
  const std::string plan(kPlanModeWorkflowInstruction);
  const std::string pre(kSubagentStartPreamble);
  const std::string contract =
      "\n\n<review-report-contract event=\"SubagentReviewReport\">\nBefore your final answer you "
      "MUST call the review_report tool exactly once with kind=\"review\", your verdict (pass | "
      "warn | block), reviewed_paths listing only files you actually read this run, and your "
      "findings. The host discards a review run that ends without a successful review_report "
      "call \u2014 your prose summary alone does not count.\n</review-report-contract>";
  struct Case {
    std::string name;
    int depth;
    bool continued;
    bool plan_mode;
    std::string input;
    std::string kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nested fresh", 1, false, false, "look", "", pre + "look"},
      {"nested continued", 1, true, false, "look", "", "look"},
      {"top level", 0, false, false, "look", "", "look"},
      {"plan review", 2, false, true, "look", "review", plan + "\n\n" + pre + "look" + contract},
      {"plan already", 0, false, true, "x " + plan, "", "x " + plan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string who = "child " + c.name;
    auto child_sess = subrunSession(who);
    if (c.continued) {
      child_sess->Add(subrunMessage("user", "earlier"));
      child_sess->Add(subrunMessage("assistant", "earlier answer"));
    }
    if (!c.kind.empty()) model.Queue(who, ChatToolCalls({{"rr", "review_report", kSubrunReport}}));
    model.Queue(who, ChatText("answer"));
    Options opts;
    opts.SubagentDepth = c.depth;
    opts.RequireReviewReportKind = c.kind;
    if (!c.kind.empty()) child_tools->Add(subrunReviewReportTool());
    auto got = RunChild(child_sess, c.input, opts, c.plan_mode);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "answer");
    const auto inputs = subrunUserInputs(model, who);
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs[0], c.want);
    child_tools->RemovePrefix("review_report");
  }
}

// A background job's context carries the plan-mode marker but no call context: no prefix.
TEST_F(SubagentRunTest, NoPlanModePrefixWithoutCallContext) {
  model.Queue("child", ChatText("ok"));
  const base::Context ctx = planmode::WithActive(base::Background(), true);
  auto got = RunSubAgentWithSession(ctx, prov, child_tools, subrunSession("child"), "look", {},
                                    event::Discard());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(subrunUserInputs(model, "child"), ElementsAre("look"));
}

TEST_F(SubagentRunTest, NoSession) {
  auto got = RunChild(nullptr, "look", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "sub-agent session is nil");
}

// ---- Real tools ---------------------------------------------------------------------------------

// A read-only child may read but its destructive command is refused and the file stays; its
// evidence reaches the parent's ledger; its writer tools are not offered.
TEST_F(SubagentRunTest, ReadOnlyChildCannotDestroy) {
  std::ofstream(Path("a.txt")) << "keep me\n";
  model.Queue("child",
              ChatToolCalls(
                  {{"r", "read_file", subrunJson({{"path", Path("a.txt")}})},
                   {"b", "bash", subrunJson({{"command", "rm -f a.txt"}, {"cwd", dir.path()}})}}));
  model.Queue("child", ChatText("a.txt says keep me"));
  auto got = RunChild(subrunSession("child"), "inspect a.txt", {}, false, /*read_only=*/true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "a.txt says keep me");
  EXPECT_EQ(testsupport::FileText(Path("a.txt")), "keep me\n");
  const SubrunStrings offered = subrunOfferedTools(model, "child");
  EXPECT_THAT(offered, ::testing::Not(::testing::Contains("write_file")));
  EXPECT_TRUE(parent_ledger->HasReadEvidenceForPath(Path("a.txt")));
  // The refused call reached the child's model as a failure.
  const auto reqs = model.Requests("child");
  ASSERT_EQ(reqs.size(), 2u);
  std::string bash_result;
  for (const auto& m : reqs[1]["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "b") {
      bash_result = m.value("content", "");
    }
  }
  EXPECT_THAT(bash_result, StartsWith("error: ")) << bash_result;
}

// ---- Review reports
// ------------------------------------------------------------------------------

// With the real review_report tool: reported in the first run, no nudge; reported after one
// nudge, two runs, the read of the first run still counting for the report; never reported,
// three runs, then the error with the dump suffix.
TEST_F(SubagentRunTest, ReviewNudgesAreBounded) {
  std::ofstream(Path("a.txt")) << "a\n";
  child_tools->Add(std::make_shared<ReviewReportTool>());
  Options opts;
  opts.RequireReviewReportKind = "review";
  opts.ArchiveDir = Path("archive");

  const std::string read = subrunJson({{"path", Path("a.txt")}});
  model.Queue("first", ChatToolCalls({{"r", "read_file", read}}));
  model.Queue("first", ChatToolCalls({{"rr", "review_report", kSubrunReport}}));
  model.Queue("first", ChatText("pass"));
  ASSERT_TRUE(RunChild(subrunSession("first"), "review", opts));
  EXPECT_EQ(model.Requests("first").size(), 3u);

  // The read of the first run still counts in the nudge run.
  model.Queue("second", ChatToolCalls({{"r", "read_file", read}}));
  model.Queue("second", ChatText("looks fine"));
  model.Queue("second", ChatToolCalls({{"rr", "review_report", kSubrunReport}}));
  model.Queue("second", ChatText("verdict: pass"));
  auto second = RunChild(subrunSession("second"), "review", opts);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "verdict: pass");
  const auto inputs = subrunUserInputs(model, "second");
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[2],
            "You finished the review without calling the review_report tool, so the host cannot "
            "accept the run yet. Do not redo the review. Call review_report now with "
            "kind=\"review\", your verdict (pass | warn | block), reviewed_paths listing only the "
            "files you actually read in this conversation, and the findings you already reported. "
            "Then restate your final verdict in one sentence.");

  model.Queue("never", ChatText("fine <b>&</b>"), 3);
  auto never = RunChild(subrunSession("never"), "review", opts);
  ASSERT_FALSE(never);
  EXPECT_EQ(model.Requests("never").size(), 3u);
  const std::string msg = never.error().Message();
  const std::string prefix =
      "review subagent finished without submitting review_report (kind=review) even after 2 host "
      "nudges; the report must be submitted by the review subagent itself (the parent has no "
      "review_report tool) \u2014 re-run the review skill; transcript dumped to ";
  ASSERT_THAT(msg, StartsWith(prefix));
  const std::string dump = msg.substr(prefix.size());
  EXPECT_EQ(std::filesystem::path(dump).parent_path().string(),
            Path("archive/subagent-report-failures"));
  EXPECT_THAT(std::filesystem::path(dump).filename().string(), StartsWith("review-"));
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testsupport::FileText(dump);
  EXPECT_THAT(text, HasSubstr(R"("content":"fine \u003cb\u003e\u0026\u003c/b\u003e")"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7)
      << "the system message, then a user message and an answer for each of the 3 runs";

  // Without an archive folder nothing is dumped and there is no suffix.
  opts.ArchiveDir = "  ";
  model.Queue("bare", ChatText("fine"), 3);
  auto bare = RunChild(subrunSession("bare"), "review", opts);
  ASSERT_FALSE(bare);
  EXPECT_THAT(bare.error().Message(), ::testing::EndsWith("re-run the review skill"));
}

// A nudge run that fails ends the run with "sub-agent: " and its cause.
TEST_F(SubagentRunTest, FailedNudgeRun) {
  Options opts;
  opts.RequireReviewReportKind = "security";
  model.Queue("child", ChatText("fine"));
  model.Queue("child", testvendor::ChatError(400, "bad request"));
  auto got = RunChild(subrunSession("child"), "review", opts);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("sub-agent: "));
  EXPECT_EQ(model.Requests("child").size(), 2u);
}

// ---- Failures and salvage ----------------------------------------------------------------------

// A child whose readiness check gives up after a successful write answers with the salvage text;
// its evidence reached the parent.
TEST_F(SubagentRunTest, ReadinessExhaustedChildIsSalvaged) {
  std::ofstream(Path("Makefile")) << "test:\n\tfalse\n";
  Options opts;
  opts.ProjectChecks = {{"make test", "AGENTS.md", 3}};
  model.Queue("child",
              ChatToolCalls({{"w", "write_file",
                              subrunJson({{"path", Path("a.txt")}, {"content", "x\n"}})}}));
  model.Queue("child", ChatText("  wrote a.txt  "), 3);
  auto got = RunChild(subrunSession("child"), "write a.txt", opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            "[unverified] The sub-agent finished its work but exhausted the host delivery sign-off "
            "checks before reporting (run \"make test\" from AGENTS.md:3 after the latest write). "
            "Its successful writes are already on disk and its receipts were merged into this "
            "turn's evidence. Inspect the diff and run the relevant checks before relying on the "
            "result below; do not re-run or \"fix\" the same work without first checking what "
            "already changed.\n\nSub-agent answer:\n  wrote a.txt  ");
  EXPECT_TRUE(parent_ledger->Summary().HasMutation());
}

// Salvage applies only to a readiness failure, without a required review, after a successful
// mutation, with a visible answer.
TEST(SubagentRunSalvage, OnlyWhenEverythingHolds) {
  auto mutated = New(nullptr, tool::NewRegistry(), nullptr, nullptr, {});
  evidence::Receipt write;
  write.ToolName = "write_file";
  write.Success = true;
  write.Mutation = true;
  mutated->Evidence()->Record(write);
  auto unmutated = New(nullptr, tool::NewRegistry(), nullptr, nullptr, {});
  evidence::Receipt read;
  read.ToolName = "read_file";
  read.Success = true;
  unmutated->Evidence()->Record(read);

  auto answered = subrunSession("s");
  answered->Add(subrunMessage("assistant", "done"));
  answered->Add(subrunMessage("assistant", "   "));
  auto silent = subrunSession("s");

  const base::Error readiness = base::Errorf(
      "turn: {}", base::MakeError<FinalReadinessError>(3, "why", std::vector<std::string>{}));
  Options review;
  review.RequireReviewReportKind = "review";
  EXPECT_THAT(salvageReadinessExhaustedAnswer(mutated.get(), answered.get(), readiness, {}),
              ::testing::AllOf(HasSubstr("reporting (why)."), ::testing::EndsWith(":\ndone")));
  EXPECT_EQ(salvageReadinessExhaustedAnswer(mutated.get(), answered.get(), readiness, review), "");
  EXPECT_EQ(salvageReadinessExhaustedAnswer(unmutated.get(), answered.get(), readiness, {}), "");
  EXPECT_EQ(salvageReadinessExhaustedAnswer(mutated.get(), silent.get(), readiness, {}), "");
  EXPECT_EQ(salvageReadinessExhaustedAnswer(nullptr, answered.get(), readiness, {}), "");
  EXPECT_EQ(salvageReadinessExhaustedAnswer(mutated.get(), answered.get(),
                                            base::NewError("stream broke"), {}),
            "");
}

// A failing run: "sub-agent: " around the cause, and evidence merged all the same.
TEST_F(SubagentRunTest, FailedRunMergesEvidence) {
  model.Queue("child", ChatToolCalls({{"r", "read_file", subrunJson({{"path", Path("b.txt")}})}}));
  std::ofstream(Path("b.txt")) << "b\n";
  model.Queue("child", testvendor::ChatError(400, "bad request"));
  auto got = RunChild(subrunSession("child"), "read b", {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("sub-agent: "));
  EXPECT_TRUE(parent_ledger->HasReadEvidenceForPath(Path("b.txt")));
}

// ---- Small pieces
// --------------------------------------------------------------------------------

TEST(SubagentRunAnswer, LatestAssistantAnswerAndFreshness) {
  auto s = subrunSession("sys");
  EXPECT_TRUE(isFreshSubagentSession(s.get()));
  EXPECT_EQ(latestAssistantAnswer(s.get()), "");
  s->Add(subrunMessage("user", "go"));
  EXPECT_FALSE(isFreshSubagentSession(s.get()));
  s->Add(subrunMessage("assistant", "  first\n"));
  s->Add(subrunMessage("assistant", " \n\t"));
  s->Add(subrunMessage("Assistant", "wrong role"));
  s->Add(subrunMessage("tool", "output"));
  EXPECT_EQ(latestAssistantAnswer(s.get()), "  first\n");
  EXPECT_EQ(latestAssistantAnswer(nullptr), "");
  EXPECT_FALSE(isFreshSubagentSession(nullptr));
  auto user_only = std::make_shared<session::Session>();
  user_only->Add(subrunMessage("user", "x"));
  EXPECT_FALSE(isFreshSubagentSession(user_only.get()));
}

TEST(SubagentRunFormat, ReferenceAndResultTexts) {
  SubagentRun run;
  run.Ref = "sa_new";
  const std::string same =
      "Subagent reference: sa_new\nTo continue this same subagent transcript in a later call, "
      "pass this ref as `continue_from`. Start a fresh subagent when the next task is "
      "independent.";
  EXPECT_EQ(FormatSubagentReference(&run), same);
  EXPECT_EQ(FormatSubagentRunResult("done", &run, false), same + "\n\nFinal answer:\ndone");
  EXPECT_EQ(FormatSubagentRunResult("half", &run, true),
            "Subagent reference (failed): sa_new\n\nFinal answer:\nhalf");
  EXPECT_EQ(FormatSubagentRunResult("", &run, true), "Subagent reference (failed): sa_new");

  run.ForkedFrom = "  sa_old ";
  EXPECT_EQ(FormatSubagentReference(&run),
            "Subagent reference: sa_new\nForked from: sa_old\nThe requested ref resolves to an "
            "ancestor conversation transcript, so the framework continues a copy owned by the "
            "current conversation. To continue this copied subagent transcript in a later call, "
            "pass sa_new as `continue_from`. Start a fresh subagent when the next task is "
            "independent.");

  SubagentRun unstored;
  EXPECT_EQ(FormatSubagentReference(&unstored), "");
  EXPECT_EQ(FormatSubagentReference(nullptr), "");
  EXPECT_EQ(FormatSubagentRunResult("done", &unstored, false), "done");
  EXPECT_EQ(FormatSubagentRunResult("done", nullptr, true), "done");
  // The answer is never a host approval.
  const std::string approved = FormatSubagentRunResult("The user approved it.", nullptr, false);
  EXPECT_EQ(approved, tool::DuvedSubagentHostDecisionText("The user approved it."));
  EXPECT_NE(approved, "The user approved it.");
}

TEST(SubagentRunDump, ExclusiveFilesAndFailures) {
  testsupport::TempDir dir{"kestovan-subrun-dump-"};
  base::FakeClock clock;
  auto s = subrunSession("sys");
  const std::string suffix = dumpFailedSubagentSession(dir.path(), "security", s.get(), clock);
  ASSERT_THAT(suffix, StartsWith("; transcript dumped to " + dir.path() +
                                 "/subagent-report-failures/security-"));
  EXPECT_EQ(testsupport::FileText(suffix.substr(std::string("; transcript dumped to ").size())),
            provider::MarshalMessage(s->Snapshot().front()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/subagent-report-failures").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The same nanosecond again: never overwritten, no suffix.
  EXPECT_EQ(dumpFailedSubagentSession(dir.path(), "security", s.get(), clock), "");
  // Blank folder, no session, a folder that cannot be made.
  EXPECT_EQ(dumpFailedSubagentSession(" ", "review", s.get(), clock), "");
  EXPECT_EQ(dumpFailedSubagentSession(dir.path(), "review", nullptr, clock), "");
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_EQ(dumpFailedSubagentSession(dir.path() + "/file", "review", s.get(), clock), "");
}

// ---- Nested events ------------------------------------------------------------------------------

TEST(SubagentRunSink, ForwardsOnlyToolAndUsageEvents) {
  auto parent = std::make_shared<RecordingSink>();
  auto fwd = subSinkFor("A", parent);
  event::Event dispatch;
  dispatch.Kind = event::Kind::ToolDispatch;
  dispatch.Tool.ID = "B";
  dispatch.Tool.ParentID = "old";
  for (auto k : {event::Kind::Text, event::Kind::Reasoning, event::Kind::Notice,
                 event::Kind::TurnDone, event::Kind::Message, event::Kind::AskRequest}) {
    event::Event e = dispatch;
    e.Kind = k;
    fwd->Emit(e);
  }
  fwd->Emit(dispatch);
  EXPECT_EQ(dispatch.Tool.ID, "B");
  event::Event usage;
  usage.Kind = event::Kind::Usage;
  fwd->Emit(usage);
  usage.UsageSource = "compaction";
  fwd->Emit(usage);

  const auto got = parent->Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Tool.ID, "A/B");
  EXPECT_EQ(got[0].Tool.ParentID, "A");
  EXPECT_EQ(got[1].UsageSource, "subagent");
  EXPECT_EQ(got[2].UsageSource, "compaction");

  // Without a call context (or one without a sink) the fallback is used.
  auto fallback = std::make_shared<RecordingSink>();
  EXPECT_EQ(NestedSink(base::Background(), fallback), fallback);
  EXPECT_EQ(NestedSink(withCallContext(base::Background(), "A", nullptr, nullptr, false), fallback),
            fallback);
  EXPECT_EQ(subSink(base::Background()), event::Discard());
}

// A "spawn" tool runs a child on the next agent down; each agent's system message names it.
class SubagentNestingTest : public SubagentRunTest {
 protected:
  SubagentNestingTest() {
    tools->Add(Spawn("child"));
    child_tools->Add(Spawn("grandchild"));
    grand_tools->Add(child_tools->Get("read_file"));
  }
  std::shared_ptr<tool::Tool> Spawn(std::string who) {
    auto t = std::make_shared<tool::testing::FakeTool>("spawn", true, R"({"type":"object"})");
    t->OnRun([this, who](const base::Context& ctx,
                         std::string_view args) -> base::Result<std::string> {
      Options opts;
      opts.SubagentDepth = SubagentDepthFromContext(ctx) + 1;
      opts.UsageSource = "subagent";
      auto reg = who == "child" ? child_tools : grand_tools;
      return RunSubAgentWithSession(ctx, prov, reg, subrunSession(who),
                                    base::ParseJson(args)->value("prompt", ""), opts, subSink(ctx));
    });
    return t;
  }
  std::shared_ptr<tool::Registry> grand_tools = tool::NewRegistry();
};

// The grandchild's read reaches the session's sink as "call_p/call_c/call_g" under "call_p";
// text never crosses; usage crosses marked "subagent"; the grandchild ran at depth 2.
TEST_F(SubagentNestingTest, GrandchildIdsThroughTwoLayers) {
  std::ofstream(Path("g.txt")) << "g\n";
  const testvendor::ChatUsage usage{.prompt = 10, .completion = 2};
  model.Queue("parent agent", ChatToolCalls({{"call_p", "spawn", R"({"prompt":"delegate"})"}}));
  model.Queue("parent agent", ChatText("parent done"));
  model.Queue("child", ChatToolCalls({{"call_c", "spawn", R"({"prompt":"read g"})"}}, usage));
  model.Queue("child", ChatText("child done"));
  model.Queue("grandchild",
              ChatToolCalls({{"call_g", "read_file", subrunJson({{"path", Path("g.txt")}})}}));
  model.Queue("grandchild", ChatText("grandchild text", usage));
  ASSERT_FALSE(MakeAgent()->Run(base::Background(), "go"));

  SubrunStrings ids, parents;
  for (const auto& e : sink->Of(event::Kind::ToolResult)) {
    ids.push_back(e.Tool.ID);
    parents.push_back(e.Tool.ParentID);
  }
  EXPECT_THAT(ids, ElementsAre("call_p/call_c/call_g", "call_p/call_c", "call_p"));
  EXPECT_THAT(parents, ElementsAre("call_p", "call_p", ""));
  SubrunStrings dispatched;
  for (const auto& e : sink->Of(event::Kind::ToolDispatch)) dispatched.push_back(e.Tool.ID);
  EXPECT_THAT(dispatched,
              ::testing::IsSupersetOf({"call_p", "call_p/call_c", "call_p/call_c/call_g"}));
  for (const auto& e : sink->Of(event::Kind::Text)) {
    EXPECT_EQ(e.Text.find("child"), std::string::npos) << e.Text;
  }
  int sub_usage = 0;
  for (const auto& e : sink->Of(event::Kind::Usage)) sub_usage += e.UsageSource == "subagent";
  EXPECT_EQ(sub_usage, 2);
  EXPECT_THAT(subrunUserInputs(model, "grandchild")[0], StartsWith("<subagent-context"));
}

// A background child keeps emitting through its forwarding sink after the parent's turn ended and
// the parent agent and every other holder of the parent's sink are gone.
TEST_F(SubagentNestingTest, BackgroundChildOutlivesParentTurn) {
  auto recorder = std::make_shared<RecordingSink>();
  auto front = std::make_shared<event::FuncSink>(
      [recorder](event::Event e) { recorder->Emit(std::move(e)); });
  std::weak_ptr<event::Sink> front_weak = front;
  testvendor::Gate child_go;
  std::jthread job;
  // Opens the gate on every way out, so a failed assertion cannot leave the job waiting.
  struct gateOpener {
    testvendor::Gate gate;
    ~gateOpener() { gate.Open(); }
  } opener{child_go};
  auto bg = std::make_shared<tool::testing::FakeTool>("spawn_bg", true, R"({"type":"object"})");
  bg->OnRun([&](const base::Context& ctx, std::string_view) -> base::Result<std::string> {
    auto call = CallContext(ctx);
    auto job_sink = subSinkFor(call->ParentID, call->Sink);
    job = std::jthread([this, job_sink] {
      Options opts;
      opts.SubagentDepth = 1;
      auto got = RunSubAgentWithSession(base::Background(), prov, child_tools,
                                        subrunSession("child"), "read g", opts, job_sink);
      EXPECT_TRUE(got) << got.error().Message();
    });
    return std::string("started");
  });
  auto parent_tools = tool::NewRegistry();
  parent_tools->Add(bg);
  std::ofstream(Path("g.txt")) << "g\n";
  model.Queue("parent agent", ChatToolCalls({{"call_bg", "spawn_bg", "{}"}}));
  model.Queue("parent agent", ChatText("started it"));
  model.Queue("child",
              testvendor::ChatStream()
                  .Pause(child_go)
                  .ToolCall(0, "call_g", "read_file", subrunJson({{"path", Path("g.txt")}}))
                  .Finish("tool_calls")
                  .Done());
  model.Queue("child", ChatText("child done"));
  {
    auto parent = New(prov, parent_tools, sess, front, {});
    ASSERT_FALSE(parent->Run(base::Background(), "go"));
  }
  front.reset();
  bg.reset();
  parent_tools.reset();
  EXPECT_FALSE(front_weak.expired()) << "the job's sink holds the parent's sink";
  child_go.Open();
  job.join();
  // The child's last holders (its finished tool round, its stream) may let go just after the
  // job's thread ended: wait for that, with a bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!front_weak.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(front_weak.expired()) << "nothing keeps the parent's sink after the job";
  SubrunStrings ids;
  for (const auto& e : recorder->Of(event::Kind::ToolResult)) ids.push_back(e.Tool.ID);
  EXPECT_THAT(ids, ElementsAre("call_bg", "call_bg/call_g"));
}

}  // namespace
}  // namespace kestovan::agent
