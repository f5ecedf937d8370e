// Undoable edits of configuration files, and the two edits of the legacy JSON configuration:
// disabling a server and clearing its credentials.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "config/editlock.h"
#include "config/mcp/json.h"
#include "config/mcp/project.h"
#include "config/mcpedit/edit.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "mcpdiag/auth.h"
#include "paths/locations.h"

namespace kestovan::config {

using base::Json;
using mcpjson::RawObject;

namespace {

// The legacy file as both edits read it.
struct LegacyDoc {
  // The resolved path. The stat, the read and the later write all use it instead of the path as
  // given.
  std::string access;
  mode_t mode = 0;
  RawObject top;  // members verbatim
  Json typed;     // the same text decoded, numbers kept literal
  StringList specs;
  StringList disabled;
  // Stays an empty object when the member is absent or null, so the plans can look up a name
  // without checking first.
  Json servers = Json::object();  // "mcpServers" of typed
};

// Steps shared by the plans: resolve, inspect, read, decode. No value: nothing to plan.
base::Result<std::optional<LegacyDoc>> readLegacyDoc(std::string_view path) {
  // A blank path, like a file that does not exist below, means nothing to plan. Other stat
  // failures are returned as errors.
  if (base::TrimSpace(path).empty()) return std::optional<LegacyDoc>();
  auto access = resolveConfigAccessPath(path, true);
  if (!access) return base::Fail(access.error());
  LegacyDoc doc;
  doc.access = *access;
  struct stat st {};
  if (::stat(doc.access.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<LegacyDoc>();
    return base::Fail(base::ErrnoError("stat " + doc.access));
  }
  // Keeps the nine permission bits and drops the file type, so 0100640 becomes 0640, ready to be
  // handed to the write.
  doc.mode = st.st_mode & 0777;
  auto text = fileutil::encoding::ReadFileUTF8(doc.access);
  if (!text) return base::Fail(text.error());
  auto top = mcpjson::SplitRawObject(*text);
  auto typed = base::ParseJsonKeepNumbers(*text);
  // Text that does not parse ends without a plan instead of with an error, so the file stays as it
  // is.
  if (!top || !typed) return std::optional<LegacyDoc>();
  if (top->has_value()) doc.top = std::move(**top);
  doc.typed = std::move(*typed);
  // A result that tests true is a decoding failure. A list such as [1] gives no plan, because the
  // lists are written back from these strings and an element that is not a string could not be
  // kept.
  if (mcpjson::DecodeStringList(mcpjson::FieldOf(doc.typed, "mcp"), doc.specs, "mcp") ||
      mcpjson::DecodeStringList(mcpjson::FieldOf(doc.typed, "mcpDisabled"), doc.disabled,
                                "mcpDisabled")) {
    return std::optional<LegacyDoc>();
  }
  if (const Json* servers = mcpjson::FieldOf(doc.typed, "mcpServers");
      servers != nullptr && !servers->is_null()) {
    if (!servers->is_object()) return std::optional<LegacyDoc>();
    doc.servers = *servers;
  }
  return std::optional<LegacyDoc>(std::move(doc));
}

// The key under which the member for `field` is written: the one readers take, else `field`.
std::string memberKey(const RawObject& obj, std::string_view field) {
  const std::string* key = mcpjson::FieldKey(obj, field);
  return key != nullptr ? *key : std::string(field);
}

// Replaces the member for a field, or adds it, keeping the spelling of the key already in the
// object. The key must be looked up before the erase, since afterwards there is nothing left to
// take the spelling from.
void setMember(RawObject& obj, std::string_view field, const Json& value) {
  const std::string key = memberKey(obj, field);
  mcpjson::EraseField(obj, field);
  obj[key] = mcpjson::Compact(value);
}

bool contains(const StringList& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Records the edit writing `content` to the access path with the mode found when reading.
LegacyPlan recordLegacyEdit(const base::Context& ctx, std::string_view path, const LegacyDoc& doc,
                            std::string content) {
  // The closure owns copies of all it needs, because it runs when the edits are applied, after the
  // document read for the plan is gone. The bytes for a restore are not taken from the document,
  // which holds decoded text; newConfigSourceEdit reads them itself.
  auto edit = newConfigSourceEdit(
      path, [ctx, access = doc.access, mode = doc.mode, content = std::move(content)] {
        return fileutil::AtomicWriteFile(ctx, access, content, mode);
      });
  if (!edit) return base::Fail(edit.error());
  return std::optional<ConfigSourceEdit>(std::move(*edit));
}

}  // namespace

// Lays out the whole file again from raw members: one per line, sorted by key, nested values
// indented by two spaces. Numbers keep their literal form, so 1.50 does not turn into 1.5. An
// empty map gives "{}" and a newline, as the loop never clears the flag.
std::string renderLegacyJSON(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, raw] : members) {  // byte order of the keys
    out += first ? "\n  " : ",\n  ";
    first = false;
    base::AppendJsonString(out, key);
    out += ": ";
    auto value = base::ParseJsonKeepNumbers(raw);
    // The prefix moves the inner lines of a nested value under its key. A member that cannot be
    // parsed is written exactly as it was.
    out += value ? base::WriteJson(*value, {.indent = "  ", .prefix = "  "}) : raw;
  }
  out += first ? "}\n" : "\n}\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Undoable edits.

base::Result<ConfigSourceEdit> newConfigSourceEdit(std::string_view path,
                                                   std::function<base::Error()> apply) {
  // The legacy file is resolved by the same rules as a user configuration file, matching the true
  // that readLegacyDoc passes, so both reach the same access path.
  const bool user_rules =
      paths::isUserConfigPath(path) || paths::samePath(path, paths::legacyConfigPath());
  auto access = resolveConfigAccessPath(path, user_rules);
  if (!access) return base::Fail(access.error());
  struct stat st {};
  if (::stat(access->c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + *access));
  // Reads raw bytes without decoding, so that a restore also brings back a byte order mark and the
  // original spacing.
  auto bytes = fileutil::ReadFile(*access);
  if (!bytes) return base::Fail(bytes.error());
  ConfigSourceEdit edit;
  edit.path = std::string(path);
  edit.access_path = std::move(*access);
  edit.before = std::move(*bytes);
  edit.mode = st.st_mode & 0777;
  edit.apply = std::move(apply);
  return edit;
}

// Applies the edits in order and stops at the first failure. Then the failed edit and those before
// it are put back from their recorded bytes and modes; later edits never ran and are left alone.
// An empty list succeeds.
base::Error applyConfigSourceEdits(const base::Context& ctx, std::vector<ConfigSourceEdit>& edits) {
  size_t failed = 0;
  base::Error apply_err;
  for (; failed < edits.size(); ++failed) {
    if ((apply_err = edits[failed].apply())) break;
  }
  if (!apply_err) return {};
  // The restore runs to its end even when ctx has ended.
  const base::Context restore_ctx = base::WithoutCancel(ctx);
  std::vector<base::Error> restore_errs;
  // The test lowers i before the body runs, so a failure at index 2 visits 2, 1, 0 and the
  // unsigned counter never wraps inside the loop. The failed edit is included because it may have
  // changed its file before failing. Going backwards makes the earliest edit's bytes the last ones
  // written when edits share a file.
  for (size_t i = failed + 1; i-- > 0;) {
    const ConfigSourceEdit& e = edits[i];
    // A failed restore is collected and the loop goes on, so one stubborn file does not keep the
    // others from being restored.
    if (base::Error err = fileutil::AtomicWriteFile(restore_ctx, e.access_path, e.before, e.mode)) {
      restore_errs.push_back(base::Errorf("restore {}: {}", e.path, err));
    }
  }
  if (restore_errs.empty()) return apply_err;
  return base::Join(apply_err, base::Errorf("roll back MCP config removal: {}",
                                            base::Join(std::move(restore_errs))));
}

// ---------------------------------------------------------------------------------------------
// The legacy JSON configuration.

LegacyPlan planLegacyMCPDisable(const base::Context& ctx, std::string_view path,
                                std::string_view name) {
  auto read = readLegacyDoc(path);
  if (!read) return base::Fail(read.error());
  if (!read->has_value()) return std::optional<ConfigSourceEdit>();
  LegacyDoc& doc = **read;

  // Positions count every element, also those that do not parse, as the loader numbers them.
  StringList kept;
  bool dropped = false, named_match = false;
  for (size_t i = 0; i < doc.specs.size(); ++i) {
    std::optional<PluginEntry> spec = parseLegacyMCPSpec(doc.specs[i]);
    // An element that does not parse is kept, as removing it would shift the position names of the
    // elements behind it.
    if (!spec) {
      kept.push_back(doc.specs[i]);
      continue;
    }
    // A named element is not removed here even when it matches; the match leads to an entry in
    // "mcpDisabled" further down.
    if (!spec->name.empty()) {
      named_match = named_match || spec->name == name;
      kept.push_back(doc.specs[i]);
      continue;
    }
    // Position names start at one: in ["a=uvx a", "", "uvx c"] the last element has index 2 and
    // answers to mcp-3. Only unnamed elements can be dropped, since they have no name of their own
    // to list as disabled.
    if (fmt::format("mcp-{}", i + 1) == name) {
      dropped = true;
      continue;
    }
    kept.push_back(doc.specs[i]);
  }
  const bool in_servers = doc.servers.contains(std::string(name));
  // Tells a list that is present, even an empty one, from an absent or null member, which both
  // decode to an empty list.
  const bool had_disabled = mcpjson::FieldKey(doc.top, "mcpDisabled") != nullptr &&
                            mcpjson::FieldOf(doc.typed, "mcpDisabled") != nullptr &&
                            !mcpjson::FieldOf(doc.typed, "mcpDisabled")->is_null();
  bool appended = false;
  if ((in_servers || named_match) && !contains(doc.disabled, name)) {
    doc.disabled.emplace_back(name);
    appended = true;
  }
  // Without a change there is no edit, so the file is not laid out anew for nothing.
  if (!appended && !dropped) return std::optional<ConfigSourceEdit>();

  if (dropped) setMember(doc.top, "mcp", Json(kept));
  // Reached also when an element was only dropped: a list that was there is written back, []
  // included, and otherwise the member becomes null.
  setMember(doc.top, "mcpDisabled", had_disabled || appended ? Json(doc.disabled) : Json());
  return recordLegacyEdit(ctx, path, doc, renderLegacyJSON(doc.top));
}

// Plans the removal of credentials for one server, looking in "mcpServers" first and then in
// "mcp". The output parameter is assigned only once the content has changed, so a return with an
// empty plan leaves it untouched.
LegacyPlan planLegacyMCPClearAuth(const base::Context& ctx, std::string_view path,
                                  const PluginEntry& plugin, PluginEntry& cleared) {
  auto read = readLegacyDoc(path);
  if (!read) return base::Fail(read.error());
  if (!read->has_value()) return std::optional<ConfigSourceEdit>();
  LegacyDoc& doc = **read;
  const std::string& name = plugin.name;
  bool changed = false;

  if (doc.servers.contains(name) && !contains(doc.disabled, name)) {
    // An "mcpServers" entry: its headers, environment and URL, everything else kept.
    const std::string servers_key = memberKey(doc.top, "mcpServers");
    // The raw text is split one level at a time, down to the single server, so its other members
    // and the other servers are carried over without passing through the typed spec.
    auto servers = mcpjson::SplitRawObject(doc.top[servers_key]);
    if (!servers || !servers->has_value()) return std::optional<ConfigSourceEdit>();
    auto server = mcpjson::SplitRawObject((**servers)[name]);
    auto spec = decodeMCPServerSpec(doc.servers.at(name), "mcpServers[" + name + "]");
    if (!server || !server->has_value() || !spec) return std::optional<ConfigSourceEdit>();
    mcpdiag::ClearedAuth c = mcpdiag::ClearAuthConfig(spec->headers, spec->env, spec->url);
    if (!c.changed) return std::optional<ConfigSourceEdit>();
    setMCPJSONStringMap(**server, "headers", c.headers);
    setMCPJSONStringMap(**server, "env", c.env);
    setMCPJSONString(**server, "url", c.url);
    (**servers)[name] = mcpjson::EncodeRawObject(**server);
    // Encoding goes from the inside out: the server into the map of servers, then that map into
    // the top level. An outer level encoded earlier would still hold the old text.
    doc.top[servers_key] = mcpjson::EncodeRawObject(**servers);
    changed = true;
  } else {
    // A server string of "mcp": the first enabled one with that name, as the loader picks it.
    for (size_t i = 0; i < doc.specs.size() && !changed; ++i) {
      std::optional<PluginEntry> spec = parseLegacyMCPSpec(doc.specs[i]);
      // Skipped elements still advance i, so position names stay right. Passing over a disabled
      // name lets a later element be considered.
      if (!spec || (!spec->name.empty() && contains(doc.disabled, spec->name))) continue;
      const std::string spec_name = spec->name.empty() ? fmt::format("mcp-{}", i + 1) : spec->name;
      if (spec_name != name) continue;
      if (!spec->url.empty()) {
        mcpdiag::ClearedAuth c = mcpdiag::ClearAuthConfig({}, {}, spec->url);
        if (!c.changed) break;
        // The name and the transport prefix stay as written; only the address changes.
        const std::string_view text = mcpjson::TrimUnicodeSpace(doc.specs[i]);
        const size_t url_at = text.rfind(spec->url);
        doc.specs[i] = std::string(text.substr(0, url_at)) + c.url;
        setMember(doc.top, "mcp", Json(doc.specs));
        changed = true;
      } else if (!spec->name.empty()) {
        // A named command's environment lives in "mcpEnv".
        const Json* env_all = mcpjson::FieldOf(doc.typed, "mcpEnv");
        // Without an environment recorded under this name there is nothing to clear, and the
        // search ends unchanged.
        if (env_all == nullptr || !env_all->is_object() || !env_all->contains(name)) break;
        StringMap env;
        if (mcpjson::DecodeStringMap(&env_all->at(name), env, "mcpEnv")) break;
        mcpdiag::ClearedAuth c = mcpdiag::ClearAuthConfig({}, env, "");
        if (!c.changed) break;
        // Works on a copy of the whole member, so the environments of other servers are written
        // back with it.
        Json new_env = *env_all;
        // An environment left empty is removed together with its name instead of staying behind as
        // {}.
        if (c.env.empty()) {
          new_env.erase(name);
        } else {
          new_env[name] = Json(c.env);
        }
        setMember(doc.top, "mcpEnv", new_env);
        changed = true;
      }
      // The first match decides, whether or not it held anything to clear; later elements with the
      // same name are not tried.
      break;
    }
  }
  if (!changed) return std::optional<ConfigSourceEdit>();
  // The caller's plugin is cleared from its own values, not from those read from the file, and
  // everything besides headers, environment and URL is copied unchanged.
  mcpdiag::ClearedAuth c = mcpdiag::ClearAuthConfig(plugin.headers, plugin.env, plugin.url);
  cleared = plugin;
  cleared.headers = std::move(c.headers);
  cleared.env = std::move(c.env);
  cleared.url = std::move(c.url);
  return recordLegacyEdit(ctx, path, doc, renderLegacyJSON(doc.top));
}

}  // namespace kestovan::config
