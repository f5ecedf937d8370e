/*
 * Checks the lock from several threads: who may hold it together, that a queued writer goes before
 * later readers, and that no overlap shows up under load. Probes run on a second thread wherever
 * the first one holds the lock, since taking it again there would count as re-entry. The last
 * tests exist only with NDEBUG unset, because they rely on the per-thread record of held locks.
 */
#include "base/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kestovan::base {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds, at most 10 seconds; false when it never did.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the clock is read, so it runs at least once and may have side
  // effects, as the lock probe below does.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RWMutexTest, ReadersShareWritersExclude) {
  RWMutex m;
  {
    std::shared_lock first(m);
    // A second reader gets in beside the first, from another thread.
    std::thread([&] {
      EXPECT_TRUE(m.try_lock_shared());
      m.unlock_shared();
      std::shared_lock second(m);
      // This thread holds a shared lock itself, yet try_lock() returns false before it records
      // anything, so the re-entry check stays quiet.
      EXPECT_FALSE(m.try_lock());
    }).join();
    EXPECT_FALSE(m.try_lock());
  }
  {
    std::unique_lock writer(m);
    std::thread([&] {
      EXPECT_FALSE(m.try_lock());
      EXPECT_FALSE(m.try_lock_shared());
    }).join();
  }
  // Free again: both kinds succeed.
  ASSERT_TRUE(m.try_lock());
  m.unlock();
  ASSERT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

TEST(RWMutexTest, WaitingWriterGoesBeforeNewReaders) {
  RWMutex m;
  std::atomic<int> step{0};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> reader_saw_writer{false};

  m.lock_shared();
  std::thread writer([&] {
    std::unique_lock lk(m);
    writer_done = true;
  });
  // The writer waits behind our read lock; from then on new readers are kept out. (Probed from
  // another thread: this one locking again would be re-entry.)
  bool writer_waits = false;
  std::thread([&] {
    writer_waits = eventually([&] {
      // A successful probe means the writer has not queued yet; it must give its shared lock back,
      // or the writer could never get in.
      if (m.try_lock_shared()) {
        m.unlock_shared();
        return false;
      }
      return true;
    });
  }).join();
  ASSERT_TRUE(writer_waits);
  std::thread reader([&] {
    step = 1;
    std::shared_lock lk(m);
    reader_saw_writer = writer_done.load();
  });
  ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
  // Holds whatever the timing, as this thread still has its shared lock. The reader may not have
  // reached its lock yet, but it sees writer_done either way, since the writer queued first.
  EXPECT_FALSE(writer_done);
  m.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_saw_writer);
}

TEST(RWMutexTest, ManyThreadsKeepTheInvariant) {
  RWMutex m;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Of any four consecutive i exactly one makes a writer, so 2000 rounds give 500 writes per
        // thread and 4000 in all. The plain int counter is guarded by the exclusive lock alone; a
        // lost update would show in the final sum.
        if ((i + t) % 4 == 0) {
          std::unique_lock lk(m);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          ++counter;
          writers.fetch_sub(1);
        } else {
          std::shared_lock lk(m);
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(counter, 8 * 500);
}

#ifndef NDEBUG
// Without the re-entry record the second lock() would hang, and the second lock_shared() would
// simply succeed, so neither could die with this message.
TEST(RWMutexDeathTest, ReentryAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RWMutex m;
        m.lock();
        m.lock();
      },
      "locked again by the thread that holds it");
  EXPECT_DEATH(
      {
        RWMutex m;
        m.lock_shared();
        m.lock_shared();
      },
      "locked again by the thread that holds it");
  EXPECT_DEATH(
      {
        RWMutex m;
        m.lock_shared();
        m.lock();
      },
      "locked again by the thread that holds it");
}

TEST(RWMutexTest, ReleaseForgetsTheHolder) {
  // Locking again after unlocking is no re-entry.
  RWMutex m;
  m.lock();
  m.unlock();
  m.lock_shared();
  m.unlock_shared();
  m.lock();
  m.unlock();
  SUCCEED();
}
#endif

}  // namespace
}  // namespace kestovan::base
