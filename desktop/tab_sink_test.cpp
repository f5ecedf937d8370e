/*
 * Exercises the path of an event from a tab's sink to the page, from the inside out: the emit
 * queue alone, then the wire form and status mapping as plain functions, then a sink with no App,
 * then the sink of a tab in a started App. Delivery runs on a drain task, so a test first waits
 * for a number of events and then compares what arrived; where nothing further may come, it sleeps
 * briefly before checking the exact count. States that depend on timing are pinned by holding one
 * delivery inside the emit function while the test thread queues, clears or samples.
 */
#include "desktop/tab_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/fake_shell_test.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;
using ::testing::ElementsAre;
using testing::FakeShell;

// An emit function that records the index carried by each event (payload[0]), checks that calls
// never overlap, and can hold one chosen delivery until released.
class recordingEmit {
 public:
  // The returned function keeps a raw pointer to this recorder, so the recorder must outlive the
  // emitter. The tests declare it first: the emitter is then destroyed first, and its destructor
  // waits for the drain task.
  runtimeEventEmitFunc fn() {
    return [this](const ShellContext&, const std::string&, const base::Json& payload) {
      // Counted before mu_ is taken, so a second call is noticed even if it would then block on
      // the lock behind a held delivery.
      if (inside_.fetch_add(1) != 0) overlapped_ = true;
      int index = payload.at(0).get<int>();
      std::unique_lock lock(mu_);
      // The wait gives mu_ up, so the test thread can still call release() or got() meanwhile. The
      // held index is recorded after the release, so until then it does not count towards
      // waitFor().
      if (index == holdAt_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      got_.push_back(index);
      inside_.fetch_sub(1);
      cv_.notify_all();
    };
  }
  // Has to be called before the chosen event is queued, or the delivery may already have passed
  // the check.
  void holdAt(int index) {
    std::lock_guard lock(mu_);
    holdAt_ = index;
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  // released_ stays set, so a recorder can hold one delivery in its lifetime; a later holdAt()
  // would no longer stop anything.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True means that n deliveries were recorded, not that the drain task has ended: it still has to
  // find the queue empty. Tests that read the emitter's counters afterwards call waitIdle() as
  // well.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<int> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> got_;
  // -1 matches none of the indexes the tests send, so by default nothing is held.
  int holdAt_ = -1;
  bool held_ = false;
  bool released_ = false;
  std::atomic<int> inside_{0};
  // Once set it stays set, so one overlap anywhere in a burst is still visible at the end. Atomic
  // because overlapped() reads it without mu_.
  std::atomic<bool> overlapped_{false};
};

// The range is half open: iota(0, 3) gives 0, 1, 2, and from >= to gives an empty vector.
std::vector<int> iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Waits (for real, bounded) until the emitter has no drain task.
bool waitIdle(const asyncRuntimeEmitter& q) {
  // 10000 sleeps of at least 1 ms bound the wait at roughly ten seconds or somewhat more, in line
  // with the 10 s limits of the recorder.
  for (int i = 0; i < 10000; ++i) {
    if (!q.statsSnapshot().running) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// ---- the ordered emit queue ----

TEST(AsyncRuntimeEmitter, DeliversABurstInOrderOneAtATimeAndEndsItsTask) {
  recordingEmit rec;
  asyncRuntimeEmitter q(rec.fn());
  auto shell = std::make_shared<FakeShell>();
  for (int i = 0; i < 200; ++i) q.Emit(shell, "e", base::Json::array({i}));
  ASSERT_TRUE(rec.waitFor(200));
  EXPECT_EQ(rec.got(), iota(0, 200));
  EXPECT_FALSE(rec.overlapped());
  // The last delivery is recorded while the drain task still runs; length, head and running settle
  // once it has made its final pass.
  ASSERT_TRUE(waitIdle(q));
  auto st = q.statsSnapshot();
  EXPECT_EQ(st.length, 0u);
  EXPECT_EQ(st.head, 0u);
  // The burst may have taken more than one drain task, if one found the queue empty between two
  // Emit calls. The count is therefore compared with this value and not with 1.
  uint64_t drains = st.drainsStarted;

  // A later event starts a new drain task.
  q.Emit(shell, "e", base::Json::array({200}));
  ASSERT_TRUE(rec.waitFor(201));
  EXPECT_EQ(q.statsSnapshot().drainsStarted, drains + 1);
}

TEST(AsyncRuntimeEmitter, ConcurrentEmittersKeepEachOnesOrder) {
  recordingEmit rec;
  asyncRuntimeEmitter q(rec.fn());
  auto shell = std::make_shared<FakeShell>();
  {
    // The jthreads join at the end of this scope, so all 400 events are queued before the wait
    // begins.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        // The value carries producer and position: 2037 is event 37 of producer 2, taken apart
        // below with / 1000 and % 1000.
        for (int i = 0; i < 100; ++i) q.Emit(shell, "e", base::Json::array({p * 1000 + i}));
      });
    }
  }
  ASSERT_TRUE(rec.waitFor(400));
  EXPECT_FALSE(rec.overlapped());
  // Starting at -1 lets position 0 pass the strict comparison. Producers may interleave freely;
  // what must hold is that each one's positions rise and end at 99.
  std::vector<int> last(4, -1);
  for (int v : rec.got()) {
    EXPECT_GT(v % 1000, last[v / 1000]) << v;
    last[v / 1000] = v % 1000;
  }
  EXPECT_EQ(last, std::vector<int>(4, 99));
}

TEST(AsyncRuntimeEmitter, WithoutAContextNothingIsQueued) {
  recordingEmit rec;
  asyncRuntimeEmitter q(rec.fn());
  q.Emit(nullptr, "e", base::Json::array({1}));
  // No wait is needed: the event is refused inside Emit itself, and drainsStarted at 0 shows that
  // no task was started for it.
  auto st = q.statsSnapshot();
  EXPECT_EQ(st.length, 0u);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.drainsStarted, 0u);
}

TEST(AsyncRuntimeEmitter, CompactionDropsTheDeliveredHeadAndKeepsTheOrder) {
  // 200 queued behind a held first delivery; taking the 100th makes the delivered half go
  // (head 100 > 64, length 200), so while the 121st is delivered the queue is the tail from 100
  // with 21 of it taken.
  recordingEmit first;
  // With delivery 0 held, the one drain task stands still while the other 199 events pile up,
  // which makes the queue length at the compaction predictable.
  first.holdAt(0);
  // The emit function needs the emitter it is being passed to, so it reads the address through
  // this pointer. It is set before the first Emit, and hence before a drain task can load it.
  std::atomic<asyncRuntimeEmitter*> self{nullptr};
  asyncRuntimeEmitter::stats seen;
  std::atomic<bool> sampled{false};
  auto inner = first.fn();
  asyncRuntimeEmitter q([&](const ShellContext& c, const std::string& n, const base::Json& p) {
    if (p.at(0).get<int>() == 120) {
      // Runs on the drain task in the middle of a delivery. Taking the snapshot here works because
      // the emitter does not hold its lock while it calls the emit function; otherwise this would
      // deadlock.
      seen = self.load()->statsSnapshot();
      sampled = true;
    }
    inner(c, n, p);
  });
  self = &q;
  auto shell = std::make_shared<FakeShell>();
  q.Emit(shell, "e", base::Json::array({0}));
  ASSERT_TRUE(first.waitHeld());
  for (int i = 1; i < 200; ++i) q.Emit(shell, "e", base::Json::array({i}));
  // Event 0 has been taken but its slot still counts, so the length is 200 and not 199.
  EXPECT_EQ(q.statsSnapshot().length, 200u);
  first.release();
  ASSERT_TRUE(first.waitFor(200));
  ASSERT_TRUE(sampled.load());
  EXPECT_EQ(seen.length, 100u);
  // Events 100 to 120 make 21 slots: head has already moved past the event being delivered when
  // the emit function runs.
  EXPECT_EQ(seen.head, 21u);
  EXPECT_EQ(first.got(), iota(0, 200));
}

TEST(AsyncRuntimeEmitter, ClearMidBurstDropsTheRestAndKeepsTheTask) {
  recordingEmit rec;
  // Holding event 0 guarantees that events 1 to 49 are still undelivered when Clear() runs.
  rec.holdAt(0);
  asyncRuntimeEmitter q(rec.fn());
  auto shell = std::make_shared<FakeShell>();
  for (int i = 0; i < 50; ++i) q.Emit(shell, "e", base::Json::array({i}));
  ASSERT_TRUE(rec.waitHeld());
  q.Clear();
  // The slot of the held event goes too, yet its delivery is not called back: 0 still appears in
  // the result below.
  EXPECT_EQ(q.statsSnapshot().length, 0u);
  EXPECT_TRUE(q.statsSnapshot().running);
  // Queued after the clear: taken by the task that is still running.
  q.Emit(shell, "e", base::Json::array({99}));
  rec.release();
  ASSERT_TRUE(rec.waitFor(2));
  ASSERT_TRUE(waitIdle(q));
  EXPECT_EQ(rec.got(), (std::vector<int>{0, 99}));
  // A count of 1 proves that event 99 was taken by the original task and that Clear() did not lead
  // to a second one running beside it.
  EXPECT_EQ(q.statsSnapshot().drainsStarted, 1u);
}

TEST(AsyncRuntimeEmitter, TheDefaultDeliversToTheShellWithACopyOfThePayload) {
  asyncRuntimeEmitter q;
  auto shell = std::make_shared<FakeShell>();
  base::Json payload = base::Json::array({"a", 2});
  q.Emit(shell, "x:y", payload);
  // Changing the caller's value after Emit would show up in the delivered event if the queue
  // shared it.
  payload.push_back("changed");
  ASSERT_TRUE(shell->WaitForEvents(1));
  auto events = shell->Events();
  EXPECT_EQ(events[0].first, "x:y");
  EXPECT_EQ(events[0].second, base::Json::array({"a", 2}));
}

// ---- the wire form and activity statuses ----

TEST(TabSinkWire, TabFieldsFollowTheWireEventAndCostNeverAppears) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = "hi";
  e.SessionHit = 12;
  e.SessionMiss = 3;
  base::Json j = ToJson(toWireTab("tab_1", e, "epoch_1"));
  // The expected keys start from the wire form itself, so a new wire member needs no change here.
  // The vector comparison checks the order of the members as well as their names.
  std::vector<std::string> keys;
  base::Json wire = eventwire::ToJson(eventwire::ToWire(e));
  for (const auto& [k, v] : wire.items()) keys.push_back(k);
  for (const char* k : {"tabId", "runtimeEpoch", "sessionHitTokens", "sessionMissTokens"}) {
    keys.push_back(k);
  }
  std::vector<std::string> got;
  for (const auto& [k, v] : j.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(j["sessionHitTokens"], 12);

  // Zero counts and the defaulted epoch must leave their members out altogether, not write 0 or
  // "".
  e.SessionHit = e.SessionMiss = 0;
  j = ToJson(toWireTab("tab_1", e));
  EXPECT_EQ(j["tabId"], "tab_1");
  for (const char* k : {"runtimeEpoch", "sessionHitTokens", "sessionMissTokens", "sessionCost",
                        "sessionCurrency", "sessionCostUsd"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  // The record's cost fields, when another sender fills them, come last.
  wireEventTab w = toWireTab("tab_1", e);
  w.SessionCost = 0.5;
  w.SessionCurrency = "USD";
  w.SessionCostUsd = 0.5;
  j = ToJson(w);
  EXPECT_EQ(std::prev(j.end()).key(), "sessionCostUsd");
  EXPECT_EQ(j["sessionCurrency"], "USD");
}

TEST(TabSinkStatus, StatusByEventKind) {
  using K = event::Kind;
  // status "" with implied true clears the tab's status, while implied false leaves it as it is;
  // the table needs both columns to tell these apart.
  struct row {
    K kind;
    std::string outcome;
    bool err;
    std::string text;
    std::string status;
    bool implied;
  };
  // The less obvious rows: a paused outcome wins over an error on the same "turn_done"; a notice
  // is matched after trimming the surrounding whitespace; and near misses such as "backgrounds
  // job" or a missing space after the colon imply nothing.
  const std::vector<row> rows = {
      {K::TurnStarted, "", false, "", "thinking", true},
      {K::Reasoning, "", false, "", "thinking", true},
      {K::ToolDispatch, "", false, "", "thinking", true},
      {K::ToolResult, "", false, "", "thinking", true},
      {K::CompactionStarted, "", false, "", "thinking", true},
      {K::CompactionDone, "", false, "", "thinking", true},
      {K::ToolProgress, "", false, "", "thinking", true},
      {K::Retrying, "", false, "", "thinking", true},
      {K::Text, "", false, "", "streaming", true},
      {K::Message, "", false, "", "streaming", true},
      {K::ApprovalRequest, "", false, "", "waiting_confirmation", true},
      {K::AskRequest, "", false, "", "waiting_confirmation", true},
      {K::TurnDone, "recovery_paused", true, "", "paused", true},
      {K::TurnDone, "final_readiness", false, "", "paused", true},
      {K::TurnDone, "", true, "", "error", true},
      {K::TurnDone, "", false, "", "", true},
      {K::Notice, "", false, "  background job 3 finished: ok \n", "", true},
      {K::Notice, "", false, "background job started: x", "", true},
      {K::Notice, "", false, "background job failed: x", "", true},
      {K::Notice, "", false, "background job killed: x", "", true},
      {K::Notice, "", false, "backgrounds job finished: x", "", false},
      {K::Notice, "", false, "background job finished:x", "", false},
      {K::Notice, "", false, "saved", "", false},
      {K::Usage, "", false, "", "", false},
      {K::Phase, "", false, "", "", false},
      {K::MCPSurfaceReady, "", false, "", "", false},
      {K::Steer, "", false, "", "", false},
      {K::GuardianAssessment, "", false, "", "", false},
      {static_cast<K>(99), "", false, "", "", false},
  };
  for (const auto& r : rows) {
    event::Event e;
    e.Kind = r.kind;
    e.Outcome = r.outcome;
    e.Text = r.text;
    if (r.err) e.Err = base::Errorf("boom");
    auto got = topicActivityStatusFromEvent(e);
    EXPECT_EQ(got.implied, r.implied) << static_cast<int>(r.kind) << " " << r.text;
    EXPECT_EQ(got.status, r.status) << static_cast<int>(r.kind) << " " << r.outcome;
  }
  // The same words in a Text event are model output and not a job notice, so the kind has to be
  // checked along with the text.
  event::Event text;
  text.Kind = event::Kind::Text;
  text.Text = "background job finished: x";
  EXPECT_FALSE(isBackgroundJobLifecycleNotice(text));
}

// ---- the tab sink without an App ----

// A bot sink recording the kinds it got and how often it was closed.
class botSink final : public event::Sink, public closeableEventSink {
 public:
  void Emit(event::Event e) override {
    std::lock_guard lock(mu_);
    kinds_.push_back(e.Kind);
  }
  // Counts instead of setting a flag, so that closing the same sink twice would be noticed.
  void Close() override { closed_.fetch_add(1); }
  int closed() const { return closed_.load(); }
  std::vector<event::Kind> kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  std::mutex mu_;
  std::vector<event::Kind> kinds_;
  std::atomic<int> closed_{0};
};

event::Event ev(event::Kind k, std::string text = {}) {
  event::Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

TEST(TabSink, EventsReachThePageInOrderTaggedWithTheTab) {
  auto shell = std::make_shared<FakeShell>();
  tabEventSink sink("tab_1", nullptr, shell);
  sink.Emit(ev(event::Kind::Notice, "before the epoch"));
  sink.setRuntimeEpoch("epoch_3");
  sink.Emit(ev(event::Kind::TurnStarted));
  EXPECT_TRUE(sink.turnInFlightSnapshot());
  // The "turn_started" event alone has marked the turn, without a prior tryBeginTurn(), so a
  // second turn is refused until "turn_done".
  EXPECT_FALSE(sink.tryBeginTurn());
  for (int i = 0; i < 200; ++i) sink.Emit(ev(event::Kind::Text, std::to_string(i)));
  sink.Emit(ev(event::Kind::TurnDone));
  EXPECT_FALSE(sink.turnInFlightSnapshot());
  EXPECT_TRUE(sink.tryBeginTurn());
  sink.cancelTurnStart();
  EXPECT_FALSE(sink.turnInFlightSnapshot());

  // 203 is one notice, one "turn_started", 200 texts and one "turn_done".
  ASSERT_TRUE(shell->WaitForEvents(203));
  auto events = shell->Events();
  ASSERT_EQ(events.size(), 203u);
  // The epoch is stamped when the event is emitted, so the first event has none even if it was
  // delivered after setRuntimeEpoch().
  EXPECT_FALSE(events[0].second[0].contains("runtimeEpoch"));
  for (int i = 0; i < 200; ++i) {
    // The notice and "turn_started" take places 0 and 1, so text i sits at 2 + i.
    const auto& [name, payload] = events[2 + i];
    EXPECT_EQ(name, "agent:event");
    ASSERT_EQ(payload.size(), 1u);
    EXPECT_EQ(payload[0]["text"], std::to_string(i));
    EXPECT_EQ(payload[0]["tabId"], "tab_1");
    EXPECT_EQ(payload[0]["runtimeEpoch"], "epoch_3");
  }
  EXPECT_EQ(events.back().second[0]["kind"], "turn_done");
}

TEST(TabSink, WithoutAContextEventsAreDroppedNotDeferred) {
  auto shell = std::make_shared<FakeShell>();
  tabEventSink sink("tab_1", nullptr, nullptr);
  sink.Emit(ev(event::Kind::Notice, "lost"));
  sink.setContext(shell);
  sink.Emit(ev(event::Kind::Notice, "seen"));
  // The event must have arrived before clearContext(), which would otherwise discard it from the
  // queue.
  ASSERT_TRUE(shell->WaitForEvents(1));
  sink.clearContext();
  sink.Emit(ev(event::Kind::Notice, "lost too"));
  sink.emitRuntimeEvent("runtime:rebuilt", base::Json::array({"tab_1", "e"}));
  sink.setContext(shell);
  sink.Emit(ev(event::Kind::Notice, "seen again"));
  ASSERT_TRUE(shell->WaitForEvents(2));
  // Gives an event that was deferred by mistake time to arrive before the exact count is checked.
  std::this_thread::sleep_for(20ms);
  auto events = shell->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second[0]["text"], "seen");
  EXPECT_EQ(events[1].second[0]["text"], "seen again");
}

TEST(TabSink, BotSinkAttachReplaceAndDetach) {
  tabEventSink sink("tab_1", nullptr, nullptr);
  auto a = std::make_shared<botSink>();
  auto b = std::make_shared<botSink>();
  uint64_t g1 = sink.SetBotSink(a);
  // Attaching the same sink again still yields a newer generation, so whoever holds g1 can no
  // longer detach it.
  uint64_t g2 = sink.SetBotSink(a);
  EXPECT_GT(g2, g1);
  EXPECT_EQ(a->closed(), 0);  // the same sink again is not closed
  uint64_t g3 = sink.SetBotSink(b);
  EXPECT_EQ(a->closed(), 1);  // replaced
  sink.clearBotSink(g2);      // outdated: b stays
  EXPECT_EQ(sink.botSinkSnapshot().first, b);
  EXPECT_EQ(b->closed(), 0);

  // Forwarded, even without a context or an App; detached (and closed) after "turn_done".
  sink.Emit(ev(event::Kind::Text, "x"));
  sink.Emit(ev(event::Kind::TurnDone));
  EXPECT_THAT(b->kinds(), ElementsAre(event::Kind::Text, event::Kind::TurnDone));
  EXPECT_EQ(b->closed(), 1);
  auto [none, g4] = sink.botSinkSnapshot();
  EXPECT_EQ(none, nullptr);
  // Detaching advances the generation too, so a late clearBotSink(g3) could not hit a later
  // attachment.
  EXPECT_GT(g4, g3);
  sink.clearBotSink(g4);  // nothing attached: nothing to close
  EXPECT_EQ(b->closed(), 1);
  sink.Emit(ev(event::Kind::Text, "after"));
  EXPECT_EQ(b->kinds().size(), 2u);

  // A plain sink (not closeable) is detached by its own generation.
  auto plain = std::make_shared<event::FuncSink>();
  uint64_t g5 = sink.SetBotSink(plain);
  sink.clearBotSink(g5);
  EXPECT_EQ(sink.botSinkSnapshot().first, nullptr);
}

// A bot sink that attaches another one while it forwards "turn_done": the newer attachment
// survives the end of the turn.
TEST(TabSink, AnAttachmentMadeDuringTurnDoneSurvivesIt) {
  tabEventSink sink("tab_1", nullptr, nullptr);
  auto next = std::make_shared<botSink>();
  // Calls back into the tab sink during Emit, which works because the sink's lock is not held
  // while it forwards. The detachment at the end of the turn has to use the generation it
  // forwarded under; SetBotSink has made that one outdated here.
  auto first = std::make_shared<event::FuncSink>([&](event::Event e) {
    if (e.Kind == event::Kind::TurnDone) sink.SetBotSink(next);
  });
  sink.SetBotSink(first);
  sink.Emit(ev(event::Kind::TurnDone));
  EXPECT_EQ(sink.botSinkSnapshot().first, next);
  EXPECT_EQ(next->closed(), 0);
}

// ---- the tab sink bound to an App ----

class BoundSinkTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_->startup(shell_);
    // The tabs are restored asynchronously, so app_->tabs may be read only after this signal.
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    {
      std::shared_lock lock(app_->mu);
      ASSERT_EQ(app_->tabs.size(), 1u);
      tab_ = app_->tabs.begin()->second;
    }
    // The restored tab's build ends with its "agent:ready"; the tests start after it.
    ASSERT_TRUE(shell_->WaitForEvents(1));
    shell_->ClearEvents();
  }
  void TearDown() override {
    // Lets go of the tab before the App is torn down, because the tab's sink holds a plain pointer
    // to the App, which has to outlive it.
    tab_.reset();
    AppTest::TearDown();
  }
  std::string status() {
    std::shared_lock lock(app_->mu);
    return tab_->ActivityStatus;
  }
  size_t countOn(const FakeShell& shell, std::string_view name) {
    size_t n = 0;
    for (const auto& [event, payload] : shell.Events()) n += event == name;
    return n;
  }

  std::shared_ptr<WorkspaceTab> tab_;
};

TEST_F(BoundSinkTest, StatusesAreStoredOnTheTabAndAnnounced) {
  auto& sink = *tab_->sink;
  sink.Emit(ev(event::Kind::TurnStarted));
  EXPECT_EQ(status(), "thinking");
  sink.Emit(ev(event::Kind::Reasoning));  // no change: no announcement
  sink.Emit(ev(event::Kind::Text, "a"));
  EXPECT_EQ(status(), "streaming");
  sink.Emit(ev(event::Kind::Usage));  // implies nothing
  EXPECT_EQ(status(), "streaming");
  event::Event done = ev(event::Kind::TurnDone);
  done.Err = base::Errorf("provider down");
  sink.Emit(done);
  EXPECT_EQ(status(), "error");
  EXPECT_FALSE(sink.turnInFlightSnapshot());
  // A "turn_done" without an error implies the empty status, which clears the "error" left by the
  // previous turn.
  sink.Emit(ev(event::Kind::TurnDone));
  EXPECT_EQ(status(), "");
  // Already idle: a job notice announces all the same; a look-alike does not.
  sink.Emit(ev(event::Kind::Notice, " background job 2 finished: ok"));
  sink.Emit(ev(event::Kind::Notice, "backgrounded job 2 finished: ok"));
  EXPECT_EQ(status(), "");

  // agent:event x8 on the tab's queue; project-tree:changed x5 on the App's, and once more after
  // each of the two autosaves the turn_done events started.
  ASSERT_TRUE(shell_->WaitForEvents(15));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(countOn(*shell_, "agent:event"), 8u);
  EXPECT_EQ(countOn(*shell_, "project-tree:changed"), 7u);

  // A project-tree hook replaces the event.
  int hooked = 0;
  // The counter is a plain int read right after Emit, which relies on the hook being called on the
  // emitting thread before Emit returns.
  app_->projectTreeChangedHook = [&] { ++hooked; };
  sink.Emit(ev(event::Kind::ApprovalRequest));
  EXPECT_EQ(status(), "waiting_confirmation");
  EXPECT_EQ(hooked, 1);
}

TEST_F(BoundSinkTest, ActivityStatusesOfUnknownTabsAndValues) {
  // True means that a tab was found and its status changed: an unknown id gives false, and so does
  // setting "background_job" a second time.
  EXPECT_FALSE(app_->setTabActivityStatus("tab_missing", "thinking"));
  EXPECT_TRUE(app_->setTabActivityStatus(tab_->ID, "background_job"));
  EXPECT_FALSE(app_->setTabActivityStatus(tab_->ID, "background_job"));
  // An unknown status is stored as "". The call still returns true because that replaces
  // "background_job".
  EXPECT_TRUE(app_->setTabActivityStatus(tab_->ID, "dancing"));
  EXPECT_EQ(status(), "");
  // A detached runtime is found by its own id.
  auto detached = std::make_shared<WorkspaceTab>("detached_0123456789abcdef");
  {
    std::unique_lock lock(app_->mu);
    // The map key is unrelated to the tab's id, so the lookups below can succeed only by comparing
    // the ids of the detached tabs.
    app_->detachedSessions["key"] = detached;
  }
  EXPECT_TRUE(app_->setTabActivityStatus(detached->ID, "paused"));
  tabEventSink other(detached->ID, app_.get(), nullptr);
  EXPECT_EQ(other.eventTabAndController().first, detached);
  tabEventSink gone("tab_gone", app_.get(), nullptr);
  EXPECT_EQ(gone.eventTabAndController().first, nullptr);
  EXPECT_EQ(gone.telemetryTab().second, "");
}

TEST_F(BoundSinkTest, ReadyCarriesTheTrimmedIdOrNothing) {
  app_->emitReady(shell_, {"  tab_7 \t"});
  app_->emitReady(shell_, {"   "});
  app_->emitReady(shell_);
  app_->emitReady(nullptr, {"tab_8"});
  ASSERT_TRUE(shell_->WaitForEvents(3));
  std::this_thread::sleep_for(20ms);
  auto events = shell_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(std::string("agent:ready"), base::Json::array({"tab_7"})));
  // A blank id yields an empty argument list, the same as no id, and not a list holding "".
  EXPECT_EQ(events[1], std::make_pair(std::string("agent:ready"), base::Json::array()));
  EXPECT_EQ(events[2], std::make_pair(std::string("agent:ready"), base::Json::array()));

  int hooked = 0;
  {
    std::unique_lock lock(app_->mu);
    app_->readyHook = [&] { ++hooked; };
  }
  app_->emitReady(shell_, {"tab_7"});
  EXPECT_EQ(hooked, 1);
}

// A rebuild notice carries a fresh epoch, which the tab's sink stamps on what follows.
TEST_F(BoundSinkTest, RebuiltWithANewEpochStampsTheEventsAfterIt) {
  // A shell of its own separates the tab's queue from the App's, whose events go to shell_.
  auto tabShell = std::make_shared<FakeShell>();
  tab_->sink->setContext(tabShell);
  const std::string before = tab_->sink->runtimeEpochSnapshot();
  app_->notifyTabRuntimeRebuilt(tab_);
  tab_->sink->Emit(ev(event::Kind::Notice, "after"));
  ASSERT_TRUE(tabShell->WaitForEvents(2));
  auto events = tabShell->Events();
  ASSERT_EQ(events[0].first, "runtime:rebuilt");
  const std::string epoch = events[0].second[1].get<std::string>();
  EXPECT_TRUE(epoch.starts_with("epoch_")) << epoch;
  EXPECT_NE(epoch, before);
  EXPECT_EQ(events[1].second[0]["runtimeEpoch"], epoch);
  // Held to the end of the test, since both sessionRuntimeViewLocked() calls expect the App's mu
  // to be taken already.
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->sessionRuntimeViewLocked(tab_).Phase, "ready");
  EXPECT_EQ(app_->sessionRuntimeViewLocked(tab_).Epoch, epoch);
}

TEST_F(BoundSinkTest, RebuiltGoesOnTheTabsQueueWhenItHasAContextElseTheApps) {
  auto tabShell = std::make_shared<FakeShell>();
  tab_->sink->setContext(tabShell);
  tab_->sink->Emit(ev(event::Kind::Notice, "one"));
  app_->notifyTabRuntimeRebuiltAtEpoch(tab_, "epoch_2");
  tab_->sink->Emit(ev(event::Kind::Notice, "two"));
  ASSERT_TRUE(tabShell->WaitForEvents(3));
  auto events = tabShell->Events();
  // The rebuild notice lies between "one" and "two" because all three went through the same queue;
  // on the App's queue its place would not be determined.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].first, "runtime:rebuilt");
  EXPECT_EQ(events[1].second, base::Json::array({tab_->ID, "epoch_2"}));
  EXPECT_EQ(events[2].second[0]["text"], "two");

  tab_->sink->clearContext();
  app_->notifyTabRuntimeRebuiltAtEpoch(tab_, "epoch_3");
  // A null tab announces nothing, so the count below stays at one.
  app_->notifyTabRuntimeRebuiltAtEpoch(nullptr, "epoch_4");
  ASSERT_TRUE(shell_->WaitForEvents(1));
  std::this_thread::sleep_for(20ms);
  events = shell_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, base::Json::array({tab_->ID, "epoch_3"}));
  EXPECT_EQ(tabShell->Events().size(), 3u);
}

// A bot sink whose end waits (a forwarder still sending what the turn left) is let go off the
// turn's emitting task: Emit of the turn's end returns while the sink is still alive.
TEST_F(BoundSinkTest, ABotSinkIsLetGoOffTheEmittingTask) {
  // Its destructor stands for the slow end of a forwarder. The pointers refer to locals of the
  // test, so the test has to wait for the destructor before it returns.
  struct slowSink final : event::Sink {
    std::mutex* mu;
    std::condition_variable* cv;
    bool* release;
    std::thread::id* endedOn;
    void Emit(event::Event) override {}
    ~slowSink() override {
      std::unique_lock lock(*mu);
      // Bounded, so that a release on the emitting task fails the test instead of hanging it.
      cv->wait_for(lock, std::chrono::seconds(5), [&] { return *release; });
      *endedOn = std::this_thread::get_id();
    }
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread::id endedOn;
  auto sink = std::make_shared<slowSink>();
  sink->mu = &mu;
  sink->cv = &cv;
  sink->release = &release;
  sink->endedOn = &endedOn;
  // Moved in, so that the attachment holds the last reference and detaching the sink is what ends
  // it.
  tab_->sink->SetBotSink(std::move(sink));
  tab_->sink->Emit(ev(event::Kind::TurnDone, ""));  // returns: the sink ends elsewhere
  EXPECT_FALSE(tab_->sink->botSinkSnapshot().first);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    // A default-constructed id stands for no thread, so a different value shows that the
    // destructor has got past its wait.
    return endedOn != std::thread::id();
  }));
  std::lock_guard lock(mu);
  EXPECT_NE(endedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace kestovan::desktop
