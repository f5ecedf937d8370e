// Turn admission with turn functions of the tests' own: states and codes, parked order, the one
// turn_done per turn (also when the turn function throws or the sink throws), cancellation,
// session changes and closing.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/controller_testing.h"

namespace kestovan::control {
namespace {

using event::Kind;

// Make keeps the controller in ctl so that the destructor can close it after the test body, also
// when an ASSERT has left the body early. A test that sets sink->before_emit does so before its
// first turn starts.
class AdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Controller> Make(Parts p = {}) {
    // The recording sink is a default only: a sink already set in the parts is kept.
    if (!p.Sink) p.Sink = sink;
    ctl = New(std::move(p));
    return ctl;
  }
  ~AdmissionTest() override {
    // ctl is null when a test never called Make. Tests that closed the controller themselves close
    // it a second time here.
    if (ctl) ctl->Close();
  }
  // A turn that waits for latch to open (or its context to end).
  static TurnFunc Held(ctlLatch& latch, std::atomic<bool>* started = nullptr) {
    // The latch is captured by reference and started as a plain pointer, so both must outlive the
    // turn.
    return [&latch, started](const base::Context&) {
      if (started) started->store(true);
      latch.Wait();
      return base::Error();
    };
  }

  std::shared_ptr<ctlRecordingSink> sink = std::make_shared<ctlRecordingSink>();
  std::shared_ptr<Controller> ctl;
};

// admit tells its refusals apart by code, while RunTurn answers running, finishing, session change
// and closed with the same error.
TEST_F(AdmissionTest, CodesWhileRunningAndAfterwards) {
  auto c = Make();
  ctlLatch release;
  std::atomic<bool> started{false};
  ASSERT_EQ(c->admit(Held(release, &started), false), Admission::kStarted);
  // No wait for started is needed: running_ is set under mu_ before admit returns, even if the
  // task has not yet reached the turn function.
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(c->admit([](const base::Context&) { return base::Error(); }, false),
            Admission::kRefusedRunning);
  // One shared refusal, recognised through the callers' wraps, with its text kept.
  base::Error refused = c->RunTurn(base::Background(), "x");
  EXPECT_EQ(refused.Message(), "turn already running");
  EXPECT_TRUE(base::Is(base::Errorf("chat turn: {}", refused), ErrTurnAlreadyRunning));
  EXPECT_EQ(c->beginSessionChange().Message(),
            "cannot start a new session while a turn is running");
  auto status = c->RuntimeStatus();
  EXPECT_TRUE(status.Running);
  // Cancellable follows running_ alone when no prompt is pending; the finishing step does not
  // count.
  EXPECT_TRUE(status.Cancellable);
  EXPECT_FALSE(status.CancelRequested);
  release.Open();
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 1));
  c->Close();
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);  // the refused turn produced nothing
  // Asking to park makes no difference here, because admit looks at closed_ before it looks at the
  // running state.
  EXPECT_EQ(c->admit([](const base::Context&) { return base::Error(); }, true),
            Admission::kRefusedClosed);
  EXPECT_TRUE(base::Is(c->RunTurn(base::Background(), "x"), ErrTurnAlreadyRunning));
  EXPECT_EQ(c->Turn(), 0);  // no hooks: the counter stays
}

TEST_F(AdmissionTest, SessionChangeRefusesWithNotice) {
  auto c = Make();
  // An empty error converts to false, so this asserts success, and the session change stays open
  // until endSessionChange.
  ASSERT_FALSE(c->beginSessionChange());
  EXPECT_EQ(c->beginSessionChange().Message(),
            "cannot start a new session while another session change is in progress");
  // The session change is tested before parking is considered, so the turn function is dropped
  // rather than queued, which is why the notice asks to resend.
  EXPECT_EQ(c->admit([](const base::Context&) { return base::Error(); }, true),
            Admission::kRefusedSessionChange);
  EXPECT_TRUE(base::Is(c->RunTurn(base::Background(), "x"), ErrTurnAlreadyRunning));
  auto notices = sink->Of(Kind::Notice);
  // One notice for two refused turns: admit emits it, RunTurn only returns its error.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(notices[0].Text,
            "input was not accepted: the session is being switched \u2014 please resend");
  c->endSessionChange();
  // Starting at once shows that the turn refused above was not kept anywhere.
  EXPECT_EQ(c->admit([](const base::Context&) { return base::Error(); }, false),
            Admission::kStarted);
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 1));
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);
}

// A turn asked for while the previous one emits its turn_done is parked even without asking,
// and starts right after; during that step the controller is running but not cancellable.
TEST_F(AdmissionTest, FinishingParksAndReportsStatus) {
  ctlLatch in_emit, release_emit;
  std::atomic<int> emits{0};
  // The hook holds only the first turn_done. The kind is tested before the counter moves, so other
  // events neither count nor block, and the second turn's event passes freely.
  sink->before_emit = [&](const event::Event& e) {
    if (e.Kind == Kind::TurnDone && emits.fetch_add(1) == 0) {
      in_emit.Open();
      release_emit.Wait();
    }
  };
  auto c = Make();
  ASSERT_EQ(c->admit([](const base::Context&) { return base::Error(); }, false),
            Admission::kStarted);
  // Once this latch opens, the turn task stands inside Emit with running_ false and finishing_
  // true. It does not hold mu_ there, so the calls below can go on.
  ASSERT_TRUE(in_emit.Wait());
  auto status = c->RuntimeStatus();
  EXPECT_TRUE(status.Running);
  EXPECT_FALSE(status.Cancellable);
  EXPECT_EQ(c->beginSessionChange().Message(),
            "cannot start a new session while a turn is running");
  std::atomic<bool> second_ran{false};
  // The flag is false, yet the turn is parked: admit consults the flag only while running_ is set,
  // not while finishing_ is.
  EXPECT_EQ(c->admit(
                [&](const base::Context&) {
                  second_ran = true;
                  return base::Error();
                },
                false),
            Admission::kParked);
  // The parked turn can start only from the scope guard that runs after Emit returns, and Emit is
  // still held.
  EXPECT_FALSE(second_ran);
  release_emit.Open();
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 2));
  EXPECT_TRUE(second_ran);
}

// Parked turns start one after another in arrival order, each after the previous turn_done.
TEST_F(AdmissionTest, ParkedTurnsRunInArrivalOrder) {
  auto c = Make();
  ctlLatch release;
  ASSERT_EQ(c->admit(Held(release), false), Admission::kStarted);
  // The turns run on different tasks and the test thread reads the vector at the end, so each
  // access takes this mutex.
  std::mutex mu;
  std::vector<std::pair<int, size_t>> ran;  // (turn, turn_done events seen when it started)
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(c->admit(
                  [&, i](const base::Context&) {
                    std::lock_guard lock(mu);
                    // The count is taken inside the turn: the held turn has ended when turn 1
                    // starts, giving {1, 1}, and turn 1's own event makes it 2 for turn 2.
                    ran.emplace_back(i, sink->Count(Kind::TurnDone));
                    return base::Error();
                  },
                  true),
              Admission::kParked);
  }
  release.Open();
  // Four events: the held turn and the three parked ones. After the last of them no turn writes to
  // ran any more.
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 4));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::pair<int, size_t>>{{1, 1}, {2, 2}, {3, 3}}));
}

// What escapes a turn function becomes "internal error: ..." in its turn_done; the next parked
// turn still starts.
TEST_F(AdmissionTest, EscapingFailureBecomesInternalError) {
  auto c = Make();
  ctlLatch release;
  // The first turn waits before it throws, so the other two are surely parked behind it and the
  // order of the events is fixed.
  ASSERT_EQ(c->admit(
                [&](const base::Context&) -> base::Error {
                  release.Wait();
                  throw std::runtime_error("boom");
                },
                false),
            Admission::kStarted);
  // An int is not a std::exception, so it has no what() and takes the branch with the fixed text.
  ASSERT_EQ(c->admit([](const base::Context&) -> base::Error { throw 42; }, true),
            Admission::kParked);
  std::atomic<bool> third{false};
  ASSERT_EQ(c->admit(
                [&](const base::Context&) {
                  third = true;
                  return base::Error();
                },
                true),
            Admission::kParked);
  release.Open();
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 3));
  auto done = sink->Of(Kind::TurnDone);
  EXPECT_EQ(done[0].Err.Message(), "internal error: boom");
  EXPECT_EQ(done[1].Err.Message(), "internal error: unknown exception");
  // The failures before it leave no trace in the third turn, whose error is its own empty result.
  EXPECT_FALSE(done[2].Err);
  EXPECT_TRUE(third);
}

// A sink that throws while turn_done is emitted: no second turn_done for that turn, and the
// parked turn runs and ends normally.
TEST_F(AdmissionTest, ThrowingSinkFinishesOnce) {
  std::atomic<int> emits{0};
  sink->before_emit = [&](const event::Event& e) {
    // The counter rises before the throw, so emits counts attempts, while the sink's own count
    // covers only recorded events.
    if (e.Kind == Kind::TurnDone && emits.fetch_add(1) == 0) throw std::runtime_error("sink");
  };
  auto c = Make();
  ctlLatch release, second_started;
  ASSERT_EQ(c->admit(Held(release), false), Admission::kStarted);
  ASSERT_EQ(c->admit(
                [&](const base::Context&) {
                  second_started.Open();
                  return base::Error();
                },
                true),
            Admission::kParked);
  release.Open();
  // Reaching the second turn shows that the scope guard started it while the sink's exception was
  // unwinding the first turn's finishing step.
  ASSERT_TRUE(second_started.Wait());
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 1));
  c->Close();
  EXPECT_EQ(emits.load(), 2);                  // one attempt per turn
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);  // the first one threw before being recorded
  // The guard also clears finishing_ when Emit throws; otherwise Running would stay true here.
  EXPECT_FALSE(c->Running());
}

TEST_F(AdmissionTest, OutcomeOfTurnErrors) {
  auto readiness = base::MakeError<agent::FinalReadinessError>(
      3, "not ready", std::vector<std::string>{"tests", "review"});
  auto pause = base::MakeError<agent::RecoveryPauseError>("paused", "budget");
  struct Case {
    std::string name;
    base::Error err;
    std::string outcome;
    bool readiness;
  };
  // The wrapped case shows that the error type is found through an added message, not just at the
  // top level.
  std::vector<Case> cases = {
      {"success", base::Error(), "", false},
      {"readiness", readiness, "final_readiness", true},
      {"wrapped readiness", base::Errorf("turn: {}", readiness), "final_readiness", true},
      {"pause", pause, "recovery_paused", false},
      {"other", base::NewError("disk full"), "", false},
  };
  auto c = Make();
  ctlLatch release;
  // The held turn keeps every case parked, so their events arrive in table order.
  ASSERT_EQ(c->admit(Held(release), false), Admission::kStarted);
  for (const auto& tc : cases) {
    ASSERT_EQ(c->admit([err = tc.err](const base::Context&) { return err; }, true),
              Admission::kParked);
  }
  release.Open();
  // Five cases and the held turn make six events.
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, cases.size() + 1));
  auto all = sink->Of(Kind::TurnDone);
  // The first event belongs to the held turn; without it, done[i] lines up with cases[i].
  std::vector<event::Event> done(all.begin() + 1, all.end());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(done[i].Outcome, cases[i].outcome);
    EXPECT_EQ(static_cast<bool>(done[i].Err), static_cast<bool>(cases[i].err));
    // An ASSERT, because the checks below dereference Readiness and must not run when it is null.
    ASSERT_EQ(done[i].Readiness != nullptr, cases[i].readiness);
    if (cases[i].readiness) {
      EXPECT_EQ(done[i].Readiness->Attempts, 3);
      EXPECT_EQ(done[i].Readiness->Missing, (std::vector<std::string>{"tests", "review"}));
    }
  }
}

TEST_F(AdmissionTest, CancelEndsTheTurnCancelled) {
  auto c = Make();
  std::atomic<bool> requested_inside{false};
  ctlLatch started;
  ASSERT_EQ(c->admit(
                [&](const base::Context& ctx) {
                  started.Open();
                  ctx.Wait();
                  // Cancel sets canceling_ before it ends the context, so a turn woken by its
                  // context already sees the request.
                  requested_inside = c->CancelRequested();
                  return ctx.Err();
                },
                false),
            Admission::kStarted);
  ASSERT_TRUE(started.Wait());
  c->Cancel();
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, 1));
  auto done = sink->Of(Kind::TurnDone)[0];
  // The flag comes from canceling_, read before finishing resets it, and not from the error that
  // the turn returned.
  EXPECT_TRUE(done.Cancelled);
  EXPECT_TRUE(base::Is(done.Err, base::Canceled));
  EXPECT_TRUE(requested_inside);
  c->Close();
  // Finishing the turn has cleared the request, so it cannot carry over to a later turn.
  EXPECT_FALSE(c->CancelRequested());
}

// Close cancels the running turn, which still emits its turn_done; parked turns never start;
// the release step runs once.
TEST_F(AdmissionTest, CloseCancelsDrainsAndReleasesOnce) {
  int cleanups = 0;
  Parts p;
  p.Cleanup = [&] { cleanups++; };
  auto c = Make(std::move(p));
  ctlLatch started;
  ASSERT_EQ(c->admit(
                [&](const base::Context& ctx) {
                  started.Open();
                  ctx.Wait();
                  return ctx.Err();
                },
                false),
            Admission::kStarted);
  std::atomic<bool> parked_ran{false};
  ASSERT_EQ(c->admit(
                [&](const base::Context&) {
                  parked_ran = true;
                  return base::Error();
                },
                true),
            Admission::kParked);
  // Waiting for the start makes sure that Close meets a turn already inside its function, blocked
  // on its context.
  ASSERT_TRUE(started.Wait());
  c->Close();
  c->Close();
  EXPECT_EQ(cleanups, 1);
  // The parked turn adds no event: once closed_ is set, the end of the running turn leaves the
  // queue alone.
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);
  EXPECT_TRUE(sink->Of(Kind::TurnDone)[0].Cancelled);
  EXPECT_FALSE(parked_ran);
  EXPECT_FALSE(c->Running());
}

// Many tasks asking at once: never two turns at a time, every parked turn runs, one turn_done
// per turn that ran.
TEST_F(AdmissionTest, ConcurrentAdmissionsNeverOverlap) {
  auto c = Make();
  std::atomic<int> inside{0}, max_inside{0}, ran{0}, admitted{0};
  TurnFunc fn = [&](const base::Context&) {
    // fetch_add returns the value before the addition, so one more gives the number of turns
    // inside, this one included.
    int now = inside.fetch_add(1) + 1;
    int seen = max_inside.load();
    // Raises the maximum to now. A failed exchange reloads seen, so the loop ends when the value
    // is stored or another thread has stored one at least as large.
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads a chance to enter while this turn is inside, so that an overlap would
    // show.
    std::this_thread::yield();
    inside.fetch_sub(1);
    // Counted before the turn returns, thus before its turn_done, so ran is complete once all the
    // events have been seen.
    ran.fetch_add(1);
    return base::Error();
  };
  {
    // The threads are joined at the end of this block, which makes admitted final before it is
    // used as the number of events to wait for.
    std::vector<std::jthread> askers;
    for (int t = 0; t < 8; t++) {
      askers.emplace_back([&, t] {
        for (int i = 0; i < 25; i++) {
          // Eight threads ask 25 times each, 200 in all. The sum of t and i is even for 13 asks of
          // an even t and 12 of an odd one, so 100 ask to park.
          Admission a = c->admit(fn, (t + i) % 2 == 0);
          if (a == Admission::kStarted || a == Admission::kParked) admitted.fetch_add(1);
          (void)c->RuntimeStatus();
        }
      });
    }
  }
  ASSERT_TRUE(sink->WaitFor(Kind::TurnDone, static_cast<size_t>(admitted.load())));
  c->Close();
  // Exactly one, not zero: the first ask finds the controller idle and starts.
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(ran.load(), admitted.load());
  EXPECT_EQ(sink->Count(Kind::TurnDone), static_cast<size_t>(admitted.load()));
}

}  // namespace
}  // namespace kestovan::control
