// Scripts of the vendor as JSON, for the kestovan-testvendor program (end-to-end tests of the
// programs start it with a script file). A script maps each path to the replies its requests get,
// in order:
//
//   {"/v1/chat/completions": [
//      {"chat": [{"reasoning": "look"},
//                {"tool_call": {"index": 0, "id": "c1", "name": "read_file",
//                               "arguments": "{\"path\":\"a.txt\"}", "pieces": 3}},
//                {"finish": "tool_calls", "usage": {"prompt": 900, "cache_hit": 640}},
//                {"done": true}]},
//      {"chat": [{"text": "par"}, {"cut": true}]},
//      {"error": "slow down", "status": 429, "times": 2},
//      {"chat": [{"text": "Done."}, {"finish": "stop"}, {"done": true}]}],
//    "/v1/models": [{"json": {"data": [{"id": "m1"}]}}]}
//
// A reply object has one body form:
//   "chat": [steps]     a streamed chat reply (ChatStream), steps below
//   "events": [data]    server-sent events, each a string sent as its data
//   "json": value       a JSON body
//   "body": "text"      a text body
//   "error": "message"  ChatError (status 500 unless given)
// and may add "status" (default 200), "headers" ({name: value}), "stall": true (nothing is sent
// until the vendor stops), "times" (the reply repeated, default 1).
// Chat steps, one key each (with "usage" beside "finish"):
//   {"text": s}  {"reasoning": s}
//   {"tool_call": {"index", "id", "name", "arguments", "pieces"}}
//   {"tool_call_start": {"index", "id", "name"}}  {"tool_call_arguments": {"index", "arguments"}}
//   {"usage": usage}  {"finish": reason[, "usage": usage]}  {"done": true}  {"event": data}
//   {"cut": true}  {"stall": true} (the rest waits until the vendor stops)  {"delay_ms": n}
// A usage object: "prompt", "completion", "total", "cache_hit", "cache_miss", "reasoning".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testvendor/testvendor.h"

namespace kestovan::testvendor {

struct ScriptedReply {
  std::string path;
  Reply reply;
  int times = 1;
};

// Errors read "testvendor: script: <where>: <what>".
base::Result<std::vector<ScriptedReply>> ParseScript(std::string_view json);
// Queues the replies in script order.
void EnqueueScript(Vendor& vendor, const std::vector<ScriptedReply>& script);

// The JSON line (no line feed) the program records for a request: {"method","path","target",
// "headers":{name: value},"body"}.
std::string RequestLine(const RecordedRequest& req);

}  // namespace kestovan::testvendor
