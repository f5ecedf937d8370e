// The Markdown renderer: blocks, inlines, lists, tables and formulas as plain text (colour off),
// the styling sequences with colour on, and the copy markers.
#include "cli/markdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "cli/chat_tui.h"
#include "cli/copy_math.h"
#include "cli/theme.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

// The colour profile is shared by the whole process, so it is set to none before each test, which
// lets expectations be plain text, and again afterwards, so that a test that turns colour on does
// not affect the next one.
class MarkdownTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
  void TearDown() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

// One rendering: the Markdown in at the given width must give exactly want, trailing spaces and
// line feeds included.
struct Case {
  const char* name;
  int width;
  std::string in;
  std::string want;
};

std::string repeatedBar(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "▎ ";
  return s;
}

// Line i is indented by 2 * i spaces, which puts each item inside the one before: for n = 3 the
// lines start at columns 0, 2 and 4. The source therefore grows with the square of n.
std::string repeatedList(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(static_cast<size_t>(2 * i), ' ') + "- x\n";
  return s;
}

// A mismatch does not stop the loop, so one run reports every failing case, each with its name and
// source.
void expectRenders(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(newMarkdownRenderer(c.width).Render(c.in), c.want) << c.name << "\n" << c.in;
  }
}

// Widths count terminal columns, not bytes or characters: "Wide 漢字" takes 5 + 4 = 9 columns and
// gets a rule of nine. A quote's bars come on top of the width: at width 6 the word "three" fits
// the layout, and its barred line is 7 columns wide.
TEST_F(MarkdownTest, Blocks) {
  expectRenders({
      {"blank input", 20, " \n\t\n", ""},
      {"one line feed at the end, no blank line", 20, "one\n\n\n", "one\n"},
      {"paragraphs are wrapped and apart", 10, "one two three\n\nfour", "one two\nthree\n\nfour\n"},
      {"soft breaks join, hard breaks stay", 20, "a\nb  \nc\\\nd", "a b\nc\nd\n"},
      {"an over-long word is broken", 6, "abcdefghij", "abcdef\nghij\n"},
      {"level-1 heading underlined by its width", 40, "# Title *x*\n\ntext",
       "Title x\n───────\n\ntext\n"},
      {"setext level 1", 40, "Wide 漢字\n===", "Wide 漢字\n─────────\n"},
      {"level-2 heading has no rule", 40, "## Sub\ntext", "Sub\n\ntext\n"},
      {"headings are not wrapped", 4, "### long heading", "long heading\n"},
      {"thematic break at the width", 12, "a\n\n---\n\nb", "a\n\n────────────\n\nb\n"},
      {"fenced code: no label, never wrapped", 8, "```go\nfunc main() { x }\n\n  y\n```\nafter",
       "│ func main() { x }\n│ \n│   y\n\nafter\n"},
      {"indented code", 20, "    a\n    b", "│ a\n│ b\n"},
      {"tabs expand to stops of four", 20, "a\tb c\n\n```\n\tx\n```", "a   b c\n\n│     x\n"},
      {"quote laid out at the full width, then barred", 6, "> one two three\n>\n> > inner",
       "▎ one\n▎ two\n▎ three\n▎ \n▎ ▎ inner\n"},
      {"raw HTML blocks and inline HTML draw nothing", 40,
       "<div>\n<b>x</b>\n</div>\n\nkeep <span>this</span> text", "keep this text\n"},
      {"HTML alone renders empty", 40, "<!-- note -->", ""},
  });
}

// Minimum sizes win over the requested width. In "1. 1. aaaaaaaa" the outer item starts with a
// list, so its marker stands alone and the inner list is drawn at indent 2. The inner text starts
// at 2 + 2 + 1 = 5, which leaves 1 of 6 columns; that is raised to 4, so the eight letters break
// into two lines of four.
TEST_F(MarkdownTest, NarrowWidths) {
  expectRenders({
      {"a rule is at least 8 wide at any indent", 10, "- x\n\n  ---", "• x\n  ────────\n"},
      {"width 0 means 80", 0, std::string(100, 'a'),
       std::string(80, 'a') + "\n" + std::string(20, 'a') + "\n"},
      {"paragraphs wrap at no less than 4 columns", 6, "1. 1. aaaaaaaa",
       "1. \n  1. aaaa\n     aaaa\n"},
  });
}

// Whether a destination is drawn depends on the source byte just before the link's text, so
// autolinks are also tried inside quotes, lists and table cells, where that text does not start at
// the beginning of a line.
TEST_F(MarkdownTest, Inlines) {
  expectRenders({
      {"code spans and emphasis", 40, "`a` *b* **c** _d_", "a b c d\n"},
      {"link then its destination", 40, "see [the docs](https://x.y/d \"T\")",
       "see the docs (https://x.y/d)\n"},
      {"autolink draws the bare URL", 40, "at <https://x.y/p> now", "at https://x.y/p now\n"},
      {"a link whose text is its URL keeps the destination", 40, "[https://x.y](https://x.y)",
       "https://x.y (https://x.y)\n"},
      {"email autolink", 40, "<me@x.y>", "me@x.y\n"},
      {"autolinks in quotes, lists and tables", 40,
       "> - a <ab:cd>\n\n| <https://a.b> |\n|---|\n| x |",
       "▎ • a ab:cd\n\nhttps://a.b\n───────────\nx          \n"},
      {"bare URLs and tildes stay as typed", 40, "go to https://x.y ~~no~~",
       "go to https://x.y ~~no~~\n"},
      {"task boxes stay literal", 40, "- [ ] todo", "• [ ] todo\n"},
      {"an image shows its alternative text", 40, "![a cat](c.png) here", "a cat here\n"},
      {"entities are decoded", 40, "&amp; &copy; &#x41;", "& © A\n"},
  });
}

TEST_F(MarkdownTest, NoAnswerWritesEscapes) {
  // Escapes written directly and escapes made by character references, in text, code, link
  // destinations and code blocks.
  const std::string out = newMarkdownRenderer(80).Render(
      "a \x1b[31mred\x1b[0m &#27;[2J &#x9b;\n\n`\x1b]52;c;eA==\x07` [x](&#27;]52)\n\n"
      "```\n\x1b[1mb\n```");
  // Colour is off here, so the renderer adds no sequences of its own and an ESC in the output
  // could only come from the answer.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_NE(out.find("␛[31mred"), std::string::npos) << out;
  // This ESC was written as "&#27;" and exists only after parsing, so it shows that the text is
  // sanitised when drawn.
  EXPECT_NE(out.find("␛[2J"), std::string::npos) << out;
}

// A change of delimiter, as from "4." to "5)", starts a new list, so numbering begins again at 1.
// The tenth item's marker is three columns wide, so its text starts at column 4 and has 12 - 4 = 8
// columns: "xxx yyy" fits and "zzz" moves to the next line, under the text.
TEST_F(MarkdownTest, Lists) {
  expectRenders({
      {"ordered lists count from 1", 40, "3. a\n4. b\n5) c", "1. a\n2. b\n\n1. c\n"},
      {"every bullet is a dot", 40, "- a\n\n* b\n\n+ c", "• a\n\n• b\n\n• c\n"},
      {"continuation lines align after the marker", 10, "- aaa bbb ccc", "• aaa bbb\n  ccc\n"},
      {"four columns after a two-digit marker", 12,
       "1. a\n1. a\n1. a\n1. a\n1. a\n1. a\n1. a\n1. a\n1. a\n1. xxx yyy zzz",
       "1. a\n2. a\n3. a\n4. a\n5. a\n6. a\n7. a\n8. a\n9. a\n10. xxx yyy\n    zzz\n"},
      {"nested lists indent and end with a blank line", 40, "- a\n  1. b\n  2. c\n- d",
       "• a\n  1. b\n  2. c\n\n• d\n"},
      {"loose lists keep their paragraphs apart", 40, "- a\n\n  more\n- b", "• a\n  more\n\n• b\n"},
      {"an item starting with code draws the marker alone", 40, "- ```\n  x\n  ```", "• \n  │ x\n"},
      {"an empty item", 40, "- a\n-\n- b", "• a\n• \n• b\n"},
  });
}

// In the first case that is too wide, the natural widths are 4 and 27 and the room is 20 - 3 = 17.
// The columns become 4 * 17 / 31 = 2, raised to 3, and 27 * 17 / 31 = 14. In the three-column case
// the room is 9 and the widths 4, 1 and 14 become 3, 3 and 6. Cells still wrap at four or more
// columns, so "name" and "xxxx" stay whole and stick out of their column by one.
TEST_F(MarkdownTest, Tables) {
  expectRenders({
      {"natural widths, nothing outside the columns", 40, "| a | bb |\n|---|:--:|\n| ccc | d |",
       "a   │ bb\n────┼───\nccc │ d \n"},
      {"a row with fewer cells; the widest row sets the count", 40,
       "| a | b |\n|---|---|\n| x |\n| 1 | 2 | 3 |", "a │ b\n──┼──\nx │  \n1 │ 2\n"},
      {"header only", 40, "| h1 | h2 |\n|----|----|", "h1 │ h2\n───┼───\n"},
      {"cells keep their inline styling and are trimmed", 40,
       "| `a` | **b** [l](u) |\n|---|---|\n|  x  | y |", "a │ b l (u)\n──┼────────\nx │ y      \n"},
      {"too wide: columns shrink in proportion and cells wrap", 20,
       "| name | description |\n|---|---|\n| k | one two three four five six |",
       "name │ description   \n"
       "────┼───────────────\n"
       "k   │ one two three \n"
       "    │ four five six \n"},
      {"no column under three; a cell wraps at four and pushes the line right", 10,
       "| a | b | c |\n|---|---|---|\n| xxxx | y | zzzzzzzzzzzzzz |",
       "a   │ b   │ c     \n"
       "────┼─────┼───────\n"
       "xxxx │ y   │ zzzzzz\n"
       "    │     │ zzzzzz\n"
       "    │     │ zz    \n"},
      {"wide characters by display width", 40, "| 漢字 | x |\n|---|---|\n| a | b |",
       "漢字 │ x\n─────┼──\na    │ b\n"},
      {"inside a list item", 40, "- t\n\n  | a |\n  |---|\n  | b |", "• t\n  a\n  ─\n  b\n"},
  });
}

// Of the 40 nested quotes, the first 32 each draw a bar and the 33rd is reached at the depth
// limit, so the rest is written as bare text. The width of 200 keeps wrapping out of the result.
TEST_F(MarkdownTest, BrokenMarkdownStillRenders) {
  expectRenders({
      {"unclosed fence runs to the end", 40, "text\n```\ncode", "text\n\n│ code\n"},
      {"unclosed emphasis and link", 40, "**bold [link](", "**bold [link](\n"},
      {"delimiter row without a header", 40, "|---|\n| a |", "|---| | a |\n"},
      {"stray pipes", 40, "a | b", "a | b\n"},
      {"quotes past 32 levels are plain text", 200,
       std::string(40, '>') + " x\n" + std::string(40, '>') + " y", repeatedBar(32) + "x y\n"},
  });
}

TEST_F(MarkdownTest, Maths) {
  expectRenders({
      {"inline and display", 40, "area $\\pi r^2$ and $$\\sum_{i=1}^{n} i$$",
       "area π r² and ∑ᵢ₌₁ⁿ i\n"},
      {"LaTeX delimiters", 40, "\\(x^2\\) \\[\\alpha\\]", "x² α\n"},
      {"display maths over several lines joins", 40, "$$\nx^2\n+ 1\n$$", "x² + 1\n"},
      {"prices are not maths", 40, "costs $5 or $10 today", "costs $5 or $10 today\n"},
      {"an earlier code span wins", 40, "`$x$` $y$", "$x$ y\n"},
      {"formulas in table cells and headings", 40, "# $x^2$\n\n| $a_1$ |\n|---|\n| b |",
       "x²\n──\n\na₁\n──\nb \n"},
  });
  // Set only after the table of cases, which expects output without sequences. A formula is drawn
  // in italic and gets no colour, so sixteen colours are enough to show it.
  tui::SetColorProfile(tui::ColorProfile::kANSI16);
  EXPECT_EQ(newMarkdownRenderer(40).Render("$x^2$"), "\x1b[3mx²\x1b[0m\n");
}

TEST_F(MarkdownTest, CopyMarkersCarryTheSources) {
  const mdRenderer md = newMarkdownRenderer(40);
  const std::string in = "a $x^2$ b\n\n$$ \\alpha $$";
  // The ids are the prefix, a dash and a counter. The second source is expected without the blanks
  // inside its "$$" delimiters, although the input has them.
  const std::string want = "a " + copyMathMarked("7-0", "$x^2$", "x²") + " b\n\n" +
                           copyMathMarked("7-1", "$$\\alpha$$", "α") + "\n";
  // Markers whatever the colour level; each call numbers from 0.
  EXPECT_EQ(md.RenderCopy(in, "7"), want);
  // The counter belongs to a single rendering, so a second call on the same renderer gives the
  // same ids again.
  EXPECT_EQ(md.RenderCopy(in, "7"), want);
  EXPECT_EQ(md.RenderCopy("", "7"), "");
  EXPECT_NE(md.RenderCopy(in, "7").find(base::Base64RawURLEncode("$x^2$")), std::string::npos);
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  const std::string styled = md.RenderCopy(in, "7");
  EXPECT_EQ(countCopyMathStarts(styled), 2);
  // Without sequences and markers both renderings must read the same, so copy mode cannot shift
  // the layout.
  EXPECT_EQ(tui::StripAnsi(styled), tui::StripAnsi(newMarkdownRenderer(40).Render(in)));
}

TEST_F(MarkdownTest, CopyOfAnAnswerLinesUpAndGivesTheSources) {
  // The transcript's own blocks, with colour on and a width that wraps the formulas' lines.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::string raw =
      "The area is $\\pi r^2$ for a circle of radius r, and\n\n$$\\sum_{i=1}^{n} i$$\n\n"
      "| a | $b_1$ |\n|---|---|\n| c | d |";
  constexpr int kWidth = 24;
  transcriptSource src;
  src.kind = transcriptSourceAssistant;
  src.raw = raw;
  const std::vector<std::string> blocks = {renderAssistantMarkdown(raw, kWidth)};
  // The lines as shown on screen, wrapped at the same width as the copy, so that the two can be
  // matched line by line.
  const std::vector<std::string> display = tui::SplitLines(wrapTranscript(blocks[0], kWidth));
  const copyRendering copy = buildCopyTranscript(blocks, {src}, kWidth, "label");
  // One marker for each formula: the inline one, the display one and the one in the table header.
  EXPECT_EQ(copy.markers, 3);
  const auto lines = copyTranscriptLines(copy, kWidth, display);
  ASSERT_TRUE(lines) << copy.text;
  // The selection ends one row past the last line, at a column far beyond the width of 24, so it
  // covers the whole transcript.
  const std::string all = selectedCopyText(*lines, 0, 0, static_cast<int>(lines->size()), 999);
  // With the formula's source this piece is 25 characters long, one more than the width, while on
  // screen it takes 20 columns. Finding it unbroken shows that lines break by what is drawn, not
  // by the source.
  EXPECT_NE(all.find("The area is $\\pi r^2$ for"), std::string::npos) << all;
  EXPECT_NE(all.find("$$\\sum_{i=1}^{n} i$$"), std::string::npos) << all;
  EXPECT_NE(all.find("$b_1$"), std::string::npos) << all;
}

TEST_F(MarkdownTest, RenderingsSideBySideAgree) {
  // Parses on other threads must not switch maths off in the middle of this one.
  std::string in;
  for (int i = 0; i < 200; ++i)
    in += "line " + std::to_string(i) + " has $x_" + std::to_string(i) + "^2$\n\n";
  // The reference is rendered before any other thread starts, so no parallel parse can have
  // disturbed it.
  const std::string want = newMarkdownRenderer(60).Render(in);
  std::atomic<int> wrong{0};
  {
    // Destroying the vector joins the threads, so the counter is read only after all of them have
    // finished and the captured locals outlive them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          if (newMarkdownRenderer(60).Render(in) != want) wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // Equality alone would also hold if maths had been off in every rendering, so the reference must
  // have no dollar sign left.
  EXPECT_EQ(want.find('$'), std::string::npos);
}

// The inputs are deep quotes, deep emphasis, a long run of dashes that is just text because of the
// "x", and 400 nested lists. Repeating the bars or indents of each level without a cap would make
// the output far longer than the source.
TEST_F(MarkdownTest, HostileNestingStaysBounded) {
  // Neither the stack nor the output grows with the depth past the caps.
  for (const std::string& in :
       {std::string(100000, '>') + " deep", std::string(50000, '*') + "x" + std::string(50000, '*'),
        std::string(20000, '-') + " x", repeatedList(400)}) {
    const std::string out = newMarkdownRenderer(80).Render(in);
    // The 8192 bytes leave room for bars, indents and the line feeds added by wrapping. Only the
    // first 40 bytes of the input go into the message, as the sources are huge.
    EXPECT_LT(out.size(), in.size() + 8192) << in.substr(0, 40);
  }
}

// Sequences are compared byte by byte, so their order and number matter. For "**a `b` c**" the
// code span ends with a reset that also ends the bold, so bold is opened again before " c". Pieces
// written separately keep their own sequences: the table rule is three dimmed parts, not one.
TEST_F(MarkdownTest, StylingWithColour) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::string b = "\x1b[1m", it = "\x1b[3m", r = "\x1b[0m";
  // The outer style opens again after every inner span's reset.
  const std::string a = fgSGR(palette().accent), d = fgSGR(palette().faint);
  expectRenders({
      {"heading bold in the accent colour, rule in the accent colour", 40, "# T",
       b + accent("T") + "\n" + accent("─") + "\n"},
      {"heading style resumed after code", 40, "# a `b` c",
       b + a + "a " + accent("b") + b + a + " c" + r + "\n" + accent("─────") + "\n"},
      {"strong resumed after code", 40, "**a `b` c**",
       b + "a " + accent("b") + b + " c" + r + "\n"},
      {"emphasis inside strong keeps the bold", 40, "**a *b* c**",
       b + "a " + it + "b" + r + b + " c" + r + "\n"},
      {"quote dimming resumed after a list marker", 40, "> - x y",
       dim("▎ ") + d + accent("•") + d + " x y" + r + "\n"},
      {"emphasis, strong and code", 40, "*a* **b** `c`",
       it + "a" + r + " " + b + "b" + r + " " + accent("c") + "\n"},
      {"link destination dimmed", 40, "[t](u)", "t" + dim(" (u)") + "\n"},
      {"code behind a dim bar", 40, "```\nx\n```", dim("│ ") + accent("x") + "\n"},
      {"quote lines dimmed", 40, "> q", dim("▎ ") + dim("q") + "\n"},
      {"list markers in the accent colour", 40, "1. a", accent("1.") + " a\n"},
      {"table: dim separators, bold header", 40, "| a | b |\n|---|---|\n| c | d |",
       b + "a" + r + dim(" │ ") + b + "b" + r + "\n" + dim("─") + dim("─┼─") + dim("─") + "\n" +
           "c" + dim(" │ ") + "d\n"},
  });
}

}  // namespace
}  // namespace kestovan::cli
