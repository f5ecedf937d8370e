// The bound on tool output handed to the model: above 32 KiB only the first and the last 16 KiB
// are kept, cut on UTF-8 character boundaries, around a marker that says how much was elided.
// Hooks, receipts and the recovery observation always see the full output; only the text that
// becomes the tool message is shortened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovan::agent {

// Outputs of at most this many bytes are kept whole.
inline constexpr size_t kToolOutputLimit = 32768;
// Bytes kept at each end of a longer output (before moving to a character boundary).
inline constexpr size_t kToolOutputKeep = 16384;

// The text to hand to the model and the notice for the user ("" when nothing was cut).
struct TruncatedOutput {
  std::string text;
  std::string notice;
};

// The head ends at byte 16384 moved forward past continuation bytes, the tail starts at
// length - 16384 moved backward past continuation bytes; the middle becomes the marker
// "\n\n…[truncated <elided> of <total> bytes — rerun with narrower args to see the middle]…\n\n".
TruncatedOutput truncateToolOutput(std::string_view text);

// The text before the first line feed; the whole text when it has none.
std::string_view firstLine(std::string_view text);

}  // namespace kestovan::agent
