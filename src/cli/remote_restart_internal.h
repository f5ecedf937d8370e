// The check "remote restart" makes before it signals anything, apart so that tests reach it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// Whether the command line words (of /proc/<pid>/cmdline) are "<program> remote
// runtime-workbench ..." listening on socket: the "--socket" value as the runtime reads it
// ("--socket PATH" or "--socket=PATH", the last one counting), a relative one taken against cwd
// (the process's working folder; never matched when cwd is empty).
bool restartIsRuntimeFor(const std::vector<std::string>& words, std::string_view cwd,
                         std::string_view socket);

}  // namespace kestovan::cli
