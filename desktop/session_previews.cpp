#include "desktop/session_previews.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "desktop/tool_summaries.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/eventlog.h"

namespace kestovan::desktop {

using base::Json;

namespace {

// ---------------------------------------------------------------------------------------------
// Members of a record.
//
// A member name reads a field when it is the field's key exactly or, failing that, the key
// without regard to letter case. An exact name wins over one that only matches without case;
// among equals the last one counts.

// For each of keys, the member of obj (an object) that reads it; null when none does.
template <size_t N, class J>
std::array<J*, N> recordMembers(J& obj, const std::array<std::string_view, N>& keys) {
  std::array<J*, N> out{};
  std::array<bool, N> exact{};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& name = it.key();
    for (size_t i = 0; i < N; ++i) {
      if (name == keys[i]) {
        out[i] = &it.value();
        exact[i] = true;
      } else if (!exact[i] && base::jsondecode::KeyMatches(name, keys[i])) {
        out[i] = &it.value();
      }
    }
  }
  return out;
}

// The time members in the order they are tried.
constexpr std::array<std::string_view, 7> kTimeKeys = {
    "ts", "time", "timestamp", "createdAt", "created_at", "updatedAt", "updated_at"};

std::optional<int64_t> firstTime(const std::array<const Json*, 7>& times) {
  for (const Json* t : times) {
    if (t == nullptr) continue;
    if (auto ms = parseJSONTimestampMillis(*t)) return ms;
  }
  return std::nullopt;
}

// The typed readers: null (or an absent member) leaves the field empty; another type than the
// field's makes the record one that does not decode.
bool takeString(Json* v, std::string& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::move(v->get_ref<std::string&>());
  return true;
}

bool takeInt(const Json* v, int64_t& out) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// A list of objects (or nulls) read by each, or null.
template <class Each>
bool takeList(Json* v, Each each) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (Json& e : *v) {
    if (!e.is_null() && !e.is_object()) return false;
    if (!each(e)) return false;
  }
  return true;
}

struct previewToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;
  std::string FunctionName;
  std::string FunctionArguments;
};

struct previewCompaction {
  std::string Trigger;
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;
};

// Reads trigger, messages, summary and archive from an object (a compaction, or a record that
// carries them itself).
bool takeCompaction(Json& obj, previewCompaction& out) {
  auto m = recordMembers(
      obj, std::array<std::string_view, 4>{"trigger", "messages", "summary", "archive"});
  return takeString(m[0], out.Trigger) && takeInt(m[1], out.Messages) &&
         takeString(m[2], out.Summary) && takeString(m[3], out.Archive);
}

bool takeToolCall(Json& e, previewToolCall& out) {
  if (e.is_null()) return true;
  auto m = recordMembers(e, std::array<std::string_view, 4>{"id", "name", "arguments", "function"});
  if (!takeString(m[0], out.ID) || !takeString(m[1], out.Name) ||
      !takeString(m[2], out.Arguments)) {
    return false;
  }
  if (m[3] == nullptr || m[3]->is_null()) return true;
  if (!m[3]->is_object()) return false;
  auto f = recordMembers(*m[3], std::array<std::string_view, 2>{"name", "arguments"});
  return takeString(f[0], out.FunctionName) && takeString(f[1], out.FunctionArguments);
}

// One decoded record. The time members are left in the record's value, which outlives this.
struct previewEventRecord {
  std::string Kind, Type, Role;
  std::array<const Json*, 7> Times{};
  std::string Text, Detail, Code, Content, Reasoning, ReasoningContent, Level;
  std::vector<provider::MemoryCitation> MemoryCitations;
  std::vector<previewToolCall> ToolCalls;
  std::string CallID, ToolCallID, ToolName, Name, Output;
  bool HasCompaction = false;
  previewCompaction Compaction;  // from "compaction" when HasCompaction, else the record's own
};

// The fields a record reads, and their keys in the same order.
// clang-format off
enum recordKey : size_t {
  kKind, kType, kRole, kText, kDetail, kCode, kContent, kReasoning, kReasoningContent,
  kMemoryCitations, kLevel, kToolCalls, kCallID, kToolCallID, kToolName, kName, kOutput,
  kCompaction, kTrigger, kMessages, kSummary, kArchive,
  kTS, kTime, kTimestamp, kCreatedAt, kCreatedAtSnake, kUpdatedAt, kUpdatedAtSnake,  // kTimeKeys
  kRecordKeys
};
constexpr std::array<std::string_view, kRecordKeys> kRecordKeyNames = {
  "kind", "type", "role", "text", "detail", "code", "content", "reasoning", "reasoningContent",
  "memoryCitations", "level", "toolCalls", "callId", "toolCallId", "toolName", "name", "output",
  "compaction", "trigger", "messages", "summary", "archive",
  "ts", "time", "timestamp", "createdAt", "created_at", "updatedAt", "updated_at",
};
// clang-format on
static_assert([] {
  for (size_t i = 0; i < kTimeKeys.size(); ++i) {
    if (kRecordKeyNames[kTS + i] != kTimeKeys[i]) return false;
  }
  return true;
}());

// The record of a value; false when it does not decode (not an object, or a member of the wrong
// type). A null value is an empty record.
bool decodeRecord(Json& v, previewEventRecord& r) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  auto m = recordMembers(v, kRecordKeyNames);
  bool ok = takeString(m[kKind], r.Kind) && takeString(m[kType], r.Type) &&
            takeString(m[kRole], r.Role) && takeString(m[kText], r.Text) &&
            takeString(m[kDetail], r.Detail) && takeString(m[kCode], r.Code) &&
            takeString(m[kContent], r.Content) && takeString(m[kReasoning], r.Reasoning) &&
            takeString(m[kReasoningContent], r.ReasoningContent) &&
            takeString(m[kLevel], r.Level) && takeString(m[kCallID], r.CallID) &&
            takeString(m[kToolCallID], r.ToolCallID) && takeString(m[kToolName], r.ToolName) &&
            takeString(m[kName], r.Name) && takeString(m[kOutput], r.Output);
  ok = ok && takeList(m[kMemoryCitations], [&](Json& e) {
         if (e.is_null()) {
           r.MemoryCitations.emplace_back();
           return true;
         }
         auto c = provider::MemoryCitationFromJson(e);
         if (c) r.MemoryCitations.push_back(std::move(*c));
         return c.has_value();
       });
  ok = ok && takeList(m[kToolCalls],
                      [&](Json& e) { return takeToolCall(e, r.ToolCalls.emplace_back()); });
  if (!ok) return false;
  if (Json* c = m[kCompaction]; c != nullptr && !c->is_null()) {
    if (!c->is_object() || !takeCompaction(*c, r.Compaction)) return false;
    r.HasCompaction = true;
  }
  // The record's own compaction members are read (and checked) either way.
  previewCompaction own;
  if (!takeString(m[kTrigger], own.Trigger) || !takeInt(m[kMessages], own.Messages) ||
      !takeString(m[kSummary], own.Summary) || !takeString(m[kArchive], own.Archive)) {
    return false;
  }
  if (!r.HasCompaction) r.Compaction = std::move(own);
  for (size_t i = 0; i < r.Times.size(); ++i) r.Times[i] = m[kTS + i];
  return true;
}

// Calls each for the records of text in order; false when reading stopped at a value that does
// not decode (or is cut off) rather than at the end.
template <class Each>
bool forEachRecord(std::string_view text, Each each) {
  for (size_t pos = 0;;) {
    const session::jsonValueSpan span = session::nextJSONValue(text, pos);
    if (span.Start >= text.size()) return true;
    if (span.End == std::string_view::npos) return false;
    auto value = base::ParseJson(text.substr(span.Start, span.End - span.Start));
    previewEventRecord record;
    if (!value || !decodeRecord(*value, record)) return false;
    each(record);
    pos = span.End;
  }
}

const std::string& firstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// ---------------------------------------------------------------------------------------------
// Records to messages.

class previewBuilder {
 public:
  // Turns one record into at most one message; false for a record without a kind.
  bool add(previewEventRecord& r) {
    std::string_view kind = base::TrimUnicodeSpace(r.Kind);
    if (kind.empty()) kind = base::TrimUnicodeSpace(r.Type);
    if (kind.empty()) return false;
    if (kind == "user.message") {
      if (r.Text.empty()) return true;
      HistoryMessage& m = next("user");
      m.Content = std::move(r.Text);
      if (auto ms = firstTime(r.Times)) m.CreatedAt = *ms;
    } else if (kind == "model.final") {
      modelFinal(r);
    } else if (kind == "tool.result") {
      toolResult(r);
    } else if (kind == "phase") {
      next("phase").Content = std::move(r.Text.empty() ? r.Content : r.Text);
    } else if (kind == "notice") {
      HistoryMessage& m = next("notice");
      m.Level = r.Level == "warn" ? "warn" : "info";
      m.Content = std::move(r.Text.empty() ? r.Content : r.Text);
      m.Detail = std::move(r.Detail);
      m.Code = std::move(r.Code);
    } else if (kind == "compaction_started") {
      HistoryMessage& m = next("compaction");
      m.Pending = true;
      m.Trigger = std::move(r.Compaction.Trigger);
    } else if (kind == "compaction_done") {
      HistoryMessage& m = next("compaction");
      m.Trigger = std::move(r.Compaction.Trigger);
      m.Messages = r.Compaction.Messages;
      m.Summary = std::move(r.Compaction.Summary);
      m.Archive = std::move(r.Compaction.Archive);
    }
    return true;
  }

  // Room for n messages, made once: a message is large, and a list grown by doubling would hold
  // one and a half lists at its last step.
  void reserve(size_t n) { messages_.reserve(n); }

  std::vector<HistoryMessage> take() { return std::move(messages_); }

 private:
  HistoryMessage& next(std::string_view role) {
    HistoryMessage& m = messages_.emplace_back();
    m.Role = std::string(role);
    return m;
  }

  void modelFinal(previewEventRecord& r) {
    HistoryMessage& m = next("assistant");
    m.Content = std::move(r.Content);
    m.Reasoning = std::move(r.Reasoning.empty() ? r.ReasoningContent : r.Reasoning);
    m.MemoryCitations = std::move(r.MemoryCitations);
    m.ToolCalls.reserve(r.ToolCalls.size());
    for (previewToolCall& c : r.ToolCalls) {
      provider::ToolCall call{
          .ID = std::move(c.ID),
          .Name = std::move(c.Name.empty() ? c.FunctionName : c.Name),
          .Arguments = std::move(c.Arguments.empty() ? c.FunctionArguments : c.Arguments)};
      // No result yet: a summary can come only from the arguments; the result fills it later.
      m.ToolCalls.push_back(historyToolCall(call.Arguments, call, provider::Message{}));
      if (!call.ID.empty()) names_[call.ID] = call.Name;
    }
  }

  void toolResult(previewEventRecord& r) {
    std::string id = std::move(r.CallID.empty() ? r.ToolCallID : r.CallID);
    const std::string& output = firstNonEmpty(r.Output, r.Content);
    if (!messages_.empty() && !id.empty()) updateHistoryToolCallSummary(messages_, id, output);
    historyToolResultView view = historyToolResultContent(output, !id.empty());
    HistoryMessage& m = next("tool");
    m.ToolName = firstNonEmpty(r.ToolName, r.Name);
    if (m.ToolName.empty() && !id.empty()) {
      if (auto it = names_.find(id); it != names_.end()) m.ToolName = it->second;
    }
    m.ToolCallID = std::move(id);
    m.Content = std::move(view.content);
    m.ToolResultArchived = view.archived;
    m.ToolResultError = std::move(view.error);
  }

  std::vector<HistoryMessage> messages_;
  std::map<std::string, std::string> names_;  // tool call id -> the name the call gave
};

// ---------------------------------------------------------------------------------------------
// Times.

// Unix milliseconds of a count since 1970 in seconds, milliseconds, microseconds or nanoseconds,
// told apart by its size.
std::optional<int64_t> integerMillis(int64_t n) {
  if (n <= 0) return std::nullopt;
  if (n >= 1'000'000'000'000'000'000) return n / 1'000'000;
  if (n >= 1'000'000'000'000'000) return n / 1'000;
  if (n < 1'000'000'000) return std::nullopt;
  if (n < 100'000'000'000) return n * 1'000;
  return n;
}

std::optional<int64_t> floatMillis(double f) {
  if (!(f > 0)) return std::nullopt;  // NaN too
  double ms;
  if (f >= 1e18) {
    ms = f / 1e6;
  } else if (f >= 1e15) {
    ms = f / 1e3;
  } else if (f >= 1e11) {
    ms = f;
  } else if (f >= 1e9) {
    ms = f * 1000;
  } else {
    return std::nullopt;
  }
  // Beyond 64-bit milliseconds (or infinite) there is no time to give.
  if (!(ms < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(ms);
}

// Base-10 text with an optional sign, wholly consumed.
template <class T>
bool parseWhole(std::string_view s, T& out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return false;
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::optional<int64_t> textMillis(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  if (text.empty()) return std::nullopt;
  if (int64_t n = 0; parseWhole(text, n)) return integerMillis(n);
  if (double f = 0; parseWhole(text, f)) return floatMillis(f);
  auto t = base::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

std::optional<int64_t> parseJSONTimestampMillis(const Json& raw) {
  if (raw.is_string()) return textMillis(raw.get_ref<const std::string&>());
  if (raw.is_number_unsigned()) {
    const uint64_t u = raw.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return integerMillis(static_cast<int64_t>(u));
    }
    return floatMillis(static_cast<double>(u));
  }
  if (raw.is_number_integer()) return integerMillis(raw.get<int64_t>());
  if (raw.is_number_float()) return floatMillis(raw.get<double>());
  return std::nullopt;  // null, and what is not a number
}

std::optional<int64_t> promptHistoryEventMillis(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  return firstTime(recordMembers(record, kTimeKeys));
}

base::Result<previewEventSession> previewEventSessionMessages(std::string_view path) {
  previewEventSession out;
  // Opened without waiting, so a named pipe in the session's place cannot block the reader.
  auto read = fileutil::ReadRegularFile(std::string(path));
  if (!read) {
    // What is not a regular file (a folder, a device) holds no records.
    if (base::Is(read.error(), fileutil::ErrNotRegularFile)) return out;
    return base::Fail(read.error());
  }
  const std::string& text = *read;

  previewBuilder builder;
  // Records are written one a line, and each gives at most one message. The room made ahead is
  // never larger than the file, whatever lines it holds.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  builder.reserve(std::min(lines, text.size() / sizeof(HistoryMessage) + 1));
  const bool clean = forEachRecord(text, [&](previewEventRecord& record) {
    if (builder.add(record)) out.recognised = true;
  });
  // A value that does not decode ends the reading; it only hides the file when no record before
  // it named a kind.
  if (!clean && !out.recognised) return out;
  out.messages = builder.take();
  return out;
}

void forEachPreviewPromptRecord(std::string_view text,
                                const std::function<void(previewPromptRecord&)>& each) {
  (void)forEachRecord(text, [&](previewEventRecord& r) {
    previewPromptRecord p;
    p.kind = std::string(base::TrimUnicodeSpace(r.Kind));
    if (p.kind.empty()) p.kind = std::string(base::TrimUnicodeSpace(r.Type));
    p.role = std::move(r.Role);
    p.text = std::move(r.Text);
    p.content = std::move(r.Content);
    p.at = firstTime(r.Times);
    each(p);
  });
}

}  // namespace kestovan::desktop
