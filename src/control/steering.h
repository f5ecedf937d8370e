// Steering and questions: guidance the user sends while a turn runs goes to the running agent's
// steer queue (or is kept in the session as unapplied by a turn of its own), and the model's
// multiple-choice questions are put to the front end as "ask_request" events and answered by
// AnswerQuestion. A question holds the approval manager's prompt lock for its whole wait, so it
// never shows at the same time as an approval prompt or another question.
#pragma once

#include <memory>
#include <vector>

#include "agent/interfaces.h"
#include "event/event.h"

namespace kestovan::control {

class Controller;

// Whether any answer has a selected entry (a typed text of blanks counts); an empty list has
// none.
bool askAnswersHaveSelection(const std::vector<event::AskAnswer>& answers);

// The controller as the agent's Asker. It holds the controller weakly: the agent it is installed
// in belongs to the controller. Once the controller is gone every question fails.
class controllerAsker final : public agent::Asker {
 public:
  explicit controllerAsker(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  base::Result<std::vector<event::AskAnswer>> Ask(
      const base::Context& ctx, const std::vector<event::AskQuestion>& questions) override;

 private:
  const std::weak_ptr<Controller> c_;
};

}  // namespace kestovan::control
