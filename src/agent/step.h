// One model step: the request-prefix fingerprint compared from step to step to explain
// prompt-cache hits and misses, and the result a streamed step hands back to the turn loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::agent {

// The fingerprint of what every request of a conversation begins with.
struct PrefixShape {
  std::string SystemHash;  // 16 lower-case hex digits each
  std::string ToolsHash;
  std::string PrefixHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;  // bytes of the tools text / 4

  bool operator==(const PrefixShape&) const = default;
};

// A copy sorted by name, then description, then parameter text.
std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas);
// The tools text of CaptureShape: the schemas (already sorted) as a JSON array of objects with
// the keys "name", "description" and "parameters" (the parameter text as a JSON string).
std::string toolSchemasText(const std::vector<provider::ToolSchema>& sorted);
// 16 hex digits: the first 8 bytes of the SHA-256 of a value's JSON encoding.
std::string shortHash(std::string_view json_encoding);
// shortHash of a text value (its encoding is the JSON string literal).
std::string shortHashText(std::string_view text);

PrefixShape CaptureShape(std::string_view system, const std::vector<provider::ToolSchema>& schemas,
                         int64_t rewrite_version);
// The same from schemas already sorted by normalizeToolSchemas.
PrefixShape CaptureSortedShape(std::string_view system,
                               const std::vector<provider::ToolSchema>& sorted,
                               int64_t rewrite_version);
event::CacheDiagnostics CompareShape(const PrefixShape& previous, const provider::Usage* usage,
                                     const PrefixShape& current);

// The contents of the "system" messages in order, one line feed between them.
std::string SystemPrompt(const std::vector<provider::Message>& messages);
// The message list of the previous step's request and the snapshot it was made from. A step's
// list mostly adds messages at the end of the previous one: then only those are copied, and the
// step allocates no new list (a fresh list of a long conversation costs mostly page faults).
struct stepRequestCache {
  provider::SharedMessages source;
  provider::SharedMessages zeroed;
};

// The request of a model step: the model form of the messages with every creation time zeroed
// (so that the request does not change with the clock; the snapshot itself is shared when nothing
// needs to change), the schemas as given, the temperature only when it is not 0. With a cache,
// the previous step's list is extended when the snapshot begins with that step's messages.
provider::Request BuildStepRequest(const provider::SharedMessages& snapshot,
                                   std::vector<provider::ToolSchema> sorted_schemas,
                                   double temperature, stepRequestCache* cache = nullptr);

// What one streamed step yields.
struct stepResult {
  std::string text;                              // every text delta; goal markers kept
  std::string reasoning;                         // the reasoning to keep in the assistant message
  std::string signature;                         // the last non-empty reasoning signature
  std::vector<provider::ToolCall> calls;         // completed, in completion order
  std::shared_ptr<const provider::Usage> usage;  // the last usage chunk's; null when none
  bool interrupted = false;                      // the stream broke off (a mendable interruption)
  bool tool_call_streamed = false;
  std::vector<provider::ToolCall> partial_calls;  // every call seen, one per non-empty id
  base::Error err;
};

}  // namespace kestovan::agent
