// Separates a "<think>" ... "</think>" block at the very start of a streamed reply (after leading
// blanks) from the answer text, piece by piece. Internal to the OpenAI-compatible client.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::provider::openai {

// What one piece of content becomes; either part may be empty.
struct SplitParts {
  std::string reasoning;
  std::string text;
};

class ThinkSplitter {
 public:
  SplitParts push(std::string_view piece);
  // At the end of a complete reply: the pending text, as reasoning when inside the block and as
  // text otherwise.
  SplitParts flush();

 private:
  // kAfterBlock: the block has closed and only blanks have followed it so far.
  enum class State { kDetecting, kInside, kAfterBlock, kPassthrough };

  SplitParts scanClose(std::string_view piece);
  SplitParts drainPassthrough();

  State state_ = State::kDetecting;
  std::string pending_;
};

// The length of the longest ending of s, at most 7 bytes, that begins "</think>".
size_t markerSuffixLen(std::string_view s);

}  // namespace kestovan::provider::openai
