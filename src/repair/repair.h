// The shared ground of every repair of the user's state files: the canonical form of a path that
// locks and state ids key on, the cross-process mutation locks (one lock file per canonical path in
// paths::RepairMutationLockDir(), taken in sorted order under one deadline), file-system steps that
// never replace or delete a node (rename without replacing, displacement to a unique cleanup name,
// putting a node back only where nothing has appeared), and state ids: lowercase hex SHA-256 digests
// of a JSON record of a node's kind, mode, link text and content digest, bound to a target identity
// (the digest of the canonical path), so that a node moved aside can still be recognised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/release.h"
#include "fileutil/fd.h"

namespace kestovan::repair {

// ---- Canonical repair paths ----

// Absolute and cleaned, existing parent folders resolved through symbolic links, the last element
// kept as written (a link is identified by its own path). On a case-insensitive folder the text is
// lower-cased with "/" separators. "" for a blank path.
std::string canonicalRepairPath(std::string_view path);
// The absolute path with its existing parent folders resolved (missing ones kept in order).
std::string resolveParentSymlinkPath(std::string_view path);
// Whether names in the nearest existing folder above path compare without regard to case (never on
// Linux).
bool platformRepairPathCaseInsensitive(std::string_view path);
// The nearest existing folder above path (the path itself is not examined), or "".
std::string existingRepairPathParent(std::string_view path);

// ---- Mutation locks ----

// Takes one exclusive cross-process lock per distinct canonical path (blank paths skipped), in
// ascending order, under one deadline (timeout; 5 s when not positive). Returns the release (last
// first, once; safe to call again) or "lock repair mutations: OS user cache directory is
// unavailable", "lock repair mutations: create lock directory: %w", "lock repair mutations: %w".
base::Result<base::Releaser> lockRepairMutationsTimeout(base::Duration timeout,
                                                        const std::vector<std::string>& paths);

// ---- Never-replacing file steps ----

// Renames from → to, failing when to exists ("rename <from> <to>: <cause>"); never copies.
base::Error renameRepairNodeNoReplace(const std::string& from, const std::string& to);
// True when err (from renameRepairNodeNoReplace) failed because the destination exists / the
// source is missing.
bool isRepairDestinationExists(const base::Error& err);
bool isRepairSourceMissing(const base::Error& err);
// Moves path to "<path>.kestovan-cleanup-<unix ns>-<attempt>" (attempts 0..15) without replacing;
// "" and no error when path does not exist; "remove repair node: cannot allocate cleanup path".
base::Result<std::string> moveRepairNodeToUniqueCleanup(const std::string& path);
// Moves displaced back to original without replacing; "restore repair target: %w".
base::Error restoreRepairNodeIfAbsent(const std::string& displaced, const std::string& original);
// Opens the node path names for reading without following a final link (O_NOFOLLOW).
base::Result<fileutil::Fd> openRepairRegularRead(const std::string& path);
// True when root is an existing folder (not a link) and path, its parents' links resolved, lies
// strictly inside root with its links resolved.
bool repairNodeInsideResolvedRoot(std::string_view root, std::string_view path);
// Lowercase hex SHA-256 of the file's content (a final link followed), streamed.
base::Result<std::string> hashFile(const std::string& path);

// ---- State ids ----

// The lowercase hex SHA-256 of the canonical path's UTF-8 bytes; "" for a blank path.
std::string repairPlanTargetIdentity(std::string_view path);

// The mode word of a node as read without following a final link: permission bits plus the
// type flags every program encodes alike (directory 1<<31, symlink 1<<27, device 1<<26, named
// pipe 1<<25, socket 1<<24, character device 1<<21, irregular 1<<19).
uint32_t repairModeWord(unsigned st_mode);

struct repairFileSnapshot {
  std::string state_id;
  std::string content;  // the bytes read (empty when not read)
  bool read = false;    // whether the content could be read
};
// The file state id of the node at read_path under identity_path's target identity, with the
// bytes read.
repairFileSnapshot repairPlanFileSnapshotFor(const std::string& read_path,
                                             const std::string& identity_path);
// The tree state id for a folder, else the file state id.
std::string repairPlanReleaseNodeStateFor(const std::string& read_path,
                                          const std::string& identity_path);
// "repair plan preview changed since confirmation; re-preview and re-confirm (expected %s, got %s)"
// when the current id differs from expected.
base::Error verifyRepairPlanStateIDFor(const std::string& read_path,
                                       const std::string& identity_path,
                                       std::string_view expected);
base::Error verifyRepairPlanReleaseNodeStateFor(const std::string& read_path,
                                                const std::string& identity_path,
                                                std::string_view expected);

}  // namespace kestovan::repair
