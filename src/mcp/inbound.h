// What every transport does with the messages a server sends: classification of inbound lines,
// replies to server requests, progress routing by token, and the workspace roots offered to
// servers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "mcp/client.h"
#include "tool/tool.h"

namespace kestovan::mcp {

// A server message decoded only as far as needed to classify it. id and params are the raw JSON
// text as received (empty when absent).
struct inboundMessage {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
};
// False (and an empty record) when the bytes are not a JSON object of that shape.
bool decodeInboundMessage(std::string_view data, inboundMessage& out);
// Both in one pass over the line: the message, and for a message without a method the response
// when it decodes as one (empty otherwise). False when the line does not decode as a message.
bool decodeInboundLine(std::string_view data, inboundMessage& msg,
                       std::optional<rpcResponse>& response);
// True when the raw id is absent, blank or null: the message is a notification.
bool isNotificationID(std::string_view id);
// Decodes a response (integer id, raw result, error object). False when it does not decode.
bool decodeResponse(std::string_view data, rpcResponse& out);

struct mcpRoot {
  std::string uri;
  std::string name;  // left out when empty
};
// Zero or one root for the workspace folder.
std::vector<mcpRoot> mcpRoots(std::string_view workspace_root);
// The file URI of a cleaned path with "/" separators (drive and share forms included).
std::string fileURIFromSlashPath(std::string_view path);

// The reply to a server request: "ping" gets an empty object, "roots/list" the roots, anything
// else the error -32601 "Method not found". The id is copied byte for byte.
struct serverReply {
  std::string id;      // raw JSON
  std::string result;  // raw JSON; empty: no result member
  std::optional<rpcError> error;
};
serverReply serverRequestReply(std::string_view id, std::string_view method,
                               const std::vector<mcpRoot>& roots);
// The compact JSON of a reply (no line feed).
std::string encodeReply(const serverReply& reply);

// The routing key of a progress token: numbers in plain shortest decimal, strings as they are,
// anything else empty.
std::string progressTokenKey(const base::Json& token);
std::string formatMCPProgress(std::string_view message, std::optional<double> progress,
                              std::optional<double> total);

// The calls waiting for their response, by request id, as a transport keeps them.
using pendingCalls = std::map<int64_t, std::shared_ptr<base::Chan<rpcResponse>>>;

// Progress sinks by token, one router per transport.
class progressRouter {
 public:
  std::function<void()> registerProgress(const std::string& token, tool::ProgressFunc fn);
  // Delivers one notification's raw params; true when a sink took it.
  bool dispatchProgress(std::string_view params);

 private:
  std::mutex mu_;
  std::map<std::string, tool::ProgressFunc> sinks_;
};

// Routes one message a server sent: a server request goes to on_request (the transport answers
// it in its own way), a progress notification to progress, a response to the call waiting under
// its id (removed from pending under mu); anything else is dropped.
void routeInboundMessage(std::string_view data, progressRouter& progress, std::mutex& mu,
                         pendingCalls& pending,
                         const std::function<void(inboundMessage&&)>& on_request);

}  // namespace kestovan::mcp
