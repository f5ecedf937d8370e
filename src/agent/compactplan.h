// Which messages compaction and stale-result maintenance may touch: token estimates calibrated by
// the prompt size the provider reported last (no tokenizer), the pinned prefix at the front, the
// recent tail at the end, the fold range between them and the keep rules inside it.
//
//   CompactionPlanner p(messages, {.context_window = w, .recent_keep = 2, .keep_policy = 1},
//                       last_usage.get());
//   FoldRange r = p.planCompaction(1);
//   if (r.valid) FoldPartition parts = p.partitionFold(r);
//
// A planner reads the list in place and computes the tokens-per-byte ratio once, so a plan is a
// few linear passes however many user turns the conversation has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "provider/types.h"

namespace kestovan::agent {

inline constexpr std::string_view kCompactionSummaryOpen = "<compaction-summary>";

// The larger of the code-point count and the byte length / 4 rounded up.
int64_t estimateTextTokens(std::string_view s);
// Estimated tokens of the messages that are not local-only.
int64_t estimateMessagesTokens(std::span<const provider::Message> msgs);
// Content bytes plus each tool call's name and argument bytes; 0 for a local-only message.
int64_t msgChars(const provider::Message& m);
int64_t charsOfMessages(std::span<const provider::Message> msgs);
// Tokens per byte of conversation text: the last prompt size over the conversation's bytes when
// that ratio is strictly between 0.05 and 2, else 0.25.
double tokPerChar(const provider::Usage* last_usage, int64_t chars);

// A "user" message that, after leading spaces and line breaks, opens with <compaction-summary>.
bool IsCompactionSummary(const provider::Message& m);
// A tool result that begins "error:" or "blocked:" (any case, after trimming).
bool isErrorMessage(const provider::Message& m);
// A user message that begins "[[keep]]", "[keep]", "<keep>" or "<!-- keep -->".
bool isUserMarked(const provider::Message& m);
bool shouldKeepMessage(const provider::Message& m, uint32_t policy);

// The first index of the recent tail: walks back from the end adding msgChars × ratio until the
// tail holds more than `floor` messages and the next one would pass the budget; never takes the
// message at `start`, and never starts on a "tool" message.
size_t tailStart(std::span<const provider::Message> msgs, size_t start, int64_t budget,
                 size_t floor, double ratio);

// The fold range [start, end).
struct FoldRange {
  size_t start = 0;
  size_t end = 0;
  bool valid = false;
};

// Indexes (into the planner's list) of the range's messages kept verbatim and of those folded.
struct FoldPartition {
  std::vector<size_t> kept;
  std::vector<size_t> folded;
};

class CompactionPlanner {
 public:
  struct Settings {
    int64_t context_window = 0;  // 0 or less: unknown; the tail is planned by count alone
    int recent_keep = 2;
    uint32_t keep_policy = 0;  // KeepPolicyBits
  };

  CompactionPlanner(std::span<const provider::Message> msgs, Settings s,
                    const provider::Usage* last_usage);

  std::span<const provider::Message> messages() const { return msgs_; }
  double TokPerChar() const { return ratio_; }
  // The larger of recent_keep and 2.
  size_t tailFloor() const;
  // End of the front part that is never folded: the system message, a small first user turn
  // and the compaction summaries directly after them.
  size_t pinnedPrefixLen() const;
  // Whether a user turn is small enough to keep verbatim.
  bool pinnableUserTurn(const provider::Message& m) const;
  // The fold range; valid when it holds at least min_fold messages.
  FoldRange planCompaction(size_t min_fold) const;
  // One keep flag per message of the range.
  std::vector<bool> keepIndexes(FoldRange r) const;
  FoldPartition partitionFold(FoldRange r) const;

 private:
  std::span<const provider::Message> msgs_;
  Settings settings_;
  double ratio_;
  int64_t pin_limit_;
};

}  // namespace kestovan::agent
