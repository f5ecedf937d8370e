#include "tui/style.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace kestovan::tui {
namespace {

const std::string kRed = "\x1b[31m";
const std::string kBold = "\x1b[1m";
const std::string kReset = "\x1b[0m";

class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override { SetColorProfile(ColorProfile::kTrueColor); }
};

// Restores an environment variable on scope exit.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(base::env::Lookup(name_)) {
    set(value);
  }
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      base::env::Set(name_, *v);
    } else {
      base::env::Unset(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ColorProfileTest, DetectedFromEnvironmentAndTerminal) {
  const int tty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  struct Case {
    std::optional<std::string> no_color, colorterm, term;
    bool terminal;
    ColorProfile want;
  };
  const Case cases[] = {
      {std::nullopt, "truecolor", "xterm-256color", true, ColorProfile::kTrueColor},
      {std::nullopt, "24bit", "xterm", true, ColorProfile::kTrueColor},
      {std::nullopt, std::nullopt, "screen-256color", true, ColorProfile::kANSI256},
      {std::nullopt, std::nullopt, "xterm", true, ColorProfile::kANSI16},
      {std::nullopt, std::nullopt, std::nullopt, true, ColorProfile::kANSI16},
      {"1", "truecolor", "xterm-256color", true, ColorProfile::kNone},
      {std::nullopt, "truecolor", "dumb", true, ColorProfile::kNone},
      {std::nullopt, "truecolor", "xterm-256color", false, ColorProfile::kNone},
  };
  for (const auto& c : cases) {
    EnvVar a("NO_COLOR", c.no_color), b("COLORTERM", c.colorterm), t("TERM", c.term);
    EXPECT_EQ(DetectColorProfile(c.terminal ? tty : pipe_fds[1]), c.want)
        << c.term.value_or("-") << " " << c.colorterm.value_or("-") << " " << c.terminal;
  }
  ::close(tty);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  SetColorProfile(ColorProfile::kANSI256);
  EXPECT_EQ(CurrentColorProfile(), ColorProfile::kANSI256);
}

TEST(ColorProfileTest, ColorSGRPerProfile) {
  const Color orange{"#ff8700", 208};
  const Color hex_only{"#ff8700"};
  const Color grey{"#808080"};
  struct Case {
    Color c;
    bool bg;
    ColorProfile p;
    std::string want;
  };
  const Case cases[] = {
      {orange, false, ColorProfile::kTrueColor, "38;2;255;135;0"},
      {orange, true, ColorProfile::kTrueColor, "48;2;255;135;0"},
      {orange, false, ColorProfile::kANSI256, "38;5;208"},
      {hex_only, false, ColorProfile::kANSI256, "38;5;208"},  // nearest cube colour
      {grey, true, ColorProfile::kANSI256, "48;5;244"},       // nearest grey
      {Color{"", 45}, false, ColorProfile::kTrueColor, "38;5;45"},
      {orange, false, ColorProfile::kANSI16, "33"},  // yellow is nearest
      {Color{"#000080"}, true, ColorProfile::kANSI16, "44"},
      {Color{"", 12}, false, ColorProfile::kANSI16, "94"},
      {orange, false, ColorProfile::kNone, ""},
      {Color{}, false, ColorProfile::kTrueColor, ""},
      {Color{"#xyz"}, false, ColorProfile::kTrueColor, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColorSGR(c.c, c.bg, c.p), c.want) << c.c.hex << " " << c.c.xterm;
  }
}

TEST_F(StyleTest, RenderPadsStylesAndDrawsRules) {
  Style s;
  s.fg = Color{"#ff0000"};
  s.bold = true;
  s.padding_left = 1;
  s.padding_right = 1;
  const std::string pre = "\x1b[1;38;2;255;0;0m";
  EXPECT_EQ(s.Prefix(), pre);
  // Lines are padded to the widest one.
  EXPECT_EQ(s.Render("ab\nc"), pre + " ab " + kReset + "\n" + pre + " c  " + kReset);

  // A reset inside the text opens the style again.
  EXPECT_EQ(s.Render("a" + kReset + "b"), pre + " a" + kReset + pre + "b " + kReset);

  Style boxed;
  boxed.width = 6;
  boxed.border =
      static_cast<unsigned>(BorderSide::kTop) | static_cast<unsigned>(BorderSide::kBottom);
  boxed.border_fg = Color{"#00ff00"};
  const std::string green = "\x1b[38;2;0;255;0m";
  EXPECT_EQ(boxed.Render("one two three"),
            green + "──────" + kReset + "\none   \ntwo   \nthree \n" + green + "──────" + kReset);

  Style cut;
  cut.max_width = 3;
  cut.reverse = true;
  EXPECT_EQ(cut.Render("abcdef"), "\x1b[7mabc" + kReset);

  SetColorProfile(ColorProfile::kNone);
  EXPECT_EQ(s.Prefix(), kBold) << "without colour, attributes stay";
  Style plain;
  plain.fg = Color{"#ff0000"};
  EXPECT_EQ(plain.Render("x"), "x");
}

TEST_F(StyleTest, WidthIgnoresEscapes) {
  const std::string link = "\x1b]8;;https://example.com\x1b\\link\x1b]8;;\a";
  struct Case {
    std::string s;
    std::string stripped;
    int width;
  };
  const Case cases[] = {
      {kRed + "中文" + kReset, "中文", 4},
      {link, "link", 4},
      {"a\x1b[2Kb\x1b[?25l", "ab", 2},
      {"ab\ncdef\n", "ab\ncdef\n", 4},
      {"e\u0301x", "e\u0301x", 2},
      {"x\x1b[31", "x", 1},  // an unterminated sequence runs to the end
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripAnsi(c.s), c.stripped) << c.s;
    EXPECT_EQ(Width(c.s), c.width) << c.s;
  }
}

TEST_F(StyleTest, TruncateKeepsWholeClustersAndClosesStyle) {
  struct Case {
    std::string line;
    int width;
    std::string tail;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 5, "…", "hello"},
      {"hello", 3, "", "hel"},
      {"hello", 3, "…", "he…"},
      {"中文字", 3, "", "中"},  // a wide character straddling the cut is dropped
      {"ae\u0301bc", 2, "", "ae\u0301"},
      {kRed + "hello" + kReset, 2, "", kRed + "he" + kReset},
      {kRed + "he" + kReset + "llo", 3, "", kRed + "he" + kReset + "l"},
      {kBold + "ab" + kReset + kRed + "cd" + kReset, 3, "…",
       kBold + "ab" + kReset + kRed + kReset + "…"},
      {"hello", 0, "…", ""},
      {"hello", 1, "...", "h"},  // a tail wider than the width is left out
      {"hello", -2, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.line, c.width, c.tail), c.want) << c.line << " " << c.width;
  }
  EXPECT_EQ(PadRight(kRed + "中" + kReset, 4), kRed + "中" + kReset + "  ");
  EXPECT_EQ(PadRight("wide", 2), "wide");
}

TEST_F(StyleTest, WrapsCarryTheStyleOntoEachRow) {
  struct Case {
    std::string text;
    int width;
    std::string word, hard;
  };
  const Case cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox", "the quick \nbrown fox"},
      {"abcdefghij", 4, "abcd\nefgh\nij", "abcd\nefgh\nij"},
      {"ab   cd", 4, "ab\ncd", "ab  \n cd"},
      {"中文字", 5, "中文\n字", "中文\n字"},
      {"a\n\nb c", 3, "a\n\nb c", "a\n\nb c"},
      {"", 3, "", ""},
      {kRed + "one two" + kReset, 4, kRed + "one" + kReset + "\n" + kRed + "two" + kReset,
       kRed + "one " + kReset + "\n" + kRed + "two" + kReset},
      // A style opened just before the break begins the next row, not the last one.
      {"ab" + kRed + "cd", 2, "ab\n" + kRed + "cd" + kReset, "ab\n" + kRed + "cd" + kReset},
      {"ab cd", 0, "ab cd", "ab cd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordWrap(c.text, c.width), c.word) << c.text << " " << c.width;
    EXPECT_EQ(HardWrap(c.text, c.width), c.hard) << c.text << " " << c.width;
  }
}

// Rows begun by a forced break start at a character, the blanks of the break dropped; blanks a
// line begins with or that follow a line feed stay, and escape sequences among dropped blanks
// move intact to the row they precede.
TEST_F(StyleTest, HardWrapTrimmedDropsBlanksAtForcedBreaks) {
  const std::string link = "\x1b]8;;https://x\x1b\\";
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"ab   cd", 4, "ab  \ncd"},
      {"  ab cd", 3, "  a\nb c\nd"},
      {"abc   ", 3, "abc"},
      {"a\n  b", 3, "a\n  b"},
      {"中 文", 2, "中\n文"},
      {"abc" + link + "  d", 3, "abc\n" + link + "d"},
      {kRed + "ab  cd", 2, kRed + "ab" + kReset + "\n" + kRed + "cd" + kReset},
      {"ab cd", 0, "ab cd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HardWrapTrimmed(c.text, c.width), c.want) << c.text << " " << c.width;
  }
}

// A sequence cut off at the end of the line would swallow what is written after it: the padding,
// the reset that closes a row, the next row.
TEST_F(StyleTest, UnterminatedSequenceAtTheEndIsLeftOut) {
  EXPECT_EQ(PadRight("ab\x1b]8;;https://x", 4), "ab  ");
  // Also where nothing else changes: the line fits, needs no padding, holds no tab, or no column
  // is restyled.
  EXPECT_EQ(PadRight("ab\x1b[3", 1), "ab");
  EXPECT_EQ(Truncate("ab\x1b[3", 5), "ab");
  EXPECT_EQ(ExpandTabs("ab\x1b]0;t", 2), "ab");
  Style bold;
  bold.bold = true;
  EXPECT_EQ(RestyleColumns("ab\x1b[3", 1, 1, bold), "ab");
  EXPECT_EQ(PadRight("a\x1b[\x1b]8;x", 2), "a ");  // a broken CSI, then an open OSC
  EXPECT_EQ(PadRight("\x1b[\x01"
                     "a\x1b[",
                     2),
            "\x1b[\x01"
            "a ");
  EXPECT_EQ(HardWrap(kBold + "abc\x1b[3", 2), kBold + "ab" + kReset + "\n" + kBold + "c" + kReset);
  EXPECT_EQ(WordWrap(kBold + "ab\x1b[3", 5), kBold + "ab" + kReset);
  EXPECT_EQ(ExpandTabs("\ta\x1b]0;t", 2), "  a");
  EXPECT_EQ(Width(PadRight(kRed + "x\x1b[", 3)), 3);
}

// A control inside a sequence breaks it off, as on a terminal: a line feed there is a line
// break, an ESC starts the next sequence. The broken-off sequence is left out of rewritten lines.
TEST_F(StyleTest, ControlBreaksOffASequence) {
  EXPECT_EQ(StripAnsi("\x1b[31\nab\x1b[1\x1b[0mc\x1b\nd"),
            "\nab"
            "c"
            "\nd");
  EXPECT_EQ(Width("\x1b[31\nabc"), 3);
  EXPECT_EQ(StripAnsi("\x1b]8;;x\nab\a\x1b]0;t\x1b[1mc"),
            "\nab\a"
            "c");
  EXPECT_EQ(HardWrap("\x1b]8;;x\nabc\a", 2), "\nab\nc\a");
  EXPECT_EQ(HardWrap("\x1b[31\nabc", 2), "\nab\nc");
  EXPECT_EQ(WordWrap(kBold + "a\x1b[2\x1b[0mb", 5), kBold + "a\x1b[0mb");
}

TEST_F(StyleTest, ExpandTabsToStops) {
  EXPECT_EQ(ExpandTabs("a\tbc\td"), "a   bc  d");
  EXPECT_EQ(ExpandTabs(kRed + "中\tx", 4), kRed + "中  x");
  EXPECT_EQ(ExpandTabs("\t\n\tx", 2), "  \n  x");
}

TEST_F(StyleTest, RestyleColumnsHighlightsASpan) {
  Style sel;
  sel.reverse = true;
  const std::string rev = "\x1b[7m";
  struct Case {
    std::string line;
    int start, end;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 2, 4, "ab" + rev + "cd" + kReset + "ef"},
      {"abc", 1, 10, "a" + rev + "bc" + kReset},
      {"abc", 5, 7, "abc"},
      {"abc", 2, 2, "abc"},
      // The line's own style comes back after the span, and its resets inside keep the highlight.
      {kRed + "abcd" + kReset, 1, 3, kRed + "a" + rev + "bc" + kReset + kRed + "d" + kReset},
      {"a" + kRed + "b" + kReset + "c", 0, 3,
       rev + "a" + kRed + rev + "b" + kReset + rev + "c" + kReset},
      {"中文", 1, 2, rev + "中" + kReset + "文"},  // a wide character touched by the span
  };
  for (const auto& c : cases) {
    const auto got = RestyleColumns(c.line, c.start, c.end, sel);
    EXPECT_EQ(got, c.want) << c.line << " " << c.start << "-" << c.end;
    EXPECT_EQ(StripAnsi(got), StripAnsi(c.line));
  }
}

TEST_F(StyleTest, JoinAndSplit) {
  EXPECT_EQ(JoinHorizontal("a\nbbb\ncc", kRed + "x" + kReset + "\ny"),
            "a  " + kRed + "x" + kReset + "\nbbby\ncc ");
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
}

}  // namespace
}  // namespace kestovan::tui
