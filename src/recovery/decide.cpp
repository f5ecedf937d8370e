// The decision before a mutating, verifying or plan-changing call: the decision table, blocks
// and turn stops with their messages, and the model review of a proposal.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "recovery/gate.h"

namespace kestovan::recovery {

namespace {

constexpr std::string_view kDecideNoReviewer =
    "The active execution plan changed and needs your choice because no independent plan "
    "reviewer is configured.";
constexpr std::string_view kDecideReviewerDown =
    "The active execution plan changed, but the independent plan reviewer is unavailable.";

// Verdict fields come back in free form, so " Continue " has to compare equal to the lower-case
// constants.
std::string decideLower(std::string_view s) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(s));
}

// Falls back to the tool name when the proposal has no subject, and caps the text at 240 bytes so
// that a long command cannot swamp the stop message.
std::string decideLastProposal(const agent::RecoveryProposal& p) {
  return clip(firstNonEmpty({p.Subject, p.Tool}), 240);
}

std::string repeatedFailureStopMessage(int count, const agent::RecoveryProposal& p) {
  return fmt::format(
      "blocked: Auto stopped repeating this operation after {} consecutive failures: {}. Do not "
      "retry the same operation in this turn. Diagnose it with read-only tools, then use a "
      "different task-aligned edit or verification approach; other operations remain available. "
      "Ask the user only for a genuine product or plan choice.",
      count, decideLastProposal(p));
}

// The last text doubles as the default: a reason other than the two tested here is reported as
// execution failures. Callers pass the reason stored in the episode, which may be older than the
// one that led to this call.
std::string episodeStopMessage(std::string_view reason, const agent::RecoveryProposal& p) {
  const std::string last = decideLastProposal(p);
  if (reason == kStopReviewRejects) {
    return fmt::format(
        "blocked: Auto recovery paused this turn after {} reviewer rejections (last proposal: "
        "{}). Do not call more tools; summarize what was tried and what remains. The user can "
        "continue in the next message.",
        3, last);
  }
  if (reason == kStopStoppedOpRetries) {
    return fmt::format(
        "blocked: Auto recovery paused this turn after repeated attempts of already-stopped "
        "operations (last: {}). Do not call more tools; summarize completed work and blockers. "
        "The user can continue in the next message.",
        last);
  }
  return fmt::format(
      "blocked: Auto recovery paused this turn after {} execution failures without progress "
      "(last: {}). Do not call more tools; summarize completed work and blockers. The user can "
      "continue in the next message.",
      6, last);
}

// count is the number of this rejection and limit the number at which the turn stops, so the text
// reads "attempt 1/3" for the first of three. The stock wording covers a verdict whose rationale
// is blank.
std::string reviewerBlockerMessage(int count, int limit, const ReviewVerdict& v) {
  std::string why(base::TrimUnicodeSpace(v.Rationale));
  if (why.empty()) why = "the proposal could not be classified as a bounded plan continuation";
  return fmt::format(
      "blocked: Auto plan reviewer could not accept this transition (attempt {}/{}): {}. Continue "
      "the current plan, propose a task-aligned plan, or ask the user about a genuine product "
      "choice.",
      count, limit, why);
}

// The change kinds a reviewer may let through. Risk and uncertain are left out, so a "continue" of
// those kinds is turned into a confirm by normalizeVerdict.
bool reviewerContinueKind(std::string_view kind) {
  return kind == kChangeScope || kind == kChangeStrategy || kind == kChangeSameStrategy;
}

agent::RecoveryDecision decideAllow(uint64_t generation) {
  agent::RecoveryDecision d;
  d.Allow = true;
  d.Generation = generation;
  return d;
}

}  // namespace

agent::RecoveryDecision blockedDecision(uint64_t generation, std::string message) {
  agent::RecoveryDecision d;
  d.Blocked = true;
  d.Message = std::move(message);
  d.Generation = generation;
  return d;
}

// Stands in for a missing rationale, both in normalizeVerdict and in askHuman. The last sentence
// serves uncertain and the remaining kinds, same_strategy among them.
std::string userFacingReason(std::string_view kind) {
  if (kind == kChangeRisk) {
    return "This proposal is a technical execution-risk blocker, not a user-owned plan choice.";
  }
  if (kind == kChangeScope) return "This step would expand the change scope.";
  if (kind == kChangeStrategy) return "Auto is about to try a different approach.";
  return "Auto cannot establish how this proposal relates to the active task and plan.";
}

// Turns a reviewer's loose answer into one the gate can branch on: afterwards the outcome is
// confirm or continue, the kind is one of the five known ones, and continue is paired with a kind
// that reviewerContinueKind accepts. Doubt resolves towards confirm. For example, "continue" with
// "bogus" becomes confirm with uncertain. Blank text fields are filled from the failure, the
// diagnosis notes and the proposal; failure may be null, and then a blank failure summary stays as
// it is.
ReviewVerdict normalizeVerdict(const FailureEvent* failure,
                               const std::vector<std::string>& diagnosis, ReviewVerdict v,
                               const agent::RecoveryProposal& p) {
  std::string outcome = decideLower(v.Outcome);
  if (outcome != kOutcomeConfirm && outcome != kOutcomeContinue) {
    // An unreadable outcome keeps a change kind that was given: "later" with "strategy" ends as
    // confirm with strategy, while a blank kind becomes uncertain.
    outcome = std::string(kOutcomeConfirm);
    if (base::TrimUnicodeSpace(v.ChangeKind).empty()) v.ChangeKind = std::string(kChangeUncertain);
  }
  std::string kind = decideLower(v.ChangeKind);
  if (kind != kChangeRisk && kind != kChangeScope && kind != kChangeStrategy &&
      kind != kChangeUncertain && kind != kChangeSameStrategy) {
    kind = std::string(kChangeUncertain);
    if (outcome == kOutcomeContinue) outcome = std::string(kOutcomeConfirm);
  }
  if (outcome == kOutcomeContinue && !reviewerContinueKind(kind)) {
    outcome = std::string(kOutcomeConfirm);
  }
  v.Outcome = outcome;
  v.ChangeKind = kind;
  if (base::TrimUnicodeSpace(v.FailureSummary).empty() && failure != nullptr) {
    v.FailureSummary = failure->ErrSummary;
  }
  if (base::TrimUnicodeSpace(v.Diagnosis).empty()) {
    std::string joined;
    for (size_t i = 0; i < diagnosis.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += diagnosis[i];
    }
    v.Diagnosis = joined;
  }
  if (base::TrimUnicodeSpace(v.ProposedAction).empty()) {
    v.ProposedAction = firstNonEmpty({p.Subject, p.Preview, p.Tool});
  }
  if (!base::TrimUnicodeSpace(v.Rationale).empty()) {
    v.Rationale = clip(v.Rationale, 500);
  } else {
    v.Rationale = userFacingReason(kind);
  }
  return v;
}

// The rules run from top to bottom and the first match wins, so their order is part of the
// behaviour. A stopped episode comes before the plan check, which keeps a plan change from
// reaching review once the turn is stopped. Input is plain data and nothing is changed here;
// counters and the used-up retry are handled by DecideMutation.
DecideResult Decide(const DecisionInput& in) {
  if (!in.Active) return {DecisionNone, false, ""};
  if (in.EpisodeStopped) {
    // A plain read still passes in a stopped episode, so the agent can look around. A call that
    // also verifies or changes the plan does not count as plain.
    if (in.ReadOnly && !in.Mutates && !in.Verification && !in.PlanTransition) {
      return {DecisionAllow, false, ""};
    }
    return {DecisionStopTurn, false,
            in.StopReason.empty() ? std::string(kStopEpisodeFailures) : in.StopReason};
  }
  if (in.PlanTransition) return {DecisionReview, false, ""};
  if (in.ReadOnly && !in.Mutates) return {DecisionAllow, false, ""};
  if (!in.Mutates && !in.Verification) return {DecisionAllow, false, ""};
  if (!in.HasFailure) return {DecisionAllow, false, ""};
  // Tested ahead of the operation checks, so a retry granted by rule passes without review. The
  // true flag tells DecideMutation to mark the retry as used.
  if (in.SafeRetry) return {DecisionAllow, true, ""};
  if (!in.SameOperation) return {DecisionAllow, false, ""};
  // Either the stored stop flag or the count is enough. Two failures of the same operation still
  // go to review, the third blocks it.
  if (in.OperationStopped || in.OperationFailures >= 3) {
    return {DecisionStopOperation, false, std::string(kStopOperationFailures)};
  }
  return {DecisionReview, false, ""};
}

base::Result<agent::RecoveryDecision> Gate::BeforeMutation(const base::Context& ctx,
                                                           const agent::RecoveryProposal& p) {
  // The agent reads a block's message whenever the call is blocked, so the blocked decision of
  // a failed or cancelled prompt is handed back rather than its error.
  return DecideMutation(ctx, p).Decision;
}

// Classifies the proposal, asks the table, then applies two checks that sit outside it before
// acting on the answer. The stopped-operation check runs first because it has to count the retry,
// and it replaces the table's answer. The episode limit follows and can still turn that result
// into a stop of the whole turn.
MutationDecision Gate::DecideMutation(const base::Context& ctx,
                                      const agent::RecoveryProposal& proposal) {
  classified c = classify(proposal);
  DecideResult r = Decide(c.in);
  if (c.in.Active && c.in.OperationStopped && c.in.SameOperation) {
    // A returned decision means the retries of stopped operations have used up their allowance and
    // the turn ends. Otherwise the call is refused but the turn goes on.
    if (auto stop = noteStoppedOpRetry(c.taskID, c.generation, c.proposal)) return {*stop, {}};
    r = {DecisionStopOperation, false, std::string(kStopOperationFailures)};
  }
  // The table does not look at EpisodeFailures, so the limit of six is enforced here. Calls that
  // neither mutate nor verify are let past it.
  if (c.in.Active && c.in.EpisodeFailures >= 6 && (c.in.Mutates || c.in.Verification)) {
    return {stopTurnDecision(c.taskID, c.generation, kStopEpisodeFailures, c.proposal), {}};
  }
  switch (r.Kind) {
    case DecisionNone:
    case DecisionAllow:
      if (r.SafeRetry) {
        {
          // The task is looked up again under the lock, as its failure may have changed since
          // classify returned. A missing or already spent failure is left alone, yet the call is
          // still counted and allowed.
          std::lock_guard lock(mu_);
          auto it = tasks_.find(c.taskID);
          if (it != tasks_.end() && it->second.lastFailure &&
              !it->second.lastFailure->safeRetryUsed) {
            it->second.lastFailure->safeRetryUsed = true;
          }
          ++metrics_.RuleContinues;
        }
        persist();
      }
      return {decideAllow(c.generation), {}};
    case DecisionReview:
      return reviewOrEscalate(ctx, c);
    case DecisionStopOperation: {
      agent::RecoveryDecision d = blockedDecision(
          c.generation, repeatedFailureStopMessage(c.in.OperationFailures, c.proposal));
      d.StopReason = std::string(kStopOperationFailures);
      return {d, {}};
    }
    case DecisionStopTurn:
      return {stopTurnDecision(c.taskID, c.generation, r.StopReason, c.proposal), {}};
  }
  return {decideAllow(c.generation), {}};
}

// Marks the episode as stopped and builds the matching block. The first reason wins: once
// review_rejects is stored, a later stop for episode failures still reports review_rejects, in
// both StopReason and the message. That is why the message is built from the stored value and not
// from the argument.
agent::RecoveryDecision Gate::stopTurnDecision(const std::string& task_id, uint64_t generation,
                                               std::string_view reason,
                                               const agent::RecoveryProposal& p) {
  std::string stop_reason;
  {
    std::lock_guard lock(mu_);
    ensureTaskLocked(task_id);
    episode_.stopped = true;
    if (episode_.stopReason.empty()) episode_.stopReason = std::string(reason);
    stop_reason = episode_.stopReason;
  }
  persist();
  agent::RecoveryDecision d = blockedDecision(generation, episodeStopMessage(stop_reason, p));
  d.StopTurn = true;
  d.StopReason = stop_reason;
  return d;
}

// Counts a rejection for the episode and returns the new total, which the caller compares with its
// limit. The counter holds at 255 because one more would wrap a uint8_t to 0 and reopen the
// reviewer. The note on the last failure is what the next review gets as diagnosis.
uint8_t Gate::recordReviewBlock(const std::string& task_id, const ReviewVerdict& verdict) {
  uint8_t count = 0;
  {
    std::lock_guard lock(mu_);
    if (episode_.reviewRejects < 255) ++episode_.reviewRejects;
    count = episode_.reviewRejects;
    taskRuntime& rt = ensureTaskLocked(task_id);
    if (rt.lastFailure) {
      appendDiagnosisNote(&*rt.lastFailure,
                          "Rari Revud reviewer blocked the proposal: " +
                              firstNonEmpty({verdict.Rationale, verdict.ChangeKind}));
    }
    deleteIfEmptyLocked(task_id);
  }
  persist();
  return count;
}

// Settles a proposal the table could not: the reviewer may allow it, reject it or, for a plan
// change, pass it to the user. Without a usable reviewer answer, byRule decides. A rejection is
// counted across the episode and ends the turn at the limit.
MutationDecision Gate::reviewOrEscalate(const base::Context& ctx, classified& c) {
  const int limit = opts_.MaxReviewBlocks;
  // Counts the stop; stopTurnDecision marks the episode (keeping an earlier reason).
  auto stopForRejects = [&]() -> MutationDecision {
    {
      // The lock covers just the counter, since stopTurnDecision takes mu_ itself.
      std::lock_guard lock(mu_);
      ++metrics_.ReviewStops;
    }
    return {stopTurnDecision(c.taskID, c.generation, kStopReviewRejects, c.proposal), {}};
  };
  bool exhausted = false;
  {
    // Checked before the reviewer runs, so a used-up episode costs no further model call. A limit
    // of 0 stops at once.
    std::lock_guard lock(mu_);
    exhausted = episode_.reviewRejects >= limit;
  }
  if (exhausted) return stopForRejects();
  const bool plan = c.proposal.PlanTransition;
  auto byRule = [&](std::string_view rationale) -> MutationDecision {
    // With no verdict to go on, a plan change is put to the user, while other calls go ahead and
    // count as allowed by rule.
    if (plan) return askHuman(ctx, c, kChangeScope, rationale);
    {
      std::lock_guard lock(mu_);
      ++metrics_.RuleContinues;
    }
    return {decideAllow(c.generation), {}};
  };
  if (!opts_.Reviewer) return byRule(kDecideNoReviewer);

  // The review runs without mu_ held, so other calls on the gate are not kept waiting by the
  // model. Its time is taken from opts_.Now and recorded for failed reviews as well.
  const base::Time start = opts_.Now();
  std::string summary(base::TrimUnicodeSpace(c.proposal.TaskSummary));
  if (summary.empty() && opts_.TaskSummary) summary = opts_.TaskSummary();
  const FailureEvent* failure = c.failure ? &*c.failure : nullptr;
  auto verdict = opts_.Reviewer->Review(ctx, failure, c.diagnosis, c.proposal, summary);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Now() - start);
  {
    std::lock_guard lock(mu_);
    metrics_.ReviewLatencyMsSum += elapsed.count();
    ++metrics_.ReviewLatencyCount;
    if (!verdict) ++metrics_.ReviewErrors;
  }
  if (!verdict) return byRule(kDecideReviewerDown);

  const ReviewVerdict v = normalizeVerdict(failure, c.diagnosis, *verdict, c.proposal);
  if (v.Outcome == kOutcomeContinue && reviewerContinueKind(v.ChangeKind)) {
    {
      std::lock_guard lock(mu_);
      ++metrics_.ReviewContinues;
    }
    agent::RecoveryDecision d = decideAllow(c.generation);
    d.AuthorizePlanReplacement = plan;
    return {d, {}};
  }
  // Scope and strategy are plan choices the user can make. A plan change confirmed as risk or
  // uncertain is not put to the user but counts as a rejection below.
  if (plan && v.Outcome == kOutcomeConfirm &&
      (v.ChangeKind == kChangeScope || v.ChangeKind == kChangeStrategy)) {
    return askHuman(ctx, c, v.ChangeKind, v.Rationale);
  }
  // With a limit of 3, counts 1 and 2 block this call alone and count 3 stops the turn.
  const uint8_t count = recordReviewBlock(c.taskID, v);
  if (count < limit)
    return {blockedDecision(c.generation, reviewerBlockerMessage(count, limit, v)), {}};
  return stopForRejects();
}

}  // namespace kestovan::recovery
