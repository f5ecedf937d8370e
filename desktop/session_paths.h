// Checks of the session paths the front end hands over: a path reaches a session file only after
// validateSessionPath accepted it for a session directory (a transcript name, below the
// directory, and still below it once symbolic links are resolved).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::desktop {

// A session path accepted inside a session directory.
struct validatedSessionPath {
  std::string path;  // absolute and cleaned; links not resolved
  std::string base;  // its file name
};

// Validates path (relative paths are taken inside dir) as a transcript below dir. Refusals, the
// path as the caller passed it in place of %s: "empty session path", "not a session file: %s"
// (no transcript name, or an existing folder), "session path outside session dir: %s" (leaves
// dir, or is dir itself), "session path escapes session dir: %s" (leaves dir once links are
// resolved; for a transcript that does not exist yet, its deepest existing folder is resolved).
// A transcript that does not exist yet is valid. Folder errors are returned as they are.
base::Result<validatedSessionPath> validateSessionPath(std::string_view dir, std::string_view path);

// A session folder's trash folder, and the record in each of its item folders.
inline constexpr std::string_view kTrashDirName = ".trash";
inline constexpr std::string_view kTrashMetaName = ".trash-meta.json";

// A trashed transcript accepted inside a session directory's ".trash" folder.
struct validatedTrashedSessionPath {
  std::string path;  // absolute and cleaned; links not resolved
  std::string base;  // its file name
  std::string item;  // the absolute item folder holding it
};

// Validates path (relative paths are taken inside dir's ".trash") as a transcript exactly one item
// folder below dir's ".trash"; an item folder named otherwise than the file must hold a
// ".trash-meta.json" whose "key" is the file name. Refusals, the path as passed in place of %s:
// "empty session path", "not a session file: %s", "session path outside trash dir: %s",
// "invalid trash session path: %s", "session path escapes trash dir: %s".
base::Result<validatedTrashedSessionPath> validateTrashedSessionPath(std::string_view dir,
                                                                     std::string_view path);
// The trash record ".trash-meta.json" of an item folder.
struct trashedSessionMeta {
  std::string Key;        // "key": the transcript's file name inside the item folder
  int64_t DeletedAt = 0;  // "deletedAt": when the move into the trash finished, Unix ms
};
// Reads and decodes the item folder's record: the read error, or a decoding error for text that
// is no JSON object or has a "key" that is no string or a "deletedAt" that is no 64-bit integer.
base::Result<trashedSessionMeta> readTrashedSessionMeta(std::string_view itemDir);

// The trashed transcripts of dir (absolute paths, at most one per item folder, in item-name
// order); a missing ".trash" gives none. Errors: reading ".trash" other than its absence.
base::Result<std::vector<std::string>> listTrashedSessionFiles(std::string_view dir);
// "deletedAt" (Unix milliseconds) of the ".trash-meta.json" beside the trashed transcript; 0
// without a readable record.
int64_t trashedSessionDeletedAt(std::string_view path);
// Whether the session file holds a conversation: false for a blank path, a session with its
// cleanup-pending mark, a file that cannot be examined, a folder, an empty file or one that does
// not load.
bool sessionFileHasConversationContent(std::string_view path);

// Whether target lies outside folder by the relative path from folder to it: true when that
// cannot be computed, is ".", "..", starts with "../" or is absolute (so folder itself is outside).
bool pathOutsideDir(std::string_view folder, std::string_view target);

}  // namespace kestovan::desktop
