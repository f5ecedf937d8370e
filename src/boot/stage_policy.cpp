/*
 * Turns the state of a build into the subagent store, the permission policy with its headless
 * gate, the hook runner and the subagent limits. The stages read the build state and hand back
 * their results by value or shared pointer, without changing the state. The order matters most in
 * the policy stage: configured rules, then session rules, then remembered ones, and the gate last,
 * because it is made from the finished policy.
 */
#include "boot/stage_policy.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/format.h"
#include "boot/remember.h"
#include "boot/services.h"
#include "event/event.h"
#include "hook/config.h"
#include "permission/rule.h"

namespace kestovan::boot {

namespace {

// The first of texts that is not blank, trimmed; "" when all are.
std::string policyFirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    // The result is copied out, as the views may point into temporaries that end with the caller's
    // full expression.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string policyMapEntry(const config::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

base::Result<agent::SubagentStorePtr> stageSubagentStore(const buildState& st,
                                                         const subagentStoreMaker& make) {
  auto store = make(st.session_dir);
  if (!store) return store;
  if (*store && st.jobs) {
    // Held weakly, so the store does not keep the job manager alive; once the manager is gone the
    // checker answers false.
    std::weak_ptr<jobs::Manager> jobs = st.jobs;
    (*store)->setDestroyedChecker([jobs](std::string_view parent) {
      auto m = jobs.lock();
      return m && m->IsDestroying(parent);
    });
  }
  return store;
}

permission::Policy runtimePermissionPolicy(const config::Config& cfg,
                                           const std::vector<std::string>& session_allow,
                                           std::string_view workspace_root) {
  const config::PermissionsConfig& p = cfg.permissions;
  permission::Policy policy = permission::New(p.mode, p.allow, p.ask, p.deny);
  policy.AllowDynamicBash = p.allow_dynamic_bash;
  return policy.WithSessionAllow(session_allow).WithWorkDir(workspace_root);
}

policyStage stagePolicy(const buildState& st) {
  policyStage out;
  out.max_steps = std::max(0, st.opts.MaxSteps);
  out.policy = runtimePermissionPolicy(st.cfg, st.opts.PermissionAllow, st.workspace_root);
  out.plan_mode_read_only_commands = st.cfg.agent.plan_mode_read_only_commands;

  // The user's own remembered answers count in any workspace: they live in the user's state, not
  // in a file of the workspace.
  auto remembered = loadRememberedPermissions(st.workspace_root);
  if (!remembered) {
    emitBuildNotice(st, event::Level::Warn, "Remembered permission rules were ignored.",
                    remembered.error().Message());
  } else {
    for (const std::string& text : remembered->Allow) {
      // Text that does not parse as a rule is dropped silently and the rest still count.
      if (auto rule = permission::ParseRule(text)) out.policy.Allow.push_back(std::move(*rule));
    }
    for (const std::string& prefix : remembered->PlanModeReadOnlyCommands) {
      auto& list = out.plan_mode_read_only_commands;
      if (base::TrimSpace(prefix).empty()) continue;
      // Only an exact match is a duplicate; the configured entry then keeps its place in the list.
      if (std::find(list.begin(), list.end(), prefix) == list.end()) list.push_back(prefix);
    }
  }

  // Made after the remembered rules are joined; any earlier and the gate would be given a policy
  // without them.
  out.headless_gate = control::NewSharedHeadlessGate(out.policy, st.opts.HeadlessApprovalMode);
  return out;
}

std::shared_ptr<hook::Runner> stageHooks(const buildState& st, bool trusted,
                                         std::string_view home_override) {
  hook::LoadedHooks loaded = hook::Load(st.workspace_root, home_override, trusted);
  return hook::NewRunner(std::move(loaded.hooks), st.workspace_root, hookSpawner(st.shell),
                         hookNotifier(st.sink), trusted);
}

int subagentDepthLimit(int64_t max_subagent_depth) {
  if (max_subagent_depth <= 0) return 1;
  // The cap is taken in 64 bits before narrowing: 3000000000 becomes 2147483647 instead of
  // wrapping.
  return static_cast<int>(std::min<int64_t>(max_subagent_depth, INT_MAX));
}

subagentLimitsStage stageSubagentLimits(const config::Config& cfg) {
  const config::AgentConfig& a = cfg.agent;
  subagentLimitsStage out;
  out.scheduler =
      agent::NewSubagentSchedulerForSettings(a.max_subagent_concurrency, a.max_parallel_writers);
  out.max_depth = subagentDepthLimit(a.max_subagent_depth);
  // A missing or blank "task" entry yields to the general setting: "  " with "local/m2" gives
  // "local/m2".
  out.task_model =
      policyFirstNonBlank({policyMapEntry(a.subagent_models, "task"), a.subagent_model});
  out.task_effort =
      policyFirstNonBlank({policyMapEntry(a.subagent_efforts, "task"), a.subagent_effort});
  return out;
}

}  // namespace kestovan::boot
