// The delivery, recovery and permission gates of the per-call pipeline.
#include <fmt/format.h>

#include "agent/outputcap.h"
#include "agent/pipeline.h"
#include "base/format.h"
#include "evidence/ledger.h"
#include "evidence/verification.h"
#include "permission/gate.h"

namespace kestovan::agent {

namespace {

toolOutcome refusal(std::string output, std::string err_msg) {
  toolOutcome o;
  o.output = std::move(output);
  o.errMsg = std::move(err_msg);
  o.blocked = true;
  return o;
}

constexpr std::string_view kMaskedExitOutput =
    "blocked: the trailing echo/printf of $? masks the verifier's exit status, so this command "
    "would look successful even when the check failed. Run the verifier or read-only extraction "
    "pipeline by itself and let its exit status be the tool result; for example: tail ... | head "
    "... | node --check -";
constexpr std::string_view kMixedCommandOutput =
    "blocked: this command mixes a verification check with a segment that may write state. Run "
    "the state-changing preparation separately while a todo is in_progress, then run a read-only "
    "verification command. For generated input, prefer a host-recognized read-only pipeline into "
    "the verifier (for example: tail ... | head ... | node --check -) instead of writing a "
    "temporary file.";
constexpr std::string_view kInlineInterpreterOutput =
    "blocked: delivery mode cannot audit inline interpreter source such as node -e or python -c, "
    "so executing it would become an opaque mutation and invalidate prior verification. For "
    "inspection, use read_file/grep or another host-proven read-only command. For validation, use "
    "a conventional verifier such as node --check, a project test/check/lint command, or a "
    "read-only extraction pipeline into the verifier. For an intentional state change, use a file "
    "tool or a script file under the current in_progress todo. ";
constexpr std::string_view kNoCriteriaOutput =
    "blocked: delivery-first mode requires acceptance criteria before state-changing work. Call "
    "todo_write with a concrete, verifiable task list, then retry this tool call.";
constexpr std::string_view kNoActiveTodoOutput =
    "blocked: delivery-first mode requires every state change to belong to the current "
    "in_progress todo. Preserve the completed todo prefix, append a concrete new item if more "
    "work was discovered, mark that item in_progress with todo_write, then retry this mutation.";
constexpr std::string_view kRecoveryDeclined = "blocked: Rari Revud declined this mutation";

}  // namespace

std::optional<toolOutcome> applyDeliveryGates(const deliveryGateState& st, toolCallPlan& plan) {
  if (st.deliveryProfile && plan.evidenceName == "bash") {
    if (evidence::BashToolCallMasksVerificationExit(plan.evidenceArgs)) {
      return refusal(std::string(kMaskedExitOutput), "blocked: verification exit status masked");
    }
    if (evidence::BashToolCallMixesMutationAndVerification(plan.evidenceArgs)) {
      return refusal(std::string(kMixedCommandOutput),
                     "blocked: mixed mutation and verification command");
    }
    if (evidence::BashToolCallUsesOpaqueInlineInterpreter(plan.evidenceArgs)) {
      return refusal(std::string(kInlineInterpreterOutput) + evidence::VerificationCommandSummary(),
                     "blocked: opaque inline interpreter command");
    }
  }
  plan.mutates = evidence::ToolCallMutates(plan.evidenceName, plan.evidenceArgs, plan.readOnly);
  if (!st.deliveryProfile) return std::nullopt;
  if (!st.criteriaEstablished && evidence::ToolCallRequiresDeliveryCriteria(
                                     plan.evidenceName, plan.evidenceArgs, plan.readOnly)) {
    return refusal(std::string(kNoCriteriaOutput),
                   "blocked: delivery acceptance criteria required");
  }
  if (plan.mutates && !(st.hasActiveTodo && st.hasActiveTodo())) {
    return refusal(std::string(kNoActiveTodoOutput), "blocked: active delivery todo required");
  }
  return std::nullopt;
}

std::optional<toolOutcome> applyRecoveryAnswer(const recoveryAnswer& a, toolCallPlan& plan) {
  if (a.generation != 0) plan.recoveryGen = a.generation;
  if (a.err && !a.blocked) {
    toolOutcome o = refusal(fmt::format("blocked: Rari Revud error: {}", a.err.Message()),
                            "blocked: Rari Revud error");
    o.recoveryGeneration = plan.recoveryGen;
    return o;
  }
  if (a.blocked || !a.allow) {
    std::string msg = base::Trimmed(a.message);
    if (msg.empty()) msg = std::string(kRecoveryDeclined);
    if (!msg.starts_with("blocked:")) msg = "blocked: " + msg;
    std::string err_msg(firstLine(msg));
    toolOutcome o = refusal(std::move(msg), std::move(err_msg));
    o.recoveryGeneration = plan.recoveryGen;
    o.recoveryStopTurn = a.stopTurn;
    o.recoveryStopReason = a.stopReason;
    return o;
  }
  plan.planReplacementAuthorized = plan.planTransition && a.authorizePlanReplacement;
  return std::nullopt;
}

toolOutcome mcpDenyListOutcome() {
  return refusal("blocked: " + std::string(permission::kDenyMessage),
                 std::string(kPermissionDeniedErr));
}

std::optional<toolOutcome> permissionOutcome(bool allowed, std::string_view reason,
                                             const base::Error& err) {
  if (err) {
    return refusal(fmt::format("blocked: {} ({})", reason, err.Message()),
                   fmt::format("blocked: {}", err.Message()));
  }
  if (allowed) return std::nullopt;
  return refusal(fmt::format("blocked: {}", reason), std::string(kPermissionDeniedErr));
}

}  // namespace kestovan::agent
