// The wire contract between the program and a hook command: the payload a hook reads on its
// standard input (native form, or the Claude Code form for hooks with PayloadFormat "claude"),
// the JSON answer it may print, and the rule that turns a finished run into a decision.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "hook/config.h"

namespace kestovan::hook {

// The payload format of hooks that expect the Claude Code payload and answers.
inline constexpr std::string_view PayloadFormatClaude = "claude";

// What a hook is told. Native keys in field order; every key but "event" and "cwd" is left out
// when empty, zero or false.
struct Payload {
  Event event;                   // "event"
  std::string SessionID;         // "sessionId"
  std::string Cwd;               // "cwd"
  std::string ToolName;          // "toolName"
  std::string ToolArgs;          // "toolArgs": raw JSON, embedded as received
  std::string Subject;           // "subject"
  std::string ToolResult;        // "toolResult"
  std::string Prompt;            // "prompt"
  std::string LastAssistant;     // "lastAssistantText"
  int64_t Turn = 0;              // "turn"
  std::string Message;           // "message"
  std::string Trigger;           // "trigger"
  std::string Reasoning;         // "reasoning"
  std::string Error;             // "error"
  std::string Source;            // "source"
  std::string Reason;            // "reason"
  std::string NotificationType;  // "notificationType"
  bool IsInterrupt = false;      // "isInterrupt"
};

// The class of one finished hook run.
using Decision = std::string;
inline constexpr std::string_view DecisionPass = "pass";
inline constexpr std::string_view DecisionWarn = "warn";
inline constexpr std::string_view DecisionBlock = "block";
inline constexpr std::string_view DecisionError = "error";

// The result of one hook run.
struct Outcome {
  ResolvedHook Hook;
  Decision decision;
  int ExitCode = 0;
  std::string Stdout;  // for a Claude-format deny with a reason: that reason
  std::string Stderr;  // standard error, else the start failure, else the time-out text
  bool TimedOut = false;
  bool Truncated = false;
  base::Duration Duration{0};
};

// What a spawner reports of one command run.
struct SpawnResult {
  int ExitCode = 0;  // -1: not started, timed out, cancelled, or ended by a signal
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  base::Error SpawnErr;  // failed to prepare, start or wait; or cancelled
  bool Truncated = false;
};

// The reading of one JSON answer.
struct HookOutput {
  std::string AdditionalContext;
  bool Deny = false;
  std::string Reason;
  bool Allow = false;

  bool operator==(const HookOutput&) const = default;
};

// The text written to a hook's standard input: the native or the Claude encoding and one line
// feed. Fails when the tool arguments (or the tool input of the Claude form) are not valid JSON.
base::Result<std::string> marshalPayload(std::string_view format, const Payload& p);

// The Claude Code form of a tool call's arguments: the bytes as received when nothing needs
// changing (or they are not a JSON object), else the changed object with its keys sorted.
std::string claudeFacingToolInput(std::string_view tool, std::string_view args,
                                  std::string_view workspace);

// The JSON text of the Claude form's "tool_response".
std::string claudeToolResponse(const Payload& p);

// Reads a hook's standard output for an event; problems are texts for the user.
std::pair<HookOutput, std::vector<std::string>> ParseOutput(std::string_view event,
                                                            std::string_view stdout_text);

// Whether a Claude-format answer denies (only "PreToolUse", "PermissionRequest" and
// "UserPromptSubmit" can), and the reason.
std::pair<bool, std::string> claudeJSONDeny(std::string_view event, std::string_view stdout_text);
// Whether a Claude-format "PermissionRequest" answer allows.
bool claudeJSONAllow(std::string_view event, std::string_view stdout_text);

// "PreToolUse" and "UserPromptSubmit" can be blocked by any hook.
bool IsBlocking(std::string_view event);
// A Claude-format "PermissionRequest" hook can deny.
bool claudePermissionBlocking(const ResolvedHook& hook);
// Whether a run of the hook can end "block".
bool canBlock(const ResolvedHook& hook);

// The decision of a finished synchronous run (before any Claude answer is read).
Decision decideOutcome(const ResolvedHook& hook, const SpawnResult& res);

}  // namespace kestovan::hook
