// The recovery gate of a real controller: its prompts on the approval road (answered by id
// through Approve and by explicit action through ResolveRecovery), a turn on the scripted vendor
// that ends while a prompt waits, the state file beside real session files across session
// switches, mode changes and the counters.
#include "control/recoverybind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "hook/config.h"
#include "hook/runner.h"
#include "recovery/gate_testing.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/text.h"
#include "tool/builtin/todo_write.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::string_view kRecbindRevisePrefix =
    "blocked: user requested a revised Rari Revud action: ";

// Waits (up to 10 s) until pred holds.
template <typename Pred>
bool recbindEventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

recovery::MutationDecision recbindGet(std::future<recovery::MutationDecision>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the decision did not return";
    return {};
  }
  return f.get();
}

std::string recbindDump(const recovery::Snapshot& s) {
  auto j = recovery::SnapshotToJson(s);
  return j ? j->dump() : j.error().Message();
}

class RecoveryBindingTest : public ::testing::Test {
 protected:
  std::shared_ptr<Controller> Build(bool init = true,
                                    std::shared_ptr<recovery::Reviewer> reviewer = nullptr,
                                    std::shared_ptr<hook::Runner> hooks = nullptr) {
    Parts p = drv_.Base();
    p.Policy = permission::New("ask", {}, {}, {});
    p.InitRecoveryGate = init;
    p.RecoveryReviewer = std::move(reviewer);
    p.Hooks = std::move(hooks);
    auto c = drv_.Build(std::move(p));
    // The gate acts in the "auto" mode only.
    c->approvals().setMode("auto");
    return c;
  }
  recovery::Gate& Gate() { return *drv_.ctl->recoveryGate(); }
  // A plan change decided on a task of its own, as the tool call's task does.
  std::future<recovery::MutationDecision> DecidePlanChange(base::Context ctx = base::Background()) {
    std::shared_ptr<recovery::Gate> gate = drv_.ctl->recoveryGate();
    return std::async(std::launch::async, [gate, ctx] {
      return gate->DecideMutation(ctx, recovery::testing::PlanChange());
    });
  }
  // The n-th approval prompt (1-based), waited for.
  event::Approval Prompt(size_t n) {
    EXPECT_TRUE(drv_.sink->WaitFor(event::Kind::ApprovalRequest, n)) << "no prompt " << n;
    auto all = drv_.sink->Of(event::Kind::ApprovalRequest);
    return all.size() >= n ? all[n - 1].Approval : event::Approval{};
  }
  std::vector<event::Approval> Pending() { return drv_.ctl->approvals().snapshotPrompts().first; }
  // A failed shell command seen by the gate: task "root" gets a failure to remember.
  void Fail(std::string command = "make install") {
    Gate().ObserveResult(base::Background(), recovery::testing::FailedCommand(command));
  }
  std::string Path(std::string_view name) const {
    return (fs::path(drv_.SessionDir()) / name).string();
  }
  // A real session file at path with a system prompt and one exchange.
  void WriteSession(const std::string& path) {
    session::Session s;
    s.Add({.Role = "system", .Content = "You are helpful."});
    s.Add({.Role = "user", .Content = "hello"});
    s.Add({.Role = "assistant", .Content = "hi"});
    ASSERT_FALSE(session::Save(s, path));
  }

  ControllerDriver drv_;
};

// ---- Answers ------------------------------------------------------------------------------------

TEST_F(RecoveryBindingTest, ThePromptIsAnApprovalOfKindRecoveryAnsweredByID) {
  auto c = Build();
  EXPECT_EQ(drv_.agent->RecoveryGate(), c->recoveryGate());  // the executor's gate
  auto decision = DecidePlanChange();
  event::Approval a = Prompt(1);
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.Kind, "recovery");
  EXPECT_EQ(a.Tool, "update_plan");
  EXPECT_TRUE(a.Fresh);
  ASSERT_TRUE(a.Recovery);
  EXPECT_EQ(a.Recovery->PlanBefore, "1. old plan");
  EXPECT_TRUE(Gate().HasApproval("1"));  // bound to the approval id
  ASSERT_THAT(Pending(), SizeIs(1));
  EXPECT_EQ(Pending()[0].Kind, "recovery");
  EXPECT_EQ(Pending()[0].Subject, "Update the active execution plan");

  c->Approve(a.ID, true, false, false);
  recovery::MutationDecision d = recbindGet(decision);
  EXPECT_TRUE(d.Decision.Allow);
  EXPECT_TRUE(d.Decision.AuthorizePlanReplacement);
  EXPECT_THAT(Pending(), IsEmpty());

  // A deny is a revision with the gate's standard feedback.
  decision = DecidePlanChange();
  a = Prompt(2);
  c->Approve(a.ID, false, false, false);
  d = recbindGet(decision);
  EXPECT_TRUE(d.Decision.Blocked);
  EXPECT_THAT(d.Decision.Message, HasSubstr("The pending mutation was rejected."));
  EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(RecoveryBindingTest, ExplicitActionsAreNormalisedAndNotesClipped) {
  auto c = Build();
  // A note of 4095 ASCII bytes and a two-byte character that straddles the limit.
  const std::string long_note = std::string(4095, 'n') + "\u00e9" + "tail";
  struct recbindCase {
    std::string action;
    std::string note;
    bool allow;
    std::string message;
  };
  const recbindCase cases[] = {
      {"  STOP ", " ", false, std::string(kRecbindRevisePrefix) + "cancel this proposed action"},
      {"stop", "use the other file", false,
       std::string(kRecbindRevisePrefix) + "use the other file"},
      {"Continue", "", true, ""},
      {"continue", "", true, ""},
      {"revise", long_note, false, std::string(kRecbindRevisePrefix) + std::string(4095, 'n')},
  };
  size_t n = 0;
  for (const recbindCase& tc : cases) {
    auto decision = DecidePlanChange();
    event::Approval a = Prompt(++n);
    ASSERT_FALSE(c->ResolveRecovery(" " + a.ID + " ", tc.action, tc.note)) << tc.action;
    recovery::MutationDecision d = recbindGet(decision);
    EXPECT_EQ(d.Decision.Allow, tc.allow) << tc.action;
    EXPECT_EQ(d.Decision.Message, tc.message) << tc.action;
    EXPECT_THAT(Pending(), IsEmpty()) << tc.action;
  }
}

TEST_F(RecoveryBindingTest, ThePromptRunsTheNotificationHook) {
  const std::string out = drv_.dir.path() + "/notified.json";
  const std::string script = drv_.dir.path() + "/notify.sh";
  std::ofstream(script) << "#!/bin/sh\ncat > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out
                        << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  hook::ResolvedHook h;
  h.event = std::string(hook::EventNotification);
  h.scope = "global";
  h.Command = script;
  auto c = Build(true, nullptr,
                 hook::NewRunner({h}, drv_.Workspace(), nullptr, [](const std::string&) {}));
  auto decision = DecidePlanChange();
  event::Approval a = Prompt(1);
  // The hook runs on a task of its own.
  ASSERT_TRUE(recbindEventually([&] { return fs::exists(out); }));
  auto payload = base::ParseJson(testsupport::FileText(out));
  ASSERT_TRUE(payload) << testsupport::FileText(out);
  EXPECT_EQ((*payload)["message"], "Rari Revud: confirm the next action");
  EXPECT_EQ((*payload)["notificationType"], "permission_prompt");
  ASSERT_FALSE(c->ResolveRecovery(a.ID, "continue", ""));
  EXPECT_TRUE(recbindGet(decision).Decision.Allow);
}

TEST_F(RecoveryBindingTest, RefusedAnswersInTheirOrder) {
  auto c = Build();
  auto decision = DecidePlanChange();
  event::Approval a = Prompt(1);

  struct recbindRefusal {
    std::string id, action, want;
  };
  const recbindRefusal refusals[] = {
      {"  ", "skip", "empty recovery approval id"},
      {a.ID, "skip", "unknown recovery action \"skip\""},
      {a.ID, " maybe later ", "unknown recovery action \" maybe later \""},
      {"99", "continue", "unknown recovery approval \"99\""},  // the gate's own error
      {a.ID, "continue_task", "recovery approval \"1\" cannot grant similar actions"},
  };
  for (const recbindRefusal& r : refusals) {
    base::Error err = c->ResolveRecovery(r.id, r.action, "");
    ASSERT_TRUE(err) << r.action;
    EXPECT_EQ(err.Message(), r.want);
  }
  // Nothing happened: the prompt still waits in both places.
  EXPECT_THAT(Pending(), SizeIs(1));
  EXPECT_EQ(decision.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The approval manager forgot the id: the answer still reaches the gate.
  c->approvals().clearKind("recovery");
  EXPECT_THAT(Pending(), IsEmpty());
  ASSERT_FALSE(c->ResolveRecovery(a.ID, "continue", ""));
  EXPECT_TRUE(recbindGet(decision).Decision.Allow);

  // Without a gate.
  drv_.ctl->Close();
  auto plain = Build(false);
  EXPECT_EQ(plain->recoveryGate(), nullptr);
  EXPECT_EQ(plain->ResolveRecovery("1", "bogus", "").Message(),
            "unknown recovery action \"bogus\"");
  EXPECT_EQ(plain->ResolveRecovery("1", "continue", "").Message(), "Rari Revud is not active");
  EXPECT_EQ(plain->RecoveryMetrics(), recovery::Metrics{});
}

TEST_F(RecoveryBindingTest, APromptWithoutSubjectOrRationaleAndItsWatcher) {
  auto c = Build();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  recovery::PendingProposal p;
  p.Tool = "bash";
  auto id = c->emitRecoveryPrompt(ctx, "root", p, nullptr);
  ASSERT_TRUE(id.has_value());
  ASSERT_THAT(Pending(), SizeIs(1));
  EXPECT_EQ(Pending()[0].ID, *id);
  EXPECT_EQ(Pending()[0].Subject, "bash");
  EXPECT_EQ(Pending()[0].Reason, "Rari Revud");
  EXPECT_EQ(Prompt(1).ID, *id);
  // The prompt's context ends first: the pending approval goes.
  cancel();
  EXPECT_TRUE(recbindEventually([&] { return Pending().empty(); }));
}

TEST_F(RecoveryBindingTest, ACancelledTurnTakesItsWaitingPromptAlong) {
  drv_.tools->Add(std::make_shared<tool::builtin::todoWrite>());
  auto c = Build();
  c->seedAgentTodoState(R"({"todos":[{"content":"Read the parser","status":"in_progress"},)"
                        R"({"content":"Fix the parser","status":"pending"}]})");
  // The model replaces the plan: a plan change the gate puts to the user.
  drv_.Enqueue(testvendor::ChatToolCalls(
      {{"t1", "todo_write",
        R"({"todos":[{"content":"Read the parser","status":"in_progress"},)"
        R"({"content":"Rewrite the lexer","status":"pending"},)"
        R"({"content":"Ship","status":"pending"}]})"}}));
  drv_.Enqueue(testvendor::ChatText("stopped"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto turn = std::async(std::launch::async, [c, ctx] { return c->RunTurn(ctx, "fix it"); });

  event::Approval a = Prompt(1);
  EXPECT_EQ(a.Kind, "recovery");
  EXPECT_EQ(a.Tool, "todo_write");
  ASSERT_THAT(Pending(), SizeIs(1));
  cancel();
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)turn.get();
  EXPECT_TRUE(recbindEventually([&] { return Pending().empty(); }));
  EXPECT_FALSE(Gate().HasApproval(a.ID));
  // A late answer reaches the gate only, which no longer waits for it.
  base::Error late = c->ResolveRecovery(a.ID, "continue", "");
  ASSERT_TRUE(late);
  EXPECT_THAT(late.Message(), HasSubstr("unknown recovery approval"));
  EXPECT_EQ(c->RecoveryMetrics().HumanPrompts, 1);
}

TEST_F(RecoveryBindingTest, AModeChangeReturnsTheDismissedIDsAndLeavesTheApprovals) {
  auto c = Build();
  gateRecoveryBinding binding(*c);
  EXPECT_THAT(binding.onModeChange("auto"), IsEmpty());  // the first mode is only recorded
  auto decision = DecidePlanChange();
  event::Approval a = Prompt(1);
  EXPECT_THAT(binding.onModeChange(" AUTO "), IsEmpty());
  EXPECT_EQ(binding.onModeChange("ask"), std::vector<std::string>{a.ID});
  EXPECT_TRUE(recbindGet(decision).Decision.Blocked);
  EXPECT_FALSE(binding.ownsApproval(a.ID));
  // Settling the approval is the mode switch's part: it is still there, and a deny removes it.
  ASSERT_THAT(Pending(), SizeIs(1));
  c->Approve(a.ID, false, false, false);
  EXPECT_THAT(Pending(), IsEmpty());
  EXPECT_EQ(c->RecoveryMetrics().ModeResets, 1);
}

TEST_F(RecoveryBindingTest, TheReviewerGetsTheNewestUserText) {
  auto reviewer = std::make_shared<recovery::testing::ScriptedReviewer>();
  reviewer->Push(recovery::testing::Verdict("continue", "scope"));
  auto c = Build(true, reviewer);
  drv_.agent->Session()->Add({.Role = "user", .Content = "fix the parser"});
  drv_.agent->Session()->Add({.Role = "assistant", .Content = "on it"});
  drv_.agent->Session()->Add({.Role = "user", .Content = "   "});
  auto decision = DecidePlanChange();
  EXPECT_TRUE(recbindGet(decision).Decision.Allow);
  EXPECT_EQ(reviewer->LastSummary(), "fix the parser");
  EXPECT_THAT(Pending(), IsEmpty());
}

// ---- Counters -----------------------------------------------------------------------------------

TEST_F(RecoveryBindingTest, MetricsAreReadAndDrained) {
  auto c = Build();
  Fail();
  auto decision = DecidePlanChange();
  ASSERT_FALSE(c->ResolveRecovery(Prompt(1).ID, "continue", ""));
  recbindGet(decision);

  recovery::Metrics m = c->RecoveryMetrics();
  EXPECT_EQ(m.FailureEvents, 1);
  EXPECT_EQ(m.HumanPrompts, 1);
  EXPECT_EQ(m.HumanContinues, 1);
  EXPECT_EQ(c->DrainRecoveryMetrics(), m);
  EXPECT_EQ(c->RecoveryMetrics(), recovery::Metrics{});
  EXPECT_EQ(c->DrainRecoveryMetrics(), recovery::Metrics{});
}

// ---- State beside the session file --------------------------------------------------------------

TEST_F(RecoveryBindingTest, StateFollowsTheBoundSessionFile) {
  auto c = Build();
  const std::string a = drv_.SessionPath();
  Fail();
  c->flushRecoveryPersistence(a);
  ASSERT_TRUE(fs::exists(recovery::PathFor(a)));
  const recovery::Snapshot failed = Gate().PersistenceSnapshot();
  ASSERT_TRUE(failed.Tasks.contains("root"));

  // Every save of the transcript writes the state beside it.
  drv_.agent->Session()->Add({.Role = "system", .Content = "You are helpful."});
  drv_.agent->Session()->Add({.Role = "user", .Content = "hello"});
  fs::remove(recovery::PathFor(a));
  ASSERT_FALSE(c->Snapshot());
  auto saved = recovery::LoadSnapshot(a);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, failed);

  // A branch carries the state to its own file.
  auto branched = c->Branch("b2");
  ASSERT_TRUE(branched.has_value()) << branched.error().Message();
  // The task survives in the restored form (its failure kept, its counters started afresh).
  const recovery::Snapshot kept = Gate().PersistenceSnapshot();
  ASSERT_TRUE(kept.Tasks.contains("root"));
  EXPECT_EQ(kept.Tasks.at("root").LastFailure->Fingerprint,
            failed.Tasks.at("root").LastFailure->Fingerprint);
  auto carried = recovery::LoadSnapshot(*branched);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(recbindDump(*carried), recbindDump(kept));

  // Switching back loads what the first file holds now.
  recovery::Snapshot other;
  other.Tasks["other"] = failed.Tasks.at("root");
  ASSERT_FALSE(recovery::SaveSnapshot(a, other));
  auto back = c->SwitchBranch(a);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(c->SessionPath(), a);
  EXPECT_TRUE(Gate().PersistenceSnapshot().Tasks.contains("other"));
  EXPECT_FALSE(Gate().PersistenceSnapshot().Tasks.contains("root"));
}

TEST_F(RecoveryBindingTest, MissingAndCorruptStateFilesResetTheGate) {
  const std::string log_path = (fs::path(drv_.dir.path()) / "warn.log").string();
  ASSERT_FALSE(base::log::SetFile(log_path));
  struct recbindLogReset {
    ~recbindLogReset() { (void)base::log::SetFile(""); }
  } reset;
  auto c = Build();
  const std::string missing = Path("missing.jsonl");
  const std::string corrupt = Path("corrupt.jsonl");
  WriteSession(missing);
  WriteSession(corrupt);
  std::ofstream(recovery::PathFor(corrupt)) << "{\"tasks\": [";

  for (const std::string& path : {missing, corrupt}) {
    Fail();
    ASSERT_FALSE(Gate().PersistenceSnapshot().Tasks.empty());
    // A waiting prompt of the old session goes with it. The count is taken before the decision
    // starts: its prompt can arrive before the next statement runs.
    const size_t prompts = drv_.sink->Count(event::Kind::ApprovalRequest);
    auto decision = DecidePlanChange();
    ASSERT_FALSE(Prompt(prompts + 1).ID.empty());
    c->SetSessionPath(path);
    EXPECT_TRUE(recbindGet(decision).Decision.Blocked) << path;
    EXPECT_THAT(Pending(), IsEmpty()) << path;
    EXPECT_TRUE(Gate().PersistenceSnapshot().Tasks.empty()) << path;
    EXPECT_TRUE(Gate().Snapshot().Tasks.empty()) << path;
    // Nothing of the old session stays in the new one's file, though the decision, which was
    // about to write the old state when the path changed, may have written there.
    if (path == missing) {
      auto written = recovery::LoadSnapshot(path);
      ASSERT_TRUE(written.has_value());
      EXPECT_TRUE(written->Tasks.empty());
    }
  }
  EXPECT_THAT(testsupport::FileText(log_path), HasSubstr("controller: load recovery snapshot"));
}

// ---- Helpers ------------------------------------------------------------------------------------

TEST(RecoveryBindingHelpers, ClipUTF8CutsAtACharacterBoundary) {
  const std::tuple<std::string, int, std::string> cases[] = {
      {"  abc  ", 10, "abc"},        {"abcdef", 3, "abc"},
      {"abcdef", 0, "abcdef"},       {"abcdef", -2, "abcdef"},
      {"abcdef", 6, "abcdef"},       {"ab\u00e9cd", 3, "ab"},        // é is two bytes: never split
      {"ab\u00e9cd", 4, "ab\u00e9"}, {"\u20ac\u20ac", 5, "\u20ac"},  // € is three bytes
      {"\U0001F600x", 3, ""},                                        // four bytes, nothing fits
  };
  for (const auto& [text, limit, want] : cases) {
    EXPECT_EQ(clipUTF8(text, limit), want) << text << " " << limit;
  }
}

TEST(RecoveryBindingHelpers, FirstNonEmptyAndTaskSummary) {
  EXPECT_EQ(recoveryFirstNonEmpty({"", "  ", " bash ", "x"}), "bash");
  EXPECT_EQ(recoveryFirstNonEmpty({" ", ""}), "");

  using Msgs = std::vector<provider::Message>;
  EXPECT_EQ(recoveryTaskSummary(Msgs{}), "");
  EXPECT_EQ(recoveryTaskSummary(Msgs{{.Role = "assistant", .Content = "hi"}}), "");
  EXPECT_EQ(recoveryTaskSummary(Msgs{{.Role = "user", .Content = "first"},
                                     {.Role = "user", .Content = "second"},
                                     {.Role = "assistant", .Content = "ok"}}),
            "second");
  // Longer than 800 bytes: a byte cut, even inside a character, and "…".
  const std::string long_text = std::string(799, 'a') + "\u00e9" + "bbb";
  EXPECT_EQ(recoveryTaskSummary(Msgs{{.Role = "user", .Content = long_text}}),
            std::string(799, 'a') + "\xc3" + "\u2026");
  const std::string exact(800, 'z');
  EXPECT_EQ(recoveryTaskSummary(Msgs{{.Role = "user", .Content = exact}}), exact);
}

}  // namespace
}  // namespace kestovan::control
