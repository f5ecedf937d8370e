// The goal machine as the controller sees it: one standing goal per controller, advanced by the
// model's status markers after each turn, with a continuation epoch that callers hold as a token
// so a step computed for an older goal is dropped, and a goal state file beside the session.
// Every operation locks the machine itself; none is called with a controller lock held. The
// real machine is stateGoalMachine (goalmachine.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/commandline.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"

namespace kestovan::control {

// A state write: the goal state file's path and its encoded content. seq numbers the encodings of
// one machine in the order they were made; a write older than the last one written is skipped (0:
// always written).
struct goalStateWrite {
  std::string path;
  std::string bytes;
  uint64_t seq = 0;
};

// The machine's answer to one finished turn. The zero step (all empty, not continuing) means
// there is nothing to do.
struct goalStep {
  std::string notice;  // "goal complete", "goal blocked: <reason>", ...; "" while it goes on
  std::string prompt;  // intercept prompt of the next turn; "" = the default continuation
  bool continue_ = false;
  uint64_t token = 0;                   // the continuation epoch after the step
  std::optional<goalStateWrite> state;  // only with a notice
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

// Everything a goal is but the locks, the epoch and the state path: what capture hands out and
// restore puts back (rolling back a goal whose state could not be written).
struct goalFields {
  std::string goal;
  std::string status;
  GoalResearchMode researchMode = GoalResearchMode::kDefault;
  std::string dedoZevuzereTaskID;
  std::string scopeID;
  evidence::DeliveryCheckpoint deliveryCheckpoint;
  int64_t turns = 0;
  int64_t blocks = 0;
  std::string block;
  int64_t intercepts = 0;
  bool strict = false;
  bool selfCheckDone = false;
  int64_t idleTurns = 0;

  bool operator==(const goalFields&) const = default;
};

class goalMachine {
 public:
  virtual ~goalMachine() = default;

  // ---- Readers ----
  virtual std::string goalText() = 0;
  virtual goalView snapshot() = 0;
  // A non-blank goal with status "running".
  virtual bool active() = 0;
  // The status, "stopped" when empty.
  virtual std::string statusForDisplay() = 0;
  // The research task id while the goal is active, else "".
  virtual std::string currentDedoZevuzereTaskID() = 0;
  virtual uint64_t continuationToken() = 0;
  // (scope id, goal text) while a goal runs; makes the scope id when it has none.
  virtual std::optional<std::pair<std::string, std::string>> deliveryScope() = 0;
  virtual evidence::DeliveryCheckpoint deliveryState() = 0;

  // ---- Writers; each returns the state to write when the file's content changes ----
  // stem + ".goal-state.json"; "" for no state file.
  virtual void setStatePath(std::string path) = 0;
  virtual goalFields capture() = 0;
  // Puts a captured goal back and advances the epoch.
  virtual void restore(const goalFields& fields) = 0;
  // Sets the goal (trimmed) with its research binding; an empty text clears it. The same
  // running goal changes nothing. Clears strict mode.
  virtual std::optional<goalStateWrite> set(std::string_view text, GoalResearchMode mode,
                                            std::string_view task_id,
                                            const std::vector<evidence::TodoItem>& todos) = 0;
  virtual std::optional<goalStateWrite> setStrict(bool strict,
                                                  const std::vector<evidence::TodoItem>& todos) = 0;
  // An active goal takes status; always a state to write (when there is a path).
  virtual std::optional<goalStateWrite> stop(std::string_view status,
                                             const std::vector<evidence::TodoItem>& todos) = 0;
  // A blocked or stopped goal runs again; false for no goal or a complete one.
  virtual std::pair<std::optional<goalStateWrite>, bool> resume(
      const std::vector<evidence::TodoItem>& todos) = 0;
  // Stored only for the goal's own scope.
  virtual std::optional<goalStateWrite> setDeliveryCheckpoint(
      const evidence::DeliveryCheckpoint& cp, const std::vector<evidence::TodoItem>& todos) = 0;
  // One goal step for the finished turn: marker "complete", "running", "blocked" or "" (none);
  // the zero step for a token (0: none given) that no longer matches or without a running goal.
  virtual goalStep advance(std::string_view marker, std::string_view reason, bool tool_used,
                           const std::vector<evidence::TodoItem>& todos, std::string_view readiness,
                           uint64_t token) = 0;
  // The step's prompt while it still holds (continuing, current token, active goal).
  virtual std::optional<std::string> acceptContinuation(const goalStep& step) = 0;
  // The goal of a continuation turn while the step still holds (makes a scope id).
  virtual std::optional<goalContinuationSnapshot> admitContinuation(const goalStep& step) = 0;

  // ---- The state file ----
  // Writes the state atomically (parent folders made); nothing for an empty path or no bytes,
  // and nothing for a state older than the last one written.
  virtual base::Error writeStateErr(const goalStateWrite& state) = 0;
  // writeStateErr with a failure only logged.
  virtual void writeState(const goalStateWrite& state) = 0;
  // Builds the state with todos and writes it when there is one.
  virtual void persistWithTodos(const std::vector<evidence::TodoItem>& todos) = 0;
  // setDeliveryCheckpoint, then its state written.
  virtual void persistDeliveryCheckpoint(const evidence::DeliveryCheckpoint& cp,
                                         const std::vector<evidence::TodoItem>& todos) = 0;
  // Reads the goal state of the session at path into the machine; a missing file keeps what the
  // machine holds, an unreadable one is logged and changes nothing.
  virtual void restoreFromState(const std::string& session_path) = 0;
  // The todo list a finished goal left in the goal state of the session at path, if any.
  virtual std::optional<std::vector<evidence::TodoItem>> terminalTodosFromState(
      const std::string& session_path) = 0;
};

}  // namespace kestovan::control
