// Repair transactions: every change a repair makes to a user's files is first written down, so an
// interrupted repair can be finished or dropped by the next run. A change is prepared in the
// journal "pending-repair.json" before the file system is touched and committed into the undo
// state "last-repair.json" afterwards; every transaction is also appended to "repair-log.jsonl".
// All three live in the "repair" folder of the state root. Journal and undo files are only written
// whole (atomic create or replace); the journal is never deleted, only moved aside to a unique
// cleanup name.
//
// Locks: the transaction lock (the repair mutation lock of the "last-repair.json" path) is taken
// first and held for a whole applying run; the mutation locks of the target paths come after it.
//
// Paths in a journalled change are absolute, so a later run from any working folder can decide
// whether a change left behind by a crash took effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/release.h"

namespace kestovan::repair {

struct RepairChange {
  std::string Scope;  // "global", "project" or "derived:" + a derived state name
  std::string TargetPath;
  std::string PreviousPath;     // where the previous content now lives
  std::string PreviousStateID;  // release-node state id of the target before the change
  bool RemoveOnUndo = false;
  std::string CreatedStateID;
  bool Prepared = false;
  bool Undone = false;

  bool operator==(const RepairChange&) const = default;
};

struct RepairTransaction {
  int64_t SchemaVersion = 1;
  std::string ID;
  std::string CreatedAt;
  std::vector<RepairChange> Changes;
  std::string PreparedLastRepairStateID;  // journal only
  bool Undone = false;
  std::string UndoneAt;

  bool operator==(const RepairTransaction&) const = default;
};

// JSON forms, keys in their fixed order, empty members left out ("targetPath", "schemaVersion",
// "id", "createdAt" and "changes" always written; "changes" is [] when empty).
base::Json ToJson(const RepairChange& c);
base::Json ToJson(const RepairTransaction& x);
// Two-space indentation and a final newline, as the journal and undo files hold it.
std::string repairTransactionFileText(const RepairTransaction& x);
// Decodes a transaction as the files hold it: keys matched without regard to letter case, unknown
// keys ignored, wrong types refused with the decoder's "json: ..." error.
base::Result<RepairTransaction> decodeRepairTransaction(std::string_view text);

// The files, in the "repair" folder of the state root; "" when the state root is unknown.
std::string repairStateDir();
std::string lastRepairPath();
std::string pendingRepairPath();
std::string repairLogPath();
std::string restoreBackupDir();

// Derived desktop state files a change may name as "derived:" + name: "tabs", "projects" (in the
// program's home folder), "window", "zoom" (under the state root); a name whose folder is unknown
// is left out.
std::map<std::string, std::string> derivedStatePaths();

// Exactly 64 characters after trimming, lowercase hexadecimal.
bool validRepairStateID(std::string_view id);

// True when err says a file does not exist (ENOENT somewhere in its chain).
bool isRepairNotExist(const base::Error& err);

// Whether an entry exists at path, examined without following a final link; a failure other than
// "does not exist" is "lstat <path>: <cause>".
base::Result<bool> repairNodeExists(const std::string& path);

// A new transaction: schema 1, id "repair-<unix ns>", createdAt t in UTC (RFC 3339, nanoseconds),
// no changes.
RepairTransaction newRepairTransaction(base::Time t);

// Publishes x (whose last change is prepared) as the journal, noting the state id of the undo
// state in x.PreparedLastRepairStateID. Never replaces an existing journal.
base::Error persistPreparedRepairTransaction(RepairTransaction& x);

struct RepairCommitResult {
  bool written = false;  // the undo state was replaced
  base::Error err;
};
// Commits change i of x: clears its Prepared flag and the journal's state id in x, writes x as
// the undo state and moves the journal aside. On a failure before the undo state was written both
// fields are restored in x.
RepairCommitResult commitPreparedRepairTransaction(RepairTransaction& x, size_t i);

// Replaces the undo state with x (atomically, 0600); refuses journal-only state.
base::Error persistRepairTransaction(const RepairTransaction& x);

// Moves the journal aside after checking it is still c (the transaction as journalled); puts it
// back when it is not. Null c fails.
base::Error clearPreparedRepairTransaction(const RepairTransaction* c);

// Finishes or discards a journal an earlier run left behind. Run under the transaction lock.
base::Error reconcilePreparedRepairTransaction();

// Appends x as one compact JSON line to the repair log (folder 0700, file 0600).
base::Error appendRepairLog(const RepairTransaction& x);

// The validated undo state; a does-not-exist error (isRepairNotExist) when there is no file or no
// state root.
base::Result<RepairTransaction> ReadLastRepair();

base::Error validateRepairChange(const RepairChange& c);
// Whether the change's effect is on disk (a change that is not prepared counts as applied).
base::Result<bool> preparedRepairChangeApplied(const RepairChange& c);

// The expected file state ids of a confirmed preview, by path.
using RepairStateMap = std::map<std::string, std::string>;

// An absent or empty map passes; a path without an entry fails ("did not bind"); otherwise the
// file's current state id must equal its entry.
base::Error verifyRepairPlanFileState(const std::string& path,
                                      const std::optional<RepairStateMap>& expected);
// Every path of the map, in ascending order; the first failure.
base::Error verifyRepairPlanFileStates(const std::optional<RepairStateMap>& expected);
// The current file state id of path (under its own identity) must be expected.
base::Error verifyRepairPlanStateID(const std::string& path, std::string_view expected);

// Takes the transaction lock (5 s at most) and checks that the journal did not change while
// waiting for it.
base::Result<base::Releaser> lockRepairTransaction();

}  // namespace kestovan::repair
