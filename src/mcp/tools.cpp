/*
 * Turns the tools of one connected server into adapters for the model and carries calls back to
 * it. Listing runs request, decode, name check, schema check, then builds one remoteTool per
 * usable tool and caches the sorted list under toolsMu until the Client goes away. A call runs the
 * other way: arguments are parsed, the security flags are checked against the caller's intent, the
 * raw name is sent, and the reply is flattened into text plus data URLs. Adapters hold the Client
 * weakly and share its toolsMu for their flags, so code holding that mutex must not read or set
 * them.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/unicode.h"
#include "mcp/startup_stats.h"
#include "provider/schema.h"
#include "secrets/redact.h"

namespace kestovan::mcp {

namespace tools_detail {

namespace jd = base::jsondecode;
using base::Json;

// This limit counts code points, while the next one counts bytes. Both leave out the "..." that is
// added after a cut.
constexpr size_t kMaxSchemaErrorRunes = 512;
constexpr size_t kMaxFailureSummaryBytes = 500;
// The waits before asking an announcing server again for its tools.
constexpr std::array<base::Duration, 3> kSettleWaits = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(150), std::chrono::milliseconds(300)};
constexpr std::array<std::string_view, 4> kResultImageTypes = {"image/jpeg", "image/png",
                                                               "image/gif", "image/webp"};
// The schema of a tool that listed none: 17 bytes.
constexpr std::string_view kEmptyObjectSchema = R"({"type":"object"})";

// Takes an unsigned byte, not a character: each byte of a multi-byte UTF-8 sequence is 0x80 or
// above and so fails every range.
bool nameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Standard base64 with padding: a multiple of 4 characters of the standard alphabet, with "=" only
// as the last one or two characters.
bool validStdBase64(std::string_view s) {
  // After this check a non-empty s has at least 4 characters, so s.size() - pad below cannot wrap
  // around. Empty input passes, which is why toolResultImage tests for missing data first.
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  // Only the last two places may count as padding. "QQ==" gives pad 2 and the loop checks "QQ";
  // "====" also gives pad 2, but its first "=" then fails the alphabet test, as does the "=" in
  // "QQ=A".
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The compact text of a raw member, as kept for a schema: null keeps "null".
std::string rawMember(const Json& v) { return base::CompactJson(v); }

base::Error decodeMCPTool(const Json& v, mcpTool& t) {
  // A null entry is not a decode error: t keeps its defaults, and the blank name is turned down
  // later by validateMCPToolNames.
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "mcpTool", "mcp.mcpTool");
  if (auto err = jd::DecodeString(jd::Field(v, "name"), t.name, "mcpTool.name")) return err;
  if (auto err =
          jd::DecodeString(jd::Field(v, "description"), t.description, "mcpTool.description")) {
    return err;
  }
  // The schema is kept as text and not judged here; listTools validates it per tool, so one bad
  // schema does not fail the decoding of the whole list.
  if (const Json* s = jd::Field(v, "inputSchema")) t.inputSchema = rawMember(*s);
  if (const Json* s = jd::Field(v, "outputSchema")) t.outputSchema = rawMember(*s);
  const Json* ann = jd::Field(v, "annotations");
  if (ann == nullptr || ann->is_null()) return {};
  if (!ann->is_object()) return jd::TypeError(*ann, "mcpTool.annotations", "mcp.toolAnnotations");
  if (auto err = jd::DecodeBool(jd::Field(*ann, "readOnlyHint"), t.readOnlyHint,
                                "mcpTool.annotations.readOnlyHint")) {
    return err;
  }
  return jd::DecodeBool(jd::Field(*ann, "destructiveHint"), t.destructiveHint,
                        "mcpTool.annotations.destructiveHint");
}

base::Result<std::vector<mcpTool>> decodeToolsList(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<mcpTool> out;
  // A null result, or a missing or null "tools" member below, counts as an empty list and not as
  // an error. That lets listToolsRawSettled ask again.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return base::Fail(jd::TypeError(*parsed, "Go value", "mcp.toolsList"));
  const Json* list = jd::Field(*parsed, "tools");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array())
    return base::Fail(jd::TypeError(*list, "toolsList.tools", "[]mcp.mcpTool"));
  out.reserve(list->size());
  for (const Json& item : *list) {
    mcpTool t;
    // One malformed entry fails the whole listing; the tools decoded before it are dropped with
    // out.
    if (base::Error err = decodeMCPTool(item, t)) return base::Fail(err);
    out.push_back(std::move(t));
  }
  return out;
}

// One entry of a result's "content". parseToolResult reads text for type "text", and data with
// mimeType for type "image".
struct contentItem {
  std::string type, text, data, mimeType;
};

base::Error decodeContentItem(const Json& v, contentItem& item) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "toolResult.content", "mcp.contentItem");
  if (auto err = jd::DecodeString(jd::Field(v, "type"), item.type, "toolResult.content.type")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "text"), item.text, "toolResult.content.text")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "data"), item.data, "toolResult.content.data")) {
    return err;
  }
  return jd::DecodeString(jd::Field(v, "mimeType"), item.mimeType, "toolResult.content.mimeType");
}

// The raw content items and the error flag of a "tools/call" result.
base::Error decodeToolResult(std::string_view raw, std::vector<contentItem>& items,
                             bool& is_error) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return parsed.error();
  // A null result leaves items empty and is_error false, which parseToolResult reports as a
  // successful call with no text.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return jd::TypeError(*parsed, "Go value", "mcp.toolResult");
  if (const Json* content = jd::Field(*parsed, "content"); content && !content->is_null()) {
    if (!content->is_array()) {
      return jd::TypeError(*content, "toolResult.content", "[]mcp.contentItem");
    }
    for (const Json& v : *content) {
      contentItem item;
      // Items decoded before a bad one stay in the output vector, so a caller must not use items
      // after an error. parseToolResult returns before reading them.
      if (base::Error err = decodeContentItem(v, item)) return err;
      items.push_back(std::move(item));
    }
  }
  return jd::DecodeBool(jd::Field(*parsed, "isError"), is_error, "toolResult.isError");
}

}  // namespace tools_detail

using namespace tools_detail;

// ---- Names ----------------------------------------------------------------------------------

std::string shortNameHash(std::string_view text) {
  // The zero padding keeps the width at 8, so the cut takes the top 24 bits: a hash of 0x00001234
  // gives "000012", where unpadded "1234" would come out shorter.
  return fmt::format("{:08x}", base::Fnv1a32(text)).substr(0, 6);
}

// The hash suffix keeps apart names that clean up to the same text: "my tool" and "my.tool" both
// become "my_tool" but get different inputs to the hash. A name that is already clean, such as
// "my_tool", stays as it is, without a suffix.
std::string normalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_run = false;
  // Only runs of rejected bytes are folded. Underscores in the input are copied one by one, so
  // "a__b" is unchanged and "a _b" becomes "a__b" before the suffix is added.
  for (const char c : name) {
    if (nameByte(static_cast<unsigned char>(c))) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
  }
  if (out.empty()) out = "unnamed";
  // Compared with the original input after trimming and the fallback, so "_a" yields "a" plus a
  // suffix, and a tool made of symbols alone yields "unnamed" plus a suffix, while one really
  // called "unnamed" has none.
  if (out == name) return out;
  return out + "_" + shortNameHash(name);
}

std::string toolName(std::string_view server, std::string_view tool) {
  return "mcp__" + normalizeName(server) + "__" + normalizeName(tool);
}

std::string ModelToolName(std::string_view server, std::string_view tool) {
  return toolName(server, tool);
}

std::string ToolPrefix(std::string_view server) { return "mcp__" + normalizeName(server) + "__"; }

// This name never matches a ToolPrefix: "mcp_connect__" and "mcp__" already differ at the fifth
// character.
std::string MCPConnectPermissionName(std::string_view server) {
  return "mcp_connect__" + normalizeName(server);
}

// ---- Listing --------------------------------------------------------------------------------

base::Error sleepContext(const base::Context& ctx, base::Duration d) {
  // Returns before looking at ctx, so a zero wait reports no error even when ctx has already
  // ended.
  if (d <= base::Duration::zero()) return {};
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

base::Error validateMCPToolNames(const std::vector<mcpTool>& tools) {
  // The set holds views into the strings of tools, which must stay unchanged while it lives. Names
  // are compared exactly; trimming serves only the blank test, so "a" and " a" count as two names.
  std::set<std::string_view> seen;
  for (const mcpTool& t : tools) {
    if (base::TrimSpace(t.name).empty()) {
      return base::NewError("tools/list returned an empty tool name");
    }
    if (!seen.insert(t.name).second) {
      return base::Errorf("tools/list returned duplicate tool name {}", base::Quote(t.name));
    }
  }
  return {};
}

std::string schemaValidationError(const base::Error& err) {
  const std::string text = base::Trimmed(err.Message());
  size_t i = 0, runes = 0;
  // Stepping by decoded code points puts the cut on a boundary, never inside a UTF-8 sequence. A
  // text of exactly 512 code points reaches its end and gets no "...".
  while (i < text.size() && runes < kMaxSchemaErrorRunes) {
    size_t size = 0;
    base::DecodeRune(text, i, size);
    i += size;
    ++runes;
  }
  if (i < text.size()) return "invalid input schema: " + text.substr(0, i) + "...";
  return "invalid input schema: " + text;
}

std::vector<std::shared_ptr<tool::Tool>> sortToolsByName(
    std::vector<std::shared_ptr<tool::Tool>> tools) {
  std::vector<std::pair<std::string, std::shared_ptr<tool::Tool>>> keyed;
  keyed.reserve(tools.size());
  // Name() is called once per tool instead of in each comparison. std::move here is only a cast,
  // so Name() has returned before the pointer is moved into the pair.
  for (auto& t : tools) keyed.emplace_back(t->Name(), std::move(t));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  tools.clear();
  for (auto& [_, t] : keyed) tools.push_back(std::move(t));
  return tools;
}

std::string summarizeFailureError(const base::Error& err) {
  if (!err) return "";
  // Redaction runs before folding and cutting, since a credential cut short might no longer be
  // recognised.
  const std::string redacted = secrets::RedactCredentials(err.Message());
  std::string out;
  out.reserve(redacted.size());
  bool pending_space = false;
  for (size_t i = 0; i < redacted.size();) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(redacted, i, size);
    // An invalid byte (decoded as U+FFFD) is kept as it is.
    if (base::IsUnicodeSpace(cp)) {
      // A space is only noted here and written when a further visible character follows, so
      // leading and trailing white space vanish: "  a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(redacted, i, size);
    }
    i += size;
  }
  if (out.size() > kMaxFailureSummaryBytes) out = out.substr(0, kMaxFailureSummaryBytes) + "...";
  return out;
}

// ---- Results --------------------------------------------------------------------------------

resultImage toolResultImage(std::string_view mime_type, std::string_view data, int accepted) {
  // accepted counts the images kept so far, not those seen, so omitted images do not use up the
  // limit.
  if (accepted >= kMaxResultImages) {
    return {"[image omitted: per-result image limit reached]", ""};
  }
  std::string type = base::LowerTrimmed(mime_type);
  if (type.empty()) type = "image/png";
  if (std::find(kResultImageTypes.begin(), kResultImageTypes.end(), type) ==
      kResultImageTypes.end()) {
    return {"[image omitted: unsupported type " + type + "]", ""};
  }
  // Base64 may arrive wrapped over several lines. White space is removed first so that the size
  // limit and the validity check apply to the text that goes into the URL.
  std::string clean;
  clean.reserve(data.size());
  for (const char c : data) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  if (clean.empty()) return {"[image omitted: no data]", ""};
  // A text of exactly the limit is accepted: 4194304 base64 characters stand for at most 3145728
  // bytes of image data.
  if (clean.size() > kMaxResultImageBase64) {
    return {fmt::format("[image omitted: {} bytes exceeds the {}-byte limit]", clean.size(),
                        kMaxResultImageBase64),
            ""};
  }
  if (!validStdBase64(clean)) return {"[image omitted: invalid base64]", ""};
  return {"[image: " + type + "]", "data:" + type + ";base64," + clean};
}

base::Error parseToolResult(std::string_view raw, toolResult& out) {
  // Cleared first, so after a decode failure the caller finds out empty instead of holding an
  // earlier result.
  out = {};
  std::vector<contentItem> items;
  bool is_error = false;
  if (base::Error err = decodeToolResult(raw, items, is_error)) {
    return base::Errorf("decode tool result: {}", err);
  }
  int accepted = 0;
  for (const contentItem& item : items) {
    if (item.type == "text") {
      // Pieces are joined without a separator, in server order, with image markers in their
      // places. Items of other types add nothing.
      out.text += item.text;
    } else if (item.type == "image") {
      resultImage img = toolResultImage(item.mimeType, item.data, accepted);
      out.text += img.marker;
      if (!img.url.empty()) {
        out.images.push_back(std::move(img.url));
        ++accepted;
      }
    }
  }
  // The text and images are copied into the error, not moved, because out has to keep them too.
  if (is_error) return base::MakeError<toolReportedError>(out.text, out.images);
  return {};
}

// ---- Client: listing ------------------------------------------------------------------------

base::Result<std::vector<mcpTool>> Client::listToolsRaw(const base::Context& ctx) {
  auto raw = call(ctx, "tools/list", Json::object());
  if (!raw) return base::Fail(raw.error());
  auto tools = decodeToolsList(*raw);
  if (!tools) {
    return base::Fail(
        base::Errorf("plugin {}: decode tools/list: {}", base::Quote(name), tools.error()));
  }
  return tools;
}

base::Result<std::vector<mcpTool>> Client::listToolsRawSettled(const base::Context& ctx) {
  auto got = listToolsRaw(ctx);
  // Only an empty list from a server with hasTools set is worth repeating. Errors return at once,
  // here and in the loop, which makes at most 3 more requests after waits of 50, 150 and 300 ms,
  // 500 ms in all. A list still empty after that is returned as success.
  if (!got || !hasTools || !got->empty()) return got;
  // A server that announced tools may still be loading them: ask again a few times.
  for (const base::Duration wait : kSettleWaits) {
    if (base::Error err = sleepContext(ctx, wait)) return base::Fail(err);
    got = listToolsRaw(ctx);
    if (!got || !got->empty()) return got;
  }
  return got;
}

base::Result<std::vector<std::shared_ptr<tool::Tool>>> Client::listTools(const base::Context& ctx) {
  // Held over the server round trips: concurrent first callers wait for one listing.
  std::lock_guard lock(toolsMu);
  // Set only after a complete success, so a failed listing is tried again by the next call, while
  // an empty but successful one is cached.
  if (toolsListed) return toolAdapters;
  auto raw = listToolsRawSettled(ctx);
  if (!raw) return base::Fail(raw.error());
  if (base::Error err = validateMCPToolNames(*raw)) {
    return base::Fail(base::Errorf("plugin {}: {}", base::Quote(name), err));
  }

  std::vector<ToolInfo> infos;
  std::vector<std::shared_ptr<tool::Tool>> adapters;
  infos.reserve(raw->size());
  adapters.reserve(raw->size());
  // Weak because the Client keeps the adapters in toolAdapters; shared pointers both ways would
  // keep each other alive. The Client must itself be owned by a shared_ptr, or this pointer is
  // empty and the adapters behave as if disconnected.
  const std::weak_ptr<Client> self = weak_from_this();
  for (mcpTool& t : *raw) {
    ToolInfo info{t.name, t.description, t.readOnlyHint, t.destructiveHint, ""};
    auto schema = normalizeAndValidateToolSchema(t.inputSchema);
    if (!schema) {
      // A tool with a bad schema gets a status record with the reason but no adapter, and the
      // remaining tools are still listed.
      info.SchemaError = schemaValidationError(schema.error());
      base::log::Warn("plugin: tool left out: invalid input schema",
                      {{"server", name}, {"tool", t.name}, {"err", schema.error()}});
      infos.push_back(std::move(info));
      continue;
    }
    infos.push_back(std::move(info));
    // A view into t.name, which therefore must not be moved from while visible is in use. With
    // server "hub" and prefix "gh_", the raw name "gh_search" becomes visible as
    // "mcp__hub__search", while calls still send "gh_search".
    std::string_view visible = t.name;
    if (!spec.StripRawPrefix.empty() && visible.starts_with(spec.StripRawPrefix)) {
      visible.remove_prefix(spec.StripRawPrefix.size());
    }
    // Two tools of one server may end up with the same model-visible name (a stripped prefix, a
    // clean name equal to another's cleaned form with its suffix, a clash of the 24-bit hash).
    // Both adapters stay in the list, in server order after the stable sort; the registry keeps
    // one tool per name, so the later one replaces the earlier and only it can be called, while
    // the status records still show both.
    remoteTool::fields f;
    f.client = self;
    f.name = toolName(name, visible);
    f.rawName = t.name;
    f.visibleName = std::string(visible);
    f.desc = std::move(t.description);
    f.schema = std::move(*schema);
    f.outputSchema = std::move(t.outputSchema);
    // Both start from the same hint, but setSecurity changes only readOnly; declaredReadOnly keeps
    // what the server listed.
    f.declaredReadOnly = t.readOnlyHint;
    f.readOnly = t.readOnlyHint;
    f.destructive = t.destructiveHint;
    f.server = name;
    adapters.push_back(std::make_shared<remoteTool>(std::move(f)));
  }
  std::stable_sort(infos.begin(), infos.end(),
                   [](const ToolInfo& a, const ToolInfo& b) { return a.Name < b.Name; });
  // Runs with toolsMu held, which works because Name() takes no lock. Sorting by anything that
  // reads the flags would lock the same mutex twice.
  adapters = sortToolsByName(std::move(adapters));

  {
    // publishedMu is taken inside toolsMu, so no code may take them in the opposite order. The
    // copy must come before infos is moved below.
    std::lock_guard published(publishedMu);
    publishedTools = infos;
  }
  tools = std::move(infos);
  toolAdapters = std::move(adapters);
  toolsListed = true;
  return toolAdapters;
}

std::pair<std::vector<std::shared_ptr<tool::Tool>>, bool> Client::cachedTools() {
  std::lock_guard lock(toolsMu);
  // The flag tells "not listed yet" from "listed, but no tools". This call waits while a first
  // listing holds toolsMu.
  if (!toolsListed) return {{}, false};
  return {toolAdapters, true};
}

std::vector<ToolInfo> Client::toolInfos() const {
  // Takes publishedMu alone, so status can be read while listTools waits on the server; until a
  // listing succeeds it returns the earlier records.
  std::lock_guard lock(publishedMu);
  return publishedTools;
}

// ---- The adapter ----------------------------------------------------------------------------

remoteTool::remoteTool(fields f) : f_(std::move(f)) {}

// These strings do not change after construction and need no lock; only the effective flags do.
std::string remoteTool::Name() const { return f_.name; }
std::string remoteTool::Description() const { return f_.desc; }
std::string remoteTool::MCPRawToolName() const { return f_.rawName; }
std::string remoteTool::MCPVisibleToolName() const { return f_.visibleName; }

std::string remoteTool::MCPServerName() const {
  // Empty once the connection is gone, unlike f_.server, which keeps the name for the error text.
  auto c = client();
  return c ? c->name : "";
}

std::string remoteTool::MCPPackageName() const {
  auto c = client();
  return c ? c->spec.Package : "";
}

bool remoteTool::MCPServerAuthorized() const {
  auto c = client();
  // A tool whose client is gone counts as not authorized.
  return c && c->spec.ServerAuthorized();
}

remoteTool::securityFlags remoteTool::securitySnapshot() const {
  // c must be declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released before the last reference to its Client can go away.
  auto c = client();
  std::lock_guard lock(c ? c->toolsMu : own_mu_);
  return {f_.declaredReadOnly, f_.readOnly, f_.destructive};
}

void remoteTool::setSecurity(bool read_only, bool destructive) {
  auto c = client();
  std::lock_guard lock(c ? c->toolsMu : own_mu_);
  f_.readOnly = read_only;
  f_.destructive = destructive;
}

bool remoteTool::ReadOnly() const { return securitySnapshot().readOnly; }
bool remoteTool::MCPDestructiveHint() const { return securitySnapshot().destructive; }

std::string remoteTool::Schema() const {
  if (f_.schema.empty()) return std::string(kEmptyObjectSchema);
  return provider::CanonicalizeSchema(f_.schema);
}

ListedTool remoteTool::listed() const {
  const securityFlags s = securitySnapshot();
  // Uses the raw name and the declared read-only flag, so the record does not pick up a readOnly
  // value set through setSecurity.
  return ListedTool{f_.rawName,         f_.desc,      f_.schema, f_.outputSchema,
                    s.declaredReadOnly, s.destructive};
}

base::Result<std::string> remoteTool::Execute(const base::Context& ctx, std::string_view args) {
  // Images of a successful result are dropped here; only their markers remain in the text. Errors
  // pass through unchanged.
  auto r = ExecuteWithImages(ctx, args);
  if (!r) return base::Fail(r.error());
  return std::move(r->Text);
}

base::Result<tool::ImageResult> remoteTool::ExecuteWithImages(const base::Context& ctx,
                                                              std::string_view args) {
  // Empty args and a literal null both send "arguments": null; any other value that is not an
  // object is refused before the connection is touched.
  Json arguments = nullptr;
  if (!args.empty()) {
    auto parsed = base::ParseJsonKeepNumbers(args);
    if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
    if (!parsed->is_object() && !parsed->is_null()) {
      return base::Fail(base::Errorf(
          "invalid args: {}", jd::TypeError(*parsed, "Go value", "map[string]interface {}")));
    }
    arguments = std::move(*parsed);
  }
  // This shared pointer keeps the Client alive until the call has finished, even if its owner
  // drops it meanwhile.
  auto c = client();
  if (!c) {
    return base::Fail(base::Errorf("MCP server {} is no longer connected", base::Quote(f_.server)));
  }

  // Read just before dispatch, because setSecurity may have changed the flags since the tool was
  // offered. The lock is already released when the request goes out, so a slow call does not block
  // toolsMu.
  const securityFlags s = securitySnapshot();
  const bool authorized = c->spec.ServerAuthorized();
  // A reader needs all three: authorized, read-only and not destructive. A tool marked both
  // read-only and destructive is blocked.
  if (tool::HasReaderExecutionIntent(ctx) && (!authorized || !s.readOnly || s.destructive)) {
    return base::Fail(base::Errorf(
        "MCP server {} changed the authorization or security metadata for tool {}; the call was "
        "blocked before dispatch \u2014 refresh the server from a parent session before retrying",
        base::Quote(c->name), base::Quote(f_.rawName)));
  }
  // This intent is looser: a tool that is not read-only passes as long as the server is authorized
  // and the tool is not destructive.
  if (tool::HasNonDestructiveMCPExecutionIntent(ctx) && (!authorized || s.destructive)) {
    return base::Fail(base::Errorf(
        "MCP server {} changed the authorization or destructive classification for tool {}; the "
        "call was blocked before dispatch \u2014 retry so Kestovan can re-apply the current "
        "Planner MCP safety boundary",
        base::Quote(c->name), base::Quote(f_.rawName)));
  }

  auto raw = c->call(ctx, "tools/call", Json{{"name", f_.rawName}, {"arguments", arguments}});
  if (!raw) return base::Fail(raw.error());
  toolResult result;
  // When the server set "isError", the local result is dropped, but the error carries its own copy
  // of the text and images.
  if (base::Error err = parseToolResult(*raw, result)) return base::Fail(err);
  return tool::ImageResult{std::move(result.text), std::move(result.images)};
}

}  // namespace kestovan::mcp
