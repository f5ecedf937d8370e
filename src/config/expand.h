// "${VAR}" and "${VAR:-default}" references, expanded at the moment of use in the settings that
// allow them (proxy settings, skill paths, sandbox roots, MCP server declarations); the model keeps
// the text as written.
//
// A reference is "${", a name (a letter or "_", then letters, digits, "_"), optionally ":-" and a
// default without "}", and "}" (paths/expand.h has the exact grammar). A found variable gives its
// value, else the default, else nothing. Replacement text is not scanned again; a "${" that forms
// no reference stays as written.
//
// Where values come from is the caller's choice, through a lookup. The scoped lookup of the
// configuration reads the process environment first (a variable set to "" counts as not found and
// ends the search) and then the project ".env" values the configuration carries.
//
// Values from project sources (anything read from a workspace: its "kestovan.toml" settings and
// MCP declarations, its ".mcp.json") expand only through the project lookup, which hides the
// user's credentials from the process environment: the names the credentials file put there and
// the names registered as credential variables. A checked-out project thus cannot have the user's
// stored secrets sent to a proxy or server it names; the project ".env" and variables the user
// exported stay available. The configuration's settings expand through expandSetting, which
// knows which settings the project file set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "paths/expand.h"

namespace kestovan::config {

// The reference grammar, the process-environment lookup and expansion with a given lookup are
// the path layer's (paths/expand.h); the configuration adds the scoped and project lookups.
using paths::ExpandVars;
using paths::expandVarsWithLookup;
using paths::processVarLookup;
using paths::VarLookup;

// Names to treat as unset in the process environment.
using VarHidden = std::function<bool(std::string_view name)>;

// The scoped lookup: when the process environment has name set (and hidden does not hold it), it
// decides: found when not empty, and expansion_env is not consulted. Otherwise expansion_env's
// value when not empty.
std::optional<std::string> scopedVarLookup(std::string_view name, const StringMap& expansion_env,
                                           const VarHidden& hidden = nullptr);
// scopedVarLookup as a VarLookup. It refers to expansion_env, which must outlive it.
VarLookup ScopedVarLookup(const StringMap& expansion_env, VarHidden hidden = nullptr);

// Whether a project value must not read name from the process environment: the credentials file
// put its current value there (a tracked source of kind "credentials" whose value is still the
// one in force), or it is a registered credential variable (childenv::RegisterCredentialEnvKeys).
bool hiddenFromProjectValues(std::string_view name);
// The one lookup for values from project sources: the scoped lookup over expansion_env (the
// project ".env") with hiddenFromProjectValues. It refers to expansion_env.
VarLookup ProjectVarLookup(const StringMap& expansion_env);
// Expansion with ProjectVarLookup.
std::string expandProjectVars(std::string_view text, const StringMap& expansion_env);

// Expansion with the scoped lookup over the configuration's expansion environment; ExpandVars for
// an absent configuration. For values of the user's own scopes: settings go through
// expandSetting.
std::string expandVars(const Config* cfg, std::string_view text);

// A setting of cfg (key path from the document root, e.g. {"network", "proxy", "password"}) that
// allows references: expandProjectVars when the project file set it (cfg->project_keys), else
// expandVars.
std::string expandSetting(const Config* cfg, const StringList& key, std::string_view text);

// The table with every value expanded (keys unchanged).
StringMap expandMap(const StringMap& values, const VarLookup& lookup);

// A copy of the declaration with `command`, `url`, every element of `args` and the values of `env`
// and `headers` expanded with lookup. Everything else is copied unchanged.
PluginEntry ExpandedPlugin(const PluginEntry& plugin, const VarLookup& lookup);
// ExpandedPlugin over the declaration's own expansion environment: ProjectVarLookup for
// declarations of project sources (ProjectScoped), the scoped lookup for the others.
PluginEntry ExpandedPlugin(const PluginEntry& plugin);

}  // namespace kestovan::config
