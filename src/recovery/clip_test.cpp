/*
 * Checks the cutting and summary functions against tables of input, limit and expected text, plus
 * a few direct calls. Many rows sit at the limits where the result changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "recovery/rules.h"

namespace kestovan::recovery {
namespace {

TEST(RecoveryClip, ClipBytesNeverSplitsACharacter) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  };
  // Limit 8 fits exactly, limit 7 leaves 7 - 3 = 4 bytes beside the ellipsis, and limit 3 leaves
  // none.
  const Case cases[] = {
      {"  short  ", 10, "short"},
      {"abcdefgh", 0, "abcdefgh"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefgh", 7, "abcd\u2026"},
      {"abcdefgh", 3, "\u2026"},
      {"abcdefgh", 1, "\u2026"},
      // The cut at 4 bytes would fall on the second byte of "é": it moves before the character.
      {"abc\u00e9defgh", 7, "abc\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 6, "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipBytes(c.in, c.limit), c.want) << c.in << " " << c.limit;
  EXPECT_EQ(clip("  abc  ", 0), "abc");
  EXPECT_EQ(clip("abcdefgh", 7), "abcd\u2026");
  EXPECT_LE(clipDiagnosisNote(std::string(500, 'x')).size(), 400u);
}

TEST(RecoveryClip, ArgsSummary) {
  struct Case {
    std::string args;
    int limit;
    std::string want;
  };
  // Limit 0 means 200 bytes, with the ellipsis added after them. A blank command falls through to
  // path, and a numeric one leaves the raw text.
  const Case cases[] = {
      {"", 0, ""},
      {R"({"command":"  npm    test  "})", 0, "npm test"},
      {R"({"command":"  ","path":"src/a.go"})", 0, "src/a.go"},
      {R"({"file_path":"b.txt","other":1})", 0, "b.txt"},
      {R"({"command":7})", 0, R"({"command":7})"},
      {"not   json\n at all", 0, "not json at all"},
      {R"({"command":")" + std::string(300, 'a') + "\"}", 0, std::string(200, 'a') + "\u2026"},
      {"abcdef", 3, "abc\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgsSummary(c.args, c.limit), c.want) << c.args;
}

}  // namespace
}  // namespace kestovan::recovery
