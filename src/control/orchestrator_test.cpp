// Orchestrated turns end to end: a controller over a real agent talking to the scripted vendor,
// a temporary workspace and session folder; assertions on the events, the recorded requests and
// the files beside the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/context.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "hook/runner.h"
#include "i18n/i18n.h"
#include "provider/errors.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "testsupport/text.h"
#include "tool/builtin/workspace.h"
#include "tool/tool.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using event::Kind;
using testvendor::ChatStream;
using testvendor::ChatText;

class OrchestratorTest : public ::testing::Test, public ControllerDriver {};

TEST_F(OrchestratorTest, PromptRunsAsGuardedTurnAndRefusesASecond) {
  testvendor::Gate more;
  Enqueue(ChatStream().Text("hel").Pause(more).Text("lo").Finish("stop").Done());
  auto c = Build();
  c->Send("hi there");
  ASSERT_TRUE(more.WaitReached());
  // The stream is held open: the turn runs, and it is in flight in the session's metadata.
  EXPECT_TRUE(c->Running());
  auto meta = session::LoadBranchMeta(SessionPath());
  ASSERT_TRUE(meta && *meta);
  ASSERT_TRUE((*meta)->InFlightTurn.has_value());
  EXPECT_EQ((*meta)->InFlightTurn->StartMessageIndex, 0);
  EXPECT_TRUE((*meta)->InFlightTurn->PreserveUser);
  c->Send("second");  // refused without a trace
  more.Open();
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();

  auto events = sink->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, Kind::TurnDone);
  EXPECT_FALSE(events.back().Err);
  EXPECT_FALSE(events.back().Cancelled);
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);
  EXPECT_GE(sink->Count(Kind::Text), 1u);
  EXPECT_EQ(Requests().size(), 1u);
  meta = session::LoadBranchMeta(SessionPath());
  ASSERT_TRUE(meta && *meta);
  EXPECT_FALSE((*meta)->InFlightTurn.has_value());
}

TEST_F(OrchestratorTest, CancelEndsTheHeldTurnCancelled) {
  testvendor::Gate never;
  Enqueue(ChatStream().Text("partial").Pause(never).Text(" rest").Finish("stop").Done());
  auto c = Build();
  c->Send("work");
  ASSERT_TRUE(never.WaitReached());
  c->Cancel();
  ASSERT_TRUE(WaitTurnDone(1));
  auto done = sink->Of(Kind::TurnDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Cancelled);
  EXPECT_TRUE(base::Is(done[0].Err, base::Canceled)) << done[0].Err.Message();
  EXPECT_EQ(done[0].Outcome, "");

  // The transcript's tail is consistent: the user's message, then one display-only entry with
  // the pending interrupted-turn record, saved to the session file; the in-flight marker is gone.
  auto msgs = sess->Snapshot().get();
  ASSERT_GE(msgs.size(), 2u);
  const provider::Message& last = msgs.back();
  EXPECT_TRUE(last.LocalOnly);
  EXPECT_EQ(last.Role, "tool");
  ASSERT_TRUE(last.InterruptedTurn.has_value());
  EXPECT_TRUE(last.InterruptedTurn->Pending);
  EXPECT_EQ(msgs[msgs.size() - 2].Role, "user");
  EXPECT_EQ(msgs[msgs.size() - 2].Content, "work");
  auto saved = session::LoadSession(SessionPath());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(session::messagesEqualForStorageList((*saved)->Snapshot().get(), msgs));
  auto meta = session::LoadBranchMeta(SessionPath());
  ASSERT_TRUE(meta && *meta);
  EXPECT_FALSE((*meta)->InFlightTurn.has_value());
}

// The guardian's counters start afresh with each turn, and its conversation is saved beside the
// session with every save.
class orchRecordingGuardian final : public guardianReset {
 public:
  void resetTurn() override { resets++; }
  base::Error save(const std::string& path) override {
    saved.push_back(path);
    return fail ? base::NewError("disk full") : base::Error();
  }
  std::atomic<int> resets{0};
  std::vector<std::string> saved;
  bool fail = false;
};

TEST_F(OrchestratorTest, TheGuardianIsResetPerTurnAndSavedWithTheSession) {
  auto guardian = std::make_shared<orchRecordingGuardian>();
  guardian->fail = true;  // a failed guardian save never fails the session's
  sess->Add(provider::Message{.Role = "system", .Content = "sys"});
  Enqueue(ChatText("one"));
  Enqueue(ChatText("two"));
  Parts p = Base();
  p.Guardian = guardian;
  auto c = Build(std::move(p));
  c->Send("first");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Send("second");
  ASSERT_TRUE(WaitTurnDone(2));
  EXPECT_FALSE(sink->Of(Kind::TurnDone)[1].Err) << sink->Of(Kind::TurnDone)[1].Err.Message();
  EXPECT_EQ(guardian->resets.load(), 2);
  ASSERT_FALSE(guardian->saved.empty());
  EXPECT_EQ(guardian->saved.back(), (fs::path(SessionDir()) / "abc.guardian.jsonl").string());
  EXPECT_FALSE(c->Snapshot());
}

TEST_F(OrchestratorTest, ResumeRepairsATurnLeftInFlight) {
  // What a process that ended mid-turn leaves: the user's message, a partial tool round, and
  // the marker in ".meta".
  const provider::ToolCall call{.ID = "c1", .Name = "bash", .Arguments = R"({"command":"make"})"};
  sess->Add(provider::Message{.Role = "system", .Content = "sys"});
  sess->Add(provider::Message{.Role = "user", .Content = "build it"});
  sess->Add(provider::Message{.Role = "assistant", .ToolCalls = {call}});
  ASSERT_FALSE(session::SaveSnapshot(*sess, SessionPath()));
  ASSERT_FALSE(session::MarkSessionInFlightTurn(SessionPath(), 1, true));
  auto c = Build();
  c->recoverInterruptedTurn(SessionPath());

  auto msgs = sess->Snapshot().get();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Content, "build it");
  EXPECT_TRUE(msgs[2].LocalOnly);
  ASSERT_TRUE(msgs[2].InterruptedTurn.has_value());
  EXPECT_EQ(msgs[2].InterruptedTurn->InterruptedTools, std::vector<std::string>{"bash"});
  auto saved = session::LoadSession(SessionPath());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(session::messagesEqualForStorageList((*saved)->Snapshot().get(), msgs));
  auto meta = session::LoadBranchMeta(SessionPath());
  ASSERT_TRUE(meta && *meta);
  EXPECT_FALSE((*meta)->InFlightTurn.has_value());
}

TEST_F(OrchestratorTest, VendorErrorArrivesExplained) {
  Enqueue(testvendor::ChatError(400, "model m1 does not take images"));
  auto c = Build();
  c->Send("hi");
  ASSERT_TRUE(WaitTurnDone(1));
  auto done = sink->Of(Kind::TurnDone)[0];
  ASSERT_TRUE(done.Err);
  const std::string msg = done.Err.Message();
  EXPECT_TRUE(msg.starts_with(i18n::Current()->ProviderErrBadRequest)) << msg;
  EXPECT_NE(msg.find("model m1 does not take images"), std::string::npos) << msg;
  // Only the text travels on: no provider error object behind it.
  EXPECT_EQ(base::As<provider::APIError>(done.Err), nullptr);
}

// Every turn opens the next checkpoint beside the session with its boundary, and a file's
// pre-edit content is recorded before the agent's edit.
TEST_F(OrchestratorTest, EveryTurnOpensACheckpointWithPreEditContents) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.WorkDir = Workspace();
  for (auto& t : ws.Tools({"edit_file"})) tools->Add(t);
  const std::string file = (fs::path(Workspace()) / "a.txt").string();
  std::ofstream(file) << "old\n";
  const base::Json edit = {{"path", file}, {"old_string", "old"}, {"new_string", "new"}};
  Enqueue(testvendor::ChatToolCalls({{"c1", "edit_file", base::CompactJson(edit)}}));
  Enqueue(ChatText("edited"));
  Enqueue(ChatText("nothing to do"));
  auto c = Build();
  c->Send("change a.txt");
  ASSERT_TRUE(WaitTurnDone(1));
  const int64_t after_first = static_cast<int64_t>(sess->Len());
  c->Send("anything else?");
  ASSERT_TRUE(WaitTurnDone(2));
  c->Close();

  EXPECT_EQ(sink->Of(Kind::TurnDone)[0].Err, base::Error());
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\n");
  auto list = c->Checkpoints();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Turn, 0);
  EXPECT_EQ(list[1].Turn, 1);
  EXPECT_NE(list[0].Prompt.find("change a.txt"), std::string::npos);
  auto state = c->CheckpointFileState(file);
  ASSERT_TRUE(state && state->Content);
  EXPECT_EQ(*state->Content, "old\n");
  EXPECT_EQ(c->CheckpointTurnsByMessageIndex(),
            (std::map<int64_t, int64_t>{{0, 0}, {after_first, 1}}));
  const fs::path dir = c->SideFiles().CheckpointDir;
  EXPECT_EQ(dir, fs::path(SessionDir()) / "abc.ckpt");
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::is_empty(dir));
}

// The model request carries the composed blocks: the session-start hook context, the queued
// memory note (the executor's memory queue is the controller) and the language block, in front
// of the user's text.
TEST_F(OrchestratorTest, RequestCarriesComposedBlocks) {
  Enqueue(ChatText("noted"));
  auto p = Base();
  p.ResponseLanguage = "en";
  auto c = Build(std::move(p));
  c->queueHookContexts({"  repo uses tabs  ", " "});
  c->QueueMemory("user prefers short answers");
  c->Send("summarise the repo");
  ASSERT_TRUE(WaitTurnDone(1));
  const std::string user = LastUserText(0);
  const size_t hook = user.find("<hook-context event=\"SessionStart\">");
  const size_t note = user.find("<memory-update>");
  const size_t lang = user.find("<response-language>");
  const size_t text = user.find("summarise the repo");
  ASSERT_NE(hook, std::string::npos) << user;
  ASSERT_NE(note, std::string::npos) << user;
  ASSERT_NE(lang, std::string::npos) << user;
  ASSERT_NE(text, std::string::npos) << user;
  EXPECT_LT(hook, note);
  EXPECT_LT(note, lang);
  EXPECT_LT(lang, text);
  EXPECT_NE(user.find("repo uses tabs"), std::string::npos);
  EXPECT_NE(user.find("user prefers short answers"), std::string::npos);
  // Drained: the next composition has neither.
  const std::string next = c->Compose("again");
  EXPECT_EQ(next.find("<hook-context"), std::string::npos);
  EXPECT_EQ(next.find("<memory-update>"), std::string::npos);
}

TEST_F(OrchestratorTest, RunTurnReturnsTheErrorWithoutTurnDone) {
  Enqueue(testvendor::ChatError(400, "bad request body"));
  auto c = Build();
  base::Error err = c->RunTurn(base::Background(), "hi");
  ASSERT_TRUE(err);
  // Unexplained: the provider's own error.
  EXPECT_NE(base::As<provider::APIError>(err), nullptr);
  EXPECT_EQ(sink->Count(Kind::TurnDone), 0u);
  EXPECT_FALSE(c->Running());
}

// Run drives the agent outside the turn state: no turn_done, the turn's marker cleared after.
TEST_F(OrchestratorTest, SingleRunStandsOutsideTheTurnState) {
  Enqueue(ChatText("fine"));
  auto c = Build();
  c->QueueMemory("note for the run");
  ASSERT_FALSE(c->Run(base::Background(), "quick question"));
  EXPECT_EQ(sink->Count(Kind::TurnDone), 0u);
  EXPECT_NE(LastUserText(0).find("note for the run"), std::string::npos);
  auto meta = session::LoadBranchMeta(SessionPath());
  ASSERT_TRUE(meta && *meta);
  EXPECT_FALSE((*meta)->InFlightTurn.has_value());
}

// Guidance with no running turn becomes a turn of its own that keeps it as an unapplied steer.
TEST_F(OrchestratorTest, SteerWithoutARunningTurnIsKeptUnapplied) {
  auto c = Build();
  c->Steer("prefer tabs");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  std::vector<std::string> codes;
  for (auto& e : sink->Of(Kind::Notice)) codes.push_back(e.Code);
  EXPECT_EQ(codes, std::vector<std::string>{"unapplied_steer"});
  EXPECT_TRUE(Requests().empty());
}

// An edited message re-submitted: the new user message is marked edited with the text before
// the edit (only when that differs), and the display text is recorded against it.
TEST_F(OrchestratorTest, EditedTurnMarksTheNewUserMessage) {
  Enqueue(ChatText("one"));
  Enqueue(ChatText("two"));
  auto c = Build();
  std::vector<std::pair<std::string, std::string>> shown;
  std::mutex mu;
  c->SetDisplayRecorder([&](std::string stored, std::string display) {
    std::lock_guard lock(mu);
    shown.emplace_back(std::move(stored), std::move(display));
  });
  auto edited = [c](std::string text, std::string display, std::string pre_edit) {
    return [c, text, display, pre_edit](const base::Context& ctx) {
      return turnOrchestrator(*c).runEditedGoalLoopWithRawDisplay(ctx, text, text, display,
                                                                  pre_edit);
    };
  };
  ASSERT_EQ(c->admit(edited("fix the bug", "fix the bug (edited)", "fix the bugs"), false),
            Admission::kStarted);
  ASSERT_TRUE(WaitTurnDone(1));
  // Parked when the first turn is still in its finishing step.
  const Admission second = c->admit(edited("same", "", "same"), true);
  ASSERT_TRUE(second == Admission::kStarted || second == Admission::kParked);
  ASSERT_TRUE(WaitTurnDone(2));
  c->Close();

  std::vector<provider::Message> users;
  for (const auto& m : sess->Snapshot()) {
    if (m.Role == "user") users.push_back(m);
  }
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[0].Edited);
  EXPECT_EQ(users[0].Original, "fix the bugs");
  EXPECT_FALSE(users[1].Edited);
  EXPECT_EQ(users[1].Original, "");
  std::lock_guard lock(mu);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, "fix the bug (edited)");
  EXPECT_NE(shown[0].first.find("fix the bug"), std::string::npos);
}

// Skills run as subagents: each a visible run_skill call of one turn, numbered per controller,
// its answer an assistant message; a failing run ends the invocation with its error and keeps
// the user message.
TEST_F(OrchestratorTest, SubagentSkillTurns) {
  struct seenSkillRun {
    std::string skill, task, parent;
    bool host_initiated = false;
  };
  std::mutex mu;
  std::vector<seenSkillRun> seen;
  skill::SubagentRunner runner =
      [&](const base::Context& ctx, const skill::Skill& s, std::string_view task,
          const skill::SubagentRunOptions& opts) -> base::Result<std::string> {
    auto call = agent::CallContext(ctx);
    {
      std::lock_guard lock(mu);
      seen.push_back({s.Name, std::string(task), call ? call->ParentID : "", opts.HostInitiated});
    }
    if (s.Name == "broken") return base::Fail(base::NewError("subagent died"));
    return "report of " + s.Name + "\nSubagent reference: sa_1";
  };
  skill::Skill explore, review, broken;
  explore.Name = "explore";
  explore.ReadOnly = true;
  review.Name = "review";
  broken.Name = "broken";
  auto c = Build();
  auto invoke = [&](std::vector<skill::Skill> skills, std::string task) {
    return [c, skills, task, &runner](const base::Context& ctx) {
      return turnOrchestrator(*c).runSubagentSkillTurnsGoalLoop(ctx, skills, task, runner, task, "",
                                                                false);
    };
  };
  ASSERT_EQ(c->admit(invoke({explore, review}, "look around"), false), Admission::kStarted);
  ASSERT_TRUE(WaitTurnDone(1));
  const Admission second = c->admit(invoke({broken, explore}, "again"), true);
  ASSERT_TRUE(second == Admission::kStarted || second == Admission::kParked);
  ASSERT_TRUE(WaitTurnDone(2));
  c->Close();

  auto done = sink->Of(Kind::TurnDone);
  EXPECT_FALSE(done[0].Err);
  EXPECT_EQ(done[1].Err.Message(), "subagent died");
  std::vector<std::string> ids, args, outputs, errs;
  for (auto& e : sink->Of(Kind::ToolDispatch)) {
    ids.push_back(e.Tool.ID);
    args.push_back(e.Tool.Args);
  }
  for (auto& e : sink->Of(Kind::ToolResult)) {
    outputs.push_back(e.Tool.Output);
    errs.push_back(e.Tool.Err);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"slash-skill-1", "slash-skill-2", "slash-skill-3"}));
  EXPECT_EQ(args[0], R"({"arguments":"look around","name":"explore"})");
  EXPECT_TRUE(sink->Of(Kind::ToolDispatch)[0].Tool.ReadOnly);
  EXPECT_EQ(
      outputs,
      (std::vector<std::string>{
          tool::DuvedSubagentHostDecisionText("report of explore\nSubagent reference: sa_1"),
          tool::DuvedSubagentHostDecisionText("report of review\nSubagent reference: sa_1"), ""}));
  EXPECT_EQ(errs, (std::vector<std::string>{"", "", "subagent died"}));
  EXPECT_EQ(sink->Count(Kind::TurnStarted), 2u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);  // the skill after the failing one never ran
    EXPECT_EQ(seen[0].parent, "slash-skill-1");
    EXPECT_TRUE(seen[0].host_initiated);
    EXPECT_NE(seen[0].task.find("look around"), std::string::npos);
    EXPECT_EQ(seen[2].skill, "broken");
  }
  std::vector<std::string> roles;
  for (const auto& m : sess->Snapshot()) roles.push_back(m.Role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "assistant", "user"}));
  EXPECT_TRUE(Requests().empty());
}

hook::ResolvedHook ctlHook(std::string_view event, std::string command) {
  hook::ResolvedHook h;
  h.event = std::string(event);
  h.scope = "project";
  h.Command = std::move(command);
  return h;
}

// The session-start hook runs once and its context reaches the first turn; the prompt-submit
// hook sees the composed text with the turn number and a block skips the run (the checkpoint
// turn is opened already, no Stop hook follows).
TEST_F(OrchestratorTest, HooksAroundTheTurn) {
  const std::string log = (fs::path(dir.path()) / "hooks.log").string();
  auto hooks = hook::NewRunner({ctlHook(hook::EventSessionStart, "cat >/dev/null; echo start >>" +
                                                                     log + "; echo ctx-from-hook"),
                                ctlHook(hook::EventUserPromptSubmit,
                                        "if grep -q forbidden; then echo refused >&2; exit 2; fi"),
                                ctlHook(hook::EventStop, "cat >/dev/null; echo stop >>" + log)},
                               Workspace(), nullptr, nullptr, true);
  Enqueue(ChatText("hi"));
  auto p = Base();
  p.Hooks = hooks;
  auto c = Build(std::move(p));
  c->Send("hello");
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_EQ(c->Turn(), 1);
  EXPECT_NE(LastUserText(0).find("ctx-from-hook"), std::string::npos) << LastUserText(0);
  EXPECT_EQ(testsupport::FileText(log), "start\nstop\n");

  c->Send("do the forbidden thing");
  ASSERT_TRUE(WaitTurnDone(2));
  c->Close();
  EXPECT_FALSE(sink->Of(Kind::TurnDone)[1].Err) << sink->Of(Kind::TurnDone)[1].Err.Message();
  EXPECT_EQ(c->Turn(), 2);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(c->Checkpoints().size(), 2u);
  EXPECT_EQ(testsupport::FileText(log), "start\nstop\n");
}

// ---- Goal loop ------------------------------------------------------------------------------

// A goal machine of the test's own: a running goal that continues after each "running" status,
// with an intercept prompt on the second step, and completes on "complete".
class ctlScriptedGoals final : public noGoalMachine {
 public:
  std::vector<std::string> statuses;
  std::vector<std::string> stops;

  uint64_t continuationToken() override {
    std::lock_guard lock(mu_);
    return epoch_;
  }
  bool active() override {
    std::lock_guard lock(mu_);
    return status_ == "running";
  }
  goalView snapshot() override {
    std::lock_guard lock(mu_);
    return {goal_, status_, GoalResearchMode::kNoResearch, ""};
  }
  goalStep advance(std::string_view status, std::string_view, bool,
                   const std::vector<evidence::TodoItem>&, std::string_view,
                   uint64_t token) override {
    std::lock_guard lock(mu_);
    if (token != epoch_ || status_ != "running") return {};
    statuses.emplace_back(status);
    epoch_++;
    goalStep d;
    d.token = epoch_;
    if (status == "complete") {
      status_ = "complete";
      d.notice = "goal complete";
      return d;
    }
    d.continue_ = true;
    if (statuses.size() == 2) d.prompt = "Todo 2 is still open; finish it.";
    return d;
  }
  std::optional<goalContinuationSnapshot> admitContinuation(const goalStep& d) override {
    std::lock_guard lock(mu_);
    if (!holds(d)) return std::nullopt;
    return goalContinuationSnapshot{goal_, GoalResearchMode::kNoResearch, "", "scope-1"};
  }
  std::optional<std::string> acceptContinuation(const goalStep& d) override {
    std::lock_guard lock(mu_);
    if (!holds(d)) return std::nullopt;
    return d.prompt;
  }
  std::optional<std::pair<std::string, std::string>> deliveryScope() override {
    std::lock_guard lock(mu_);
    if (status_ != "running") return std::nullopt;
    return std::pair<std::string, std::string>{"scope-1", goal_};
  }
  std::optional<goalStateWrite> stop(std::string_view status,
                                     const std::vector<evidence::TodoItem>&) override {
    std::lock_guard lock(mu_);
    epoch_++;
    if (status_ == "running") status_ = std::string(status);
    stops.emplace_back(status);
    return std::nullopt;
  }

 private:
  bool holds(const goalStep& d) const {
    return d.continue_ && d.token == epoch_ && status_ == "running";
  }
  std::mutex mu_;
  uint64_t epoch_ = 7;
  std::string goal_ = "port the parser";
  std::string status_ = "running";
};

// Records the task every run is made on.
class ctlThreadRunner final : public agent::Runner {
 public:
  explicit ctlThreadRunner(std::shared_ptr<agent::Runner> inner) : inner_(std::move(inner)) {}
  base::Error Run(const base::Context& ctx, std::string_view input) override {
    {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    }
    return inner_->Run(ctx, input);
  }
  std::mutex mu;
  std::vector<std::thread::id> threads;

 private:
  std::shared_ptr<agent::Runner> inner_;
};

TEST_F(OrchestratorTest, GoalContinuationsRunOnTheSameTaskUnderOneTurnDone) {
  Enqueue(ChatText("step one\n[goal:continue]"));
  Enqueue(ChatText("step two\n[goal:continue]"));
  Enqueue(ChatText("all ported\n[goal:complete]"));
  auto goals = std::make_shared<ctlScriptedGoals>();
  auto p = Base();
  auto runner = std::make_shared<ctlThreadRunner>(p.Runner);
  p.Runner = runner;
  p.Goals = goals;
  auto c = Build(std::move(p));
  c->Send("port the parser");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();

  EXPECT_EQ(goals->statuses, (std::vector<std::string>{"running", "running", "complete"}));
  ASSERT_EQ(Requests().size(), 3u);
  EXPECT_NE(LastUserText(0).find("<active-goal>"), std::string::npos);
  EXPECT_NE(LastUserText(1).find(kDefaultGoalContinuationPrompt), std::string::npos);
  EXPECT_NE(LastUserText(1).find("<active-goal>"), std::string::npos);
  EXPECT_NE(LastUserText(2).find("Todo 2 is still open; finish it."), std::string::npos);
  {
    std::lock_guard lock(runner->mu);
    ASSERT_EQ(runner->threads.size(), 3u);
    EXPECT_EQ(runner->threads[0], runner->threads[1]);
    EXPECT_EQ(runner->threads[1], runner->threads[2]);
  }
  auto events = sink->Events();
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);
  EXPECT_EQ(events.back().Kind, Kind::TurnDone);
  std::vector<std::pair<std::string, std::string>> notices;
  for (auto& e : sink->Of(Kind::Notice)) notices.emplace_back(e.Text, e.Detail);
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{
                         {"Goal still has unfinished task state; continuing the remaining work.",
                          "Todo 2 is still open; finish it."},
                         {"goal complete", ""}}));
  EXPECT_TRUE(goals->stops.empty());
}

// Only the user's turn is routed: the continuation turns keep its capability route in the
// executor's ledger and carry no route block of their own.
TEST_F(OrchestratorTest, GoalContinuationsKeepTheUserTurnsCapabilityRoute) {
  Enqueue(ChatText("step one\n[goal:continue]"));
  Enqueue(ChatText("step two\n[goal:continue]"));
  Enqueue(ChatText("deployed\n[goal:complete]"));
  auto p = Base();
  p.Goals = std::make_shared<ctlScriptedGoals>();
  skill::Skill deploy;
  deploy.Name = "deploy";
  deploy.Description = "Ship the service";
  deploy.Triggers = {"deploy the app"};
  deploy.AutoUse = "prefer";
  p.EnabledSkills = {deploy};
  auto c = Build(std::move(p));
  c->Send("deploy the app to staging");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();

  ASSERT_EQ(Requests().size(), 3u);
  EXPECT_NE(LastUserText(0).find("<capability-route version=\"1\">"), std::string::npos);
  EXPECT_EQ(LastUserText(1).find("<capability-route"), std::string::npos);
  EXPECT_EQ(LastUserText(2).find("<capability-route"), std::string::npos);
  ASSERT_TRUE(agent->CapabilityLedger());
  auto ledger = agent->CapabilityLedger().Snapshot();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].ID, "skill:deploy");
}

TEST_F(OrchestratorTest, CancelDuringContinuationStopsTheGoal) {
  testvendor::Gate never;
  Enqueue(ChatText("step one\n[goal:continue]"));
  Enqueue(ChatStream().Text("step").Pause(never).Text(" two").Finish("stop").Done());
  auto goals = std::make_shared<ctlScriptedGoals>();
  auto p = Base();
  p.Goals = goals;
  auto c = Build(std::move(p));
  c->Send("port the parser");
  ASSERT_TRUE(never.WaitReached());
  c->Cancel();
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  EXPECT_EQ(goals->stops, std::vector<std::string>{"stopped"});
  EXPECT_TRUE(sink->Of(Kind::TurnDone)[0].Cancelled);
  // With no turn running, Cancel stops an active goal; here it has stopped already.
  c->Cancel();
  EXPECT_EQ(goals->stops, std::vector<std::string>{"stopped"});
}

}  // namespace
}  // namespace kestovan::control
