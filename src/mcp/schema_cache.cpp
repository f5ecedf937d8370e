/*
 * Keeps the tools and capabilities of an MCP server in one JSON file per server name, marked with
 * a key hashed from the server's spec. Saving stamps version and time on a copy, encodes it and
 * writes it. Loading decodes the file, rejects another version, drops tools whose schema does not
 * validate and compares the stored key with the wanted one. Failures while loading come out as a
 * miss, not as an error. A lookup by spec also tries the key of the older URL normalization and,
 * on a hit, saves the file again under the current key.
 */
#include "mcp/schema_cache.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "mcp/identity_url.h"
#include "mcp/server_spec.h"
#include "paths/locations.h"
#include "provider/schema.h"

namespace kestovan::mcp {

namespace schema_cache_detail {

namespace jd = base::jsondecode;
using base::Json;

// Windows reserves these names even when an extension follows, so "con.json" would not be an
// ordinary file there. They are in lower case because slug compares after lowering the name.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool reservedDeviceName(std::string_view s) {
  return std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), s) !=
         kReservedDeviceNames.end();
}

// Label, byte 0, value, byte 1.
void writeField(std::string& h, std::string_view label, std::string_view value) {
  // The two separators keep neighbouring parts from running together: label "a" with value "bc"
  // and label "ab" with value "c" give different bytes.
  h += label;
  h += '\0';
  h += value;
  h += '\1';
}

// The names of a map in ascending byte order as "<label>.<name>" fields with the value
// "present"; one field "<label>" with an empty value when the map is empty. Values never enter.
template <typename Map>
void writeKeys(std::string& h, std::string_view label, const Map& m) {
  if (m.empty()) {
    writeField(h, label, "");
    return;
  }
  // The views point into the keys of the map, which stays unchanged for the whole call, so no name
  // is copied here.
  std::vector<std::string_view> names;
  names.reserve(m.size());
  for (const auto& entry : m) names.emplace_back(entry.first);
  // Sorting makes the hash independent of the order in which the map yields its entries.
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    std::string l(label);
    l += '.';
    l += name;
    // With variables A and B the label "env" gives the fields "env.A" and "env.B". Changing the
    // value of A leaves the key as it is; adding a variable C changes it.
    writeField(h, l, "present");
  }
}

// The JSON value of schema text, kept with its literal numbers; null for empty text.
base::Result<Json> embedded(std::string_view text) { return base::ParseJsonKeepNumbers(text); }

// Schemas are embedded as JSON values, not as quoted strings, so schema text that does not parse
// makes the conversion of the tool fail.
base::Result<Json> toolToJson(const CachedTool& t) {
  Json o = Json::object();
  o["name"] = t.Name;
  o["description"] = t.Description;
  auto schema = embedded(t.Schema);
  if (!schema) return tl::unexpected(schema.error());
  o["schema"] = std::move(*schema);
  // An empty output schema leaves its member out and is read back as empty. The input schema is
  // always written, and an empty one becomes null.
  if (!t.OutputSchema.empty()) {
    auto out = embedded(t.OutputSchema);
    if (!out) return tl::unexpected(out.error());
    o["output_schema"] = std::move(*out);
  }
  o["read_only"] = t.ReadOnly;
  // Written just when set, unlike read_only, which is in the file either way.
  if (t.Destructive) o["destructive"] = true;
  return o;
}

// The compact text of a raw member; null keeps "null" (as a raw message would).
std::string rawText(const Json& v) { return base::CompactJson(v); }

base::Error decodeTool(const Json& v, CachedTool& t) {
  // A null entry leaves the tool as it was constructed; whether it survives a load is up to
  // filterValidCachedTools.
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "CachedSchema.tools", "[]mcp.CachedTool");
  if (auto err = jd::DecodeString(jd::Field(v, "name"), t.Name, "CachedSchema.tools.name")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "description"), t.Description,
                                  "CachedSchema.tools.description")) {
    return err;
  }
  // The test is for presence, not for null: an absent member leaves the text empty, while a null
  // one gives the text "null".
  if (const Json* s = jd::Field(v, "schema")) t.Schema = rawText(*s);
  if (const Json* s = jd::Field(v, "output_schema")) t.OutputSchema = rawText(*s);
  if (auto err =
          jd::DecodeBool(jd::Field(v, "read_only"), t.ReadOnly, "CachedSchema.tools.read_only")) {
    return err;
  }
  return jd::DecodeBool(jd::Field(v, "destructive"), t.Destructive,
                        "CachedSchema.tools.destructive");
}

}  // namespace schema_cache_detail

// Turns a server name into a file name: ASCII letters are lowered, each run of other characters
// becomes one dash and dashes at the ends are cut. If the outcome differs from the name, a digest
// of the original name is added, so "Docs" and "docs!" both reduce to "docs" yet get different
// files.
std::string slug(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool pending_dash = false;
  for (char ch : name) {
    char c = ch;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The test works on single bytes, so a character of several UTF-8 bytes is one disallowed run
    // and gives one dash.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) {
      pending_dash = true;
      continue;
    }
    // The dash waits until an allowed character follows, which folds a run into one: "a  b"
    // becomes "a-b". Dashes in the name itself are copied as they are, so "a--b" stays unchanged.
    if (pending_dash) out += '-';
    pending_dash = false;
    out += c;
  }
  if (pending_dash) out += '-';
  const size_t first = out.find_first_not_of('-');
  // Nothing but dashes, or nothing at all, remains. The result is emptied here and replaced below.
  if (first == std::string::npos) {
    out.clear();
  } else {
    out.erase(0, first);
    out.erase(out.find_last_not_of('-') + 1);
  }
  // A name such as "***" ends up here. It differs from "_", so it still gets a digest and does not
  // share a file with a server really named "_".
  if (out.empty()) out = "_";
  // The bare form is kept just for names that needed no change and are not reserved: "docs" stays
  // "docs", while "con" goes on to receive a digest.
  if (out == name && !schema_cache_detail::reservedDeviceName(out)) return out;
  out += '-';
  out += base::Sha256Hex(name, 6);
  return out;
}

std::string cachePath(std::string_view name) {
  const std::string root = paths::CacheDir();
  // An empty path means there is no cache directory. Loading takes it as a miss and saving as
  // nothing to do.
  if (root.empty()) return "";
  // The name passes through slug, so slashes and dots in it cannot lead out of the directory:
  // "../x" becomes "x" followed by a dash and a digest.
  return root + "/mcp/" + slug(name) + ".json";
}

// The URL is passed in apart from the spec so that one spec can be hashed under the current and
// the older normalization. Labels, order and separators are all part of the key; changing one of
// them makes existing files miss.
std::string schemaCacheKeyForURL(std::string_view normalized_url, const Spec& spec) {
  std::string h;
  schema_cache_detail::writeField(h, "name", spec.Name);
  schema_cache_detail::writeField(h, "type", spec.Type);
  schema_cache_detail::writeField(h, "command", spec.Command);
  schema_cache_detail::writeField(h, "url", normalized_url);
  schema_cache_detail::writeField(h, "dir", spec.Dir);
  // Arguments go in one by one in their given order, so the same arguments in another order give
  // another key.
  for (const std::string& arg : spec.Args) schema_cache_detail::writeField(h, "arg", arg);
  schema_cache_detail::writeKeys(h, "env", spec.Env);
  schema_cache_detail::writeKeys(h, "headers", spec.Headers);
  return base::Sha256Hex(h);
}

std::string SchemaCacheKey(const Spec& spec) {
  return schemaCacheKeyForURL(normalizeIdentityURL(spec.URL), spec);
}

std::optional<std::string> legacySchemaCacheKey(const Spec& spec) {
  // Without a URL the two normalizations have nothing to differ on, so there is no second key to
  // try.
  if (base::TrimSpace(spec.URL).empty()) return std::nullopt;
  const std::string legacy = legacyNormalizeIdentityURL(spec.URL);
  // Equal URLs would lead to the same key, and a second lookup could not find more than the first.
  if (legacy == normalizeIdentityURL(spec.URL)) return std::nullopt;
  return schemaCacheKeyForURL(legacy, spec);
}

base::Result<std::string> normalizeAndValidateToolSchema(std::string_view schema) {
  std::string canonical = provider::CanonicalizeSchema(schema);
  // The canonical text is what gets validated, and the same text is returned, so callers keep
  // exactly what was checked.
  if (base::Error err = provider::ValidateToolSchema(canonical)) return tl::unexpected(err);
  return canonical;
}

std::vector<CachedTool> filterValidCachedTools(std::vector<CachedTool> tools) {
  std::vector<CachedTool> out;
  out.reserve(tools.size());
  for (CachedTool& t : tools) {
    auto canonical = normalizeAndValidateToolSchema(t.Schema);
    // A tool with an invalid schema is left out without a message and the others are kept in
    // order, so one bad entry does not cost the whole cache.
    if (!canonical) continue;
    // The stored text is replaced by its canonical form, so loaded tools may differ in spelling
    // from the file.
    t.Schema = std::move(*canonical);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<CachedTool> cacheableToolsOf(const std::vector<ListedTool>& tools) {
  std::vector<CachedTool> out;
  out.reserve(tools.size());
  for (const ListedTool& t : tools) {
    // The values are matched to the members of CachedTool by position. ReadOnly and Destructive
    // are both flags, so swapping them would still compile and would mix up their meaning.
    out.push_back(
        CachedTool{t.Name, t.Description, t.Schema, t.OutputSchema, t.ReadOnly, t.Destructive});
  }
  return out;
}

base::Result<std::string> encodeCachedSchema(const CachedSchema& schema) {
  base::Json top = base::Json::object();
  top["version"] = schema.Version;
  top["spec_hash"] = schema.CacheKey;
  base::Json caps = base::Json::object();
  for (const auto& [name, on] : schema.Capabilities) caps[name] = on;  // std::map: ascending
  top["capabilities"] = std::move(caps);
  base::Json tools = base::Json::array();
  for (const CachedTool& t : schema.Tools) {
    auto v = schema_cache_detail::toolToJson(t);
    // A tool that cannot be converted fails the whole encoding, so no file with a shortened tool
    // list is written.
    if (!v) return tl::unexpected(v.error());
    tools.push_back(std::move(*v));
  }
  top["tools"] = std::move(tools);
  top["last_validated"] = base::FormatRfc3339(schema.LastValidated);
  return base::IndentJson(top);
}

base::Result<CachedSchema> decodeCachedSchema(std::string_view text) {
  // Numbers keep their literal spelling, so the schema texts taken from this value are not altered
  // by a trip through a floating-point type.
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const base::Json& v = *parsed;
  CachedSchema out;
  // A file holding just null decodes to a default record. The version is not judged in this
  // function; LoadCachedSchemaAny does that.
  if (v.is_null()) return out;
  if (!v.is_object()) return tl::unexpected(base::jsondecode::TypeError(v, "", "mcp.CachedSchema"));
  if (auto err = base::jsondecode::DecodeInt(base::jsondecode::Field(v, "version"), out.Version,
                                             "CachedSchema.version")) {
    return tl::unexpected(err);
  }
  if (auto err = base::jsondecode::DecodeString(base::jsondecode::Field(v, "spec_hash"),
                                                out.CacheKey, "CachedSchema.spec_hash")) {
    return tl::unexpected(err);
  }
  // An absent or null member leaves the map empty; another non-object value fails the decoding.
  if (const base::Json* caps = base::jsondecode::Field(v, "capabilities");
      caps != nullptr && !caps->is_null()) {
    if (!caps->is_object()) {
      return tl::unexpected(
          base::jsondecode::TypeError(*caps, "CachedSchema.capabilities", "map[string]bool"));
    }
    for (const auto& [name, flag] : caps->items()) {
      bool on = false;
      if (auto err = base::jsondecode::DecodeBool(&flag, on, "CachedSchema.capabilities")) {
        return tl::unexpected(err);
      }
      out.Capabilities[name] = on;
    }
  }
  if (const base::Json* tools = base::jsondecode::Field(v, "tools");
      tools != nullptr && !tools->is_null()) {
    if (!tools->is_array()) {
      return tl::unexpected(
          base::jsondecode::TypeError(*tools, "CachedSchema.tools", "[]mcp.CachedTool"));
    }
    for (const base::Json& t : *tools) {
      CachedTool tool;
      // A tool with a member of the wrong type fails the whole file. This is stricter than an
      // invalid schema, which costs just that tool when the file is loaded.
      if (auto err = schema_cache_detail::decodeTool(t, tool)) return tl::unexpected(err);
      out.Tools.push_back(std::move(tool));
    }
  }
  if (const base::Json* ts = base::jsondecode::Field(v, "last_validated");
      ts != nullptr && !ts->is_null()) {
    if (!ts->is_string()) {
      return tl::unexpected(
          base::jsondecode::TypeError(*ts, "CachedSchema.last_validated", "time.Time"));
    }
    auto t = base::ParseRfc3339(ts->get<std::string>());
    if (!t) return tl::unexpected(t.error());
    out.LastValidated = *t;
  }
  return out;
}

// Returns the stored schema together with whether its key matches, so a caller can tell an entry
// of a changed spec from no entry. Without a cache directory, or with a file that cannot be read,
// does not decode or has another version, the result is no schema and false.
std::pair<std::optional<CachedSchema>, bool> LoadCachedSchemaAny(std::string_view name,
                                                                 std::string_view key) {
  const std::string path = cachePath(name);
  if (path.empty()) return {std::nullopt, false};
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return {std::nullopt, false};
  auto schema = decodeCachedSchema(*text);
  if (!schema || schema->Version != kSchemaCacheVersion) return {std::nullopt, false};
  schema->Tools = filterValidCachedTools(std::move(schema->Tools));
  // Compared before the return statement moves the schema, and its key with it, into the result.
  const bool matches = schema->CacheKey == key;
  return {std::move(*schema), matches};
}

std::optional<CachedSchema> LoadCachedSchema(std::string_view name, std::string_view key) {
  auto [schema, matches] = LoadCachedSchemaAny(name, key);
  if (!schema || !matches) return std::nullopt;
  return schema;
}

// Looks up the current key first and the older one after it. Both lookups read the same file,
// since the path depends on the name alone; what differs is the key expected inside.
std::optional<CachedSchema> LoadCachedSchemaForSpec(const Spec& spec) {
  const std::string key = SchemaCacheKey(spec);
  if (auto hit = LoadCachedSchema(spec.Name, key)) return hit;
  const auto legacy = legacySchemaCacheKey(spec);
  if (!legacy) return std::nullopt;
  auto hit = LoadCachedSchema(spec.Name, *legacy);
  if (!hit) return std::nullopt;
  // The new key has to be set before saving. Otherwise the file would be written with the older
  // key again and the returned record would carry it too.
  hit->CacheKey = key;
  // The file moves to the current key; a failed re-save only costs another lookup next time.
  (void)SaveCachedSchema(spec.Name, *hit);
  return hit;
}

// The schema is taken by value because version and time are stamped on it; the caller's own record
// stays as it was.
base::Error SaveCachedSchema(std::string_view name, CachedSchema schema, base::Clock& clock) {
  const std::string path = cachePath(name);
  // Without a cache directory saving counts as success, so callers need no special case for it.
  if (path.empty()) return {};
  schema.Version = kSchemaCacheVersion;
  // Just an unset time is filled in. A record moved from the older key keeps the time it was last
  // validated.
  if (schema.LastValidated == base::Time{}) schema.LastValidated = clock.Now();
  auto data = encodeCachedSchema(schema);
  if (!data) {
    base::log::Debug("plugin cache: marshal", {{"name", name}, {"err", data.error()}});
    return data.error();
  }
  // The background context keeps the write independent of a request that might be cancelled. Mode
  // 0600 lets the owner alone read and write the file.
  if (base::Error err = fileutil::AtomicWriteFile(base::Background(), path, *data, 0600)) {
    base::log::Debug("plugin cache: atomic write", {{"name", name}, {"err", err}});
    return err;
  }
  return {};
}

}  // namespace kestovan::mcp
