// A reader/writer lock that prefers writers: once a writer waits, new readers wait behind it, so a
// steady stream of readers cannot starve an exclusive holder. Not recursive: a thread that locks
// it again (shared or exclusive) while it holds it would deadlock; builds with assertions
// (NDEBUG unset: the test builds) catch that re-entry and abort with a message instead.
// Usable with std::unique_lock and std::shared_lock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kestovan::base {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // shared holders
  int waiting_writers_ = 0;  // writers blocked in lock()
  bool writer_ = false;      // an exclusive holder
};

}  // namespace kestovan::base
