/*
 * Exercises line wrapping, the text area, the spinner and the viewport through their public calls
 * and compares the results with literal expectations. The text area tests build a focused area,
 * set its text, place the caret, send messages to Update and read back text, caret, scroll offset
 * and rendered rows. The broader checks compare two routes to one state: an edited area with a
 * fresh one, a jump with single steps, key queries with what Update does. Caret lines and columns
 * count from 0.
 */
#include "tui/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "tui/style.h"

namespace kestovan::tui {
namespace {

// DecodeRune reports through size how many bytes it used, so the three bytes of "中" give one
// element.
std::u32string u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    out.push_back(base::DecodeRune(s, i, size));
    i += size;
  }
  return out;
}

// Rows as text: the cells' characters, the end cell as "|", rows joined by "/".
std::string show(const std::vector<WrapRow>& rows) {
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '/';
    for (const auto& cell : rows[r]) {
      // The end cell holds a blank as its character, so its index has to be tested first; printed
      // by character it would look like a trailing space.
      if (cell.index < 0) {
        out += '|';
      } else {
        base::AppendRune(out, cell.r);
      }
    }
  }
  return out;
}

TEST(SoftWrapLine, Rule) {
  struct Case {
    std::string line;
    int width;
    std::string want;
  };
  // In "abcd  x" at width 5 the first blank takes the fifth column and the second opens the next
  // row. In "x ab中" four columns are filled and the wide character needs two, 6 against 5, so its
  // whole word moves down.
  const Case cases[] = {
      {"", 8, "|"},
      {"hello world", 8, "hello /world|"},  // words move whole, the blank stays behind
      {"abcdefghijklmnopqrst", 8, "abcdefgh/ijklmnop/qrst|"},  // a long word is cut
      {"abcdefgh", 8, "abcdefgh/|"},  // an exact fit leaves the end cell a row of its own
      {"abcdefg", 8, "abcdefg|"},
      {"abc  def", 5, "abc  /def|"},  // spaces stay at the end of the row they follow
      {"abcd  x", 5, "abcd / x|"},
      {"a\tb", 8, "a b|"},  // a tab is one blank
      {"中中中", 4, "中中/中|"},
      {"abc中", 4, "abc/中|"},  // a wide character that would cross the edge starts a row
      {"x ab中", 5, "x /ab中|"},
      {"ab", 0, "a/b/|"},  // width below 1 counts as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(SoftWrapLine(u32(c.line), c.width)), c.want) << c.line << " @" << c.width;
  }

  const auto rows = SoftWrapLine(U"ab\tcd", 3);
  ASSERT_EQ(rows.size(), 2u);
  // The tab at index 2 is stored as a blank and fills the first row. The end cell takes the column
  // that "cd" leaves free, so there is no third row; its index is -1 while its last value goes on
  // to 5, the length of the line.
  const WrapRow first = {{U'a', 0, 0}, {U'b', 1, 1}, {U' ', 2, 2}};
  const WrapRow second = {{U'c', 3, 3}, {U'd', 4, 4}, {U' ', -1, 5}};
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1], second);
}

KeyMsg key(std::string name, std::string text = "") {
  return KeyMsg{std::move(name), std::move(text)};
}

// Focus belongs to the setup because a blurred area ignores keys. The height of 5 is also the step
// of the page keys in the movement test.
TextArea focusedArea(int width = 20) {
  TextArea ta;
  ta.SetWidth(width);
  ta.SetHeight(5);
  ta.Focus();
  return ta;
}

TEST(TextArea, EditingKeys) {
  struct Case {
    std::string text;
    int line, col;  // the caret before the key
    std::string key;
    std::string want;
    int want_line, want_col;
  };
  // Word commands skip blanks first and then take the word: alt+right from 3 in "foo  bar baz"
  // passes the blanks at 3 and 4 and stops at 8, after "bar". The case commands take the same
  // path, so alt+c from 3 puts its capital at column 4. At a line's end ctrl+t swaps the last two
  // characters and the caret stays put.
  const Case cases[] = {
      {"abc", 0, 1, "right", "abc", 0, 2},
      {"ab\ncd", 0, 2, "ctrl+f", "ab\ncd", 1, 0},
      {"ab\ncd", 1, 0, "left", "ab\ncd", 0, 2},
      {"ab\ncd", 0, 0, "ctrl+b", "ab\ncd", 0, 0},
      {"foo  bar baz", 0, 0, "alt+f", "foo  bar baz", 0, 3},
      {"foo  bar baz", 0, 3, "alt+right", "foo  bar baz", 0, 8},
      {"foo\n  bar", 0, 3, "alt+f", "foo\n  bar", 1, 5},
      {"foo  bar", 0, 6, "alt+b", "foo  bar", 0, 5},
      {"foo  bar", 0, 5, "alt+left", "foo  bar", 0, 0},
      {"foo bar  ", 0, 9, "ctrl+w", "foo ", 0, 4},
      {"foo bar", 0, 4, "alt+backspace", "bar", 0, 0},
      {"ab\ncd", 1, 0, "ctrl+w", "abcd", 0, 2},  // at a line start it joins the lines
      {"foo  bar baz", 0, 3, "alt+d", "foo baz", 0, 3},
      {"foo\nbar", 0, 3, "alt+delete", "foobar", 0, 3},
      {"hello world", 0, 5, "ctrl+k", "hello", 0, 5},
      {"hello world", 0, 6, "ctrl+u", "world", 0, 0},
      {"abc", 0, 2, "backspace", "ac", 0, 1},
      {"ab\ncd", 1, 0, "ctrl+h", "abcd", 0, 2},
      {"abc", 0, 1, "delete", "ac", 0, 1},
      {"ab\ncd", 0, 2, "ctrl+d", "abcd", 0, 2},
      {"ab\ncd", 1, 2, "delete", "ab\ncd", 1, 2},
      {"abc", 0, 2, "home", "abc", 0, 0},
      {"abc", 0, 0, "ctrl+e", "abc", 0, 3},
      {"ab\ncd\nef", 1, 1, "alt+<", "ab\ncd\nef", 0, 0},
      {"ab\ncd\nef", 0, 1, "ctrl+end", "ab\ncd\nef", 2, 2},
      {"ab\ncd\nef", 2, 1, "ctrl+home", "ab\ncd\nef", 0, 0},
      {"ab\ncd\nef", 0, 1, "alt+>", "ab\ncd\nef", 2, 2},
      {"say hELLO there", 0, 3, "alt+c", "say Hello there", 0, 9},
      {"say hELLO there", 0, 4, "alt+l", "say hello there", 0, 9},
      {"say hello there", 0, 3, "alt+u", "say HELLO there", 0, 9},
      {"end  ", 0, 5, "alt+u", "end  ", 0, 5},  // no word after the caret
      {"abc", 0, 1, "ctrl+t", "bac", 0, 2},
      {"abc", 0, 3, "ctrl+t", "acb", 0, 3},
      {"abc", 0, 0, "ctrl+t", "abc", 0, 0},
      {"ab", 0, 1, "alt+enter", "a\nb", 1, 0},
      {"ab", 0, 1, "ctrl+j", "a\nb", 1, 0},
      {"ab", 0, 1, "shift+enter", "a\nb", 1, 0},
      {"ab", 0, 1, "enter", "ab", 0, 1},  // plain Enter is the owner's
      {"ab", 0, 1, "ctrl+x", "ab", 0, 1},
  };
  for (const auto& c : cases) {
    TextArea ta = focusedArea();
    ta.SetValue(c.text);
    // SetValue leaves the caret after the last character, so the caret is placed once the text is
    // set.
    ta.SetCaret(c.line, c.col);
    ta.Update(key(c.key));
    EXPECT_EQ(ta.Value(), c.want) << c.key << " on " << c.text;
    EXPECT_EQ(ta.CaretLine(), c.want_line) << c.key << " on " << c.text;
    EXPECT_EQ(ta.CaretColumn(), c.want_col) << c.key << " on " << c.text;
  }
}

TEST(TextArea, TypingPastingAndClipboard) {
  TextArea ta = focusedArea();
  ta.Update(key("h", "h"));
  ta.Update(key("space", " "));
  ta.Update(key("é", "é"));
  ta.Update(key("alt+z", "z"));  // an unbound alt chord types its text
  EXPECT_EQ(ta.Value(), "h éz");
  ta.Update(PasteMsg{"one\ntwo"});
  EXPECT_EQ(ta.Value(), "h ézone\ntwo");
  EXPECT_EQ(ta.CaretLine(), 1);
  EXPECT_EQ(ta.CaretColumn(), 3);

  ta.SetValue("ab");
  ta.SetCaret(0, 1);
  ta.SetClipboardReader([] { return base::Result<std::string>("x\r\ny"); });
  ta.Update(key("ctrl+v"));
  EXPECT_EQ(ta.Value(), "ax\nyb");
  ta.SetClipboardReader(
      [] { return base::Result<std::string>(tl::unexpected(base::Errorf("no clipboard"))); });
  ta.Update(key("ctrl+v"));
  EXPECT_EQ(ta.Value(), "ax\nyb");

  // The bell and the escape character are dropped; the "[31m" behind the escape is printable and
  // stays.
  ta.SetValue("bell\a\x1b[31m");
  EXPECT_EQ(ta.Value(), "bell[31m") << "control characters never reach the text";

  ta.Blur();
  ta.Update(key("q", "q"));
  EXPECT_EQ(ta.Value(), "bell[31m") << "a blurred text area ignores keys";
}

TEST(TextArea, LimitsCutTheExcess) {
  TextArea ta = focusedArea();
  ta.SetCharLimit(16384);
  ta.SetValue(std::string(16000, 'a'));
  // Text is cut, not refused: 16000 of 16384 are taken, so 384 of the 900 pasted characters fit
  // and the "c" typed next has no room.
  ta.Update(PasteMsg{std::string(900, 'b')});
  EXPECT_EQ(ta.Value(), std::string(16000, 'a') + std::string(384, 'b'));
  ta.Update(key("c", "c"));
  EXPECT_EQ(ta.Value().size(), 16384u);

  ta.SetCharLimit(5);
  ta.SetValue("ab\ncdef");  // the line feed counts as a character
  EXPECT_EQ(ta.Value(), "ab\ncd");

  // 0 lifts the character limit: the seven characters kept below would not pass the 5 set before.
  ta.SetCharLimit(0);
  ta.SetMaxLines(2);
  ta.SetValue("one\ntwo\nthree");
  EXPECT_EQ(ta.Value(), "one\ntwo");
  ta.Update(key("alt+enter"));
  EXPECT_EQ(ta.Value(), "one\ntwo");
}

TEST(TextArea, VerticalMovementByVisualRow) {
  TextArea ta = focusedArea(8);
  // Rows: "hello " / "world|" for the first line, then "ab|".
  ta.SetValue("hello world\nab");
  ta.SetCaret(0, 9);  // "wor|ld": column 3 of the second row
  ta.Update(key("up"));
  EXPECT_EQ(ta.CaretColumn(), 3);
  ta.Update(key("down"));
  ta.Update(key("down"));
  EXPECT_EQ(ta.CaretLine(), 1);
  EXPECT_EQ(ta.CaretColumn(), 2) << "a short row puts the caret at its end";
  // The caret returns to 6 + 3 = 9, not 6 + 2 = 8: the wanted column 3 outlives the stop at column
  // 2.
  ta.Update(key("ctrl+p"));
  EXPECT_EQ(ta.CaretLine(), 0);
  EXPECT_EQ(ta.CaretColumn(), 9) << "the column is kept across a short row";
  ta.Update(key("up"));
  ta.Update(key("up"));
  EXPECT_EQ(ta.CaretColumn(), 3) << "up on the first row stays";

  // Display columns count: a wide character is never entered.
  ta.SetValue("中文字\nabcdef");
  // In the line above, "中" covers display columns 0 and 1 and "文" covers 2 and 3. Column 3 falls
  // inside "文", so the caret goes in front of it, at index 1.
  ta.SetCaret(1, 3);
  ta.Update(key("up"));
  EXPECT_EQ(ta.CaretColumn(), 1);

  ta.SetValue(std::string(40, 'x'));  // five rows of 8 and the end cell's row
  ta.SetCaret(0, 2);
  // A page is the area's height, so the caret goes from row 0 to row 5, which holds just the end
  // cell at index 40. The wanted column 2 is kept for the way back.
  ta.Update(key("pgdown"));
  EXPECT_EQ(ta.CaretColumn(), 40) << "five rows down is the end cell's row";
  ta.Update(key("pgup"));
  EXPECT_EQ(ta.CaretColumn(), 2);
}

TEST(TextArea, ViewScrollAndCaret) {
  TextArea ta = focusedArea(8);
  ta.SetHeight(2);
  // The prompt's 2 columns come on top of the width of 8, so a rendered row is 10 wide. A shorter
  // prompt is padded: the empty string shows as two blanks.
  ta.SetPrompt(2, [](int row, bool focused) { return row == 0 ? (focused ? "> " : "- ") : ""; });
  ta.SetValue("hello world");
  EXPECT_EQ(ta.VisualRowCount(), 2);
  EXPECT_EQ(ta.View(), "> hello   \n  world   ");
  ASSERT_TRUE(ta.CaretPosition().has_value());
  EXPECT_EQ(ta.CaretPosition()->col, 7);
  EXPECT_EQ(ta.CaretPosition()->row, 1);

  ta.SetCaret(0, 6);  // on the wrap boundary: the start of the second row
  EXPECT_EQ(ta.CaretPosition()->col, 2);
  EXPECT_EQ(ta.CaretPosition()->row, 1);

  ta.Update(key("ctrl+e"));
  ta.Update(PasteMsg{"\nthree\nfour"});
  // Four rows in a height of 2 put the offset at 2. The prompt callback gets the row's number in
  // the text, so "> " does not show here, while CaretPosition counts from the window's top: row 3
  // reads as 1.
  EXPECT_EQ(ta.ScrollOffset(), 2) << "the view follows the caret down";
  EXPECT_EQ(ta.View(), "  three   \n  four    ");
  EXPECT_EQ(ta.CaretPosition()->row, 1);
  ta.Update(key("ctrl+home"));
  EXPECT_EQ(ta.ScrollOffset(), 0);

  ta.SetHeight(3);
  ta.SetValue("a");
  EXPECT_EQ(ta.View(),
            "> a" + std::string(7, ' ') + "\n" + std::string(10, ' ') + "\n" + std::string(10, ' '))
      << "rows below the text are blank";

  ta.Blur();
  EXPECT_FALSE(ta.CaretPosition().has_value());
  EXPECT_EQ(ta.View().substr(0, 2), "- ");

  ta.SetMaxHeight(2);
  EXPECT_EQ(ta.Height(), 2);
  ta.SetHeight(9);
  EXPECT_EQ(ta.Height(), 2);
}

// The placeholder stands faint on the first row of an empty area only, cut to the width; any
// text (a blank line included) hides it.
TEST(TextArea, PlaceholderOnlyWhileEmpty) {
  // The profile is fixed first because the expected string holds exact escape codes; the faint
  // attribute is written even with kNone.
  SetColorProfile(ColorProfile::kNone);
  TextArea ta = focusedArea(6);
  ta.SetHeight(2);
  ta.SetPrompt(2, [](int, bool) { return "> "; });
  ta.SetPlaceholder("Type something");
  EXPECT_EQ(ta.View(), "> \x1b[2mType s\x1b[0m\n>       ");
  ta.Update(key("x", "x"));
  EXPECT_EQ(ta.View(), "> x     \n>       ");
  ta.SetValue("\n");
  EXPECT_EQ(StripAnsi(ta.View()), ">       \n>       ");
  ta.SetValue("");
  ta.SetPlaceholder("");
  EXPECT_EQ(ta.View(), ">       \n>       ");
}

// The layout is made again only for the lines an edit changed: after every step the area shows
// what a fresh area with the same text, caret and width shows.
TEST(TextArea, LayoutFollowsEveryEdit) {
  // Tall enough never to scroll, so that the views compare whole.
  TextArea ta = focusedArea(6);
  // 0 means no maximum. It is set before SetHeight, which a maximum in force would cut.
  ta.SetMaxHeight(0);
  ta.SetHeight(30);
  ta.SetValue("one two three\nfour\nfive six");
  const std::vector<Msg> steps = {
      key("up"),        key("x", "x"), key("alt+enter"),      key("backspace"), key("ctrl+a"),
      key("backspace"), key("ctrl+k"), PasteMsg{"a\nbb\ncc"}, key("ctrl+w"),    key("ctrl+home"),
      key("ctrl+d"),    key("alt+u"),  key("ctrl+t"),         key("ctrl+end"),
  };
  int width = 6;
  for (size_t i = 0; i < steps.size(); ++i) {
    ta.Update(steps[i]);
    // Step 6 is the ctrl+k. The narrower width then wraps every line anew, and the assignment
    // inside the call gives the later fresh areas the same width.
    if (i == 6) ta.SetWidth(width = 4);
    TextArea fresh = focusedArea(width);
    fresh.SetMaxHeight(0);
    fresh.SetHeight(30);
    fresh.SetValue(ta.Value());
    fresh.SetCaret(ta.CaretLine(), ta.CaretColumn());
    EXPECT_EQ(ta.VisualRowCount(), fresh.VisualRowCount()) << "step " << i;
    EXPECT_EQ(ta.View(), fresh.View()) << "step " << i;
    EXPECT_EQ(ta.CaretPosition()->col, fresh.CaretPosition()->col) << "step " << i;
  }
}

TEST(TextArea, SizesItselfToItsRows) {
  TextArea ta = focusedArea(8);
  ta.SetMaxHeight(3);
  ta.SetDynamicHeight(true);
  EXPECT_EQ(ta.Height(), 1) << "an empty text takes one row";
  ta.SetValue("hello world");
  EXPECT_EQ(ta.Height(), 2);
  // The two breaks and the "x" make four rows: two for "hello world", one for "x" and one empty.
  // Three fit, so the offset is 1.
  ta.Update(key("alt+enter"));
  ta.Update(key("x", "x"));
  ta.Update(key("alt+enter"));
  EXPECT_EQ(ta.Height(), 3) << "capped at the maximum";
  EXPECT_EQ(ta.ScrollOffset(), 1) << "and scrolls beyond it";
  for (int i = 0; i < 3; ++i) ta.Update(key("backspace"));
  EXPECT_EQ(ta.Value(), "hello world");
  EXPECT_EQ(ta.Height(), 2) << "shrinks with its text";
  ta.SetWidth(20);
  EXPECT_EQ(ta.Height(), 1) << "and with a wider row";
  ta.SetValue("a\nb\nc\nd");
  ta.SetMaxHeight(0);
  EXPECT_EQ(ta.Height(), 4) << "no maximum: every row";
  // While the area sizes itself SetHeight has no effect; after SetDynamicHeight(false) the same
  // call holds.
  ta.SetHeight(1);
  EXPECT_EQ(ta.Height(), 4);

  ta.SetDynamicHeight(false);
  ta.SetHeight(1);
  ta.SetValue("a\nb");
  EXPECT_EQ(ta.Height(), 1) << "otherwise the owner sizes it";
}

// CursorDown walks the visual rows as "down" does; from the beginning it reaches the start of
// every row in turn.
TEST(TextArea, CursorDownMatchesTheDownKey) {
  // The text has an empty line, wide characters, a tab and a word longer than each width. At width
  // 3 a wide character takes a row of its own, as two would need four columns.
  const std::string text = "hello world\n\n中文字中文 abc\tdefghijklmnop x";
  for (int width : {3, 5, 8}) {
    TextArea ta = focusedArea(width);
    ta.SetValue(text);
    const int rows = ta.VisualRowCount();
    for (int n = 0; n <= rows; ++n) {
      TextArea stepped = ta;
      stepped.MoveToBeginning();
      for (int i = 0; i < n; ++i) stepped.Update(key("down"));
      TextArea jumped = ta;
      jumped.MoveToBeginning();
      jumped.CursorDown(n);
      EXPECT_EQ(jumped.CaretLine(), stepped.CaretLine()) << width << " " << n;
      EXPECT_EQ(jumped.CaretColumn(), stepped.CaretColumn()) << width << " " << n;
      EXPECT_EQ(jumped.CaretVisualRow(), std::min(n, rows - 1)) << width << " " << n;
      EXPECT_EQ(jumped.ScrollOffset(), stepped.ScrollOffset()) << width << " " << n;
    }
  }
}

TEST(TextArea, KeyQueriesAgreeWithUpdate) {
  struct Case {
    KeyMsg key;
    bool newline, deletes, types;
  };
  // The text field alone does not decide: alt+d carries "d" and still deletes, alt+f carries "f"
  // and types nothing, while alt+x has no binding, so its "x" is typed.
  const Case cases[] = {
      {key("ctrl+k"), false, true, false},        {key("ctrl+u"), false, true, false},
      {key("backspace"), false, true, false},     {key("ctrl+h"), false, true, false},
      {key("delete"), false, true, false},        {key("ctrl+d"), false, true, false},
      {key("alt+backspace"), false, true, false}, {key("ctrl+w"), false, true, false},
      {key("alt+delete"), false, true, false},    {key("alt+d", "d"), false, true, false},
      {key("alt+enter"), true, false, false},     {key("ctrl+j"), true, false, false},
      {key("shift+enter"), true, false, false},   {key("a", "a"), false, false, true},
      {key("space", " "), false, false, true},    {key("alt+x", "x"), false, false, true},
      {key("alt+f", "f"), false, false, false},   {key("ctrl+x", "x"), false, false, false},
      {key("ctrl+a"), false, false, false},       {key("enter"), false, false, false},
  };
  for (const auto& c : cases) {
    TextArea ta = focusedArea();
    EXPECT_EQ(ta.IsInsertNewlineKey(c.key), c.newline) << c.key.key;
    EXPECT_EQ(ta.IsDeletionKey(c.key), c.deletes) << c.key.key;
    EXPECT_EQ(ta.TypesText(c.key), c.types) << c.key.key;
    // The caret has text on both sides, so backward and forward deletes both find something:
    // ctrl+k takes "cd", ctrl+u takes "ab ".
    ta.SetValue("ab cd");
    ta.SetCaret(0, 3);
    ta.Update(c.key);
    if (c.types) {
      EXPECT_EQ(ta.Value(), "ab " + c.key.text + "cd") << c.key.key;
    }
    // What the queries say is what the key does: every deleting key removes something here, every
    // newline key breaks the line, and no other key does either.
    EXPECT_EQ(ta.Value().size() < 5, c.deletes) << c.key.key;
    EXPECT_EQ(ta.Value().find('\n') != std::string::npos, c.newline) << c.key.key;
  }
  TextArea custom = focusedArea();
  custom.SetInsertNewlineKeys({"ctrl+o"});
  EXPECT_TRUE(custom.IsInsertNewlineKey(key("ctrl+o")));
  EXPECT_FALSE(custom.IsInsertNewlineKey(key("alt+enter")));
}

TEST(Spinner, AdvancesOnItsOwnCurrentTick) {
  Spinner a({"1", "2", "3"}, std::chrono::milliseconds(1), Style{});
  Spinner b;
  Cmd first = a.Tick();
  ASSERT_EQ(first.kind(), Cmd::Kind::kFunc);
  const Msg tick = first.fn()(base::Background());
  ASSERT_TRUE(std::any_cast<SpinnerTickMsg>(&tick) != nullptr);

  Cmd next;
  EXPECT_FALSE(b.Update(tick, &next)) << "another spinner's tick";
  EXPECT_EQ(b.Frame(), "|");
  EXPECT_TRUE(a.Update(tick, &next));
  EXPECT_EQ(a.Frame(), "2");
  EXPECT_TRUE(next);
  // The first Update made this tick out of date, so a repeated message cannot advance the frame
  // twice. A refused message also empties next.
  EXPECT_FALSE(a.Update(tick, &next)) << "the same tick again is stale";
  EXPECT_FALSE(next);
  EXPECT_EQ(a.Frame(), "2");

  // With next empty the chain has to be started again by Tick. Two ticks then go from "2" to "3"
  // and round to "1".
  Cmd again = a.Tick();
  EXPECT_TRUE(a.Update(again.fn()(base::Background()), &next));
  // The message is produced from next before Update overwrites it.
  EXPECT_TRUE(a.Update(next.fn()(base::Background()), &next));
  EXPECT_EQ(a.Frame(), "1") << "frames wrap around";
  EXPECT_FALSE(a.Update(Msg(KeyMsg{"a"}), &next));
}

TEST(Viewport, OffsetIsClamped) {
  Viewport vp(10, 3);
  vp.SetContent("a\nb\nc\nd\ne");
  // Five lines less the height of 3 give the highest offset, 2. Requests beyond either end stop
  // there: 7 becomes 2, and 5 up from 2 becomes 0.
  EXPECT_EQ(vp.MaxYOffset(), 2);
  vp.SetYOffset(7);
  EXPECT_EQ(vp.YOffset(), 2);
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_EQ(vp.VisibleLines(), (std::vector<std::string>{"c", "d", "e"}));
  vp.ScrollUp(5);
  EXPECT_EQ(vp.YOffset(), 0);
  vp.ScrollDown(1);
  EXPECT_EQ(vp.VisibleLines(), (std::vector<std::string>{"b", "c", "d"}));

  vp.SetContent(std::vector<std::string>{"x", "y"});
  EXPECT_EQ(vp.YOffset(), 0) << "shorter content pulls the offset back";
  EXPECT_EQ(vp.MaxYOffset(), 0);
  EXPECT_EQ(vp.VisibleLines(), (std::vector<std::string>{"x", "y"}));
  vp.SetHeight(0);
  EXPECT_TRUE(vp.VisibleLines().empty());
  vp.SetYOffset(-3);
  EXPECT_EQ(vp.YOffset(), 0);
}

}  // namespace
}  // namespace kestovan::tui
