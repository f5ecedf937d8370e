// Whether a task text points at concrete things on the host: the repository or a pull request
// (host anchors), a file, or a shell command. Pure functions of the text; the delivery task
// classification reads them to tell a task that owes observable work from a question.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::agent {

// A host anchor ("this repo", "pull request", "当前仓库" ...) as a substring, or else a file
// reference. Compares as given: callers pass lower-cased text.
bool deliveryTaskHasHostAnchor(std::string_view text);
// An "@" mention, or a token that is a path ("./", "../", "/", a backslash), a well-known file
// name (README, Makefile ...) or a name with a known extension; URLs are skipped.
bool deliveryTaskHasFileReference(std::string_view text);
// Some position of the lower-cased text's command tokens starts a command.
bool deliveryTaskHasCommand(std::string_view text);

// The runs of bytes of text that keep(c) accepts, in order.
template <typename Keep>
std::vector<std::string> byteRuns(std::string_view text, Keep keep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (keep(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The command tokens of already lower-cased text: maximal runs of a-z, 0-9, "_", "-", ".", "/",
// ":" and the backslash. "+" separates, so "g++" and "clang++" are not lexicon words (a "g" or
// "clang" before an option still counts by the option rule).
std::vector<std::string> deliveryCommandTokens(std::string_view lowered);
// Whether tokens[i] starts a command: a path-like word, any word followed by an option, or a
// lexicon word (go, make, git, npm, pytest ...) whose neighbours fit its rule.
bool deliveryCommandStartsAt(const std::vector<std::string>& tokens, size_t i);

}  // namespace kestovan::agent
