// The last two stages of a call: preparation (write lease, write reservation, pre-tool hooks, the
// pre-edit callback, the execution context) and execution with its recording (evidence receipts,
// todo state, capability bookkeeping, post-tool hooks, the recovery observation, the repeat
// guards and the text the model gets back). Hooks, receipts and the observation see the full
// output; only the tool message is shortened.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/context.h"
#include "agent/outputcap.h"
#include "agent/pipeline.h"
#include "base/format.h"
#include "evidence/ledger.h"
#include "instruction/instruction.h"
#include "jobs/jobs.h"
#include "sandbox/shell.h"
#include "session/session.h"
#include "tool/builtin/shell.h"
#include "tool/tool.h"

namespace kestovan::agent {

bool Agent::prepareToolExecution(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out) {
  // 1. The delivery write lease.
  if (delivery_profile_ && plan.mutates && workspace_lease_) {
    if (base::Error err = workspace_lease_.AcquireWrite(ctx)) {
      out = blockedOutcome(
          fmt::format("blocked: the workspace did not become available for Delivery writing: {}",
                      err.Message()),
          "blocked: workspace write lease unavailable");
      return true;
    }
  }
  // 2. What finally runs.
  plan.runTool = plan.execTool;
  plan.runArgs = plan.execArgs;
  if (plan.resolvedMeta && plan.resolved.Target) {
    plan.runTool = plan.resolved.Target;
    plan.runArgs = plan.resolved.Args.empty() ? "{}" : plan.resolved.Args;
  }
  // 3. The write reservation against background subagents.
  auto release = reserveParentWrite(plan.runTool, plan.runArgs, plan.readOnly);
  if (!release) {
    out = blockedOutcome("blocked: " + release.error().Message(),
                         "blocked: write path claimed by background subagent");
    return true;
  }
  plan.releaseParentWrite = std::move(*release);
  // 4. Pre-tool hooks.
  if (hooks_) {
    auto [allowed, reason] = hooks_->PreToolUse(ctx, plan.permName, plan.permArgs);
    if (!allowed) {
      out = blockedOutcome(
          "blocked: " + (reason.empty() ? std::string("blocked by a PreToolUse hook") : reason),
          "blocked by PreToolUse hook");
      return true;
    }
  }
  // 5. The controller may save the file before it changes.
  if (on_pre_edit_ && !plan.readOnly) {
    if (const auto* previewer = dynamic_cast<const tool::Previewer*>(plan.execTool.get())) {
      if (auto change = previewer->Preview(plan.execArgs)) on_pre_edit_(*change);
    }
  }
  // 6. The execution context.
  const bool plan_mode = plan_mode_.load();
  base::Context c = withCallContext(ctx, plan.call.ID, sink_, asker_, plan_mode);
  c = WithSubagentDepth(c, subagent_depth_ < 0 ? 0 : subagent_depth_);
  if (evidence_) {
    c = evidence::WithLedger(c, evidence_);
    // The round shares one snapshot through its context; a call outside a round takes its own.
    if (!evidence::SessionMessagesFromContext(c) && session_) {
      c = evidence::WithSessionMessages(c, session_->Snapshot().shared());
    }
    if (delivery_profile_) c = evidence::WithDeliveryProfile(c);
  }
  if (!plan_mode) c = evidence::WithTodoState(c, seams_->CanonicalTodoState(*this));
  if (plan.planReplacementAuthorized) c = tool::WithPlanReplacementAuthorization(c);
  if (!project_checks_.empty()) c = instruction::WithChecks(c, project_checks_);
  if (jobs_) c = jobs::WithManager(c, jobs_);
  if (sandbox_escape_approver_) c = sandbox::WithEscapeApprover(c, sandbox_escape_approver_);
  if (config_write_approver_) c = tool::WithConfigWriteApprover(c, config_write_approver_);
  c = seams_->WithLanguagePreferences(*this, c);
  if (mem_queue_) c = seams_->WithMemoryQueue(*this, c, mem_queue_);
  std::shared_ptr<event::Sink> sink = sink_;
  c = tool::WithProgress(c, [sink, id = plan.call.ID](std::string_view line) {
    event::Event e;
    e.Kind = event::Kind::ToolProgress;
    e.Tool.ID = id;
    e.Tool.Output = std::string(line);
    sink->Emit(std::move(e));
  });
  plan.cctx = std::move(c);
  return false;
}

toolOutcome Agent::finishToolExecution(const base::Context& ctx, toolCallPlan& plan) {
  // 1-3. The context, with the execution intents the call was admitted under.
  base::Context c = plan.cctx;
  const tool::Tool* run = plan.runTool.get();
  if (plan.readOnly && isInstalledMCPTool(run) && mcpServerAuthorized(run) &&
      !mcpDestructive(run)) {
    c = tool::WithReaderExecutionIntent(c);
  }
  if (planner_mcp_execution_ && isMCPExecutionTarget(run, plan.permName) &&
      mcpServerAuthorized(run) && !mcpDestructive(run)) {
    c = tool::WithNonDestructiveMCPExecutionIntent(c);
  }

  // 4. Run.
  std::string output;
  std::vector<std::string> images;
  base::Error err;
  if (auto* image_tool = dynamic_cast<tool::ImageTool*>(plan.runTool.get())) {
    auto r = image_tool->ExecuteWithImages(c, plan.runArgs);
    if (r) {
      output = std::move(r->Text);
      images = std::move(r->Images);
    } else {
      err = r.error();
    }
  } else {
    auto r = plan.runTool->Execute(c, plan.runArgs);
    if (r) {
      output = std::move(*r);
    } else {
      err = r.error();
      // A failed run may still report what it did (a shell's output, a cancelled fan-out's
      // aggregate): the model gets it after the error line.
      if (const auto* o = base::As<tool::builtin::CommandOutputError>(err)) output = o->Output;
    }
  }
  const bool success = !err;
  const std::string& called = plan.call.Name;
  const std::string& args = plan.call.Arguments;

  // 5. Evidence. The three ways are exclusive: a "complete_step" records one receipt.
  if (evidence_) {
    const auto output_bytes = static_cast<int64_t>(base::TrimSpace(output).size());
    if (called == "complete_step") {
      evidence::Receipt receipt =
          evidence::ReceiptFromToolCall(called, args, success, plan.tool->ReadOnly());
      const std::string step = receipt.Step;
      evidence_->Record(std::move(receipt));
      if (success) seams_->AdvanceCanonicalTodo(*this, step);
    } else if (plan.evidenceName == called) {
      evidence::Receipt receipt =
          evidence::ReceiptFromToolCall(called, args, success, plan.tool->ReadOnly());
      receipt.OutputBytes = output_bytes;
      std::vector<evidence::TodoItem> todos;
      if (success && called == "todo_write") todos = receipt.Todos;
      evidence_->Record(std::move(receipt));
      if (success && called == "todo_write") {
        const bool criteria = !todos.empty();
        seams_->SetTodoState(*this, std::move(todos));
        if (criteria) delivery_criteria_established_ = true;
      }
    } else {
      evidence_->Record(evidence::ReceiptFromToolCall(called, args, success, true));
      evidence::Receipt target = evidence::ReceiptFromToolCall(plan.evidenceName, plan.evidenceArgs,
                                                               success, plan.readOnly);
      target.OutputBytes = output_bytes;
      evidence_->Record(std::move(target));
    }
  }
  // 6. Capability bookkeeping.
  seams_->NoteCapabilityInvocation(*this, called, args, err);
  // 7. Post-tool hooks.
  if (hooks_) {
    if (err) {
      hooks_->PostToolUseFailure(ctx, plan.permName, plan.permArgs, output, err);
    } else {
      hooks_->PostToolUse(ctx, plan.permName, plan.permArgs, output);
    }
  }
  // 8. The recovery gate learns what the call did.
  if (recovery_gate_) {
    seams_->ObserveRecoveryResult(*this, ctx, plan.evidenceName, plan.evidenceArgs, plan.readOnly,
                                  plan.mutates, output, err, false, false, plan.recoveryGen);
  }
  // 9. Failure.
  if (err) {
    seams_->RecordRepeatFailure(*this, plan.tool, err, plan.call);
    toolOutcome o = failedCallOutcome(err, std::move(output), args, plan.tool->Schema());
    o.recoveryGeneration = plan.recoveryGen;
    return o;
  }
  // 10. Success.
  if (plan.mutates) {
    seams_->ClearRepeatFailuresAfterMutation(*this, plan.evidenceName, plan.evidenceArgs,
                                             plan.readOnly);
  }
  seams_->RecordRepeatSuccess(*this, plan.tool, plan.call);
  if (hooks_ && called == "task" && !taskRunsInBackground(args)) hooks_->SubagentStop(ctx, output);
  toolOutcome o = successOutcome(output, std::move(images));
  o.recoveryGeneration = plan.recoveryGen;
  return o;
}

}  // namespace kestovan::agent
