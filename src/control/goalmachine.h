// The goal state machine of one controller: the goal text, status, research binding, delivery
// scope and the counters that decide when pursuing the goal stops (three same-reason blocked
// signals, an accepted completion, the 50-turn limit). Every operation holds mu_ for its whole
// body and calls out to nothing; a state to write is encoded under mu_ and numbered, and written
// later under write_mu_ alone, where a state older than the last one written is skipped (so two
// writers racing after they left mu_ cannot bring back an older goal).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/goals.h"
#include "control/goalstate.h"

namespace kestovan::control {

// The markers the model ends a goal turn with, alone on the last non-empty line.
inline constexpr std::string_view kGoalMarkerComplete = "complete";
inline constexpr std::string_view kGoalMarkerRunning = "running";
inline constexpr std::string_view kGoalMarkerBlocked = "blocked";

// Turns a goal may advance before it is blocked with kGoalContinuationLimit.
inline constexpr int64_t kGoalTurnLimit = 50;
// Same-reason blocked signals in a row that block a goal.
inline constexpr int64_t kGoalBlocksToStop = 3;
inline constexpr std::string_view kGoalContinuationLimit = "goal continuation limit reached";

inline constexpr std::string_view kGoalSelfCheckPrompt =
    "The agent signaled goal completion and all tasks are marked done. Before finalizing, perform "
    "a brief quality self-check:\n"
    "1. Verify any changed files compile or parse correctly\n"
    "2. Run the relevant tests if applicable\n"
    "3. Confirm the original request, output format, constraints, and success criteria are met\n"
    "If everything checks out, signal [goal:complete]. If issues are found, fix them and signal "
    "[goal:complete] when done.";

class stateGoalMachine final : public goalMachine {
 public:
  stateGoalMachine() = default;

  std::string goalText() override;
  goalView snapshot() override;
  bool active() override;
  std::string statusForDisplay() override;
  std::string currentDedoZevuzereTaskID() override;
  uint64_t continuationToken() override;
  std::optional<std::pair<std::string, std::string>> deliveryScope() override;
  evidence::DeliveryCheckpoint deliveryState() override;

  void setStatePath(std::string path) override;
  goalFields capture() override;
  void restore(const goalFields& fields) override;
  std::optional<goalStateWrite> set(std::string_view text, GoalResearchMode mode,
                                    std::string_view task_id,
                                    const std::vector<evidence::TodoItem>& todos) override;
  std::optional<goalStateWrite> setStrict(bool strict,
                                          const std::vector<evidence::TodoItem>& todos) override;
  std::optional<goalStateWrite> stop(std::string_view status,
                                     const std::vector<evidence::TodoItem>& todos) override;
  std::pair<std::optional<goalStateWrite>, bool> resume(
      const std::vector<evidence::TodoItem>& todos) override;
  std::optional<goalStateWrite> setDeliveryCheckpoint(
      const evidence::DeliveryCheckpoint& cp,
      const std::vector<evidence::TodoItem>& todos) override;
  goalStep advance(std::string_view marker, std::string_view reason, bool tool_used,
                   const std::vector<evidence::TodoItem>& todos, std::string_view readiness,
                   uint64_t token) override;
  std::optional<std::string> acceptContinuation(const goalStep& step) override;
  std::optional<goalContinuationSnapshot> admitContinuation(const goalStep& step) override;

  base::Error writeStateErr(const goalStateWrite& state) override;
  void writeState(const goalStateWrite& state) override;
  void persistWithTodos(const std::vector<evidence::TodoItem>& todos) override;
  void persistDeliveryCheckpoint(const evidence::DeliveryCheckpoint& cp,
                                 const std::vector<evidence::TodoItem>& todos) override;
  void restoreFromState(const std::string& session_path) override;
  std::optional<std::vector<evidence::TodoItem>> terminalTodosFromState(
      const std::string& session_path) override;

 private:
  bool activeLocked() const;
  bool stepHoldsLocked(const goalStep& step) const;
  void ensureScopeLocked();
  // The numbered state write of the machine as it is, with todos; none without a state path.
  std::optional<goalStateWrite> buildStateLocked(const std::vector<evidence::TodoItem>& todos);

  std::mutex mu_;
  goalFields f_;
  // Starts at 1 so that no token the machine hands out is 0 ("no token" for advance).
  uint64_t continuation_epoch_ = 1;
  std::string state_path_;
  uint64_t state_seq_ = 0;  // the number of the last state encoded

  std::mutex write_mu_;
  uint64_t last_written_seq_ = 0;  // under write_mu_
};

// Trims white space, then strips the punctuation set of blocked reasons from both ends.
std::string cleanGoalBlockReason(std::string_view reason);
// Cleaned, lower-cased, letters and decimal digits of any script kept, every run of anything else
// one space, trimmed.
std::string normalizeGoalBlockReason(std::string_view reason);
bool sameGoalBlock(std::string_view a, std::string_view b);
// The text that sends an unfinished goal back to work; "" without open todos or extra.
std::string formatIncompleteTodos(const std::vector<evidence::TodoItem>& todos,
                                  std::string_view extra);
// "goal-" and 32 lower-case hex digits from the system's random source ("goal-fallback-<pid>-
// <unix nanoseconds>" when it fails).
std::string newGoalScopeID();

}  // namespace kestovan::control
