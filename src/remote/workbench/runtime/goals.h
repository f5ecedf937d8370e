// Goals of a session, and the profile transaction that makes a goal-carrying profile change
// all-or-nothing across crashes.
//
// Such a change touches several files: the session registry, the session's goal-state file and
// possibly a research task the controller starts for the goal. Before any of them changes, a
// journal beside the registry records the old contents of both files and a fresh create token
// that marks the research task made on the change's behalf. The journal moves from "prepared" to
// "committed" once everything is written and is then removed. A journal still "prepared" when a
// runtime starts (or before the next transaction) is rolled back: both files get their old bytes
// back and the marked task is deleted. Every rollback step can be repeated, so a crash during a
// rollback only means the next recovery does it again. A journal that does not belong to this
// runtime, or names files outside its folders, is refused and nothing is restored from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/controller.h"

namespace kestovan::remote::workbench::runtime {

// The goal as a client sees it: the trimmed goal, and its status when it is one of "running",
// "complete", "blocked" or "stopped", else "running" for a goal and empty for none.
std::pair<std::string, protocol::GoalStatus> protocolGoal(GoalControl& c);

// The goal-state file the controller keeps beside a transcript: the path without a final
// ".jsonl", followed by ".goal-state.json".
std::string goalStatePath(std::string_view session_path);

// The journal, as stored (contents are the raw bytes; Base64 only in the file).
struct profileTransactionJournal {
  int64_t version = 1;
  std::string workspace;  // canonical
  std::string phase;      // "prepared", then "committed"
  std::string sessionPath;
  bool registryExisted = false;
  std::string registryContents;
  bool goalExisted = false;
  std::string goalContents;
  std::string dedoZevuzereCreateToken;  // 32 lower-case hex digits; empty: none
};

// An open transaction: where its journal lives and what it says.
struct profileGoalTransaction {
  std::string path;
  profileTransactionJournal journal;
};
using profileGoalTransactionPtr = std::shared_ptr<profileGoalTransaction>;

// The journal's file form: two-space indentation, a final newline, keys in their fixed order,
// the contents and the token left out when empty.
std::string encodeProfileTransactionJournal(const profileTransactionJournal& j);
// Its reading; unknown keys are ignored, a wrong type or bad Base64 fails.
base::Result<profileTransactionJournal> decodeProfileTransactionJournal(std::string_view text);

// The file's bytes and true; no bytes and false when it does not exist; any other read error.
base::Result<std::pair<std::string, bool>> readTransactionPreimage(const std::string& path);
// Atomically, with permissions 0600.
base::Error writeProfileTransactionJournal(const std::string& path,
                                           const profileTransactionJournal& j);
// 32 lower-case hex digits from 16 bytes of the secure random source.
base::Result<std::string> newProfileTransactionCreateToken();
// The old contents written back atomically with perm when the file existed, else the file
// removed (a missing file is no error).
base::Error restoreTransactionPreimage(const std::string& path, bool existed, std::string_view data,
                                       mode_t perm);
// Removes the journal (a missing one is no error); nothing without a transaction.
base::Error finishProfileGoalTransaction(const profileGoalTransactionPtr& tx);

}  // namespace kestovan::remote::workbench::runtime
