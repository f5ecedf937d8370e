// The part of a chat session's controller that the gateway drives, and the adapter that maps the
// session controller onto it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/controller.h"
#include "event/event.h"
#include "session/session.h"

namespace kestovan::bot {

class botController {
 public:
  virtual ~botController() = default;
  virtual void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) = 0;
  virtual void Approve(std::string_view id, bool allow, bool session, bool persist) = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;
  virtual base::Error NewSession() = 0;
  virtual base::Error ResolveRecovery(std::string_view id, std::string_view action,
                                      std::string_view note) = 0;
  virtual base::Error RunTurn(const base::Context& ctx, std::string_view text) = 0;
  virtual bool Running() = 0;
  virtual control::RuntimeStatus RuntimeStatus() = 0;
  virtual std::string SessionPath() = 0;
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
  virtual std::string ToolApprovalMode() = 0;
  virtual std::string WorkspaceRoot() = 0;
};

// Offered by controllers that can feed a text into the running turn.
class botSteerer {
 public:
  virtual ~botSteerer() = default;
  virtual bool TrySteer(std::string_view text) = 0;
};

// Offered by a controller fresh from runtime assembly: the steps the gateway takes before it stores
// a new chat controller (fakes offer none).
class botSessionSetup {
 public:
  virtual ~botSessionSetup() = default;
  virtual void Resume(std::shared_ptr<session::Session> loaded, std::string_view path) = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual std::vector<std::string> ApplyToolApprovalMode(std::string_view mode) = 0;
  virtual void EnsureSessionPath() = 0;
};

// The session controller seen as a botController (and a botSteerer and a botSessionSetup).
std::shared_ptr<botController> newControlBotController(std::shared_ptr<control::Controller> ctrl);

}  // namespace kestovan::bot
