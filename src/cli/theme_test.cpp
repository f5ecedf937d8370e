/*
 * Checks how a theme is chosen, turned into escape sequences, listed and completed, and how the
 * background probe treats a terminal. The theme and the colour level are process-wide, so a
 * fixture pins the level before a test and puts both back after it. For the probe, a
 * pseudo-terminal stands in for the real one: the probe works on the slave side, on a second
 * thread where it has to be answered, while the test reads the query and writes replies on the
 * master side. Those tests go from query to reply to result, and then check that the terminal is
 * left as it was.
 */
#include "cli/theme.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

// Every test leaves the process-wide theme and colour level as it found them.
class ThemeTest : public ::testing::Test {
 protected:
  // With the level pinned, results do not depend on the terminal the tests run in; a test that
  // wants escape sequences raises the level itself.
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
  void TearDown() override {
    setCLITheme(darkCLIPalette());
    tui::SetColorProfile(tui::ColorProfile::kNone);
  }
};

std::string modeAndStyle(const cliPalette& p) { return p.name + " / " + p.style; }

// The rows build on a fixed order: a style word in KESTOVAN_THEME settles the mode, and the style
// is then kept only if it belongs to that mode. So " Glacier " gives light, ember is a dark style,
// and the result is light's default, sandstone. "solarized" is neither a mode nor a style; it
// still displaces the configured "light" and ends as dark, which keeps ember but turns porcelain
// into graphite.
TEST_F(ThemeTest, ResolutionOfEnvironmentConfigurationColorFGBGAndProbe) {
  struct tc {
    std::map<std::string, std::string> env;
    std::string mode, style;     // configured
    std::optional<rgbColor> bg;  // the terminal's answer
    std::string want;
  };
  const std::optional<rgbColor> none;
  for (const tc& c : std::vector<tc>{
           // COLORFGBG decides an "auto" mode when the terminal does not answer: its last field.
           {{{"COLORFGBG", "0;15"}}, "auto", "", none, "light / sandstone"},
           {{{"COLORFGBG", "15;0"}}, "auto", "", none, "dark / graphite"},
           {{{"COLORFGBG", "default;default"}}, "auto", "", none, "dark / graphite"},
           {{{"COLORFGBG", "0;default;15"}}, "auto", "", none, "light / sandstone"},
           {{{"COLORFGBG", "0; 7"}}, "auto", "", none, "dark / graphite"},  // no trimming
           {{}, "auto", "", none, "dark / graphite"},
           // The terminal's answer comes first: luminance 150 is light, 149 dark.
           {{{"COLORFGBG", "15;0"}}, "auto", "", rgbColor{150, 150, 150}, "light / sandstone"},
           {{{"COLORFGBG", "0;15"}}, "auto", "", rgbColor{149, 149, 149}, "dark / graphite"},
           {{}, "", "glacier", rgbColor{255, 255, 255}, "light / glacier"},
           // A forced mode never asks.
           {{}, "dark", "", rgbColor{255, 255, 255}, "dark / graphite"},
           // The configured style when it belongs to the mode, else the mode's default.
           {{}, "light", "ember", none, "light / sandstone"},
           {{}, "dark", "midnight", none, "dark / midnight"},
           {{}, "dark", "nocturne", none, "dark / graphite"},  // the configuration knows it
           // The environment.
           {{{"KESTOVAN_THEME", "glacier"}}, "dark", "ember", none, "light / glacier"},
           {{{"KESTOVAN_THEME", " Glacier "}, {"KESTOVAN_THEME_STYLE", "ember"}},
            "dark",
            "",
            none,
            "light / sandstone"},
           {{{"KESTOVAN_THEME", "solarized"}}, "light", "ember", none, "dark / ember"},
           {{{"KESTOVAN_THEME", "solarized"}}, "light", "porcelain", none, "dark / graphite"},
           {{{"KESTOVAN_THEME", "LIGHT"}}, "dark", "linen", none, "light / linen"},
           {{{"KESTOVAN_THEME_STYLE", "aurora"}}, "dark", "ember", none, "dark / aurora"},
           {{{"KESTOVAN_THEME", "auto"}, {"COLORFGBG", "0;15"}},
            "dark",
            "",
            none,
            "light / sandstone"},
       }) {
    // Must stay alive across the configure call below, which reads the variables.
    base::env::ScopedOverride env(c.env);
    // The probe hands back the row's answer in place of a real terminal's, and is in force only
    // while the second function runs; the theme it led to stays published for the check.
    withTerminalBackgroundProbe([&] { return c.bg; },
                                [&] { configureCLIThemeWithStyle(c.mode, c.style); });
    EXPECT_EQ(modeAndStyle(cliTheme()), c.want) << c.mode << "/" << c.style;
  }
}

TEST_F(ThemeTest, AStyleSetsTheAccentOnTheBaseOfItsMode) {
  const cliPalette p = buildCLITheme("light", "glacier");
  EXPECT_EQ(p.accent, (cliColor{"#357fa8", 74}));
  EXPECT_EQ(p.selection, p.accent);
  // The expected palette is the light base with three fields replaced, so comparing whole palettes
  // also shows that no other colour depends on the style.
  cliPalette base = lightCLIPalette();
  base.style = p.style;
  base.accent = base.selection = p.accent;
  EXPECT_EQ(p, base);
  // An unknown mode counts as dark; glacier is a light style, so the accent falls back to
  // graphite's as well.
  EXPECT_EQ(modeAndStyle(buildCLITheme("sepia", "glacier")), "dark / graphite");

  // Switching keeps the style across a mode switch only when it fits.
  setCLIThemeStyle("ember");
  // Ember is a dark style and cannot follow into light, so light's default takes its place.
  EXPECT_EQ(modeAndStyle(setCLIThemeMode("light")), "light / sandstone");
  EXPECT_EQ(modeAndStyle(*setCLIThemeStyle("MIDNIGHT")), "dark / midnight");
  EXPECT_FALSE(setCLIThemeStyle("nocturne"));
  // The failed lookup above must leave midnight published.
  EXPECT_EQ(modeAndStyle(cliTheme()), "dark / midnight");
  // Holds although colour is off here: the snapshot's styles carry their colours at any level, and
  // rendering decides whether to emit them.
  EXPECT_EQ(palette().accent, styles().composerBox.border_fg);
}

// Shows the split between the two kinds of function: fgSGR and bgSGR build a sequence even at
// kNone, where dim and reverse return the bare text. Only true colour uses the hex value: d9, 77,
// 57 become 217, 119, 87; the lower levels use index 173.
TEST_F(ThemeTest, EscapeSequencesByColourLevel) {
  const cliColor accent = darkCLIPalette().accent;
  struct tc {
    tui::ColorProfile profile;
    std::string fg, bg, dimmed, reversed;
  };
  for (const tc& c : std::vector<tc>{
           {tui::ColorProfile::kNone, "\x1b[38;5;173m", "\x1b[48;5;173m", "x", "x"},
           {tui::ColorProfile::kANSI16, "\x1b[38;5;173m", "\x1b[48;5;173m",
            "\x1b[38;5;245mx\x1b[0m", "\x1b[7mx\x1b[0m"},
           {tui::ColorProfile::kANSI256, "\x1b[38;5;173m", "\x1b[48;5;173m",
            "\x1b[38;5;245mx\x1b[0m", "\x1b[7mx\x1b[0m"},
           {tui::ColorProfile::kTrueColor, "\x1b[38;2;217;119;87m", "\x1b[48;2;217;119;87m",
            "\x1b[38;2;133;139;150mx\x1b[0m", "\x1b[7mx\x1b[0m"},
       }) {
    tui::SetColorProfile(c.profile);
    EXPECT_EQ(fgSGR(accent), c.fg);
    EXPECT_EQ(bgSGR(accent), c.bg);
    EXPECT_EQ(dim("x"), c.dimmed);
    EXPECT_EQ(reverse("x"), c.reversed);
  }
  // A hex that does not parse falls back to the index.
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  // The last digit, "g", is not hexadecimal, so the whole value is dropped and index 9 is used,
  // even on true colour.
  EXPECT_EQ(fgSGR({"#d9775g", 9}), "\x1b[38;5;9m");
  EXPECT_EQ(red("x"), "\x1b[38;2;224;105;106mx\x1b[0m");
}

// At most one "#" is taken off, and exactly six hex digits must remain: five, seven or a second
// "#" give none.
TEST_F(ThemeTest, ParseHexColor) {
  struct tc {
    std::string text;
    std::optional<rgbColor> want;
  };
  for (const tc& c : std::vector<tc>{
           {"#d97757", rgbColor{217, 119, 87}},
           {"D97757", rgbColor{217, 119, 87}},
           {"##d97757", std::nullopt},
           {"#d9775", std::nullopt},
           {"#d977570", std::nullopt},
           {"#d9775g", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parseHexColor(c.text), c.want) << c.text;
  }
}

TEST_F(ThemeTest, WithoutColourTheStylesKeepRulesAndPaddingOnly) {
  const std::string plain = styles().composerBox.Render("x");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("─"), std::string::npos);
  EXPECT_NE(plain.find(" x"), std::string::npos);
  // Unlike the snapshot's styles, these helpers look at the level when called and leave the colour
  // out of the style itself.
  EXPECT_TRUE(themeStyle(palette().accent).fg.empty());
  EXPECT_TRUE(withThemeBorderFG({}, palette().accent).border_fg.empty());
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  // No theme was published since the level changed, so the same styles now render in colour.
  EXPECT_NE(styles().overlayPanel.Render("x").find("38;5;173"), std::string::npos);
  EXPECT_EQ(modeTagStyle(modeDefaultColor, modeTagDarkText).bg, modeDefaultColor);
}

TEST_F(ThemeTest, TheListMarksTheCurrentStyle) {
  setCLIThemeStyle("linen");
  const std::vector<std::string> lines = tui::SplitLines(describeCLIThemes());
  // One "modes:" line and eight styles, so the index of a line is also the style's position: ember
  // is second, linen seventh.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "modes:  auto · light · dark");
  EXPECT_EQ(lines[2], "  ember      dark  hot orange accent");
  EXPECT_EQ(lines[7], "› linen      light  muted coral light accent");
  int marked = 0;
  // The marker is several bytes long in UTF-8, hence a prefix comparison and not a look at the
  // first character.
  for (const std::string& l : lines) marked += l.starts_with("›") ? 1 : 0;
  EXPECT_EQ(marked, 1);
}

TEST_F(ThemeTest, CompletionOfTheArgument) {
  setCLIThemeStyle("porcelain");
  struct tc {
    std::string line;
    std::vector<std::string> labels;
    // The byte index where the word being completed starts: 7 just after "/theme ", and 13 in
    // "/theme light x", where the second word is the one completed and matches nothing.
    size_t offset;
  };
  for (const tc& c : std::vector<tc>{
           {"/theme", {}, 0},
           {"/themes x", {}, 0},
           {"/theme po", {"porcelain"}, 7},
           {"/theme GL", {"glacier"}, 7},
           {"/theme\ta", {"auto", "aurora"}, 7},
           {"/theme light x", {}, 13},
           {"/theme ",
            {"auto", "light", "dark", "graphite", "ember", "aurora", "midnight", "sandstone",
             "porcelain", "linen", "glacier"},
            7},
       }) {
    const control::SlashCompletion got = themeArgItems(c.line);
    std::vector<std::string> labels;
    for (const auto& i : got.Items) labels.push_back(i.Label);
    EXPECT_EQ(labels, c.labels) << c.line;
    EXPECT_EQ(got.ReplaceOffset, c.offset) << c.line;
  }
  const auto all = themeArgItems("/theme ").Items;
  EXPECT_EQ(all[0].Hint, "mode · detect terminal background");
  EXPECT_EQ(all[4].Hint, "dark · hot orange accent");
  // Entry 8 is porcelain, after three modes and five styles; being the current style, it shows
  // this in place of its mode and description.
  EXPECT_EQ(all[8].Hint, "current");
}

// Each component is scaled by its own digit count: 8080 of ffff is 128, 80 of ff is 128, but a
// lone 8 of f is 8 * 255 / 15 = 136. Exactly three components of one to four digits are accepted,
// and the reply must be terminated.
TEST_F(ThemeTest, BackgroundReplies) {
  struct tc {
    std::string reply;
    std::optional<rgbColor> want;
  };
  for (const tc& c : std::vector<tc>{
           {"\x1b]11;rgb:ffff/8080/0000\x1b\\", rgbColor{255, 128, 0}},
           {"noise\x1b]11;rgb:ff/00/80\a", rgbColor{255, 0, 128}},
           {"\x1b]11;rgb:f/0/8\a", rgbColor{255, 0, 136}},
           {"\x1b]11;rgb:ffff/ffff\a", std::nullopt},
           {"\x1b]11;rgb:ffff/ffff/ffff/0\a", std::nullopt},
           {"\x1b]11;rgb:fffff/0/0\a", std::nullopt},
           {"\x1b]11;rgba:ffff/ffff/ffff/ffff\a", std::nullopt},
           {"\x1b]11;rgb:ffff/ffff/ffff", std::nullopt},  // not finished
       }) {
    // Dropping the first byte keeps the leading ESC of a reply out of the failure message.
    EXPECT_EQ(parseBackgroundReply(c.reply), c.want) << c.reply.substr(1);
  }
}

// The probe against a pseudo-terminal: the test is the terminal on the master side.
class TerminalProbeTest : public ThemeTest {
 protected:
  void SetUp() override {
    ThemeTest::SetUp();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    // The probe switches this flag off, so it has to be on at the start for the later comparison
    // to prove that it was restored.
    ASSERT_TRUE(before_.c_lflag & ICANON);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
    ThemeTest::TearDown();
  }
  // Reads the master side until the query has arrived (within 5 s).
  bool awaitQuery() {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The attributes request is the end of the query, so once it is here the colour request has
    // arrived too. The probe enters raw mode before it writes, so a reply sent from now on is not
    // held back until a line feed.
    while (got.find("\x1b[c") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      // Waits in slices of 100 ms so that the deadline is looked at again even if nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find("\x1b]11;?") != std::string::npos;
  }
  void answer(std::string_view s) {
    ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Call it after the probe has returned, and last in a test, since it leaves the slave in a
  // changed mode.
  void expectRestoredAndEmpty() {
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
    // Nothing of a reply is left for whoever reads the terminal next.
    termios peek = after;
    // In line mode the read would block on an empty input and would not show an unfinished line.
    // Without it, and with VMIN and VTIME at 0, read returns at once, and 0 means nothing is
    // waiting.
    peek.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    peek.c_cc[VMIN] = 0;
    peek.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &peek), 0);
    char c;
    EXPECT_EQ(read(slave_, &c, 1), 0);
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(TerminalProbeTest, AnsweringTerminal) {
  // The probe blocks until it is answered, so it needs its own thread while the test plays the
  // terminal. The 5 s are an upper limit for slow machines; a reply ends the wait at once.
  auto probe = std::async(std::launch::async, [&] {
    return queryTerminalBackgroundOn(slave_, {.answer = std::chrono::seconds(5)});
  });
  ASSERT_TRUE(awaitQuery());
  answer("\x1b]11;rgb:f5f5/f0f0/e8e8\x1b\\\x1b[?62;22c");
  // get() also waits for the probe to finish, so the terminal modes are checked after they were
  // put back. The colour scales as f5f5 to 245, f0f0 to 240 and e8e8 to 232.
  EXPECT_EQ(probe.get(), (rgbColor{245, 240, 232}));
  expectRestoredAndEmpty();
}

TEST_F(TerminalProbeTest, TerminalThatAnswersOnlyTheAttributes) {
  auto probe = std::async(std::launch::async, [&] {
    return queryTerminalBackgroundOn(slave_, {.answer = std::chrono::seconds(5)});
  });
  ASSERT_TRUE(awaitQuery());
  // This reply alone ends the wait, long before the 5 s, and carries no colour.
  answer("\x1b[?1;2c");
  EXPECT_EQ(probe.get(), std::nullopt);
  expectRestoredAndEmpty();
}

TEST_F(TerminalProbeTest, SilentTerminal) {
  // Nobody has to answer, so the call runs on this thread and returns once both 20 ms waits have
  // run out.
  const auto got = queryTerminalBackgroundOn(
      slave_, {.answer = std::chrono::milliseconds(20), .drain = std::chrono::milliseconds(20)});
  EXPECT_EQ(got, std::nullopt);
  expectRestoredAndEmpty();
}

TEST_F(TerminalProbeTest, ALateAnswerIsDrained) {
  // Declared before the probe's future, whose destructor waits for the thread, so the promise
  // outlives the callback even when an assertion ends the test early.
  std::promise<void> timed_out;
  auto probe = std::async(std::launch::async, [&] {
    return queryTerminalBackgroundOn(slave_, {.answer = std::chrono::milliseconds(20),
                                              .drain = std::chrono::seconds(5),
                                              .onAnswerTimeout = [&] { timed_out.set_value(); }});
  });
  ASSERT_TRUE(awaitQuery());
  // Replying only after the callback has run makes the answer certainly late, with no race against
  // the 20 ms.
  ASSERT_EQ(timed_out.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The colour first; the attributes reply only once the probe has read the colour, as over a
  // slow link: the drain must wait for the attributes reply, not end at the colour.
  answer("\x1b]11;rgb:ffff/ffff/ffff\a");
  // FIONREAD counts the bytes still unread on the slave; zero means the probe has taken the
  // colour. The loop gives up after roughly 5 s.
  for (int i = 0; i < 5000; ++i) {
    int pending = -1;
    if (::ioctl(slave_, FIONREAD, &pending) == 0 && pending == 0) break;
    ::usleep(1000);
  }
  answer("\x1b[?62c");
  // The colour was complete and well formed, but it came after the answer time and is therefore
  // not used.
  EXPECT_EQ(probe.get(), std::nullopt);
  expectRestoredAndEmpty();
}

TEST_F(TerminalProbeTest, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe fails the terminal check, so the probe returns before it writes anything or touches any
  // modes.
  EXPECT_EQ(queryTerminalBackgroundOn(fds[0], {}), std::nullopt);
  close(fds[0]);
  close(fds[1]);
  // Outside withTerminalProbe nothing asks the terminal.
  EXPECT_EQ(terminalBackgroundProbe(), std::nullopt);
}

}  // namespace
}  // namespace kestovan::cli
