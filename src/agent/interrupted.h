// Interrupted-turn recovery. When a model reply or a tool round is cut off (the stream breaks,
// the user cancels), the partial reply is kept in the session as a local-only "tool" message for
// display, never sent to a model, carrying an interrupted-turn record. A record marked pending
// is answered once: the next turn's user message starts with a block of host-verified facts
// (completed tools, interrupted calls, dropped partial output), so that the model neither
// repeats completed writes nor trusts a half-streamed call.
//
//   auto rec = PendingInterruptedRecovery(session->Snapshot().get());
//   std::string block = InterruptedRecoveryBlock(rec);   // "" without a record
//
// Pure functions; the agent's seams glue them to its session.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/seams.h"
#include "provider/types.h"

namespace kestovan::agent {

// At most this many completed-tool lines, interrupted-call names and files per tool are listed.
inline constexpr size_t kRecoveryMaxToolLines = 24;
inline constexpr size_t kRecoveryMaxInterruptedNames = 24;
inline constexpr size_t kRecoveryMaxFilesPerTool = 8;
// File paths longer than this many code points are cut and end in "…".
inline constexpr size_t kRecoveryMaxValueRunes = 240;

// The local-only display message of a partial reply: its text and reasoning as streamed, the
// calls reduced to identifier and trimmed name (repeats dropped), and its record.
provider::Message InterruptedDisplayMessage(const InterruptedDisplay& shown);

// A copy of the pending record of the latest turn: the newest local-only message with a pending
// record, unless a user-authored message comes after it; none otherwise.
std::optional<provider::InterruptedTurnRecovery> PendingInterruptedRecovery(
    std::span<const provider::Message> msgs);

// The "interrupted-turn-recovery" block of a record (values trimmed and HTML-escaped, file paths
// clipped); "" for none. It ends with the closing tag, without a line feed.
std::string InterruptedRecoveryBlock(const std::optional<provider::InterruptedTurnRecovery>& rec);

// value trimmed, and cut to 240 code points and "…" when longer.
std::string clipRecoveryValue(std::string_view value);

}  // namespace kestovan::agent
