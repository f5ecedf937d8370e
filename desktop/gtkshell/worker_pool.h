// The GTK shell's worker threads: hooks, asset answers and link openers run on these, never on
// the GTK thread. A hook may wait for a window operation, which needs that thread free, and an
// asset answer may hash a large image first.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestovan::desktop::gtkshell {

class WorkerPool {
 public:
  // What Close does with tasks that no worker has started yet.
  enum class Queued {
    Run,   // every one runs before the workers end
    Drop,  // they are destroyed unrun; whoever waits on them finishes them otherwise
  };

  WorkerPool(int workers, Queued onClose) : onClose_(onClose) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { Close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once closed (fn is dropped).
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

  // Takes no more tasks, runs or drops the queued ones, waits for the running ones and joins
  // the workers.
  void Close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (onClose_ == Queued::Drop) dropped.swap(queue_);
    }
    cv_.notify_all();
    // Destroyed outside the lock: what they hold may post or take locks of its own.
    dropped.clear();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        fn();
      } catch (...) {
        // A hook's own failure must not take the window's workers down.
      }
    }
  }

  const Queued onClose_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // mu_
  bool closed_ = false;                      // mu_
  std::vector<std::jthread> threads_;
};

}  // namespace kestovan::desktop::gtkshell
