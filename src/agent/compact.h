// Context compaction: after every tool round (and after final-answer outcomes that continue the
// turn) the provider-reported prompt size is compared with four fractions of the context window:
// a one-time notice, snipping of stale tool results, pruning them and then folding older messages
// into one model-written summary, and forcing that fold. Two automatic compactions in a row
// without relief pause automatic compaction until a prompt falls below the snip and compaction
// thresholds again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "provider/types.h"

namespace kestovan::agent {

// The user message that replaces a folded range opens with this line after the tag.
inline constexpr std::string_view kCompactionSummaryLead =
    "Summary of earlier conversation (older messages were compacted to save context):\n";

// Folds under this many estimated tokens are not worth a summary unless forced.
inline constexpr int64_t kMinFoldTokens = 400;

// The window times each ratio, truncated.
struct CompactThresholds {
  int64_t soft = 0;
  int64_t snip = 0;
  int64_t compact = 0;
  int64_t force = 0;
};

CompactThresholds compactThresholds(int64_t window, double soft, double snip, double compact,
                                    double force);

// What a step's prompt size asks for.
enum class CompactZone {
  Off,         // no window, no usage or no prompt size
  SoftNotice,  // the one-time notice
  Relief,      // below snip and compaction: the pause counters reset
  Snip,        // snip stale results only
  Compact,     // prune, then fold (forced at or above the force threshold)
};

CompactZone compactZone(int64_t window, int64_t prompt, const CompactThresholds& t,
                        bool soft_noticed);

// The summary message for a summary text.
provider::Message compactionSummaryMessage(std::string_view summary);

}  // namespace kestovan::agent
