// A session for the App's tests: every operation does nothing and answers the zero value, except
// the saves, which count their calls and answer the error a test gives them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/controller.h"

namespace kestovan::desktop::testing {

class FakeSession final : public control::SessionAPI {
 public:
  // ---- the saves ----
  base::Error Snapshot() override {
    snapshots++;
    return result();
  }
  base::Error SnapshotActivity() override { return result(); }
  base::Error SnapshotForShutdown() override {
    shutdownSnapshots++;
    return result();
  }
  void FailSavesWith(base::Error err) {
    std::lock_guard lock(mu_);
    saveErr_ = std::move(err);
  }
  std::atomic<int> snapshots{0};
  std::atomic<int> shutdownSnapshots{0};

  // ---- everything else: nothing ----
  void Send(std::string_view) override {}
  void SendWithRaw(std::string_view, std::string_view) override {}
  base::Error RunTurn(const base::Context&, std::string_view) override { return {}; }
  base::Error Run(const base::Context&, std::string_view) override { return {}; }
  void Steer(std::string_view) override {}
  void Cancel() override {}
  bool CancelRequested() override { return {}; }
  bool Running() override { return {}; }
  bool PendingPrompt() override { return {}; }
  control::RuntimeStatus RuntimeStatus() override { return {}; }
  int64_t Turn() override { return {}; }
  void SetDisplayRecorder(std::function<void(std::string, std::string)>) override {}
  std::string Compose(std::string_view) override { return {}; }
  std::string ComposeSynthetic(std::string_view) override { return {}; }
  std::optional<std::string> CustomCommand(std::string_view) override { return {}; }
  std::vector<checkpoint::Meta> Checkpoints() override { return {}; }
  std::optional<checkpoint::FileState> CheckpointFileState(std::string_view) override { return {}; }
  bool CheckpointHasBoundary(int64_t) override { return {}; }
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() override { return {}; }
  std::shared_ptr<const provider::Usage> LastUsage() override { return {}; }
  std::pair<int64_t, int64_t> ContextSnapshot() override { return {}; }
  std::vector<evidence::TodoItem> Todos() override { return {}; }
  void Submit(std::string_view) override {}
  void SubmitDisplay(std::string_view, std::string_view) override {}
  void SubmitEditedDisplay(std::string_view, std::string_view, std::string_view) override {}
  void SubmitHTTP(std::string_view) override {}
  void SubmitInvocationDisplay(std::string_view, std::string_view,
                               const std::vector<control::InvocationRequest>&) override {}
  void SubmitUserTurn(std::string_view, std::string_view) override {}
  void SubmitDeliveryRecovery(std::string_view, std::string_view) override {}
  void RunShell(std::string_view) override {}
  bool HasRefs(std::string_view) override { return {}; }
  control::refsResolution ResolveRefs(const base::Context&, std::string_view) override {
    return {};
  }
  control::refsResolution ResolveScopedRefs(const base::Context&, std::string_view) override {
    return {};
  }
  base::Result<control::ExternalFolderRegistration> RegisterExternalFolderRef(
      std::string_view) override {
    return {};
  }
  provider::SharedMessages History() override { return {}; }
  double CompactRatio() override { return {}; }
  std::pair<int64_t, int64_t> SessionCache() override { return {}; }
  std::optional<control::ToolResultData> ToolResult(std::string_view) override { return {}; }
  base::Result<std::optional<billing::Balance>> Balance(const base::Context&) override {
    return {};
  }
  std::shared_ptr<hook::Runner> HookRunner() override { return {}; }
  std::vector<command::Command> Commands() override { return {}; }
  base::Error ReloadCommands(const base::Context&) override { return {}; }
  std::vector<skill::Skill> Skills() override { return {}; }
  std::vector<skill::Skill> SlashSkills() override { return {}; }
  std::vector<skill::Skill> AllSkills() override { return {}; }
  std::vector<skill::Skill> DisabledSkills() override { return {}; }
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
  base::Result<int> ConnectMCPServer(const config::PluginEntry&) override { return {}; }
  base::Result<int> RegisterMCPServerOnDemand(const config::PluginEntry&) override { return {}; }
  base::Result<int> ConnectConfiguredMCPServer(std::string_view) override { return {}; }
  base::Result<control::MCPImportCounts> ImportMCPEntries(
      const std::vector<config::PluginEntry>&) override {
    return {};
  }
  std::vector<std::string> ConfiguredMCPNames() override { return {}; }
  std::vector<std::string> DisconnectedMCPNames() override { return {}; }
  bool DisconnectMCPServer(std::string_view) override { return {}; }
  bool UnregisterMCPServerTools(std::string_view) override { return {}; }
  base::Result<bool> RemoveMCPServer(std::string_view) override { return {}; }
  base::Error Rewind(int64_t, control::RewindScope) override { return {}; }
  base::Error SummarizeFrom(const base::Context&, int64_t) override { return {}; }
  base::Error SummarizeUpTo(const base::Context&, int64_t) override { return {}; }
  base::Result<std::string> Fork(int64_t) override { return {}; }
  base::Result<std::string> ForkNamed(int64_t, std::string_view) override { return {}; }
  base::Result<std::string> ForkSession(int64_t, std::string_view) override { return {}; }
  base::Result<std::string> Branch(std::string_view) override { return {}; }
  base::Result<std::vector<session::BranchInfo>> Branches() override { return {}; }
  base::Result<session::BranchInfo> SwitchBranch(std::string_view) override { return {}; }
  std::string BranchTreeText() override { return {}; }
  void Approve(std::string_view, bool, bool, bool) override {}
  void ReplayPendingPrompts() override {}
  control::SessionAuthorizations SessionAuthorizations() override { return {}; }
  void RestoreSessionAuthorizations(const control::SessionAuthorizations&) override {}
  base::Result<bool> RequestWorkspaceTrust(const base::Context&,
                                           const std::vector<std::string>&) override {
    return {};
  }
  bool TrySteer(std::string_view) override { return {}; }
  bool SteerConsumed() override { return {}; }
  void AnswerQuestion(std::string_view, std::vector<event::AskAnswer>) override {}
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
  std::vector<std::string> ApplyToolApprovalMode(std::string_view) override { return {}; }
  void SetToolApprovalMode(std::string_view) override {}
  std::string ToolApprovalMode() override { return {}; }
  void SetAutoApproveTools(bool) override {}
  void SetBypass(bool) override {}
  bool AutoApproveTools() override { return {}; }
  bool Bypass() override { return {}; }
  std::vector<std::string> ApplyMode(bool, bool) override { return {}; }
  void SetMode(bool, bool) override {}
  void EnableInteractiveApproval() override {}
  void ApplyHeadlessApprovalMode(std::string_view) override {}
  void SetPlanMode(bool) override {}
  bool PlanMode() override { return {}; }
  void SetResponseLanguage(std::string_view) override {}
  void SetReasoningLanguage(std::string_view) override {}
  void SetGoal(std::string_view) override {}
  void ClearGoal() override {}
  void SetGoalWithResearchMode(std::string_view, control::GoalResearchMode) override {}
  base::Error SetGoalDurable(std::string_view, std::string_view) override { return {}; }
  bool ResumeGoal() override { return {}; }
  void GoalStrict(bool) override {}
  std::string Goal() override { return {}; }
  std::string GoalStatus() override { return {}; }
  base::Error ResolveRecovery(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  recovery::Metrics RecoveryMetrics() override { return {}; }
  recovery::Metrics DrainRecoveryMetrics() override { return {}; }
  const std::string& Label() const override { return empty_; }
  const std::string& ModelRef() const override { return empty_; }
  const std::string& WorkspaceRoot() const override { return empty_; }
  std::string SessionPath() override { return {}; }
  const std::string& SessionDir() const override { return empty_; }
  std::vector<jobs::View> Jobs() override { return {}; }
  std::shared_ptr<mcp::Host> Host() override { return {}; }
  base::Error Compact(const base::Context&, std::string_view) override { return {}; }
  base::Error NewSession() override { return {}; }
  base::Error ClearSession() override { return {}; }
  void Resume(std::shared_ptr<session::Session>, std::string_view) override {}
  base::Result<std::optional<std::string>> MCPPrompt(const base::Context&,
                                                     std::string_view) override {
    return {};
  }
  std::optional<std::string> RunSkill(std::string_view) override { return {}; }

 private:
  base::Error result() {
    std::lock_guard lock(mu_);
    return saveErr_;
  }

  std::mutex mu_;
  base::Error saveErr_;
  std::string empty_;
};

}  // namespace kestovan::desktop::testing
