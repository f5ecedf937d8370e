/*
 * Checks the two session locks one at a time: the mutex with real threads, the lock file against a
 * second handle opened in the same process. Waiting is measured on a fake clock, so the
 * five-second default costs no real time and the exact pauses can be compared. saveLockDriven runs
 * the wait in a task and moves that clock from the test thread, while the cancellation case starts
 * its own task and leaves the clock still. Each test has its own temporary directory, which
 * matters because the mutex table outlives a test.
 */
#include "session/savelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs lockSessionFile on a fake clock in a task, advancing the clock by `step` whenever the task
// sleeps, until it returns.
base::Result<base::Releaser> saveLockDriven(base::FakeClock& clock, const std::string& path,
                                            SessionFileLockTiming timing, base::Duration step,
                                            const std::function<void(int)>& on_sleep = {}) {
  // The task needs its own thread: a deferred one would never become ready in the loop below,
  // which would then spin forever.
  auto fut = std::async(std::launch::async,
                        [&] { return lockSessionFile(base::Background(), path, clock, timing); });
  int sleeps = 0;
  while (fut.wait_for(0s) != std::future_status::ready) {
    // False means that no pause began within 50 ms, perhaps because the task has returned, so the
    // loop looks at the future again instead of advancing the clock.
    if (!clock.BlockUntilWaiters(1, 50ms)) continue;
    // The callback runs before the clock moves, so what it changes is in place when the task makes
    // its next attempt.
    if (on_sleep) on_sleep(++sleeps);
    clock.Advance(step);
  }
  return fut.get();
}

TEST(SaveLockTest, PathMutexSerialisesSpellingsOfOnePath) {
  testsupport::TempDir tmp;
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  // The folder x is never created, so its spelling has to reach the common key without x being on
  // disk.
  const std::vector<std::string> spellings = {tmp / "s.jsonl", tmp / "link/s.jsonl",
                                              tmp / "x/../s.jsonl", tmp / "./s.jsonl"};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (const std::string& spelling : spellings) {
    threads.emplace_back([&, spelling] {
      for (int i = 0; i < 300; ++i) {
        base::Releaser held = lockSessionSavePath(spelling);
        // fetch_add returns the count before this thread entered: 0 when it is alone, 1 or more
        // when another thread is inside as well.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Yielding while the mutex is held invites the other threads in, so a missing exclusion
        // would show in the count.
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SaveLockTest, PathMutexIsPerKeyAndReleasableElsewhere) {
  testsupport::TempDir tmp;
  base::Releaser a = lockSessionSavePath(tmp / "a.jsonl");
  // Another key (letter case differs) is free while a is held.
  base::Releaser b = LockSessionMetaPath(tmp / "A.jsonl");
  // The holder may be given back from another thread; the key is then free again.
  std::thread([&] { a.Release(); }).join();
  // The mutex is waited for without a time limit, so a key that was not freed would hang the test
  // here rather than fail the check below.
  base::Releaser again = lockSessionSavePath(tmp / "a.jsonl");
  EXPECT_TRUE(again.Held());
}

TEST(SaveLockTest, LockFileIsNamedAfterThePathAsGiven) {
  testsupport::TempDir tmp;
  std::ofstream(tmp / "real.jsonl") << "";
  fs::create_symlink(tmp / "real.jsonl", tmp / "alias.jsonl");
  // Nobody advances this clock, so the call has to succeed at its first attempt.
  base::FakeClock clock;
  auto held = lockSessionFile(base::Background(), tmp / "alias.jsonl", clock);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(fs::exists(tmp / "alias.jsonl.lock"));
  EXPECT_FALSE(fs::exists(tmp / "real.jsonl.lock"));
  held->Release();
  // Left in place after the save.
  EXPECT_TRUE(fs::exists(tmp / "alias.jsonl.lock"));
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(SaveLockTest, WaitGivesUpAfterFiveSecondsOfPauses) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto other = tryLockSessionFile(path);  // another handle: refused like another process
  ASSERT_TRUE(other);
  base::FakeClock clock;
  auto got = saveLockDriven(clock, path, {}, 25ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrSessionFileLockHeld);
  const std::vector<base::Duration> sleeps = clock.Sleeps();
  // 5 s / 25 ms = 200 pauses. The loop tries before each pause and once more after the last, and
  // that 201st attempt finds no time left.
  EXPECT_EQ(sleeps.size(), 200u);
  for (base::Duration d : sleeps) EXPECT_EQ(d, 25ms);
}

TEST(SaveLockTest, LastPauseIsCutToTheTimeLeft) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto other = tryLockSessionFile(path);
  ASSERT_TRUE(other);
  const struct {
    SessionFileLockTiming timing;
    base::Duration step;  // how far the clock moves per pause
    // The pauses expected, in order. With a 60 ms timeout, 60 and then 35 ms are left before the
    // two full pauses, and the remaining 10 ms cut the third.
    std::vector<base::Duration> want;
  } cases[] = {
      {{.timeout = 60ms, .pause = 25ms}, 25ms, {25ms, 25ms, 10ms}},
      {{.timeout = 3ms, .pause = 0ms}, 1ms, {1ms, 1ms, 1ms}},  // no pause counts as 1 ms
      {{.timeout = 2ms, .pause = -5ms}, 1ms, {1ms, 1ms}},
      {{.timeout = 0ms, .pause = 25ms}, 25ms, {}},  // a single attempt
      {{.timeout = -1s, .pause = 25ms}, 25ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timing.timeout.count());
    base::FakeClock clock;
    auto got = saveLockDriven(clock, path, c.timing, c.step);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrSessionFileLockHeld);
    EXPECT_EQ(clock.Sleeps(), c.want);
  }
}

TEST(SaveLockTest, WaiterGetsTheLockOnceItIsFreed) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto other = tryLockSessionFile(path);
  ASSERT_TRUE(other);
  base::FakeClock clock;
  auto got = saveLockDriven(clock, path, {}, 25ms, [&](int sleeps) {
    if (sleeps == 3) other->Release();
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(clock.Sleeps().size(), 3u);
  // Now the waiter holds it against everyone else.
  auto third = tryLockSessionFile(path);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), ErrSessionFileLockHeld);
}

TEST(SaveLockTest, OtherFailuresAndCancellationEndTheWait) {
  testsupport::TempDir tmp;
  base::FakeClock clock;
  // No folder for the lock file: returned at once, without a pause.
  auto missing = lockSessionFile(base::Background(), tmp / "no/such/s.jsonl", clock);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), ErrSessionFileLockHeld));
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(clock.Sleeps().empty());

  const std::string path = tmp / "s.jsonl";
  auto other = tryLockSessionFile(path);
  ASSERT_TRUE(other);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto fut = std::async(std::launch::async, [&] { return lockSessionFile(ctx, path, clock); });
  // The task must be inside its pause before cancel is called, so that the error comes from Sleep.
  // With the clock standing still, nothing but the cancellation ends that pause.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
}

}  // namespace
}  // namespace kestovan::session
