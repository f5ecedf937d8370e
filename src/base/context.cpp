#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestovan::base {

const Error Canceled = NewError("context canceled");
const Error DeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;
  std::optional<Time> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback Cancel is running now (0: none) and the thread running it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Held for the state's lifetime: the parent (kept alive so that a context whose intermediate
  // handles were all dropped still follows its ancestors), the link to it and the deadline timer.
  std::shared_ptr<ContextState> parent;
  CancelRegistration parent_link;
  std::unique_ptr<Timer> timer;
  // Set once, before the state is shared: Background and WithoutCancel contexts, which never end,
  // keep no callbacks (so the many waits on them do not contend on one lock).
  bool never_done = false;
  // A value this context carries (set before the state is shared; never changed).
  const ContextKey* value_key = nullptr;
  std::shared_ptr<const void> value;

  void Cancel(const Error& e, const Error& c) {
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : e;
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    // One callback at a time, so that a registration reset on another thread meanwhile either
    // removes its callback before it starts or waits for it to finish.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        auto it = callbacks.begin();
        if (it == callbacks.end()) break;
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      if (fn) fn();
      fn = nullptr;  // destroyed outside the lock: it may own other contexts
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }
};

}  // namespace detail

using detail::ContextState;

namespace {

std::shared_ptr<ContextState> BackgroundState() {
  static const std::shared_ptr<ContextState> state = [] {
    auto s = std::make_shared<ContextState>();
    s->never_done = true;
    return s;
  }();
  return state;
}

// Links child to parent: cancelling parent cancels child with parent's error and cause.
void LinkToParent(const Context& parent, const std::shared_ptr<ContextState>& child) {
  std::weak_ptr<ContextState> weak = child;
  auto* parent_state = parent.state().get();
  auto reg = parent.OnCancel([weak, parent_state] {
    auto c = weak.lock();
    if (!c) return;
    Error e, cause;
    {
      std::lock_guard lock(parent_state->mu);
      e = parent_state->err;
      cause = parent_state->cause;
    }
    c->Cancel(e, cause);
  });
  std::lock_guard lock(child->mu);
  child->parent = parent.state();
  child->parent_link = std::move(reg);
}

}  // namespace

CancelRegistration::CancelRegistration(std::weak_ptr<ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::function<void()> dropped;
    {
      std::unique_lock lock(s->mu);
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
      } else {
        // The callback may be running on another thread: wait for it, so that whatever it uses
        // can be freed once this returns. (From within the callback itself there is no wait.)
        s->cv.wait(lock, [&] {
          return s->running_id != id_ || s->running_thread == std::this_thread::get_id();
        });
      }
    }
    // `dropped` is destroyed outside the lock: it may own other contexts.
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(BackgroundState()) {}

Error Context::Err() const {
  if (state_->never_done) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (state_->never_done) return Error();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Time> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const {
  auto done = [&] { return static_cast<bool>(state_->err); };
  auto until = AddClamped(std::chrono::steady_clock::now(), d);
  std::unique_lock lock(state_->mu);
  if (until == std::chrono::steady_clock::time_point::max()) {
    state_->cv.wait(lock, done);
    return true;
  }
  return state_->cv.wait_until(lock, until, done);
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (state_->never_done) return CancelRegistration();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  if (fn) fn();
  return CancelRegistration();
}

void CancelFunc::Cancel(Error cause) const {
  if (state_) state_->Cancel(Canceled, cause);
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  {
    std::lock_guard lock(parent.state()->mu);
    state->deadline = parent.state()->deadline;
  }
  LinkToParent(parent, state);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto state = std::make_shared<ContextState>();
  state->deadline = deadline;
  LinkToParent(parent, state);
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    state->Cancel(DeadlineExceeded, Error());
  } else if (deadline != Time::max()) {  // Time::max(): a timeout too large to ever fire
    std::weak_ptr<ContextState> weak = state;
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded, Error());
    });
    {
      std::lock_guard lock(state->mu);
      if (!state->err) state->timer = std::move(timer);
    }
    if (timer) timer->Stop();  // already cancelled: outside the lock, as Stop takes the clock's
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, AddClamped(clock.Now(), timeout), clock);
}

Context WithoutCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->never_done = true;
  state->parent = parent.state();  // for values only: no cancel link
  return Context(state);
}

Context WithValue(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value) {
  auto state = std::make_shared<ContextState>();
  state->value_key = &key;
  state->value = std::move(value);
  if (parent.state()->never_done) {
    state->never_done = true;
    state->parent = parent.state();
    return Context(state);
  }
  {
    std::lock_guard lock(parent.state()->mu);
    state->deadline = parent.state()->deadline;
  }
  LinkToParent(parent, state);
  return Context(state);
}

std::shared_ptr<const void> ContextValue(const Context& ctx, const ContextKey& key) {
  // parent and the value fields are set before a state is shared and never change.
  for (const ContextState* s = ctx.state().get(); s != nullptr; s = s->parent.get()) {
    if (s->value_key == &key) return s->value;
  }
  return nullptr;
}

}  // namespace kestovan::base
