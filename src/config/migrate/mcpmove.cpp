// The one-time move of MCP servers declared in older user-level files into the user file.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/format.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load.h"
#include "config/mcp/checks.h"
#include "config/mcp/project.h"
#include "config/migrate/migrate.h"
#include "config/tomlfile.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

// The user file can turn up among the legacy candidates. It is left out so that the move never
// reads its own destination as a source.
StringList mcpMigrationLegacyTOMLPaths(std::string_view user_config_path) {
  StringList out;
  for (std::string& p : legacyTOMLPaths(user_config_path, paths::userHomeDir())) {
    if (!paths::samePath(p, user_config_path)) out.push_back(std::move(p));
  }
  return out;
}

// Decodes into an empty Config rather than Default(), so the result holds only what the file
// itself declares. A missing file and one that does not decode both give an empty list.
std::vector<PluginEntry> loadPluginEntriesFromTOML(std::string_view path) {
  if (base::TrimSpace(path).empty()) return {};
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return {};
  Config own{};
  if (!decodeTOMLFile(path, own)) return {};
  std::vector<PluginEntry> out;
  out.reserve(own.plugins.size());
  for (PluginEntry& p : own.plugins) out.push_back(NormalizePluginCommandLine(std::move(p)).plugin);
  return out;
}

// Runs inside the edit lock taken by MigrateMCPToUserConfigOnUpgrade, which spans both the load
// and the save. No result and no error means that no source declared a server. A result with added
// at 0 means that sources were found but each entry was already known or not usable.
MCPGlobalMigrationOutcome migrateMCPToUserConfig(const base::Context& ctx) {
  const std::string user_path = paths::UserConfigPath();
  if (user_path.empty()) return {};
  auto loaded = loadForEditSavingBack(ctx, user_path, /*load_env=*/true);
  if (!loaded) return {std::nullopt, loaded.error()};
  Config& cfg = loaded->config;

  // Names are compared trimmed, so " kept " in the user file blocks "kept" from an older one.
  std::set<std::string, std::less<>> known;
  for (const PluginEntry& p : cfg.plugins) {
    if (std::string name = base::Trimmed(p.name); !name.empty()) known.insert(std::move(name));
  }

  // Only user-level sources: a project's declarations stay in the project, where starting them
  // needs that workspace's launch grant.
  std::vector<std::vector<PluginEntry>> sources;
  for (const std::string& path : mcpMigrationLegacyTOMLPaths(user_path)) {
    sources.push_back(loadPluginEntriesFromTOML(path));
  }
  // The JSON file comes last. A name is taken from the first source that offers a valid entry, so
  // the TOML files win over it.
  sources.push_back(loadLegacyConfigPlugins(paths::legacyConfigPath()));

  MCPGlobalMigrationResult res;
  res.to = user_path;
  for (std::vector<PluginEntry>& source : sources) {
    if (source.empty()) continue;
    ++res.sources;
    for (PluginEntry& declared : source) {
      PluginEntry p = NormalizePluginCommandLine(std::move(declared)).plugin;
      std::string name = base::Trimmed(p.name);
      // validatePlugin yields an error for an unusable entry, which is skipped while the rest of
      // its source still moves.
      if (name.empty() || known.contains(name) || validatePlugin(p)) continue;
      p.source = std::string(MCPSourceUserConfig);
      cfg.plugins.push_back(std::move(p));
      known.insert(std::move(name));
      ++res.added;
    }
  }
  if (res.sources == 0) return {};
  // With nothing added the user file is not rewritten.
  if (res.added > 0) {
    if (base::Error err = SaveTo(ctx, &cfg, user_path)) return {std::move(res), err};
  }
  return {std::move(res), {}};
}

MCPGlobalMigrationOutcome MigrateMCPToUserConfigOnUpgrade(const base::Context& ctx,
                                                          const StringList& /*workspace_roots*/) {
  const std::string user_path = paths::UserConfigPath();
  if (user_path.empty()) return {};
  // The lock comes before the marker check. Of two processes starting together, the second waits
  // and then finds the marker.
  auto lock = LockConfigFileEdits(ctx, user_path);
  if (!lock) return {std::nullopt, lock.error()};

  const std::string marker = mcpGlobalMigrationMarkerPath();
  if (marker.empty()) return {};
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return {};
  // Only ENOENT means that the move has not run. Any other failure leaves that unknown, so it is
  // reported instead of moving again.
  if (const int err = errno; err != ENOENT) {
    return {std::nullopt, base::ErrnoError("stat " + marker, err)};
  }

  MCPGlobalMigrationOutcome out = migrateMCPToUserConfig(ctx);
  // A failed move, or one that found nothing, is tried again at the next start.
  if (out.error || !out.result) return out;
  if (base::Error err = fileutil::MkdirAll(paths::Dir(marker), 0755)) {
    out.error = err;
    return out;
  }
  // The marker is written last. If the process stops after the save, the next run finds the moved
  // names already known and adds no duplicates.
  out.error = fileutil::AtomicWriteFile(ctx, marker, "v1\n", 0644);
  return out;
}

}  // namespace kestovan::config
