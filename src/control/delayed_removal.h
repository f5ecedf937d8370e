// Removals of deleted sessions that wait for the sessions' background jobs: each runs on a thread
// of its own that owns only what it removes, the destroy handle and a small shared gate, so it may
// outlive the server that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/controller.h"

namespace kestovan::control {

// A removal's link to the server that started it: once given up (the process is ending) the
// removal touches nothing, and the session's cleanup-pending marker has the next start finish it.
struct DelayedRemovalGate {
  std::mutex mu;
  bool abandoned = false;
};

// Waits until every stopped job of the destroyed session has ended (WaitAll), then, unless gate
// was given up meanwhile, runs remove under the gate's lock (a failure is logged as failure_log
// with "path" and "err") and finishes the destroy.
void RunDelayedRemoval(const SessionDestroyHandle& h, DelayedRemovalGate* gate,
                       std::string_view path, const std::function<base::Error()>& remove,
                       std::string_view failure_log);

// How long the end of a server waits for its delayed removals. Their jobs have been stopped
// already (a shell job is killed at most half a second after its stop signal), so only a job that
// ignores its cancellation outright is still running then.
inline constexpr base::Duration kDelayedRemovalWait = std::chrono::seconds(5);

// The delayed removals a server started.
class DelayedRemovals {
 public:
  // start_failure_log: the warning logged when no thread can be had (the removal then runs on
  // the caller's thread).
  explicit DelayedRemovals(std::string start_failure_log);
  // Wait(kDelayedRemovalWait).
  ~DelayedRemovals();
  DelayedRemovals(const DelayedRemovals&) = delete;
  DelayedRemovals& operator=(const DelayedRemovals&) = delete;

  // Runs work on a thread of its own with the removal's gate.
  void Start(std::function<void(DelayedRemovalGate&)> work);
  // Waits up to limit for the started removals to end and joins their threads; true when all
  // ended. A removal still waiting for its jobs then is given up: its thread ends with the process
  // at the latest and removes nothing when its jobs end after all (one removing right now is
  // waited for).
  bool Wait(base::Duration limit);

 private:
  struct started {
    std::thread thread;
    std::shared_ptr<DelayedRemovalGate> gate;
  };
  struct counter {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::string start_failure_log_;
  std::shared_ptr<counter> count_ = std::make_shared<counter>();
  std::mutex mu_;
  std::vector<started> threads_;
};

}  // namespace kestovan::control
