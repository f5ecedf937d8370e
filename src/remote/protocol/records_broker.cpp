/*
 * Defines the JSON tables of the broker messages and converts between those records and the
 * provider types. Each Schema builds one static table that pairs members with JSON keys and value
 * rules, and BrokerMethods hands out pointers to the params and result tables under the method
 * names. A request is turned into its record by BrokerProviderRequestFromProvider and back by
 * ProviderRequest; chunks make the same trip through BrokerProviderChunkFromProvider and
 * ProviderChunk. Validate adds rules such as which chunk types need an error. The converters do
 * not call it, so a caller that needs those rules must apply them itself.
 */
#include "remote/protocol/records_broker.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"
#include "rpcwire/json_check.h"

namespace kestovan::remote::protocol {

namespace {

// The chunk type names by provider chunk type number: the values of the BrokerChunkType
// enumeration, listed in that order.
const std::vector<std::string>& chunkTypeNames() {
  // Keeps a reference, not a copy, so the list behind EnumValues must stay in place for the rest
  // of the program. Its order matters: both conversions use a name's position as the
  // provider::ChunkType number, so a name inserted in the middle shifts all later types.
  static const std::vector<std::string>& names = *EnumValues("BrokerChunkType");
  return names;
}
// error and usage are compared with type names taken from the list above, so they must keep its
// spelling; the other two are error codes, not types.
constexpr std::string_view kChunkError = "error";
constexpr std::string_view kChunkUsage = "usage";
constexpr std::string_view kProviderInterrupted = "provider_interrupted";
constexpr std::string_view kProviderFailed = "provider_failed";

provider::ChunkType chunkTypeOf(std::string_view name) {
  const std::vector<std::string>& names = chunkTypeNames();
  // The position found is the type number: the name at index 2 becomes the type with value 2. A
  // name that is not listed falls to the error type.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<provider::ChunkType>(i);
  }
  return provider::ChunkError;
}

// The chunk rules, shared by the chunk's own check and the chunk params' check.
base::Error chunkRules(const BrokerProviderChunk& c) {
  if (c.ArgChars < 0) return validationError("argChars must be non-negative");
  // Together these two checks tie the error object to the type in both directions: an error chunk
  // has one and no other chunk may.
  if (c.Type == kChunkError && !c.Error) return validationError("error chunks require error");
  if (c.Type != kChunkError && c.Error) return validationError("non-error chunks forbid error");
  // Only one direction here: a usage chunk must carry usage, but a chunk of another type may carry
  // it too.
  if (c.Type == kChunkUsage && !c.Usage) return validationError("usage chunks require usage");
  return {};
}

}  // namespace

// ---- Provider types in their JSON form

const Record& ProviderToolCall::Schema() {
  using R = ProviderToolCall;
  // Built on the first call and kept, so the returned reference stays valid for the life of the
  // program. The longer keys are in snake case, unlike the camel-case keys of the broker's own
  // records; the key text is the wire form and is not tied to the member name.
  static const Record r = Record::Of<R>(
      "ProviderToolCall",
      {
          Field(&R::ID, "ID", "id"),
          Field(&R::Name, "Name", "name"),
          Field(&R::Arguments, "Arguments", "arguments"),
          Field(&R::ThoughtSignature, "ThoughtSignature", "thought_signature,omitempty"),
          Field(&R::Diff, "Diff", "diff,omitempty"),
          Field(&R::Added, "Added", "added,omitempty"),
          Field(&R::Removed, "Removed", "removed,omitempty"),
          Field(&R::ResolvedName, "ResolvedName", "resolved_name,omitempty"),
          Field(&R::CapabilityID, "CapabilityID", "capability_id,omitempty"),
          Field(&R::ResolvedReadOnly, "ResolvedReadOnly", "resolved_read_only,omitempty"),
      });
  return r;
}

const Record& ProviderInterruptedToolSummary::Schema() {
  using R = ProviderInterruptedToolSummary;
  static const Record r = Record::Of<R>("ProviderInterruptedToolSummary",
                                        {
                                            Field(&R::ID, "ID", "id,omitempty"),
                                            Field(&R::Name, "Name", "name"),
                                            Field(&R::Files, "Files", "files,omitempty"),
                                            Field(&R::Added, "Added", "added,omitempty"),
                                            Field(&R::Removed, "Removed", "removed,omitempty"),
                                        });
  return r;
}

const Record& ProviderInterruptedTurnRecovery::Schema() {
  using R = ProviderInterruptedTurnRecovery;
  // completed_tools holds summary records and needs converting one by one, while pending and
  // interrupted_tools pass to the provider type by plain assignment.
  static const Record r = Record::Of<R>(
      "ProviderInterruptedTurnRecovery",
      {
          Field(&R::Pending, "Pending", "pending,omitempty"),
          Field(&R::CompletedTools, "CompletedTools", "completed_tools,omitempty"),
          Field(&R::InterruptedTools, "InterruptedTools", "interrupted_tools,omitempty"),
          Field(&R::DroppedPartialText, "DroppedPartialText", "dropped_partial_text,omitempty"),
          Field(&R::DroppedPartialReasoning, "DroppedPartialReasoning",
                "dropped_partial_reasoning,omitempty"),
      });
  return r;
}

const Record& ProviderMessage::Schema() {
  using R = ProviderMessage;
  // The keys mix two styles: memoryCitations, workDurationMs and createdAt are camel case among
  // snake-case names. Both ends must agree on the exact text, so making them uniform would break
  // the exchange with a peer that uses the present keys. role is the one key without omitempty.
  static const Record r = Record::Of<R>(
      "ProviderMessage",
      {
          Field(&R::Role, "Role", "role"),
          Field(&R::Content, "Content", "content,omitempty"),
          Field(&R::RawContent, "RawContent", "raw_content,omitempty"),
          Field(&R::ProviderContent, "ProviderContent", "provider_content,omitempty"),
          Field(&R::Images, "Images", "images,omitempty"),
          Field(&R::ReasoningContent, "ReasoningContent", "reasoning_content,omitempty"),
          Field(&R::ReasoningSignature, "ReasoningSignature", "reasoning_signature,omitempty"),
          Field(&R::ToolCalls, "ToolCalls", "tool_calls,omitempty"),
          Field(&R::ToolCallID, "ToolCallID", "tool_call_id,omitempty"),
          Field(&R::Name, "Name", "name,omitempty"),
          Field(&R::MemoryCitations, "MemoryCitations", "memoryCitations,omitempty"),
          Field(&R::WorkDurationMs, "WorkDurationMs", "workDurationMs,omitempty"),
          Field(&R::CreatedAt, "CreatedAt", "createdAt,omitempty"),
          Field(&R::Edited, "Edited", "edited,omitempty"),
          Field(&R::Original, "Original", "original,omitempty"),
          Field(&R::LocalOnly, "LocalOnly", "local_only,omitempty"),
          Field(&R::InterruptedTurn, "InterruptedTurn", "interrupted_turn,omitempty"),
      });
  return r;
}

const Record& ProviderToolSchema::Schema() {
  using R = ProviderToolSchema;
  // parameters is raw JSON text; this table sets no rule for it, and the check that it is an
  // object is made in BrokerProviderRequest::Validate.
  static const Record r =
      Record::Of<R>("ProviderToolSchema", {
                                              Field(&R::Name, "Name", "name"),
                                              Field(&R::Description, "Description", "description"),
                                              Field(&R::Parameters, "Parameters", "parameters"),
                                          });
  return r;
}

// Copies member by member, so a new field must be added to the record, its table, this function
// and FromProvider; one left out here would be lost without a compile error.
provider::ToolCall ToProvider(const ProviderToolCall& v) {
  provider::ToolCall out;
  out.ID = v.ID;
  out.Name = v.Name;
  out.Arguments = v.Arguments;
  out.ThoughtSignature = v.ThoughtSignature;
  out.Diff = v.Diff;
  out.Added = v.Added;
  out.Removed = v.Removed;
  out.ResolvedName = v.ResolvedName;
  out.CapabilityID = v.CapabilityID;
  out.ResolvedReadOnly = v.ResolvedReadOnly;
  return out;
}

ProviderToolCall FromProvider(const provider::ToolCall& v) {
  ProviderToolCall out;
  out.ID = v.ID;
  out.Name = v.Name;
  out.Arguments = v.Arguments;
  out.ThoughtSignature = v.ThoughtSignature;
  out.Diff = v.Diff;
  out.Added = v.Added;
  out.Removed = v.Removed;
  out.ResolvedName = v.ResolvedName;
  out.CapabilityID = v.CapabilityID;
  out.ResolvedReadOnly = v.ResolvedReadOnly;
  return out;
}

namespace {

provider::MemoryCitation toProviderCitation(const MemoryCitation& v) {
  // The values are matched by position, so their order must follow the declaration of
  // provider::MemoryCitation. LineStart and LineEnd stand side by side, and if they share a type a
  // swap would compile.
  return provider::MemoryCitation{v.ID, v.Source, v.LineStart, v.LineEnd, v.Note, v.Kind};
}

MemoryCitation fromProviderCitation(const provider::MemoryCitation& v) {
  return MemoryCitation{v.ID, v.Source, v.LineStart, v.LineEnd, v.Note, v.Kind};
}

provider::InterruptedTurnRecovery toProviderRecovery(const ProviderInterruptedTurnRecovery& v) {
  provider::InterruptedTurnRecovery out;
  out.Pending = v.Pending;
  // The summaries are two distinct types with the same five values, so each one is rebuilt; the
  // order of the list is kept.
  for (const ProviderInterruptedToolSummary& t : v.CompletedTools) {
    out.CompletedTools.push_back(
        provider::InterruptedToolSummary{t.ID, t.Name, t.Files, t.Added, t.Removed});
  }
  out.InterruptedTools = v.InterruptedTools;
  out.DroppedPartialText = v.DroppedPartialText;
  out.DroppedPartialReasoning = v.DroppedPartialReasoning;
  return out;
}

ProviderInterruptedTurnRecovery fromProviderRecovery(const provider::InterruptedTurnRecovery& v) {
  ProviderInterruptedTurnRecovery out;
  out.Pending = v.Pending;
  for (const provider::InterruptedToolSummary& t : v.CompletedTools) {
    out.CompletedTools.push_back(
        ProviderInterruptedToolSummary{t.ID, t.Name, t.Files, t.Added, t.Removed});
  }
  out.InterruptedTools = v.InterruptedTools;
  out.DroppedPartialText = v.DroppedPartialText;
  out.DroppedPartialReasoning = v.DroppedPartialReasoning;
  return out;
}

}  // namespace

// Nested calls, citations and the recovery record have their own types on each side and go through
// their own converters; the other members are assigned directly.
provider::Message ToProvider(const ProviderMessage& v) {
  provider::Message out;
  out.Role = v.Role;
  out.Content = v.Content;
  out.RawContent = v.RawContent;
  out.ProviderContent = v.ProviderContent;
  out.Images = v.Images;
  out.ReasoningContent = v.ReasoningContent;
  out.ReasoningSignature = v.ReasoningSignature;
  out.ToolCalls.reserve(v.ToolCalls.size());
  for (const ProviderToolCall& c : v.ToolCalls) out.ToolCalls.push_back(ToProvider(c));
  out.ToolCallID = v.ToolCallID;
  out.Name = v.Name;
  out.MemoryCitations.reserve(v.MemoryCitations.size());
  for (const MemoryCitation& c : v.MemoryCitations) {
    out.MemoryCitations.push_back(toProviderCitation(c));
  }
  out.WorkDurationMs = v.WorkDurationMs;
  out.CreatedAt = v.CreatedAt;
  out.Edited = v.Edited;
  out.Original = v.Original;
  out.LocalOnly = v.LocalOnly;
  // An unset recovery stays unset, which keeps a turn without one apart from a turn whose recovery
  // has empty members.
  if (v.InterruptedTurn) out.InterruptedTurn = toProviderRecovery(*v.InterruptedTurn);
  return out;
}

// Must stay in step with ToProvider above: both list seventeen members, and one missing in either
// direction vanishes from messages converted that way.
ProviderMessage FromProvider(const provider::Message& v) {
  ProviderMessage out;
  out.Role = v.Role;
  out.Content = v.Content;
  out.RawContent = v.RawContent;
  out.ProviderContent = v.ProviderContent;
  out.Images = v.Images;
  out.ReasoningContent = v.ReasoningContent;
  out.ReasoningSignature = v.ReasoningSignature;
  out.ToolCalls.reserve(v.ToolCalls.size());
  for (const provider::ToolCall& c : v.ToolCalls) out.ToolCalls.push_back(FromProvider(c));
  out.ToolCallID = v.ToolCallID;
  out.Name = v.Name;
  out.MemoryCitations.reserve(v.MemoryCitations.size());
  for (const provider::MemoryCitation& c : v.MemoryCitations) {
    out.MemoryCitations.push_back(fromProviderCitation(c));
  }
  out.WorkDurationMs = v.WorkDurationMs;
  out.CreatedAt = v.CreatedAt;
  out.Edited = v.Edited;
  out.Original = v.Original;
  out.LocalOnly = v.LocalOnly;
  if (v.InterruptedTurn) out.InterruptedTurn = fromProviderRecovery(*v.InterruptedTurn);
  return out;
}

provider::ToolSchema ToProvider(const ProviderToolSchema& v) {
  return provider::ToolSchema{v.Name, v.Description, v.Parameters.text};
}

ProviderToolSchema FromProvider(const provider::ToolSchema& v) {
  // Wraps the provider's text as raw JSON without testing it here, so a text that is no object is
  // refused only by a later Validate of the request.
  return ProviderToolSchema{v.Name, v.Description, RawJSON{v.Parameters}};
}

// ---- Catalogue

const Record& BrokerCatalogParams::Schema() {
  using R = BrokerCatalogParams;
  static const Record r = Record::Of<R>(
      "BrokerCatalogParams", {Field(&R::AllowedRefs, "AllowedRefs", "allowedRefs,omitempty")});
  return r;
}

const Record& BrokerProviderDescriptor::Schema() {
  using R = BrokerProviderDescriptor;
  // Only ref has to be non-empty. The minimum of 0 on the context window and the three prices
  // admits zero and refuses negatives.
  static const Record r = Record::Of<R>(
      "BrokerProviderDescriptor",
      {
          Field(&R::Ref, "Ref", "ref", "nonempty"),
          Field(&R::DisplayName, "DisplayName", "displayName,omitempty"),
          Field(&R::Model, "Model", "model,omitempty"),
          Field(&R::ContextWindow, "ContextWindow", "contextWindow,omitempty", "min=0"),
          Field(&R::PricingCurrency, "PricingCurrency", "pricingCurrency,omitempty"),
          Field(&R::CacheHitPerMillion, "CacheHitPerMillion", "cacheHitPerMillion,omitempty",
                "min=0"),
          Field(&R::InputPerMillion, "InputPerMillion", "inputPerMillion,omitempty", "min=0"),
          Field(&R::OutputPerMillion, "OutputPerMillion", "outputPerMillion,omitempty", "min=0"),
          Field(&R::SupportsVision, "SupportsVision", "supportsVision,omitempty"),
          Field(&R::SupportedEfforts, "SupportedEfforts", "supportedEfforts,omitempty"),
          Field(&R::DefaultEffort, "DefaultEffort", "defaultEffort,omitempty"),
          Field(&R::ToolCallReasoning, "ToolCallReasoning", "toolCallReasoning,omitempty"),
          Field(&R::ReasoningRoundTrip, "ReasoningRoundTrip", "reasoningRoundTrip,omitempty"),
          Field(&R::WarnOnMissingToolCallReasoning, "WarnOnMissingToolCallReasoning",
                "warnOnMissingToolCallReasoning,omitempty"),
      });
  return r;
}

const Record& BrokerCatalogResult::Schema() {
  using R = BrokerCatalogResult;
  static const Record r =
      Record::Of<R>("BrokerCatalogResult", {Field(&R::Providers, "Providers", "providers")});
  return r;
}

const Record& BrokerCatalogChangedParams::Schema() {
  using R = BrokerCatalogChangedParams;
  static const Record r = Record::Of<R>(
      "BrokerCatalogChangedParams", {Field(&R::Generation, "Generation", "generation", "min=1")});
  return r;
}

// ---- Streams

const Record& BrokerProviderRequest::Schema() {
  using R = BrokerProviderRequest;
  // messages and tools are written without omitempty, in line with Validate, which refuses a
  // request where either list is unset. temperature has no range rule.
  static const Record r = Record::Of<R>(
      "BrokerProviderRequest", {
                                   Field(&R::Messages, "Messages", "messages"),
                                   Field(&R::Tools, "Tools", "tools"),
                                   Field(&R::Temperature, "Temperature", "temperature,omitempty"),
                                   Field(&R::MaxTokens, "MaxTokens", "maxTokens", "min=0"),
                               });
  return r;
}

base::Error BrokerProviderRequest::Validate() const {
  // Both members are optional so that an unset list can be told from an empty one: unset is
  // refused, an empty list passes.
  if (!Messages || !Tools) return validationError("messages and tools must be arrays");
  if (MaxTokens < 0) return validationError("maxTokens must be non-negative");
  for (const ProviderToolSchema& t : *Tools) {
    const std::string_view params = base::TrimSpace(t.Parameters.text);
    // The first character separates an object from other JSON values and ValidJSON checks the
    // rest: [1] fails on the bracket, a lone { fails in ValidJSON, and blanks around {} are
    // trimmed away first.
    if (!params.starts_with('{') || !rpcwire::ValidJSON(params)) {
      return validationError("tool parameters must be a JSON object");
    }
  }
  return {};
}

provider::Request BrokerProviderRequest::ProviderRequest() const {
  provider::Request out;
  std::vector<provider::Message> messages;
  // An unset list turns into an empty one, so the difference that Validate cares about is gone in
  // the result; run the check before converting.
  if (Messages) {
    messages.reserve(Messages->size());
    for (const ProviderMessage& m : *Messages) messages.push_back(ToProvider(m));
  }
  out.Messages = provider::SharedMessages(std::move(messages));
  if (Tools) {
    out.Tools.reserve(Tools->size());
    for (const ProviderToolSchema& t : *Tools) out.Tools.push_back(ToProvider(t));
  }
  out.Temperature = Temperature;
  out.MaxTokens = MaxTokens;
  return out;
}

BrokerProviderRequest BrokerProviderRequestFromProvider(const provider::Request& req) {
  BrokerProviderRequest out;
  // emplace sets the list even when the provider request has no messages, so the result passes the
  // array check in Validate; tools get the same below.
  std::vector<ProviderMessage>& messages = out.Messages.emplace();
  messages.reserve(req.Messages.size());
  for (const provider::Message& m : req.Messages) messages.push_back(FromProvider(m));
  std::vector<ProviderToolSchema>& tools = out.Tools.emplace();
  tools.reserve(req.Tools.size());
  for (const provider::ToolSchema& t : req.Tools) tools.push_back(FromProvider(t));
  out.Temperature = req.Temperature;
  out.MaxTokens = req.MaxTokens;
  return out;
}

const Record& BrokerStreamOpenParams::Schema() {
  using R = BrokerStreamOpenParams;
  static const Record r =
      Record::Of<R>("BrokerStreamOpenParams",
                    {
                        Field(&R::StreamID, "StreamID", "streamId", "nonempty"),
                        Field(&R::ProviderRef, "ProviderRef", "providerRef", "nonempty"),
                        Field(&R::Request, "Request", "request"),
                        Field(&R::Effort, "Effort", "effort,omitempty"),
                    });
  return r;
}

base::Error BrokerStreamOpenParams::Validate() const {
  // Both ids share one message, so the text does not say which is blank. They are tested first, so
  // a bad request is reported only once both are present.
  if (isBlank(StreamID) || isBlank(ProviderRef)) {
    return validationError("streamId and providerRef are required");
  }
  return Request.Validate();
}

const Record& BrokerStreamOpenResult::Schema() {
  using R = BrokerStreamOpenResult;
  static const Record r =
      Record::Of<R>("BrokerStreamOpenResult", {Field(&R::Accepted, "Accepted", "accepted")});
  return r;
}

const Record& BrokerStreamCancelParams::Schema() {
  using R = BrokerStreamCancelParams;
  static const Record r = Record::Of<R>("BrokerStreamCancelParams",
                                        {Field(&R::StreamID, "StreamID", "streamId", "nonempty")});
  return r;
}

const Record& BrokerStreamCancelResult::Schema() {
  using R = BrokerStreamCancelResult;
  static const Record r =
      Record::Of<R>("BrokerStreamCancelResult", {Field(&R::Cancelled, "Cancelled", "cancelled")});
  return r;
}

const Record& BrokerProviderUsage::Schema() {
  using R = BrokerProviderUsage;
  static const Record r = Record::Of<R>(
      "BrokerProviderUsage",
      {
          Field(&R::PromptTokens, "PromptTokens", "promptTokens", "min=0"),
          Field(&R::CompletionTokens, "CompletionTokens", "completionTokens", "min=0"),
          Field(&R::TotalTokens, "TotalTokens", "totalTokens", "min=0"),
          Field(&R::CacheHitTokens, "CacheHitTokens", "cacheHitTokens", "min=0"),
          Field(&R::CacheMissTokens, "CacheMissTokens", "cacheMissTokens", "min=0"),
          Field(&R::ReasoningTokens, "ReasoningTokens", "reasoningTokens", "min=0"),
          Field(&R::FinishReason, "FinishReason", "finishReason,omitempty"),
      });
  return r;
}

const Record& BrokerProviderError::Schema() {
  using R = BrokerProviderError;
  // Only message is held to a rule here. An unknown code is not refused by this table;
  // ProviderChunk reads it as an ordinary failure.
  static const Record r =
      Record::Of<R>("BrokerProviderError", {
                                               Field(&R::Code, "Code", "code"),
                                               Field(&R::Message, "Message", "message", "nonempty"),
                                           });
  return r;
}

const Record& BrokerProviderChunk::Schema() {
  using R = BrokerProviderChunk;
  // type has no rule in this entry, and toolCall, usage and error may be unset; which of them a
  // type requires is decided in chunkRules.
  static const Record r = Record::Of<R>(
      "BrokerProviderChunk", {
                                 Field(&R::Type, "Type", "type"),
                                 Field(&R::Text, "Text", "text,omitempty"),
                                 Field(&R::Signature, "Signature", "signature,omitempty"),
                                 Field(&R::ToolCall, "ToolCall", "toolCall,omitempty"),
                                 Field(&R::ArgChars, "ArgChars", "argChars,omitempty", "min=0"),
                                 Field(&R::Usage, "Usage", "usage,omitempty"),
                                 Field(&R::Error, "Error", "error,omitempty"),
                             });
  return r;
}

base::Error BrokerProviderChunk::Validate() const { return chunkRules(*this); }

provider::Chunk BrokerProviderChunk::ProviderChunk() const {
  provider::Chunk out;
  out.Type = chunkTypeOf(Type);
  out.Text = Text;
  out.Signature = Signature;
  // The provider chunk holds shared pointers, so each part that is set gets a fresh object of its
  // own, and an unset part leaves the pointer alone.
  if (ToolCall) out.ToolCall = std::make_shared<provider::ToolCall>(ToProvider(*ToolCall));
  out.ArgChars = ArgChars;
  if (Usage) {
    out.Usage = std::make_shared<provider::Usage>(provider::Usage{
        Usage->PromptTokens, Usage->CompletionTokens, Usage->TotalTokens, Usage->CacheHitTokens,
        Usage->CacheMissTokens, Usage->ReasoningTokens, Usage->FinishReason});
  }
  if (Error) {
    base::Error err = base::NewError(Error->Message);
    // Only this code changes the error's type: the message error is wrapped so that base::As can
    // find StreamInterruptedError. With any other code the caller gets the plain message and the
    // code itself is dropped.
    if (Error->Code == kProviderInterrupted) {
      err = base::MakeError<provider::StreamInterruptedError>(std::move(err));
    }
    out.Err = std::move(err);
  }
  return out;
}

BrokerProviderChunk BrokerProviderChunkFromProvider(const provider::Chunk& chunk) {
  BrokerProviderChunk out;
  const int type = static_cast<int>(chunk.Type);
  const std::vector<std::string>& names = chunkTypeNames();
  // The number is tested before it is used as an index, negative values included; one outside the
  // list becomes an error chunk. With five names, 4 would be the last one accepted.
  out.Type = type >= 0 && static_cast<size_t>(type) < names.size()
                 ? names[static_cast<size_t>(type)]
                 : std::string(kChunkError);
  out.Text = chunk.Text;
  out.Signature = chunk.Signature;
  if (chunk.ToolCall) out.ToolCall = FromProvider(*chunk.ToolCall);
  out.ArgChars = chunk.ArgChars;
  if (chunk.Usage) {
    const provider::Usage& u = *chunk.Usage;
    out.Usage =
        BrokerProviderUsage{u.PromptTokens,    u.CompletionTokens, u.TotalTokens, u.CacheHitTokens,
                            u.CacheMissTokens, u.ReasoningTokens,  u.FinishReason};
  }
  if (chunk.Err) {
    // An error overrides the type already chosen, because chunkRules forbids an error on any other
    // type. Text, signature and usage copied above stay in the chunk.
    out.Type = std::string(kChunkError);
    if (base::As<provider::StreamInterruptedError>(chunk.Err) != nullptr) {
      // The provider's own message is not sent: the peer gets one of two fixed texts, and the code
      // carries the one distinction that ProviderChunk restores.
      out.Error = BrokerProviderError{std::string(kProviderInterrupted),
                                      std::string(kBrokerStreamInterruptedMessage)};
    } else {
      out.Error = BrokerProviderError{std::string(kProviderFailed),
                                      std::string(kBrokerStreamFailedMessage)};
    }
  } else if (out.Type == kChunkError) {
    // An error type without an error still gets one, so that the chunk meets the rule that error
    // chunks need an error. This includes numbers replaced by the fallback above.
    out.Error =
        BrokerProviderError{std::string(kProviderFailed), std::string(kBrokerStreamFailedMessage)};
  }
  return out;
}

const Record& BrokerStreamChunkParams::Schema() {
  using R = BrokerStreamChunkParams;
  // seq starts at 1, and nothing here compares it with an earlier chunk, so order and gaps have to
  // be checked by whoever tracks the stream.
  static const Record r = Record::Of<R>("BrokerStreamChunkParams",
                                        {
                                            Field(&R::StreamID, "StreamID", "streamId", "nonempty"),
                                            Field(&R::Seq, "Seq", "seq", "min=1"),
                                            Field(&R::Chunk, "Chunk", "chunk"),
                                        });
  return r;
}

base::Error BrokerStreamChunkParams::Validate() const {
  if (isBlank(StreamID)) return validationError("streamId is required");
  if (Seq < 1) return validationError("seq must be >= 1");
  return chunkRules(Chunk);
}

const Record& BrokerStreamEndParams::Schema() {
  using R = BrokerStreamEndParams;
  // lastSeq may be 0 although chunk numbers begin at 1, which leaves a value for a stream that
  // ended before its first chunk.
  static const Record r = Record::Of<R>(
      "BrokerStreamEndParams", {
                                   Field(&R::StreamID, "StreamID", "streamId", "nonempty"),
                                   Field(&R::LastSeq, "LastSeq", "lastSeq", "min=0"),
                                   Field(&R::Error, "Error", "error,omitempty"),
                                   Field(&R::Interrupted, "Interrupted", "interrupted,omitempty"),
                               });
  return r;
}

// ---- Methods

std::vector<BrokerMethodRecords> BrokerMethods() {
  // The entries may keep these views after the return, since they point at string literals and not
  // at the local variables.
  constexpr std::string_view kHostRequest = "host_to_client_request";
  constexpr std::string_view kClientNotification = "client_to_host_notification";
  constexpr std::string_view kRequestClass = "broker_request";
  constexpr std::string_view kNotificationClass = "broker_notification";
  // Each row ties a method name to its direction, class and tables. Requests run from host to
  // client and have a result table; notifications run the other way and have nullptr there, so a
  // reader of the list must test it before use. The table pointers stay valid because every Schema
  // named here returns a static.
  return {
      {"broker/catalog", kHostRequest, kRequestClass, &BrokerCatalogParams::Schema(),
       &BrokerCatalogResult::Schema()},
      {"broker/stream/open", kHostRequest, kRequestClass, &BrokerStreamOpenParams::Schema(),
       &BrokerStreamOpenResult::Schema()},
      {"broker/stream/cancel", kHostRequest, kRequestClass, &BrokerStreamCancelParams::Schema(),
       &BrokerStreamCancelResult::Schema()},
      {"broker/stream/chunk", kClientNotification, kNotificationClass,
       &BrokerStreamChunkParams::Schema(), nullptr},
      {"broker/stream/end", kClientNotification, kNotificationClass,
       &BrokerStreamEndParams::Schema(), nullptr},
      {"broker/catalog-changed", kClientNotification, kNotificationClass,
       &BrokerCatalogChangedParams::Schema(), nullptr},
  };
}

}  // namespace kestovan::remote::protocol
