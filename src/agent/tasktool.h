// The delegation tools: `task` runs one subagent that may read and write, in the foreground or as
// a background job of the session, on a transcript that is stored and can be continued by
// reference; `read_only_task` runs one read-only research subagent on a throw-away session. Both
// hand back only the child's final answer.
//
// A TaskTool holds configuration only (set before the first turn, then only read), so one
// instance serves concurrent calls. A background job outlives the tool call and the turn: it
// holds the tool, the registries, the store, the scheduler and the parent's sink by shared
// ownership, and its context derives from the job manager's root context, so it carries no call
// context and no memory queue of the turn that started it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capruntime.h"
#include "agent/interfaces.h"
#include "agent/profiles.h"
#include "agent/scheduler.h"
#include "agent/subagentstore.h"
#include "agent/writeclaim.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/types.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::session {
class Session;
}

namespace kestovan::agent {

struct Options;

extern const std::string_view DefaultSubagentSystemPrompt;
extern const std::string_view ReadOnlySubagentSystemPrompt;

// The connection a chosen model and effort resolve to.
struct SubagentConnection {
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<const provider::Pricing> Pricing;
  int64_t ContextWindow = 0;
};
using SubagentProviderResolver = std::function<base::Result<SubagentConnection>(
    std::string_view model, std::string_view effort)>;
// Maps a chosen model and effort to the identity recorded with a transcript.
using TranscriptIdentityResolver =
    std::function<ModelEffort(std::string_view model, std::string_view effort)>;
// The persistent per-profile model or effort of the configuration ("" when none).
using ProfileConfigResolver = std::function<std::string(std::string_view profile)>;

struct TaskToolOptions {
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<const provider::Pricing> Pricing;
  std::shared_ptr<tool::Registry> ParentRegistry;
  int MaxSteps = 0;
  int64_t ContextWindow = 0;
  int RecentKeep = 0;
  double SoftCompactRatio = 0;
  double ToolResultSnipRatio = 0;
  double CompactRatio = 0;
  double CompactForceRatio = 0;
  double Temperature = 0;
  std::string ArchiveDir;
  std::string SystemPrompt;  // empty: DefaultSubagentSystemPrompt
  std::shared_ptr<agent::Gate> Gate;
  uint32_t KeepPolicy = 0;
  std::string SubagentModel;
  std::string SubagentEffort;
  SubagentProviderResolver ResolveProvider;
};

// One subagent run as RunProfileSpec takes it.
struct ProfileExecSpec {
  std::string Kind;  // "task", or "skill" when a profile was chosen
  std::string Name;  // "task", or the profile's name
  std::string Profile;
  std::string Prompt;
  std::string Description;
  std::string SystemPrompt;
  bool UseProfilePrompt = false;  // the system prompt is a profile body (must not be empty)
  bool ReadOnly = false;
  std::vector<std::string> CallTools;
  std::vector<std::string> ProfileTools;
  std::string Model;
  std::string Effort;
  WritePathSet WritePaths;
  int MaxSteps = 0;  // below 1: the default cap
  std::string ContinueFrom;
  std::string ForkFrom;
  bool RunInBackground = false;
  bool Nested = false;  // the caller is itself a subagent
};

// The arguments buildTaskSpec takes besides prompt, description and profile.
struct TaskArgs {
  std::vector<std::string> WritePaths;
  std::vector<std::string> Tools;
  int MaxSteps = 0;
  std::string Model;
  std::string Effort;
  std::string ContinueFrom;
  std::string ForkFrom;
  bool RunInBackground = false;
  bool ReadOnly = false;
};

class TaskTool final : public tool::Tool,
                       public tool::CallProfileResolver,
                       public std::enable_shared_from_this<TaskTool> {
 public:
  // Use NewTaskToolWithOptions.
  explicit TaskTool(TaskToolOptions opts);

  std::string Name() const override { return "task"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override;

  // Setters: configure before the tool is shared; each returns the tool.
  TaskTool& WithTranscripts(SubagentStorePtr store, std::string_view workspace_root,
                            std::string_view base_model, std::string_view base_effort);
  TaskTool& WithTranscriptIdentityResolver(TranscriptIdentityResolver fn);
  TaskTool& WithMaxSubagentDepth(int depth);  // 0 or less becomes 1
  TaskTool& WithDeliveryProfile(bool on);
  TaskTool& WithWorkspaceLease(workspacelease::Owner lease);
  TaskTool& WithScheduler(std::shared_ptr<SubagentScheduler> scheduler);
  TaskTool& WithProfileLookup(ProfileLookup lookup);
  TaskTool& WithProfileConfigResolvers(ProfileConfigResolver model, ProfileConfigResolver effort);
  TaskTool& WithBashSandboxEnforced(std::function<bool()> fn);
  TaskTool& WithCapabilityRuntime(MCPCapabilityRuntime runtime);
  TaskTool& WithRecoveryGate(std::shared_ptr<agent::RecoveryGate> gate);

  const std::shared_ptr<SubagentScheduler>& Scheduler() const { return scheduler_; }
  const std::string& WorkspaceRoot() const { return workspace_root_; }
  const MCPCapabilityRuntime& CapabilityRuntime() const { return capability_runtime_; }

  // ---- Shared with the fan-out tools
  // The text for the parent model, or an error.
  base::Result<std::string> RunProfileSpec(const base::Context& ctx, ProfileExecSpec spec);
  base::Result<ProfileExecSpec> buildTaskSpec(const base::Context& ctx, std::string_view prompt,
                                              std::string_view description,
                                              std::string_view profile, const TaskArgs& args) const;
  // A release (a no-op without a scheduler) or the scheduler's error.
  base::Result<ReleaseFunc> acquireSlot(const base::Context& ctx, bool writer,
                                        const WritePathSet& claim, bool nested,
                                        std::string_view label) const;
  ModelEffort effectiveProfile(std::string_view model, std::string_view effort) const;
  base::Result<int> nextSubagentDepth(const base::Context& ctx) const;
  int effectiveMaxSubagentDepth() const;
  int childStepCap(int requested) const;
  std::shared_ptr<tool::Registry> buildSubReg(const std::vector<std::string>& names,
                                              int depth) const;
  base::Result<SubagentConnection> resolveSubSessionRuntime(std::string_view model,
                                                            std::string_view effort) const;
  Options subagentOptions(const base::Context& ctx, int steps,
                          std::shared_ptr<const provider::Pricing> pricing, int64_t context_window,
                          int depth, std::string_view recovery_task_id) const;
  base::Result<std::string> runSubSession(const base::Context& ctx, std::string_view prompt,
                                          std::shared_ptr<tool::Registry> reg,
                                          std::shared_ptr<event::Sink> sink, int steps,
                                          const SubagentConnection& conn,
                                          std::shared_ptr<session::Session> sess, int depth,
                                          std::string_view recovery_task_id, bool read_only) const;
  std::string withWorkspaceContext(std::string_view prompt) const;
  base::Result<std::shared_ptr<SubagentRun>> prepareTranscriptRunWithPrompt(
      std::shared_ptr<tool::Registry> reg, std::string_view model, std::string_view effort,
      std::string_view parent_session, std::string_view parent_call_id,
      std::string_view continue_from, std::string_view fork_from, std::string_view system_prompt,
      std::string_view kind, std::string_view name) const;
  ModelEffort effectiveIdentity(std::string_view model, std::string_view effort) const;

  // The parent's tool set (held weakly: it usually holds this tool); null once it is gone.
  std::shared_ptr<tool::Registry> ParentRegistry() const { return parent_reg_.lock(); }
  const std::string& SystemPrompt() const { return sys_prompt_; }

 private:
  base::Result<std::string> runForeground(
      const base::Context& ctx, const std::shared_ptr<SubagentRun>& run, const AcquireRequest& req,
      const std::function<base::Result<std::string>(const base::Context&,
                                                    std::shared_ptr<event::Sink>)>& child);
  base::Result<std::string> runBackground(
      const base::Context& ctx, const ProfileExecSpec& spec,
      const std::shared_ptr<SubagentRun>& run, const AcquireRequest& req,
      std::function<base::Result<std::string>(const base::Context&, std::shared_ptr<event::Sink>)>
          child,
      std::string_view parent_id, std::shared_ptr<event::Sink> parent_sink,
      std::string_view parent_session);

  friend class ReadOnlyTaskTool;

  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::weak_ptr<tool::Registry> parent_reg_;
  int max_steps_ = 0;
  int64_t context_window_ = 0;
  double soft_compact_ratio_ = 0, tool_result_snip_ratio_ = 0, compact_ratio_ = 0,
         compact_force_ratio_ = 0;
  int recent_keep_ = 0;
  double temperature_ = 0;
  std::string archive_dir_;
  uint32_t keep_policy_ = 0;
  std::string sys_prompt_;
  std::shared_ptr<agent::Gate> gate_;
  std::string subagent_model_, subagent_effort_;
  SubagentProviderResolver resolve_provider_;
  SubagentStorePtr transcripts_;
  std::string workspace_root_, base_model_, base_effort_;
  TranscriptIdentityResolver identity_profile_;
  int max_subagent_depth_ = 2;
  bool delivery_profile_ = false;
  workspacelease::Owner workspace_lease_;
  std::shared_ptr<SubagentScheduler> scheduler_;
  ProfileLookup profile_lookup_;
  ProfileConfigResolver profile_config_model_, profile_config_effort_;
  std::function<bool()> bash_sandbox_enforced_;
  std::shared_ptr<agent::RecoveryGate> recovery_gate_;
  MCPCapabilityRuntime capability_runtime_;
};

std::shared_ptr<TaskTool> NewTaskToolWithOptions(TaskToolOptions opts);

class ReadOnlyTaskTool final : public tool::Tool,
                               public tool::PlanModeClassifier,
                               public tool::CallProfileResolver {
 public:
  explicit ReadOnlyTaskTool(std::shared_ptr<TaskTool> task) : task_(std::move(task)) {}

  std::string Name() const override { return "read_only_task"; }
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override;

 private:
  std::shared_ptr<TaskTool> task_;
};

std::shared_ptr<ReadOnlyTaskTool> NewReadOnlyTaskTool(std::shared_ptr<TaskTool> task);

// "subagent:" and the trimmed reference; else "subagent:" and the call context's parent id; else
// "subagent".
std::string subagentRecoveryTaskID(const base::Context& ctx, std::string_view ref);

}  // namespace kestovan::agent
