// Reading the user configuration ("config.toml" in the program's home) for display: never
// written, strict (a parse error is returned), and taking over in memory what older versions kept
// in a workspace's "kestovan.toml" or a legacy location while no user file exists yet.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::desktop {

// Loads one configuration file over the built-in defaults.
using configFileLoader = std::function<base::Result<config::Config>(std::string_view path)>;

// The user configuration as the settings views read it for a workspace root:
//  - no user file: the file that applies to the root (its "kestovan.toml", else an older user
//    location) when that is another file, with the current config_version; else the defaults;
//  - a user file: that file.
// Either way an unset provider-access list is filled in memory from the configured models.
// Fails with "cannot resolve user config directory" when there is no home, or the load error.
base::Result<config::Config> loadDesktopUserConfigReadOnlyForRoot(std::string_view root,
                                                                  const configFileLoader& loader);

// Both paths name the same file: neither blank after trimming, equal once made absolute and
// cleaned (letter case counts).
bool sameConfigPath(std::string_view a, std::string_view b);
// The file assigns desktop provider access itself: the first line (cut at "#", trimmed) that
// begins with "provider_access" is followed by "=". False for a blank path or an unreadable file.
bool configDeclaresProviderAccess(std::string_view path);
// Fills an unset provider-access list from the configured models, unless the file at path
// declares one (an explicit empty list is kept). True when the list is now set and the path is
// not blank.
bool normalizeLegacyDesktopProviderAccessInMemory(config::Config* cfg, std::string_view path);

}  // namespace kestovan::desktop
