/*
 * Reads one configuration file for editing: the file is merged over the defaults and then
 * normalised, without layering user and project files. The strict functions return an error, while
 * the lenient ones fall back to normalised defaults that carry it. On request the environment is
 * loaded first, from a root derived from the path.
 */
#include "config/load/load_edit.h"

#include <string>

#include "base/format.h"
#include "base/log.h"
#include "config/accessors.h"
#include "config/editlock.h"
#include "config/effort.h"
#include "config/load/apply.h"
#include "config/load/backfill.h"
#include "config/load/load.h"
#include "config/load/upgrades.h"
#include "config/mcp/project.h"
#include "config/pricing/pricing.h"
#include "config/retired.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

// The result covers only the steps combined into changed; the others can alter cfg without showing
// up in it. Unlike the load, this does not call backfillOrcaLumePro, so the pro entry that step
// derives is not added here.
bool normalizeConfigForEdit(Config& cfg) {
  for (PluginEntry& p : cfg.plugins) p = NormalizePluginCommandLine(std::move(p)).plugin;
  normalizeLegacyEffort(cfg);
  (void)normalizeLegacyAgentStepLimits(cfg);
  bool changed = normalizeRetiredAutoPlan(cfg);
  normalizeLegacyMCPTiers(cfg);
  // The call stands to the left of ||, so it runs even when changed is already true; the other way
  // round it would be skipped.
  changed = normalizeLegacyLongCatContextWindows(&cfg) || changed;
  changed = normalizeLegacyQwenContextWindows(&cfg) || changed;
  changed = normalizeLegacyKimiK3Catalog(&cfg) || changed;
  changed = normalizeLegacyOpenCodeGoKimiK3Catalog(&cfg) || changed;
  changed = normalizeLegacyMimoCustomProviders(&cfg) || changed;
  normalizeLegacyProviderModels(&cfg);
  normalizeDesktopOfficialProviderAccess(&cfg);
  applyOrcaLumeOfficialDefaultPricing(&cfg);
  backfillOrcaLumeOfficialPrices(&cfg);
  normalizeEffortConfig(&cfg);
  return changed;
}

void loadDotEnvForEditPath(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty() || paths::isUserConfigPath(trimmed)) {
    (void)loadDotEnvForRoot(".");
  } else {
    (void)loadDotEnvForRoot(paths::Dir(trimmed));
  }
}

base::Result<EditLoad> loadForEditStrict(std::string_view path, bool load_env) {
  if (load_env) loadDotEnvForEditPath(path);
  EditLoad out{Default(), false};
  if (base::Error err = mergeFile(out.config, path)) return base::Fail(err);
  out.changed = normalizeConfigForEdit(out.config);
  return out;
}

Config loadForEdit(std::string_view path, bool load_env) {
  auto loaded = loadForEditStrict(path, load_env);
  if (loaded) return std::move(loaded->config);
  base::log::Warn("config: load for edit failed, using defaults",
                  {{"path", std::string(path)}, {"err", loaded.error()}});
  Config c = Default();
  (void)normalizeConfigForEdit(c);
  // Lets a caller tell these defaults from the contents of a file that did load.
  c.edit_load_error = loaded.error();
  return c;
}

Config LoadForEdit(std::string_view path) { return loadForEdit(path, true); }

Config LoadForEditWithoutCredentials(std::string_view path) { return loadForEdit(path, false); }

base::Result<Config> LoadForEditReadOnlyStrict(std::string_view path) {
  auto loaded = loadForEditStrict(path, true);
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->config);
}

base::Result<Config> LoadForEditWithoutCredentialsReadOnlyStrict(std::string_view path) {
  auto loaded = loadForEditStrict(path, false);
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->config);
}

base::Result<Config> LoadUserConfigReadOnly() {
  Config cfg = Default();
  const std::string path = paths::userConfigLoadPath();
  // Without a user path the result is the normalised defaults, not an error.
  if (!path.empty()) {
    if (base::Error err = mergeFile(cfg, path)) return base::Fail(err);
  }
  (void)normalizeConfigForEdit(cfg);
  return cfg;
}

}  // namespace kestovan::config
