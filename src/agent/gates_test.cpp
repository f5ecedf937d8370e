// The per-call pipeline through Run: the real permission gate with rules and a scripted approver
// in front of the real shell tool, the delivery gates with the real todo_write, pre-tool hooks,
// failed calls, proxy resolutions and plan mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/pipeline.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

std::string gatesJson(const base::Json& v) { return base::CompactJson(v); }

// Answers "ask" decisions from a script, in order; records what it was asked.
class scriptedGateApprover final : public permission::Approver,
                                   public permission::ReasonedApprover {
 public:
  explicit scriptedGateApprover(std::vector<permission::ReasonedApproval> answers)
      : answers_(std::move(answers)) {}
  base::Result<permission::Approval> Approve(const base::Context& ctx, std::string_view tool,
                                             std::string_view subject,
                                             std::string_view raw) override {
    auto r = ApproveWithReason(ctx, tool, subject, raw);
    if (!r) return base::Fail(r.error());
    return permission::Approval{r->approved, r->remember};
  }
  base::Result<permission::ReasonedApproval> ApproveWithReason(const base::Context&,
                                                               std::string_view tool,
                                                               std::string_view subject,
                                                               std::string_view) override {
    std::lock_guard lock(mu_);
    asked.push_back(std::string(tool) + ": " + std::string(subject));
    if (answers_.empty()) return base::Fail(base::NewError("no answer scripted"));
    auto a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked;
  }

 private:
  std::mutex mu_;
  std::vector<permission::ReasonedApproval> answers_;
  std::vector<std::string> asked;
};

// Hooks that refuse one tool without a reason and count the post-tool calls.
class gatesTestHooks final : public ToolHooks {
 public:
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int64_t) override {
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view,
                   std::string_view) override {
    ++post;
  }
  void PostToolUseFailure(const base::Context&, std::string_view, std::string_view,
                          std::string_view, const base::Error&) override {
    ++failed;
  }
  std::string PreCompact(const base::Context&, std::string_view) override { return ""; }
  std::pair<bool, std::string> PreToolUse(const base::Context&, std::string_view name,
                                          std::string_view) override {
    if (name == refuse) return {false, ""};
    return {true, ""};
  }
  void SubagentStop(const base::Context&, std::string_view text) override {
    std::lock_guard lock(mu);
    stopped.emplace_back(text);
  }
  std::string refuse;
  std::atomic<int> post{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<std::string> stopped;
};

// Records the observations the recovery gate would receive.
class observingSeams final : public Seams {
 public:
  void ObserveRecoveryResult(Agent&, const base::Context&, std::string_view tool, std::string_view,
                             bool, bool, std::string_view, const base::Error&, bool, bool,
                             uint64_t) override {
    std::lock_guard lock(mu);
    observed.emplace_back(tool);
  }
  std::mutex mu;
  std::vector<std::string> observed;
};

// Readiness is not under test here: every answer passes.
class gatesAnyAnswerSeams final : public Seams {
 public:
  ReadinessVerdict FinalReadiness(Agent&, std::string_view, bool) override { return {}; }
};

class allowingRecoveryGate final : public RecoveryGate {
 public:
  base::Result<RecoveryDecision> BeforeMutation(const base::Context&,
                                                const RecoveryProposal& p) override {
    std::lock_guard lock(mu);
    proposals.push_back(p);
    if (fail) return base::Fail(base::NewError("reviewer unreachable"));
    return RecoveryDecision{.Allow = true};
  }
  std::string ObserveResult(const base::Context&, const RecoveryObservation&) override {
    return "";
  }
  bool fail = false;
  std::mutex mu;
  std::vector<RecoveryProposal> proposals;
};

class GatesTest : public AgentFixture {
 protected:
  GatesTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"read_file", "write_file", "bash", "todo_write"})) tools->Add(t);
  }
  std::filesystem::path Path(std::string_view rel) const {
    return std::filesystem::path(dir.path()) / rel;
  }
  std::string Shell(std::string_view command) const {
    return gatesJson({{"command", command}, {"cwd", dir.path()}});
  }
  std::string WriteArgs(std::string_view rel) const {
    return gatesJson({{"path", Path(rel).string()}, {"content", "x\n"}});
  }
  // The tool_result events of the latest run, by call id.
  event::Tool Result(std::string_view id) const {
    for (const auto& e : sink->Of(event::Kind::ToolResult)) {
      if (e.Tool.ID == id) return e.Tool;
    }
    ADD_FAILURE() << "no result for " << id;
    return {};
  }
  // Runs one reply of calls, then a text answer.
  base::Error RunCalls(Agent& a, const std::vector<ChatToolCall>& calls) {
    Enqueue(ChatToolCalls(calls));
    Enqueue(ChatText("done"));
    return a.Run(base::Background(), "go");
  }

  testsupport::TempDir dir{"kestovan-gates-"};
};

// Deny rules refuse with the matched rule, ask rules go to the approver (an approval runs the
// real shell, a refusal answers with the user's reason), allow rules pass unasked.
TEST_F(GatesTest, PermissionGateWithRulesAndApprover) {
  auto approver = std::make_shared<scriptedGateApprover>(std::vector<permission::ReasonedApproval>{
      {.approved = true}, {.approved = false, .reason = "not that file"}});
  auto perm = permission::NewGate(
      permission::New("ask", {"Bash(echo:*)"}, {"Bash(touch:*)"}, {"Bash(rm:*)"}), approver);
  Options opts;
  opts.Gate = PermissionGate(perm);
  auto a = MakeAgent(opts);
  std::ofstream(Path("keep.txt")) << "keep";
  ASSERT_FALSE(RunCalls(*a, {{"d", "bash", Shell("rm keep.txt")},
                             {"y", "bash", Shell("touch made.txt")},
                             {"n", "bash", Shell("touch other.txt")},
                             {"e", "bash", Shell("echo hi")}}));

  const event::Tool denied = Result("d");
  EXPECT_EQ(denied.Output, "blocked: Matched permission rule: deny Bash(rm:*)\n" +
                               std::string(permission::kDenyMessage));
  EXPECT_EQ(denied.Err, "blocked by permission policy");
  EXPECT_TRUE(std::filesystem::exists(Path("keep.txt")));

  EXPECT_EQ(Result("y").Err, "");
  EXPECT_TRUE(std::filesystem::exists(Path("made.txt")));
  EXPECT_EQ(Result("n").Output, "blocked: not that file");
  EXPECT_EQ(Result("n").Err, "blocked by permission policy");
  EXPECT_FALSE(std::filesystem::exists(Path("other.txt")));
  EXPECT_THAT(Result("e").Output, HasSubstr("hi"));
  EXPECT_EQ(approver->Asked().size(), 2u);

  // A failing approver refuses with its reason and its error.
  auto failing = permission::NewGate(
      permission::New("ask", {}, {}, {}),
      std::make_shared<scriptedGateApprover>(std::vector<permission::ReasonedApproval>{}));
  a->SetGate(PermissionGate(failing));
  ASSERT_FALSE(RunCalls(*a, {{"f", "bash", Shell("touch third.txt")}}));
  EXPECT_THAT(Result("f").Output, StartsWith("blocked: approval aborted ("));
  EXPECT_EQ(Result("f").Err, "blocked: no answer scripted");
}

// Under the delivery profile a first write is refused until a task list exists; the real
// todo_write establishes the criteria and an in-progress item, and the same write then runs.
TEST_F(GatesTest, DeliveryProfileNeedsCriteriaAndAnActiveTodo) {
  Options opts;
  opts.DeliveryProfile = true;
  auto a = MakeAgent(opts);
  a->SetSeams(std::make_shared<gatesAnyAnswerSeams>());
  ASSERT_FALSE(RunCalls(*a, {{"w1", "write_file", WriteArgs("a.txt")}}));
  EXPECT_EQ(Result("w1").Err, "blocked: delivery acceptance criteria required");
  EXPECT_FALSE(std::filesystem::exists(Path("a.txt")));

  const std::string todos =
      R"({"todos":[{"content":"write a.txt","status":"in_progress"},{"content":"check it","status":"pending"}]})";
  ASSERT_FALSE(
      RunCalls(*a, {{"t", "todo_write", todos}, {"w2", "write_file", WriteArgs("a.txt")}}));
  EXPECT_EQ(Result("t").Err, "");
  EXPECT_EQ(Result("w2").Err, "");
  EXPECT_TRUE(std::filesystem::exists(Path("a.txt")));
}

// A refusal by a pre-tool hook records nothing and is not observed; a tool failure is recorded,
// reported to the failure hook and observed; broken JSON arguments bring the tool's schema.
TEST_F(GatesTest, HookRefusalsFailuresAndSchemaHints) {
  auto hooks = std::make_shared<gatesTestHooks>();
  hooks->refuse = "write_file";
  auto seams = std::make_shared<observingSeams>();
  Options opts;
  opts.Hooks = hooks;
  opts.RecoveryGate = std::make_shared<allowingRecoveryGate>();
  auto a = MakeAgent(opts);
  a->SetSeams(seams);
  const std::string missing = gatesJson({{"path", Path("none.txt").string()}});
  ASSERT_FALSE(RunCalls(*a, {{"h", "write_file", WriteArgs("a.txt")},
                             {"bad", "read_file", R"({"path":)"},
                             {"miss", "read_file", missing}}));

  EXPECT_EQ(Result("h").Output, "blocked: blocked by a PreToolUse hook");
  EXPECT_EQ(Result("h").Err, "blocked by PreToolUse hook");
  EXPECT_FALSE(std::filesystem::exists(Path("a.txt")));

  const event::Tool bad = Result("bad");
  EXPECT_THAT(bad.Output, StartsWith("error: "));
  EXPECT_THAT(bad.Output, HasSubstr("\nThe arguments were not valid JSON. Re-emit them exactly per "
                                    "this schema:\n{"));
  EXPECT_EQ(bad.Err.find('\n'), std::string::npos);
  const event::Tool miss = Result("miss");
  EXPECT_THAT(miss.Output, StartsWith("error: "));
  EXPECT_THAT(miss.Output, ::testing::Not(HasSubstr("Re-emit")));

  // Receipts and observations only for the two calls that ran.
  const auto receipts = a->Evidence()->Snapshot();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0]->ToolName, "read_file");
  EXPECT_FALSE(receipts[0]->Success);
  EXPECT_EQ(seams->observed, (std::vector<std::string>{"read_file", "read_file"}));
  EXPECT_EQ(hooks->failed, 2);
  EXPECT_EQ(hooks->post, 0);
}

// todo_write with an empty list replaces the todo state without establishing criteria; a
// foreground "task" call ends with SubagentStop, a background one does not.
TEST_F(GatesTest, EmptyTodoListsAndSubagentStop) {
  auto todo = std::make_shared<tool::testing::FakeTool>("todo_write", true);
  auto task = std::make_shared<tool::testing::FakeTool>("task", false);
  task->OnRun([](const base::Context&, std::string_view args) -> base::Result<std::string> {
    return "report " + std::string(args);
  });
  tools->Add(todo);
  tools->Add(task);
  Options delivery;
  delivery.DeliveryProfile = true;
  auto d = MakeAgent(delivery);
  ASSERT_FALSE(RunCalls(
      *d, {{"t", "todo_write", R"({"todos":[]})"}, {"w", "write_file", WriteArgs("a.txt")}}));
  EXPECT_EQ(Result("t").Err, "");
  // No criteria established: the delivery write is still refused for that.
  EXPECT_EQ(Result("w").Err, "blocked: delivery acceptance criteria required");

  auto hooks = std::make_shared<gatesTestHooks>();
  Options opts;
  opts.Hooks = hooks;
  auto a = MakeAgent(opts);
  ASSERT_FALSE(RunCalls(*a, {{"fg", "task", R"({"prompt":"a"})"},
                             {"bg", "task", R"({"prompt":"b","run_in_background":true})"}}));
  std::lock_guard lock(hooks->mu);
  EXPECT_EQ(hooks->stopped, (std::vector<std::string>{R"(report {"prompt":"a"})"}));
}

// A proxy that resolves calls: its target runs with "{}" for empty arguments; the resolution is
// announced (audit notice, refreshed dispatch) and reported; a refusal after the resolution still
// carries it; an unavailable capability answered by the proxy records a failed receipt.
class resolvingProxy final : public tool::testing::FakeTool, public tool::CallResolver {
 public:
  resolvingProxy() : FakeTool("use_capability", true) {}
  base::Result<tool::ResolvedCall> ResolveCall(const base::Context&,
                                               std::string_view args) override {
    auto v = base::ParseJson(args);
    const std::string mode = v ? v->value("mode", "") : "";
    if (mode == "fail") return base::Fail(base::NewError("no such capability\nmore"));
    if (mode == "unavailable") {
      return tool::ResolvedCall{.DisplayName = "use_capability",
                                .ReadOnly = true,
                                .ProxyAction = "call",
                                .CapabilityID = "skill:gone",
                                .SkipExecute = true,
                                .Result = "capability gone",
                                .Unavailable = true,
                                .UnavailableReason = "not installed\nsee docs"};
    }
    return tool::ResolvedCall{.DisplayName = "use_capability",
                              .TargetName = target->Name(),
                              .Target = target,
                              .ReadOnly = target->ReadOnly(),
                              .ProxyAction = "call",
                              .CapabilityID = "tool:" + target->Name()};
  }
  tool::ToolPtr target;
};

TEST_F(GatesTest, ProxyResolutions) {
  auto target = std::make_shared<tool::testing::FakeTool>("echo_args", false);
  auto proxy = std::make_shared<resolvingProxy>();
  proxy->target = target;
  tools->Add(proxy);
  auto perm = permission::NewGate(permission::New("allow", {}, {}, {"denied_target"}), nullptr);
  Options opts;
  opts.Gate = PermissionGate(perm);
  auto a = MakeAgent(opts);
  ASSERT_FALSE(RunCalls(*a, {{"p", "use_capability", R"({"id":"x"})"},
                             {"u", "use_capability", R"({"mode":"unavailable"})"},
                             {"f", "use_capability", R"({"mode":"fail"})"}}));

  const event::Tool p = Result("p");
  EXPECT_EQ(p.Output, "echo_args {}");
  EXPECT_EQ(p.ResolvedName, "echo_args");
  EXPECT_EQ(p.CapabilityID, "tool:echo_args");
  EXPECT_FALSE(p.ReadOnly);
  bool audited = false, refreshed = false;
  for (const auto& e : sink->Events()) {
    if (e.Kind == event::Kind::Notice &&
        e.Text == "capability proxy: use_capability \u2192 echo_args") {
      audited = true;
    }
    if (e.Kind == event::Kind::ToolDispatch && e.Tool.ID == "p" && e.Tool.Refreshed) {
      refreshed = e.Tool.ResolvedName == "echo_args";
    }
  }
  EXPECT_TRUE(audited);
  EXPECT_TRUE(refreshed);

  EXPECT_EQ(Result("u").Output, "capability gone");
  EXPECT_EQ(Result("u").Err, "not installed");
  EXPECT_EQ(Result("f").Output, "error: no such capability\nmore");
  EXPECT_EQ(Result("f").Err, "no such capability");

  // The resolution is stored on the session's call.
  bool stored = false;
  for (const auto& m : sess->Snapshot()) {
    for (const auto& c : m.ToolCalls) {
      if (c.ID == "p") stored = c.ResolvedName == "echo_args" && c.ResolvedReadOnly == false;
    }
  }
  EXPECT_TRUE(stored);

  // Receipts: the proxy call and its target for "p"; one failed receipt for "u"; none for "f".
  const auto receipts = a->Evidence()->Snapshot();
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0]->ToolName, "use_capability");
  EXPECT_TRUE(receipts[0]->Success);
  EXPECT_EQ(receipts[1]->ToolName, "echo_args");
  EXPECT_EQ(receipts[2]->ToolName, "use_capability");
  EXPECT_FALSE(receipts[2]->Success);

  // A refusal of the target still reports the resolution.
  auto denied = std::make_shared<tool::testing::FakeTool>("denied_target", false);
  proxy->target = denied;
  ASSERT_FALSE(RunCalls(*a, {{"d", "use_capability", "{}"}}));
  EXPECT_EQ(Result("d").Err, "blocked by permission policy");
  EXPECT_EQ(Result("d").ResolvedName, "denied_target");
  EXPECT_EQ(Result("d").CapabilityID, "tool:denied_target");
}

// Plan mode refuses tools that declare themselves unsafe; tools that do not classify themselves
// pass this step.
class unsafeInPlanMode final : public tool::testing::FakeTool, public tool::PlanModeClassifier {
 public:
  unsafeInPlanMode() : FakeTool("deploy", false) {}
  bool PlanModeSafe() const override { return false; }
};

TEST_F(GatesTest, PlanModeRefusesUnsafeTools) {
  tools->Add(std::make_shared<unsafeInPlanMode>());
  auto a = MakeAgent();
  a->SetPlanMode(true);
  ASSERT_FALSE(RunCalls(*a, {{"d", "deploy", "{}"}, {"r", "read_file", "{}"}}));
  EXPECT_EQ(Result("d").Output,
            "blocked: \"deploy\" is not available during the planning workflow. Finish or exit "
            "Plan mode before calling it.");
  EXPECT_EQ(Result("d").Err, "blocked: tool is unavailable during planning");
  EXPECT_NE(Result("r").Err, "blocked: tool is unavailable during planning");
}

// Verification commands reach the recovery gate even though they change nothing; a failing gate
// refuses the call.
TEST_F(GatesTest, RecoveryGateSeesVerificationAndRefusesOnError) {
  auto gate = std::make_shared<allowingRecoveryGate>();
  auto a = MakeAgent();
  a->SetRecoveryGate(gate);
  ASSERT_FALSE(RunCalls(*a, {{"v", "bash", Shell("go vet ./...")},
                             {"r", "read_file", gatesJson({{"path", Path("x").string()}})}}));
  ASSERT_EQ(gate->proposals.size(), 1u);
  EXPECT_TRUE(gate->proposals[0].Verification);
  EXPECT_EQ(gate->proposals[0].Subject, "go vet ./...");
  EXPECT_EQ(gate->proposals[0].Preview, "go vet ./...");

  gate->fail = true;
  ASSERT_FALSE(RunCalls(*a, {{"w", "write_file", WriteArgs("a.txt")}}));
  EXPECT_EQ(Result("w").Output, "blocked: Rari Revud error: reviewer unreachable");
  EXPECT_EQ(Result("w").Err, "blocked: Rari Revud error");
  EXPECT_FALSE(std::filesystem::exists(Path("a.txt")));
}

}  // namespace
}  // namespace kestovan::agent
