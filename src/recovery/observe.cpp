// What the gate learns from tool results (failure counts, stops, diagnosis notes, guidance) and
// the facts it gathers for a proposed call.
#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "recovery/gate.h"

namespace kestovan::recovery {

namespace {

// Failures of one operation within a task, told apart by fingerprint; the third one stops it.
constexpr int kObserveStopOperationAt = 3;
// Failures of the whole episode, over all tasks and operations, so six different commands that
// fail once each are enough.
constexpr int kObserveStopEpisodeAt = 6;
// Counts proposals of already stopped operations, not failures; see noteStoppedOpRetry.
constexpr int kObserveStoppedRetryStopAt = 3;

constexpr std::string_view kObserveTransientGuidance =
    "The tool timed out or hit a transient execution limit. Inspect its current state and output "
    "before retrying so partial effects are not duplicated. Read-only diagnosis and unrelated work "
    "remain available without asking the user; retry the exact operation only after ruling out "
    "partial effects.";
constexpr std::string_view kObserveGuidance =
    "A tool failed. Use read-only diagnosis as needed, continue unrelated work automatically, and "
    "do not ask the user unless a genuine product or plan choice is required. Repeated retries of "
    "the exact failed operation remain bounded.";

// Holds at 255 because a wrap to 0 would bring a count back under its stop limit.
uint8_t observeSaturatingInc(uint8_t v) { return v == 255 ? v : static_cast<uint8_t>(v + 1); }

// The grant scope of a proposal: task id and its scope (or summary).
std::string observeTaskGrantScopeKey(const std::string& task_id, const agent::RecoveryProposal& p) {
  // Without a scope id the task summary takes its place. A reworded summary then counts as a new
  // scope, and classify drops the grants given under the old one.
  std::string_view scope = base::TrimUnicodeSpace(p.TaskScopeID);
  if (scope.empty()) scope = base::TrimUnicodeSpace(p.TaskSummary);
  return CallFingerprint("task-grant", task_id, scope, "");
}

}  // namespace

// Keeps only goal scopes for the recorded failure: "goal:ship" stays, "plan:7" becomes an empty
// string.
std::string persistentRecoveryScope(std::string_view task_scope_id) {
  std::string_view s = base::TrimUnicodeSpace(task_scope_id);
  return s.starts_with("goal:") ? std::string(s) : "";
}

// Builds a note such as "read_file (src/a.go): package a". The target is the subject or, if that
// is blank, a summary of the args; it is left out when it equals the tool name.
std::string diagnosticObservationNote(const agent::RecoveryObservation& obs) {
  std::string label = clip(obs.Tool, 120);
  if (label.empty()) label = "diagnostic";
  std::string target(base::TrimUnicodeSpace(obs.Subject));
  if (target.empty()) target = ArgsSummary(obs.Args, 160);
  target = clip(target, 160);
  if (!target.empty() && target != label) label += " (" + target + ")";
  std::string_view out = base::TrimUnicodeSpace(obs.Output);
  std::string note =
      label + ": " + (out.empty() ? std::string("completed successfully") : std::string(out));
  return clipDiagnosisNote(note);
}

// The preview is left empty on both sides, so the same call with a different preview still
// matches. A failure without a stored fingerprint has it rebuilt from its tool, subject and args.
bool sameFailedOperation(const FailureEvent* failure, const agent::RecoveryProposal& p) {
  if (failure == nullptr) return false;
  std::string want(base::TrimUnicodeSpace(failure->Fingerprint));
  if (want.empty()) want = CallFingerprint(failure->Tool, failure->Subject, "", failure->Args);
  return CallFingerprint(p.Tool, p.Subject, "", p.Args) == want;
}

// Asks the callback on each call, so a switch takes effect without OnModeChange. ObserveResult and
// classify call this before taking mu_, which keeps the callback out of the locked section.
bool Gate::activeMode() const {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(opts_.Mode())) == "auto";
}

// Progress in one task resets the episode counters that all tasks share, but only this task's own
// failure memory. Callers hold mu_. The task entry may be erased here, so a reference to it must
// not be used afterwards.
void Gate::clearNoProgressLocked(const std::string& task_id) {
  episode_.clear();
  taskRuntime& rt = ensureTaskLocked(task_id);
  rt.clearRecoveryState();
  rt.episodeID = episode_id_;
  deleteIfEmptyLocked(task_id);
  persistUnlocked();
}

// Gives the text once until the task's recovery state is cleared. The newest failure must already
// be stored in rt, since its class selects the text.
std::string Gate::recoveryGuidanceLocked(taskRuntime& rt) {
  if (rt.guidanceSent) return "";
  rt.guidanceSent = true;
  if (rt.lastFailure && rt.lastFailure->evidence.Class == kFailureTransient) {
    return std::string(kObserveTransientGuidance);
  }
  return std::string(kObserveGuidance);
}

std::string Gate::ObserveResult(const base::Context&, const agent::RecoveryObservation& obs) {
  if (!activeMode()) return "";
  const std::string task = normalizeTaskID(obs.TaskID);
  std::lock_guard lock(mu_);
  // Generation 0 marks an untagged result and is accepted. Any other mismatch belongs to a
  // different episode and must not count in this one.
  if (obs.Generation != 0 && obs.Generation != generation_) {
    ++metrics_.StaleObservationsIgnored;
    return "";
  }
  // This may create an entry, so the early exits below remove it again if it stayed empty.
  taskRuntime& rt = ensureTaskLocked(task);
  // A successful change or verification is taken as progress; a successful read only adds a note.
  if (obs.Success && (obs.Verification || obs.Mutates)) {
    clearNoProgressLocked(task);
    return "";
  }
  if (obs.Success) {
    // The append comes last because it changes the notes; a false result, as for a duplicate, also
    // saves a needless write.
    if (rt.lastFailure && IsDiagnosticSuccess(obs) &&
        appendDiagnosisNote(&*rt.lastFailure, diagnosticObservationNote(obs))) {
      persistUnlocked();
    }
    deleteIfEmptyLocked(task);
    return "";
  }
  if (!QualifyingFailure(obs)) {
    deleteIfEmptyLocked(task);
    return "";
  }
  const std::string fp = CallFingerprint(obs.Tool, obs.Subject, "", obs.Args);
  rt.episodeID = episode_id_;
  uint8_t& count = rt.operationFailures[fp];
  count = observeSaturatingInc(count);
  episode_.totalFailures = observeSaturatingInc(episode_.totalFailures);
  // Tested with >= so that failures after the stop are counted too: four failures of one operation
  // raise OperationStops to 2.
  if (count >= kObserveStopOperationAt) {
    rt.stoppedOps.insert(fp);
    ++metrics_.OperationStops;
  }
  if (episode_.totalFailures >= kObserveStopEpisodeAt) {
    episode_.stopped = true;
    episode_.stopReason = std::string(kStopEpisodeFailures);
    ++metrics_.EpisodeFailureStops;
  }
  activeFailure af;
  FailureEvent& e = af.evidence;
  e.Class = ClassifyFailure(obs);
  e.Tool = obs.Tool;
  e.ArgsSummary = ArgsSummary(obs.Args, 200);
  e.Subject = obs.Subject;
  e.ErrSummary = obs.ErrSummary;
  e.OutputExcerpt = clip(obs.Output, 1500);
  e.SourceAgent = obs.AgentID;
  e.TaskID = task;
  e.TaskScopeID = persistentRecoveryScope(obs.TaskScopeID);
  e.ReadOnly = obs.ReadOnly;
  e.Verification = obs.Verification;
  e.Mutates = obs.Mutates;
  e.CreatedAt = opts_.Now();
  e.Args = obs.Args;
  e.Fingerprint = fp;
  // The new record replaces the old one whole, so earlier diagnosis notes and a used safe retry do
  // not carry over to it.
  rt.lastFailure = std::move(af);
  ++metrics_.FailureEvents;
  std::string guidance = recoveryGuidanceLocked(rt);
  persistUnlocked();
  return guidance;
}

// Collects everything known about a proposed call, working on a copy of the proposal. Task and
// episode state is read under mu_, while the scope comparison runs after release on the cloned
// failure.
Gate::classified Gate::classify(const agent::RecoveryProposal& proposal) {
  classified c;
  c.proposal = proposal;
  c.in.Active = activeMode();
  const RiskVerdict verdict = riskBoundaryForProposal(proposal);
  c.proposal.HighRisk = verdict.HighRisk;
  c.taskID = normalizeTaskID(proposal.TaskID);
  const std::string op = CallFingerprint(proposal.Tool, proposal.Subject, "", proposal.Args);
  // Unlike op above, this one includes the preview: op finds past failures of the operation, this
  // identifies the exact proposal.
  c.fingerprint = CallFingerprint(proposal.Tool, proposal.Subject, proposal.Preview, proposal.Args);
  c.in.ReadOnly = proposal.ReadOnly;
  c.in.Mutates = proposal.Mutates;
  c.in.Verification = proposal.Verification;
  c.in.PlanTransition = proposal.PlanTransition;
  c.in.HighRisk = verdict.HighRisk;

  bool want_persist = false;
  {
    std::lock_guard lock(mu_);
    c.generation = generation_;
    auto it = tasks_.find(c.taskID);
    // Outside auto mode a proposal wipes the remembered failures, and a write is requested only if
    // there was something to wipe.
    if (!c.in.Active && it != tasks_.end()) {
      taskRuntime& rt = it->second;
      const bool holds = rt.lastFailure || rt.guidanceSent || !rt.operationFailures.empty() ||
                         !rt.stoppedOps.empty();
      if (holds || episode_.totalFailures > 0 || episode_.reviewRejects > 0 || episode_.stopped) {
        rt.clearRecoveryState();
        episode_.clear();
        want_persist = true;
      }
      deleteIfEmptyLocked(c.taskID);
      // The entry may just have been erased, which would leave the old iterator dangling.
      it = tasks_.find(c.taskID);
    }
    c.in.EpisodeFailures = episode_.totalFailures;
    c.in.ReviewRejects = episode_.reviewRejects;
    c.in.EpisodeStopped = episode_.stopped;
    c.in.StopReason = episode_.stopReason;
    if (it != tasks_.end()) {
      taskRuntime& rt = it->second;
      // An entry stamped with another episode is cleared when it is next looked at, before its
      // counts can be used.
      if (!rt.episodeID.empty() && rt.episodeID != episode_id_) {
        rt.clearRecoveryState();
        rt.episodeID = episode_id_;
        want_persist = true;
      } else if (rt.episodeID.empty()) {
        rt.episodeID = episode_id_;
      }
      auto count = rt.operationFailures.find(op);
      const uint8_t n = count == rt.operationFailures.end() ? 0 : count->second;
      c.in.OperationStopped = rt.stoppedOps.contains(op) || n >= kObserveStopOperationAt;
      c.in.OperationFailures = n;
      if (rt.lastFailure) {
        c.in.HasFailure = true;
        c.failure = cloneFailureEvent(*rt.lastFailure, &rt);
        c.diagnosis = rt.lastFailure->diagnosis;
        c.in.SameOperation = sameFailedOperation(&*c.failure, c.proposal);
        // After a restore the last failure is known but its count is gone. The match itself proves
        // one failure, so 0 is raised to 1.
        if (c.in.SameOperation) c.in.OperationFailures = std::max<uint8_t>(n, 1);
        c.in.SafeRetry =
            !rt.lastFailure->safeRetryUsed && IsSafeVerificationRetry(&*c.failure, c.proposal);
      }
      const std::string scope = observeTaskGrantScopeKey(c.taskID, proposal);
      // Grants hold for one scope only; when the scope changes, those given under the old one are
      // dropped.
      if (!rt.taskGrantScope.empty() && rt.taskGrantScope != scope) rt.taskGrants.clear();
      rt.taskGrantScope = scope;
      const std::string grant =
          verdict.GrantKey.empty() || scope.empty() ? "" : verdict.GrantKey + "#" + scope;
      if (c.in.HighRisk && !grant.empty() && rt.taskGrants.contains(grant)) {
        // Only the input flag is lowered; c.proposal.HighRisk keeps the original verdict.
        c.in.HighRisk = false;
        ++metrics_.TaskGrantUses;
      }
      deleteIfEmptyLocked(c.taskID);
    }
  }
  // Called after mu_ is released, whereas persistUnlocked is used while it is held.
  if (want_persist) persist();

  if (c.failure) {
    c.in.ExpandedScope = proposal.ExpandedScope || ScopeExpanded(&*c.failure, proposal);
    c.proposal.ExpandedScope = c.in.ExpandedScope;
    c.in.StrategyChanged = proposal.StrategyChanged;
    // A retry stays safe only if nothing about it has grown: a wider scope, a new strategy or high
    // risk each cancel it.
    if (c.in.SafeRetry && (c.in.ExpandedScope || c.in.StrategyChanged || c.in.HighRisk)) {
      c.in.SafeRetry = false;
    }
  }
  return c;
}

// Counts a proposal of a stopped operation. The first two give no decision; the third stops the
// episode and returns the decision that ends the turn. The counter belongs to the episode, so
// retries of different operations add up.
std::optional<agent::RecoveryDecision> Gate::noteStoppedOpRetry(const std::string& task_id,
                                                                uint64_t generation,
                                                                const agent::RecoveryProposal& p) {
  bool stop = false;
  {
    std::lock_guard lock(mu_);
    ensureTaskLocked(task_id);
    episode_.stoppedOpRetries = observeSaturatingInc(episode_.stoppedOpRetries);
    if (episode_.stoppedOpRetries >= kObserveStoppedRetryStopAt) {
      stop = true;
      episode_.stopped = true;
      // An earlier stop reason is kept in the episode, although the returned decision names the
      // retries.
      if (episode_.stopReason.empty()) episode_.stopReason = std::string(kStopStoppedOpRetries);
      ++metrics_.StoppedOpRetryStops;
    }
  }
  persist();
  if (!stop) return std::nullopt;
  return stopTurnDecision(task_id, generation, kStopStoppedOpRetries, p);
}

}  // namespace kestovan::recovery
