#include "provider/anthropic/request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "provider/normalize.h"
#include "provider/schema.h"

namespace kestovan::provider::anthropic {

namespace {

using base::Json;

constexpr int64_t kDefaultMaxTokens = 32768;
constexpr std::string_view kEmptyToolSchema = R"({"type":"object","properties":{}})";
constexpr std::string_view kNoOutput = "(no output)";

// Raw JSON taken into the body: validated and compacted here, so that a broken text fails the
// request instead of going out as null.
base::Result<Json> RawMember(std::string_view text, std::string_view what) {
  auto compact = base::CompactJsonText(text);
  if (!compact) return base::Fail(base::Errorf("{}: {}", what, compact.error()));
  return base::RawJson(*compact);
}

Json Ephemeral() {
  Json c = Json::object();
  c["type"] = "ephemeral";
  return c;
}

Json TextBlock(std::string_view text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = std::string(text);
  return b;
}

Json ImageBlock(const ImageDataURL& img) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = img.MediaType;
  source["data"] = img.Data;
  Json b = Json::object();
  b["type"] = "image";
  b["source"] = std::move(source);
  return b;
}

// The valid base64 data URLs among images, in order.
std::vector<ImageDataURL> ValidImages(const std::vector<std::string>& images) {
  std::vector<ImageDataURL> out;
  for (const std::string& url : images) {
    if (auto img = ParseImageDataURL(url)) out.push_back(std::move(*img));
  }
  return out;
}

class Builder {
 public:
  explicit Builder(const RequestSettings& s) : s_(s) {}

  base::Error AddMessages(const std::vector<Message>& msgs) {
    for (const Message& m : msgs) {
      if (m.Role == RoleSystem) {
        if (!m.Content.empty()) system_.push_back(TextBlock(m.Content));
      } else if (m.Role == RoleUser) {
        AddUser(m);
      } else if (m.Role == RoleTool) {
        Append("user", ToolResult(m));
      } else if (m.Role == RoleAssistant) {
        if (base::Error err = AddAssistant(m)) return err;
      }
    }
    return {};
  }

  base::Error AddTools(const std::vector<ToolSchema>& tools) {
    for (const ToolSchema& t : tools) {
      std::string params = t.Parameters.empty() ? std::string(kEmptyToolSchema) : t.Parameters;
      if (s_.mimo) params = NormalizeLegacyTupleItemsForDraft202012(params);
      auto schema = RawMember(params, fmt::format("tool {} parameters", base::Quote(t.Name)));
      if (!schema) return schema.error();
      Json tool = Json::object();
      tool["name"] = t.Name;
      if (!t.Description.empty()) tool["description"] = t.Description;
      tool["input_schema"] = std::move(*schema);
      tools_.push_back(std::move(tool));
    }
    return {};
  }

  // Prompt-cache marks: the end of the stable prefix (system, else tools) and the end of the
  // conversation. The default vendor caches on its own and takes no marks.
  void MarkCache() {
    if (s_.orcalume) return;
    if (!system_.empty()) {
      system_.back()["cache_control"] = Ephemeral();
    } else if (!tools_.empty()) {
      tools_.back()["cache_control"] = Ephemeral();
    }
    if (!messages_.empty()) {
      Json& content = messages_.back()["content"];
      if (!content.empty()) content.back()["cache_control"] = Ephemeral();
    }
  }

  Json Finish(const Request& req) {
    Json body = Json::object();
    body["model"] = s_.model;
    body["max_tokens"] = req.MaxTokens > 0 ? req.MaxTokens : kDefaultMaxTokens;
    if (!system_.empty()) body["system"] = std::move(system_);
    body["messages"] = std::move(messages_);
    if (!tools_.empty()) body["tools"] = std::move(tools_);
    if (s_.orcalume) {
      if (req.Temperature) body["temperature"] = *req.Temperature;
      const bool disabled = s_.thinking == "disabled" || s_.effort == "disabled";
      body["thinking"] = Json::object({{"type", disabled ? "disabled" : "enabled"}});
      if (!disabled) {
        std::string effort = NormalizeOrcaLumeEffort(s_.model, s_.effort);
        if (!effort.empty()) body["output_config"] = Json::object({{"effort", effort}});
      }
    } else if (s_.thinking == "enabled" || s_.thinking == "disabled") {
      const bool effort_is_type = s_.effort == "enabled" || s_.effort == "disabled";
      body["thinking"] = Json::object({{"type", effort_is_type ? s_.effort : s_.thinking}});
    } else if (s_.thinking == "adaptive") {
      body["thinking"] = Json::object({{"type", "adaptive"}, {"display", "summarized"}});
      if (!s_.effort.empty()) body["output_config"] = Json::object({{"effort", s_.effort}});
    }
    body["stream"] = true;
    return body;
  }

 private:
  // Appends a block to the last message when it has this role, else opens a new message.
  void Append(std::string_view role, Json block) {
    if (messages_.empty() || last_role_ != role) {
      Json msg = Json::object();
      msg["role"] = std::string(role);
      msg["content"] = Json::array();
      messages_.push_back(std::move(msg));
      last_role_ = role;
    }
    messages_.back()["content"].push_back(std::move(block));
  }

  void AddUser(const Message& m) {
    if (!m.Content.empty()) Append("user", TextBlock(m.Content));
    if (!s_.vision) return;
    for (const ImageDataURL& img : ValidImages(m.Images)) Append("user", ImageBlock(img));
  }

  Json ToolResult(const Message& m) {
    std::string_view text = m.Content.empty() ? kNoOutput : std::string_view(m.Content);
    Json b = Json::object();
    b["type"] = "tool_result";
    if (!m.ToolCallID.empty()) b["tool_use_id"] = m.ToolCallID;
    std::vector<ImageDataURL> images;
    if (s_.vision) images = ValidImages(m.Images);
    if (images.empty()) {
      b["content"] = std::string(text);
      return b;
    }
    Json content = Json::array();
    content.push_back(TextBlock(text));
    for (const ImageDataURL& img : images) content.push_back(ImageBlock(img));
    b["content"] = std::move(content);
    return b;
  }

  base::Error AddAssistant(const Message& m) {
    std::vector<Json> blocks;
    const bool has_reasoning = !m.ReasoningContent.empty();
    if (s_.orcalume && !m.ToolCalls.empty() && has_reasoning) {
      // The default vendor wants the reasoning of a tool-call step back, unsigned.
      Json b = Json::object();
      b["type"] = "thinking";
      b["thinking"] = m.ReasoningContent;
      blocks.push_back(std::move(b));
    } else if (s_.thinking == "adaptive" && has_reasoning && !m.ReasoningSignature.empty()) {
      Json b = Json::object();
      b["type"] = "thinking";
      b["thinking"] = m.ReasoningContent;
      b["signature"] = m.ReasoningSignature;
      blocks.push_back(std::move(b));
    }
    if (!m.Content.empty()) blocks.push_back(TextBlock(m.Content));
    for (const ToolCall& call : m.ToolCalls) {
      auto input = RawMember(call.Arguments.empty() ? std::string_view("{}") : call.Arguments,
                             fmt::format("tool call {} arguments", base::Quote(call.ID)));
      if (!input) return input.error();
      Json b = Json::object();
      b["type"] = "tool_use";
      if (!call.ID.empty()) b["id"] = call.ID;
      if (!call.Name.empty()) b["name"] = call.Name;
      b["input"] = std::move(*input);
      blocks.push_back(std::move(b));
    }
    for (Json& b : blocks) Append("assistant", std::move(b));
    return {};
  }

  const RequestSettings& s_;
  Json system_ = Json::array();
  Json messages_ = Json::array();
  Json tools_ = Json::array();
  std::string last_role_;  // role of the last message in messages_
};

bool UsesProEffortMapping(std::string_view model) {
  std::string m = base::ToLowerASCII(base::TrimSpace(model));
  return m == "orcalume-v4-pro" || m.starts_with("claude-opus");
}

}  // namespace

std::string NormalizeOrcaLumeEffort(std::string_view model, std::string_view effort) {
  const bool pro = UsesProEffortMapping(model);
  if (effort == "low") return pro ? "high" : "low";
  if (effort == "medium" || effort == "high") return "high";
  if (effort == "xhigh") return pro ? "max" : "high";
  if (effort == "max") return "max";
  return {};
}

base::Result<std::string> BuildRequestBody(const RequestSettings& s, const Request& req) {
  Builder b(s);
  if (base::Error err = b.AddMessages(SanitizeToolPairing(req.Messages))) return base::Fail(err);
  if (base::Error err = b.AddTools(req.Tools)) return base::Fail(err);
  b.MarkCache();
  return base::WriteJson(b.Finish(req));
}

}  // namespace kestovan::provider::anthropic
