/*
 * Fixes the exact rows the diff view returns, first without colour and then with it. The plain
 * tests compare whole strings, so the gutter, markers, cut and fold are checked character by
 * character. The colour tests raise the shared colour profile themselves and build their expected
 * text from the same colour helpers the view uses, or feed the rows to a terminal screen and
 * compare its cells with a stored frame. Several expectations need a Go grammar for the
 * highlighter on the machine that runs them.
 */
#include "cli/diffview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "cli/theme.h"
#include "cli/view_colors.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

using Rows = std::vector<std::string>;

// The colour profile outlives a test. It is set before each one because the plain expectations
// hold only without colour, and again afterwards so that a test that raised it, even one stopped
// early by an ASSERT, does not pass colours on.
class DiffViewTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
  void TearDown() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

// Each case pairs a raw diff with its rows. In the first, the hunk starts the old counter at 10
// and the new one at 12: "-old" takes 10 and "+new" takes 12. The context row then shows the new
// side's number, 13, and "+more" gets 14. A start of twenty nines does not fit 64 bits, which is
// why that row shows 0.
TEST_F(DiffViewTest, PlainRows) {
  struct Case {
    std::string name, diff;
    Rows want;
  } cases[] = {
      {"headers dropped, hunk line not shown, numbers from the hunk",
       "--- a/x.go\n+++ b/x.go\n@@ -10,3 +12,4 @@\n-old\n+new\n context\n+more\n",
       {"  10 - old", "  12 + new", "  13   context", "  14 + more"}},
      {"additions only", "@@ -0,0 +1,2 @@\n+a\n+b\n", {"   1 + a", "   2 + b"}},
      {"removal only", "@@ -3 +2,0 @@\n-gone", {"   3 - gone"}},
      {"a separator between hunks, none before the first",
       "@@ -1 +1 @@\n-a\n+b\n@@ -20 +20 @@\n-c\n+d\n",
       {"   1 - a", "   1 + b", "  ⋮", "  20 - c", "  20 + d"}},
      {"an unmatched hunk line still separates and keeps the counters",
       "@@ -5 +5 @@\n x\n@@ garbage\n y\n",
       {"   5   x", "  ⋮", "   6   y"}},
      {"no final line feed marker",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n",
       {"   1 - a", "  \\ No newline at end of file", "   1 + a"}},
      {"binary notice as a context row counted from 0",
       "Binary files a/x.png and b/x.png differ\n",
       {"   0   Binary files a/x.png and b/x.png differ"}},
      {"empty lines skipped", "@@ -1,2 +1,2 @@\n a\n\n b\n", {"   1   a", "   2   b"}},
      {"a CR of a CRLF file left out", "@@ -1 +1 @@\r\n-a\r\n+b\r\n", {"   1 - a", "   1 + b"}},
      {"controls shown as placeholders, tabs expanded before the cut",
       "@@ -1 +1 @@\n-\x1b[2Jx\n+\tx\n",
       {"   1 - ␛[2Jx", "   1 +     x"}},
      {"unreadable numbers count 0", "@@ -99999999999999999999 +1 @@\n-a\n", {"   0 - a"}},
      {"a lone header line is a removed row", "--- a/x.go", {"   0 - -- a/x.go"}},
      {"three-digit gutter", "@@ -98,5 +98,7 @@\n x\n", {"   98   x"}},
  };
  // Width 80 is wide enough that no case is cut, and the limit 0 turns folding off, so only
  // parsing and numbering decide the result.
  for (const Case& c : cases) {
    EXPECT_EQ(diffBody(c.diff, "x.go", 80, 0), c.want) << c.name;
  }
  // Input without a single non-empty line gives no rows at all, not a blank gutter.
  EXPECT_TRUE(diffBody("", "x.go", 80, 0).empty());
  EXPECT_TRUE(diffBody("\n\n", "x.go", 80, 0).empty());
}

TEST_F(DiffViewTest, GutterWidth) {
  // The end is start plus count: 98 + 7 = 105 takes three digits although both starts have two.
  EXPECT_EQ(gutterWidth({"@@ -98,5 +98,7 @@"}), 3);
  // The largest end over all hunks decides, here 90 + 4 = 94.
  EXPECT_EQ(gutterWidth({"@@ -1,5 +1,7 @@", "@@ -90,4 +90,4 @@"}), 2);
  // 9999 + 1 = 10000, so the fifth digit comes from the sum and not from a number in the hunk
  // line.
  EXPECT_EQ(gutterWidth({"@@ -9998 +9999 @@"}), 5);  // a missing count is 1
  // The leading space makes this a context row, so its numbers do not count and the minimum of 2
  // remains.
  EXPECT_EQ(gutterWidth({" @@ -999 +999 @@", "x"}), 2);
}

TEST_F(DiffViewTest, RowsAreCutToTheWidth) {
  const std::string long_line(200, 'x');
  // Added and removed rows get width − gutter − 5 cells of text, context rows one more.
  const Rows rows =
      diffBody("@@ -1,2 +1,2 @@\n+" + long_line + "\n " + long_line + "\n", "x", 30, 0);
  // An ASSERT, because the next lines index into the rows and must not run on a shorter result.
  ASSERT_EQ(rows.size(), 2u);
  // The ends are 1 + 2 = 3, one digit, so the gutter has its minimum of 2 and the text gets 30 − 2
  // − 5 = 23 of the 200 characters.
  EXPECT_EQ(rows[0], "   1 + " + std::string(23, 'x'));
  EXPECT_EQ(rows[1], "   2   " + std::string(24, 'x'));
}

TEST_F(DiffViewTest, Folding) {
  // Builds one hunk of context rows whose text counts from 0 while the line numbers count from 1,
  // so row 39 reads "line38".
  auto diffOf = [](int rows) {
    std::string d = "@@ -1," + std::to_string(rows) + " +1," + std::to_string(rows) + " @@\n";
    for (int i = 0; i < rows; ++i) d += " line" + std::to_string(i) + "\n";
    return d;
  };
  const Rows folded = diffBody(diffOf(41), "x", 80, 40);
  // The fold notice takes one of the 40 places. 39 rows of the diff stay, and the notice counts
  // the other 41 − 39 = 2.
  ASSERT_EQ(folded.size(), 40u);
  EXPECT_EQ(folded[38], "  39   line38");
  EXPECT_EQ(folded[39], "  … +2 more lines");
  // Exactly at the limit nothing is folded; a notice would hide a row that still fits.
  EXPECT_EQ(diffBody(diffOf(40), "x", 80, 40).size(), 40u);
  EXPECT_EQ(diffBody(diffOf(41), "x", 80, 0).size(), 41u);
  // The block is its head and exactly the limit of rows.
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"x"})", diffOf(41), 0, 0, 80, 40).size(), 41u);
}

TEST_F(DiffViewTest, Head) {
  const std::string diff = "@@ -1 +1 @@\n-a\n+b\n";
  // An empty diff gives no head either, even with counts above 0.
  EXPECT_TRUE(diffBlock("edit_file", R"({"path":"x.go"})", "", 1, 1, 80, 0).empty());
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"x.go"})", diff, 1, 1, 80, 0),
            (Rows{"  ● Update(x.go)  +1 -1", "   1 - a", "   1 + b"}));
  EXPECT_EQ(diffBlock("write_file", R"({"path":"x.go"})", diff, 0, 0, 80, 0)[0], "  ● Write(x.go)");
  // Arguments that do not parse cost only the parenthesised path; the head and the rows are still
  // drawn.
  EXPECT_EQ(diffBlock("edit_file", "{broken", diff, 3, 0, 80, 0)[0], "  ● Update  +3");
  // The JSON escape decodes to a real BEL character, which the head shows as a visible symbol
  // instead of sending it to the terminal.
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"a\u0007b"})", diff, 0, 2, 80, 0)[0],
            "  ● Update(a␇b)  -2");
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  EXPECT_EQ(diffStat(3, 0), green("+3"));
  EXPECT_EQ(diffStat(0, 2), red("-2"));
  EXPECT_EQ(diffStat(3, 2), green("+3") + " " + red("-2"));
  EXPECT_EQ(diffStat(0, 0), "");
}

TEST_F(DiffViewTest, ColouredBands) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::string bg = viewcolor::bg(viewcolor::diffAddBG());
  const std::string reset = "\x1b[0m";
  // No grammar for the name: the plain-text colour, still on the band, which fills the width.
  const Rows plain = diffBody("@@ -1 +1 @@\n+x\n", "notes.unknownext", 20, 0);
  ASSERT_EQ(plain.size(), 1u);
  // The band is sent again after each reset because a reset ends the background too. The fill is
  // what the width leaves: 20 − 2 margin − 2 gutter − 1 space − 3 for the marker and its spaces'
  // cells up to the text − 0 gives 13, less the one "x", so 12.
  EXPECT_EQ(plain[0], "  " + dim(" 1") + " " + bg + viewcolor::fg(palette().success) + "+" + reset +
                          bg + " " + highlightCode("notes.unknownext", "x") + bg +
                          std::string(12, ' ') + reset);
  EXPECT_EQ(tui::Width(plain[0]), 20);

  // A Go row: tokens of several colours, and after every reset of the highlighter the band's
  // background again, up to the final reset.
  const Rows go =
      diffBody("@@ -1 +1 @@\n-\treturn fmt.Errorf(\"x: %w\", err) // why\n", "m.go", 60, 0);
  ASSERT_EQ(go.size(), 1u);
  const std::string del = viewcolor::bg(viewcolor::diffDelBG());
  const std::string& row = go[0];
  // The search starts at the band, so escape codes of the gutter before it are not counted.
  const size_t band = row.find(del);
  ASSERT_NE(band, std::string::npos);
  int resets = 0;
  for (size_t at = row.find(reset, band); at != std::string::npos; at = row.find(reset, at + 1)) {
    ++resets;
    // The last reset closes the row and has no background after it; leaving the loop here exempts
    // it from the check.
    if (at + reset.size() == row.size()) break;
    EXPECT_EQ(row.compare(at + reset.size(), del.size(), del), 0) << "reset at " << at;
  }
  // A row in one plain colour has three resets: after the marker, after the code and at the end.
  // More than four therefore proves that the grammar split the code into tokens.
  EXPECT_GT(resets, 4);
  EXPECT_EQ(tui::Width(row), 60);
  // The tab became four spaces. Seven cells of gutter and marker, 4 of indent and 38 of code make
  // 49, which leaves 11 to fill 60.
  EXPECT_EQ(tui::StripAnsi(row),
            "   1 -     return fmt.Errorf(\"x: %w\", err) // why" + std::string(11, ' '));
}

TEST_F(DiffViewTest, HighlighterStylesAndFallbacks) {
  EXPECT_EQ(highlightCode("a.go", ""), "");
  const std::string dark = highlightCode("a.go", "func main() {}");
  EXPECT_NE(dark, "func main() {}");
  EXPECT_EQ(tui::StripAnsi(dark), "func main() {}");
  // Highlighters keep state between calls, so an equal second result shows that the first call
  // left nothing behind.
  EXPECT_EQ(highlightCode("a.go", "func main() {}"), dark);  // the cached highlighter again
  // A comment opened on one row does not colour the next: each row is highlighted on its own.
  EXPECT_EQ(highlightCode("a.go", "/* open"), highlightCode("b.go", "/* open"));
  // Different names with the same extension choose the same grammar and share one highlighter;
  // only the file type may affect the colours.
  EXPECT_EQ(highlightCode("a.go", "x := 1"), highlightCode("c.go", "x := 1"));
  EXPECT_NE(highlightCode("a.go", "x := 1"), highlightCode("a.unknownext", "x := 1"));

  // The theme is read on every call, so the cached highlighter must switch styles without being
  // rebuilt. The comparison below also relies on the theme not being light when the test starts.
  configureCLIThemeWithStyle("light", "");
  const std::string light = highlightCode("a.go", "func main() {}");
  // The fixture restores only the colour profile, so the theme has to be put back here for later
  // tests.
  configureCLIThemeWithStyle("auto", "");
  EXPECT_NE(light, dark);
  EXPECT_EQ(tui::StripAnsi(light), "func main() {}");
}

// The rows of the block written into a terminal screen, every cell with its colours and
// attributes, against the golden frame (KESTOVAN_UPDATE_GOLDENS=1 rewrites it).
void expectGoldenFrame(const Rows& rows, int cols, const std::string& name) {
  tui::termtest::TermScreen screen(static_cast<int>(rows.size()), cols);
  for (size_t i = 0; i < rows.size(); ++i) {
    screen.Feed(rows[i]);
    // No line break follows the last row: the screen is exactly as tall as the block, and one more
    // would scroll the head away.
    if (i + 1 < rows.size()) screen.Feed("\r\n");
  }
  EXPECT_TRUE(tui::termtest::MatchesGolden(
      screen.StyledRows(), std::filesystem::path(KESTOVAN_FIXTURES) / "diffview" / name));
}

// The second hunk ends at 100 + 4 = 104, which widens the gutter to three digits for the first
// hunk as well. The first hunk has six rows, so the limit of 10 folds inside the second, after the
// separator.
TEST_F(DiffViewTest, GoldenFoldedHighlightedDiff) {
  const std::string diff =
      "--- a/cmd/main.go\n"
      "+++ b/cmd/main.go\n"
      "@@ -8,6 +8,8 @@ import (\n"
      " func run(ctx context.Context) error {\n"
      "-\treturn nil\n"
      "+\t// Say hello first.\n"
      "+\tfmt.Println(\"hello\", 42)\n"
      "+\treturn ctx.Err()\n"
      " }\n"
      "@@ -98,3 +100,4 @@ func main() {\n"
      " \tif err := run(ctx); err != nil {\n"
      "+\t\tos.Exit(1)\n"
      " \t}\n"
      "\\ No newline at end of file\n"
      "+}\n";
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  expectGoldenFrame(diffBlock("edit_file", R"({"path":"cmd/main.go"})", diff, 4, 1, 60, 10), 60,
                    "folded_go_256.golden");
  // The same block without colour, so a change of layout shows in both frames and a change of
  // colour only in the first.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  expectGoldenFrame(diffBlock("edit_file", R"({"path":"cmd/main.go"})", diff, 4, 1, 60, 10), 60,
                    "folded_go_plain.golden");
}

}  // namespace
}  // namespace kestovan::cli
