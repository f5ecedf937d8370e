// The delivery, recovery and permission gates of the per-call pipeline.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/outputcap.h"
#include "agent/pipeline.h"
#include "base/format.h"
#include "evidence/ledger.h"
#include "evidence/verification.h"
#include "permission/gate.h"

namespace kestovan::agent {

namespace {

// Text for the caller to act on: it goes out as the refused call's output, so it names a working
// alternative, while a much shorter error string is passed beside it at the return.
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
// The trailing space matters: the verification command summary is appended directly to this text
// when the refusal is built.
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
// Used only when a refusing decision carries an empty or all-blank message.
constexpr std::string_view kRecoveryDeclined = "blocked: Rari Revud declined this mutation";

}  // namespace

// An empty result lets the call go on; a value is the refusal to report. The three shell checks
// run only for bash under the delivery profile, and a refusal from them returns before
// plan.mutates is assigned.
std::optional<toolOutcome> applyDeliveryGates(const deliveryGateState& st, toolCallPlan& plan) {
  if (st.deliveryProfile && plan.evidenceName == "bash") {
    if (evidence::BashToolCallMasksVerificationExit(plan.evidenceArgs)) {
      return blockedOutcome(std::string(kMaskedExitOutput),
                            "blocked: verification exit status masked");
    }
    if (evidence::BashToolCallMixesMutationAndVerification(plan.evidenceArgs)) {
      return blockedOutcome(std::string(kMixedCommandOutput),
                            "blocked: mixed mutation and verification command");
    }
    if (evidence::BashToolCallUsesOpaqueInlineInterpreter(plan.evidenceArgs)) {
      return blockedOutcome(
          std::string(kInlineInterpreterOutput) + evidence::VerificationCommandSummary(),
          "blocked: opaque inline interpreter command");
    }
  }
  // Set before the profile check because the recovery step reads plan.mutates for calls outside
  // the delivery profile too.
  plan.mutates = evidence::ToolCallMutates(plan.evidenceName, plan.evidenceArgs, plan.readOnly);
  if (!st.deliveryProfile) return std::nullopt;
  if (!st.criteriaEstablished && evidence::ToolCallRequiresDeliveryCriteria(
                                     plan.evidenceName, plan.evidenceArgs, plan.readOnly)) {
    return blockedOutcome(std::string(kNoCriteriaOutput),
                          "blocked: delivery acceptance criteria required");
  }
  if (plan.mutates && !(st.hasActiveTodo && st.hasActiveTodo())) {
    return blockedOutcome(std::string(kNoActiveTodoOutput),
                          "blocked: active delivery todo required");
  }
  return std::nullopt;
}

// Turns the gate's answer into a refusal, or into an empty result after updating the plan. An
// error wins only if the decision is not Blocked; a Blocked decision is reported with its own
// message and the error is dropped.
std::optional<toolOutcome> applyRecoveryAnswer(const RecoveryDecision& d, const base::Error& err,
                                               toolCallPlan& plan) {
  // Zero means the decision names no generation, so the one already in the plan stays. This runs
  // first because every refusal below copies plan.recoveryGen.
  if (d.Generation != 0) plan.recoveryGen = d.Generation;
  if (err && !d.Blocked) {
    toolOutcome o = blockedOutcome(fmt::format("blocked: Rari Revud error: {}", err.Message()),
                                   "blocked: Rari Revud error");
    o.recoveryGeneration = plan.recoveryGen;
    return o;
  }
  // Passing takes both Allow set and Blocked clear; a decision that sets neither flag is refused.
  if (d.Blocked || !d.Allow) {
    std::string msg = base::Trimmed(d.Message);
    if (msg.empty()) msg = std::string(kRecoveryDeclined);
    // Keeps the prefix uniform without doubling it: "wait" becomes "blocked: wait", while
    // "blocked: wait" is left alone.
    if (!msg.starts_with("blocked:")) msg = "blocked: " + msg;
    // Copied out before msg is moved into the outcome on the next line.
    std::string err_msg(firstLine(msg));
    toolOutcome o = blockedOutcome(std::move(msg), std::move(err_msg));
    o.recoveryGeneration = plan.recoveryGen;
    o.recoveryStopTurn = d.StopTurn;
    o.recoveryStopReason = d.StopReason;
    return o;
  }
  // Authorization counts only for a call that is itself a plan transition; on other calls the flag
  // ends up false.
  plan.planReplacementAuthorized = plan.planTransition && d.AuthorizePlanReplacement;
  return std::nullopt;
}

toolOutcome mcpDenyListOutcome() {
  return blockedOutcome("blocked: " + std::string(permission::kDenyMessage),
                        std::string(kPermissionDeniedErr));
}

std::optional<toolOutcome> permissionOutcome(bool allowed, std::string_view reason,
                                             const base::Error& err) {
  // Checked before allowed, so a failed check refuses whatever that flag says. With reason
  // "approval aborted" and error "no answer scripted", the output is "blocked: approval aborted
  // (no answer scripted)" and the error "blocked: no answer scripted".
  if (err) {
    return blockedOutcome(fmt::format("blocked: {} ({})", reason, err.Message()),
                          fmt::format("blocked: {}", err.Message()));
  }
  if (allowed) return std::nullopt;
  return blockedOutcome(fmt::format("blocked: {}", reason), std::string(kPermissionDeniedErr));
}

// ---- The gates of one call ----------------------------------------------------------------------

bool Agent::applyDeliveryPolicyGates(toolCallPlan& plan, toolOutcome& out) {
  deliveryGateState st;
  st.deliveryProfile = delivery_profile_;
  st.criteriaEstablished = delivery_criteria_established_;
  st.hasActiveTodo = [this] { return seams_->HasActiveCanonicalTodo(*this); };
  auto refused = applyDeliveryGates(st, plan);
  // False means the call may continue and out is untouched; true means out holds the refusal. The
  // plan may have been updated either way.
  if (!refused) return false;
  out = std::move(*refused);
  return true;
}

// Needs plan.mutates from the delivery gates, so it must run after them. Recovery is asked before
// permission, so a call it refuses never reaches an approver. True means refused, with out filled
// in.
bool Agent::applyRecoveryAndPermission(const base::Context& ctx, toolCallPlan& plan,
                                       toolOutcome& out) {
  // Recovery.
  plan.verification = plan.evidenceName == "bash" &&
                      evidence::bashCommandIsVerification(bashCommandFromArgs(plan.evidenceArgs));
  const PlanTransition transition =
      seams_->RecoveryPlanTransition(*this, plan.evidenceName, plan.evidenceArgs);
  plan.planTransition = transition.transition;
  plan.planBefore = transition.before;
  plan.planAfter = transition.after;
  // Episode support is an optional interface of the gate. With no gate, or one lacking it, the
  // cast gives null and the call is treated as not stopped.
  auto* episodes = dynamic_cast<RecoveryEpisodeControl*>(recovery_gate_.get());
  bool stopped = false;
  if (episodes) {
    plan.recoveryGen = episodes->Generation();
    stopped = episodes->EpisodeStopped(recovery_task_id_);
  }
  // A plain read skips the gate, while a verification command such as "go vet ./..." goes to it
  // though it changes nothing. Once the episode is stopped, even reads are put to it.
  if (recovery_gate_ && (plan.mutates || plan.verification || plan.planTransition || stopped)) {
    RecoveryProposal p;
    p.AgentID = recovery_agent_id_;
    p.TaskID = recovery_task_id_;
    p.TaskScopeID = recoveryTaskScopeID(delivery_scope_id_, recovery_run_seq_.load());
    if (episodes) p.EpisodeID = episodes->EpisodeID();
    p.TaskSummary = recovery_task_summary_;
    p.Tool = plan.evidenceName;
    p.Args = plan.evidenceArgs;
    if (plan.planTransition) {
      p.Subject = "Update the active execution plan";
      p.Preview = plan.planAfter;
    } else {
      p.Subject = recoverySubject(plan.evidenceName, plan.evidenceArgs);
      p.Preview = base::Trimmed(plan.call.Diff);
      // A call without a diff still gets a preview: for bash "go vet ./...", subject and preview
      // are both that command.
      if (p.Preview.empty()) p.Preview = p.Subject;
    }
    p.ReadOnly = plan.readOnly;
    p.Mutates = plan.mutates;
    p.Verification = plan.verification;
    p.PlanTransition = plan.planTransition;
    p.PlanBefore = plan.planBefore;
    p.PlanAfter = plan.planAfter;
    auto decision = recovery_gate_->BeforeMutation(ctx, p);
    // Splits the result into the decision and error pair that applyRecoveryAnswer expects; on
    // failure a default decision stands in and the error causes the refusal.
    const RecoveryDecision d = decision ? *decision : RecoveryDecision{};
    const base::Error err = decision ? base::Error() : decision.error();
    if (auto refused = applyRecoveryAnswer(d, err, plan)) {
      out = std::move(*refused);
      return true;
    }
  }
  // Permission. An authorized MCP tool is never put to the allow/ask/deny gate; only explicit
  // deny rules refuse it.
  const tool::Tool* target = plan.execTool.get();
  // Both outcomes of this branch return, so these targets never reach the ordinary Check below,
  // and an unauthorized server is refused even when no gate is set.
  if (isInstalledMCPTool(target) || isMCPLifecycleConnectTarget(target)) {
    if (mcpServerAuthorized(target)) {
      // Explicit denial is also an optional interface; if the cast gives null, the authorized call
      // proceeds.
      auto* deny = dynamic_cast<ExplicitDenyGate*>(gate_.get());
      if (deny && deny->ExplicitlyDenies(plan.permName, plan.permArgs)) {
        out = mcpDenyListOutcome();
        return true;
      }
      return false;
    }
    out = blockedOutcome(std::string(kMCPUnauthorizedOutput), std::string(kMCPUnauthorizedErr));
    return true;
  }
  // Without a gate, calls that got this far run unasked.
  if (!gate_) return false;
  const GateResult r = gate_->Check(ctx, plan.permName, plan.permArgs, plan.readOnly);
  if (auto refused = permissionOutcome(r.allowed, r.reason, r.err)) {
    out = std::move(*refused);
    return true;
  }
  return false;
}

// ---- The permission gate as the agent's Gate
// -------------------------------------------------------

namespace {

// Implements both interfaces on one object so that the dynamic_cast in the MCP branch finds the
// deny rules behind the same gate pointer.
class permissionGateAdapter final : public Gate, public ExplicitDenyGate {
 public:
  explicit permissionGateAdapter(std::shared_ptr<permission::Gate> g) : g_(std::move(g)) {}
  GateResult Check(const base::Context& ctx, std::string_view name, std::string_view args,
                   bool read_only) override {
    permission::CheckResult r = g_->Check(ctx, name, args, read_only);
    return {r.allowed, std::move(r.message), std::move(r.err)};
  }
  bool ExplicitlyDenies(std::string_view name, std::string_view args) override {
    return g_->ExplicitlyDenies(name, args);
  }

 private:
  // Never null when built through PermissionGate; both methods dereference it unchecked.
  std::shared_ptr<permission::Gate> g_;
};

}  // namespace

std::shared_ptr<Gate> PermissionGate(std::shared_ptr<permission::Gate> g) {
  // Null stays null, so the agent sees "no gate" instead of an adapter that would fail on its
  // first Check.
  if (!g) return nullptr;
  return std::make_shared<permissionGateAdapter>(std::move(g));
}

}  // namespace kestovan::agent
