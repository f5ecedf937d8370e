// The subagent scheduler: limits, a table of (state, request) -> granted / queued / refused with
// its reason, the queue's order and fairness, parent reservations, cancellation (also racing a
// grant), releases that act once, and the absent scheduler.
#include "agent/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace kestovan::agent {
namespace {

WritePathSet schedClaim(std::vector<std::string> paths, std::string root = "/ws") {
  return WritePathSet{
      .Paths = std::move(paths), .WholeWorkspace = false, .WorkspaceRoot = std::move(root)};
}

WritePathSet schedWholeWorkspace(std::string root = "/ws") {
  return WritePathSet{.Paths = {}, .WholeWorkspace = true, .WorkspaceRoot = std::move(root)};
}

AcquireRequest schedReader(std::string label = "reader") {
  return AcquireRequest{.Writer = false, .WritePaths = {}, .Nested = false, .Label = label};
}

AcquireRequest schedWriter(WritePathSet claim, std::string label = "writer") {
  return AcquireRequest{
      .Writer = true, .WritePaths = std::move(claim), .Nested = false, .Label = label};
}

// Waits (bounded) until cond holds; the scheduler gives no event to wait on from outside.
bool schedEventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

ReleaseFunc schedMustAcquire(const std::shared_ptr<SubagentScheduler>& s,
                             const AcquireRequest& req) {
  auto r = Acquire(s, base::Background(), req);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : ReleaseFunc([] {});
}

// One Acquire on its own thread, waiting in the queue.
class schedQueuedRequest {
 public:
  schedQueuedRequest(std::shared_ptr<SubagentScheduler> s, AcquireRequest req,
                     base::Context ctx = base::Background())
      : thread_([this, s = std::move(s), req = std::move(req), ctx] {
          auto r = s->Acquire(ctx, req);
          std::lock_guard lock(mu_);
          result_ = std::move(r);
        }) {}

  bool Finished() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // Waits for the answer.
  base::Result<ReleaseFunc> Result() {
    thread_.join();
    return *result_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Result<ReleaseFunc>> result_;
  std::jthread thread_;
};

TEST(SubagentSchedulerTest, Limits) {
  struct Case {
    int64_t total, writers;
    SchedulerLimits want;
  };
  // The settings as runtime assembly passes them: 0 or less is the default, at most 32, writers
  // at most the total.
  for (const Case& c : {Case{0, 0, {6, 3}}, Case{-4, -1, {6, 3}}, Case{100, 100, {32, 32}},
                        Case{4, 10, {4, 4}}, Case{2, 0, {2, 2}}, Case{8, 5, {8, 5}}}) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.writers);
    EXPECT_EQ(NewSubagentSchedulerForSettings(c.total, c.writers)->Limits(), c.want);
  }
  EXPECT_EQ(NewSubagentScheduler(40, 0)->Limits(), (SchedulerLimits{40, 3}));
  EXPECT_EQ(Limits(nullptr), (SchedulerLimits{6, 3}));
}

// Each case builds the state, then asks twice: from inside a subagent (granted, or refused with
// the reason) and from the top level with an ended context (granted, or queued: the context's
// error, nothing left taken).
TEST(SubagentSchedulerTest, DecisionTable) {
  struct Held {
    bool writer;
    WritePathSet claim;
  };
  struct Case {
    const char* name;
    SchedulerLimits limits;
    std::vector<Held> running;
    std::vector<WritePathSet> parent;
    AcquireRequest req;
    std::string reason;  // "": granted
  };
  const auto six_readers = std::vector<Held>(6, Held{false, {}});
  const std::vector<Held> three_writers = {
      {true, schedClaim({"/ws/a"})}, {true, schedClaim({"/ws/b"})}, {true, {}}};
  const Case cases[] = {
      {"idle: a reader starts", {6, 3}, {}, {}, schedReader(), ""},
      {"idle: a whole-workspace writer starts",
       {6, 3},
       {},
       {},
       schedWriter(schedWholeWorkspace()),
       ""},
      {"six running: a reader waits",
       {6, 3},
       six_readers,
       {},
       schedReader(),
       "total concurrency 6/6"},
      {"six running: the total is tested before the writer tests",
       {6, 3},
       six_readers,
       {schedClaim({"/ws/a"})},
       schedWriter(schedClaim({"/ws/a"})),
       "total concurrency 6/6"},
      {"writer slots full: a reader starts", {6, 3}, three_writers, {}, schedReader(), ""},
      {"writer slots full: a writer with an empty claim waits",
       {6, 3},
       three_writers,
       {},
       schedWriter({}),
       "writer concurrency 3/3"},
      {"writer slots full: tested before the claims",
       {6, 3},
       three_writers,
       {},
       schedWriter(schedClaim({"/ws/a"})),
       "writer concurrency 3/3"},
      {"a folder and a file below it",
       {6, 3},
       {{true, schedClaim({"/ws/docs"})}},
       {},
       schedWriter(schedClaim({"/ws/docs/guide.md"})),
       "write path conflict with a running subagent"},
      {"the same folder in other letter case",
       {6, 3},
       {{true, schedClaim({"/ws/Docs"})}},
       {},
       schedWriter(schedClaim({"/ws/docs/guide.md"})),
       "write path conflict with a running subagent"},
      {"sibling folders run together",
       {6, 3},
       {{true, schedClaim({"/ws/docs"})}},
       {},
       schedWriter(schedClaim({"/ws/docsite", "/ws/src"})),
       ""},
      {"the whole workspace against a path in it",
       {6, 3},
       {{true, schedWholeWorkspace()}},
       {},
       schedWriter(schedClaim({"/ws/src"})),
       "write path conflict with a running subagent"},
      {"the whole workspace against a path of another workspace",
       {6, 3},
       {{true, schedWholeWorkspace()}},
       {},
       schedWriter(schedClaim({"/other/src"}, "/other")),
       ""},
      {"an empty claim conflicts with nothing",
       {6, 3},
       {{true, {}}},
       {},
       schedWriter(schedWholeWorkspace()),
       ""},
      {"a running reader claims nothing",
       {6, 3},
       {{false, schedClaim({"/ws/a"})}},
       {},
       schedWriter(schedClaim({"/ws/a"})),
       ""},
      {"a parent write on a file in the claimed folder",
       {6, 3},
       {},
       {schedClaim({"/ws/a.txt"})},
       schedWriter(schedClaim({"/ws"})),
       "write path conflict with a parent write in progress"},
      {"a parent write holds no slot", {1, 1}, {}, {schedWholeWorkspace()}, schedReader(), ""},
      {"a running subagent's conflict is named first",
       {6, 3},
       {{true, schedClaim({"/ws/a"})}},
       {schedClaim({"/ws/b"})},
       schedWriter(schedClaim({"/ws/b", "/ws/a"})),
       "write path conflict with a running subagent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSubagentScheduler(c.limits.MaxTotal, c.limits.MaxWriters);
    std::vector<ReleaseFunc> held;
    for (const Held& h : c.running) {
      held.push_back(schedMustAcquire(
          s,
          AcquireRequest{.Writer = h.writer, .WritePaths = h.claim, .Nested = false, .Label = ""}));
    }
    for (const WritePathSet& p : c.parent) {
      auto r = s->ReserveParentWrite(p);
      ASSERT_TRUE(r) << r.error().Message();
      held.push_back(*r);
    }
    const SchedulerUsage before = s->Usage();

    AcquireRequest nested = c.req;
    nested.Nested = true;
    auto got = s->Acquire(base::Background(), nested);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(s->Usage().ActiveTotal, before.ActiveTotal + 1);
      (*got)();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "subagent concurrency limit reached (" + c.reason +
                    "); nested subagents fail fast to avoid parent/child slot deadlock");
    }
    EXPECT_EQ(s->Usage(), before);

    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto top = s->Acquire(ctx, c.req);
    if (c.reason.empty()) {
      ASSERT_TRUE(top) << top.error().Message();
      (*top)();
    } else {
      ASSERT_FALSE(top);
      EXPECT_TRUE(base::Is(top.error(), base::Canceled)) << top.error().Message();
    }
    EXPECT_EQ(s->Usage(), before);
    for (auto& release : held) release();
    EXPECT_EQ(s->Usage(), SchedulerUsage{});
  }
}

TEST(SubagentSchedulerTest, SeventhWaitsForARelease) {
  auto s = NewSubagentScheduler(6, 3);
  std::vector<ReleaseFunc> six;
  for (int i = 0; i < 6; ++i) six.push_back(schedMustAcquire(s, schedReader()));
  schedQueuedRequest seventh(s, schedReader("seventh"));
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 1; }));
  EXPECT_FALSE(seventh.Finished());

  six[2]();
  auto r = seventh.Result();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(s->Usage(), (SchedulerUsage{6, 0, 0, 0}));
  (*r)();
  for (auto& release : six) release();
  EXPECT_EQ(s->Usage(), SchedulerUsage{});
}

// Arrival order among queued requests that fit; one that does not fit holds up no one; a new
// request takes a free slot without looking at the queue.
TEST(SubagentSchedulerTest, PumpGrantsInArrivalOrderAndSkipsWhatDoesNotFit) {
  auto s = NewSubagentScheduler(2, 1);
  ReleaseFunc writer_a = schedMustAcquire(s, schedWriter(schedClaim({"/ws/a"})));
  ReleaseFunc reader_x = schedMustAcquire(s, schedReader());

  schedQueuedRequest w1(s, schedWriter(schedClaim({"/ws/a/x"}), "w1"));
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 1; }));
  schedQueuedRequest r2(s, schedReader("r2"));
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 2; }));
  schedQueuedRequest w3(s, schedWriter(schedClaim({"/ws/b"}), "w3"));
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 3; }));

  // A free total slot: w1 still has no writer slot, r2 behind it starts, w3 finds no slot left.
  reader_x();
  auto r2_release = r2.Result();
  ASSERT_TRUE(r2_release);
  EXPECT_EQ(s->Usage(), (SchedulerUsage{2, 1, 2, 0}));

  // The writer slot frees: w1 (first in line) takes it; w3 still waits for a total slot.
  writer_a();
  auto w1_release = w1.Result();
  ASSERT_TRUE(w1_release);
  EXPECT_EQ(s->ActiveWriterClaims(), std::vector<WritePathSet>{schedClaim({"/ws/a/x"})});
  EXPECT_EQ(s->Usage(), (SchedulerUsage{2, 1, 1, 0}));

  // r2 frees a total slot, but w3 has no writer slot; a reader arriving now takes the free slot
  // without looking at the queue.
  (*r2_release)();
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 1, 1, 0}));
  ReleaseFunc late_reader = schedMustAcquire(s, schedReader("late"));
  EXPECT_EQ(s->Usage(), (SchedulerUsage{2, 1, 1, 0}));
  late_reader();
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 1, 1, 0}));
  (*w1_release)();
  auto w3_release = w3.Result();
  ASSERT_TRUE(w3_release);
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 1, 0, 0}));
  (*w3_release)();
  EXPECT_EQ(s->Usage(), SchedulerUsage{});
}

TEST(SubagentSchedulerTest, ParentReservations) {
  auto s = NewSubagentScheduler(6, 3);
  ReleaseFunc docs_writer = schedMustAcquire(s, schedWriter(schedClaim({"/ws/docs"})));

  // Against a running writer: refused, nothing recorded; the check alone records nothing either.
  const WritePathSet readme = schedClaim({"/ws/docs/README.md"});
  const std::string running_text =
      "write path is claimed by a running background subagent; wait for it to finish before "
      "writing the same path";
  auto refused = s->ReserveParentWrite(readme);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), running_text);
  EXPECT_EQ(s->TryClaimWritePaths(readme).Message(), running_text);
  EXPECT_FALSE(s->TryClaimWritePaths(schedClaim({"/ws/src"})));
  EXPECT_FALSE(s->TryClaimWritePaths({}));
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 1, 0, 0}));

  docs_writer();
  auto reserved = s->ReserveParentWrite(readme);
  ASSERT_TRUE(reserved) << reserved.error().Message();

  // Against another parent write.
  auto second = s->ReserveParentWrite(schedWholeWorkspace());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "write path is claimed by another parent write in progress");
  // An empty claim reserves nothing and conflicts with nothing.
  auto empty = s->ReserveParentWrite({});
  ASSERT_TRUE(empty);
  (*empty)();

  // Running writers come first in the list, then the reservations.
  ReleaseFunc src_writer = schedMustAcquire(s, schedWriter(schedClaim({"/ws/src"})));
  EXPECT_EQ(s->ActiveWriterClaims(), (std::vector<WritePathSet>{schedClaim({"/ws/src"}), readme}));

  // A writer queued behind the reservation starts when it is released.
  schedQueuedRequest docs_again(s, schedWriter(schedClaim({"/ws/docs"})));
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 1; }));
  (*reserved)();
  auto docs_release = docs_again.Result();
  ASSERT_TRUE(docs_release) << docs_release.error().Message();
  EXPECT_EQ(s->Usage(), (SchedulerUsage{2, 2, 0, 0}));
  (*docs_release)();
  src_writer();
  EXPECT_EQ(s->Usage(), SchedulerUsage{});
}

TEST(SubagentSchedulerTest, CancelledWhileQueued) {
  auto s = NewSubagentScheduler(1, 1);
  ReleaseFunc held = schedMustAcquire(s, schedReader());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  schedQueuedRequest waiting(s, schedReader("cancelled"), ctx);
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 1; }));
  cancel();
  auto r = waiting.Result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 0, 0, 0}));
  // The withdrawn waiter is not granted by a later release.
  held();
  EXPECT_EQ(s->Usage(), SchedulerUsage{});
}

// The cancellation first: the context is done, then (in a callback registered before the
// waiter's own) a release grants the queued request before the waiter runs. The waiter returns
// the context's error and gives the slot back at once, with a pump: the request behind it starts.
TEST(SubagentSchedulerTest, GrantRacingCancellationIsReleasedAtOnce) {
  auto s = NewSubagentScheduler(1, 1);
  ReleaseFunc held = schedMustAcquire(s, schedWriter(schedClaim({"/ws/a"})));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::CancelRegistration release_first = ctx.OnCancel([held] { held(); });

  schedQueuedRequest raced(s, schedWriter(schedClaim({"/ws/a"}), "raced"), ctx);
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 1; }));
  schedQueuedRequest behind(s, schedWriter(schedClaim({"/ws/a/b"}), "behind"));
  ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 2; }));

  cancel();
  auto r = raced.Result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  auto behind_release = behind.Result();
  ASSERT_TRUE(behind_release) << behind_release.error().Message();
  EXPECT_EQ(s->ActiveWriterClaims(), std::vector<WritePathSet>{schedClaim({"/ws/a/b"})});
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 1, 0, 0}));
  (*behind_release)();
  EXPECT_EQ(s->Usage(), SchedulerUsage{});
}

// The same race left to the threads: whichever wins, nothing stays taken.
TEST(SubagentSchedulerTest, CancellationAndReleaseRaceLeaveNothingTaken) {
  auto s = NewSubagentScheduler(1, 1);
  for (int i = 0; i < 200; ++i) {
    ReleaseFunc held = schedMustAcquire(s, schedWriter(schedClaim({"/ws"})));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    schedQueuedRequest waiting(s, schedWriter(schedClaim({"/ws/x"})), ctx);
    ASSERT_TRUE(schedEventually([&] { return s->Usage().Queued == 1; }));
    std::jthread canceller([cancel] { cancel(); });
    std::jthread releaser([held] { held(); });
    canceller.join();
    releaser.join();
    auto r = waiting.Result();
    if (r) (*r)();
    ASSERT_EQ(s->Usage(), SchedulerUsage{}) << "round " << i;
  }
}

TEST(SubagentSchedulerTest, ReleasesActOnce) {
  auto s = NewSubagentScheduler(6, 3);
  ReleaseFunc a = schedMustAcquire(s, schedWriter(schedClaim({"/ws/a"})));
  ReleaseFunc b = schedMustAcquire(s, schedWriter(schedClaim({"/ws/b"})));
  a();
  a();
  EXPECT_EQ(s->Usage(), (SchedulerUsage{1, 1, 0, 0}));
  EXPECT_EQ(s->ActiveWriterClaims(), std::vector<WritePathSet>{schedClaim({"/ws/b"})});

  // Copies share the guard, also when called from many threads at once.
  auto parent = s->ReserveParentWrite(schedClaim({"/ws/c"}));
  ASSERT_TRUE(parent);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([b, p = *parent] {
        b();
        p();
      });
    }
  }
  EXPECT_EQ(s->Usage(), SchedulerUsage{});
  EXPECT_TRUE(s->ActiveWriterClaims().empty());
}

TEST(SubagentSchedulerTest, AbsentSchedulerLimitsNothing) {
  const std::shared_ptr<SubagentScheduler> none;
  AcquireRequest req = schedWriter(schedWholeWorkspace());
  req.Nested = true;
  for (int i = 0; i < 10; ++i) {
    auto r = Acquire(none, base::Background(), req);
    ASSERT_TRUE(r);
    (*r)();
    (*r)();
  }
  auto reserved = ReserveParentWrite(none, schedWholeWorkspace());
  ASSERT_TRUE(reserved);
  (*reserved)();
  EXPECT_FALSE(TryClaimWritePaths(none, schedWholeWorkspace()));
  EXPECT_TRUE(ActiveWriterClaims(none).empty());
  EXPECT_EQ(Limits(none), (SchedulerLimits{6, 3}));
}

}  // namespace
}  // namespace kestovan::agent
