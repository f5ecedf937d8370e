/*
 * Builds a session controller from its parts and holds the smaller operations a turn relies on:
 * saves, displayed text, composition, checkpoints, status and in-flight markers. New fills the
 * members in dependency order, puts neutral forms in place of missing collaborators and installs
 * the executor's callbacks last. During a turn, compose empties the queues of hook contexts,
 * memory notes and finished jobs into one text. mu_ covers the copying or changing of shared
 * state, and hooks and recorders run after it is released.
 */
#include "control/controller.h"

#include <algorithm>

#include "agent/context.h"
#include "agent/language.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/commandline.h"
#include "control/compose.h"
#include "control/mcpmanager.h"
#include "control/memorycmd.h"
#include "control/mgmt.h"
#include "control/plannerroute.h"
#include "control/recoverybind.h"
#include "jobs/jobs.h"
#include "session/meta.h"
#include "session/session.h"
#include "usertext/usertext.h"

namespace kestovan::control {

namespace {

// The executor holds these instead of the controller, so that the controller and its agent do
// not keep each other alive. The `remember` tool claims its automatic-write credits through it.
class controllerMemoryQueue final : public memory::Queue, public memory::AutoMemoryWriteClaimer {
 public:
  explicit controllerMemoryQueue(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  void QueueMemory(std::string note) override {
    if (auto c = c_.lock()) c->QueueMemory(std::move(note));
  }
  bool ClaimAutoMemoryWrite(std::string_view args) override {
    // The locked pointer keeps the controller alive for the whole call. Once the controller is
    // gone the claim is refused.
    auto c = c_.lock();
    return c && c->ClaimAutoMemoryWrite(args);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// T is the interface and Neutral a default-constructed implementation of it, so the member is set
// either way and its users need no null check.
template <typename T, typename Neutral>
std::shared_ptr<T> controllerPartOr(std::shared_ptr<T> given) {
  if (given) return given;
  return std::make_shared<Neutral>();
}

}  // namespace

std::shared_ptr<Controller> New(Parts parts) {
  std::shared_ptr<Controller> c(new Controller());
  c->sink_ = parts.Sink ? std::move(parts.Sink) : event::Discard();
  // Has to run before parts.Hooks is moved into the controller further down: the moved-from
  // pointer is null, and the session id would not be set.
  if (parts.Hooks) parts.Hooks->SetSessionID(session::BranchID(parts.SessionPath));
  c->runner_ = std::move(parts.Runner);
  c->executor_ = std::move(parts.Executor);
  c->label_ = std::move(parts.Label);
  c->model_ref_ = std::move(parts.ModelRef);
  c->system_prompt_ = std::move(parts.SystemPrompt);
  c->session_dir_ = std::move(parts.SessionDir);
  c->workspace_root_ = std::move(parts.WorkspaceRoot);
  if (!base::TrimUnicodeSpace(c->workspace_root_).empty()) {
    c->dedo_zevuzere_ =
        std::make_shared<dedozevuzere::Store>(dedozevuzere::Store::NewStore(c->workspace_root_));
  }
  c->response_language_ = agent::NormalizeResponseLanguage(parts.ResponseLanguage);
  c->reasoning_language_ = agent::NormalizeReasoningLanguage(parts.ReasoningLanguage);
  c->runtime_profile_ = parts.RuntimeProfile.empty() ? "balanced" : std::move(parts.RuntimeProfile);
  // The list is immutable and shared: a reload swaps the pointer, and whoever took the old list
  // can finish with it.
  c->commands_ = std::make_shared<const std::vector<command::Command>>(std::move(parts.Commands));
  c->hooks_ = std::move(parts.Hooks);
  c->skill_store_ = std::move(parts.SkillStore);
  c->skill_profile_ = std::move(parts.SkillProfile);
  c->skill_runner_ = std::move(parts.SkillRunner);
  c->read_only_skill_runner_ = std::move(parts.ReadOnlySkillRunner);
  c->shell_ = std::move(parts.Shell);
  // Zero and negative limits both fall back to the 120 seconds of kShellTurnTimeout.
  c->shell_timeout_ =
      parts.ShellTimeout > base::Duration::zero() ? parts.ShellTimeout : kShellTurnTimeout;
  c->cleanup_ = std::move(parts.Cleanup);
  c->on_session_recovered_ = std::move(parts.OnSessionRecovered);
  c->session_recovery_meta_ = std::move(parts.SessionRecoveryMeta);
  c->session_path_ = parts.SessionPath;
  c->side_ = sessionSideFiles(parts.SessionPath);
  c->guardian_path_ = c->side_.Guardian;

  // This copy must precede the construction of the approval manager, which takes parts.Policy by
  // move.
  c->policy_ = parts.Policy;
  c->subagent_gate_ = std::move(parts.SubagentGate);
  c->workspace_lease_ = std::move(parts.WorkspaceLease);
  c->approval_ = std::make_unique<approvalManager>(std::move(parts.Policy), parts.ApprovalTimeout);
  c->on_remember_ = std::move(parts.OnRemember);
  c->on_remember_plan_mode_read_only_command_ = std::move(parts.OnRememberPlanModeReadOnlyCommand);
  c->goals_ = controllerPartOr<goalMachine, stateGoalMachine>(std::move(parts.Goals));
  c->memory_ = parts.Memory ? std::move(parts.Memory)
                            : std::make_shared<setMemoryManager>(std::move(parts.MemorySet));
  c->mcp_ = parts.MCP ? std::move(parts.MCP)
                      : newControllerMCPManager(std::move(parts.MCPHost), c->executor_,
                                                std::move(parts.MCPContext));
  c->skills_ = parts.Skills ? std::move(parts.Skills)
                            : newSkillSet({.enabled = std::move(parts.EnabledSkills),
                                           .all = std::move(parts.AllSkills),
                                           .store = c->skill_store_,
                                           .allStore = std::move(parts.AllSkillStore)});
  c->capability_runtime_ = std::move(parts.CapabilityRuntime);
  c->mcp_default_call_timeout_ = parts.MCPDefaultCallTimeout;
  c->mcp_configure_spec_ = std::move(parts.MCPConfigureSpec);
  // The controller builds its own routing only when none was given and there is an executor. The
  // members copied into it, such as mcp_ and skills_, must be set before this point. Storing the
  // result in parts.CapabilityRouting lets routing_ pick it up below; with neither routing nor
  // executor, routing_ becomes noCapabilityRoute.
  if (!parts.CapabilityRouting && c->executor_) {
    c->caproute_ = std::make_shared<controllerCapabilityRoute>(
        capabilityRouteParts{.profile = c->runtime_profile_,
                             .mcp = c->mcp_,
                             .skills = c->skills_,
                             .runtime = c->capability_runtime_,
                             .executor = c->executor_,
                             .runner = c->runner_});
    c->caproute_->WireCapabilityRouting(parts.CapabilityPlugins, parts.CapabilitySpecs,
                                        std::move(parts.SemanticRouter),
                                        std::move(parts.CapabilityAudit));
    c->caproute_->SetCapabilityProxyRouting(parts.CapabilityProxy);
    c->caproute_->SetCapabilityProxyTools(std::move(parts.CapabilityProxyTools));
    parts.CapabilityRouting = c->caproute_;
  }
  c->recovery_ = newRecoveryBinding(*c, std::move(parts.Recovery), parts.InitRecoveryGate,
                                    std::move(parts.RecoveryReviewer), parts.RecoveryHeadless);
  c->routing_ =
      controllerPartOr<capabilityRouting, noCapabilityRoute>(std::move(parts.CapabilityRouting));
  c->planner_meta_ = parts.PlannerMetadata ? std::move(parts.PlannerMetadata)
                                           : newControllerPlannerMetadata(
                                                 c, c->goals_, c->runtime_profile_ == "delivery");
  c->snapshots_ = std::make_shared<sessionSnapshots>(
      *c, parts.SnapshotClock ? *parts.SnapshotClock : base::RealClock(), parts.SessionFileLock);
  // The controller's own saver also serves a session path bound after construction (a one-shot
  // run binds its file only once the controller exists); it saves nothing while none is bound.
  c->saver_ = parts.Saver ? std::move(parts.Saver) : c->snapshots_;
  c->guardian_ = controllerPartOr<guardianReset, noGuardian>(std::move(parts.Guardian));
  c->jobs_ = controllerPartOr<jobsBinding, noJobs>(std::move(parts.Jobs));
  c->external_folders_ =
      std::make_shared<externalFolderRefs>(std::move(parts.ExternalFolderToolRefs));
  c->balance_url_ = std::move(parts.BalanceURL);
  c->balance_key_ = std::move(parts.BalanceKey);
  c->balance_client_ = std::move(parts.BalanceClient);
  if (parts.References) {
    c->refs_ = std::move(parts.References);
  } else {
    // A given registry is asked first, then the folders registered with the controller.
    c->refs_ = newPromptReferences(
        c->workspace_root_, c->mcp_, c->memory_,
        chainExternalFolders(std::move(parts.ExternalFolders), c->external_folders_));
  }
  // The controller owns the images object that keeps this test, so a strong capture would form a
  // cycle. Once the controller is gone the answer is false.
  std::function<bool()> image_input = std::move(parts.ImageInputEnabled);
  if (!image_input) {
    image_input = [w = std::weak_ptr<Controller>(c)] {
      auto self = w.lock();
      return self && self->ImageInputEnabled();
    };
  }
  c->images_ =
      parts.Images ? std::move(parts.Images) : newPromptImages(c->refs_, std::move(image_input));
  c->session_cmds_ =
      parts.SessionCommands ? std::move(parts.SessionCommands) : c->lifecycleCommands();
  c->job_manager_ = c->jobs_->manager();
  c->lifecycle_clock_ = parts.LifecycleClock;
  c->disable_cold_resume_prune_ = parts.DisableColdResumePrune;
  if (parts.Management) {
    c->management_ = std::move(parts.Management);
  } else {
    auto management = std::make_shared<controllerManagement>(c);
    management->memoryCommand = [w = std::weak_ptr<Controller>(c)](std::string_view rest) {
      auto self = w.lock();
      return MemoryCommandText(self.get(), rest);
    };
    c->management_ = std::move(management);
  }

  // A failed reconciliation becomes a warning and construction goes on, because New returns no
  // error. Without a session folder the step is skipped.
  if (!c->session_dir_.empty()) {
    std::function<base::Error(std::string_view)> reconcile = std::move(parts.ReconcileCleanup);
    if (!reconcile) {
      reconcile = [](std::string_view folder) { return ReconcileCleanupPending(folder); };
    }
    if (base::Error err = reconcile(c->session_dir_)) {
      c->warnNotice("cleanup-pending reconciliation failed: " + err.Message());
    }
  }

  // The side files of the bound session.
  c->goals_->setStatePath(c->side_.GoalState);
  // The manager has to exist before the rebind, and both must come before the hooks below, since
  // the pre-edit hook uses checkpoints_ without a null check.
  c->checkpoints_ = std::make_unique<checkpointManager>(parts.CheckpointClock);
  c->checkpoints_->rebind(c->side_.CheckpointDir, c->workspace_root_);
  c->jobs_->bindSession(c->session_path_);

  // Installed last, when checkpoints_ and saver_ are in place. The executor is shared and may
  // outlive the controller; its hooks then find the weak pointer expired and do nothing.
  if (c->executor_) {
    std::weak_ptr<Controller> weak = c;
    c->executor_->SetPreEditHook([weak](const diff::Change& change) {
      if (auto self = weak.lock()) self->checkpoints_->snapshot(change);
    });
    c->executor_->SetMemoryQueue(std::make_shared<controllerMemoryQueue>(weak));
    c->executor_->SetStepBoundaryHook([weak] {
      if (auto self = weak.lock()) self->saver_->saveStep();
    });
  }
  return c;
}

SessionSideFiles Controller::SideFiles() {
  std::lock_guard lock(mu_);
  return side_;
}

// ---- Saves --------------------------------------------------------------------------------------

base::Error Controller::Snapshot() { return snapshots_->snapshot(false, false, false); }
// The three flags stand for activity, rewrite and shutdown. Snapshot sets none of them, and the
// three calls from here on set one each.
base::Error Controller::SnapshotActivity() { return snapshots_->snapshot(true, false, false); }
base::Error Controller::SnapshotRewrite() { return snapshots_->snapshot(false, true, false); }
base::Error Controller::SnapshotForShutdown() { return snapshots_->snapshot(false, false, true); }

// ---- Display ------------------------------------------------------------------------------------

void Controller::SetDisplayRecorder(std::function<void(std::string, std::string)> recorder) {
  std::lock_guard lock(mu_);
  display_recorder_ = std::move(recorder);
}

// Records nothing when the display is blank or equals the stored text. The recorder is copied
// under mu_ and run without it, so it may call back into the controller; a recorder replaced in
// between can still get this one call.
void Controller::recordDisplay(std::string stored, std::string display) {
  if (base::TrimUnicodeSpace(display).empty() || display == stored) return;
  std::function<void(std::string, std::string)> recorder;
  {
    std::lock_guard lock(mu_);
    recorder = display_recorder_;
  }
  if (recorder) recorder(std::move(stored), std::move(display));
}

// Pairs the display with the content the session holds for the first user message at or after
// start. The index is clamped to the list: -1 becomes 0, and 12 with 10 messages becomes 10, which
// finds nothing.
void Controller::recordDisplayForNewUser(int64_t start, std::string_view display) {
  if (base::TrimUnicodeSpace(display).empty() || !executor_) return;
  auto msgs = executor_->Session()->Snapshot();
  size_t i = static_cast<size_t>(std::clamp<int64_t>(start, 0, msgs.size()));
  for (; i < msgs.size(); i++) {
    if (msgs[i].Role == "user") {
      recordDisplay(msgs[i].Content, std::string(display));
      return;
    }
  }
}

// Looks for the message as recordDisplayForNewUser does. When its user text equals pre_edit, the
// text was sent again unchanged, and neither a mark nor a rewrite is made.
void Controller::markEditedForNewUser(int64_t start, std::string_view pre_edit) {
  if (base::TrimUnicodeSpace(pre_edit).empty() || !executor_) return;
  auto sess = executor_->Session();
  // The declared vector type makes a private copy that can be edited; the session sees the change
  // through Rewrite.
  std::vector<provider::Message> msgs = sess->Snapshot();
  size_t i = static_cast<size_t>(std::clamp<int64_t>(start, 0, msgs.size()));
  for (; i < msgs.size(); i++) {
    if (msgs[i].Role != "user") continue;
    if (usertext::UserMessageText(msgs[i]) == pre_edit) return;
    msgs[i].Edited = true;
    msgs[i].Original = std::string(pre_edit);
    sess->Rewrite(std::move(msgs));
    return;
  }
}

void Controller::SetOnSessionRecovered(
    std::function<base::Error(const SessionRecoveryInfo&)> callback) {
  std::lock_guard lock(mu_);
  on_session_recovered_ = std::move(callback);
}

std::string Controller::SessionPath() {
  std::lock_guard lock(mu_);
  return session_path_;
}

// ---- Composition --------------------------------------------------------------------------------

void Controller::queueHookContexts(const std::vector<std::string>& texts) {
  // Items are appended, so texts from several hooks that report before the next user turn keep
  // their order.
  auto items = HookContextItems(texts);
  if (items.empty()) return;
  std::lock_guard lock(mu_);
  hook_contexts_.insert(hook_contexts_.end(), items.begin(), items.end());
}

// Gathers what waits for the next turn and lets ComposeTurnInput put it together. The queues are
// emptied here, so a text that is composed and then thrown away takes its notes with it. input is
// the text to send, raw the user's own words, which serve the recall and the language guess.
std::string Controller::compose(std::string_view input, std::string_view raw, bool user_turn,
                                const goalContinuationSnapshot* goal) {
  bool plan_mode = false;
  std::vector<std::string> hook_items;
  std::string response_language;
  std::string reasoning_language;
  {
    // Hook contexts are taken in the same locked section as the settings, so an item queued at
    // that moment goes to this turn or to a later one, but not to both.
    std::lock_guard lock(mu_);
    plan_mode = plan_mode_;
    response_language = response_language_;
    reasoning_language = reasoning_language_;
    // Only user turns take the hook contexts; they wait for one otherwise.
    if (user_turn) hook_items = std::exchange(hook_contexts_, {});
  }
  // Unlike hook contexts, memory notes and finished jobs are taken by continuation turns as well.
  std::vector<std::string> notes = memory_->drainPending();
  std::string jobs_note = jobs_->drainFinishedNote();
  std::string hook_block = FormatHookContextBlock(hook_items);
  goalView view;
  // A continuation keeps the goal it was given, even if the goal machine has moved on since, and
  // that goal is treated as "running".
  if (goal) {
    view.goal = goal->goal;
    view.status = "running";
    view.researchMode = goal->researchMode;
    view.dedoZevuzereTaskID = goal->dedoZevuzereTaskID;
  } else {
    view = goals_->snapshot();
  }
  const std::string runtime_block =
      view.status == "running" ? dedoZevuzereRuntimeBlock(view.dedoZevuzereTaskID) : "";

  ComposeInput in;
  in.Input = input;
  in.Raw = raw;
  in.UserTurn = user_turn;
  in.ResponseLanguage = std::move(response_language);
  in.ReasoningLanguage = std::move(reasoning_language);
  in.PlanMode = plan_mode;
  in.MemoryNotes = notes;
  in.BackgroundJobsNote = jobs_note;
  in.HookContextBlock = hook_block;
  in.GoalText = view.goal;
  in.GoalStatus = view.status;
  in.ResearchMode = view.researchMode;
  in.RuntimeBlock = runtime_block;
  // Passed as a function so that the search runs only if the composition asks for it. With fresh
  // memory notes it is not called, and the skipped recall then goes to the memory manager together
  // with the reason.
  in.Recall = [this](std::string_view q) { return memory_->recall(q).Block(); };
  ComposeResult r = ComposeTurnInput(in);
  if (r.SuppressedRecall) memory_->recordRecall(std::move(*r.SuppressedRecall));
  return std::move(r.Text);
}

// Not a preview: this counts as a user turn and uses up the queued hook contexts, memory notes and
// job reports.
std::string Controller::Compose(std::string_view text) {
  return compose(text, text, true, nullptr);
}

// Adds language blocks only and leaves the queues alone, so waiting notes stay for the next
// composed turn.
std::string Controller::ComposeSynthetic(std::string_view text) {
  const auto [response_language, reasoning_language] = languages();
  return ComposeSyntheticText(text, response_language, reasoning_language);
}

std::optional<std::string> Controller::CustomCommand(std::string_view text) {
  // The shared pointer from commandList() lives until the end of the statement, which keeps the
  // list valid if the commands are reloaded during the rendering.
  return RenderCustomCommand(*commandList(), text);
}

memory::RecallResult Controller::LastMemoryRecall() { return memory_->lastRecallResult(); }

void Controller::QueueMemory(std::string note) { memory_->queue(std::move(note)); }

// ---- Checkpoints --------------------------------------------------------------------------------

void Controller::beginCheckpoint(const std::string& composed) {
  if (!executor_) return;
  // Has to be called before the run adds messages, because the count is the boundary: with 10
  // messages in the session it is 10, the index the turn's first message will take.
  checkpoints_->begin(composed, messageCount());
}

std::vector<checkpoint::Meta> Controller::Checkpoints() { return checkpoints_->list(); }

std::optional<checkpoint::FileState> Controller::CheckpointFileState(std::string_view path) {
  return checkpoints_->fileState(std::string(path));
}

bool Controller::CheckpointHasBoundary(int64_t turn) {
  return checkpoints_->boundary(turn).has_value();
}

std::map<int64_t, int64_t> Controller::CheckpointTurnsByMessageIndex() {
  return checkpoints_->turnsByMessageIndex();
}

// ---- Status
// ---------------------------------------------------------------------------------------

std::shared_ptr<const provider::Usage> Controller::LastUsage() {
  return executor_ ? executor_->LastUsage() : nullptr;
}

// The pair is (tokens used, context window). A last usage of 1200 prompt and 300 completion tokens
// gives 1500; before any usage is known the first number is 0.
std::pair<int64_t, int64_t> Controller::ContextSnapshot() {
  if (!executor_) return {0, 0};
  auto u = executor_->LastUsage();
  return {u ? u->PromptTokens + u->CompletionTokens : 0, executor_->ContextWindow()};
}

std::vector<evidence::TodoItem> Controller::Todos() {
  return executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

// ---- Turn helpers -------------------------------------------------------------------------------

int64_t Controller::messageCount() {
  return executor_ ? static_cast<int64_t>(executor_->Session()->Len()) : 0;
}

// Walks back from the end and skips assistant messages without visible text. It does not stop at a
// user message, so after a turn without an answer it returns the text of an earlier one.
std::string Controller::lastAssistantText() {
  if (!executor_) return {};
  auto msgs = executor_->Session()->Snapshot();
  for (auto it = msgs.get().rbegin(); it != msgs.get().rend(); ++it) {
    if (it->Role == "assistant" && !base::TrimUnicodeSpace(it->Content).empty()) {
      return it->Content;
    }
  }
  return {};
}

// Here the walk back ends at the newest user message, which limits the search to what came after
// it. If that message is the last one, the result is false.
bool Controller::toolWasCalledLastTurn() {
  if (!executor_) return false;
  auto msgs = executor_->Session()->Snapshot();
  for (auto it = msgs.get().rbegin(); it != msgs.get().rend(); ++it) {
    if (it->Role == "user") break;
    if (it->Role == "assistant" && !it->ToolCalls.empty()) return true;
  }
  return false;
}

void Controller::stopGoal(std::string_view status) {
  auto state = goals_->stop(status, Todos());
  if (state && executor_) goals_->writeState(*state);
}

// The session id is passed on at each call, since a path may be bound after construction, but the
// SessionStart hook runs once. started_once_ is set under the lock before the hook runs, so of two
// simultaneous callers one goes on. Its texts are queued, so they reach a turn only if this comes
// before compose.
void Controller::maybeSessionStart(const base::Context& ctx) {
  if (!hooks_) return;
  hooks_->SetSessionID(session::BranchID(SessionPath()));
  {
    std::lock_guard lock(mu_);
    if (started_once_) return;
    started_once_ = true;
  }
  queueHookContexts(hooks_->SessionStart(ctx));
}

std::optional<int64_t> Controller::nextHookTurn() {
  if (!hooks_ || !hooks_->Enabled()) return std::nullopt;
  std::lock_guard lock(mu_);
  // Counts up before returning, so the first turn is 1. Turns with hooks missing or disabled take
  // no number.
  return ++turn_;
}

// The marker lets a later resume find a turn that was cut off; start is the index where its
// messages begin. A failure is logged and the turn goes on.
void Controller::markInFlightTurn(int64_t start, bool preserve_user) {
  std::string path = SessionPath();
  if (path.empty()) return;
  if (auto err = session::MarkSessionInFlightTurn(path, start, preserve_user)) {
    base::log::Warn("controller: mark in-flight turn", {{"err", err}});
  }
}

void Controller::clearInFlightTurn() {
  std::string path = SessionPath();
  if (path.empty()) return;
  if (auto err = session::ClearSessionInFlightTurn(path)) {
    base::log::Warn("controller: clear in-flight turn", {{"err", err}});
  }
}

// Each With call returns a new context around the previous one, so the caller's ctx is unchanged.
// Images are looked up in input, while raw is stored separately as the user's own words. The image
// value is left out when there are none.
base::Context Controller::turnContext(const base::Context& ctx, std::string_view input,
                                      std::string raw) {
  std::string parent = session::BranchID(SessionPath());
  base::Context out = agent::WithParentSession(ctx, parent);
  out = jobs::WithSession(out, parent);
  auto images = images_->inputImages(input);
  if (!images.empty()) out = agent::WithUserImages(out, std::move(images));
  return agent::WithRawUserInput(out, std::move(raw));
}

namespace {

// Forwards the guardianReset calls to a guardian session. s_ is dereferenced without a check,
// because guardianSeam builds this class for a non-null session and returns noGuardian otherwise.
class guardianSessionSeam final : public guardianReset {
 public:
  explicit guardianSessionSeam(std::shared_ptr<guardian::Session> s) : s_(std::move(s)) {}
  void resetTurn() override { s_->ResetTurn(); }
  base::Error save(const std::string& path) override { return s_->Save(path); }
  void reset() override { s_->Reset(); }
  base::Error load(const std::string& path) override { return s_->Load(path); }
  std::optional<verdict> review(const base::Context& ctx, std::string_view tool,
                                std::string_view args,
                                const std::shared_ptr<session::Session>& main) override {
    guardian::ReviewDecision d = s_->Review(ctx, tool, args, main);
    // The verdict has one text field, which holds the rationale of an approval or the reason of a
    // refusal.
    return verdict{d.Allowed, d.Allowed ? d.Rationale : d.Reason};
  }

 private:
  const std::shared_ptr<guardian::Session> s_;
};

}  // namespace

std::shared_ptr<guardianReset> guardianSeam(std::shared_ptr<guardian::Session> session) {
  if (!session) return std::make_shared<noGuardian>();
  return std::make_shared<guardianSessionSeam>(std::move(session));
}

}  // namespace kestovan::control
