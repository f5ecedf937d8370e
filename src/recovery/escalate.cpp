// Asking the user about a proposal the reviewer would not settle, binding the approval id the
// controller assigned, and the user's answer.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "recovery/gate.h"

namespace kestovan::recovery {

// Builds the block text from what is known: the failure line needs a failure, and blank diagnosis
// or rationale lines are dropped. The proposed line is always there, falling back from the
// proposed action to the subject and then the tool.
std::string headlessBlockerMessage(const FailureEvent* failure, const PendingProposal& p) {
  std::string out =
      "blocked: Rari Revud requires human confirmation, but this environment has no decision "
      "channel.\n";
  if (failure != nullptr)
    out += "Failure: " + firstNonEmpty({failure->ErrSummary, failure->Tool}) + "\n";
  if (!p.Diagnosis.empty()) out += "Diagnosis: " + p.Diagnosis + "\n";
  out += "Proposed: " + firstNonEmpty({p.Proposed, p.Subject, p.Tool}) + "\n";
  if (!p.Rationale.empty()) out += "Why confirm: " + p.Rationale;
  return out;
}

// Maps the user's answer to a decision. An unknown action blocks, so a mistyped answer cannot let
// a call through. The generation and plan authorisation are left for askHuman to set.
agent::RecoveryDecision decisionFromResolve(std::string_view action, std::string_view feedback) {
  agent::RecoveryDecision d;
  if (action == kActionRevise) {
    std::string text(base::TrimUnicodeSpace(feedback));
    if (text.empty()) text = std::string(kDefaultReviseFeedback);
    d.Blocked = true;
    d.Message = "blocked: user requested a revised Rari Revud action: " + text;
  } else if (action == kActionContinue || action == kActionContinueTask) {
    d.Allow = true;
  } else {
    d.Blocked = true;
    d.Message = "blocked: unknown Rari Revud action";
  }
  return d;
}

// Builds the event a front end shows for a pending proposal. Values stored in the proposal come
// first and the failure fills the gaps, so failure may be null; FailedTool then stays unset.
event::Approval ToEventApproval(std::string_view approval_id, const FailureEvent* failure,
                                const PendingProposal& p) {
  event::Approval a;
  a.ID = std::string(approval_id);
  a.Tool = p.Tool;
  a.Subject = firstNonEmpty({p.Subject, p.Preview, p.Tool});
  a.Reason = firstNonEmpty({p.Rationale, p.Diagnosis, "Plan change requires confirmation"});
  a.Fresh = true;
  a.Kind = "recovery";
  auto r = std::make_shared<event::RecoveryApproval>();
  r->SourceAgent = p.SourceAgent;
  if (r->SourceAgent.empty() && failure != nullptr) r->SourceAgent = failure->SourceAgent;
  if (failure != nullptr) r->FailedTool = failure->Tool;
  r->FailedSummary = p.Failure;
  if (r->FailedSummary.empty() && failure != nullptr) r->FailedSummary = failure->ErrSummary;
  r->Diagnosis = p.Diagnosis;
  r->NextTool = p.Tool;
  r->NextAction = firstNonEmpty({p.Proposed, p.Subject, p.Preview});
  r->ChangeKind = p.ChangeKind;
  r->ChangeRationale = p.Rationale;
  r->ReviewRationale = p.Rationale;
  r->PlanBefore = p.PlanBefore;
  r->PlanAfter = p.PlanAfter;
  // Resolve refuses the continue-task answer when the grant key is empty, so the offer shown to
  // the user follows the same test.
  r->CanGrantTask = !p.TaskGrantKey.empty();
  r->TaskGrantScope = p.TaskGrantDisplay;
  a.Recovery = std::move(r);
  return a;
}

// Files the proposal, prompts the user and blocks the calling thread until an answer or a
// cancellation. The prompt is filed under a provisional id first and moved to the real id once
// that is known, either here or through BindApprovalID. mu_ is released around both the prompt and
// the wait, so Resolve can run at those points and the maps have to be checked again afterwards.
MutationDecision Gate::askHuman(const base::Context& ctx, const classified& c,
                                std::string_view change_kind, std::string_view rationale) {
  const agent::RecoveryProposal& p = c.proposal;
  const FailureEvent* failure = c.failure ? &*c.failure : nullptr;
  PendingProposal pp;
  pp.Tool = p.Tool;
  pp.Subject = p.Subject;
  pp.Preview = p.Preview;
  pp.Args = p.Args;
  pp.Fingerprint = c.fingerprint;
  pp.SourceAgent = firstNonEmpty({p.AgentID, failure ? failure->SourceAgent : ""});
  pp.ChangeKind = std::string(change_kind);
  pp.Rationale = firstNonEmpty({rationale, userFacingReason(change_kind)});
  pp.Diagnosis = fmt::format("{}", fmt::join(c.diagnosis, "\n"));
  pp.Failure = failure ? failure->ErrSummary : "";
  pp.Proposed = firstNonEmpty({p.Subject, p.Preview, p.Tool});
  pp.PlanBefore = p.PlanBefore;
  pp.PlanAfter = p.PlanAfter;

  // Returns before anything is filed or counted, so a session without a prompt channel leaves no
  // pending entry behind.
  if (opts_.Headless || !opts_.EmitPrompt) {
    return {blockedDecision(c.generation, headlessBlockerMessage(failure, pp)), {}};
  }

  const std::string& task = c.taskID;
  // Stands in for the approval id until the controller assigns one. It is built from the task id,
  // which is how BindApprovalID finds the entry again.
  const std::string pid = std::string(kPendingIDPrefix) + task;
  auto reply = std::make_shared<ReplyChan>(1);
  {
    // Filing comes before EmitPrompt, because the id can be bound while that call is still
    // running. RepeatPrompts rises when the task has more than one failure on record.
    std::lock_guard lock(mu_);
    ++metrics_.HumanPrompts;
    if (auto it = tasks_.find(task); it != tasks_.end() && failureCount(&it->second) > 1) {
      ++metrics_.RepeatPrompts;
    }
    waiters_[pid] = reply;
    task_of_[pid] = task;
    pending_[pid] = pp;
    awaiting_.insert(task);
  }

  // Removes what is still filed for this prompt under id.
  auto unfile = [&](const std::string& id) {
    // Comparing the channel keeps this from removing an entry that another prompt has filed under
    // the same id.
    std::lock_guard lock(mu_);
    if (auto w = waiters_.find(id); w != waiters_.end() && w->second == reply) {
      waiters_.erase(w);
      task_of_.erase(id);
      pending_.erase(id);
      awaiting_.erase(task);
    }
  };

  auto emitted = opts_.EmitPrompt(ctx, task, pp, failure);
  if (!emitted) {
    unfile(pid);
    return {blockedDecision(c.generation,
                            "blocked: Rari Revud prompt failed: " + emitted.error().Message()),
            emitted.error()};
  }
  const std::string id(base::TrimUnicodeSpace(*emitted));
  if (id.empty()) {
    unfile(pid);
    return {blockedDecision(c.generation, "blocked: Rari Revud prompt returned empty id"),
            base::NewError("empty Rari Revud approval id")};
  }

  // Usually this prompt's own channel. It changes below if a waiter is already filed under the
  // real id.
  std::shared_ptr<ReplyChan> wait_on = reply;
  {
    std::lock_guard lock(mu_);
    // Tombstoned ids must not be filed again, as no second answer would come to clear them. The
    // channel in reply is still the one to wait on.
    if (tombstonedLocked(id)) {
      // Answered (or dismissed) before the prompt returned: the payload is on its way or there.
      if (auto w = waiters_.find(pid); w != waiters_.end() && w->second == reply) {
        waiters_.erase(w);
        task_of_.erase(pid);
        pending_.erase(pid);
      }
    } else {
      // Still provisional, so the entry moves to the real id. If BindApprovalID has already moved
      // it, nothing is found under pid and the lookup of id below finds the waiter instead.
      if (auto w = waiters_.find(pid); w != waiters_.end()) {
        waiters_.erase(w);
        task_of_.erase(pid);
        if (auto pe = pending_.find(pid); pe != pending_.end()) {
          pending_[id] = std::move(pe->second);
          pending_.erase(pid);
        }
      }
      if (auto w = waiters_.find(id); w != waiters_.end()) {
        wait_on = w->second;
      } else {
        waiters_[id] = reply;
        task_of_[id] = task;
      }
      awaiting_.insert(task);
    }
  }
  persist();

  // Waits without mu_, which Resolve needs in order to deliver the answer.
  std::optional<resolvePayload> payload = wait_on->Recv(ctx);
  if (!payload) {
    {
      // No answer came, so the entry is removed and the id is tombstoned, which keeps a late
      // BindApprovalID from filing it again. The error is the context's own, or Canceled when the
      // context reports none.
      std::lock_guard lock(mu_);
      waiters_.erase(id);
      task_of_.erase(id);
      pending_.erase(id);
      awaiting_.erase(task);
      tombstoneLocked(id);
    }
    persist();
    base::Error err = ctx.Err() ? ctx.Err() : base::Canceled;
    return {blockedDecision(c.generation, "blocked: Rari Revud confirmation cancelled"), err};
  }
  // Normally Resolve or a dismissal removed the entries already; a waiter re-filed in a race
  // goes here.
  {
    std::lock_guard lock(mu_);
    if (auto w = waiters_.find(id); w != waiters_.end() && w->second == wait_on) {
      waiters_.erase(w);
      task_of_.erase(id);
      pending_.erase(id);
      awaiting_.erase(task);
    }
  }
  agent::RecoveryDecision d = decisionFromResolve(payload->action, payload->feedback);
  // A continue answer to a plan change also authorises replacing the plan; for other proposals the
  // flag stays false.
  d.AuthorizePlanReplacement = d.Allow && p.PlanTransition;
  d.Generation = c.generation;
  return {d, {}};
}

// Moves a prompt from its provisional id to the real one, and may run before EmitPrompt has
// returned. A blank or tombstoned id is ignored, so an answered prompt is not brought back.
void Gate::BindApprovalID(std::string_view task_id, std::string_view approval_id) {
  const std::string task = normalizeTaskID(task_id);
  const std::string id(base::TrimUnicodeSpace(approval_id));
  if (id.empty()) return;
  const std::string pid = std::string(kPendingIDPrefix) + task;
  std::lock_guard lock(mu_);
  if (tombstonedLocked(id)) return;
  if (auto w = waiters_.find(pid); w != waiters_.end()) {
    waiters_[id] = w->second;
    waiters_.erase(pid);
    task_of_.erase(pid);
  }
  if (auto pe = pending_.find(pid); pe != pending_.end()) {
    pending_[id] = std::move(pe->second);
    pending_.erase(pid);
  }
  // Set even when no provisional entry was found, because Resolve and HasApproval look the id up
  // here.
  task_of_[id] = task;
  awaiting_.insert(task);
}

bool Gate::HasApproval(std::string_view approval_id) {
  const std::string id(base::TrimUnicodeSpace(approval_id));
  // Provisional ids are internal and are not reported as approvals, though they are keys in the
  // same maps.
  if (id.empty() || id.starts_with(kPendingIDPrefix)) return false;
  std::lock_guard lock(mu_);
  return waiters_.contains(id) || task_of_.contains(id);
}

// Records the user's answer, clears the prompt and wakes the waiting askHuman. The error returns
// come before the entries are erased, so after a refused action the prompt is still pending and
// can be answered again.
base::Error Gate::Resolve(std::string_view approval_id, std::string_view action,
                          std::string_view feedback) {
  const std::string id(base::TrimUnicodeSpace(approval_id));
  resolvePayload payload{std::string(action), std::string(feedback)};
  std::shared_ptr<ReplyChan> reply;
  {
    std::lock_guard lock(mu_);
    auto t = task_of_.find(id);
    if (t == task_of_.end()) return base::Errorf("unknown recovery approval {}", base::Quote(id));
    // Copied, because the entry that t points to is erased further down while the task id is still
    // needed.
    const std::string task = t->second;
    const PendingProposal* pp = nullptr;
    if (auto pe = pending_.find(id); pe != pending_.end()) pp = &pe->second;
    if (action == kActionRevise) {
      ++metrics_.HumanRevises;
      if (base::TrimUnicodeSpace(feedback).empty()) {
        payload.feedback = std::string(kDefaultReviseFeedback);
      }
    } else if (action == kActionContinueTask) {
      if (pp == nullptr || pp->TaskGrantKey.empty()) {
        return base::Errorf("recovery approval {} cannot grant similar actions", base::Quote(id));
      }
      taskRuntime& rt = ensureTaskLocked(task);
      // Grants belong to one scope. When the scope differs from the stored one, the old grants are
      // dropped before the new key is added, so they do not carry over.
      if (!pp->TaskGrantTaskScope.empty()) {
        if (rt.taskGrantScope != pp->TaskGrantTaskScope) rt.taskGrants.clear();
        rt.taskGrantScope = pp->TaskGrantTaskScope;
      }
      rt.taskGrants.insert(pp->TaskGrantKey);
      ++metrics_.TaskGrantContinues;
      ++metrics_.HumanContinues;
    } else if (action == kActionContinue) {
      ++metrics_.HumanContinues;
    } else {
      return base::Errorf("unknown recovery action {}", base::Quote(action));
    }
    // Takes a share of the channel before its entry is erased. It stays null when an id was bound
    // without a waiter, and then there is nobody to wake.
    if (auto w = waiters_.find(id); w != waiters_.end()) reply = w->second;
    waiters_.erase(id);
    task_of_.erase(id);
    pending_.erase(id);
    awaiting_.erase(task);
    // Done under the same lock as the erasing, so askHuman, on returning from EmitPrompt, sees
    // either a pending entry or a tombstone.
    tombstoneLocked(id);
    if (action != kActionRevise) deleteIfEmptyLocked(task);
  }
  // Sent after mu_ is released, since the woken askHuman takes that lock next.
  if (reply) reply->TrySend(payload);
  if (action == kActionRevise) {
    BeginEpisode();
  } else {
    persist();
  }
  return {};
}

}  // namespace kestovan::recovery
