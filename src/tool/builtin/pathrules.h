// Lexical path rules of the two platforms the path layer knows. The host's rules are those of
// package paths; the Windows rules (drive letters, UNC shares, "\" separators, letter case ignored
// when comparing elements, reserved device names) stay pure so they are built and tested on every
// host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "paths/locations.h"

namespace kestovan::tool::builtin {

using paths::Platform;

// The rules of the host this program runs on.
Platform HostPlatform();

// The volume of a Windows path: "C:" for a drive, "\\host\share" for a UNC path, else "".
std::string windowsVolumeName(std::string_view path);
// Whether name (an element, extension included) is a reserved Windows device name such as "CON",
// "nul.txt" or "COM1".
bool windowsReservedName(std::string_view name);

std::string cleanWith(Platform p, std::string_view path);
std::string joinWith(Platform p, std::string_view a, std::string_view b);
bool isAbsWith(Platform p, std::string_view path);
// The path of target relative to base; on Windows the volumes must match and elements compare
// without regard to letter case.
base::Result<std::string> relWith(Platform p, std::string_view base, std::string_view target);
// Lexically local: not absolute, no volume, not climbing above its start, no reserved name
// (Windows).
bool isLocalWith(Platform p, std::string_view path);
char separatorOf(Platform p);

}  // namespace kestovan::tool::builtin
