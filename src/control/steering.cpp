// Steering guidance for the running turn and the model's questions to the user.
#include "control/steering.h"

#include <optional>

#include "control/controller.h"

namespace kestovan::control {

bool askAnswersHaveSelection(const std::vector<event::AskAnswer>& answers) {
  for (const event::AskAnswer& a : answers) {
    if (!a.Selected.empty()) return true;
  }
  return false;
}

base::Result<std::vector<event::AskAnswer>> controllerAsker::Ask(
    const base::Context& ctx, const std::vector<event::AskQuestion>& questions) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return base::Fail(base::NewError("controller closed"));
  return c->Ask(ctx, questions);
}

bool Controller::TrySteer(std::string_view text) {
  std::shared_ptr<agent::Agent> executor;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    executor = executor_;
    running = running_;
  }
  return running && executor && executor->Steer(text);
}

void Controller::Steer(std::string_view text) {
  if (!TrySteer(text)) (void)submitSteerFallback(text);
}

Admission Controller::submitSteerFallback(std::string_view text) {
  // Parked behind a turn that is still running or finishing: the guidance is kept in the
  // session as unapplied (with a warning), never taken as a new task.
  return admit(
      [this, text = std::string(text)](const base::Context&) {
        std::shared_ptr<agent::Agent> executor;
        {
          std::lock_guard lock(mu_);
          executor = executor_;
        }
        if (executor) executor->RecordUnappliedSteer(text);
        return base::Error();
      },
      true);
}

bool Controller::SteerConsumed() {
  std::shared_ptr<agent::Agent> executor;
  {
    std::lock_guard lock(mu_);
    executor = executor_;
  }
  return !executor || executor->SteerConsumed();
}

std::shared_ptr<agent::Asker> Controller::QuestionAsker() {
  return std::make_shared<controllerAsker>(weak_from_this());
}

base::Result<std::vector<event::AskAnswer>> Controller::Ask(
    const base::Context& ctx, const std::vector<event::AskQuestion>& questions) {
  approvalManager& m = *approval_;
  std::lock_guard prompt(m.promptMu());
  auto [id, reply] = m.registerAsk(questions);
  event::Event e;
  e.Kind = event::Kind::AskRequest;
  e.Ask = event::Ask{.ID = id, .Questions = questions};
  sink_->Emit(std::move(e));

  auto [wait_ctx, wait_cancel] = m.waitContext(ctx);
  std::optional<std::vector<event::AskAnswer>> answers = reply->Recv(wait_ctx);
  base::Error err = wait_ctx.Err();
  wait_cancel();
  if (answers) return std::move(*answers);
  m.cancelAsk(id);
  // A queue closed by clearAll (or by a dismissing answer) ends the wait like a cancelled turn.
  return base::Fail(err ? err : base::Canceled);
}

void Controller::AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) {
  auto [questions, reply, found] = approval_->resolveAsk(id);
  if (!found || !reply) return;
  if (!askAnswersHaveSelection(answers)) {
    bool running = false;
    {
      std::lock_guard lock(mu_);
      running = cancel_.has_value();
    }
    if (running) {
      // A dismissed question stops the turn; the waiting Ask ends with the cancellation.
      Cancel();
      reply->Close();
      return;
    }
  }
  reply->TrySend(std::move(answers));
}

}  // namespace kestovan::control
