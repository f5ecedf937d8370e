/*
 * Converts the history records to JSON and back, with the same key spellings on both sides so that
 * a stored record reads back equal. Encoding leaves out empty optional members. Decoding runs
 * through the members in a fixed order with one error variable per record: the first failure turns
 * the later steps into no-ops, and the caller gets either a whole record or that error. A message
 * decodes its tool calls with the tool call decoder, so one bad call refuses the whole message.
 */
#include "desktop/history_types.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_decode.h"
#include "base/json_put.h"

namespace kestovan::desktop {

namespace jd = base::jsondecode;
using base::Json;

namespace {

// An absent member leaves out as it was, null clears it, and a number is stored even when it is 0,
// so turn 0 stays distinct from no turn. Decoding goes into a local first, so a failed decode does
// not touch out.
base::Error decodeOptionalInt(const Json* v, std::optional<int64_t>& out, std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  int64_t n = 0;
  if (base::Error err = jd::DecodeInt(v, n, path)) return err;
  out = n;
  return {};
}

// A list member whose items decode with item; null or absent leaves the list empty.
template <typename T, typename Decode>
base::Error decodeList(const Json* v, std::vector<T>& out, std::string_view path, Decode item) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return jd::TypeError(*v, path, "list");
  // Elements are appended and out is not cleared first, so it must come in empty.
  for (const auto& element : *v) {
    auto decoded = item(element);
    // The first bad element ends the loop with the earlier ones already in out. Both callers drop
    // their record on an error, so a partial list does not get out. The element's own error is
    // passed on without the list's path.
    if (!decoded) return decoded.error();
    out.push_back(std::move(*decoded));
  }
  return {};
}

}  // namespace

Json ToJson(const HistoryToolCall& c) {
  Json j = Json::object();
  // These three keys are written even when their values are empty.
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["arguments"] = c.Arguments;
  base::PutText(j, "resolvedName", c.ResolvedName);
  base::PutText(j, "capabilityId", c.CapabilityID);
  // Tests presence, not the value: a resolved call that is not read-only is written as false,
  // while an unresolved one gets no key.
  if (c.ResolvedReadOnly) j["resolvedReadOnly"] = *c.ResolvedReadOnly;
  base::PutText(j, "subject", c.Subject);
  base::PutText(j, "summary", c.Summary);
  base::PutText(j, "diff", c.Diff);
  base::PutNumber(j, "added", c.Added);
  base::PutNumber(j, "removed", c.Removed);
  if (c.ArgumentsArchived) j["argumentsArchived"] = true;
  return j;
}

Json ToJson(const HistoryMessage& m) {
  Json j = Json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  base::PutText(j, "detail", m.Detail);
  base::PutText(j, "code", m.Code);
  base::PutText(j, "submitText", m.SubmitText);
  // As the optional is tested and not the number, turn 0 is written too.
  if (m.CheckpointTurn) j["checkpointTurn"] = *m.CheckpointTurn;
  base::PutNumber(j, "createdAt", m.CreatedAt);
  base::PutText(j, "reasoning", m.Reasoning);
  // No key is written for an empty list, and decoding reads the absent key as an empty list again.
  if (!m.MemoryCitations.empty()) {
    Json list = Json::array();
    for (const auto& c : m.MemoryCitations) list.push_back(provider::ToJson(c));
    j["memoryCitations"] = std::move(list);
  }
  base::PutNumber(j, "workDurationMs", m.WorkDurationMs);
  base::PutText(j, "level", m.Level);
  if (!m.ToolCalls.empty()) {
    Json list = Json::array();
    for (const auto& c : m.ToolCalls) list.push_back(ToJson(c));
    j["toolCalls"] = std::move(list);
  }
  base::PutText(j, "toolCallId", m.ToolCallID);
  base::PutText(j, "toolName", m.ToolName);
  if (m.ToolResultArchived) j["toolResultArchived"] = true;
  base::PutText(j, "toolResultError", m.ToolResultError);
  if (m.Pending) j["pending"] = true;
  base::PutText(j, "trigger", m.Trigger);
  base::PutNumber(j, "messages", m.Messages);
  base::PutText(j, "summary", m.Summary);
  base::PutText(j, "archive", m.Archive);
  return j;
}

base::Result<HistoryToolCall> HistoryToolCallFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "HistoryToolCall", "HistoryToolCall"));
  HistoryToolCall c;
  base::Error err;
  // Runs only while err is unset. Without the test, a later member that decodes well would
  // overwrite an earlier error with success.
  auto str = [&](const char* key, std::string& out) {
    if (!err) err = jd::DecodeString(jd::Field(j, key), out, std::string("HistoryToolCall.") + key);
  };
  auto num = [&](const char* key, int64_t& out) {
    if (!err) err = jd::DecodeInt(jd::Field(j, key), out, std::string("HistoryToolCall.") + key);
  };
  str("id", c.ID);
  str("name", c.Name);
  str("arguments", c.Arguments);
  str("resolvedName", c.ResolvedName);
  str("capabilityId", c.CapabilityID);
  // The helpers take only strings and integers, so the test of err is repeated by hand here.
  if (!err) {
    err = jd::DecodeOptionalBool(jd::Field(j, "resolvedReadOnly"), c.ResolvedReadOnly,
                                 "HistoryToolCall.resolvedReadOnly");
  }
  str("subject", c.Subject);
  str("summary", c.Summary);
  str("diff", c.Diff);
  num("added", c.Added);
  num("removed", c.Removed);
  if (!err) {
    err = jd::DecodeBool(jd::Field(j, "argumentsArchived"), c.ArgumentsArchived,
                         "HistoryToolCall.argumentsArchived");
  }
  if (err) return base::Fail(err);
  return c;
}

base::Result<HistoryMessage> HistoryMessageFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "HistoryMessage", "HistoryMessage"));
  HistoryMessage m;
  base::Error err;
  // Returns a temporary string that lives until the end of the call it is passed to, which covers
  // a string_view parameter such as the one of decodeOptionalInt.
  auto path = [](const char* key) { return std::string("HistoryMessage.") + key; };
  auto str = [&](const char* key, std::string& out) {
    if (!err) err = jd::DecodeString(jd::Field(j, key), out, path(key));
  };
  auto num = [&](const char* key, int64_t& out) {
    if (!err) err = jd::DecodeInt(jd::Field(j, key), out, path(key));
  };
  auto flag = [&](const char* key, bool& out) {
    if (!err) err = jd::DecodeBool(jd::Field(j, key), out, path(key));
  };
  str("role", m.Role);
  str("content", m.Content);
  str("detail", m.Detail);
  str("code", m.Code);
  str("submitText", m.SubmitText);
  if (!err)
    err =
        decodeOptionalInt(jd::Field(j, "checkpointTurn"), m.CheckpointTurn, path("checkpointTurn"));
  num("createdAt", m.CreatedAt);
  str("reasoning", m.Reasoning);
  if (!err) {
    err = decodeList(jd::Field(j, "memoryCitations"), m.MemoryCitations, path("memoryCitations"),
                     provider::MemoryCitationFromJson);
  }
  num("workDurationMs", m.WorkDurationMs);
  str("level", m.Level);
  if (!err) {
    err = decodeList(jd::Field(j, "toolCalls"), m.ToolCalls, path("toolCalls"),
                     HistoryToolCallFromJson);
  }
  str("toolCallId", m.ToolCallID);
  str("toolName", m.ToolName);
  flag("toolResultArchived", m.ToolResultArchived);
  str("toolResultError", m.ToolResultError);
  flag("pending", m.Pending);
  str("trigger", m.Trigger);
  num("messages", m.Messages);
  str("summary", m.Summary);
  str("archive", m.Archive);
  // On an error m may be half filled; it is dropped here.
  if (err) return base::Fail(err);
  return m;
}

}  // namespace kestovan::desktop
