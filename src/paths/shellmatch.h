// Matching one path element against a shell pattern, with the rules of Go's path.Match.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestovan::paths {

// The error of a malformed shell pattern.
inline const base::Error ErrBadPattern = base::NewError("syntax error in pattern");

// Whether name matches the shell pattern as a whole: "*" any run of characters but "/" (leading
// dots included), "?" one character but "/", "[...]" a class ("^" negating, "a-z" ranges), "\"
// escaping the next character. A malformed pattern fails with ErrBadPattern whatever the name.
base::Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name);

}  // namespace kestovan::paths
