/*
 * Turns parsed JSON of the editor protocol into plain records and turns records back into JSON,
 * with the checks and normalisations needed on the way. Incoming lists go through decodeList,
 * which hands each element to a record decoder and gives up at the first error. Server records can
 * then pass through mcpSpecs, which applies rules that decoding leaves open, such as a required
 * name and a known transport. Tool-approval modes and option ids are brought to a canonical
 * spelling before withToolApprovalConfig uses them. The functions share no mutable state, and
 * failures travel as base::Error or base::Result values.
 */
#include "acp/wire.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "base/unicode.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

std::string lowerTrimmed(std::string_view s) {
  return base::ToLowerASCII(base::TrimUnicodeSpace(s));
}

std::string member(std::string_view path, std::string_view name) {
  return fmt::format("{}.{}", path, name);
}

// Null leaves out as it was, so a block with "resource": null gets no resource. The members are
// decoded into a local copy that is moved to out last, so a failure in any of them leaves out
// unchanged.
base::Error decodeResource(const base::Json& v, std::string_view path,
                           std::optional<ResourceContents>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, path, "acp.ResourceContents");
  ResourceContents r = out.value_or(ResourceContents{});
  if (base::Error err = jd::DecodeString(jd::Field(v, "uri"), r.URI, member(path, "uri")))
    return err;
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "mimeType"), r.MimeType, member(path, "mimeType")))
    return err;
  if (base::Error err = jd::DecodeString(jd::Field(v, "text"), r.Text, member(path, "text")))
    return err;
  out = std::move(r);
  return {};
}

// Writes straight into out, so after an error out may hold the members decoded before it;
// decodeList drops the item in that case. The order of the calls decides which error is reported
// when several members are wrong.
base::Error decodeContentBlock(const base::Json& v, std::string_view path, ContentBlock& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, path, "acp.ContentBlock");
  if (base::Error err = jd::DecodeString(jd::Field(v, "type"), out.Type, member(path, "type")))
    return err;
  if (base::Error err = jd::DecodeString(jd::Field(v, "text"), out.Text, member(path, "text")))
    return err;
  if (const base::Json* r = jd::Field(v, "resource")) {
    if (base::Error err = decodeResource(*r, member(path, "resource"), out.Resource)) return err;
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "mimeType"), out.MimeType, member(path, "mimeType")))
    return err;
  if (base::Error err = jd::DecodeString(jd::Field(v, "data"), out.Data, member(path, "data")))
    return err;
  return {};
}

// A list of {"name", "value"} objects in Go's terms: false when any element is not an object (or
// null) or a member is not a string.
bool decodeNameValueList(const base::Json& v,
                         std::vector<std::pair<std::string, std::string>>& out) {
  if (!v.is_array()) return false;
  for (const base::Json& elem : v) {
    std::pair<std::string, std::string> entry;
    // A null element becomes an entry with an empty name. It passes here and is refused by
    // unmarshalNameValueMap with its index, as in "env[0].name is required", instead of as a wrong
    // shape.
    if (!elem.is_null()) {
      if (!elem.is_object()) return false;
      if (jd::DecodeString(jd::Field(elem, "name"), entry.first, "name")) return false;
      if (jd::DecodeString(jd::Field(elem, "value"), entry.second, "value")) return false;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

base::Error decodeMCPServer(const base::Json& v, std::string_view path, MCPServerSpec& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, path, "acp.MCPServerSpec");
  if (base::Error err = jd::DecodeString(jd::Field(v, "name"), out.Name, member(path, "name")))
    return err;
  if (base::Error err = jd::DecodeString(jd::Field(v, "type"), out.Type, member(path, "type")))
    return err;
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "command"), out.Command, member(path, "command")))
    return err;
  if (base::Error err = jd::DecodeStringList(jd::Field(v, "args"), out.Args, member(path, "args")))
    return err;
  // The name passed on is the bare "env", not the dotted path, so a bad entry reads "env[0].name
  // is required" without the path in front. "headers" below works the same way.
  if (const base::Json* env = jd::Field(v, "env")) {
    auto m = unmarshalNameValueMap(env, "env");
    if (!m) return m.error();
    out.Env = std::move(*m);
  }
  if (base::Error err = jd::DecodeString(jd::Field(v, "url"), out.URL, member(path, "url")))
    return err;
  if (const base::Json* headers = jd::Field(v, "headers")) {
    auto m = unmarshalNameValueMap(headers, "headers");
    if (!m) return m.error();
    out.Headers = std::move(*m);
  }
  return {};
}

// A JSON array of records (null or absent: none), each element decoded by decode.
template <typename T>
base::Result<std::vector<T>> decodeList(const base::Json* v, std::string_view path,
                                        std::string_view type,
                                        base::Error (*decode)(const base::Json&, std::string_view,
                                                              T&)) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return base::Fail(jd::TypeError(*v, path, type));
  for (const base::Json& elem : *v) {
    // A fresh item for each element keeps values from leaking between records. A null element
    // leaves it at its defaults and still takes a place in the list; for a server, mcpSpecs
    // refuses such a record because its name is blank.
    T item;
    if (base::Error err = decode(elem, path, item)) return base::Fail(err);
    out.push_back(std::move(item));
  }
  return out;
}

struct modeRow {
  std::string_view id, name, description;
};
// The ids have to match the values normalizeACPCollaborationMode returns, and the array order is
// the order in which SessionModesJson lists the modes.
constexpr std::array<modeRow, 3> kModes = {{
    {"normal", "Normal", "Work directly and pause when user input is required"},
    {"plan", "Plan", "Research and propose a plan before making changes"},
    {"goal", "Goal", "Keep advancing the next prompt as a goal until complete or blocked"},
}};

}  // namespace

std::string trimText(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }
bool isBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

base::Result<std::vector<ContentBlock>> DecodeContentBlocks(const base::Json* v,
                                                            std::string_view path) {
  return decodeList<ContentBlock>(v, path, "[]acp.ContentBlock", decodeContentBlock);
}

std::string FlattenPrompt(const std::vector<ContentBlock>& blocks) {
  std::string out;
  // The separator goes in only when something is already kept, and empty texts are skipped below,
  // so dropped blocks leave no gap. Text of white space alone is still kept: "a", " ", "b" give
  // "a\n\n \n\nb".
  auto keep = [&out](std::string_view text) {
    if (!out.empty()) out += "\n\n";
    out += text;
  };
  for (const ContentBlock& block : blocks) {
    if (block.Type == "text" && !block.Text.empty()) {
      keep(block.Text);
    } else if (block.Type == "resource" && block.Resource && !block.Resource->Text.empty()) {
      keep(block.Resource->Text);
    }
  }
  return trimText(out);
}

base::Json TextBlock(std::string_view text) {
  base::Json block = base::Json::object();
  block["type"] = "text";
  // Always written, also when empty: the protocol's text block requires the member, and clients
  // drop a block without it (an empty tool result would vanish).
  block["text"] = std::string(text);
  return block;
}

base::Result<std::map<std::string, std::string>> unmarshalNameValueMap(const base::Json* v,
                                                                       std::string_view member) {
  std::map<std::string, std::string> out;
  if (v == nullptr || v->is_null()) return out;
  std::vector<std::pair<std::string, std::string>> list;
  // The list form is tried first. An object fails it at once and falls through to the string-map
  // form below, whereas an array with a bad element matches neither and ends in the shape error.
  if (decodeNameValueList(*v, list)) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (isBlank(list[i].first)) {
        return base::Fail(base::NewError(fmt::format("{}[{}].name is required", member, i)));
      }
      // The blank check looks at the trimmed name, but the key is stored as sent, so " A " keeps
      // its spaces. A later duplicate replaces an earlier one.
      out[list[i].first] = std::move(list[i].second);
    }
    return out;
  }
  if (v->is_object() && !jd::DecodeStringMap(v, out, member)) return out;
  return base::Fail(
      base::NewError(fmt::format("{} must be an array of {{name,value}} objects", member)));
}

base::Result<std::vector<MCPServerSpec>> DecodeMCPServers(const base::Json* v,
                                                          std::string_view path) {
  return decodeList<MCPServerSpec>(v, path, "[]acp.MCPServerSpec", decodeMCPServer);
}

base::Result<std::vector<mcp::Spec>> mcpSpecs(const std::vector<MCPServerSpec>& servers,
                                              std::string_view cwd) {
  std::vector<mcp::Spec> specs;
  for (const MCPServerSpec& server : servers) {
    std::string transport = lowerTrimmed(server.Type);
    if (transport.empty()) transport = "stdio";
    if (isBlank(server.Name)) return base::Fail(base::NewError("MCP server name is required"));
    if (transport == "stdio") {
      if (isBlank(server.Command)) {
        return base::Fail(base::NewError(
            fmt::format("MCP server {} command is required", base::Quote(server.Name))));
      }
    } else if (transport == "http" || transport == "sse" || transport == "streamable-http" ||
               transport == "streamable_http") {
      if (isBlank(server.URL)) {
        return base::Fail(
            base::NewError(fmt::format("MCP server {} url is required", base::Quote(server.Name))));
      }
      // The three HTTP spellings end as "http" and only "sse" keeps its own name. For example "
      // Streamable-HTTP " is lowered to "streamable-http" and stored as "http".
      if (transport != "sse") transport = "http";
    } else {
      return base::Fail(
          base::NewError(fmt::format("MCP server {} uses unsupported transport {}",
                                     base::Quote(server.Name), base::Quote(server.Type))));
    }
    mcp::Spec spec;
    // Fields the transport does not need are copied too, so a stdio server keeps its URL and an
    // HTTP one its command.
    spec.Name = trimText(server.Name);
    spec.Type = transport;
    spec.Command = trimText(server.Command);
    spec.Args = server.Args;
    spec.Env = server.Env;
    spec.URL = trimText(server.URL);
    spec.Headers = server.Headers;
    spec.Dir = std::string(cwd);
    spec.WorkspaceRoot = std::string(cwd);
    specs.push_back(std::move(spec));
  }
  return specs;
}

base::Result<std::string> newSessionID() {
  base::Result<std::string> raw = base::RandomBytes(16);
  if (!raw) return base::Fail(raw.error());
  std::string& b = *raw;
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become binary 10, so 0xff
  // turns into 0x4f and 0xbf respectively. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    // char may be signed, and a negative value would make the shift yield an index below zero in
    // kHex. As unsigned, 0xa7 gives index 10 and then 7, printed as "a7".
    const auto byte = static_cast<unsigned char>(b[i]);
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0f];
  }
  return id;
}

std::string normalizeACPToolApprovalMode(std::string_view mode) {
  std::string m = lowerTrimmed(mode);
  return m == "auto" || m == "yolo" ? m : "ask";
}

std::string normalizeACPCollaborationMode(std::string_view mode) {
  std::string m = lowerTrimmed(mode);
  return m == "plan" || m == "goal" ? m : "normal";
}

// Each alias maps to an id that is not itself an alias, so applying this twice changes nothing
// more. Unknown ids come back trimmed, and case matters: "Model" stays "Model".
std::string normalizeConfigID(std::string_view id) {
  std::string t = trimText(id);
  if (t == "models") return "model";
  if (t == "profile" || t == "token_mode" || t == "runtime_profile") return "work_mode";
  if (t == "approval" || t == "approval_mode" || t == "tool_approval_mode") return "tool_approval";
  if (t == "thought_level" || t == "reasoning_effort") return "effort";
  return t;
}

SessionConfigOption toolApprovalOption(std::string_view mode) {
  SessionConfigOption o;
  o.ID = "tool_approval";
  o.Name = "Tool Approval";
  o.Category = "tool_approval";
  o.Type = "select";
  // Normalising here keeps CurrentValue equal to one of the three values listed below; a new mode
  // has to be added both to this list and to normalizeACPToolApprovalMode.
  o.CurrentValue = normalizeACPToolApprovalMode(mode);
  o.Options = {
      {"ask", "Ask", "Ask before permission-gated tool calls"},
      {"auto", "Auto", "Follow configured permission rules without fallback prompts"},
      {"yolo", "Yolo", "Approve tool calls except protected decisions"},
  };
  return o;
}

// state is the function's own copy, so an object the caller copies in is left as it was. Replacing
// in place keeps the option's position. The search ends at the first match, so a second alias of
// the same option would remain.
SessionConfigState withToolApprovalConfig(SessionConfigState state, std::string_view mode) {
  SessionConfigOption option = toolApprovalOption(mode);
  for (SessionConfigOption& existing : state.ConfigOptions) {
    if (normalizeConfigID(existing.ID) == "tool_approval") {
      existing = std::move(option);
      return state;
    }
  }
  state.ConfigOptions.push_back(std::move(option));
  return state;
}

// Keys are set in the order they appear on the wire. Description and category are left out when
// empty, while currentValue and options are written even then.
base::Json ToJson(const SessionConfigOption& o) {
  base::Json v = base::Json::object();
  v["id"] = o.ID;
  v["name"] = o.Name;
  if (!o.Description.empty()) v["description"] = o.Description;
  if (!o.Category.empty()) v["category"] = o.Category;
  v["type"] = o.Type;
  v["currentValue"] = o.CurrentValue;
  base::Json options = base::Json::array();
  for (const SessionConfigSelectOption& s : o.Options) {
    base::Json item = base::Json::object();
    item["value"] = s.Value;
    item["name"] = s.Name;
    if (!s.Description.empty()) item["description"] = s.Description;
    options.push_back(std::move(item));
  }
  v["options"] = std::move(options);
  return v;
}

base::Json ToJson(const SessionModelState& m) {
  base::Json models = base::Json::array();
  for (const ModelInfo& info : m.AvailableModels) {
    base::Json item = base::Json::object();
    item["modelId"] = info.ModelID;
    item["name"] = info.Name;
    if (!info.Description.empty()) item["description"] = info.Description;
    models.push_back(std::move(item));
  }
  base::Json v = base::Json::object();
  v["availableModels"] = std::move(models);
  v["currentModelId"] = m.CurrentModelID;
  return v;
}

base::Json ConfigOptionsJson(const std::vector<SessionConfigOption>& options) {
  base::Json list = base::Json::array();
  for (const SessionConfigOption& o : options) list.push_back(ToJson(o));
  return list;
}

base::Json SessionModesJson(std::string_view current) {
  base::Json modes = base::Json::array();
  for (const modeRow& row : kModes) {
    base::Json mode = base::Json::object();
    mode["id"] = std::string(row.id);
    mode["name"] = std::string(row.name);
    mode["description"] = std::string(row.description);
    modes.push_back(std::move(mode));
  }
  base::Json v = base::Json::object();
  v["currentModeId"] = std::string(current);
  v["availableModes"] = std::move(modes);
  return v;
}

base::Result<base::Json> ParseParams(std::string_view params, bool allow_empty) {
  // allow_empty excuses blank text only. Other text goes through the parser, so "null" becomes an
  // empty object with either setting and "[1]" fails with either.
  if (allow_empty && base::TrimSpace(params).empty()) return base::Json::object();
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(params);
  if (!v) return v;
  // A null record decodes to its zero value, as Go's decoder leaves a struct untouched.
  if (v->is_null()) return base::Json::object();
  if (!v->is_object()) return base::Fail(jd::TypeError(*v, "Go value", "object"));
  return v;
}

}  // namespace kestovan::acp
