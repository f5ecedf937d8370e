// Start-up work on the user's configuration, run before a front end loads it. Each step holds the
// edit lock of the user configuration file while it looks at and changes it, so two programs
// starting at once do the work once. Callers report a failure as a warning and start normally.
//
//  - ApplyUserConfigUpgradesOnStartup brings a user file written by an older release to the
//    current config_version; a current file is never written.
//  - MigrateLegacyIfNeededForRoot imports credentials of older stores (every call), and, while no
//    user configuration file exists, writes one from the first older configuration it finds (a
//    TOML file of an older layout, with its support folders, else the legacy "config.json").
//  - MigrateMCPToUserConfigOnUpgrade moves the MCP servers declared in older user-level files into
//    the user file once, and leaves the marker "mcp-global-migration-v1" in the state root. Project
//    declarations ("kestovan.toml", ".mcp.json") stay where they are: they load per workspace,
//    behind its launch grants, and are never copied into the user file.
//
// With KESTOVAN_HOME set, the program's files are isolated: the legacy migration does nothing.
// Older files are only read, never changed or removed.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// The start-up upgrade.

// Upgrades the file at path (trimmed; blank: nothing) when its own config_version (absent: 0) is
// below CurrentConfigVersion: official prices reset below 3, on Windows a sandbox.bash of
// "enforce" turned "off" below 4, the retired automatic planning switched off below 5; then the
// version set and the file saved. Returns whether the file was written. Errors: the lock's, the
// examination's, "config <path>: <cause>" for a file that does not decode, and the save's (a file
// that decodes but does not load for editing is refused by the save).
base::Result<bool> ApplyUserConfigUpgradesOnStartup(const base::Context& ctx,
                                                    std::string_view path);
// The same for the operating system named goos ("windows", "linux", ...).
base::Result<bool> applyUserConfigUpgrades(const base::Context& ctx, std::string_view path,
                                           std::string_view goos);

// ---------------------------------------------------------------------------------------------
// The legacy migration.

struct LegacyMigrationResult {
  std::string from;         // the legacy file migrated
  std::string to;           // the user configuration file written
  bool key_to_env = false;  // an API key went to the credentials store
  int plugins = 0;          // MCP servers in the written file
  StringList warnings;      // notes for the user, in order

  // "migrated your previous configuration: FROM → TO (N MCP server(s)); API key saved to
  // kestovan's credentials store. The old files were left untouched." and a "  note: " line per
  // warning.
  std::string Notice() const;
};

// A migration's outcome: what it migrated (none: nothing) and its error; both may be present.
struct LegacyMigrationOutcome {
  std::optional<LegacyMigrationResult> result;
  base::Error error;
};

LegacyMigrationOutcome MigrateLegacyIfNeededForRoot(const base::Context& ctx,
                                                    std::string_view workspace_root);
// For the working folder ".".
LegacyMigrationOutcome MigrateLegacyIfNeeded(const base::Context& ctx);

struct MCPGlobalMigrationResult {
  std::string to;   // the user configuration file
  int added = 0;    // declarations added to it
  int sources = 0;  // sources that held at least one declaration
};

struct MCPGlobalMigrationOutcome {
  std::optional<MCPGlobalMigrationResult> result;
  base::Error error;
};

// The workspace roots are accepted for the callers' sake; their project files are not read.
MCPGlobalMigrationOutcome MigrateMCPToUserConfigOnUpgrade(const base::Context& ctx,
                                                          const StringList& workspace_roots);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the package and its tests.

// The legacy JSON configuration ("config.json" in ".kestovan" of the user's home).
struct LegacyMCPServer {
  std::string command;
  StringList args;
  StringMap env;
  std::string transport;
  std::string type;
  std::string url;
  StringMap headers;
  bool disabled = false;
};
struct LegacyQQConfig {
  std::string app_id;
  std::string app_secret;
  bool sandbox = false;
  bool enabled = false;
  std::string owner_open_id;
  StringList allowlist;
};
struct LegacyConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string lang;
  StringList mcp;
  std::map<std::string, LegacyMCPServer> mcp_servers;
  std::map<std::string, StringMap> mcp_env;
  StringList mcp_disabled;
  LegacyQQConfig qq;
};

// Decodes the JSON text (a leading UTF-8 byte-order mark dropped; unknown keys ignored; keys
// matched exactly). Errors name the offending member.
base::Result<LegacyConfig> decodeLegacyConfig(std::string_view text);
// The MCP declarations of a legacy file: the "mcp" strings ("mcp-N" for unnamed ones), then the
// servers by name; a later one of the same name replaces an earlier one in its place; disabled
// ones get auto_start = false.
std::vector<PluginEntry> legacyPlugins(const LegacyConfig& legacy);
// "sse" stays, "http" and "streamable-http" give "http", anything else "" (trimmed, any case).
std::string normalizeTransport(std::string_view transport);
bool legacyQQConfigured(const LegacyQQConfig& qq);
void migrateLegacyQQConfig(Config& cfg, const LegacyQQConfig& qq);
// Every non-empty trimmed element of both lists once, first occurrence kept.
StringList mergeUniqueTrimmed(const StringList& first, const StringList& second);
// The base URL given to the built-in official providers (api_key_env "ORCALUME_API_KEY").
void migrateLegacyBaseURL(Config& cfg, std::string_view base_url);
// Lines "KEY=VALUE" in ascending byte order of the keys.
StringList credentialLines(const StringMap& values);

// The older TOML configurations, in the order they are tried (cleaned, repeats dropped).
StringList legacyTOMLPaths(std::string_view user_config_path, std::string_view user_home);
// Migrates the first existing candidate other than the user file itself. No candidate: no result.
LegacyMigrationOutcome migrateLegacyTOMLIfNeeded(const base::Context& ctx,
                                                 std::string_view user_config_path,
                                                 std::string_view user_home);
// Copies "sessions", "projects", "skills", "archive" and "hooks.json" of from_dir into to_dir;
// one message per item found ("successfully migrated directory sessions", "failed to ...").
StringList migrateSupportData(std::string_view from_dir, std::string_view to_dir);
// A file copied with the source's permission bits (0600 when none), flushed; the target's folder
// made 0755 when the source grants group or other bits, else 0700.
base::Error copyFile(const std::string& source, const std::string& target);
// A folder copied recursively with its permission bits (0700 when none), entries by name.
base::Error copyDir(const std::string& source, const std::string& target);

// Stores the credential lines; when the store fails and no credentials path is known while the
// user's home folder is, writes them to ".env" in that home folder (0600) instead.
base::Error writeCredentialsEnv(const base::Context& ctx, std::string_view user_home,
                                const StringList& lines);

// The older user-level TOML files whose MCP servers the move takes (the user file excluded).
StringList mcpMigrationLegacyTOMLPaths(std::string_view user_config_path);
// The normalised servers of one TOML file decoded on its own; nothing when it is missing or does
// not decode.
std::vector<PluginEntry> loadPluginEntriesFromTOML(std::string_view path);
// legacyPlugins of the legacy JSON file; nothing when it is missing, unreadable or invalid.
std::vector<PluginEntry> loadLegacyConfigPlugins(std::string_view path);
// The move itself, under the caller's lock; no result when no source declares anything.
MCPGlobalMigrationOutcome migrateMCPToUserConfig(const base::Context& ctx);

}  // namespace kestovan::config
