/*
 * Turns a Request into the JSON body of an Anthropic Messages call. BuildRequestBody passes the
 * conversation through SanitizeToolPairing and runs a Writer over the result, which emits system
 * blocks, messages, tools and settings in that fixed order. The Writer tracks which wire message
 * is open and its role, so blocks from several source messages can land in one. Raw JSON from tool
 * schemas and call arguments is checked before it is written, and a failure there ends the whole
 * build. The orcalume flag turns the cache marks off and selects a different form of reasoning and
 * settings.
 */
#include "provider/anthropic/request.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "provider/body_writer.h"
#include "provider/normalize.h"
#include "provider/schema.h"

namespace kestovan::provider::anthropic {

namespace {

// Used when the request's MaxTokens is zero or negative, so max_tokens is present in every body.
constexpr int64_t kDefaultMaxTokens = 32768;
// Stands in for a tool without parameters, because input_schema is written for every tool.
constexpr std::string_view kEmptyToolSchema = R"({"type":"object","properties":{}})";
// Replaces the text of a tool result whose content is empty.
constexpr std::string_view kNoOutput = "(no output)";

// Raw JSON taken into the body: validated and compacted here, so that a broken text fails the
// request instead of going out as null.
base::Result<std::string> RawMember(std::string_view text, std::string_view what) {
  auto compact = base::CompactJsonText(text);
  // The prefix in what names the offending tool or call, since the parser's message alone would
  // not tell which one is broken.
  if (!compact) return base::Fail(base::Errorf("{}: {}", what, compact.error()));
  return std::move(*compact);
}

// Starts with a comma because it is spliced in after the last member of a block that is already
// complete. WriteCacheMark writes the same member while a block is still open.
constexpr std::string_view kCacheMark = R"(,"cache_control":{"type":"ephemeral"})";

void TextBlock(BodyWriter& w, std::string_view text) {
  w.BeginObject().Field("type", "text").Field("text", text).EndObject();
}

void ImageBlock(BodyWriter& w, const ImageDataURL& img) {
  w.BeginObject().Field("type", "image").Key("source").BeginObject();
  w.Field("type", "base64").Field("media_type", img.MediaType).Field("data", img.Data);
  w.EndObject().EndObject();
}

// The valid base64 data URLs among images, in order.
std::vector<ImageDataURL> ValidImages(const std::vector<std::string>& images) {
  std::vector<ImageDataURL> out;
  for (const std::string& url : images) {
    if (auto img = ParseImageDataURL(url)) out.push_back(std::move(*img));
  }
  return out;
}

// Writes the body in one pass over the messages. Blocks of the same role in a row share one
// message; the cache marks go on the last system block (else the last tool) and on the last
// block of the conversation.
class Writer {
 public:
  Writer(const RequestSettings& s, const MessageList& msgs)
      : s_(s), msgs_(msgs), w_(EstimateBodySize(msgs)) {}

  // Runs once per Writer, as it moves the finished text out at the end. On an error the
  // half-written body is simply dropped with the Writer.
  base::Result<std::string> Write(const Request& req) {
    w_.BeginObject().Field("model", s_.model);
    w_.IntField("max_tokens", req.MaxTokens > 0 ? req.MaxTokens : kDefaultMaxTokens);
    const bool has_system = WriteSystem();
    w_.Key("messages").BeginArray();
    for (const Message& m : msgs_) {
      if (m.Role == RoleUser) {
        WriteUser(m);
      } else if (m.Role == RoleTool) {
        // Tool results travel in user messages, so several results in a row and the user text
        // after them share one message.
        Open("user");
        WriteToolResult(m);
      } else if (m.Role == RoleAssistant) {
        if (base::Error err = WriteAssistant(m)) return base::Fail(err);
      }
    }
    if (open_) {
      // The text now ends in "}]}", so stepping back 3 bytes lands just before the block's own
      // closing brace, and the mark becomes its last member. The mark is added afterwards because
      // the loop cannot know which block will be the last. With no block written, open_ is false
      // and there is nothing to mark.
      w_.EndArray().EndObject();
      // The last block ends just before the "]}" of its message.
      if (!s_.orcalume) w_.Insert(w_.text().size() - 3, kCacheMark);
    }
    w_.EndArray();
    if (base::Error err = WriteTools(req.Tools, !has_system)) return base::Fail(err);
    WriteSettings(req);
    w_.BoolField("stream", true).EndObject();
    return std::move(w_).Take();
  }

 private:
  // The "system" blocks; false when there are none.
  bool WriteSystem() {
    // A first pass finds the last block that will be written, because the mark has to go in before
    // that block is closed. Empty system messages are skipped in both passes.
    const Message* last = nullptr;
    for (const Message& m : msgs_) {
      if (m.Role == RoleSystem && !m.Content.empty()) last = &m;
    }
    if (last == nullptr) return false;
    w_.Key("system").BeginArray();
    for (const Message& m : msgs_) {
      if (m.Role != RoleSystem || m.Content.empty()) continue;
      w_.BeginObject().Field("type", "text").Field("text", m.Content);
      if (&m == last && !s_.orcalume) WriteCacheMark();
      w_.EndObject();
    }
    w_.EndArray();
    return true;
  }

  // Writes nothing for an empty list. mark_last is set when there were no system blocks.
  base::Error WriteTools(const std::vector<ToolSchema>& tools, bool mark_last) {
    if (tools.empty()) return {};
    w_.Key("tools").BeginArray();
    for (const ToolSchema& t : tools) {
      std::string params = t.Parameters.empty() ? std::string(kEmptyToolSchema) : t.Parameters;
      // The rewrite comes before the JSON check, so the text that is validated is the one sent.
      if (s_.mimo) params = NormalizeLegacyTupleItemsForDraft202012(params);
      auto schema = RawMember(params, fmt::format("tool {} parameters", base::Quote(t.Name)));
      if (!schema) return schema.error();
      w_.BeginObject().Field("name", t.Name);
      if (!t.Description.empty()) w_.Field("description", t.Description);
      w_.Key("input_schema").Raw(*schema);
      // Compares addresses and not names, so a repeated tool name cannot bring a second mark.
      if (mark_last && &t == &tools.back() && !s_.orcalume) WriteCacheMark();
      w_.EndObject();
    }
    w_.EndArray();
    return {};
  }

  void WriteSettings(const Request& req) {
    // Leaves the "thinking" object open so that the adaptive case can add "display"; each caller
    // closes it.
    auto type = [this](std::string_view t) { w_.Key("thinking").BeginObject().Field("type", t); };
    auto effort = [this](std::string_view e) {
      w_.Key("output_config").BeginObject().Field("effort", e).EndObject();
    };
    if (s_.orcalume) {
      if (req.Temperature) w_.Key("temperature").Double(*req.Temperature);
      // Either setting can turn thinking off here, and then no output_config is written. Any other
      // thinking value, even an empty one, counts as enabled.
      const bool disabled = s_.thinking == "disabled" || s_.effort == "disabled";
      type(disabled ? "disabled" : "enabled");
      w_.EndObject();
      if (!disabled) {
        std::string e = NormalizeOrcaLumeEffort(s_.model, s_.effort);
        if (!e.empty()) effort(e);
      }
    } else if (s_.thinking == "enabled" || s_.thinking == "disabled") {
      const bool effort_is_type = s_.effort == "enabled" || s_.effort == "disabled";
      // An effort of "enabled" or "disabled" overrides the thinking setting: "disabled" with
      // effort "enabled" sends type "enabled". Other efforts are not sent in this branch.
      type(effort_is_type ? s_.effort : s_.thinking);
      w_.EndObject();
    } else if (s_.thinking == "adaptive") {
      type("adaptive");
      w_.Field("display", "summarized").EndObject();
      if (!s_.effort.empty()) effort(s_.effort);
    }
  }

  void WriteCacheMark() {
    w_.Key("cache_control").BeginObject().Field("type", "ephemeral").EndObject();
  }

  // Starts a block of role: in the open message when it has this role, else in a new one.
  void Open(std::string_view role) {
    // last_role_ is only a view, so role must outlive the Writer; the callers pass string
    // literals.
    if (open_ && last_role_ == role) return;
    if (open_) w_.EndArray().EndObject();
    w_.BeginObject().Field("role", role).Key("content").BeginArray();
    open_ = true;
    last_role_ = role;
  }

  // Open is called only once there is a block to write, so a user message without text or usable
  // images leaves no empty message behind.
  void WriteUser(const Message& m) {
    if (!m.Content.empty()) {
      Open("user");
      TextBlock(w_, m.Content);
    }
    if (!s_.vision) return;
    for (const ImageDataURL& img : ValidImages(m.Images)) {
      Open("user");
      ImageBlock(w_, img);
    }
  }

  // Expects the caller to have opened a user message. The content is a plain string unless there
  // are valid images, when it becomes an array with the text first.
  void WriteToolResult(const Message& m) {
    std::string_view text = m.Content.empty() ? kNoOutput : std::string_view(m.Content);
    w_.BeginObject().Field("type", "tool_result");
    if (!m.ToolCallID.empty()) w_.Field("tool_use_id", m.ToolCallID);
    std::vector<ImageDataURL> images;
    if (s_.vision) images = ValidImages(m.Images);
    if (images.empty()) {
      w_.Field("content", text).EndObject();
      return;
    }
    w_.Key("content").BeginArray();
    TextBlock(w_, text);
    for (const ImageDataURL& img : images) ImageBlock(w_, img);
    w_.EndArray().EndObject();
  }

  base::Error WriteAssistant(const Message& m) {
    // The inputs first: a broken one fails the request before anything of the message is written.
    std::vector<std::string> inputs;
    inputs.reserve(m.ToolCalls.size());
    for (const ToolCall& call : m.ToolCalls) {
      auto input = RawMember(call.Arguments.empty() ? std::string_view("{}") : call.Arguments,
                             fmt::format("tool call {} arguments", base::Quote(call.ID)));
      if (!input) return input.error();
      inputs.push_back(std::move(*input));
    }
    const bool has_reasoning = !m.ReasoningContent.empty();
    // Reasoning goes before the text and the tool calls of its step. The second form needs a
    // signature; reasoning that fits neither form is left out.
    if (s_.orcalume && !m.ToolCalls.empty() && has_reasoning) {
      // The default vendor wants the reasoning of a tool-call step back, unsigned.
      Open("assistant");
      w_.BeginObject().Field("type", "thinking").Field("thinking", m.ReasoningContent);
      w_.EndObject();
    } else if (s_.thinking == "adaptive" && has_reasoning && !m.ReasoningSignature.empty()) {
      Open("assistant");
      w_.BeginObject().Field("type", "thinking").Field("thinking", m.ReasoningContent);
      w_.Field("signature", m.ReasoningSignature).EndObject();
    }
    if (!m.Content.empty()) {
      Open("assistant");
      TextBlock(w_, m.Content);
    }
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      const ToolCall& call = m.ToolCalls[i];
      Open("assistant");
      w_.BeginObject().Field("type", "tool_use");
      if (!call.ID.empty()) w_.Field("id", call.ID);
      if (!call.Name.empty()) w_.Field("name", call.Name);
      // inputs runs parallel to ToolCalls, one checked text per call, so the same index fits both.
      w_.Key("input").Raw(inputs[i]).EndObject();
    }
    return {};
  }

  // Both references must stay valid until Write returns.
  const RequestSettings& s_;
  const MessageList& msgs_;
  BodyWriter w_;
  bool open_ = false;           // a message is open in "messages"
  std::string_view last_role_;  // role of the open message
};

// Ignores case and outer spaces, and matches the opus family by prefix, so "claude-opus-5" counts
// too.
bool UsesProEffortMapping(std::string_view model) {
  std::string m = base::ToLowerASCII(base::TrimSpace(model));
  return m == "orcalume-v4-pro" || m.starts_with("claude-opus");
}

}  // namespace

// Folds the effort scale into three levels, with pro models moved up at two points: "low" becomes
// "high" and "xhigh" becomes "max". An unknown effort gives an empty string, for which
// WriteSettings omits output_config.
std::string NormalizeOrcaLumeEffort(std::string_view model, std::string_view effort) {
  const bool pro = UsesProEffortMapping(model);
  if (effort == "low") return pro ? "high" : "low";
  if (effort == "medium" || effort == "high") return "high";
  if (effort == "xhigh") return pro ? "max" : "high";
  if (effort == "max") return "max";
  return {};
}

base::Result<std::string> BuildRequestBody(const RequestSettings& s, const Request& req) {
  // Kept in a local because the Writer holds a reference to it while it runs.
  const MessageList msgs = SanitizeToolPairing(req.Messages.get());
  return Writer(s, msgs).Write(req);
}

}  // namespace kestovan::provider::anthropic
