// Cancellation, deadlines and causes shared across threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::base {

namespace detail {
struct ContextState;
}

// The error of a context cancelled by its cancel function.
extern const Error Canceled;
// The error of a context whose deadline passed.
extern const Error DeadlineExceeded;

// Unregisters an OnCancel callback when destroyed (or on Reset). When the callback is running on
// another thread at that moment, waits for it to return (so the caller must not hold anything the
// callback needs).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id);
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A handle to a context; copies share it. A default-constructed Context is Background().
class Context {
 public:
  Context();
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  // Canceled or DeadlineExceeded once done; no error before.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Time> Deadline() const;
  // Blocks until done.
  void Wait() const;
  // Sleeps up to d (real time); returns true when the context ended the wait.
  bool WaitFor(Duration d) const;
  // Runs fn once when the context is done (at once, on this thread, when it already is).
  // fn runs on the cancelling thread and must not block for long.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context (and so every context derived from it). Copyable; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  void operator()() const { Cancel(Error()); }
  // Whether it cancels anything (a default-made one does not).
  explicit operator bool() const { return state_ != nullptr; }
  // Cancels with a cause that Cause() reports.
  void Cancel(Error cause) const;

 private:
  std::shared_ptr<detail::ContextState> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = RealClock());
// A context that carries parent's values but nothing of its cancellation or deadline.
Context WithoutCancel(const Context& parent);

// A key for a value carried by a context; compared by address. Declare one per use:
//   inline const base::ContextKey kRetryNotifyKey{"provider.retry-notify"};
struct ContextKey {
  const char* name;
};

// A child of parent that also carries value under key (it hides a value of the same key of an
// ancestor). Cancellation and deadline follow parent.
Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value);

// The value of key carried by ctx or its nearest ancestor that has one; null when none does.
std::shared_ptr<const void> ContextValue(const Context& ctx, const ContextKey& key);
template <typename T>
std::shared_ptr<const T> ContextValueAs(const Context& ctx, const ContextKey& key) {
  return std::static_pointer_cast<const T>(ContextValue(ctx, key));
}

}  // namespace kestovan::base
