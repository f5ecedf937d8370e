// The canonical key of a session transcript path. Every per-path save mutex, session lease and
// saved baseline compares paths by it, so that different spellings of one file (relative, with
// "." or ".." elements, through a linked folder) share one lock and compare equal.
//
// The key keeps the letter case of the path: on Linux "A.jsonl" and "a.jsonl" are two files, and
// lease files are named after the key, so a lower-cased key would put them in another folder. The
// Windows rules (long-path prefixes, no letter case) are kept as pure functions below.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::session {

// The key of path: trimmed, cleaned, made absolute (the cleaned path when the working folder is
// unknown) and resolved through its deepest existing ancestor. Never fails: parts that cannot be
// resolved are kept as they are.
std::string canonicalSessionSavePath(std::string_view path);

// "" for a path that is empty or only white space, else canonicalSessionSavePath of it.
std::string CanonicalSessionPath(std::string_view path);

// The cleaned path with its deepest existing ancestor resolved through all its links, the
// missing names joined back on, nearest to the ancestor first: a file that does not exist yet
// gets the key it will have once it exists. The path as given when not even the root resolves.
std::string resolvePathThroughExistingAncestor(std::string_view path);

// Windows path rules, pure (no file system access).

// Drops a long-path prefix, compared without regard to letter case: "\\?\UNC\" becomes "\\",
// else a leading "\\?\" is dropped. Other paths are returned unchanged.
std::string trimWindowsLongPathPrefix(std::string_view path);

// The Windows form of the key without the link resolution: trimmed, long-path prefix dropped,
// made absolute against cwd (a drive-relative or rooted path takes cwd's drive), cleaned,
// backslash separated and lower-cased. "" for a blank path.
std::string windowsSessionPathKey(std::string_view path, std::string_view cwd);

}  // namespace kestovan::session
