/*
 * Adds, replaces and removes MCP server entries, and clears their authentication, in whichever
 * configuration file declares them. The first functions change only a Config in memory; the ones
 * for a root wrap them in a cycle of lock, load, change and save. An entry's source decides which
 * file is edited and how: TOML files are loaded and saved as a Config, ".mcp.json" has its own
 * edit functions, and the legacy file is changed through a planned edit. Operations that depend on
 * the effective configuration lock all files of the root before loading it, and installing takes
 * the activation store's lock after those.
 */
#include "config/mcpedit/edit.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/release.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/mcp/activation.h"
#include "config/mcp/checks.h"
#include "config/mcp/project.h"
#include "mcpdiag/auth.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

namespace {

base::Error managedByPackage(std::string_view name) {
  return base::NewError(
      fmt::format("MCP server {} is managed by an installed plugin package", base::Quote(name)));
}

base::Error noUserConfigPath() { return base::NewError("cannot resolve user config path"); }

// Finds the first entry with exactly this name. The iterator is valid only until cfg.plugins is
// changed.
std::vector<PluginEntry>::iterator findPlugin(Config& cfg, std::string_view name) {
  return std::find_if(cfg.plugins.begin(), cfg.plugins.end(),
                      [&](const PluginEntry& p) { return p.name == name; });
}

// The pointer refers into cfg, so cfg must stay alive and its plugin list unchanged while it is
// used.
const PluginEntry* declared(const Config& cfg, std::string_view name) {
  for (const PluginEntry& p : cfg.plugins) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string projectFileForRoot(std::string_view root, std::string_view file) {
  // An empty root and "." both give the bare file name, relative to the working directory; other
  // roots are cleaned first.
  if (root.empty() || root == ".") return std::string(file);
  return paths::Join({paths::CleanPath(root), file});
}

// The edit locks of every MCP configuration file of the root, taken together.
base::Result<base::Releaser> lockMCPConfigFiles(const base::Context& ctx, std::string_view root) {
  return LockConfigFilesEdits(ctx, mcpConfigSourcePathsForRoot(root));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// In memory.

base::Error UpsertPlugin(Config& cfg, const PluginEntry& plugin) {
  // Normalizing comes first so that validation and the name lookup see the entry as it will be
  // stored. If validation fails, cfg is untouched; otherwise an existing entry is replaced in its
  // place and a new one goes to the end.
  PluginEntry p = NormalizePluginCommandLine(plugin).plugin;
  if (base::Error err = validatePlugin(p)) return err;
  if (auto it = findPlugin(cfg, p.name); it != cfg.plugins.end()) {
    *it = std::move(p);
  } else {
    cfg.plugins.push_back(std::move(p));
  }
  return {};
}

bool RemovePlugin(Config& cfg, std::string_view name) {
  auto it = findPlugin(cfg, name);
  if (it == cfg.plugins.end()) return false;
  cfg.plugins.erase(it);
  return true;
}

// Changes cfg in memory only and returns a copy of the entry after clearing; the changed flag
// tells the caller whether a save is needed.
base::Result<ClearedPlugin> ClearPluginAuthentication(Config& cfg, std::string_view name) {
  auto it = findPlugin(cfg, name);
  if (it == cfg.plugins.end()) {
    return base::Fail(base::NewError(
        fmt::format("clear plugin authentication: no plugin {}", base::Quote(name))));
  }
  mcpdiag::ClearedAuth cleared = mcpdiag::ClearAuthConfig(it->headers, it->env, it->url);
  it->headers = std::move(cleared.headers);
  it->env = std::move(cleared.env);
  it->url = std::move(cleared.url);
  return ClearedPlugin{cleared.changed, *it};
}

// ---------------------------------------------------------------------------------------------
// Files of a root.

std::string pluginTOMLSourcePathForRoot(std::string_view root) {
  return projectFileForRoot(root, "kestovan.toml");
}

std::string pluginMCPJSONSourcePathForRoot(std::string_view root) {
  return projectFileForRoot(root, ".mcp.json");
}

std::vector<std::string> mcpConfigSourcePathsForRoot(std::string_view root) {
  std::vector<std::string> out = paths::userConfigCandidatePaths();
  out.push_back(pluginTOMLSourcePathForRoot(root));
  out.push_back(pluginMCPJSONSourcePathForRoot(root));
  // The legacy path is left out when blank, so that no lock is requested for a file without a
  // name.
  if (std::string legacy = paths::legacyConfigPath(); !base::TrimSpace(legacy).empty()) {
    out.push_back(std::move(legacy));
  }
  return out;
}

std::string MCPConfigPathForEntry(std::string_view root, const PluginEntry& plugin) {
  // The finder and the names it has cached live for this one call; to resolve many entries, keep
  // one finder and call PathFor on it.
  return MCPConfigPathFinder(std::string(root)).PathFor(plugin);
}

bool MCPConfigPathFinder::declares(const std::string& path, bool loadEnv, std::string_view name) {
  // Each path is loaded once per finder for each loadEnv value, and later lookups search the
  // remembered names. A finder therefore does not notice edits made after its first look at a
  // file.
  auto [it, inserted] = names_.try_emplace({path, loadEnv});
  if (inserted) {
    for (const PluginEntry& p : loadForEdit(path, loadEnv).plugins) it->second.push_back(p.name);
  }
  return std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

std::string MCPConfigPathFinder::PathFor(const PluginEntry& plugin) {
  const std::string& source = plugin.source;
  if (source == MCPSourcePluginPackage) return "";
  if (source == MCPSourceProjectConfig) return pluginTOMLSourcePathForRoot(root_);
  if (source == MCPSourceProjectMCPJSON) return pluginMCPJSONSourcePathForRoot(root_);
  if (source == MCPSourceLegacyUserConfig) return paths::legacyConfigPath();
  // Several user files may exist, so the first candidate that declares the name wins; if none
  // does, the default user path is returned as the place to write.
  if (source == MCPSourceUserConfig) {
    for (const std::string& candidate : paths::userConfigCandidatePaths()) {
      if (declares(candidate, false, plugin.name)) return candidate;
    }
    return paths::userConfigPath();
  }
  // Unknown source: the project file first, then the user files, then ".mcp.json".
  std::vector<std::string> files{pluginTOMLSourcePathForRoot(root_)};
  for (std::string& candidate : paths::userConfigCandidatePaths()) {
    files.push_back(std::move(candidate));
  }
  for (const std::string& file : files) {
    // Blank paths stand for locations that could not be resolved and are not loaded.
    if (base::TrimSpace(file).empty()) continue;
    if (declares(file, true, plugin.name)) return file;
  }
  const std::string mcp_json = pluginMCPJSONSourcePathForRoot(root_);
  // A failure to read this file counts as not found here, and the answer falls through to the user
  // configuration path.
  if (auto found = LoadMCPJSONPlugin(mcp_json, plugin.name); found && found->has_value()) {
    return mcp_json;
  }
  return paths::userConfigPath();
}

WrittenPath UpsertPluginInSourceForRoot(const base::Context& ctx, std::string_view root,
                                        const PluginEntry& plugin) {
  // Entries of a plugin package have no file to edit, so they are refused before a path is looked
  // up or a lock taken.
  if (plugin.source == MCPSourcePluginPackage) return {"", managedByPackage(plugin.name)};
  const std::string declaring = MCPConfigPathForEntry(root, plugin);
  if (plugin.source == MCPSourceProjectMCPJSON) {
    auto lock = lockConfigFilesEdits(ctx, {declaring});
    if (!lock) return {declaring, lock.error()};
    auto written = UpsertMCPJSONPlugin(ctx, declaring, plugin);
    return {declaring, written ? base::Error() : written.error()};
  }
  PluginEntry entry = plugin;
  std::string target;
  if (plugin.source == MCPSourceProjectConfig) {
    target = declaring;
  } else {
    // Every source other than the two project files ends up in the user configuration, and the
    // entry is relabelled to match. An entry read from the legacy file is thus written to the user
    // file, while its legacy declaration stays where it is.
    target = paths::userConfigPath();
    if (base::TrimSpace(target).empty()) return {"", noUserConfigPath()};
    entry.source = std::string(MCPSourceUserConfig);
  }
  auto lock = lockConfigFilesEdits(ctx, {target});
  if (!lock) return {target, lock.error()};
  // The file is read only once the lock is held, so that another editor using the same lock cannot
  // save between this load and the save below, which would lose its change.
  auto loaded = loadForEditStrict(target, true);
  if (!loaded) return {target, loaded.error()};
  if (base::Error err = UpsertPlugin(loaded->config, entry)) return {target, err};
  return {target, SaveTo(ctx, &loaded->config, target)};
}

WrittenPath InstallUserPluginForRoot(const base::Context& ctx, std::string_view root, bool enable,
                                     PluginEntry plugin) {
  plugin.source = std::string(MCPSourceUserConfig);
  // The check for a conflicting name reads the effective configuration, which draws on several
  // files, so all of them are locked until the function returns and not just the target.
  auto locks = lockMCPConfigFiles(ctx, root);
  if (!locks) return {"", base::Errorf("install MCP server: {}", locks.error())};
  base::Releaser held = std::move(*locks);

  auto effective = LoadForRootReadOnly(root);
  if (!effective) return {"", effective.error()};
  // A name already declared in the user or legacy configuration may be installed again. One from
  // another source, such as the project's ".mcp.json", is refused before anything is written.
  if (const PluginEntry* existing = declared(*effective, plugin.name);
      existing != nullptr && existing->source != MCPSourceUserConfig &&
      existing->source != MCPSourceLegacyUserConfig) {
    return {"", base::NewError(fmt::format(
                    "MCP server {} is already configured by {}; edit or remove that declaration "
                    "before installing a global server with the same name",
                    base::Quote(plugin.name), existing->source))};
  }
  const std::string target = paths::userConfigPath();
  if (base::TrimSpace(target).empty()) return {"", noUserConfigPath()};

  auto loaded = loadForEditStrict(target, true);
  if (!loaded) return {target, loaded.error()};
  Config& cfg = loaded->config;
  std::optional<PluginEntry> previous;
  // Copied by value before the upsert, because p points into cfg and the upsert overwrites that
  // entry. An empty previous means the name was new to this file, so the rollback removes it.
  if (const PluginEntry* p = declared(cfg, plugin.name); p != nullptr) previous = *p;
  if (base::Error err = UpsertPlugin(cfg, plugin)) return {target, err};
  if (base::Error err = SaveTo(ctx, &cfg, target)) return {target, err};

  // The activation store's lock is taken inside the configuration edit locks.
  std::shared_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  // With enable false the server's activation record is cleared; it is not stored as disabled.
  // This runs after the save, so a failure here means the saved file has to be put back.
  base::Error activation = enable ? store->SetServerEnabled(ctx, root, plugin, true)
                                  : store->ClearServer(ctx, root, plugin);
  if (!activation) return {target, {}};

  // Undo the declaration; the rollback runs even when ctx has ended.
  base::Error restore;
  if (previous) {
    restore = UpsertPlugin(cfg, *previous);
  } else {
    RemovePlugin(cfg, plugin.name);
  }
  // The file is saved again only if the undo in memory worked. WithoutCancel matters because an
  // ended ctx may be the very reason the activation failed.
  if (!restore) restore = SaveTo(base::WithoutCancel(ctx), &cfg, target);
  if (restore) restore = base::Errorf("restore MCP server config: {}", restore);
  // The activation error is returned even when the rollback succeeds, so the caller still learns
  // that the install failed; a rollback error is joined to it.
  return {target, base::Join(activation, restore)};
}

// Takes no edit locks itself: the caller must already hold the one for path. A declaration that is
// not in the file is reported as not removed, without an error. The plugin field of the result
// stays empty for the caller to fill.
RemovedPlugin removePluginFromSourceForRootLocked(const base::Context& ctx, std::string_view path,
                                                  const PluginEntry& plugin) {
  const std::string file(path);
  if (plugin.source == MCPSourcePluginPackage) {
    return {false, "", {}, managedByPackage(plugin.name)};
  }
  if (plugin.source == MCPSourceProjectMCPJSON) {
    auto removed = RemoveMCPJSONPlugin(ctx, path, plugin.name);
    if (!removed) return {false, file, {}, removed.error()};
    return {*removed, file, {}, {}};
  }
  if (plugin.source == MCPSourceLegacyUserConfig) {
    auto plan = planLegacyMCPDisable(ctx, path, plugin.name);
    if (!plan) return {false, file, {}, plan.error()};
    // An empty plan means the legacy file needs no change for this name, so nothing is written.
    if (!plan->has_value()) return {false, file, {}, {}};
    std::vector<ConfigSourceEdit> edits{std::move(**plan)};
    if (base::Error err = applyConfigSourceEdits(ctx, edits)) return {false, file, {}, err};
    return {true, file, {}, {}};
  }
  auto loaded = loadForEditStrict(path, true);
  if (!loaded) return {false, file, {}, loaded.error()};
  if (!RemovePlugin(loaded->config, plugin.name)) return {false, file, {}, {}};
  if (base::Error err = SaveTo(ctx, &loaded->config, path)) return {false, file, {}, err};
  return {true, file, {}, {}};
}

RemovedPlugin RemovePluginFromEffectiveSourceForRoot(const base::Context& ctx,
                                                     std::string_view root, std::string_view name) {
  auto locks = lockMCPConfigFiles(ctx, root);
  if (!locks)
    return {false, "", {}, base::Errorf("remove effective MCP server: {}", locks.error())};
  base::Releaser held = std::move(*locks);

  auto effective = LoadForRootReadOnly(root);
  if (!effective) return {false, "", {}, effective.error()};
  const PluginEntry* found = declared(*effective, base::TrimSpace(name));
  // An unknown name gives an empty result and no error, so removing a server twice is harmless.
  if (found == nullptr) return {};
  // Only the file of the effective declaration is edited; the same name in another file stays
  // there.
  RemovedPlugin out =
      removePluginFromSourceForRootLocked(ctx, MCPConfigPathForEntry(root, *found), *found);
  // Set whether or not the removal succeeded, so the caller can tell which entry was meant. The
  // copy is needed because found points into effective, which ends with this function.
  out.plugin = *found;
  return out;
}

ClearedPluginInSource ClearPluginAuthenticationInSourceForRoot(const base::Context& ctx,
                                                               std::string_view root,
                                                               std::string_view name) {
  auto locks = lockMCPConfigFiles(ctx, root);
  if (!locks)
    return {false, "", {}, base::Errorf("clear plugin authentication: {}", locks.error())};
  base::Releaser held = std::move(*locks);

  auto effective = LoadForRootReadOnly(root);
  if (!effective) return {false, "", {}, effective.error()};
  const std::string trimmed(base::TrimSpace(name));
  const PluginEntry* found = declared(*effective, trimmed);
  // Unlike removal, clearing an unknown name is an error. The message quotes the name as given,
  // while the lookup uses the trimmed one.
  if (found == nullptr) {
    return {false,
            "",
            {},
            base::NewError(
                fmt::format("clear plugin authentication: no plugin {}", base::Quote(name)))};
  }
  if (found->source == MCPSourcePluginPackage) return {false, "", {}, managedByPackage(trimmed)};
  const std::string path = MCPConfigPathForEntry(root, *found);

  if (found->source == MCPSourceProjectMCPJSON) {
    auto cleared = clearMCPJSONAuthentication(ctx, path, trimmed);
    if (!cleared) return {false, "", {}, cleared.error()};
    return {cleared->cleared, path, std::move(cleared->plugin), {}};
  }
  if (found->source == MCPSourceLegacyUserConfig) {
    // The legacy JSON file is edited like a legacy removal: planned from its bytes, applied, and
    // restored from them when the write fails.
    PluginEntry after;
    auto plan = planLegacyMCPClearAuth(ctx, path, *found, after);
    if (!plan) return {false, path, {}, plan.error()};
    // No plan means there was nothing to clear; the entry is returned as it stands in the
    // effective configuration.
    if (!plan->has_value()) return {false, path, *found, {}};
    std::vector<ConfigSourceEdit> edits{std::move(**plan)};
    if (base::Error err = applyConfigSourceEdits(ctx, edits)) return {false, path, {}, err};
    return {true, path, std::move(after), {}};
  }
  auto loaded = loadForEditStrict(path, true);
  if (!loaded) return {false, path, {}, loaded.error()};
  auto cleared = ClearPluginAuthentication(loaded->config, trimmed);
  if (!cleared) return {false, path, {}, cleared.error()};
  // An entry without anything to clear leaves the file unwritten, yet its path and current state
  // are still returned.
  if (cleared->changed) {
    if (base::Error err = SaveTo(ctx, &loaded->config, path)) return {false, path, {}, err};
  }
  return {cleared->changed, path, std::move(cleared->plugin), {}};
}

}  // namespace kestovan::config
