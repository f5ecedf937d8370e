/*
 * Table tests for the argument splitter. The first compares the words of each line; the second
 * compares the end offsets and checks the spans' words against tokenizeArgs, so both entry points
 * must keep agreeing.
 */
#include "cli/tokenize_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::cli {
namespace {

TEST(TokenizeArgsTest, WordsAndQuotes) {
  struct tc {
    std::string line;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {"", {}},
           {" \t ", {}},
           {"/mcp  list\tall ", {"/mcp", "list", "all"}},
           {"a \"b c\" 'd e'", {"a", "b c", "d e"}},
           {"a\"b c\"d", {"ab cd"}},
           {"x \"\" y", {"x", "", "y"}},
           {"''", {""}},
           {"a''b", {"ab"}},
           {"say \"it's\" 'a \"b\"'", {"say", "it's", "a \"b\""}},
           {"open \"never closed here", {"open", "never closed here"}},
           {"trail '", {"trail", ""}},
           {"back\\ slash", {"back\\", "slash"}},
           {"line\nfeed x", {"line\nfeed", "x"}},
       }) {
    EXPECT_EQ(tokenizeArgs(c.line), c.want) << c.line;
  }
}

// Each word ends where it ends as typed: after its closing quote, at the line's end when a quote
// never closed; the words are those of tokenizeArgs.
TEST(TokenizeArgsTest, SpansEndWhereTheWordEndsAsTyped) {
  struct tc {
    std::string line;
    std::vector<size_t> ends;
  };
  // In the second row the quoted word opens at offset 11 and ends at 17, the offset of the tab,
  // because the c typed after the closing quote still belongs to it. The x ends at 19, before the
  // trailing space.
  for (const tc& c : std::vector<tc>{
           {"", {}},
           {"/rename  2 \"a b\"c\tx ", {7, 10, 17, 19}},
           {"x '' y", {1, 4, 6}},
           {"open \"never closed", {4, 18}},
       }) {
    std::vector<std::string> words;
    std::vector<size_t> ends;
    for (const argSpan& s : tokenizeArgSpans(c.line)) {
      words.push_back(s.word);
      // Collected apart from the words, so a failure shows whether the offsets or the text went
      // wrong.
      ends.push_back(s.end);
    }
    EXPECT_EQ(ends, c.ends) << c.line;
    EXPECT_EQ(words, tokenizeArgs(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace kestovan::cli
