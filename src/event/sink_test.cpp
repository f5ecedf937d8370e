/*
 * Checks the stock sinks: what absent sinks turn into, which sinks receive readiness audits, and
 * how the locking wrapper behaves under concurrent use and exceptions. The simple cases record
 * what arrives in plain vectors and compare. The concurrency case uses a sink that detects calls
 * running inside it at the same time, with two threads emitting through one wrapper.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "event/event.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestovan::event {
namespace {

class RecordingSink : public Sink {
 public:
  void Emit(Event e) override { events.push_back(std::move(e)); }
  std::vector<Event> events;
};

class AuditingSink final : public RecordingSink, public ReadinessAuditSink {
 public:
  void RecordReadinessAudit(const ReadinessAudit& audit) override { audits.push_back(audit); }
  std::vector<ReadinessAudit> audits;
};

TEST(Event, TurnStartedIsTheZeroEvent) {
  const Event e;
  EXPECT_EQ(static_cast<int>(e.Kind), 0);
  EXPECT_EQ(e.Kind, Kind::TurnStarted);
  EXPECT_TRUE(e.Text.empty() && e.Tool.ID.empty() && e.Tool.Diff.empty());
  EXPECT_FALSE(e.Usage || e.Pricing || e.CacheDiagnostics || e.Readiness || e.Tool.Profile);
  EXPECT_FALSE(e.Err);
  EXPECT_EQ(e.Level, Level::Info);
  // Pins the last value as well as the first, because eventwire looks up a kind's name by its
  // number.
  EXPECT_EQ(static_cast<int>(Kind::GuardianAssessment), 18);
}

TEST(Sync, AbsentSinkGivesTheDiscardingSink) {
  std::shared_ptr<Sink> absent;
  // A shared_ptr that owns a control block but points to null, unlike the default-constructed one.
  // Its deleter does nothing, as there is no object to destroy.
  std::shared_ptr<Sink> typed_null(static_cast<RecordingSink*>(nullptr), [](Sink*) {});
  for (const auto& sink : {absent, typed_null}) {
    auto s = Sync(sink);
    ASSERT_NE(s, nullptr);
    // Pointer equality shows that no wrapper was built around the null sink.
    EXPECT_EQ(s, Discard());
    s->Emit(Event{.Kind = Kind::Text, .Text = "dropped"});
  }
  EXPECT_EQ(Discard(), Discard());
}

TEST(FuncSink, CallsItsFunctionAndIgnoresANullOne) {
  std::vector<std::string> seen;
  FuncSink sink([&](Event e) { seen.push_back(e.Text); });
  sink.Emit(Event{.Kind = Kind::Text, .Text = "a"});
  sink.Emit(Event{.Kind = Kind::Text, .Text = "b"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // Calling an empty std::function throws std::bad_function_call, so these two emits pass only
  // because FuncSink tests the function first.
  FuncSink null_sink{std::function<void(Event)>()};
  null_sink.Emit(Event{});
  FuncSink default_sink;
  default_sink.Emit(Event{});
}

TEST(Sync, PassesEventsAndAuditsToTheInnerSink) {
  auto inner = std::make_shared<AuditingSink>();
  auto s = Sync(inner);
  // A present sink must come back wrapped, not be returned as it is.
  ASSERT_NE(s, inner);
  s->Emit(Event{.Kind = Kind::Steer, .Text = "go"});
  ASSERT_EQ(inner->events.size(), 1u);
  EXPECT_EQ(inner->events[0].Text, "go");

  const ReadinessAudit audit{.Result = "blocked", .MissingVerification = 2};
  RecordReadinessAudit(s, audit);
  ASSERT_EQ(inner->audits.size(), 1u);
  EXPECT_EQ(inner->audits[0], audit);
}

TEST(RecordReadinessAudit, DroppedWhereNobodyWantsIt) {
  const ReadinessAudit audit{.Result = "allowed", .Recovered = true};
  // Absent sinks.
  RecordReadinessAudit(nullptr, audit);
  // The pointer's type at construction offers the audit interface, but there is no object behind
  // it to receive the audit.
  RecordReadinessAudit(std::shared_ptr<Sink>(static_cast<AuditingSink*>(nullptr), [](Sink*) {}),
                       audit);
  // A sink without the audit interface, directly and through the wrapper.
  auto plain = std::make_shared<RecordingSink>();
  RecordReadinessAudit(plain, audit);
  // The wrapper itself implements ReadinessAuditSink, so the free function's cast succeeds here
  // and it is the wrapper's own cast on the plain sink that drops the audit.
  RecordReadinessAudit(Sync(plain), audit);
  EXPECT_TRUE(plain->events.empty());
  // An implementing sink, directly.
  auto auditing = std::make_shared<AuditingSink>();
  RecordReadinessAudit(auditing, audit);
  EXPECT_EQ(auditing->audits, std::vector<ReadinessAudit>{audit});
}

// Counts calls that run at the same time inside it.
class OverlapDetector final : public Sink, public ReadinessAuditSink {
 public:
  void Emit(Event e) override {
    Enter();
    order_.push_back(e.Text);
    Work();
    Leave();
  }
  void RecordReadinessAudit(const ReadinessAudit&) override {
    Enter();
    Work();
    ++audits_;
    Leave();
  }

  int overlaps() const { return overlaps_.load(); }
  const std::vector<std::string>& order() const { return order_; }
  int audits() const { return audits_; }

 private:
  void Enter() {
    // fetch_add returns the value before the addition, so anything but 0 means another call is
    // already inside.
    if (in_flight_.fetch_add(1) != 0) overlaps_.fetch_add(1);
  }
  void Leave() { in_flight_.fetch_sub(1); }
  // Enough work to give another caller a chance to come in.
  void Work() {
    // Yields at i = 0, 50, 100 and 150, four times in each call.
    for (int i = 0; i < 200; ++i) {
      sum_ += i;
      if (i % 50 == 0) std::this_thread::yield();
    }
  }

  std::atomic<int> in_flight_{0};
  std::atomic<int> overlaps_{0};
  // Unsynchronised on purpose: only the wrapper's lock protects them (ThreadSanitizer checks).
  std::vector<std::string> order_;
  int audits_ = 0;
  long sum_ = 0;
};

TEST(Sync, ConcurrentEmittersNeverOverlapInsideTheInnerSink) {
  auto inner = std::make_shared<OverlapDetector>();
  auto s = Sync(inner);
  constexpr int kPerThread = 2000;
  // Holds both threads at the start until both have been created, so that their emits compete.
  std::atomic<bool> go{false};
  auto emitter = [&](char tag) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      s->Emit(Event{.Kind = Kind::Text, .Text = std::string(1, tag) + std::to_string(i)});
      // True for i = 0, 100, ..., 1900, which makes 20 audits per thread and 40 in all.
      if (i % 100 == 0) RecordReadinessAudit(s, ReadinessAudit{.Result = "allowed"});
    }
  };
  std::thread a(emitter, 'a');
  std::thread b(emitter, 'b');
  go.store(true);
  a.join();
  b.join();

  EXPECT_EQ(inner->overlaps(), 0);
  ASSERT_EQ(inner->order().size(), 2u * kPerThread);
  EXPECT_EQ(inner->audits(), 2 * kPerThread / 100);
  // Each emitter's events arrive in the order it emitted them.
  int next_a = 0, next_b = 0;
  // The two sequences may interleave freely. Within one tag the numbers must run 0, 1, 2 and so on
  // without a gap, so "a0", "b0", "a1" passes and "a1", "a0" does not.
  for (const auto& text : inner->order()) {
    int& next = text[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(text.substr(1), std::to_string(next));
    ++next;
  }
}

TEST(Sync, LockIsReleasedWhenTheInnerSinkThrows) {
  int calls = 0;
  auto inner = std::make_shared<FuncSink>([&](Event e) {
    // Counted before the throw, so the failed call is included in the final count of 2.
    ++calls;
    if (e.Text == "boom") throw std::runtime_error("sink failed");
  });
  auto s = Sync(inner);
  EXPECT_THROW(s->Emit(Event{.Kind = Kind::Text, .Text = "boom"}), std::runtime_error);
  // Another thread can still get in; a held lock would leave it waiting.
  auto next = std::async(std::launch::async, [&] { s->Emit(Event{.Kind = Kind::Text}); });
  // The wait is bounded so that a lock still held shows up as a failed assertion here.
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  next.get();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestovan::event
