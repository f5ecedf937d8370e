// The last-known-good snapshot: a byte copy of a user configuration file that was valid when it
// was taken ("repair/config.toml.last-known-good" in the support folder). When the user file does
// not load, the loader reads the snapshot in memory instead; the broken file is never touched.
// The snapshot is written by the repair service, not here.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// The snapshot's path; "" when there is no support folder.
std::string LastKnownGoodConfigPath();

// Reads the snapshot (any text encoding), checks it with ValidateBytes and decodes it over cfg.
// Failures: "last-known-good path unavailable", the read error unchanged, "config: <cause>" (cfg
// untouched), "last-known-good: <cause>". Never writes a file.
base::Error loadLastKnownGoodUserConfig(Config& cfg);

}  // namespace kestovan::config
