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

// One step of removing a wrapper ("env", "command", "nohup") from the front of a command.
enum class UnwrapStep {
  kNotWrapper,  // words start with the command itself; unchanged
  kUnwrapped,   // words now hold the wrapped command (possibly empty after "nohup")
  kLookup,      // "command -v": no command runs
  kFailed,      // the wrapped command cannot be found
};
// name is commandName(words.front()). Callers loop, so that long wrapper chains cost no stack.
UnwrapStep unwrapOne(std::string_view name, std::span<const std::string>& words);

}  // namespace kestovan::recovery::internal
