// The shared ground of every repair of the user's state files: the canonical form of a path that
// locks and state ids key on, the cross-process mutation locks (one lock file per canonical path in
// paths::RepairMutationLockDir(), taken in sorted order under one deadline), file-system steps that
// never replace or delete a node (rename without replacing, displacement to a unique cleanup name,
// putting a node back only where nothing has appeared), and state ids: lowercase hex SHA-256
// digests of a JSON record of a node's kind, mode, link text and content digest, bound to a target
// identity (the digest of the canonical path), so that a node moved aside can still be recognised.
//
// Files are always opened through the paths as given; the canonical form is only a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/release.h"
#include "fileutil/fd.h"

namespace kestovan::repair {

// ---- Canonical repair paths ----

// Absolute and cleaned, existing parent folders resolved through symbolic links, the last element
// kept as written (a link is identified by its own path). On a case-insensitive folder the text is
// lower-cased with "/" separators. "" for a blank path.
std::string canonicalRepairPath(std::string_view path);
// The path with its existing parent folders resolved (missing ones kept in order); unchanged when
// no ancestor resolves, "" for "".
std::string resolveParentSymlinkPath(std::string_view path);
// Whether names in the nearest existing folder above path compare without regard to case (never on
// Linux).
bool platformRepairPathCaseInsensitive(std::string_view path);
// The nearest existing folder above path (the path itself is not examined), or "".
std::string existingRepairPathParent(std::string_view path);
// The full link resolution of an existing node (every link followed, realpath(3)); "realpath
// <path>: ..." when it does not resolve.
base::Result<std::string> evalRepairSymlinks(const std::string& path);

// ---- Mutation locks ----

// Takes one exclusive cross-process lock per distinct canonical path (blank paths skipped), in
// ascending order, under one deadline for the whole set (timeout; 5 s when not positive), all or
// none. The lock files are sha256(canonical) + ".lock" in paths::RepairMutationLockDir() (made
// 0700, also for an empty list). Returns the holder of the set (released last first, once) or
// "lock repair mutations: OS user cache directory is unavailable", "lock repair mutations: create
// lock directory: %w", "lock repair mutations: %w". The clock paces the deadline (tests).
base::Result<base::Releaser> lockRepairMutationsTimeout(base::Duration timeout,
                                                        const std::vector<std::string>& paths,
                                                        base::Clock& clock = base::RealClock());

// ---- Never-replacing file steps ----

// Renames from → to, failing when to exists, never copying across file systems, and flushing the
// folders' entries before it returns. Errors read "rename <from> <to>: <cause>" with the errno kept
// (base::ErrnoOf).
base::Error renameRepairNodeNoReplace(const std::string& from, const std::string& to);
// True when err (or an error it wraps) is a rename failure because the destination exists / the
// source is missing (a missing destination folder does not count as a missing source).
bool isRepairDestinationExists(const base::Error& err);
bool isRepairSourceMissing(const base::Error& err);
// Moves path to "<path>.kestovan-cleanup-<unix ns>-<attempt>" (attempts 0..15, the clock read at
// each) without replacing; "" and no error when path does not exist; "remove repair node: cannot
// allocate cleanup path" when all 16 names are taken; other rename failures unchanged.
base::Result<std::string> moveRepairNodeToUniqueCleanup(const std::string& path,
                                                        base::Clock& clock = base::RealClock());
// Moves displaced back to original without replacing; "restore repair target: %w" (the displaced
// node then stays where it is).
base::Error restoreRepairNodeIfAbsent(const std::string& displaced, const std::string& original);
// Opens the node path names for reading without following a final link: a regular file opens for
// reading; a final link (or another node that is not a regular file) opens as the node itself, so
// the caller must fstat the descriptor and trust the content only of a regular file. Opening
// never blocks on a named pipe. Errors are the system's ("open <path>: ...").
base::Result<fileutil::Fd> openRepairRegularRead(const std::string& path);
// True when root is an existing folder (not a link) and path, its folder's links resolved, lies
// strictly inside root with its links resolved. The node itself need not exist; its folder must.
bool repairNodeInsideResolvedRoot(std::string_view root, std::string_view path);
// Lowercase hex SHA-256 of the file's content (a final link followed), streamed. Errors: "open
// <path>: ...", "read <path>: ...".
base::Result<std::string> hashFile(const std::string& path);

// ---- State ids ----

// The lowercase hex SHA-256 of the value's compact JSON (keys as stored; "<", ">", "&", U+2028,
// U+2029 escaped; invalid UTF-8 as U+FFFD).
std::string repairPlanStateID(const base::Json& value);

// The lowercase hex SHA-256 of the canonical path's UTF-8 bytes; "" for a blank path.
std::string repairPlanTargetIdentity(std::string_view path);

// The mode word of a node from its st_mode (as lstat gives it): permission bits 0777 plus the
// flags every program encodes alike: directory 1<<31, symlink 1<<27, device 1<<26, named pipe
// 1<<25, socket 1<<24, setuid 1<<23, setgid 1<<22, character device 1<<21 (with device), sticky
// 1<<20, irregular 1<<19 (a type the system does not know).
uint32_t repairModeWord(unsigned st_mode);
// The bits among those that name a type (not setuid, setgid, sticky).
inline constexpr uint32_t kRepairModeTypeBits =
    (1u << 31) | (1u << 27) | (1u << 26) | (1u << 25) | (1u << 24) | (1u << 21) | (1u << 19);
inline constexpr uint32_t kRepairModeDir = 1u << 31;
inline constexpr uint32_t kRepairModeSymlink = 1u << 27;

struct repairFileSnapshot {
  std::string state_id;
  std::string content;  // the bytes read (empty when not read)
  bool read = false;    // whether the content could be read
};
// The file state id of the node at read_path (examined without following a final link, its
// content read through it) under identity_path's target identity, with the bytes read. Kinds:
// "missing", "unreadable", "file", "file-unreadable", "symlink", "symlink-unreadable",
// "directory", "other". Only a regular file (or a link to one) has its content read: a folder, a
// device or a pipe carries no content. Never fails.
repairFileSnapshot repairPlanFileSnapshotFor(const std::string& read_path,
                                             const std::string& identity_path);
// The file state id of a record: the identity path's target, the kind, the mode word (omitted
// when 0), the link text (omitted when empty) and, when read, the SHA-256 of content.
std::string repairPlanReadStateIDFor(const std::string& identity_path, uint32_t mode,
                                     std::string_view kind, std::string_view link_target, bool read,
                                     std::string_view content);

// One node of a tree: rel is "/"-separated below the root ("" for the root itself); content is a
// file's SHA-256 or a link's target text.
struct repairPlanTreeEntry {
  std::string rel;
  std::string kind;  // "unreadable", "file", "file-unreadable", "symlink", "symlink-unreadable",
                     // "directory" or "other"
  uint32_t mode = 0;
  std::string content;

  friend bool operator==(const repairPlanTreeEntry&, const repairPlanTreeEntry&) = default;
};
// Every node of the tree at root, walked depth-first without following links, sorted by rel
// (bytes) and then kind. A folder whose listing fails adds a second entry of kind "unreadable"
// named by its full walked path; a root whose attributes cannot be read gives only that entry.
// Never fails.
std::vector<repairPlanTreeEntry> repairPlanTreeEntries(const std::string& root);
// The tree state id: {"target": identity, "entries": [...]} of the tree at root.
std::string repairPlanTreeStateIDFor(const std::string& root, const std::string& identity_path);
// The tree state id for a folder (read_path examined without following a final link), else the
// file state id.
std::string repairPlanReleaseNodeStateFor(const std::string& read_path,
                                          const std::string& identity_path);

// The failure of a state check: the id confirmed and the id found.
class repairPlanStateMismatch final : public base::ErrorObject {
 public:
  repairPlanStateMismatch(std::string expected, std::string got)
      : expected_(std::move(expected)), got_(std::move(got)) {}
  // "repair plan preview changed since confirmation; re-preview and re-confirm (expected %s, got
  // %s)"
  std::string Message() const override;
  const std::string& expected() const { return expected_; }
  const std::string& got() const { return got_; }

 private:
  std::string expected_;
  std::string got_;
};
// A repairPlanStateMismatch when the current id differs from expected (exact comparison).
base::Error verifyRepairPlanStateIDFor(const std::string& read_path,
                                       const std::string& identity_path, std::string_view expected);
base::Error verifyRepairPlanReleaseNodeStateFor(const std::string& read_path,
                                                const std::string& identity_path,
                                                std::string_view expected);

}  // namespace kestovan::repair
