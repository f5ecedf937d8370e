/*
 * Supplies the variable lookups behind "${VAR}" and applies them to settings, tables and plugin
 * declarations. The origin of a text picks its lookup: project text gets the scoped lookup with
 * hiddenFromProjectValues added, other text the plain scoped one. Both end in scopedVarLookup, and
 * expandVarsWithLookup does the replacing.
 */
#include "config/expand.h"

#include <utility>

#include "base/env.h"
#include "childenv/childenv.h"
#include "config/tables.h"

namespace kestovan::config {

std::optional<std::string> scopedVarLookup(std::string_view name, const StringMap& expansion_env,
                                           const VarHidden& hidden) {
  // An empty predicate hides nothing and must not be called. A hidden name skips only the process
  // environment, so the project's own value can still answer.
  if (!hidden || !hidden(name)) {
    if (std::optional<std::string> value = base::env::Lookup(name)) {
      if (value->empty()) return std::nullopt;
      return value;
    }
  }
  auto it = expansion_env.find(std::string(name));
  if (it == expansion_env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

VarLookup ScopedVarLookup(const StringMap& expansion_env, VarHidden hidden) {
  return [&expansion_env, hidden = std::move(hidden)](std::string_view name) {
    return scopedVarLookup(name, expansion_env, hidden);
  };
}

bool hiddenFromProjectValues(std::string_view name) {
  if (childenv::RegisteredCredentialEnvKey(name)) return true;
  std::optional<TrackedCredentialSource> tracked = TrackedCredentialSources().Get(name);
  // The value is compared as well as the kind: tracked as "old" but now "exported", a variable no
  // longer holds the stored secret and stays visible.
  return tracked && tracked->source.Kind == CredentialSourceCredentials &&
         base::env::Lookup(name) == tracked->value;
}

VarLookup ProjectVarLookup(const StringMap& expansion_env) {
  return ScopedVarLookup(expansion_env, hiddenFromProjectValues);
}

std::string expandProjectVars(std::string_view text, const StringMap& expansion_env) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  return expandVarsWithLookup(text, ProjectVarLookup(expansion_env));
}

std::string expandVars(const Config* cfg, std::string_view text) {
  if (cfg == nullptr) return ExpandVars(text);
  if (text.find("${") == std::string_view::npos) return std::string(text);
  return expandVarsWithLookup(text, ScopedVarLookup(cfg->expansion_env));
}

std::string expandSetting(const Config* cfg, const StringList& key, std::string_view text) {
  if (cfg != nullptr && cfg->project_keys.contains(key)) {
    return expandProjectVars(text, cfg->expansion_env);
  }
  return expandVars(cfg, text);
}

StringMap expandMap(const StringMap& values, const VarLookup& lookup) {
  StringMap out;
  for (const auto& [key, value] : values) {
    // Keys are copied unchanged in the source's order, so the end is the fitting hint.
    out.emplace_hint(out.end(), key, expandVarsWithLookup(value, lookup));
  }
  return out;
}

PluginEntry ExpandedPlugin(const PluginEntry& plugin, const VarLookup& lookup) {
  // Starting from a full copy carries over the fields not expanded below, such as the name and
  // source.
  PluginEntry out = plugin;
  out.command = expandVarsWithLookup(plugin.command, lookup);
  out.url = expandVarsWithLookup(plugin.url, lookup);
  for (std::string& arg : out.args) arg = expandVarsWithLookup(arg, lookup);
  for (auto& [key, value] : out.env) value = expandVarsWithLookup(value, lookup);
  for (auto& [key, value] : out.headers) value = expandVarsWithLookup(value, lookup);
  return out;
}

PluginEntry ExpandedPlugin(const PluginEntry& plugin) {
  if (ProjectScoped(plugin.source)) {
    // The lookup refers to the argument's map, which outlives this call.
    return ExpandedPlugin(plugin, ProjectVarLookup(plugin.expansion_env));
  }
  return ExpandedPlugin(plugin, ScopedVarLookup(plugin.expansion_env));
}

}  // namespace kestovan::config
