// Checks of the session paths the front end hands over: a path reaches a session file only after
// validateSessionPath accepted it for a session directory (a transcript name, below the
// directory, and still below it once symbolic links are resolved).
#pragma once

#include <string>
#include <string_view>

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

// Whether target lies outside folder by the relative path from folder to it: true when that
// cannot be computed, is ".", "..", starts with "../" or is absolute (so folder itself is outside).
bool pathOutsideDir(std::string_view folder, std::string_view target);

}  // namespace kestovan::desktop
