#include "cli/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/style.h"

namespace kestovan::cli {
namespace {

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
  void TearDown() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

TEST_F(RenderTest, SanitizeShowsControlsAsPlaceholders) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text\twith tab\nand line", "plain text\twith tab\nand line"},
      {"\x1b[31mred\x1b[0m", "␛[31mred␛[0m"},
      {"bell\x07 cr\r nul" + std::string(1, '\0'), "bell␇ cr␍ nul␀"},
      {"del\x7f", "del␡"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 �2J"},  // U+009B, the one-byte CSI
      {"bad \xff\xfe utf8", "bad �� utf8"},
      {"cut \xe4\xb8", "cut ��"},  // an unfinished character
      {"wide 漢字 é ✓", "wide 漢字 é ✓"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeOutsideText(c.in), c.want) << c.in;
}

TEST_F(RenderTest, ColourHelpersFollowTheProfile) {
  EXPECT_EQ(accent("x"), "x");
  EXPECT_EQ(bold("x"), "x");
  EXPECT_FALSE(colorEnabled());
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  EXPECT_TRUE(colorEnabled());
  EXPECT_EQ(bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(accent("x"), "\x1b[38;5;" + std::to_string(palette().accent.xterm) + "mx\x1b[0m");
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  EXPECT_EQ(red("x"), "\x1b[38;2;247;118;142mx\x1b[0m");
  EXPECT_EQ(footerMetric("tok", "  "), "");
  EXPECT_NE(footerMetric("tok", "12").find(" 12"), std::string::npos);
  EXPECT_EQ(withThemeBorderFG({}, palette().danger).border_fg, palette().danger);
  tui::SetColorProfile(tui::ColorProfile::kNone);
  EXPECT_TRUE(withThemeBorderFG({}, palette().danger).border_fg.empty());
  EXPECT_TRUE(modeTagStyle(palette().accent, palette().muted).bg.empty());
  EXPECT_TRUE(modeTagStyle(palette().accent, palette().muted).bold);
}

TEST_F(RenderTest, ToolCardShowsThePrimaryArgument) {
  struct Case {
    std::string name, args;
    int width;
    std::string want;
  } cases[] = {
      {"bash", R"({"description":"list","command":"ls -la"})", 80, "  ● Bash ls -la"},
      {"read_file", R"({"offset":3,"path":"src/a.go"})", 80, "  ● Read src/a.go"},
      {"grep", R"({"glob":"*.go","pattern":"TODO"})", 80, "  ● Grep TODO"},
      {"web_fetch", R"({"url":"https://x.test/"})", 80, "  ● Fetch https://x.test/"},
      {"bash", "{\"command\":\"a\\nb\"}", 80, "  ● Bash a b"},
      {"wait", R"({"seconds":5})", 80, R"(  ● Wait {"seconds":5})"},
      {"move_file", "{}", 80, "  ● MoveFile"},
      {"bash", "", 80, "  ● Bash"},
      {"mcp__github__search_code", R"({"query":"bug"})", 80, "  ● github · search_code bug"},
      {"bash", R"({"command":"echo a long command line"})", 14, "  ● Bash echo…"},
      {"bash", "{\"command\":\"\\u001b[2J\"}", 80, "  ● Bash ␛[2J"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolCard(c.name, c.args, c.width), c.want) << c.name << " " << c.args;
  }
}

TEST_F(RenderTest, RowsConnectorsAndBoxes) {
  EXPECT_EQ(connectorBlock({}), "");
  EXPECT_EQ(connectorBlock({"a", "b"}), "  ⎿  a\n     b");
  EXPECT_EQ(expandTabs("a\tb\t\tc"), "a   b       c");
  EXPECT_EQ(clampPlain("\tabcdef", 6), "    ab");
  EXPECT_EQ(clampPlain("abc", 0), "a");
  EXPECT_EQ(boxed({"ab", "漢"}), "╭────╮\n│ ab │\n│ 漢 │\n╰────╯");
}

TEST_F(RenderTest, DiffBlock) {
  const std::string diff = "--- a/x.go\n+++ b/x.go\n@@ -1,2 +1,2 @@\n context\n-old\n+new\n+more\n";
  EXPECT_TRUE(diffBlock("edit_file", R"({"path":"x.go"})", "", 0, 0, 80, 0).empty());
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"x.go"})", diff, 2, 1, 80, 0),
            (std::vector<std::string>{"  ● Edit x.go  +2 -1", "  ⎿  @@ -1,2 +1,2 @@",
                                      "      context", "     -old", "     +new", "     +more"}));
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"x.go"})", diff, 2, 1, 80, 2),
            (std::vector<std::string>{"  ● Edit x.go  +2 -1", "  ⎿  @@ -1,2 +1,2 @@",
                                      "      context", "     … +3 more lines"}));

  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::vector<std::string> coloured =
      diffBlock("edit_file", R"({"path":"x.go"})", diff, 2, 1, 80, 0);
  EXPECT_NE(coloured[3].find(red("-old")), std::string::npos);
  EXPECT_NE(coloured[4].find(green("+new")), std::string::npos);
  EXPECT_NE(coloured[1].find(dim("@@ -1,2 +1,2 @@")), std::string::npos);
}

TEST_F(RenderTest, MarkdownRendererIsPlainWrappedText) {
  EXPECT_EQ(newMarkdownRenderer(20).Render(" \n\t\n"), "");
  EXPECT_EQ(newMarkdownRenderer(10).Render("one two three"), "one two\nthree");
  EXPECT_EQ(newMarkdownRenderer(20).Render("a\tb c"), "a   b c");
}

}  // namespace
}  // namespace kestovan::cli
