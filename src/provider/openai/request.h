// The chat-completions request of the OpenAI-compatible client: the JSON body for one Request in
// the client's vendor dialect, the prefix-completion continuation, and the HTTP request of one
// attempt. Internal to the openai package.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "netclient/http.h"
#include "provider/openai/settings.h"
#include "provider/types.h"

namespace kestovan::provider::openai {

// The request record: what the body is written from. It refers to the conversation (shared with
// the caller's Request) instead of holding a copy, and keeps the tools already encoded.
struct ChatRequest {
  Settings settings;
  SharedMessages messages;
  std::string tools;  // the "tools" array as JSON text; empty when none
  std::optional<double> temperature;
  int64_t maxTokens = 0;
  // Extra top-level fields the configuration adds (null when none).
  std::shared_ptr<const base::Json> extra;
  base::Error toolsErr;  // a tool whose parameters are not JSON: MarshalJSON fails with it
  // Assistant messages appended after the conversation by appendPrefixMessage.
  struct Prefix {
    std::string answer;
    std::string reasoning;
    bool withReasoning = false;
  };
  std::vector<Prefix> prefixes;
};

ChatRequest buildRequest(const Settings& s, SharedMessages messages,
                         const std::vector<ToolSchema>& tools, std::optional<double> temperature,
                         int64_t max_tokens);

// The request plus one assistant message {"content": answer, "prefix": true} (with the reasoning
// so far under the default vendor's thinking) that asks the vendor to continue a cut-off reply.
ChatRequest buildPrefixRequest(const Settings& s, SharedMessages messages,
                               const std::vector<ToolSchema>& tools,
                               std::optional<double> temperature, int64_t max_tokens,
                               std::string_view answer, std::string_view reasoning);

// Appends the prefix message of buildPrefixRequest to a request built before.
void appendPrefixMessage(const Settings& s, ChatRequest& r, std::string_view answer,
                         std::string_view reasoning);

// The JSON body, written straight from the messages: {"model", "messages", "tools", "stream",
// "stream_options", "temperature", "max_tokens" (or "max_completion_tokens"), "reasoning_effort",
// "thinking"} in that order. With extra fields, they are set at the top level (replacing a field
// of the same name) and every object's keys come out sorted. Fails when a tool's parameters are
// not JSON.
base::Result<std::string> MarshalJSON(const ChatRequest& r);

// The key header: none for a blank key, "api-key" on MiMo endpoints, else "Authorization: Bearer".
void applyAPIKeyHeader(const Settings& s, netclient::Header& h);

// POST url with body and the headers: Content-Type, the key header, Accept, the custom headers.
// The body's bytes are shared, not copied.
netclient::Request newHTTPRequest(const Settings& s, std::string url, netclient::Body body);

// Whether thought signatures travel with tool calls: Google's Gemini host, or a Gemini model.
bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model);

}  // namespace kestovan::provider::openai
