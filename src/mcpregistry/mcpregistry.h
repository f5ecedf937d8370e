// The client of the public MCP registry: searches it, flattens each listed server into an Entry
// that says whether and how the server can be added without manual setup, keeps a cache of recent
// answers for when the registry cannot be reached, and turns a chosen entry into an MCP server
// declaration.
//
//   auto client = mcpregistry::New(paths::CacheDir() + "/" + mcpregistry::kCacheFileName);
//   auto found = client.Search(ctx, "github", 20);
//   if (!found) return found.error();
//   if (found->FromCache) log::Warn("mcp registry: cached answer", {{"warning", found->Warning}});
//
// A Client holds nothing between calls but its settings; the cache file is the only state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "netclient/http.h"

namespace kestovan::mcpregistry {

// The public MCP registry.
inline constexpr std::string_view kPublicBaseURL = "https://registry.modelcontextprotocol.io";
// Replaces kPublicBaseURL as the default (mirrors, tests).
inline constexpr std::string_view kBaseURLEnv = "KESTOVAN_MCP_REGISTRY_URL";
// The cache file's name in the program's cache folder.
inline constexpr std::string_view kCacheFileName = "mcp-registry-v0.1.json";
// The limit of the default HTTP client, for the whole exchange.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(15);
// At most this much of an answer, and of the body of a refusal, is read.
inline constexpr size_t kMaxResponseBytes = size_t{8} << 20;
inline constexpr size_t kMaxErrorBodyBytes = 4096;
// A cached answer is used as a fallback for this long after it was stored.
inline constexpr base::Duration kCacheFreshness = std::chrono::hours(24 * 30);

// One registry server as this program sees it.
struct Entry {
  std::string Name;           // the registry's name, as received
  std::string SuggestedName;  // the default local server name
  std::string Title;
  std::string Description;
  std::string Version;
  std::string RepositoryURL;
  bool Installable = false;       // can be added without manual setup
  std::string UnavailableReason;  // why not, when not installable
  std::string Transport;          // "stdio", "http" or "sse" when installable
  std::string Command;            // "npx" or "uvx" for stdio
  std::vector<std::string> Args;  // the launcher's arguments for stdio
  std::string URL;                // endpoint for "http" and "sse"

  // The declaration of this server under localName (blank: the suggested name). Fails for an
  // entry that needs manual setup or has a transport other than "stdio", "http" and "sse".
  base::Result<config::PluginEntry> PluginEntry(std::string_view localName) const;

  bool operator==(const Entry&) const = default;
};

// The JSON form of an entry (printed by `mcp browse` and stored in the cache): keys in the order
// of the fields, empty texts and lists left out, "installable" always written; with
// alwaysListArgs "args" is written as [] when there are none (the desktop's marketplace view).
base::Json EntryToJson(const Entry& e, bool alwaysListArgs = false);
// Reads that form: keys matched without regard to letter case, unknown keys ignored, a value of
// the wrong type an error.
base::Result<Entry> EntryFromJson(const base::Json& v);

// What a search found.
struct SearchResult {
  std::vector<Entry> Entries;
  // The entries come from the cache because the registry failed; Warning then says how.
  bool FromCache = false;
  std::string Warning;
};

struct Resolved {
  Entry Match;
  // The answer the match was found in (never from the cache).
  SearchResult Found;
};

struct Client {
  // The registry's base URL; blank: DefaultBaseURL().
  std::string BaseURL;
  // The HTTP client; none: one that follows only the proxy environment variables, with a limit of
  // kDefaultTimeout.
  std::optional<netclient::HTTPClient> HTTP;
  // The cache file; blank: no cache.
  std::string CachePath;
  // The clock; null: the real clock.
  base::Clock* Now = nullptr;

  // Asks the registry for up to limit servers matching query (trimmed; a limit of 0 or less is
  // 20, one above 100 is 100) and caches the answer. When the registry fails, a cached answer at
  // most 30 days old is returned instead (FromCache, the failure as Warning).
  base::Result<SearchResult> Search(const base::Context& ctx, std::string_view query,
                                    int limit) const;

  // The server named name (trimmed; the first entry of the answer whose name equals it, letter
  // case aside). Never falls back to the cache.
  base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view name) const;
};

// A client with the default base URL, the default HTTP client, the given cache path and the real
// clock.
Client New(std::string cachePath);

// kCacheFileName in the user cache folder (paths::userCacheDir); "" when that folder is unknown.
std::string DefaultCachePath();

// kBaseURLEnv when set to something non-blank (read now), else kPublicBaseURL.
std::string DefaultBaseURL();

// The default local server name of a registry name: its last "/" part, lower-cased, with every run
// of characters other than [a-z0-9._-] made one "-", "-._" trimmed from both ends, at most 64
// characters; "mcp-server" when nothing is left.
std::string SuggestedName(std::string_view registryName);

// The entries of a registry answer (a JSON object with "servers", each holding "server"), in the
// registry's order; servers with a blank name are left out. Only the first JSON value of body is
// read. Fails on invalid JSON and on values of the wrong type.
base::Result<std::vector<Entry>> decodeAnswer(std::string_view body);

}  // namespace kestovan::mcpregistry
