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

// The request record: the body's own keys in their order (an object), and the extra top-level
// fields the configuration adds (null when none).
struct ChatRequest {
  std::shared_ptr<base::Json> body;
  std::shared_ptr<const base::Json> extra;
  base::Error toolsErr;  // a tool whose parameters are not JSON: MarshalJSON fails with it
};

ChatRequest buildRequest(const Settings& s, const std::vector<Message>& messages,
                         const std::vector<ToolSchema>& tools, std::optional<double> temperature,
                         int64_t max_tokens);

// The request plus one assistant message {"content": answer, "prefix": true} (with the reasoning
// so far under the default vendor's thinking) that asks the vendor to continue a cut-off reply.
ChatRequest buildPrefixRequest(const Settings& s, const std::vector<Message>& messages,
                               const std::vector<ToolSchema>& tools,
                               std::optional<double> temperature, int64_t max_tokens,
                               std::string_view answer, std::string_view reasoning);

// Appends the prefix message of buildPrefixRequest to a request built before.
void appendPrefixMessage(const Settings& s, ChatRequest& r, std::string_view answer,
                         std::string_view reasoning);

// The JSON body. With extra fields, they are set at the top level (replacing a field of the same
// name) and every object's keys come out sorted. Fails when a tool's parameters are not JSON.
base::Result<std::string> MarshalJSON(const ChatRequest& r);

// The key header: none for a blank key, "api-key" on MiMo endpoints, else "Authorization: Bearer".
void applyAPIKeyHeader(const Settings& s, netclient::Header& h);

// POST url with body and the headers: Content-Type, the key header, Accept, the custom headers.
netclient::Request newHTTPRequest(const Settings& s, std::string url, std::string body);

// Whether thought signatures travel with tool calls: Google's Gemini host, or a Gemini model.
bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model);

}  // namespace kestovan::provider::openai
