#include "textutil/cellwidth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::textutil {
namespace {

TEST(CellWidth, Table) {
  struct Case {
    std::string text;
    int cells;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"a b", 3},
      {"中文", 4},
      {"ｱ", 1},   // half-width katakana
      {"Ａ", 2},  // full-width Latin
      {"한국어", 6},
      {"\u1100\u1161\u11A8", 2},  // conjoining jamo form one syllable
      {"e\u0301", 1},
      {"\u0301", 0},  // a lone combining mark
      {"a\u200Bb", 2},
      {"\x1b[1m", 3},  // no escape parsing here: ESC is a zero-width control
      {"\t", 0},
      {"😀", 2},
      {"\U0001F44D\U0001F3FD", 2},                        // skin tone modifier
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // ZWJ family
      {"\U0001F1EF\U0001F1F5", 2},                        // flag
      {"\u2764\uFE0F", 2},                                // text symbol in emoji style
      {"\u2764", 1},
      {"\u231A\uFE0E", 2},   // text style keeps the East Asian width
      {"1\uFE0F\u20E3", 2},  // keycap
      // Ambiguous-width characters are narrow.
      {"·", 1},
      {"❯", 1},
      {"◆", 1},
      {"─│⎿", 3},
      {"…", 1},
      {"\xff", 1},
      {"a\xc3", 2},
      {"\xe4\xb8", 2},  // a cut multi-byte character: two invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(CellWidth(c.text), c.cells) << c.text;
}

TEST(CellWidth, ClustersKeepMarksAndInvalidBytesApart) {
  std::vector<std::pair<std::string, int>> got;
  ForEachCluster("e\u0301\xff中\r\n\U0001F1EF\U0001F1F5x", [&](std::string_view c, int w) {
    got.emplace_back(std::string(c), w);
    return true;
  });
  const std::vector<std::pair<std::string, int>> want = {
      {"e\u0301", 1}, {"\xff", 1}, {"中", 2}, {"\r\n", 0}, {"\U0001F1EF\U0001F1F5", 2}, {"x", 1}};
  EXPECT_EQ(got, want);

  // A walk inside a walk keeps both in step.
  std::vector<std::string> outer;
  ForEachCluster("中e\u0301文", [&](std::string_view c, int) {
    EXPECT_EQ(CellWidth("한e\u0301"), 3);
    outer.emplace_back(c);
    return true;
  });
  EXPECT_EQ(outer, (std::vector<std::string>{"中", "e\u0301", "文"}));

  int seen = 0;
  ForEachCluster(
      "abc\xff"
      "def",
      [&](std::string_view, int) { return ++seen < 4; });
  EXPECT_EQ(seen, 4) << "the walk stops when fn returns false";
}

TEST(CellWidth, CodePoints) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("e\u0301中"), 3u);
  EXPECT_EQ(CodePointCount("a\xff\xfe"), 3u);
}

}  // namespace
}  // namespace kestovan::textutil
