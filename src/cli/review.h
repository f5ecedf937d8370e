// The "review" command: a code review of local changes (the working tree's diff, the changes
// since a base, or one commit) by the review skill running as a read-only subagent on a session
// that is never saved. Exit codes: 0 (also nothing to review), 1 failure, 2 option error.
#pragma once

#include <string_view>

#include "cli/dispatch.h"

namespace kestovan::cli {

int reviewCommand(const ArgList& args);

}  // namespace kestovan::cli
