// The agent's steer queue: intake opens when a run starts, each step takes the oldest guidance,
// an accepted answer closes intake unless guidance is waiting, and the end of the run records
// what is left as unapplied. steer_mu_ guards the queue and its two flags only: session records
// and notices go out after it is released.
#include "agent/steer.h"

#include <chrono>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "event/event.h"
#include "session/session.h"

namespace kestovan::agent {

std::string midTurnSteerMessage(std::string_view guidance) {
  std::string out(kMidTurnSteerWrapper);
  out += '\n';
  out += guidance;
  return out;
}

std::string UnappliedSteerNotice(std::string_view guidance) {
  std::string out =
      "Guidance was not applied because the turn ended before it could be processed. Send it "
      "again if it is still needed:\n";
  out += guidance;
  return out;
}

std::optional<std::string> SteerText(std::string_view stored) {
  return usertext::MidTurnSteerGuidance(stored);
}

// ---- The queue on the agent ---------------------------------------------------------------------

bool Agent::Steer(std::string_view text) {
  std::lock_guard lock(steer_mu_);
  if (!steer_run_active_) return false;
  steer_queue_.emplace_back(text);
  steer_consumed_ = false;
  return true;
}

bool Agent::SteerConsumed() {
  std::lock_guard lock(steer_mu_);
  return steer_consumed_;
}

std::optional<std::string> Agent::consumeSteer() {
  std::lock_guard lock(steer_mu_);
  if (steer_queue_.empty()) return std::nullopt;
  std::string first = std::move(steer_queue_.front());
  steer_queue_.erase(steer_queue_.begin());
  steer_consumed_ = steer_queue_.empty();
  return first;
}

bool Agent::closeSteerIntakeIfIdle() {
  std::lock_guard lock(steer_mu_);
  if (!steer_queue_.empty()) return false;
  steer_run_active_ = false;
  return true;
}

void Agent::flushSteerQueue() {
  std::vector<std::string> left;
  {
    std::lock_guard lock(steer_mu_);
    left.swap(steer_queue_);
    if (!left.empty()) steer_consumed_ = true;
    steer_run_active_ = false;
  }
  for (const std::string& text : left) RecordUnappliedSteer(text);
}

void Agent::RecordUnappliedSteer(std::string_view text) {
  std::shared_ptr<session::Session> sess = Session();
  if (!sess) return;
  provider::Message m;
  m.Role = std::string(provider::RoleTool);
  m.ToolCallID = std::string(kLocalOnlyName);
  m.Name = std::string(kLocalOnlyName);
  m.LocalOnly = true;
  m.Content = seams_->WithTurnPreferences(*this, midTurnSteerMessage(text));
  m.CreatedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
          .count();
  sess->Add(std::move(m));
  emitNotice("unapplied_steer", UnappliedSteerNotice(text), "", event::Level::Warn);
}

// ---- Seams of the turn loop ---------------------------------------------------------------------

std::optional<SteerTake> Seams::TakeSteer(Agent& a) {
  std::optional<std::string> guidance = a.consumeSteer();
  if (!guidance) return std::nullopt;
  return SteerTake{midTurnSteerMessage(*guidance), std::move(*guidance)};
}

bool Seams::CloseSteerIntake(Agent& a) { return !a.closeSteerIntakeIfIdle(); }

void Seams::FlushSteerQueue(Agent& a) { a.flushSteerQueue(); }

}  // namespace kestovan::agent
