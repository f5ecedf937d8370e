// The "report" command: previews, sends (on the user's word) and deletes the local crash
// reports of kestovan-cli. Exit codes: 0 (also no report), 1 failure, 2 usage error.
#pragma once

#include <string_view>

#include "cli/dispatch.h"

namespace kestovan::cli {

int reportCommand(const ArgList& args);

}  // namespace kestovan::cli
