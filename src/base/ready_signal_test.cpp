/*
 * Drives ReadySignal from several threads and checks what a wait returns and who is still held.
 * The threaded tests poll Waiters through untilWaiters first, so the cancel or raise that follows
 * meets callers already counted inside Wait. Results come back through atomics.
 */
#include "base/ready_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kestovan::base {
namespace {

using namespace std::chrono_literals;

// Waits (at most 10 seconds) until n callers wait on the signal; false when they never did.
bool untilWaiters(const ReadySignal& s, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The count must equal n exactly, so more waiters than n also keep the loop going until the
  // deadline.
  while (s.Waiters() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ReadySignalTest, RaisingTwiceKeepsItRaisedAndLaterWaitsReturnAtOnce) {
  ReadySignal s;
  EXPECT_FALSE(s.Raised());
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.Wait(Background()));
  // Raised wins over a context that has already ended.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(s.Wait(ctx));
  EXPECT_EQ(s.Waiters(), 0);
}

TEST(ReadySignalTest, WaitOnAnEndedContextReturnsFalseAtOnce) {
  ReadySignal s;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(s.Wait(ctx));
  EXPECT_EQ(s.Waiters(), 0);
}

TEST(ReadySignalTest, AWaitEndsWithItsContextAndLeavesTheOthersWaiting) {
  ReadySignal s;
  auto [ctx, cancel] = WithCancel(Background());
  // -1 stands for a wait that has not returned; 0 and 1 are its two results. That is how the check
  // on other can tell it is still held.
  std::atomic<int> result{-1};
  std::jthread held([&, ctx = ctx] { result = s.Wait(ctx) ? 1 : 0; });
  std::atomic<int> other{-1};
  std::jthread still([&] { other = s.Wait(Background()) ? 1 : 0; });
  ASSERT_TRUE(untilWaiters(s, 2));
  cancel();
  held.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(s.Raised());
  EXPECT_EQ(s.Waiters(), 1);
  EXPECT_EQ(other.load(), -1);
  s.Raise();
  still.join();
  EXPECT_EQ(other.load(), 1);
}

TEST(ReadySignalTest, OneRaiseReleasesEveryWaiter) {
  ReadySignal s;
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&] {
      if (s.Wait(Background())) released++;
    });
  }
  ASSERT_TRUE(untilWaiters(s, kWaiters));
  s.Raise();
  // Destroying the jthreads joins them, so released has its final value before it is compared.
  waiters.clear();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_EQ(s.Waiters(), 0);
}

}  // namespace
}  // namespace kestovan::base
