// The plug-in interfaces of the agent: what the controller, the front ends, the gates, the hook
// runner, the recovery gate and the planner coordinator implement, and the records passed through
// them. Every interface is shared by the tasks of a parallel tool batch, so implementations accept
// concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "memory/queue.h"

namespace kestovan::hook {
class Runner;
}

namespace kestovan::agent {

// ---- Permission -------------------------------------------------------------------------------

// The permission check of every tool call. An allowed call proceeds; a refusal is reported to the
// model as "blocked: " plus the reason; an error blocks the call.
struct GateResult {
  bool allowed = false;
  std::string reason;
  base::Error err;
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateResult Check(const base::Context& ctx, std::string_view name, std::string_view args,
                           bool read_only) = 0;
};

// Optional second side of a Gate object: whether a rule explicitly denies the call, answered
// without asking anyone.
class ExplicitDenyGate {
 public:
  virtual ~ExplicitDenyGate() = default;
  virtual bool ExplicitlyDenies(std::string_view name, std::string_view args) = 0;
};

struct PlanModeReadOnlyTrustRequest {
  std::string ToolName;
  std::string Command;
  std::string Prefix;
  std::string Args;  // JSON text
};

struct PlanModeReadOnlyTrustResult {
  bool trusted = false;
  std::string text;
  base::Error err;
};

// Whether a command the plan-mode policy cannot classify may run as read-only while planning.
class PlanModeReadOnlyTrustGate {
 public:
  virtual ~PlanModeReadOnlyTrustGate() = default;
  virtual PlanModeReadOnlyTrustResult CheckPlanModeReadOnlyTrust(
      const base::Context& ctx, const PlanModeReadOnlyTrustRequest& req) = 0;
};

// ---- User and front end -----------------------------------------------------------------------

// The question channel to the user.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual base::Result<std::vector<event::AskAnswer>> Ask(
      const base::Context& ctx, const std::vector<event::AskQuestion>& questions) = 0;
};

// Turns Markdown into terminal text (the plain-text sink).
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual std::string Render(std::string_view text) = 0;
};

// Runs one user turn.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Error Run(const base::Context& ctx, std::string_view input) = 0;
};

// ---- Auto recovery ------------------------------------------------------------------------------

// What the agent asks the recovery gate before a risky call.
struct RecoveryProposal {
  std::string AgentID;
  std::string TaskID;
  std::string TaskScopeID;
  std::string EpisodeID;
  std::string TaskSummary;
  std::string Tool;
  std::string Args;  // JSON text
  std::string Subject;
  std::string Preview;
  bool ReadOnly = false;
  bool Mutates = false;
  bool Verification = false;
  bool PlanTransition = false;
  std::string PlanBefore;
  std::string PlanAfter;
  bool SafeRetry = false;
  bool HighRisk = false;
  bool ExpandedScope = false;
  bool StrategyChanged = false;

  bool operator==(const RecoveryProposal&) const = default;
};

// The recovery gate's answer.
struct RecoveryDecision {
  bool Allow = false;
  bool AuthorizePlanReplacement = false;
  bool Blocked = false;
  std::string Message;
  uint64_t Generation = 0;
  bool StopTurn = false;
  std::string StopReason;

  bool operator==(const RecoveryDecision&) const = default;
};

// What the agent reports after each executed call.
struct RecoveryObservation {
  std::string AgentID;
  std::string TaskID;
  std::string TaskScopeID;
  std::string EpisodeID;
  uint64_t Generation = 0;
  std::string Tool;
  std::string Args;  // JSON text
  std::string Subject;
  bool ReadOnly = false;
  bool Mutates = false;
  bool Verification = false;
  bool Success = false;
  bool Blocked = false;
  bool UserRejected = false;
  bool ProviderError = false;
  bool Cancelled = false;
  bool EmptySearch = false;
  std::string ErrSummary;
  std::string Output;

  bool operator==(const RecoveryObservation&) const = default;
};

class RecoveryGate {
 public:
  virtual ~RecoveryGate() = default;
  virtual base::Result<RecoveryDecision> BeforeMutation(const base::Context& ctx,
                                                        const RecoveryProposal& proposal) = 0;
  // Guidance for the model, or "".
  virtual std::string ObserveResult(const base::Context& ctx,
                                    const RecoveryObservation& observation) = 0;
};

// Whether finalisation was offered, and whether it had already been consumed.
struct FinalizationState {
  bool offered = false;
  bool already_consumed = false;
};

// Optional second side of a RecoveryGate object: the recovery episode.
class RecoveryEpisodeControl {
 public:
  virtual ~RecoveryEpisodeControl() = default;
  virtual void BeginEpisode() = 0;
  virtual FinalizationState ConsumeFinalization(std::string_view task_id) = 0;
  virtual std::string EpisodeID() = 0;
  virtual bool EpisodeStopped(std::string_view task_id) = 0;
  virtual uint64_t Generation() = 0;
  virtual void MarkFinalizationOffered(std::string_view task_id) = 0;
  virtual std::vector<std::string> OnModeChange(std::string_view mode) = 0;
};

// ---- Hooks --------------------------------------------------------------------------------------

// The hook points the agent fires. HookRunnerToolHooks adapts the hook runner.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  virtual bool HasPostLLMCall() = 0;
  // The reasoning to show and keep for the step.
  virtual std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning,
                                  int64_t step) = 0;
  virtual void PostToolUse(const base::Context& ctx, std::string_view name, std::string_view args,
                           std::string_view output) = 0;
  virtual void PostToolUseFailure(const base::Context& ctx, std::string_view name,
                                  std::string_view args, std::string_view output,
                                  const base::Error& err) = 0;
  // Text to add to the compaction instructions.
  virtual std::string PreCompact(const base::Context& ctx, std::string_view reason) = 0;
  // Whether the call may run, and the reason when it may not.
  virtual std::pair<bool, std::string> PreToolUse(const base::Context& ctx, std::string_view name,
                                                  std::string_view args) = 0;
  virtual void SubagentStop(const base::Context& ctx, std::string_view text) = 0;
};

// ToolHooks over the hook runner; null when runner is null.
std::shared_ptr<ToolHooks> HookRunnerToolHooks(std::shared_ptr<hook::Runner> runner);

// ---- Planner coordinator ------------------------------------------------------------------------

class PlannerPlanApprover {
 public:
  virtual ~PlannerPlanApprover() = default;
  virtual base::Error RunWithPlannerApproval(
      const base::Context& ctx, std::string_view plan,
      std::function<base::Error(const base::Context&)> next) = 0;
};

class PlannerUserDecisionAsker {
 public:
  virtual ~PlannerUserDecisionAsker() = default;
  virtual base::Error RunWithPlannerUserDecision(
      const base::Context& ctx, std::string_view plan, const event::AskQuestion& question,
      std::function<base::Error(const base::Context&, std::string_view answer)> next) = 0;
};

// ---- Services of later subsystems that the agent only holds ---------------------------------

// Memory notes queued for the next turn; the memory tools find the queue in their call context.
using MemoryQueue = memory::Queue;

}  // namespace kestovan::agent
