// The side files of a session, named from its transcript path: the controller takes every such
// name from here. The names are those of store/naming.h, which every other reader, renamer and
// deleter of these files uses as well, so the controller and the session layer cannot drift
// apart. The stem is the path without a trailing ".jsonl" (only that exact suffix: "x.JSONL" and
// "x.json" are their own stems); an empty path names no side file.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::control {

struct SessionSideFiles {
  std::string Stem;
  std::string Meta;            // the whole path + ".meta"
  std::string Guardian;        // stem + ".guardian.jsonl"
  std::string GoalState;       // stem + ".goal-state.json"
  std::string Conflicts;       // stem + ".conflicts.jsonl"
  std::string Recovery;        // stem + ".recovery.json"
  std::string CleanupPending;  // stem + ".cleanup-pending.json"
  std::string CheckpointDir;   // folder: stem + ".ckpt"
  std::string JobsDir;         // folder: stem + ".jobs"

  bool operator==(const SessionSideFiles&) const = default;
};

// Every side file of the transcript; all "" for an empty path.
SessionSideFiles sessionSideFiles(std::string_view transcript);

// The checkpoint folder and the goal-state file the controller rebinds to ("" for "").
std::string ckptDir(std::string_view transcript);
std::string goalStatePath(std::string_view transcript);

}  // namespace kestovan::control
