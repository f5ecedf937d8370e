/*
 * Turns stored configuration values into definite answers, so that callers need not handle null,
 * blanks, odd spellings or out-of-range numbers themselves. Text settings are trimmed, case-folded
 * and matched against a short list, with a fallback for the rest; switches and numbers take a
 * default when unset. Path lists, sandbox roots and proxy fields go through expandSetting together
 * with the key of the setting they came from. Nothing is cached: an answer is worked out from the
 * Config passed in, so a change to it shows in the next call. Reading the system prompt is the one
 * operation here that can return an error.
 */
#include "config/accessors.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/platform.h"
#include "config/expand.h"
#include "config/hosts.h"
#include "config/tables.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {
namespace {

// The setting read by get, or "" for an absent configuration.
template <class Get>
std::string setting(const Config* cfg, Get&& get) {
  // An empty string takes the same fallback branch as an unset field, so callers need no null
  // check of their own: UITheme(nullptr) compares "" and ends at "auto".
  if (cfg == nullptr) return "";
  return base::LowerTrimmed(get(*cfg));
}

// "" and "." mean the working folder; "." when it cannot be determined.
std::string workspaceRoot(std::string_view root) {
  // Other relative roots, such as "rel/ws", are passed back unchanged; the lookup is made for
  // these two spellings alone.
  if (root.empty() || root == ".") {
    auto cwd = paths::Abs(".");
    return cwd ? *cwd : std::string(".");
  }
  return std::string(root);
}

// The entries of the setting key expanded (expandSetting); blank results dropped.
StringList expandedNonBlank(const Config* cfg, const StringList& key, const StringList& entries) {
  StringList out;
  for (const std::string& entry : entries) {
    std::string expanded = expandSetting(cfg, key, entry);
    // Trimming decides only whether the entry stays. The stored text keeps its blanks, so " proj/b
    // " comes out with both spaces.
    if (!base::TrimSpace(expanded).empty()) out.push_back(std::move(expanded));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Normalisers.

std::string normalizeThemeStyle(std::string_view style) {
  // Names here must be lower case, because the input is lower-cased before the search. The array
  // length has to grow with the list, or a thirteenth name will not compile.
  static constexpr std::array<std::string_view, 12> kStyles = {
      "amber",   "ember",    "linen",    "slate",    "aurora",    "carbon",
      "glacier", "graphite", "midnight", "nocturne", "porcelain", "sandstone"};
  std::string s = base::LowerTrimmed(style);
  if (std::find(kStyles.begin(), kStyles.end(), s) != kStyles.end()) return s;
  return "";
}

std::string normalizeDesktopLayoutStyle(std::string_view style) {
  std::string s = base::LowerTrimmed(style);
  // An empty or unknown style ends at "workbench", so the result can be compared without a further
  // check.
  if (s == "classic" || s == "creation") return s;
  return "workbench";
}

std::string normalizeCloseBehavior(std::string_view behavior) {
  std::string b = base::LowerTrimmed(behavior);
  // "exit" is folded into "quit" here, which leaves callers one word to test for.
  if (b == "exit" || b == "quit") return "quit";
  return "background";
}

std::string NormalizeToolApprovalMode(std::string_view mode) {
  std::string m = base::LowerTrimmed(mode);
  if (m == "auto") return "auto";
  // The accepted spellings are listed in full, so a misspelt or unknown mode such as "allow" drops
  // to "ask" and not to a more permissive mode.
  if (m == "yolo" || m == "full" || m == "full-access" || m == "bypass") return "yolo";
  return "ask";
}

std::string NormalizeLanguage(std::string_view language) {
  std::string l = base::LowerTrimmed(language);
  if (l == "en" || l == "english") return "en";
  // The escaped bytes are the UTF-8 form of the word for Chinese, which keeps the comparison
  // independent of the encoding the source is compiled with.
  if (l == "zh" || l == "cn" || l == "chinese" || l == "\xE4\xB8\xAD\xE6\x96\x87") return "zh";
  return "auto";
}

std::string NormalizeReasoningLanguage(std::string_view language) {
  // Both languages share one set of spellings; a new alias in NormalizeLanguage changes this
  // answer too.
  return NormalizeLanguage(language);
}

std::string SkillNameKey(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  // The check runs on the trimmed name, so outer blanks do not make it invalid. The "" returned
  // for a bad name doubles as the signal DisabledSkillNames and IsSkillDisabled test for.
  if (!IsSkillName(n)) return "";
  return base::ToLowerASCII(n);
}

StringList normalizeDesktopStatusBarItems(const StringList& items) {
  StringList out;
  for (const std::string& item : items) {
    std::string_view t = base::TrimSpace(item);
    // The match is case-sensitive: {" model", "bogus", "model", "cost", "Cost"} gives {"model",
    // "cost"}.
    if (!IsStatusBarItem(t)) continue;
    // A linear search is enough, as out holds only distinct known items and so stays short.
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  // A list with no usable entry counts as unset, so callers do not receive an empty bar.
  if (out.empty()) return DefaultStatusBarItems();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Closed sets of answers.

std::string UITheme(const Config* cfg) {
  std::string t = setting(cfg, [](const Config& c) { return c.ui.theme; });
  return t == "dark" || t == "light" ? t : "auto";
}

std::string UIThemeStyle(const Config* cfg) {
  return cfg == nullptr ? "" : normalizeThemeStyle(cfg->ui.theme_style);
}

std::string UIShortcutLayout(const Config* cfg) {
  std::string l = setting(cfg, [](const Config& c) { return c.ui.shortcut_layout; });
  if (l == "desktop" || l == "dual" || l == "dual-axis" || l == "dual_axis") return "desktop";
  return "classic";
}

std::string UICursorShape(const Config* cfg) {
  std::string s = setting(cfg, [](const Config& c) { return c.ui.cursor_shape; });
  return s == "block" || s == "underline" ? s : "bar";
}

// The desktop setting outranks ui.close_behavior here as well, so both accessors agree for the
// same configuration.
std::string UICloseBehavior(const Config* cfg) { return DesktopCloseBehavior(cfg); }

std::string DesktopLanguage(const Config* cfg) {
  std::string l = setting(cfg, [](const Config& c) { return c.desktop.language; });
  // No aliases are accepted, unlike NormalizeLanguage: "chinese" gives "" here but "zh" there.
  return l == "en" || l == "zh" ? l : "";
}

std::string DesktopCurrency(const Config* cfg) {
  if (cfg == nullptr) return "";
  // Currency codes are compared and returned in upper case, so this does not go through setting,
  // which lower-cases.
  std::string c = base::ToUpperASCII(base::TrimSpace(cfg->desktop.currency));
  if (c == "CNY" || c == "CNH" || c == "RMB") return "CNY";
  if (c == "USD") return "USD";
  return "";
}

std::string DesktopTheme(const Config* cfg) {
  std::string t = setting(cfg, [](const Config& c) { return c.desktop.theme; });
  return t == "dark" || t == "light" ? t : "auto";
}

std::string DesktopThemeStyle(const Config* cfg) {
  return cfg == nullptr ? "" : normalizeThemeStyle(cfg->desktop.theme_style);
}

std::string DesktopLayoutStyle(const Config* cfg) {
  // The conditional yields a temporary string that lives until the call ends; the normaliser
  // returns a string of its own, so no view outlives it.
  return normalizeDesktopLayoutStyle(cfg == nullptr ? "" : cfg->desktop.layout_style);
}

std::string DesktopCloseBehavior(const Config* cfg) {
  if (cfg == nullptr) return normalizeCloseBehavior("");
  // A desktop value that is not blank wins even when it is unknown: "minimise" gives "background"
  // although ui.close_behavior says "exit".
  if (!base::TrimSpace(cfg->desktop.close_behavior).empty()) {
    return normalizeCloseBehavior(cfg->desktop.close_behavior);
  }
  return normalizeCloseBehavior(cfg->ui.close_behavior);
}

std::string DesktopDisplayMode(const Config* cfg) {
  std::string m = setting(cfg, [](const Config& c) { return c.desktop.display_mode; });
  return m == "compact" || m == "minimal" ? "compact" : "standard";
}

std::string DesktopConversationWidth(const Config* cfg) {
  std::string w = setting(cfg, [](const Config& c) { return c.desktop.conversation_width; });
  return w == "full" ? "full" : "standard";
}

std::string DesktopDefaultToolApprovalMode(const Config* cfg) {
  return NormalizeToolApprovalMode(cfg == nullptr ? "" : cfg->desktop.default_tool_approval_mode);
}

std::string DesktopStatusBarStyle(const Config* cfg) {
  std::string s = setting(cfg, [](const Config& c) { return c.desktop.status_bar_style; });
  return s == "icon" ? "icon" : "text";
}

std::string DesktopExternalOpener(const Config* cfg) {
  // With no closed list there is no fallback either: " Not Valid! " comes back as "not valid!",
  // and the caller has to decide whether it names an opener.
  return setting(cfg, [](const Config& c) { return c.desktop.external_opener; });
}

std::string CLITelemetryMode(const Config* cfg) {
  std::string m = setting(cfg, [](const Config& c) { return c.telemetry.cli_metrics; });
  return m == "on" || m == "off" ? m : "auto";
}

bool CLITelemetryConfigured(const Config* cfg) {
  // Tells a written "auto" from the fallback, which CLITelemetryMode cannot do, as it returns
  // "auto" for both.
  std::string m = setting(cfg, [](const Config& c) { return c.telemetry.cli_metrics; });
  return m == "on" || m == "off" || m == "auto";
}

std::string ResponseLanguage(const Config* cfg) {
  return NormalizeLanguage(cfg == nullptr ? "" : cfg->language);
}

std::string ReasoningLanguage(const Config* cfg) {
  return NormalizeReasoningLanguage(cfg == nullptr ? "" : cfg->agent.reasoning_language);
}

std::string NetworkProxyMode(const Config* cfg) {
  // The text is handed over untrimmed; NormalizeMode does the trimming and case folding.
  return netclient::NormalizeMode(cfg == nullptr ? "" : cfg->network.proxy_mode);
}

// The parameter is unused, but keeps the signature common to the accessors, so the function fits
// in a table of them.
std::string CLIUpdateChannel(const Config*) { return "stable"; }
std::string DesktopUpdateChannel(const Config*) { return "stable"; }

// ---------------------------------------------------------------------------------------------
// Switches.

bool DesktopCheckUpdates(const Config* cfg) {
  // The optional separates unset from false: a null configuration and an unset field both mean on,
  // and an explicit false turns the switch off. The four switches below work the same way.
  return cfg == nullptr || cfg->desktop.check_updates.value_or(true);
}
bool DesktopTelemetry(const Config* cfg) {
  return cfg == nullptr || cfg->desktop.telemetry.value_or(true);
}
bool DesktopMetrics(const Config* cfg) {
  return cfg == nullptr || cfg->desktop.metrics.value_or(true);
}
bool ColdResumePruneEnabled(const Config* cfg) {
  return cfg == nullptr || cfg->agent.cold_resume_prune.value_or(true);
}
bool EnvironmentEnabled(const Config* cfg) {
  return cfg == nullptr || cfg->environment.enabled.value_or(true);
}

// ---------------------------------------------------------------------------------------------
// Numeric limits.

int64_t BashTimeoutSeconds(const Config* cfg) {
  // Zero passes, because it has a meaning of its own here; a negative number is treated as unset,
  // so -1 gives 120.
  if (cfg != nullptr && cfg->tools.bash_timeout_seconds && *cfg->tools.bash_timeout_seconds >= 0) {
    return *cfg->tools.bash_timeout_seconds;
  }
  return 120;
}

int64_t MCPStartupTimeoutSeconds(const Config* cfg) {
  // Zero is refused here, unlike in BashTimeoutSeconds, so a startup wait cannot be made unlimited
  // with 0.
  if (cfg != nullptr && cfg->tools.mcp_startup_timeout_seconds &&
      *cfg->tools.mcp_startup_timeout_seconds > 0) {
    return *cfg->tools.mcp_startup_timeout_seconds;
  }
  return 30;
}

int64_t MCPCallTimeoutSeconds(const Config* cfg) {
  // Same rule as for startup: 0 and negative values such as -3 give the default.
  if (cfg != nullptr && cfg->tools.mcp_call_timeout_seconds &&
      *cfg->tools.mcp_call_timeout_seconds > 0) {
    return *cfg->tools.mcp_call_timeout_seconds;
  }
  return 300;
}

int64_t BackgroundJobStalledWarningSeconds(const Config* cfg) {
  if (cfg != nullptr) {
    const auto& v = cfg->tools.background_jobs.stalled_warning_seconds;
    // Only the upper end is clamped: 100000 becomes 86400, while -1 falls through to 900 and 0 is
    // kept.
    if (v && *v >= 0) return std::min<int64_t>(*v, 86400);
  }
  return 900;
}

int64_t SkillMaxDepth(const Config* cfg) {
  const int64_t d = cfg == nullptr ? 0 : cfg->skills.max_depth;
  // The field is not an optional, so 0 stands for unset and shares its answer with a null
  // configuration. Values from 1 to 5 pass unchanged.
  if (d == 0) return 3;
  if (d < 0) return 1;
  if (d >= 6) return 5;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Lists.

StringList DesktopStatusBarItems(const Config* cfg) {
  return normalizeDesktopStatusBarItems(cfg == nullptr ? StringList{}
                                                       : cfg->desktop.status_bar_items);
}

StringList SkillCustomPaths(const Config* cfg) {
  // The key has to name the table and field the entries are taken from, since expandSetting is
  // told by it which setting it is expanding.
  return cfg == nullptr ? StringList{}
                        : expandedNonBlank(cfg, {"skills", "paths"}, cfg->skills.paths);
}

StringList SkillExcludedPaths(const Config* cfg) {
  return cfg == nullptr
             ? StringList{}
             : expandedNonBlank(cfg, {"skills", "excluded_paths"}, cfg->skills.excluded_paths);
}

std::string CanonicalSkillPath(std::string_view path) {
  // Trimming comes before expansion, so blanks that a variable brings in are kept. The home folder
  // and cleaning steps then see the expanded text.
  return canonicalExpandedSkillPath(ExpandVars(base::TrimSpace(path)));
}

std::string canonicalExpandedSkillPath(std::string_view expanded) {
  // References still present are left as text: "~/${SKILLS}" keeps "${SKILLS}" in the result.
  return paths::absUserPath(expanded);
}

StringList DisabledSkillNames(const Config* cfg) {
  StringList out;
  if (cfg == nullptr) return out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : cfg->skills.disabled_skills) {
    std::string key = SkillNameKey(entry);
    // seen holds the folded keys while out keeps the spelling: " PDF " then "pdf" yields just
    // "PDF". The empty test must come first, as the insert moves key away.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.emplace_back(base::TrimSpace(entry));
  }
  return out;
}

bool IsSkillDisabled(const Config* cfg, std::string_view name) {
  const std::string key = SkillNameKey(name);
  // Returning early means an invalid name is reported as not disabled, even if the same text
  // stands in the list.
  if (key.empty()) return false;
  // The cleaned list is rebuilt on each call, so a caller checking many names repeats that work.
  for (const std::string& disabled : DisabledSkillNames(cfg)) {
    if (SkillNameKey(disabled) == key) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Sandbox.

StringList WriteRootsForRoot(const Config* cfg, std::string_view workspace_root) {
  StringList out;
  std::string first = cfg == nullptr ? ""
                                     : expandSetting(cfg, {"sandbox", "workspace_root"},
                                                     cfg->sandbox.workspace_root);
  // The workspace root is pushed first, so the result has at least one entry, even for a null
  // configuration.
  out.push_back(first.empty() ? workspaceRoot(workspace_root) : std::move(first));
  StringList extra = AllowWriteRoots(cfg);
  out.insert(out.end(), std::make_move_iterator(extra.begin()),
             std::make_move_iterator(extra.end()));
  return out;
}

// "." is resolved when the call is made, so the answer follows a later change of the working
// folder.
StringList WriteRoots(const Config* cfg) { return WriteRootsForRoot(cfg, "."); }

StringList AllowWriteRoots(const Config* cfg) {
  StringList out;
  if (cfg == nullptr) return out;
  for (const std::string& entry : cfg->sandbox.allow_write) {
    std::string expanded = expandSetting(cfg, {"sandbox", "allow_write"}, entry);
    // An unset variable expands to nothing and its entry disappears; relative results stay
    // relative.
    if (!expanded.empty()) out.push_back(std::move(expanded));
  }
  return out;
}

StringList ForbidReadRootsForRoot(const Config* cfg, std::string_view workspace_root) {
  StringList out;
  if (cfg == nullptr) return out;
  std::string root;  // looked up on the first relative entry
  for (const std::string& entry : cfg->sandbox.forbid_read) {
    std::string expanded = expandSetting(cfg, {"sandbox", "forbid_read"}, entry);
    if (expanded.empty()) continue;
    // Tested after expansion, because a variable may supply an absolute path: "${CACHE}" can
    // become "/var/cache/x" and must not be joined.
    if (!paths::IsAbs(expanded)) {
      // An empty root means not looked up yet, so the working folder is read at most once however
      // many entries are relative.
      if (root.empty()) root = workspaceRoot(workspace_root);
      // Joining also cleans the path: "/ws" and "secrets/../keys" give "/ws/keys".
      expanded = paths::Join({root, expanded});
    }
    out.push_back(std::move(expanded));
  }
  return out;
}

StringList ForbidReadRoots(const Config* cfg) { return ForbidReadRootsForRoot(cfg, "."); }

std::string BashModeForGOOS(const Config* cfg, std::string_view goos) {
  // Decided before the configuration is read, so "enforce" in the settings has no effect on this
  // system.
  if (goos == "windows") return "off";
  // Case is not folded, so a value such as "Off" leaves the stricter "enforce" in place.
  if (cfg != nullptr && base::TrimSpace(cfg->sandbox.bash) == "off") return "off";
  return "enforce";
}

std::string_view HostGOOS() { return base::HostOS(); }

std::string BashMode(const Config* cfg) { return BashModeForGOOS(cfg, base::HostOS()); }

// ---------------------------------------------------------------------------------------------
// Proxy.

netclient::ProxySpec NetworkProxySpec(const Config* cfg) {
  netclient::ProxySpec spec;
  if (cfg == nullptr) return spec;
  const NetworkConfig& n = cfg->network;
  // Copied as written, so " Auto " keeps its blanks; the comparison with "custom" below normalises
  // for itself.
  spec.Mode = n.proxy_mode;
  spec.URL = expandSetting(cfg, {"network", "proxy_url"}, n.proxy_url);
  spec.NoProxy = expandSetting(cfg, {"network", "no_proxy"}, n.no_proxy);
  spec.Type = n.proxy.type;
  spec.Server = expandSetting(cfg, {"network", "proxy", "server"}, n.proxy.server);
  spec.Port = n.proxy.port;
  spec.Username = expandSetting(cfg, {"network", "proxy", "username"}, n.proxy.username);
  spec.Password = expandSetting(cfg, {"network", "proxy", "password"}, n.proxy.password);
  // Returning here leaves DirectHosts empty, so in custom mode the providers' no_proxy marks add
  // nothing to the spec.
  if (netclient::NormalizeMode(n.proxy_mode) == "custom") return spec;
  for (const ProviderEntry& p : cfg->providers) {
    if (!p.no_proxy) continue;
    std::optional<std::string> host = urlHostname(base::TrimSpace(p.base_url));
    // Base URLs without a usable host, such as "" or "://broken", are skipped without an error.
    if (!host || host->empty()) continue;
    // Compared by host alone, so two providers on one server with different ports or paths give
    // one entry.
    if (std::find(spec.DirectHosts.begin(), spec.DirectHosts.end(), *host) !=
        spec.DirectHosts.end()) {
      continue;
    }
    spec.DirectHosts.push_back(std::move(*host));
  }
  return spec;
}

// ---------------------------------------------------------------------------------------------
// System prompt.

base::Result<std::string> ResolveSystemPromptForRoot(const Config* cfg,
                                                     std::string_view workspace_root) {
  if (cfg == nullptr) return std::string(BuiltinSystemPrompt);
  const std::string& file = cfg->agent.system_prompt_file;
  if (!file.empty()) {
    // The file name is used as written; it does not go through expandSetting.
    std::string path = file;
    if (!paths::IsAbs(path)) {
      // An empty root is read as ".", which makes the path relative to the working folder at the
      // time of reading.
      std::string_view root = workspace_root.empty() ? std::string_view(".") : workspace_root;
      path = paths::Join({root, path});
    }
    auto text = fileutil::encoding::ReadFileUTF8(path);
    // There is no fallback to system_prompt here, so a wrong file name surfaces as an error and is
    // not hidden by another prompt.
    if (!text) return base::Fail(base::Errorf("system_prompt_file: {}", text.error()));
    // An empty or blank file gives an empty prompt, not the built-in one.
    return std::string(base::TrimSpace(*text));
  }
  if (!base::TrimSpace(cfg->agent.system_prompt).empty()) return cfg->agent.system_prompt;
  return std::string(BuiltinSystemPrompt);
}

base::Result<std::string> ResolveSystemPrompt(const Config* cfg) {
  return ResolveSystemPromptForRoot(cfg, ".");
}

}  // namespace kestovan::config
