#include "provider/openai/request.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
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

template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  for (std::string_view n : names) {
    if (key == n) return true;
  }
  return false;
}

Json imagePart(const Settings& s, const std::string& url) {
  Json image = Json::object();
  image["url"] = url;
  if (!s.visionDetail.empty()) image["detail"] = s.visionDetail;
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(image);
  return part;
}

Json textPart(std::string_view text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

// The synthetic user message that carries the images of the preceding tool results.
Json toolImagesMessage(const Settings& s, std::vector<const std::string*>& pending) {
  Json parts = Json::array();
  parts.push_back(textPart(kToolImagesText));
  for (const std::string* url : pending) parts.push_back(imagePart(s, *url));
  pending.clear();
  Json m = Json::object();
  m["role"] = "user";
  m["content"] = std::move(parts);
  return m;
}

Json chatMessage(const Settings& s, const Message& m, bool gemini_signatures) {
  const bool assistant = m.Role == RoleAssistant;
  const bool has_calls = !m.ToolCalls.empty();
  Json out = Json::object();
  out["role"] = m.Role;

  if (s.vision && m.Role == RoleUser && !m.Images.empty()) {
    Json parts = Json::array();
    if (!m.Content.empty()) parts.push_back(textPart(m.Content));
    for (const std::string& url : m.Images) parts.push_back(imagePart(s, url));
    out["content"] = std::move(parts);
  } else if (assistant && has_calls && m.Content.empty()) {
    out["content"] = nullptr;
  } else {
    out["content"] = m.Content;
  }

  if (assistant) {
    const bool has_reasoning = !m.ReasoningContent.empty();
    const bool kimi = s.kimiK3 && (has_reasoning || has_calls);
    const bool orcalume =
        s.orcalume && has_calls && (s.thinkingType != "disabled" || has_reasoning);
    if (kimi || orcalume) out["reasoning_content"] = m.ReasoningContent;
  }

  if (has_calls) {
    Json calls = Json::array();
    for (const ToolCall& c : m.ToolCalls) {
      Json call = Json::object();
      if (!c.ID.empty()) call["id"] = c.ID;
      call["type"] = "function";
      if (!c.ThoughtSignature.empty() && gemini_signatures) {
        call["extra_content"] = {{"google", {{"thought_signature", c.ThoughtSignature}}}};
      }
      Json fn = Json::object();
      fn["name"] = c.Name;
      fn["arguments"] = c.Arguments;
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) out["tool_call_id"] = m.ToolCallID;
  if (!m.Name.empty()) out["name"] = m.Name;
  return out;
}

Json chatMessages(const Settings& s, const std::vector<Message>& messages) {
  const bool gemini = usesGeminiThoughtSignatures(s.baseURL, s.model);
  const auto& sanitized = SanitizeToolPairing(messages);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(messages.size() + 1);
  std::vector<const std::string*> pending;  // images of tool results, sent after them
  for (const Message& m : sanitized) {
    if (m.Role != RoleTool && !pending.empty()) out.push_back(toolImagesMessage(s, pending));
    out.push_back(chatMessage(s, m, gemini));
    if (s.vision && m.Role == RoleTool) {
      for (const std::string& url : m.Images) pending.push_back(&url);
    }
  }
  if (!pending.empty()) out.push_back(toolImagesMessage(s, pending));
  return out;
}

// The tools, or the first tool whose parameters are not JSON.
base::Result<Json> chatTools(const Settings& s, const std::vector<ToolSchema>& tools) {
  Json out = Json::array();
  for (const ToolSchema& t : tools) {
    std::string params = t.Parameters.empty() ? CanonicalizeSchema("") : t.Parameters;
    if (s.mimo) params = NormalizeLegacyTupleItemsForDraft202012(params);
    auto compact = base::CompactJsonText(params);
    if (!compact) {
      return base::Fail(
          base::Errorf("tool {}: parameters: {}", base::Quote(t.Name), compact.error()));
    }
    Json fn = Json::object();
    fn["name"] = t.Name;
    if (!t.Description.empty()) fn["description"] = t.Description;
    fn["parameters"] = base::RawJson(*compact);
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    out.push_back(std::move(tool));
  }
  return out;
}

// The "thinking" type the dialect sends; empty for none.
std::string thinkingField(const Settings& s) {
  auto first = [](std::initializer_list<std::string_view> options) {
    for (std::string_view o : options) {
      if (!o.empty()) return std::string(o);
    }
    return std::string();
  };
  if (s.kimiK3) return "";
  if (s.orcalume) return s.thinkingType == "disabled" ? "disabled" : "enabled";
  if (s.minimax) return first({s.effort, "adaptive"});
  if (s.zhipu) return first({s.thinkingType, s.effort, "enabled"});
  if (s.longcat) return first({s.effort, s.thinkingType, "enabled"});
  return s.thinkingType;
}

bool sendsReasoningEffort(const Settings& s) {
  if (s.kimiK3 || s.orcalume) return true;
  return !s.minimax && !s.zhipu && !s.longcat;
}

}  // namespace

bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model) {
  if (IsGeminiAPI(base_url)) return true;
  const std::string m = base::ToLowerASCII(base::TrimSpace(model));
  size_t start = 0;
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

ChatRequest buildRequest(const Settings& s, const std::vector<Message>& messages,
                         const std::vector<ToolSchema>& tools, std::optional<double> temperature,
                         int64_t max_tokens) {
  ChatRequest r;
  r.body = std::make_shared<Json>(Json::object());
  Json& b = *r.body;
  b["model"] = s.model;
  b["messages"] = chatMessages(s, messages);
  if (!tools.empty()) {
    auto t = chatTools(s, tools);
    if (t) {
      b["tools"] = std::move(*t);
    } else {
      r.toolsErr = t.error();  // reported by MarshalJSON
    }
  }
  b["stream"] = true;
  b["stream_options"] = {{"include_usage", true}};
  if (temperature && !s.kimiK3) b["temperature"] = *temperature;
  if (max_tokens != 0) b[s.kimiK3 ? "max_completion_tokens" : "max_tokens"] = max_tokens;
  if (sendsReasoningEffort(s) && !s.effort.empty()) b["reasoning_effort"] = s.effort;
  if (std::string thinking = thinkingField(s); !thinking.empty()) {
    b["thinking"] = {{"type", thinking}};
  }

  if (s.extraBody) {
    if (!s.kimiK3) {
      r.extra = s.extraBody;
    } else {
      auto extra = std::make_shared<Json>(Json::object());
      for (const auto& [k, v] : s.extraBody->items()) {
        if (!listed(kKimiK3Dropped, k)) (*extra)[k] = v;
      }
      if (!extra->empty()) r.extra = std::move(extra);
    }
  }
  return r;
}

ChatRequest buildPrefixRequest(const Settings& s, const std::vector<Message>& messages,
                               const std::vector<ToolSchema>& tools,
                               std::optional<double> temperature, int64_t max_tokens,
                               std::string_view answer, std::string_view reasoning) {
  ChatRequest r = buildRequest(s, messages, tools, temperature, max_tokens);
  appendPrefixMessage(s, r, answer, reasoning);
  return r;
}

void appendPrefixMessage(const Settings& s, ChatRequest& r, std::string_view answer,
                         std::string_view reasoning) {
  Json m = Json::object();
  m["role"] = "assistant";
  m["content"] = answer;
  m["prefix"] = true;
  if (s.orcalume && s.thinkingType != "disabled") m["reasoning_content"] = reasoning;
  (*r.body)["messages"].push_back(std::move(m));
}

base::Result<std::string> MarshalJSON(const ChatRequest& r) {
  if (r.toolsErr) return base::Fail(r.toolsErr);
  if (!r.extra || r.extra->empty()) return base::WriteJson(*r.body);
  // Extra fields join at the top level of the generic form of the body, whose keys are sorted.
  auto tree = base::ParseJsonKeepNumbers(base::WriteJson(*r.body));
  if (!tree) return base::Fail(tree.error());
  for (const auto& [k, v] : r.extra->items()) {
    std::string name(base::TrimSpace(k));
    if (name.empty() || listed(kReservedExtra, name)) continue;
    (*tree)[name] = v;
  }
  base::JsonWriteOptions opts;
  opts.sort_keys = true;
  return base::WriteJson(*tree, opts);
}

void applyAPIKeyHeader(const Settings& s, netclient::Header& h) {
  std::string_view key = base::TrimSpace(s.apiKey);
  if (key.empty()) return;
  if (IsMiMo(s.baseURL)) {
    h.Set("Api-Key", std::string(key));
  } else {
    h.Set("Authorization", "Bearer " + std::string(key));
  }
}

netclient::Request newHTTPRequest(const Settings& s, std::string url, std::string body) {
  netclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  applyAPIKeyHeader(s, req.headers);
  req.headers.Set("Accept", "text/event-stream");
  for (const auto& [name, value] : s.headers) req.headers.Set(CanonicalHeaderKey(name), value);
  return req;
}

}  // namespace kestovan::provider::openai
