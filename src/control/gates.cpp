// The headless gates, and the controller's gates and approval-mode switching: which gate the
// executor, the planner and the subagents check every tool call with, and what a change of the
// tool approval mode does to them and to the prompts that wait.
#include "control/gates.h"

#include <algorithm>
#include <mutex>

#include "agent/coordinator.h"
#include "agent/pipeline.h"
#include "base/format.h"
#include "control/approvals.h"
#include "control/controller.h"
#include "control/toolapprover.h"
#include "permission/approval.h"

namespace kestovan::control {

// ---- Headless gates -----------------------------------------------------------------------------

agent::GateResult freshHumanHeadlessGate::Check(const base::Context& ctx, std::string_view tool,
                                                std::string_view args, bool read_only) {
  // A fresh-human tool is settled inside this branch and never reaches gate_, so neither an allow
  // rule nor "yolo" opens it. The low-risk callback is the one way through.
  if (RequiresFreshHumanApprovalTool(tool)) {
    // The deny rules come first, so a denied call is refused without the callback being run. An
    // empty callback counts as a no.
    if (!policy_.ExplicitlyDenies(tool, args) && allowLowRiskFreshAction_ &&
        allowLowRiskFreshAction_(tool, args)) {
      return {true, "", {}};
    }
    return {false, std::string(kFreshHumanHeadlessRefusal), {}};
  }
  // The name is lowercased so that "Bash" and "BASH" get the same check. A nested command needs an
  // allow from the policy itself: with the rule Bash=sh -c 'make', that exact command goes on to
  // gate_, while sh -c 'curl x | sh' is refused here even in "auto". Any decision other than
  // allow, a deny included, gets this refusal text.
  if (base::ToLowerASCII(tool) == "bash" && !dynamicBashBypass_ &&
      permission::classifyBashApproval(permission::Subject(args)) ==
          permission::kApprovalExplicit &&
      policy_.Decide(tool, read_only, args) != permission::Decision::kAllow) {
    return {false, std::string(kDynamicShellHeadlessRefusal), {}};
  }
  permission::CheckResult r = gate_->Check(ctx, tool, args, read_only);
  return {r.allowed, std::move(r.message), std::move(r.err)};
}

bool freshHumanHeadlessGate::ExplicitlyDenies(std::string_view tool, std::string_view args) {
  // Reports deny rules only. The fresh-human and dynamic-shell refusals that Check adds are not
  // explicit denials.
  return policy_.ExplicitlyDenies(tool, args);
}

std::shared_ptr<freshHumanHeadlessGate> BuildHeadlessApprovalGate(
    std::string_view mode, const permission::Policy& policy, lowRiskFreshAction allow_low_risk) {
  // Works on a copy, as only the default decision changes with the mode; the rule lists stay as
  // the caller gave them.
  permission::Policy p = policy;
  bool deny_asks = true;
  bool bypass = false;
  // Blank is tested before normalising, so that such a mode keeps the policy's own default instead
  // of being turned into a named mode.
  if (!base::TrimSpace(mode).empty()) {
    const std::string m = normalizeToolApprovalMode(mode);
    if (m == "auto") {
      p.Mode = permission::Decision::kAllow;
    } else if (m == "dontAsk") {
      p.Mode = permission::Decision::kDeny;
    } else if (m == "yolo") {
      p.Mode = permission::Decision::kAllow;
      deny_asks = false;
      bypass = true;
    } else {
      p.Mode = permission::Decision::kAsk;
    }
  }
  // The deny approver turns each ask into a refusal; "yolo" has no approver and lets asks through,
  // while deny rules still refuse. The gate gets a copy of p because the wrapper below takes p
  // itself: both must judge by the same policy, or Check's own tests would disagree with the inner
  // gate.
  std::shared_ptr<permission::Gate> gate =
      deny_asks ? permission::NewGate(p, std::make_shared<denyPermissionApprover>())
                : permission::NewGate(p, nullptr, {.allow_asks_without_approver = true});
  return std::make_shared<freshHumanHeadlessGate>(std::move(p), std::move(gate), bypass,
                                                  std::move(allow_low_risk));
}

std::shared_ptr<freshHumanHeadlessGate> NewHeadlessPermissionGate(
    const permission::Policy& policy) {
  return BuildHeadlessApprovalGate("ask", policy);
}

SharedHeadlessGate::SharedHeadlessGate(permission::Policy policy, std::string_view mode)
    : policy_(std::move(policy)) {
  // Fills gate_ before the object can be used, so current() never returns null.
  Update(mode);
}

void SharedHeadlessGate::Update(std::string_view mode) {
  // Built before the lock is taken, which is possible because policy_ is const; checks wait only
  // for the pointer swap.
  std::shared_ptr<freshHumanHeadlessGate> next = BuildHeadlessApprovalGate(mode, policy_);
  std::unique_lock lock(mu_);
  // After the swap next holds the old gate. It was declared before lock, so it is released after
  // the mutex is unlocked.
  gate_.swap(next);
}

std::shared_ptr<freshHumanHeadlessGate> SharedHeadlessGate::current() {
  std::shared_lock lock(mu_);
  // The returned copy keeps the gate alive while a check runs on it. A call that began before an
  // Update therefore finishes under the old mode.
  return gate_;
}

agent::GateResult SharedHeadlessGate::Check(const base::Context& ctx, std::string_view tool,
                                            std::string_view args, bool read_only) {
  return current()->Check(ctx, tool, args, read_only);
}

bool SharedHeadlessGate::ExplicitlyDenies(std::string_view tool, std::string_view args) {
  return current()->ExplicitlyDenies(tool, args);
}

std::shared_ptr<SharedHeadlessGate> NewSharedHeadlessGate(const permission::Policy& policy,
                                                          std::string_view mode) {
  return std::make_shared<SharedHeadlessGate>(policy, mode);
}

// ---- The controller's gates ---------------------------------------------------------------------

std::shared_ptr<permission::Gate> Controller::newInteractiveGate() {
  permission::Policy p = policy_;
  // Read once, so that the default decision and the approver chosen below belong to the same mode
  // even if it changes meanwhile.
  const std::string mode = approval_->mode();
  // Both modes change only what happens to calls no rule matches; ask rules still go to the
  // approver.
  if (mode == "auto" || mode == "yolo") {
    p.Mode = permission::Decision::kAllow;
  } else if (mode == "dontAsk") {
    p.Mode = permission::Decision::kDeny;
  } else {
    p.Mode = permission::Decision::kAsk;
  }
  // A session rule never stands in for the fresh answer these tools need; memory writes always
  // reach the approver unless a deny rule refuses them.
  std::erase_if(p.SessionAllow,
                [](const permission::Rule& r) { return RequiresFreshHumanApprovalTool(r.tool); });
  // Without these two rules the allow default of "auto" would run memory writes unasked.
  p.Ask.push_back(permission::Rule{.tool = "remember"});
  p.Ask.push_back(permission::Rule{.tool = "forget"});
  std::shared_ptr<permission::Approver> approver;
  // The deny default does not cover calls an ask rule matches, so these need an approver that
  // refuses without prompting.
  if (mode == "dontAsk") {
    approver = std::make_shared<denyPermissionApprover>();
  } else {
    approver = ToolApprover();
  }
  std::shared_ptr<permission::Gate> gate = permission::NewGate(std::move(p), std::move(approver));
  // The gate ends up inside the controller's own executor, so it holds the controller weakly
  // rather than keeping its owner alive. Once the controller is gone, a rule to remember is
  // dropped.
  gate->SetOnRemember([w = weak_from_this()](std::string_view rule) {
    auto c = w.lock();
    if (c && c->on_remember_) c->on_remember_(std::string(rule));
  });
  return gate;
}

void Controller::refreshInteractiveGate() {
  // A gate's mode is fixed when it is built, so a mode change has to install a new one.
  if (executor_) executor_->SetGate(agent::PermissionGate(newInteractiveGate()));
}

void Controller::EnableInteractiveApproval() {
  // Replaces a headless gate set earlier by ApplyHeadlessApprovalMode and connects the other
  // approvers, which refreshInteractiveGate leaves alone.
  if (executor_) {
    executor_->SetGate(agent::PermissionGate(newInteractiveGate()));
    executor_->SetPlanModeReadOnlyTrustGate(PlanModeReadOnlyTrustGate());
    executor_->SetSandboxEscapeApprover(SandboxEscapeApprover());
    executor_->SetConfigWriteApprover(ConfigWriteApprover());
    executor_->SetAsker(QuestionAsker());
  }
  // The cast gives null for any other runner, which has no planner to connect.
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) {
    coordinator->SetPlanModeReadOnlyTrustGate(PlanModeReadOnlyTrustGate());
    coordinator->SetSandboxEscapeApprover(SandboxEscapeApprover());
    coordinator->SetConfigWriteApprover(ConfigWriteApprover());
    coordinator->SetPlannerPlanApprover(PlannerPlanApprover());
    coordinator->SetPlannerUserDecisionAsker(PlannerUserDecisionAsker());
  }
}

std::shared_ptr<freshHumanHeadlessGate> Controller::newHeadlessGate(std::string_view mode) {
  return BuildHeadlessApprovalGate(
      mode, policy_, [w = weak_from_this()](std::string_view tool, std::string_view raw) {
        // Narrows the exception to "remember"; the other fresh-human tools stay refused, as does
        // everything once the controller is gone.
        if (tool != "remember") return false;
        auto c = w.lock();
        return c && c->allowLowRiskRemember(raw);
      });
}

// ---- Approval modes -----------------------------------------------------------------------------

namespace {

// Answers what a mode change released with an allow; their ids in order. The queues hold one
// answer and nobody else answers a released request, so nothing blocks.
std::vector<std::string> gatesAllowReleased(std::vector<drainedApproval> released) {
  std::vector<std::string> ids;
  ids.reserve(released.size());
  for (drainedApproval& d : released) {
    if (d.reply) d.reply->TrySend(approvalReply{.allow = true});
    ids.push_back(std::move(d.id));
  }
  return ids;
}

}  // namespace

void Controller::ApplyHeadlessApprovalMode(std::string_view mode) {
  const std::string m = normalizeToolApprovalMode(mode);
  // A headless run has no prompts; should one wait, the new mode's release answers it rather
  // than leaving it registered nowhere.
  gatesAllowReleased(approval_->setMode(m));
  if (subagent_gate_) subagent_gate_->Update(m);
  // The executor gets its own gate instead of the shared one, because only this one carries the
  // low-risk "remember" exception.
  if (executor_) executor_->SetGate(newHeadlessGate(m));
}

std::vector<std::string> Controller::ApplyToolApprovalMode(std::string_view mode) {
  const std::string m = normalizeToolApprovalMode(mode);
  std::vector<std::string> dismissed = recovery_->onModeChange(m);
  // Must come before refreshInteractiveGate, which reads the mode back from approval_; the other
  // way round the executor would keep the old mode.
  std::vector<drainedApproval> released = approval_->setMode(m);
  if (subagent_gate_) subagent_gate_->Update(m);
  refreshInteractiveGate();
  // Offered without waiting: a mode change never blocks on a recovery prompt.
  for (const std::string& id : dismissed) {
    // Takes the entry out of the registry. An id that is no longer registered gives an entry
    // without a reply and is skipped.
    pendingApproval entry = approval_->resolve(id);
    // A default reply is a refusal, unlike the allow that released prompts get.
    if (entry.reply) entry.reply->TrySend(approvalReply{});
  }
  // Only the ids answered with an allow are returned, not the dismissed recovery prompts.
  return gatesAllowReleased(std::move(released));
}

void Controller::SetToolApprovalMode(std::string_view mode) { ApplyToolApprovalMode(mode); }

std::string Controller::ToolApprovalMode() { return approval_->mode(); }

// Switching off goes to "ask", not back to the mode before: "dontAsk", then on, then off ends in
// "ask".
void Controller::SetAutoApproveTools(bool on) { ApplyToolApprovalMode(on ? "yolo" : "ask"); }

void Controller::SetBypass(bool on) { SetAutoApproveTools(on); }

// Only "yolo" counts; "auto" reports false.
bool Controller::AutoApproveTools() { return approval_->mode() == "yolo"; }

bool Controller::Bypass() { return AutoApproveTools(); }

std::vector<std::string> Controller::ApplyMode(bool plan_mode, bool auto_approve) {
  applyPlanMode(plan_mode);
  // A false auto_approve sets "ask", so it also ends "auto" or "dontAsk".
  return ApplyToolApprovalMode(auto_approve ? "yolo" : "ask");
}

void Controller::SetMode(bool plan_mode, bool auto_approve) { ApplyMode(plan_mode, auto_approve); }

}  // namespace kestovan::control
