#include "base/ready_signal.h"

namespace kestovan::base {

void ReadySignal::Raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool ReadySignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool ReadySignal::Wait(const Context& ctx) const {
  // The context's end wakes the wait through the same condition variable.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, [&] { return raised_ || ctx.Done(); });
  --waiters_;
  return raised_;
}

int ReadySignal::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace kestovan::base
