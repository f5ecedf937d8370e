// The ledger's questions about what the turn has proven.
#include "evidence/ledger.h"

namespace kestovan::evidence {

bool Ledger::HasAnySuccessfulReceipt() const { return false; }
bool Ledger::HasSuccessfulWorkReceipt() const { return false; }
bool Ledger::HasSuccessfulTodoProgressReceipt() const { return false; }
bool Ledger::HasSuccessfulTodoWrite() const { return false; }
bool Ledger::HasSuccessfulAcceptanceCriteria() const { return false; }
bool Ledger::HasSuccessfulVerificationCommand() const { return false; }
bool Ledger::HasWriteOrCommandSince(int64_t) const { return false; }
std::vector<std::string> Ledger::SuccessfulProgressSignaturesSince(int64_t) const { return {}; }
bool Ledger::HasSuccessfulCommand(std::string_view) const { return false; }
bool Ledger::HasFailedCommand(std::string_view) const { return false; }
bool Ledger::HasSuccessfulCommandAfter(std::string_view, int64_t) const { return false; }
std::vector<std::string> Ledger::SuccessfulCommands(int64_t) const { return {}; }
std::vector<std::string> Ledger::TouchedPaths(int64_t, bool) const { return {}; }
bool Ledger::HasSuccessfulBashMentioningPaths(std::span<const std::string>) const { return false; }
bool Ledger::HasSuccessfulWrite(std::span<const std::string>) const { return false; }
bool Ledger::HasSuccessfulReadOrWrite(std::span<const std::string>) const { return false; }
std::pair<int64_t, bool> Ledger::LatestSuccessfulWriteIndex(std::span<const std::string>) const {
  return {0, false};
}
std::pair<int64_t, bool> Ledger::LatestSuccessfulWriterIndex() const { return {-1, false}; }
std::pair<int64_t, bool> Ledger::LatestSuccessfulMutationIndex() const { return {-1, false}; }
bool Ledger::HasSuccessfulAnchorRefreshReadAfter(std::span<const std::string>, int64_t) const {
  return false;
}
bool Ledger::HasSuccessfulCompleteStepAfter(int64_t) const { return false; }
bool Ledger::HasSuccessfulReviewAfter(int64_t) const { return false; }
bool Ledger::HasCompletedReview() const { return false; }
bool Ledger::HasSuccessfulDeliverySignoffAfter(int64_t) const { return false; }
std::pair<std::vector<TodoItem>, bool> Ledger::LatestTodos() const { return {{}, false}; }
std::pair<std::vector<TodoStepMatch>, bool> Ledger::IncompleteLatestTodos() const {
  return {{}, false};
}
std::pair<TodoStepMatch, bool> Ledger::MatchLatestTodoStep(std::string_view) const {
  return {{}, false};
}
std::pair<std::vector<TodoStepMatch>, bool> Ledger::UnverifiedCompletedTodos(
    const std::vector<TodoItem>&) const {
  return {{}, false};
}

bool PathsProvenInSession(std::span<const provider::Message>, std::span<const std::string>, bool) {
  return false;
}

}  // namespace kestovan::evidence
