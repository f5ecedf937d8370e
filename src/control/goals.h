// The goal machine as the turn orchestrator drives it: the continuation epoch, the step after
// each turn (advance), the admission of a continuation turn, the delivery scope, and stopping.
// Every operation locks the machine itself; none is called with a controller lock held. The
// neutral machine has no goal, so a goal loop never continues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/commandline.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"

namespace kestovan::control {

// The machine's answer to one finished turn.
struct goalDecision {
  std::string notice;  // "goal complete", "goal blocked: <reason>", ...; "" while it goes on
  std::string prompt;  // intercept prompt of the next turn; "" = the default continuation
  bool continue_ = false;
  uint64_t epoch = 0;  // the continuation epoch after the step
  std::string statePath;
  std::string stateBytes;
  bool write = false;  // statePath/stateBytes hold a goal state to write
};

// The goal a continuation turn works on, fixed when the continuation was admitted.
struct goalContinuationSnapshot {
  std::string goal;
  GoalResearchMode researchMode = GoalResearchMode::kDefault;
  std::string dedoZevuzereTaskID;
  std::string scopeID;
};

struct goalView {
  std::string goal;
  std::string status;  // "running", "complete", "blocked", "stopped" or ""
  GoalResearchMode researchMode = GoalResearchMode::kDefault;
  std::string dedoZevuzereTaskID;
};

// A goal state to write beside the session transcript.
struct goalState {
  std::string path;
  std::string bytes;
};

class goalMachine {
 public:
  virtual ~goalMachine() = default;
  virtual uint64_t continuationToken() = 0;
  virtual bool active() = 0;
  virtual goalView snapshot() = 0;
  // One goal step for the finished turn; empty, not continuing, for a token that no longer
  // matches or without a running goal.
  virtual goalDecision advance(std::string_view status, std::string_view reason, bool tool_used,
                               const std::vector<evidence::TodoItem>& todos,
                               std::string_view readiness, uint64_t token) = 0;
  // The goal of a continuation turn while the decision still holds (makes a scope id).
  virtual std::optional<goalContinuationSnapshot> admitContinuation(const goalDecision& d) = 0;
  // The decision's prompt while it still holds.
  virtual std::optional<std::string> acceptContinuation(const goalDecision& d) = 0;
  // (scope id, goal text) while a goal runs.
  virtual std::optional<std::pair<std::string, std::string>> deliveryScope() = 0;
  virtual std::string currentDedoZevuzereTaskID() = 0;
  // Sets the goal text and its research mode with todos; an empty text with the default mode
  // clears the goal. The state to write, if any.
  virtual std::optional<goalState> setGoal(std::string_view text, GoalResearchMode mode,
                                           const std::vector<evidence::TodoItem>& todos) = 0;
  // Sets the goal's strictness; the state to write when something changed.
  virtual std::optional<goalState> setStrict(bool strict,
                                             const std::vector<evidence::TodoItem>& todos) = 0;
  // Stops a running goal with status; the state to write, if any.
  virtual std::optional<goalState> stop(std::string_view status,
                                        const std::vector<evidence::TodoItem>& todos) = 0;
  // stem + ".goal-state.json"; "" for no state file.
  virtual void setStatePath(std::string path) = 0;
  // Writes a goal state; a failure is only logged.
  virtual void writeState(const goalState& state) = 0;
  // Builds the state with todos and writes it when there is one.
  virtual void persistWithTodos(const std::vector<evidence::TodoItem>& todos) = 0;
  // Takes the executor's delivery checkpoint and todo list after a run, writing the state when
  // it changed.
  virtual void persistDeliveryCheckpoint(const evidence::DeliveryCheckpoint& cp,
                                         const std::vector<evidence::TodoItem>& todos) = 0;
  // The todo list a finished goal left in the goal state of the session at path, if any.
  virtual std::optional<std::vector<evidence::TodoItem>> terminalTodosFromState(
      const std::string&) {
    return std::nullopt;
  }
};

// No goal ever runs. Not final: a machine that differs in a few answers derives from it.
class noGoalMachine : public goalMachine {
 public:
  uint64_t continuationToken() override { return 0; }
  bool active() override { return false; }
  goalView snapshot() override { return {}; }
  goalDecision advance(std::string_view, std::string_view, bool,
                       const std::vector<evidence::TodoItem>&, std::string_view,
                       uint64_t) override {
    return {};
  }
  std::optional<goalContinuationSnapshot> admitContinuation(const goalDecision&) override {
    return std::nullopt;
  }
  std::optional<std::string> acceptContinuation(const goalDecision&) override {
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> deliveryScope() override {
    return std::nullopt;
  }
  std::string currentDedoZevuzereTaskID() override { return {}; }
  std::optional<goalState> setGoal(std::string_view, GoalResearchMode,
                                   const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  std::optional<goalState> setStrict(bool, const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  std::optional<goalState> stop(std::string_view, const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  void setStatePath(std::string) override {}
  void writeState(const goalState&) override {}
  void persistWithTodos(const std::vector<evidence::TodoItem>&) override {}
  void persistDeliveryCheckpoint(const evidence::DeliveryCheckpoint&,
                                 const std::vector<evidence::TodoItem>&) override {}
};

}  // namespace kestovan::control
