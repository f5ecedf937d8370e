// "${VAR}" and "${VAR:-default}" references, expanded at the moment of use in the settings that
// allow them (proxy settings, skill paths, sandbox roots, MCP server declarations); the model keeps
// the text as written.
//
// A reference is "${", a name (a letter or "_", then letters, digits, "_"), optionally ":-" and a
// default without "}", and "}". A found variable gives its value, else the default, else nothing.
// Replacement text is not scanned again; a "${" that forms no reference stays as written.
//
// Where values come from is the caller's choice, through a lookup. The scoped lookup of the
// configuration reads the process environment first (a variable set to "" counts as not found and
// ends the search) and then the project ".env" values the configuration carries. Declarations from
// project sources (a workspace's "kestovan.toml" or ".mcp.json") are expanded with the names that
// the user's credentials file put into the process environment hidden, so a checked-out project
// cannot have the user's stored secrets sent to a server it names; the project ".env" and
// variables the user exported stay available.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestovan::config {

// A name in; its value when found, none otherwise (a found empty value replaces the reference
// with nothing, not with the default).
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;
using VarNameSet = std::set<std::string, std::less<>>;

// Expands every reference of text, scanning left to right without overlap.
std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup);

// The process environment: found when set and not empty.
std::optional<std::string> processVarLookup(std::string_view name);
// Expansion with processVarLookup.
std::string ExpandVars(std::string_view text);

// The scoped lookup: when the process environment has name set (and name is not in hidden), it
// decides: found when not empty, and expansion_env is not consulted. Otherwise expansion_env's
// value when not empty. A hidden name is treated as unset in the process environment.
std::optional<std::string> scopedVarLookup(std::string_view name, const StringMap& expansion_env,
                                           const VarNameSet* hidden = nullptr);
// scopedVarLookup as a VarLookup. It refers to expansion_env and hidden, which must outlive it.
VarLookup ScopedVarLookup(const StringMap& expansion_env, const VarNameSet* hidden = nullptr);

// Expansion with the scoped lookup over the configuration's expansion environment; ExpandVars for
// an absent configuration.
std::string expandVars(const Config* cfg, std::string_view text);

// The table with every value expanded (keys unchanged).
StringMap expandMap(const StringMap& values, const VarLookup& lookup);

// The names whose current process value was put there by the user's credentials file (the tracked
// credential sources of kind "credentials" whose value is still the one in force).
VarNameSet credentialsFileVarNames();

// A copy of the declaration with `command`, `url`, every element of `args` and the values of `env`
// and `headers` expanded with the scoped lookup over its own expansion environment, the names in
// hidden treated as unset in the process environment. Everything else is copied unchanged.
PluginEntry ExpandedPlugin(const PluginEntry& plugin, const VarNameSet& hidden);
// ExpandedPlugin hiding credentialsFileVarNames for declarations of project sources
// (ProjectScoped), hiding nothing for the others.
PluginEntry ExpandedPlugin(const PluginEntry& plugin);

}  // namespace kestovan::config
