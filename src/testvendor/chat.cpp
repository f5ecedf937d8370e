/*
 * Builds streamed chat-completion replies, and JSON error replies, for a test server to send.
 * ChatStream wraps one SSE Reply: its text, reasoning and tool-call methods all go through
 * delta(), which frames their JSON members with ChatChunk, while the rest pass events or timing
 * steps straight to the Reply. Nothing here checks the order of calls, so a caller scripting a
 * normal stream sends content first, then Finish, then Done. ChatText and ChatToolCalls do exactly
 * that for whole replies.
 */
#include "testvendor/chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"

namespace kestovan::testvendor {

namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

// Where a piece of s ending near `at` may end without splitting a UTF-8 sequence.
size_t utf8Boundary(std::string_view s, size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at++;
  // Moves forward past continuation bytes (10xxxxxx) only: in "aé" (61 C3 A9) a cut at 2 becomes
  // 3, while one at 1 stays.
  return at;
}

}  // namespace

// delta_fields is pasted unescaped between the delta's braces, so it must already be valid JSON
// members; empty gives {}. An empty finish_reason becomes null.
std::string ChatChunk(std::string_view delta_fields, std::string_view finish_reason) {
  return fmt::format(
      R"({{"object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{{}}},"finish_reason":{}}}]}})",
      delta_fields, finish_reason.empty() ? std::string("null") : jsonString(finish_reason));
}

std::string ChatUsageJSON(const ChatUsage& u) {
  std::string out = "{";
  auto add = [&](std::string_view key, int64_t v) {
    // Zero counts are left out, so an all-zero usage yields {}.
    if (v == 0) return;
    if (out.size() > 1) out += ',';
    out += fmt::format(R"("{}":{})", key, v);
  };
  add("prompt_tokens", u.prompt);
  add("completion_tokens", u.completion);
  // An explicit total wins, even one that disagrees with the sum; otherwise prompt 10 and
  // completion 5 give 15.
  add("total_tokens", u.total != 0 ? u.total : u.prompt + u.completion);
  add("prompt_cache_hit_tokens", u.cache_hit);
  add("prompt_cache_miss_tokens", u.cache_miss);
  if (u.reasoning != 0) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"("completion_tokens_details":{{"reasoning_tokens":{}}})", u.reasoning);
  }
  out += '}';
  return out;
}

ChatStream::ChatStream(int status) : reply_(Reply::SSE(status)) {}

ChatStream& ChatStream::delta(std::string delta_fields) {
  reply_.Event(ChatChunk(delta_fields));
  return *this;
}

ChatStream& ChatStream::Text(std::string_view text) {
  return delta(R"("content":)" + jsonString(text));
}

ChatStream& ChatStream::Reasoning(std::string_view text) {
  return delta(R"("reasoning_content":)" + jsonString(text));
}

ChatStream& ChatStream::ToolCallStart(int index, std::string_view id, std::string_view name) {
  return delta(fmt::format(
      R"("tool_calls":[{{"index":{},"id":{},"type":"function","function":{{"name":{},"arguments":""}}}}])",
      index, jsonString(id), jsonString(name)));
}

ChatStream& ChatStream::ToolCallArguments(int index, std::string_view piece) {
  return delta(fmt::format(R"("tool_calls":[{{"index":{},"function":{{"arguments":{}}}}}])", index,
                           jsonString(piece)));
}

// Sends the id and name with empty arguments first, then the arguments in slices under the same
// index. Empty arguments produce the start event alone.
ChatStream& ChatStream::ToolCall(int index, std::string_view id, std::string_view name,
                                 std::string_view arguments, int pieces) {
  ToolCallStart(index, id, name);
  const size_t n = static_cast<size_t>(std::max(pieces, 1));
  // Rounded up, so pieces is an upper limit: 5 bytes in 4 pieces give step 2 and slices of 2, 2
  // and 1. For non-empty arguments step is at least 1, which keeps the loop advancing.
  const size_t step = (arguments.size() + n - 1) / n;
  size_t start = 0;
  while (start < arguments.size()) {
    // The end may move past start + step to keep a character whole, since each slice is escaped as
    // a JSON string of its own.
    const size_t end = utf8Boundary(arguments, std::min(arguments.size(), start + step));
    ToolCallArguments(index, arguments.substr(start, end - start));
    start = end;
  }
  return *this;
}

// Usage travels in a chunk of its own with an empty choices list, unlike the Finish overload that
// puts it beside the finish reason.
ChatStream& ChatStream::Usage(const ChatUsage& usage) {
  reply_.Event(R"({"object":"chat.completion.chunk","choices":[],"usage":)" + ChatUsageJSON(usage) +
               "}");
  return *this;
}

ChatStream& ChatStream::Finish(std::string_view reason) {
  reply_.Event(ChatChunk("", reason));
  return *this;
}

ChatStream& ChatStream::Finish(std::string_view reason, const ChatUsage& usage) {
  std::string chunk = ChatChunk("", reason);
  chunk.pop_back();  // the closing brace
  // Reopening the object puts usage at the chunk's top level, next to choices; this relies on
  // ChatChunk ending with its outermost brace.
  chunk += R"(,"usage":)" + ChatUsageJSON(usage) + "}";
  reply_.Event(chunk);
  return *this;
}

ChatStream& ChatStream::Done() {
  reply_.Event("[DONE]");
  return *this;
}

ChatStream& ChatStream::Event(std::string_view data) {
  reply_.Event(data);
  return *this;
}

ChatStream& ChatStream::Cut() {
  reply_.Drop();
  return *this;
}

ChatStream& ChatStream::Pause(Gate gate) {
  reply_.Pause(std::move(gate));
  return *this;
}

ChatStream& ChatStream::Delay(base::Duration d) {
  reply_.Delay(d);
  return *this;
}

ChatStream& ChatStream::Stall(Gate gate) {
  reply_.Stall(std::move(gate));
  return *this;
}

namespace {

ChatStream& finishWith(ChatStream& s, std::string_view reason, const ChatUsage& usage) {
  // An all-zero usage means none was asked for, so the final chunk then has no usage member at
  // all.
  return usage == ChatUsage{} ? s.Finish(reason) : s.Finish(reason, usage);
}

}  // namespace

Reply ChatText(std::string_view text, const ChatUsage& usage, std::string_view finish) {
  ChatStream s;
  s.Text(text);
  return finishWith(s, finish, usage).Done();
}

Reply ChatToolCalls(const std::vector<ChatToolCall>& calls, const ChatUsage& usage,
                    std::string_view text) {
  ChatStream s;
  if (!text.empty()) s.Text(text);
  for (size_t i = 0; i < calls.size(); ++i) {
    // The position in calls serves as the index that ties each call's argument slices to its start
    // event.
    s.ToolCall(static_cast<int>(i), calls[i].id, calls[i].name, calls[i].arguments);
  }
  return finishWith(s, "tool_calls", usage).Done();
}

Reply ChatError(int status, std::string_view message) {
  return Reply::JSON(status, fmt::format(R"({{"error":{{"message":{},"type":"error","code":{}}}}})",
                                         jsonString(message), status));
}

// The HTTP status and the code in the body are independent, so an error can also be reported under
// status 200.
Reply ChatBaseRespError(int status, int64_t code, std::string_view message) {
  return Reply::JSON(status, fmt::format(R"({{"base_resp":{{"status_code":{},"status_msg":{}}}}})",
                                         code, jsonString(message)));
}

}  // namespace kestovan::testvendor
