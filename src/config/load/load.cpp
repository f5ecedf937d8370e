/*
 * Builds the configuration of a workspace by laying the user file and then the project file over
 * the built-in defaults. The layers are first applied key by key to one Config and then merged per
 * section, which settles plugins, providers and the access list. Values the project may not change
 * are saved before its layer is applied and put back afterwards. Credential names come from the
 * merged providers, and keys are resolved last, once normalisation has settled the provider list.
 * Faults in a file's content become load warnings, while a refused path ends the load.
 */
#include "config/load/load.h"

#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/credentials/dotenv.h"
#include "config/editlock.h"
#include "config/effort.h"
#include "config/lkg.h"
#include "config/load/apply.h"
#include "config/load/backfill.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "config/mcp/plugins.h"
#include "config/mcp/project.h"
#include "config/pricing/pricing.h"
#include "config/retired.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {
namespace {

// For "." the bare name is used, so the path stays "kestovan.toml", relative to the working
// directory, both for reading and in warnings.
std::string inRoot(const std::string& root, std::string_view name) {
  return root == "." ? std::string(name) : paths::Join({root, name});
}

// The settings only the user file may set, as they were before the project file was applied.
struct UserOnlySettings {
  std::string update_channel;
  std::string desktop_language;
  std::string desktop_currency;
  std::string cli_metrics;
  bool filter_subprocess_env = false;
  bool protect_sensitive_files = false;
  bool import_ssh_config = false;
  std::vector<RemoteHostEntry> hosts;  // a deep copy: entries own their forwards

  // The initialiser is positional and must follow the field order above. Four strings are followed
  // by three bools, so two swapped values of one type would still compile and then restore the
  // wrong setting.
  static UserOnlySettings Save(const Config& c) {
    return {c.cli.update_channel,
            c.desktop.language,
            c.desktop.currency,
            c.telemetry.cli_metrics,
            c.secrets.filter_subprocess_env,
            c.secrets.protect_sensitive_files,
            c.remote.import_ssh_config,
            c.remote.hosts};
  }

  void Restore(Config& c) && {
    c.cli.update_channel = std::move(update_channel);
    c.desktop.language = std::move(desktop_language);
    c.desktop.currency = std::move(desktop_currency);
    c.telemetry.cli_metrics = std::move(cli_metrics);
    c.secrets.filter_subprocess_env = filter_subprocess_env;
    c.secrets.protect_sensitive_files = protect_sensitive_files;
    c.remote.import_ssh_config = import_ssh_config;
    c.remote.hosts = std::move(hosts);
  }
};

// A project file may only name a system prompt file inside its workspace (links followed), so a
// checked-out repository cannot have the agent read arbitrary files of the user into the prompt.
base::Error checkProjectSystemPromptFile(const std::string& root, std::string_view file) {
  std::string value(base::TrimSpace(file));
  if (value.empty()) return {};
  auto abs_root = paths::Abs(root);
  if (!abs_root) return abs_root.error();
  // Root and file are both resolved before they are compared. If the root /w is a link to /data/w,
  // the file p.md resolves to /data/w/p.md, which would look like an outside path next to /w.
  auto real_root = evalSymlinksAllowMissing(*abs_root);
  if (!real_root) return real_root.error();
  std::string joined = paths::IsAbs(value) ? value : paths::Join({*abs_root, value});
  auto real = evalSymlinksAllowMissing(joined);
  if (!real) return real.error();
  if (!pathWithinRoot(*real_root, *real)) {
    return base::NewError(fmt::format("resolves outside project root {}: {}",
                                      base::Quote(*real_root), base::Quote(*real)));
  }
  return {};
}

// Each fallback of loadForRoot starts again from here, so that nothing a failed apply may have set
// in the earlier Config is carried over.
Config freshDefaults(const std::optional<StringMap>& dotenv, const std::string& store) {
  Config c = Default();
  setExpansionEnv(c, dotenv);
  c.credentials_store = store;
  return c;
}

void normalizePluginCommandLines(Config& c) {
  for (PluginEntry& p : c.plugins) p = NormalizePluginCommandLine(std::move(p)).plugin;
}

// The order of the steps matters. normalizeDesktopOfficialProviderAccess may add an "orcalume"
// entry that lists the pro model; backfillOrcaLumePro runs after it, finds that model listed and
// adds no separate pro entry.
void normalizeForLoad(Config& c) {
  normalizePluginCommandLines(c);
  normalizeLegacyEffort(c);
  c.ignored_legacy_step_limits = normalizeLegacyAgentStepLimits(c);
  normalizeRetiredAutoPlan(c);
  normalizeLegacyMCPTiers(c);
  normalizeLegacyLongCatContextWindows(&c);
  normalizeLegacyQwenContextWindows(&c);
  normalizeLegacyKimiK3Catalog(&c);
  normalizeLegacyOpenCodeGoKimiK3Catalog(&c);
  normalizeLegacyMimoCustomProviders(&c);
  normalizeLegacyProviderModels(&c);
  normalizeDesktopOfficialProviderAccess(&c);
  normalizeOfficialOrcaLumeModels(&c);
  applyOrcaLumeOfficialDefaultPricing(&c);
  backfillOrcaLumeOfficialPrices(&c);
  normalizeEffortConfig(&c);
  backfillOrcaLumePro(&c);
}

}  // namespace

void addLoadWarning(Config& cfg, std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (!t.empty()) cfg.load_warnings.push_back(std::move(t));
}

// Reaches only the plugins in the list at the time of the call. Later additions need another call,
// which is why loadForRoot makes one again near its end.
void setExpansionEnv(Config& cfg, const std::optional<StringMap>& env) {
  cfg.expansion_env = env.value_or(StringMap{});
  for (PluginEntry& p : cfg.plugins) p.expansion_env = cfg.expansion_env;
}

std::string mcpGlobalMigrationMarkerPath() {
  std::string dir = paths::userSupportDir();
  if (dir.empty()) return "";
  return paths::Join({dir, "mcp-global-migration-v1"});
}

bool mcpGlobalMigrationComplete() {
  const std::string marker = mcpGlobalMigrationMarkerPath();
  struct stat st {};
  // Any stat failure, such as a directory that may not be searched, reads as "not yet run", as
  // does an unknown state directory. What kind of file the marker is does not matter.
  return !marker.empty() && ::stat(marker.c_str(), &st) == 0;
}

StringList credentialEnvNamesForRoot(std::string_view root) {
  const std::string r = resolveRoot(root);
  Config c = Default();
  std::vector<std::string> paths;
  if (std::string user = paths::userConfigLoadPath(); !user.empty()) paths.push_back(user);
  paths.push_back(inRoot(r, "kestovan.toml"));
  // Each file read and decoded once, for its values and for the provider merge: this runs at
  // every start (the credentials import) besides the load.
  std::vector<ConfigFileLayer> layers;
  // ordered keeps pointers into layers. Without the reserve, the second emplace_back could
  // reallocate the vector and leave the first pointer dangling.
  layers.reserve(paths.size());
  std::vector<const ConfigFileLayer*> ordered;
  for (const std::string& p : paths) {
    const ConfigFileLayer& layer = layers.emplace_back(readConfigFileLayer(p));
    (void)applyConfigFileLayer(c, layer);
    ordered.push_back(&layer);
  }
  if (auto merged = mergeTOMLProviderLayers(ordered); merged && merged->declared) {
    c.providers = std::move(merged->providers);
  }
  return credentialEnvNamesFromConfig(c);
}

base::Error migrateLegacyCredentialsIfNeededForRoot(const base::Context& ctx,
                                                    std::string_view root) {
  return migrateLegacyCredentials(ctx, credentialEnvNamesForRoot(root));
}

void loadCredentialStoreForRoot(std::string_view root) {
  if (credentialEnvNamesForRoot(root).empty()) return;
  loadCredentialsFileIntoEnv();
}

std::optional<StringMap> loadDotEnvForRoot(std::string_view root) {
  auto values = loadProjectDotEnvForExpansion(resolveRoot(root));
  loadCredentialStoreForRoot(root);
  return values;
}

void restoreUnresolvableProjectDefaultModel(Config& cfg, std::string_view user_default) {
  if (cfg.default_model == user_default) return;
  if (ResolveModel(&cfg, cfg.default_model)) return;
  // If neither model resolves, the project's choice stays. For a user default "kimi" that resolves
  // and a project value "nosuch/x" that does not, default_model becomes "kimi" and "nosuch/x" is
  // kept as the ignored one.
  if (!ResolveModel(&cfg, user_default)) return;
  cfg.ignored_project_default_model = cfg.default_model;
  cfg.default_model = std::string(user_default);
}

base::Result<Config> Load() { return LoadForRoot("."); }

base::Result<Config> LoadForRoot(std::string_view root) { return loadForRoot(root, true); }

base::Result<Config> LoadForRootReadOnly(std::string_view root) { return loadForRoot(root, false); }

base::Result<Config> loadForRoot(std::string_view root, bool runtime) {
  const std::string r = resolveRoot(root);
  const std::string project_path = inRoot(r, "kestovan.toml");

  // Unsafe paths fail the load before anything is read or put into the environment.
  if (std::string user = paths::userConfigPath(); !user.empty()) {
    if (auto resolved = resolveConfigAccessPath(user, true); !resolved) {
      return base::Fail(resolved.error());
    }
  }
  if (auto resolved = resolveConfigAccessPath(project_path, false); !resolved) {
    return base::Fail(resolved.error());
  }

  // Each file is read and parsed once: the dotenv files through this cache, the configuration
  // files as layers that serve the key-by-key application, the section merges and the credentials
  // store setting alike.
  DotEnvFiles dotenv_files;
  const std::optional<StringMap> dotenv = loadProjectDotEnvForExpansion(r, &dotenv_files);

  const std::string user_path = paths::userConfigLoadPath();
  std::optional<ConfigFileLayer> user;
  // This read and the next are the only places where runtime is used; from here on both modes run
  // the same code.
  if (!user_path.empty()) user = readConfigFileLayer(user_path, runtime);
  ConfigFileLayer project = readConfigFileLayer(project_path, runtime);
  std::string user_store;
  // Taken from the parsed user document before any layer is applied, so it is at hand even when
  // applying that file fails, and a project file has no say in it.
  if (user && user->doc) user_store = user->doc->TopLevelString("credentials_store").value_or("");

  const std::string store = credentialsStoreModeFor(user_store);
  Config c = freshDefaults(dotenv, store);

  std::vector<const ConfigFileLayer*> files;
  bool user_ok = false;
  bool user_defines_default_model = false;
  if (user) {
    if (base::Error err = applyConfigFileLayer(c, *user)) {
      // The snapshot is loaded into its own Config, which replaces c only if that works. Otherwise
      // c is built afresh, because the failed apply may have left some of its values there.
      Config snapshot = freshDefaults(dotenv, store);
      if (!loadLastKnownGoodUserConfig(snapshot)) {
        c = std::move(snapshot);
        addLoadWarning(c, fmt::format("user config {} is invalid ({}); using last-known-good "
                                      "snapshot in memory without modifying the original file",
                                      user_path, err.Message()));
      } else {
        c = freshDefaults(dotenv, store);
        addLoadWarning(c, fmt::format("user config {} is invalid ({}); using built-in defaults in "
                                      "memory without modifying the original file",
                                      user_path, err.Message()));
      }
    } else {
      user_ok = true;
      user_defines_default_model = user->meta.IsDefined({"default_model"});
    }
    files.push_back(&*user);
  }

  // These copies have to be made between the two applies: here c holds what the user file, the
  // snapshot or the defaults gave, and the next apply may overwrite it.
  const std::string saved_default_model = c.default_model;
  UserOnlySettings user_only = UserOnlySettings::Save(c);
  const std::string saved_prompt_file = c.agent.system_prompt_file;

  bool project_applied = false;
  if (base::Error err = applyConfigFileLayer(c, project)) {
    addLoadWarning(c, fmt::format("project config {} is invalid ({}); ignored for this workspace",
                                  project_path, err.Message()));
  } else {
    project_applied = true;
    files.push_back(&project);
    // Checked only if the project file itself sets the key. A path from the user file is not
    // confined to the workspace.
    if (project.meta.IsDefined({"agent", "system_prompt_file"})) {
      if (base::Error err = checkProjectSystemPromptFile(r, c.agent.system_prompt_file)) {
        addLoadWarning(
            c, fmt::format("project config {}: agent.system_prompt_file {} {}; ignored",
                           project_path, base::Quote(c.agent.system_prompt_file), err.Message()));
        c.agent.system_prompt_file = saved_prompt_file;
      }
    }
  }
  const bool project_declares_plugins = project_applied && project.meta.IsDefined({"plugins"});
  const bool project_declares_providers = project_applied && project.meta.IsDefined({"providers"});

  auto providers = mergeTOMLProviderLayers(files);

  // Credential names: the defaults with both files applied, providers as the merge gives them.
  // With a broken user file the names are those of the defaults and the project file alone.
  {
    StringList names;
    if (user_ok || !user) {
      // The merged list is lent to c while the names are collected and then swapped back, which
      // avoids a copy. Both swaps need the same condition, since the merged list is installed for
      // good further down.
      if (providers && providers->declared) std::swap(c.providers, providers->providers);
      names = credentialEnvNamesFromConfig(c);
      if (providers && providers->declared) std::swap(c.providers, providers->providers);
    } else {
      Config names_cfg = Default();
      if (project_applied) (void)applyConfigFileLayer(names_cfg, project);
      names = credentialEnvNamesFromConfig(names_cfg);
    }
    if (!names.empty()) {
      for (const std::string& warning : loadCredentialsFileIntoEnv(&dotenv_files)) {
        addLoadWarning(c, warning);
      }
    }
  }

  // Has to come after the project layer and before normalizeForLoad: the official price steps look
  // at desktop.currency, which must be the user's by then.
  std::move(user_only).Restore(c);

  if (auto plugins = mergeTOMLPluginLayers(files); !plugins) {
    addLoadWarning(c, fmt::format("plugin configuration could not be merged ({}); continuing "
                                  "without those entries",
                                  plugins.error().Message()));
    // The list then is the project file's own, as decoded: keep its declarations project-scoped.
    if (project_declares_plugins) {
      for (PluginEntry& p : c.plugins) p.source = std::string(MCPSourceProjectConfig);
    }
  } else {
    c.plugins = std::move(*plugins);
  }

  // Records which file scope each provider came from, for the decision on keys at the end. Both
  // lists stay empty when the merge succeeds and no file declares a provider; the last loop then
  // puts every entry in the project list.
  ProviderDeclarations declarations;
  if (!providers) {
    addLoadWarning(c, fmt::format("provider configuration could not be merged ({}); keeping "
                                  "providers already loaded",
                                  providers.error().Message()));
    // Without the merge, a project list decoded over the user's replaced it as a whole: every
    // entry then counts as the project's for key withholding.
    (project_declares_providers ? declarations.project : declarations.user) = c.providers;
  } else if (providers->declared) {
    c.providers = std::move(providers->providers);
    c.provider_sources = std::move(providers->sources);
    c.shadowed_project_providers = std::move(providers->shadowed);
    declarations = std::move(providers->declarations);
  }

  if (auto access = mergeTOMLProviderAccessLayers(files); !access) {
    addLoadWarning(c, fmt::format("provider access configuration could not be merged ({})",
                                  access.error().Message()));
  } else if (access->declared) {
    c.desktop.provider_access = std::move(access->names);
  }

  if (auto mcp = loadMCPJSON(inRoot(r, ".mcp.json")); !mcp) {
    addLoadWarning(c, fmt::format("project .mcp.json is invalid ({}); MCP servers from that file "
                                  "are ignored",
                                  mcp.error().Message()));
  } else {
    mergeMCPJSON(c, *mcp);
  }
  if (!mcpGlobalMigrationComplete()) mergeMCPJSON(c, loadLegacyMCP(paths::legacyConfigPath()));
  (void)mergeInstalledPluginPackages(c, r);

  // The merges above replace whole lists, so plugins and providers normalised any earlier would be
  // overwritten.
  normalizeForLoad(c);

  if (user_defines_default_model) restoreUnresolvableProjectDefaultModel(c, saved_default_model);

  // Sets the mode from the user file again, which discards whatever the project layer may have
  // written to this field.
  c.credentials_store = credentialsStoreModeFor(user_store);
  setExpansionEnv(c, dotenv);

  // Entries no file declared (defaults, backfills derived from declared entries) get a key only
  // when they send it where a user or built-in provider with the same key variable does.
  std::set<std::string, std::less<>> declared_names;
  for (const auto* list : {&declarations.user, &declarations.project}) {
    for (const ProviderEntry& p : *list) declared_names.insert(providerMergeKey(p));
  }
  for (const ProviderEntry& p : c.providers) {
    if (!declared_names.contains(providerMergeKey(p))) declarations.project.push_back(p);
  }
  // Comes last because it needs the final entries, backfilled ones included, and the completed
  // declarations.
  resolveProviderCredentialsForRoot(r, c, declarations, &dotenv_files);
  return c;
}

}  // namespace kestovan::config
