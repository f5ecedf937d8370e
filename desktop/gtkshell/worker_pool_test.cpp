#include "desktop/gtkshell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace kestovan::desktop::gtkshell {
namespace {

// Counts the tasks destroyed, run or not, so a running task can wait until the queued ones are
// gone.
struct Gone {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
  // Bounded, so a pool that runs its queue (the queued tasks wait behind this one) fails the
  // test instead of hanging it.
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

struct Tracker {
  explicit Tracker(std::shared_ptr<Gone> g) : gone(std::move(g)) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() { gone->add(); }
  std::shared_ptr<Gone> gone;
};

// One worker busy with a task that lasts until Close has dealt with the three queued behind it.
void closeWithThreeQueued(WorkerPool::Queued policy, int wantRan) {
  WorkerPool pool(1, policy);
  auto gone = std::make_shared<Gone>();
  std::promise<void> started;
  std::atomic<bool> runningFinished = false;
  std::atomic<bool> sawDropped = false;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool.Post([&] {
    started.set_value();
    if (policy == WorkerPool::Queued::Drop) sawDropped = gone->waitFor(3);
    runningFinished = true;
  }));
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    auto tracker = std::make_shared<Tracker>(gone);
    ASSERT_TRUE(pool.Post([&ran, tracker] { ++ran; }));
  }
  pool.Close();
  EXPECT_TRUE(runningFinished);
  EXPECT_EQ(ran, wantRan);
  if (policy == WorkerPool::Queued::Drop) {
    EXPECT_TRUE(sawDropped);
  }
  EXPECT_EQ(gone->count, 3);
  EXPECT_FALSE(pool.Post([&ran] { ++ran; }));
  EXPECT_EQ(ran, wantRan);
}

TEST(GtkShellWorkerPool, CloseDropsQueuedTasksAndFinishesTheRunningOne) {
  closeWithThreeQueued(WorkerPool::Queued::Drop, 0);
}

TEST(GtkShellWorkerPool, CloseRunsQueuedTasksWhenAskedTo) {
  closeWithThreeQueued(WorkerPool::Queued::Run, 3);
}

TEST(GtkShellWorkerPool, ATaskThatThrowsLeavesTheWorkerRunning) {
  WorkerPool pool(1, WorkerPool::Queued::Run);
  std::promise<void> after;
  ASSERT_TRUE(pool.Post([] { throw 1; }));
  ASSERT_TRUE(pool.Post([&] { after.set_value(); }));
  after.get_future().wait();
  pool.Close();
}

}  // namespace
}  // namespace kestovan::desktop::gtkshell
