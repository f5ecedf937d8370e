#include "provider/responses/request.h"

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "provider/normalize.h"
#include "provider/schema.h"

namespace kestovan::provider::responses {

namespace {

// A first "system" message becomes the instructions and is left out of the input; returns the
// messages the input is made of.
std::span<const Message> splitInstructions(std::span<const Message> messages,
                                           std::string& instructions) {
  instructions.clear();
  if (messages.empty() || messages.front().Role != RoleSystem) return messages;
  instructions = messages.front().Content;
  return messages.subspan(1);
}

base::Json textItem(std::string_view role, const std::string& content) {
  base::Json item = base::Json::object();
  item["role"] = std::string(role);
  item["content"] = content;
  return item;
}

}  // namespace

std::string MapEffort(std::string_view effort) {
  std::string e = base::ToLowerASCII(base::TrimSpace(effort));
  if (e == "auto") return "";
  if (e == "disabled" || e == "off") return "none";
  return e;
}

std::vector<base::Json> MessagesToInput(std::span<const Message> messages) {
  std::vector<base::Json> items;
  items.reserve(messages.size());
  for (const Message& m : messages) {
    if (m.Role == RoleUser || m.Role == RoleSystem) {
      items.push_back(textItem(m.Role, m.Content));
    } else if (m.Role == RoleTool) {
      base::Json item = base::Json::object();
      item["type"] = "function_call_output";
      item["call_id"] = m.ToolCallID;
      item["output"] = m.Content;
      items.push_back(std::move(item));
    } else if (m.Role == RoleAssistant) {
      if (!m.ReasoningContent.empty()) {
        base::Json part = base::Json::object();
        part["type"] = "reasoning_text";
        part["text"] = m.ReasoningContent;
        base::Json item = base::Json::object();
        item["type"] = "reasoning";
        item["content"] = base::Json::array({std::move(part)});
        items.push_back(std::move(item));
      }
      if (!m.Content.empty() || m.ToolCalls.empty()) items.push_back(textItem(m.Role, m.Content));
      for (const ToolCall& call : m.ToolCalls) {
        base::Json item = base::Json::object();
        item["type"] = "function_call";
        item["call_id"] = call.ID;
        item["name"] = call.Name;
        item["arguments"] = call.Arguments;
        items.push_back(std::move(item));
      }
    }
  }
  return items;
}

std::string ConversationDigest(std::span<const Message> messages) {
  std::string instructions;
  const std::span<const Message> rest = splitInstructions(messages, instructions);
  // {"instructions":...,"input":[...]} with the keys of every item sorted.
  base::JsonWriteOptions sorted;
  sorted.sort_keys = true;
  std::string text = "{";
  if (!instructions.empty()) {
    text += "\"instructions\":";
    base::AppendJsonString(text, instructions);
    text += ',';
  }
  text += "\"input\":[";
  bool first = true;
  for (const base::Json& item : MessagesToInput(rest)) {
    if (!first) text += ',';
    first = false;
    text += base::WriteJson(item, sorted);
  }
  text += "]}";
  return base::Sha256Hex(text);
}

base::Result<BuiltRequest> BuildRequestBody(const RequestSettings& s, const Request& req,
                                            const ConversationState& state,
                                            bool allow_continuation) {
  BuiltRequest out;
  out.messages = SanitizeToolPairing(ModelMessages(req.Messages)).Take();
  const std::vector<Message>& msgs = out.messages;

  base::Json body = base::Json::object();
  body["model"] = s.model;
  body["stream"] = true;
  if (std::string effort = MapEffort(s.effort); !effort.empty()) {
    base::Json reasoning = base::Json::object();
    reasoning["effort"] = std::move(effort);
    body["reasoning"] = std::move(reasoning);
  }
  if (req.MaxTokens > 0) body["max_output_tokens"] = req.MaxTokens;
  if (req.Temperature) body["temperature"] = *req.Temperature;
  if (!req.Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const ToolSchema& t : req.Tools) {
      const std::string params =
          t.Parameters.empty() ? CanonicalizeSchema("") : std::string(t.Parameters);
      auto compact = base::CompactJsonText(params);
      if (!compact) {
        return base::Fail(base::Errorf("responses: marshal request: tool {}: {}",
                                       base::Quote(t.Name), compact.error()));
      }
      base::Json tool = base::Json::object();
      tool["type"] = "function";
      tool["name"] = t.Name;
      tool["description"] = t.Description;
      tool["parameters"] = base::RawJson(*compact);
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }

  std::string instructions;
  const std::span<const Message> rest = splitInstructions(msgs, instructions);
  if (!instructions.empty()) body["instructions"] = instructions;

  // A continuation sends only the new user message; the server holds the rest. The digest is
  // taken only when everything else already allows one.
  out.continuation = allow_continuation && s.mode == ModeStateful &&
                     !state.last_response_id.empty() && !msgs.empty() &&
                     !state.expected_prefix_digest.empty() && msgs.back().Role == RoleUser &&
                     ConversationDigest(std::span<const Message>(msgs).first(msgs.size() - 1)) ==
                         state.expected_prefix_digest;
  if (out.continuation) {
    body["input"] = msgs.back().Content;
    body["previous_response_id"] = state.last_response_id;
  } else {
    base::Json input = base::Json::array();
    for (base::Json& item : MessagesToInput(rest)) input.push_back(std::move(item));
    body["input"] = std::move(input);
  }
  out.body = base::WriteJson(body);
  return out;
}

}  // namespace kestovan::provider::responses
