// Submit, steer, cancel, approve, answer, shell and compact against the scripted controller: the
// busy rules, the turn and operation marks and who clears them, inputs that start no turn, the
// prompts, and the compaction's own task. Events come from the controller's side (its hooks and
// threads), so this file also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/workbench.h"

namespace kestovan::remote::workbench::runtime {
// Named, not anonymous: the test files of this package share unity batches.
namespace turns_test {

namespace errcode = protocol::errcode;
using namespace std::chrono_literals;
using testing::BareController;
using testing::codeOf;
using testing::FakeController;
using testing::mutation;
using testing::TestServer;
using testing::WirePair;

const protocol::RemoteError* remoteOf(const base::Error& err) {
  return base::As<protocol::RemoteError>(err);
}
// The failure of a result; none for a success.
template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// read() under the server's mu, taken on another thread without waiting: none when mu is held,
// as it would be by a caller that calls the controller with it (a try_lock by the owning thread
// itself would be undefined).
template <class F>
auto readWhenFree(TestServer& ts, F read) -> std::optional<decltype(read())> {
  return std::async(std::launch::async,
                    [&]() -> std::optional<decltype(read())> {
                      std::unique_lock l(ts.server->mu, std::try_to_lock);
                      if (!l.owns_lock()) return std::nullopt;
                      return read();
                    })
      .get();
}

protocol::SessionSubmitParams submitParams(TestServer& ts, const sessionPtr& s,
                                           std::string input = "fix the build") {
  auto p = mutation<protocol::SessionSubmitParams>(ts, s);
  p.Input = std::move(input);
  p.DisplayText = "shown text";
  p.Invocations = {
      protocol::Invocation{.Name = "review", .Kind = protocol::InvocationKind("skill")}};
  return p;
}
protocol::ShellRunParams shellParams(TestServer& ts, const sessionPtr& s) {
  auto p = mutation<protocol::ShellRunParams>(ts, s);
  p.Command = "make test";
  return p;
}
protocol::SessionCompactParams compactParams(TestServer& ts, const sessionPtr& s) {
  auto p = mutation<protocol::SessionCompactParams>(ts, s);
  p.Instructions = "keep the plan";
  return p;
}
protocol::TurnSteerParams steerParams(TestServer& ts, const sessionPtr& s, std::string turn) {
  auto p = mutation<protocol::TurnSteerParams>(ts, s);
  p.ExpectedTurnID = protocol::TurnID(std::move(turn));
  p.Text = "use the other file";
  return p;
}
protocol::TurnCancelParams turnCancelParams(TestServer& ts, const sessionPtr& s, std::string turn) {
  auto p = mutation<protocol::TurnCancelParams>(ts, s);
  p.ExpectedTurnID = protocol::TurnID(std::move(turn));
  return p;
}
protocol::PromptApproveParams approveParams(TestServer& ts, const sessionPtr& s, std::string id,
                                            std::string decision = "allow_once") {
  auto p = mutation<protocol::PromptApproveParams>(ts, s);
  p.PromptID = protocol::PromptID(std::move(id));
  p.Decision = protocol::PromptDecision(std::move(decision));
  return p;
}
protocol::PromptAnswerParams answerParams(TestServer& ts, const sessionPtr& s, std::string id) {
  auto p = mutation<protocol::PromptAnswerParams>(ts, s);
  p.PromptID = protocol::PromptID(std::move(id));
  p.Answers = {{.QuestionID = protocol::QuestionID("q2"), .Selected = {"x"}},
               {.QuestionID = protocol::QuestionID("q1"), .Selected = {"a", "b"}}};
  return p;
}

protocol::PendingPrompt approvalPrompt(std::string id) {
  event::Approval a{.ID = std::move(id), .Tool = "bash", .Subject = "rm -rf build"};
  return Server::approvalPendingPrompt(a);
}
protocol::PendingPrompt askPrompt(std::string id) {
  return Server::askPendingPrompt(
      protocol::PromptID(std::move(id)),
      {protocol::AskQuestion{.QuestionID = protocol::QuestionID("q1"), .Header = "Which?"}});
}

// The activity fields of a session, read under mu.
struct activity {
  protocol::TurnID turn;
  std::optional<protocol::OperationState> op;
  bool stop = false;
  std::optional<protocol::PendingPrompt> prompt;
  bool operator==(const activity&) const = default;
};
activity activityOf(TestServer& ts, const sessionPtr& s) {
  std::lock_guard l(ts.server->mu);
  return activity{s->currentTurn, s->currentOp, static_cast<bool>(s->operationStop),
                  s->pendingPrompt};
}

void setActivity(TestServer& ts, const sessionPtr& s, const std::function<void(session&)>& fn) {
  std::lock_guard l(ts.server->mu);
  fn(*s);
}

// A compaction that runs until the test lets it go (then fails) or its context ends.
struct heldCompaction {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> cancelled{false};
  base::Error run(const base::Context& ctx) {
    started.set_value();
    while (!ctx.Done() && released.wait_for(2ms) != std::future_status::ready) {
    }
    // Looked at after the release too: the test ends the request before it lets go.
    if (ctx.Done()) {
      cancelled = true;
      return ctx.Err();
    }
    return base::NewError("compaction failed");
  }
};

// The three requests that start work, against each kind of busy session. A refusal names the
// target, may be retried, calls nothing and leaves every field as it was; a submitted turn that
// the controller has not started yet keeps out another submit but not a shell command or a
// compaction.
TEST(TurnOperations, BusyRules) {
  enum class Busy { kIdle, kTurnMarked, kOperation, kRunning };
  enum class Op { kSubmit, kShell, kCompact };
  struct Case {
    Op op;
    Busy busy;
    std::string_view code;  // "" accepted
  };
  const Case cases[] = {
      {Op::kSubmit, Busy::kIdle, ""},
      {Op::kSubmit, Busy::kTurnMarked, errcode::kTurnAlreadyRunning},
      {Op::kSubmit, Busy::kOperation, errcode::kTurnAlreadyRunning},
      {Op::kSubmit, Busy::kRunning, errcode::kTurnAlreadyRunning},
      {Op::kShell, Busy::kIdle, ""},
      {Op::kShell, Busy::kTurnMarked, ""},
      {Op::kShell, Busy::kOperation, errcode::kSessionBusy},
      {Op::kShell, Busy::kRunning, errcode::kSessionBusy},
      {Op::kCompact, Busy::kIdle, ""},
      {Op::kCompact, Busy::kTurnMarked, ""},
      {Op::kCompact, Busy::kOperation, errcode::kSessionBusy},
      {Op::kCompact, Busy::kRunning, errcode::kSessionBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << static_cast<int>(c.op) << " busy " << static_cast<int>(c.busy));
    TestServer ts;
    auto s = ts.AddSession();
    auto fake = TestServer::Fake(s);
    if (c.busy == Busy::kRunning) fake->SetRunning(true);
    setActivity(ts, s, [&](session& r) {
      if (c.busy == Busy::kTurnMarked) r.currentTurn = protocol::TurnID("turn_1");
      if (c.busy == Busy::kOperation) {
        r.currentOp = protocol::OperationState{.OperationID = protocol::OperationID("operation_1"),
                                               .Kind = protocol::OperationKind("shell")};
      }
    });
    const activity before = activityOf(ts, s);

    base::Error err;
    std::string action;
    if (c.op == Op::kSubmit) {
      auto r = ts.server->submit(submitParams(ts, s));
      if (!r) err = r.error();
      action = "Submit";
    } else if (c.op == Op::kShell) {
      auto r = ts.server->shellRun(shellParams(ts, s));
      if (!r) err = r.error();
      action = "RunShell";
    } else {
      auto r = ts.server->compact(base::Background(), compactParams(ts, s));
      if (!r) err = r.error();
      action = "Compact";
      ts.server->backgroundTasks()->wait();
    }

    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(fake->Count(action), 1);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), c.code);
    EXPECT_EQ(remoteOf(err)->Data.Target, ts.Target(s));
    EXPECT_TRUE(remoteOf(err)->Data.Retryable);
    EXPECT_EQ(fake->Count(action), 0);
    EXPECT_EQ(activityOf(ts, s), before);
  }
}

// A submission marks its turn before the controller is called and hands on only the input. A
// second submission is refused at once, even before the controller has started the first turn;
// the end of the turn lets the next one in.
TEST(Submit, MarksTheTurnUntilTheControllerReportsItsEnd) {
  TestServer ts;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  FakeController* f = fake.get();
  protocol::TurnID markedAtCall;
  fake->Script([&, f](BareController::Required& r) {
    r.submit = [&, f](std::string_view) {
      markedAtCall = readWhenFree(ts, [&] { return s->currentTurn; }).value_or(protocol::TurnID());
      f->EmitEvent(event::Event{.Kind = event::Kind::TurnStarted});
    };
  });
  ts.clock.Advance(5s);

  auto p = submitParams(ts, s);
  auto r = ts.server->submit(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Validate());
  EXPECT_EQ(r->Kind, "turn");
  EXPECT_TRUE(r->TurnID.starts_with("turn_") && r->TurnID.size() == 5 + 20) << r->TurnID;
  EXPECT_EQ(r->Target, p.Target);
  EXPECT_EQ(r->RuntimeEpoch, s->runtimeEpoch);
  EXPECT_TRUE(r->Effect.empty() && r->OperationID.empty() && !r->SnapshotRequired);
  EXPECT_EQ(markedAtCall, r->TurnID);
  EXPECT_EQ(fake->Args("Submit"), std::vector<std::string>{"fix the build"});
  EXPECT_EQ(activityOf(ts, s).turn, r->TurnID);
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_EQ(s->updatedAt, ts.server->nowMillis());
  }

  ASSERT_FALSE(fake->Running());
  auto second = ts.server->submit(submitParams(ts, s, "and the tests"));
  ASSERT_FALSE(second);
  EXPECT_EQ(codeOf(second.error()), errcode::kTurnAlreadyRunning);
  EXPECT_EQ(fake->Count("Submit"), 1);

  fake->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
  auto third = ts.server->submit(submitParams(ts, s, "and the tests"));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_NE(third->TurnID, r->TurnID);
  ts.server->backgroundTasks()->wait();
}

// When Submit or RunShell returns, a controller that is not running and reported no turn start
// has started nothing (a note, a settings command, a refused turn): the mark goes at once and a
// submission answers "completed" with no effect. A turn whose start event is still on its way has
// the controller running already, and one that is over already was seen starting.
TEST(Submit, AnInputThatStartsNoTurnLeavesNoMark) {
  enum class Script { kNothing, kEmitsStart, kRunsStartLater, kStartsAndEnds };
  struct Case {
    std::string name;
    Script script;
    std::string_view kind;
    bool marked;  // the turn or operation is still current after the answer
  };
  const Case cases[] = {
      {"starts nothing", Script::kNothing, "completed", false},
      {"reports its start", Script::kEmitsStart, "turn", true},
      {"running, start event later", Script::kRunsStartLater, "turn", true},
      {"over before Submit returned", Script::kStartsAndEnds, "turn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto s = ts.AddSession();
    auto fake = TestServer::Fake(s);
    FakeController* f = fake.get();
    auto act = [f, script = c.script] {
      if (script == Script::kRunsStartLater) f->SetRunning(true);
      if (script == Script::kEmitsStart || script == Script::kStartsAndEnds) {
        f->EmitEvent(event::Event{.Kind = event::Kind::TurnStarted});
      }
      if (script == Script::kStartsAndEnds)
        f->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
    };
    fake->Script(
        [act](BareController::Required& r) { r.submit = [act](std::string_view) { act(); }; });
    fake->ScriptAbilities(
        [act](FakeController::Abilities& a) { a.runShell = [act](std::string_view) { act(); }; });

    auto r = ts.server->submit(submitParams(ts, s, "# remember the port"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->Validate()) << r->Validate().Message();
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Target, ts.Target(s));
    EXPECT_EQ(r->RuntimeEpoch, s->runtimeEpoch);
    if (c.kind == "completed") {
      EXPECT_EQ(r->Effect, "none");
      EXPECT_TRUE(r->TurnID.empty());
    }
    EXPECT_EQ(activityOf(ts, s).turn, c.marked ? r->TurnID : protocol::TurnID());

    if (c.script == Script::kRunsStartLater) {
      // The start arrives from the controller's task after the answer; the turn stays current
      // until its end.
      fake->EmitEvent(event::Event{.Kind = event::Kind::TurnStarted});
      EXPECT_EQ(activityOf(ts, s).turn, r->TurnID);
      fake->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
      fake->SetRunning(false);
    } else if (c.marked) {
      fake->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
    }
    auto next = ts.server->submit(submitParams(ts, s, "next"));
    ASSERT_TRUE(next) << next.error().Message();
    if (c.marked) {
      fake->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
      fake->SetRunning(false);
    }

    // A shell command the same way: the answer stays "started".
    auto sh = ts.server->shellRun(shellParams(ts, s));
    ASSERT_TRUE(sh) << sh.error().Message();
    EXPECT_EQ(sh->Disposition, "started");
    auto op = activityOf(ts, s).op;
    EXPECT_EQ(op.has_value(), c.marked);
    if (op) {
      EXPECT_EQ(op->OperationID, sh->OperationID);
      EXPECT_EQ(op->Kind, "shell");
      EXPECT_FALSE(op->CancelRequested);
      fake->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
      fake->SetRunning(false);
      EXPECT_FALSE(activityOf(ts, s).op) << "the end of the shell's turn ends the operation";
    }
    auto again = ts.server->shellRun(shellParams(ts, s));
    EXPECT_TRUE(again) << again.error().Message();
    EXPECT_EQ(fake->Args("RunShell"), (std::vector<std::string>{"make test", "make test"}));
    ts.server->backgroundTasks()->wait();
  }
}

// A controller that removes its session from the table while it is asked whether it runs (with
// mu held, as the busy check asks): the session is gone before the turn could be marked.
class vanishingController : public FakeController {
 public:
  bool Running() override {
    if (srv != nullptr) srv->sessions.erase(id);
    return false;
  }
  Server* srv = nullptr;
  protocol::SessionID id;
};

TEST(Submit, ASessionRemovedBeforeTheMarkIsNotFound) {
  TestServer ts;
  auto ctrl = std::make_shared<vanishingController>();
  auto s = ts.AddSession(ctrl);
  ctrl->id = s->id;
  ctrl->srv = ts.server.get();
  auto r = ts.server->submit(submitParams(ts, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), errcode::kSessionNotFound);
  EXPECT_FALSE(remoteOf(r.error())->Data.Target);
  EXPECT_EQ(ctrl->Count("Submit"), 0);
  EXPECT_TRUE(activityOf(ts, s).turn.empty());
  ctrl->srv = nullptr;
  Server::closeRuntimeSession(s);
}

// Steer and cancel name the turn they mean; only the current one is steered or cancelled.
TEST(TurnOperations, SteerAndCancelMatchTheCurrentTurn) {
  struct Case {
    std::string name;
    bool bare;
    std::string current;   // the session's current turn
    std::string expected;  // the request's
    bool steerAccepted;    // the controller's answer to TrySteer
    std::string_view steerCode;
    std::string_view cancelCode;
  };
  const Case cases[] = {
      {"no turn", false, "", "turn_a", true, errcode::kTurnNotActive, errcode::kTurnNotActive},
      {"another turn", false, "turn_b", "turn_a", true, errcode::kTurnMismatch,
       errcode::kTurnMismatch},
      {"refused by the controller", false, "turn_a", "turn_a", false, errcode::kTurnNotActive, ""},
      {"taken", false, "turn_a", "turn_a", true, "", ""},
      {"no steering", true, "turn_a", "turn_a", true, errcode::kCapabilityUnavailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto s = c.bare ? ts.AddSession(std::make_shared<BareController>()) : ts.AddSession();
    auto* calls = static_cast<BareController*>(s->ctrl.get());
    if (!c.bare) {
      TestServer::Fake(s)->ScriptAbilities([&](FakeController::Abilities& a) {
        a.trySteer = [ok = c.steerAccepted](std::string_view) { return ok; };
      });
    }
    setActivity(ts, s, [&](session& r) { r.currentTurn = protocol::TurnID(c.current); });

    auto st = ts.server->steer(steerParams(ts, s, c.expected));
    if (c.steerCode.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(st->Accepted);
      EXPECT_EQ(st->TurnID, c.current);
      EXPECT_EQ(calls->Args("TrySteer"), std::vector<std::string>{"use the other file"});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(codeOf(st.error()), c.steerCode);
      const auto& d = remoteOf(st.error())->Data;
      if (c.steerCode == errcode::kCapabilityUnavailable) {
        EXPECT_FALSE(d.Target);
      } else {
        EXPECT_EQ(d.Target, ts.Target(s));
      }
      if (c.steerCode == errcode::kTurnMismatch) {
        EXPECT_EQ(d.Expected, c.expected);
        EXPECT_EQ(d.Actual, c.current);
        EXPECT_EQ(calls->Count("TrySteer"), 0);
      }
    }

    // A cancel leaves the turn current (its end comes from the controller) and may be repeated.
    for (int i = 0; i < 2; ++i) {
      auto cn = ts.server->cancel(turnCancelParams(ts, s, c.expected));
      if (c.cancelCode.empty()) {
        ASSERT_TRUE(cn) << cn.error().Message();
        EXPECT_EQ(cn->Status, "cancel_requested");
        EXPECT_EQ(cn->TurnID, c.current);
      } else {
        ASSERT_FALSE(cn);
        EXPECT_EQ(codeOf(cn.error()), c.cancelCode);
        EXPECT_EQ(remoteOf(cn.error())->Data.Target, ts.Target(s));
      }
    }
    EXPECT_EQ(calls->Count("Cancel"), c.cancelCode.empty() ? 2 : 0);
    EXPECT_EQ(activityOf(ts, s).turn, c.current);
  }
}

// The decision's three flags; the prompt is cleared before the controller is called, without mu.
TEST(Prompts, ApproveDecisions) {
  struct Case {
    std::string decision;
    std::string call;  // prompt, allow, for the session, persistently
  };
  const Case cases[] = {
      {"allow_once", "approval-1 1 0 0"},
      {"allow_session", "approval-1 1 1 0"},
      {"allow_persistent", "approval-1 1 0 1"},
      {"deny", "approval-1 0 0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    TestServer ts;
    auto s = ts.AddSession();
    auto fake = TestServer::Fake(s);
    std::atomic<int> clearedAndFree{-1};
    fake->ScriptAbilities([&](FakeController::Abilities& a) {
      a.approve = [&](std::string_view, bool, bool, bool) {
        clearedAndFree = readWhenFree(ts, [&] { return !s->pendingPrompt; }).value_or(false);
      };
    });
    setActivity(ts, s, [](session& r) { r.pendingPrompt = approvalPrompt("approval-1"); });
    auto r = ts.server->approve(approveParams(ts, s, "approval-1", c.decision));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Resolved);
    EXPECT_EQ(r->PromptID, "approval-1");
    EXPECT_EQ(fake->Args("Approve"), std::vector<std::string>{c.call});
    EXPECT_EQ(clearedAndFree, 1);
  }
}

// Approve and answer resolve only a pending prompt of their own kind under the request's ID; a
// refusal leaves the pending prompt as it was and calls nothing.
TEST(Prompts, OnlyAPendingPromptOfTheRightKindResolves) {
  enum class Req { kApprove, kAnswer };
  struct Case {
    std::string name;
    Req req;
    std::optional<protocol::PendingPrompt> pending;
    bool bare;
    std::string_view code;
  };
  const Case cases[] = {
      {"approve, nothing pending", Req::kApprove, std::nullopt, false, errcode::kPromptNotPending},
      {"approve, a question under that ID", Req::kApprove, askPrompt("p1"), false,
       errcode::kPromptNotPending},
      {"approve, another approval", Req::kApprove, approvalPrompt("p2"), false,
       errcode::kPromptNotPending},
      {"approve, no ability", Req::kApprove, approvalPrompt("p1"), true,
       errcode::kCapabilityUnavailable},
      {"answer, nothing pending", Req::kAnswer, std::nullopt, false, errcode::kPromptNotPending},
      {"answer, an approval under that ID", Req::kAnswer, approvalPrompt("p1"), false,
       errcode::kPromptNotPending},
      {"answer, another question", Req::kAnswer, askPrompt("p2"), false,
       errcode::kPromptNotPending},
      {"answer, no ability", Req::kAnswer, askPrompt("p1"), true, errcode::kCapabilityUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto s = c.bare ? ts.AddSession(std::make_shared<BareController>()) : ts.AddSession();
    auto* calls = static_cast<BareController*>(s->ctrl.get());
    setActivity(ts, s, [&](session& r) { r.pendingPrompt = c.pending; });
    base::Error err = c.req == Req::kApprove
                          ? errorOf(ts.server->approve(approveParams(ts, s, "p1")))
                          : errorOf(ts.server->answer(answerParams(ts, s, "p1")));
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), c.code);
    if (c.code == errcode::kPromptNotPending) {
      EXPECT_EQ(remoteOf(err)->Data.Target, ts.Target(s));
    } else {
      EXPECT_FALSE(remoteOf(err)->Data.Target);
    }
    EXPECT_EQ(activityOf(ts, s).prompt, c.pending);
    EXPECT_EQ(calls->Count("Approve") + calls->Count("AnswerQuestion"), 0);
  }
}

// The answers reach the controller in the order given, as its own records.
TEST(Prompts, AnswerCopiesTheAnswersInOrder) {
  TestServer ts;
  auto s = ts.AddSession();
  setActivity(ts, s, [](session& r) { r.pendingPrompt = askPrompt("ask-1"); });
  auto r = ts.server->answer(answerParams(ts, s, "ask-1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Resolved);
  EXPECT_EQ(r->PromptID, "ask-1");
  EXPECT_EQ(TestServer::Fake(s)->Args("AnswerQuestion"),
            std::vector<std::string>{"ask-1 q2=x q1=a,b"});
  EXPECT_FALSE(activityOf(ts, s).prompt);
}

// Through the handler table and its ledger: a second approval under a new request ID finds
// nothing pending, while the first request ID resent gets the first answer without a second call.
TEST(Prompts, ApprovalRepeatsThroughTheLedger) {
  TestServer ts;
  ts.server->operations = WorkbenchOperations();
  auto gate = std::make_shared<connectionGate>();
  gate->resolve(true);
  auto h = ts.server->handlers(1, nullptr, gate);
  auto s = ts.AddSession();
  setActivity(ts, s, [](session& r) { r.pendingPrompt = approvalPrompt("approval-1"); });

  auto first = approveParams(ts, s, "approval-1", "allow_session");
  auto call = [&](const protocol::PromptApproveParams& p) {
    return h.at("prompt/approve")(base::Background(), std::any(p));
  };
  auto r1 = call(first);
  ASSERT_TRUE(r1) << r1.error().Message();
  auto renewed = first;
  renewed.RequestID = protocol::RequestID("request_renewed");
  auto r2 = call(renewed);
  ASSERT_FALSE(r2);
  EXPECT_EQ(codeOf(r2.error()), errcode::kPromptNotPending);
  auto r3 = call(first);
  ASSERT_TRUE(r3) << r3.error().Message();
  const auto* replayed = std::any_cast<protocol::PromptResolvedResult>(&*r3);
  ASSERT_NE(replayed, nullptr);
  EXPECT_TRUE(replayed->Resolved);
  EXPECT_EQ(replayed->PromptID, "approval-1");
  EXPECT_EQ(TestServer::Fake(s)->Args("Approve"), std::vector<std::string>{"approval-1 1 1 0"});
}

// The compaction runs on a task of its own whose context outlives the request: "started" comes
// back at once, a second compaction is refused while it runs, and when it ends (here failing)
// the operation ends, the subscribers are told and the registry is saved.
TEST(Compact, RunsOnItsOwnTaskAndEndsItsOperation) {
  TestServer ts;
  ts.server->registryRead = true;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  heldCompaction held;
  fake->ScriptAbilities([&](FakeController::Abilities& a) {
    a.compact = [&](const base::Context& ctx, std::string_view) { return held.run(ctx); };
  });
  WirePair w;
  ts.AddSubscription(s, w.conn, true)->seq = 3;

  auto [reqCtx, endRequest] = base::WithCancel(base::Background());
  auto r = ts.server->compact(reqCtx, compactParams(ts, s));
  endRequest();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Disposition, "started");
  EXPECT_TRUE(r->OperationID.starts_with("operation_") && r->OperationID.size() == 10 + 20);
  held.started.get_future().wait();
  auto act = activityOf(ts, s);
  ASSERT_TRUE(act.op);
  EXPECT_EQ(*act.op, (protocol::OperationState{.OperationID = r->OperationID,
                                               .Kind = protocol::OperationKind("compact"),
                                               .CancelRequested = false}));
  EXPECT_TRUE(act.stop);
  EXPECT_EQ(fake->Args("Compact"), std::vector<std::string>{"keep the plan"});

  auto second = ts.server->compact(base::Background(), compactParams(ts, s));
  ASSERT_FALSE(second);
  EXPECT_EQ(codeOf(second.error()), errcode::kSessionBusy);

  held.release.set_value();
  base::Json p = w.NextResync();
  EXPECT_EQ(p["reason"], "state_changed");
  EXPECT_EQ(p["lastSeq"], 3);
  EXPECT_FALSE(held.cancelled) << "the end of the request did not reach the compaction";
  act = activityOf(ts, s);
  EXPECT_FALSE(act.op);
  EXPECT_FALSE(act.stop);
  ts.server->backgroundTasks()->wait();
  EXPECT_TRUE(std::filesystem::exists(ts.registryPath));

  fake->ScriptAbilities([](FakeController::Abilities& a) { a.compact = nullptr; });
  auto third = ts.server->compact(base::Background(), compactParams(ts, s));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_NE(third->OperationID, r->OperationID);
  ts.server->backgroundTasks()->wait();
}

// "operation/cancel" stops a compaction through its context.
TEST(Compact, OperationCancelEndsIt) {
  TestServer ts;
  auto s = ts.AddSession();
  heldCompaction held;
  TestServer::Fake(s)->ScriptAbilities([&](FakeController::Abilities& a) {
    a.compact = [&](const base::Context& ctx, std::string_view) { return held.run(ctx); };
  });
  auto r = ts.server->compact(base::Background(), compactParams(ts, s));
  ASSERT_TRUE(r) << r.error().Message();
  held.started.get_future().wait();
  auto cp = mutation<protocol::OperationCancelParams>(ts, s);
  cp.ExpectedOperationID = r->OperationID;
  auto c = ts.server->cancelOperation(cp);
  ASSERT_TRUE(c) << c.error().Message();
  ts.server->backgroundTasks()->wait();
  EXPECT_TRUE(held.cancelled);
  EXPECT_FALSE(activityOf(ts, s).op);
}

// Without the ability: CAPABILITY_UNAVAILABLE without target, nothing marked.
TEST(TurnOperations, ShellAndCompactNeedTheirAbilities) {
  TestServer ts;
  auto s = ts.AddSession(std::make_shared<BareController>());
  auto sh = ts.server->shellRun(shellParams(ts, s));
  ASSERT_FALSE(sh);
  EXPECT_EQ(codeOf(sh.error()), errcode::kCapabilityUnavailable);
  EXPECT_FALSE(remoteOf(sh.error())->Data.Target);
  auto cp = ts.server->compact(base::Background(), compactParams(ts, s));
  ASSERT_FALSE(cp);
  EXPECT_EQ(codeOf(cp.error()), errcode::kCapabilityUnavailable);
  EXPECT_EQ(activityOf(ts, s), activity{});
}

// A stale runtime epoch ends every one of the seven before anything is marked or called.
TEST(TurnOperations, AFailedLookupChangesNothing) {
  TestServer ts;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  setActivity(ts, s, [](session& r) {
    r.currentTurn = protocol::TurnID("turn_a");
    r.pendingPrompt = approvalPrompt("p1");
  });
  const activity before = activityOf(ts, s);
  const size_t callsBefore = fake->Calls().size();
  auto stale = [&](auto p) {
    p.ExpectedRuntimeEpoch = protocol::RuntimeEpoch("runtime_000000000000000000000000");
    return p;
  };
  const base::Error errs[] = {
      errorOf(ts.server->submit(stale(submitParams(ts, s)))),
      errorOf(ts.server->steer(stale(steerParams(ts, s, "turn_a")))),
      errorOf(ts.server->cancel(stale(turnCancelParams(ts, s, "turn_a")))),
      errorOf(ts.server->approve(stale(approveParams(ts, s, "p1")))),
      errorOf(ts.server->answer(stale(answerParams(ts, s, "p1")))),
      errorOf(ts.server->shellRun(stale(shellParams(ts, s)))),
      errorOf(ts.server->compact(base::Background(), stale(compactParams(ts, s)))),
  };
  for (const auto& err : errs) EXPECT_EQ(codeOf(err), errcode::kStaleRuntimeEpoch);
  EXPECT_EQ(fake->Calls().size(), callsBefore);
  EXPECT_EQ(activityOf(ts, s), before);
}

}  // namespace turns_test
}  // namespace kestovan::remote::workbench::runtime
