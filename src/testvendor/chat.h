// Replies in the streamed chat-completions wire that the OpenAI-compatible clients read: server-
// sent events whose data is one JSON chunk ({"choices":[{"index":0,"delta":{...},
// "finish_reason":...}],"usage":{...}}), ended by "data: [DONE]".
//
//   vendor.Enqueue(kChatPath, ChatStream()
//                                 .Reasoning("look first")
//                                 .ToolCall(0, "call_1", "read_file", R"({"path":"a.txt"})")
//                                 .ToolCall(1, "call_2", "read_file", R"({"path":"b.txt"})")
//                                 .Finish("tool_calls", ChatUsage{.prompt = 900, .cache_hit = 640})
//                                 .Done());
//   vendor.Enqueue(kChatPath, ChatText("All done."));
//   vendor.Enqueue(kChatPath, ChatStream().Text("par").Cut());        // connection cut mid-stream
//   vendor.Enqueue(kChatPath, ChatStream().Text("a").Pause(gate));    // stalls until gate opens
//   vendor.Enqueue(kChatPath, ChatError(429, "slow down").Header("Retry-After", "3"));
//   vendor.Enqueue(kChatPath, ChatBaseRespError(422, 1026, "input new_sensitive"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testvendor/testvendor.h"

namespace kestovan::testvendor {

// The path the clients post chat requests to (under a base URL of "<vendor>/v1").
inline constexpr char kChatPath[] = "/v1/chat/completions";

// Token counts of a usage chunk, written as the default vendor reports them ("prompt_tokens",
// "completion_tokens", "total_tokens", "prompt_cache_hit_tokens", "prompt_cache_miss_tokens",
// "completion_tokens_details.reasoning_tokens"). Zero counts are left out; total 0 writes
// prompt + completion.
struct ChatUsage {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t total = 0;
  int64_t cache_hit = 0;
  int64_t cache_miss = 0;
  int64_t reasoning = 0;

  bool operator==(const ChatUsage&) const = default;
};

// One tool call of a scripted reply.
struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, streamed in pieces
};

// A streamed chat reply, event by event. Converts to the Reply it builds.
class ChatStream {
 public:
  explicit ChatStream(int status = 200);

  // A content delta.
  ChatStream& Text(std::string_view text);
  // A "reasoning_content" delta.
  ChatStream& Reasoning(std::string_view text);
  // A whole tool call: its first delta (index, id, type, name, empty arguments), then the
  // arguments in `pieces` deltas of about equal size (cut on UTF-8 boundaries).
  ChatStream& ToolCall(int index, std::string_view id, std::string_view name,
                       std::string_view arguments, int pieces = 2);
  // The parts of a tool call, for interleaving several calls.
  ChatStream& ToolCallStart(int index, std::string_view id, std::string_view name);
  ChatStream& ToolCallArguments(int index, std::string_view piece);
  // A chunk with no choice and a usage.
  ChatStream& Usage(const ChatUsage& usage);
  // The last chunk: an empty delta with this finish reason ("stop", "tool_calls", "length",
  // "content_filter", ...), with the usage when given.
  ChatStream& Finish(std::string_view reason);
  ChatStream& Finish(std::string_view reason, const ChatUsage& usage);
  // "data: [DONE]".
  ChatStream& Done();
  // Any event; data is sent as given.
  ChatStream& Event(std::string_view data);
  // Cuts the connection here: the client sees the body broken off.
  ChatStream& Cut();
  // Holds the rest back until gate opens (what came before is flushed first).
  ChatStream& Pause(Gate gate);
  // Holds the rest back for d of real time (or until the vendor stops).
  ChatStream& Delay(base::Duration d);
  // Sends nothing, not even the status line, until gate opens.
  ChatStream& Stall(Gate gate);

  const Reply& reply() const { return reply_; }
  operator Reply() const { return reply_; }  // NOLINT: a scripted reply

 private:
  ChatStream& delta(std::string delta_fields);
  Reply reply_;
};

// The JSON data of one chunk: a choice with these delta fields (the inside of the delta object)
// and finish reason (empty: null).
std::string ChatChunk(std::string_view delta_fields, std::string_view finish_reason = "");
// The JSON object of a usage.
std::string ChatUsageJSON(const ChatUsage& usage);

// A complete text reply: the text in one delta, then the finish reason (with the usage unless it
// is all zero) and [DONE].
Reply ChatText(std::string_view text, const ChatUsage& usage = {},
               std::string_view finish = "stop");
// A complete reply of tool calls (indexes 0, 1, ... in order, arguments in two pieces each),
// optionally after some text, finished with "tool_calls" (with the usage unless it is all zero)
// and [DONE].
Reply ChatToolCalls(const std::vector<ChatToolCall>& calls, const ChatUsage& usage = {},
                    std::string_view text = "");
// An HTTP error: status with {"error":{"message":...,"type":"error","code":status}}.
Reply ChatError(int status, std::string_view message);
// An HTTP error in the other vendor shape: status with
// {"base_resp":{"status_code":code,"status_msg":...}}.
Reply ChatBaseRespError(int status, int64_t code, std::string_view message);

}  // namespace kestovan::testvendor
