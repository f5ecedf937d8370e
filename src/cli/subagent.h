// The "subagent" command: lists, creates, edits and deletes subagent profiles (skills that
// run as subagents), keeps model and effort overrides of the built-in ones in the user
// configuration, and runs one profile once with a task. Exit codes: 0, 1 failure, 2 usage.
#pragma once

#include <string_view>

#include "cli/dispatch.h"

namespace kestovan::cli {

int subagentCommand(const ArgList& args);

}  // namespace kestovan::cli
