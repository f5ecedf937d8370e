// Changing one MCP server declaration in the file that declares it.
//
// A server reaches the effective configuration from one of five sources (the user
// "config.toml" or another user configuration candidate, the project "kestovan.toml", the
// project ".mcp.json", the legacy JSON configuration, an installed plugin package); each
// declaration carries its source. These operations add or replace a declaration, install a
// user-level server and switch it on, remove a server, and clear its stored credentials, each in
// the file its source names. Servers of installed plugin packages are never edited: "MCP server
// %q is managed by an installed plugin package".
//
// Locking: operations that decide from the effective configuration (install, remove, clear
// credentials) take the edit locks of all MCP configuration files of the root at once, before the
// load, and hold them until the last write; the activation store's own lock is taken inside them.
// The single-file upsert locks only the file it writes. Every lock is given back on every way out.
//
// R, the workspace root: when empty or ".", the project files are the relative names
// "kestovan.toml" and ".mcp.json"; otherwise R is cleaned and the names are joined to it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// The declarations of a configuration in memory (the caller saves).

// Normalises the command line (NormalizePluginCommandLine), checks the result (validatePlugin;
// nothing changes on failure), then replaces the first declaration of the same name in place or
// appends it.
base::Error UpsertPlugin(Config& cfg, const PluginEntry& plugin);
// Removes the first declaration named exactly `name`, keeping the order of the others.
bool RemovePlugin(Config& cfg, std::string_view name);

struct ClearedPlugin {
  bool changed = false;  // a credential entry was removed
  PluginEntry plugin;    // the declaration after clearing
};
// Removes the credential entries of the first declaration with that name (mcpdiag's
// ClearAuthConfig over its headers, environment and URL; a map left empty becomes absent).
// "clear plugin authentication: no plugin %q" when there is none.
base::Result<ClearedPlugin> ClearPluginAuthentication(Config& cfg, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Per source, for a workspace root.

// The file that declares the server (empty for a plugin package's server).
std::string MCPConfigPathForEntry(std::string_view root, const PluginEntry& plugin);

// MCPConfigPathForEntry for several servers of one root: each candidate file is read once, on
// its first question, and its declared names kept.
class MCPConfigPathFinder {
 public:
  explicit MCPConfigPathFinder(std::string root) : root_(std::move(root)) {}
  std::string PathFor(const PluginEntry& plugin);

 private:
  // Whether the file (loaded for editing, with its environment when loadEnv) declares name.
  bool declares(const std::string& path, bool loadEnv, std::string_view name);

  std::string root_;
  std::map<std::pair<std::string, bool>, std::vector<std::string>> names_;
};

struct WrittenPath {
  std::string path;
  base::Error error;
};
// Adds or replaces the declaration in the file of its source: ".mcp.json" or "kestovan.toml" of
// R for project sources, the user configuration path for every other (re-declared with the
// source "user_config"). Only that file is locked.
WrittenPath UpsertPluginInSourceForRoot(const base::Context& ctx, std::string_view root,
                                        const PluginEntry& plugin);

// Declares the server in the user configuration file and switches it on (enable) or clears its
// activation override in the default activation store (the declaration's own start setting
// applies). A name that a project source declares is refused. When the activation fails, the file
// change is undone (the previous declaration back in place, or the new one removed).
WrittenPath InstallUserPluginForRoot(const base::Context& ctx, std::string_view root, bool enable,
                                     PluginEntry plugin);

struct RemovedPlugin {
  bool removed = false;
  std::string path;    // the file edited
  PluginEntry plugin;  // the effective declaration that was found
  base::Error error;
};
// Removes the effective declaration of the trimmed name from the file that provides it. A legacy
// JSON server string without a name of its own is dropped from "mcp"; a named one, and a legacy
// "mcpServers" entry, is listed in "mcpDisabled". No declaration: not removed, no error.
RemovedPlugin RemovePluginFromEffectiveSourceForRoot(const base::Context& ctx,
                                                     std::string_view root, std::string_view name);

struct ClearedPluginInSource {
  bool changed = false;
  std::string path;
  PluginEntry plugin;  // the declaration after clearing
  base::Error error;
};
// Clears the stored credentials of the effective declaration of the trimmed name in its file.
// Nothing is written when there is nothing to clear.
ClearedPluginInSource ClearPluginAuthenticationInSourceForRoot(const base::Context& ctx,
                                                               std::string_view root,
                                                               std::string_view name);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the package and its tests.

// R's "kestovan.toml" and ".mcp.json".
std::string pluginTOMLSourcePathForRoot(std::string_view root);
std::string pluginMCPJSONSourcePathForRoot(std::string_view root);
// The user configuration candidates, R's "kestovan.toml", R's ".mcp.json" and the legacy JSON
// configuration path when known, in that order.
std::vector<std::string> mcpConfigSourcePathsForRoot(std::string_view root);

// Removal from the declaring file; the caller holds the edit locks.
RemovedPlugin removePluginFromSourceForRootLocked(const base::Context& ctx, std::string_view path,
                                                  const PluginEntry& plugin);

// One planned rewrite of a configuration file that can be undone.
struct ConfigSourceEdit {
  std::string path;         // as the caller named it (messages)
  std::string access_path;  // the file read and written
  std::string before;       // raw bytes at planning time
  mode_t mode = 0;          // permission bits at planning time
  std::function<base::Error()> apply;
};
// Resolves the access path (user-file rules for user configuration candidates and the legacy
// JSON configuration), and records the file's bytes and permission bits.
base::Result<ConfigSourceEdit> newConfigSourceEdit(std::string_view path,
                                                   std::function<base::Error()> apply);
// Runs the edits in order. On the first failure that edit and every earlier one are restored, in
// reverse order, from their recorded bytes and modes; restore failures are reported as "roll back
// MCP config removal: ..." after the apply error.
base::Error applyConfigSourceEdits(const base::Context& ctx, std::vector<ConfigSourceEdit>& edits);

// A planned legacy JSON edit: none when there is nothing to do.
using LegacyPlan = base::Result<std::optional<ConfigSourceEdit>>;
// Disables (or drops) the server in the legacy JSON file. A blank path, a missing file and
// content that does not decode plan nothing.
LegacyPlan planLegacyMCPDisable(const base::Context& ctx, std::string_view path,
                                std::string_view name);
// Removes the credential entries of the server in the legacy JSON file: the headers, environment
// and URL of an "mcpServers" entry, or the URL of a server string and the "mcpEnv" values of a
// named command. `cleared` receives the declaration after clearing when an edit is planned.
LegacyPlan planLegacyMCPClearAuth(const base::Context& ctx, std::string_view path,
                                  const PluginEntry& plugin, PluginEntry& cleared);
// The legacy JSON text of an object: keys sorted, two-space indentation, a final line feed.
std::string renderLegacyJSON(const std::map<std::string, std::string>& raw_members);

}  // namespace kestovan::config
