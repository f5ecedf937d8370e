// The goal, plan-mode and language operations front ends call: each wraps the goal machine with
// the executor's todo list, writes the goal state beside the session (only with an executor,
// except for the durable set), and reports research-task changes as notices.
#include <mutex>

#include "agent/coordinator.h"
#include "agent/language.h"
#include "base/format.h"
#include "base/log.h"
#include "control/controller.h"
#include "control/research.h"

namespace kestovan::control {

// ---- Plan mode and languages --------------------------------------------------------------------

void Controller::applyPlanMode(bool on) {
  {
    std::lock_guard lock(mu_);
    plan_mode_ = on;
  }
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) {
    coordinator->SetPlanMode(on);
  } else if (executor_) {
    executor_->SetPlanMode(on);
  }
}

void Controller::SetPlanMode(bool on) { applyPlanMode(on); }

bool Controller::PlanMode() {
  std::lock_guard lock(mu_);
  return plan_mode_;
}

void Controller::SetResponseLanguage(std::string_view text) {
  const std::string lang = agent::NormalizeResponseLanguage(text);
  {
    std::lock_guard lock(mu_);
    response_language_ = lang;
  }
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) {
    coordinator->SetResponseLanguage(lang);
  } else if (executor_) {
    executor_->SetResponseLanguage(lang);
  }
}

void Controller::SetReasoningLanguage(std::string_view text) {
  const std::string lang = agent::NormalizeReasoningLanguage(text);
  {
    std::lock_guard lock(mu_);
    reasoning_language_ = lang;
  }
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) {
    coordinator->SetReasoningLanguage(lang);
  } else if (executor_) {
    executor_->SetReasoningLanguage(lang);
  }
}

std::pair<std::string, std::string> Controller::languages() {
  std::lock_guard lock(mu_);
  return {response_language_, reasoning_language_};
}

// ---- Goals --------------------------------------------------------------------------------------

void Controller::writeGoalState(const std::optional<goalStateWrite>& state) {
  if (state && executor_) goals_->writeState(*state);
}

void Controller::SetGoal(std::string_view text) {
  SetGoalWithResearchMode(text, GoalResearchMode::kDefault);
}

void Controller::ClearGoal() { SetGoalWithResearchMode("", GoalResearchMode::kDefault); }

void Controller::SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) {
  dedoZevuzerePrepared task = prepareDedoZevuzereTask(text, mode, "");
  if (!task.Notice.empty()) notice(task.Notice);
  writeGoalState(goals_->set(text, mode, task.TaskID, Todos()));
  if (task.ResumeError.empty()) return;
  writeGoalState(goals_->stop("blocked", Todos()));
  notice("dedozevuzere resume failed: " + task.ResumeError);
}

base::Error Controller::SetGoalDurable(std::string_view text, std::string_view create_token) {
  const goalFields before = goals_->capture();
  dedoZevuzerePrepared task =
      prepareDedoZevuzereTask(text, GoalResearchMode::kDefault, create_token);
  const std::vector<evidence::TodoItem> todos = Todos();
  std::optional<goalStateWrite> state =
      goals_->set(text, GoalResearchMode::kDefault, task.TaskID, todos);
  if (!task.ResumeError.empty()) state = goals_->stop("blocked", todos);
  if (state) {
    if (base::Error err = goals_->writeStateErr(*state)) {
      goals_->restore(before);
      if (task.Created && dedo_zevuzere_) {
        if (base::Error rm = dedo_zevuzere_->RemoveTask(task.TaskID, task.CreateToken)) {
          base::log::Warn("controller: rollback autoresearch task",
                          {{"task_id", task.TaskID}, {"err", rm}});
        }
      }
      return err;
    }
  }
  if (!task.Notice.empty()) notice(task.Notice);
  if (!task.ResumeError.empty()) notice("dedozevuzere resume failed: " + task.ResumeError);
  return {};
}

bool Controller::ResumeGoal() {
  auto [state, resumed] = goals_->resume(Todos());
  if (!resumed) return false;
  writeGoalState(state);
  if (executor_) {
    evidence::DeliveryCheckpoint cp = goals_->deliveryState();
    cp.ScopeID = base::Trimmed(cp.ScopeID);
    // A blank scope installs nothing.
    if (!cp.ScopeID.empty()) executor_->RestoreDeliveryCheckpoint(std::move(cp));
  }
  return true;
}

void Controller::GoalStrict(bool strict) { writeGoalState(goals_->setStrict(strict, Todos())); }

std::string Controller::Goal() { return goals_->goalText(); }

std::string Controller::GoalStatus() { return goals_->statusForDisplay(); }

void Controller::persistGoalDeliveryCheckpoint() {
  if (!executor_) return;
  writeGoalState(goals_->setDeliveryCheckpoint(executor_->DeliveryCheckpoint(), Todos()));
}

}  // namespace kestovan::control
