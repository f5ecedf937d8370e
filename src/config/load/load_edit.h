// Loading one configuration file for editing: the built-in defaults and exactly that file (no
// other scope, no ".mcp.json", legacy servers, plugin packages or key resolution), with the
// edit-time normalisations. The caller changes the record and saves it back to the same file.
//
// The tolerant loaders never fail: on a broken file they return defaults carrying the load error,
// and saving such a record is refused, so a broken file is never overwritten with defaults.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// Loads the ".env" and credential store first; a failure gives defaults with edit_load_error set.
Config LoadForEdit(std::string_view path);
// The same without touching the ".env" files or the process environment.
Config LoadForEditWithoutCredentials(std::string_view path);
// Like LoadForEdit, but a failure is returned.
base::Result<Config> LoadForEditReadOnlyStrict(std::string_view path);
base::Result<Config> LoadForEditWithoutCredentialsReadOnlyStrict(std::string_view path);
// The user configuration as a reader outside the settings sees it: the defaults with the file at
// the user configuration's load path merged over them (a parse error is returned), then the
// edit-time normalisations. No credentials, no migration, nothing written.
base::Result<Config> LoadUserConfigReadOnly();

// The bodies. `changed` tells a caller that wants a normalised file saved back (configuration
// editing's loadForEditSavingBack) whether there is anything to save.
struct EditLoad {
  Config config;
  bool changed = false;  // normalizeConfigForEdit changed something it reports
};
base::Result<EditLoad> loadForEditStrict(std::string_view path, bool load_env);
Config loadForEdit(std::string_view path, bool load_env);

// The edit-time normalisations; true when the auto-plan retirement or one of the legacy catalogue
// upgrades that report changes changed something.
bool normalizeConfigForEdit(Config& cfg);
// The ".env" and credential store of the working folder (user files, empty path) or of the
// file's folder.
void loadDotEnvForEditPath(std::string_view path);

}  // namespace kestovan::config
