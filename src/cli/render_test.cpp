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
  EXPECT_EQ(red("x"), fgSGR(palette().err) + "x\x1b[0m");
  EXPECT_TRUE(fgSGR(palette().err).starts_with("\x1b[38;2;"));
  EXPECT_EQ(footerMetric("tok", "  "), "");
  EXPECT_NE(footerMetric("tok", "12").find(" 12"), std::string::npos);
  EXPECT_EQ(withThemeBorderFG({}, palette().danger).border_fg, palette().danger);
  tui::SetColorProfile(tui::ColorProfile::kNone);
  EXPECT_TRUE(withThemeBorderFG({}, palette().danger).border_fg.empty());
  EXPECT_TRUE(modeTagStyle(palette().accent, palette().muted).bg.empty());
  EXPECT_TRUE(modeTagStyle(palette().accent, palette().muted).bold);
}

}  // namespace
}  // namespace kestovan::cli
