// The canonical todo list: the one task plan the model writes with todo_write and advances with
// complete_step, held by the agent in serial form (a completed prefix, one current entry, pending
// entries after it). The readiness check, the delivery gates, the todo-stall guard and the
// controller read it; it is rebuilt from the transcript whenever a session is bound.
//
// The pure parts live here; the agent's own operations (the Seams members and Agent's
// CanonicalTodoState, SeedTodoState, ReplaceTodoState) are defined in todostate.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "evidence/todo.h"
#include "provider/types.h"

namespace kestovan::agent {

// The output a host-driven advance announces for its synthetic todo_write call.
inline constexpr std::string_view kTodoAdvancedOutput = "task list advanced by complete_step";

// After trimming, the tool result text starts with "error:", "Error:", "[error" or "blocked:".
bool toolResultFailed(std::string_view text);
// The tool-call ids of tool messages whose result did not fail.
std::unordered_set<std::string> successfulToolCallIDs(const std::vector<provider::Message>& msgs);
// The list the transcript leaves: the last successful todo_write, with the successful
// complete_step calls from its message on applied in order (a refused advance is skipped).
// Empty when no todo_write succeeded.
std::vector<evidence::TodoItem> rebuildTodoList(const std::vector<provider::Message>& msgs);

// The arguments {"todos": list} of a todo_write carrying the list ("null" for an empty list).
std::string todoWriteArgs(const std::vector<evidence::TodoItem>& todos);

// Some entry's trimmed status is exactly "in_progress".
bool todoListHasActive(const std::vector<evidence::TodoItem>& todos);
// The list is not empty and has an unfinished entry.
bool todoListHasIncomplete(const std::vector<evidence::TodoItem>& todos);
// The number of entries whose trimmed status is "completed", and whether any entry is not.
std::pair<int64_t, bool> todoListProgress(const std::vector<evidence::TodoItem>& todos);
// The unfinished entries with their 1-based positions; false when the list is empty.
std::pair<std::vector<evidence::TodoStepMatch>, bool> incompleteTodoList(
    const std::vector<evidence::TodoItem>& todos);

// The call id of the n-th host advance (1-based counter) completing the entry at `position`.
std::string hostAdvanceCallID(int64_t n, int64_t position);

}  // namespace kestovan::agent
