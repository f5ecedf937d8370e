// The tool schema cache: per MCP server, the tools it offered when it was last connected, so that
// a later session can offer placeholder tools before the server runs and safety checks can
// compare live hints with the remembered ones.
//
// One JSON file per server name, <cache root>/mcp/<slug>.json, written with two-space
// indentation and mode 0600. The file stores a key computed from the launch-relevant parts of the
// server's Spec (command, arguments, URL, folder, names of environment entries and headers); a
// read with another key is a miss. Every read failure is a quiet miss. Writers replace the whole
// file atomically and take no lock: the last rename wins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::mcp {

struct Spec;

// The format version written; files of any other version are ignored.
inline constexpr int64_t kSchemaCacheVersion = 2;

// One remembered tool.
struct CachedTool {
  std::string Name;          // the server's raw tool name
  std::string Description;   // as the server gave it
  std::string Schema;        // the normalised input schema (JSON text)
  std::string OutputSchema;  // the server's output schema (JSON text); "" when none
  bool ReadOnly = false;     // the read-only hint as declared
  bool Destructive = false;

  bool operator==(const CachedTool&) const = default;
};

// The content of one cache file.
struct CachedSchema {
  int64_t Version = 0;
  std::string CacheKey;                      // "spec_hash"
  std::map<std::string, bool> Capabilities;  // written in ascending key order
  std::vector<CachedTool> Tools;
  base::Time LastValidated{};  // the epoch counts as unset: SaveCachedSchema stamps it

  bool operator==(const CachedSchema&) const = default;
};

// One usable tool of a live server as its adapter holds it: the plain record the listing code
// hands over to be cached.
struct ListedTool {
  std::string Name;  // raw name
  std::string Description;
  std::string Schema;        // canonical input schema (normalizeAndValidateToolSchema's bytes)
  std::string OutputSchema;  // as listed; "" when none
  bool ReadOnly = false;     // declared hint, not the effective one
  bool Destructive = false;
};

// The key of a server's settings: 64 lower-case hex digits of the SHA-256 of its launch-relevant
// fields.
std::string SchemaCacheKey(const Spec& spec);

// The schema stored for name when its key equals key; std::nullopt otherwise.
std::optional<CachedSchema> LoadCachedSchema(std::string_view name, std::string_view key);
// The schema stored for name whatever its key, and whether the key matches.
std::pair<std::optional<CachedSchema>, bool> LoadCachedSchemaAny(std::string_view name,
                                                                 std::string_view key);
// The schema stored for spec under its current key, else under the key of the previous URL
// normalisation (then re-saved under the current key).
std::optional<CachedSchema> LoadCachedSchemaForSpec(const Spec& spec);

// Writes the file of name: version 2, LastValidated set to now when unset. Without a cache root
// nothing is written and no error returned. Failures are logged at debug level and returned;
// callers treat them as non-fatal. The clock stamps an unset time (tests pass a fake one).
base::Error SaveCachedSchema(std::string_view name, CachedSchema schema,
                             base::Clock& clock = base::RealClock());

// The cached form of a live tool list, in its order.
std::vector<CachedTool> cacheableToolsOf(const std::vector<ListedTool>& tools);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests and the neighbouring MCP code.

// The key with the URL already normalised.
std::string schemaCacheKeyForURL(std::string_view normalized_url, const Spec& spec);
// The key under the previous URL normalisation, when the server's URL is not blank and the two
// normalisations differ.
std::optional<std::string> legacySchemaCacheKey(const Spec& spec);

// The canonical schema bytes when they pass validation, else the validation error.
base::Result<std::string> normalizeAndValidateToolSchema(std::string_view schema);
// The tools whose schema passes, in order, with canonical schemas.
std::vector<CachedTool> filterValidCachedTools(std::vector<CachedTool> tools);

// <cache root>/mcp/<slug>.json; "" without a cache root.
std::string cachePath(std::string_view name);
// The file name of a server without ".json": the lower-cased name with runs of other characters
// than a-z, 0-9, "_" and "-" turned into "-" and "-" trimmed ("_" when nothing is left), followed
// by "-" and 12 hex digits of the SHA-256 of the name unless that equals the name exactly and is
// not a reserved device name.
std::string slug(std::string_view name);

// The file's bytes (two-space indentation, members in the documented order) and its reading.
base::Result<std::string> encodeCachedSchema(const CachedSchema& schema);
base::Result<CachedSchema> decodeCachedSchema(std::string_view text);

}  // namespace kestovan::mcp
