#include "base/format.h"
#include "config/accessors.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/migrate/migrate.h"
#include "config/pricing/pricing.h"
#include "config/retired.h"
#include "config/tomlfile.h"

namespace kestovan::config {

base::Result<bool> ApplyUserConfigUpgradesOnStartup(const base::Context& ctx,
                                                    std::string_view path) {
  return applyUserConfigUpgrades(ctx, path, HostGOOS());
}

base::Result<bool> applyUserConfigUpgrades(const base::Context& ctx, std::string_view path,
                                           std::string_view goos) {
  const std::string p = base::Trimmed(path);
  if (p.empty()) return false;
  auto lock = lockConfigFilesEdits(ctx, {p});
  if (!lock) return base::Fail(lock.error());

  auto stat = statConfigPath(p);
  if (!stat) return base::Fail(stat.error());
  if (!stat->exists) return false;

  // The file's own version, without the defaults: a file that never wrote config_version is 0.
  Config own{};
  if (auto decoded = decodeTOMLFile(p, own); !decoded) {
    return base::Fail(base::Errorf("config {}: {}", p, decoded.error()));
  }
  const int64_t version = own.config_version;
  if (version >= CurrentConfigVersion) return false;

  // A file that does not load for editing yields defaults carrying the failure; the save below
  // refuses those, so the user's file is never replaced by defaults.
  Config cfg = loadForEdit(p, /*load_env=*/true);
  if (version < 3) resetOfficialProviderPricingDefaults(&cfg);
  if (goos == "windows" && version < 4 && base::Trimmed(cfg.sandbox.bash) == "enforce") {
    cfg.sandbox.bash = "off";
  }
  if (version < 5) normalizeRetiredAutoPlan(cfg);
  cfg.config_version = CurrentConfigVersion;
  if (base::Error err = SaveTo(ctx, &cfg, p)) return base::Fail(err);
  return true;
}

}  // namespace kestovan::config
