// The effective configuration of a workspace: built-in defaults, then the user "config.toml",
// then the workspace's "kestovan.toml" key by key (the project file never changes the user-only
// settings nor a user provider of the same name), the section merges of MCP servers, providers and
// the desktop provider access list, MCP servers of the project ".mcp.json", the legacy JSON
// configuration and plugin packages, the load-time normalisations, and provider keys from the
// credentials file.
//
// There is no cache between calls: every call reads the files again, each of them once (the
// configuration files as layers, the dotenv files through one DotEnvFiles cache). A broken user
// file never stops a program: the last-known-good snapshot or the defaults are used in memory, the
// file is left as it is, and a load warning says so. Only a configuration path that resolves
// unsafely fails the load.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// LoadForRoot(".").
base::Result<Config> Load();
// The runtime mode: may remove retired MCP "tier" lines from valid files before reading them.
base::Result<Config> LoadForRoot(std::string_view root);
// The read-only mode: never writes a file.
base::Result<Config> LoadForRootReadOnly(std::string_view root);
base::Result<Config> loadForRoot(std::string_view root, bool runtime);

// Appends the trimmed text to the load warnings unless it is empty.
void addLoadWarning(Config& cfg, std::string_view text);
// Stores a copy of the project ".env" values on cfg and on every MCP server declaration (an empty
// table when there are none).
void setExpansionEnv(Config& cfg, const std::optional<StringMap>& env);

// The project ".env" of root for expansion; then loadCredentialStoreForRoot(root).
std::optional<StringMap> loadDotEnvForRoot(std::string_view root);
// Puts the credentials file into the process environment when the configuration of root declares
// any credential name.
void loadCredentialStoreForRoot(std::string_view root);
// The credential names declared by the defaults, the user file and the project file of root.
StringList credentialEnvNamesForRoot(std::string_view root);
// migrateLegacyCredentials (config/credentials/credentials.h) with the names the configuration of
// root declares.
base::Error migrateLegacyCredentialsIfNeededForRoot(const base::Context& ctx,
                                                    std::string_view root);

// When the user's default model resolves and the current one (the project's) does not, the
// project's is kept as the ignored project default model and the user's is put back.
void restoreUnresolvableProjectDefaultModel(Config& cfg, std::string_view user_default);

// "mcp-global-migration-v1" in the state root, "" when that is unknown: the marker the one-time
// move of older user-level MCP declarations into the user file leaves.
std::string mcpGlobalMigrationMarkerPath();
// Whether that move has run (the marker exists). Until it has, every load also reads the MCP
// servers of the legacy JSON configuration.
bool mcpGlobalMigrationComplete();

}  // namespace kestovan::config
