// Plan todos: when the user approves a plan, its list items become the executor's serial task
// list (shown as a "todo_write" call with the id "plan-seed"); when the execution turn then ends
// without the model touching the list, every step is marked completed.
//
//   std::string j = c.seedPlanTodos(plan);      // "" when the plan has no list items
//   int64_t start = c.sessionMessageCount();
//   ... the execution turn ...
//   if (ok && !j.empty() && !c.hasTodoUpdateSince(start)) c.completePlanTodos(j);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "evidence/todo.h"

namespace kestovan::control {

// At most this many steps are taken from a plan.
inline constexpr size_t kPlanTodoLimit = 20;
inline constexpr std::string_view kPlanSeedToolID = "plan-seed";

// One step of a plan: level 0 a phase or plain step, 1 a sub-step of the phase above it.
struct seedTodo {
  std::string Content;  // "content"
  std::string Status;   // "status"
  int64_t Level = 0;    // "level", left out when 0

  bool operator==(const seedTodo&) const = default;
};

struct planListItem {
  std::string content;
  int64_t level = 0;

  bool operator==(const planListItem&) const = default;
};
// The step one line of a plan holds: a bullet ("- ", "* ", "+ ") or numbered ("1." / "1)")
// item, also after "#" heading marks; checkboxes, backquotes and "**" removed. None otherwise.
std::optional<planListItem> listItem(std::string_view line);
// The plan's steps in order (at most kPlanTodoLimit), normalised into a serial list.
std::vector<seedTodo> parsePlanTodos(std::string_view plan);
// {"todos":[...]} of the plan's steps; "" without steps or when they are no valid serial list.
std::string PlanTodosJSON(std::string_view plan);
// The same list with every status "completed"; "" when json holds no list.
std::string completedPlanTodosJSON(std::string_view json);
// The task list of the JSON as todo entries; empty when it does not decode.
std::vector<evidence::TodoItem> agentTodoStateFromArgs(std::string_view json);

// A "todo_write" call the host made, shown as its dispatch and result (read-only) with the task
// list JSON args and output.
void emitHostTodoWrite(event::Sink& sink, std::string_view id, std::string args,
                       std::string output);

}  // namespace kestovan::control
