// "Settings", "DesktopStartupSettings", "ReloadUserConfig" and "OpenUserConfigPath": the settings
// page's views of the user configuration. Nothing here writes a file and nothing is cached; each
// call loads the configuration afresh. One credential resolver for the active workspace root and
// one credentials revision serve the whole view, so every key variable is resolved and the
// credentials file hashed once per call.
#include "desktop/settings_view.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/load/load.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_official.h"
#include "desktop/views.h"
#include "paths/locations.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "provider/responses/responses.h"
#include "sandbox/shell.h"

namespace kestovan::desktop {

namespace {

// Starts from an explicit array, so an empty vector becomes [] and never null. The ToJson overload
// is picked by the element type, so a new element type needs its own overload before its list can
// go through here.
template <typename T>
base::Json listJson(const std::vector<T>& list) {
  base::Json out = base::Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}

// A stored limit: the default when below 1, at most 32.
int64_t clampLimit(int64_t stored, int64_t fallback) {
  // Zero and negative values count as unset: with a fallback of 6, a stored -5 gives 6 and a
  // stored 40 gives 32. The fallback is returned as it is, without the cap.
  if (stored < 1) return fallback;
  return std::min<int64_t>(stored, 32);
}

// The effective shell of the [tools.shell] preference and path of the user configuration.
std::string effectiveShellView(const base::Context& ctx, std::string_view prefer,
                               std::string_view path) {
  const sandbox::Shell shell = sandbox::ResolveShell(ctx, prefer, path, nullptr);
  return sandboxEffectiveShellView(shell.Kind, shell.Path);
}

// The built-in kinds are registered by the first runtime assembly; the page may ask before.
// Each Register is idempotent.
void registerBuiltinProviderKinds() {
  provider::openai::Register();
  provider::anthropic::Register();
  provider::responses::Register();
}

}  // namespace

base::Json ToJson(const PermissionsView& v) {
  base::Json j = base::Json::object();
  j["mode"] = v.Mode;
  j["allow"] = textList(v.Allow);
  j["ask"] = textList(v.Ask);
  j["deny"] = textList(v.Deny);
  return j;
}

// The keys come out in the order of the assignments, and the settings page test compares that
// order.
base::Json ToJson(const SandboxView& v) {
  base::Json j = base::Json::object();
  j["bash"] = v.Bash;
  j["network"] = v.Network;
  j["workspaceRoot"] = v.WorkspaceRoot;
  j["allowWrite"] = textList(v.AllowWrite);
  j["effectiveWorkspaceRoot"] = v.EffectiveWorkspaceRoot;
  j["effectiveWriteRoots"] = textList(v.EffectiveWriteRoots);
  j["shell"] = v.Shell;
  // An empty name leaves the key out altogether, so a reader has to test for the key and not for
  // an empty string.
  if (!v.EffectiveShell.empty()) j["effectiveShell"] = v.EffectiveShell;
  return j;
}

base::Json ToJson(const NetworkView& v) {
  // The nested object is built first and moved in at the end, which keeps "proxy" as the last key
  // of the record.
  base::Json proxy = base::Json::object();
  proxy["type"] = v.Proxy.Type;
  proxy["server"] = v.Proxy.Server;
  proxy["port"] = v.Proxy.Port;
  proxy["username"] = v.Proxy.Username;
  proxy["password"] = v.Proxy.Password;
  base::Json j = base::Json::object();
  j["proxyMode"] = v.ProxyMode;
  j["proxyUrl"] = v.ProxyURL;
  j["noProxy"] = v.NoProxy;
  j["proxy"] = std::move(proxy);
  return j;
}

base::Json ToJson(const AgentView& v) {
  base::Json j = base::Json::object();
  j["temperature"] = v.Temperature;
  j["maxSteps"] = v.MaxSteps;
  j["plannerMaxSteps"] = v.PlannerMaxSteps;
  j["maxSubagentDepth"] = v.MaxSubagentDepth;
  j["maxSubagentConcurrency"] = v.MaxSubagentConcurrency;
  j["maxParallelWriters"] = v.MaxParallelWriters;
  j["systemPrompt"] = v.SystemPrompt;
  j["coldResumePrune"] = v.ColdResumePrune;
  j["reasoningLanguage"] = v.ReasoningLanguage;
  return j;
}

// Nested records and lists go through their own overloads. A field added to SettingsView reaches
// the page only when it gets a line here, and the key list in the settings page test has to grow
// with it. Two keys are conditional: "conversationWidth" and "loadError".
base::Json ToJson(const SettingsView& v) {
  base::Json j = base::Json::object();
  j["defaultModel"] = v.DefaultModel;
  j["plannerModel"] = v.PlannerModel;
  j["subagentModel"] = v.SubagentModel;
  j["subagentEffort"] = v.SubagentEffort;
  j["autoPlan"] = v.AutoPlan;
  j["providers"] = listJson(v.Providers);
  j["officialProviders"] = listJson(v.OfficialProviders);
  j["providerPresets"] = listJson(v.ProviderPresets);
  j["permissions"] = ToJson(v.Permissions);
  j["sandbox"] = ToJson(v.Sandbox);
  j["network"] = ToJson(v.Network);
  j["agent"] = ToJson(v.Agent);
  j["bot"] = ToJson(v.Bot);
  j["desktopLanguage"] = v.DesktopLanguage;
  j["desktopCurrency"] = v.DesktopCurrency;
  j["desktopLayoutStyle"] = v.DesktopLayoutStyle;
  j["desktopTheme"] = v.DesktopTheme;
  j["desktopThemeStyle"] = v.DesktopThemeStyle;
  j["closeBehavior"] = v.CloseBehavior;
  j["displayMode"] = v.DisplayMode;
  j["statusBarStyle"] = v.StatusBarStyle;
  j["statusBarItems"] = textList(v.StatusBarItems);
  j["defaultToolApprovalMode"] = v.DefaultToolApprovalMode;
  j["checkUpdates"] = v.CheckUpdates;
  j["updateChannel"] = v.UpdateChannel;
  j["telemetry"] = v.Telemetry;
  j["metrics"] = v.Metrics;
  j["expandThinking"] = v.ExpandThinking;
  if (!v.ConversationWidth.empty()) j["conversationWidth"] = v.ConversationWidth;
  j["configPath"] = v.ConfigPath;
  j["providerKinds"] = textList(v.ProviderKinds);
  j["autoApproveTools"] = v.AutoApproveTools;
  j["bypass"] = v.Bypass;
  // The presence of this key marks the fallback view, so a successful load must leave LoadError
  // empty.
  if (!v.LoadError.empty()) j["loadError"] = v.LoadError;
  return j;
}

// The width, the warnings and the path are left out when empty. A record built without a
// configuration has neither warnings nor a path until DesktopStartupSettings fills them in.
base::Json ToJson(const DesktopStartupSettingsView& v) {
  base::Json j = base::Json::object();
  j["bot"] = ToJson(v.Bot);
  j["desktopLanguage"] = v.DesktopLanguage;
  j["desktopLayoutStyle"] = v.DesktopLayoutStyle;
  j["desktopTheme"] = v.DesktopTheme;
  j["desktopThemeStyle"] = v.DesktopThemeStyle;
  j["displayMode"] = v.DisplayMode;
  j["statusBarStyle"] = v.StatusBarStyle;
  j["statusBarItems"] = textList(v.StatusBarItems);
  j["checkUpdates"] = v.CheckUpdates;
  j["updateChannel"] = v.UpdateChannel;
  if (!v.ConversationWidth.empty()) j["conversationWidth"] = v.ConversationWidth;
  if (!v.ConfigWarnings.empty()) j["configWarnings"] = textList(v.ConfigWarnings);
  if (!v.ConfigPath.empty()) j["configPath"] = v.ConfigPath;
  return j;
}

PermissionsView permissionsViewFromConfig(const config::Config* cfg) {
  PermissionsView out;
  if (cfg == nullptr) return out;
  const std::string_view mode = base::TrimSpace(cfg->permissions.mode);
  // The mode is stored trimmed but not checked here: " deny " becomes "deny". A blank mode keeps
  // the record's initial "ask".
  if (!mode.empty()) out.Mode = std::string(mode);
  out.Allow = cfg->permissions.allow;
  out.Ask = cfg->permissions.ask;
  out.Deny = cfg->permissions.deny;
  return out;
}

// Without a configuration the record stays empty, so even the proxy mode and the proxy type are ""
// there. The "socks5" fallback below applies only to a configuration that was loaded.
NetworkView networkViewFromConfig(const config::Config* cfg) {
  NetworkView out;
  if (cfg == nullptr) return out;
  const config::NetworkConfig& n = cfg->network;
  out.ProxyMode = config::NetworkProxyMode(cfg);
  out.ProxyURL = n.proxy_url;
  out.NoProxy = n.no_proxy;
  // Trimming only decides whether the type is blank. Any other type is passed on exactly as
  // stored, with its surrounding spaces if it has them.
  out.Proxy.Type = base::TrimSpace(n.proxy.type).empty() ? "socks5" : n.proxy.type;
  out.Proxy.Server = n.proxy.server;
  out.Proxy.Port = n.proxy.port;
  out.Proxy.Username = n.proxy.username;
  out.Proxy.Password = n.proxy.password;
  return out;
}

AgentView agentViewFromConfig(const config::Config* cfg) {
  AgentView out;
  if (cfg == nullptr) return out;
  const config::AgentConfig& a = cfg->agent;
  out.Temperature = a.temperature;
  out.MaxSteps = a.max_steps;
  out.PlannerMaxSteps = a.planner_max_steps;
  // Only a stored 1 gives 1. Unset, negative and larger values all give 2, so a stored 3 shows as
  // 2.
  out.MaxSubagentDepth = a.max_subagent_depth == 1 ? 1 : 2;
  // Concurrency has to be settled before the writers, because its clamped value is their upper
  // bound. Stored 4 and 10 give 4 and min(10, 4) = 4; stored 2 and 0 give 2 and min(3, 2) = 2, so
  // even the default of three writers can be cut.
  out.MaxSubagentConcurrency = clampLimit(a.max_subagent_concurrency, 6);
  out.MaxParallelWriters =
      std::min(clampLimit(a.max_parallel_writers, 3), out.MaxSubagentConcurrency);
  out.SystemPrompt = a.system_prompt;
  out.ColdResumePrune = config::ColdResumePruneEnabled(cfg);
  out.ReasoningLanguage = config::NormalizeReasoningLanguage(a.reasoning_language);
  return out;
}

DesktopStartupSettingsView desktopStartupSettingsFromConfig(const config::Config* cfg) {
  DesktopStartupSettingsView out;
  // Set ahead of the null check so that both paths carry bot settings; without a configuration
  // they come from a default BotConfig.
  out.Bot = botSettingsView(cfg == nullptr ? config::BotConfig{} : cfg->bot);
  if (cfg == nullptr) {
    // The record's own initial list is empty, so the built-in items have to be asked for; the
    // getter accepts a null configuration for this. The other fields already start at their
    // defaults.
    out.StatusBarItems = config::DesktopStatusBarItems(nullptr);
    return out;
  }
  out.DesktopLanguage = config::DesktopLanguage(cfg);
  out.DesktopLayoutStyle = config::DesktopLayoutStyle(cfg);
  out.DesktopTheme = config::DesktopTheme(cfg);
  out.DesktopThemeStyle = config::DesktopThemeStyle(cfg);
  out.DisplayMode = config::DesktopDisplayMode(cfg);
  out.StatusBarStyle = config::DesktopStatusBarStyle(cfg);
  out.StatusBarItems = config::DesktopStatusBarItems(cfg);
  out.CheckUpdates = config::DesktopCheckUpdates(cfg);
  out.UpdateChannel = config::DesktopUpdateChannel(cfg);
  out.ConversationWidth = config::DesktopConversationWidth(cfg);
  out.ConfigWarnings = config::LoadWarnings(cfg);
  // The path does not depend on cfg: it is the user configuration's location even when cfg was
  // loaded for a workspace root.
  out.ConfigPath = paths::UserConfigPath();
  return out;
}

std::string sandboxEffectiveShellView(sandbox::ShellKind kind, std::string_view path) {
  if (kind == sandbox::ShellKind::kPowerShell) {
    // A temporary Shell is built only to ask whether this executable can chain commands, so the
    // answer depends on the path as well as the kind. An empty path gives "powershell".
    return sandbox::Shell{.Kind = kind, .Path = std::string(path)}.SupportsChaining()
               ? "pwsh"
               : "powershell";
  }
  std::string p(path);
  // Slashes and case are evened out first, so that one lower-case search covers "C:\PROGRAM
  // FILES\GIT\USR\BIN\BASH.EXE" and "C:/tools/git/bash.exe" alike.
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::ToLowerASCII(p);
  return p.find("/git/") != std::string::npos && p.ends_with("bash.exe") ? "git-bash" : "bash";
}

// Builds the whole page record in one pass: provider kinds and the live controller's flags first,
// then the user configuration. A failed load returns early with built-in values and LoadError set,
// so whatever must appear in both outcomes has to be filled in before the load.
SettingsView App::Settings() {
  SettingsView out;
  // Must come before Kinds(), or the list could lack the built-in kinds when no runtime has been
  // assembled yet.
  registerBuiltinProviderKinds();
  out.ProviderKinds = provider::Kinds();
  const std::string root = activeWorkspaceRoot();
  // The live controller decides, whatever the file says: it may not be rebuilt yet.
  if (const std::shared_ptr<control::SessionAPI> ctrl = activeCtrl()) {
    // Without an active controller both flags keep their initial false. They are read ahead of the
    // load, so the fallback view shows them too.
    out.AutoApproveTools = ctrl->AutoApproveTools();
    out.Bypass = out.AutoApproveTools;
  }
  auto loaded = loadDesktopUserConfigForViewWithCredentials();
  if (!loaded) {
    // The fallback view: built-in values, no configuration path; the page learns why from
    // "loadError" (the start-up settings carry the same as a warning).
    const config::Config defaults = config::Default();
    // The record has no initial value for the bash mode, so it is derived from the default
    // configuration.
    out.Sandbox.Bash = config::BashMode(&defaults);
    out.Sandbox.EffectiveShell = effectiveShellView(bootContext(), "auto", "");
    out.Bot = botSettingsView(config::BotConfig{});
    out.StatusBarItems = config::DesktopStatusBarItems(nullptr);
    out.OfficialProviders = officialProviderViewsForRootWithResolver({}, "", ".", nullptr);
    out.ProviderPresets = providerPresetViewsForRootWithResolver(nullptr, root, nullptr);
    out.LoadError = loaded.error().Message();
    // An empty message would drop the "loadError" key from the JSON, and the page could not tell
    // the fallback view from a loaded one.
    if (out.LoadError.empty()) out.LoadError = "user configuration could not be loaded";
    return out;
  }
  // Refers into loaded, which therefore has to stay alive and unmoved until the view is complete.
  const config::Config& cfg = *loaded;
  out.DefaultModel = cfg.default_model;
  out.PlannerModel = cfg.agent.planner_model;
  out.SubagentModel = cfg.agent.subagent_model;
  out.SubagentEffort = cfg.agent.subagent_effort;

  out.Permissions = permissionsViewFromConfig(&cfg);
  // This platform's own sandbox: bubblewrap confines bash unless the file turns it off.
  out.Sandbox.Bash = config::BashMode(&cfg);
  out.Sandbox.Network = cfg.sandbox.network;
  out.Sandbox.WorkspaceRoot = cfg.sandbox.workspace_root;
  out.Sandbox.AllowWrite = cfg.sandbox.allow_write;
  // Computed for the active workspace root, so the same file can give other write roots once
  // another tab is active.
  out.Sandbox.EffectiveWriteRoots = config::WriteRootsForRoot(&cfg, root);
  if (!out.Sandbox.EffectiveWriteRoots.empty()) {
    // The first write root is the workspace itself; the stored allow_write entries follow it. With
    // no write roots the effective workspace root stays empty.
    out.Sandbox.EffectiveWorkspaceRoot = out.Sandbox.EffectiveWriteRoots.front();
  }
  const std::string_view prefer = base::TrimSpace(cfg.tools.shell.prefer);
  // The trimmed preference is what the page shows as the choice, while EffectiveShell below names
  // the shell that the stored preference and path resolve to.
  out.Sandbox.Shell = prefer.empty() ? "auto" : std::string(prefer);
  out.Sandbox.EffectiveShell =
      effectiveShellView(bootContext(), cfg.tools.shell.prefer, cfg.tools.shell.path);
  out.Network = networkViewFromConfig(&cfg);
  out.Agent = agentViewFromConfig(&cfg);
  out.Bot = botSettingsView(cfg.bot);

  out.DesktopLanguage = config::DesktopLanguage(&cfg);
  out.DesktopCurrency = config::DesktopCurrency(&cfg);
  out.DesktopLayoutStyle = config::DesktopLayoutStyle(&cfg);
  out.DesktopTheme = config::DesktopTheme(&cfg);
  out.DesktopThemeStyle = config::DesktopThemeStyle(&cfg);
  out.CloseBehavior = config::DesktopCloseBehavior(&cfg);
  out.DisplayMode = config::DesktopDisplayMode(&cfg);
  out.StatusBarStyle = config::DesktopStatusBarStyle(&cfg);
  out.StatusBarItems = config::DesktopStatusBarItems(&cfg);
  out.DefaultToolApprovalMode = config::DesktopDefaultToolApprovalMode(&cfg);
  out.CheckUpdates = config::DesktopCheckUpdates(&cfg);
  out.UpdateChannel = config::DesktopUpdateChannel(&cfg);
  out.Telemetry = config::DesktopTelemetry(&cfg);
  out.Metrics = config::DesktopMetrics(&cfg);
  out.ExpandThinking = cfg.desktop.expand_thinking;
  out.ConversationWidth = config::DesktopConversationWidth(&cfg);
  // Set only after a successful load; an empty path goes with the fallback view.
  out.ConfigPath = paths::UserConfigPath();

  // The view owns the resolver for the length of this call and lends a raw pointer to the provider
  // builders below, so it has to outlive them.
  const std::unique_ptr<config::CredentialResolver> resolver =
      config::NewCredentialResolverForRoot(root);
  const std::string revision = config::CredentialStoreRevision();
  // A file without provider_access is treated like one with an empty list. Names are looked up
  // trimmed in the loop below.
  const std::set<std::string> access =
      providerAccessSet(cfg.desktop.provider_access.value_or(config::StringList{}));
  // Prices have two languages here: "CNY" selects "zh", every other currency "en".
  const std::string priceLanguage = desktopEffectivePricingCurrency(&cfg) == "CNY" ? "zh" : "en";

  out.OfficialProviders = officialProviderViewsForRootWithResolver(
      officialProviderAddedSet(&cfg), priceLanguage, root, resolver.get());
  out.ProviderPresets = providerPresetViewsForRootWithResolver(&cfg, root, resolver.get());
  // Follows the file's order, and providers missing from the access list are included too. The
  // first flag tells whether the entry belongs to an official provider, the second whether it is
  // on the access list.
  for (const config::ProviderEntry& p : cfg.providers) {
    out.Providers.push_back(providerViewFromEntryForRootWithResolverAndCredentials(
        !officialProviderKindFromEntry(p).empty(), access.contains(base::Trimmed(p.name)), root,
        resolver.get(), revision, p));
  }
  return out;
}

// Tries three sources in turn: the effective configuration of the active workspace, the user
// configuration alone, and the built-in defaults. The second step helps when the project's part is
// what keeps the first from loading.
DesktopStartupSettingsView App::DesktopStartupSettings() {
  const std::string root = activeWorkspaceRoot();
  if (auto cfg = config::LoadForRootReadOnly(root)) return desktopStartupSettingsFromConfig(&*cfg);
  if (auto user = loadDesktopUserConfigForView()) {
    return desktopStartupSettingsFromConfig(&*user);
  }
  // The record built from null has no warning and no path, so both are added here. Unlike
  // Settings, the start-up view names the file even when nothing could be loaded.
  DesktopStartupSettingsView out = desktopStartupSettingsFromConfig(nullptr);
  out.ConfigWarnings = {std::string(kUserConfigUnavailableWarning)};
  out.ConfigPath = paths::UserConfigPath();
  return out;
}

// A fresh start-up view is already a reload, since no earlier result is kept. Load problems travel
// in the view's ConfigWarnings; the error returned is always empty.
std::pair<DesktopStartupSettingsView, base::Error> App::ReloadUserConfig() {
  return {DesktopStartupSettings(), base::Error()};
}

base::Error App::OpenUserConfigPath() {
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) return base::NewError("user config path is unavailable");
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing. The containing directory is then shown instead, and no file is created.
  if (std::filesystem::exists(std::filesystem::path(path), ec)) return RevealPath(path);
  return RevealPath(std::filesystem::path(path).parent_path().string());
}

// The handlers capture this, so the App has to outlive every call the bridge makes to them.
void App::bindSettingsViewOperations(Bridge& bridge) {
  bridge.Bind("Settings", [this] { return ToJson(Settings()); });
  bridge.Bind("DesktopStartupSettings", [this] { return ToJson(DesktopStartupSettings()); });
  // The return type is spelled out because the lambda returns either a failure or a JSON value,
  // from which no single type could be deduced.
  bridge.Bind("ReloadUserConfig", [this]() -> base::Result<base::Json> {
    auto [view, err] = ReloadUserConfig();
    if (err) return base::Fail(err);
    return ToJson(view);
  });
  bridge.Bind("OpenUserConfigPath", [this] { return OpenUserConfigPath(); });
}

}  // namespace kestovan::desktop
