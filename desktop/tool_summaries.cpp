#include "desktop/tool_summaries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/todostate.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "evidence/ledger.h"
#include "evidence/serial.h"

namespace kestovan::desktop {

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx, so only the top two bits are tested.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The longest prefix of at most n bytes that does not end inside a UTF-8 character.
std::string_view cutAt(std::string_view s, size_t n) {
  // This return also keeps s[n] below in bounds. Cutting a two-byte character at n = 1 finds a
  // continuation byte at s[1] and backs up to 0, giving an empty prefix.
  if (n >= s.size()) return s;
  while (n > 0 && isContinuation(static_cast<unsigned char>(s[n]))) n--;
  return s.substr(0, n);
}

// Counts matches that don't overlap. The needle must not be empty, since the search would then
// never move forward.
size_t countOf(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos;
       at = s.find(needle, at + needle.size())) {
    n++;
  }
  return n;
}

std::string firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

}  // namespace

// A missing key and an empty string look the same to the caller.
std::string historyToolArgs::get(std::string_view key) const {
  auto it = strings.find(std::string(key));
  return it == strings.end() ? std::string() : it->second;
}

// Falls back to b also when a is present but empty.
std::string historyToolArgs::first(std::string_view a, std::string_view b) const {
  std::string v = get(a);
  return v.empty() ? get(b) : v;
}

// Blank text, unparsable JSON and anything but an object give an empty result instead of an error.
// Values that are not strings are dropped, so {"path": 5} reads as having no path; of an "edits"
// array only the length is kept.
historyToolArgs parseHistoryToolArgs(std::string_view arguments) {
  historyToolArgs out;
  if (base::TrimSpace(arguments).empty()) return out;
  auto parsed = base::ParseJson(arguments);
  if (!parsed || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_string()) out.strings[it.key()] = it.value().get<std::string>();
    if (it.key() == "edits" && it.value().is_array()) out.editsCount = it.value().size();
  }
  return out;
}

std::string clipSingleLine(std::string_view text, int limit) {
  // Every run of white space, Unicode's included (U+00A0, U+3000), becomes one blank.
  const std::string line = fmt::format("{}", fmt::join(base::UnicodeFields(text), " "));
  // Must precede the casts below, where a negative limit would become a huge size.
  if (limit < 1) return {};
  if (line.size() <= static_cast<size_t>(limit)) return line;
  // The dots count towards the limit: with 240, at most 237 bytes of text remain. A limit of 3 or
  // less leaves no room for them, so the text is cut bare.
  if (limit > 3) return std::string(cutAt(line, static_cast<size_t>(limit - 3))) + "...";
  return std::string(cutAt(line, static_cast<size_t>(limit)));
}

std::string clipHistoryToolPreview(std::string_view text) {
  constexpr size_t kLimit = 2000;
  if (text.size() <= kLimit) return std::string(text);
  // The marker comes on top of the limit, so a clipped preview can reach 2004 bytes.
  return std::string(base::TrimSpace(cutAt(text, kLimit))) + "\n...";
}

// One final newline ends the last line rather than starting another: "a\nb\n" counts 2, "a\n\n"
// also 2, and "\n" alone 0.
int historyLineCount(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return 0;
  return static_cast<int>(countOf(text, "\n")) + 1;
}

int historyNonEmptyLineCount(std::string_view text) {
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!base::TrimSpace(piece).empty()) n++;
    if (nl == std::string_view::npos) break;
    // After a final newline start equals the size, which substr accepts; the last piece is then
    // empty and isn't counted.
    start = nl + 1;
  }
  return n;
}

bool historyToolResultFailed(std::string_view text) { return agent::toolResultFailed(text); }

std::string historyToolSubject(std::string_view name, std::string_view arguments) {
  historyToolArgs args = parseHistoryToolArgs(arguments);
  std::string subject;
  if (name == "glob" || name == "grep") {
    subject = args.first("pattern", "path");
  } else if (name == "bash") {
    subject = args.get("command");
  } else if (name == "task") {
    subject = args.first("description", "prompt");
  } else if (name == "remember") {
    subject = args.first("name", "description");
  } else if (name == "move_file") {
    std::string from = args.get("source_path");
    std::string to = args.get("destination_path");
    // With only one of the two paths present, that one is shown without an arrow.
    subject = !from.empty() && !to.empty() ? from + " -> " + to
                                           : args.first("source_path", "destination_path");
  } else if (name == "run_skill") {
    subject = args.get("name");
  } else if (name == "web_fetch") {
    subject = args.get("url");
  } else if (name == "todo_write" || name == "exit_plan_mode") {
    // Named here so that these tools don't reach the path lookup below.
    subject.clear();
  } else {
    subject = args.first("path", "file_path");
  }
  return clipSingleLine(subject, 240);
}

std::string historyToolSummary(std::string_view name, std::string_view arguments,
                               std::string_view result) {
  if (historyToolResultFailed(result)) return {};
  historyToolArgs args = parseHistoryToolArgs(arguments);
  if (name == "edit_file") {
    std::string before = args.get("old_string");
    std::string after = args.get("new_string");
    if (!before.empty() || !after.empty()) {
      // An empty side counts 0, so inserting three lines where nothing was replaced reads "0 -> 3
      // lines".
      return fmt::format("{} -> {} lines", historyLineCount(before), historyLineCount(after));
    }
    return {};
  }
  if (name == "multi_edit") {
    return args.editsCount > 0 ? fmt::format("{} edits", args.editsCount) : std::string();
  }
  if (name == "write_file") {
    std::string content = args.get("content");
    return content.empty() ? std::string() : fmt::format("{} lines", historyLineCount(content));
  }
  // The tools above are summarised from their arguments and don't need a result; those below do.
  // An empty bash result therefore gives no summary, while one of white space alone gives "no
  // output".
  if (result.empty()) return {};
  if (name == "bash") {
    if (base::TrimSpace(result).empty()) return "no output";
    return fmt::format("{} lines", historyLineCount(result));
  }
  if (name == "glob") return fmt::format("{} files", historyNonEmptyLineCount(result));
  if (name == "grep") return fmt::format("{} matches", historyNonEmptyLineCount(result));
  if (name == "read_file") {
    if (result.starts_with("(empty file)")) return "empty file";
    size_t arrows = countOf(result, "\u2192");
    return fmt::format("{} lines",
                       arrows > 0 ? static_cast<int>(arrows) : historyLineCount(result));
  }
  if (name == "web_fetch") return clipSingleLine(firstLine(result), 80);
  if (name == "ls") return fmt::format("{} entries", historyNonEmptyLineCount(result));
  return {};
}

HistoryToolCall historyToolCall(std::string_view arguments, const provider::ToolCall& call,
                                const provider::Message& result) {
  HistoryToolCall out{
      .ID = call.ID,
      .Name = call.Name,
      .ResolvedName = call.ResolvedName,
      .CapabilityID = call.CapabilityID,
      .ResolvedReadOnly = call.ResolvedReadOnly,
      .Subject = historyToolSubject(call.Name, arguments),
      .Summary = historyToolSummary(call.Name, arguments, result.Content),
      .Diff = call.Diff,
      .Added = call.Added,
      .Removed = call.Removed,
  };
  // Full arguments stay in the transcript (fetched by id when a card opens), except a todo
  // list, which the card shows, and a call without an id, which could not be fetched.
  if (call.Name == "todo_write" || call.ID.empty()) {
    out.Arguments = std::string(arguments);
  } else {
    // Set only when there is something to fetch.
    out.ArgumentsArchived = !arguments.empty();
  }
  return out;
}

// Without a call id the full text is inlined, as it could not be fetched later. With one, a
// success carries only the archived flag, and a failure carries a preview as both content and
// error.
historyToolResultView historyToolResultContent(std::string_view stored, bool hasToolCallID) {
  if (stored.empty()) return {};
  const bool failed = historyToolResultFailed(stored);
  if (!hasToolCallID) {
    return {.content = std::string(stored), .error = failed ? std::string(stored) : ""};
  }
  if (!failed) return {.archived = true};
  std::string shown = clipHistoryToolPreview(base::TrimUnicodeSpace(stored));
  // Trimmed white space alone also makes the two differ, so the flag is set whenever the preview
  // is not the exact stored text.
  const bool archived = shown != stored;
  return {.content = shown, .archived = archived, .error = shown};
}

std::set<std::string> successfulHistoryToolCallIDs(const std::vector<provider::Message>& msgs) {
  const std::unordered_set<std::string> ids = agent::successfulToolCallIDs(msgs);
  return {ids.begin(), ids.end()};
}

std::map<std::string, std::string> historyTodoArgsWithCompleteSteps(
    const std::vector<provider::Message>& msgs) {
  const std::unordered_set<std::string> ok = agent::successfulToolCallIDs(msgs);
  std::map<std::string, std::string> out;
  // The list of the latest successful todo_write, advanced in place by the completions after it.
  std::vector<evidence::TodoItem> current;
  std::string currentID;
  auto record = [&] { out[currentID] = todoArgsJSON(current); };
  for (const provider::Message& m : msgs) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (call.ID.empty() || !ok.contains(call.ID)) continue;
      if (call.Name == "todo_write") {
        evidence::Receipt r = evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, true);
        // An empty list leaves the previous one current, and later completions still apply to
        // that.
        if (r.Todos.empty()) continue;
        current = evidence::NormalizeSerialTodos(r.Todos);
        currentID = call.ID;
        record();
      } else if (call.Name == "complete_step" && !currentID.empty()) {
        evidence::Receipt r = evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, true);
        const evidence::TodoStepMatch step = evidence::matchTodoStep(r.Step, current);
        // The match index counts from 1 and the advance takes a position from 0. Nothing is
        // recorded unless the advance reports success.
        if (step.Found && evidence::AdvanceSerialTodo(current, step.Index - 1)) record();
      }
    }
  }
  return out;
}

std::string todoArgsJSON(const std::vector<evidence::TodoItem>& todos) {
  return agent::todoWriteArgs(todos);
}

void updateHistoryToolCallSummary(std::vector<HistoryMessage>& messages, std::string_view id,
                                  std::string_view result) {
  // An empty id would otherwise match any call stored without one.
  if (id.empty()) return;
  // Searches from the newest message and stops at the first match, even when its summary is
  // already filled and stays as it is.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (HistoryToolCall& call : m->ToolCalls) {
      if (call.ID != id) continue;
      if (call.Summary.empty())
        call.Summary = historyToolSummary(call.Name, call.Arguments, result);
      return;
    }
  }
}

}  // namespace kestovan::desktop
