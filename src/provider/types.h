// The vocabulary shared by the agent and every model backend: conversation messages (whose JSON
// form is the transcript line format), tool calls and schemas, streaming requests and chunks,
// usage and pricing, catalogue entries, and the Provider and Resolver interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::provider {

// Who speaks: "system", "user", "assistant" or "tool".
using Role = std::string;

inline constexpr std::string_view RoleSystem = "system";
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAssistant = "assistant";
inline constexpr std::string_view RoleTool = "tool";

// One call of a tool by the model.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text, normally one object
  std::string ThoughtSignature;
  std::string Diff;  // unified diff of the file change the call made, for display
  int64_t Added = 0;
  int64_t Removed = 0;
  std::string ResolvedName;  // the tool that actually ran when the call was routed elsewhere
  std::string CapabilityID;
  std::optional<bool> ResolvedReadOnly;  // absent when the call was not resolved

  bool operator==(const ToolCall&) const = default;
};

// A tool as offered to the model.
struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema text; empty is written as null

  bool operator==(const ToolSchema&) const = default;
};

// One memory entry a message cites.
struct MemoryCitation {
  std::string ID;
  std::string Source;  // where the cited memory is stored
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Note;
  std::string Kind;

  bool operator==(const MemoryCitation&) const = default;
};

// A tool call that finished before a turn was interrupted.
struct InterruptedToolSummary {
  std::string ID;
  std::string Name;
  std::vector<std::string> Files;  // paths the call changed
  int64_t Added = 0;
  int64_t Removed = 0;

  bool operator==(const InterruptedToolSummary&) const = default;
};

// What was left of an interrupted turn.
struct InterruptedTurnRecovery {
  bool Pending = false;
  std::vector<InterruptedToolSummary> CompletedTools;
  std::vector<std::string> InterruptedTools;
  bool DroppedPartialText = false;
  bool DroppedPartialReasoning = false;

  bool operator==(const InterruptedTurnRecovery&) const = default;
};

// One conversation message; one transcript line.
struct Message {
  provider::Role Role;
  std::string Content;
  std::string RawContent;           // user text as entered, for display; never sent to a model
  std::string ProviderContent;      // older transcripts: replaces Content in the model's view
  std::vector<std::string> Images;  // base64 data URLs
  std::string ReasoningContent;
  std::string ReasoningSignature;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  std::vector<MemoryCitation> MemoryCitations;
  int64_t WorkDurationMs = 0;
  int64_t CreatedAt = 0;  // milliseconds since the Unix epoch
  bool Edited = false;
  std::string Original;
  bool LocalOnly = false;
  std::optional<InterruptedTurnRecovery> InterruptedTurn;

  bool operator==(const Message&) const = default;
};

// Token usage of one model call. 0 means "not reported".
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string FinishReason;  // "stop", "length", "tool_calls", "content_filter"

  bool operator==(const Usage&) const = default;
};

// The price table of one model, per one million tokens.
struct Pricing {
  double CacheHit = 0;
  double Input = 0;
  double Output = 0;
  std::string Currency;  // empty means the default currency

  // The price of a usage; 0 for an absent usage.
  double Cost(const Usage* usage) const;
  double Cost(const Usage& usage) const { return Cost(&usage); }
  // The currency symbol to show beside a cost.
  std::string Symbol() const;

  bool operator==(const Pricing&) const = default;
};

// Forms that accept an absent pricing: Cost gives 0 and Symbol gives "¥".
double Cost(const Pricing* pricing, const Usage* usage);
std::string Symbol(const Pricing* pricing);

// A message list shared by its copies: a request refers to the caller's transcript instead of
// holding its own, and a client keeps it past the call without copying it. Reads like a const
// std::vector<Message>; the changing members copy the list first when another holder shares it
// (copy on write), so a holder never sees another's changes. Not for changing on one thread
// while another copies it.
class SharedMessages {
 public:
  SharedMessages() = default;
  SharedMessages(std::vector<Message> list)  // NOLINT: takes the list over
      : list_(std::make_shared<std::vector<Message>>(std::move(list))) {}
  SharedMessages(std::initializer_list<Message> list)
      : list_(std::make_shared<std::vector<Message>>(list)) {}
  // Shares list (which must not change afterwards).
  SharedMessages(std::shared_ptr<const std::vector<Message>> list)  // NOLINT
      : list_(std::const_pointer_cast<std::vector<Message>>(std::move(list))) {}

  const std::vector<Message>& get() const { return list_ ? *list_ : Empty(); }
  operator const std::vector<Message>&() const { return get(); }  // NOLINT: reads as the list
  std::shared_ptr<const std::vector<Message>> shared() const { return list_; }

  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  std::vector<Message>::const_iterator begin() const { return get().begin(); }
  std::vector<Message>::const_iterator end() const { return get().end(); }
  const Message& operator[](size_t i) const { return get()[i]; }
  const Message& front() const { return get().front(); }
  const Message& back() const { return get().back(); }

  // Changes (copying the list first when it is shared).
  std::vector<Message>& mut();
  Message& operator[](size_t i) { return mut()[i]; }
  Message& front() { return mut().front(); }
  Message& back() { return mut().back(); }
  void push_back(Message m) { mut().push_back(std::move(m)); }

  friend bool operator==(const SharedMessages& a, const SharedMessages& b) {
    return a.list_ == b.list_ || a.get() == b.get();
  }

 private:
  static const std::vector<Message>& Empty();
  std::shared_ptr<std::vector<Message>> list_;
};

// One streaming request; each client builds its vendor's body from it. Copies share the messages.
struct Request {
  SharedMessages Messages;  // already in the model's view
  std::vector<ToolSchema> Tools;
  std::optional<double> Temperature;  // absent leaves the vendor's default
  int64_t MaxTokens = 0;              // 0 leaves the client's default

  bool operator==(const Request&) const = default;
};

// The kinds of streamed items. The values are fixed.
enum ChunkType : int {
  ChunkText = 0,
  ChunkReasoning = 1,
  ChunkToolCallStart = 2,
  ChunkToolCallDelta = 3,
  ChunkToolCall = 4,
  ChunkUsage = 5,
  ChunkDone = 6,
  ChunkError = 7,
};

// "ChunkText" ... "ChunkError"; empty for a value outside the enumeration.
std::string_view ChunkTypeName(ChunkType t);

// One streamed item. The references are owned by the consumer once received.
struct Chunk {
  ChunkType Type = ChunkText;
  std::string Text;
  std::string Signature;
  std::shared_ptr<provider::ToolCall> ToolCall;
  int64_t ArgChars = 0;  // bytes of arguments received so far
  std::shared_ptr<provider::Usage> Usage;
  base::Error Err;
};

// The error of a reply stream that broke off before its end. Unwrapping yields the cause.
class StreamInterruptedError final : public base::ErrorObject {
 public:
  explicit StreamInterruptedError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  base::Error Err;
};

// One selectable model in a Resolver's catalogue.
struct Descriptor {
  std::string Ref;  // normally "provider/model"
  std::string DisplayName;
  std::string Model;
  int64_t ContextWindow = 0;
  std::string PricingCurrency;
  double CacheHitPerMillion = 0;
  double InputPerMillion = 0;
  double OutputPerMillion = 0;
  bool Vision = false;
  bool Tools = false;
  bool Reasoning = false;
  std::vector<std::string> Efforts;
  std::string DefaultEffort;
  bool ToolCallReasoning = false;
  bool ReasoningRoundTrip = false;
  bool WarnOnMissingToolCallReasoning = false;

  bool operator==(const Descriptor&) const = default;
};

// A model choice. A present effort, even an empty one, replaces the configured effort.
struct Selection {
  std::string Ref;
  std::optional<std::string> Effort;

  bool operator==(const Selection&) const = default;
};

// One model backend that streams replies.
class Provider {
 public:
  virtual ~Provider() = default;
  // The configured provider name.
  virtual std::string Name() const = 0;
  // A fixed name of the implementation, written in its code (never taken from the compiler's type
  // information, which is not stable across builds): with Name, the missing-reasoning warning
  // fingerprint of a provider that offers no warning identity of its own.
  virtual std::string TypeName() const { return {}; }
  // Sends the request. A request that cannot be sent fails here; otherwise the returned channel
  // carries the reply's chunks in order, ends with ChunkDone or ChunkError, and is then closed.
  virtual base::Result<std::shared_ptr<base::Chan<Chunk>>> Stream(const base::Context& ctx,
                                                                  const Request& req) = 0;
};

// A catalogue of selectable models that hands out providers.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::vector<Descriptor> Catalog() const = 0;
  virtual base::Result<std::shared_ptr<Provider>> Resolve(const Selection& selection) = 0;
};

// Reasoning policies a provider may implement. Ask them through the free functions below.
class ToolCallReasoningPolicy {
 public:
  virtual ~ToolCallReasoningPolicy() = default;
  virtual bool RequiresToolCallReasoning() const = 0;
};

class ReasoningRoundTripPolicy {
 public:
  virtual ~ReasoningRoundTripPolicy() = default;
  virtual bool RequiresReasoningRoundTrip() const = 0;
};

class MissingToolCallReasoningWarningPolicy {
 public:
  virtual ~MissingToolCallReasoningWarningPolicy() = default;
  virtual bool WarnOnMissingToolCallReasoning() const = 0;
};

class MissingToolCallReasoningWarningIdentityPolicy {
 public:
  virtual ~MissingToolCallReasoningWarningIdentityPolicy() = default;
  virtual std::string MissingToolCallReasoningWarningIdentity() const = 0;
};

// An absent (null) provider answers "no" to every question and has an empty fingerprint.
bool RequiresToolCallReasoning(const Provider* p);
bool RequiresReasoningRoundTrip(const Provider* p);
// The provider's own answer when it has one, else RequiresToolCallReasoning.
bool WarnOnMissingToolCallReasoning(const Provider* p);
// 64 lower-case hex digits of SHA-256 over the provider's identity; empty for an absent provider.
std::string MissingToolCallReasoningWarningFingerprint(const Provider* p);

inline bool RequiresToolCallReasoning(const std::shared_ptr<Provider>& p) {
  return RequiresToolCallReasoning(p.get());
}
inline bool RequiresReasoningRoundTrip(const std::shared_ptr<Provider>& p) {
  return RequiresReasoningRoundTrip(p.get());
}
inline bool WarnOnMissingToolCallReasoning(const std::shared_ptr<Provider>& p) {
  return WarnOnMissingToolCallReasoning(p.get());
}
inline std::string MissingToolCallReasoningWarningFingerprint(const std::shared_ptr<Provider>& p) {
  return MissingToolCallReasoningWarningFingerprint(p.get());
}

// A base64 data URL split into its media type and its data (still base64).
struct ImageDataURL {
  std::string MediaType;
  std::string Data;

  bool operator==(const ImageDataURL&) const = default;
};
// Accepts exactly "data:<media type>;base64,<data>" with a non-empty media type (case-sensitive);
// empty for any other text.
std::optional<ImageDataURL> ParseImageDataURL(std::string_view url);

// The Request temperature for a configured value: absent for 0.
std::optional<double> OptionalTemperature(double t);

// JSON forms. Keys are written in their documented order, empty values omitted as documented.
// Decoding ignores unknown keys, treats null as empty and rejects wrong types.
base::Json ToJson(const ToolCall& v);
base::Json ToJson(const MemoryCitation& v);
base::Json ToJson(const InterruptedToolSummary& v);
base::Json ToJson(const InterruptedTurnRecovery& v);
base::Json ToJson(const Message& v);
base::Json ToJson(const Descriptor& v);
base::Json ToJson(const Selection& v);
// Fails when Parameters is not valid JSON.
base::Result<base::Json> ToJson(const ToolSchema& v);

base::Result<ToolCall> ToolCallFromJson(const base::Json& j);
base::Result<MemoryCitation> MemoryCitationFromJson(const base::Json& j);
base::Result<InterruptedToolSummary> InterruptedToolSummaryFromJson(const base::Json& j);
base::Result<InterruptedTurnRecovery> InterruptedTurnRecoveryFromJson(const base::Json& j);
base::Result<Message> MessageFromJson(const base::Json& j);
base::Result<Descriptor> DescriptorFromJson(const base::Json& j);
base::Result<Selection> SelectionFromJson(const base::Json& j);
base::Result<ToolSchema> ToolSchemaFromJson(const base::Json& j);

// Transcript lines: the bytes of WriteJson(ToJson(m)) written directly (no trailing newline),
// and the reverse. Errors read "provider: decode message: ...".
std::string MarshalMessage(const Message& m);
void AppendMessage(std::string& out, const Message& m);
base::Result<Message> UnmarshalMessage(std::string_view line);

}  // namespace kestovan::provider
