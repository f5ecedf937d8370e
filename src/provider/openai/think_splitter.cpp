/*
 * Splits a streamed reply into reasoning and answer text with a state machine that only moves
 * forward. push hands each piece to the current state, and pending_ carries the bytes whose
 * meaning is still open into the next push. Call flush after the last push, or those bytes are
 * lost.
 */
#include "provider/openai/think_splitter.h"

#include <algorithm>

namespace kestovan::provider::openai {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

size_t markerSuffixLen(std::string_view s) {
  // A whole marker is left out, as scanClose has already searched for it. "abc</think" matches at
  // n = 7.
  for (size_t n = std::min(s.size(), kClose.size() - 1); n > 0; --n) {
    if (kClose.starts_with(s.substr(s.size() - n))) return n;
  }
  return 0;
}

SplitParts ThinkSplitter::push(std::string_view piece) {
  switch (state_) {
    case State::kPassthrough:
      return {{}, std::string(piece)};
    case State::kInside:
      return scanClose(piece);
    case State::kAfterBlock: {
      std::string_view t = trimLeftBlanks(piece);
      if (t.empty()) return {};
      state_ = State::kPassthrough;
      return {{}, std::string(t)};
    }
    case State::kDetecting:
      break;
  }
  pending_.append(piece);
  std::string_view t = trimLeftBlanks(pending_);
  // Blanks alone trim to an empty view, which also begins the marker, so they wait in pending_.
  if (t.size() < kOpen.size() && kOpen.starts_with(t)) return {};
  if (t.starts_with(kOpen)) {
    // A copy is needed: t views pending_, which is cleared next and refilled by scanClose.
    std::string rest(t.substr(kOpen.size()));
    pending_.clear();
    state_ = State::kInside;
    return scanClose(rest);
  }
  return drainPassthrough();
}

SplitParts ThinkSplitter::drainPassthrough() {
  state_ = State::kPassthrough;
  SplitParts out;
  out.text = std::move(pending_);
  pending_.clear();
  return out;
}

SplitParts ThinkSplitter::scanClose(std::string_view piece) {
  pending_.append(piece);
  SplitParts out;
  if (size_t at = pending_.find(kClose); at != std::string::npos) {
    out.reasoning = pending_.substr(0, at);
    out.text = std::string(trimLeftBlanks(std::string_view(pending_).substr(at + kClose.size())));
    pending_.clear();
    // The blanks after the block are dropped also when they arrive in later pieces.
    state_ = out.text.empty() ? State::kAfterBlock : State::kPassthrough;
    return out;
  }
  // With "abc</" pending, keep is 2: "abc" goes out and "</" waits.
  size_t keep = markerSuffixLen(pending_);
  out.reasoning = pending_.substr(0, pending_.size() - keep);
  pending_.erase(0, pending_.size() - keep);
  return out;
}

SplitParts ThinkSplitter::flush() {
  SplitParts out;
  if (state_ == State::kInside) {
    out.reasoning = std::move(pending_);
  } else {
    out.text = std::move(pending_);
  }
  pending_.clear();
  return out;
}

}  // namespace kestovan::provider::openai
