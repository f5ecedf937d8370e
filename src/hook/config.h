// Hooks: commands the user, the project or an installed plugin package attaches to fixed points of
// a session. This header holds the records every part of the hook machinery shares: the 13
// events, where a hook was declared, how its command is started, the hook as declared and the
// hook resolved for one workspace, and the content of a settings file. It also gathers the hooks
// of a workspace from the settings files and the installed plugin packages (Load) and selects the
// hooks of a tool call (MatchesTool). Loading never fails: what cannot be read or decoded
// contributes nothing. The loaded list is read-only afterwards and may be shared by any threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::pluginpkg {
struct Hook;
struct Package;
}  // namespace kestovan::pluginpkg

namespace kestovan::hook {

// A hook point. Names compare byte for byte.
using Event = std::string;

inline constexpr std::string_view EventPreToolUse = "PreToolUse";
inline constexpr std::string_view EventPostToolUse = "PostToolUse";
inline constexpr std::string_view EventPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view EventPermissionRequest = "PermissionRequest";
inline constexpr std::string_view EventUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view EventStop = "Stop";
inline constexpr std::string_view EventStopFailure = "StopFailure";
inline constexpr std::string_view EventPostLLMCall = "PostLLMCall";
inline constexpr std::string_view EventSessionStart = "SessionStart";
inline constexpr std::string_view EventSessionEnd = "SessionEnd";
inline constexpr std::string_view EventSubagentStop = "SubagentStop";
inline constexpr std::string_view EventNotification = "Notification";
inline constexpr std::string_view EventPreCompact = "PreCompact";

// Where a hook was declared: "project", "global" or "plugin".
using Scope = std::string;
inline constexpr std::string_view ScopeProject = "project";
inline constexpr std::string_view ScopeGlobal = "global";
inline constexpr std::string_view ScopePlugin = "plugin";

// How a hook command starts: "exec" (program + argument vector), "shell" (command text through a
// named shell) or "" (a legacy command line).
using ExecutionMode = std::string;
inline constexpr std::string_view ModeExec = "exec";
inline constexpr std::string_view ModeShell = "shell";

// One hook as declared.
struct HookConfig {
  std::string Match;                             // matcher on the tool name (tool events only)
  std::string Command;                           // command line, or the program for "exec"
  std::optional<std::vector<std::string>> Argv;  // absent differs from empty
  ExecutionMode Mode;                            // not read from settings files
  std::string Shell;                             // shell named by a plugin hook
  std::string ContextFile;                       // a plugin hook's context file
  std::string Description;
  int64_t Timeout = 0;  // milliseconds; 0 or less: the event's default
  std::string Cwd;      // "" means the workspace root
  std::map<std::string, std::string> Env;
  bool Async = false;         // plugin hooks only
  std::string PayloadFormat;  // "claude" or "" (native)

  bool operator==(const HookConfig&) const = default;
};

// A hook with the event it is attached to, where it was declared and the file it came from (the
// settings file, or for a plugin hook the package's manifest file).
struct ResolvedHook : HookConfig {
  Event event;
  Scope scope;
  std::string Source;

  bool operator==(const ResolvedHook&) const = default;
};

// The content of one settings file: event name to its flat list of hook entries.
struct Settings {
  std::map<std::string, std::vector<HookConfig>> Hooks;

  bool operator==(const Settings&) const = default;
};

// ---- Events -------------------------------------------------------------------------------------

// The 13 events in table order (the order in which the hooks of a settings file are enumerated).
const std::vector<std::string_view>& Events();
// True when name is one of the 13 events, byte for byte.
bool IsKnownEvent(std::string_view name);
bool validEvent(std::string_view name);
// True for the four tool events, whose hooks a matcher on the tool name filters.
bool UsesToolMatcher(std::string_view event);

// ---- Matching -----------------------------------------------------------------------------------

// The Claude Code name of a native tool, or the tool name itself when it has none.
std::string claudeFacingToolName(std::string_view tool);
// The names a Claude-format matcher is tested against: the tool's alias list when it has one,
// else claudeFacingToolName.
std::vector<std::string> claudeMatchNames(std::string_view tool);

// Whether the hook applies to a call of the named tool: always for a non-tool event, an empty
// matcher or "*"; else when "^(?:" + Match + ")$" (RE2) matches the native name, or for a
// Claude-format hook one of claudeMatchNames. A matcher that does not compile never matches.
bool MatchesTool(std::string_view tool, const ResolvedHook& hook);

// ---- Settings files -----------------------------------------------------------------------------

// A settings file's text (UTF-8) as Settings: one JSON object whose "hooks" member (any letter
// case) maps event names (exact; unknown ones kept, and decoded all the same) to flat lists of hook
// entries with the keys "match", "command", "contextFile", "description", "timeout" (integer
// milliseconds), "cwd" and "env" (any letter case; other keys ignored). A value of the wrong type
// anywhere is an error.
base::Result<Settings> decodeSettings(std::string_view text);
// The file read as UTF-8 text (any encoding) and decoded; none on any failure.
std::optional<Settings> readSettings(const std::string& path);
// readSettings of a project file: links resolved inside the workspace, none followed at the last
// step, regular files only; a file that leads out of its folder counts as absent.
std::optional<Settings> readProjectSettings(const std::string& path);
// Appends the hooks of one settings file: the 13 events in table order, entries in file order,
// blank commands dropped, each command through NormalizeCommand.
void appendResolved(std::vector<ResolvedHook>& out, const Settings& settings,
                    std::string_view scope, std::string_view source);

// ---- Where hooks are declared -------------------------------------------------------------------

// The program's home folder for hooks: override + "/.kestovan" for a non-empty override, else the
// configured home folder (KESTOVAN_HOME, else the platform's), else the user's home folder +
// "/.kestovan"; "" when no home folder is known.
std::string kestovanHome(std::string_view home_override);
// root + "/.kestovan/settings.json".
std::string ProjectSettingsPath(std::string_view workspace_root);
// kestovanHome(home_override) + "/settings.json"; "" when no home folder is known (global hooks
// are then skipped: a bare "settings.json" would read a file of the working folder as global).
std::string GlobalSettingsPath(std::string_view home_override);
// "~/.kestovan", consulted only without an override and without KESTOVAN_HOME, when the user's
// home folder is known and the folder differs from kestovanHome(""); else "".
std::string legacyKestovanHome(std::string_view home_override);
// legacyKestovanHome + "/settings.json", or "".
std::string legacyGlobalSettingsPath(std::string_view home_override);
// Both non-blank and equal once made absolute and cleaned.
bool sameCleanPath(std::string_view a, std::string_view b);

// The hooks of a workspace.
struct LoadedHooks {
  // What runs, in order: project, plugin packages (by package name, manifest order), global.
  std::vector<ResolvedHook> hooks;
  // The project's hooks when the workspace is not trusted: listed for diagnostics, never run.
  // The one notice about them is the workspace-trust notice ("hooks (N)").
  std::vector<ResolvedHook> skipped;
};

// Gathers the hooks of a workspace. Project hooks load only when `trusted`; untrusted they go to
// `skipped`. Never fails: files that cannot be read or decoded contribute nothing. The legacy
// global file is read only when the global file does not exist.
LoadedHooks Load(std::string_view workspace_root, std::string_view home_override, bool trusted);

// True when the project settings file decodes and one of its entries under a known event has a
// command that is not blank.
bool ProjectDefinesHooks(std::string_view workspace_root);
// True when the trimmed path names a regular file that opens for reading.
bool ContextFileUsable(std::string_view path);

// ---- Plugin hooks -------------------------------------------------------------------------------

// Appends the hooks of the enabled installed packages of home (nothing for a blank home): per
// package by name, its known events in byte order, manifest hooks in order, each in runnable form
// with the package's variables in its environment.
void appendPluginHooks(std::vector<ResolvedHook>& out, std::string_view home,
                       std::string_view workspace_root);
// The runnable form of one manifest hook (Command, Argv, Mode and Shell; nothing else set) on the
// running platform, or on the named one ("windows" or anything else).
HookConfig pluginHookExecutionConfig(std::string_view root, const pluginpkg::Hook& hook);
HookConfig pluginHookExecutionConfigForPlatform(std::string_view root, std::string_view platform,
                                                const pluginpkg::Hook& hook);
// The text with every "${CLAUDE_PLUGIN_ROOT}", "%CLAUDE_PLUGIN_ROOT%", "${KESTOVAN_PLUGIN_ROOT}",
// "%KESTOVAN_PLUGIN_ROOT%" and bare "$CLAUDE_PLUGIN_ROOT" / "$KESTOVAN_PLUGIN_ROOT" not followed
// by a letter, digit or "_" replaced by root.
std::string expandPluginRoot(std::string_view text, std::string_view root);
// The package's manifest file: its root joined with ".codex-plugin/plugin.json" for a Codex
// manifest, ".claude-plugin/plugin.json" for a Claude one, else "kestovan-plugin.json".
std::string pluginManifestPath(const pluginpkg::Package& pkg);
// A manifest path (context file, working folder) with the root placeholders filled in: cleaned
// when absolute, else joined onto the package root; "" stays "".
std::string pluginPath(std::string_view value, std::string_view root);
// A new table without blank keys.
std::map<std::string, std::string> cloneEnv(const std::map<std::string, std::string>& env);

}  // namespace kestovan::hook
