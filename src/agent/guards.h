// The loop guards of a user turn: the storm breaker over finished tool batches, the refusal of a
// third identical write-like call, the fresh-read requirement before a range deletion on a file
// already written this turn, and the answer for the connect tool of an MCP server that has
// connected meanwhile. Everything here is a pure function over explicit inputs; the agent's Seams
// members (guards.cpp) apply the answers to the agent's fields.
//
// Signatures are map keys only: their parts are joined with a NUL byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pipeline.h"
#include "provider/types.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::agent {

// The error line of a call refused by the repeated-success or repeat-failure guard.
inline constexpr std::string_view kLoopGuardErr = "blocked by loop guard";
// The notice text of a storm nudge.
inline constexpr std::string_view kLoopDuvedNoticeText =
    "The assistant is not making progress; asking it to change approach.";

// ---- Storm breaker -----------------------------------------------------------------------------

// "name NUL errMsg NUL" for every call in order; none when the batch is empty or a call succeeded.
std::optional<std::string> batchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<toolOutcome>& outcomes);

// The storm counters carried from one finished batch to the next.
struct stormCounters {
  std::string sig;
  int count = 0;
  int blockedStreak = 0;
};

// What one finished batch does to the counters: their new values, whether the loop guard is
// armed by it, and the note for the model with the notice detail (both empty: no nudge).
struct stormVerdict {
  stormCounters next;
  bool arm = false;
  std::string note;
  std::string detail;
};

stormVerdict evaluateStorm(const stormCounters& prev, const std::vector<provider::ToolCall>& calls,
                           const std::vector<toolOutcome>& outcomes);

// ---- Write-like signatures ---------------------------------------------------------------------

// The arguments written compactly with sorted keys; text that is not JSON only trimmed.
std::string canonicalToolArgs(std::string_view args);
// The literal words of one plain command joined by single spaces; any other command only has its
// runs of white space collapsed.
std::string normalizeShellCommand(std::string_view command);
// Whether a command writes a file: a script opening a file for writing, an in-place editor, or a
// redirect into a file that is not a null sink.
bool isShellFileWriteCommand(std::string_view command);
// Whether a command has a redirect that writes a file. A command the parser rejects is scanned
// character by character instead.
bool hasShellWriteRedirect(std::string_view command);

// The signature of a write-like call (a write-like foreground bash command, or one of the file
// writers with canonical arguments); none for a read-only tool and for anything else.
std::optional<std::string> repeatSuccessSignature(const tool::Tool* t,
                                                  const provider::ToolCall& call);

// The refusal of a call that already succeeded `count` times.
std::string repeatedSuccessText(std::string_view name, int count);

// ---- Stale anchors and completed connects ------------------------------------------------------

// The refusal of a range deletion on paths written earlier in the turn and not re-read since.
std::string staleAnchorText(std::string_view name, const std::vector<std::string>& paths);

// The server of an MCP connect tool ("mcp__<server>__connect") that is no longer the server's only
// registered name: the server connected and its real tools replaced the placeholder.
std::optional<std::string> completedMCPConnect(const tool::Registry& reg, std::string_view name);

}  // namespace kestovan::agent
