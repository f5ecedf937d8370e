/*
 * Feeds manifests with chosen light and dark tokens to the contrast code and compares the
 * warnings, in order, with expected rows; a second test checks parsing, luminance, ratios and
 * suggestions directly. The warnings are first copied into a local struct that has the equality
 * and printing the assertions need.
 */
#include "desktop/theme_contrast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::desktop {
namespace {

struct Expected {
  std::string mode, pair;
  double ratio, minimum;
  std::string suggest;
};

std::vector<Expected> summary(const std::vector<ThemeContrastWarning>& ws) {
  std::vector<Expected> out;
  for (const ThemeContrastWarning& w : ws) {
    out.push_back({w.mode, w.pair, w.ratio, w.minimum, w.suggest});
  }
  return out;
}

// Exact comparison of the ratios works because the code divides a whole number by 100, and 288 /
// 100 gives the same double as the literal 2.88.
bool operator==(const Expected& a, const Expected& b) {
  return a.mode == b.mode && a.pair == b.pair && a.ratio == b.ratio && a.minimum == b.minimum &&
         a.suggest == b.suggest;
}
// GoogleTest finds this by its name and signature and uses it to show readable rows when a
// comparison fails.
void PrintTo(const Expected& e, std::ostream* os) {
  *os << e.mode << " " << e.pair << " " << e.ratio << " " << e.minimum << " " << e.suggest;
}

// An absent map and an empty one are different inputs that both mean "not judged"; the first case
// passes one of each.
ThemePackManifest withTokens(std::optional<ThemeTokenMap> light,
                             std::optional<ThemeTokenMap> dark) {
  ThemePackManifest m;
  m.tokens.light = std::move(light);
  m.tokens.dark = std::move(dark);
  return m;
}

TEST(ThemeContrast, WarningsPerMode) {
  struct Case {
    const char* what;
    ThemePackManifest m;
    std::vector<Expected> want;
  };
  // Setting a single token makes the whole mode judged, fallbacks included, which is why a lone
  // light accent yields a warning for fgFaint on bg. In the last case the bad fg drops both of its
  // pairs, while accentFg equals the fallback accent and so has a ratio of 1.
  const std::vector<Case> cases = {
      {"no tokens: the fallbacks are not judged", withTokens(std::nullopt, ThemeTokenMap{}), {}},
      {"light accent only: the light fallbacks fall short for fgFaint/bg",
       withTokens(ThemeTokenMap{{"accent", "#2f5fa8"}}, std::nullopt),
       {{"light", "fgFaint/bg", 2.88, 3, "#111827"}}},
      {"dark accentFg on the fallback accent",
       withTokens(std::nullopt, ThemeTokenMap{{"accentFg", "#ffffff"}}),
       {{"dark", "accentFg/accent", 2.85, 3, "#f1f1ef"}}},
      {"black on white never warns; a blank token takes the fallback",
       withTokens(ThemeTokenMap{{"fg", "#000000"},
                                {"bg", "#ffffff"},
                                {"chat", "#ffffff"},
                                {"fgFaint", "#000000"},
                                {"accent", "  "}},
                  std::nullopt),
       {}},
      {"compared before rounding: 4.4994 warns and shows 4.5",
       withTokens(
           ThemeTokenMap{
               {"fg", "#118a11"}, {"chat", "#ffffff"}, {"bg", "#000000"}, {"fgFaint", "#ffffff"}},
           std::nullopt),
       {{"light", "fg/chat", 4.5, 4.5, "#111827"}}},
      {"light before dark, pairs in order; alpha ignored",
       withTokens(
           ThemeTokenMap{
               {"fg", "#ffffff00"}, {"bg", "#fefefe"}, {"chat", "#ffffff"}, {"fgFaint", "#000000"}},
           ThemeTokenMap{{"fg", "#000000"},
                         {"bg", "#000000ff"},
                         {"chat", "#101010"},
                         {"fgFaint", "#111111"},
                         {"accent", "#ffffff"},
                         {"accentFg", "#eeeeee"}}),
       {{"light", "fg/bg", 1.01, 4.5, "#111827"},
        {"light", "fg/chat", 1, 4.5, "#111827"},
        {"dark", "fg/bg", 1, 4.5, "#f1f1ef"},
        {"dark", "fg/chat", 1.1, 4.5, "#f1f1ef"},
        {"dark", "fgFaint/bg", 1.11, 3, "#f1f1ef"},
        {"dark", "accentFg/accent", 1.16, 3, "#111827"}}},
      {"unreadable colours are skipped",
       withTokens(ThemeTokenMap{{"fg", "#zz0000"}, {"accentFg", "#2f5fa8"}}, std::nullopt),
       {{"light", "fgFaint/bg", 2.88, 3, "#111827"},
        {"light", "accentFg/accent", 1, 3, "#f1f1ef"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(summary(computeContrastWarnings(&c.m)), c.want);
  }
  EXPECT_TRUE(computeContrastWarnings(nullptr).empty());
}

TEST(ThemeContrast, ColoursAndSuggestions) {
  EXPECT_EQ(contrastRatio("#000000", "#ffffff"), 21.0);
  EXPECT_EQ(contrastRatio("#ffffff", "#000000"), 21.0);
  // Surrounding spaces, the missing '#' and the alpha pair make no difference, so these are equal
  // colours.
  EXPECT_EQ(contrastRatio(" 112233 ", "#112233ff"), 1.0);
  EXPECT_FALSE(contrastRatio("#fff", "#000000").has_value());
  EXPECT_FALSE(parseHexRGB("##ffffff").has_value());
  EXPECT_FALSE(parseHexRGB("#ffffff0").has_value());
  // The alpha pair is not inspected at all.
  auto rgb = parseHexRGB("#ff8000zz");
  ASSERT_TRUE(rgb.has_value());
  // Channels are fractions of 255: ff is 255, 80 is 8 * 16 + 0 = 128, and 00 is 0.
  EXPECT_EQ(rgb->r, 1.0);
  EXPECT_EQ(rgb->g, 128 / 255.0);
  EXPECT_EQ(rgb->b, 0.0);
  // The value passes through std::pow, so a few units in the last place are allowed.
  EXPECT_DOUBLE_EQ(*relativeLuminance("#808080"), 0.21586050011389923);

  EXPECT_EQ(suggestFGForBG("#ffffff", "dark"), "#111827");
  EXPECT_EQ(suggestFGForBG("#808080", "light"), "#f1f1ef");  // luminance 0.22
  // With an unreadable background the mode decides, and any mode other than "light", even an
  // unknown one, gets the light text.
  EXPECT_EQ(suggestFGForBG("bad", "light"), "#111827");
  EXPECT_EQ(suggestFGForBG("bad", "sepia"), "#f1f1ef");
}

}  // namespace
}  // namespace kestovan::desktop
