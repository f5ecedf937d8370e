/*
 * Locates the snapshot, then reads, checks and decodes it in one straight pass that returns at the
 * first step to fail.
 */
#include "config/lkg.h"

#include "config/inspect.h"
#include "config/tomlfile.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

std::string LastKnownGoodConfigPath() {
  std::string dir = paths::userSupportDir();
  if (dir.empty()) return "";
  return paths::Join({dir, "repair", "config.toml.last-known-good"});
}

base::Error loadLastKnownGoodUserConfig(Config& cfg) {
  std::string path = LastKnownGoodConfigPath();
  if (path.empty()) return base::NewError("last-known-good path unavailable");
  auto data = fileutil::ReadFile(path);
  if (!data) return data.error();
  // Must precede the decode, which writes into cfg: bytes rejected here return while cfg still
  // holds the caller's values.
  if (base::Error err = ValidateBytes(*data)) return err;
  auto meta = decodeTOMLBytes(*data, cfg);
  if (!meta) return base::Errorf("last-known-good: {}", meta.error());
  return {};
}

}  // namespace kestovan::config
