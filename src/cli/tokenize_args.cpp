// Word splitting for slash-command arguments.
#include "cli/tokenize_args.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

std::vector<argSpan> tokenizeArgSpans(std::string_view line) {
  std::vector<argSpan> words;
  std::string word;
  bool inWord = false;  // a word has begun (an empty quoted pair begins one too)
  char quote = 0;       // the quote of the open run, 0 outside one
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back({std::move(word), i});
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back({std::move(word), line.size()});
  return words;
}

std::vector<std::string> tokenizeArgs(std::string_view line) {
  std::vector<std::string> words;
  for (argSpan& span : tokenizeArgSpans(line)) words.push_back(std::move(span.word));
  return words;
}

}  // namespace kestovan::cli
