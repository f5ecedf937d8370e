// User text: the tag blocks the host writes into user messages, and the user's own words read
// back from a stored message.
//
// The host puts context in front of the user's text (language preferences, memory changes,
// finished background jobs, the active goal, hook output, capability routes, interrupted-turn
// facts) and behind it (recalled memory, delivery rules), each as a tag block:
//
//   <response-language>
//   ...
//   </response-language>
//
//   Rename the option
//
// Everything that shows, previews, searches or classifies user messages reads them through
// StripTransientUserBlocks and UserMessageText instead of parsing the blocks itself, and asks
// IsSyntheticUserText whether a user message was written by the host.
//
// All functions are pure and safe to call from any thread; the patterns are compiled once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types.h"

namespace kestovan::usertext {

// ---- Tag names --------------------------------------------------------------------------------

inline constexpr std::string_view kResponseLanguageTag = "response-language";
inline constexpr std::string_view kReasoningLanguageTag = "reasoning-language";
inline constexpr std::string_view kMemoryUpdateTag = "memory-update";
inline constexpr std::string_view kBackgroundJobsTag = "background-jobs";
inline constexpr std::string_view kActiveGoalTag = "active-goal";
inline constexpr std::string_view kHookContextTag = "hook-context";          // attribute event
inline constexpr std::string_view kCapabilityRouteTag = "capability-route";  // attribute version
inline constexpr std::string_view kInterruptedTurnRecoveryTag = "interrupted-turn-recovery";
inline constexpr std::string_view kMemoryCompilerExecutionTag = "memory-compiler-execution";
inline constexpr std::string_view kMemoryRecallTag = "memory-recall";
inline constexpr std::string_view kDeliveryRuntimeTag = "delivery-runtime";
inline constexpr std::string_view kCompactionSummaryTag = "compaction-summary";

// The blocks that are removed when they lead a user text (attributes allowed on each).
inline constexpr std::array<std::string_view, 8> kLeadingTransientTags = {
    kResponseLanguageTag, kReasoningLanguageTag, kMemoryUpdateTag,    kBackgroundJobsTag,
    kActiveGoalTag,       kHookContextTag,       kCapabilityRouteTag, kInterruptedTurnRecoveryTag};

// The block appended to messages in the delivery profile; removed only on an exact match.
inline constexpr std::string_view kDeliveryRuntimeBlock =
    "<delivery-runtime>\nThis session is in delivery-first mode. Before any state-changing tool "
    "call,\nestablish concrete, verifiable acceptance criteria with todo_write. After the\nchange, "
    "inspect the result, run relevant verification, and sign off each step\nwith complete_step "
    "citing the successful verification command. The host enforces\nthese gates and will reject "
    "mutation or finalization when evidence is missing.\n</delivery-runtime>";

// The wrapper that opens a stored mid-turn steer message (after any language blocks); the
// guidance follows after a line feed.
inline constexpr std::string_view kMidTurnSteerWrapper =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as "
    "additional guidance for the current task after completing the current step.]";

// How many times a run of leading blocks is peeled before the rest is left as it is. Host
// writers put a handful of blocks in front of a message; the bound keeps hostile input linear.
inline constexpr int kMaxLeadingBlockRounds = 64;
// How many nesting levels of memory-compiler blocks are unwrapped.
inline constexpr int kMaxMemoryCompilerRounds = 24;

// ---- Recognition and stripping ----------------------------------------------------------------

// text without its transient blocks: memory-compiler blocks replaced by the user text they
// carry, every leading transient block, the exact delivery-runtime block at the end, then a
// trailing memory-recall block, and finally leading white space.
std::string StripTransientUserBlocks(std::string_view text);

// The user's words of a content text for previews: the blocks stripped, the task taken out of an
// executor handoff, the blocks stripped again, trimmed.
std::string UserPreviewText(std::string_view text);

// The user's words of a stored user message: its trimmed RawContent when not empty, else
// UserPreviewText of its Content.
std::string UserMessageText(const provider::Message& m);

// Whether a user text was written by the host (a nudge, a summary, a goal continuation, ...).
bool IsSyntheticUserText(std::string_view text);

// The guidance of a stored mid-turn steer message: language blocks in front of the wrapper are
// skipped, and so is the delivery-runtime block behind a blank line; none when the text is no
// steer message.
std::optional<std::string> MidTurnSteerGuidance(std::string_view stored);

// Whether the user wrote a user text: neither host-written nor a mid-turn steer.
bool IsUserAuthoredTurn(std::string_view text);

// Whether "<memory-compiler-execution>" occurs in text.
bool ContainsMemoryCompilerExecution(std::string_view text);

// Whether a content text still carries the host wrappers an older version stored with it.
bool hasLegacyProviderWrapper(std::string_view text);

// The original task of a planner-to-executor handoff message, else text unchanged.
std::string HandoffTask(std::string_view text);

}  // namespace kestovan::usertext
