// The legacy JSON configuration: decoding it and turning its settings into the current record.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "config/mcp/json.h"
#include "config/mcp/project.h"
#include "config/migrate/migrate.h"
#include "config/tomlfile.h"

namespace kestovan::config {

namespace {

// The three bytes of the UTF-8 byte order mark. decodeLegacyConfig drops them once from the front,
// so a file saved with the mark decodes the same as one without it.
constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// Fills s from one mcpServers value. A null value returns without error and leaves s as it came.
// Since the caller has already created the map entry, {"x": null} still yields a server named x
// with default fields. p is the prefix for error paths, so a bad command in server fs is reported
// under "mcpServers[fs].command".
base::Error decodeLegacyServer(const base::Json& v, LegacyMCPServer& s, const std::string& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mcpjson::TypeError(v, p, "object");
  using namespace mcpjson;
  base::Error err;
  // The chain stops at the first field that fails to decode. Fields before it stay filled in,
  // which does no harm because decodeLegacyConfig then gives up the whole record.
  if ((err = DecodeString(FieldOf(v, "command"), s.command, p + ".command")) ||
      (err = DecodeStringList(FieldOf(v, "args"), s.args, p + ".args")) ||
      (err = DecodeStringMap(FieldOf(v, "env"), s.env, p + ".env")) ||
      (err = DecodeString(FieldOf(v, "transport"), s.transport, p + ".transport")) ||
      (err = DecodeString(FieldOf(v, "type"), s.type, p + ".type")) ||
      (err = DecodeString(FieldOf(v, "url"), s.url, p + ".url")) ||
      (err = DecodeStringMap(FieldOf(v, "headers"), s.headers, p + ".headers")) ||
      (err = DecodeBool(FieldOf(v, "disabled"), s.disabled, p + ".disabled"))) {
    return err;
  }
  return {};
}

// Takes a pointer because the "qq" key may be absent. Absent and null both leave q at its
// defaults, while any other value that is not an object is a type error.
base::Error decodeLegacyQQ(const base::Json* v, LegacyQQConfig& q) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return mcpjson::TypeError(*v, "qq", "object");
  using namespace mcpjson;
  base::Error err;
  if ((err = DecodeString(FieldOf(*v, "appId"), q.app_id, "qq.appId")) ||
      (err = DecodeString(FieldOf(*v, "appSecret"), q.app_secret, "qq.appSecret")) ||
      (err = DecodeBool(FieldOf(*v, "sandbox"), q.sandbox, "qq.sandbox")) ||
      (err = DecodeBool(FieldOf(*v, "enabled"), q.enabled, "qq.enabled")) ||
      (err = DecodeString(FieldOf(*v, "ownerOpenId"), q.owner_open_id, "qq.ownerOpenId")) ||
      (err = DecodeStringList(FieldOf(*v, "allowlist"), q.allowlist, "qq.allowlist"))) {
    return err;
  }
  return {};
}

// Replaces the entry of the same name in its place, else appends.
void putPlugin(std::vector<PluginEntry>& out, PluginEntry p) {
  auto same =
      std::find_if(out.begin(), out.end(), [&](const PluginEntry& e) { return e.name == p.name; });
  if (same != out.end()) {
    *same = std::move(p);
  } else {
    out.push_back(std::move(p));
  }
}

}  // namespace

// Decodes the whole document or fails as a whole: one field of the wrong type discards everything
// read so far. Keys that are not looked up here are ignored, and a document that is just null
// gives an all-default record. Strings are kept as written, so trimming is left to the code that
// uses them.
base::Result<LegacyConfig> decodeLegacyConfig(std::string_view text) {
  if (text.starts_with(kUTF8BOM)) text.remove_prefix(kUTF8BOM.size());
  auto root = base::ParseJsonKeepNumbers(text);
  if (!root) return base::Fail(root.error());
  LegacyConfig c;
  if (root->is_null()) return c;
  if (!root->is_object()) return base::Fail(mcpjson::TypeError(*root, "", "legacyConfig"));
  using namespace mcpjson;
  const base::Json& r = *root;
  base::Error err;
  if ((err = DecodeString(FieldOf(r, "apiKey"), c.api_key, "apiKey")) ||
      (err = DecodeString(FieldOf(r, "baseUrl"), c.base_url, "baseUrl")) ||
      (err = DecodeString(FieldOf(r, "model"), c.model, "model")) ||
      (err = DecodeString(FieldOf(r, "lang"), c.lang, "lang")) ||
      (err = DecodeStringList(FieldOf(r, "mcp"), c.mcp, "mcp")) ||
      (err = DecodeStringList(FieldOf(r, "mcpDisabled"), c.mcp_disabled, "mcpDisabled")) ||
      (err = decodeLegacyQQ(FieldOf(r, "qq"), c.qq))) {
    return base::Fail(err);
  }
  if (const base::Json* env = FieldOf(r, "mcpEnv"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return base::Fail(TypeError(*env, "mcpEnv", "map"));
    for (auto it = env->begin(); it != env->end(); ++it) {
      // The entry is created under the server's name first and then filled in place.
      StringMap& m = c.mcp_env[it.key()];
      if ((err = DecodeStringMap(&it.value(), m, "mcpEnv"))) return base::Fail(err);
    }
  }
  if (const base::Json* servers = FieldOf(r, "mcpServers");
      servers != nullptr && !servers->is_null()) {
    if (!servers->is_object()) return base::Fail(TypeError(*servers, "mcpServers", "map"));
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      LegacyMCPServer& s = c.mcp_servers[it.key()];
      if ((err = decodeLegacyServer(it.value(), s, fmt::format("mcpServers[{}]", it.key())))) {
        return base::Fail(err);
      }
    }
  }
  return c;
}

// Compares after trimming and lowercasing, so " Streamable-HTTP " gives "http". Every other name,
// "stdio" included, gives the empty string.
std::string normalizeTransport(std::string_view transport) {
  const std::string t = base::LowerTrimmed(transport);
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http") return "http";
  return "";
}

// Builds the plugin list in two passes: the "mcp" strings in list order, then mcpServers in name
// order. Both go through produce, so a server that shares its name with an earlier string takes
// over that string's position instead of adding a second entry.
std::vector<PluginEntry> legacyPlugins(const LegacyConfig& legacy) {
  const std::set<std::string, std::less<>> disabled(legacy.mcp_disabled.begin(),
                                                    legacy.mcp_disabled.end());
  // Returns a pointer into legacy, or nullptr when mcpEnv has nothing for the name. Nothing is
  // copied until the caller assigns from it.
  auto envOf = [&](const std::string& name) -> const StringMap* {
    auto it = legacy.mcp_env.find(name);
    return it == legacy.mcp_env.end() ? nullptr : &it->second;
  };
  std::vector<PluginEntry> out;
  // auto_start is only ever set to false here. A server that nobody switched off keeps it unset,
  // which is not the same as true.
  auto produce = [&](PluginEntry p, bool off) {
    if (off || disabled.contains(p.name)) p.auto_start = false;
    putPlugin(out, NormalizePluginCommandLine(std::move(p)).plugin);
  };
  for (size_t i = 0; i < legacy.mcp.size(); ++i) {
    std::optional<PluginEntry> p = parseLegacyMCPSpec(legacy.mcp[i]);
    if (!p) continue;
    if (p->name.empty()) {
      // Numbering uses the position in the list, not the count of results: an unnamed string at
      // index 2 becomes "mcp-3" even when index 1 was skipped. A name made here gets no mcpEnv
      // values, but mcpDisabled still applies to it, because produce checks the final name.
      p->name = fmt::format("mcp-{}", i + 1);
    } else if (!p->command.empty()) {
      // For a string spec the mcpEnv map replaces the environment outright, and only when the spec
      // runs a command. The servers below merge instead.
      if (const StringMap* env = envOf(p->name)) p->env = *env;
    }
    produce(std::move(*p), false);
  }
  for (const auto& [name, s] : legacy.mcp_servers) {  // ascending names
    PluginEntry p;
    p.name = name;
    // A non-blank type wins even if it normalizes to nothing: type "stdio" with transport "sse"
    // gives an empty type. transport counts only when type is blank.
    p.type = normalizeTransport(base::TrimSpace(s.type).empty() ? s.transport : s.type);
    p.command = s.command;
    p.args = s.args;
    p.url = s.url;
    p.headers = s.headers;
    p.env = s.env;
    if (const StringMap* env = envOf(name)) {
      // mcpEnv wins on shared keys and the rest stay: own {Z: own, K: keep} with {Z: over} gives
      // {K: keep, Z: over}.
      for (const auto& [k, v] : *env) p.env[k] = v;
    }
    produce(std::move(p), s.disabled);
  }
  return out;
}

// One setting is enough, even an owner id alone or a switched-off bot with an app id. Blank
// strings do not count, but an allowlist with any element does.
bool legacyQQConfigured(const LegacyQQConfig& qq) {
  return qq.enabled || qq.sandbox || !base::TrimSpace(qq.app_id).empty() ||
         !base::TrimSpace(qq.app_secret).empty() || !base::TrimSpace(qq.owner_open_id).empty() ||
         !qq.allowlist.empty();
}

// Keeps the order of first appearance, with first ahead of second. Items are trimmed before they
// are compared, so {"owner", " other "} merged with {" owner "} gives {"owner", "other"}.
StringList mergeUniqueTrimmed(const StringList& first, const StringList& second) {
  StringList out;
  std::set<std::string, std::less<>> seen;
  for (const StringList* list : {&first, &second}) {
    for (const std::string& item : *list) {
      std::string t = base::Trimmed(item);
      if (t.empty() || !seen.insert(t).second) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Leaves cfg alone when the legacy file had no QQ settings. Otherwise the general bot switch can
// only be turned on, while the QQ switch is overwritten with the legacy value.
void migrateLegacyQQConfig(Config& cfg, const LegacyQQConfig& qq) {
  if (!legacyQQConfigured(qq)) return;
  cfg.bot.enabled = cfg.bot.enabled || qq.enabled;
  cfg.bot.qq.enabled = qq.enabled;
  cfg.bot.qq.app_id = base::Trimmed(qq.app_id);
  // This is the name of the variable, not the secret. migrateLegacyJSON stores the secret under
  // the same name, so the two must change together.
  cfg.bot.qq.app_secret_env = "QQ_BOT_APP_SECRET";
  cfg.bot.qq.sandbox = qq.sandbox;
  cfg.bot.allowlist.enabled = true;
  // The inner merge puts the owner after the users already in cfg and before the legacy allowlist.
  // A blank owner is dropped by the merge.
  cfg.bot.allowlist.qq_users = mergeUniqueTrimmed(
      mergeUniqueTrimmed(cfg.bot.allowlist.qq_users, {qq.owner_open_id}), qq.allowlist);
}

// Applies only to providers whose key comes from ORCALUME_API_KEY, the name under which
// migrateLegacyJSON stores the legacy key. A blank URL leaves the built-in addresses as they are.
void migrateLegacyBaseURL(Config& cfg, std::string_view base_url) {
  const std::string url = base::Trimmed(base_url);
  if (url.empty()) return;
  for (ProviderEntry& p : cfg.providers) {
    if (p.api_key_env == "ORCALUME_API_KEY") p.base_url = url;
  }
}

// Values are written without quoting, so key a with value x=y becomes a=x=y, and a reader has to
// split at the first equals sign.
StringList credentialLines(const StringMap& values) {
  StringList lines;
  lines.reserve(values.size());
  for (const auto& [key, value] : values) lines.push_back(key + "=" + value);  // byte order
  return lines;
}

// A blank path, an unreadable file and one that does not decode all give an empty list, which
// migrateMCPToUserConfig counts as no source at all.
std::vector<PluginEntry> loadLegacyConfigPlugins(std::string_view path) {
  if (base::TrimSpace(path).empty()) return {};
  auto text = ReadConfigFileUTF8(std::string(path));
  if (!text) return {};
  auto legacy = decodeLegacyConfig(*text);
  if (!legacy) return {};
  return legacyPlugins(*legacy);
}

}  // namespace kestovan::config
