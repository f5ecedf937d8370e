/*
 * Exercises the capability ledger and the audit counters through their public calls. Two helpers
 * build route decisions, which are seeded into a ledger; outcome setters then change the entries,
 * and Get, Snapshot and CheckFinalGate show what came of them. The transition and gate tests are
 * tables in which every row starts from a new ledger, so a row never sees another's state. The
 * last test runs one ledger and one audit from several threads and checks the totals after they
 * have joined.
 */
#include "capability/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::capability {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills only the three values these tests set; the other Entry fields keep their defaults, so
// ledger behaviour is checked by ID, policy and reason alone.
RouteCandidate ledgerCandidate(std::string id, std::string policy, std::string reason) {
  RouteCandidate c;
  c.Entry.ID = std::move(id);
  c.Policy = std::move(policy);
  c.Reason = std::move(reason);
  return c;
}

RouteDecision ledgerDecision(std::vector<RouteCandidate> candidates) {
  return RouteDecision{std::move(candidates), false, false};
}

TEST(LedgerSeed, KeepsFirstPlaceAndHighestPolicy) {
  Ledger l = NewLedger();
  // Six candidates become three entries. "a" enters as "suggest" and is raised by the third
  // candidate, taking its reason "a2" but keeping place 0. "b" already has "require", so the
  // weaker repeat changes nothing. The empty ID is skipped, and " a" is an entry of its own
  // because seeding does not trim.
  l.SeedCandidates(ledgerDecision(
      {ledgerCandidate("a", "suggest", "a1"), ledgerCandidate("b", "require", "b1"),
       ledgerCandidate("a", "require", "a2"), ledgerCandidate("b", "suggest", "b2"),
       ledgerCandidate("", "require", "skipped"), ledgerCandidate(" a", "prefer", "untrimmed")}));
  const auto snap = l.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].ID, "a");
  EXPECT_EQ(snap[0].Policy, "require");
  EXPECT_EQ(snap[0].Reason, "a2");
  EXPECT_EQ(snap[0].Outcome, "pending");
  EXPECT_EQ(snap[1].ID, "b");
  EXPECT_EQ(snap[1].Policy, "require");
  EXPECT_EQ(snap[1].Reason, "b1");
  EXPECT_EQ(snap[2].ID, " a");

  // A later seed keeps outcomes and flags; Reset forgets everything.
  l.MarkSucceeded("b");
  l.MarkReminded("b");
  l.SeedCandidates(ledgerDecision({ledgerCandidate("b", "require", "again")}));
  EXPECT_EQ(l.Get("b")->Outcome, "succeeded");
  EXPECT_TRUE(l.Get("b")->Reminded);
  // The repeated seed has the same policy, and only a higher one replaces the reason, so "b1"
  // stays.
  EXPECT_EQ(l.Get("b")->Reason, "b1");
  l.Reset();
  EXPECT_THAT(l.Snapshot(), IsEmpty());
  EXPECT_FALSE(l.Get("b"));
}

TEST(LedgerOutcome, Transitions) {
  using Op = std::function<void(Ledger&)>;
  const Op invoke = [](Ledger& l) { l.MarkInvoked("x"); };
  const Op succeed = [](Ledger& l) { l.MarkSucceeded("x"); };
  const Op fail = [](Ledger& l) { l.MarkFailed("x", "boom"); };
  const Op unavailable = [](Ledger& l) { l.MarkUnavailable("x", "server down"); };
  // MarkDeclined returns an error that tests false on success. The padded reason is deliberate:
  // the table expects "not needed", so the stored reason must be trimmed.
  const Op decline = [](Ledger& l) { ASSERT_FALSE(l.MarkDeclined("x", "  not needed ")); };
  struct Case {
    std::string name;
    std::vector<Op> ops;
    std::string outcome, failure, declined;
    int stamped_at;  // index of the last op that stamped InvokedAt; -1: never
  };
  // The two reasons are kept independently of the outcome. A decline after a failure leaves both
  // "boom" and "not needed", and a retry that moves the entry back to "invoked" still carries the
  // old failure reason.
  const std::vector<Case> cases = {
      {"invoked then succeeded", {invoke, succeed}, "succeeded", "", "", 1},
      {"failed after succeeded keeps success, records the reason, renews the time",
       {succeed, fail},
       "succeeded",
       "boom",
       "",
       1},
      {"succeeded after declined", {decline, succeed}, "succeeded", "", "not needed", 1},
      {"invoked after declined stays declined", {decline, invoke}, "declined", "", "not needed", 1},
      {"failed after declined stays declined",
       {decline, fail},
       "declined",
       "boom",
       "not needed",
       1},
      {"unavailable after succeeded", {succeed, unavailable}, "unavailable", "server down", "", 0},
      {"declined after succeeded stays succeeded",
       {succeed, decline},
       "succeeded",
       "",
       "not needed",
       0},
      {"declined after unavailable stays unavailable",
       {unavailable, decline},
       "unavailable",
       "server down",
       "not needed",
       -1},
      {"a failure can be retried", {invoke, fail, invoke}, "invoked", "boom", "", 2},
      {"declined after failed", {fail, decline}, "declined", "boom", "not needed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each row, declared before the ledger that is given it, so it is destroyed
    // after the ledger.
    base::FakeClock clock;
    Ledger l = NewLedger(clock);
    l.SeedCandidates(ledgerDecision({ledgerCandidate("x", "require", "r")}));
    // Stays at the default time in rows with stamped_at -1, so those rows check that InvokedAt was
    // never set.
    base::Time stamped{};
    for (size_t i = 0; i < c.ops.size(); ++i) {
      // Moving the clock before each operation gives each its own time. For invoke, fail, invoke
      // the expected stamp is three seconds after the start; one left by an earlier operation
      // would be one or two seconds and would not match.
      clock.Advance(1s);
      c.ops[i](l);
      // The index is cast to int because stamped_at may be -1, which would turn into a huge
      // unsigned value in a size_t comparison.
      if (static_cast<int>(i) == c.stamped_at) stamped = clock.Now();
    }
    const LedgerEntry e = *l.Get("x");
    EXPECT_EQ(e.Outcome, c.outcome);
    EXPECT_EQ(e.FailureReason, c.failure);
    EXPECT_EQ(e.DeclinedReason, c.declined);
    EXPECT_EQ(e.InvokedAt, stamped);
    // No outcome change may touch the policy that seeding gave.
    EXPECT_EQ(e.Policy, "require");
  }
}

TEST(LedgerOutcome, IdsDeclinesAndReminders) {
  Ledger l = NewLedger();
  l.SeedCandidates(ledgerDecision({ledgerCandidate("skill:a", "prefer", "r")}));

  // A blank decline reason is refused and changes nothing.
  EXPECT_EQ(l.MarkDeclined("skill:a", " \t "), ErrDeclineReasonEmpty);
  EXPECT_EQ(ErrDeclineReasonEmpty.Message(), "decline reason must be non-empty");
  EXPECT_EQ(l.Get("skill:a")->Outcome, "pending");
  // Still one entry: the refused decline neither changed nor added anything.
  EXPECT_EQ(l.Snapshot().size(), 1u);

  // Setters trim ids and ignore blank ones; an id routing never named enters as "suggest".
  l.MarkSucceeded("  tool:bash ");
  l.MarkFailed("   ", "ignored");
  const auto snap = l.Snapshot();
  // The seeded skill keeps place 0 and the new tool is appended after it; the blank id added no
  // third entry.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].ID, "tool:bash");
  EXPECT_EQ(snap[1].Policy, "suggest");
  EXPECT_EQ(snap[1].Outcome, "succeeded");
  EXPECT_EQ(l.Get(" tool:bash\n")->ID, "tool:bash");

  // MarkReminded takes the id exactly as given.
  l.MarkReminded(" skill:a");
  // Unlike the outcome setters, MarkReminded adds no entry for an id the ledger does not hold; the
  // Get below finds nothing.
  l.MarkReminded("skill:unknown");
  EXPECT_FALSE(l.Get("skill:a")->Reminded);
  EXPECT_FALSE(l.Get("skill:unknown"));
  l.MarkReminded("skill:a");
  EXPECT_TRUE(l.Get("skill:a")->Reminded);

  // Snapshots and handles: copies out, one shared state.
  auto copy = l.Snapshot();
  copy[0].Outcome = "succeeded";
  EXPECT_EQ(l.Get("skill:a")->Outcome, "pending");
  Ledger alias = l;
  // A change made through the copied handle must show through the first one, unlike the edit to
  // the snapshot above.
  alias.MarkSucceeded("skill:a");
  EXPECT_EQ(l.Get("skill:a")->Outcome, "succeeded");
}

TEST(LedgerGate, FirstFailingListDecides) {
  const std::string unused_msg =
      "preferred capabilities not yet used; call them or use_capability(action=\"decline\", "
      "reason=...): ";
  // The rows fill GateFailure by position: the message, a flag that is true where an unreminded
  // preferred capability is reported, the preferred ids, the required ids, and a flag that is true
  // where requirements are unavailable. A passing gate is a default GateFailure.
  struct Case {
    std::string name;
    std::function<void(Ledger&)> setup;
    GateFailure want;
  };
  const std::vector<Case> cases = {
      {"nothing routed", [](Ledger&) {}, {}},
      {"every kind of pass",
       [](Ledger& l) {
         // A requirement passes by success; a preferred entry passes by success, unavailability or
         // a decline. The "suggest" and "off" entries stay pending and do not block.
         l.SeedCandidates(ledgerDecision(
             {ledgerCandidate("r", "require", ""), ledgerCandidate("p1", "prefer", ""),
              ledgerCandidate("p2", "prefer", ""), ledgerCandidate("p3", "prefer", ""),
              ledgerCandidate("s", "suggest", ""), ledgerCandidate("o", "off", "")}));
         l.MarkSucceeded("r");
         l.MarkSucceeded("p1");
         l.MarkUnavailable("p2", "");
         ASSERT_FALSE(l.MarkDeclined("p3", "later"));
         // An id that was never seeded enters as "suggest", so even its failure leaves the gate
         // open.
         l.MarkFailed("unseeded", "boom");
       },
       {}},
      {"a declined, a failed and a pending requirement, with a preferred one unused",
       [](Ledger& l) {
         // The preferred "p" is seeded first and is unused, yet it goes unmentioned because
         // missing requirements are judged first. "r4" is left out of the list too: unavailable
         // requirements are reported only when none is declined, failed or pending. "r3" is the
         // pending one.
         l.SeedCandidates(ledgerDecision(
             {ledgerCandidate("p", "prefer", ""), ledgerCandidate("r1", "require", ""),
              ledgerCandidate("r2", "require", ""), ledgerCandidate("r3", "require", ""),
              ledgerCandidate("r4", "require", "")}));
         ASSERT_FALSE(l.MarkDeclined("r1", "no"));
         l.MarkFailed("r2", "boom");
         l.MarkUnavailable("r4", "down");
       },
       {"required capabilities not successfully invoked: r1, r2, r3",
        false,
        {},
        {"r1", "r2", "r3"},
        false}},
      {"host-proven unavailable requirements, one without a reason",
       [](Ledger& l) {
         // The id list stays empty here and the message carries "id: reason" pairs, so "r1", which
         // has no reason, ends in a bare colon and space.
         l.SeedCandidates(ledgerDecision({ledgerCandidate("r1", "require", ""),
                                          ledgerCandidate("p", "prefer", ""),
                                          ledgerCandidate("r2", "require", "")}));
         l.MarkUnavailable("r1", "");
         l.MarkUnavailable("r2", "server down");
       },
       {"required capabilities unavailable (host-proven): r1: ; r2: server down",
        false,
        {},
        {},
        true}},
      {"preferred ones unused, in ledger order",
       [](Ledger& l) {
         // A failed preferred capability counts as unused just like a pending one. The ids are
         // chosen so that ledger order, "z, a", differs from alphabetical order.
         l.SeedCandidates(
             ledgerDecision({ledgerCandidate("z", "prefer", ""), ledgerCandidate("a", "prefer", ""),
                             ledgerCandidate("m", "prefer", "")}));
         l.MarkFailed("z", "boom");
         l.MarkSucceeded("m");
       },
       {unused_msg + "z, a", true, {"z", "a"}, {}, false}},
      {"an unreminded one is reported before the reminded ones",
       [](Ledger& l) {
         l.SeedCandidates(ledgerDecision(
             {ledgerCandidate("a", "prefer", ""), ledgerCandidate("b", "prefer", "")}));
         // "a" is unused as well, but while any unused one has not been reminded, only the
         // unreminded ones are named.
         l.MarkReminded("a");
       },
       {unused_msg + "b", true, {"b"}, {}, false}},
      {"reminded and still unused",
       [](Ledger& l) {
         l.SeedCandidates(ledgerDecision(
             {ledgerCandidate("a", "prefer", ""), ledgerCandidate("b", "prefer", "")}));
         // With both reminded, the message changes, the first flag turns false and both ids are
         // listed.
         l.MarkReminded("a");
         l.MarkReminded("b");
       },
       {"preferred capabilities still unused after reminder; call them or decline with a "
        "non-empty reason: a, b",
        false,
        {"a", "b"},
        {},
        false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l = NewLedger();
    c.setup(l);
    // Comparing whole structs also catches a flag or list that is set when it should be empty.
    EXPECT_EQ(l.CheckFinalGate(), c.want);
  }
}

TEST(LedgerAbsent, EveryOperationIsANoOp) {
  Ledger l;
  EXPECT_FALSE(l);
  l.SeedCandidates(ledgerDecision({ledgerCandidate("a", "require", "")}));
  l.MarkSucceeded("a");
  l.MarkReminded("a");
  l.Reset();
  // Even a blank reason gives no error here, whereas a live ledger answers it with
  // ErrDeclineReasonEmpty.
  EXPECT_FALSE(l.MarkDeclined("a", ""));
  EXPECT_FALSE(l.Get("a"));
  EXPECT_THAT(l.Snapshot(), IsEmpty());
  EXPECT_EQ(l.CheckFinalGate(), GateFailure{});

  Audit a;
  EXPECT_FALSE(a);
  a.RecordRoute(true, true);
  a.RecordRouterUsage(1, 2, 3, 4.5);
  EXPECT_EQ(a.Snapshot(), AuditCounters{});
}

TEST(AuditCounters, Records) {
  Audit a = NewAudit();
  // Every call counts as a route. The first flag is true twice and the second once, giving two
  // semantic routes and one fallback.
  a.RecordRoute(false, false);
  a.RecordRoute(true, false);
  a.RecordRoute(true, true);
  // All five candidates count as routed, but "off" has no counter of its own, so the policy counts
  // add up to four.
  a.RecordDecision(
      ledgerDecision({ledgerCandidate("a", "require", ""), ledgerCandidate("b", "prefer", ""),
                      ledgerCandidate("c", "prefer", ""), ledgerCandidate("d", "suggest", ""),
                      ledgerCandidate("e", "off", "")}));
  a.RecordDecline();
  // The three calls report a missing requirement twice and a missing preference twice. The
  // expected recoveries fit the third flag crediting whichever kinds were missing: two for
  // requirements and one for preferences, with RecordGateRecovery adding the second preference.
  a.RecordGate(true, false, true);
  a.RecordGate(false, true, false);
  a.RecordGate(true, true, true);
  a.RecordGateRecovery(false, true);
  a.RecordSkill(false, false);
  a.RecordSkill(true, false);
  a.RecordSkill(false, true);
  a.RecordMCPProxy(true, false, false);
  a.RecordMCPProxy(false, true, true);
  // Usage adds up over calls: 100 + 1, 20 + 2, 350 + 3 and 0.25 + 0.5. Both costs are exact in
  // binary, so the sum compares equal to 0.75.
  a.RecordRouterUsage(100, 20, 350, 0.25);
  a.RecordRouterUsage(1, 2, 3, 0.5);
  // The flag picks one of two separate counters; a security block is not also counted in
  // ReviewBlocks.
  a.RecordReviewBlock(false);
  a.RecordReviewBlock(true);
  a.RecordReviewBlock(true);

  AuditCounters want;
  want.Routes = 3;
  want.SemanticRoutes = 2;
  want.SemanticFallbacks = 1;
  want.RoutedCandidates = 5;
  want.RoutedRequire = 1;
  want.RoutedPrefer = 2;
  want.RoutedSuggest = 1;
  want.Declines = 1;
  want.RequireMissing = 2;
  want.RequireRecovered = 2;
  want.PreferMissing = 2;
  want.PreferRecovered = 2;
  want.SkillInvocations = 3;
  want.SkillFailures = 1;
  want.SkillUnavailable = 1;
  want.MCPInspect = 1;
  want.MCPCall = 1;
  want.MCPCallFailures = 1;
  want.RouterPromptTokens = 101;
  want.RouterCompletionTokens = 22;
  want.RouterLatencyMs = 353;
  want.RouterCost = 0.75;
  want.ReviewBlocks = 1;
  want.SecurityReviewBlocks = 2;
  EXPECT_EQ(a.Snapshot(), want);
}

// Agent tasks, concurrent tool calls and the controller share one ledger and one audit.
TEST(LedgerConcurrency, SharedLedgerAndAudit) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  Ledger l = NewLedger();
  Audit a = NewAudit();
  l.SeedCandidates(ledgerDecision({ledgerCandidate("shared", "require", "r")}));
  {
    // The jthreads join when this vector goes out of scope, so the checks after the block read a
    // settled state.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        const std::string own = "tool:t" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          // Seeding the same id in every round must neither duplicate the entry nor reset its
          // outcome.
          l.SeedCandidates(ledgerDecision({ledgerCandidate(own, "prefer", "p")}));
          l.MarkInvoked(own);
          l.MarkFailed("shared", "boom");
          l.MarkSucceeded(own);
          l.MarkReminded(own);
          (void)l.Get("shared");
          (void)l.Snapshot();
          (void)l.CheckFinalGate();
          // Even rounds record a failure, 100 of each thread's 200, so 800 of the 1600 skill
          // calls.
          a.RecordSkill(i % 2 == 0, false);
          a.RecordRouterUsage(1, 1, 1, 0.5);
          (void)a.Snapshot();
        }
      });
    }
  }
  const auto snap = l.Snapshot();
  ASSERT_EQ(snap.size(), kThreads + 1u);
  // "shared" was seeded before any thread started. The order of the other eight depends on
  // scheduling and is left unchecked.
  EXPECT_EQ(snap[0].ID, "shared");
  // Each thread's last outcome call on its own id is MarkSucceeded, and no other thread touches
  // that id.
  for (size_t i = 1; i < snap.size(); ++i) EXPECT_EQ(snap[i].Outcome, "succeeded");
  EXPECT_EQ(l.CheckFinalGate().RequireIDs, std::vector<std::string>{"shared"});
  const AuditCounters c = a.Snapshot();
  EXPECT_EQ(c.SkillInvocations, kThreads * kRounds);
  EXPECT_EQ(c.SkillFailures, kThreads * kRounds / 2);
  // Multiples of 0.5 add without rounding, so the total is exactly 800 in whatever order the
  // threads ran.
  EXPECT_EQ(c.RouterCost, kThreads * kRounds * 0.5);
}

}  // namespace
}  // namespace kestovan::capability
