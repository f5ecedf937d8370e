/*
 * Exercises the decision table and the gate's path through it, from observed failures to allow,
 * block or turn stop. One test feeds Decide and another normalizeVerdict with plain data; the rest
 * build a Gate from a Harness, record failures with ObserveResult and then ask DecideMutation. A
 * ScriptedReviewer supplies the verdicts pushed to it, so a verdict has to be pushed before the
 * call that reviews. State carries over between calls on one gate, so the order of steps inside a
 * test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "recovery/gate.h"
#include "recovery/gate_testing.h"

namespace kestovan::recovery {
namespace {

using testing::Check;
using testing::Command;
using testing::FailedCheck;
using testing::FailedCommand;
using testing::Harness;
using testing::PlanChange;
using testing::ScriptedReviewer;
using testing::Verdict;

const base::Context kDecCtx;

// Checks the rules one row at a time. Rows start from an active input and set just the fields that
// matter, so a row shows which fields are enough to reach its result.
TEST(GateDecideTest, DecisionTable) {
  DecisionInput active;
  active.Active = true;
  // Copies the active input before changing it, so rows cannot affect one another.
  auto with = [&](auto f) {
    DecisionInput in = active;
    f(in);
    return in;
  };
  struct Case {
    const char* name;
    DecisionInput in;
    DecisionKind kind;
    bool safe;
    std::string reason;
  } cases[] = {
      {"inactive", DecisionInput{}, DecisionNone, false, ""},
      {"stopped read-only", with([](DecisionInput& in) {
         // Being read-only is what lets this row through the stop; the next row mutates and is
         // refused.
         in.EpisodeStopped = true;
         in.ReadOnly = true;
       }),
       DecisionAllow, false, ""},
      {"stopped mutation keeps its reason", with([](DecisionInput& in) {
         // A reason already stored is passed on as it is, in place of the default.
         in.EpisodeStopped = true;
         in.Mutates = true;
         in.StopReason = "review_rejects";
       }),
       DecisionStopTurn, false, "review_rejects"},
      {"stopped plan change without reason", with([](DecisionInput& in) {
         // ReadOnly does not help here, because the plan change takes the call out of the
         // plain-read exception. With no stored reason the result falls back to episode_failures.
         in.EpisodeStopped = true;
         in.ReadOnly = true;
         in.PlanTransition = true;
       }),
       DecisionStopTurn, false, "episode_failures"},
      {"plan change", with([](DecisionInput& in) { in.PlanTransition = true; }), DecisionReview,
       false, ""},
      {"read-only", with([](DecisionInput& in) {
         // Read-only without a mutation returns before the failure fields are looked at, even for
         // a verification that repeats the failed operation.
         in.ReadOnly = true;
         in.Verification = true;
         in.HasFailure = true;
         in.SameOperation = true;
       }),
       DecisionAllow, false, ""},
      {"neither mutates nor verifies", with([](DecisionInput& in) { in.HasFailure = true; }),
       DecisionAllow, false, ""},
      {"no failure", with([](DecisionInput& in) { in.Mutates = true; }), DecisionAllow, false, ""},
      {"safe retry", with([](DecisionInput& in) {
         // SameOperation is set as well, so this row would go to review if the retry rule came
         // later in the table.
         in.Verification = true;
         in.HasFailure = true;
         in.SameOperation = true;
         in.SafeRetry = true;
       }),
       DecisionAllow, true, ""},
      {"another operation", with([](DecisionInput& in) {
         // SameOperation is left unset: a failure elsewhere does not hold back a different
         // mutation.
         in.Mutates = true;
         in.HasFailure = true;
       }),
       DecisionAllow, false, ""},
      {"stopped operation", with([](DecisionInput& in) {
         // The stop flag is enough by itself; the row gives no failure count.
         in.Mutates = true;
         in.HasFailure = true;
         in.SameOperation = true;
         in.OperationStopped = true;
       }),
       DecisionStopOperation, false, "operation_failures"},
      {"three failures", with([](DecisionInput& in) {
         // The count is enough by itself too, at exactly the limit of three.
         in.Mutates = true;
         in.HasFailure = true;
         in.SameOperation = true;
         in.OperationFailures = 3;
       }),
       DecisionStopOperation, false, "operation_failures"},
      {"repeat goes to review", with([](DecisionInput& in) {
         // Two failures stay below the limit. HighRisk and five episode failures are set to show
         // that the table does not act on them.
         in.Mutates = true;
         in.HasFailure = true;
         in.SameOperation = true;
         in.OperationFailures = 2;
         in.HighRisk = true;
         in.EpisodeFailures = 5;
       }),
       DecisionReview, false, ""},
  };
  for (const auto& c : cases) {
    DecideResult r = Decide(c.in);
    EXPECT_EQ(r.Kind, c.kind) << c.name;
    EXPECT_EQ(r.SafeRetry, c.safe) << c.name;
    EXPECT_EQ(r.StopReason, c.reason) << c.name;
  }
}

// In "ask" mode the gate is inactive, so a destructive command, a check and a plan change all take
// the DecisionNone path. That path still fills in the generation, which is 1 on this new gate.
TEST(GateDecideTest, NotAutoAllowsEverything) {
  Harness h;
  h.SetMode("ask");
  Gate& g = h.Build();
  for (const auto& p : {Command("rm -rf build"), Check("make test"), PlanChange()}) {
    auto d = g.DecideMutation(kDecCtx, p);
    EXPECT_TRUE(d.Decision.Allow);
    EXPECT_FALSE(d.Decision.Blocked);
    EXPECT_EQ(d.Decision.Message, "");
    EXPECT_EQ(d.Decision.Generation, 1u);
  }
}

// Follows the single retry that a failed verification earns. The first repeat spends it and passes
// by rule, the second has to go through the reviewer, and a new failure brings a new retry.
TEST(GateDecideTest, SafeVerificationRetryOncePerFailure) {
  Harness h;
  auto reviewer = std::make_shared<ScriptedReviewer>();
  h.opts.Reviewer = reviewer;
  Gate& g = h.Build();
  g.ObserveResult(kDecCtx, FailedCheck("go test ./..."));
  // The rule allows this call, which shows in RuleContinues rising to 1 while the reviewer is not
  // called. SafeRetryLeft then reads 0.
  auto first = g.DecideMutation(kDecCtx, Check("go test ./..."));
  EXPECT_TRUE(first.Decision.Allow);
  EXPECT_EQ(g.Metrics().RuleContinues, 1);
  EXPECT_EQ(reviewer->Calls(), 0);
  EXPECT_EQ(g.Snapshot().Tasks["root"].LastFailure->SafeRetryLeft, 0);

  // With the retry spent and one failure on record, the same check is a repeat below the limit,
  // which the table sends to review. The verdict is the only one pushed in this test.
  reviewer->Push(Verdict("continue", "same_strategy"));
  auto second = g.DecideMutation(kDecCtx, Check("go test ./..."));
  EXPECT_TRUE(second.Decision.Allow);
  EXPECT_EQ(reviewer->Calls(), 1);
  EXPECT_EQ(g.Metrics().ReviewContinues, 1);

  // The retry failed: a new failure, a new safe retry.
  g.ObserveResult(kDecCtx, FailedCheck("go test ./..."));
  EXPECT_TRUE(g.DecideMutation(kDecCtx, Check("go test ./...")).Decision.Allow);
  EXPECT_EQ(reviewer->Calls(), 1);
  EXPECT_EQ(g.Metrics().RuleContinues, 2);
}

// Walks through both stages of a stopped operation: first the operation alone is refused, then
// going on with it ends the turn.
TEST(GateDecideTest, StoppedOperationBlocksThenStopsTheTurn) {
  Harness h;
  Gate& g = h.Build();
  // Three failures of one command reach the operation limit but stay below the six that would end
  // the episode.
  for (int i = 0; i < 3; ++i) g.ObserveResult(kDecCtx, FailedCommand("make install"));
  const std::string repeated =
      "blocked: Auto stopped repeating this operation after 3 consecutive failures: make "
      "install. Do not retry the same operation in this turn. Diagnose it with read-only tools, "
      "then use a different task-aligned edit or verification approach; other operations remain "
      "available. Ask the user only for a genuine product or plan choice.";
  // The first two attempts get the same refusal without StopTurn, so the agent can still use other
  // operations.
  for (int i = 0; i < 2; ++i) {
    auto d = g.DecideMutation(kDecCtx, Command("make install")).Decision;
    EXPECT_TRUE(d.Blocked);
    EXPECT_FALSE(d.StopTurn);
    EXPECT_EQ(d.StopReason, "operation_failures");
    EXPECT_EQ(d.Message, repeated);
  }
  // The third attempt uses up the allowance, and the reason changes from operation_failures to
  // stopped_op_retries.
  auto d = g.DecideMutation(kDecCtx, Command("make install")).Decision;
  EXPECT_TRUE(d.StopTurn);
  EXPECT_EQ(d.StopReason, "stopped_op_retries");
  EXPECT_EQ(d.Message,
            "blocked: Auto recovery paused this turn after repeated attempts of already-stopped "
            "operations (last: make install). Do not call more tools; summarize completed work and "
            "blockers. The user can continue in the next message.");
  EXPECT_EQ(g.Metrics().StoppedOpRetryStops, 1);
  EXPECT_TRUE(g.EpisodeStopped("root"));
  // A stopped episode keeps its first reason for every later stop.
  auto later = g.DecideMutation(kDecCtx, Command("make other")).Decision;
  // "make other" has not failed at all; the stopped episode is what refuses it.
  EXPECT_TRUE(later.StopTurn);
  EXPECT_EQ(later.StopReason, "stopped_op_retries");
}

// Shows the episode limit apart from the operation limit, and that reading stays possible after
// it.
TEST(GateDecideTest, SixFailuresStopMutationsButNotReads) {
  Harness h;
  Gate& g = h.Build();
  // The commands s0 to s5 differ, so none of them gets to three failures, while the episode counts
  // six.
  for (int i = 0; i < 6; ++i) g.ObserveResult(kDecCtx, FailedCommand("s" + std::to_string(i)));
  // "make check" has no failure of its own, so the refusal comes from the episode count.
  auto d = g.DecideMutation(kDecCtx, Check("make check")).Decision;
  EXPECT_TRUE(d.Blocked);
  EXPECT_TRUE(d.StopTurn);
  EXPECT_EQ(d.StopReason, "episode_failures");
  EXPECT_EQ(d.Message,
            "blocked: Auto recovery paused this turn after 6 execution failures without progress "
            "(last: make check). Do not call more tools; summarize completed work and blockers. "
            "The user can continue in the next message.");
  // Neither a mutation nor a verification, so the episode limit does not apply to it.
  agent::RecoveryProposal read;
  read.Tool = "read_file";
  read.Subject = "a.go";
  read.ReadOnly = true;
  EXPECT_TRUE(g.DecideMutation(kDecCtx, read).Decision.Allow);
}

// One failure makes the second call a repeat that the table sends to review. With no reviewer set
// and no plan change, byRule allows it and counts it in RuleContinues.
TEST(GateDecideTest, WithoutReviewerRepeatsAreAllowedByRule) {
  Harness h;
  Gate& g = h.Build();
  g.ObserveResult(kDecCtx, FailedCommand("make install"));
  auto d = g.DecideMutation(kDecCtx, Command("make install")).Decision;
  EXPECT_TRUE(d.Allow);
  EXPECT_EQ(g.Metrics().RuleContinues, 1);
}

// Runs a series of verdicts through one gate, with a single recorded failure behind them. The two
// allowed calls leave the rejection count alone, so the three rejections that follow are numbered
// 1 to 3 and the last one reaches the limit.
TEST(GateDecideTest, ReviewerOutcomes) {
  Harness h;
  auto reviewer = std::make_shared<ScriptedReviewer>();
  h.opts.Reviewer = reviewer;
  h.opts.TaskSummary = [] { return std::string("fix the build"); };
  Gate& g = h.Build();
  g.ObserveResult(kDecCtx, FailedCommand("make install"));

  // Odd spacing and case are deliberate: the verdict passes because normalizeVerdict trims and
  // lowers both fields.
  reviewer->Push(Verdict(" Continue ", "  STRATEGY "));
  EXPECT_TRUE(g.DecideMutation(kDecCtx, Command("make install")).Decision.Allow);
  // The summary comes from opts.TaskSummary, which the gate calls when the proposal has none of
  // its own.
  EXPECT_EQ(reviewer->LastSummary(), "fix the build");
  EXPECT_TRUE(reviewer->LastHadFailure());
  EXPECT_EQ(g.Metrics().ReviewContinues, 1);

  // A failing reviewer never blocks by itself.
  reviewer->Push(base::Fail(base::NewError("model down")));
  EXPECT_TRUE(g.DecideMutation(kDecCtx, Command("make install")).Decision.Allow);
  EXPECT_EQ(g.Metrics().ReviewErrors, 1);
  EXPECT_EQ(g.Metrics().RuleContinues, 1);
  // The failed review is timed too, so two reviews give a latency count of 2.
  EXPECT_EQ(g.Metrics().ReviewLatencyCount, 2);

  // "continue" with kind risk counts as confirm: outside a plan change, a rejection.
  reviewer->Push(Verdict("continue", "risk", "pushes to main"));
  // First rejection: 1 is below the limit of 3, so the call is blocked and the turn goes on.
  auto first = g.DecideMutation(kDecCtx, Command("make install")).Decision;
  EXPECT_TRUE(first.Blocked);
  EXPECT_FALSE(first.StopTurn);
  EXPECT_EQ(first.Message,
            "blocked: Auto plan reviewer could not accept this transition (attempt 1/3): pushes to "
            "main. Continue the current plan, propose a task-aligned plan, or ask the user about a "
            "genuine product choice.");
  EXPECT_EQ(g.Snapshot().Tasks["root"].LastFailure->DiagnosisNotes.back(),
            "Rari Revud reviewer blocked the proposal: pushes to main");

  reviewer->Push(Verdict("maybe", ""));  // unreadable: confirm / uncertain
  // Second rejection. The rationale is blank, so the message carries the stock reason for
  // uncertain. This rejection's own note is added after the review, which is why the reviewer has
  // seen just the earlier one.
  auto second = g.DecideMutation(kDecCtx, Command("make install")).Decision;
  EXPECT_NE(second.Message.find("(attempt 2/3): Auto cannot establish how this proposal"),
            std::string::npos)
      << second.Message;
  // The reviewer saw the notes of the failure so far.
  EXPECT_EQ(reviewer->LastDiagnosis(),
            std::vector<std::string>{"Rari Revud reviewer blocked the proposal: pushes to main"});

  // Scope would lead to a user prompt for a plan change. This is an ordinary command, so it counts
  // as the third rejection and stops the turn.
  reviewer->Push(Verdict("confirm", "scope"));
  auto third = g.DecideMutation(kDecCtx, Command("make install")).Decision;
  EXPECT_TRUE(third.StopTurn);
  EXPECT_EQ(third.StopReason, "review_rejects");
  EXPECT_EQ(third.Message,
            "blocked: Auto recovery paused this turn after 3 reviewer rejections (last proposal: "
            "make install). Do not call more tools; summarize what was tried and what remains. The "
            "user can continue in the next message.");
  EXPECT_EQ(g.Metrics().ReviewStops, 1);
  // The snapshot reports the episode's rejection count under the task.
  EXPECT_EQ(g.Snapshot().Tasks["root"].ReviewBlocks, 3);
}

// The reviewer is handed the classified proposal and can see that it is high risk. The flag
// informs the reviewer but does not overrule it: a "continue" still lets the call through.
TEST(GateDecideTest, ReviewerSeesTheGatesRiskVerdict) {
  Harness h;
  auto reviewer = std::make_shared<ScriptedReviewer>();
  h.opts.Reviewer = reviewer;
  Gate& g = h.Build();
  g.ObserveResult(kDecCtx, FailedCommand("git push --force origin main"));
  reviewer->Push(Verdict("continue", "scope"));
  EXPECT_TRUE(g.DecideMutation(kDecCtx, Command("git push --force origin main")).Decision.Allow);
  EXPECT_TRUE(reviewer->LastHighRisk());
}

// With a limit of 1 the first rejection brings the count to 1, and 1 < 1 is false, so the turn
// stops at once instead of returning an "attempt 1/1" block.
TEST(GateDecideTest, RejectionLimitStopsBeforeAskingAgain) {
  Harness h;
  auto reviewer = std::make_shared<ScriptedReviewer>();
  h.opts.Reviewer = reviewer;
  h.opts.MaxReviewBlocks = 1;
  Gate& g = h.Build();
  g.ObserveResult(kDecCtx, FailedCommand("make install"));
  reviewer->Push(Verdict("confirm", "uncertain"));
  auto d = g.DecideMutation(kDecCtx, Command("make install")).Decision;
  EXPECT_TRUE(d.StopTurn);
  EXPECT_EQ(d.StopReason, "review_rejects");
  EXPECT_EQ(reviewer->Calls(), 1);
}

// Covers two ends of a plan change: allowed by the reviewer, and sent to a user who cannot be
// reached.
TEST(GateDecideTest, PlanTransitions) {
  // Reviewer lets it through: the replacement is authorised.
  {
    // No failure is recorded here. A plan change is reviewed regardless, because the table tests
    // for it before it looks at failures.
    Harness h;
    auto reviewer = std::make_shared<ScriptedReviewer>();
    h.opts.Reviewer = reviewer;
    Gate& g = h.Build();
    reviewer->Push(Verdict("continue", "scope"));
    auto d = g.DecideMutation(kDecCtx, PlanChange()).Decision;
    EXPECT_TRUE(d.Allow);
    EXPECT_TRUE(d.AuthorizePlanReplacement);
  }
  // Reviewer wants a human, headless session: the multi-line block, no prompt counted.
  {
    Harness h;
    auto reviewer = std::make_shared<ScriptedReviewer>();
    h.opts.Reviewer = reviewer;
    h.opts.Headless = true;
    // A working prompt callback is supplied on purpose, so that the Headless flag alone has to
    // prevent the prompt. Calling it fails the test.
    h.opts.EmitPrompt = [](const base::Context&, const std::string&, const PendingProposal&,
                           const FailureEvent*) -> base::Result<std::string> {
      ADD_FAILURE() << "headless gate prompted";
      return std::string("x");
    };
    Gate& g = h.Build();
    // The failure and the diagnosis supply the "Failure:" and "Diagnosis:" lines of the block;
    // without them those lines would be left out.
    g.ObserveResult(kDecCtx, FailedCommand("make install"));
    g.RecordDiagnosis("root", "the cache is stale");
    // Confirm with strategy on a plan change goes to askHuman, not to the rejection count.
    reviewer->Push(Verdict("confirm", "strategy", "switches to a new build system"));
    auto d = g.DecideMutation(kDecCtx, PlanChange()).Decision;
    EXPECT_TRUE(d.Blocked);
    EXPECT_EQ(d.Message,
              "blocked: Rari Revud requires human confirmation, but this environment has no "
              "decision channel.\n"
              "Failure: exit status 1\n"
              "Diagnosis: the cache is stale\n"
              "Proposed: Update the active execution plan\n"
              "Why confirm: switches to a new build system");
    // The headless return comes before the prompt counter is raised.
    EXPECT_EQ(g.Metrics().HumanPrompts, 0);
  }
}

// Checks how loose verdicts are tightened and how blank fields are filled. The verdicts in the
// table carry no rationale, so the stock sentence for the resulting kind is expected.
TEST(GateDecideTest, NormalizeVerdict) {
  FailureEvent f;
  f.ErrSummary = "exit 2";
  agent::RecoveryProposal p = Command("make");
  struct Case {
    ReviewVerdict in;
    std::string outcome, kind;
  } cases[] = {
      {Verdict("CONTINUE", " Scope "), "continue", "scope"},
      {Verdict("continue", "risk"), "confirm", "risk"},
      {Verdict("continue", "bogus"), "confirm", "uncertain"},
      {Verdict("continue", "uncertain"), "confirm", "uncertain"},
      {Verdict("", ""), "confirm", "uncertain"},
      {Verdict("later", "strategy"), "confirm", "strategy"},
  };
  for (const auto& c : cases) {
    // The two notes are joined by a newline, and the proposed action comes from the proposal's
    // subject.
    ReviewVerdict v = normalizeVerdict(&f, {"a", "b"}, c.in, p);
    EXPECT_EQ(v.Outcome, c.outcome) << c.in.Outcome << "/" << c.in.ChangeKind;
    EXPECT_EQ(v.ChangeKind, c.kind) << c.in.Outcome << "/" << c.in.ChangeKind;
    EXPECT_EQ(v.FailureSummary, "exit 2");
    EXPECT_EQ(v.Diagnosis, "a\nb");
    EXPECT_EQ(v.ProposedAction, "make");
    EXPECT_EQ(v.Rationale, userFacingReason(c.kind));
  }
  // 600 letters are cut to 497 plus the 3-byte ellipsis, exactly 500. The null failure and empty
  // notes also show that both are accepted.
  ReviewVerdict long_why = Verdict("confirm", "risk", std::string(600, 'r'));
  EXPECT_EQ(normalizeVerdict(nullptr, {}, long_why, p).Rationale.size(), 500u);
}

}  // namespace
}  // namespace kestovan::recovery
