#include "config/mcp/project.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/format.h"
#include "config/editlock.h"
#include "config/load_workspace.h"
#include "config/mcp/checks.h"
#include "config/tomlfile.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "mcpdiag/auth.h"
#include "paths/paths.h"
#include "shellparse/shellparse.h"

namespace kestovan::config {

using base::Json;
using mcpjson::RawObject;

namespace {

constexpr std::string_view kMCPServers = "mcpServers";

base::Error configError(std::string_view path, const base::Error& cause) {
  return base::Errorf("mcp config {}: {}", path, cause);
}

base::Error notAnObject(std::string_view path, std::string_view name) {
  return base::NewError(
      fmt::format("mcp config {}: server {} is not an object", path, base::Quote(name)));
}

base::Error serverError(std::string_view path, std::string_view name, const base::Error& cause) {
  return base::Errorf("mcp config {}: server {}: {}", path, base::Quote(name), cause);
}

// The servers object of a decoded ".mcp.json" (or legacy file), by name.
base::Result<std::map<std::string, MCPServerSpec>> decodeServers(const Json* v) {
  std::map<std::string, MCPServerSpec> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return base::Fail(mcpjson::TypeError(*v, kMCPServers, "map"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto spec = decodeMCPServerSpec(it.value(), fmt::format("mcpServers[{}]", it.key()));
    if (!spec) return base::Fail(spec.error());
    out[it.key()] = std::move(*spec);
  }
  return out;
}

// The text of a project ".mcp.json"; none when there is no file.
base::Result<std::optional<std::string>> readProjectMCPJSON(std::string_view path) {
  auto access = resolveConfigAccessPath(path, false);
  if (!access) return base::Fail(configError(path, access.error()));
  auto text = readProjectFileUTF8(*access);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
    return base::Fail(configError(path, text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

std::string trimmedUnicode(std::string_view s) { return std::string(mcpjson::TrimUnicodeSpace(s)); }

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoding.

base::Result<MCPServerSpec> decodeMCPServerSpec(const Json& v, std::string_view path) {
  MCPServerSpec s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail(mcpjson::TypeError(v, path, "object"));
  using namespace mcpjson;
  const std::string p(path);
  base::Error err;
  if ((err = DecodeString(FieldOf(v, "type"), s.type, p + ".type")) ||
      (err = DecodeString(FieldOf(v, "command"), s.command, p + ".command")) ||
      (err = DecodeStringList(FieldOf(v, "args"), s.args, p + ".args")) ||
      (err = DecodeStringMap(FieldOf(v, "env"), s.env, p + ".env")) ||
      (err = DecodeString(FieldOf(v, "url"), s.url, p + ".url")) ||
      (err = DecodeStringMap(FieldOf(v, "headers"), s.headers, p + ".headers")) ||
      (err = DecodeInt(FieldOf(v, "startup_timeout_seconds"), s.startup_timeout_seconds,
                       p + ".startup_timeout_seconds")) ||
      (err = DecodeInt(FieldOf(v, "call_timeout_seconds"), s.call_timeout_seconds,
                       p + ".call_timeout_seconds")) ||
      (err = DecodeIntMap(FieldOf(v, "tool_timeout_seconds"), s.tool_timeout_seconds,
                          p + ".tool_timeout_seconds")) ||
      (err = DecodeOptionalBool(FieldOf(v, "auto_start"), s.auto_start, p + ".auto_start"))) {
    return base::Fail(err);
  }
  return s;
}

PluginEntry pluginEntryFromMCPSpec(const std::string& name, const MCPServerSpec& spec) {
  PluginEntry p;
  p.name = name;
  p.type = spec.type;
  p.command = spec.command;
  p.args = spec.args;
  p.env = spec.env;
  p.url = spec.url;
  p.headers = spec.headers;
  p.startup_timeout_seconds = spec.startup_timeout_seconds;
  p.call_timeout_seconds = spec.call_timeout_seconds;
  p.tool_timeout_seconds = spec.tool_timeout_seconds;
  p.auto_start = spec.auto_start;
  return NormalizePluginCommandLine(std::move(p)).plugin;
}

std::vector<PluginEntry> specsToEntries(const std::map<std::string, MCPServerSpec>& servers,
                                        const std::vector<std::string>& skip) {
  std::vector<PluginEntry> out;
  for (const auto& [name, spec] : servers) {  // byte order of the names
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    out.push_back(pluginEntryFromMCPSpec(name, spec));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading.

base::Result<std::vector<PluginEntry>> decodeMCPJSON(std::string_view path, std::string_view text) {
  auto root = base::ParseJsonKeepNumbers(text);
  if (!root) return base::Fail(configError(path, root.error()));
  if (!root->is_null() && !root->is_object()) {
    return base::Fail(configError(path, mcpjson::TypeError(*root, "mcp config", "object")));
  }
  auto servers = decodeServers(mcpjson::FieldOf(*root, kMCPServers));
  if (!servers) return base::Fail(configError(path, servers.error()));
  std::vector<PluginEntry> out = specsToEntries(*servers, {});
  for (PluginEntry& p : out) p.source = std::string(MCPSourceProjectMCPJSON);
  return out;
}

base::Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path) {
  auto text = readProjectMCPJSON(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::vector<PluginEntry>();
  return decodeMCPJSON(path, **text);
}

base::Result<std::optional<PluginEntry>> LoadMCPJSONPlugin(std::string_view path,
                                                           std::string_view name) {
  auto plugins = loadMCPJSON(path);
  if (!plugins) return base::Fail(plugins.error());
  for (PluginEntry& p : *plugins) {
    if (p.name == name) return std::optional<PluginEntry>(std::move(p));
  }
  return std::optional<PluginEntry>();
}

void mergeMCPJSON(Config& cfg, const std::vector<PluginEntry>& incoming) {
  for (const PluginEntry& p : incoming) {
    auto existing = std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                                 [&](const PluginEntry& e) { return e.name == p.name; });
    if (existing == cfg.plugins.end()) {
      cfg.plugins.push_back(p);
      continue;
    }
    if (p.source != MCPSourceProjectMCPJSON) continue;  // legacy declarations only add names
    if (existing->source == MCPSourceProjectConfig || existing->source == MCPSourceProjectMCPJSON) {
      continue;
    }
    *existing = p;
  }
}

std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view raw) {
  const std::string_view text = mcpjson::TrimUnicodeSpace(raw);
  std::string name;
  std::string_view spec = text;
  // "name=command line": a name of letters, digits, "_" and "-" not starting with a digit or "-",
  // then the server's command line on the same line.
  if (!text.empty() && isNameStart(text[0])) {
    size_t i = 1;
    while (i < text.size() && isNameChar(text[i])) ++i;
    if (i < text.size() && text[i] == '=' && text.find('\n', i) == std::string_view::npos) {
      name = std::string(text.substr(0, i));
      spec = mcpjson::TrimUnicodeSpace(text.substr(i + 1));
    }
  }
  if (spec.empty()) return std::nullopt;
  PluginEntry p;
  p.name = std::move(name);
  const std::string lower = base::ToLowerASCII(spec);
  if (lower.starts_with("streamable+http://") || lower.starts_with("streamable+https://")) {
    p.type = "http";
    p.url = std::string(spec.substr(11));
    return p;
  }
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    p.type = "sse";
    p.url = std::string(spec);
    return p;
  }
  std::vector<std::string> words = splitPluginCommandLine(spec);
  if (words.empty()) return std::nullopt;
  if (shouldSplitPluginCommand(spec, words[0])) {
    p.command = words[0];
    p.args.assign(words.begin() + 1, words.end());
  } else {
    p.command = std::string(spec);
  }
  return p;
}

std::vector<PluginEntry> loadLegacyMCP(std::string_view path) {
  if (base::TrimSpace(path).empty()) return {};
  auto text = ReadConfigFileUTF8(std::string(path));
  if (!text) return {};
  auto root = base::ParseJsonKeepNumbers(*text);
  if (!root || (!root->is_null() && !root->is_object())) return {};
  StringList disabled, specs;
  std::map<std::string, StringMap> env_by_name;
  if (mcpjson::DecodeStringList(mcpjson::FieldOf(*root, "mcpDisabled"), disabled, "mcpDisabled") ||
      mcpjson::DecodeStringList(mcpjson::FieldOf(*root, "mcp"), specs, "mcp")) {
    return {};
  }
  if (const Json* env = mcpjson::FieldOf(*root, "mcpEnv"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return {};
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (mcpjson::DecodeStringMap(&it.value(), env_by_name[it.key()], "mcpEnv")) return {};
    }
  }
  auto servers = decodeServers(mcpjson::FieldOf(*root, kMCPServers));
  if (!servers) return {};

  std::vector<PluginEntry> out = specsToEntries(*servers, disabled);
  std::set<std::string> seen;
  for (const PluginEntry& p : out) seen.insert(p.name);
  const std::set<std::string> disabled_set(disabled.begin(), disabled.end());
  for (size_t i = 0; i < specs.size(); ++i) {
    std::optional<PluginEntry> p = parseLegacyMCPSpec(specs[i]);
    if (!p || disabled_set.contains(p->name)) continue;
    if (p->name.empty()) {
      p->name = fmt::format("mcp-{}", i + 1);
    } else if (!p->command.empty()) {
      if (auto env = env_by_name.find(p->name); env != env_by_name.end()) p->env = env->second;
    }
    if (!seen.insert(p->name).second) continue;
    out.push_back(NormalizePluginCommandLine(std::move(*p)).plugin);
  }
  for (PluginEntry& p : out) p.source = std::string(MCPSourceLegacyUserConfig);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing.

void setMCPJSONString(RawObject& obj, const std::string& key, std::string_view value) {
  mcpjson::EraseField(obj, key);
  if (!value.empty()) {
    obj[key] = mcpjson::Compact(Json(std::string(value)));
  }
}

void setMCPJSONStringArray(RawObject& obj, const std::string& key, const StringList& value) {
  mcpjson::EraseField(obj, key);
  if (!value.empty()) {
    obj[key] = mcpjson::Compact(Json(value));
  }
}

void setMCPJSONStringMap(RawObject& obj, const std::string& key, const StringMap& value) {
  mcpjson::EraseField(obj, key);
  if (value.empty()) return;
  Json m = Json::object();
  for (const auto& [k, v] : value) m[k] = v;
  obj[key] = mcpjson::Compact(m);
}

void setMCPJSONInt(RawObject& obj, const std::string& key, int64_t value) {
  mcpjson::EraseField(obj, key);
  if (value > 0) obj[key] = std::to_string(value);
}

void setMCPJSONIntMap(RawObject& obj, const std::string& key,
                      const std::map<std::string, int64_t>& value) {
  Json m = Json::object();
  for (const auto& [k, v] : value) {
    if (!base::TrimSpace(k).empty() && v > 0) m[k] = v;
  }
  mcpjson::EraseField(obj, key);
  if (!m.empty()) obj[key] = mcpjson::Compact(m);
}

void setMCPJSONBool(RawObject& obj, const std::string& key, std::optional<bool> value) {
  mcpjson::EraseField(obj, key);
  if (value.has_value()) obj[key] = *value ? "true" : "false";
}

base::Error removeMCPJSONApprovalModes(RawObject& server) {
  auto tools_it = server.find("tools");
  if (tools_it == server.end()) return {};
  if (base::TrimSpace(tools_it->second) == "null") {
    server.erase(tools_it);
    return {};
  }
  auto tools = mcpjson::SplitRawObject(tools_it->second);
  if (!tools || !tools->has_value()) return base::NewError("tools must be an object");
  RawObject kept;
  for (auto& [tool, raw] : **tools) {
    auto obj = mcpjson::SplitRawObject(raw);
    if (!obj || !obj->has_value()) {  // not an object: left as it is
      kept[tool] = raw;
      continue;
    }
    (*obj)->erase("approval_mode");
    if (!(*obj)->empty()) kept[tool] = mcpjson::EncodeRawObject(**obj);
  }
  if (kept.empty()) {
    server.erase("tools");
  } else {
    server["tools"] = mcpjson::EncodeRawObject(kept);
  }
  return {};
}

base::Error applyPluginEntryToMCPJSONServer(RawObject& server, const PluginEntry& p) {
  std::string t = base::ToLowerASCII(base::TrimSpace(p.type));
  if (t.empty()) t = "stdio";
  if (t == "stdio") {
    mcpjson::EraseField(server, "type");
    setMCPJSONString(server, "command", trimmedUnicode(p.command));
    setMCPJSONStringArray(server, "args", p.args);
    setMCPJSONStringMap(server, "env", p.env);
    mcpjson::EraseField(server, "url");
    mcpjson::EraseField(server, "headers");
  } else {
    setMCPJSONString(server, "type", t);
    setMCPJSONString(server, "url", trimmedUnicode(p.url));
    setMCPJSONStringMap(server, "headers", p.headers);
    setMCPJSONStringMap(server, "env", p.env);
    mcpjson::EraseField(server, "command");
    mcpjson::EraseField(server, "args");
  }
  setMCPJSONInt(server, "startup_timeout_seconds", p.startup_timeout_seconds);
  setMCPJSONInt(server, "call_timeout_seconds", p.call_timeout_seconds);
  setMCPJSONIntMap(server, "tool_timeout_seconds", p.tool_timeout_seconds);
  mcpjson::EraseField(server, "trusted_read_only_tools");
  mcpjson::EraseField(server, "default_tools_approval_mode");
  mcpjson::EraseField(server, "approvals_reviewer");
  setMCPJSONBool(server, "auto_start", p.auto_start);
  return removeMCPJSONApprovalModes(server);
}

base::Result<MCPJSONRaw> readMCPJSONRaw(std::string_view path) {
  MCPJSONRaw out;
  out.servers_key = std::string(kMCPServers);
  auto text = readProjectMCPJSON(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return out;
  auto top = mcpjson::SplitRawObject(**text);
  if (!top) return base::Fail(configError(path, top.error()));
  if (!top->has_value()) return out;  // the literal null: edits start a new object
  out.top = std::move(**top);
  // The member the loader reads, whatever its letter case.
  const std::string* key = mcpjson::FieldKey(out.top, kMCPServers);
  if (key == nullptr) return out;
  out.servers_key = *key;
  const std::string& raw_servers = out.top.at(*key);
  if (raw_servers == "null") return out;
  auto servers = mcpjson::SplitRawObject(raw_servers);
  if (!servers || !servers->has_value()) {
    return base::Fail(
        base::NewError(fmt::format("mcp config {}: mcpServers must be an object", path)));
  }
  out.servers = std::move(**servers);
  return out;
}

base::Error writeMCPJSON(const base::Context& ctx, std::string_view path, const RawObject& top) {
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  opts.escape_html = true;
  opts.trailing_newline = true;
  const std::string data = base::WriteJson(mcpjson::RawObjectJson(top), opts);
  // Never a file the loader would ignore: an edit of a file that another server makes invalid is
  // refused with the loader's own complaint.
  if (auto readable = decodeMCPJSON(path, data); !readable) return readable.error();
  auto access = resolveConfigAccessPath(path, false);
  if (!access) return configError(path, access.error());
  const std::string dir = paths::Dir(*access);
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) {
    return base::Errorf("mcp config {}: create dir: {}", path, err);
  }
  // Flushed before the rename: a crash leaves the old file or the new one, never an empty one.
  auto tmp = fileutil::WriteTempFile(dir, ".mcp.", ".json.tmp", data, 0600);
  if (!tmp) {
    const std::string_view step = tmp.error().step;
    const char* what = step == "create" ? "create temp" : step == "close" ? "close temp" : "write";
    return base::Errorf("mcp config {}: {}: {}", path, what, tmp.error().cause);
  }
  const std::string& tmp_path = *tmp;
  if (base::Error err = fileutil::ReplaceFile(ctx, tmp_path, *access)) {
    ::unlink(tmp_path.c_str());
    return err;
  }
  return {};
}

base::Error writeMCPJSONServers(const base::Context& ctx, std::string_view path, MCPJSONRaw raw) {
  raw.top[raw.servers_key] = mcpjson::EncodeRawObject(raw.servers);
  return writeMCPJSON(ctx, path, raw.top);
}

base::Result<bool> UpsertMCPJSONPlugin(const base::Context& ctx, std::string_view path,
                                       const PluginEntry& plugin) {
  const PluginEntry p = NormalizePluginCommandLine(plugin).plugin;
  if (base::Error err = validatePlugin(p)) return base::Fail(err);
  // The file is UTF-8: another name would be written as one the loader does not know.
  if (!base::ValidUTF8(p.name)) {
    return base::Fail(base::NewError(
        fmt::format("mcp config {}: server {} is not valid UTF-8", path, base::Quote(p.name))));
  }
  auto raw = readMCPJSONRaw(path);
  if (!raw) return base::Fail(raw.error());
  RawObject server;
  auto existing = raw->servers.find(p.name);
  const bool added = existing == raw->servers.end();
  if (!added) {
    auto obj = mcpjson::SplitRawObject(existing->second);
    if (!obj || !obj->has_value()) return base::Fail(notAnObject(path, p.name));
    server = std::move(**obj);
  }
  if (base::Error err = applyPluginEntryToMCPJSONServer(server, p)) {
    return base::Fail(serverError(path, p.name, err));
  }
  raw->servers[p.name] = mcpjson::EncodeRawObject(server);
  if (base::Error err = writeMCPJSONServers(ctx, path, std::move(*raw))) {
    return base::Fail(err);
  }
  return added;
}

base::Result<bool> RemoveMCPJSONPlugin(const base::Context& ctx, std::string_view path,
                                       std::string_view name) {
  auto raw = readMCPJSONRaw(path);
  if (!raw) return base::Fail(raw.error());
  auto it = raw->servers.find(std::string(name));
  if (it == raw->servers.end()) return false;
  raw->servers.erase(it);
  if (base::Error err = writeMCPJSONServers(ctx, path, std::move(*raw))) {
    return base::Fail(err);
  }
  return true;
}

base::Result<ClearedMCPJSONPlugin> clearMCPJSONAuthentication(const base::Context& ctx,
                                                              std::string_view path,
                                                              std::string_view name) {
  auto raw = readMCPJSONRaw(path);
  if (!raw) return base::Fail(raw.error());
  const std::string key(name);
  auto it = raw->servers.find(key);
  if (it == raw->servers.end()) {
    return base::Fail(base::NewError(
        fmt::format("clear plugin authentication: no plugin {}", base::Quote(name))));
  }
  auto value = base::ParseJsonKeepNumbers(it->second);
  if (!value) return base::Fail(serverError(path, name, value.error()));
  auto spec = decodeMCPServerSpec(*value, "MCPServerSpec");
  if (!spec) return base::Fail(serverError(path, name, spec.error()));
  const mcpdiag::ClearedAuth cleared =
      mcpdiag::ClearAuthConfig(spec->headers, spec->env, spec->url);
  if (!cleared.changed) return ClearedMCPJSONPlugin{false, pluginEntryFromMCPSpec(key, *spec)};

  auto obj = mcpjson::SplitRawObject(it->second);
  if (!obj || !obj->has_value()) return base::Fail(notAnObject(path, name));
  RawObject server = std::move(**obj);
  setMCPJSONStringMap(server, "headers", cleared.headers);
  setMCPJSONStringMap(server, "env", cleared.env);
  setMCPJSONString(server, "url", cleared.url);
  it->second = mcpjson::EncodeRawObject(server);
  if (base::Error err = writeMCPJSONServers(ctx, path, std::move(*raw))) return base::Fail(err);
  spec->headers = cleared.headers;
  spec->env = cleared.env;
  spec->url = cleared.url;
  return ClearedMCPJSONPlugin{true, pluginEntryFromMCPSpec(key, *spec)};
}

// ---------------------------------------------------------------------------------------------
// Command lines.

std::string pluginEntryTransport(const PluginEntry& p) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(p.type));
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http") return "http";
  return t;
}

std::string commandBase(std::string_view word) {
  std::string p(word);
  std::replace(p.begin(), p.end(), '\\', '/');
  return paths::Base(p);
}

bool knownMCPCommandRunner(std::string_view word) {
  static constexpr std::array<std::string_view, 17> kRunners = {
      "go",   "py",   "uv",   "bun",  "cmd",    "npm",    "npx",     "uvx",       "deno",
      "node", "pnpm", "pwsh", "yarn", "docker", "python", "python3", "powershell"};
  std::string base = base::ToLowerASCII(commandBase(word));
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  }
  return std::find(kRunners.begin(), kRunners.end(), base) != kRunners.end();
}

bool preservesUnquotedWindowsPath(std::string_view line) {
  const std::string_view s = mcpjson::TrimLeftUnicodeSpace(line);
  if (s.starts_with('"') || s.starts_with('\'')) return false;
  std::string_view first = s.substr(0, s.find(' '));
  first = first.substr(0, first.find('\t'));
  return first.find('\\') != std::string_view::npos &&
         s.find_first_of(" \t\r\n") != std::string_view::npos;
}

bool shouldSplitPluginCommand(std::string_view line, std::string_view first_word) {
  const std::string_view s = mcpjson::TrimLeftUnicodeSpace(line);
  if (s.starts_with('"') || s.starts_with('\'')) return true;
  if (knownMCPCommandRunner(first_word)) return true;
  return first_word.find_first_of("/\\") == std::string_view::npos;
}

std::vector<std::string> splitPluginCommandLine(std::string_view line) {
  if (preservesUnquotedWindowsPath(line)) return {};
  auto [words, reason] = shellparse::StaticFields(line);
  if (!reason.empty()) return {};
  return words;
}

NormalizedPlugin NormalizePluginCommandLine(PluginEntry p) {
  p.command = trimmedUnicode(p.command);
  if (pluginEntryTransport(p) != "stdio" || !p.args.empty() ||
      p.command.find_first_of(" \t\r\n") == std::string::npos) {
    return {std::move(p), false};
  }
  std::vector<std::string> words = splitPluginCommandLine(p.command);
  if (words.size() < 2 || !shouldSplitPluginCommand(p.command, words[0])) {
    return {std::move(p), false};
  }
  p.command = words[0];
  p.args.assign(words.begin() + 1, words.end());
  return {std::move(p), true};
}

}  // namespace kestovan::config
