// Repairing the tail of a transcript after a cancelled turn, or after a process that ended while a
// turn ran. Everything before the turn, the turn's user message, every completed tool round and
// compaction summaries are kept; the rest of the turn's output becomes local-only display entries
// (shown to the user, never sent to a model), and the last of them carries a pending
// interrupted-turn record that tells the next turn which tools completed, which were interrupted
// and whether partial text or reasoning was dropped.
//
// The functions here are pure: they read a message list and return a new one. The controller's
// members that apply them to the session (and save it) live in interrupted_turn.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "provider/types.h"
#include "session/meta.h"

namespace kestovan::control {

// Whether a tool result reports a cancellation: trimmed and lower-cased it starts with
// "cancelled:" or holds "context canceled" or "context cancelled"; or it is the placeholder that
// stands in for a result that never came (provider::InterruptedToolResult).
bool toolResultWasInterrupted(std::string_view content);

// Each call reduced to its id and trimmed name.
std::vector<provider::ToolCall> displayOnlyToolCalls(std::span<const provider::ToolCall> calls);

// Appends the trimmed text unless it is empty or already listed.
void appendUniqueString(std::vector<std::string>& list, std::string_view text);

// What a completed call changed: id, trimmed name, up to 8 distinct files (from the "path",
// "file", "file_path" and "filename" arguments, then the diff's file headers; never "/dev/null"),
// and its changed-line counts.
provider::InterruptedToolSummary interruptedToolSummary(const provider::ToolCall& call);

// When msgs[index] starts a completed tool round (an assistant message with calls, followed by
// exactly one result per call, each with the call's id and unchanged name, every call named and
// its arguments empty or valid JSON): the index after the round's last result and true.
std::pair<size_t, bool> completeToolTurnEnd(std::span<const provider::Message> msgs, size_t index);

// The index of the turn's user message, by the first rule that finds one: with a start time, the
// first matching user message created at or after it (milliseconds); with a fallback text, the
// last matching one; the start index when that message matches. preserveUser skips synthetic and
// steer messages; a user fallback's text (compose prefixes removed) must then equal the message's.
std::pair<size_t, bool> resolveInterruptedTurnStart(std::span<const provider::Message> msgs,
                                                    int64_t start, bool preserveUser,
                                                    std::optional<base::Time> startedAt,
                                                    const provider::Message* fallback);

// The list repaired after a cancelled turn that the user started (see the file comment), or none
// when nothing changes (no user message kept and nothing after the start).
std::optional<std::vector<provider::Message>> repairCancelledVisibleTurn(
    std::span<const provider::Message> msgs, int64_t start, std::optional<base::Time> startedAt,
    const provider::Message* fallback);

// Whether the turn's tail (from its resolved start) already holds a local-only message with an
// interrupted-turn record.
bool hasInterruptedDisplayFrom(std::span<const provider::Message> msgs, int64_t start,
                               std::optional<base::Time> startedAt,
                               const provider::Message* fallback);

// Whether the interrupted turn of the session at path went on in a recovery branch: a branch of
// the session's folder whose parent is this session and which was created after the marker's
// start.
bool interruptedTurnContinuedOnRecoveryBranch(const std::string& path,
                                              const session::InFlightTurnMeta& marker);

}  // namespace kestovan::control
