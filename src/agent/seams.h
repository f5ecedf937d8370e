// The points where the turn loop and the gate pipeline consult features that build on them
// (steering, guards, execution boundaries, readiness, canonical todos, delivery scope, compaction,
// stale-result maintenance, injected context blocks, languages, the missing-reasoning warning,
// interrupted-turn records, write reservations, recovery observation). Each call site calls one
// virtual member here. Built features (the steering queue, recovery observation) answer through the
// agent's own code; for the others this base class answers as when the feature is not in play (no
// guard refuses, readiness passes, no block, no compaction). A feature replaces the answer by
// overriding the member in the Seams an agent holds, never by changing the call site.
//
// Every member runs on the task that calls it: the turn's task, or for the pipeline members one
// of the tasks of a parallel batch (those must accept concurrent calls).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pipeline.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "provider/types.h"

namespace kestovan::agent {

class Agent;

// A steer taken from the queue: the message for the model and the guidance as the user typed it.
struct SteerTake {
  std::string message;
  std::string typed;
};

// The partial reply of an interrupted step, recorded for display.
struct InterruptedDisplay {
  std::string text;
  std::string reasoning;
  std::vector<provider::ToolCall> calls;
  bool pending = false;  // the next turn begins with the recovery block
  int64_t work_duration_ms = 0;
};

// The verdict of the final-answer readiness check; an empty reason lets the answer through.
struct ReadinessVerdict {
  std::string reason;
  bool evaluated = false;
  std::string progress_signature;
  std::vector<std::string> missing_ids;
  std::string retry_message;
  int64_t missing_project_checks = 0;
  int64_t incomplete_todos = 0;
  int64_t missing_criteria = 0;
  int64_t missing_verification = 0;
  int64_t missing_review = 0;
  int64_t missing_signoff = 0;
  int64_t missing_action = 0;
  int64_t missing_mutation = 0;
  int64_t missing_capabilities = 0;
};

class Seams {
 public:
  virtual ~Seams() = default;

  // ---- Turn start and end ------------------------------------------------------------------

  // Whether the canonical todo list has incomplete acceptance criteria.
  virtual bool HasIncompleteAcceptanceCriteria(Agent&) { return false; }
  // The delivery classification of a task text.
  virtual bool DeliveryTaskExpected(Agent&, std::string_view /*task*/) { return false; }
  virtual bool DeliveryMutationExpected(Agent&, std::string_view /*task*/) { return false; }
  // The bounded task summary reported to the recovery gate (observe.cpp).
  virtual std::string RecoveryTaskSummary(Agent&, std::string_view task);
  // The recovery block of a pending interrupted-turn record of the session; "" when none.
  virtual std::string InterruptedTurnRecoveryBlock(Agent&) { return {}; }
  // Records the partial reply of an interrupted step for display.
  virtual void RecordInterruptedDisplay(Agent&, const InterruptedDisplay&) {}
  // The content of a message the loop writes for the model, with the preference blocks added.
  virtual std::string WithTurnPreferences(Agent&, std::string content) { return content; }
  // Normalised language preferences.
  virtual std::string NormalizeResponseLanguage(std::string_view v) { return base::Trimmed(v); }
  virtual std::string NormalizeReasoningLanguage(std::string_view v) { return base::Trimmed(v); }
  // The canonical todo progress count; none when not available.
  virtual std::optional<int64_t> TodoProgress(Agent&) { return std::nullopt; }
  // Rebuilds the canonical todo list from a newly bound session's messages.
  virtual void RebuildTodoState(Agent&, const std::vector<provider::Message>& /*messages*/) {}
  // Updates the delivery checkpoint of the run's scope with the run's result.
  virtual void UpdateDeliveryCheckpoint(Agent&, const base::Error& /*result*/) {}

  // ---- Steering -------------------------------------------------------------------------------

  // The agent's steer queue (steer.cpp).
  // The oldest queued steer, when one is queued.
  virtual std::optional<SteerTake> TakeSteer(Agent& a);
  // Closes steer intake for an accepted answer; true when guidance is still queued.
  virtual bool CloseSteerIntake(Agent& a);
  // At the end of a run: guidance still queued is recorded as unapplied.
  virtual void FlushSteerQueue(Agent& a);

  // ---- Steps ------------------------------------------------------------------------------------

  // Checks the completed calls of a step for missing tool-call reasoning.
  virtual void CheckMissingToolCallReasoning(Agent&, const std::vector<provider::ToolCall>&,
                                             std::string_view /*reasoning*/) {}
  // Compaction after a round or a continuing final-answer outcome.
  virtual void MaybeCompact(Agent&, const base::Context&, const provider::Usage* /*usage*/) {}
  // Compaction on request ("manual", forced) with instructions for the summary.
  virtual base::Error CompactNow(Agent&, const base::Context&, std::string_view /*instructions*/) {
    return {};
  }
  // The display text of an answer (goal markers removed).
  virtual std::string DisplayText(std::string_view text) { return std::string(text); }

  // ---- Final answer
  // -------------------------------------------------------------------------------

  virtual ReadinessVerdict FinalReadiness(Agent&, std::string_view /*text*/,
                                          bool /*require_delivery*/) {
    return {};
  }
  // Whether the answer's last non-empty line is a goal disposition marker.
  virtual bool DeliveryDisposition(std::string_view /*text*/) { return false; }
  // Whether a reasoning-only finish counts as a visible answer.
  virtual bool ReasoningOnlyFinishHonoured(Agent&, std::string_view /*reasoning*/,
                                           const provider::Usage* /*usage*/) {
    return false;
  }
  virtual bool ExecutorHandoffAllowsTextOnly(std::string_view /*input*/,
                                             std::string_view /*answer*/) {
    return false;
  }
  // The technical detail of the "empty_final" notice.
  virtual std::string EmptyFinalNoticeDetail(std::string_view provider_name,
                                             const provider::Usage* usage, int64_t reasoning_chars);

  // ---- Tool round pipeline ----------------------------------------------------------------------
  // (members used by the per-call gate pipeline and tool execution; defaults in pipeline.cpp)

  // Per-call loop guards, asked in this order before a call goes any further: the refusal text,
  // or none when the call may go on.
  virtual std::optional<std::string> RepeatedSuccessBlock(Agent&, const tool::ToolPtr&,
                                                          const provider::ToolCall&) {
    return std::nullopt;
  }
  virtual std::optional<std::string> RepeatedFailureBlock(Agent&, const tool::ToolPtr&,
                                                          const provider::ToolCall&) {
    return std::nullopt;
  }
  virtual std::optional<std::string> StaleAnchorEditBlock(Agent&, const provider::ToolCall&) {
    return std::nullopt;
  }
  // The server of an unknown name that is the connect tool of a server connected meanwhile.
  virtual std::optional<std::string> CompletedMCPConnect(Agent&, const tool::Registry&,
                                                         std::string_view /*name*/) {
    return std::nullopt;
  }
  // The read-only execution boundary; resolution is null for a call no proxy resolved.
  virtual std::optional<toolOutcome> ReadOnlyExecutionBlock(Agent&, const tool::ToolPtr&,
                                                            const tool::ResolvedCall*) {
    return std::nullopt;
  }
  // Whether the call rewrites the active plan (the recovery gate reviews it like a mutation).
  virtual PlanTransition RecoveryPlanTransition(Agent&, std::string_view /*name*/,
                                                std::string_view /*args*/) {
    return {};
  }
  // A capability invoked by a call (or by a proxy answering it).
  virtual void NoteCapabilityInvocation(Agent&, std::string_view /*name*/,
                                        std::string_view /*args*/, const base::Error&) {}
  // The canonical todo list: by default kept as given in the agent's own fields.
  virtual bool HasActiveCanonicalTodo(Agent& a);
  virtual std::vector<evidence::TodoItem> CanonicalTodoState(Agent& a);
  virtual void SetTodoState(Agent& a, std::vector<evidence::TodoItem> todos);
  virtual void AdvanceCanonicalTodo(Agent&, std::string_view /*step*/) {}
  // Values of later features in a call's execution context.
  virtual base::Context WithLanguagePreferences(Agent&, const base::Context& ctx) { return ctx; }
  virtual base::Context WithMemoryQueue(Agent&, const base::Context& ctx,
                                        const std::shared_ptr<MemoryQueue>& queue) {
    return memory::WithQueue(ctx, queue);
  }
  // After a call ran: the recovery observation (only with a recovery gate; observe.cpp) and the
  // repeat guards.
  virtual void ObserveRecoveryResult(Agent& a, const base::Context& ctx, std::string_view tool,
                                     std::string_view args, bool read_only, bool mutates,
                                     std::string_view output, const base::Error& err, bool blocked,
                                     bool user_rejected, uint64_t generation);
  virtual void RecordRepeatFailure(Agent&, const tool::ToolPtr&, const base::Error&,
                                   const provider::ToolCall&) {}
  virtual void ClearRepeatFailuresAfterMutation(Agent&, std::string_view /*name*/,
                                                std::string_view /*args*/, bool /*read_only*/) {}
  virtual void RecordRepeatSuccess(Agent&, const tool::ToolPtr&, const provider::ToolCall&) {}
  // After a round that was not cancelled; may add a note to the outputs.
  virtual void ApplyStormBreaker(Agent&, const std::vector<provider::ToolCall>& /*calls*/,
                                 const std::vector<toolOutcome>& /*outcomes*/,
                                 int64_t /*receipt_mark*/, std::vector<std::string>& /*outputs*/) {}
  // ---- end of the tool round pipeline -----------------------------------------------------------
};

}  // namespace kestovan::agent
