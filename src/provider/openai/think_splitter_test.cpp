/*
 * Checks the splitter in two ways: the joined output of whole replies cut at various points, and
 * the exact output of single pushes, which shows how long bytes are held back. Both go through
 * run, which plays the pieces into a fresh splitter and then flushes it. The helper behind the
 * hold-back is also tested alone.
 */
#include "provider/openai/think_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::provider::openai {
namespace {

// Everything a sequence of pieces yields, with the parts of each push in order.
struct Split {
  std::string reasoning;
  std::string text;
  std::vector<SplitParts> pushes;
};

Split run(const std::vector<std::string>& pieces) {
  ThinkSplitter s;
  Split out;
  for (const auto& p : pieces) {
    SplitParts parts = s.push(p);
    out.reasoning += parts.reasoning;
    out.text += parts.text;
    out.pushes.push_back(std::move(parts));
  }
  // Bytes still held at the end reach the totals but not pushes. For "<think>abc", "def</thi" the
  // last push yields "def", and flush adds "</thi" as reasoning.
  SplitParts rest = s.flush();
  out.reasoning += rest.reasoning;
  out.text += rest.text;
  return out;
}

TEST(ThinkSplitterTest, SplitsTheLeadingBlock) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string reasoning;
    std::string text;
  } cases[] = {
      {"markers cut across pieces",
       {"  <thi", "nk>plan ", "it</th", "ink>\n\n answer", " more"},
       "plan it",
       "answer more"},
      {"whole block in one piece", {"<think>a</think>b"}, "a", "b"},
      {"blanks then text", {" \n", "Hello"}, "", " \nHello"},
      {"only blanks", {"  ", "\n"}, "", "  \n"},
      {"no closing marker", {"<think>abc", "def</thi"}, "abcdef</thi", ""},
      {"capital marker is text", {"<THINK>x</THINK>"}, "", "<THINK>x</THINK>"},
      {"later markers are text",
       {"<think>r</think>", "a <think>b</think>"},
       "r",
       "a <think>b</think>"},
      {"block not at the start", {"x<think>y</think>"}, "", "x<think>y</think>"},
      {"empty block", {"<think></think>", "t"}, "", "t"},
      {"blanks after the block in later pieces",
       {"<think>a</think>", "\n", " \t", "b c"},
       "a",
       "b c"},
      {"blank after the block byte by byte",
       {"<", "t", "h", "i", "n", "k", ">", "a", "<", "/", "t", "h", "i", "n", "k", ">", "\n", "b"},
       "a",
       "b"},
  };
  for (const auto& c : cases) {
    Split got = run(c.pieces);
    EXPECT_EQ(got.reasoning, c.reasoning) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(ThinkSplitterTest, HandsOutAsSoonAsItCan) {
  // Text is released once it can no longer begin "<think>"; reasoning is held back only by the
  // bytes that may begin "</think>".
  Split got = run({" <th", "e", "<think>"});
  // Stops the test here on a wrong count, since the lines below index into pushes.
  ASSERT_EQ(got.pushes.size(), 3u);
  EXPECT_EQ(got.pushes[0].text, "");
  // " <th" could still become the marker and was held; the "e" rules that out, so both pieces come
  // out together, leading blank included.
  EXPECT_EQ(got.pushes[1].text, " <the");
  EXPECT_EQ(got.pushes[2].text, "<think>");

  got = run({"<think>abc</", "x"});
  EXPECT_EQ(got.pushes[0].reasoning, "abc");
  // The held "</" is released in front of the "x" that proves it is no marker.
  EXPECT_EQ(got.pushes[1].reasoning, "</x");
}

TEST(ThinkSplitterTest, MarkerSuffixLen) {
  EXPECT_EQ(markerSuffixLen("abc</think"), 7u);
  EXPECT_EQ(markerSuffixLen("abc<"), 1u);
  // The "x" at the end breaks the match, so an earlier "</" does not count.
  EXPECT_EQ(markerSuffixLen("abc</x"), 0u);
  EXPECT_EQ(markerSuffixLen(""), 0u);
}

}  // namespace
}  // namespace kestovan::provider::openai
