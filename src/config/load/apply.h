// Applying configuration files over a record, and the three sections that are rebuilt from the
// files alone instead of key by key: MCP server declarations ([[plugins]]), providers
// ([[providers]]) and the desktop provider access list.
//
// Applying a file sets exactly the keys it writes: scalars and lists of scalars replace the value,
// record tables apply key by key, tables of free keys replace only the keys they write, an array
// of tables becomes the file's list.
//
// A file is read and parsed once per load (ConfigFileLayer): the same layer serves the key-by-key
// application and every section merge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/credentials/credential_sources.h"

namespace kestovan::config {

// One configuration file as the load sees it: found, read in any encoding and decoded alone into
// a zero record.
struct ConfigFileLayer {
  std::string path;      // as given
  std::string resolved;  // the file actually read
  bool exists = false;
  bool user = false;                // a user configuration file (isUserConfigPath)
  base::Error stat_error;           // the path could not be resolved or examined
  base::Error read_error;           // the file could not be read or decoded
  std::string text;                 // UTF-8
  std::optional<TOMLDocument> doc;  // the parsed text, when it parses
  Config alone;                     // the file decoded over a zero Config
  DecodeMeta meta;                  // what the file defines
  // The file's providers with their persisted official currency marked.
  std::vector<ProviderEntry> marked_providers;

  bool ok() const { return !stat_error && !read_error; }
  // The failure as mergeFile reports it: the resolution error unchanged, else
  // "config <path>: <cause>"; no error for a usable or missing file.
  base::Error MergeError() const;
  // The failure as the section merges report it: "config <path>: <cause>".
  base::Error SectionError() const;
};

// Finds, reads and decodes one file. With runtime set, the retired MCP "tier" lines of a file
// that decodes are removed on disk first (a failure is only logged); a file that does not decode
// is never rewritten.
ConfigFileLayer readConfigFileLayer(std::string_view path, bool runtime = false);

// Applies a read layer over cfg (a missing file changes nothing). On failure cfg is untouched
// when the layer itself did not decode.
base::Error applyConfigFileLayer(Config& cfg, const ConfigFileLayer& layer);

// Applies one TOML file over cfg. Errors: the resolution error unchanged, or
// "config <path>: <cause>" (cfg untouched).
base::Error mergeFile(Config& cfg, std::string_view path);
// Removes the file's retired MCP tier lines (runtime loads), then mergeFile.
base::Error mergeRuntimeTOMLFile(Config& cfg, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Section merges. Files in order, user file first; each stops at the first file that cannot be
// found or decoded with "config <path>: <cause>". Missing files are skipped.

// By exact name: a later file's declaration replaces an earlier one in place. Sources are
// "user_config" or "project_config"; command lines are normalised.
base::Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& paths);
base::Result<std::vector<PluginEntry>> mergeTOMLPluginLayers(
    const std::vector<const ConfigFileLayer*>& layers);

struct ProviderMerge {
  std::vector<ProviderEntry> providers;
  StringMap sources;  // trimmed name to "user" or "project"
  std::vector<ProviderEntry> shadowed;
  bool declared = false;              // some file has a non-empty [[providers]] list
  ProviderDeclarations declarations;  // the tables each scope declared
};

// By trimmed name: user tables always win, a project table of a user name is shadowed, a second
// table of a name in the same scope is ignored. Effort fields are normalised and persisted
// official currencies marked.
base::Result<ProviderMerge> mergeTOMLProviders(const std::vector<std::string>& paths);
base::Result<ProviderMerge> mergeTOMLProviderLayers(
    const std::vector<const ConfigFileLayer*>& layers);

struct ProviderAccessMerge {
  StringList names;
  bool declared = false;  // some file defines desktop.provider_access
};

// The union of the files' lists in order, trimmed, without blanks and repeats.
base::Result<ProviderAccessMerge> mergeTOMLProviderAccess(const std::vector<std::string>& paths);
base::Result<ProviderAccessMerge> mergeTOMLProviderAccessLayers(
    const std::vector<const ConfigFileLayer*>& layers);

// "user" for a user configuration file, else "project".
std::string providerSourceForPath(std::string_view path);
// The trimmed provider name.
std::string providerMergeKey(const ProviderEntry& entry);

}  // namespace kestovan::config
