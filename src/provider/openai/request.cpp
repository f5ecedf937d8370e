/*
 * Turns a conversation and a vendor's settings into the JSON body and HTTP request of a streaming
 * chat completion. buildRequest collects the inputs and renders the tools to text once, keeping
 * any tool error in the ChatRequest until MarshalJSON returns it. appendPrefixMessage can then add
 * assistant prefixes to the same request before it is marshalled. MarshalJSON writes the messages
 * and options in a fixed order and parses its own output again only when extra fields have to be
 * merged in. newHTTPRequest finally wraps a body with the key and headers, while vendor flags in
 * the settings steer the dialect throughout.
 */
#include "provider/openai/request.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "provider/body_writer.h"
#include "provider/client_support.h"
#include "provider/normalize.h"
#include "provider/schema.h"
#include "provider/vendors.h"

namespace kestovan::provider::openai {
namespace {

using base::Json;

constexpr std::string_view kToolImagesText = "Images returned by the preceding tool call(s):";

// Extra-body names the client sets itself (compared trimmed and lower-cased).
constexpr std::string_view kReservedExtra[] = {
    "model",      "tools",       "stream",         "messages",         "thinking",
    "max_tokens", "temperature", "stream_options", "reasoning_effort",
};
// Fields the Kimi K3 dialect refuses, dropped from its extra body.
constexpr std::string_view kKimiK3Dropped[] = {
    "temperature", "top_p", "n", "presence_penalty", "frequency_penalty", "max_completion_tokens",
};

// Only the name under test is trimmed and lower-cased, so " Temperature " matches "temperature".
// The table entries must themselves be lower-case and unpadded, or they could never match.
template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  for (std::string_view n : names) {
    if (key == n) return true;
  }
  return false;
}

void writeImagePart(const Settings& s, BodyWriter& w, std::string_view url) {
  w.BeginObject().Field("type", "image_url").Key("image_url").BeginObject().Field("url", url);
  // Without a configured detail the field is left out altogether rather than sent empty.
  if (!s.visionDetail.empty()) w.Field("detail", s.visionDetail);
  w.EndObject().EndObject();
}

void writeTextPart(BodyWriter& w, std::string_view text) {
  w.BeginObject().Field("type", "text").Field("text", text).EndObject();
}

// The synthetic user message that carries the images of the preceding tool results.
void writeToolImagesMessage(const Settings& s, BodyWriter& w,
                            std::vector<const std::string*>& pending) {
  w.BeginObject().Field("role", "user").Key("content").BeginArray();
  writeTextPart(w, kToolImagesText);
  for (const std::string* url : pending) writeImagePart(s, w, *url);
  w.EndArray().EndObject();
  // Emptied here so that the next flush doesn't send the same images again.
  pending.clear();
}

// Content takes one of three forms: a list of parts for a user message with images, null for an
// assistant message that has only calls, and otherwise a string, which may be empty. With vision
// off, a user's images are left out without an error.
void writeChatMessage(const Settings& s, BodyWriter& w, const Message& m, bool gemini_signatures) {
  const bool assistant = m.Role == RoleAssistant;
  const bool has_calls = !m.ToolCalls.empty();
  w.BeginObject().Field("role", m.Role).Key("content");

  if (s.vision && m.Role == RoleUser && !m.Images.empty()) {
    w.BeginArray();
    // Empty text adds no part, so a message of images alone yields a list of image parts only.
    if (!m.Content.empty()) writeTextPart(w, m.Content);
    for (const std::string& url : m.Images) writeImagePart(s, w, url);
    w.EndArray();
  } else if (assistant && has_calls && m.Content.empty()) {
    w.Null();
  } else {
    w.String(m.Content);
  }

  if (assistant) {
    const bool has_reasoning = !m.ReasoningContent.empty();
    // A Kimi K3 message with calls but no stored reasoning still sends the field, as an empty
    // string.
    const bool kimi = s.kimiK3 && (has_reasoning || has_calls);
    // Here calls are required. With thinking disabled the field appears only if the message really
    // holds reasoning; otherwise it is sent even when empty. Without either flag, stored reasoning
    // isn't sent back.
    const bool orcalume =
        s.orcalume && has_calls && (s.thinkingType != "disabled" || has_reasoning);
    if (kimi || orcalume) w.Field("reasoning_content", m.ReasoningContent);
  }

  if (has_calls) {
    w.Key("tool_calls").BeginArray();
    for (const ToolCall& c : m.ToolCalls) {
      w.BeginObject();
      if (!c.ID.empty()) w.Field("id", c.ID);
      w.Field("type", "function");
      // A signature stored in the history is left out for other targets, so a conversation can
      // move from a Gemini model to another endpoint.
      if (!c.ThoughtSignature.empty() && gemini_signatures) {
        w.Key("extra_content").BeginObject().Key("google").BeginObject();
        w.Field("thought_signature", c.ThoughtSignature).EndObject().EndObject();
      }
      w.Key("function").BeginObject().Field("name", c.Name).Field("arguments", c.Arguments);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  if (!m.ToolCallID.empty()) w.Field("tool_call_id", m.ToolCallID);
  if (!m.Name.empty()) w.Field("name", m.Name);
  w.EndObject();
}

void writePrefixMessage(BodyWriter& w, const ChatRequest::Prefix& p) {
  w.BeginObject().Field("role", "assistant").Field("content", p.answer).BoolField("prefix", true);
  // Depends on the flag and not on the text, so empty reasoning is still written when the flag is
  // set.
  if (p.withReasoning) w.Field("reasoning_content", p.reasoning);
  w.EndObject();
}

// The "messages" array: the conversation (tool-result images following their results), then the
// prefix messages.
void writeChatMessages(const ChatRequest& r, const MessageList& sanitized, BodyWriter& w) {
  const Settings& s = r.settings;
  const bool gemini = usesGeminiThoughtSignatures(s.baseURL, s.model);
  w.Key("messages").BeginArray();
  std::vector<const std::string*> pending;  // images of tool results, sent after them
  for (const Message& m : sanitized) {
    // Images wait for the first message that isn't a tool result, so that consecutive results stay
    // together. Tool A with an image, tool B with an image and a user message become A, B, one
    // message with both images, then the user message.
    if (m.Role != RoleTool && !pending.empty()) writeToolImagesMessage(s, w, pending);
    writeChatMessage(s, w, m, gemini);
    if (s.vision && m.Role == RoleTool) {
      // These pointers refer to strings inside the sanitized list, which must stay unchanged until
      // the images are written.
      for (const std::string& url : m.Images) pending.push_back(&url);
    }
  }
  // A conversation that ends in tool results has no later message to trigger the flush. It must
  // come before the prefixes, so that a prefix remains the last message.
  if (!pending.empty()) writeToolImagesMessage(s, w, pending);
  for (const ChatRequest::Prefix& p : r.prefixes) writePrefixMessage(w, p);
  w.EndArray();
}

// The "tools" array as JSON text, or the first tool whose parameters are not JSON.
base::Result<std::string> chatTools(const Settings& s, const std::vector<ToolSchema>& tools) {
  BodyWriter w;
  w.BeginArray();
  for (const ToolSchema& t : tools) {
    std::string params = t.Parameters.empty() ? CanonicalizeSchema("") : t.Parameters;
    if (s.mimo) params = NormalizeLegacyTupleItemsForDraft202012(params);
    // Compacting also serves as the syntax check. The result is inserted raw below, so text that
    // isn't JSON would otherwise spoil the whole body.
    auto compact = base::CompactJsonText(params);
    if (!compact) {
      return base::Fail(
          base::Errorf("tool {}: parameters: {}", base::Quote(t.Name), compact.error()));
    }
    w.BeginObject().Field("type", "function").Key("function").BeginObject().Field("name", t.Name);
    if (!t.Description.empty()) w.Field("description", t.Description);
    w.Key("parameters").Raw(*compact).EndObject().EndObject();
  }
  w.EndArray();
  return std::move(w).Take();
}

// The "thinking" type the dialect sends; empty for none.
std::string thinkingField(const Settings& s) {
  auto first = [](std::initializer_list<std::string_view> options) {
    for (std::string_view o : options) {
      if (!o.empty()) return std::string(o);
    }
    return std::string();
  };
  // The order of these checks decides when more than one flag is set. The vendors also rank the
  // settings differently: with effort "high" and thinking type "disabled", zhipu sends "disabled"
  // and longcat sends "high".
  if (s.kimiK3) return "";
  // Everything except the exact word "disabled" counts as enabled, an unset type included.
  if (s.orcalume) return s.thinkingType == "disabled" ? "disabled" : "enabled";
  if (s.minimax) return first({s.effort, "adaptive"});
  if (s.zhipu) return first({s.thinkingType, s.effort, "enabled"});
  if (s.longcat) return first({s.effort, s.thinkingType, "enabled"});
  return s.thinkingType;
}

bool sendsReasoningEffort(const Settings& s) {
  if (s.kimiK3 || s.orcalume) return true;
  // For these three, thinkingField already considers the effort when it chooses the thinking type,
  // so it isn't sent as a field of its own.
  return !s.minimax && !s.zhipu && !s.longcat;
}

}  // namespace

// A model name is split at "/" and ":" and one matching piece is enough. "google/gemini-x:free"
// gives google, gemini-x and free, and the second matches; "my-gemini" doesn't, because the word
// must start a piece.
bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model) {
  if (IsGeminiAPI(base_url)) return true;
  const std::string m = base::ToLowerASCII(base::TrimSpace(model));
  size_t start = 0;
  // When start equals the size, the last piece is empty, which is harmless; start then moves past
  // the end and the loop stops.
  while (start <= m.size()) {
    size_t end = m.find_first_of("/:", start);
    if (end == std::string::npos) end = m.size();
    std::string_view piece = std::string_view(m).substr(start, end - start);
    if (piece == "gemini" || piece.starts_with("gemini-") || piece.starts_with("gemini_")) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Never reports failure itself: a bad tool schema is stored in the request, so callers learn of it
// from MarshalJSON.
ChatRequest buildRequest(const Settings& s, SharedMessages messages,
                         const std::vector<ToolSchema>& tools, std::optional<double> temperature,
                         int64_t max_tokens) {
  ChatRequest r;
  r.settings = s;
  r.messages = std::move(messages);
  if (!tools.empty()) {
    auto t = chatTools(s, tools);
    if (t) {
      r.tools = std::move(*t);
    } else {
      r.toolsErr = t.error();  // reported by MarshalJSON
    }
  }
  // Kimi K3 refuses a temperature, so it is dropped here, just as the filter below drops it from
  // the extra body.
  if (!s.kimiK3) r.temperature = temperature;
  r.maxTokens = max_tokens;

  if (s.extraBody) {
    if (!s.kimiK3) {
      // The settings' object is shared here, not copied. The Kimi K3 branch builds a new object
      // because it has to leave keys out.
      r.extra = s.extraBody;
    } else {
      auto extra = std::make_shared<Json>(Json::object());
      for (const auto& [k, v] : s.extraBody->items()) {
        if (!listed(kKimiK3Dropped, k)) (*extra)[k] = v;
      }
      // If the filter removed everything, extra stays unset and MarshalJSON can skip the merge.
      if (!extra->empty()) r.extra = std::move(extra);
    }
  }
  return r;
}

ChatRequest buildPrefixRequest(const Settings& s, SharedMessages messages,
                               const std::vector<ToolSchema>& tools,
                               std::optional<double> temperature, int64_t max_tokens,
                               std::string_view answer, std::string_view reasoning) {
  ChatRequest r = buildRequest(s, std::move(messages), tools, temperature, max_tokens);
  appendPrefixMessage(s, r, answer, reasoning);
  return r;
}

// Calls add up, and the prefixes are sent in the order they were added. Reasoning goes along only
// for orcalume, and only while thinking isn't disabled.
void appendPrefixMessage(const Settings& s, ChatRequest& r, std::string_view answer,
                         std::string_view reasoning) {
  r.prefixes.push_back(
      {std::string(answer), std::string(reasoning), s.orcalume && s.thinkingType != "disabled"});
}

base::Result<std::string> MarshalJSON(const ChatRequest& r) {
  if (r.toolsErr) return base::Fail(r.toolsErr);
  const Settings& s = r.settings;
  const MessageList sanitized = SanitizeToolPairing(r.messages.get());
  BodyWriter w(EstimateBodySize(sanitized) + r.tools.size());
  w.BeginObject().Field("model", s.model);
  writeChatMessages(r, sanitized, w);
  if (!r.tools.empty()) w.Key("tools").Raw(r.tools);
  w.BoolField("stream", true);
  w.Key("stream_options").BeginObject().BoolField("include_usage", true).EndObject();
  // Tests for presence, not value, so a temperature of 0 is still sent.
  if (r.temperature) w.Key("temperature").Double(*r.temperature);
  // Zero means that no limit is sent. The Kimi K3 name is also filtered from its extra body, so an
  // extra field can't replace this value.
  if (r.maxTokens != 0) w.IntField(s.kimiK3 ? "max_completion_tokens" : "max_tokens", r.maxTokens);
  if (sendsReasoningEffort(s) && !s.effort.empty()) w.Field("reasoning_effort", s.effort);
  if (std::string thinking = thinkingField(s); !thinking.empty()) {
    w.Key("thinking").BeginObject().Field("type", thinking).EndObject();
  }
  w.EndObject();
  std::string body = std::move(w).Take();
  // Without extra fields the body keeps the order written above; merging sorts the top-level keys,
  // so the same request then has different bytes.
  if (!r.extra || r.extra->empty()) return body;

  // Extra fields join at the top level of the generic form of the body, whose keys are sorted.
  auto tree = base::ParseJsonKeepNumbers(body);
  if (!tree) return base::Fail(tree.error());
  for (const auto& [k, v] : r.extra->items()) {
    std::string name(base::TrimSpace(k));
    // "Messages" or " stream " can't override the client's own fields, since the check ignores
    // case and padding. Other names keep their case but lose the padding.
    if (name.empty() || listed(kReservedExtra, name)) continue;
    (*tree)[name] = v;
  }
  base::JsonWriteOptions opts;
  opts.sort_keys = true;
  return base::WriteJson(*tree, opts);
}

// A blank key adds no header, which suits endpoints that need none. MiMo hosts get the bare key,
// the others get it behind "Bearer ".
void applyAPIKeyHeader(const Settings& s, netclient::Header& h) {
  std::string_view key = base::TrimSpace(s.apiKey);
  if (key.empty()) return;
  if (IsMiMo(s.baseURL)) {
    h.Set("Api-Key", std::string(key));
  } else {
    h.Set("Authorization", "Bearer " + std::string(key));
  }
}

netclient::Request newHTTPRequest(const Settings& s, std::string url, netclient::Body body) {
  netclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  applyAPIKeyHeader(s, req.headers);
  req.headers.Set("Accept", "text/event-stream");
  // Custom headers go in after the client's own. Only the name is normalised here; values are
  // passed on as they stand, with no trimming or filtering.
  for (const auto& [name, value] : s.headers) req.headers.Set(CanonicalHeaderKey(name), value);
  return req;
}

}  // namespace kestovan::provider::openai
