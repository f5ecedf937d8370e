#include "base/task.h"

#include <exception>

namespace kestovan::base {

TaskGroup::TaskGroup(const Context& parent, int limit) : limit_(limit) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Wait(); }

Error TaskGroup::Go(const Context& ctx, std::function<Error(const Context&)> fn) {
  // Wakes the wait below when ctx ends. Declared before the lock, so that it is unregistered
  // only after the lock is given up (its callback takes the lock).
  CancelRegistration wake;
  if (limit_ > 0) {
    wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  if (limit_ > 0) {
    cv_.wait(lock, [&] { return running_ < limit_ || ctx.Done(); });
    if (running_ >= limit_) return ctx.Err();
  }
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
  return Error();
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
