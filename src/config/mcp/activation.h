// MCP activation overrides: the user's decision to switch a configured MCP server on or off
// without editing its declaration, kept in "mcp-activation.json" in the program's home folder and
// shared by every workspace and process of the user. An override of a server that a workspace
// declares itself ("kestovan.toml", ".mcp.json") applies to that workspace only; one of any other
// server applies everywhere. Without an override a declaration's own "auto_start" decides (on
// when unset).
//
// Updates are read-modify-write cycles under the store's mutex and then the lock file
// ".mcp-activation.lock" beside the file (waited on for at most 5 seconds); the file is replaced
// atomically, so readers take no lock. No error is reworded here: callers choose the fallback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "config/config.h"

namespace kestovan::config {

// "global" or "workspace".
using MCPActivationScope = std::string;
inline constexpr std::string_view MCPActivationScopeGlobal = "global";
inline constexpr std::string_view MCPActivationScopeWorkspace = "workspace";

struct MCPActivationOverride {
  MCPActivationScope Scope;
  std::string Workspace;  // WorkspaceFingerprint of the root for "workspace", else ""
  std::string Source;     // the declaration's MCPConfigSource
  std::string Owner;      // "plugin_package" for a plugin package's server, else ""
  std::string Server;
  bool Enabled = false;

  bool operator==(const MCPActivationOverride&) const = default;
};

// The content of "mcp-activation.json".
struct MCPActivationFile {
  int64_t Version = 1;
  std::vector<MCPActivationOverride> Overrides;
};

// The folder (trimmed) joined with "mcp-activation.json"; the bare name for an empty folder.
std::string MCPActivationPath(std::string_view folder);

// The identity under which a declaration's override is kept (its server part is the name).
struct MCPActivationIdentity {
  MCPActivationScope scope;
  std::string workspace;
  std::string source;
  std::string owner;

  bool operator==(const MCPActivationIdentity&) const = default;
};
MCPActivationIdentity activationIdentity(std::string_view workspace_root,
                                         const PluginEntry& plugin);
inline MCPActivationIdentity ActivationIdentity(std::string_view workspace_root,
                                                const PluginEntry& plugin) {
  return activationIdentity(workspace_root, plugin);
}

class MCPActivationStore {
 public:
  // `clock` bounds the wait for the update lock (5 seconds).
  explicit MCPActivationStore(std::string path, base::Clock& clock = base::RealClock());
  MCPActivationStore(const MCPActivationStore&) = delete;
  MCPActivationStore& operator=(const MCPActivationStore&) = delete;

  const std::string& Path() const { return path_; }

  // The version (0 read as 1) and the overrides in normal form, compacted. A blank path gives
  // version 1 and nothing, without touching a file; so does a missing file.
  base::Result<MCPActivationFile> Load();

  // The edits below wait for the update lock within ctx and its 5 seconds.
  // Stores or replaces one override. A blank server name does nothing.
  base::Error SetEnabled(const base::Context& ctx, std::string_view scope,
                         std::string_view workspace, std::string_view source,
                         std::string_view owner, std::string_view server, bool enabled);
  // Removes the override with that key (the file is rewritten even when there was none).
  base::Error Clear(const base::Context& ctx, std::string_view scope, std::string_view workspace,
                    std::string_view source, std::string_view owner, std::string_view server);
  // The stored flag, std::nullopt when there is no override.
  base::Result<std::optional<bool>> Lookup(std::string_view scope, std::string_view workspace,
                                           std::string_view source, std::string_view owner,
                                           std::string_view server);

  // Whether the declared server is on in the workspace: its override, else its auto_start.
  base::Result<bool> IsEnabled(std::string_view workspace_root, const PluginEntry& plugin);
  base::Error SetServerEnabled(const base::Context& ctx, std::string_view workspace_root,
                               const PluginEntry& plugin, bool enabled);
  base::Error ClearServer(const base::Context& ctx, std::string_view workspace_root,
                          const PluginEntry& plugin);

 private:
  base::Result<MCPActivationFile> loadLocked();
  base::Error saveLocked(const base::Context& ctx,
                         const std::optional<std::vector<MCPActivationOverride>>& overrides);
  base::Result<base::Releaser> lockUpdates(const base::Context& ctx);
  // One read-modify-write of the file for override o under both locks: `edit` turns the stored
  // overrides into those to save (none: nothing was stored). Nothing happens for a blank server.
  using OverridesEdit = std::function<std::optional<std::vector<MCPActivationOverride>>(
      std::vector<MCPActivationOverride>&)>;
  base::Error update(const base::Context& ctx, const MCPActivationOverride& o,
                     const OverridesEdit& edit);

  std::string path_;
  base::Clock& clock_;
  std::mutex mu_;
};

std::shared_ptr<MCPActivationStore> NewMCPActivationStore(std::string path);
// A new store for MCPActivationPath(KestovanHomeDir()) on every call.
std::shared_ptr<MCPActivationStore> DefaultMCPActivationStore();

// IsEnabled through an optional store: without one, the declaration's auto_start decides.
base::Result<bool> MCPServerEnabled(MCPActivationStore* store, std::string_view workspace_root,
                                    const PluginEntry& plugin);

// ---------------------------------------------------------------------------------------------
// MCP servers to start.

// Copies of the declarations to start, in order: each declaration's auto_start, replaced by the
// store's decision for the workspace when a store is given and answers without error.
std::vector<PluginEntry> EnabledPlugins(const Config* cfg, std::string_view workspace_root,
                                        MCPActivationStore* store);
// EnabledPlugins with an empty workspace root and the default activation store.
std::vector<PluginEntry> AutoStartPlugins(const Config* cfg);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

MCPActivationOverride normalizeActivationOverride(MCPActivationOverride o);
std::string activationKey(const MCPActivationOverride& o);
void upsertActivationOverride(std::vector<MCPActivationOverride>& list,
                              const MCPActivationOverride& o);
std::vector<MCPActivationOverride> compactActivationOverrides(
    const std::vector<MCPActivationOverride>& list);

}  // namespace kestovan::config
