#include "base/task.h"

#include <exception>

namespace kestovan::base {

TaskGroup::TaskGroup(const Context& parent, int limit) : limit_(limit) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::unique_lock lock(mu_);
  if (limit_ > 0) cv_.wait(lock, [&] { return running_ < limit_; });
  ++running_;
  // Under the lock: a task may start further tasks while Wait is collecting threads.
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err = CatchAll([&] { return fn(ctx_); });
    bool first = false;
    {
      std::lock_guard lock(mu_);
      --running_;
      if (err && !first_) {
        first_ = err;
        first = true;
      }
    }
    cv_.notify_all();
    // Outside the lock: cancelling runs the context's callbacks.
    if (first) cancel_();
  });
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  cancel_();
  std::lock_guard lock(mu_);
  return first_;
}

Error CatchAll(const std::function<Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("internal error: {}", e.what());
  } catch (...) {
    return NewError("internal error: unknown exception");
  }
}

}  // namespace kestovan::base
