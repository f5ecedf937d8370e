// The settings page's records: SettingsView, what "Settings" of the App builds from the user
// configuration each time the page asks, and DesktopStartupSettingsView, the smaller record the
// front end reads before its first paint (appearance, layout, language, display and status-bar
// preferences, the update check, the bot settings and any configuration warnings). Fields and
// JSON keys follow the page's order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/bot_settings.h"
#include "desktop/provider_views.h"
#include "sandbox/shell.h"

namespace kestovan::config {
struct Config;
}

namespace kestovan::desktop {

// The warning the start-up settings carry when no configuration could be loaded at all.
inline constexpr std::string_view kUserConfigUnavailableWarning =
    "user configuration could not be loaded; using built-in defaults. Run: kestovan doctor repair";

struct PermissionsView {
  std::string Mode = "ask";        // "mode": permissions.mode when not blank, else "ask"
  std::vector<std::string> Allow;  // "allow"
  std::vector<std::string> Ask;    // "ask"
  std::vector<std::string> Deny;   // "deny"
};

struct SandboxView {
  std::string Bash;                              // "bash": the effective bash sandbox mode
  bool Network = false;                          // "network"
  std::string WorkspaceRoot;                     // "workspaceRoot": as stored
  std::vector<std::string> AllowWrite;           // "allowWrite": as stored
  std::string EffectiveWorkspaceRoot;            // "effectiveWorkspaceRoot"
  std::vector<std::string> EffectiveWriteRoots;  // "effectiveWriteRoots"
  std::string Shell = "auto";                    // "shell": tools.shell.prefer, "auto" when empty
  std::string EffectiveShell;                    // "effectiveShell": left out when empty
};

struct NetworkProxyView {
  std::string Type;      // "type": the stored type, "socks5" when blank
  std::string Server;    // "server"
  int64_t Port = 0;      // "port"
  std::string Username;  // "username"
  std::string Password;  // "password": shown by the form in a masked field
};

struct NetworkView {
  std::string ProxyMode;   // "proxyMode": "env", "off", "custom" or "auto"
  std::string ProxyURL;    // "proxyUrl"
  std::string NoProxy;     // "noProxy"
  NetworkProxyView Proxy;  // "proxy"
};

struct AgentView {
  double Temperature = 0;                  // "temperature"
  int64_t MaxSteps = 0;                    // "maxSteps": retired, always 0 once loaded
  int64_t PlannerMaxSteps = 0;             // "plannerMaxSteps": retired, always 0 once loaded
  int64_t MaxSubagentDepth = 2;            // "maxSubagentDepth": 1 or 2
  int64_t MaxSubagentConcurrency = 6;      // "maxSubagentConcurrency": 1..32
  int64_t MaxParallelWriters = 3;          // "maxParallelWriters": 1..concurrency
  std::string SystemPrompt;                // "systemPrompt"
  bool ColdResumePrune = true;             // "coldResumePrune"
  std::string ReasoningLanguage = "auto";  // "reasoningLanguage": "zh", "en" or "auto"
};

struct SettingsView {
  std::string DefaultModel;                         // "defaultModel": default_model as stored
  std::string PlannerModel;                         // "plannerModel"
  std::string SubagentModel;                        // "subagentModel"
  std::string SubagentEffort;                       // "subagentEffort"
  std::string AutoPlan = "off";                     // "autoPlan": always "off"
  std::vector<ProviderView> Providers;              // "providers": configured, in file order
  std::vector<ProviderView> OfficialProviders;      // "officialProviders"
  std::vector<ProviderPresetView> ProviderPresets;  // "providerPresets"
  PermissionsView Permissions;                      // "permissions"
  SandboxView Sandbox;                              // "sandbox"
  NetworkView Network;                              // "network"
  AgentView Agent;                                  // "agent"
  BotSettingsView Bot;                              // "bot"
  std::string DesktopLanguage;                      // "desktopLanguage": "en", "zh" or ""
  std::string DesktopCurrency;                      // "desktopCurrency": "CNY", "USD" or ""
  std::string DesktopLayoutStyle = "workbench";     // "desktopLayoutStyle"
  std::string DesktopTheme = "auto";                // "desktopTheme"
  std::string DesktopThemeStyle = "graphite";       // "desktopThemeStyle"
  std::string CloseBehavior = "background";         // "closeBehavior"
  std::string DisplayMode = "standard";             // "displayMode"
  std::string StatusBarStyle = "text";              // "statusBarStyle"
  std::vector<std::string> StatusBarItems;          // "statusBarItems"
  std::string DefaultToolApprovalMode = "auto";     // "defaultToolApprovalMode"
  bool CheckUpdates = true;                         // "checkUpdates"
  std::string UpdateChannel = "stable";             // "updateChannel": always "stable"
  bool Telemetry = true;                            // "telemetry"
  bool Metrics = true;                              // "metrics"
  bool ExpandThinking = false;                      // "expandThinking"
  std::string ConversationWidth = "standard";       // "conversationWidth": left out when empty
  std::string ConfigPath;                           // "configPath"
  std::vector<std::string> ProviderKinds;           // "providerKinds": sorted
  bool AutoApproveTools = false;                    // "autoApproveTools": the live controller's
  bool Bypass = false;                              // "bypass": the same value
  // "loadError": why the user configuration could not be loaded (the view is then the fallback
  // view); left out when empty.
  std::string LoadError;
};

struct DesktopStartupSettingsView {
  BotSettingsView Bot;                           // "bot"
  std::string DesktopLanguage;                   // "desktopLanguage"
  std::string DesktopLayoutStyle = "workbench";  // "desktopLayoutStyle"
  std::string DesktopTheme = "auto";             // "desktopTheme"
  std::string DesktopThemeStyle = "graphite";    // "desktopThemeStyle"
  std::string DisplayMode = "standard";          // "displayMode"
  std::string StatusBarStyle = "text";           // "statusBarStyle"
  std::vector<std::string> StatusBarItems;       // "statusBarItems"
  bool CheckUpdates = true;                      // "checkUpdates"
  std::string UpdateChannel = "stable";          // "updateChannel"
  std::string ConversationWidth = "standard";    // "conversationWidth": left out when empty
  std::vector<std::string> ConfigWarnings;       // "configWarnings": left out when empty
  std::string ConfigPath;                        // "configPath": left out when empty
};

// Keys in field order; the lists are never null.
base::Json ToJson(const PermissionsView& v);
base::Json ToJson(const SandboxView& v);
base::Json ToJson(const NetworkView& v);
base::Json ToJson(const AgentView& v);
base::Json ToJson(const SettingsView& v);
base::Json ToJson(const DesktopStartupSettingsView& v);

// The parts of the settings view read from one configuration (none: the built-in fallbacks of a
// configuration that could not be loaded).
PermissionsView permissionsViewFromConfig(const config::Config* cfg);
NetworkView networkViewFromConfig(const config::Config* cfg);
AgentView agentViewFromConfig(const config::Config* cfg);

// The start-up record of a configuration: its getters, its load warnings and the user
// configuration's path; without one the built-in defaults, no warnings and no path.
DesktopStartupSettingsView desktopStartupSettingsFromConfig(const config::Config* cfg);

// The shell name the settings page shows: "pwsh" or "powershell" for PowerShell (by whether it
// chains commands), "git-bash" for Git for Windows' bash, else "bash".
std::string sandboxEffectiveShellView(sandbox::ShellKind kind, std::string_view path);

}  // namespace kestovan::desktop
