// The main conversation as evidence for the guardian: its messages turned into numbered entries
// (user text, assistant text, tool calls and tool results), the whole transcript rendered within
// fixed token budgets that always keep the user's first request and as many recent user messages
// as fit, and the delta of entries a review has not yet shown. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/types.h"

namespace kestovan::guardian {

// One evidence entry. Kind: "user", "assistant" or "tool".
struct TranscriptEntry {
  std::string Kind;
  std::string Text;

  bool operator==(const TranscriptEntry&) const = default;
};

// One line of the whole transcript: its text, the position of its entry and its token estimate.
struct rendered {
  std::string text;
  size_t index = 0;
  int64_t toks = 0;
};

// Budgets of the whole transcript.
inline constexpr int64_t kTranscriptMessageBudget = 10000;  // user and assistant lines
inline constexpr int64_t kTranscriptToolBudget = 10000;     // tool lines
inline constexpr size_t kTranscriptMaxNonUserLines = 40;
inline constexpr int64_t kTranscriptToolLineTokens = 1000;
inline constexpr int64_t kTranscriptMessageLineTokens = 2000;
// Delta entries and review arguments are cut to this many characters.
inline constexpr size_t kDeltaEntryChars = 2000;
inline constexpr size_t kToolCallArgChars = 500;

inline constexpr std::string_view kTranscriptOmittedNote =
    "Some conversation entries were omitted.";
inline constexpr std::string_view kNoRetainedEntries = "<no retained transcript entries>";

// s when it has at most n characters (code points), else its first n characters and "…".
std::string firstRunesStr(std::string_view s, size_t n);

// The larger of ceil(bytes / 4) and the number of characters.
int64_t estimateTokens(std::string_view s);

// The entries of msgs, in order (system messages give none).
std::vector<TranscriptEntry> ExtractTranscript(std::span<const provider::Message> msgs);
// Appends the entries of one message to out.
void appendTranscriptEntries(const provider::Message& m, std::vector<TranscriptEntry>& out);

// The whole transcript: ">>> TRANSCRIPT START\n", the kept lines, ">>> TRANSCRIPT END\n", and the
// omission note when something was left out.
std::string FormatTranscript(std::span<const TranscriptEntry> entries);
// The kept lines in entry order and the note ("" when every entry was kept).
std::pair<std::vector<rendered>, std::string> renderTranscript(
    std::span<const TranscriptEntry> entries);
// text shortened to about limit tokens: its head and tail joined by "<truncated>" (true when
// shortened).
std::pair<std::string, bool> truncateText(std::string_view text, int64_t limit);

// The entries not shown yet, numbered from start + 1, each cut to 2000 characters, between delta
// markers; "" for none.
std::string formatDelta(std::span<const TranscriptEntry> entries, size_t start);

}  // namespace kestovan::guardian
