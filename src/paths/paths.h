// Lexical path rules with the host's conventions ("/" separated): nothing here touches the file
// system except Abs, which reads the working folder, and EvalSymlinksAllowMissing. Every copy of
// path cleaning in the code base is this one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::paths {

// Removes repeated separators, "." elements and resolvable ".." elements (".." above the root of
// a rooted path is dropped, above the start of a relative one kept); the empty path cleans to ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
bool IsAbs(std::string_view path);
// Cleaned absolute form against the working folder; fails when the working folder is unknown.
base::Result<std::string> Abs(std::string_view path);
// The cleaned path with its links resolved; missing trailing elements are joined back onto the
// resolved nearest existing ancestor. Touches the file system (lstat, realpath).
base::Result<std::string> EvalSymlinksAllowMissing(std::string_view path);
// The path of target relative to base (both cleaned); fails when one is absolute and the other not,
// or when base holds ".." elements that cannot be undone.
base::Result<std::string> Rel(std::string_view base, std::string_view target);
// All but the last element, cleaned ("." for a bare name).
std::string Dir(std::string_view path);
// The last element ("." for the empty path, "/" for the root).
std::string Base(std::string_view path);

}  // namespace kestovan::paths
