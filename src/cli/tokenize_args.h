// Splitting a command's argument text into words, with simple quoting. Pure: no files, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// The words of one line. Spaces and tabs separate words (runs of them make no empty words); every
// other character, line feeds included, is ordinary. A double or single quote starts a run that
// ends at the next quote of the same kind, everything inside literal; the quotes themselves are
// dropped, and quoted runs and plain text join into one word ("a\"b c\"d" is the word "ab cd").
// An empty quoted pair standing alone is an empty word. There is no escape character. A quote
// never closed runs to the end of the line, and its word is kept. Empty for blank input.
std::vector<std::string> tokenizeArgs(std::string_view line);

// One word of tokenizeArgs and where it stands in the line: `end` is the offset just past its
// last character as typed (a closing quote included; the line's size when a quote never closed).
struct argSpan {
  std::string word;
  size_t end = 0;
};
// The words of tokenizeArgs with their ends in the line.
std::vector<argSpan> tokenizeArgSpans(std::string_view line);

}  // namespace kestovan::cli
