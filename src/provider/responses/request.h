// Building the body of a Responses request and the digest of a conversation. Internal to the
// responses package.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "netclient/http.h"
#include "provider/responses/responses.h"
#include "provider/types.h"

namespace kestovan::provider::responses {

// What the body builder needs of its client.
struct RequestSettings {
  std::string model;
  std::string effort;  // as configured
  std::string mode;    // "stateful" or "stateless"
};

struct BuiltRequest {
  // The encoded body, shared by every attempt.
  netclient::Body body;
  // "input" is the last user message alone, with "previous_response_id".
  bool continuation = false;
  // The messages after ModelMessages and SanitizeToolPairing: the conversation the reply extends.
  // The request's own list, shared, when the clean-up changed nothing.
  SharedMessages messages;
};

// The effort sent as "reasoning": trimmed and lower-cased, "auto" to "", "off" and "disabled" to
// "none".
std::string MapEffort(std::string_view effort);

// The input items of messages, in order (user and system messages, tool results, and for an
// assistant message its reasoning, its text and its calls). The body writes the same items.
std::vector<base::Json> MessagesToInput(std::span<const Message> messages);

// SHA-256 (64 lower-case hex digits) of the instructions and input items of messages.
std::string ConversationDigest(std::span<const Message> messages);
// The digest of messages followed by reply.
std::string ConversationDigest(std::span<const Message> messages, const Message& reply);

// The body of req. With allow_continuation, state is the remembered response the request may
// continue (stateful mode only). Fails with "responses: marshal request: ..." when a tool schema
// is not valid JSON.
base::Result<BuiltRequest> BuildRequestBody(const RequestSettings& s, const Request& req,
                                            const ConversationState& state,
                                            bool allow_continuation);

}  // namespace kestovan::provider::responses
