// The status footer and the turn receipt: receipts, context and cache colours, the layout steps
// (key hint, divider, sides, wrapping, packing), the model group's squeezing, whole blocks in the
// cases that decide a row, and golden frames at 40, 80 and 200 columns.
#include "cli/footer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/gitstatus.h"
#include "cli/theme.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

// The colour profile is shared state outside the fixture. Resetting it before and after a test
// lets expected strings be plain text and keeps a test that turns colours on from affecting the
// next one.
class FooterTest : public ::testing::Test {
 protected:
  FooterTest() { tui::SetColorProfile(tui::ColorProfile::kNone); }
  ~FooterTest() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

TEST_F(FooterTest, Receipts) {
  // Prices apply per million tokens. The first receipt costs 200 × 1.0 + 1000 × 0.02 + 300 × 2.0 =
  // 820 millionths, shown as 0.0008; the second costs 1500 × 2 + 500 × 0.5 + 10 × 8 = 3330
  // millionths, shown as 0.0033.
  const provider::Pricing yuan{.CacheHit = 0.02, .Input = 1.0, .Output = 2.0};
  const provider::Pricing usd{.CacheHit = 0.5, .Input = 2, .Output = 8, .Currency = "usd"};
  const event::CacheDiagnostics changed{.PrefixChanged = true,
                                        .PrefixChangeReasons = {"system", "tools"}};
  const event::CacheDiagnostics changedNoReason{.PrefixChanged = true};
  // Reasons without the changed flag must not produce a note.
  const event::CacheDiagnostics same{.PrefixChangeReasons = {"system"}};
  struct tc {
    provider::Usage usage;
    const provider::Pricing* pricing;
    const event::CacheDiagnostics* diag;
    std::string want;
  };
  // The last row has token counts but a total of 0, which alone makes the receipt empty despite
  // its pricing and diagnostics.
  for (const tc& c : std::vector<tc>{
           {{.PromptTokens = 1200,
             .CompletionTokens = 300,
             .TotalTokens = 1500,
             .CacheHitTokens = 1000},
            &yuan,
            nullptr,
            "  TURN  1.5K tok · in 1.2K · cached 1.0K · new 200 · out 300 · ¥0.0008"},
           // The miss count, when given, is the new count; reasoning and a currency.
           {{.PromptTokens = 2000,
           .CompletionTokens = 10,
           .TotalTokens = 2010,
           .CacheHitTokens = 500,
           .CacheMissTokens = 1500,
           .ReasoningTokens = 1200},
            &usd,
            &changed,
            "  TURN  2.0K tok · in 2.0K · cached 500 · new 1.5K · out 10 · reasoning 1.2K · "
            "$0.0033 · cache prefix changed: system+tools"},
           // More hits than prompt tokens: no negative new count.
           {{.PromptTokens = 100, .CompletionTokens = 5, .TotalTokens = 105, .CacheHitTokens = 300},
            nullptr,
            &changedNoReason,
            "  TURN  105 tok · in 100 · cached 300 · new 0 · out 5 · cache prefix changed: "
            "unknown"},
           {{.CompletionTokens = 50, .TotalTokens = 50}, nullptr, &same, "  TURN  50 tok · out 50"},
           {{.PromptTokens = 9, .CompletionTokens = 9, .CacheHitTokens = 9}, &yuan, &changed, ""},
       }) {
    EXPECT_EQ(renderTurnReceipt(&c.usage, c.pricing, c.diag), c.want);
  }
  // A null usage returns before the pricing and the diagnostics are looked at.
  EXPECT_EQ(renderTurnReceipt(nullptr, &yuan, &changed), "");

  // With colours on, the parts and the separators must be spans of their own; one span around the
  // whole line would look alike in plain text but fail here.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const provider::Usage u{.CompletionTokens = 50, .TotalTokens = 50};
  EXPECT_EQ(renderTurnReceipt(&u, nullptr, &changedNoReason),
            "  " + footerLabel("TURN") + "  " + footerValue("50 tok") + footerHint(" · ") +
                footerValue("out 50") + footerHint(" · ") +
                colorText(palette().warn, "cache prefix changed: unknown"));
}

TEST_F(FooterTest, ContextAndCacheColours) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const cliPalette& p = palette();
  // The label and the value are coloured apart, with an unstyled blank between them.
  const auto ctx = [](const cliColor& c, const std::string& v) {
    return footerLabel("CTX") + " " + colorText(c, v);
  };
  const auto compact = [](const cliColor& c, const std::string& v) {
    return footerLabel("COMPACT") + " " + colorText(c, v);
  };
  struct tc {
    int64_t used, window;
    double ratio;
    std::vector<std::string> want;
  };
  // Ratios 0, 1 and -1 lie outside the open range and give the single group with the window.
  // 59,999 tokens print as 60.0K, yet the percentage is cut to 59 and stays muted. At 70% with a
  // ratio of 0.8 exactly 10 points are left, the last value that warns.
  for (const tc& c : std::vector<tc>{
           {90000, 100000, 0, {ctx(p.danger, "90.0K / 100.0K (90%)")}},
           {60000, 100000, 1, {ctx(p.warn, "60.0K / 100.0K (60%)")}},
           {59999, 100000, -1, {ctx(p.muted, "60.0K / 100.0K (59%)")}},
           {90000, 100000, 0.8, {ctx(p.warn, "90.0K (90%)"), compact(p.danger, "0%")}},
           {50000, 100000, 0.8, {ctx(p.muted, "50.0K (50%)"), compact(p.muted, "30%")}},
           {70000, 100000, 0.8, {ctx(p.warn, "70.0K (70%)"), compact(p.warn, "10%")}},
           {0, 100000, 0.8, {}},
           {10, 0, 0.8, {}},
       }) {
    EXPECT_EQ(renderContextStatusGroups(c.used, c.window, c.ratio), c.want)
        << c.used << " " << c.ratio;
  }

  struct rate {
    double rate;
    const cliColor* color;
  };
  // 80 and 50 are inclusive lower bounds, so values just under them fall to the next colour.
  for (const rate& r :
       std::vector<rate>{{80, &p.success}, {79.99, &p.info}, {50, &p.info}, {49.99, &p.warn}}) {
    // The context figures stay 0, which suppresses CTX and COMPACT and leaves the cache group
    // alone in the result.
    statusFooterState s{.hasController = true, .cache = std::make_pair("avg x", r.rate)};
    EXPECT_EQ(statusTelemetryGroups(s),
              std::vector<std::string>{footerLabel("CACHE") + " " + colorText(*r.color, "avg x")})
        << r.rate;
  }
}

TEST_F(FooterTest, LayoutSteps) {
  // The tag brings its own blank on both sides, hence three blanks before Auto: two of indent and
  // one of the tag.
  const std::string line = composePrimaryStatusLine(" Auto ", idleStatusHint(false), false);
  EXPECT_EQ(line, "   Auto  · ready · Shift+Tab ask/auto/plan · Ctrl+Y YOLO");
  // "  Shift+Tab ask/auto/plan" is 25 cells: it goes at 24, stays at 25.
  EXPECT_EQ(hideStatusHintWhenKeyNamesCannotFit(line, 24), "   Auto  · ready");
  // At 25 cells the line is far wider than the width but is returned whole; this step removes the
  // hint and leaves wrapping to wrapStatusGroups.
  EXPECT_EQ(hideStatusHintWhenKeyNamesCannotFit(line, 25), line);
  EXPECT_EQ(composePrimaryStatusLine("T", idleStatusHint(true), true),
            "  T · tool approvals skipped · Shift+Tab ask/auto/plan · Ctrl+Y YOLO · native mouse");

  EXPECT_EQ(statusFooterDivider(0), "─");
  EXPECT_EQ(statusFooterDivider(2), "──");
  EXPECT_EQ(statusFooterDivider(5), "  ───");

  EXPECT_EQ(wrapStatusGroups("  A · bbbb · cc", 8), "  A\n  bbbb\n  cc");
  // A width of 0 switches wrapping off.
  EXPECT_EQ(wrapStatusGroups("  A · bbbb · cc", 0), "  A · bbbb · cc");
  // Without a separator there is nothing to break at, so the text is cut every three cells.
  EXPECT_EQ(wrapStatusGroups("abcdefgh", 3), "abc\ndef\ngh");
  EXPECT_EQ(wrapStatusGroups("  a · b", 30), "  a · b");

  // The sides need 4 + 5 + 2 = 11 cells. Width 12 leaves three blanks between them, and width 10
  // puts the right side on a second row.
  EXPECT_EQ(layoutStatusSides("left", "right", 12), "left   right");
  EXPECT_EQ(layoutStatusSides("left", "right", 10), "left\n  right");
  EXPECT_EQ(layoutStatusSides("", "right", 8), "   right");
  // A group wider than the row is cut without padding, so its second line starts at the left edge.
  EXPECT_EQ(layoutStatusSides("", "right", 3), "rig\nht");
  // With no right side the left one is wrapped: "a · b" takes 5 cells and breaks at width 3.
  EXPECT_EQ(layoutStatusSides("a · b", "", 3), "a\n  b");

  // The blank group leaves no gap. "  aaaa  bbbb" fills the 12 cells exactly, and cccc starts a
  // new row.
  EXPECT_EQ(packStatusGroups({"aaaa", " ", "bbbb", "cccc"}, 12), "  aaaa  bbbb\n  cccc");
  // With its indent the ten-letter group takes 12 cells and is cut after 6; c does not join the
  // wrapped rest but opens a row of its own.
  EXPECT_EQ(packStatusGroups({"aaaa", "abcdefghij", "c"}, 6), "  aaaa\n  abcd\nefghij\n  c");
  // A width of 2 has no room for an indent, so the groups stand alone at the left edge.
  EXPECT_EQ(packStatusGroups({"ab", "cd"}, 2), "ab\ncd");
  EXPECT_EQ(packStatusGroups({}, 20), "");
}

TEST_F(FooterTest, WrappedHintsKeepTheirColours) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  // At 28 cells the status takes 11 and would need 37 with the first key name. That key name takes
  // 25 with its indent and would need 39 with the second, which makes three rows.
  const std::string line = composePrimaryStatusLine("T", idleStatusHint(false), false);
  const std::vector<std::string> rows = tui::SplitLines(wrapStatusGroups(line, 28));
  // An ASSERT, because the rows are indexed below.
  ASSERT_EQ(rows.size(), 3u);
  const std::string hintColor = fgSGR(palette().subtle);
  // The cycle hint's one span is split over two rows: each row opens and closes it.
  EXPECT_TRUE(rows[1].ends_with("\x1b[0m")) << rows[1];
  EXPECT_NE(rows[2].find(hintColor), std::string::npos) << rows[2];
  EXPECT_EQ(tui::StripAnsi(rows[2]), "  Ctrl+Y YOLO");
}

TEST_F(FooterTest, ModelGroupSqueezes) {
  // The blanks around the label are trimmed before measuring, and "eco" is shown as economy.
  statusFooterState s{.label = "  acme-model-with-a-very-long-name ", .runtimeProfile = "eco"};
  EXPECT_EQ(statusModelWorkGroup(s, 60), "MODEL acme-model-with-a-very-long-name   WORK economy");
  // Room for the name: 40 − 12 (WORK economy) − 3 − 6 (MODEL and a blank) = 19 cells.
  EXPECT_EQ(statusModelWorkGroup(s, 40), "MODEL acme-mode…long-name   WORK economy");
  // Under 4 cells of room: the whole group shortened as one hint.
  EXPECT_EQ(statusModelWorkGroup(s, 20), "MODEL acm…RK economy");
  // "quality" and, further down, "full" are aliases that must show as delivery and balanced.
  s.runtimeProfile = "quality";
  s.effortTag = footerMetric("EFFORT", "high");
  EXPECT_EQ(statusModelWorkGroup(s, 80),
            "MODEL acme-model-with-a-very-long-name   EFFORT high   WORK delivery");
  // Clearing the label must remove the word MODEL along with the name.
  s.label.clear();
  s.runtimeProfile = "full";
  EXPECT_EQ(statusModelWorkGroup(s, 80), "EFFORT high   WORK balanced");
  // A command together with its output suppresses the group even though effort and work are still
  // set.
  s.statuslineCmd = "x";
  s.statuslineOut = "mine";
  EXPECT_EQ(statusModelWorkGroup(s, 80), "");
  EXPECT_EQ(statusModelWorkGroup(statusFooterState{}, 80), "");
}

TEST_F(FooterTest, Blocks) {
  // This line is 56 cells wide. At width 70 the 8 cells of "MODEL m1" fit beside it with 6 blanks
  // between; at 40 the line must wrap.
  const std::string line = composePrimaryStatusLine(" Auto ", idleStatusHint(false), false);
  const gitStatus git{.Repo = "kestovan", .Branch = "main", .Added = 3};
  struct tc {
    std::string name;
    statusFooterState state;
    int width;
    std::vector<std::string> want;
  };
  // In the custom status case the balance and the context figures are set but must not appear; its
  // gap is 60 - 22 for the tag - 13 for the output = 25 blanks. In the narrow case CTX and JOBS
  // share a row and BAL no longer fits. Its ratio is left at 0, so no COMPACT group is expected.
  for (const tc& c : std::vector<tc>{
           {"no git, no telemetry: no divider",
            {.label = "m1"},
            70,
            {"   Auto  · ready · Shift+Tab ask/auto/plan · Ctrl+Y YOLO      MODEL m1"}},
           {"git alone",
            {.git = git},
            60,
            {"   Auto  · ready · Shift+Tab ask/auto/plan · Ctrl+Y YOLO",
             "  " + std::string(58, '-'), "  kestovan@main  +3 -0"}},
           {"custom status line beside the tag, no model group",
            {.label = "m1",
            .statuslineCmd = "x",
            .statuslineOut = "build \x1b[31mok",
            .balance = "¥9",
            .git = git,
            .hasController = true,
            .contextUsed = 10,
            .contextWindow = 100},
            60,
            {"   Auto  · ready · Shift+Tab ask/auto/plan · Ctrl+Y YOLO",
             "  " + std::string(58, '-'),
             "  kestovan@main  +3 -0" + std::string(25, ' ') + "build ␛[31mok"}},
           {"telemetry under a tag it cannot share a row with",
            {.balance = "¥36.00",
            .git = git,
            .hasController = true,
            .contextUsed = 1200,
            .contextWindow = 100000,
            .jobsTag = "\x1b[2m⚙ 2\x1b[0m"},
            40,
            {"   Auto  · ready", "  Shift+Tab ask/auto/plan · Ctrl+Y YOLO",
             "  " + std::string(38, '-'), "  kestovan@main  +3 -0",
             "  CTX 1.2K / 100.0K (1%)  JOBS ⚙ 2", "  BAL ¥36.00"}},
       }) {
    std::string got = renderStatusBlock(c.state, line, c.width);
    std::vector<std::string> want;
    // Taken by value because a rule row is rewritten below.
    for (std::string row : c.want) {
      // "-" stands for the rule.
      if (row.find_first_not_of(" -") == std::string::npos) {
        // The rule character has three bytes, so std::string(58, '-') cannot build it directly.
        // Rows made of nothing but blanks and dashes are translated; "+3 -0" contains other
        // characters and is left alone.
        std::string rule;
        for (char ch : row) rule += ch == '-' ? "─" : " ";
        row = rule;
      }
      want.push_back(row);
    }
    EXPECT_EQ(tui::SplitLines(got), want) << c.name;
  }
}

// The chat's footer as a terminal shows it: a busy state at three widths.
TEST_F(FooterTest, GoldenFrames) {
  // The figures exercise the middle colours: 96,000 of 128,000 is 75%, 5 points short of the 80%
  // threshold, so CTX and COMPACT both warn, and a cache rate of 64.1 takes the info colour.
  const statusFooterState s{.label = "acme/coder-large-2025",
                            .runtimeProfile = "delivery",
                            .balance = "¥36.00",
                            .git = {.Repo = "kestovan-workspace",
                                    .Branch = "feature/status-footer",
                                    .Added = 12,
                                    .Removed = 3,
                                    .Untracked = 2},
                            .hasController = true,
                            .cache = std::make_pair("turn hit 87.50% · avg 64.10%", 64.1),
                            .contextUsed = 96000,
                            .contextWindow = 128000,
                            .compactRatio = 0.8,
                            .jobsTag = "⚙ 1"};
  // Two profiles at three widths compare against six golden frames, named like busy-40-256.golden.
  for (tui::ColorProfile profile : {tui::ColorProfile::kANSI256, tui::ColorProfile::kTrueColor}) {
    tui::SetColorProfile(profile);
    for (int width : {40, 80, 200}) {
      statusFooterState st = s;
      // The effort tag is styled when it is made, unlike the fields the footer colours itself, so
      // it must be built after the profile is set.
      st.effortTag = footerMetric("EFFORT", bold(colorText(palette().info, "high")));
      const std::string tag = modeTagStyle(modeDefaultColor, modeTagDarkText).Render("Auto");
      const std::string block =
          renderStatusBlock(st, composePrimaryStatusLine(tag, idleStatusHint(false), true), width);
      const std::string suffix =
          profile == tui::ColorProfile::kTrueColor ? "-truecolor.golden" : "-256.golden";
      const std::vector<std::string> rows = tui::SplitLines(block);
      tui::termtest::TermScreen screen(static_cast<int>(rows.size()), width);
      screen.Feed(tui::termtest::TerminalLines(block));
      EXPECT_TRUE(tui::termtest::MatchesGolden(screen.StyledRows(),
                                               std::filesystem::path(KESTOVAN_FIXTURES) / "footer" /
                                                   ("busy-" + std::to_string(width) + suffix)));

      // Without colour the same layout, in plain text.
      tui::SetColorProfile(tui::ColorProfile::kNone);
      // The tag made above still holds colour sequences; without rebuilding it the plain block
      // would contain them and the comparison below would fail.
      st.effortTag = footerMetric("EFFORT", bold(colorText(palette().info, "high")));
      const std::string plain = renderStatusBlock(
          st, composePrimaryStatusLine(" Auto ", idleStatusHint(false), true), width);
      // Equality after stripping shows that the escape sequences take no room in any layout
      // decision at this width.
      EXPECT_EQ(tui::StripAnsi(block), plain) << width;
      // Puts the profile back for the next width, which would otherwise be rendered without colour
      // and miss its golden frame.
      tui::SetColorProfile(profile);
    }
  }
}

}  // namespace
}  // namespace kestovan::cli
