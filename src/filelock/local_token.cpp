/*
 * Passes a mutex-guarded flag between tasks, with a condition variable waking waiters on return or
 * cancellation.
 */
#include "filelock/local_token.h"

namespace kestovan::filelock {

bool LocalToken::TryTake() {
  std::lock_guard lock(mu_);
  if (!token_) return false;
  token_ = false;
  return true;
}

base::Error LocalToken::Take(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    // Without the mutex, this wake-up could fall between a waiter's check and its sleep and be
    // lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return token_ || ctx.Done(); });
  if (!token_) return ctx.Err();
  token_ = false;
  return base::Error();
}

void LocalToken::Give() {
  {
    std::lock_guard lock(mu_);
    token_ = true;
  }
  cv_.notify_one();
}

std::shared_ptr<LocalToken> LocalTokenTable::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  // A name seen for the first time yields a null pointer here.
  auto& entry = tokens_[name];
  if (!entry) entry = std::make_shared<LocalToken>();
  return entry;
}

}  // namespace kestovan::filelock
