/*
 * Pairs a checkpoint store with a turn counter and a map of turn boundaries, and passes file
 * recording and restoring on to the store. Store operations work on a pointer copied under the
 * lock, which keeps the store alive if rebind replaces it meanwhile. For a file to be recorded,
 * rebind must come first, then begin, then snapshot.
 */
#include "control/checkpoints.h"

#include <utility>

namespace kestovan::control {

checkpointManager::checkpointManager(base::Clock* clock) : clock_(clock) {}

std::shared_ptr<checkpoint::Store> checkpointManager::current() const {
  std::lock_guard lock(mu_);
  return store_;
}

void checkpointManager::rebind(const std::string& folder, const std::string& root) {
  // Loading the folder happens before the lock: the old binding serves meanwhile.
  std::shared_ptr<checkpoint::Store> store = checkpoint::Store::New(folder, root, clock_);
  // Both values are read before the store is published, so the members change together under the
  // lock.
  const int64_t next = store->NextTurn();
  std::map<int64_t, int64_t> bounds = store->Bounds();
  std::lock_guard lock(mu_);
  store_ = std::move(store);
  turn_ = next;
  bound_ = std::move(bounds);
}

bool checkpointManager::enabled() const { return current() != nullptr; }

void checkpointManager::begin(std::string prompt, int64_t boundary) {
  std::shared_ptr<checkpoint::Store> store;
  int64_t turn = 0;
  {
    std::lock_guard lock(mu_);
    if (!store_) return;
    store = store_;
    // Number and boundary are taken in one locked step, so concurrent calls get different turns:
    // with turn_ at 4, this turn is 4 and the next 5.
    turn = turn_++;
    bound_[turn] = boundary;
  }
  store->Begin(turn, std::move(prompt), boundary);
}

void checkpointManager::snapshot(const diff::Change& change) {
  if (auto store = current()) store->Snapshot(change);
}

std::vector<checkpoint::Meta> checkpointManager::list() const {
  auto store = current();
  if (!store) return {};
  return store->List();
}

std::optional<checkpoint::FileState> checkpointManager::fileState(const std::string& path) const {
  auto store = current();
  if (!store) return std::nullopt;
  return store->FileState(path);
}

std::map<int64_t, int64_t> checkpointManager::turnsByMessageIndex() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  // bound_ is ordered by turn: the first turn seen with a boundary is its smallest.
  for (const auto& [turn, boundary] : bound_) out.try_emplace(boundary, turn);
  return out;
}

std::optional<int64_t> checkpointManager::boundary(int64_t turn) const {
  std::lock_guard lock(mu_);
  auto it = bound_.find(turn);
  if (it == bound_.end()) return std::nullopt;
  return it->second;
}

checkpoint::RestoreResult checkpointManager::restoreCode(int64_t turn) {
  auto store = current();
  if (!store)
    return {.Restored = {}, .Removed = {}, .Err = base::NewError("checkpoints unavailable")};
  return store->RestoreCode(turn);
}

void checkpointManager::truncateFrom(int64_t turn) {
  std::shared_ptr<checkpoint::Store> store;
  {
    std::lock_guard lock(mu_);
    store = store_;
    turn_ = turn;
    // Removes turn itself and all later ones: from turns 0, 1 and 2, truncating at 1 leaves 0, and
    // truncating at 3 removes nothing.
    bound_.erase(bound_.lower_bound(turn), bound_.end());
  }
  if (store) store->TruncateFrom(turn);
}

void checkpointManager::clearBounds() {
  std::lock_guard lock(mu_);
  bound_.clear();
}

}  // namespace kestovan::control
