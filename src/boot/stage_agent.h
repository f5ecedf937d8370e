// Stages 22 to 25 of Build: the executor agent and its session, the planner coordinator in front
// of it when a planner model is configured, the guardian and the recovery reviewer, the record
// handed to the controller's constructor, and the controller with its capability routing and
// headless approval mode.
//
//   auto ex = boot::buildExecutorStage(st, {.registry = reg, .gate = gate, ...}, cap);
//   auto run = boot::buildPlannerStage(st, *ex, cap, {.memoryBlock = block});  // may fail
//   auto parts = boot::buildControllerPartsStage(ctx, st, *ex, *run, cap, {...});
//   auto ctl = boot::buildControllerStage(st, std::move(parts), cap, {...});
//
// Only the planner can end the build here; the guardian and the recovery reviewer are left out
// with a notice or a log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/coordinator.h"
#include "agent/interfaces.h"
#include "agent/scheduler.h"
#include "base/context.h"
#include "base/error.h"
#include "boot/build_stages.h"
#include "boot/stage_families.h"
#include "command/command.h"
#include "control/controller.h"
#include "control/gates.h"
#include "guardian/session.h"
#include "hook/runner.h"
#include "instruction/instruction.h"
#include "memory/set.h"
#include "recovery/reviewer.h"
#include "session/session.h"
#include "skill/store.h"
#include "skill/tools.h"
#include "tool/registry.h"

namespace kestovan::boot {

// What the executor is made from (stages 13-19 make these).
struct executorStageInputs {
  std::shared_ptr<tool::Registry> registry;
  std::string systemPrompt;  // the session's first message when not empty
  std::shared_ptr<control::SharedHeadlessGate> gate;
  std::shared_ptr<hook::Runner> hooks;
  std::shared_ptr<agent::SubagentScheduler> scheduler;
  int maxSteps = 0;  // the runtime's step limit (negative counts as 0)
  int maxSubagentDepth = 0;
  std::vector<instruction::VerifyCheck> projectChecks;
};

struct executorStage {
  std::shared_ptr<session::Session> session;
  std::shared_ptr<agent::Agent> executor;
  agent::Options options;  // as the executor was made
};

// Stage 22: a new session (the system prompt as its first, "system" message when not empty)
// and the executor agent over the executor provider, the registry and the runtime's sink.
executorStage buildExecutorStage(const buildState& st, const executorStageInputs& in,
                                 const capabilityStage& cap);

struct plannerStageInputs {
  std::shared_ptr<tool::Registry> registry;  // the executor's registry
  std::shared_ptr<control::SharedHeadlessGate> gate;
  std::string memoryBlock;  // the memory set's block for the planner's context
};

struct plannerStage {
  std::shared_ptr<agent::Runner> runner;            // the coordinator, else the executor
  std::shared_ptr<agent::Coordinator> coordinator;  // null without a planner
  std::string label;  // executor model, with " + planner <model>" for a coordinator
};

// Stage 23. Errors: `planner_model "<text>" is not a configured provider` and
// `planner "<text>": <cause>` when its provider cannot be built.
base::Result<plannerStage> buildPlannerStage(const buildState& st, const executorStage& ex,
                                             const capabilityStage& cap,
                                             const plannerStageInputs& in);

// The guardian of `guardian_model`, or null with a warn notice and a log line when the model is
// not found or its provider cannot be built (null without a notice when the setting is empty).
std::shared_ptr<guardian::Session> buildGuardian(const buildState& st,
                                                 const std::shared_ptr<tool::Registry>& registry);

// The recovery reviewer's model text: `recovery_model`, else `guardian_model` (both trimmed),
// else the executor's resolved reference.
std::string recoveryModelText(const buildState& st);

// The recovery reviewer over recoveryModelText, resolved through the configuration alone; null
// when the model is not configured (silently) or its provider cannot be built (a log line).
std::shared_ptr<recovery::Session> buildRecoveryReviewer(const buildState& st);

// What the controller's record takes from the other stages.
struct controllerPartsInputs {
  std::string systemPrompt;
  permission::Policy policy;  // with its session rules
  std::shared_ptr<control::SharedHeadlessGate> gate;
  std::shared_ptr<mcp::Host> host;
  std::shared_ptr<tool::Registry> registry;
  base::Duration mcpCallTimeout{0};
  std::function<mcp::Spec(mcp::Spec)> mcpConfigureSpec;
  std::vector<command::Command> commands;
  std::vector<skill::Skill> enabledSkills;
  std::vector<skill::Skill> allSkills;
  std::shared_ptr<skill::Store> skillStore;
  std::shared_ptr<skill::Store> allSkillStore;
  skill::SubagentRunner skillRunner;
  skill::SubagentRunner readOnlySkillRunner;
  skill::ProfileResolver skillProfile;
  std::shared_ptr<hook::Runner> hooks;
  std::shared_ptr<const memory::Set> memorySet;
  std::function<void()> cleanup;
  std::shared_ptr<control::externalFolderToolRefs> externalFolders;
  std::function<control::RememberResult(const std::string&)> onRemember;
  std::function<control::PlanModeReadOnlyCommandTrustResult(const std::string&)> onRememberPlanMode;
};

// Stage 24's result: the record, and the guardian and reviewer it was given (either may be null).
struct controllerPartsStage {
  control::Parts parts;
  std::shared_ptr<guardian::Session> guardian;
  std::shared_ptr<recovery::Session> reviewer;
  bool headless = false;  // HeadlessApprovalMode is not blank: no person answers
};

// Stage 24. Never fails. The record's pending clean-up reconciler does nothing: stage 7 already
// reconciled the session folder.
controllerPartsStage buildControllerPartsStage(const base::Context& ctx, const buildState& st,
                                               const executorStage& ex, const plannerStage& run,
                                               const capabilityStage& cap,
                                               controllerPartsInputs in);

// Resolves a subagent model with an effort to its provider (the subagent provider callback).
using subagentProviderFunc = std::function<base::Result<std::shared_ptr<provider::Provider>>(
    std::string_view model, std::string_view effort)>;

struct controllerStageInputs {
  std::vector<mcp::Spec> specs;           // of the configured declarations, as stage 21 had them
  subagentProviderFunc subagentProvider;  // may be absent: the router uses the executor's
  // Binds the controller's recovery gate to the reviewer and the headless flag.
  std::function<void(control::Controller&)> initRecoveryGate;
  // Hands the executor's recovery gate and the capability runtime to the task tool when one
  // exists (may be absent).
  std::function<void(control::Controller&, const agent::MCPCapabilityRuntime&)> bindTaskTool;
};

// Stage 25: the controller, its recovery gate and task tool hand-off, the connected proxy tools,
// the capability routing of the profile, and the headless approval mode when one was given.
std::shared_ptr<control::Controller> buildControllerStage(const buildState& st,
                                                          controllerPartsStage parts,
                                                          const capabilityStage& cap,
                                                          controllerStageInputs in);

}  // namespace kestovan::boot
