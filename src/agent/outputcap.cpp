/*
 * Shortens long tool output to its head and tail without splitting UTF-8 characters, and supplies
 * the first-line helper used for short error texts.
 */
#include "agent/outputcap.h"

#include <fmt/format.h>

namespace kestovan::agent {

namespace {

// UTF-8 continuation bytes have the top bits 10, so masking with 0xC0 leaves 0x80: 0x82 matches,
// 'a' (0x61) does not.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TruncatedOutput truncateToolOutput(std::string_view text) {
  const size_t total = text.size();
  if (total <= kToolOutputLimit) return {std::string(text), ""};
  size_t head_end = kToolOutputKeep;
  while (head_end < total && isContinuationByte(text[head_end])) ++head_end;
  // For 40000 ASCII bytes the head ends at 16384 and the tail starts at 23616, so 7232 bytes are
  // elided.
  size_t tail_start = total - kToolOutputKeep;
  while (tail_start > 0 && isContinuationByte(text[tail_start])) --tail_start;
  // A run of stray continuation bytes may push the head past the tail; keep the two disjoint.
  if (tail_start < head_end) tail_start = head_end;
  const size_t elided = tail_start - head_end;
  std::string out;
  out.reserve(head_end + (total - tail_start) + 96);
  out.append(text.substr(0, head_end));
  out += fmt::format(
      "\n\n\u2026[truncated {} of {} bytes \u2014 rerun with narrower args to see the "
      "middle]\u2026\n\n",
      elided, total);
  out.append(text.substr(tail_start));
  return {std::move(out),
          fmt::format("tool output truncated: {} of {} bytes elided", elided, total)};
}

std::string_view firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

}  // namespace kestovan::agent
