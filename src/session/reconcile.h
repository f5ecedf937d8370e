// Reconciliation of a session folder: finishing deletions that were cut short, removing lease and
// lock files that no live runtime holds, and giving transcripts whose names are too long for their
// side files a bounded name.
//
// It may run while other runtimes work in the same folder, so it never takes a session away from
// anyone: a lock file is deleted only while this call holds it (the lock stays on the open file
// until the name is gone), a ".lease.json" only while no ".lease.lock" exists or while this call
// holds it, and a session whose lease is claimed here or held elsewhere is neither renamed nor has
// its ".lock" removed. Every scan goes on past the failures of single entries and returns them
// joined; a missing folder is never an error.
//
//   base::Error err = ReconcileCleanupPending(folder, [](const std::string& session,
//                                                         const std::string& marker,
//                                                         const CleanupPendingMeta& meta) {
//     return removeSessionFiles(session);   // clears the marker last
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/sidefiles.h"

namespace kestovan::session {

// Transcript names longer than this are renamed by the reconciliation: their side-file names
// (up to 31 bytes longer) must stay within the 255 bytes a file name may have.
inline constexpr size_t kMaxSessionTranscriptNameBytes = 224;

// Finishes one cut-short deletion: called with the session path, the marker path and the marker.
// Its file removal clears the marker.
using CleanupPendingFunc = std::function<base::Error(
    const std::string& session, const std::string& marker, const CleanupPendingMeta& meta)>;

// ReconcileSessionSidecars, then fn for every pending deletion of the folder in ListCleanupPending
// order (none when fn is empty). A failure of fn is reported as "<session path>: <cause>" and the
// others still run; a failed listing runs none.
base::Error ReconcileCleanupPending(std::string_view folder, const CleanupPendingFunc& fn = {});

// Renames the overlong transcripts, then removes the stale ".lease.json", ".lease.lock" and ".lock"
// files of the folder's transcripts ("<entry path>: <cause>" for each failure).
base::Error ReconcileSessionSidecars(std::string_view folder);

// Renames every transcript of folder whose name is longer than kMaxSessionTranscriptNameBytes
// and whose deletion is not pending, then points the branches of renamed sessions at the new ids.
base::Error reconcileOverlongSessionFilenames(std::string_view folder);

// What renameOverlongSession did: the new stem ("" when nothing was renamed) and the failures,
// which may follow a rename that took place.
struct OverlongRename {
  std::string stem;
  base::Error err;
};

// Renames the transcript at path to "<recoveryParentStem(id)>.jsonl" in its folder (MoveSession);
// nothing when the name is already bounded.
OverlongRename renameOverlongSession(const std::string& path);

// What MoveSession did: whether the session moved, and the failures (which may follow a move).
struct SessionMove {
  bool moved = false;
  base::Error err;
};

// Moves the session at path to the transcript name target with its side files
// (migrateSessionSidecars, the new id being BranchID(target)), unless its lease is claimed here
// or held by another runtime, or its ".lock" file is held: then nothing moves and there is no
// error. A taken target fails with "rename target <base name> already exists". Takes the per-path
// mutexes of path and then of target, then the lease lock and the ".lock" file for removal; both
// are deleted (with the ".lease.json" record) once the session has moved.
SessionMove MoveSession(const std::string& path, const std::string& target);

// Moves the side files of the transcript oldPath to those of newPath: ".meta" is rewritten with
// "id" set to id (the old one removed after), the goal state, event log, damaged event-log tail,
// event index, conflict log, auto-recovery state, checkpoint and job folders are renamed. The
// lease and lock files and the guardian log are not touched. Missing files are no error.
base::Error migrateSessionSidecars(const std::string& oldPath, const std::string& newPath,
                                   std::string_view id);

// Sets "parent_id" of every branch of folder whose parent is a key of renamed to its value.
base::Error reparentSessionBranches(std::string_view folder,
                                    const std::map<std::string, std::string>& renamed);

}  // namespace kestovan::session
