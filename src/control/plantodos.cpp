// Plan todos: the steps of an approved plan as the executor's task list.

#include "control/plantodos.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "evidence/serial.h"

namespace kestovan::control {

namespace {

// Used both for the calls the host shows and for finding the model's own calls in the session.
constexpr std::string_view kPlanTodoTool = "todo_write";

// Keeps order and length, which parsePlanTodos relies on when it copies results back by index.
std::vector<evidence::TodoItem> planTodoItems(const std::vector<seedTodo>& steps) {
  std::vector<evidence::TodoItem> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    out.push_back(evidence::TodoItem{.Content = s.Content, .Status = s.Status, .Level = s.Level});
  }
  return out;
}

std::string planTodosEncode(const std::vector<seedTodo>& steps) {
  base::Json list = base::Json::array();
  for (const auto& s : steps) {
    base::Json item = base::Json::object();
    item["content"] = s.Content;
    item["status"] = s.Status;
    if (s.Level != 0) item["level"] = s.Level;
    list.push_back(std::move(item));
  }
  base::Json j = base::Json::object();
  j["todos"] = std::move(list);
  return base::CompactJson(j);
}

// The steps of a task-list JSON; none when it does not decode.
std::optional<std::vector<seedTodo>> planTodosDecode(std::string_view json) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json* todos = jd::Field(*parsed, "todos");
  std::vector<seedTodo> out;
  // A missing or null list is an empty one, not a failure; a value of another type fails.
  if (!todos || todos->is_null()) return out;
  if (!todos->is_array()) return std::nullopt;
  for (const base::Json& v : *todos) {
    seedTodo s;
    // One entry that is neither an object nor null rejects the whole list, so no partial list is
    // returned.
    if (!v.is_null() && !v.is_object()) return std::nullopt;
    // The decoders return something truthy on failure, and the first failing field ends the
    // decoding.
    if (jd::DecodeString(jd::Field(v, "content"), s.Content, "seedTodo.content") ||
        jd::DecodeString(jd::Field(v, "status"), s.Status, "seedTodo.status") ||
        jd::DecodeInt(jd::Field(v, "level"), s.Level, "seedTodo.level")) {
      return std::nullopt;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// s with every occurrence of what removed.
std::string planTodoErase(std::string s, std::string_view what) {
  // The search resumes where the text was cut, so "a***b" without "**" is "a*b". what must not be
  // empty: find would then succeed at the same place forever.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
  return s;
}

bool planTodoDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Strips a line from the outside in: indentation, heading marks, list marker, checkbox, inline
// marks. "  - [ ] **Add** `x`" has width 2, loses "- ", then "[ ] ", then the marks, and comes out
// as "Add x" at level 1.
std::optional<planListItem> listItem(std::string_view line) {
  size_t width = 0;
  size_t i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
    // A tab counts as 4 columns, so one tab is enough for a sub-step while a single space is not.
    width += line[i] == '\t' ? 4 : 1;
  }
  std::string_view rest = line.substr(i);
  if (rest.empty()) return std::nullopt;

  bool heading = false;
  if (rest.front() == '#') {
    size_t hashes = rest.find_first_not_of('#');
    // The marks need a blank after them: "## 1. Setup" goes on as "1. Setup", whereas "#1" keeps
    // its mark and fails the marker test below.
    if (hashes != std::string_view::npos && rest[hashes] == ' ') {
      heading = true;
      rest = base::TrimUnicodeSpace(rest.substr(hashes));
    }
  }

  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) {
    rest.remove_prefix(2);
  } else {
    size_t digits = 0;
    while (digits < rest.size() && planTodoDigit(rest[digits])) ++digits;
    // Also guards the two reads that follow: for "1." digits is 1 and index 2 would be past the
    // end.
    if (digits == 0 || digits + 1 >= rest.size()) return std::nullopt;
    if (rest[digits] != '.' && rest[digits] != ')') return std::nullopt;
    // Keeps a decimal such as "1.5 hours" from being taken for item 1.
    if (rest[digits + 1] != ' ') return std::nullopt;
    rest.remove_prefix(digits + 2);
  }

  rest = base::TrimUnicodeSpace(rest);
  if (rest.starts_with("[ ] ")) rest.remove_prefix(4);
  if (rest.starts_with("[x] ")) rest.remove_prefix(4);
  std::string content = planTodoErase(planTodoErase(std::string(rest), "`"), "**");
  content = std::string(base::TrimUnicodeSpace(content));
  // An item made of marks alone, such as "- **", is no step.
  if (content.empty()) return std::nullopt;
  // A heading item is a phase however far it is indented.
  return planListItem{std::move(content), heading || width < 2 ? 0 : 1};
}

std::vector<seedTodo> parsePlanTodos(std::string_view plan) {
  std::vector<seedTodo> steps;
  // The limit counts steps found, not lines read, so prose between the items does not use it up.
  while (steps.size() < kPlanTodoLimit) {
    size_t nl = plan.find('\n');
    // Without a further newline nl is npos and the line is all the remaining text; the loop ends
    // after it.
    std::string_view line = plan.substr(0, nl);
    if (auto item = listItem(line)) {
      steps.push_back(seedTodo{item->content, std::string(evidence::kTodoPending), item->level});
    }
    if (nl == std::string_view::npos) break;
    plan.remove_prefix(nl + 1);
  }
  if (steps.empty()) return steps;
  // A sub-step needs a phase above it, and the first step has none. Levels 1, 1, 0 become 0, 1, 0.
  if (steps.front().Level == 1) steps.front().Level = 0;
  // Only status and level are taken from the normalised list; the content stays as parsed.
  std::vector<evidence::TodoItem> normalized = evidence::NormalizeSerialTodos(planTodoItems(steps));
  for (size_t i = 0; i < steps.size() && i < normalized.size(); ++i) {
    steps[i].Status = normalized[i].Status;
    steps[i].Level = normalized[i].Level;
  }
  return steps;
}

std::string PlanTodosJSON(std::string_view plan) {
  std::vector<seedTodo> steps = parsePlanTodos(plan);
  if (steps.empty()) return {};
  // A truthy result means the list was refused, and the caller then gets the same "" as for a plan
  // without steps.
  if (evidence::ValidateSerialTodos(planTodoItems(steps))) return {};
  return planTodosEncode(steps);
}

// Content, level and order are kept. A list that fails to decode and an empty one both give "".
std::string completedPlanTodosJSON(std::string_view json) {
  auto steps = planTodosDecode(json);
  if (!steps || steps->empty()) return {};
  for (auto& s : *steps) s.Status = evidence::kTodoCompleted;
  return planTodosEncode(*steps);
}

// A failed decode looks like an empty list, and the callers below then leave the executor's list
// alone.
std::vector<evidence::TodoItem> agentTodoStateFromArgs(std::string_view json) {
  auto steps = planTodosDecode(json);
  if (!steps) return {};
  return planTodoItems(*steps);
}

// ---- The controller's side ----------------------------------------------------------------------

void emitHostTodoWrite(event::Sink& sink, std::string_view id, std::string args,
                       std::string output) {
  event::Tool tool;
  tool.ID = std::string(id);
  tool.Name = kPlanTodoTool;
  tool.Args = std::move(args);
  tool.ReadOnly = true;
  event::Event dispatch;
  dispatch.Kind = event::Kind::ToolDispatch;
  // Copied, not moved, because the result event below needs the same id, name and arguments.
  dispatch.Tool = tool;
  sink.Emit(std::move(dispatch));
  event::Event result;
  result.Kind = event::Kind::ToolResult;
  result.Tool = std::move(tool);
  result.Tool.Output = std::move(output);
  sink.Emit(std::move(result));
}

// Shows the list first and then gives it to the executor. The returned JSON is what
// completePlanTodos later expects; "" means nothing was shown or seeded.
std::string Controller::seedPlanTodos(std::string_view plan) {
  std::string j = PlanTodosJSON(plan);
  if (j.empty()) return {};
  emitHostTodoWrite(*sink_, kPlanSeedToolID, j, "task list seeded from the approved plan");
  seedAgentTodoState(j);
  return j;
}

// An empty json is the "" of a plan that seeded nothing, so no completed list is shown for it. The
// completed list goes out under the same tool id as the seeded one.
void Controller::completePlanTodos(std::string_view json) {
  if (json.empty()) return;
  std::string done = completedPlanTodosJSON(json);
  if (done.empty()) return;
  emitHostTodoWrite(*sink_, kPlanSeedToolID, done, "approved plan finished");
  replaceAgentTodoState(done);
}

void Controller::seedAgentTodoState(std::string_view json) {
  if (!executor_) return;
  std::vector<evidence::TodoItem> todos = agentTodoStateFromArgs(json);
  if (!todos.empty()) executor_->SeedTodoState(std::move(todos));
}

// Differs from seeding only in the executor call, which here replaces the list instead of seeding
// it.
void Controller::replaceAgentTodoState(std::string_view json) {
  if (!executor_) return;
  std::vector<evidence::TodoItem> todos = agentTodoStateFromArgs(json);
  if (!todos.empty()) executor_->ReplaceTodoState(std::move(todos));
}

int64_t Controller::sessionMessageCount() { return messageCount(); }

bool Controller::hasTodoUpdateSince(int64_t start) {
  if (!executor_) return false;
  auto msgs = executor_->Session()->Snapshot();
  const auto& list = msgs.get();
  const auto n = static_cast<int64_t>(list.size());
  // A start outside 0 to n is moved to the end, so nothing is searched: with 3 messages and a
  // start of 5 the answer is false.
  if (start < 0 || start > n) start = n;
  for (int64_t i = n - 1; i >= start; --i) {
    const auto& calls = list[static_cast<size_t>(i)].ToolCalls;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      // The name alone decides; the arguments of the call are not looked at.
      if (it->Name == kPlanTodoTool) return true;
    }
  }
  return false;
}

}  // namespace kestovan::control
