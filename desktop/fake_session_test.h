// A session for the desktop's tests: a control::SessionAPI double that keeps the state a tab reads
// and writes (conversation, session path, plan and approval modes, goal, session approvals) and
// runs scripted turns. Every call that changes something is written to a call log, so a test can
// check what reached the session and in which order. Operations of no interest to the desktop do
// nothing and answer the zero value.
//
//   auto s = std::make_shared<FakeSession>(sink);
//   s->SetSystemPrompt("you are helpful");
//   s->ScriptTurn({textEvent("hi")});      // the next turn emits these, then its turn_done
//   s->SubmitDisplay("hello", "hello");    // runs on a task of the session's own
//   s->WaitTurns(1);
//
// Thread-safe: the scripted state is under one lock, which is never held while the sink runs.
// The identity values (label, model, workspace root, session folder) are set before the session is
// shared and only read afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "control/binding.h"
#include "control/controller.h"
#include "control/external.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "provider/types.h"
#include "session/session.h"

namespace kestovan::desktop::testing {

class FakeSession final : public control::SessionAPI {
 public:
  FakeSession() = default;
  explicit FakeSession(std::shared_ptr<event::Sink> sink) : sink_(std::move(sink)) {}
  ~FakeSession() override { joinTurns(); }
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // ---- scripting ----

  // Where the turns' events go (null: nowhere).
  void SetSink(std::shared_ptr<event::Sink> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }
  void SetHistory(std::vector<provider::Message> msgs) {
    std::lock_guard lock(mu_);
    history_ = std::move(msgs);
  }
  // The checkpoint turn bound to each message position of the history.
  void SetCheckpointTurns(std::map<int64_t, int64_t> turns) {
    std::lock_guard lock(mu_);
    checkpointTurns_ = std::move(turns);
  }
  // The prompt the session was assembled with: the first system message of the history is
  // replaced, or one is put in front.
  void SetSystemPrompt(std::string prompt) {
    std::lock_guard lock(mu_);
    for (auto& m : history_) {
      if (m.Role == provider::RoleSystem) {
        m.Content = std::move(prompt);
        return;
      }
    }
    history_.insert(history_.begin(), provider::Message{.Role = std::string(provider::RoleSystem),
                                                        .Content = prompt});
  }
  void SetLabel(std::string v) { label_ = std::move(v); }
  void SetModelRef(std::string v) { modelRef_ = std::move(v); }
  void SetWorkspaceRoot(std::string v) { workspaceRoot_ = std::move(v); }
  void SetSessionDir(std::string v) { sessionDir_ = std::move(v); }
  // The MCP host Host() returns (none by default).
  void SetHost(std::shared_ptr<mcp::Host> host) {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }
  // "running", "blocked", "stopped" or "complete", whatever goal is set.
  void SetGoalStatus(std::string status) {
    std::lock_guard lock(mu_);
    goalStatus_ = std::move(status);
  }
  // A session that keeps this approval mode (or plan flag) whatever is asked of it.
  void PinToolApprovalMode(std::string mode) {
    std::lock_guard lock(mu_);
    pinnedMode_ = mode;
    approvalMode_ = std::move(mode);
  }
  void PinPlanMode(bool on) {
    std::lock_guard lock(mu_);
    pinnedPlan_ = on;
    plan_ = on;
  }
  // Waiting approval requests: the next mode change that leaves "ask" answers them and returns
  // their ids.
  void SetPendingApprovals(std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    pending_ = std::move(ids);
  }
  void SetSessionAuthorizationsForTest(control::SessionAuthorizations auth) {
    std::lock_guard lock(mu_);
    auth_ = std::move(auth);
  }
  // The next turn emits events in order; a submitted turn then emits its turn_done carrying
  // result, while RunTurn returns result.
  void ScriptTurn(std::vector<event::Event> events, base::Error result = {}) {
    std::lock_guard lock(mu_);
    scripts_.push_back({std::move(events), std::move(result)});
  }
  // Turns wait after their events until ReleaseTurn (one release per turn), Cancel or Close.
  void HoldTurns(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void ReleaseTurn() {
    std::lock_guard lock(mu_);
    releases_++;
    cv_.notify_all();
  }
  // A session busy outside any turn of the fake's own (a turn of another front end, a background
  // job): Running holds, RunTurn refuses with the shared refusal and submissions are dropped.
  void SetBusy(bool on) {
    std::lock_guard lock(mu_);
    busy_ = on;
  }
  // Submissions the session handles at once (a memory note, say): no turn starts.
  void HandleSubmissionsAtOnce(bool on) {
    std::lock_guard lock(mu_);
    atOnce_ = on;
  }
  void FailSavesWith(base::Error err) {
    std::lock_guard lock(mu_);
    saveErr_ = std::move(err);
  }
  // Runs (outside the session's lock) at the start of every Snapshot.
  void OnSnapshot(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onSnapshot_ = std::move(fn);
  }
  // Runs (outside the session's lock) at the start of every ForkSession.
  void OnFork(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onFork_ = std::move(fn);
  }
  // Runs (outside the session's lock) at the start of every SessionPath.
  void OnSessionPath(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onSessionPath_ = std::move(fn);
  }
  // The display recorder the session was given (null before SetDisplayRecorder).
  std::function<void(std::string, std::string)> DisplayRecorder() {
    std::lock_guard lock(mu_);
    return displayRecorder_;
  }
  // What the status and catalogue views read: each member is answered by the call of that name.
  struct viewScript {
    std::pair<int64_t, int64_t> contextSnapshot;  // (used, window)
    double compactRatio = 0;
    std::vector<jobs::View> jobs;
    std::vector<evidence::TodoItem> todos;
    base::Result<std::optional<billing::Balance>> balance;
    std::vector<skill::Skill> skills;
    std::vector<skill::Skill> slashSkills;
    std::vector<skill::Skill> disabledSkills;
    std::vector<skill::Skill> allSkills;
    std::vector<command::Command> commands;
    base::Error reloadCommandsErr;  // what ReloadCommands answers (each call is recorded)
    std::vector<std::string> configuredMCP;
    std::vector<std::string> disconnectedMCP;
    std::pair<std::optional<dedozevuzere::Summary>, bool> summary;
    std::pair<std::vector<dedozevuzere::Summary>, bool> summaries;
    std::pair<std::vector<dedozevuzere::Finding>, bool> findings;
    bool cancelJob = false;  // the answer of CancelJob
    // The last evidence recorded (criterion id, input); RecordDedoZevuzereEvidence answers
    // recordErr.
    std::optional<std::pair<std::string, control::DedoZevuzereEvidenceInput>> recorded;
    base::Error recordErr = base::NewError("dedozevuzere: no active task");
  };
  void ScriptViews(viewScript v) {
    std::lock_guard lock(mu_);
    views_ = std::move(v);
  }
  viewScript Views() {
    std::lock_guard lock(mu_);
    return views_;
  }
  // Runtime status beyond the fake's own turns: running background jobs, and a waiting approval
  // (which makes the session cancellable; Cancel answers it).
  void SetBackgroundJobs(int64_t n) {
    std::lock_guard lock(mu_);
    jobs_ = n;
  }
  void SetPendingPrompt(bool on) {
    std::lock_guard lock(mu_);
    pendingPrompt_ = on;
  }
  // A held turn that Cancel does not end (Close still does).
  void IgnoreCancel(bool on) {
    std::lock_guard lock(mu_);
    ignoreCancel_ = on;
  }
  // The next BeginDestroySession hands back this handle.
  void ScriptDestroyHandle(control::SessionDestroyHandle h) {
    std::lock_guard lock(mu_);
    destroyHandle_ = std::move(h);
  }
  // IsDestroyingSession answers true for this path (empty: for none).
  void SetDestroyingSession(std::string path) {
    std::lock_guard lock(mu_);
    destroyingPath_ = std::move(path);
  }
  // NewSession and ClearSession bind this path, as a controller binds its fresh session file.
  void SetFreshPathOnNew(std::string path) {
    std::lock_guard lock(mu_);
    freshPath_ = std::move(path);
  }
  // A prompt waiting for the user and the number of background jobs, at once.
  void SetWaitingWork(bool pendingPrompt, int64_t backgroundJobs) {
    std::lock_guard lock(mu_);
    pendingPrompt_ = pendingPrompt;
    jobs_ = backgroundJobs;
  }

  // The next ConnectMCPServer calls answer these in order (none: success); later ones succeed.
  void ScriptMCPConnects(std::vector<base::Error> results) {
    std::lock_guard lock(mu_);
    mcpConnects_.assign(results.begin(), results.end());
  }
  // What RegisterMCPServerOnDemand fails with (none: it registers one tool).
  void SetMCPRegisterError(base::Error err) {
    std::lock_guard lock(mu_);
    mcpRegisterError_ = std::move(err);
  }
  // Runs (without the session's lock) on each RegisterMCPServerOnDemand before it answers.
  void SetMCPRegisterHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    mcpRegisterHook_ = std::move(hook);
  }
  // The entries RegisterMCPServerOnDemand was given, in order.
  std::vector<config::PluginEntry> RegisteredMCP() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  // The entries ConnectMCPServer was given, in order (failed attempts included).
  std::vector<config::PluginEntry> ConnectedMCP() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // What DisconnectMCPServer answers.
  void SetMCPDisconnectResult(bool removed) {
    std::lock_guard lock(mu_);
    mcpDisconnect_ = removed;
  }

  // The checkpoint operations: the recorded checkpoints and the turns whose conversation
  // boundary is still there; the tool results by call id; the error of every rewind, summary and
  // fork; the session file a fork writes (none: ForkSession fails with "checkpoints
  // unavailable").
  void SetCheckpoints(std::vector<checkpoint::Meta> checkpoints, std::set<int64_t> boundaries) {
    std::lock_guard lock(mu_);
    checkpoints_ = std::move(checkpoints);
    boundaries_ = std::move(boundaries);
  }
  // The earliest saved state CheckpointFileState answers for a path (none for other paths).
  void SetCheckpointFileState(std::string path, checkpoint::FileState state) {
    std::lock_guard lock(mu_);
    fileStates_[std::move(path)] = std::move(state);
  }
  void SetToolResult(std::string callID, control::ToolResultData data) {
    std::lock_guard lock(mu_);
    toolResults_[std::move(callID)] = std::move(data);
  }
  void FailHistoryChangesWith(base::Error err) {
    std::lock_guard lock(mu_);
    historyChangeErr_ = std::move(err);
  }
  void SetForkPath(std::string path) {
    std::lock_guard lock(mu_);
    forkPath_ = std::move(path);
  }

  // ---- what happened ----

  // Every change in order, as "Resume <path>", "SetSessionPath <path>", "SetGoal <text>", ...
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The MCP calls received, in order.
  std::vector<std::string> MCPCalls() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.find("MCP") != std::string::npos) out.push_back(c);
    }
    return out;
  }

  // The texts of the admitted turns.
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  // The session the last Resume was given (null before any).
  std::shared_ptr<session::Session> Resumed() {
    std::lock_guard lock(mu_);
    return resumed_;
  }
  bool WaitRunning(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return running_; });
  }
  // Waits until n turns have ended.
  bool WaitTurns(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return turnsDone_ >= n; });
  }
  std::atomic<int> snapshots{0};
  std::atomic<int> shutdownSnapshots{0};
  std::atomic<int> closes{0};

  // ---- the saves ----
  base::Error Snapshot() override {
    snapshots++;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = onSnapshot_;
    }
    if (hook) hook();
    return saveResult();
  }
  base::Error SnapshotActivity() override { return saveResult(); }
  base::Error SnapshotForShutdown() override {
    shutdownSnapshots++;
    return saveResult();
  }

  // ---- turns ----
  void Send(std::string_view text) override { startTurn(text); }
  void SendWithRaw(std::string_view input, std::string_view) override { startTurn(input); }
  void Submit(std::string_view text) override { startTurn(text); }
  void SubmitDisplay(std::string_view, std::string_view text) override { startTurn(text); }
  void SubmitEditedDisplay(std::string_view, std::string_view text, std::string_view) override {
    startTurn(text);
  }
  void SubmitHTTP(std::string_view text) override { startTurn(text); }
  void SubmitInvocationDisplay(std::string_view, std::string_view text,
                               const std::vector<control::InvocationRequest>&) override {
    startTurn(text);
  }
  void SubmitUserTurn(std::string_view text, std::string_view) override { startTurn(text); }
  void SubmitDeliveryRecovery(std::string_view, std::string_view text) override { startTurn(text); }
  void RunShell(std::string_view command) override { startTurn("!" + std::string(command)); }
  // A synchronous turn: its events, no turn_done, the scripted result.
  base::Error RunTurn(const base::Context& ctx, std::string_view text) override {
    std::optional<script> s;
    {
      std::lock_guard lock(mu_);
      if (busyLocked()) return control::ErrTurnAlreadyRunning;
      s = admitLocked(text);
    }
    return runScript(ctx, std::move(*s), false);
  }
  base::Error Run(const base::Context&, std::string_view) override { return {}; }
  void Steer(std::string_view text) override { note("Steer " + std::string(text)); }
  bool TrySteer(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    calls_.push_back("TrySteer " + std::string(text));
    return true;
  }
  bool SteerConsumed() override { return true; }
  void Cancel() override {
    std::lock_guard lock(mu_);
    calls_.push_back("Cancel");
    pendingPrompt_ = false;
    if (running_ && !ignoreCancel_) cancelled_ = true;
    cv_.notify_all();
  }
  bool CancelRequested() override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool Running() override {
    std::lock_guard lock(mu_);
    return busyLocked();
  }
  bool PendingPrompt() override {
    std::lock_guard lock(mu_);
    return pendingPrompt_;
  }
  control::RuntimeStatus RuntimeStatus() override {
    std::lock_guard lock(mu_);
    return {.Running = busyLocked(),
            .PendingPrompt = pendingPrompt_,
            .BackgroundJobs = jobs_,
            .CancelRequested = cancelled_,
            .Cancellable = running_ || pendingPrompt_};
  }
  int64_t Turn() override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(inputs_.size());
  }

  // ---- conversation and binding ----
  provider::SharedMessages History() override {
    std::lock_guard lock(mu_);
    return provider::SharedMessages(history_);
  }
  std::string SessionPath() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = onSessionPath_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    return path_;
  }
  void SetSessionPath(std::string_view path) override { bind("SetSessionPath", path); }
  void SetFreshSessionPath(std::string_view path) override { bind("SetFreshSessionPath", path); }
  void Resume(std::shared_ptr<session::Session> loaded, std::string_view path) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Resume " + std::string(path));
    if (loaded) history_ = loaded->Snapshot().get();
    resumed_ = std::move(loaded);
    path_ = std::string(path);
  }
  control::SessionDestroyHandle BeginDestroySession(std::string_view path) override {
    note("BeginDestroySession " + std::string(path));
    {
      std::lock_guard lock(mu_);
      if (destroyHandle_) return *std::exchange(destroyHandle_, std::nullopt);
    }
    return {.Wait = [] { return jobs::TeardownResult{}; },
            .WaitAll = [] {},
            .Finish = [] {},
            .Async = false};
  }
  bool IsDestroyingSession(std::string_view path) override {
    std::lock_guard lock(mu_);
    return !destroyingPath_.empty() && destroyingPath_ == path;
  }
  // Counted; ends a held turn and waits for the session's turn tasks.
  void Close() override {
    closes++;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("Close");
      closed_ = true;
      if (running_) cancelled_ = true;
      cv_.notify_all();
    }
    joinTurns();
  }
  base::Error NewSession() override {
    std::lock_guard lock(mu_);
    calls_.push_back("NewSession");
    if (!freshPath_.empty()) path_ = freshPath_;
    history_.erase(
        std::remove_if(history_.begin(), history_.end(),
                       [](const provider::Message& m) { return m.Role != provider::RoleSystem; }),
        history_.end());
    return {};
  }
  base::Error ClearSession() override {
    {
      std::lock_guard lock(mu_);
      if (busyLocked()) return control::ErrTurnAlreadyRunning;
    }
    NewSession();
    return {};
  }
  base::Error Compact(const base::Context&, std::string_view) override {
    note("Compact");
    return {};
  }
  const std::string& Label() const override { return label_; }
  const std::string& ModelRef() const override { return modelRef_; }
  const std::string& WorkspaceRoot() const override { return workspaceRoot_; }
  const std::string& SessionDir() const override { return sessionDir_; }
  std::vector<jobs::View> Jobs() override { return Views().jobs; }
  std::shared_ptr<mcp::Host> Host() override {
    std::lock_guard lock(mu_);
    return host_;
  }

  // ---- modes ----
  void SetPlanMode(bool on) override {
    std::lock_guard lock(mu_);
    calls_.push_back(on ? "SetPlanMode true" : "SetPlanMode false");
    setPlanLocked(on);
  }
  bool PlanMode() override {
    std::lock_guard lock(mu_);
    return plan_;
  }
  std::vector<std::string> ApplyToolApprovalMode(std::string_view mode) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ApplyToolApprovalMode " + std::string(mode));
    return setApprovalLocked(mode);
  }
  void SetToolApprovalMode(std::string_view mode) override {
    std::lock_guard lock(mu_);
    calls_.push_back("SetToolApprovalMode " + std::string(mode));
    setApprovalLocked(mode);
  }
  std::string ToolApprovalMode() override {
    std::lock_guard lock(mu_);
    return approvalMode_;
  }
  void SetAutoApproveTools(bool on) override { SetToolApprovalMode(on ? "yolo" : "ask"); }
  bool AutoApproveTools() override {
    std::lock_guard lock(mu_);
    return approvalMode_ == "yolo";
  }
  void SetBypass(bool on) override {
    std::lock_guard lock(mu_);
    bypass_ = on;
  }
  bool Bypass() override {
    std::lock_guard lock(mu_);
    return bypass_;
  }
  std::vector<std::string> ApplyMode(bool plan, bool autoApprove) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string("ApplyMode") + (plan ? " plan" : "") +
                     (autoApprove ? " yolo" : ""));
    setPlanLocked(plan);
    return setApprovalLocked(autoApprove ? "yolo" : "ask");
  }
  void SetMode(bool plan, bool autoApprove) override { ApplyMode(plan, autoApprove); }
  void EnableInteractiveApproval() override { note("EnableInteractiveApproval"); }
  void ApplyHeadlessApprovalMode(std::string_view mode) override { SetToolApprovalMode(mode); }

  // ---- goals ----
  void SetGoal(std::string_view text) override {
    std::lock_guard lock(mu_);
    calls_.push_back("SetGoal " + std::string(text));
    goal_ = std::string(text);
    goalStatus_ = goal_.empty() ? "stopped" : "running";
  }
  void ClearGoal() override {
    std::lock_guard lock(mu_);
    calls_.push_back("ClearGoal");
    goal_.clear();
    goalStatus_ = "stopped";
  }
  void SetGoalWithResearchMode(std::string_view text, control::GoalResearchMode) override {
    SetGoal(text);
  }
  base::Error SetGoalDurable(std::string_view text, std::string_view) override {
    SetGoal(text);
    return {};
  }
  bool ResumeGoal() override {
    std::lock_guard lock(mu_);
    if (goal_.empty() || goalStatus_ == "complete") return false;
    calls_.push_back("ResumeGoal");
    goalStatus_ = "running";
    return true;
  }
  void GoalStrict(bool) override {}
  std::string Goal() override {
    std::lock_guard lock(mu_);
    return goal_;
  }
  std::string GoalStatus() override {
    std::lock_guard lock(mu_);
    return goalStatus_;
  }

  // ---- approvals ----
  void Approve(std::string_view id, bool allow, bool, bool) override {
    note("Approve " + std::string(id) + (allow ? " allow" : " deny"));
  }
  void ReplayPendingPrompts() override { note("ReplayPendingPrompts"); }
  control::SessionAuthorizations SessionAuthorizations() override {
    std::lock_guard lock(mu_);
    return auth_;
  }
  void RestoreSessionAuthorizations(const control::SessionAuthorizations& auth) override {
    std::lock_guard lock(mu_);
    calls_.push_back("RestoreSessionAuthorizations");
    auth_ = auth;
  }
  base::Result<bool> RequestWorkspaceTrust(const base::Context&,
                                           const std::vector<std::string>&) override {
    return false;
  }

  // ---- research views and job control ----
  std::pair<std::optional<dedozevuzere::Summary>, bool> DedoZevuzereSummary() override {
    return Views().summary;
  }
  std::pair<std::vector<dedozevuzere::Summary>, bool> DedoZevuzereList() override {
    return Views().summaries;
  }
  std::pair<std::vector<dedozevuzere::Finding>, bool> DedoZevuzereFindings(int limit) override {
    note("DedoZevuzereFindings " + std::to_string(limit));
    return Views().findings;
  }
  base::Error RecordDedoZevuzereEvidence(std::string_view criterion,
                                         const control::DedoZevuzereEvidenceInput& in) override {
    std::lock_guard lock(mu_);
    views_.recorded = {std::string(criterion), in};
    return views_.recordErr;
  }
  bool CancelJob(std::string_view id) override {
    note("CancelJob " + std::string(id));
    return Views().cancelJob;
  }
  void CloseAfterDestroy() override {
    note("CloseAfterDestroy");
    Close();
  }

  // ---- everything else: nothing ----
  void SetDisplayRecorder(std::function<void(std::string, std::string)> recorder) override {
    std::lock_guard lock(mu_);
    displayRecorder_ = std::move(recorder);
  }
  std::string Compose(std::string_view) override { return {}; }
  std::string ComposeSynthetic(std::string_view) override { return {}; }
  std::optional<std::string> CustomCommand(std::string_view) override { return {}; }
  std::vector<checkpoint::Meta> Checkpoints() override {
    std::lock_guard lock(mu_);
    return checkpoints_;
  }
  std::optional<checkpoint::FileState> CheckpointFileState(std::string_view path) override {
    std::lock_guard lock(mu_);
    auto it = fileStates_.find(std::string(path));
    if (it == fileStates_.end()) return std::nullopt;
    return it->second;
  }
  bool CheckpointHasBoundary(int64_t turn) override {
    std::lock_guard lock(mu_);
    return boundaries_.contains(turn);
  }
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() override {
    std::lock_guard lock(mu_);
    return checkpointTurns_;
  }
  std::shared_ptr<const provider::Usage> LastUsage() override { return {}; }
  std::pair<int64_t, int64_t> ContextSnapshot() override { return Views().contextSnapshot; }
  std::vector<evidence::TodoItem> Todos() override { return Views().todos; }
  bool HasRefs(std::string_view) override { return {}; }
  control::refsResolution ResolveRefs(const base::Context&, std::string_view) override {
    return {};
  }
  control::refsResolution ResolveScopedRefs(const base::Context&, std::string_view) override {
    return {};
  }
  // Recorded; answers the token and display path the controller's registry gives a folder that
  // needs no resolving.
  base::Result<control::ExternalFolderRegistration> RegisterExternalFolderRef(
      std::string_view folder) override {
    std::lock_guard lock(mu_);
    calls_.push_back("RegisterExternalFolderRef " + std::string(folder));
    return control::ExternalFolderRegistration{control::externalFolderRefToken(folder),
                                               std::string(folder)};
  }
  double CompactRatio() override { return Views().compactRatio; }
  std::pair<int64_t, int64_t> SessionCache() override { return {}; }
  std::optional<control::ToolResultData> ToolResult(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = toolResults_.find(std::string(id));
    if (it == toolResults_.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::optional<billing::Balance>> Balance(const base::Context&) override {
    return Views().balance;
  }
  std::shared_ptr<hook::Runner> HookRunner() override { return {}; }
  std::vector<command::Command> Commands() override { return Views().commands; }
  base::Error ReloadCommands(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ReloadCommands");
    return views_.reloadCommandsErr;
  }
  std::vector<skill::Skill> Skills() override { return Views().skills; }
  std::vector<skill::Skill> SlashSkills() override { return Views().slashSkills; }
  std::vector<skill::Skill> AllSkills() override { return Views().allSkills; }
  std::vector<skill::Skill> DisabledSkills() override { return Views().disabledSkills; }
  bool SkillEnabled(std::string_view) override { return {}; }
  base::Error SetSkillEnabled(std::string_view, bool) override { return {}; }
  base::Result<std::string> CreateSkill(std::string_view, const skill::Scope&,
                                        std::string_view) override {
    return {};
  }
  base::Error UpdateSkill(std::string_view, const skill::Scope&, std::string_view) override {
    return {};
  }
  base::Error DeleteSkill(std::string_view, const skill::Scope&) override { return {}; }
  base::Result<int> AddMCPServer(config::PluginEntry) override { return {}; }
  base::Result<int> ConnectMCPServer(const config::PluginEntry& entry) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ConnectMCPServer " + entry.name);
    connected_.push_back(entry);
    if (mcpConnects_.empty()) return 1;
    base::Error err = std::move(mcpConnects_.front());
    mcpConnects_.pop_front();
    if (err) return base::Fail(err);
    return 1;
  }
  base::Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("RegisterMCPServerOnDemand " + entry.name);
      registered_.push_back(entry);
      hook = mcpRegisterHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (mcpRegisterError_) return base::Fail(mcpRegisterError_);
    return 1;
  }
  base::Result<int> ConnectConfiguredMCPServer(std::string_view) override { return {}; }
  base::Result<control::MCPImportCounts> ImportMCPEntries(
      const std::vector<config::PluginEntry>&) override {
    return {};
  }
  std::vector<std::string> ConfiguredMCPNames() override { return Views().configuredMCP; }
  std::vector<std::string> DisconnectedMCPNames() override { return Views().disconnectedMCP; }
  bool DisconnectMCPServer(std::string_view name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DisconnectMCPServer " + std::string(name));
    return mcpDisconnect_;
  }
  bool UnregisterMCPServerTools(std::string_view name) override {
    note("UnregisterMCPServerTools " + std::string(name));
    return true;
  }
  base::Result<bool> RemoveMCPServer(std::string_view) override { return {}; }
  // Logged as "Rewind <turn> <code|conversation|both>".
  base::Error Rewind(int64_t turn, control::RewindScope scope) override {
    static constexpr const char* kScopes[] = {"code", "conversation", "both"};
    return historyChange(fmt::format("Rewind {} {}", turn, kScopes[static_cast<int>(scope)]));
  }
  base::Error SummarizeFrom(const base::Context&, int64_t turn) override {
    return historyChange(fmt::format("SummarizeFrom {}", turn));
  }
  base::Error SummarizeUpTo(const base::Context&, int64_t turn) override {
    return historyChange(fmt::format("SummarizeUpTo {}", turn));
  }
  base::Result<std::string> Fork(int64_t) override { return {}; }
  base::Result<std::string> ForkNamed(int64_t, std::string_view) override { return {}; }
  // Logged as "ForkSession <turn> <name>"; the controller stays on its own session.
  base::Result<std::string> ForkSession(int64_t turn, std::string_view name) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = onFork_;
    }
    if (hook) hook();
    if (base::Error err = historyChange(fmt::format("ForkSession {} {}", turn, name))) {
      return base::Fail(err);
    }
    std::lock_guard lock(mu_);
    if (forkPath_.empty()) return base::Fail(base::NewError("checkpoints unavailable"));
    return forkPath_;
  }
  base::Result<std::string> Branch(std::string_view) override { return {}; }
  base::Result<std::vector<session::BranchInfo>> Branches() override { return {}; }
  base::Result<session::BranchInfo> SwitchBranch(std::string_view) override { return {}; }
  std::string BranchTreeText() override { return {}; }
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) override {
    std::string line = "AnswerQuestion " + std::string(id);
    for (const auto& a : answers) {
      line += " " + a.QuestionID + "=";
      for (size_t i = 0; i < a.Selected.size(); i++) line += (i ? "," : "") + a.Selected[i];
    }
    note(std::move(line));
  }
  base::Error ForgetMemory(std::string_view) override { return {}; }
  memory::RecallResult LastMemoryRecall() override { return {}; }
  std::shared_ptr<const memory::Set> Memory() override { return {}; }
  std::vector<memory::Memory> MemoryRevisions(std::string_view) override { return {}; }
  void QueueMemory(std::string) override {}
  base::Result<std::string> QuickAdd(std::string_view, std::string_view) override { return {}; }
  base::Result<memory::Memory> RestoreArchivedMemory(std::string_view) override { return {}; }
  base::Result<memory::Memory> RestoreMemory(std::string_view, int64_t) override { return {}; }
  base::Result<std::string> SaveDoc(std::string_view, std::string_view) override { return {}; }
  base::Result<std::string> SaveMemory(const memory::Memory&) override { return {}; }
  void SetResponseLanguage(std::string_view l) override {
    note("SetResponseLanguage " + std::string(l));
  }
  void SetReasoningLanguage(std::string_view l) override {
    note("SetReasoningLanguage " + std::string(l));
  }
  base::Error ResolveRecovery(std::string_view id, std::string_view action,
                              std::string_view note_) override {
    note("ResolveRecovery " + std::string(id) + " " + std::string(action) + " " +
         std::string(note_));
    return {};
  }
  recovery::Metrics RecoveryMetrics() override {
    std::lock_guard lock(mu_);
    return recoveryMetrics_;
  }
  // Handed out (and reset) by the next drain.
  void SetRecoveryMetrics(const recovery::Metrics& m) {
    std::lock_guard lock(mu_);
    recoveryMetrics_ = m;
  }
  recovery::Metrics DrainRecoveryMetrics() override {
    std::lock_guard lock(mu_);
    return std::exchange(recoveryMetrics_, recovery::Metrics{});
  }
  base::Result<std::optional<std::string>> MCPPrompt(const base::Context&,
                                                     std::string_view) override {
    return {};
  }
  std::optional<std::string> RunSkill(std::string_view) override { return {}; }

 private:
  struct script {
    std::vector<event::Event> events;
    base::Error result;
  };

  bool busyLocked() const { return busy_ || running_ || closed_; }

  // Marks a turn running and takes its script (an empty one when none is left).
  script admitLocked(std::string_view text) {
    running_ = true;
    cancelled_ = false;
    inputs_.emplace_back(text);
    script s;
    if (!scripts_.empty()) {
      s = std::move(scripts_.front());
      scripts_.pop_front();
    }
    cv_.notify_all();
    return s;
  }

  void startTurn(std::string_view text) {
    std::lock_guard lock(mu_);
    if (busyLocked()) return;  // refused silently, as the controller does
    if (atOnce_) {
      calls_.push_back("HandledAtOnce " + std::string(text));
      return;
    }
    tasks_.emplace_back([this, s = admitLocked(text)]() mutable {
      (void)runScript(base::Background(), std::move(s), true);
    });
  }

  // The turn's events, the hold, then (for a submitted turn) its turn_done.
  base::Error runScript(const base::Context& ctx, script s, bool turnDone) {
    std::shared_ptr<event::Sink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (sink) {
      for (auto& e : s.events) sink->Emit(std::move(e));
    }
    bool cancelled = false;
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        const int want = ++holds_;
        while (releases_ < want && !cancelled_ && !ctx.Done()) {
          cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
      }
      cancelled = cancelled_ || ctx.Done();
    }
    base::Error result = cancelled ? base::Canceled : s.result;
    if (turnDone && sink) {
      event::Event done;
      done.Kind = event::Kind::TurnDone;
      done.Err = result;
      done.Cancelled = cancelled;
      sink->Emit(std::move(done));
    }
    std::lock_guard lock(mu_);
    running_ = false;
    cancelled_ = false;
    turnsDone_++;
    cv_.notify_all();
    return result;
  }

  void joinTurns() {
    std::list<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
  }

  void note(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }

  base::Error historyChange(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
    return historyChangeErr_;
  }

  void bind(std::string_view op, std::string_view path) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(op) + " " + std::string(path));
    path_ = std::string(path);
  }

  void setPlanLocked(bool on) { plan_ = pinnedPlan_.value_or(on); }

  // The controller's vocabulary: "ask", "auto", "dontAsk", "yolo"; any other word is "ask".
  std::vector<std::string> setApprovalLocked(std::string_view mode) {
    std::string m(mode);
    if (m != "auto" && m != "dontAsk" && m != "yolo") m = "ask";
    approvalMode_ = pinnedMode_.value_or(m);
    if (approvalMode_ == "ask") return {};
    return std::exchange(pending_, {});
  }

  base::Error saveResult() {
    std::lock_guard lock(mu_);
    return saveErr_;
  }

  std::mutex mu_;
  recovery::Metrics recoveryMetrics_;  // mu_
  std::condition_variable cv_;
  std::function<void()> onSnapshot_;
  std::function<void()> onSessionPath_;
  std::function<void()> onFork_;
  std::function<void(std::string, std::string)> displayRecorder_;
  viewScript views_;
  std::shared_ptr<event::Sink> sink_;
  std::shared_ptr<mcp::Host> host_;
  base::Error saveErr_;
  std::vector<std::string> calls_;
  std::vector<provider::Message> history_;
  std::map<int64_t, int64_t> checkpointTurns_;
  std::vector<checkpoint::Meta> checkpoints_;
  std::set<int64_t> boundaries_;
  std::map<std::string, checkpoint::FileState> fileStates_;
  std::map<std::string, control::ToolResultData> toolResults_;
  base::Error historyChangeErr_;
  std::string forkPath_;
  std::shared_ptr<session::Session> resumed_;
  std::string path_;
  bool plan_ = false;
  std::optional<bool> pinnedPlan_;
  std::string approvalMode_ = "ask";
  std::optional<std::string> pinnedMode_;
  bool bypass_ = false;
  std::vector<std::string> pending_;
  std::string goal_;
  std::string goalStatus_ = "stopped";
  control::SessionAuthorizations auth_;
  // Turns.
  std::deque<script> scripts_;
  std::vector<std::string> inputs_;
  bool busy_ = false;
  bool atOnce_ = false;
  bool running_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
  bool hold_ = false;
  int holds_ = 0;
  int releases_ = 0;
  int turnsDone_ = 0;
  std::list<std::jthread> tasks_;
  // Scripted status and teardown.
  int64_t jobs_ = 0;
  bool pendingPrompt_ = false;
  bool ignoreCancel_ = false;
  std::optional<control::SessionDestroyHandle> destroyHandle_;
  std::string destroyingPath_;  // mu_
  // MCP.
  std::deque<base::Error> mcpConnects_;
  bool mcpDisconnect_ = false;
  base::Error mcpRegisterError_;
  std::function<void()> mcpRegisterHook_;
  std::vector<config::PluginEntry> registered_;
  std::vector<config::PluginEntry> connected_;
  std::string freshPath_;
  // Identity, set before the session is shared.
  std::string label_;
  std::string modelRef_;
  std::string workspaceRoot_;
  std::string sessionDir_;
};

// Jobs that outlive their grace and end when the test says so; shared with the task of the
// postponed move, which may outlive a test body that fails early.
struct heldJobs {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::atomic<int> finished{0};

  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  static control::SessionDestroyHandle handle(const std::shared_ptr<heldJobs>& jobs) {
    return {.Wait = [] { return jobs::TeardownResult{.TimedOut = {jobs::TeardownJob{}}}; },
            .WaitAll = {},
            .WaitAllUntil =
                [jobs](const base::Context&) {
                  std::unique_lock lock(jobs->mu);
                  jobs->cv.wait(lock, [&] { return jobs->ended; });
                  return true;
                },
            .Finish = [jobs] { ++jobs->finished; },
            .Async = true};
  }
};

// Jobs that outlive their grace (what wait answers) and are waited for only until the context
// ends; the unbounded waits and the finish are counted.
struct contextBoundJobs {
  std::atomic<int> unboundedWaits{0};
  std::atomic<int> finished{0};

  static control::SessionDestroyHandle handle(const std::shared_ptr<contextBoundJobs>& work,
                                              std::function<jobs::TeardownResult()> wait) {
    return {.Wait = std::move(wait),
            .WaitAll = [work] { ++work->unboundedWaits; },
            .WaitAllUntil =
                [](const base::Context& ctx) {
                  ctx.Wait();
                  return false;
                },
            .Finish = [work] { ++work->finished; },
            .Async = true};
  }
};

}  // namespace kestovan::desktop::testing
