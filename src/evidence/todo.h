// The shared records of the evidence package: todo entries and step matches, the readers that
// take single values out of a tool call's JSON arguments, and the one path normalisation every
// stored or compared evidence path passes through. Stateless; nothing here reports errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::evidence {

inline constexpr std::string_view kTodoPending = "pending";
inline constexpr std::string_view kTodoInProgress = "in_progress";
inline constexpr std::string_view kTodoCompleted = "completed";

// One entry of a todo list. An empty status counts as "pending" wherever statuses are read.
struct TodoItem {
  std::string Content;
  std::string Status;
  std::string ActiveForm;  // present-tense wording; omitted from JSON when empty
  int64_t Level = 0;       // 0 a phase, 1 a sub-step; omitted from JSON when 0

  bool operator==(const TodoItem&) const = default;
};

// JSON keys "content", "status", "activeForm" (omitempty), "level" (omitempty).
base::Json ToJson(const TodoItem& item);
// Record decoding: keys matched without regard to ASCII case, null leaves a field as it is,
// unknown keys ignored, a wrong type fails.
base::Error FromJson(const base::Json& v, TodoItem& out);

// A todo entry located by step text or position; the failed match is the all-zero record.
struct TodoStepMatch {
  bool Found = false;
  int64_t Index = 0;  // 1-based position in the list
  std::string Content;
  std::string Status;
  std::string ActiveForm;

  bool operator==(const TodoStepMatch&) const = default;
};

// No JSON names of its own: keys "Found", "Index", "Content", "Status", "ActiveForm", all written.
base::Json ToJson(const TodoStepMatch& m);
base::Error FromJson(const base::Json& v, TodoStepMatch& out);

// The arguments of a tool call as one JSON object with numbers kept as their literal text
// (base::ParseJsonKeepNumbers). Anything that is not a JSON object gives an empty object.
base::Json DecodeArgs(std::string_view raw);

// Argument readers over DecodeArgs' object; the key is matched exactly.
// The value when it is a JSON string, trimmed; otherwise "".
std::string stringField(const base::Json& args, std::string_view key);
// (value, true) for a JSON integer; (0, true) for null; (0, false) otherwise (a fraction or a
// quoted number is not an integer).
std::pair<int64_t, bool> intField(const base::Json& args, std::string_view key);
// The list when the value is an array of strings (entries untrimmed); otherwise empty.
std::vector<std::string> stringSliceField(const base::Json& args, std::string_view key);
// The list when the value is an array of todo objects, normalised; otherwise empty.
std::vector<TodoItem> todoItemsField(const base::Json& args, std::string_view key);

// The same entries in the same order with Content, Status and ActiveForm trimmed.
std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& todos);

// Trimmed, backslashes as the host's separator, cleaned lexically, lower-cased. The lower-cased
// form is for comparison only: a normalised path is never opened.
std::string normalizePath(std::string_view path);
// Every entry normalised; empty results dropped, order and duplicates kept.
std::vector<std::string> normalizePaths(const std::vector<std::string>& paths);

// Unicode white space trimmed at both ends (the rule of every text the model sends here).
std::string trimText(std::string_view s);
// Unicode simple lower-casing of every code point; invalid bytes kept.
std::string lowerText(std::string_view s);

}  // namespace kestovan::evidence
