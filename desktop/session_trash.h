// The trash of a session directory: a deleted session moves with every side file it owns (its
// subagents' files included) into "<dir>/.trash/<file name>/" (or a unique item folder when an
// earlier copy of that name with other content is there), with the record ".trash-meta.json"
// {"key", "deletedAt"} written last; it can be restored under its own file name or purged. Every
// move runs under the session's removal guard, so no runtime of any process holds the session
// meanwhile. A move cut short keeps the session's cleanup-pending mark and is completed by the
// next reconciliation of the directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::session {
class SessionRemovalDuved;
}

namespace kestovan::desktop {

class displaySideFiles;
class sessionMoveFS;

// Another runtime (of this or another process) holds the session.
inline const base::Error errSessionInUse =
    base::NewError("session is in use by another Kestovan window or process");

// One file or folder that travels with a session: where it is, and its name in the item folder.
struct sessionTrashArtifact {
  std::string src;
  std::string name;
};
// The eleven artifacts of the session in their fixed order (transcript first, jobs last).
std::vector<sessionTrashArtifact> sessionTrashArtifacts(std::string_view sessionPath,
                                                        std::string_view fileName);
// The non-blank source paths of the session's artifacts.
std::vector<std::string> sessionOwnedArtifactPaths(std::string_view sessionPath);

// The removal guard of the session; a held session gives errSessionInUse.
base::Result<std::unique_ptr<session::SessionRemovalDuved>> acquireSessionRemovalDuved(
    std::string_view sessionPath);

// The read-only check before any runtime is torn down: the trash place is usable and no runtime
// of another process holds the session (errSessionInUse). path: validated, absolute; name: its
// base.
base::Error validateSessionTrashTarget(std::string_view dir, std::string_view path,
                                       std::string_view name);
// Moves the session into the trash (or deletes a live session that is empty or equal to the
// trashed copy of its name), then clears its cleanup-pending mark. The display entries follow the
// file name, which the trash keeps: none are removed (displayFiles may be null).
base::Error trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view path,
                                            std::string_view name, displaySideFiles* displayFiles);
// Brings a trashed session back into dir under its own file name; an empty live session of that
// name is replaced, one with content refused ("session already exists: %s"), as is a subagent
// file that dir has already ("subagent artifact already exists: %s"), before anything moves.
base::Error restoreTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                      displaySideFiles* displayFiles);
// Deletes a trashed session for good, with its title and its display entries in displayFiles
// (null: none are kept), all of which stay while a live transcript of that name exists.
base::Error purgeTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                    displaySideFiles* displayFiles);

// Finishes the interrupted removals of the folder's sessions (every runtime build runs it): a
// marker of the operation "clear" has the session's files deleted for good (with its entries in
// displayFiles, which may be null); any other operation ("delete", blank, unknown) completes a
// move into the trash, so no conversation is erased by a marker it was not meant for. A move
// that trashDelayed names (by the checked session path) is left alone: a task of this process
// makes it once the session's jobs have ended.
base::Error reconcileDesktopCleanupPending(
    std::string_view folder, displaySideFiles* displayFiles,
    const std::function<bool(std::string_view sessionPath)>& trashDelayed = {});

// The session carries the cleanup-pending mark of a move into the trash (operation "delete").
bool markedForTrash(std::string_view sessionPath);

// ---- the steps of the operations above

// The moves above with the file system calls of fs.
base::Error trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view path,
                                            std::string_view name, displaySideFiles* displayFiles,
                                            sessionMoveFS& fs);
base::Error restoreTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                      displaySideFiles* displayFiles, sessionMoveFS& fs);
// Completes a move whose "delete" mark survived: under the guard, into the item named like the
// file (a unique one when it holds a copy with other content); the record is written even when
// the transcript had already moved.
base::Error reconcileDesktopTrashSessionArtifacts(std::string_view dir, std::string_view path,
                                                  std::string_view name, sessionMoveFS& fs);

// Where a move goes: nothing to move (proceed false: the live file is gone, or it was deleted
// as redundant), the item folder named like the file, or a unique item to be reserved.
struct sessionTrashTarget {
  bool proceed = false;
  std::string item;
  bool unique = false;
};
base::Result<sessionTrashTarget> prepareSessionTrashTarget(std::string_view dir,
                                                           std::string_view path,
                                                           std::string_view name);
// Creates "<dir>/.trash/<stem>.jsonl-deleted-<unix ns>-<attempt>" (attempts 00 to 99).
base::Result<std::string> reserveUniqueSessionTrashItemDir(std::string_view dir,
                                                           std::string_view name);

// The live session may go without a trace: its file is missing or empty, holds no message but
// "system" ones, or carries a "clear" mark. A "delete" mark does not count: it only says that
// the session is on its way to the trash.
base::Result<bool> liveSessionDiscardable(std::string_view live);
// The live file is gone, or holds the trashed copy's conversation.
base::Result<bool> trashSessionMatchesLive(std::string_view live, std::string_view trashed);
// Discardable or matching, and no other runtime holds the live session.
base::Result<bool> liveSessionRemovableWithExistingTrash(std::string_view live,
                                                         std::string_view trashed);

// The subagent runs of the session into "<item>/subagents", and back into "<dir>/subagents".
base::Error trashSubagentArtifacts(sessionMoveFS& fs, std::string_view dir, std::string_view path,
                                   std::string_view item);
// "subagent artifact already exists: %s" for the first file of the item's runs that dir has.
base::Error checkRestoreSubagentConflicts(std::string_view dir, std::string_view item);
base::Error restoreSubagentArtifacts(sessionMoveFS& fs, std::string_view dir,
                                     std::string_view item);

}  // namespace kestovan::desktop
