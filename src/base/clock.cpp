/*
 * Runs timers and sleeps against real time or a hand-moved fake time, and converts time points to
 * and from RFC 3339 text. Real timers share one service whose thread waits for the earliest due
 * time; the fake clock keeps sleepers and timers in one list that Advance drains on its caller's
 * thread. In both, a mutex guards the pending entries and callbacks run with it released, so they
 * may start or stop timers themselves. The text half splits a time into whole seconds and a
 * nanosecond fraction; parsing checks the fields first, then does range-checked arithmetic.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/rfc3339.h"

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
    // The new timer may be due before the one the thread is waiting for, so wake it to look at the
    // front of the queue again.
    cv_.notify_all();
    return id;
  }

  // True when the timer was still pending.
  bool Remove(uint64_t id) {
    // Declared before the lock so that it is destroyed after the unlock: a callback's captures may
    // run code that calls back into this service.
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
        // Ends at the due time, on a notify or spuriously. The loop then starts over, because the
        // front timer may have been removed or overtaken by an earlier one.
        cv_.wait_until(lock, due);
        continue;
      }
      // Taken out of the queue before it runs, so from here on Remove returns false for this id.
      // Remove does not wait for the callback to finish.
      auto fn = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (fn) fn();
      // Destroys the captures while the lock is still released; they may own timers whose
      // destructor calls Remove.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  // Ordered by due time, then by id, so timers due at the same instant have distinct keys and run
  // in the order they were added.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      queue_;
  // Declared last: the thread starts once the other members exist, and is joined before they are
  // destroyed.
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
    // Ids start at 1, so 0 marks a timer already stopped, and a second Stop (the destructor's, for
    // instance) does nothing.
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
    // WaitFor returns true when the context ended the wait and false when d ran out.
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
  // Set under the clock's mutex by Advance, which has already removed the entry from the list; the
  // sleeper's own shared_ptr keeps it alive to be read.
  bool woke = false;
};

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    if (id_ == 0) return false;
    // Outlives the locked block below, so the callback's captures are destroyed without the
    // clock's mutex held.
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
    // Recorded before the early return, so zero and negative sleeps appear in Sleeps() too.
    sleeps_.push_back(d);
    if (d <= Duration::zero()) return ctx.Err();
    entry = std::make_shared<Entry>(Entry{next_id_++, AddClamped(now_, d), nullptr, true, false});
    entries_.push_back(entry);
  }
  // Wakes BlockUntilWaiters, which waits on the same condition variable for the list to grow.
  cv_.notify_all();
  // Registered without mu_ held, because OnCancel runs the callback at once on a context already
  // done. The callback takes mu_ so that its notify cannot fall between the sleeper's check and
  // its wait. On return, lock is released before reg is destroyed, which matters because reg may
  // wait for a running callback that needs mu_.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return entry->woke || ctx.Done(); });
  // A sleeper whose time was reached reports success even if the context was cancelled as well.
  // Otherwise its entry is still listed and must be removed here.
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
  // Nothing else would fire a timer that is already due, so it runs here, on the calling thread,
  // before AfterFunc returns.
  if (d <= Duration::zero()) Advance(Duration::zero());
  return timer;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(mu_);
    // Fixed once at the start, so timers added by callbacks also fire if they fall within it. With
    // Advance(10s), a timer at 3s that sets another 4s later fires at 3s and 7s, and the clock
    // ends at 10s.
    target = AddClamped(now_, d);
  }
  // Fire due entries one at a time, earliest first, moving time to each.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // min_element picks the first of equals and entries are appended, so ties fire in the order
      // they were added.
      auto it = std::min_element(entries_.begin(), entries_.end(),
                                 [](auto& a, auto& b) { return a->due < b->due; });
      if (it == entries_.end() || (*it)->due > target) {
        // Another Advance (a timer's callback, another thread) may have gone further meanwhile:
        // time never moves back.
        now_ = std::max(now_, target);
        break;
      }
      auto e = *it;
      entries_.erase(it);
      // An entry with a negative delay is due in the past and must not pull time back.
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

// ---------------------------------------------------------------------------------------------
// RFC 3339.

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. For
  // day 0, doe is 135080 and yoe (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// fraction_digits < 0: up to nine, trailing zeros dropped.
std::string formatRfc3339(Time t, int fraction_digits) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Rounds down for times before the epoch: -1 ns becomes second -1 with fraction 999999999, and
  // below that day -1 with 86399 seconds, printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  std::string digits = fmt::format("{:09d}", frac);
  if (fraction_digits < 0) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  } else {
    // Cuts rather than rounds: with three digits, 001999999 becomes 001.
    digits.resize(static_cast<size_t>(std::min(fraction_digits, 9)));
  }
  if (!digits.empty()) {
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::string FormatRfc3339(Time t) { return formatRfc3339(t, -1); }

std::string FormatRfc3339Local(Time t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A nonzero fraction has a nonzero digit, so the loop that drops zeros stops before the string
  // is empty.
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is written separately so the divisions work on a positive number: -12600 gives
    // -03:30.
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string FormatRfc3339Millis(Time t) { return formatRfc3339(t, 3); }

std::string FormatLocalTime(Time t, const char* strftime_format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "";
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, strftime_format, &local);
  // strftime returns 0 when the text does not fit and leaves buf unspecified, so the length is
  // taken from n.
  return std::string(buf, n);
}

bool ScanRfc3339(std::string_view text, Rfc3339Fields& out) {
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > text.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  Rfc3339Fields f;
  // The shortest valid text has 20 characters: 19 of date and time plus Z. The size test comes
  // before the direct indexing, and num checks its own bounds.
  if (!num(0, 4, f.year) || text.size() < 20 || text[4] != '-' || !num(5, 2, f.month) ||
      text[7] != '-' || !num(8, 2, f.day) || (text[10] != 'T' && text[10] != 't') ||
      !num(11, 2, f.hour) || text[13] != ':' || !num(14, 2, f.minute) || text[16] != ':' ||
      !num(17, 2, f.second)) {
    return false;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t y = f.year;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table gives February 29 days, so the leap year test is separate. A leap second (60) is
  // rejected.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > kMonthDays[f.month - 1] ||
      (f.month == 2 && f.day == 29 && !leap) || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return false;
  }
  size_t pos = 19;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    const size_t n = pos - start;
    if (n == 0) return false;
    // Always nine steps, so the result is in nanoseconds: .5 gives 500000000, and digits past the
    // ninth are dropped.
    for (size_t i = 0; i < 9; ++i) {
      f.frac_ns = f.frac_ns * 10 + (i < n ? text[start + i] - '0' : 0);
    }
  }
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
    f.offset_seconds = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return false;
    // +05:30 gives 19800 and -05:30 gives -19800.
    f.offset_seconds = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return false;
  }
  // Written only on success; a failed scan leaves out untouched.
  out = f;
  return true;
}

Result<Time> ParseRfc3339(std::string_view text) {
  Rfc3339Fields f;
  if (!ScanRfc3339(text, f)) {
    return Fail(
        NewError(fmt::format("parsing time {} as RFC 3339: invalid date and time", Quote(text))));
  }
  // The fields are local to the offset, so subtracting it gives UTC: 12:00 at +02:00 is 10:00Z.
  const int64_t secs =
      daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
      f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  // Checked before multiplying by 1e9, which could overflow. The spare second at the top leaves
  // room to add the fraction.
  if (secs > INT64_MAX / 1'000'000'000 - 1 || secs < INT64_MIN / 1'000'000'000 + 1) {
    return Fail(NewError(fmt::format("parsing time {}: out of range", Quote(text))));
  }
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + f.frac_ns)));
}

std::string FormatRfc3339OrZero(Time t) {
  // The epoch itself is written as the zero time too, so this form cannot tell it from unset.
  if (t == Time{}) return std::string(kZeroTimeText);
  return FormatRfc3339(t);
}

Result<Time> ParseRfc3339OrZero(std::string_view text) {
  // Compared before parsing, since year 1 is out of ParseRfc3339's range. Only this exact spelling
  // matches.
  if (text == kZeroTimeText) return Time{};
  return ParseRfc3339(text);
}

std::string FormatRfc3339OrZero(const std::optional<Time>& t) {
  // Here a set epoch stays distinct from none: it is written as 1970-01-01T00:00:00Z.
  return t ? FormatRfc3339(*t) : std::string(kZeroTimeText);
}

Result<std::optional<Time>> ParseOptionalRfc3339(std::string_view text) {
  if (text == kZeroTimeText) return std::optional<Time>();
  Result<Time> t = ParseRfc3339(text);
  if (!t) return Fail(t.error());
  return std::optional<Time>(*t);
}

}  // namespace kestovan::base
