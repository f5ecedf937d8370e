// Reading a configuration: the single place where a missing, misspelt or out-of-range setting
// becomes a definite answer. Front ends, runtime assembly and the HTTP client factory read the
// configuration through these accessors, never through the raw fields; configuration editing,
// the desktop settings and command-line flags pass user input through the same normalisers.
//
// Accessors never fail (ResolveSystemPrompt* excepted) and have no side effects (the
// working-directory lookup of "" and "." roots excepted). Text settings are
// compared trimmed and, unless said otherwise, lower-cased. Every accessor accepts an absent
// configuration (null) and then answers as for a configuration whose setting is empty or unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "netclient/netclient.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Closed sets of answers.

std::string UITheme(const Config* cfg);           // "dark", "light", else "auto"
std::string UIThemeStyle(const Config* cfg);      // normalizeThemeStyle of ui.theme_style
std::string UIShortcutLayout(const Config* cfg);  // "desktop" (also dual, dual-axis, dual_axis)
                                                  // else "classic"
std::string UICursorShape(const Config* cfg);     // "block", "underline", else "bar"
std::string UICloseBehavior(const Config* cfg);   // DesktopCloseBehavior
std::string DesktopLanguage(const Config* cfg);   // "en", "zh", else "" (detect)
std::string DesktopCurrency(const Config* cfg);   // "CNY" (CNY, CNH, RMB), "USD", else ""
std::string DesktopTheme(const Config* cfg);      // "dark", "light", else "auto"
std::string DesktopThemeStyle(const Config* cfg);
std::string DesktopLayoutStyle(const Config* cfg);  // "classic", "creation", else "workbench"
// desktop.close_behavior when not blank, else ui.close_behavior: "quit" or "background".
std::string DesktopCloseBehavior(const Config* cfg);
std::string DesktopDisplayMode(const Config* cfg);        // "compact" (also minimal), "standard"
std::string DesktopConversationWidth(const Config* cfg);  // "full", else "standard"
std::string DesktopDefaultToolApprovalMode(const Config* cfg);  // "auto", "yolo" or "ask"
std::string DesktopStatusBarStyle(const Config* cfg);           // "icon", else "text"
std::string DesktopExternalOpener(const Config* cfg);           // trimmed, lower-cased, unvalidated
std::string CLITelemetryMode(const Config* cfg);                // "on", "off", else "auto"
// telemetry.cli_metrics is "on", "off" or "auto".
bool CLITelemetryConfigured(const Config* cfg);
std::string ResponseLanguage(const Config* cfg);   // NormalizeLanguage of `language`
std::string ReasoningLanguage(const Config* cfg);  // of agent.reasoning_language
std::string NetworkProxyMode(const Config* cfg);   // "env", "off", "custom", else "auto"
// Always "stable"; the stored update channels are not consulted.
std::string CLIUpdateChannel(const Config* cfg);
std::string DesktopUpdateChannel(const Config* cfg);

// ---------------------------------------------------------------------------------------------
// Switches that default to on (true when unset).

bool DesktopCheckUpdates(const Config* cfg);
bool DesktopTelemetry(const Config* cfg);
bool DesktopMetrics(const Config* cfg);
bool ColdResumePruneEnabled(const Config* cfg);
bool EnvironmentEnabled(const Config* cfg);

// ---------------------------------------------------------------------------------------------
// Numeric limits.

int64_t BashTimeoutSeconds(const Config* cfg);        // >= 0 as set (0 = no cap), else 120
int64_t MCPStartupTimeoutSeconds(const Config* cfg);  // > 0 as set, else 30
int64_t MCPCallTimeoutSeconds(const Config* cfg);     // > 0 as set, else 300
// >= 0 as set, at most 86400 (0 disables the warning); else 900.
int64_t BackgroundJobStalledWarningSeconds(const Config* cfg);
int64_t SkillMaxDepth(const Config* cfg);  // 0 -> 3, negative -> 1, 6 or more -> 5

// ---------------------------------------------------------------------------------------------
// Normalisers of user input.

// One of "amber", "ember", "linen", "slate", "aurora", "carbon", "glacier", "graphite",
// "midnight", "nocturne", "porcelain", "sandstone"; otherwise "".
std::string normalizeThemeStyle(std::string_view style);
std::string normalizeDesktopLayoutStyle(std::string_view style);
std::string normalizeCloseBehavior(std::string_view behavior);
// "auto"; "yolo" for yolo, full, full-access, bypass; else "ask".
std::string NormalizeToolApprovalMode(std::string_view mode);
// "en" (en, english), "zh" (zh, cn, chinese, 中文), else "auto".
std::string NormalizeLanguage(std::string_view language);
std::string NormalizeReasoningLanguage(std::string_view language);
// The trimmed, lower-cased name when it is a valid skill name, else "".
std::string SkillNameKey(std::string_view name);
// Known status-bar items (exact), trimmed, first occurrence kept, in input order; all thirteen in
// their fixed order when none qualifies.
StringList normalizeDesktopStatusBarItems(const StringList& items);

// ---------------------------------------------------------------------------------------------
// Lists.

StringList DesktopStatusBarItems(const Config* cfg);
// skills.paths / skills.excluded_paths expanded; entries blank after expansion dropped; kept as
// expanded (not trimmed).
StringList SkillCustomPaths(const Config* cfg);
StringList SkillExcludedPaths(const Config* cfg);
// The key skill roots are compared by (they are stored as written): trimmed, ${VAR} references
// expanded from the process environment (an empty value counts as unset), a leading "~", "~/" or
// "~\" made the user's home folder, made absolute and cleaned. Letter case is kept: folder names
// are case-sensitive.
std::string CanonicalSkillPath(std::string_view path);
// CanonicalSkillPath of a root whose references are expanded already (a setting expanded in the
// scope that set it).
std::string canonicalExpandedSkillPath(std::string_view expanded);
// Trimmed valid names of skills.disabled_skills, the first spelling of each (case-insensitive).
StringList DisabledSkillNames(const Config* cfg);
bool IsSkillDisabled(const Config* cfg, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Sandbox. A workspace root of "" or "." means the working folder ("." when it is unknown).

// sandbox.workspace_root expanded (the workspace root when that is empty), then the expanded
// non-empty sandbox.allow_write entries. Relative entries are not resolved.
StringList WriteRootsForRoot(const Config* cfg, std::string_view workspace_root);
StringList WriteRoots(const Config* cfg);
StringList AllowWriteRoots(const Config* cfg);
// The expanded non-empty sandbox.forbid_read entries, relative ones joined to the workspace root.
StringList ForbidReadRootsForRoot(const Config* cfg, std::string_view workspace_root);
StringList ForbidReadRoots(const Config* cfg);
// "off" on "windows"; elsewhere "off" when sandbox.bash trimmed is exactly "off", else "enforce".
std::string BashModeForGOOS(const Config* cfg, std::string_view goos);
// The operating system the program runs on, by its BashModeForGOOS name ("linux", ...).
std::string_view HostGOOS();
std::string BashMode(const Config* cfg);

// ---------------------------------------------------------------------------------------------
// Proxy.

// The `network` table as a ProxySpec: proxy_url, no_proxy, proxy.server, proxy.username and
// proxy.password expanded; mode and type as written. DirectHosts: unless the mode normalises to
// "custom", the hosts (without port) of the base URLs of providers marked no_proxy, in order,
// without repeats.
netclient::ProxySpec NetworkProxySpec(const Config* cfg);

// ---------------------------------------------------------------------------------------------
// System prompt.

// agent.system_prompt_file (relative names joined to the workspace root), read in any encoding
// and trimmed; a read failure is "system_prompt_file: <cause>". Without a file: agent.system_prompt
// when not blank (as written), else the built-in prompt.
base::Result<std::string> ResolveSystemPromptForRoot(const Config* cfg,
                                                     std::string_view workspace_root);
base::Result<std::string> ResolveSystemPrompt(const Config* cfg);

}  // namespace kestovan::config
