/*
 * Rebuilds a message list whose last turn was cut short, working on a copy and leaving the input
 * as it was. The turn's start is resolved first, by time, text or index; the messages before it
 * are copied as they are, and the tail is then walked once, where each message is kept, turned
 * into a display entry or left out. Findings gather in one record during that walk, and it is
 * attached only at the end, when the last display entry is known. The check for an existing record
 * resolves the start in the same way, so that it looks at the same tail as the repair.
 */
#include "control/interrupted.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/steer.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "control/compose.h"
#include "paths/paths.h"
#include "provider/normalize.h"

namespace kestovan::control {

using provider::Message;
using provider::ToolCall;

namespace {

constexpr size_t kInterruptedMaxFiles = 8;

std::string interruptedTrim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool interruptedIsUser(const Message& m) { return m.Role == provider::RoleUser; }

// A user message the user wrote: not a host-written text, not a queued steer.
bool interruptedVisibleUser(const Message& m) {
  return interruptedIsUser(m) && !IsSyntheticUserMessage(m.Content) &&
         !agent::SteerText(m.Content).has_value();
}

bool interruptedCompactionSummary(const Message& m) {
  if (!interruptedIsUser(m)) return false;
  // A view into the message's own text, so nothing is copied. Only spaces and newlines are
  // skipped; a leading tab would hide the tag.
  std::string_view c = m.Content;
  while (!c.empty() && (c.front() == ' ' || c.front() == '\n')) c.remove_prefix(1);
  return c.starts_with("<compaction-summary>");
}

// An empty result means there is no text to compare, which the start search takes as "any user
// message will do".
std::string interruptedFallbackText(const Message* fallback) {
  if (fallback == nullptr || fallback->Role != provider::RoleUser) return "";
  return StripComposePrefixes(fallback->Content);
}

// Drops the fraction of a millisecond, because messages are stamped in whole ones: a start at
// 5000.9 ms becomes 5000 and still matches a message stamped 5000.
int64_t interruptedMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A display-only entry: role "tool", the local-only marker as id and name.
Message interruptedDisplayEntry(const Message& from) {
  Message out = from;
  out.Role = std::string(provider::RoleTool);
  out.LocalOnly = true;
  out.ToolCallID = std::string(agent::kLocalOnlyName);
  out.Name = std::string(agent::kLocalOnlyName);
  out.ToolCalls = displayOnlyToolCalls(from.ToolCalls);
  // A record from an earlier repair must not survive here; the new one goes on a single entry.
  out.InterruptedTurn.reset();
  return out;
}

Message interruptedPlaceholder() {
  Message out;
  out.Role = std::string(provider::RoleTool);
  out.LocalOnly = true;
  out.ToolCallID = std::string(agent::kLocalOnlyName);
  out.Name = std::string(agent::kLocalOnlyName);
  return out;
}

// Turns a caller's index into a valid split point: with 5 messages, -3 gives 0 and 12 gives 5,
// which is an empty tail.
size_t interruptedClamp(int64_t index, size_t n) {
  if (index < 0) return 0;
  return std::min(static_cast<size_t>(index), n);
}

}  // namespace

bool toolResultWasInterrupted(std::string_view content) {
  // The stand-in a load puts in for a result that never came: the process ended while the call
  // ran, after its call was saved.
  if (base::TrimUnicodeSpace(content) == provider::InterruptedToolResult) return true;
  // The exact placeholder was compared before this with its case intact; the looser tests need the
  // lowered copy.
  const std::string lower = base::ToLowerUnicode(base::TrimUnicodeSpace(content));
  return lower.starts_with("cancelled:") || lower.find("context canceled") != std::string::npos ||
         lower.find("context cancelled") != std::string::npos;
}

std::vector<ToolCall> displayOnlyToolCalls(std::span<const ToolCall> calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const ToolCall& c : calls)
    out.push_back(ToolCall{.ID = c.ID, .Name = interruptedTrim(c.Name)});
  return out;
}

void appendUniqueString(std::vector<std::string>& list, std::string_view text) {
  std::string t = interruptedTrim(text);
  if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return;
  list.push_back(std::move(t));
}

provider::InterruptedToolSummary interruptedToolSummary(const ToolCall& call) {
  provider::InterruptedToolSummary out;
  out.ID = call.ID;
  out.Name = interruptedTrim(call.Name);
  out.Added = call.Added;
  out.Removed = call.Removed;
  // Both sources go through this one filter, so the limit, the trimming and the duplicate check
  // hold across arguments and diff together.
  auto add = [&](std::string_view file) {
    if (out.Files.size() >= kInterruptedMaxFiles) return;
    std::string f = interruptedTrim(file);
    if (f.empty() || f == "/dev/null") return;
    if (std::find(out.Files.begin(), out.Files.end(), f) != out.Files.end()) return;
    out.Files.push_back(std::move(f));
  };
  if (auto args = base::ParseJson(call.Arguments); args && args->is_object()) {
    // The order of this list decides the order of the files, not the order in the JSON:
    // {"file":"f0","path":"p"} gives p, then f0.
    for (const char* key : {"path", "file", "file_path", "filename"}) {
      auto it = args->find(key);
      if (it != args->end() && it->is_string()) add(it->get_ref<const std::string&>());
    }
  }
  static constexpr std::string_view kHeaders[] = {
      "+++ b/", "--- a/", "*** Update File: ", "*** Add File: ", "*** Delete File: "};
  std::string_view diff = call.Diff;
  while (!diff.empty() && out.Files.size() < kInterruptedMaxFiles) {
    const size_t nl = diff.find('\n');
    std::string_view line = base::TrimUnicodeSpace(diff.substr(0, nl));
    // A last line without a newline empties the view, which ends the loop.
    diff = nl == std::string_view::npos ? std::string_view() : diff.substr(nl + 1);
    for (std::string_view h : kHeaders) {
      if (line.starts_with(h)) {
        add(line.substr(h.size()));
        break;
      }
    }
  }
  return out;
}

// With an assistant message at 2 that has two calls and results at 3 and 4, this gives {5, true}.
// A failed check gives back the index it was passed, with false.
std::pair<size_t, bool> completeToolTurnEnd(std::span<const Message> msgs, size_t index) {
  if (index >= msgs.size()) return {index, false};
  const Message& a = msgs[index];
  if (a.Role != provider::RoleAssistant || a.LocalOnly || a.ToolCalls.empty()) {
    return {index, false};
  }
  // Takes in the whole run of results, so a surplus result fails the count below just as a lacking
  // one does.
  size_t end = index + 1;
  while (end < msgs.size() && msgs[end].Role == provider::RoleTool && !msgs[end].LocalOnly) end++;
  if (end - index - 1 != a.ToolCalls.size()) return {index, false};
  // Results are matched by position, so the right ids in another order do not make a complete
  // round. The count check above keeps the indexing in range.
  for (size_t i = 0; i < a.ToolCalls.size(); ++i) {
    const ToolCall& call = a.ToolCalls[i];
    const Message& result = msgs[index + 1 + i];
    if (base::TrimUnicodeSpace(call.Name).empty()) return {index, false};
    if (!call.Arguments.empty() && !base::ParseJson(call.Arguments)) return {index, false};
    if (result.ToolCallID != call.ID || result.Name != call.Name) return {index, false};
  }
  return {end, true};
}

std::pair<size_t, bool> resolveInterruptedTurnStart(std::span<const Message> msgs, int64_t start,
                                                    bool preserveUser,
                                                    std::optional<base::Time> startedAt,
                                                    const Message* fallback) {
  const std::string want = interruptedFallbackText(fallback);
  auto matches = [&](const Message& m) {
    if (!interruptedIsUser(m)) return false;
    if (preserveUser && !interruptedVisibleUser(m)) return false;
    return want.empty() || StripComposePrefixes(m.Content) == want;
  };
  // A start time of exactly zero since the epoch is treated as not set.
  if (startedAt && startedAt->time_since_epoch().count() != 0) {
    const int64_t from = interruptedMillis(*startedAt);
    // Searches forward, so the earliest message that is recent enough wins; the text search below
    // goes backward, so the latest one wins.
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (matches(msgs[i]) && msgs[i].CreatedAt >= from) return {i, true};
    }
  }
  // Without a start time, or when no message is that recent, the later rules still apply.
  if (!want.empty()) {
    for (size_t i = msgs.size(); i-- > 0;) {
      if (matches(msgs[i])) return {i, true};
    }
  }
  // This rule matters only without a fallback text: with one, the search above has already tried
  // every message against the same test.
  if (start >= 0 && static_cast<size_t>(start) < msgs.size() &&
      matches(msgs[static_cast<size_t>(start)])) {
    return {static_cast<size_t>(start), true};
  }
  // The 0 is no position. Callers must look at the flag and use their own index instead.
  return {0, false};
}

std::optional<std::vector<Message>> repairCancelledVisibleTurn(std::span<const Message> msgs,
                                                               int64_t start,
                                                               std::optional<base::Time> startedAt,
                                                               const Message* fallback) {
  const size_t n = msgs.size();
  auto [resolved, found] = resolveInterruptedTurnStart(msgs, start, true, startedAt, fallback);
  // With no match the caller's index still marks the cut, forced into range so that the iterator
  // arithmetic below stays valid.
  const size_t from = found ? resolved : interruptedClamp(start, n);

  std::vector<Message> out(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(from));
  // Where the tail walk begins: just past the kept user message, or at the cut when the transcript
  // offers none.
  size_t at = from;
  bool keptUser = false;
  for (size_t i = from; i < n; ++i) {
    if (!interruptedVisibleUser(msgs[i])) continue;
    Message user = msgs[i];
    user.Content = StripComposePrefixes(user.Content);
    out.push_back(std::move(user));
    keptUser = true;
    at = i + 1;
    break;
  }
  // The fallback is copied whole, so its images come along. Text that is blank once the prefixes
  // are gone does not count as a user message.
  if (!keptUser && fallback != nullptr && fallback->Role == provider::RoleUser) {
    std::string text = StripComposePrefixes(fallback->Content);
    if (!base::TrimUnicodeSpace(text).empty()) {
      Message user = *fallback;
      user.Content = std::move(text);
      out.push_back(std::move(user));
      keptUser = true;
    }
  }
  if (!keptUser && from >= n) return std::nullopt;

  provider::InterruptedTurnRecovery record;
  record.Pending = true;
  // An index rather than a pointer, since later push_back calls may move the elements.
  std::optional<size_t> lastDisplay;
  auto display = [&](Message entry) {
    out.push_back(std::move(entry));
    lastDisplay = out.size() - 1;
  };
  auto dropped = [&](const Message& m) {
    if (!base::TrimUnicodeSpace(m.Content).empty()) record.DroppedPartialText = true;
    if (!base::TrimUnicodeSpace(m.ReasoningContent).empty()) record.DroppedPartialReasoning = true;
    for (const ToolCall& c : m.ToolCalls) appendUniqueString(record.InterruptedTools, c.Name);
  };
  // There is no step in the loop header because a complete round moves on by several messages at
  // once.
  for (size_t i = at; i < n;) {
    const Message& m = msgs[i];
    // Entries from an earlier repair are wrapped again and lose their old record, but they still
    // hold their calls, so the tool names can be listed anew.
    if (m.LocalOnly) {
      display(interruptedDisplayEntry(m));
      dropped(m);
      i++;
      continue;
    }
    if (interruptedCompactionSummary(m)) {
      out.push_back(m);
      i++;
      continue;
    }
    // Must come before the role checks below, which would turn the results of a complete round
    // into display entries one by one.
    if (auto [end, complete] = completeToolTurnEnd(msgs, i); complete) {
      for (size_t k = i; k < end; ++k) out.push_back(msgs[k]);
      for (size_t c = 0; c < m.ToolCalls.size(); ++c) {
        // A round can be complete in form while one of its calls was cancelled. It stays in the
        // transcript, but that call is listed as interrupted.
        if (toolResultWasInterrupted(msgs[i + 1 + c].Content)) {
          appendUniqueString(record.InterruptedTools, m.ToolCalls[c].Name);
        } else {
          record.CompletedTools.push_back(interruptedToolSummary(m.ToolCalls[c]));
        }
      }
      i = end;
      continue;
    }
    if (m.Role == provider::RoleTool) {
      Message entry = m;
      entry.LocalOnly = true;
      entry.ToolCallID = std::string(agent::kLocalOnlyName);
      entry.Name = std::string(agent::kLocalOnlyName);
      // The marker has just replaced the result's own id and name, so they are kept here as a
      // call.
      entry.ToolCalls = {ToolCall{.ID = m.ToolCallID, .Name = interruptedTrim(m.Name)}};
      entry.InterruptedTurn.reset();
      display(std::move(entry));
      appendUniqueString(record.InterruptedTools, m.Name);
    } else if (m.Role == provider::RoleAssistant) {
      Message entry = interruptedDisplayEntry(m);
      entry.ReasoningSignature.clear();
      display(std::move(entry));
      dropped(m);
    }
    // Other roles reach this step without being copied, so a queued steer in the tail is left out.
    i++;
  }
  // The record needs a carrier even when the turn produced no output to show.
  if (!lastDisplay) display(interruptedPlaceholder());
  out[*lastDisplay].InterruptedTurn = std::move(record);
  return out;
}

bool hasInterruptedDisplayFrom(std::span<const Message> msgs, int64_t start,
                               std::optional<base::Time> startedAt, const Message* fallback) {
  auto [resolved, found] = resolveInterruptedTurnStart(msgs, start, true, startedAt, fallback);
  const size_t from = found ? resolved : interruptedClamp(start, msgs.size());
  return std::any_of(msgs.begin() + static_cast<std::ptrdiff_t>(from), msgs.end(),
                     [](const Message& m) { return m.LocalOnly && m.InterruptedTurn.has_value(); });
}

bool interruptedTurnContinuedOnRecoveryBranch(const std::string& path,
                                              const session::InFlightTurnMeta& marker) {
  // Without a start time there is nothing to compare a branch's creation with, so the answer is
  // no.
  if (!marker.StartedAt) return false;
  const std::string self = session::BranchID(path);
  // Only the metadata matters here: no transcript is read for previews.
  auto branches = session::ListBranches(paths::Dir(path), [](const std::string&) {
    return std::pair<std::string, int64_t>{"", 1};
  });
  // A folder that can't be listed counts as no continuation.
  if (!branches) return false;
  return std::any_of(branches->begin(), branches->end(), [&](const session::BranchInfo& b) {
    return b.Meta.Recovered && b.Meta.ParentID == self && b.Meta.CreatedAt &&
           *b.Meta.CreatedAt > *marker.StartedAt;
  });
}

}  // namespace kestovan::control
