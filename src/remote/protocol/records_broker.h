// Remote V1 records of the provider broker: the host borrows the client's model providers over the
// connection (catalogue, stream open and cancel as host requests; numbered chunks, the end of a
// stream and catalogue changes as client notifications), the wire forms of the provider types
// they carry, the conversions between those records and the provider types, and the table of
// the six broker methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/types.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {

// ---- Provider types in their JSON form
//
// The field tables below state the transcript JSON form of the provider's messages, tool calls
// and tool schemas (keys, order, which keys are required), so that the engine decodes them as
// strictly as every other Remote V1 record; the provider's own decoder is lenient (it ignores
// unknown keys). The tests hold the tables to the provider's encoder.

struct ProviderToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text
  std::string ThoughtSignature;
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::string ResolvedName;
  std::string CapabilityID;
  std::optional<bool> ResolvedReadOnly;
  static const Record& Schema();
  bool operator==(const ProviderToolCall&) const = default;
};

struct ProviderInterruptedToolSummary {
  std::string ID;
  std::string Name;
  std::vector<std::string> Files;
  int64_t Added = 0;
  int64_t Removed = 0;
  static const Record& Schema();
  bool operator==(const ProviderInterruptedToolSummary&) const = default;
};

struct ProviderInterruptedTurnRecovery {
  bool Pending = false;
  std::vector<ProviderInterruptedToolSummary> CompletedTools;
  std::vector<std::string> InterruptedTools;
  bool DroppedPartialText = false;
  bool DroppedPartialReasoning = false;
  static const Record& Schema();
  bool operator==(const ProviderInterruptedTurnRecovery&) const = default;
};

// One conversation message.
struct ProviderMessage {
  protocol::Role Role;
  std::string Content;
  std::string RawContent;
  std::string ProviderContent;
  std::vector<std::string> Images;
  std::string ReasoningContent;
  std::string ReasoningSignature;
  std::vector<ProviderToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  std::vector<MemoryCitation> MemoryCitations;
  int64_t WorkDurationMs = 0;
  int64_t CreatedAt = 0;
  bool Edited = false;
  std::string Original;
  bool LocalOnly = false;
  std::optional<ProviderInterruptedTurnRecovery> InterruptedTurn;
  static const Record& Schema();
  bool operator==(const ProviderMessage&) const = default;
};

// A tool offered to the model; "parameters" is a raw JSON Schema.
struct ProviderToolSchema {
  std::string Name;
  std::string Description;
  RawJSON Parameters;
  static const Record& Schema();
  bool operator==(const ProviderToolSchema&) const = default;
};

// Field-for-field copies between the wire forms and the provider types.
provider::ToolCall ToProvider(const ProviderToolCall& v);
provider::Message ToProvider(const ProviderMessage& v);
provider::ToolSchema ToProvider(const ProviderToolSchema& v);
ProviderToolCall FromProvider(const provider::ToolCall& v);
ProviderMessage FromProvider(const provider::Message& v);
ProviderToolSchema FromProvider(const provider::ToolSchema& v);

// ---- Catalogue

struct BrokerCatalogParams {
  std::vector<std::string> AllowedRefs;
  static const Record& Schema();
  bool operator==(const BrokerCatalogParams&) const = default;
};

// One provider the client lends.
struct BrokerProviderDescriptor {
  std::string Ref;
  std::string DisplayName;
  std::string Model;
  int64_t ContextWindow = 0;
  std::string PricingCurrency;
  double CacheHitPerMillion = 0;
  double InputPerMillion = 0;
  double OutputPerMillion = 0;
  bool SupportsVision = false;
  std::vector<std::string> SupportedEfforts;
  std::string DefaultEffort;
  bool ToolCallReasoning = false;
  bool ReasoningRoundTrip = false;
  bool WarnOnMissingToolCallReasoning = false;
  static const Record& Schema();
  bool operator==(const BrokerProviderDescriptor&) const = default;
};

struct BrokerCatalogResult {
  std::vector<BrokerProviderDescriptor> Providers;
  static const Record& Schema();
  bool operator==(const BrokerCatalogResult&) const = default;
};

struct BrokerCatalogChangedParams {
  int64_t Generation = 0;
  static const Record& Schema();
  bool operator==(const BrokerCatalogChangedParams&) const = default;
};

// ---- Streams

// One model call in provider terms. The lists are references so that a request built without
// them (no list at all, as opposed to an empty one) is told apart and refused by its check.
struct BrokerProviderRequest {
  std::optional<std::vector<ProviderMessage>> Messages;
  std::optional<std::vector<ProviderToolSchema>> Tools;
  std::optional<double> Temperature;
  int64_t MaxTokens = 0;
  // "messages and tools must be arrays", "maxTokens must be non-negative", "tool parameters must
  // be a JSON object", in that order.
  base::Error Validate() const;
  // The provider request of the call: the same messages and tools in order (absent lists give
  // empty ones), the same temperature and token limit.
  provider::Request ProviderRequest() const;
  static const Record& Schema();
  bool operator==(const BrokerProviderRequest&) const = default;
};

// The broker request of a provider request (the host side sends these): both lists present.
BrokerProviderRequest BrokerProviderRequestFromProvider(const provider::Request& req);

struct BrokerStreamOpenParams {
  std::string StreamID;
  std::string ProviderRef;
  BrokerProviderRequest Request;
  std::string Effort;
  // "streamId and providerRef are required", then the request's own check.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const BrokerStreamOpenParams&) const = default;
};

struct BrokerStreamOpenResult {
  bool Accepted = false;
  static const Record& Schema();
  bool operator==(const BrokerStreamOpenResult&) const = default;
};

struct BrokerStreamCancelParams {
  std::string StreamID;
  static const Record& Schema();
  bool operator==(const BrokerStreamCancelParams&) const = default;
};

struct BrokerStreamCancelResult {
  bool Cancelled = false;
  static const Record& Schema();
  bool operator==(const BrokerStreamCancelResult&) const = default;
};

struct BrokerProviderUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string FinishReason;
  static const Record& Schema();
  bool operator==(const BrokerProviderUsage&) const = default;
};

struct BrokerProviderError {
  BrokerProviderErrorCode Code;
  std::string Message;
  static const Record& Schema();
  bool operator==(const BrokerProviderError&) const = default;
};

// The texts the client sends in place of its local provider's own error text.
inline constexpr std::string_view kBrokerStreamInterruptedMessage =
    "The local provider stream was interrupted.";
inline constexpr std::string_view kBrokerStreamFailedMessage = "The local provider stream failed.";

// One streamed item in provider terms.
struct BrokerProviderChunk {
  BrokerChunkType Type;
  std::string Text;
  std::string Signature;
  std::optional<ProviderToolCall> ToolCall;
  int64_t ArgChars = 0;
  std::optional<BrokerProviderUsage> Usage;
  std::optional<BrokerProviderError> Error;
  // "argChars must be non-negative", "error chunks require error", "non-error chunks forbid
  // error", "usage chunks require usage", in that order.
  base::Error Validate() const;
  // The provider chunk: the type by the chunk type table (an unknown name and "error" give
  // ChunkError), text, signature, tool call, argument count and usage copied; an error chunk's
  // error has its message as text and is a provider::StreamInterruptedError for
  // "provider_interrupted".
  provider::Chunk ProviderChunk() const;
  static const Record& Schema();
  bool operator==(const BrokerProviderChunk&) const = default;
};

// The broker chunk of a local provider chunk. A chunk with an error, or of a type outside the
// table, becomes an "error" chunk whose error is "provider_interrupted" when the local error is
// (or wraps) a provider::StreamInterruptedError and "provider_failed" otherwise; the local
// error's own text is never carried.
BrokerProviderChunk BrokerProviderChunkFromProvider(const provider::Chunk& chunk);

struct BrokerStreamChunkParams {
  std::string StreamID;
  int64_t Seq = 0;
  BrokerProviderChunk Chunk;
  // "streamId is required", "seq must be >= 1", then the chunk's rules.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const BrokerStreamChunkParams&) const = default;
};

struct BrokerStreamEndParams {
  std::string StreamID;
  int64_t LastSeq = 0;
  std::string Error;
  bool Interrupted = false;
  static const Record& Schema();
  bool operator==(const BrokerStreamEndParams&) const = default;
};

// ---- Methods

// One broker method. The broker's directions ("host_to_client_request",
// "client_to_host_notification") and classes ("broker_request", "broker_notification") are not
// values of the Direction and OperationClass enumerations, so they stand here as plain text.
// Notifications have no result record (Result is null).
struct BrokerMethodRecords {
  std::string_view Name;
  std::string_view Direction;
  std::string_view Class;
  const Record* Params = nullptr;
  const Record* Result = nullptr;
};

// The six broker methods in their fixed order.
std::vector<BrokerMethodRecords> BrokerMethods();

}  // namespace kestovan::remote::protocol
