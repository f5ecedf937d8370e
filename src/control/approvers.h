// The controller's approvers for the decisions that are not ordinary tool calls: running a shell
// command outside the OS sandbox, writing a program-managed configuration file outside the
// workspace, trusting a shell prefix as read-only while planning, executing a planner's plan and
// answering a planner's question. Each asks through the controller's approval road; the first
// three always ask as fresh prompts, so neither the yolo mode, the plan switch nor a hook's allow
// answers them: only the user, or a session grant of that exact command or path.
//
// Every approver holds the controller weakly (the tools and the planner that keep them belong to
// the controller's agent) and keeps no state of its own; once the controller is gone a call
// fails with "controller closed".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "event/event.h"
#include "sandbox/shell.h"
#include "tool/tool.h"

namespace kestovan::control {

class Controller;

// The refusal of a request whose wait ended without an answer (time-out, cancelled turn).
inline constexpr std::string_view kApprovalAbortedText = "approval aborted";
inline constexpr std::string_view kMissingPlanModePrefixText =
    "missing plan-mode read-only command prefix";
inline constexpr std::string_view kPlannerApprovalReason =
    "Planner requested host approval before execution.";

// Pseudo-tool names of these prompts.
inline constexpr std::string_view kSandboxEscapeApprovalTool = "sandbox_escape";
inline constexpr std::string_view kConfigWriteApprovalTool = "config_write";
inline constexpr std::string_view kPlanModeReadOnlyApprovalTool = "plan_mode_read_only_command";
inline constexpr std::string_view kExitPlanModeApprovalTool = "exit_plan_mode";

class sandboxEscapeApprover final : public sandbox::EscapeApprover,
                                    public sandbox::EscapeSessionChecker {
 public:
  explicit sandboxEscapeApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  // Allowed with a session answer: that exact command is granted for the rest of the session.
  sandbox::EscapeDecision ApproveSandboxEscape(const base::Context& ctx,
                                               const sandbox::EscapeRequest& req) override;
  bool SandboxEscapeSessionAllowed(const base::Context& ctx,
                                   const sandbox::EscapeRequest& req) override;

 private:
  const std::weak_ptr<Controller> c_;
};

class managedConfigWriteApprover final : public tool::ConfigWriteApprover,
                                         public tool::ConfigWriteSessionChecker {
 public:
  explicit managedConfigWriteApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  // A refusal is a decision with the refusal text as Reason; a wait that ended unanswered is
  // the wait's error.
  base::Result<tool::ConfigWriteDecision> ApproveManagedConfigWrite(
      const base::Context& ctx, const tool::ConfigWriteRequest& req) override;
  bool ManagedConfigWriteSessionAllowed(const base::Context& ctx,
                                        const tool::ConfigWriteRequest& req) override;

 private:
  const std::weak_ptr<Controller> c_;
};

class planModeReadOnlyTrustApprover final : public agent::PlanModeReadOnlyTrustGate {
 public:
  explicit planModeReadOnlyTrustApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  // A trusted prefix passes without a prompt. Allowed with a session answer the prefix is
  // trusted for the session; with a persist answer it is also saved through the controller's
  // plan-mode saver (the outcome shown as a notice) and trusted for the session whatever the
  // save did; a plain allow trusts this one call only.
  agent::PlanModeReadOnlyTrustResult CheckPlanModeReadOnlyTrust(
      const base::Context& ctx, const agent::PlanModeReadOnlyTrustRequest& req) override;

 private:
  const std::weak_ptr<Controller> c_;
};

class plannerPlanApprover final : public agent::PlannerPlanApprover {
 public:
  explicit plannerPlanApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  // Asks "exit_plan_mode"; a refusal returns no error and next is not called. Allowed: the plan's
  // steps seed the task list, ordinary calls are let through while next runs (and never after),
  // and a list the run left untouched is completed when next succeeds.
  base::Error RunWithPlannerApproval(
      const base::Context& ctx, std::string_view plan,
      std::function<base::Error(const base::Context&)> next) override;

 private:
  const std::weak_ptr<Controller> c_;
};

class plannerUserDecisionAsker final : public agent::PlannerUserDecisionAsker {
 public:
  explicit plannerUserDecisionAsker(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  // Asks the one question; a blank answer returns no error without calling next.
  base::Error RunWithPlannerUserDecision(
      const base::Context& ctx, std::string_view plan, const event::AskQuestion& question,
      std::function<base::Error(const base::Context&, std::string_view answer)> next) override;

 private:
  const std::weak_ptr<Controller> c_;
};

// "run unconfined once: <command>" (trimmed), or the fallback text for a blank command.
std::string sandboxEscapeApprovalSubject(std::string_view command);
// "write Kestovan config: <path>" (trimmed).
std::string managedConfigWriteApprovalSubject(std::string_view path);
// The selected entries of the answer to question, trimmed, blank ones dropped, joined by ", ";
// "" when no answer is for that question.
std::string plannerUserDecisionAnswer(const std::vector<event::AskAnswer>& answers,
                                      const event::AskQuestion& question);

}  // namespace kestovan::control
