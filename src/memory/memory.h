// Durable memory: facts saved as Markdown files with a fixed YAML header, in a project store
// folder (one per workspace) and a global store folder, each with a "MEMORY.md" index that keeps
// the user's own lines, an ".archive" folder for forgotten facts and ".revisions" for earlier
// versions.
//
// The store keeps no cache: every call reads the folders again, so changes made by another process
// or by hand are seen at the next call. Reads never fail (they skip what they cannot read). Every
// change holds storeMutex (process-wide, not re-entrant) and the lock file of each store folder,
// so changes of two tasks or two processes never interleave. Locked operations call only the
// unlocked inner functions below (never Archive or SaveWithOptions themselves).
//
// Store folders are created 0700 and every fact, revision and index file is written 0600: facts
// are stored as given, never redacted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/release.h"

namespace re2 {
class RE2;
}

namespace kestovan::memory {

// The kind of a fact: "user", "feedback", "project" or "reference".
using Type = std::string;
// "project" or "global".
using FactScope = std::string;

inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeGlobal = "global";

inline constexpr std::string_view kIndexFile = "MEMORY.md";
inline constexpr std::string_view kArchiveDir = ".archive";
inline constexpr std::string_view kRevisionsDir = ".revisions";
// The lock file of a store folder (held for every change of that folder).
inline constexpr std::string_view kLockFile = ".memory.lock";

// Permission bits of store folders and of the files in them.
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// The slug bound in bytes.
inline constexpr int kSlugLimit = 252;

inline const base::Error errStoreUnavailable =
    base::NewError("memory store unavailable (no user config dir)");
inline const base::Error errNeedsName = base::NewError("memory needs a name");

// One fact, passed and returned by value.
struct Memory {
  std::string ID;        // "mem-" + 32 hex digits, or "legacy-" + 24 for files that carry none
  int64_t Revision = 0;  // 1 for a new fact, +1 at every save; at least 1 once loaded
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::string Name;  // the file of a saved fact is Name + ".md"
  std::string Title;
  std::string Description;
  std::string Type;   // a Type
  std::string Scope;  // a FactScope; empty only straight after reading a header without one
  std::string Body;   // Markdown, trimmed

  bool operator==(const Memory&) const = default;
};

struct ArchivedMemory : Memory {
  std::string Path;  // the store folder + ".archive" + the file name
  base::Time ArchivedAt{};

  bool operator==(const ArchivedMemory&) const = default;
};

// Options of a revisioned save; the zero value is a plain save.
struct SaveOptions {
  int64_t ExpectedRevision = 0;
  bool RequireExpectedRevision = false;
  bool RequireCreate = false;
};

struct SaveResult {
  std::string Path;
  kestovan::memory::Memory Memory;
  std::optional<kestovan::memory::Memory> Previous;
};

struct MigrationReport {
  int Migrated = 0;
};

// A fact file found in a store folder.
struct FoundMemory {
  std::string Path;  // the folder joined with the file's real base name
  kestovan::memory::Memory Memory;
};

// A memory reference parsed: an id, a name (with or without ".md"), or "project/" or "global/"
// and a name.
struct memoryReference {
  std::string raw;    // the reference trimmed
  std::string name;   // slug of the name part without a final ".md"
  std::string scope;  // "project" or "global" when scoped
  bool scoped = false;
};

// The change lock of a store: storeMutex and the lock files of its folders, released together.
using StoreLock = base::Releaser;

// The two store folders of a workspace. A plain value: copies behave identically. Either folder
// may be empty; both empty means memory is unavailable.
struct Store {
  std::string Dir;        // project store folder
  std::string GlobalDir;  // global store folder

  bool Available() const { return !Dir.empty() || !GlobalDir.empty(); }

  // The global folder when set and scope normalises to "global", else the project folder.
  std::string DirFor(std::string_view scope) const;
  // The index lines of List, each followed by "\n" (rendered from the fact files).
  std::string Index() const;
  // The file of the referenced fact, or the safe path it would have; "" when none can be made.
  std::string Path(std::string_view reference) const;
  std::optional<Memory> Read(std::string_view reference) const;
  // One fact per name (the global one when both folders have it), sorted by Name.
  std::vector<Memory> List() const;
  // Every fact, sorted by Name, then Scope (global first), then ID.
  std::vector<Memory> ListAll() const;
  // Archived facts of both folders, newest first, then by Name, then by Path.
  std::vector<ArchivedMemory> ListArchived() const;
  // Moves the referenced fact into ".archive" and drops its index line; returns the archived
  // path ("" when nothing was archived). Locked.
  base::Result<std::string> Archive(std::string_view reference) const;
  base::Error Delete(std::string_view reference) const;

  // Revisioned saves, history, restore and migration (revisions.cpp, migrate.cpp). Locked, except
  // Revisions and Restore's lookups.
  base::Result<SaveResult> SaveWithOptions(const Memory& m, const SaveOptions& opts) const;
  base::Result<std::string> Save(const Memory& m) const;
  std::vector<Memory> Revisions(std::string_view reference) const;
  base::Result<SaveResult> Restore(std::string_view reference, int64_t revision) const;
  base::Result<SaveResult> RestoreArchived(std::string_view path) const;
  base::Result<MigrationReport> MigrateV2() const;

  // ---- package-internal ----

  // The store folders in visiting order: the global folder, then the project folder, when the
  // global one is set and differs from the project one; else the project folder. Empty ones left
  // out.
  std::vector<std::string> dirs() const;
  // The folder a scoped reference is looked up in.
  std::string scopeDir(std::string_view scope) const;
  std::optional<FoundMemory> findActive(std::string_view reference) const;
  std::optional<FoundMemory> findActiveInDir(std::string_view dir,
                                             std::string_view reference) const;
  // "global" when the global folder is set and path's folder is it, else "project".
  FactScope scopeForPath(std::string_view path) const;
  // The default scope of a fact read from dir.
  FactScope scopeForDir(std::string_view dir) const;
  std::vector<Memory> globalGuidance() const;
  std::vector<Memory> globalGuidanceForProject() const;
  // Archive's work, for callers that already hold the lock.
  base::Result<std::string> archiveUnlocked(std::string_view reference) const;
  // archiveInDir, then the folder's index without the name when a file was archived or the index
  // names it.
  base::Result<std::string> archiveMemoryInDir(const std::string& dir, std::string_view name) const;
  // Takes storeMutex, then the lock file of each store folder in visiting order. Folders that do
  // not exist are created (kDirMode) when create_missing is set, else left unlocked (a change
  // there would create them). Errors: the folder creation's, or "memory store lock: <err>"; a
  // thread that already holds the lock gets "memory store lock: already held by this task"
  // instead of waiting for itself. Release the holder on the thread that took it.
  base::Result<StoreLock> lock(bool create_missing) const;
};

// The process-wide lock around every change of any store. Not re-entrant.
std::mutex& storeMutex();

Type NormalizeType(std::string_view type);
FactScope NormalizeFactScope(std::string_view scope);
bool isValidType(std::string_view type);
// The project folder (state root/projects/<workspace slug>/memory) and the global folder (state
// root/memory/global); both empty for an empty state root. Nothing is created.
Store StoreFor(std::string_view state_root, std::string_view working_dir);

memoryReference parseMemoryReference(std::string_view reference);
std::string absOf(std::string_view path);
bool sameDir(std::string_view a, std::string_view b);
// "id:<id>", "name:<slug>", and "title:<letters and digits lower-cased>" when the title has any.
std::vector<std::string> recallIdentityKeys(const Memory& m);
std::string normalizedRecallTitle(std::string_view title);

// Reads a fact file; none when it cannot be read. Defaults: Name from the file name, a legacy
// id, revision 1, missing times from the file's modification time.
std::optional<Memory> loadMemory(const std::string& path);
// The fact files of a folder in file-name order (folders, "MEMORY.md" and other names skipped;
// unreadable ones too). Scope is left as read.
std::vector<FoundMemory> factFilesIn(const std::string& dir);
// The fact file's bytes: the fixed header, an empty line, the body and "\n", stored with
// frontmatter::StoredBytes so that the body reads back as it was (its own CR LF included).
std::string render(std::string_view name, const Memory& m);
// The persisted "type" of a fact of this normalised type and scope.
std::string persistedType(std::string_view type, std::string_view scope);

std::string slug(std::string_view text);
std::string oneLine(std::string_view text);
// The text with each byte that is not part of valid UTF-8 as U+FFFD. The package patterns match
// no text that holds such a byte, so names and index lines are made of valid UTF-8 only.
std::string validUTF8(std::string_view text);
std::string displayTitle(std::string_view title, std::string_view name);

// "legacy-" + 24 hex digits of SHA-256("kestovan-memory-v2\0" + scope + "\0" + slug(name)).
std::string legacyMemoryID(std::string_view name, std::string_view scope);
// The header's scope when valid, else "global" for "user"/"feedback" and "project" otherwise.
std::string legacyIdentityScope(std::string_view header_scope, std::string_view type);
// "mem-" + 32 hex digits from getrandom; from SHA-256 of name and time when that fails.
std::string newMemoryID(std::string_view name, base::Time now);

// dir joined with a local relative path, absolute; errors errStoreUnavailable (empty dir) or
// "memory path escapes store: <rel>".
base::Result<std::string> safeJoin(std::string_view dir, std::string_view rel);
// Moves the file of name (its slugged name + ".md") from dir into dir/.archive through a handle
// confined to dir. "" when dir or the file does not exist.
base::Result<std::string> archiveInDir(const std::string& dir, std::string_view name);
// The same for a file known by its real base name (which may differ from its slugged name).
base::Result<std::string> archiveFileInDir(const std::string& dir, std::string_view file_name);
// The archive file name for a time: "20060102-150405.000-<name>.md" (without collision suffix).
std::string archiveFileName(base::Time t, std::string_view name);
// The archive time in a file name, when it starts with one.
std::optional<base::Time> archiveTimeFromName(std::string_view file_name);

// Index maintenance of a store folder's "MEMORY.md". An index line escapes the title for a Markdown
// link ("\\", "[", "]", and "(" after "]"), so that indexLinePattern gives every line its own name.
// Rewrites keep the bytes of each line they do not change, in the file's encoding.
std::string renderIndexLine(std::string_view name, const Memory& m);
std::map<std::string, std::string> indexLinesExceptIn(const std::string& dir,
                                                      std::string_view name);
bool indexContainsIn(const std::string& dir, std::string_view name);
base::Error flushIndexIn(const std::string& dir, const std::map<std::string, std::string>& lines);
base::Error reindexIn(const std::string& dir, std::string_view name, const Memory& m);

// Replaces path atomically (".memory-*.tmp" in its folder, flushed, renamed); creates the folder
// (kDirMode) first.
base::Error writeMemoryAtomic(const std::string& path, std::string_view bytes,
                              mode_t mode = kFileMode);

// The package patterns (RE2, compiled once).
const re2::RE2& indexLinePattern();
const re2::RE2& slugSeparatorPattern();
const re2::RE2& homePathPattern();
const re2::RE2& emailPattern();

}  // namespace kestovan::memory
