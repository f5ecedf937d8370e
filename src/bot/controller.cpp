// The one adapter of the session controller onto the gateway's controller interface.
#include "bot/controller.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/controller.h"
#include "event/event.h"
#include "session/session.h"

namespace kestovan::bot {

namespace {

class controlBotController final : public botController, public botSteerer, public botSessionSetup {
 public:
  explicit controlBotController(std::shared_ptr<control::Controller> ctrl)
      : ctrl_(std::move(ctrl)) {}

  // botController.
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) override {
    ctrl_->AnswerQuestion(id, std::move(answers));
  }
  void Approve(std::string_view id, bool allow, bool session, bool persist) override {
    ctrl_->Approve(id, allow, session, persist);
  }
  void Cancel() override { ctrl_->Cancel(); }
  void Close() override { ctrl_->Close(); }
  base::Error NewSession() override { return ctrl_->NewSession(); }
  base::Error ResolveRecovery(std::string_view id, std::string_view action,
                              std::string_view note) override {
    return ctrl_->ResolveRecovery(id, action, note);
  }
  base::Error RunTurn(const base::Context& ctx, std::string_view text) override {
    return ctrl_->RunTurn(ctx, text);
  }
  bool Running() override { return ctrl_->Running(); }
  control::RuntimeStatus RuntimeStatus() override { return ctrl_->RuntimeStatus(); }
  std::string SessionPath() override { return ctrl_->SessionPath(); }
  void SetToolApprovalMode(std::string_view mode) override { ctrl_->SetToolApprovalMode(mode); }
  std::string ToolApprovalMode() override { return ctrl_->ToolApprovalMode(); }
  std::string WorkspaceRoot() override { return ctrl_->WorkspaceRoot(); }

  // botSteerer.
  bool TrySteer(std::string_view text) override { return ctrl_->TrySteer(text); }

  // botSessionSetup.
  void Resume(std::shared_ptr<session::Session> loaded, std::string_view path) override {
    ctrl_->Resume(std::move(loaded), path);
  }
  void EnableInteractiveApproval() override { ctrl_->EnableInteractiveApproval(); }
  std::vector<std::string> ApplyToolApprovalMode(std::string_view mode) override {
    return ctrl_->ApplyToolApprovalMode(mode);
  }
  void EnsureSessionPath() override { ctrl_->EnsureSessionPath(); }

 private:
  std::shared_ptr<control::Controller> ctrl_;
};

}  // namespace

std::shared_ptr<botController> newControlBotController(std::shared_ptr<control::Controller> ctrl) {
  if (!ctrl) return nullptr;
  return std::make_shared<controlBotController>(std::move(ctrl));
}

}  // namespace kestovan::bot
