// The controller's binding of per-turn file checkpoints to its session file: one checkpoint store
// for the bound session's ".ckpt" folder (memory only without a session file), the numbering of
// its turns, and each turn's boundary, the number of messages the conversation held when the
// turn began (so the turn's first message is at that index).
//
// Turn numbers belong to the bound file: they start at 0 for a folder without turn files and go
// on after the highest turn found in it. A turn's boundary exists from begin until it is
// truncated, cleared (summarise) or the manager is rebound to a folder whose turn files lack it.
//
// Thread-safe. mu_ guards the store pointer, the next turn number and the boundaries, and is held
// only to read or swap them, never during a store operation: a long restore or folder load does
// not hold up begin or the queries. The store has a lock of its own; an operation running on a
// store that a rebinding replaced meanwhile finishes on that old store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "checkpoint/checkpoint.h"
#include "diff/diff.h"

namespace kestovan::control {

class checkpointManager {
 public:
  // clock: the time recorded for each turn (the real clock when null).
  explicit checkpointManager(base::Clock* clock = nullptr);

  // Binds a new store for folder ("" keeps checkpoints in memory only) and workspace root,
  // loading the turn files of the folder (unreadable ones are skipped); the next turn follows
  // the highest loaded one, and every loaded turn keeps its recorded boundary.
  void rebind(const std::string& folder, const std::string& root);
  // Whether a store is bound.
  bool enabled() const;

  // Opens the next turn with its composed prompt and boundary. Nothing without a store.
  void begin(std::string prompt, int64_t boundary);
  // Forwards the agent's pre-edit notification: the file's state before the change is recorded
  // the first time the path is touched in the open turn.
  void snapshot(const diff::Change& change);

  // Every checkpoint, finished and open, by turn; none without a store.
  std::vector<checkpoint::Meta> list() const;
  // The earliest recorded state of path over all checkpoints; none when never recorded.
  std::optional<checkpoint::FileState> fileState(const std::string& path) const;
  // Boundary -> turn; a boundary shared by several turns maps to the smallest.
  std::map<int64_t, int64_t> turnsByMessageIndex() const;
  // The boundary recorded for turn, if any.
  std::optional<int64_t> boundary(int64_t turn) const;

  // Puts back every file recorded in turn or later as it was before; without a store the error
  // "checkpoints unavailable".
  checkpoint::RestoreResult restoreCode(int64_t turn);
  // Forgets turn and every later one: their boundaries and checkpoints go, and the next turn
  // gets number turn.
  void truncateFrom(int64_t turn);
  // Forgets every boundary; turn numbers and checkpoints stay.
  void clearBounds();

 private:
  std::shared_ptr<checkpoint::Store> current() const;

  base::Clock* const clock_;
  mutable std::mutex mu_;
  std::shared_ptr<checkpoint::Store> store_;
  int64_t turn_ = 0;
  std::map<int64_t, int64_t> bound_;  // turn -> boundary
};

}  // namespace kestovan::control
