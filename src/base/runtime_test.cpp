// Tests of the base runtime: errors, contexts, clocks, channels, task groups, the environment
// facade and logging. The concurrency tests use real threads and also run under ThreadSanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/release.h"
#include "base/task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_zone.h"

namespace kestovan::base {

// Readable failure output for errors.
static void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? fmt::format("error \"{}\"", err.Message()) : std::string("no error"));
}

namespace {

using namespace std::chrono_literals;

// Upper bound of every wait for something that must happen.
constexpr Duration kBound = 10s;
// How long a check watches for something that must not happen (a wrong wake-up).
constexpr Duration kQuiet = 50ms;

// Polls pred until it holds or `bound` passes; for state that only the code under test changes.
template <typename Pred>
bool Eventually(Pred pred, Duration bound = kBound) {
  auto until = std::chrono::steady_clock::now() + bound;
  // The deadline is looked at only after pred has failed, so a condition that already holds
  // succeeds whatever the bound. The same loop serves the opposite check:
  // EXPECT_FALSE(Eventually(..., kQuiet)) watches for 50 ms that something does not happen.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A one-shot signal between threads.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    // set_ was written under mu_, so a waiter either sees it in its predicate or is already asleep
    // when this notify comes. Notifying after the unlock spares the woken thread a second block on
    // mu_.
    cv_.notify_all();
  }
  // True once Set has run, false when the bound passes first. set_ is never cleared, so a Wait
  // that starts after Set returns at once, and the predicate absorbs spurious wake-ups.
  bool Wait(Duration bound = kBound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// ---- Error ----

// A typed error with fields.
class PathError : public ErrorObject {
 public:
  PathError(std::string op, std::string path, int code)
      : op(std::move(op)), path(std::move(path)), code(code) {}
  // For "open", "/a" and 1 this gives "open /a: code 1"; the tests below compare whole chains of
  // such texts.
  std::string Message() const override { return fmt::format("{} {}: code {}", op, path, code); }
  std::string op;
  std::string path;
  int code;
};

// Compared by identity: a second error made with the same text is a different error to Is.
inline const Error kNotExist = NewError("file does not exist");

// An OS error number that claims kNotExist for ENOENT, so Is matches it without identity.
class NumberedError : public ErrorObject {
 public:
  explicit NumberedError(int number) : number(number) {}
  std::string Message() const override { return fmt::format("errno {}", number); }
  // Both halves are needed: number 13 claims nothing, and number 2 claims this one sentinel and no
  // other target.
  bool Matches(const Error& target) const override { return number == 2 && target == kNotExist; }
  int number;
};

TEST(ErrorTest, IsAndAsWalkWrapsAndJoins) {
  Error cause = MakeError<PathError>("open", "/etc/kestovan.toml", 13);
  Error once = Errorf("read config: {}", cause);
  Error twice = Errorf("boot: {}", once);
  Error other = NewError("network down");
  // The tree is now joined -> {other, twice -> once -> cause}, so finding cause takes the second
  // branch and two wraps.
  Error joined = Join(other, twice);

  EXPECT_EQ(twice.Message(), "boot: read config: open /etc/kestovan.toml: code 13");
  EXPECT_EQ(joined.Message(), "network down\nboot: read config: open /etc/kestovan.toml: code 13");
  // The targets cover the root itself, both branches and each wrap level, so a search that skips
  // any of them fails here.
  for (const Error& target : {cause, once, twice, other, joined}) {
    EXPECT_TRUE(Is(joined, target)) << target.Message();
  }
  EXPECT_FALSE(Is(cause, once)) << "Is looks into causes, never out to wrappers";
  EXPECT_FALSE(Is(joined, kNotExist));

  const PathError* typed = As<PathError>(joined);
  ASSERT_NE(typed, nullptr);
  // The pointer leads to the very object that cause holds, not to a copy made while wrapping.
  EXPECT_EQ(typed, cause.get());
  EXPECT_EQ(typed->path, "/etc/kestovan.toml");
  EXPECT_EQ(typed->code, 13);
  EXPECT_EQ(As<NumberedError>(joined), nullptr);
  // An absent error has no object to look at, so the answer is null.
  EXPECT_EQ(As<PathError>(Error()), nullptr);

  // The first match depth first: the wrapped one in the first branch wins.
  Error nested = Join(Errorf("a: {}", MakeError<PathError>("read", "/a", 1)),
                      MakeError<PathError>("read", "/b", 2));
  ASSERT_NE(As<PathError>(nested), nullptr);
  EXPECT_EQ(As<PathError>(nested)->path, "/a");
}

TEST(ErrorTest, SentinelsCompareByIdentityOrMatches) {
  Error lookalike = NewError("file does not exist");
  EXPECT_EQ(lookalike.Message(), kNotExist.Message());
  // The two errors read the same but are separate objects, so equal text is not enough, neither
  // directly nor under a wrap.
  EXPECT_FALSE(Is(lookalike, kNotExist));
  EXPECT_FALSE(Is(Errorf("stat: {}", lookalike), kNotExist));
  // Copying an Error keeps its identity, so a sentinel can be passed around by value.
  Error copy = kNotExist;
  EXPECT_TRUE(Is(copy, kNotExist));
  EXPECT_TRUE(Is(Errorf("stat /x: {}", kNotExist), kNotExist));

  // Neither object in this chain is kNotExist. The hit comes from NumberedError::Matches, which Is
  // has to ask below the wrap as well.
  EXPECT_TRUE(Is(Errorf("open /x: {}", MakeError<NumberedError>(2)), kNotExist));
  EXPECT_FALSE(Is(Errorf("open /x: {}", MakeError<NumberedError>(13)), kNotExist));

  // "No error" is only ever "no error".
  EXPECT_TRUE(Is(Error(), Error()));
  // Absence matches only absence: a real error does not match an absent target, nor the other way
  // round.
  EXPECT_FALSE(Is(kNotExist, Error()));
  EXPECT_FALSE(Is(Error(), kNotExist));
  EXPECT_FALSE(static_cast<bool>(Error()));
  // Message gives an empty text for no error, while formatting one through fmt gives "<nil>", as
  // ErrorfFormatsErrorArguments checks.
  EXPECT_EQ(Error().Message(), "");
}

TEST(ErrorTest, JoinSkipsAbsentErrors) {
  Error a = NewError("a");
  Error b = NewError("b");
  EXPECT_FALSE(Join());
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_FALSE(Join(std::vector<Error>{}));

  // With a single present error the text is just "a", without the newline that separates several.
  Error only = Join(Error(), a, Error());
  ASSERT_TRUE(only);
  EXPECT_EQ(only.Message(), "a");
  EXPECT_TRUE(Is(only, a));

  EXPECT_EQ(Join(a, Error(), b).Message(), "a\nb");
  EXPECT_EQ(Join(Join(a, b), NewError("c")).Message(), "a\nb\nc");
  // Join keeps one cause for each present error, so Is and As can follow them separately.
  EXPECT_EQ(Join(a, b).Causes().size(), 2u);
}

TEST(ErrorTest, Unwrap) {
  Error a = NewError("a");
  Error b = NewError("b");
  Error wrapped = Errorf("ctx: {}", a);
  EXPECT_EQ(Unwrap(wrapped), a);
  // Unwrap takes off one layer per call: the outer wrap yields wrapped, not a.
  EXPECT_EQ(Unwrap(Errorf("outer: {}", wrapped)), wrapped);
  EXPECT_FALSE(Unwrap(a));
  EXPECT_FALSE(Unwrap(Error()));
  // Several causes: nothing single to unwrap, but Is still sees each.
  Error both = Errorf("{} and {}", a, b);
  EXPECT_FALSE(Unwrap(both));
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // A join of even one error offers nothing to Unwrap, so code that wants its parts has to go
  // through Is, As or Causes.
  EXPECT_FALSE(Unwrap(Join(a)));
  EXPECT_FALSE(Unwrap(Join(a, b)));
}

TEST(ErrorTest, ErrnoErrorKeepsTheCodeAndOneTextStyle) {
  // ErrnoError without a number reads errno, so errno has to be set right before the call, with
  // nothing between that could overwrite it.
  errno = EACCES;
  Error denied = ErrnoError("open /a/b");
  // The cause starts in lower case, unlike the C library's "Permission denied", so it reads well
  // after a prefix.
  EXPECT_EQ(denied.Message(), "open /a/b: permission denied");
  Error wrapped = Errorf("load config: {}", ErrnoError("stat x", ENOENT));
  EXPECT_EQ(wrapped.Message(), "load config: stat x: no such file or directory");
  // The number is found through the wrap, so callers can test for ENOENT however often the error
  // was given context. An error without a number yields 0.
  EXPECT_EQ(ErrnoOf(wrapped), ENOENT);
  EXPECT_EQ(ErrnoOf(denied), EACCES);
  ASSERT_NE(As<ErrnoErrorObject>(wrapped), nullptr);
  EXPECT_EQ(As<ErrnoErrorObject>(wrapped)->What(), "stat x");
  EXPECT_EQ(ErrnoOf(NewError("no errno")), 0);
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

TEST(ErrorTest, ErrorfFormatsErrorArguments) {
  Error boom = NewError("boom");
  struct Case {
    Error got;
    std::string message;
    size_t causes;
  };
  // An Error argument gives both text and a cause. An absent one prints as "<nil>" and adds no
  // cause, and a width applies to the message: {:>6} pads "boom" with two blanks.
  const Case cases[] = {
      {Errorf("attempt {}: {}", 3, boom), "attempt 3: boom", 1},
      {Errorf("load {}: {}", "x.toml", Error()), "load x.toml: <nil>", 0},
      {Errorf("[{:>6}]", boom), "[  boom]", 1},
      {Errorf("no cause"), "no cause", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Message(), c.message);
    EXPECT_EQ(c.got.Causes().size(), c.causes) << c.message;
  }
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

// ---- Context ----

TEST(ContextTest, CancelWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> entered{0};
  std::atomic<bool> waited{false}, waited_for{false}, waited_forever{false};
  // ctx is a structured binding; the init-capture gives the thread its own handle to the same
  // context, while the flags stay shared by reference.
  std::jthread waiter([&, ctx = ctx] {
    ++entered;
    ctx.Wait();
    waited = true;
  });
  std::jthread timed([&, ctx = ctx] {
    ++entered;
    waited_for = ctx.WaitFor(1h);
  });
  // A timeout too large for the clock must still mean "until cancelled", not "already over".
  std::jthread unbounded([&, ctx = ctx] {
    ++entered;
    waited_forever = ctx.WaitFor(Duration::max());
  });
  // All threads have at least started before the quiet check, so that check does not pass merely
  // because none of them ran yet.
  ASSERT_TRUE(Eventually([&] { return entered == 3; }));
  // This is where a WaitFor(Duration::max()) whose end time overflowed into the past would show,
  // since it would return at once.
  EXPECT_FALSE(Eventually([&] { return waited || waited_for || waited_forever; }, kQuiet));
  EXPECT_FALSE(ctx.Err());
  cancel();
  EXPECT_TRUE(Eventually([&] { return waited && waited_for && waited_forever; }));
  EXPECT_EQ(ctx.Err(), Canceled);
}

TEST(ContextTest, WaitForTimesOut) {
  auto [ctx, cancel] = WithCancel(Background());
  // False means the timeout passed first, true that the context ended. A timed-out wait leaves the
  // context running, as the Done check below shows.
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.WaitFor(Duration::zero()));
  EXPECT_FALSE(ctx.WaitFor(-1s));
  EXPECT_FALSE(ctx.Done());
  cancel();
  // An ended context wins over a timeout that is already used up, so WaitFor(0) works as a poll:
  // false while running, true once ended.
  EXPECT_TRUE(ctx.WaitFor(Duration::zero()));
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  EXPECT_EQ(ctx.Deadline(), start + 5s);
  // 4999 ms is one millisecond short of the 5 s deadline; the next step lands exactly on it, and a
  // deadline that is just reached already counts as passed.
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1ms);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded);
  // The deadline has ended the context already, so neither Err nor the cause given here can
  // replace it.
  cancel.Cancel(NewError("too late"));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded) << "the first ending stays";

  // Cancelled before the deadline: Canceled, and the deadline timer is gone.
  auto [early, cancel_early] = WithTimeout(Background(), 5s, clock);
  // The first context's timer has fired and no longer counts, so the one waiter is the timer of
  // early.
  EXPECT_EQ(clock.Waiters(), 1);
  cancel_early();
  EXPECT_EQ(clock.Waiters(), 0);
  // This goes past the old deadline; Err must stay Canceled, which also shows that no leftover
  // timer acts on the context.
  clock.Advance(10s);
  EXPECT_EQ(early.Err(), Canceled);

  // A deadline already past ends the context at once; a huge timeout never does.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - 1s, clock);
  EXPECT_EQ(past.Err(), DeadlineExceeded);
  auto [never, cancel_never] = WithTimeout(Background(), Duration::max(), clock);
  // Adding Duration::max() to the current time would overflow. A sum that wrapped into the past
  // would end this context during the advance by a century.
  clock.Advance(24h * 365 * 100);
  EXPECT_FALSE(never.Err());
  // The context still reports a deadline, and even after the advance it lies in the future.
  EXPECT_GT(*never.Deadline(), clock.Now());
}

TEST(ContextTest, RealDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // True means the context ended within kBound, so the test takes about 20 ms and not the full 10
  // s when the timer works.
  EXPECT_TRUE(ctx.WaitFor(kBound));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded);
}

TEST(ContextTest, ErrAndCause) {
  Error shutdown = NewError("shutting down");

  auto [plain, cancel_plain] = WithCancel(Background());
  EXPECT_FALSE(plain.Err());
  EXPECT_FALSE(plain.Cause());
  cancel_plain();
  EXPECT_EQ(plain.Err(), Canceled);
  // With no cause given, Cause falls back to the same error as Err.
  EXPECT_EQ(plain.Cause(), Canceled);

  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The reason given here shows up in Cause only; Err stays Canceled, so code that tests for
  // cancellation need not know the reasons.
  cancel_parent.Cancel(shutdown);
  // The first cancel decides: this second cause must not replace shutdown, in the parent or in the
  // child.
  cancel_parent.Cancel(NewError("second cause"));
  EXPECT_EQ(parent.Err(), Canceled);
  EXPECT_EQ(parent.Cause(), shutdown);
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(child.Cause(), shutdown);
  // Born from a cancelled parent: cancelled already, with the parent's cause.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Cause(), shutdown);

  // The background context never ends, and WithoutCancel drops the parent's ending.
  EXPECT_FALSE(Background().Err());
  EXPECT_FALSE(Background().Deadline());
  // parent has ended by now, yet the context made from it has not.
  EXPECT_FALSE(WithoutCancel(parent).Err());
}

TEST(ContextTest, CancellationFlowsDownNotUp) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // Cancelling the middle of the tree ends child and grandchild and leaves root and sibling
  // running.
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_root();
  EXPECT_EQ(sibling.Err(), Canceled);
}

TEST(ContextTest, DescendantFollowsRootAfterIntermediateHandlesDropped) {
  auto [root, cancel_root] = WithCancel(Background());
  // Only leaf leaves the lambda; the handles of middle are dropped there. leaf must still be
  // linked to root through it, though nobody outside holds the link.
  Context leaf = [&root = root] {
    auto [middle, cancel_middle] = WithCancel(root);
    return WithCancel(middle).first;
  }();
  Error cause = NewError("user pressed ctrl-c");
  cancel_root.Cancel(cause);
  EXPECT_EQ(leaf.Err(), Canceled);
  // The cause tells two endings apart: had dropping the handles cancelled leaf, its cause would be
  // Canceled and not the error given to root.
  EXPECT_EQ(leaf.Cause(), cause);
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [parent, cancel_parent] = WithTimeout(Background(), 5s, clock);
  auto [later, cancel_later] = WithTimeout(parent, 10s, clock);
  auto [sooner, cancel_sooner] = WithTimeout(parent, 2s, clock);
  auto [plain, cancel_plain] = WithCancel(parent);
  // Asked for 10 s, but the parent ends at 5 s, so the child reports start + 5s. sooner keeps its
  // own 2 s, and plain, which asked for none, takes over the parent's.
  EXPECT_EQ(later.Deadline(), start + 5s);
  EXPECT_EQ(sooner.Deadline(), start + 2s);
  EXPECT_EQ(plain.Deadline(), start + 5s);

  clock.Advance(2s);
  EXPECT_EQ(sooner.Err(), DeadlineExceeded);
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(later.Err());
  // 2 s and 3 s make the parent's 5 s, which ends the parent and the two children bound to it.
  clock.Advance(3s);
  for (const Context* c : {&parent, &later, &plain}) EXPECT_EQ(c->Err(), DeadlineExceeded);
}

TEST(ContextTest, OnCancelRunsOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  auto reg = ctx.OnCancel([&] { ++runs; });
  std::atomic<int> dropped_runs{0};
  {
    auto dropped = ctx.OnCancel([&] { ++dropped_runs; });
  }
  auto reset = ctx.OnCancel([&] { ++dropped_runs; });
  // Reset has the same effect as letting the registration go out of scope above: neither callback
  // may run, so both share one counter.
  reset.Reset();
  // A registration moved out keeps the callback; the moved-from one no longer owns it.
  std::atomic<int> moved_runs{0};
  CancelRegistration moved;
  {
    auto original = ctx.OnCancel([&] { ++moved_runs; });
    moved = std::move(original);
  }

  // Several threads race to cancel, each with its own cause: one wins.
  std::vector<Error> causes;
  for (int i = 0; i < 4; ++i) causes.push_back(NewError(fmt::format("cause {}", i)));
  {
    // The latch holds the four cancellers until all have started, so that their Cancel calls
    // really compete.
    std::latch start(4);
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 4; ++i) {
      cancellers.emplace_back([&, i, cancel = cancel] {
        start.arrive_and_wait();
        cancel.Cancel(causes[i]);
      });
    }
  }
  // The inner scope has joined the cancellers. Four cancels must still have run each live callback
  // exactly once.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(moved_runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  // Which thread wins is not fixed, so any of the four causes is accepted, but it has to be one of
  // them.
  EXPECT_NE(std::find(causes.begin(), causes.end(), ctx.Cause()), causes.end());

  // Registered after the end: runs at once, on this thread.
  std::thread::id ran_on;
  auto late = ctx.OnCancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  Event started, release;
  std::atomic<bool> callback_done{false};
  // The registration sits behind a pointer so that another thread can drop it while the callback
  // is running.
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    started.Set();
    release.Wait();
    callback_done = true;
  }));
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  // From here the callback is known to be running and held at release, which is the state the drop
  // has to cope with.
  ASSERT_TRUE(started.Wait());

  // Whatever the callback uses may be freed as soon as the registration is gone, so dropping it
  // must wait for the running callback.
  std::atomic<bool> reset_returned{false};
  bool done_when_reset_returned = false;
  std::jthread resetter([&] {
    reg.reset();
    // Sampled right after the drop returned: false would mean that the drop did not wait for the
    // callback to finish.
    done_when_reset_returned = callback_done;
    reset_returned = true;
  });
  EXPECT_FALSE(Eventually([&] { return reset_returned.load(); }, kQuiet));
  release.Set();
  resetter.join();
  EXPECT_TRUE(done_when_reset_returned);

  // Dropping its own registration from inside the callback does not wait for itself.
  auto [other, cancel_other] = WithCancel(Background());
  // The callback has to name its own registration, which exists only once OnCancel has returned.
  // The optional gives it a place to refer to, filled before the cancel.
  std::optional<CancelRegistration> self;
  bool ran = false;
  self = other.OnCancel([&] {
    // Waiting here for the running callback would wait for this very call and never end. ran is
    // set after the drop, so the callback also has to stay usable for the rest of its run.
    self.reset();
    ran = true;
  });
  cancel_other();
  EXPECT_TRUE(ran);
}

// A callback's captures are freed right after its registration is dropped, while another thread
// cancels: ASan and TSan catch a callback that still runs after the drop.
TEST(ContextTest, ConcurrentRegisterDropAndCancel) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<long> sum{0};
    // Three registering threads and the canceller below, released together.
    std::latch start(4);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, root = root] {
        start.arrive_and_wait();
        for (int i = 0; i < 20; ++i) {
          // Sampled before the child is made. If root had ended by then, the child must be born
          // ended; if not, the cancel may land at any moment and nothing can be claimed.
          bool root_was_done = root.Done();
          auto [child, cancel_child] = WithCancel(root);
          if (root_was_done) {
            EXPECT_TRUE(child.Done());
          }
          auto box = std::make_unique<int>(i);
          // reg is declared after box and so destroyed before it. That drop has to wait out a
          // callback running on the cancelling thread, or the callback would read a freed box.
          auto reg = child.OnCancel([&sum, &box] { sum += *box; });
          // Some rounds also cancel the child from here, so both orders occur: ended by its own
          // handle, and ended or left running by root.
          if (i % 3 == 0) cancel_child();
        }
      });
    }
    threads.emplace_back([&, cancel_root = cancel_root] {
      start.arrive_and_wait();
      cancel_root();
    });
  }
}

TEST(ContextTest, DroppedContextsAreFreed) {
  FakeClock clock;
  auto [root, cancel_root] = WithCancel(Background());
  // Weak pointers watch the states without keeping them alive, so expired tells whether anything
  // else still does.
  std::vector<std::weak_ptr<detail::ContextState>> states;
  // Both ways of letting go are tried: handles dropped while the context is still running, and
  // dropped after it was cancelled.
  for (bool cancel_first : {false, true}) {
    auto [child, cancel_child] = WithCancel(root);
    auto [timed, cancel_timed] = WithTimeout(child, 1h, clock);
    auto [real, cancel_real] = WithTimeout(timed, 1h);
    auto reg = real.OnCancel([] {});
    states.insert(states.end(), {child.state(), timed.state(), real.state()});
    if (cancel_first) cancel_child();
  }
  // root is still alive here, so a parent that owned its children, or a registration that formed a
  // cycle, would keep some state from expiring.
  for (const auto& s : states) EXPECT_TRUE(s.expired());
  EXPECT_EQ(clock.Waiters(), 0) << "a dropped context stops its deadline timer";
  // Cancelling root now has to cope with children that are gone.
  cancel_root();
}

// ---- Clocks ----

TEST(FakeClockTest, SleepReturnsOnlyOnceTimePasses) {
  FakeClock clock;
  const Time start = clock.Now();
  // Nobody waits on the clock, so this gives up after 10 ms and reports false.
  EXPECT_FALSE(clock.BlockUntilWaiters(1, 10ms));

  // Starts as an error, so that the check for no error at the end can pass only if Sleep's result
  // was stored.
  Error err = NewError("not returned");
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    err = clock.Sleep(Background(), 5s);
    woke = true;
  });
  // The sleep must be registered before time moves. Otherwise it would count its 5 s from the
  // later time and the two advances would not wake it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Waiters(), 1);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return woke.load(); }));
  // err is a plain variable, so the thread is joined before it is read.
  sleeper.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(clock.Now(), start + 5s);

  // Zero and negative sleeps return at once but are still recorded.
  EXPECT_FALSE(clock.Sleep(Background(), 0s));
  EXPECT_FALSE(clock.Sleep(Background(), -1s));
  // The clock records the durations as they were asked for, the negative one included, in the
  // order of the calls.
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{5s, 0s, -1s}));
}

TEST(FakeClockTest, SeveralSleepersWakeAsTimePasses) {
  FakeClock clock;
  std::atomic<int> woke{0};
  std::vector<std::jthread> sleepers;
  for (Duration d : {3s, 1s, 2s}) {
    sleepers.emplace_back([&, d] {
      EXPECT_FALSE(clock.Sleep(Background(), d));
      ++woke;
    });
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(3));
  // After 2 s the sleeps of 1 s and 2 s are due, and the one of 3 s remains as the single waiter.
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return woke == 2; }));
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return woke == 3; }));
  sleepers.clear();
  auto sleeps = clock.Sleeps();
  // The threads register in no fixed order, so the record is sorted before it is compared.
  std::sort(sleeps.begin(), sleeps.end());
  EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s, 3s}));
}

TEST(FakeClockTest, TimersFireInDueOrder) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;  // Advance runs callbacks on this thread
  // Each entry stores the clock's reading at the moment of firing. This shows that Advance stops
  // at each due time and does not jump to its end first.
  auto record = [&](int tag) { return [&, tag] { fired.emplace_back(tag, clock.Now() - start); }; };
  // Dropping a Timer stops it, as the dropped one below shows, so the timer made inside a callback
  // needs an owner that outlives that callback.
  std::unique_ptr<Timer> chained;
  auto t3 = clock.AfterFunc(3s, record(3));
  auto t1 = clock.AfterFunc(1s, [&] {
    record(1)();
    // Scheduled while time moves: still fires within the same Advance, at its own time.
    chained = clock.AfterFunc(500ms, record(15));
  });
  auto t2 = clock.AfterFunc(2s, record(2));
  auto t2b = clock.AfterFunc(2s, record(22));  // same due time: in order of creation
  auto stopped = clock.AfterFunc(2500ms, record(99));
  // Stop answers true when it kept the timer from firing. The second call has nothing left to
  // prevent and answers false, as does a Stop after the firing.
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  { auto dropped = clock.AfterFunc(1500ms, record(98)); }
  EXPECT_TRUE(clock.BlockUntilWaiters(4)) << "timers count as waiters";

  clock.Advance(10s);
  const std::vector<std::pair<int, Duration>> want = {
      {1, 1s}, {15, 1500ms}, {2, 2s}, {22, 2s}, {3, 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now(), start + 10s);
  EXPECT_FALSE(t1->Stop()) << "already fired";
  EXPECT_EQ(clock.Waiters(), 0);

  // Zero delay: fires at once, without an Advance.
  auto now = clock.AfterFunc(0s, record(0));
  // One entry more than the advance produced, with no time having passed since.
  ASSERT_EQ(fired.size(), want.size() + 1);
  EXPECT_EQ(fired.back().first, 0);
}

// Two advances that overlap (here a timer's callback advancing while the outer Advance still
// runs; also two threads) end at the later time: time never moves back, or a sleeper registered
// after the further one would be due in a past the clock had already left.
TEST(FakeClockTest, OverlappingAdvancesNeverMoveTimeBack) {
  FakeClock clock;
  const Time start = clock.Now();
  // The outer advance aims at 1 s. At 500 ms this callback moves the clock on by 90 s, to 90.5 s;
  // when the outer one resumes, it must not set the clock back to 1 s.
  auto t = clock.AfterFunc(500ms, [&] { clock.Advance(90s); });
  clock.Advance(1s);
  EXPECT_EQ(clock.Now(), start + 90500ms);
}

TEST(FakeClockTest, CancelledSleepReturnsTheContextError) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  std::jthread sleeper([&, ctx = ctx] { err = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Sleep returns the context's Err and not its cause, so the "shutdown" error must not come out
  // of it.
  cancel.Cancel(NewError("shutdown"));
  sleeper.join();
  EXPECT_EQ(err, Canceled);
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(clock.Sleep(ctx, 1h), Canceled) << "already cancelled: returns at once";

  // A deadline on the same fake clock ends a longer sleep.
  auto [timed, cancel_timed] = WithTimeout(Background(), 2s, clock);
  Error timed_err;
  std::jthread timed_sleeper([&, timed = timed] { timed_err = clock.Sleep(timed, 10s); });
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the deadline timer and the sleeper
  // 5 s passes the 2 s deadline but not the 10 s sleep, so what wakes the sleeper is the end of
  // its context.
  clock.Advance(5s);
  timed_sleeper.join();
  EXPECT_EQ(timed_err, DeadlineExceeded);
}

TEST(RealClockTest, TimersAndSleep) {
  Clock& clock = RealClock();
  // Every timer fires once. (Due order is not asserted here: on a loaded machine the three
  // AfterFunc calls can be far enough apart to change it; the fake clock covers ordering.)
  std::mutex mu;
  std::vector<int> order;
  Event all_fired;
  auto record = [&](int tag) {
    return [&, tag] {
      // The callbacks do not run on this thread, so order is guarded by mu.
      std::lock_guard lock(mu);
      order.push_back(tag);
      // Set is called with mu held. The lock taken after the wait below therefore also waits for
      // the last callback to leave it.
      if (order.size() == 3) all_fired.Set();
    };
  };
  auto a = clock.AfterFunc(60ms, record(60));
  auto b = clock.AfterFunc(20ms, record(20));
  auto c = clock.AfterFunc(40ms, record(40));
  ASSERT_TRUE(all_fired.Wait());
  {
    std::lock_guard lock(mu);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
  }
  EXPECT_FALSE(a->Stop());

  auto never = clock.AfterFunc(1h, [] { ADD_FAILURE() << "stopped timer fired"; });
  EXPECT_TRUE(never->Stop());
  // The due time would overflow if it were simply added up, and such a timer could fire at once;
  // it must stay pending until it is stopped.
  auto forever = clock.AfterFunc(Duration::max(), [] { ADD_FAILURE() << "timer at infinity"; });
  EXPECT_TRUE(forever->Stop());

  EXPECT_FALSE(clock.Sleep(Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  std::jthread sleeper([&, ctx = ctx] { err = clock.Sleep(ctx, 1h); });
  // The cancel may come before the sleeper has begun or while it sleeps; Sleep returns Canceled
  // either way, so no hand-shake is needed.
  cancel();
  sleeper.join();
  EXPECT_EQ(err, Canceled);
  EXPECT_GE(clock.Since(clock.Now() - 1s), 1s);
}

// ---- Chan ----

TEST(ChanTest, HandOverWaitsForAReceiver) {
  // Without a capacity the channel buffers nothing: Send returns only when a receiver has taken
  // the item.
  Chan<int> ch;
  EXPECT_EQ(ch.Capacity(), 0u);
  std::atomic<bool> sent{false};
  bool ok = false;
  std::jthread sender([&] {
    ok = ch.Send(Background(), 7);
    sent = true;
  });
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));  // offered, not taken
  EXPECT_FALSE(Eventually([&] { return sent.load(); }, kQuiet));
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(ok);

  // TryRecv takes from a waiting sender too.
  std::jthread second([&] { ok = ch.Send(Background(), 8); });
  std::optional<int> got;
  // Polled, because the second sender may not have made its offer yet; the loop ends with the
  // first item taken.
  EXPECT_TRUE(Eventually([&] { return (got = ch.TryRecv()).has_value(); }));
  second.join();
  EXPECT_EQ(got, 8);
  EXPECT_TRUE(ok);
}

// Several senders and receivers: nothing lost or duplicated, and each sender's items arrive in
// the order it sent them; also with half the senders sending batches (SendAll), whose wait for
// room and the single Sends' wait share the senders' wake-ups.
TEST(ChanTest, ManySendersAndReceiversKeepEachSendersOrder) {
  constexpr int kSenders = 4, kReceivers = 2, kItems = 200;
  // Even capacity 0 is tried with batches, where each item of a batch has to be handed over
  // singly.
  for (auto [capacity, batched] : {std::pair<size_t, bool>{0, false},
                                   {1, false},
                                   {8, false},
                                   {0, true},
                                   {1, true},
                                   {3, true},
                                   {8, true}}) {
    SCOPED_TRACE(fmt::format("capacity {}, batched {}", capacity, batched));
    Chan<std::pair<int, int>> ch(capacity);
    // Indexed by receiver, then sender. Each receiver writes its own row only, so the counts need
    // no lock.
    std::vector<std::vector<int>> counts(kReceivers, std::vector<int>(kSenders, 0));
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&, r] {
        std::vector<int> last(kSenders, -1);
        // Recv yields nothing once the channel is closed and drained, which ends the loop.
        while (auto item = ch.Recv()) {
          auto [sender, seq] = *item;
          // Two receivers share the items, so one of them sees gaps in a sender's numbers. They
          // must rise, but not by one each time.
          EXPECT_GT(seq, last[sender]);
          last[sender] = seq;
          ++counts[r][sender];
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          if (batched && s % 2 == 0) {
            std::vector<std::pair<int, int>> batch;
            for (int i = 0; i < kItems; ++i) {
              batch.emplace_back(s, i);
              // Batches hold five items, so 200 items make 40 of them; the second condition would
              // send a shorter rest. A successful SendAll leaves batch empty, which is why it is
              // refilled without being cleared.
              if (batch.size() == 5 || i == kItems - 1) {
                ASSERT_TRUE(ch.SendAll(Background(), batch));
              }
            }
            return;
          }
          for (int i = 0; i < kItems; ++i) ASSERT_TRUE(ch.Send(Background(), {s, i}));
        });
      }
    }
    // The scope above has joined the senders, so closing cannot fail one of them halfway. The
    // receivers still drain what is buffered.
    ch.Close();
    // Joins the receivers, after which their counts can be read.
    receivers.clear();
    for (int s = 0; s < kSenders; ++s) {
      int total = 0;
      for (int r = 0; r < kReceivers; ++r) total += counts[r][s];
      // A lost item makes the total too small and a duplicated one too large.
      EXPECT_EQ(total, kItems) << "sender " << s;
    }
  }
}

TEST(ChanTest, BufferedSendBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Background(), 2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(Background(), 3));
    sent = true;
  });
  EXPECT_FALSE(Eventually([&] { return sent.load(); }, kQuiet));
  // Taking the oldest item makes the room that the blocked sender waits for; its 3 then queues
  // behind the 2.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(Eventually([&] { return sent.load(); }));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// A batch larger than the buffer goes in as the receiver makes room, in order, the buffer never
// over its capacity; a cancel or a close mid-batch leaves exactly the undelivered rest.
TEST(ChanTest, SendAllWaitsForRoomAndKeepsTheRest) {
  auto numbers = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  {
    Chan<int> ch(4);
    std::vector<int> batch = numbers(0, 100);
    // Empty until SendAll has returned, which keeps "not returned" apart from a result of false.
    std::optional<bool> sent;
    std::jthread sender([&] { sent = ch.SendAll(Background(), batch); });
    std::vector<int> got;
    while (got.size() < 100) {
      EXPECT_LE(ch.Size(), 4u);
      if (got.size() % 10 == 0) std::this_thread::sleep_for(1ms);  // a slow consumer
      auto v = ch.Recv();
      ASSERT_TRUE(v);
      got.push_back(*v);
    }
    sender.join();
    EXPECT_EQ(sent, true);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(got, numbers(0, 100));
  }
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "closed");
    Chan<int> ch(4);
    auto [ctx, cancel] = WithCancel(Background());
    std::vector<int> batch = numbers(0, 10);
    std::atomic<bool> returned{false};
    std::optional<bool> sent;
    std::jthread sender([&, ctx = ctx] {
      sent = ch.SendAll(ctx, batch);
      returned = true;
    });
    // The buffer is full with 0 to 3, so the sender is left waiting with the other six items.
    ASSERT_TRUE(Eventually([&] { return ch.Size() == 4; }));
    EXPECT_FALSE(Eventually([&] { return returned.load(); }, kQuiet));
    if (cancelled) {
      cancel();
    } else {
      ch.Close();
    }
    sender.join();
    EXPECT_EQ(sent, false);
    // SendAll takes out of batch just what went into the channel, so the caller can tell what was
    // not delivered: 4 to 9.
    EXPECT_EQ(batch, numbers(4, 10));
    // What was buffered before the cancel or close can still be received.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.TryRecv(), i);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    // The buffer is empty by now, so the refusal comes from the ended context or the closed
    // channel and not from a lack of room.
    EXPECT_FALSE(ch.SendAll(ctx, batch)) << "nothing goes into a closed or cancelled channel";
    EXPECT_EQ(batch, numbers(4, 10));
    EXPECT_EQ(ch.Size(), 0u);
  }
  {
    Chan<int> handover;  // capacity 0: each item is handed over
    std::vector<int> batch = numbers(0, 3);
    std::optional<bool> sent;
    std::jthread sender([&] { sent = handover.SendAll(Background(), batch); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handover.Recv(), i);
    sender.join();
    EXPECT_EQ(sent, true);
    EXPECT_TRUE(batch.empty());
  }
}

TEST(ChanTest, CloseFailsSendersAndReceiversDrain) {
  Chan<int> buffered(2);
  ASSERT_TRUE(buffered.TrySend(1));
  ASSERT_TRUE(buffered.TrySend(2));
  std::optional<bool> blocked_send;
  std::jthread sender([&] { blocked_send = buffered.Send(Background(), 3); });
  EXPECT_FALSE(buffered.Closed());
  // The sender may be blocked by now or not have called Send yet; in both cases its Send has to
  // return false.
  buffered.Close();
  buffered.Close();  // twice is harmless
  sender.join();
  EXPECT_EQ(blocked_send, false);
  EXPECT_FALSE(buffered.Send(Background(), 4));
  EXPECT_FALSE(buffered.TrySend(4));
  EXPECT_TRUE(buffered.Closed());
  // Closing stops senders only: the two buffered items come out in order before Recv reports the
  // end.
  EXPECT_EQ(buffered.Recv(), 1);
  EXPECT_EQ(buffered.Recv(), 2);
  EXPECT_EQ(buffered.Recv(), std::nullopt);
  EXPECT_EQ(buffered.TryRecv(), std::nullopt);

  // Hand-over: a waiting sender fails, a waiting receiver gets nothing.
  Chan<int> handover;
  std::optional<bool> offered;
  std::jthread offerer([&] { offered = handover.Send(Background(), 5); });
  ASSERT_TRUE(Eventually([&] { return handover.Size() == 1; }));
  handover.Close();
  offerer.join();
  // An offer that nobody took fails with the close, and the Recv after it must not find the item
  // either.
  EXPECT_EQ(offered, false);
  EXPECT_EQ(handover.Recv(), std::nullopt);

  Chan<int> empty;
  // Starts with a value, so that nullopt at the end can only come from Recv.
  std::optional<int> got = 0;
  std::jthread receiver([&] { got = empty.Recv(); });
  empty.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

// TrySend on a hand-over channel succeeds only with a receiver waiting, and the item then
// reaches it even when the channel is closed right after ("send the last item, then close").
TEST(ChanTest, TrySendHandOverIsNotLostToClose) {
  for (int i = 0; i < 50; ++i) {
    Chan<int> ch;
    EXPECT_FALSE(ch.TrySend(-1)) << "no receiver waiting";
    std::optional<int> got;
    std::jthread receiver([&] { got = ch.Recv(); });
    // Retried until the receiver is waiting inside Recv. Eventually stops at the first success, so
    // i is handed over once.
    ASSERT_TRUE(Eventually([&] { return ch.TrySend(i); }));
    // The receiver may not have picked up its item yet, but it already has one coming, so a second
    // TrySend must not count it as free.
    EXPECT_FALSE(ch.TrySend(-2)) << "the one receiver is spoken for";
    ch.Close();
    receiver.join();
    // The value arrives although Close may have run before the receiver woke.
    EXPECT_EQ(got, i);
  }
}

TEST(ChanTest, CancelWakesBlockedRecvAndSend) {
  {
    Chan<int> ch(1);
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> returned{false};
    std::optional<int> got = 0;
    std::jthread receiver([&, ctx = ctx] {
      got = ch.Recv(ctx);
      returned = true;
    });
    EXPECT_FALSE(Eventually([&] { return returned.load(); }, kQuiet));
    cancel();
    receiver.join();
    EXPECT_EQ(got, std::nullopt);
  }
  {
    Chan<int> ch;  // hand-over: the cancelled offer is withdrawn
    auto [ctx, cancel] = WithCancel(Background());
    std::optional<bool> sent;
    std::jthread sender([&, ctx = ctx] { sent = ch.Send(ctx, 1); });
    ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
    cancel();
    sender.join();
    EXPECT_EQ(sent, false);
    // The offer counted as 1 while it stood. After the cancel it must be gone, or a later receiver
    // would take an item whose Send reported failure.
    EXPECT_EQ(ch.Size(), 0u);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
  {
    Chan<int> ch(1);  // full buffer
    ASSERT_TRUE(ch.TrySend(1));
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> returned{false};
    std::optional<bool> sent;
    std::jthread sender([&, ctx = ctx] {
      sent = ch.Send(ctx, 2);
      returned = true;
    });
    EXPECT_FALSE(Eventually([&] { return returned.load(); }, kQuiet));
    cancel();
    sender.join();
    EXPECT_EQ(sent, false);
    // Only the item from before comes out: the cancelled Send must not have slipped its 2 in when
    // the receiver made room.
    EXPECT_EQ(ch.Recv(), 1);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    // ctx has ended and the buffer is empty, so this shows which of the two Send lets decide.
    EXPECT_FALSE(ch.Send(ctx, 3)) << "a cancelled context sends nothing, even with room";
    EXPECT_EQ(ch.Size(), 0u);
  }
}

// A channel is freed right after Recv returns, while another thread cancels the context Recv was
// watching: a cancel callback still running on the freed channel shows up under TSan or ASan.
TEST(ChanTest, DestroyedRightAfterRecvWhileCancelling) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    // Lines up the cancel with the Recv, so that over the 200 rounds they meet at different
    // points.
    std::latch start(2);
    std::jthread canceller([&, cancel = cancel] {
      start.arrive_and_wait();
      cancel();
    });
    auto ch = std::make_unique<Chan<int>>(1);
    ASSERT_TRUE(ch->TrySend(i));
    start.arrive_and_wait();
    auto got = ch->Recv(ctx);
    // Frees the channel while the canceller may still be inside cancel. Recv must have detached
    // from the context before it returned.
    ch.reset();
    // Either side may win: Recv returns the buffered item, or nothing when it sees the cancel
    // first. Only a wrong item would be an error.
    if (got) {
      EXPECT_EQ(*got, i);
    }
  }
}

// ---- Releaser ----

TEST(ReleaserTest, GivesBackOnceOnEveryWayOut) {
  int released = 0;
  // The counter is captured by reference in the inner lambda too, so each holder made here adds to
  // the same released.
  auto count = [&released] { return Releaser([&released] { ++released; }); };
  {
    Releaser held = count();
    EXPECT_TRUE(held.Held());
  }
  EXPECT_EQ(released, 1);  // at the end of its scope

  Releaser early = count();
  early.Release();
  early.Release();
  EXPECT_FALSE(early.Held());
  EXPECT_EQ(released, 2);  // once, however often asked

  Releaser from = count();
  Releaser to(std::move(from));
  EXPECT_FALSE(from.Held());  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
  to.Release();
  EXPECT_EQ(released, 3);

  // Assigning over a holder gives back what it held first.
  Releaser target = count();
  // The temporary's action moves into target after target's first one has run, which makes 4.
  // Assigning an empty holder below runs the second one and makes 5.
  target = count();
  EXPECT_EQ(released, 4);
  target = Releaser();
  EXPECT_EQ(released, 5);
  EXPECT_FALSE(Releaser().Held());
}

TEST(ReleaserTest, InOrderGivesBackInTheOrderGiven) {
  std::string order;
  auto part = [&order](char name) { return Releaser([&order, name] { order += name; }); };
  {
    // An empty holder among the parts is passed over and does not stop the ones after it.
    Releaser all = InOrder(part('a'), part('b'), Releaser(), part('c'));
    // Building the combined holder moves the parts in without giving any of them back.
    EXPECT_EQ(order, "");
  }
  EXPECT_EQ(order, "abc");
}

// ---- TaskGroup ----

TEST(TaskGroupTest, FirstErrorCancelsTheGroup) {
  TaskGroup group;
  Error first = NewError("first");
  // Go's own result tells whether the task was started. The error the task returns comes out of
  // Wait instead.
  EXPECT_FALSE(group.Go(Background(), [&](const Context&) { return first; }));
  EXPECT_FALSE(group.Go(Background(), [](const Context& ctx) {
    // Fails only after (and because) the group was cancelled, so never first.
    if (!ctx.WaitFor(kBound)) return NewError("group context not cancelled");
    return Errorf("second: {}", ctx.Err());
  }));
  EXPECT_FALSE(group.Go(Background(), [](const Context& ctx) {
    ctx.Wait();
    return Error();
  }));
  // The second task fails too, with an error that wraps the group's Canceled, but Wait reports the
  // one that came first.
  EXPECT_EQ(group.Wait(), first);
  EXPECT_EQ(group.ctx().Err(), Canceled);
}

TEST(TaskGroupTest, NoErrorAndParentCancellation) {
  auto [parent, cancel_parent] = WithCancel(Background());
  TaskGroup group(parent);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    // The context passed to Go is the caller's and the one handed to the task is the group's. That
    // is why cancelling parent reaches the tasks although Go was given Background().
    EXPECT_FALSE(group.Go(Background(), [&](const Context& ctx) {
      ++ran;
      ctx.Wait();  // ends when the parent is cancelled
      return Error();
    }));
  }
  cancel_parent();
  // Cancelling the parent is no failure in itself: the tasks return no error, so Wait returns
  // none.
  EXPECT_FALSE(group.Wait());
  // All four ran even if the cancel came before some of them got going.
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(group.ctx().Err(), Canceled);

  TaskGroup idle;
  EXPECT_FALSE(idle.Wait());
  EXPECT_EQ(idle.ctx().Err(), Canceled) << "Wait ends the group's context";
}

TEST(TaskGroupTest, LimitBoundsConcurrentRunners) {
  constexpr int kLimit = 3, kTasks = 12;
  std::atomic<int> running{0}, peak{0}, finished{0};
  Event gate;
  // Opens once the limit is reached; tasks hold their slots until then.
  std::jthread opener([&] {
    // The result is not needed. If the limit is never reached, the gate still opens after kBound
    // and the test fails on peak rather than hanging.
    Eventually([&] { return running == kLimit; });
    gate.Set();
  });
  TaskGroup group(Background(), kLimit);
  for (int i = 0; i < kTasks; ++i) {
    // With three tasks held at the gate, the fourth Go blocks this thread until a slot is free,
    // which is why the gate is opened from another thread.
    EXPECT_FALSE(group.Go(Background(), [&](const Context&) {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads seen, so with
      // now = 2 and another task having stored 3 the loop ends and leaves the 3.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.Wait();
      for (int k = 0; k < 100; ++k) std::this_thread::yield();  // overlap with the next ones
      --running;
      ++finished;
      return Error();
    }));
  }
  EXPECT_FALSE(group.Wait());
  // Equality checks both sides: the group really ran three at once, and never more.
  EXPECT_EQ(peak, kLimit);
  EXPECT_EQ(finished, kTasks);
}

TEST(TaskGroupTest, WaitForASlotEndsWithTheCallersContext) {
  TaskGroup group(Background(), 1);
  Event release;
  // Takes the only slot and keeps it until release is set, so both later calls to Go find the
  // group full.
  ASSERT_FALSE(group.Go(Background(), [&](const Context&) {
    release.Wait();
    return Error();
  }));
  std::atomic<bool> ran{false};
  auto task = [&](const Context&) {
    ran = true;
    return Error();
  };
  // Full: an ended context is not started at all.
  auto [ended, cancel_ended] = WithCancel(Background());
  cancel_ended();
  EXPECT_EQ(group.Go(ended, task), Canceled);
  // One cancelled while it waits gives up then.
  auto [waiting, cancel_waiting] = WithCancel(Background());
  std::atomic<bool> entered{false};
  std::jthread canceller([&, cancel = cancel_waiting] {
    Eventually([&] { return entered.load(); });
    cancel();
  });
  // Set just before the call, so the cancel lands shortly before or during the wait for a slot. Go
  // has to return Canceled in both cases.
  entered = true;
  EXPECT_EQ(group.Go(waiting, task), Canceled);
  release.Set();
  EXPECT_FALSE(group.Wait());
  // Wait has returned, so no refused task can start late; neither of the two refused calls may
  // have run it.
  EXPECT_FALSE(ran);
  // A free slot is taken whatever the context.
  TaskGroup free_group(Background(), 1);
  // The caller's context bounds just the wait for a slot. With none to wait for, the same ended
  // context does not keep the task from starting.
  EXPECT_FALSE(free_group.Go(ended, task));
  EXPECT_FALSE(free_group.Wait());
  EXPECT_TRUE(ran);
}

TEST(TaskGroupTest, TasksStartMoreTasks) {
  TaskGroup group;
  std::atomic<int> ran{0};
  // A std::function, because the lambda has to call itself through a name. It is captured by
  // reference and outlives the tasks, since Wait below comes before its end.
  std::function<Error(const Context&, int)> tree = [&](const Context&, int depth) {
    ++ran;
    if (depth < 4) {
      for (int i = 0; i < 2; ++i) {
        // depth is copied, since this call has returned by the time the new task may run.
        if (Error err = group.Go(Background(),
                                 [&, depth](const Context& ctx) { return tree(ctx, depth + 1); })) {
          return err;
        }
      }
    }
    return Error();
  };
  EXPECT_FALSE(group.Go(Background(), [&](const Context& ctx) { return tree(ctx, 0); }));
  // Wait has to count tasks that running tasks add, not just the one started from here.
  EXPECT_FALSE(group.Wait());
  // Two children per task down to depth 4: 1 + 2 + 4 + 8 + 16 = 31.
  EXPECT_EQ(ran, 31);
}

TEST(TaskGroupTest, ExceptionsBecomeInternalErrors) {
  struct Case {
    std::function<Error()> fn;
    std::string message;
  };
  // A thrown std::exception keeps its text behind the "internal error: " prefix, and anything else
  // thrown gets a fixed text. Errors that are returned pass through unchanged.
  const Case cases[] = {
      {[]() -> Error { throw std::runtime_error("boom"); }, "internal error: boom"},
      {[]() -> Error { throw 42; }, "internal error: unknown exception"},
      {[] { return NewError("plain"); }, "plain"},
      {[] { return Error(); }, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CatchAll(c.fn).Message(), c.message);

    // A task group has to treat an exception as CatchAll does; one that escaped from a task's
    // thread would end the whole process.
    TaskGroup group;
    EXPECT_FALSE(group.Go(Background(), [&](const Context&) { return c.fn(); }));
    EXPECT_EQ(group.Wait().Message(), c.message);
  }
}

// ---- Environment ----

TEST(EnvTest, SetGetUnsetLookup) {
  const std::string name = "KESTOVAN_TEST_VARIABLE";
  env::Unset(name);
  EXPECT_EQ(env::Lookup(name), std::nullopt);
  // Get cannot tell an unset variable from an empty one, since both read as an empty text; Lookup
  // can.
  EXPECT_EQ(env::Get(name), "");
  env::Set(name, "");
  EXPECT_EQ(env::Lookup(name), "") << "set but empty is not unset";
  env::Set(name, "a=b c");
  EXPECT_EQ(env::Get(name), "a=b c");
  EXPECT_EQ(::getenv(name.c_str()), nullptr) << "the real environment is never written";
  env::Unset(name);
  // Unsetting a variable that is not there does nothing.
  env::Unset(name);
  EXPECT_EQ(env::Lookup(name), std::nullopt);

  // Loaded from the real environment at start.
  if (const char* path = ::getenv("PATH")) {
    EXPECT_EQ(env::Lookup("PATH"), path);
  }
}

TEST(EnvTest, EnvironIsSortedAndOverrideRestores) {
  env::Set("KESTOVAN_TEST_OUTER", "kept");
  {
    // The override replaces the whole environment and does not add to it, so the variable set
    // outside is not visible within.
    env::ScopedOverride scoped({{"KT_B", "2"}, {"KT_A", "x=y"}, {"KT_A-1", ""}, {"KT_AA", "3"}});
    EXPECT_EQ(env::Lookup("KESTOVAN_TEST_OUTER"), std::nullopt);
    // Sorted by name, not by the finished text: "-" comes before "=", so sorting whole entries
    // would put "KT_A-1=" ahead of "KT_A=x=y".
    EXPECT_EQ(env::Environ(),
              (std::vector<std::string>{"KT_A=x=y", "KT_A-1=", "KT_AA=3", "KT_B=2"}));
    // Writes made during the override go into the replacement: four variables and this one make
    // five, and it is gone again afterwards.
    env::Set("KT_C", "4");
    EXPECT_EQ(env::Snapshot().size(), 5u);
  }
  EXPECT_EQ(env::Get("KESTOVAN_TEST_OUTER"), "kept");
  EXPECT_EQ(env::Lookup("KT_A"), std::nullopt);
  EXPECT_EQ(env::Lookup("KT_C"), std::nullopt);
  env::Unset("KESTOVAN_TEST_OUTER");

  EXPECT_EQ(env::ToEnviron({{"B", "1"}, {"A", ""}}), (std::vector<std::string>{"A=", "B=1"}));
}

TEST(EnvTest, ConcurrentSetAndGet) {
  constexpr int kWriters = 4, kReaders = 4, kIterations = 300;
  auto key = [](int w) { return fmt::format("KESTOVAN_TEST_CONCURRENT_{}", w); };
  for (int w = 0; w < kWriters; ++w) env::Unset(key(w));
  // Four writers, four readers and the thread that churns the shared variable: nine arrivals, and
  // this thread is not among them.
  std::latch start(kWriters + kReaders + 1);
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      // Each key has one writer and its values only rise; the readers' check relies on that.
      for (int i = 0; i < kIterations; ++i) env::Set(key(w), std::to_string(i));
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<int> last(kWriters, -1);
      for (int i = 0; i < kIterations; ++i) {
        int w = i % kWriters;
        auto value = env::Lookup(key(w));
        // A reader may get here before the writer's first Set.
        if (!value) continue;
        int n = std::stoi(*value);
        // Equal values are fine, as a reader can look twice between two writes.
        EXPECT_GE(n, last[w]) << "values of one writer never go back";
        last[w] = n;
        if (i % 50 == 0) {
          EXPECT_FALSE(env::Environ().empty());
        }
      }
    });
  }
  threads.emplace_back([&] {  // churns a shared variable meanwhile
    start.arrive_and_wait();
    for (int i = 0; i < kIterations; ++i) {
      env::Set("KESTOVAN_TEST_SHARED", "x");
      env::Unset("KESTOVAN_TEST_SHARED");
    }
  });
  threads.clear();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(env::Get(key(w)), std::to_string(kIterations - 1));
    env::Unset(key(w));
  }
}

// ---- Logging ----

class LogTest : public ::testing::Test {
 protected:
  // The log's settings are shared by the whole process, so the file, writer, level and redactor
  // are put back here; otherwise the next test would inherit them.
  void TearDown() override {
    EXPECT_FALSE(log::SetFile(""));
    log::SetWriter(nullptr);
    log::SetLevel(log::Level::kInfo);
    log::SetRedactor(nullptr);
  }

  // Reads the file back, one JSON record per line. A line that does not parse is reported as a
  // failure and left out, so the remaining records can still be checked.
  std::vector<Json> Records() const {
    std::ifstream in(path_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
      auto rec = ParseJson(line);
      EXPECT_TRUE(rec) << line;
      if (rec) out.push_back(*rec);
    }
    return out;
  }

  // Must stay declared before path_, whose initializer uses it.
  testsupport::TempDir dir_{"kestovan-log-"};
  std::string path_ = dir_ / "kestovan.log";
};

TEST_F(LogTest, WritesJsonLinesWithFieldsInOrder) {
  ASSERT_FALSE(log::SetFile(path_));
  log::Info("controller: mid-turn snapshot", {{"err", NewError("disk full")},
                                              {"turn", 3},
                                              {"ok", true},
                                              {"ratio", 0.5},
                                              {"chat", log::HashID("chat-1")},
                                              {"note", "a \"quoted\" line\n"},
                                              {"none", Error()}});
  log::Error("second");

  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  const Json& rec = records[0];
  std::vector<std::string> keys;
  // Compares the order as written: time, level and msg first, then the fields as the call listed
  // them, not sorted by name.
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "err", "turn", "ok", "ratio",
                                            "chat", "note", "none"}));
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(rec["msg"], "controller: mid-turn snapshot");
  EXPECT_EQ(rec["err"], "disk full");
  EXPECT_EQ(rec["turn"], 3);
  EXPECT_EQ(rec["ok"], true);
  EXPECT_EQ(rec["ratio"], 0.5);
  EXPECT_EQ(rec["chat"], log::HashID("chat-1"));
  EXPECT_EQ(rec["note"], "a \"quoted\" line\n");
  // An absent error is logged as an empty text, so the key is there in every case.
  EXPECT_EQ(rec["none"], "");
  EXPECT_EQ(records[1]["level"], "error");

  // UTC with milliseconds: 2006-01-02T15:04:05.000Z.
  auto time = rec["time"].get<std::string>();
  ASSERT_EQ(time.size(), 24u) << time;
  // The moment itself is unknown, so the shape is checked: fixed separators at seven positions and
  // digits everywhere else.
  for (size_t i = 0; i < time.size(); ++i) {
    switch (i) {
      case 4:
      case 7:
        EXPECT_EQ(time[i], '-') << time;
        break;
      case 10:
        EXPECT_EQ(time[i], 'T') << time;
        break;
      case 13:
      case 16:
        EXPECT_EQ(time[i], ':') << time;
        break;
      case 19:
        EXPECT_EQ(time[i], '.') << time;
        break;
      case 23:
        EXPECT_EQ(time[i], 'Z') << time;
        break;
      default:
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(time[i]))) << time;
    }
  }

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits only. The log file must be readable and writable by its
  // owner and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, LevelsRedactionAndSinks) {
  ASSERT_FALSE(log::SetFile(path_));
  log::Debug("dropped at the default level");
  log::SetLevel(log::Level::kWarn);
  log::Info("dropped below warn");
  log::Warn("kept");
  log::SetLevel(log::Level::kDebug);
  log::Debug("kept too");
  // The plus sign turns the lambda into a plain function pointer, which is possible because it
  // captures nothing.
  log::SetRedactor(+[](std::string_view s) {
    std::string out(s);
    for (size_t at; (at = out.find("sk-secret")) != std::string::npos;) {
      // 9 is the length of "sk-secret". The replacement does not contain that text, so the search
      // comes to an end.
      out.replace(at, 9, "[redacted]");
    }
    return out;
  });
  // The redactor has to reach the message as well as the text fields, while the number stays a
  // number.
  log::Info("key sk-secret", {{"header", "Bearer sk-secret"}, {"n", 7}});

  // Reopening appends; an empty path drops records.
  ASSERT_FALSE(log::SetFile(path_));
  log::Info("appended");
  ASSERT_FALSE(log::SetFile(""));
  log::Info("nowhere");

  auto records = Records();
  // Four of the seven calls arrive: the Debug at the default level, the Info below warn and the
  // one after the file was closed are dropped.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["msg"], "kept");
  EXPECT_EQ(records[1]["level"], "debug");
  EXPECT_EQ(records[2]["msg"], "key [redacted]");
  EXPECT_EQ(records[2]["header"], "Bearer [redacted]");
  EXPECT_EQ(records[2]["n"], 7);
  EXPECT_EQ(records[3]["msg"], "appended");

  // The directory "missing" does not exist, and SetFile reports that instead of creating it.
  Error err = log::SetFile(dir_ / "missing/x.log");
  ASSERT_TRUE(err);
  // Only the start is compared, because the path of the temporary directory follows.
  EXPECT_EQ(err.Message().rfind("log: open ", 0), 0u) << err.Message();
}

// A writer that keeps every record it is given.
class LogRecorder final : public log::Writer {
 public:
  explicit LogRecorder(log::Format format = log::Format::kText) : format_(format) {}
  // The record comes as a view, so it is copied into a string to outlast the call.
  void Write(std::string_view record) override { records.emplace_back(record); }
  // Tells the log which form to hand to Write, so two recorders can be given the same calls in
  // different forms.
  log::Format RecordFormat() const override { return format_; }
  std::vector<std::string> records;

 private:
  log::Format format_;
};

// The record without its "time=<stamp> " head.
std::string LogTextBody(const std::string& record) {
  EXPECT_EQ(record.rfind("time=", 0), 0u) << record;
  size_t blank = record.find(' ');
  // The stamp holds no blank, so the first one ends the head. A record without a blank comes back
  // whole.
  return blank == std::string::npos ? record : record.substr(blank + 1);
}

TEST_F(LogTest, TextWriterQuotesWhatWouldNotReadBack) {
  auto text = std::make_shared<LogRecorder>();
  auto json = std::make_shared<LogRecorder>(log::Format::kJSON);
  // SetWriter returns the writer it replaces, and none was installed before.
  ASSERT_EQ(log::SetWriter(text), nullptr);
  log::SetRedactor(+[](std::string_view s) {
    std::string out(s);
    for (size_t at; (at = out.find("sk-secret")) != std::string::npos;) out.replace(at, 9, "***");
    return out;
  });
  log::Info("start", {{"path", "/tmp/a.log"},
                      {"blank", "two words"},
                      {"empty", ""},
                      {"eq", "a=b"},
                      {"quote", "say \"hi\""},
                      {"line", "a\nb"},
                      {"bad", "\xff"},
                      {"wide", "中文"},
                      {"n", 7},
                      {"ok", false},
                      {"ratio", 0.25},
                      {"err", NewError("dial: refused")},
                      {"key", "Bearer sk-secret"}});
  log::Warn("two words");
  log::Debug("dropped");
  log::Info("to json");

  // Swapping hands back the installed writer; once replaced it gets nothing more.
  EXPECT_EQ(log::SetWriter(json), text);
  log::Error("json form", {{"n", 1}});
  // The swap happens only if the named writer is the installed one. text was replaced already, so
  // json stays; this keeps a late owner from removing its successor.
  EXPECT_FALSE(log::ReplaceWriterIf(text, nullptr));
  EXPECT_EQ(log::CurrentWriter(), json);
  EXPECT_TRUE(log::ReplaceWriterIf(json, nullptr));
  log::Info("nowhere");
  EXPECT_EQ(log::CurrentWriter(), nullptr);

  // Three records: the Debug is below the default level, and what follows the swap goes to json.
  ASSERT_EQ(text->records.size(), 3u);
  // A value is quoted when it is empty or holds a blank, "=", a quote, a line break or bytes that
  // are not UTF-8; "/tmp/a.log" and the Chinese text stay bare. The secret is replaced before the
  // quoting is seen.
  EXPECT_EQ(LogTextBody(text->records[0]),
            "level=INFO msg=start path=/tmp/a.log blank=\"two words\" empty=\"\" eq=\"a=b\" "
            "quote=\"say \\\"hi\\\"\" line=\"a\\nb\" bad=\"\\xff\" wide=中文 n=7 ok=false "
            "ratio=0.25 err=\"dial: refused\" key=\"Bearer ***\"\n");
  EXPECT_EQ(LogTextBody(text->records[1]), "level=WARN msg=\"two words\"\n");
  EXPECT_EQ(LogTextBody(text->records[2]), "level=INFO msg=\"to json\"\n");
  // time=2006-01-02T15:04:05.000Z
  EXPECT_EQ(text->records[0].find(' '), 29u) << text->records[0];

  ASSERT_EQ(json->records.size(), 1u);
  auto rec = ParseJson(json->records[0]);
  ASSERT_TRUE(rec) << json->records[0];
  EXPECT_EQ((*rec)["level"], "error");
  EXPECT_EQ((*rec)["n"], 1);
  // The writer is given the line break as part of the record.
  EXPECT_TRUE(json->records[0].ends_with("}\n"));
}

TEST_F(LogTest, ConcurrentWritersWriteWholeLines) {
  constexpr int kThreads = 4, kRecords = 100;
  ASSERT_FALSE(log::SetFile(path_));
  {
    std::latch start(kThreads + 1);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRecords; ++i) {
          // The padding makes each line longer than 200 bytes, so writes that got mixed up would
          // leave lines that do not parse.
          log::Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
        }
      });
    }
    start.arrive_and_wait();
    // Info passes at the old level and at the new one, so the change must not cost a record.
    log::SetLevel(log::Level::kDebug);  // changed while others write
  }
  auto records = Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (const auto& rec : records) {
    auto t = rec["thread"].get<size_t>();
    // Lines of different threads may alternate, but each thread's own records have to appear in
    // the order it logged them.
    EXPECT_EQ(rec["i"], next[t]++);
  }
}

TEST(LogHashIDTest, FirstTwelveHexDigitsOfSha256) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "ba7816bf8f01"},
      {"", "e3b0c44298fc"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(log::HashID(id), want) << id;
  std::string h = log::HashID("chat:12345");
  // Twelve hex digits are the first six bytes of the digest.
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
}

TEST(DigestTest, Sha256HexAndPrefixes) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second argument counts bytes, not digits: 4 bytes give 8 digits. Asking for 99 gives the
  // whole digest of 32 bytes, so 64 digits.
  EXPECT_EQ(Sha256Hex("abc", 4), "ba7816bf");
  EXPECT_EQ(Sha256Hex("abc", 99).size(), 64u);
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // The length is given because the literal starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(DigestTest, ConstantTimeEqualNeedsTheSameLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("token-1", "token-1"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("token-1", "token-2"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token-1")) << "a prefix is no match";
  // The difference lies behind a zero byte, so a comparison that stops there would call the two
  // equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(DigestTest, HmacSha256AndHexDecode) {
  // RFC 4231 test cases 1 and 2, and a key longer than the block (hashed first).
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("", "").size(), 32u);

  EXPECT_EQ(HexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(HexDecode("ABcd"), "\xab\xcd");
  EXPECT_EQ(HexDecode(""), "");
  // Covers an odd length and a wrong digit in either half of a pair, then a blank, a "0x" prefix
  // and a sign, which the C number parsers would accept.
  for (const char* bad : {"abc", "0g", "g0", " 0", "0x1f", "-1"}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
  const std::string all = [] {
    std::string s;
    // The counter is an int, since a char could never reach 256. The text then holds each byte
    // value once, zero and those above 127 included.
    for (int i = 0; i < 256; i++) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

TEST(Rfc3339Test, FormatsParsesAndExplainsFailures) {
  const Time t(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(120'000'000));
  // The plain form drops trailing zeros, so 120 ms become ".12"; the Millis form always writes
  // three digits, even for a whole second.
  EXPECT_EQ(FormatRfc3339(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRfc3339Millis(t), "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(FormatRfc3339Millis(Time(std::chrono::seconds(1'700'000'000))),
            "2023-11-14T22:13:20.000Z");
  // Half a second before 1970 belongs to the last second of 1969, so the seconds have to be
  // rounded down and not towards zero.
  EXPECT_EQ(FormatRfc3339(Time(std::chrono::milliseconds(-500))), "1969-12-31T23:59:59.5Z");
  // 00:13:20 at two hours east of UTC is 22:13:20 on the day before, the same moment as t; the
  // comma is accepted as the decimal mark.
  auto got = ParseRfc3339("2023-11-15T00:13:20,12+02:00");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, t);
  // The form is right but 2023 has no 29 February, so the calendar check rejects it.
  auto bad = ParseRfc3339("2023-02-29T00:00:00Z");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "parsing time \"2023-02-29T00:00:00Z\" as RFC 3339: invalid date and time");
  // A valid date, but nanoseconds since 1970 in 64 bits end in the year 2262. It gets its own
  // message, so it is not mistaken for a malformed text.
  auto far = ParseRfc3339("9999-01-01T00:00:00Z");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().Message(), "parsing time \"9999-01-01T00:00:00Z\": out of range");
}

// The local zone decides the text (+05:30 here, which no whole-hour slip would give).
TEST(LocalTimeTest, FormatsInTheLocalZone) {
  testsupport::ScopedTimeZone kolkata("Asia/Kolkata");
  const Time t(std::chrono::seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  // 22:13 and 5:30 make 03:43 on the next day, so the date has to change along with the hour.
  EXPECT_EQ(FormatLocalTime(t, "%m-%d %H:%M"), "11-15 03:43");
  EXPECT_EQ(FormatLocalTime(t, "%Y-%m-%d %H:%M"), "2023-11-15 03:43");
  EXPECT_EQ(FormatLocalTime(t, ""), "");
}

// ---- Context values ----

const ContextKey kColourKey{"test.colour"};
const ContextKey kSizeKey{"test.size"};

TEST(ContextValueTest, DescendantsSeeValuesAndInnerOnesHideOuter) {
  auto [root, cancel] = WithCancel(Background());
  Context red = WithValue(root, kColourKey, std::make_shared<const std::string>("red"));
  auto [child, child_cancel] = WithTimeout(red, std::chrono::hours(1));
  Context sized = WithValue(child, kSizeKey, std::make_shared<const int>(3));
  // The chain is now root -> red -> child -> sized -> blue; a lookup starts at the context it is
  // given and goes towards root.
  Context blue = WithValue(sized, kColourKey, std::make_shared<const std::string>("blue"));

  // sized still sees "red" although blue was made from it: a new value hides the old one below
  // itself and changes nothing above.
  EXPECT_EQ(*ContextValueAs<std::string>(sized, kColourKey), "red");
  EXPECT_EQ(*ContextValueAs<int>(blue, kSizeKey), 3);
  EXPECT_EQ(*ContextValueAs<std::string>(blue, kColourKey), "blue");
  // Values are not visible upwards: the size was added further down than red.
  EXPECT_EQ(ContextValue(red, kSizeKey), nullptr);
  EXPECT_EQ(ContextValue(Background(), kColourKey), nullptr);

  // A value context follows its parent's cancellation.
  cancel();
  // The cancel of root has to pass through two value contexts and the timeout between them to get
  // here.
  EXPECT_EQ(blue.Err(), Canceled);
  child_cancel();
}

TEST(ContextValueTest, WithoutCancelKeepsValuesButNotCancellation) {
  auto [root, cancel] = WithCancel(Background());
  Context red = WithValue(root, kColourKey, std::make_shared<const std::string>("red"));
  // Made before the cancel, so it must be cut off from an ending that is still to come, not just
  // from a past one.
  Context detached = WithoutCancel(red);
  cancel();
  EXPECT_EQ(red.Err(), Canceled);
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*ContextValueAs<std::string>(detached, kColourKey), "red");
  auto [sub, sub_cancel] = WithCancel(detached);
  EXPECT_FALSE(sub.Err());
  EXPECT_EQ(*ContextValueAs<std::string>(sub, kColourKey), "red");
  sub_cancel();
  // Detaching cuts the link upwards only: contexts made below detached can still be cancelled by
  // their own handles.
  EXPECT_EQ(sub.Err(), Canceled);
}

}  // namespace
}  // namespace kestovan::base
