// The session controller: the one object between every front end and the agent of one session.
// It admits one turn at a time, carries each admitted turn through the turn orchestrator (session
// start, composition, checkpoint, hooks, in-flight marker, the run, the goal loop) and reports
// its end as exactly one turn_done event.
//
//   auto c = control::New(parts);          // never fails
//   c->Send("fix the failing test");       // a guarded turn on a task of its own
//   ...
//   c->Close();                            // refuses later turns and drains every task
//
// Lifetimes: a controller lives in a shared_ptr; every task it starts holds one, and Close joins
// them all. The owner closes it before letting go (the destructor drains what Close would).
//
// Locks: mu_ guards the turn state and is held only to read or change it; no lock of the
// controller is held while a sink, hook, recorder, collaborator or the agent runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/capruntime.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "billing/balance.h"
#include "checkpoint/checkpoint.h"
#include "command/command.h"
#include "control/accessors.h"
#include "control/approvals.h"
#include "control/binding.h"
#include "control/caproute.h"
#include "control/checkpoints.h"
#include "control/extensions.h"
#include "control/external.h"
#include "control/gates.h"
#include "control/goalmachine.h"
#include "control/mcpservers.h"
#include "control/memorymgr.h"
#include "control/research.h"
#include "control/routing.h"
#include "control/session_api.h"
#include "control/sidefiles.h"
#include "control/snapshots.h"
#include "control/submit.h"
#include "control/turnseams.h"
#include "dedozevuzere/store.h"
#include "event/event.h"
#include "evidence/todo.h"
#include "hook/runner.h"
#include "memory/queue.h"
#include "memory/set.h"
#include "netclient/http.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "provider/types.h"
#include "recovery/gate.h"
#include "sandbox/shell.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "skill/store.h"
#include "skill/tools.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::control {

// ---- Construction -----------------------------------------------------------------------------

// What the session-recovered callback is told when a save committed a recovery copy.
struct SessionRecoveryInfo {
  std::string OriginalPath;
  std::string RecoveryPath;
  bool Existing = false;  // the recovery file already held this transcript
  std::string Reason;
  session::BranchMeta Meta;
};

// What the recovery metadata callback is asked when a save forks a recovery copy.
struct SessionRecoveryRequest {
  std::string OriginalPath;
  std::string Reason;
  std::string Mode;  // "snapshot", "rewrite" or "shutdown"
};

// What runtime assembly hands to New. Every member may be absent; an absent collaborator gets
// its neutral form.
struct Parts {
  std::shared_ptr<agent::Runner> Runner;
  std::shared_ptr<agent::Agent> Executor;
  std::shared_ptr<event::Sink> Sink;  // null: every event is dropped
  std::string Label;
  std::string ModelRef;
  std::string SystemPrompt;
  std::string SessionDir;
  std::string SessionPath;
  std::vector<command::Command> Commands;
  std::shared_ptr<hook::Runner> Hooks;
  std::shared_ptr<const memory::Set> MemorySet;
  std::function<void()> Cleanup;
  std::string WorkspaceRoot;
  std::string ResponseLanguage;
  std::string ReasoningLanguage;
  std::function<base::Error(const SessionRecoveryInfo&)> OnSessionRecovered;
  // Seeds the metadata of a recovery copy; an empty record when absent.
  std::function<session::BranchMeta(const SessionRecoveryRequest&)> SessionRecoveryMeta;
  std::string RuntimeProfile;  // "balanced" when empty
  // Approvals: a copy of the session's permission policy (what automatic approval would allow),
  // how long a prompt waits (0: no limit), and the savers of "always" answers and of plan-mode
  // command trust (either may be absent: nothing is saved).
  permission::Policy Policy;
  base::Duration ApprovalTimeout{0};
  std::function<RememberResult(const std::string& rule)> OnRemember;
  std::function<PlanModeReadOnlyCommandTrustResult(const std::string& prefix)>
      OnRememberPlanModeReadOnlyCommand;
  // Collaborators and seams.
  std::shared_ptr<goalMachine> Goals;
  std::shared_ptr<memoryManager> Memory;
  std::shared_ptr<mcpManager> MCP;
  std::shared_ptr<skillSet> Skills;
  std::shared_ptr<recoveryBinding> Recovery;
  std::shared_ptr<capabilityRouting> CapabilityRouting;
  std::shared_ptr<plannerTurnMetadataSource> PlannerMetadata;
  // null: the controller's own saver, which saves whenever a session path is bound.
  std::shared_ptr<sessionSaver> Saver;
  std::shared_ptr<guardianReset> Guardian;
  // The images a prompt refers to; absent: the references' images when ImageInputEnabled holds.
  std::shared_ptr<inputImageSource> Images;
  // Whether the session's model takes image input; absent: the controller's own test
  // (ImageInputEnabled: the model in the workspace's configuration).
  std::function<bool()> ImageInputEnabled;
  std::shared_ptr<jobsBinding> Jobs;
  // The skill store slash invocations prepare skills with, and the profile resolver of their
  // subagent runs; either may be absent.
  std::shared_ptr<skill::Store> SkillStore;
  skill::ProfileResolver SkillProfile;
  // The runners of skills that run as subagents (the second restricted to read-only tools);
  // either may be absent.
  skill::SubagentRunner SkillRunner;
  skill::SubagentRunner ReadOnlySkillRunner;
  // The shell of "!" commands; an empty path is resolved for the platform at use.
  sandbox::Shell Shell;
  // The time limit of a "!" command; zero: kShellTurnTimeout.
  base::Duration ShellTimeout{0};
  // Seams of the submit pipeline (submit.h); absent: their neutral forms, except References,
  // whose default resolves prompt references over the workspace root, the MCP manager, the
  // memory set and ExternalFolders.
  std::shared_ptr<referenceResolver> References;
  // Folders outside the workspace that references may name; absent: none.
  std::shared_ptr<externalFolderRegistry> ExternalFolders;
  std::shared_ptr<sessionCommands> SessionCommands;
  std::shared_ptr<managementCommands> Management;
  base::Clock* CheckpointClock = nullptr;  // the real clock when null
  base::Clock* SnapshotClock = nullptr;    // autosave ticks, conflict log times; real when null
  // The wait for the session file's lock on each save.
  session::SessionFileLockTiming SessionFileLock;
  // The clock of the cold-resume idle time (real when null), and its switch.
  base::Clock* LifecycleClock = nullptr;
  bool DisableColdResumePrune = false;
  // Finishes the session folder's pending removals when the controller is built; absent:
  // ReconcileCleanupPending of SessionDir. A failure becomes a warn notice.
  std::function<base::Error(std::string_view folder)> ReconcileCleanup;
  // Outside folders, accessors and skills. The file tools' registrar of outside folders (may be
  // absent).
  std::shared_ptr<externalFolderToolRefs> ExternalFolderToolRefs;
  // The balance query: none without a URL; an absent client is the shared default one.
  std::string BalanceURL;
  std::string BalanceKey;
  std::optional<netclient::HTTPClient> BalanceClient;
  // The skill set's parts when Skills is absent (SkillStore is its enabled-skill store).
  std::vector<skill::Skill> EnabledSkills;
  std::vector<skill::Skill> AllSkills;
  std::shared_ptr<skill::Store> AllSkillStore;
  // MCP server management: the capability runtime (may be absent), the per-request limit of
  // every server spec, and the completion of a spec with launch settings (launch manager,
  // sandbox, state folder); either of the last two may be absent.
  agent::MCPCapabilityRuntime CapabilityRuntime;
  base::Duration MCPDefaultCallTimeout{0};
  std::function<mcp::Spec(mcp::Spec)> MCPConfigureSpec;
  // The runtime's shared headless gate of the planner and the subagents (may be absent); every
  // approval mode change rebuilds it.
  std::shared_ptr<SharedHeadlessGate> SubagentGate;
  // The workspace write lease of the runtime (delivery profile; may be absent).
  workspacelease::Owner WorkspaceLease;
  // The controller's MCP manager when MCP is absent (mcpmanager.h): the runtime's MCP host, which
  // may be shared with other controllers (absent: the first connection makes one), and the
  // context its servers start and live under (the background context when not set).
  std::shared_ptr<mcp::Host> MCPHost;
  base::Context MCPContext;
  // Capability routing, when CapabilityRouting is absent and an executor is given: the configured
  // MCP declarations and their specs (whose schema caches are read once here), the semantic router
  // of the "delivery" profile and the audit counters (either may be absent), whether MCP tools are
  // reached through the capability proxy, and the listing of the proxy's connected tools (may be
  // absent).
  std::vector<config::PluginEntry> CapabilityPlugins;
  std::vector<mcp::Spec> CapabilitySpecs;
  std::shared_ptr<capability::SemanticRouter> SemanticRouter;
  capability::Audit CapabilityAudit;
  bool CapabilityProxy = false;
  capabilityProxyToolsFunc CapabilityProxyTools;
  // Recovery gate binding: with InitRecoveryGate set and Recovery absent, New builds the
  // executor's recovery gate over RecoveryReviewer (may be absent: no model review) and
  // RecoveryHeadless (no prompts: a needed human decision blocks the call) and installs the
  // controller's binding of it; otherwise Recovery or the neutral form.
  bool InitRecoveryGate = false;
  std::shared_ptr<recovery::Reviewer> RecoveryReviewer;
  bool RecoveryHeadless = false;
};

// A turn function: what one admitted turn runs.
using TurnFunc = std::function<base::Error(const base::Context&)>;

// Admission results.
enum class Admission : int {
  kStarted = 0,
  kParked = 1,
  kRefusedRunning = 2,
  kRefusedSessionChange = 3,
  kRefusedClosed = 4,
};

// The time limit of a "!" shell command.
inline constexpr base::Duration kShellTurnTimeout = std::chrono::seconds(120);

inline constexpr std::string_view kSessionChangeNotice =
    "input was not accepted: the session is being switched \u2014 please resend";

class turnOrchestrator;

class Controller final : public SessionAPI,
                         public memory::Queue,
                         public memory::AutoMemoryWriteClaimer,
                         public std::enable_shared_from_this<Controller> {
 public:
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- TurnControl ----
  void Send(std::string_view text) override;
  void SendWithRaw(std::string_view input, std::string_view raw) override;
  base::Error RunTurn(const base::Context& ctx, std::string_view text) override;
  base::Error Run(const base::Context& ctx, std::string_view text) override;
  void Steer(std::string_view text) override;
  void Cancel() override;
  bool CancelRequested() override;
  bool Running() override;
  bool PendingPrompt() override;
  control::RuntimeStatus RuntimeStatus() override;
  int64_t Turn() override;

  // ---- Display ----
  void SetDisplayRecorder(std::function<void(std::string, std::string)> recorder) override;

  // ---- InputComposition ----
  std::string Compose(std::string_view text) override;
  std::string ComposeSynthetic(std::string_view text) override;
  std::optional<std::string> CustomCommand(std::string_view text) override;
  memory::RecallResult LastMemoryRecall() override;

  // ---- Checkpoints ----
  std::vector<checkpoint::Meta> Checkpoints() override;
  std::optional<checkpoint::FileState> CheckpointFileState(std::string_view path) override;
  bool CheckpointHasBoundary(int64_t turn) override;
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() override;

  // ---- Status ----
  std::shared_ptr<const provider::Usage> LastUsage() override;
  std::pair<int64_t, int64_t> ContextSnapshot() override;
  std::vector<evidence::TodoItem> Todos() override;

  // ---- SessionSaves ----
  base::Error Snapshot() override;
  base::Error SnapshotActivity() override;
  base::Error SnapshotForShutdown() override;
  // The save after earlier messages were rewritten (rewind, summarise, compaction).
  base::Error SnapshotRewrite();

  // ---- Submission (submit.cpp, shellturn.cpp) ----
  void Submit(std::string_view text) override;
  void SubmitDisplay(std::string_view display, std::string_view text) override;
  void SubmitEditedDisplay(std::string_view display, std::string_view text,
                           std::string_view pre_edit) override;
  void SubmitHTTP(std::string_view text) override;
  void SubmitInvocationDisplay(std::string_view display, std::string_view text,
                               const std::vector<InvocationRequest>& invocations) override;
  void SubmitUserTurn(std::string_view text, std::string_view display) override;
  void SubmitDeliveryRecovery(std::string_view display, std::string_view text) override;
  void RunShell(std::string_view command) override;
  // References.
  bool HasRefs(std::string_view text) override;
  refsResolution ResolveRefs(const base::Context& ctx, std::string_view text) override;
  refsResolution ResolveScopedRefs(const base::Context& ctx, std::string_view text) override;

  // A skill profile run synchronously as a subagent on the caller's task (read_only: through
  // the read-only runner); its answer, or the first of the errors in the order checked.
  base::Result<std::string> RunSubagentProfile(const base::Context& ctx, std::string_view name,
                                               std::string_view task, bool read_only);

  // ---- Tool approval modes and permission gates (gates.cpp) ----
  std::vector<std::string> ApplyToolApprovalMode(std::string_view mode) override;
  void SetToolApprovalMode(std::string_view mode) override;
  std::string ToolApprovalMode() override;
  void SetAutoApproveTools(bool on) override;
  void SetBypass(bool on) override;
  bool AutoApproveTools() override;
  bool Bypass() override;
  std::vector<std::string> ApplyMode(bool plan_mode, bool auto_approve) override;
  void SetMode(bool plan_mode, bool auto_approve) override;
  void EnableInteractiveApproval() override;
  void ApplyHeadlessApprovalMode(std::string_view mode) override;
  // The interactive gate of the current mode over the session policy, asking through the
  // controller (a refusing approver in "dontAsk").
  std::shared_ptr<permission::Gate> newInteractiveGate();
  // The executor (when there is one) gets a new interactive gate.
  void refreshInteractiveGate();
  // The executor's headless gate of mode: a low-risk "remember" may run.
  std::shared_ptr<freshHumanHeadlessGate> newHeadlessGate(std::string_view mode);

  // ---- Goals, plan mode and languages (goalops.cpp) ----
  void SetPlanMode(bool on) override;
  // Plan mode stored, then passed to the runner (or the executor).
  void applyPlanMode(bool on);
  bool PlanMode() override;
  void SetResponseLanguage(std::string_view text) override;
  void SetReasoningLanguage(std::string_view text) override;
  // (response, reasoning) language, read under mu_.
  std::pair<std::string, std::string> languages();
  void SetGoal(std::string_view text) override;
  void ClearGoal() override;
  void SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) override;
  base::Error SetGoalDurable(std::string_view text, std::string_view create_token) override;
  bool ResumeGoal() override;
  void GoalStrict(bool strict) override;
  std::string Goal() override;
  std::string GoalStatus() override;
  // The executor's delivery checkpoint handed to the goal machine after every run.
  void persistGoalDeliveryCheckpoint();
  // A goal state write, made only when there is an executor.
  void writeGoalState(const std::optional<goalStateWrite>& state);

  // ---- memory::Queue (the executor's memory queue; also MemoryControl) ----
  void QueueMemory(std::string note) override;

  // ---- Binding and teardown ----
  void SetOnSessionRecovered(std::function<base::Error(const SessionRecoveryInfo&)> callback);
  std::string SessionPath() override;
  const std::string& Label() const override { return label_; }
  const std::string& ModelRef() const override { return model_ref_; }
  const std::string& RuntimeProfile() const { return runtime_profile_; }
  SessionSideFiles SideFiles();
  // Refuses every later turn (code 4), cancels the running turn, runs the SessionEnd hook of a
  // started session, closes the job manager, waits for every task of the controller and runs
  // the release step once. Idempotent; not from a turn task.
  void Close() override;

  // ---- Session binding, lease and lifecycle (binding.cpp, lifecycle.cpp) ----
  // Binds the controller to path and everything derived from it (guardian path, job session,
  // goal state, checkpoints), under snapshotMu; not with mu_ held.
  void SetSessionPath(std::string_view path) override;
  void SetFreshSessionPath(std::string_view path) override;
  // Binds a new file of the session directory when no path is bound.
  void EnsureSessionPath();
  const std::string& SessionDir() const override { return session_dir_; }
  const std::string& WorkspaceRoot() const override { return workspace_root_; }
  // Takes over a conversation a front end holds: resumed on the stored file's save baseline when
  // msgs are compatible with the file at path, else as a new session bound to path; without
  // messages the file at path is resumed (or the path only bound when it does not load).
  void AdoptHistory(std::vector<provider::Message> msgs, std::string_view path);
  // Takes over the session-started flag and the hook turn counter of a replaced controller.
  void InheritLifecycleFrom(const std::shared_ptr<Controller>& previous);
  // Kills the running jobs of the session at path; the handle sees the teardown through.
  SessionDestroyHandle BeginDestroySession(std::string_view path) override;
  bool IsDestroyingSession(std::string_view path) override;
  // Running jobs of the bound session in start order (of every session while none is bound).
  std::vector<jobs::View> Jobs() override;
  std::shared_ptr<mcp::Host> Host() override { return mcp_ ? mcp_->hostRef() : nullptr; }
  bool CancelJob(std::string_view id) override;
  // Closing without the SessionEnd hook (a replaced controller, whose conversation is dropped:
  // its successor holds it), and with the job manager closed
  // asynchronously (a deleted session). The first of Close, ReleaseResources and
  // CloseAfterDestroy decides; later calls do nothing.
  void ReleaseResources();
  void CloseAfterDestroy() override;
  // The lifecycle operations: run as a session change, between turns.
  base::Error Compact(const base::Context& ctx, std::string_view instructions) override;
  base::Error NewSession() override;
  base::Result<std::optional<std::string>> MCPPrompt(const base::Context& ctx,
                                                     std::string_view line) override;
  std::optional<std::string> RunSkill(std::string_view line) override;
  base::Error ClearSession() override;
  void Resume(std::shared_ptr<session::Session> loaded, std::string_view path) override;
  void ResetPlannerSession();
  // Internals of the binding.
  void setSessionPath(std::string_view path);
  void bindSessionLocked(const std::string& path);
  // bindSessionLocked without loading the recovery gate's state for path.
  void bindSessionFilesLocked(const std::string& path);
  bool hasUnfinishedSessionJobs(std::string_view path);
  void maybeColdResumePrune(const std::string& path);
  // The one close: SessionEnd hook when run_hook; job manager closed asynchronously when
  // async_jobs; the conversation dropped when drop_conversation (a replaced controller's).
  void close(bool run_hook, bool async_jobs, bool drop_conversation);
  std::shared_ptr<session::Session> newConversation();
  // Under snapshotMu: the next path (a new file when there is a session directory), its
  // bindings, a new conversation and a fresh planner.
  void rotateSessionLocked();
  // After the rotation: goal cleared, session started, the "clear" session-start hook.
  void startClearedSession();
  base::Error markSessionCleanupPending(const std::string& path);
  // Wait; when jobs outlived the grace, the marker again and WaitAll.
  void waitSessionTeardown(const SessionDestroyHandle& h, const std::string& path);
  void warnNotice(std::string text);
  // The sessionCommands of the submit pipeline over this controller.
  std::shared_ptr<sessionCommands> lifecycleCommands();
  // ---- Outside folders (external.cpp) ----
  base::Result<ExternalFolderRegistration> RegisterExternalFolderRef(
      std::string_view path) override;
  // The entries of one folder below a registered one; false only for a token path that names no
  // registered folder.
  std::pair<std::vector<ExternalFolderRefEntry>, bool> ListExternalFolderRefDir(
      std::string_view token_path);
  std::vector<ExternalFolderRefEntry> SearchExternalFolderRefs(std::string_view query, int limit);
  std::optional<ExternalFolderRefLocation> ExternalFolderRefLocalPath(std::string_view token_path);
  // ---- Accessors, custom commands and skills (accessors.cpp) ----
  provider::SharedMessages History() override;
  double CompactRatio() override;
  std::pair<int64_t, int64_t> SessionCache() override;
  std::optional<ToolResultData> ToolResult(std::string_view id) override;
  base::Result<std::optional<billing::Balance>> Balance(const base::Context& ctx) override;
  std::shared_ptr<agent::Agent> Executor();
  std::shared_ptr<hook::Runner> HookRunner() override;
  std::vector<command::Command> Commands() override;
  base::Error ReloadCommands(const base::Context& ctx) override;
  std::vector<skill::Skill> Skills() override;
  std::vector<skill::Skill> SlashSkills() override;
  std::vector<skill::Skill> AllSkills() override;
  std::vector<skill::Skill> DisabledSkills() override;
  bool SkillEnabled(std::string_view name) override;
  base::Error SetSkillEnabled(std::string_view name, bool enabled) override;
  base::Result<std::string> CreateSkill(std::string_view name, const skill::Scope& scope,
                                        std::string_view content) override;
  base::Error UpdateSkill(std::string_view name, const skill::Scope& scope,
                          std::string_view content) override;
  base::Error DeleteSkill(std::string_view name, const skill::Scope& scope) override;
  // The current custom command list (never null).
  std::shared_ptr<const std::vector<command::Command>> commandList();
  // ---- MCPServers (mcpservers.cpp) ----
  base::Result<int> AddMCPServer(config::PluginEntry entry) override;
  base::Result<int> ConnectMCPServer(const config::PluginEntry& entry) override;
  base::Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry) override;
  base::Result<int> ConnectConfiguredMCPServer(std::string_view name) override;
  base::Result<MCPImportCounts> ImportMCPEntries(
      const std::vector<config::PluginEntry>& entries) override;
  std::vector<std::string> ConfiguredMCPNames() override;
  std::vector<std::string> DisconnectedMCPNames() override;
  bool DisconnectMCPServer(std::string_view name) override;
  bool UnregisterMCPServerTools(std::string_view name) override;
  base::Result<bool> RemoveMCPServer(std::string_view name) override;

  // ---- Approvals (approvals_request.cpp) ----
  void Approve(std::string_view id, bool allow, bool session, bool persist) override;
  void ReplayPendingPrompts() override;
  control::SessionAuthorizations SessionAuthorizations() override;
  void RestoreSessionAuthorizations(const control::SessionAuthorizations& auth) override;
  base::Result<bool> RequestWorkspaceTrust(const base::Context& ctx,
                                           const std::vector<std::string>& items) override;
  // The approval road: pre-approval, the prompt lock, pre-approval again, the PermissionRequest
  // hook (not for "exit_plan_mode"), the prompt's event and Notification hook, then the wait for
  // the answer, the time-out or the end of ctx (whose error comes back).
  struct approvalDecision {
    bool allow = false;
    bool session = false;
    bool persist = false;
    base::Error err;
  };
  approvalDecision requestApprovalDecisionWithOptions(const base::Context& ctx,
                                                      std::string_view tool,
                                                      std::string_view subject,
                                                      std::string_view reason, std::string_view raw,
                                                      bool fresh, bool requireHuman);
  // The same; with grant_session, an allow for the session is recorded before the prompt lock
  // is let go, so that the requests queued behind it see the grant.
  approvalDecision requestApprovalDecision(const base::Context& ctx, std::string_view tool,
                                           std::string_view subject, std::string_view reason,
                                           std::string_view raw, bool fresh, bool requireHuman,
                                           bool grant_session);
  approvalDecision requestFreshApprovalDecision(const base::Context& ctx, std::string_view tool,
                                                std::string_view subject, std::string_view reason,
                                                std::string_view raw) {
    return requestApprovalDecisionWithOptions(ctx, tool, subject, reason, raw, true, false);
  }
  // The request plus its session grant and saved rule; remember is always false (grants and
  // saved rules are handled here, not by the permission gate).
  base::Result<permission::Approval> requestApprovalWithReasonOptions(
      const base::Context& ctx, std::string_view tool, std::string_view subject,
      std::string_view reason, std::string_view raw, bool fresh, bool requireHuman);
  base::Result<permission::Approval> requestApprovalWithReason(const base::Context& ctx,
                                                               std::string_view tool,
                                                               std::string_view subject,
                                                               std::string_view reason,
                                                               std::string_view raw) {
    return requestApprovalWithReasonOptions(ctx, tool, subject, reason, raw, false, false);
  }
  base::Result<permission::Approval> requestApproval(const base::Context& ctx,
                                                     std::string_view tool,
                                                     std::string_view subject,
                                                     std::string_view raw) {
    return requestApprovalWithReason(ctx, tool, subject, "", raw);
  }
  // Notices about saving an "always" answer or a trusted plan-mode prefix.
  void emitRememberResult(const RememberResult& r);
  void emitPlanModeReadOnlyCommandTrustResult(const PlanModeReadOnlyCommandTrustResult& r);
  // Whether the user explicitly allows the first launch of a project-declared MCP server.
  bool approveMCPLaunch(const base::Context& ctx, const mcpLaunchApproval& request);
  approvalManager& approvals() { return *approval_; }

  // ---- Rewind, summarise, fork, branch and switch (history.cpp) ----
  base::Error Rewind(int64_t turn, RewindScope scope) override;
  base::Error SummarizeFrom(const base::Context& ctx, int64_t turn) override;
  base::Error SummarizeUpTo(const base::Context& ctx, int64_t turn) override;
  base::Result<std::string> Fork(int64_t turn) override;
  base::Result<std::string> ForkNamed(int64_t turn, std::string_view name) override;
  base::Result<std::string> ForkSession(int64_t turn, std::string_view name) override;
  base::Result<std::string> Branch(std::string_view name) override;
  base::Result<std::vector<session::BranchInfo>> Branches() override;
  base::Result<session::BranchInfo> SwitchBranch(std::string_view ref) override;
  std::string BranchTreeText() override;
  // "/rewind": a turn that has no checkpoint (or, unless only code is rewound, no boundary
  // within the conversation) is refused with the usage text before any file is touched.
  base::Error rewindCommand(int64_t turn, RewindScope scope);
  // Emits err as a warn notice and returns it.
  base::Error rewindFail(base::Error err);
  base::Error summarizeAt(const base::Context& ctx, int64_t turn, bool from);
  base::Result<std::string> forkNamed(int64_t turn, std::string_view name, bool switch_to);
  // Under snapshotMu: the agent's conversation becomes s and everything is bound to path, with
  // the steps the kind of switch runs.
  enum class historySwitch { kFork, kBranch, kSwitch };
  void switchSessionLocked(std::shared_ptr<session::Session> s, const std::string& path,
                           historySwitch kind);
  // Ends the session change begun by beginSessionChange on every way out.
  class sessionChangeGuard {
   public:
    explicit sessionChangeGuard(Controller& c) : c_(c) {}
    ~sessionChangeGuard() { c_.endSessionChange(); }
    sessionChangeGuard(const sessionChangeGuard&) = delete;
    sessionChangeGuard& operator=(const sessionChangeGuard&) = delete;

   private:
    Controller& c_;
  };
  // The guardian reset, then loaded from the bound guardian path when that file exists.
  void loadGuardianSession();
  // The todo list a finished goal saved in path's goal state replaces the agent's.
  void restoreTerminalGoalTodos(const std::string& path);

  // ---- Steering and questions (steering.cpp) ----
  bool TrySteer(std::string_view text) override;
  bool SteerConsumed() override;
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) override;
  // Puts the questions to the front end ("ask_request") under the prompt lock and waits for
  // AnswerQuestion, the approval time-out or the end of ctx (whose error comes back).
  base::Result<std::vector<event::AskAnswer>> Ask(const base::Context& ctx,
                                                  const std::vector<event::AskQuestion>& questions);
  // The controller as the agent's Asker (held weakly).
  std::shared_ptr<agent::Asker> QuestionAsker();
  // A parked turn that records the guidance on the executor as unapplied.
  Admission submitSteerFallback(std::string_view text);
  // ---- The tool-call approver (toolapprover.cpp) ----
  // The approver of the permission gate for "ask" decisions (holds the controller weakly).
  std::shared_ptr<permission::Approver> ToolApprover();
  // Whether a "remember" call is a low-risk new project fact: then one automatic-write credit
  // is granted for exactly these arguments; otherwise their credits are withdrawn.
  bool allowLowRiskRemember(std::string_view raw);
  // The guardian's verdict on the call against the executor's conversation; none without a
  // guardian.
  std::optional<guardianReset::verdict> guardianReview(const base::Context& ctx,
                                                       std::string_view tool, std::string_view raw);
  // ---- Plan todos and project modules (plantodos.cpp, modules.cpp) ----
  // The approved plan's list items as the executor's task list, shown as a "todo_write" call;
  // the task-list JSON, "" when the plan has no list items (then nothing happens).
  std::string seedPlanTodos(std::string_view plan);
  // Every step of a seeded task list completed, shown and recorded as turn evidence.
  void completePlanTodos(std::string_view todos_json);
  // The executor's task list from task-list JSON: seeded without evidence, or replaced with it.
  void seedAgentTodoState(std::string_view todos_json);
  void replaceAgentTodoState(std::string_view todos_json);
  // Messages of the executor's session (0 without an executor).
  int64_t sessionMessageCount();
  // Whether a message from index start on calls "todo_write".
  bool hasTodoUpdateSince(int64_t start);
  // The source folders of the project around the workspace root (modules.h); none outside one.
  std::vector<std::string> detectProjectModules();
  // ---- Memory (memorymgr.cpp): MemoryControl, forwarded to the memory manager ----
  base::Error ForgetMemory(std::string_view reference) override;
  std::shared_ptr<const memory::Set> Memory() override;
  std::vector<memory::Memory> MemoryRevisions(std::string_view reference) override;
  base::Result<std::string> QuickAdd(std::string_view scope, std::string_view text) override;
  base::Result<memory::Memory> RestoreArchivedMemory(std::string_view archive_path) override;
  base::Result<memory::Memory> RestoreMemory(std::string_view reference, int64_t revision) override;
  base::Result<std::string> SaveDoc(std::string_view path, std::string_view content) override;
  base::Result<std::string> SaveMemory(const memory::Memory& m) override;
  // memory::AutoMemoryWriteClaimer: the `remember` tool consumes its automatic-write credit.
  bool ClaimAutoMemoryWrite(std::string_view args) override;

  // ---- Sandbox-escape, configuration-write, plan-mode trust and planner approvers
  // (approvers.cpp): each holds the controller weakly; installing them belongs to the agent's
  // assembly.
  std::shared_ptr<sandbox::EscapeApprover> SandboxEscapeApprover();
  std::shared_ptr<tool::ConfigWriteApprover> ConfigWriteApprover();
  std::shared_ptr<agent::PlanModeReadOnlyTrustGate> PlanModeReadOnlyTrustGate();
  std::shared_ptr<agent::PlannerPlanApprover> PlannerPlanApprover();
  std::shared_ptr<agent::PlannerUserDecisionAsker> PlannerUserDecisionAsker();
  // The saver of trusted plan-mode prefixes runtime assembly installed; empty when none.
  std::function<PlanModeReadOnlyCommandTrustResult(const std::string&)>
  planModeReadOnlyCommandSaver();
  // ---- Research goals (research.cpp): a research goal's task in the workspace's store ----
  // The summary of the active goal's task (found: a store and an active task); a summary that
  // cannot be built comes back with status "invalid" and the error as blocker.
  std::pair<std::optional<dedozevuzere::Summary>, bool> DedoZevuzereSummary() override;
  // Every task's summary (available: there is a store).
  std::pair<std::vector<dedozevuzere::Summary>, bool> DedoZevuzereList() override;
  // The active task's findings, newest first, at most limit when it is above 0.
  std::pair<std::vector<dedozevuzere::Finding>, bool> DedoZevuzereFindings(int limit) override;
  // Records a finding for the active goal's task; "dedozevuzere: no active task" without one.
  base::Error RecordDedoZevuzereEvidence(std::string_view criterion_id,
                                         const DedoZevuzereEvidenceInput& in) override;
  // The task a goal set with mode works on: kept, resumed from the goal text, or created (with
  // the create token; generated when empty). Nothing without a store or for a plain goal.
  dedoZevuzerePrepared prepareDedoZevuzereTask(std::string_view goal, GoalResearchMode mode,
                                               std::string_view create_token);
  // The per-turn trace; every failure is only logged.
  void appendDedoZevuzereHeartbeat(std::string_view task_id, std::string_view status,
                                   std::string_view message);
  std::optional<std::set<std::string>> dedoZevuzereAcceptedEvidenceIDs(std::string_view task_id);
  void recordDedoZevuzereTurnProgress(std::string_view task_id,
                                      const std::optional<std::set<std::string>>& before);
  void recordDedoZevuzereEvidenceFromAssistant(std::string_view task_id, std::string_view text);
  base::Error recordDedoZevuzereEvidenceForTask(std::string_view task_id,
                                                std::string_view criterion_id,
                                                const DedoZevuzereEvidenceInput& in);
  std::string nextDedoZevuzereFindingID(std::string_view task_id);
  // What holds the active goal's completion back, or "".
  std::string dedoZevuzereReadinessFailure();
  // Marks the task complete or blocked after a goal step's notice, with its own notice.
  void finalizeDedoZevuzereTask(std::string_view task_id, std::string_view notice);
  // The "<autoresearch-runtime>" block of the task's summary; "" without a task.
  std::string dedoZevuzereRuntimeBlock(std::string_view task_id);

  // ---- Capability routing (caproute.cpp) ----
  // The composed text with the turn's capability route in front (the installed routing's
  // answer); the plain and the orchestrated user turns call it just before the runner.
  std::string withCapabilityRoute(std::string composed, std::string_view raw);
  // The decision for the routing text; empty when the controller's own routing is not installed.
  capability::RouteDecision routeCapabilities(std::string_view text);
  // Runtime assembly's wiring, once the controller exists; each does nothing when Parts brought
  // a routing of its own. An empty declaration list or an absent router or audit replaces the
  // earlier one.
  void WireCapabilityRouting(const std::vector<config::PluginEntry>& plugins,
                             const std::vector<mcp::Spec>& specs,
                             std::shared_ptr<capability::SemanticRouter> router,
                             capability::Audit audit);
  void SetCapabilityProxyRouting(bool on);
  void SetCapabilityProxyTools(capabilityProxyToolsFunc fn);
  // The controller's own routing; null when Parts brought a routing of its own.
  std::shared_ptr<controllerCapabilityRoute> capabilityRoute() const { return caproute_; }
  // ---- Management commands (mgmt.cpp): answered with the controller's notices, sink and MCP
  // manager ----
  friend class controllerManagement;
  // ---- Recovery gate binding (recoverybind.cpp) ----
  // Builds the executor's recovery gate over the controller's callbacks and installs it in the
  // executor; nothing without an executor or when the gate exists (it is never replaced).
  void initRecoveryGate(std::shared_ptr<recovery::Reviewer> reviewer, bool headless);
  base::Error ResolveRecovery(std::string_view id, std::string_view action,
                              std::string_view note) override;
  recovery::Metrics RecoveryMetrics() override;
  recovery::Metrics DrainRecoveryMetrics() override;
  // The gate's prompt callback: registers a "recovery" approval under the prompt lock, tells the
  // gate its id, announces it and returns it; a watcher removes the approval when ctx ends
  // first. failure may be null.
  base::Result<std::string> emitRecoveryPrompt(const base::Context& ctx, const std::string& key,
                                               const recovery::PendingProposal& proposal,
                                               const recovery::FailureEvent* failure);
  // The gate's persistence callback (a blank key writes nothing; failures are logged).
  static void persistRecoverySnapshot(const std::string& key, const recovery::Snapshot& states);
  // The gate's state for the session at path (missing or unreadable: empty), pending recovery
  // approvals dropped.
  void loadRecoveryState(std::string_view path);
  // The gate keeps its task states (waiting prompts dropped, a new episode) and saves them for
  // path.
  void carryRecoveryState(std::string_view path);
  void saveRecoveryState(std::string_view path);
  void flushRecoveryPersistence(std::string_view path);
  void beginRecoveryEpisode();
  // The gate (under mu_); null before initRecoveryGate.
  std::shared_ptr<recovery::Gate> recoveryGate();
  // The gate's task summary of the executor's conversation.
  std::string recoveryTaskSummary();

  // ---- Image input and the workspace lease (accessors.cpp) ----
  // Whether the effective model takes images: the model reference, or else the default model of
  // the workspace's configuration (loaded without changing a file), resolved to its provider
  // entry; false when the load fails, nothing names a model or it does not resolve.
  bool ImageInputEnabled();
  // The workspace write lease's state; both false without a lease owner.
  workspacelease::State WorkspaceLeaseState();

  // ---- Turn admission (the submit pipeline and session operations use these) ----
  Admission admit(TurnFunc fn, bool park_when_running);
  // A session change keeps turns out until it ends.
  // A running or finishing turn is refused with running_text.
  base::Error beginSessionChange(
      std::string_view running_text = "cannot start a new session while a turn is running");
  void endSessionChange();
  // Queues trimmed, non-blank hook context texts for the next composed user turn.
  void queueHookContexts(const std::vector<std::string>& texts);

  // ---- Turn helpers of the orchestrator ----
  int64_t messageCount();
  std::string lastAssistantText();
  bool toolWasCalledLastTurn();
  void stopGoal(std::string_view status);
  void maybeSessionStart(const base::Context& ctx);
  void beginCheckpoint(const std::string& composed);
  void recordDisplay(std::string stored, std::string display);
  void recordDisplayForNewUser(int64_t start, std::string_view display);
  // Marks the first user message at or after start as edited from pre_edit when its user text
  // differs (that message alone; the session's list is rewritten).
  void markEditedForNewUser(int64_t start, std::string_view pre_edit);
  void markInFlightTurn(int64_t start, bool preserve_user);
  void clearInFlightTurn();

  // ---- Interrupted-turn repair (interrupted_turn.cpp) ----
  // The start time of the bound session's in-flight marker; none without path, ".meta" or marker.
  std::optional<base::Time> inFlightTurnStartedAt();
  // Drops every message from index on (nothing when index is not inside the list).
  void stripTurnMessagesAfter(int64_t index);
  // After a cancelled turn the host started with a synthetic message: drops the turn's messages.
  void stripInterruptedSyntheticTurnMessagesAfter(int64_t index);
  // After a cancelled turn the user started: the repair of interrupted.h, with the marker's start
  // time (or startedAt); fallback (may be null) stands in for a missing user message.
  void stripCancelledVisibleTurnMessagesAfterWithFallback(int64_t index,
                                                          const provider::Message* fallback);
  void stripCancelledVisibleTurnMessagesAfterWithFallbackAt(int64_t index,
                                                            std::optional<base::Time> startedAt,
                                                            const provider::Message* fallback);
  // Whether the turn's tail already holds an interrupted-turn display entry.
  bool hasInterruptedDisplayAfter(int64_t index, const provider::Message* fallback);
  // The agent's session becomes msgs and is saved in rewrite mode (failures logged).
  void replaceSessionAfterCancel(std::vector<provider::Message> msgs);
  // The orchestrator's repair of a turn that failed: a cancellation the user asked for repairs
  // the tail (synthetic turns lose their messages), as does any failure of a visible turn whose
  // tail already holds an interrupted-turn entry. composed and images make the fallback user
  // message.
  void repairAfterFailedTurn(const base::Context& ctx, const base::Error& err, int64_t start,
                             bool synthetic, std::string_view composed);
  // At resume: repairs the turn a process left in flight at path and removes the marker (only
  // removes it when the turn went on in a newer recovery branch).
  void recoverInterruptedTurn(const std::string& path);
  // The context every run gets: parent and job session, the input's images, the raw text.
  base::Context turnContext(const base::Context& ctx, std::string_view input, std::string raw);
  // compose with the controller's queues drained; goal: the continuation's goal, if any.
  std::string compose(std::string_view input, std::string_view raw, bool user_turn,
                      const goalContinuationSnapshot* goal);
  // The next hook turn number, or none without hooks.
  std::optional<int64_t> nextHookTurn();

 private:
  friend std::shared_ptr<Controller> New(Parts parts);
  friend class turnOrchestrator;
  friend class sessionSnapshots;
  Controller() = default;

  // The submit pipeline (submit.cpp).
  void notice(std::string text);
  void submit(std::string_view text, std::string_view display, std::string_view pre_edit);
  void submitHTTP(std::string_view text, std::string_view display);
  void submitCommandOrTurn(std::string_view trimmed, std::string_view text,
                           std::string_view display, bool scoped, std::string_view pre_edit);
  void submitInvocations(std::string_view text, std::string_view display,
                         const std::vector<InvocationRequest>& invocations);
  void rememberProjectNote(std::string_view note);
  bool applyGoalCommand(std::string_view text, std::string_view display);
  void applyPlanExec(std::string_view text, std::string_view display);
  void applyPrometheus(std::string_view text, std::string_view display);
  void runSubagentSkillSlash(std::string_view task, std::string_view text, std::string_view display,
                             const skill::Skill& s);
  // A reference turn: the references of refs resolved into a block in front of text.
  enum class refTurnKind { kPlain, kScoped, kEdited };
  void runRefTurn(refTurnKind kind, std::string_view text, std::string_view refs,
                  std::string_view display, std::string_view pre_edit);
  void runRefTurnWithRefs(std::string_view text, std::string_view refs, std::string_view display);
  void runScopedRefTurnWithRefs(std::string_view text, std::string_view refs,
                                std::string_view display);
  void runEditedRefTurnWithRefs(std::string_view text, std::string_view refs,
                                std::string_view display, std::string_view pre_edit);
  // A guarded goal-loop turn with input, raw text and display (edited when pre_edit is given).
  void admitGoalLoopTurn(std::string input, std::string raw, std::string display,
                         std::string pre_edit);
  // A lifecycle command on a background task: its notice on success, prefix + error otherwise.
  void startSessionCommand(std::function<base::Error(const base::Context&)> op,
                           std::string done_notice, std::string failed_prefix, bool save_after);
  struct skillInvocation {
    std::string arguments;
    skill::Skill skill;
  };
  std::optional<skillInvocation> resolveSkillInvocation(std::string_view line);
  base::Error runShellTurn(const base::Context& ctx, const std::string& command);

  // Admission internals (admission.cpp).
  // Under lock (released here): marks the turn running and spawns it.
  void startGuardedTurn(std::unique_lock<std::mutex>& lock, TurnFunc fn);
  void spawnGuardedTurn(base::Context ctx, base::CancelFunc cancel, TurnFunc fn);
  void finishGuardedTurn(const base::Error& err);
  void startTask(std::function<void()> body);
  void reapTasks();
  void drainTasks(bool destroying);

  std::shared_ptr<agent::Runner> runner_;
  std::shared_ptr<agent::Agent> executor_;
  std::shared_ptr<event::Sink> sink_;
  std::string label_;
  std::string model_ref_;
  std::string system_prompt_;
  std::string session_dir_;
  std::string workspace_root_;
  std::string response_language_;
  std::string reasoning_language_;
  std::string runtime_profile_;
  // Replaced whole by ReloadCommands; commands_mu_ is held only to copy or swap the pointer.
  std::mutex commands_mu_;
  std::shared_ptr<const std::vector<command::Command>> commands_;
  std::shared_ptr<hook::Runner> hooks_;
  std::function<void()> cleanup_;
  SessionSideFiles side_;

  // Session binding and lifecycle: the job manager behind jobs_ (may be null), the clock of the
  // cold-resume idle time, and the flag that switches the cold-resume prune off.
  std::shared_ptr<jobs::Manager> job_manager_;
  base::Clock* lifecycle_clock_ = nullptr;
  bool disable_cold_resume_prune_ = false;
  // Outside folders, accessors and skills.
  std::shared_ptr<externalFolderRefs> external_folders_;
  std::string balance_url_;
  std::string balance_key_;
  std::optional<netclient::HTTPClient> balance_client_;
  // MCP server management (mcpservers.cpp).
  // The declaration's spec with its environment references expanded: (expanded declaration,
  // spec). A project-scoped server's spec needs launch approval and is authorised only when a
  // stored grant matches.
  std::pair<config::PluginEntry, mcp::Spec> mcpSpec(const config::PluginEntry& entry);
  // With ask set, a project server without a grant is put to the approval manager first.
  base::Result<int> connectMCPServer(const config::PluginEntry& entry, bool ask);
  base::Result<config::PluginEntry> configuredMCPServer(std::string_view name);
  void syncCapabilityRuntimeFromConfig(std::string_view name, std::optional<bool> enabled);
  // The launch grant of a project server, asked for when missing and ask is set: the server
  // definition to connect with, or the launch-trust code's blocked text.
  base::Result<mcp::Spec> authorizeMCPLaunch(const mcp::Spec& spec, bool ask);
  agent::MCPCapabilityRuntime capability_runtime_;
  base::Duration mcp_default_call_timeout_{0};
  std::function<mcp::Spec(mcp::Spec)> mcp_configure_spec_;

  // Research goals: the workspace root's task store; absent without a workspace root.
  std::shared_ptr<dedozevuzere::Store> dedo_zevuzere_;

  // Permission gates: the session policy the interactive and headless gates are made from, and
  // the runtime's shared headless gate.
  permission::Policy policy_;
  std::shared_ptr<SharedHeadlessGate> subagent_gate_;
  workspacelease::Owner workspace_lease_;
  // Capability routing: the controller's own routing when New installed it (also routing_),
  // else null.
  std::shared_ptr<controllerCapabilityRoute> caproute_;
  // Recovery gate binding: the executor's gate, under mu_ (set once by initRecoveryGate).
  std::shared_ptr<recovery::Gate> recovery_gate_;

  std::unique_ptr<approvalManager> approval_;
  std::function<RememberResult(const std::string&)> on_remember_;
  std::function<PlanModeReadOnlyCommandTrustResult(const std::string&)>
      on_remember_plan_mode_read_only_command_;
  std::shared_ptr<goalMachine> goals_;
  std::shared_ptr<memoryManager> memory_;
  std::shared_ptr<mcpManager> mcp_;
  std::shared_ptr<skillSet> skills_;
  std::shared_ptr<recoveryBinding> recovery_;
  std::shared_ptr<capabilityRouting> routing_;
  std::shared_ptr<plannerTurnMetadataSource> planner_meta_;
  std::shared_ptr<sessionSaver> saver_;
  std::shared_ptr<guardianReset> guardian_;
  std::shared_ptr<inputImageSource> images_;
  std::shared_ptr<jobsBinding> jobs_;

  std::shared_ptr<skill::Store> skill_store_;
  skill::ProfileResolver skill_profile_;
  skill::SubagentRunner skill_runner_;
  skill::SubagentRunner read_only_skill_runner_;
  sandbox::Shell shell_;
  base::Duration shell_timeout_{0};
  std::shared_ptr<referenceResolver> refs_;
  std::shared_ptr<sessionCommands> session_cmds_;
  std::shared_ptr<managementCommands> management_;
  std::atomic<uint64_t> slash_skill_seq_{0};

  std::unique_ptr<checkpointManager> checkpoints_;
  std::shared_ptr<sessionSnapshots> snapshots_;
  std::function<session::BranchMeta(const SessionRecoveryRequest&)> session_recovery_meta_;

  // Turn state, under mu_.
  std::mutex mu_;
  std::optional<base::CancelFunc> cancel_;
  bool running_ = false;
  bool finishing_ = false;
  bool canceling_ = false;
  bool closed_ = false;
  bool rotating_ = false;
  std::deque<TurnFunc> parked_turns_;
  bool plan_mode_ = false;
  std::string session_path_;
  int64_t turn_ = 0;
  std::function<void(std::string, std::string)> display_recorder_;
  std::vector<std::string> hook_contexts_;
  bool started_once_ = false;
  std::function<base::Error(const SessionRecoveryInfo&)> on_session_recovered_;
  std::string guardian_path_;
  // Cleaned session paths that already had the depth-cap notice.
  std::set<std::string> recovery_depth_cap_notices_;

  // Tasks the controller started, joined by Close (tasks_mu_ after mu_, never the reverse).
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<task> tasks_;
  std::once_flag close_once_;
};

// Builds a controller from its parts; never fails.
std::shared_ptr<Controller> New(Parts parts);

// The Notification hook's text of an approval prompt: the tool name alone for the five tools that
// need a fresh human answer and for an empty subject, else the tool name and the subject.
std::string approvalNotificationText(std::string_view tool, std::string_view subject);

// ---- Goal loop helpers (pure) -----------------------------------------------------------------

struct GoalStatusMarker {
  std::string status;  // "complete", "running" or "blocked"
  std::string reason;  // the blocked reason

  bool operator==(const GoalStatusMarker&) const = default;
};
// The marker on the last non-blank line of the last assistant text, if any.
std::optional<GoalStatusMarker> parseGoalStatusMarker(std::string_view text);

inline constexpr std::string_view kDefaultGoalContinuationPrompt =
    "Continue pursuing the active goal under its task contract. If it is complete, provide the "
    "concise final result and end with [goal:complete]. If progress genuinely requires user-only "
    "information, an irreversible or externally visible operation, or a changed scope, end with "
    "[goal:blocked:<short reason>]. Otherwise use sensible defaults, do the next useful work, and "
    "end with [goal:continue].";

// ---- The turn orchestrator (orchestrator.cpp) -------------------------------------------------

// Carries one admitted turn from the user's text through the run and the goal loop. Holds only
// its controller; runs on the task of the turn.
class turnOrchestrator {
 public:
  explicit turnOrchestrator(Controller& c) : c_(c) {}

  // Steps run on every way out of an operation, in reverse order of registration.
  class wayOut;

  base::Error runGoalLoopWithRawDisplay(const base::Context& ctx, std::string_view input,
                                        std::string_view raw, std::string_view display);
  // A re-submitted edited message: pre_edit is the text before the user edited it.
  base::Error runEditedGoalLoopWithRawDisplay(const base::Context& ctx, std::string_view input,
                                              std::string_view raw, std::string_view display,
                                              std::string_view pre_edit);
  base::Error runOrchestratedTurn(const base::Context& ctx, std::string_view input,
                                  std::string_view raw, std::string_view display,
                                  std::string_view pre_edit,
                                  const goalContinuationSnapshot* snapshot);
  base::Error runComposedSyntheticTurn(const base::Context& ctx, std::string_view text);
  base::Error continueGoal(const base::Context& ctx, uint64_t token);
  goalStep advanceGoalAfterTurn(uint64_t token);
  // (started, error).
  std::pair<bool, base::Error> runGoalContinuationTurnWithRawDisplay(const base::Context& ctx,
                                                                     std::string_view input,
                                                                     std::string_view raw,
                                                                     std::string_view display,
                                                                     const goalStep& d);
  void completeRemainingGoalTodos();

  // Slash invocations of skills that run as subagents: each skill, in order, as a visible
  // "run_skill" call of one turn through runner; the first failure ends the invocation.
  base::Error runSubagentSkillTurnsGoalLoop(const base::Context& ctx,
                                            const std::vector<skill::Skill>& skills,
                                            std::string_view task,
                                            const skill::SubagentRunner& runner,
                                            std::string_view raw, std::string_view display,
                                            bool plan_mode);
  base::Error runSubagentSkillTurns(const base::Context& ctx,
                                    const std::vector<skill::Skill>& skills, std::string_view task,
                                    const skill::SubagentRunner& runner, std::string_view raw,
                                    std::string_view display, bool plan_mode);

 private:
  // The opening shared by the turns that run under a checkpoint: the save and display (and
  // edited-message) way-out steps, the checkpoint turn, the guardian reset and the prompt-submit
  // hook, whose pass registers the Stop hook with the operation's final result. True when the
  // hook blocked the prompt.
  bool openTurn(const base::Context& ctx, const std::string& composed, int64_t start,
                std::string_view display, std::string_view pre_edit, wayOut& out,
                const base::Error& result);

  Controller& c_;
};

}  // namespace kestovan::control
