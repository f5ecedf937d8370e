#include "desktop/provider_official.h"

#include "config/config.h"
#include "config/load/backfill.h"
#include "config/load/upgrades.h"

namespace kestovan::desktop {

std::string officialProviderKindFromEntry(const config::ProviderEntry& entry) {
  if (config::canonicalDesktopOfficialProviderName(entry.name) !=
      config::OrcaLumeDesktopProviderName) {
    return "";
  }
  // The host test: officialProviderKind recognises the vendor's API host only.
  return config::officialProviderKind(&entry);
}

}  // namespace kestovan::desktop
