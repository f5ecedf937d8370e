#include "base/clock.h"

#include <algorithm>
#include <map>
#include <thread>

#include "base/context.h"

namespace kestovan::base {

namespace {

// One thread runs the callbacks of every real timer, in due order.
class TimerService {
 public:
  TimerService() : thread_([this](std::stop_token st) { Run(st); }) {}
  ~TimerService() {
    {
      // Under the lock: the timer thread checks for a stop only while holding it.
      std::lock_guard lock(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  uint64_t Add(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(due, id), std::move(fn));
    cv_.notify_all();
    return id;
  }

  // True when the timer was still pending.
  bool Remove(uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        dropped = std::move(it->second);
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
        continue;
      }
      auto due = queue_.begin()->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (fn) fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      queue_;
  std::jthread thread_;
};

TimerService& Service() {
  static TimerService service;
  return service;
}

class RealTimer final : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  ~RealTimer() override { Stop(); }
  bool Stop() override {
    if (id_ == 0) return false;
    bool stopped = Service().Remove(id_);
    id_ = 0;
    return stopped;
  }

 private:
  uint64_t id_;
};

class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  Duration Monotonic() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  Error Sleep(const Context& ctx, Duration d) override {
    if (ctx.WaitFor(d)) return ctx.Err();
    return Error();
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto due = AddClamped(std::chrono::steady_clock::now(), d);
    return std::make_unique<RealTimer>(Service().Add(due, std::move(fn)));
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

// ---- FakeClock ----

struct FakeClock::Entry {
  uint64_t id;
  Time due;
  std::function<void()> fn;  // timers only
  bool is_sleeper = false;
  bool woke = false;
};

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    if (id_ == 0) return false;
    std::function<void()> dropped;
    bool removed = false;
    {
      std::lock_guard lock(clock_->mu_);
      auto& es = clock_->entries_;
      auto it = std::find_if(es.begin(), es.end(), [&](auto& e) { return e->id == id_; });
      if (it != es.end()) {
        dropped = std::move((*it)->fn);
        es.erase(it);
        removed = true;
      }
    }
    id_ = 0;
    return removed;
  }

 private:
  FakeClock* clock_;
  uint64_t id_;
};

FakeClock::FakeClock(Time start) : now_(start) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (d <= Duration::zero()) return ctx.Err();
    entry = std::make_shared<Entry>(Entry{next_id_++, AddClamped(now_, d), nullptr, true, false});
    entries_.push_back(entry);
  }
  cv_.notify_all();
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return entry->woke || ctx.Done(); });
  if (!entry->woke) {
    std::erase(entries_, entry);
    return ctx.Err();
  }
  return Error();
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.push_back(
        std::make_shared<Entry>(Entry{id, AddClamped(now_, d), std::move(fn), false, false}));
  }
  cv_.notify_all();
  auto timer = std::make_unique<FakeTimer>(this, id);
  if (d <= Duration::zero()) Advance(Duration::zero());
  return timer;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(mu_);
    target = AddClamped(now_, d);
  }
  // Fire due entries one at a time, earliest first, moving time to each.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = std::min_element(entries_.begin(), entries_.end(),
                                 [](auto& a, auto& b) { return a->due < b->due; });
      if (it == entries_.end() || (*it)->due > target) {
        now_ = target;
        break;
      }
      auto e = *it;
      entries_.erase(it);
      if (e->due > now_) now_ = e->due;
      if (e->is_sleeper) {
        e->woke = true;
      } else {
        fn = std::move(e->fn);
      }
    }
    cv_.notify_all();
    if (fn) fn();
  }
  cv_.notify_all();
}

int FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(entries_.size());
}

bool FakeClock::BlockUntilWaiters(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(entries_.size()) >= n; });
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace kestovan::base
