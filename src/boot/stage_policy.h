// Stages 16 to 19 of Build: the subagent store, the permission policy with the shared headless
// gate, the hook runner, and the subagent limits and default models.
//
// Every stage reads the configuration snapshot of the build, which is already filtered by
// workspace trust: the project's loosening permission rules, modes and plan-mode read-only
// commands are gone from it in an untrusted workspace. The user's own remembered answers
// (remember.h) are joined here, after that filter. Hooks are loaded with the workspace's trust, so
// an untrusted workspace's project hooks never run.
//
// Only the subagent store can fail ("cleanup stale subagents: <cause>", from the store maker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scheduler.h"
#include "agent/subagentstore.h"
#include "base/context.h"
#include "base/error.h"
#include "boot/build_stages.h"
#include "control/gates.h"
#include "hook/runner.h"
#include "permission/policy.h"

namespace kestovan::boot {

// Makes the subagent store of a session folder: none for a blank folder; its error ends Build.
using subagentStoreMaker =
    std::function<base::Result<agent::SubagentStorePtr>(std::string_view session_dir)>;

// Stage 16: the store make gives for the build's session folder, its destroyed-session probe set
// to the job manager's IsDestroying (when both exist). The store maker's error passes unchanged.
base::Result<agent::SubagentStorePtr> stageSubagentStore(const buildState& st,
                                                         const subagentStoreMaker& make);

// What stage 17 produces.
struct policyStage {
  // MaxSteps of the options, negative counted as 0: the executor's and the subagents' limit.
  int max_steps = 0;
  // [permissions] (invalid rules dropped), the remembered allow rules of the workspace after the
  // configured ones, and the valid PermissionAllow rules as session rules. Goes to the
  // controller's approval manager.
  permission::Policy policy;
  // The gate of the executor, the planner, the subagent tools and the controller's subagent gate.
  std::shared_ptr<control::SharedHeadlessGate> headless_gate;
  // plan_mode_read_only_commands of [agent], then the workspace's remembered prefixes that are
  // not already in the list.
  std::vector<std::string> plan_mode_read_only_commands;
};

// Stage 17. A remembered-permissions file that does not decode is skipped with a warn notice on
// the runtime's sink; nothing here fails.
policyStage stagePolicy(const buildState& st);

// The policy of stage 17 without the remembered lists: [permissions] of cfg, then the valid rules
// of session_allow as session rules, relative paths resolved against workspace_root.
permission::Policy runtimePermissionPolicy(const config::Config& cfg,
                                           const std::vector<std::string>& session_allow,
                                           std::string_view workspace_root);

// Stage 18: the hooks of the workspace root (the project file only when trusted, plugin packages,
// the global file), run in the workspace root with the default spawner (bound to the shell's path
// for bash, to none for PowerShell); a hook's message becomes a warn notice on the runtime's sink.
// home_override as hook::Load ("" for the user's own home).
std::shared_ptr<hook::Runner> stageHooks(const buildState& st, bool trusted,
                                         std::string_view home_override = "");

// What stage 19 produces (the two subagent callbacks of that stage are made with the provider
// resolution, elsewhere).
struct subagentLimitsStage {
  std::shared_ptr<agent::SubagentScheduler> scheduler;
  // max_subagent_depth of [agent], 1 when not positive.
  int max_depth = 1;
  // The task subagent's model and effort: subagent_models / subagent_efforts entry "task", else
  // subagent_model / subagent_effort; trimmed, empty when all are blank.
  std::string task_model;
  std::string task_effort;
};

// Stage 19.
subagentLimitsStage stageSubagentLimits(const config::Config& cfg);

// The depth limit of max_subagent_depth: 1 when not positive; values above the int range are
// capped.
int subagentDepthLimit(int64_t max_subagent_depth);

}  // namespace kestovan::boot
