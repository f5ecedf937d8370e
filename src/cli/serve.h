// The "serve" subcommand: one session controller for the working folder behind the browser
// front end, with its authentication modes, port, token and pid files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::cli {

// The arguments after "serve" → exit code (0 stopped cleanly or printed a hash, 1 a failure,
// 2 a flag or profile error).
int runServe(const std::vector<std::string>& args);

}  // namespace kestovan::cli
