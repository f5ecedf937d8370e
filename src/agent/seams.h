// The points where the turn loop and the gate pipeline consult the features that build on them
// (steering, guards, execution boundaries, readiness, canonical todos, delivery scope, compaction,
// stale-result maintenance, injected context blocks, languages, the missing-reasoning warning,
// interrupted-turn records, recovery observation, the memory queue). Each call site calls one
// virtual member here, and each member's body is the feature's own code (defined in the feature's
// file: steer.cpp, readiness.cpp, guards.cpp, compact.cpp, ...). A test or an embedding program
// replaces an answer by overriding the member in the Seams an agent holds, never by changing the
// call site.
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
  virtual bool HasIncompleteAcceptanceCriteria(Agent& a);
  // The delivery classification of a task text.
  virtual bool DeliveryTaskExpected(Agent& a, std::string_view task);
  virtual bool DeliveryMutationExpected(Agent& a, std::string_view task);
  // The bounded task summary reported to the recovery gate (observe.cpp).
  virtual std::string RecoveryTaskSummary(Agent&, std::string_view task);
  // The recovery block of a pending interrupted-turn record of the session; "" when none.
  virtual std::string InterruptedTurnRecoveryBlock(Agent& a);
  // Records the partial reply of an interrupted step for display.
  virtual void RecordInterruptedDisplay(Agent& a, const InterruptedDisplay& shown);
  // The content of a message the loop writes for the model, with the preference blocks added.
  virtual std::string WithTurnPreferences(Agent& a, std::string content);
  // Normalised language preferences.
  virtual std::string NormalizeResponseLanguage(std::string_view v);
  virtual std::string NormalizeReasoningLanguage(std::string_view v);
  // The canonical todo progress count; none when not available.
  virtual std::optional<int64_t> TodoProgress(Agent& a);
  // Rebuilds the canonical todo list from a newly bound session's messages.
  virtual void RebuildTodoState(Agent& a, const std::vector<provider::Message>& messages);
  // Updates the delivery checkpoint of the run's scope with the run's result.
  virtual void UpdateDeliveryCheckpoint(Agent& a, const base::Error& result);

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
  virtual void CheckMissingToolCallReasoning(Agent& a, const std::vector<provider::ToolCall>& calls,
                                             std::string_view reasoning);
  // Compaction after a round or a continuing final-answer outcome.
  virtual void MaybeCompact(Agent& a, const base::Context& ctx, const provider::Usage* usage);
  // Compaction on request ("manual", forced) with instructions for the summary.
  virtual base::Error CompactNow(Agent& a, const base::Context& ctx, std::string_view instructions);
  // The display text of an answer (goal markers removed).
  virtual std::string DisplayText(std::string_view text);

  // ---- Final answer
  // -------------------------------------------------------------------------------

  // The readiness check of the agent's own final-response handling (with its effects).
  virtual ReadinessVerdict FinalReadiness(Agent& a, std::string_view text, bool require_delivery);
  // Whether the answer's last non-empty line is a goal disposition marker.
  virtual bool DeliveryDisposition(std::string_view text);
  // Whether a reasoning-only finish counts as a visible answer.
  virtual bool ReasoningOnlyFinishHonoured(Agent& a, std::string_view reasoning,
                                           const provider::Usage* usage);
  virtual bool ExecutorHandoffAllowsTextOnly(std::string_view input, std::string_view answer);
  // The technical detail of the "empty_final" notice.
  virtual std::string EmptyFinalNoticeDetail(std::string_view provider_name,
                                             const provider::Usage* usage, int64_t reasoning_chars);

  // ---- Tool round pipeline ----------------------------------------------------------------------
  // (members used by the per-call gate pipeline and tool execution; defaults in pipeline.cpp)

  // Per-call loop guards, asked in this order before a call goes any further: the refusal text,
  // or none when the call may go on.
  // (guards.cpp, repeatfail.cpp)
  virtual std::optional<std::string> RepeatedSuccessBlock(Agent& a, const tool::ToolPtr& t,
                                                          const provider::ToolCall& call);
  virtual std::optional<std::string> RepeatedFailureBlock(Agent& a, const tool::ToolPtr& t,
                                                          const provider::ToolCall& call);
  virtual std::optional<std::string> StaleAnchorEditBlock(Agent& a, const provider::ToolCall& call);
  // The server of an unknown name that is the connect tool of a server connected meanwhile.
  virtual std::optional<std::string> CompletedMCPConnect(Agent& a, const tool::Registry& reg,
                                                         std::string_view name);
  // The read-only execution boundary; resolution is null for a call no proxy resolved
  // (boundary.cpp).
  virtual std::optional<toolOutcome> ReadOnlyExecutionBlock(Agent& a, const tool::ToolPtr& t,
                                                            const tool::ResolvedCall* resolved);
  // Whether the call rewrites the active plan (the recovery gate reviews it like a mutation).
  virtual PlanTransition RecoveryPlanTransition(Agent& a, std::string_view name,
                                                std::string_view args);
  // A capability invoked by a call (or by a proxy answering it).
  virtual void NoteCapabilityInvocation(Agent& a, std::string_view name, std::string_view args,
                                        const base::Error& err);
  // The canonical todo list in the agent's own fields (todostate.cpp).
  virtual bool HasActiveCanonicalTodo(Agent& a);
  virtual std::vector<evidence::TodoItem> CanonicalTodoState(Agent& a);
  virtual void SetTodoState(Agent& a, std::vector<evidence::TodoItem> todos);
  virtual void AdvanceCanonicalTodo(Agent& a, std::string_view step);
  // Values of later features in a call's execution context.
  virtual base::Context WithLanguagePreferences(Agent& a, const base::Context& ctx);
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
  virtual void RecordRepeatFailure(Agent& a, const tool::ToolPtr& t, const base::Error& err,
                                   const provider::ToolCall& call);
  virtual void ClearRepeatFailuresAfterMutation(Agent& a, std::string_view name,
                                                std::string_view args, bool read_only);
  virtual void RecordRepeatSuccess(Agent& a, const tool::ToolPtr& t,
                                   const provider::ToolCall& call);
  // After a round that was not cancelled; may add a note to the outputs.
  virtual void ApplyStormBreaker(Agent& a, const std::vector<provider::ToolCall>& calls,
                                 const std::vector<toolOutcome>& outcomes, int64_t receipt_mark,
                                 std::vector<std::string>& outputs);
  // ---- end of the tool round pipeline -----------------------------------------------------------
};

}  // namespace kestovan::agent
