// The final-answer readiness check: whether the turn's evidence ledger shows what the task owes
// (todos, acceptance criteria, verification, review, sign-off, project checks, routed
// capabilities) before a reply without tool calls may end the turn; the retry message the model
// receives otherwise; the delivery checkpoint carried between runs of one delivery scope; and the
// small decisions about replies without tool calls (executor hand-off, reasoning-only finish,
// empty-answer notice).
//
// The check itself is a pure function over explicit inputs (EvaluateFinalReadiness); the agent's
// glue (readiness.cpp) collects the inputs from its fields. Every ledger query takes the ledger's
// own lock, and the canonical todo list is read through its own accessor under the todo mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/seams.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "instruction/instruction.h"
#include "provider/types.h"

namespace kestovan::agent {

// What the check reads. The three callbacks are asked only where the audit needs them (the
// capability and review gates may count misses or store warnings); a null callback answers
// "nothing".
struct ReadinessInputs {
  const evidence::Ledger* ledger = nullptr;  // none: the answer is allowed
  bool plan_mode = false;
  bool require_delivery = true;
  bool delivery_profile = false;
  std::span<const instruction::VerifyCheck> project_checks;
  bool criteria_established = false;
  bool task_expected = false;
  bool mutation_expected = false;
  bool scope_active = false;
  std::string_view scope_id;
  evidence::DeliveryCheckpoint checkpoint;
  // Set by the loop guards; the mark is the ledger length before the refused batch ran.
  bool loop_duved_armed = false;
  int64_t loop_duved_mark = 0;
  std::function<std::vector<evidence::TodoItem>()> canonical_todos;
  std::function<std::string()> capability_failure;
  std::function<std::string()> review_failure;
};

// The audit; the verdict's signature, ids and retry message are filled.
ReadinessVerdict EvaluateFinalReadiness(const ReadinessInputs& in);

// Whether a loop-guard stop lets the turn end despite missing items: not armed, no ledger, or no
// successful write, mutation or command since the mark.
bool LoopDuvedAllowsFinal(bool armed, const evidence::Ledger* ledger, int64_t mark);

// The nine counters and the evaluated flag as "%d/.../%d", one NUL, then the reason. Two blocked
// attempts with equal signatures made no progress.
std::string ReadinessProgressSignature(const ReadinessVerdict& v);
// One id per counter above zero, in field order ("project_check", "todo", "criteria",
// "verification", "review", "signoff", "action", "mutation", "capability").
std::vector<std::string> ReadinessMissingIDs(const ReadinessVerdict& v);
// The user message that asks the model to supply what is missing.
std::string FinalReadinessRetryMessage(const ReadinessVerdict& v);
// "latest successful todo_write still has incomplete items: " and "label: status" entries.
std::string FinalReadinessIncompleteTodos(std::span<const evidence::TodoStepMatch> todos);
// Where a project check was declared: the trimmed path ("project memory" when blank), with
// ":line" when the line is positive.
std::string FinalReadinessCheckSource(std::string_view source_path, int64_t line);

// Whether the latest mutation (or, without one, the whole ledger) is signed off, verified and
// reviewed, and the review gate reports nothing; the criteria must be established.
bool DeliveryMutationSignedOff(const evidence::Ledger* ledger, bool criteria_established,
                               const std::function<std::string()>& review_failure);

// The delivery checkpoint after a run of the scope: the stored one when it belongs to the scope,
// else a fresh one, with this run's evidence folded in. PendingMutation is cleared only when the
// run ended without error and `signed_off` (DeliveryMutationSignedOff) holds.
evidence::DeliveryCheckpoint FoldDeliveryCheckpoint(evidence::DeliveryCheckpoint stored,
                                                    std::string_view scope_id,
                                                    const evidence::Ledger& ledger,
                                                    bool criteria_established, bool run_failed,
                                                    const std::function<bool()>& signed_off);

// ---- Replies without tool calls ----------------------------------------------------------------

// Whether an executor handed a plan may answer in text without having used a tool.
bool ExecutorHandoffTextOnly(std::string_view input, std::string_view reply);
struct ExecutorHandoff {
  std::string task;
  std::string plan;
};
// The handed-over task and planner output of the executor hand-off document in the input.
std::optional<ExecutorHandoff> ParseExecutorHandoff(std::string_view input);
bool LooksLikeExecutorHandoffDeferral(std::string_view reply);
bool HandoffTaskLooksTextOnly(std::string_view task);
bool HandoffPlanLooksTextOnly(std::string_view plan);
// Any needle is a substring of text.
bool ContainsAnySubstring(std::string_view text, std::span<const std::string_view> needles);

// A reply with reasoning but no visible text counts as an answer when the provider requires
// reasoning on tool-call turns and the step finished with exactly "stop".
bool ReasoningOnlyFinish(const provider::Provider* prov, const provider::Usage* usage,
                         std::string_view reasoning);
// The detail of the "empty_final" notice.
std::string EmptyFinalDetail(std::string_view provider_name, const provider::Usage* usage,
                             int64_t reasoning_chars);

}  // namespace kestovan::agent
