#include "agent/outputcap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kestovan::agent {
namespace {

std::string capMarker(size_t elided, size_t total) {
  return "\n\n\u2026[truncated " + std::to_string(elided) + " of " + std::to_string(total) +
         " bytes \u2014 rerun with narrower args to see the middle]\u2026\n\n";
}

TEST(TruncateToolOutput, LimitIsInclusive) {
  const std::string at_limit(32768, 'a');
  auto kept = truncateToolOutput(at_limit);
  EXPECT_EQ(kept.text, at_limit);
  EXPECT_EQ(kept.notice, "");

  std::string over(16384, 'h');
  over += 'X';
  over += std::string(16384, 't');
  auto cut = truncateToolOutput(over);
  EXPECT_EQ(cut.text, std::string(16384, 'h') + capMarker(1, 32769) + std::string(16384, 't'));
  EXPECT_EQ(cut.notice, "tool output truncated: 1 of 32769 bytes elided");
}

// A multi-byte character across either cut point is kept whole: the head end moves forward past
// its continuation bytes, the tail start backward to its lead byte.
TEST(TruncateToolOutput, CutsOnCharacterBoundaries) {
  const std::string euro = "\u20ac";  // three bytes
  // Head: the euro sign occupies bytes 16383..16385, so byte 16384 is a continuation byte.
  std::string text(16383, 'a');
  text += euro;
  text += std::string(20000, 'm');
  // Tail: the euro sign sits so that length - 16384 falls on its middle byte.
  text += euro;
  text += std::string(16382, 'z');
  const size_t total = text.size();
  auto cut = truncateToolOutput(text);

  const size_t head_end = 16386;
  const size_t tail_start = total - 16384 - 1;
  EXPECT_EQ(text.substr(tail_start, 3), euro);
  EXPECT_EQ(cut.text, text.substr(0, head_end) + capMarker(tail_start - head_end, total) +
                          text.substr(tail_start));
  EXPECT_TRUE(cut.text.starts_with(std::string(16383, 'a') + euro));
  EXPECT_TRUE(cut.text.ends_with(euro + std::string(16382, 'z')));
}

// Bytes that are all continuation bytes cannot push the head past the tail.
TEST(TruncateToolOutput, StrayContinuationBytesStayDisjoint) {
  const std::string text(40000, '\x80');
  auto cut = truncateToolOutput(text);
  EXPECT_EQ(cut.text, text + capMarker(0, 40000));
}

TEST(FirstLine, Table) {
  EXPECT_EQ(firstLine("a\nbc"), "a");
  EXPECT_EQ(firstLine("no line feed"), "no line feed");
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("\nrest"), "");
}

}  // namespace
}  // namespace kestovan::agent
