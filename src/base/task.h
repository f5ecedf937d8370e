// Tasks: threads owned by objects that join them. TaskGroup runs fan-out work with an optional
// concurrency limit, cancels its context on the first error and reports that error from Wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kestovan::base {

class TaskGroup {
 public:
  // limit 0 means no limit.
  explicit TaskGroup(const Context& parent = Context(), int limit = 0);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled on the first error, or when Wait returns.
  const Context& ctx() const { return ctx_; }

  // Starts fn on its own thread, first waiting for a free slot when a limit is set. The wait ends
  // with the caller's ctx: fn is then not started and ctx's error is returned (a free slot wins
  // over an ended ctx). May be called from any thread, tasks of the group included.
  // An exception escaping fn becomes an "internal error" result.
  [[nodiscard]] Error Go(const Context& ctx, std::function<Error(const Context&)> fn);

  // Waits for every task; returns the first error.
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  Error first_;
  std::vector<std::jthread> threads_;
};

// Runs fn and turns an escaping exception into an error ("internal error: ...").
Error CatchAll(const std::function<Error()>& fn);

}  // namespace kestovan::base
