// MCP server declarations from the two JSON sources besides the TOML files:
//  - the project ".mcp.json" in a workspace root ({"mcpServers": {name: server}}), read at every
//    load and edited in place (add or replace, remove, clear credentials) so that everything else
//    in the file (unknown members, other servers, literal numbers) survives;
//  - the legacy JSON configuration ("config.json" in ".kestovan" of the user's home), read only.
// Also the rule that splits a whole command line written into "command" into program and
// arguments, applied to declarations from every source.
//
// Paths are resolved like project configuration files (editlock.h): a held edit lock pins them,
// and a file must not resolve outside its own folder; it is then read without following a final
// link (load_workspace.h). Edits are read-modify-write cycles of one file: callers hold the
// configuration edit lock of the path around them. Every write replaces the file atomically
// (flushed before the rename), so loads need no lock.
//
// Member names of the top-level and server objects are matched without regard to letter case,
// "mcpServers" included, by the one rule of mcpjson::FieldKey: the loader reads and the edits
// change the same member, and a key an edit sets replaces every variant of it. Server names and
// the names inside maps are exact.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/mcp/json.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Reading.

// The declarations of the file's "mcpServers", in byte order of their names, with the source
// "project_mcp_json", each through NormalizePluginCommandLine. A missing file declares nothing.
// Errors: "mcp config <path>: <cause>" (resolution, read, JSON syntax or a value of the wrong
// type).
base::Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path);

// The declaration named exactly `name`, std::nullopt when the file does not declare it.
base::Result<std::optional<PluginEntry>> LoadMCPJSONPlugin(std::string_view path,
                                                           std::string_view name);

// Merges JSON-sourced declarations into cfg.plugins: a new name is appended; a project file's
// declaration replaces (in place) one of the same name unless that one comes from a project file
// itself ("project_config" or "project_mcp_json"); any other incoming declaration (legacy) only
// adds names.
void mergeMCPJSON(Config& cfg, const std::vector<PluginEntry>& incoming);

// The legacy declarations ("mcpServers", then the "mcp" strings, minus "mcpDisabled"), with the
// source "legacy_user_config". Never fails: an empty path, a missing or unreadable file and
// invalid JSON give nothing.
std::vector<PluginEntry> loadLegacyMCP(std::string_view path);

// One legacy server string: an optional "name=" and a URL ("streamable+http(s)://" gives type
// "http", "http(s)://" type "sse") or a static command line. std::nullopt when unusable.
std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view spec);

// ---------------------------------------------------------------------------------------------
// Writing. Each returns the error of its first failing step; a failure leaves the file as it was.

// Adds (true) or replaces (false) the server. The declaration is normalised and checked with
// validatePlugin before the file is read.
base::Result<bool> UpsertMCPJSONPlugin(const base::Context& ctx, std::string_view path,
                                       const PluginEntry& plugin);

// Removes the server; false (and nothing written) when the file does not declare it.
base::Result<bool> RemoveMCPJSONPlugin(const base::Context& ctx, std::string_view path,
                                       std::string_view name);

struct ClearedMCPJSONPlugin {
  bool cleared = false;  // something was removed (and the file written)
  PluginEntry plugin;    // the resulting declaration, normalised, without source
};
// Removes the credential entries (mcpdiag::ClearAuthConfig) of a server's headers, environment
// and URL. Fails with "clear plugin authentication: no plugin %q" for an absent name.
base::Result<ClearedMCPJSONPlugin> clearMCPJSONAuthentication(const base::Context& ctx,
                                                              std::string_view path,
                                                              std::string_view name);

// ---------------------------------------------------------------------------------------------
// Command lines.

struct NormalizedPlugin {
  PluginEntry plugin;
  bool split = false;
};
// Trims the command; a stdio declaration without arguments whose command holds white space is
// split into program and arguments when the line is one static shell command whose first word is
// a known runner, a bare name or quoted. Unquoted Windows paths with blanks stay whole.
NormalizedPlugin NormalizePluginCommandLine(PluginEntry plugin);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the package and its tests.

// One server object of ".mcp.json".
struct MCPServerSpec {
  std::string type;
  std::string command;
  StringList args;
  StringMap env;
  std::string url;
  StringMap headers;
  int64_t startup_timeout_seconds = 0;
  int64_t call_timeout_seconds = 0;
  std::map<std::string, int64_t> tool_timeout_seconds;
  std::optional<bool> auto_start;
};

// The declarations of ".mcp.json" text, as loadMCPJSON gives them (path names the file in errors).
base::Result<std::vector<PluginEntry>> decodeMCPJSON(std::string_view path, std::string_view text);
base::Result<MCPServerSpec> decodeMCPServerSpec(const base::Json& v, std::string_view path);
PluginEntry pluginEntryFromMCPSpec(const std::string& name, const MCPServerSpec& spec);
std::vector<PluginEntry> specsToEntries(const std::map<std::string, MCPServerSpec>& servers,
                                        const std::vector<std::string>& skip);

// The file as an edit sees it. servers is the member of top that the loader reads (matched like
// every record field, mcpjson::FieldKey), under the key servers_key; "mcpServers" when the file
// has none.
struct MCPJSONRaw {
  mcpjson::RawObject top;
  mcpjson::RawObject servers;
  std::string servers_key;
};
base::Result<MCPJSONRaw> readMCPJSONRaw(std::string_view path);
base::Error applyPluginEntryToMCPJSONServer(mcpjson::RawObject& server, const PluginEntry& plugin);
base::Error removeMCPJSONApprovalModes(mcpjson::RawObject& server);
// Stores servers as the member servers_key of top, then writeMCPJSON.
base::Error writeMCPJSONServers(const base::Context& ctx, std::string_view path, MCPJSONRaw raw);
// Refuses content the loader would reject (its error, "mcp config %s: ..."), so that an edit never
// leaves a file whose servers are all ignored. Writes the object (sorted keys, two-space indent,
// final line feed) through a new
// ".mcp.<random>.json.tmp" (mode 0600, flushed) in the access path's folder, then puts it in
// place. Errors: "mcp config %s: create dir: %w", "... create temp: %w", "... write: %w",
// "... close temp: %w", the replacement's own error unchanged; the temporary file is removed.
base::Error writeMCPJSON(const base::Context& ctx, std::string_view path,
                         const mcpjson::RawObject& top);

void setMCPJSONString(mcpjson::RawObject& obj, const std::string& key, std::string_view value);
void setMCPJSONStringArray(mcpjson::RawObject& obj, const std::string& key,
                           const StringList& value);
void setMCPJSONStringMap(mcpjson::RawObject& obj, const std::string& key, const StringMap& value);
void setMCPJSONInt(mcpjson::RawObject& obj, const std::string& key, int64_t value);
void setMCPJSONIntMap(mcpjson::RawObject& obj, const std::string& key,
                      const std::map<std::string, int64_t>& value);
void setMCPJSONBool(mcpjson::RawObject& obj, const std::string& key, std::optional<bool> value);

// "stdio" for "" and "stdio", "http" for "http" and "streamable-http", else trimmed and
// lower-cased.
std::string pluginEntryTransport(const PluginEntry& plugin);
std::vector<std::string> splitPluginCommandLine(std::string_view line);
bool preservesUnquotedWindowsPath(std::string_view line);
bool shouldSplitPluginCommand(std::string_view line, std::string_view first_word);
bool knownMCPCommandRunner(std::string_view word);
std::string commandBase(std::string_view word);

}  // namespace kestovan::config
