#include "provider/responses/request.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "provider/body_writer.h"
#include "provider/normalize.h"
#include "provider/schema.h"

namespace kestovan::provider::responses {

namespace {

// A first "system" message among messages[0, to) becomes the instructions and is left out of the
// input; returns the index of the first message the input is made of.
template <typename List>
size_t splitInstructions(const List& messages, size_t to, std::string& instructions) {
  instructions.clear();
  if (to == 0 || messages[0].Role != RoleSystem) return 0;
  instructions = messages[0].Content;
  return 1;
}

// One input item of string fields, given in their wire order; sorted writes them by key.
void writeItem(BodyWriter& w, bool sorted,
               std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::vector<std::pair<std::string_view, std::string_view>> order(fields);
  if (sorted) std::sort(order.begin(), order.end());
  w.BeginObject();
  for (const auto& [key, value] : order) w.Field(key, value);
  w.EndObject();
}

// The input items of messages[from, to), each object's keys in wire order or sorted.
template <typename List>
void writeInputItems(BodyWriter& w, const List& messages, size_t from, size_t to, bool sorted) {
  for (size_t i = from; i < to; ++i) {
    const Message& m = messages[i];
    if (m.Role == RoleUser || m.Role == RoleSystem) {
      writeItem(w, sorted, {{"role", m.Role}, {"content", m.Content}});
    } else if (m.Role == RoleTool) {
      writeItem(
          w, sorted,
          {{"type", "function_call_output"}, {"call_id", m.ToolCallID}, {"output", m.Content}});
    } else if (m.Role == RoleAssistant) {
      if (!m.ReasoningContent.empty()) {
        auto content = [&] {
          w.Key("content").BeginArray();
          writeItem(w, sorted, {{"type", "reasoning_text"}, {"text", m.ReasoningContent}});
          w.EndArray();
        };
        w.BeginObject();
        if (sorted) content();
        w.Field("type", "reasoning");
        if (!sorted) content();
        w.EndObject();
      }
      if (!m.Content.empty() || m.ToolCalls.empty()) {
        writeItem(w, sorted, {{"role", m.Role}, {"content", m.Content}});
      }
      for (const ToolCall& call : m.ToolCalls) {
        writeItem(w, sorted,
                  {{"type", "function_call"},
                   {"call_id", call.ID},
                   {"name", call.Name},
                   {"arguments", call.Arguments}});
      }
    }
  }
}

// The digest of messages[0, to).
template <typename List>
std::string digestOf(const List& messages, size_t to) {
  std::string instructions;
  const size_t from = splitInstructions(messages, to, instructions);
  // {"instructions":...,"input":[...]} with the keys of every item sorted.
  BodyWriter w;
  w.BeginObject();
  if (!instructions.empty()) w.Field("instructions", instructions);
  w.Key("input").BeginArray();
  writeInputItems(w, messages, from, to, true);
  w.EndArray().EndObject();
  return base::Sha256Hex(w.text());
}

}  // namespace

std::string MapEffort(std::string_view effort) {
  std::string e = base::ToLowerASCII(base::TrimSpace(effort));
  if (e == "auto") return "";
  if (e == "disabled" || e == "off") return "none";
  return e;
}

std::vector<base::Json> MessagesToInput(std::span<const Message> messages) {
  BodyWriter w;
  w.BeginArray();
  writeInputItems(w, messages, 0, messages.size(), false);
  w.EndArray();
  auto items = base::ParseJson(w.text());
  std::vector<base::Json> out;
  if (!items) return out;  // not reached: the writer writes valid JSON
  out.reserve(items->size());
  for (base::Json& item : *items) out.push_back(std::move(item));
  return out;
}

std::string ConversationDigest(std::span<const Message> messages) {
  return digestOf(messages, messages.size());
}

std::string ConversationDigest(std::span<const Message> messages, const Message& reply) {
  // The list with the reply after it, without copying the conversation.
  struct WithReply {
    std::span<const Message> messages;
    const Message& reply;
    size_t size() const { return messages.size() + 1; }
    const Message& operator[](size_t i) const { return i < messages.size() ? messages[i] : reply; }
  };
  const WithReply list{messages, reply};
  return digestOf(list, list.size());
}

base::Result<BuiltRequest> BuildRequestBody(const RequestSettings& s, const Request& req,
                                            const ConversationState& state,
                                            bool allow_continuation) {
  BuiltRequest out;
  MessageList msgs = SanitizeToolPairing(ModelMessages(req.Messages.get()));

  BodyWriter w(EstimateBodySize(msgs));
  w.BeginObject().Field("model", s.model).BoolField("stream", true);
  if (std::string effort = MapEffort(s.effort); !effort.empty()) {
    w.Key("reasoning").BeginObject().Field("effort", effort).EndObject();
  }
  if (req.MaxTokens > 0) w.IntField("max_output_tokens", req.MaxTokens);
  if (req.Temperature) w.Key("temperature").Double(*req.Temperature);
  if (!req.Tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolSchema& t : req.Tools) {
      const std::string params =
          t.Parameters.empty() ? CanonicalizeSchema("") : std::string(t.Parameters);
      auto compact = base::CompactJsonText(params);
      if (!compact) {
        return base::Fail(base::Errorf("responses: marshal request: tool {}: {}",
                                       base::Quote(t.Name), compact.error()));
      }
      w.BeginObject().Field("type", "function").Field("name", t.Name);
      w.Field("description", t.Description).Key("parameters").Raw(*compact).EndObject();
    }
    w.EndArray();
  }

  std::string instructions;
  const size_t from = splitInstructions(msgs, msgs.size(), instructions);
  if (!instructions.empty()) w.Field("instructions", instructions);

  // A continuation sends only the new user message; the server holds the rest. The digest is
  // taken only when everything else already allows one.
  out.continuation = allow_continuation && s.mode == ModeStateful &&
                     !state.last_response_id.empty() && !msgs.empty() &&
                     !state.expected_prefix_digest.empty() &&
                     msgs[msgs.size() - 1].Role == RoleUser &&
                     digestOf(msgs, msgs.size() - 1) == state.expected_prefix_digest;
  if (out.continuation) {
    w.Field("input", msgs[msgs.size() - 1].Content);
    w.Field("previous_response_id", state.last_response_id);
  } else {
    w.Key("input").BeginArray();
    writeInputItems(w, msgs, from, msgs.size(), false);
    w.EndArray();
  }
  w.EndObject();
  out.body = std::move(w).Take();
  // The conversation the reply extends: the request's own list when nothing changed.
  out.messages = msgs.Borrowed() ? req.Messages : SharedMessages(std::move(msgs).Take());
  return out;
}

}  // namespace kestovan::provider::responses
