// Remote paths are POSIX paths whatever the local system: "/" separators, cleaned lexically.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::remote::sftpfs {

// The shortest equivalent path: repeated "/" joined, "." elements dropped, ".." elements removed
// with the element before them (at the root they are dropped), no trailing "/". "" gives ".".
std::string PathClean(std::string_view path);
// a and b joined with "/" and cleaned; empty parts are left out ("" when both are empty).
std::string PathJoin(std::string_view a, std::string_view b);
// The last element: trailing "/" ignored, "/" for the root, "." for an empty path.
std::string PathBase(std::string_view path);
// Everything but the last element, cleaned: "." when there is no directory part.
std::string PathDir(std::string_view path);

}  // namespace kestovan::remote::sftpfs
