// Injectable time: the real clock by default, a fake clock in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::base {

class Context;

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// t + d, clamped to the range of the time point, so that a huge timeout (Duration::max()) means
// "never" instead of overflowing into the past.
template <typename TimePoint>
TimePoint AddClamped(TimePoint t, Duration d) {
  using D = typename TimePoint::duration;
  auto dd = std::chrono::duration_cast<D>(d);
  if (dd > D::zero() && t > TimePoint::max() - dd) return TimePoint::max();
  if (dd < D::zero() && t < TimePoint::min() - dd) return TimePoint::min();
  return t + dd;
}

// A one-shot timer: Stop cancels it unless it already fired. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Sleeps for d or until ctx is done; returns ctx's error when it ended the sleep early.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  // Calls fn on a timer thread once d has passed, unless the returned timer is stopped first.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // A reading that moves only forward, at the pace of real time, whatever happens to the system
  // time (for measuring intervals; only differences between readings mean anything). A fake
  // clock's own time never goes back, so by default it is Now's.
  virtual Duration Monotonic() const { return Now().time_since_epoch(); }

  Duration Since(Time t) const { return Now() - t; }
};

// The process-wide real clock.
Clock& RealClock();

// A clock that moves only when told. Sleepers and timers fire as Advance passes their time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  Time Now() const override;
  Error Sleep(const Context& ctx, Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward, firing due timers (in due order) and waking due sleepers.
  void Advance(Duration d);
  // Number of pending sleepers and timers.
  int Waiters() const;
  // Blocks (for real, up to `limit`) until at least n sleepers or timers are pending.
  // Returns false on time-out. Lets a test advance time only once the code under test waits.
  bool BlockUntilWaiters(int n, Duration limit = std::chrono::seconds(10)) const;
  // The durations asked of Sleep, in order (for asserting backoff schedules).
  std::vector<Duration> Sleeps() const;

 private:
  struct Entry;
  class FakeTimer;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<Duration> sleeps_;
};

// RFC 3339 in UTC: "2006-01-02T15:04:05", up to nine fraction digits with trailing zeros dropped
// (none for a whole second), then "Z".
std::string FormatRfc3339(Time t);
// The same with exactly three fraction digits.
std::string FormatRfc3339Millis(Time t);
// RFC 3339 in local time with its zone offset ("Z" when the offset is zero) and up to nine
// fraction digits, trailing zeros dropped.
std::string FormatRfc3339Local(Time t);
// t in local time through a strftime format ("%m-%d %H:%M"); "" when the local time cannot be
// told or the text would pass 255 bytes.
std::string FormatLocalTime(Time t, const char* strftime_format);
// Reads RFC 3339 with any offset ("Z", "z" or +hh:mm/-hh:mm) and an optional fraction after '.'
// or ',', checking the calendar. Errors: "parsing time \"<text>\" as RFC 3339: invalid date and
// time"; outside the years 1678 to 2261 (64-bit nanoseconds) "parsing time \"<text>\": out of
// range".
Result<Time> ParseRfc3339(std::string_view text);

// The text the state and session files write for a time never set. The two functions below map
// it to and from Time{} (the epoch); every other time goes through the RFC 3339 forms above.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
std::string FormatRfc3339OrZero(Time t);
Result<Time> ParseRfc3339OrZero(std::string_view text);
// The same for a time that may be unset: none is written as the zero time and read back from it.
std::string FormatRfc3339OrZero(const std::optional<Time>& t);
Result<std::optional<Time>> ParseOptionalRfc3339(std::string_view text);

}  // namespace kestovan::base
