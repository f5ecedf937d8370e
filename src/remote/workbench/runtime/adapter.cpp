// The agent controller as a runtime session controller: one class offering every ability, each
// call passed through unchanged but for a rewind that failed after it had changed something,
// which is reported as a RewindPartialError.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/controller.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/operations.h"

namespace kestovan::remote::workbench::runtime {

namespace {

// The agent controller's rewind stops at its first failure and says which step failed: a code
// restore that failed ("rewind code: ...") puts back every file it can before it reports, and the
// conversation step of a "both" rewind ("conversation rewind unavailable ...") fails after the
// files were restored. Either way the workspace may have changed; the conversation has not.
base::Error agentRewindError(base::Error err, RewindScope scope) {
  if (!err || base::As<RewindPartialError>(err)) return err;
  const std::string msg = err.Message();
  const bool code = scope == RewindScope::kCode || scope == RewindScope::kBoth;
  if ((code && msg.starts_with("rewind code: ")) ||
      (scope == RewindScope::kBoth && msg.starts_with("conversation rewind unavailable"))) {
    return base::MakeError<RewindPartialError>(std::move(err), true, false);
  }
  return err;
}

class adaptedController final : public SessionController, public EveryAbility {
 public:
  explicit adaptedController(std::shared_ptr<control::Controller> c) : c_(std::move(c)) {}
  const std::shared_ptr<control::Controller>& inner() const { return c_; }

  // ---- required
  void AdoptHistory(std::vector<provider::Message> messages, std::string_view path) override {
    c_->AdoptHistory(std::move(messages), path);
  }
  void Cancel() override { c_->Cancel(); }
  void Close() override { c_->Close(); }
  void EnsureSessionPath() override { c_->EnsureSessionPath(); }
  provider::SharedMessages History() override { return c_->History(); }
  std::string Label() override { return c_->Label(); }
  std::string ModelRef() override { return c_->ModelRef(); }
  bool Running() override { return c_->Running(); }
  control::RuntimeStatus RuntimeStatus() override { return c_->RuntimeStatus(); }
  std::string SessionPath() override { return c_->SessionPath(); }
  void SetSessionPath(std::string_view path) override { c_->SetSessionPath(path); }
  void Submit(std::string_view text) override { c_->Submit(text); }
  int64_t Turn() override { return c_->Turn(); }

  // ---- session operations
  base::Error Rewind(int64_t turn, RewindScope scope) override {
    return agentRewindError(c_->Rewind(turn, scope), scope);
  }
  base::Result<std::string> ForkSession(int64_t turn, std::string_view name) override {
    return c_->ForkSession(turn, name);
  }
  base::Error SummarizeFrom(const base::Context& ctx, int64_t turn) override {
    return c_->SummarizeFrom(ctx, turn);
  }
  base::Error SummarizeUpTo(const base::Context& ctx, int64_t turn) override {
    return c_->SummarizeUpTo(ctx, turn);
  }

  // ---- goals
  std::string Goal() override { return c_->Goal(); }
  std::string GoalStatus() override { return c_->GoalStatus(); }
  bool ResumeGoal() override { return c_->ResumeGoal(); }
  void SetGoal(std::string_view text) override { c_->SetGoal(text); }
  base::Error SetGoalDurable(std::string_view text, std::string_view create_token) override {
    return c_->SetGoalDurable(text, create_token);
  }

  // ---- projections
  std::vector<command::Command> Commands() override { return c_->Commands(); }
  std::vector<std::string> ConfiguredMCPNames() override { return c_->ConfiguredMCPNames(); }
  std::vector<std::string> DisconnectedMCPNames() override { return c_->DisconnectedMCPNames(); }
  std::vector<skill::Skill> DisabledSkills() override { return c_->DisabledSkills(); }
  std::vector<skill::Skill> Skills() override { return c_->Skills(); }
  std::vector<skill::Skill> SlashSkills() override { return c_->SlashSkills(); }
  std::shared_ptr<mcp::Host> Host() override { return c_->Host(); }
  std::shared_ptr<const memory::Set> Memory() override { return c_->Memory(); }
  std::vector<checkpoint::Meta> Checkpoints() override { return c_->Checkpoints(); }
  bool CheckpointHasBoundary(int64_t turn) override { return c_->CheckpointHasBoundary(turn); }
  std::optional<checkpoint::FileState> CheckpointFileState(std::string_view path) override {
    return c_->CheckpointFileState(path);
  }
  std::vector<evidence::TodoItem> Todos() override { return c_->Todos(); }

  // ---- turn and session operations
  bool TrySteer(std::string_view text) override { return c_->TrySteer(text); }
  void Approve(std::string_view id, bool allow, bool session, bool persist) override {
    c_->Approve(id, allow, session, persist);
  }
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) override {
    c_->AnswerQuestion(id, std::move(answers));
  }
  void ReplayPendingPrompts() override { c_->ReplayPendingPrompts(); }
  void RunShell(std::string_view command) override { c_->RunShell(command); }
  base::Error NewSession() override { return c_->NewSession(); }
  base::Error ClearSession() override { return c_->ClearSession(); }
  base::Error Compact(const base::Context& ctx, std::string_view instructions) override {
    return c_->Compact(ctx, instructions);
  }
  void SetPlanMode(bool on) override { c_->SetPlanMode(on); }
  void SetToolApprovalMode(std::string_view mode) override { c_->SetToolApprovalMode(mode); }
  std::pair<int64_t, int64_t> ContextSnapshot() override { return c_->ContextSnapshot(); }
  std::shared_ptr<const provider::Usage> LastUsage() override { return c_->LastUsage(); }
  std::pair<int64_t, int64_t> SessionCache() override { return c_->SessionCache(); }
  base::Result<std::optional<billing::Balance>> Balance(const base::Context& ctx) override {
    return c_->Balance(ctx);
  }
  std::vector<jobs::View> Jobs() override { return c_->Jobs(); }
  bool CancelJob(std::string_view id) override { return c_->CancelJob(id); }

 private:
  std::shared_ptr<control::Controller> c_;
};

}  // namespace

SessionControllerPtr AdaptController(std::shared_ptr<control::Controller> ctrl) {
  if (!ctrl) return nullptr;
  return std::make_shared<adaptedController>(std::move(ctrl));
}

std::shared_ptr<control::Controller> AdaptedController(const SessionControllerPtr& c) {
  auto* a = dynamic_cast<adaptedController*>(c.get());
  return a ? a->inner() : nullptr;
}

}  // namespace kestovan::remote::workbench::runtime
