// The permission gates a controller gives its agents. An interactive session's executor gets a
// permission gate whose approver asks the user (built by the controller, gates.cpp); runs without
// a person at hand get the headless gates below, which never ask anyone: a call the policy asks
// about is refused, the five tools that need a fresh human answer are refused in every mode (the
// executor alone may run a low-risk "remember"), and a shell command with nested or indirect
// execution is refused unless a rule allows it or the mode is "yolo".
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/interfaces.h"
#include "permission/gate.h"
#include "permission/policy.h"

namespace kestovan::control {

// Refusal texts of the headless gates (not translated).
inline constexpr std::string_view kFreshHumanHeadlessRefusal =
    "this tool requires fresh human approval and cannot run in a non-interactive session. Use an "
    "interactive session or a user-initiated memory command.";
inline constexpr std::string_view kDynamicShellHeadlessRefusal =
    "this dynamic shell command requires human approval and cannot run in a non-interactive "
    "session. Use an interactive session or YOLO mode.";

// Answers every question with "not allowed" (not remembered, no error).
class denyPermissionApprover final : public permission::Approver {
 public:
  base::Result<permission::Approval> Approve(const base::Context&, std::string_view,
                                             std::string_view, std::string_view) override {
    return permission::Approval{};
  }
};

// Whether a call of a fresh-human-approval tool (tool name, raw JSON arguments) may run without a
// human.
using lowRiskFreshAction = std::function<bool(std::string_view tool, std::string_view raw)>;

// A headless gate. Never changed after it is built; Check may run concurrently.
class freshHumanHeadlessGate final : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  freshHumanHeadlessGate(permission::Policy policy, std::shared_ptr<permission::Gate> gate,
                         bool dynamic_bash_bypass, lowRiskFreshAction allow_low_risk)
      : policy_(std::move(policy)),
        gate_(std::move(gate)),
        dynamicBashBypass_(dynamic_bash_bypass),
        allowLowRiskFreshAction_(std::move(allow_low_risk)) {}

  agent::GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                          bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) override;

  bool dynamicBashBypass() const { return dynamicBashBypass_; }

 private:
  const permission::Policy policy_;  // the inner gate's policy
  const std::shared_ptr<permission::Gate> gate_;
  const bool dynamicBashBypass_;
  const lowRiskFreshAction allowLowRiskFreshAction_;
};

// The headless gate of a mode over the rule lists and the dynamic-shell flag of policy. A blank
// mode keeps policy.Mode as the default decision and refuses what the policy asks about;
// otherwise the mode (normalised) decides: "auto" allow, "dontAsk" deny, "ask" ask (asks
// refused), "yolo" allow with asks let through and the dynamic-shell bypass on. allow_low_risk may
// be empty.
std::shared_ptr<freshHumanHeadlessGate> BuildHeadlessApprovalGate(
    std::string_view mode, const permission::Policy& policy,
    lowRiskFreshAction allow_low_risk = nullptr);

// The headless gate of policy in mode "ask" (trying a subagent profile).
std::shared_ptr<freshHumanHeadlessGate> NewHeadlessPermissionGate(const permission::Policy& policy);

// The gate of the planner and every subagent of a runtime: one per runtime, rebuilt in place when
// the approval mode changes. It never lets a fresh-human-approval tool run.
class SharedHeadlessGate final : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  SharedHeadlessGate(permission::Policy policy, std::string_view mode);

  agent::GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                          bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) override;
  // Builds the inner gate of the stored policy for mode and swaps it in.
  void Update(std::string_view mode);

 private:
  std::shared_ptr<freshHumanHeadlessGate> current();

  std::shared_mutex mu_;
  const permission::Policy policy_;
  std::shared_ptr<freshHumanHeadlessGate> gate_;  // guarded by mu_
};

std::shared_ptr<SharedHeadlessGate> NewSharedHeadlessGate(const permission::Policy& policy,
                                                          std::string_view mode);

}  // namespace kestovan::control
