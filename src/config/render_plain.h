// Writing a whole configuration back as TOML, for `WriteFile` of the accessors.
//
// This renderer writes plain TOML: the settings of one scope that differ from the built-in
// defaults (inside [[...]] elements and inline tables: those that differ from zero), in the
// documented key order, without explanatory comments. Decoding its text over `Default()` gives the
// configuration back for every setting the scope holds. The commented template of configuration
// editing (RenderTOMLForScope, config/edit/template.h) replaces it once saves are routed there; the
// two have different names so that a program may link both packages.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// The TOML text of the configuration (the built-in defaults when absent) for a scope:
// - "user": every section; `credentials_store` normalised ("file", "keyring", else "auto");
//   MCP servers declared by the user file or without a source.
// - "project": never the user-only settings (`credentials_store`, [cli], [desktop] but for
//   `provider_access`, [telemetry], [notifications], [secrets], [remote]); providers that came from
//   the user file are left out and the project providers they shadowed put back in their place;
//   MCP servers declared by the project file or without a source.
// - any other text: as "user", with every MCP server.
// `config_version` and `default_model` are always written. Never fails.
std::string renderPlainTOMLForScope(const Config* cfg, std::string_view scope);

// Resolves the path with resolveConfigReadPath (a symbolic link is written through to its target;
// that error is returned unchanged) and writes the text there atomically with the mode; a write
// failure reads "write symlink target <quoted path>: <cause>".
base::Error atomicWriteToConfigFile(const base::Context& ctx, std::string_view path,
                                    std::string_view text, mode_t mode);

}  // namespace kestovan::config
