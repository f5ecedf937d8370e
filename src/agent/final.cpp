// What a reply leads to: a reply with tool calls runs them as a tool round (with the grace rounds
// and the todo-stall guard); a reply without decides whether the answer may end the turn
// (readiness retries, the executor-handoff nudge, empty-answer retries).
#include <fmt/format.h>

#include <utility>

#include "agent/agent.h"
#include "base/format.h"
#include "session/session.h"

namespace kestovan::agent {

namespace {

constexpr int kTodoStallNudgeRounds = 8;
constexpr int kTodoStallPauseRounds = 15;
constexpr int kMaxEmptyFinals = 3;
constexpr int kMaxReadinessBlocks = 6;
constexpr int kRepeatedReadinessBlocks = 3;

constexpr std::string_view kRecoveryBlockedCall =
    "blocked: Auto recovery already paused this turn. Do not call tools; the user will continue in "
    "the next message.";
constexpr std::string_view kRecoveryLimitNote =
    "Auto recovery has reached its limit for this turn. Do not call any more tools. Summarize what "
    "was completed, what failed, and what the user should do next. The user can continue in the "
    "next message.";
constexpr std::string_view kEmptyFinalNote =
    "The previous assistant response finished without any visible answer text. Continue the same "
    "task now and provide a concise visible answer to the user. Do not send reasoning only.";

std::string executorNudge() {
  return "You are already in the executor phase. The planner's read-only limitations do not "
         "apply to you.\n\n"
         "The tool schema is still attached to this executor request. Do not invent that MCP "
         "servers or tools are unavailable; only report an unavailable tool after a real tool call "
         "or host error proves it.\n\n"
         "Do not answer as the planner and do not ask how to trigger the executor.\n"
         "Use your available tools now to carry out the task. If carrying out the planner's "
         "instructions requires a user-owned choice or review, call the ask tool with concrete "
         "options and wait for its tool result; do not ask in prose, and do not claim the user "
         "answered unless an actual ask tool result or a new user message says so. If a write or "
         "command is blocked by permissions or workspace boundaries, state that specific blocker "
         "and ask for the needed approval/path.";
}

// Characters (code points; an invalid byte counts as one).
int64_t charCount(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t size = 0;
    base::DecodeRune(s, i, size);
    i += size > 0 ? size : 1;
  }
  return n;
}

}  // namespace

RecoveryEpisodeControl* Agent::episodeControl() const {
  return dynamic_cast<RecoveryEpisodeControl*>(recovery_gate_.get());
}

void Agent::recordReadinessAudit(std::string_view result, bool recovered,
                                 const ReadinessVerdict& v) {
  event::ReadinessAudit a;
  a.Result = std::string(result);
  a.Recovered = recovered;
  a.MissingProjectChecks = v.missing_project_checks;
  a.CommandMismatchMissing = v.missing_project_checks;
  a.IncompleteTodos = v.incomplete_todos;
  a.MissingAcceptanceCriteria = v.missing_criteria;
  a.MissingVerification = v.missing_verification;
  a.MissingReview = v.missing_review;
  a.MissingSignoff = v.missing_signoff;
  a.MissingActionEvidence = v.missing_action;
  a.MissingMutation = v.missing_mutation;
  a.MissingCapabilities = v.missing_capabilities;
  event::RecordReadinessAudit(sink_, a);
}

std::pair<bool, base::Error> Agent::handleToolRound(const base::Context& ctx, runLoopState& st,
                                                    int i,
                                                    const std::vector<provider::ToolCall>& calls,
                                                    const provider::Usage* usage) {
  st.emptyFinalBlocks = 0;
  st.usedAnyTool = true;

  // The grace round's reply may not run tools; its calls stay unanswered (the next request pairs
  // them with a placeholder result).
  if (st.graceRound) {
    return {false, base::MakeError<maxStepsPause>(st.runMaxSteps, st.runMaxStepsKey)};
  }
  if (st.recoveryGraceRound) {
    if (RecoveryEpisodeControl* ep = episodeControl()) ep->ConsumeFinalization(recovery_task_id_);
    for (const provider::ToolCall& c : calls) {
      provider::Message m;
      m.Role = std::string(provider::RoleTool);
      m.Content = std::string(kRecoveryBlockedCall);
      m.ToolCallID = c.ID;
      m.Name = c.Name;
      session_->Add(std::move(m));
    }
    seams_->MaybeCompact(*this, ctx, usage);
    return {false, base::MakeError<RecoveryPauseError>("", "")};
  }

  const int64_t mark = static_cast<int64_t>(evidence_->Len());
  batchResult round = executeBatch(ctx, calls);
  for (size_t k = 0; k < calls.size(); k++) {
    provider::Message m;
    m.Role = std::string(provider::RoleTool);
    if (k < round.outputs.size()) m.Content = std::move(round.outputs[k]);
    if (k < round.images.size()) m.Images = std::move(round.images[k]);
    m.ToolCallID = calls[k].ID;
    m.Name = calls[k].Name;
    session_->Add(std::move(m));
  }
  if (ctx.Done()) {
    seams_->RecordInterruptedDisplay(*this,
                                     InterruptedDisplay{{}, {}, {}, true, st.workDurationMs()});
    return {false, ctx.Err()};
  }
  stepBoundary();

  if (!plan_mode_.load()) {
    std::optional<int64_t> progress = seams_->TodoProgress(*this);
    bool new_signature = false;
    for (std::string& sig : evidence_->SuccessfulProgressSignaturesSince(mark)) {
      if (st.seenTodoProgress.insert(std::move(sig)).second) new_signature = true;
    }
    if (progress && st.trackingTodoProgress && st.todoProgress >= *progress && !new_signature) {
      st.todoStallRounds++;
    } else {
      st.todoStallRounds = 0;
    }
    st.todoProgress = progress.value_or(0);
    st.trackingTodoProgress = progress.has_value();

    if (st.todoStallRounds == kTodoStallNudgeRounds) {
      appendUserNote(fmt::format(
          "Host progress check: the current todo has produced no new completion, unique read, "
          "command, or mutation for {} tool-call rounds. Reassess before using more tools: sign "
          "off the current item if it is done, narrow the remaining work without replacing the "
          "active item, or explain/ask about a real blocker. Do not repeat reads, commands, or "
          "writes just to reset this guard.",
          st.todoStallRounds));
      emitNotice("loop_duved",
                 "The assistant is not making progress; asking it to change approach.",
                 fmt::format("the current todo has no new completion, unique read, command, or "
                             "mutation for {} consecutive tool-call rounds; asking the assistant "
                             "to reassess",
                             st.todoStallRounds));
    }
    if (st.todoStallRounds > kTodoStallPauseRounds) {
      emitNotice("loop_duved", "Task progress stalled; pausing before more tools are called.",
                 fmt::format("the current todo has no new completion, unique read, command, or "
                             "mutation for {} consecutive tool-call rounds after a host "
                             "reassessment; work is saved and can be resumed",
                             st.todoStallRounds));
      return {false, base::MakeError<todoStallPause>(st.todoStallRounds)};
    }
  }

  seams_->MaybeCompact(*this, ctx, usage);

  if (round.stop_turn && !st.recoveryGraceRound) {
    st.recoveryGraceRound = true;
    if (RecoveryEpisodeControl* ep = episodeControl()) {
      ep->MarkFinalizationOffered(recovery_task_id_);
    }
    appendUserNote(std::string(kRecoveryLimitNote));
  } else if (st.runMaxSteps > 0 && i + 1 >= st.runMaxSteps) {
    st.graceRound = true;
    std::string tail =
        st.runLimitHostOwned
            ? std::string(
                  "Use the evidence already collected, label remaining uncertainty, and "
                  "keep the final answer actionable.")
            : fmt::format(
                  "The user can increase {} or continue in the next turn if more work is "
                  "needed.",
                  st.runMaxStepsKey);
    appendUserNote(fmt::format(
        "Do not call any more tools \u2014 your tool-call round limit ({}) has been reached. "
        "Instead, synthesize a final answer from all the work already completed: summarize what "
        "was accomplished, what remains to be done, and any decisions the user should make. {}",
        st.runMaxStepsKey, tail));
    emitNotice("tool_budget",
               "Tool round limit reached; asking the assistant to summarize progress.",
               fmt::format("budget ({}={}) exhausted: one grace round to finalize",
                           st.runMaxStepsKey, st.runMaxSteps));
  }
  return {true, base::Error()};
}

std::pair<bool, base::Error> Agent::handleFinalResponse(const base::Context& ctx, runLoopState& st,
                                                        std::string_view text,
                                                        std::string_view reasoning,
                                                        const provider::Usage* usage) {
  if (st.recoveryGraceRound) {
    seams_->MaybeCompact(*this, ctx, usage);
    if (RecoveryEpisodeControl* ep = episodeControl()) ep->ConsumeFinalization(recovery_task_id_);
    return {false, base::MakeError<RecoveryPauseError>("", "")};
  }

  const bool require_delivery = !(delivery_scope_active_ && seams_->DeliveryDisposition(text));
  ReadinessVerdict verdict = seams_->FinalReadiness(*this, text, require_delivery);
  const bool blank = base::TrimSpace(text).empty();

  if (st.graceRound && (!verdict.reason.empty() || blank)) {
    seams_->MaybeCompact(*this, ctx, usage);
    return {false, base::MakeError<maxStepsPause>(st.runMaxSteps, st.runMaxStepsKey)};
  }

  if (!verdict.reason.empty()) {
    const bool repeated = st.seenReadinessStates.contains(verdict.progress_signature);
    st.seenReadinessStates.insert(verdict.progress_signature);
    st.finalReadinessBlocks++;
    if (st.finalReadinessBlocks >= kMaxReadinessBlocks ||
        (st.finalReadinessBlocks >= kRepeatedReadinessBlocks && repeated)) {
      recordReadinessAudit(evidence::kReadinessErrored, false, verdict);
      delivery_recovery_pending_ = true;
      return {false, base::MakeError<FinalReadinessError>(st.finalReadinessBlocks, verdict.reason,
                                                          verdict.missing_ids)};
    }
    recordReadinessAudit(evidence::kReadinessBlocked, false, verdict);
    emitNotice("final_readiness",
               "Task status needs one more check; asking the assistant to finish or explain what "
               "is blocking it.",
               verdict.reason);
    appendUserNote(verdict.retry_message);
    seams_->MaybeCompact(*this, ctx, usage);
    return {true, base::Error()};
  }

  if (!blank || seams_->ReasoningOnlyFinishHonoured(*this, reasoning, usage)) {
    if (st.executorHandoff && !st.usedAnyTool && st.handoffNudges == 0 &&
        !seams_->ExecutorHandoffAllowsTextOnly(st.input, text)) {
      st.handoffNudges++;
      emitNotice("executor_handoff",
                 "The assistant answered before taking action; asking it to use the required "
                 "tools.",
                 "executor answered without taking any action; nudging it to use its tools");
      appendUserNote(executorNudge());
      seams_->MaybeCompact(*this, ctx, usage);
      return {true, base::Error()};
    }
    if (verdict.evaluated) {
      recordReadinessAudit(evidence::kReadinessAllowed, st.finalReadinessBlocks > 0, verdict);
    }
    if (seams_->CloseSteerIntake(*this)) return {true, base::Error()};
    seams_->MaybeCompact(*this, ctx, usage);
    return {false, base::Error()};
  }

  st.emptyFinalBlocks++;
  if (st.emptyFinalBlocks >= kMaxEmptyFinals) {
    return {false, base::Errorf("model finished without a visible final answer {} times",
                                st.emptyFinalBlocks)};
  }
  emitNotice("empty_final",
             "No visible answer was produced; asking the assistant to respond again.",
             seams_->EmptyFinalNoticeDetail(prov_ ? prov_->Name() : std::string(), usage,
                                            charCount(reasoning)));
  appendUserNote(std::string(kEmptyFinalNote));
  seams_->MaybeCompact(*this, ctx, usage);
  return {true, base::Error()};
}

}  // namespace kestovan::agent
