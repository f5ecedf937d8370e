// What a front end drives one session through: the session controller's operations, family by
// family, and SessionAPI, which gathers them. Callers that need one family depend on that
// family's interface alone; the controller (controller.h) implements them all.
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

// ---- The operation set, family by family ------------------------------------------------------

struct RuntimeStatus {
  bool Running = false;
  bool PendingPrompt = false;
  int64_t BackgroundJobs = 0;
  bool CancelRequested = false;
  bool Cancellable = false;

  // A turn running or finishing, an approval or question waiting, or a background job running:
  // the session cannot be switched or replaced now.
  bool Busy() const { return Running || PendingPrompt || BackgroundJobs > 0; }

  bool operator==(const RuntimeStatus&) const = default;
};

// The refusal of a synchronous turn while another turn runs, finishes or the session is being
// switched; callers match it with base::Is through any wraps.
inline const base::Error ErrTurnAlreadyRunning = base::NewError("turn already running");

class TurnControl {
 public:
  virtual ~TurnControl() = default;
  // A guarded turn with text as input and raw text; refused silently while a turn runs or after
  // closing, with a warn notice during a session change.
  virtual void Send(std::string_view text) = 0;
  virtual void SendWithRaw(std::string_view input, std::string_view raw) = 0;
  // A synchronous turn on the caller's task: no turn_done, ErrTurnAlreadyRunning when busy.
  virtual base::Error RunTurn(const base::Context& ctx, std::string_view text) = 0;
  // One agent run outside the turn state.
  virtual base::Error Run(const base::Context& ctx, std::string_view text) = 0;
  // Guidance for the running turn; parked as a turn of its own when the agent cannot take it.
  virtual void Steer(std::string_view text) = 0;
  virtual void Cancel() = 0;
  virtual bool CancelRequested() = 0;
  virtual bool Running() = 0;
  virtual bool PendingPrompt() = 0;
  virtual control::RuntimeStatus RuntimeStatus() = 0;
  virtual int64_t Turn() = 0;
};

class Display {
 public:
  virtual ~Display() = default;
  // Receives (stored user text, display text); null switches recording off.
  virtual void SetDisplayRecorder(std::function<void(std::string, std::string)> recorder) = 0;
};

class InputComposition {
 public:
  virtual ~InputComposition() = default;
  // The composed user turn (drains the queued hook contexts and memory notes).
  virtual std::string Compose(std::string_view text) = 0;
  virtual std::string ComposeSynthetic(std::string_view text) = 0;
  // The body of the custom command the line invokes.
  virtual std::optional<std::string> CustomCommand(std::string_view text) = 0;
};

class CheckpointAccess {
 public:
  virtual ~CheckpointAccess() = default;
  virtual std::vector<checkpoint::Meta> Checkpoints() = 0;
  virtual std::optional<checkpoint::FileState> CheckpointFileState(std::string_view path) = 0;
  virtual bool CheckpointHasBoundary(int64_t turn) = 0;
  virtual std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() = 0;
};

// The status family as far as it exists (the balance query and job views come with the session
// binding).
class Status {
 public:
  virtual ~Status() = default;
  virtual std::shared_ptr<const provider::Usage> LastUsage() = 0;
  // (prompt plus completion tokens of the last usage, context window).
  virtual std::pair<int64_t, int64_t> ContextSnapshot() = 0;
  virtual std::vector<evidence::TodoItem> Todos() = 0;
};

// Saving the conversation to its session file (snapshots.h).
class SessionSaves {
 public:
  virtual ~SessionSaves() = default;
  // The ordinary save; the autosave task saves the same way.
  virtual base::Error Snapshot() = 0;
  // The ordinary save that also stamps the update time of the session's metadata.
  virtual base::Error SnapshotActivity() = 0;
  // At shutdown: a session file lock that stays busy forks a recovery copy instead of failing.
  virtual base::Error SnapshotForShutdown() = 0;
};

// One skill chip of the desktop composer.
struct InvocationRequest {
  std::string Name;  // "name"
  std::string Kind;  // "kind": "skill" or "subagent"
  int Offset = 0;    // "offset": position in the prompt

  bool operator==(const InvocationRequest&) const = default;
};
// The composer's JSON form: {"name":...,"kind":...,"offset":...}; decoding ignores unknown keys.
base::Json ToJson(const InvocationRequest& r);
base::Error FromJson(const base::Json& v, InvocationRequest& out);

// Prompts as the user typed them: quick memory notes, "/remember", "/goal", "!" shell commands,
// the session commands, management commands, custom commands and skills, else a turn with its
// "@" references resolved. Nothing returns a result: everything is reported through events.
class Submission {
 public:
  virtual ~Submission() = default;
  // The full pipeline, without and with a display text (what the front end shows).
  virtual void Submit(std::string_view text) = 0;
  virtual void SubmitDisplay(std::string_view display, std::string_view text) = 0;
  // An edited prompt: pre_edit is the text before the edit.
  virtual void SubmitEditedDisplay(std::string_view display, std::string_view text,
                                   std::string_view pre_edit) = 0;
  // For a front end without a local shell: "!" is refused, references are scoped.
  virtual void SubmitHTTP(std::string_view text) = 0;
  virtual void SubmitInvocationDisplay(std::string_view display, std::string_view text,
                                       const std::vector<InvocationRequest>& invocations) = 0;
  // A reference turn only: no command recognition.
  virtual void SubmitUserTurn(std::string_view text, std::string_view display) = 0;
  virtual void SubmitDeliveryRecovery(std::string_view display, std::string_view text) = 0;
  // The user's own shell command, run as a visible "bash" call of a turn.
  virtual void RunShell(std::string_view command) = 0;
};

// The "@" references of a prompt.
class References {
 public:
  virtual ~References() = default;
  // Whether the text holds a reference that unscoped detection accepts.
  virtual bool HasRefs(std::string_view text) = 0;
  // The referenced-context block and the warnings; the context bounds MCP resource reads.
  virtual refsResolution ResolveRefs(const base::Context& ctx, std::string_view text) = 0;
  // The same confined as for a front end without a local user.
  virtual refsResolution ResolveScopedRefs(const base::Context& ctx, std::string_view text) = 0;
};

// ---- Outside folders, accessors, custom commands and skills ----
// Registering a folder outside the workspace that prompts may then refer to by its token.
class ExternalFolderReferences {
 public:
  virtual ~ExternalFolderReferences() = default;
  // The folder's token and its normalised path with forward slashes.
  virtual base::Result<ExternalFolderRegistration> RegisterExternalFolderRef(
      std::string_view path) = 0;
};

// The session's state as front ends read it, its custom commands and its skills.
class Accessors {
 public:
  virtual ~Accessors() = default;
  // The agent's conversation (a snapshot that never changes); empty without an agent.
  virtual provider::SharedMessages History() = 0;
  virtual double CompactRatio() = 0;
  // (cache-hit tokens, cache-miss tokens) of the session.
  virtual std::pair<int64_t, int64_t> SessionCache() = 0;
  // The newest result of the tool call id with the call's arguments.
  virtual std::optional<ToolResultData> ToolResult(std::string_view id) = 0;
  // None without a balance URL; the query is limited to 12 seconds.
  virtual base::Result<std::optional<billing::Balance>> Balance(const base::Context& ctx) = 0;
  virtual std::shared_ptr<hook::Runner> HookRunner() = 0;
  // The last loaded custom commands.
  virtual std::vector<command::Command> Commands() = 0;
  // Loads the workspace's custom commands again and rebuilds the "slash_command" tool from the
  // slash skills and the visible commands; a loading error comes back after both were replaced.
  virtual base::Error ReloadCommands(const base::Context& ctx) = 0;
  virtual std::vector<skill::Skill> Skills() = 0;
  virtual std::vector<skill::Skill> SlashSkills() = 0;
  virtual std::vector<skill::Skill> AllSkills() = 0;
  // The skills of AllSkills the configuration disables; none when it cannot be loaded.
  virtual std::vector<skill::Skill> DisabledSkills() = 0;
  virtual bool SkillEnabled(std::string_view name) = 0;
  // Records the skill's state in the user configuration file (under the skill's own spelling);
  // the running session's skill set stays as it is.
  virtual base::Error SetSkillEnabled(std::string_view name, bool enabled) = 0;
  virtual base::Result<std::string> CreateSkill(std::string_view name, const skill::Scope& scope,
                                                std::string_view content) = 0;
  virtual base::Error UpdateSkill(std::string_view name, const skill::Scope& scope,
                                  std::string_view content) = 0;
  virtual base::Error DeleteSkill(std::string_view name, const skill::Scope& scope) = 0;
};

// ---- MCP servers (mcpservers.cpp) ----
// Adding, connecting, importing, disconnecting, hiding and removing MCP servers while the session
// runs, with the configuration files, the live tools and the capability runtime kept in step.
class MCPServers {
 public:
  virtual ~MCPServers() = default;
  // Declares the server in the user configuration once it connected; the number of its tools.
  virtual base::Result<int> AddMCPServer(config::PluginEntry entry) = 0;
  virtual base::Result<int> ConnectMCPServer(const config::PluginEntry& entry) = 0;
  // Live tools of a connected server, else lazy tools that start it on first call.
  virtual base::Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry) = 0;
  // The configured declaration of that name ("/mcp connect").
  virtual base::Result<int> ConnectConfiguredMCPServer(std::string_view name) = 0;
  // Declarations from another tool written into the user configuration, then connected.
  virtual base::Result<MCPImportCounts> ImportMCPEntries(
      const std::vector<config::PluginEntry>& entries) = 0;
  // Names of the effective configuration, in its order; none when it cannot be loaded.
  virtual std::vector<std::string> ConfiguredMCPNames() = 0;
  virtual std::vector<std::string> DisconnectedMCPNames() = 0;
  // Whether the server was connected or lost at least one tool.
  virtual bool DisconnectMCPServer(std::string_view name) = 0;
  // Hides the server's tools; whether there is a registry.
  virtual bool UnregisterMCPServerTools(std::string_view name) = 0;
  // Removes the declaration from its file; whether the server was connected.
  virtual base::Result<bool> RemoveMCPServer(std::string_view name) = 0;
};

// ---- Rewind, summarise, fork, branch and switch (history.cpp) ----
// The history of the bound conversation at checkpoint turn boundaries (turns counted from 0 on
// the bound file). Every failure but that of Branches is also emitted as a warn notice.
class SessionHistory {
 public:
  virtual ~SessionHistory() = default;
  // Puts the workspace files and/or the conversation back to the start of turn.
  virtual base::Error Rewind(int64_t turn, RewindScope scope) = 0;
  // Replaces the messages from (or before) turn's boundary by a model-written summary.
  virtual base::Error SummarizeFrom(const base::Context& ctx, int64_t turn) = 0;
  virtual base::Error SummarizeUpTo(const base::Context& ctx, int64_t turn) = 0;
  // The conversation before turn copied into a new session file; Fork and ForkNamed switch to
  // it, ForkSession only creates it. The new path.
  virtual base::Result<std::string> Fork(int64_t turn) = 0;
  virtual base::Result<std::string> ForkNamed(int64_t turn, std::string_view name) = 0;
  virtual base::Result<std::string> ForkSession(int64_t turn, std::string_view name) = 0;
  // The whole conversation copied into a new named session file, switched to; the new path.
  virtual base::Result<std::string> Branch(std::string_view name) = 0;
  // Saves the current session, then lists the session folder's branches.
  virtual base::Result<std::vector<session::BranchInfo>> Branches() = 0;
  // Switches to the branch an id, id prefix, short id, name or path names.
  virtual base::Result<session::BranchInfo> SwitchBranch(std::string_view ref) = 0;
  // The "/tree" text with the current branch marked; "branches: " and the error on failure.
  virtual std::string BranchTreeText() = 0;
};

// ---- Approvals (approvals_request.cpp) ----
// Answers to the approval prompts the controller raised, prompts shown again to a re-attached
// view, what the user granted carried into a replacement controller, and the workspace trust
// question.
class Approvals {
 public:
  virtual ~Approvals() = default;
  // The front end's answer to the approval of that id; an id that no longer waits (answered,
  // timed out, released, unknown) is ignored.
  virtual void Approve(std::string_view id, bool allow, bool session, bool persist) = 0;
  // Emits again every waiting approval and question (nothing is registered or notified anew).
  virtual void ReplayPendingPrompts() = 0;
  virtual control::SessionAuthorizations SessionAuthorizations() = 0;
  virtual void RestoreSessionAuthorizations(const control::SessionAuthorizations& auth) = 0;
  // Puts the project settings that need trust (trust::WhatNeedsTrust) to the user as a fresh
  // "workspace_trust" prompt and records the trust on an explicit allow; whether it was granted.
  // Nothing is asked for an empty list or without a workspace root.
  virtual base::Result<bool> RequestWorkspaceTrust(const base::Context& ctx,
                                                   const std::vector<std::string>& items) = 0;
};

// ---- Steering and questions (steering.cpp) ----
// Guidance for the running turn (Steer itself is in TurnControl) and the answers to the model's
// questions.
class SteeringAndQuestions {
 public:
  virtual ~SteeringAndQuestions() = default;
  // Hands the guidance to the running agent; whether it queued it (false with no turn running,
  // no agent, or a run that no longer takes guidance).
  virtual bool TrySteer(std::string_view text) = 0;
  // Whether no queued guidance is left untaken (true without an agent).
  virtual bool SteerConsumed() = 0;
  // The front end's answers to the question set of that id. Answers without any selection while
  // a turn runs cancel the turn instead. An id that no longer waits is ignored.
  virtual void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) = 0;
};

// ---- Memory (memorymgr.cpp) ----
// The session's memory: its instruction files, saved memories with their revisions and archive,
// and the notes that tell the next turn what changed. Every successful change queues one note;
// without memory, saves return an empty path, a forget succeeds and restores fail with "memory
// unavailable". Store errors come back unchanged, and then nothing is queued.
class MemoryControl {
 public:
  virtual ~MemoryControl() = default;
  // Archives the memory an id, name or scoped reference names (no error when none does).
  virtual base::Error ForgetMemory(std::string_view reference) = 0;
  // The last automatic recall (or recorded skip); the empty result before any.
  virtual memory::RecallResult LastMemoryRecall() = 0;
  // The current memory view; none without memory.
  virtual std::shared_ptr<const memory::Set> Memory() = 0;
  // The saved past revisions of a memory, newest first.
  virtual std::vector<memory::Memory> MemoryRevisions(std::string_view reference) = 0;
  virtual void QueueMemory(std::string note) = 0;
  // Appends text as a list item to the instruction file of scope ("project", "local", "user");
  // the file's path.
  virtual base::Result<std::string> QuickAdd(std::string_view scope, std::string_view text) = 0;
  // Brings an archived memory back as its next revision.
  virtual base::Result<memory::Memory> RestoreArchivedMemory(std::string_view archive_path) = 0;
  // Saves that revision's content as the newest revision.
  virtual base::Result<memory::Memory> RestoreMemory(std::string_view reference,
                                                     int64_t revision) = 0;
  // Replaces one of the view's instruction files; the path written.
  virtual base::Result<std::string> SaveDoc(std::string_view path, std::string_view content) = 0;
  // A plain save of m (no revision check); the saved file's path.
  virtual base::Result<std::string> SaveMemory(const memory::Memory& m) = 0;
};

// ---- Tool approval modes and permission gates (gates.cpp) ----
// The mode every tool call is approved in ("ask", "auto", "dontAsk", "yolo"; any other word is
// "ask") and the gates that apply it. A mode change answers the waiting approvals the new mode lets
// through with an allow and returns their ids; recovery prompts the change dismissed are answered
// with a refusal, without waiting.
class ToolApprovalModes {
 public:
  virtual ~ToolApprovalModes() = default;
  virtual std::vector<std::string> ApplyToolApprovalMode(std::string_view mode) = 0;
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
  virtual std::string ToolApprovalMode() = 0;
  // "yolo" when on, "ask" when off (not the mode before).
  virtual void SetAutoApproveTools(bool on) = 0;
  virtual void SetBypass(bool on) = 0;
  virtual bool AutoApproveTools() = 0;
  virtual bool Bypass() = 0;
  // Plan mode, then "yolo" or "ask".
  virtual std::vector<std::string> ApplyMode(bool plan_mode, bool auto_approve) = 0;
  virtual void SetMode(bool plan_mode, bool auto_approve) = 0;
  // Front ends with a person at hand call it once after building the controller: the executor
  // gets the interactive gate, the special approvers and the question asker (the planner
  // coordinator its approvers too). Without it the executor keeps the gate it was built with.
  virtual void EnableInteractiveApproval() = 0;
  // For runs without a person at hand: the mode stored, the subagent gate and the executor's
  // headless gate rebuilt for it.
  virtual void ApplyHeadlessApprovalMode(std::string_view mode) = 0;
};

// ---- Goals, plan mode and languages (goalops.cpp) ----
class GoalsAndModes {
 public:
  virtual ~GoalsAndModes() = default;
  virtual void SetPlanMode(bool on) = 0;
  virtual bool PlanMode() = 0;
  // "en", "zh" or "auto" (any other word).
  virtual void SetResponseLanguage(std::string_view text) = 0;
  virtual void SetReasoningLanguage(std::string_view text) = 0;
  virtual void SetGoal(std::string_view text) = 0;
  virtual void ClearGoal() = 0;
  virtual void SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) = 0;
  // The goal set and its state written whether or not there is an executor; a failed write
  // rolls the goal back, removes the research task made for it and comes back.
  virtual base::Error SetGoalDurable(std::string_view text, std::string_view create_token) = 0;
  // A blocked or stopped goal runs again (no turn is started); false without a goal or for a
  // complete one.
  virtual bool ResumeGoal() = 0;
  // Sets strict mode (after SetGoal*: setting a goal clears it).
  virtual void GoalStrict(bool strict) = 0;
  virtual std::string Goal() = 0;
  // "running", "blocked", "stopped" or "complete".
  virtual std::string GoalStatus() = 0;
};

// ---- The recovery gate (recoverybind.cpp) ----
// The user's decisions on the automatic recovery gate's prompts, and the gate's counters.
class RecoveryControl {
 public:
  virtual ~RecoveryControl() = default;
  // Applies the decision to the recovery prompt of that id: "revise", "continue" or
  // "continue_task" ("stop", in any letter case, is "revise", with "cancel this proposed action"
  // as a blank note's text); the note is cut to 4096 bytes. The gate's own errors come back
  // unchanged, and then nothing else happens.
  virtual base::Error ResolveRecovery(std::string_view id, std::string_view action,
                                      std::string_view note) = 0;
  // The gate's counters (all zero without a gate); the draining read also resets them.
  virtual recovery::Metrics RecoveryMetrics() = 0;
  virtual recovery::Metrics DrainRecoveryMetrics() = 0;
};

// ---- Session identity (front ends' view of what the session is bound to) ----
class SessionIdentity {
 public:
  virtual ~SessionIdentity() = default;
  // The session's label (the model entry's name) and model reference.
  virtual const std::string& Label() const = 0;
  virtual const std::string& ModelRef() const = 0;
  virtual const std::string& WorkspaceRoot() const = 0;
  // The bound session file's path; empty while none is bound.
  virtual std::string SessionPath() = 0;
  // Binds the controller to path and everything derived from it (job session, goal state,
  // checkpoints); the conversation stays as it is. SetFreshSessionPath binds a path whose file
  // does not exist yet.
  virtual void SetSessionPath(std::string_view path) = 0;
  virtual void SetFreshSessionPath(std::string_view path) = 0;
  // The folder of the session files; empty when sessions are not saved.
  virtual const std::string& SessionDir() const = 0;
  // Running jobs of the bound session in start order (of every session while none is bound).
  virtual std::vector<jobs::View> Jobs() = 0;
  // The session's MCP host; null without one.
  virtual std::shared_ptr<mcp::Host> Host() = 0;
};

// ---- Session commands of the chat (lifecycle.cpp, slash lines) ----
// The lifecycle operations a chat's slash commands start, and the resolution of the slash lines
// that name an MCP prompt or a skill.
class SessionCommandsAPI {
 public:
  virtual ~SessionCommandsAPI() = default;
  // Compacts the conversation (instructions: the focus text, may be empty); run as a session
  // change, between turns.
  virtual base::Error Compact(const base::Context& ctx, std::string_view instructions) = 0;
  // Saves the transcript and binds a fresh session.
  virtual base::Error NewSession() = 0;
  // Deletes the current transcript and binds a fresh session holding only the system prompt;
  // refused while a turn runs.
  virtual base::Error ClearSession() = 0;
  // Binds the controller to a transcript a front end loaded (no turn may run).
  virtual void Resume(std::shared_ptr<session::Session> loaded, std::string_view path) = 0;
  // Kills the running jobs of the session at path; the handle sees the teardown through.
  virtual SessionDestroyHandle BeginDestroySession(std::string_view path) = 0;
  // Whether the job manager is still destroying the jobs of the session at path (false without
  // a job manager).
  virtual bool IsDestroyingSession(std::string_view path) = 0;
  // Refuses every later turn, cancels the running one, runs the SessionEnd hook of a started
  // session and waits for every task of the session. Idempotent; not from a turn task.
  virtual void Close() = 0;
  // The prompt a "/mcp__server__prompt args" line names, its arguments filled from the words
  // after it: (text, found), or the fetch's error.
  virtual base::Result<std::optional<std::string>> MCPPrompt(const base::Context& ctx,
                                                             std::string_view line) = 0;
  // When the line invokes a skill by its slash name ("/name args"): the skill's text rendered
  // with those arguments. Nothing runs here: the skill runs when the line is submitted
  // (SubmitDisplay).
  virtual std::optional<std::string> RunSkill(std::string_view line) = 0;
};

// ---- Research goals and background jobs of the desktop views (research.cpp, lifecycle.cpp) ----
class ResearchViews {
 public:
  virtual ~ResearchViews() = default;
  // The summary of the active goal's task (found: a store and an active task).
  virtual std::pair<std::optional<dedozevuzere::Summary>, bool> DedoZevuzereSummary() = 0;
  // Every task's summary (available: there is a store).
  virtual std::pair<std::vector<dedozevuzere::Summary>, bool> DedoZevuzereList() = 0;
  // The active task's findings, newest first, at most limit when it is above 0.
  virtual std::pair<std::vector<dedozevuzere::Finding>, bool> DedoZevuzereFindings(int limit) = 0;
  // Records a finding for the active goal's task; "dedozevuzere: no active task" without one.
  virtual base::Error RecordDedoZevuzereEvidence(std::string_view criterion_id,
                                                 const DedoZevuzereEvidenceInput& in) = 0;
  // Stops one running background job of the bound session; whether one was stopped.
  virtual bool CancelJob(std::string_view id) = 0;
  // Closes a controller whose session is being deleted: no SessionEnd hook, the job manager
  // closed asynchronously.
  virtual void CloseAfterDestroy() = 0;
};

// Everything a front end drives a session through. Callers that need one family depend on that
// family's interface alone.
class SessionAPI : public TurnControl,
                   public Display,
                   public InputComposition,
                   public CheckpointAccess,
                   public Status,
                   public SessionSaves,
                   public Submission,
                   public References,
                   public ExternalFolderReferences,
                   public Accessors,
                   public MCPServers,
                   public SessionHistory,
                   public Approvals,
                   public SteeringAndQuestions,
                   public MemoryControl,
                   public ToolApprovalModes,
                   public GoalsAndModes,
                   public RecoveryControl,
                   public SessionIdentity,
                   public SessionCommandsAPI,
                   public ResearchViews {};

}  // namespace kestovan::control
