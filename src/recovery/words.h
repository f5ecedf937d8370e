// Word helpers shared by the risk and the known-safe rules (internal to the package).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestovan::recovery::internal {

using WordSet = std::initializer_list<std::string_view>;

inline bool wordIn(std::string_view word, WordSet set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Whether some word equals one of set (whole words, any position).
inline bool hasAnyWord(std::span<const std::string> words, WordSet set) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return wordIn(w, set); });
}

// "-g", "--global", "--system" or "--user" among lowered arguments.
inline bool hasScopeFlag(std::span<const std::string> args) {
  return hasAnyWord(args, {"-g", "--global", "--system", "--user"});
}

}  // namespace kestovan::recovery::internal
