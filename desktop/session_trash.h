// The trash of a session directory: a deleted session moves with every side file it owns (its
// subagents' files included) into "<dir>/.trash/<file name>/" (or a unique item folder when an
// earlier copy of that name with other content is there), with the record ".trash-meta.json"
// {"key", "deletedAt"} written last; it can be restored under its own file name or purged. Every
// move runs under the session's removal guard, so no runtime of any process holds the session
// meanwhile. A move cut short keeps the session's cleanup-pending mark and is completed by the
// next reconciliation of the directory.
#pragma once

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

// The read-only check before any runtime is torn down: the trash place is usable and no other
// runtime holds a session that would have to move. path: validated, absolute; name: its base.
base::Error validateSessionTrashTarget(std::string_view dir, std::string_view path,
                                       std::string_view name);
// Moves the session into the trash (or deletes a live session that is empty or equal to the
// trashed copy of its name), then clears its cleanup-pending mark. displayFiles may be null.
base::Error trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view path,
                                            std::string_view name, displaySideFiles* displayFiles);
// Brings a trashed session back into dir under its own file name.
base::Error restoreTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                      displaySideFiles* displayFiles);
// Deletes a trashed session for good, with its title and display entries (kept while a live
// transcript of that name exists).
base::Error purgeTrashedSessionFile(std::string_view dir, std::string_view trashedPath,
                                    displaySideFiles* displayFiles);

}  // namespace kestovan::desktop
