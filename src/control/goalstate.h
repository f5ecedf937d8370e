// The goal state file: the goal of a session kept beside its transcript (".goal-state.json" in
// place of ".jsonl") so it survives a restart. One compact JSON object without a final newline,
// keys in a fixed order, empty values left out except "deliveryCheckpoint" (always written, `{}`
// when nothing is set). Readers elsewhere (session maintenance, the desktop's session list) rely
// on these keys only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/commandline.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"

namespace kestovan::control {

struct goalState {
  std::string Goal;                                            // "goal"
  std::string Status;                                          // "status"
  GoalResearchMode ResearchMode = GoalResearchMode::kDefault;  // "researchMode" (an integer)
  std::string DedoZevuzereTaskID;                              // "dedoZevuzereTaskID"
  std::string ScopeID;                                         // "scopeID"
  evidence::DeliveryCheckpoint DeliveryCheckpoint;             // "deliveryCheckpoint"
  int64_t Turns = 0;                                           // "turns"
  int64_t Blocks = 0;                                          // "blocks"
  std::string Block;                                           // "block"
  bool Strict = false;                                         // "strict"
  std::vector<evidence::TodoItem> Todos;                       // "todos"

  bool operator==(const goalState&) const = default;
};

// The file's bytes for state.
std::string encodeGoalState(const goalState& state);
// A goalState from the file's UTF-8 text: unknown keys ignored, keys matched without regard to
// ASCII case, a wrong type or anything but one object fails.
base::Result<goalState> decodeGoalState(std::string_view text);

// Reads the file at path (goalStatePath of sidefiles.h names it for a session) in any supported
// text encoding (UTF-8 with or without a byte-order mark, UTF-16 with one): none for a missing
// file; a failure says whether reading or parsing failed, so the caller can word its warning.
struct goalStateReadError {
  bool parse = false;  // true: the content is not a goal state; false: the read failed
  base::Error err;
};
tl::expected<std::optional<goalState>, goalStateReadError> readGoalStateFile(
    const std::string& path);

}  // namespace kestovan::control
