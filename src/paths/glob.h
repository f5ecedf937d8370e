// Slash paths and the double-star glob matcher of the glob tool.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::paths {

// Every backslash turned into "/", then CleanPath.
std::string NormalizeSlashPath(std::string_view path);

// Whether path matches the double-star glob pattern, both normalised first. "*" matches a run of
// characters within one segment, "?" one character other than "/", "[...]" a class (negated by
// "^" or "!"), "{a,b}" any alternative, and "**" as a whole segment zero or more segments. The
// match covers the whole path. A backslash is a separator, never an escape. A malformed pattern
// (an unclosed "[" or "{") matches nothing.
bool MatchSlashGlob(std::string_view path, std::string_view pattern);

}  // namespace kestovan::paths
