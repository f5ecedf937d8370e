// Hooks: commands the user, the project or an installed plugin package attaches to fixed points of
// a session. This header holds the records every part of the hook machinery shares: the 13
// events, where a hook was declared, how its command is started, the hook as declared and the
// hook resolved for one workspace, and the content of a settings file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kestovan::hook

namespace kestovan::hook {

// ---- Events
// --------------------------------------------------------------------------------------

// The 13 events in table order (the order in which the hooks of a settings file are enumerated).
const std::vector<std::string_view>& Events();
// True when name is one of the 13 events, byte for byte.
bool IsKnownEvent(std::string_view name);
bool validEvent(std::string_view name);
// True for the four tool events, whose hooks a matcher on the tool name filters.
bool UsesToolMatcher(std::string_view event);

// ---- Matching
// ------------------------------------------------------------------------------------

// The Claude Code name of a native tool, or the tool name itself when it has none.
std::string claudeFacingToolName(std::string_view tool);
// The names a Claude-format matcher is tested against: the tool's alias list when it has one,
// else claudeFacingToolName.
std::vector<std::string> claudeMatchNames(std::string_view tool);

// Whether the hook applies to a call of the named tool: always for a non-tool event, an empty
// matcher or "*"; else when "^(?:" + Match + ")$" (RE2) matches the native name, or for a
// Claude-format hook one of claudeMatchNames. A matcher that does not compile never matches.
bool MatchesTool(std::string_view tool, const ResolvedHook& hook);

}  // namespace kestovan::hook
