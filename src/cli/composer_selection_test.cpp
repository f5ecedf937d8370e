// The composer's layout with character offsets, the caret under a screen cell and for an offset,
// wheel scrolling away from the caret, the height limit, and the composer selection.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "event/event.h"
#include "textutil/cellwidth.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {
namespace {

using testing::key;
using testing::sizedChat;
using testing::typed;

// A row as "text[start,end)": the cells' characters with the end cell as "|".
std::string showRow(const composerVisualRow& row) {
  std::string out;
  for (const auto& c : row.cells) {
    // The end cell carries the offset -1, so the sign alone tells it from a character. A row
    // broken by a soft wrap has no end cell and prints without a bar.
    if (c.offset.value < 0) {
      out += '|';
    } else {
      base::AppendRune(out, c.r);
    }
  }
  return fmt::format("{}[{},{})", out, row.startOffset.value, row.endOffset.value);
}

std::vector<std::string> showRows(const std::vector<composerVisualRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(showRow(r));
  return out;
}

// A chat whose composer is w columns wide.
std::unique_ptr<chatTUI> composerChat(int w, int termHeight = 40) {
  // The 4 extra columns are one of padding on the left, two for the prompt and one left over on
  // the right. With w = 8 the terminal is 12 wide and the text covers columns 3 to 10.
  return sizedChat(nullptr, w + 4, termHeight);
}

// The display columns of a rendered line drawn in reverse video, as "#" (others ".").
std::string reversed(std::string_view line) {
  std::string out;
  bool on = false;
  for (size_t i = 0; i < line.size();) {
    // Expects each escape to be a style sequence closed by 'm'. The two bytes skipped before the
    // parameters are the escape character and the bracket.
    if (line[i] == '\x1b') {
      const size_t end = line.find('m', i);
      const std::string_view params = line.substr(i + 2, end - i - 2);
      // Each sequence sets the state afresh instead of adding to it, so one without the parameter
      // 7, such as a reset, switches reverse video off.
      on = params == "7" || params.starts_with("7;") || params.find(";7") != std::string::npos;
      i = end + 1;
      continue;
    }
    size_t size = 1;
    std::string cp;
    base::AppendRune(cp, base::DecodeRune(line, i, size));
    i += size;
    // A wide character adds two marks and a combining mark none, so an index into the result is a
    // display column and not a character count.
    out.append(static_cast<size_t>(textutil::CellWidth(cp)), on ? '#' : '.');
  }
  return out;
}

// ---- Layout ------------------------------------------------------------------------------------

TEST(ComposerLayout, RowsWithOffsets) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  // Offsets count characters, and a line feed takes one without belonging to a row: in "ab\n" row
  // 0 ends at 2, the feed is character 2, and the empty row starts at 3. In the width 5 case a
  // third wide character would need 6 columns, so the row breaks after two, while "字中" and its end
  // cell fill exactly 5.
  const Case cases[] = {
      {"", 8, {"|[0,0)"}},
      {"hello world", 8, {"hello [0,6)", "world|[6,11)"}},
      {"abcdefghijklmnopqrst", 8, {"abcdefgh[0,8)", "ijklmnop[8,16)", "qrst|[16,20)"}},
      {"abcdefgh", 8, {"abcdefgh[0,8)", "|[8,8)"}},  // the end cell needs a free column
      {"ab\n", 8, {"ab|[0,2)", "|[3,3)"}},           // a final line feed: an empty last line
      {"a\tb\ncd", 8, {"a b|[0,3)", "cd|[4,6)"}},    // a tab is one blank
      {"中文字中", 5, {"中文[0,2)", "字中|[2,4)"}},
  };
  for (const auto& c : cases) {
    const auto rows = composerLayout(c.text, c.width);
    EXPECT_EQ(showRows(rows), c.want) << c.text << " @" << c.width;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].visualRow, static_cast<int>(i));
  }

  // The two feeds are characters 2 and 3, so the logical lines start at 0, 3 and 4, and the last
  // one ends at 6. None of them wraps, so logical and visual row numbers agree here.
  const auto rows = composerLayout("ab\n\ncd", 8);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].logicalRow, 2);
  EXPECT_EQ(rows[2].logicalStart, charPos(4));
  EXPECT_EQ(rows[2].logicalEnd, charPos(6));
  // A cell holds its character, its offset in the whole text and its column in the row. The end
  // cell is a blank with offset -1 in the column just after the last character.
  EXPECT_EQ(rows[2].cells.front(), (composerCell{U'c', charPos(4), 0}));
  EXPECT_EQ(rows[2].cells.back(), (composerCell{U' ', charPos(-1), 2}));
  EXPECT_EQ(rows[1].logicalStart, charPos(3));
}

TEST(ComposerLayout, CaretForOffset) {
  struct Case {
    std::string text;
    int width;
    int offset;
    composerCaret want;
  };
  const Case cases[] = {
      {"", 8, 0, {charPos(0), 0, 0, 0}},
      {"hello world", 8, 5, {charPos(5), 0, 5, 0}},
      {"hello world", 8, 6, {charPos(6), 0, 6, 1}},  // a soft-wrap boundary starts the next row
      {"hello world", 8, 11, {charPos(11), 0, 11, 1}},
      {"hello world", 8, 99, {charPos(11), 0, 11, 1}},  // beyond the text: its end
      {"abcdefgh", 8, 8, {charPos(8), 0, 8, 1}},
      {"ab\n", 8, 2, {charPos(2), 0, 2, 0}},
      {"ab\n", 8, 3, {charPos(3), 1, 0, 1}},
      {"ab\ncd", 8, 5, {charPos(5), 1, 2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composerCaretForOffset(composerLayout(c.text, c.width), charPos(c.offset)), c.want)
        << c.text << " @" << c.width << " offset " << c.offset;
  }
  // An empty layout has no row to search and gives the default caret, whatever the offset.
  EXPECT_EQ(composerCaretForOffset({}, charPos(4)), composerCaret{});
}

TEST(ComposerLayout, CaretUnderAColumn) {
  struct Case {
    std::string text;
    int row;
    int x;
    int want;
  };
  // Here x is a column of the row itself, not of the screen, and may be negative or far too large.
  // In the last case "e" and its mark are characters 0 and 1 sharing column 0, so column 1 lies
  // before "x", at offset 2.
  const Case cases[] = {
      {"", 0, 5, 0},
      {"中a", 0, -3, 0},
      {"中a", 0, 0, 0},   // the left half of a wide character: before it
      {"中a", 0, 1, 1},   // its right half: after it
      {"中a", 0, 2, 1},   // before "a"
      {"中a", 0, 3, 2},   // beyond the row's end: after its last character
      {"中a", 0, 40, 2},  //
      {"hello world", 1, 0, 6},
      {"hello world", 1, 2, 8},
      {"hello world", 0, 7, 6},  // beyond the first row's blank: the start of the next row's
      {"e\xcc\x81x", 0, 1, 2},   // a combining mark stays with its base
  };
  for (const auto& c : cases) {
    const auto rows = composerLayout(c.text, 8);
    const composerCaret got = rows[static_cast<size_t>(c.row)].caretAt(c.x);
    EXPECT_EQ(got.offset.value, c.want) << c.text << " row " << c.row << " x " << c.x;
    // The caret keeps the row that was asked for. Column 7 on row 0 of "hello world" gives offset
    // 6 with visual row 0, whereas composerCaretForOffset puts the same offset on row 1, so the
    // two results are not interchangeable at a soft wrap.
    EXPECT_EQ(got.visualRow, c.row);
  }
  // The clusters cover columns 0-1, 1-3, 3-4 and 4-5, and the end cell forms none. Visual columns
  // count display width while line columns count characters, so "b" ends at line column 4 but at
  // visual column 5.
  const auto clusters = composerClusters(composerLayout("a中\tb", 8)[0]);
  ASSERT_EQ(clusters.size(), 4u);
  EXPECT_EQ(clusters[1].startVisualCol, 1);
  EXPECT_EQ(clusters[1].endVisualCol, 3);
  EXPECT_EQ(clusters[2].endVisualCol, 4) << "a tab is one column";
  EXPECT_EQ(clusters[3].endLineCol, 4);
}

// Each row's covered columns for the characters [low, high), "-" for none.
TEST(ComposerLayout, RowSelectionSpans) {
  struct Case {
    std::string text;
    int width;
    int low, high;
    std::string want;
  };
  // In the "abcdefgh\nxy" case the range 7 to 10 holds "h", the feed at 8 and "x". The first row
  // is full, so its end cell stands alone on a second row, and the feed is marked there as 0-1.
  // The end cell counts only when the range includes a line feed, which is why the last case stops
  // at column 5.
  const Case cases[] = {
      {"hello world", 8, 2, 8, "2-6 0-2"},
      {"hello\nworld", 8, 3, 8, "3-6 0-2"},       // the line break: one cell after "hello"
      {"hello\nworld", 8, 5, 6, "5-6 -"},         // only the line break
      {"abcdefgh\nxy", 8, 7, 10, "7-8 0-1 0-1"},  // it shows on the row holding the end cell
      {"ab\n\ncd", 8, 3, 4, "- 0-1 -"},           // an empty line's break
      {"中文字", 8, 1, 2, "2-4"},                 // display columns, not characters
      {"hello world", 8, 0, 11, "0-6 0-5"},       // the text's end is no line break
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& row : composerLayout(c.text, c.width)) {
      const auto span = composerRowSelectionSpan(row, charPos(c.low), charPos(c.high));
      got.push_back(span ? fmt::format("{}-{}", span->first, span->second) : "-");
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), c.want)
        << c.text << " [" << c.low << "," << c.high;
  }
}

TEST(ComposerLayout, KeysOverASelection) {
  struct Case {
    tui::KeyMsg key;
    bool deletes, replaces;
  };
  // Sets the name and the typed text separately, for chords that carry a character. The table
  // needs both, since the text alone does not decide: "alt+d" carries "d" and deletes, "alt+x"
  // types its "x", and "ctrl+x" does neither.
  auto chord = [](std::string name, std::string text) {
    tui::KeyMsg k;
    k.key = std::move(name);
    k.text = std::move(text);
    return k;
  };
  const Case cases[] = {
      {key("ctrl+k"), true, false},
      {key("ctrl+u"), true, false},
      {key("backspace"), true, false},
      {key("ctrl+h"), true, false},
      {key("delete"), true, false},
      {key("ctrl+d"), true, false},
      {key("alt+backspace"), true, false},
      {key("ctrl+w"), true, false},
      {key("alt+delete"), true, false},
      {chord("alt+d", "d"), true, false},
      {typed("x"), false, true},
      {typed("É"), false, true},
      {chord("space", " "), false, true},
      {chord("alt+x", "x"), false, true},
      {key("alt+enter"), false, true},
      {key("ctrl+j"), false, true},
      {key("shift+enter"), false, true},
      {key("enter"), false, false},
      {key("ctrl+a"), false, false},
      {key("left"), false, false},
      {chord("super+c", "c"), false, false},
      {chord("meta+x", "x"), false, false},
      {chord("hyper+x", "x"), false, false},
      {chord("ctrl+x", "x"), false, false},
      {chord("alt+f", "f"), false, false},  // a movement: it types nothing over the selection
  };
  // No key in the table both deletes and replaces. A key with both flags false, such as "enter" or
  // "left", leaves the selection to other handling.
  for (const auto& c : cases) {
    EXPECT_EQ(composerSelectionDeletes(c.key), c.deletes) << c.key.key;
    EXPECT_EQ(composerSelectionReplaces(c.key), c.replaces) << c.key.key;
  }
}

// ---- The model's rows, caret and view ----------------------------------------------------------

TEST(ComposerRows, CachedPerTextAndWidth) {
  auto m = composerChat(8);
  m->input.SetValue("hello world");
  // Keeps the address of the returned rows, so that the second call can be shown to hand out the
  // same stored object for an unchanged text and width.
  const auto* first = &m->composerRows();
  EXPECT_EQ(showRows(*first), (std::vector<std::string>{"hello [0,6)", "world|[6,11)"}));
  EXPECT_EQ(&m->composerRows(), first);
  EXPECT_EQ(m->composerMap.value, "hello world");

  m->input.SetValue("hello");
  // The render variant lays out the current text but leaves the stored map alone, so the map still
  // names the old text until composerRows is called.
  EXPECT_EQ(showRows(m->composerRowsForRender()), (std::vector<std::string>{"hello|[0,5)"}));
  EXPECT_EQ(m->composerMap.value, "hello world") << "the frame's rows are not stored";
  EXPECT_EQ(showRows(m->composerRows()), (std::vector<std::string>{"hello|[0,5)"}));
  // The text stays the same, so the new width alone must make the stored rows stale.
  m->input.SetWidth(3);
  EXPECT_EQ(showRows(m->composerRows()), (std::vector<std::string>{"hel[0,3)", "lo|[3,5)"}));
  EXPECT_EQ(m->composerMap.width, 3);
}

// Putting the caret at an offset agrees with the layout row for row, for every offset of mixed
// texts at several widths.
TEST(ComposerCaret, SetCursorAgreesWithTheLayout) {
  const std::string texts[] = {
      "hello world\n\n中文字中文 abc\tdefghijklmnop x",
      "abcdefgh\nabcdefghijklmnopqrstuvwxyz",
      "a\t\tb  中中中中中中中中 end\n",
      "e\xcc\x81 x\xcc\x81yz \xf0\x9f\x98\x80\xf0\x9f\x98\x80 tail",
  };
  for (const std::string& text : texts) {
    for (int width : {3, 5, 8, 13}) {
      auto m = composerChat(width);
      m->input.SetValue(text);
      // This is a copy, so the expected rows stay fixed even if moving the caret makes the chat
      // lay out its stored rows again.
      const auto rows = m->composerRows();
      const int len = static_cast<int>(base::RuneCount(text));
      // The bound is inclusive, because the caret may also stand after the last character. The
      // count is in characters, so a four-byte emoji is one step.
      for (int off = 0; off <= len; ++off) {
        m->setComposerCursor(charPos(off));
        const composerCaret want = composerCaretForOffset(rows, charPos(off));
        const std::string at = fmt::format("{} @{} offset {}", text, width, off);
        EXPECT_EQ(m->input.CaretVisualRow(), want.visualRow) << at;
        EXPECT_EQ(m->input.CaretLine(), want.logicalRow) << at;
        EXPECT_EQ(m->input.CaretColumn(), want.lineCol) << at;
      }
    }
  }
}

TEST(ComposerCaret, ScreenCellsMapToTheText) {
  auto m = composerChat(8, 20);
  m->input.SetValue("hello world\n中a");  // rows: "hello ", "world|", "中a|"
  // An empty message carries no input, but Update still applies the height limit to the composer,
  // which settles its geometry before the origin is read.
  m->Update(tui::Msg{});
  const auto origin = m->composerOrigin();
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->first, 3) << "one column of padding and the two-column prompt";
  const tui::Frame f = m->View();
  const auto lines = tui::SplitLines(tui::StripAnsi(f.content));
  // Guards the indexing in columnOf, which reads the lines of the frame without a check of its
  // own.
  ASSERT_LT(origin->second + 2, static_cast<int>(lines.size()));
  // The text starts at the origin's column on the origin's row.
  auto columnOf = [&](int row, std::string_view text) {
    const std::string& line = lines[static_cast<size_t>(row)];
    const size_t at = line.find(text);
    // The match position is in bytes, so the text before it is measured in display columns. A
    // missing text gives -1, which matches no expected column.
    return at == std::string::npos ? -1 : textutil::CellWidth(line.substr(0, at));
  };
  EXPECT_EQ(columnOf(origin->second, "hello "), 3);
  EXPECT_EQ(columnOf(origin->second + 2, "中a"), 3);
  ASSERT_TRUE(f.cursor);
  EXPECT_EQ(f.cursor->row, origin->second + 2) << "the caret is at the end of the last row";

  const int ox = origin->first;
  const int oy = origin->second;
  struct Case {
    int x, y;
    bool clamp;
    std::optional<int> want;
  };
  // The clamp concerns rows only: a column outside the text is pulled to the row's start or end
  // either way, while a row above or below gives no caret unless clamp is set. The third row
  // starts at offset 12, after 11 characters and the feed, so the last case is pulled from nine
  // rows down to row 2, column 1, offset 13.
  const Case cases[] = {
      {ox + 1, oy, false, 1},
      {ox + 40, oy + 1, false, 11},
      {ox - 3, oy + 1, false, 6},
      {ox, oy + 2, false, 12},
      {ox + 1, oy + 2, false, 13},  // the right half of the wide character
      {ox + 2, oy - 1, false, std::nullopt},
      {ox + 2, oy - 1, true, 2},
      {ox + 1, oy + 3, false, std::nullopt},
      {ox + 1, oy + 9, true, 13},
  };
  for (const auto& c : cases) {
    const auto got = m->composerCaretAt(c.x, c.y, c.clamp);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (got) {
      EXPECT_EQ(got->offset.value, *c.want) << c.x << "," << c.y;
    }
  }

  // The mouse area is larger than the text: it takes in the rules directly above and below the
  // three text rows, and the full terminal width, columns 0 to 11.
  EXPECT_FALSE(m->mouseOverComposer(0, oy - 2));
  EXPECT_TRUE(m->mouseOverComposer(0, oy - 1)) << "the top rule";
  EXPECT_TRUE(m->mouseOverComposer(11, oy + 3)) << "the bottom rule";
  EXPECT_FALSE(m->mouseOverComposer(11, oy + 4));
  EXPECT_FALSE(m->mouseOverComposer(-1, oy));
  EXPECT_FALSE(m->mouseOverComposer(12, oy)) << "beyond the terminal's width";

  // Rows above the composer move it down; the origin follows the frame.
  m->state = stateRunning;
  const tui::Frame running = m->View();
  ASSERT_TRUE(running.cursor);
  ASSERT_TRUE(m->composerOrigin());
  EXPECT_GT(m->composerOrigin()->second, oy);
  // The caret is still on the third text row, so the origin must lie exactly two rows above the
  // cursor of the new frame.
  EXPECT_EQ(m->composerOrigin()->second, running.cursor->row - 2);

  // While an approval is pending there is no origin, and without one even a clamped lookup finds
  // no caret.
  m->pendingApproval = event::Approval{};
  EXPECT_FALSE(m->composerOrigin()) << "a hidden composer";
  EXPECT_FALSE(m->mouseOverComposer(4, oy));
  EXPECT_FALSE(m->composerCaretAt(4, oy, true));
}

TEST(ComposerCaret, WheelScrollsAwayFromTheCaret) {
  auto m = composerChat(20, 40);
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(fmt::format("l{}", i));
  m->input.SetValue(fmt::format("{}", fmt::join(lines, "\n")));
  m->Update(tui::Msg{});
  // Only 8 of the 20 rows fit, which leaves 12 rows to scroll through.
  ASSERT_EQ(m->input.Height(), 8);
  m->setComposerCursor(charPos(0));
  ASSERT_EQ(m->input.ScrollOffset(), 0);
  const auto origin = m->composerOrigin();
  ASSERT_TRUE(origin);

  // The result tells whether the view moved. Scrolling shifts only what is shown, so the input
  // keeps its own scroll offset and caret, and the frame has no cursor while the caret's row is
  // hidden.
  EXPECT_TRUE(m->scrollComposer(3));
  EXPECT_TRUE(m->composerScrollDetached);
  EXPECT_EQ(m->composerViewOffset(), 3);
  EXPECT_FALSE(m->composerCursor()) << "the caret on row 0 is out of view";
  EXPECT_FALSE(m->View().cursor);
  const auto shown = tui::SplitLines(tui::StripAnsi(m->renderComposerInput()));
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(base::TrimSpace(shown.front()), "l3");
  EXPECT_EQ(base::TrimSpace(shown.back()), "l10");
  EXPECT_EQ(m->input.CaretLine(), 0) << "the real caret stays";
  EXPECT_EQ(m->composerOrigin(), origin) << "the box stays where it is";
  const auto hit = m->composerCaretAt(origin->first + 1, origin->second, false);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->logicalRow, 3) << "a press hits the rows shown";

  // Rows "l0" to "l9" take 3 characters each with their feed, so row 3 starts at offset 9 and this
  // is offset 10. Placing the caret also ends the detached state.
  m->setComposerCursor(charPos(3 * 3 + 1));  // "l|3": the caret on row 3
  EXPECT_FALSE(m->composerScrollDetached);
  ASSERT_TRUE(m->scrollComposer(2));
  ASSERT_TRUE(m->composerCursor());
  // The caret is on text row 3 and the view starts at row 2, so it shows on row 1 of the box.
  EXPECT_EQ(m->composerCursor()->row, 1) << "a caret inside the detached view is shown there";

  EXPECT_TRUE(m->scrollComposer(100));
  // The distance is cut to the last full page, 20 rows less the 8 shown. The call still returns
  // true because the view moved, and the next one returns false because it cannot.
  EXPECT_EQ(m->composerViewOffset(), 12);
  EXPECT_FALSE(m->scrollComposer(1)) << "at the last row";
  EXPECT_FALSE(m->scrollComposer(0));
  m->followComposerCursor();
  EXPECT_FALSE(m->composerScrollDetached);
  EXPECT_EQ(m->composerViewOffset(), m->input.ScrollOffset());
  ASSERT_TRUE(m->composerCursor());

  // A resize returns the view to the caret.
  ASSERT_TRUE(m->scrollComposer(5));
  // This is the size the chat was created with, so the resize message itself, not a changed width,
  // brings the view back.
  m->Update(tui::WindowSizeMsg{24, 40});
  EXPECT_FALSE(m->composerScrollDetached);

  m->input.SetValue("short");
  EXPECT_FALSE(m->scrollComposer(3)) << "everything is visible";
  // The long text is put back so that the hidden composer is the only reason left for the scroll
  // to be refused.
  m->input.SetValue(fmt::format("{}", fmt::join(lines, "\n")));
  m->pendingApproval = event::Approval{};
  EXPECT_FALSE(m->scrollComposer(3)) << "a hidden composer";
}

// ---- Height ------------------------------------------------------------------------------------

TEST(ComposerHeight, LimitFollowsTheScreen) {
  struct Case {
    int height, others, want;
  };
  // The wanted limit is the smallest of 8, half the height rounded down less 2, and the height
  // less the other rows less 5, but at least 1. For 12 rows with 6 others these are 8, 4 and 1, so
  // 1 wins; for 13 with 3 they are 8, 4 and 5, so 4 wins.
  const Case cases[] = {
      {30, 6, 8},  {12, 6, 1}, {0, 6, 8},  // unknown size: 8
      {7, 0, 1},                           // below 8 rows: 1
      {16, 3, 6},  {13, 3, 4},             // half the screen less 2
      {40, 30, 5},                         // 5 rows stay beyond the others
  };
  for (const auto& c : cases) {
    auto m = composerChat(20, 40);
    // The fields are written directly and no Update runs, so the limit is computed from these two
    // numbers alone.
    m->height = c.height;
    m->statusLineCount = c.others;  // the only other bottom rows of a bare chat
    EXPECT_EQ(m->inputHeightLimit(), c.want) << c.height << "/" << c.others;
  }

  auto m = composerChat(20, 40);
  m->input.SetValue("1\n2\n3\n4\n5");
  m->Update(tui::Msg{});
  EXPECT_EQ(m->input.Height(), 5) << "the composer sizes itself";
  m->Update(tui::WindowSizeMsg{24, 10});
  EXPECT_EQ(m->input.MaxHeight(), 2);
  EXPECT_EQ(m->input.Height(), 2);
  // SetValue leaves the caret at the end of the text, so the two visible rows are the last ones
  // and only an upward scroll can detach the view.
  ASSERT_TRUE(m->scrollComposer(-1));
  m->height = 40;  // a limit change alone (no resize) returns the view to the caret too
  m->Update(tui::Msg{});
  EXPECT_EQ(m->input.MaxHeight(), 8);
  EXPECT_EQ(m->input.Height(), 5);
  EXPECT_FALSE(m->composerScrollDetached);

  m->growInputToFit();
  EXPECT_EQ(m->input.Height(), 5) << "nothing to do for a self-sizing composer";
  // With self-sizing off, growInputToFit sets the height from the number of text lines, cut to the
  // limit of 8 for ten lines. It shrinks as well: the 100 characters wrap over several rows but
  // are one line, so the height falls from 8 to 1.
  m->input.SetDynamicHeight(false);
  m->input.SetValue("a\nb\nc\nd\ne\nf\ng\nh\ni\nj");
  m->growInputToFit();
  EXPECT_EQ(m->input.Height(), 8);
  m->input.SetValue(std::string(100, 'x'));
  m->growInputToFit();
  EXPECT_EQ(m->input.Height(), 1) << "text lines, not wrapped rows";
}

// ---- Selection ---------------------------------------------------------------------------------

composerSelection select(const chatTUI& m, int anchor, int head) {
  // Stores the input's present text with the bounds. The selection counts as live only while the
  // input still holds that same text, so it must be built after SetValue.
  return composerSelection{true, charPos(anchor), charPos(head), m.input.Value()};
}

TEST(ComposerSelection, BothDirectionsSelectAndDeleteTheSame) {
  // Both pairs cover characters 3 to 8, "lo", the feed and "wor", since the larger bound is
  // exclusive. Deleting them joins "hel" and "ld 中文" into one line.
  for (const auto& [anchor, head] : {std::pair{3, 9}, std::pair{9, 3}}) {
    auto m = composerChat(20);
    m->input.SetValue("hello\nworld 中文");
    m->composerSel = select(*m, anchor, head);
    EXPECT_TRUE(m->validComposerSelection());
    EXPECT_EQ(m->selectedComposerText(), "lo\nwor") << anchor;
    EXPECT_TRUE(m->deleteComposerSelection());
    EXPECT_EQ(m->input.Value(), "helld 中文");
    EXPECT_EQ(m->input.CaretLine(), 0);
    EXPECT_EQ(m->input.CaretColumn(), 3) << "the caret at the smaller bound";
    EXPECT_FALSE(m->composerSel.active);
    EXPECT_FALSE(m->deleteComposerSelection()) << "nothing left to delete";
  }

  auto m = composerChat(20);
  m->input.SetValue("中文字");
  m->composerSel = select(*m, 1, 3);
  EXPECT_EQ(m->selectedComposerText(), "文字") << "characters, not bytes";
}

TEST(ComposerSelection, DeadOrOutOfRangeSelectionsDoNothing) {
  auto m = composerChat(20);
  m->input.SetValue("hello world");
  struct Case {
    composerSelection sel;
    std::string why;
  };
  const Case cases[] = {
      {composerSelection{true, charPos(2), charPos(2), "hello world"}, "empty"},
      {composerSelection{false, charPos(0), charPos(5), "hello world"}, "not active"},
      {composerSelection{true, charPos(0), charPos(5), "hello"}, "the text changed since"},
      {composerSelection{true, charPos(3), charPos(12), "hello world"}, "beyond the text"},
      {composerSelection{true, charPos(-1), charPos(3), "hello world"}, "before the text"},
  };
  for (const auto& c : cases) {
    // The text and the highlight are checked before the delete, because deleting clears the
    // selection even when it refuses to change the text.
    m->composerSel = c.sel;
    EXPECT_EQ(m->selectedComposerText(), "") << c.why;
    EXPECT_EQ(reversed(m->renderComposerInput()).find('#'), std::string::npos) << c.why;
    EXPECT_FALSE(m->deleteComposerSelection()) << c.why;
    EXPECT_FALSE(m->composerSel.active) << c.why << ": cleared";
    EXPECT_EQ(m->input.Value(), "hello world") << c.why;
  }

  // Any other change of the text leaves a live selection dead.
  m->composerSel = select(*m, 0, 5);
  // The insertion goes straight to the input and leaves the selection's stored text behind, and
  // that mismatch is what makes it invalid.
  m->input.InsertString("!");
  EXPECT_FALSE(m->validComposerSelection());
  EXPECT_EQ(m->selectedComposerText(), "");
}

TEST(ComposerSelection, HighlightOnTheRowsShown) {
  auto m = composerChat(8);
  m->input.SetValue("hello\nworld");
  m->composerSel = select(*m, 3, 8);
  const auto lines = tui::SplitLines(m->renderComposerInput());
  ASSERT_EQ(lines.size(), 2u);
  // Prompt, then the text: "lo" and the line break's cell, then "wo".
  EXPECT_EQ(reversed(lines[0]), ".....###..");
  // Each line is 10 columns, two of prompt and eight of text, so the spans shift right by two: 3-6
  // on the first row becomes columns 5 to 7, and 0-2 on the second becomes 2 and 3.
  EXPECT_EQ(reversed(lines[1]), "..##......");
  EXPECT_EQ(tui::StripAnsi(m->renderComposerInput()), m->input.View()) << "the text is kept";

  // Detached: the highlight follows the rows actually shown.
  auto d = composerChat(8, 40);
  std::vector<std::string> text;
  for (int i = 0; i < 20; ++i) text.push_back(fmt::format("r{:02}", i));
  d->input.SetValue(fmt::format("{}", fmt::join(text, "\n")));
  d->Update(tui::Msg{});
  d->setComposerCursor(charPos(0));
  d->composerSel = select(*d, 4 * 4 + 1, 5 * 4 + 2);  // "01" and the break of r04, "r0" of r05
  ASSERT_TRUE(d->scrollComposer(3));
  const auto shown = tui::SplitLines(d->renderComposerInput());
  ASSERT_EQ(shown.size(), 8u);
  std::vector<std::string> marks;
  for (const auto& l : shown) marks.push_back(reversed(l));
  // Skips the two prompt columns. The view starts at r03, so r04 is the second line shown, and its
  // marks must follow it there.
  EXPECT_EQ(tui::StripAnsi(shown[1]).substr(2, 3), "r04");
  EXPECT_EQ(marks[0], "..........");
  EXPECT_EQ(marks[1], "...###....");
  EXPECT_EQ(marks[2], "..##......");
  EXPECT_EQ(marks[3], "..........");
}

}  // namespace
}  // namespace kestovan::cli
