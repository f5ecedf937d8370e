// The copy of transcript selections: display columns of wrapped lines and wide characters back
// to text, and formulas written as their sources from marked copy renderings.
#include "cli/copy_math.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "provider/types.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

// A fixture transcript: its display lines and its copy rendering, wrapped as the chat wraps.
struct copyFixture {
  // Both vectors index the same rows once fixture has matched them, so a test can give one row
  // number to either.
  std::vector<std::string> display;
  std::vector<copyTranscriptLine> copy;
};

// Wraps the shown text for the display, then lets copyTranscriptLines wrap the marked text at the
// same width and compare the two. On a mismatch copy stays empty and the test goes on, as the
// expectation is not fatal, so a caller must check the size of copy before it trusts row numbers.
copyFixture fixture(const std::string& shown, const std::string& marked, int width) {
  copyFixture f;
  f.display = tui::SplitLines(wrapTranscript(shown, width));
  // The count comes from the marked text itself, so the check of formulas written against formulas
  // started is met by any marked text that parses.
  copyRendering r{marked, countCopyMathStarts(marked), true};
  auto lines = copyTranscriptLines(r, width, f.display);
  EXPECT_TRUE(lines) << "the fixture's copy rendering must line up with its display";
  if (lines) f.copy = *lines;
  return f;
}

TEST(SelectedDisplayText, ColumnsOfWrappedAndWideLines) {
  // Padded as the transcript pads, with styling on the first line.
  const std::vector<std::string> lines = {
      "\x1b[1mhello\x1b[0m world   ",
      "中文字 end  ",
      "",
      "tail",
  };
  struct Case {
    const char* name;
    int sl, sc, el, ec;
    std::string want;
  };
  // The second line has 中 in columns 0 to 2, 文 in 2 to 4, 字 in 4 to 6 and "end" in 7 to 10. From
  // column 1 to 4, 中 ends at 2 and is taken whole; from 0 to 3, 文 ends at 4 and is left out.
  // Column 11 of the first line is the start of its padding, so only the line feed remains.
  const Case cases[] = {
      {"inside one line", 0, 1, 0, 4, "ell"},
      {"to the line end drops the padding", 0, 6, 0, 99, "world"},
      {"across lines", 0, 6, 1, 4, "world\n中文"},
      {"end column to column 0 of the next", 0, 11, 1, 0, "\n"},
      {"a wide character half inside the start is taken", 1, 1, 1, 4, "中文"},
      {"half inside the end is not", 1, 0, 1, 3, "中"},
      {"an empty line in the middle", 1, 7, 3, 2, "end\n\nta"},
      {"past the last line", 3, 0, 9, 9, "tail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectedDisplayText(lines, c.sl, c.sc, c.el, c.ec), c.want) << c.name;
  }
}

TEST(CopyMath, FormulasAreCopiedAsTheirSources) {
  // An inline formula in a line, and a display formula that wraps over three lines.
  const std::string inlineShown = "area πr² of a circle";
  const std::string inlineMarked =
      "area " + copyMathMarked("0-0", "$\\pi r^2$", "πr²") + " of a circle";
  const std::string glyphs = "∑ᵢ₌₁ⁿ aᵢ bᵢ cᵢ dᵢ eᵢ fᵢ gᵢ";
  const std::string displayShown = "see " + glyphs + " done";
  const std::string displayMarked =
      "see " + copyMathMarked("0-1", "$$\\sum_{i=1}^n a_i b_i c_i d_i e_i f_i g_i$$", glyphs) +
      " done";
  // Both texts go through one fixture, so the display formula starts on row 2, after the two rows
  // of the inline line.
  const copyFixture f =
      fixture(inlineShown + "\n" + displayShown, inlineMarked + "\n" + displayMarked, 12);
  // The cases below name rows up to 4, so fewer rows must stop the test here.
  ASSERT_GE(f.display.size(), 5u);
  ASSERT_EQ(f.copy.size(), f.display.size());
  // Rows at width 12: "area πr² of", "a circle", "see ∑ᵢ₌₁ⁿ aᵢ", "bᵢ cᵢ dᵢ eᵢ", "fᵢ gᵢ done".
  struct Case {
    const char* name;
    int sl, sc, el, ec;
    std::string want;
  };
  // On row 0 the inline formula has columns 5 to 8, so selecting only column 6 still gives its
  // whole source. The display formula starts on row 2, fills row 3 and ends at column 5 of row 4.
  // Row 3 leaves no empty line when dropped, and row 4 keeps the space before "done" because it
  // lies outside the formula.
  const Case cases[] = {
      {"a whole line with an inline formula", 0, 0, 0, 12, "area $\\pi r^2$ of"},
      {"part of the formula's glyphs", 0, 6, 0, 7, "$\\pi r^2$"},
      {"beside the formula, as shown", 0, 0, 0, 4, "area"},
      {"the wrapped display formula once, where it starts", 2, 0, 4, 12,
       "see $$\\sum_{i=1}^n a_i b_i c_i d_i e_i f_i g_i$$\n done"},
      {"a row of nothing but its rest is dropped", 2, 0, 3, 12,
       "see $$\\sum_{i=1}^n a_i b_i c_i d_i e_i f_i g_i$$"},
      {"from its middle row: the source on that row", 3, 3, 4, 12,
       "$$\\sum_{i=1}^n a_i b_i c_i d_i e_i f_i g_i$$\n done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectedCopyText(f.copy, c.sl, c.sc, c.el, c.ec), c.want) << c.name;
  }
  // The display lines carry no markers, so the same columns give the glyphs.
  EXPECT_EQ(selectedDisplayText(f.display, 0, 0, 0, 12), "area πr² of");
}

TEST(CopyMath, BrokenMarkersFailTheParse) {
  const std::string good = copyMathMarked("0-0", "$x$", "x");
  EXPECT_TRUE(parseCopyTranscript(good).ok);
  // The markers take no columns: "a" is column 0 and the formula's "x" is [1, 2).
  EXPECT_EQ(parseCopyTranscript("a" + good + "b").lines,
            (std::vector<copyTranscriptLine>{{"axb", {{1, 2, "0-0", "$x$"}}}}));
  const std::string start = std::string(kCopyMathStart);
  const std::string end = std::string(kCopyMathEnd);
  struct Case {
    const char* name;
    std::string text;
  };
  // The markers are put together by hand, since copyMathMarked takes one id for both ends. The
  // first case differs from a good source only by its padding, which the alphabet excludes. The
  // hex escape stops at "x", which is no hex digit; a glyph from a to f there would become part of
  // the escape.
  const Case cases[] = {
      {"source that does not decode", start + "0-0;JA==\x07x" + end + "0-0\x07"},
      {"end with another id", start + "0-0;JA\x07x" + end + "0-1\x07"},
      {"start without a source", start + "0-0\x07x" + end + "0-0\x07"},
      {"marker without its BEL", start + "0-0;JA"},
      {"end outside a formula", "x" + end + "0-0\x07"},
      {"start inside a formula", start + "a;JA\x07" + start + "b;JA\x07" + end + "b\x07"},
      {"formula left open", start + "0-0;JA\x07x\nmore"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseCopyTranscript(c.text).ok) << c.name;
}

TEST(CopyMath, OnlySourcesThatCouldHoldMathsAreRenderedAgain) {
  const auto source = [](transcriptSourceKind kind, std::string raw) {
    transcriptSource s;
    s.kind = kind;
    s.raw = std::move(raw);
    return s;
  };
  const auto answer = [](std::string content) {
    provider::Message m;
    m.Role = provider::RoleAssistant;
    m.Content = std::move(content);
    return m;
  };
  // A replay keeps its answers in history, so raw stays empty and the scan has to look at the
  // messages.
  transcriptSource replay = source(transcriptSourceReplay, "");
  replay.history.push_back(answer("plain"));
  EXPECT_FALSE(copySourcesMayHoldMath({}));
  // Brackets without a backslash do not count, nor does a "$" in a source of kind none.
  EXPECT_FALSE(copySourcesMayHoldMath({source(transcriptSourceAssistant, "no maths (here) [x]"),
                                       source(transcriptSourceNone, "costs $5"), replay}));
  // The price that was ignored above counts in an answer: the scan only asks whether a formula is
  // possible.
  for (const char* raw : {"costs $5", "a \\(x\\)", "\\[x\\]"}) {
    EXPECT_TRUE(copySourcesMayHoldMath({source(transcriptSourceAssistant, raw)})) << raw;
  }
  // The plain answer stays first, so the scan must go on past it.
  replay.history.push_back(answer("$x$"));
  EXPECT_TRUE(copySourcesMayHoldMath({replay}));
}

TEST(CopyMath, AnyMismatchDiscardsTheCopyRendering) {
  const std::vector<std::string> display = tui::SplitLines(wrapTranscript("x and y", 20));
  const std::string marked = copyMathMarked("0-0", "$x$", "x") + " and y";
  // The unchanged rendering is accepted, so the rejections below come from what each case changes.
  EXPECT_TRUE(copyTranscriptLines({marked, 1, true}, 20, display));
  struct Case {
    const char* name;
    copyRendering copy;
  };
  // The third case keeps the text and only claims two markers where one is started; the fourth
  // keeps text and count and only clears ok.
  const Case cases[] = {
      {"another visible text", {copyMathMarked("0-0", "$x$", "x") + " and z", 1, true}},
      {"a line more", {marked + "\n", 1, true}},
      {"fewer formulas parsed than written", {marked, 2, true}},
      {"blocks and sources apart", {marked, 1, false}},
      {"a broken marker", {marked.substr(0, marked.size() - 1) + " and y", 1, true}},
  };
  for (const auto& c : cases) EXPECT_FALSE(copyTranscriptLines(c.copy, 20, display)) << c.name;
}

}  // namespace
}  // namespace kestovan::cli
