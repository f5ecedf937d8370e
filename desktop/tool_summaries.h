// The compact cards of tool calls in the history views: a one-line subject taken from a call's
// arguments, a short summary of its result, the test that tells a failed result, and the clips
// that keep long texts out of the cards. Pure functions over texts.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/history_types.h"
#include "evidence/todo.h"
#include "provider/types.h"

namespace kestovan::desktop {

// The string members of a call's JSON arguments. Empty arguments and arguments that are not a
// JSON object give none; a member that is not a string counts as empty. The raw members are kept
// for rules that need a non-string value ("edits" of "multi_edit").
struct historyToolArgs {
  std::map<std::string, std::string> strings;
  size_t editsCount = 0;  // elements of an "edits" array; 0 when it is not one

  // The member's text, "" when absent or not a string.
  std::string get(std::string_view key) const;
  // The first of the two members that is not empty.
  std::string first(std::string_view a, std::string_view b) const;
};
historyToolArgs parseHistoryToolArgs(std::string_view arguments);

// The trimmed text with every run of white space (Unicode's too) made one space, cut to at most
// limit bytes ("..." in the last three when the limit exceeds 3), never inside a UTF-8 character.
std::string clipSingleLine(std::string_view text, int limit);
// A text of at most 2000 bytes as it is; a longer one cut at 2000 bytes (off UTF-8 continuation
// bytes), trimmed, then a line feed and "...".
std::string clipHistoryToolPreview(std::string_view text);

// Lines of a text: one final line feed is ignored; "" has none.
int historyLineCount(std::string_view text);
// Pieces between line feeds that are not blank.
int historyNonEmptyLineCount(std::string_view text);

// The trimmed text starts with "error:", "Error:", "blocked:" or "[error".
bool historyToolResultFailed(std::string_view text);
// The one-line subject of a call (at most 240 bytes).
std::string historyToolSubject(std::string_view name, std::string_view arguments);
// The short summary of a call's result; "" for a failed result or when no rule applies.
std::string historyToolSummary(std::string_view name, std::string_view arguments,
                               std::string_view result);

// The card of a stored call: its fields copied, subject and summary (from the result message's
// content; the message may be empty), the arguments only for "todo_write" and calls without an id
// (arguments is passed apart: the history may replace a todo list's).
HistoryToolCall historyToolCall(std::string_view arguments, const provider::ToolCall& call,
                                const provider::Message& result);

// What a tool result message shows.
struct historyToolResultView {
  std::string content;    // the shown text
  bool archived = false;  // the shown text is not the stored one
  std::string error;      // the failure text of a failed result
};
historyToolResultView historyToolResultContent(std::string_view stored, bool hasToolCallID);

// The tool call ids of the "tool" messages whose id is set and whose content is no failure.
std::set<std::string> successfulHistoryToolCallIDs(const std::vector<provider::Message>& msgs);
// Per "todo_write" call id, the arguments showing its list as later successful "complete_step"
// calls advanced it (up to the next "todo_write").
std::map<std::string, std::string> historyTodoArgsWithCompleteSteps(
    const std::vector<provider::Message>& msgs);
// {"todos": [...]} of the items.
std::string todoArgsJSON(const std::vector<evidence::TodoItem>& todos);
// Gives the newest call with the id (messages from the last, calls from the first) the summary of
// the result unless it has one; nothing for an empty id.
void updateHistoryToolCallSummary(std::vector<HistoryMessage>& messages, std::string_view id,
                                  std::string_view result);

}  // namespace kestovan::desktop
