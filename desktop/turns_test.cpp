/*
 * Exercises how input sent to a tab becomes a turn, using an App whose tabs run on fake sessions.
 * An admitted submission sets the in-flight mark on the tab's sink and goes to the session; the
 * mark comes off when the turn ends, or at once when the session handles the input without a turn.
 * The fake keeps submitted text in Inputs() and other operations in Calls(), so a check on one
 * says nothing about the other. A test that holds turns has to release the running one before it
 * waits for its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "desktop/turn_admission.h"

namespace kestovan::desktop {
namespace {

using testing::FakeSession;

// A bot's sink for one turn.
struct recordingSink final : event::Sink {
  void Emit(event::Event) override { events++; }
  // Atomic, so Emit may run on a thread other than the test's without a lock.
  std::atomic<int> events{0};
};

using TurnTest = testing::TabAppTest;

TEST_F(TurnTest, RefusalsChangeNothing) {
  auto ready = addTab("tab_ready");
  auto ro = addTab("tab_ro", {.readOnly = true});
  auto starting = addTab("tab_starting", {.ready = false});
  // Built without a controller, which is why the loop over the sessions further down leaves this
  // tab out.
  auto failed = addTab("tab_failed", {.ready = false, .controller = false, .startupErr = "boom"});
  struct Case {
    std::string tab;
    std::string text;
    std::string want;
  };
  // The read-only refusal comes before command handling, since "/effort high" gets it too. An
  // unknown tab id gives the same message as a tab that is still starting, and a failed start
  // appends the tab's own error, here "boom".
  for (const Case& c : {
           Case{"tab_ready", " \n\t", "message cannot be empty"},
           Case{"tab_ro", "hi", "channel session is read-only"},
           Case{"tab_ro", "/effort high", "channel session is read-only"},
           Case{"tab_starting", "hi", "workspace is still starting"},
           Case{"tab_failed", "hi", "workspace failed to start: boom"},
           Case{"tab_gone", "hi", "workspace is still starting"},
           Case{"tab_gone", "/effort", "workspace is still starting"},
       }) {
    base::Error err = app_->SubmitToTab(c.tab, c.text);
    ASSERT_TRUE(err) << c.tab << " " << c.text;
    EXPECT_EQ(err.Message(), c.want) << c.tab << " " << c.text;
  }
  // A refused submission must leave neither recorded input nor a mark behind; a leftover mark
  // would make the tab refuse later turns as already running.
  for (const auto* o : {&ready, &ro, &starting}) {
    EXPECT_TRUE(o->ctrl->Inputs().empty()) << o->tab->ID;
    EXPECT_FALSE(o->tab->sink->turnInFlightSnapshot()) << o->tab->ID;
  }
  // The other entry points refuse a read-only tab the same way.
  EXPECT_EQ(app_->RunShellForTab("tab_ro", "ls").Message(), "channel session is read-only");
  EXPECT_EQ(app_->SteerForTab("tab_ro", "x").Message(), "channel session is read-only");
  EXPECT_EQ(app_->CompactForTab("tab_ro").Message(), "channel session is read-only");
  // Guidance and compaction that got through would be recorded here as "TrySteer x" and "Compact".
  EXPECT_TRUE(ro.ctrl->Calls().empty());
}

// No tab is added, so the forms without a tab id find no active tab and answer as they do for an
// unknown id.
TEST_F(TurnTest, NoActiveTabIsStillStarting) {
  EXPECT_EQ(app_->Submit("hi").Message(), "workspace is still starting");
  EXPECT_EQ(app_->SubmitDisplay("shown", "hi").Message(), "workspace is still starting");
}

TEST_F(TurnTest, TwoSubmissionsAtOnceStartOneTurn) {
  auto t = addTab("tab_a");
  // The winning turn is held open. Otherwise it could end before the other thread submits, and
  // both submissions would rightly start a turn.
  t.ctrl->HoldTurns(true);
  base::Error errs[2];
  {
    // Both threads join at the end of this block, so errs is read only after they have finished.
    // The empty id in the second thread means the active tab, again tab_a, so the two compete for
    // one mark.
    std::jthread a([&] { errs[0] = app_->SubmitToTab("tab_a", "one"); });
    std::jthread b([&] { errs[1] = app_->SubmitToTab("", "two"); });
  }
  ASSERT_TRUE(t.ctrl->WaitRunning());
  // Either thread may win. If errs[0] is set, refused is 0 and errs[1] must be empty; if it is
  // not, refused is 1 and errs[1] must hold the error. Two successes therefore fail the comparison
  // with the shared error.
  const int refused = errs[0] ? 0 : 1;
  EXPECT_FALSE(errs[1 - refused]);
  // The very shared value, not a copy of its text.
  EXPECT_EQ(errs[refused], control::ErrTurnAlreadyRunning);
  EXPECT_EQ(t.ctrl->Inputs().size(), 1u);
  EXPECT_TRUE(t.tab->sink->turnInFlightSnapshot());

  // The mark may be checked only after WaitTurns, because the turn ends on its own time once
  // released.
  t.ctrl->ReleaseTurn();
  ASSERT_TRUE(t.ctrl->WaitTurns(1));
  EXPECT_FALSE(t.tab->sink->turnInFlightSnapshot());
  // Later turns now run to their end unaided. WaitTurns counts from the start of the session, so
  // the next turn is number 2.
  t.ctrl->HoldTurns(false);
  ASSERT_FALSE(app_->SubmitDisplayToTab("tab_a", "shown", "three"));
  ASSERT_TRUE(t.ctrl->WaitTurns(2));
  // The session receives the text to submit, not the display text "shown".
  EXPECT_EQ(t.ctrl->Inputs().back(), "three");
}

// Sets the mark by hand with no turn running in the session, so the refusal can come from the mark
// alone.
TEST_F(TurnTest, AMarkSetElsewhereRefusesTheTurn) {
  auto t = addTab("tab_a");
  ASSERT_TRUE(t.tab->sink->tryBeginTurn());  // another submission is starting a turn
  base::Error err = app_->SubmitToTab("tab_a", "hi");
  EXPECT_TRUE(base::Is(err, control::ErrTurnAlreadyRunning));
  // The refusal leaves the other submission's mark alone.
  EXPECT_TRUE(t.tab->sink->turnInFlightSnapshot());
  EXPECT_TRUE(t.ctrl->Inputs().empty());
}

TEST_F(TurnTest, InputHandledAtOnceClearsTheMark) {
  auto t = addTab("tab_a");
  // The session now takes input without starting a turn. No turn end will follow to clear the
  // mark, so the submission itself has to take it off.
  t.ctrl->HandleSubmissionsAtOnce(true);
  ASSERT_FALSE(app_->SubmitToTab("tab_a", "# remember this"));
  EXPECT_FALSE(t.tab->sink->turnInFlightSnapshot());
  t.ctrl->HandleSubmissionsAtOnce(false);
  // Accepted only because the mark was cleared; a leftover one would refuse this as a turn already
  // running.
  ASSERT_FALSE(app_->SubmitToTab("tab_a", "now a turn"));
  ASSERT_TRUE(t.ctrl->WaitTurns(1));
  EXPECT_EQ(t.ctrl->Inputs(), std::vector<std::string>{"now a turn"});
}

TEST_F(TurnTest, EffortCommandsSkipTheController) {
  auto t = addTab("tab_a");
  // (Setting a level rebuilds the controller: the effort command's own tests cover that.)
  for (const char* text : {"/effort", "  /effort  ", "/effort\t", "/effort high extra"}) {
    // Surrounding blanks are ignored and blank space may follow the word. The form with one
    // argument too many also returns no error and leaves the controller alone.
    EXPECT_FALSE(app_->SubmitToTab("tab_a", text)) << text;
  }
  EXPECT_TRUE(t.ctrl->Calls().empty()) << ::testing::PrintToString(t.ctrl->Calls());
  EXPECT_FALSE(t.tab->sink->turnInFlightSnapshot());
  // Other spellings are ordinary input.
  int turns = 0;
  // The command needs the exact lower-case word followed by blank space or the end of the text.
  // "/efforthigh" fails the first condition and "/Effort high" the letter case.
  for (const char* text : {"/efforthigh", "/Effort high"}) {
    ASSERT_FALSE(app_->SubmitToTab("tab_a", text)) << text;
    // Waiting for the running total keeps the next submission from meeting a tab that is still
    // busy.
    ASSERT_TRUE(t.ctrl->WaitTurns(++turns)) << text;
  }
  // The exact list also shows that none of the "/effort" forms above arrived as input.
  EXPECT_EQ(t.ctrl->Inputs(), (std::vector<std::string>{"/efforthigh", "/Effort high"}));
}

TEST_F(TurnTest, VariantsReachTheirControllerOperation) {
  auto t = addTab("tab_a");
  int turns = 0;
  // Waits out each turn before the next variant is sent, which would otherwise be refused. A
  // failed ASSERT leaves only this lambda, not the whole test.
  auto submitted = [&](base::Error err) {
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(t.ctrl->WaitTurns(++turns));
  };
  submitted(app_->SubmitDeliveryRecoveryToTab("", "shown", "redeliver"));
  submitted(app_->SubmitEditedDisplayToTab("tab_a", "shown", "edited", "before"));
  submitted(app_->RunShellForTab("tab_a", "ls"));
  // The text may be blank here because an invocation comes with it; the session then records an
  // empty input.
  submitted(app_->SubmitInvocationsToTab("tab_a", "/review", "", {{"review", "skill", 0}}));
  // A shell command arrives as input with "!" in front, so "ls" becomes "!ls".
  EXPECT_EQ(t.ctrl->Inputs(), (std::vector<std::string>{"redeliver", "edited", "!ls", ""}));
  // Without invocations a blank text is empty.
  EXPECT_EQ(app_->SubmitInvocationsToTab("tab_a", "x", " ", {}).Message(),
            "message cannot be empty");
}

TEST_F(TurnTest, FinishingTwiceReleasesOnce) {
  auto t = addTab("tab_a");
  t.ctrl->HandleSubmissionsAtOnce(true);
  auto admitted = app_->beginTabTurn("tab_a", true);
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(t.tab->sink->turnInFlightSnapshot());
  // Nothing was submitted since the admission, so finish returns false and takes the mark back.
  EXPECT_FALSE(admitted->admission->finish(admitted->ctrl.get()));
  EXPECT_TRUE(admitted->admission->released());
  EXPECT_FALSE(t.tab->sink->turnInFlightSnapshot());
  // A second finish must not unlock again: the locks are free for the next admission.
  ASSERT_TRUE(t.tab->sink->tryBeginTurn());
  EXPECT_FALSE(admitted->admission->finish(nullptr));
  EXPECT_TRUE(t.tab->sink->turnInFlightSnapshot());
  t.tab->sink->cancelTurnStart();
  // Admission works again once the hand-set mark is cancelled. The first admission object is still
  // alive, but being released it holds nothing back.
  EXPECT_TRUE(app_->beginTabTurn("tab_a", true));
}

TEST_F(TurnTest, ATurnWithABotSinkKeepsItOnlyWhenItStarted) {
  auto t = addTab("tab_a");
  t.ctrl->HoldTurns(true);
  auto bot = std::make_shared<recordingSink>();
  // True means a turn started, the opposite sense of the Submit calls, whose result is true on an
  // error. The turn is held so the attached sink can be seen while it runs.
  ASSERT_TRUE(app_->submitUserTurnToTabWithSink("tab_a", "from a heartbeat", bot));
  EXPECT_EQ(t.tab->sink->botSinkSnapshot().first, bot);
  // Busy now: refused, and a second sink is not attached.
  auto late = std::make_shared<recordingSink>();
  EXPECT_FALSE(app_->submitUserTurnToTabWithSink("tab_a", "again", late));
  EXPECT_EQ(t.tab->sink->botSinkSnapshot().first, bot);
  t.ctrl->ReleaseTurn();
  ASSERT_TRUE(t.ctrl->WaitTurns(1));
  // The end of the turn detaches the sink, so output of a later turn does not reach this bot.
  EXPECT_EQ(t.tab->sink->botSinkSnapshot().first, nullptr);

  t.ctrl->HandleSubmissionsAtOnce(true);
  // Input handled at once counts as not started: the result is false and the sink is not kept.
  EXPECT_FALSE(app_->submitUserTurnToTabWithSink("tab_a", "note", late));
  EXPECT_EQ(t.tab->sink->botSinkSnapshot().first, nullptr);
}

TEST_F(TurnTest, FollowUpsReachTheController) {
  auto t = addTab("tab_a");
  auto ro = addTab("tab_ro", {.readOnly = true});
  // Cancel, approvals and answers need no admission: a read-only tab still gets them.
  app_->CancelTab("tab_ro");
  app_->ApproveTab("tab_ro", "ap1", true, false, false);
  app_->AnswerQuestionForTab("tab_ro", "q1", {{"a", {"x", "y"}}});
  EXPECT_EQ(ro.ctrl->Calls(),
            (std::vector<std::string>{"Cancel", "Approve ap1 allow", "AnswerQuestion q1 a=x,y"}));

  // The forms without a tab id go to the active tab, which is still tab_a although tab_ro was
  // added after it.
  app_->Approve("ap2", false, false, false);
  app_->Cancel();
  EXPECT_FALSE(app_->ResolveRecovery("r1", "continue", "ok"));
  EXPECT_FALSE(app_->Compact());
  EXPECT_EQ(t.ctrl->Calls(),
            (std::vector<std::string>{"Approve ap2 deny", "Cancel",
                                      "ResolveRecovery r1 continue ok", "Compact"}));
  // A detached session answers its approvals under its own id.
  auto detached = std::make_shared<WorkspaceTab>("detached_0123456789abcdef");
  auto dctrl = std::make_shared<FakeSession>();
  detached->Ctrl = dctrl;
  {
    // Changes to the session maps need mu held exclusively. The block ends the lock before the
    // next App call, since App methods take mu themselves.
    std::unique_lock lock(app_->mu);
    app_->detachedSessions[detached->ID] = detached;
  }
  // The fake records just allow or deny, so the second flag set here leaves no trace in the text.
  app_->ApproveTab(detached->ID, "ap3", true, true, false);
  EXPECT_EQ(dctrl->Calls(), std::vector<std::string>{"Approve ap3 allow"});

  EXPECT_EQ(app_->ResolveRecoveryTab("tab_gone", "r", "stop", "").Message(), "no active session");
  auto bare = addTab("tab_bare", {.ready = false, .controller = false});
  // Compacting a tab without a controller does nothing and reports no error, unlike resolving a
  // recovery for an unknown tab.
  EXPECT_FALSE(app_->CompactForTab("tab_bare"));
}

TEST_F(TurnTest, GuidanceNeedsARunningTurn) {
  auto t = addTab("tab_a");
  EXPECT_EQ(app_->Steer("later").Message(),
            "the turn ended before guidance could be applied; it will remain queued for the next "
            "turn");
  t.ctrl->HoldTurns(true);
  ASSERT_FALSE(app_->Submit("work"));
  // Submit can return before the turn is running, and guidance sent that early could be turned
  // down.
  ASSERT_TRUE(t.ctrl->WaitRunning());
  EXPECT_FALSE(app_->SteerForTab("tab_a", "faster"));
  t.ctrl->ReleaseTurn();
  ASSERT_TRUE(t.ctrl->WaitTurns(1));
  EXPECT_EQ(t.ctrl->Calls().back(), "TrySteer faster");
  auto bare = addTab("tab_bare", {.ready = false, .controller = false});
  // With no controller the tab counts as starting; the message about an ended turn is for tabs
  // that have one.
  EXPECT_EQ(app_->SteerForTab("tab_bare", "x").Message(), "workspace is still starting");
}

TEST_F(TurnTest, ReplayReachesEveryRuntimeOnce) {
  auto a = addTab("tab_a");
  auto b = addTab("tab_b");
  // Has no session to replay to, so the replay must pass over it.
  addTab("tab_bare", {.ready = false, .controller = false});
  auto d = std::make_shared<WorkspaceTab>("detached_1");
  auto dctrl = std::make_shared<FakeSession>();
  d->Ctrl = dctrl;
  {
    std::unique_lock lock(app_->mu);
    app_->detachedSessions[d->ID] = d;
    // The same tab object under both maps counts once.
    app_->detachedSessions["detached_alias"] = b.tab;
  }
  app_->ReplayPendingPrompts();
  // An exact one-entry list catches both a missed runtime and a second replay to tab_b, which is
  // reachable through two maps.
  for (const auto& c : {a.ctrl, b.ctrl, dctrl}) {
    EXPECT_EQ(c->Calls(), std::vector<std::string>{"ReplayPendingPrompts"});
  }
}

TEST_F(TurnTest, InitialGoal) {
  auto t = addTab("tab_a");
  {
    // Starts in plan mode, so the change to "yolo" at the end is visible.
    std::unique_lock lock(app_->mu);
    t.tab->mode = "plan";
  }
  t.ctrl->SetPendingApprovals({"ap1"});
  // The counters of the active (local) target, as the page read them.
  const auto target = app_->workbenchSeam().activeTarget();
  ASSERT_EQ(target.Identity.Kind, "local");
  // Signed copies, so seq0 - 1 below gives -1 when the counter stands at 0, not a wrapped value.
  const auto gen0 = static_cast<int64_t>(target.IdentityGen);
  const auto seq0 = static_cast<int64_t>(target.RequestSeq);
  // A target the page saw before it changed starts nothing.
  for (auto [kind, gen, seq] :
       {std::tuple{"local", gen0 + 1, seq0}, std::tuple{"local", gen0, seq0 - 1},
        std::tuple{"ssh", gen0, seq0}, std::tuple{"remote", gen0, seq0}}) {
    // Every tuple differs from the active target in one part: a generation ahead, a sequence
    // behind, or another kind.
    auto r = app_->SubmitInitialGoalToTab("tab_a", "ship", "go", "go", {}, "goal", "yolo", kind,
                                          gen, seq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Execution target changed before the Goal could start; retry from the intended tab");
  }
  // " local " passes the target check once trimmed, so the blank goal is what fails.
  auto blank =
      app_->SubmitInitialGoalToTab("tab_a", "  ", "go", "go", {}, "goal", "yolo", " local ", gen0,
                                   seq0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "goal is required");
  EXPECT_TRUE(t.ctrl->Calls().empty()) << ::testing::PrintToString(t.ctrl->Calls());
  EXPECT_FALSE(t.tab->sink->turnInFlightSnapshot());

  // The goal is trimmed and "Full-Access" becomes "yolo". Although "plan" is passed and the tab
  // was in plan mode, the session is told to leave it. The approvals already pending come back as
  // the result.
  auto ids = app_->SubmitInitialGoalToTab("tab_a", " ship it ", "go", "go now", {}, "plan",
                                          "Full-Access", "local", gen0, seq0);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"ap1"});
  ASSERT_TRUE(t.ctrl->WaitTurns(1));
  EXPECT_EQ(t.ctrl->Calls(),
            (std::vector<std::string>{"SetPlanMode false", "ApplyToolApprovalMode yolo",
                                      "SetGoal ship it"}));
  EXPECT_EQ(t.ctrl->Inputs(), std::vector<std::string>{"go now"});
  // Tab fields are read under mu; a shared lock is enough for reading.
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(t.tab->goal, "ship it");
  EXPECT_EQ(t.tab->mode, "yolo");
  EXPECT_EQ(t.tab->toolApprovalMode, "yolo");
}

TEST_F(TurnTest, BoundCallsDecodeTheirLists) {
  auto t = addTab("tab_a");
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  auto call = [&](const base::Json& msg) {
    return bridge.Dispatch("kestovan://app", base::CompactJson(msg));
  };
  // The third argument is a list holding one object, recorded by the session as "a=x".
  auto ok = call({{"op", "AnswerQuestionForTab"},
                  {"args", {"tab_a", "q1", {{{"questionId", "a"}, {"selected", {"x"}}}}}}});
  ASSERT_TRUE(ok) << ok.error().Message();
  // A malformed list answers nothing (an empty one would cancel the turn).
  ASSERT_TRUE(call({{"op", "AnswerQuestion"}, {"args", {"q2", {{{"questionId", 1}}}}}}));
  // A string where a list belongs fails the whole call here, whereas the malformed answer list
  // above is dropped while its call succeeds.
  auto bad = call({{"op", "SubmitInvocationsToTab"}, {"args", {"tab_a", "d", "t", "nope"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(t.ctrl->Calls(), std::vector<std::string>{"AnswerQuestion q1 a=x"});
  auto on = call({{"op", "RecoveryCheckpointEnabledTab"}, {"args", {"tab_a"}}});
  ASSERT_TRUE(on);
  // Dispatch returns JSON text, so a true result is the string "true".
  EXPECT_EQ(*on, "true");
}

}  // namespace
}  // namespace kestovan::desktop
