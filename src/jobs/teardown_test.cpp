/*
 * Drives the manager's teardown with jobs held open on a gate: destroying a session, running out
 * of grace, closing with and without a wait, and the grace option. Gate functions made with a
 * false third argument hold out against cancellation until the latch opens. Where a grace has to
 * expire, a fake clock is advanced by hand, so the waiting call runs on a second thread and the
 * test blocks until its timer is registered before moving the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"

namespace kestovan::jobs {
namespace {

using namespace std::chrono_literals;

// The teardown time-out notices.
std::vector<event::Event> teardownNotices(jobtest::RecordingSink& sink) {
  return sink.WithText("Background job teardown timed out.");
}

// The limit of 60 seconds turns a signal that never fires into a failed assertion instead of a
// hung test.
bool teardownWait(const std::shared_ptr<DoneSignal>& done) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  bool ok = done->Wait(ctx);
  cancel();
  return ok;
}

TEST(JobTeardownTest, DestroyingASessionStopsItsJobsAndForgetsThem) {
  auto sink = std::make_shared<jobtest::RecordingSink>();
  auto m = NewManager(sink);
  jobtest::JobGate latch;
  auto a = m->StartForSession("S", "bash", "", latch.Func());
  auto b = m->StartForSession("S", "task", "", latch.Func());
  auto done = m->StartForSession(
      "S", "bash", "", [](const base::Context&, Writer&) { return base::Result<std::string>(""); });
  ASSERT_TRUE(teardownWait(done->Done()));
  auto other = m->StartForSession(
      "T", "bash", "", [](const base::Context&, Writer&) { return base::Result<std::string>(""); });
  ASSERT_TRUE(teardownWait(other->Done()));

  // A blank session id must start no teardown and mark nothing.
  SessionTeardown blank = m->BeginDestroySession("  ");
  EXPECT_FALSE(blank.Async());
  EXPECT_FALSE(m->IsDestroying(""));

  // The padded id checks that the session name is trimmed before it is matched and stored.
  SessionTeardown td = m->BeginDestroySession(" S ");
  EXPECT_EQ(td.SessionID, "S");
  ASSERT_TRUE(td.Async());
  auto signals = td.DoneChannels();
  // Session S has three jobs, but the one that had already finished is no target.
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0], a->Done());
  EXPECT_EQ(signals[1], b->Done());
  // The status changes during BeginDestroySession itself, before the job's function has to return.
  EXPECT_EQ(a->CurrentStatus(), "killed");
  EXPECT_EQ(done->CurrentStatus(), "done");
  EXPECT_TRUE(m->IsDestroying("S"));
  // Taken before the wait, so the later comparison shows that the killed jobs emitted no event
  // when they ended.
  size_t events_before = sink->Events().size();
  EXPECT_TRUE(m->WaitTeardown(base::Background(), td, 15s).TimedOut.empty());
  // The session's notes are gone and its stopped jobs queued none; other sessions keep theirs.
  EXPECT_EQ(m->DrainCompletedNoteForSession("S"), "");
  EXPECT_NE(m->DrainCompletedNote().find("bash-4 \u2014 done"), std::string::npos);
  EXPECT_EQ(sink->Events().size(), events_before);
  EXPECT_EQ(m->DestroySession("S").size(), 2u);  // killed jobs stay targets

  m->FinishDestroySession("S");
  EXPECT_FALSE(m->IsDestroying("S"));
  // The third tuple element tells whether the job was found: S has been forgotten, T has not.
  EXPECT_FALSE(std::get<2>(m->OutputForSession("S", a->ID)));
  EXPECT_TRUE(std::get<2>(m->OutputForSession("T", other->ID)));
  auto again = m->StartForSession("S", "bash", "", latch.Func());
  // Numbering runs on across sessions and kinds and is not reset by a teardown: four jobs came
  // before this one.
  EXPECT_EQ(again->ID, "bash-5");
  latch.Open();
  ASSERT_TRUE(teardownWait(again->Done()));

  // Nothing left running: the close ends at once and cleans up.
  std::string root = m->TempRoot(), owner = m->OwnerID();
  EXPECT_TRUE(m->CloseWithGrace(15s).TimedOut.empty());
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(IsLiveOwner(owner));
  EXPECT_TRUE(teardownNotices(*sink).empty());
}

TEST(JobTeardownTest, GraceRunsOutForAJobThatIgnoresCancellation) {
  base::FakeClock clock;
  auto sink = std::make_shared<jobtest::RecordingSink>();
  auto m = NewManager(sink, {WithClock(&clock)});
  jobtest::JobGate latch;
  auto j = m->StartForSession("S", "bash", "npm \"test\"", latch.Func("", "", false));

  SessionTeardown td = m->BeginDestroySession("S");
  TeardownResult waited;
  std::thread waiter([&] { waited = m->WaitTeardown(base::Background(), td, 15s); });
  // Advancing before the timer is registered would start the grace at the later time, and the
  // waiter would then hang.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(15s + 400us);  // the wait is reported in whole milliseconds
  waiter.join();
  ASSERT_EQ(waited.TimedOut.size(), 1u);
  EXPECT_TRUE(waited.HasTimedOut());
  EXPECT_EQ(waited.TimedOut[0].ID, "bash-1");
  EXPECT_EQ(waited.TimedOut[0].Kind, "bash");
  EXPECT_EQ(waited.TimedOut[0].Label, "npm \"test\"");
  EXPECT_GE(waited.TimedOut[0].Waited, 15s);
  auto notices = teardownNotices(*sink);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(notices[0].Detail,
            "background job teardown timed out during destroy session S: bash-1 kind=bash "
            "label=\"npm \\\"test\\\"\" waited=15s");

  // The close gives up after its grace too; its clean-up waits for the job.
  std::string root = m->TempRoot(), owner = m->OwnerID();
  TeardownResult closed;
  std::thread closer([&] { closed = m->CloseWithGrace(15s); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(15s);
  closer.join();
  // The job was marked killed by the session's teardown and is still running, so the close reports
  // it again.
  ASSERT_EQ(closed.TimedOut.size(), 1u);
  notices = teardownNotices(*sink);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].Detail,
            "background job teardown timed out during close: bash-1 kind=bash label=\"npm "
            "\\\"test\\\"\" waited=15s");
  // While the job runs, the temporary root and the owner's mark must both stay.
  EXPECT_TRUE(std::filesystem::exists(root));
  EXPECT_TRUE(IsLiveOwner(owner));
  EXPECT_FALSE(m->Released()->IsSet());

  latch.Open();
  ASSERT_TRUE(teardownWait(m->Released()));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(IsLiveOwner(owner));
  // The late normal return of the function does not overwrite the killed status.
  EXPECT_EQ(j->CurrentStatus(), "killed");
  EXPECT_TRUE(m->CloseWithGrace(15s).TimedOut.empty());  // only the first close acts
}

TEST(JobTeardownTest, CloseAsyncReturnsAtOnce) {
  auto m = NewManager(nullptr);
  jobtest::JobGate latch;
  auto j = m->Start("bash", "", latch.Func("", "", false));
  std::string root = m->TempRoot();
  m->CloseAsync();
  // The job ignores the cancel, so a CloseAsync that waited for it would never get here.
  EXPECT_FALSE(j->Finished());
  EXPECT_TRUE(std::filesystem::exists(root));
  latch.Open();
  ASSERT_TRUE(teardownWait(m->Released()));
  EXPECT_EQ(j->CurrentStatus(), "killed");  // recorded by its runner
  EXPECT_FALSE(std::filesystem::exists(root));
}

// The grace of a front end: Close gives stopped jobs that long; a negative one keeps the default.
TEST(JobTeardownTest, TheTeardownGraceIsAnOption) {
  EXPECT_EQ(NewManager(nullptr, {WithTeardownGrace(-1s)})->TeardownGrace(), 15s);
  // Zero is a grace of its own and is not replaced by the default, unlike the negative value
  // above.
  EXPECT_EQ(NewManager(nullptr, {WithTeardownGrace(0s)})->TeardownGrace(), 0s);
  base::FakeClock clock;
  auto m = NewManager(nullptr, {WithClock(&clock), WithTeardownGrace(250ms)});
  EXPECT_EQ(m->TeardownGrace(), 250ms);
  jobtest::JobGate latch;
  auto j = m->StartForSession("S", "bash", "held", latch.Func("", "", false));
  std::thread closer([&] { m->Close(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(250ms);
  closer.join();
  // Close came back after 250ms of fake time with the job still held, so the option's value was
  // the one in force.
  EXPECT_FALSE(j->Finished());
  latch.Open();
  // Waiting for the release keeps the latch, the clock and the manager in scope until the held job
  // has ended.
  ASSERT_TRUE(teardownWait(m->Released()));
}

}  // namespace
}  // namespace kestovan::jobs
