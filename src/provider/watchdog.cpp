/*
 * Closes a response body after a silence of the full limit. Start notes the time and arms one
 * timer, and Activity only renews the note. When the timer fires, Fire either arms it again for
 * the remainder or marks the stall and closes the body.
 */
#include "provider/watchdog.h"

#include <atomic>
#include <mutex>

namespace kestovan::provider {

struct StallWatchdog::State : std::enable_shared_from_this<State> {
  State(base::Clock& c, base::Duration l, std::shared_ptr<netclient::ResponseBody> b)
      : clock(c), limit(l), body(std::move(b)) {}

  void Touch() { last.store(clock.Monotonic().count()); }

  void ArmLocked(base::Duration d) {
    // The caller holds mu. A strong pointer here would form a cycle, since the state owns the
    // timer.
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock.AfterFunc(d, [weak] {
      if (auto s = weak.lock()) s->Fire();
    });
  }

  void Fire() {
    std::unique_ptr<base::Timer> fired;  // this timer, released outside the lock
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      fired = std::move(timer);
      const base::Duration quiet = clock.Monotonic() - base::Duration(last.load());
      if (quiet < limit) {
        ArmLocked(limit - quiet);
        return;
      }
      // Set before Close, so a reader that the close wakes already sees the stall.
      stalled.store(true);
      stopped = true;
    }
    body->Close();
  }

  base::Clock& clock;
  const base::Duration limit;
  const std::shared_ptr<netclient::ResponseBody> body;
  std::atomic<base::Duration::rep> last{0};
  std::atomic<bool> stalled{false};
  std::mutex mu;
  bool stopped = false;                // guarded by mu
  std::unique_ptr<base::Timer> timer;  // guarded by mu
};

StallWatchdog::StallWatchdog(base::Clock& clock, base::Duration limit,
                             std::shared_ptr<netclient::ResponseBody> body)
    : state_(std::make_shared<State>(clock, limit, std::move(body))) {}

void StallWatchdog::Start() {
  state_->Touch();
  std::lock_guard lock(state_->mu);
  if (!state_->stopped && !state_->timer) state_->ArmLocked(state_->limit);
}

void StallWatchdog::Start(const base::Context& ctx) {
  Start();
  std::weak_ptr<State> weak = state_;
  on_cancel_ = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->body->Close();
  });
}

void StallWatchdog::Activity() { state_->Touch(); }

void StallWatchdog::Stop() {
  std::unique_ptr<base::Timer> timer;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
  // Called without mu, which a running Fire may be waiting for.
  if (timer) timer->Stop();
  on_cancel_.Reset();
}

bool StallWatchdog::Stalled() const { return state_->stalled.load(); }

}  // namespace kestovan::provider
