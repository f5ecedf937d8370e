// The multi-line text area. Lines are kept as code points; the caret is a line and a column in
// code points. Visual rows come from SoftWrapLine at the text width, and a caret on a soft-wrap
// boundary belongs to the start of the next row. Up and down move by visual row and keep a
// display column: the caret goes to the last cluster start of the target row at or left of that
// column (the end of the line when it is the line's last row), so a cluster is never entered.
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "textutil/cellwidth.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace kestovan::tui {

namespace {

// The editing commands a key can stand for. Dispatch in handleKey has no default case, so an
// enumerator added here without a case there still counts as handled and does nothing but clear
// the goal column. A new deletion also has to be listed in IsDeletionKey.
enum class Action {
  kCharForward,
  kCharBackward,
  kWordForward,
  kWordBackward,
  kLineNext,
  kLinePrevious,
  kDeleteWordBackward,
  kDeleteWordForward,
  kDeleteAfterCaret,
  kDeleteBeforeCaret,
  kDeleteCharBackward,
  kDeleteCharForward,
  kLineStart,
  kLineEnd,
  kPageUp,
  kPageDown,
  kPaste,
  kInputBegin,
  kInputEnd,
  kCapitalizeWord,
  kLowercaseWord,
  kUppercaseWord,
  kTranspose,
};

// Built on the first call and shared by all text areas. Membership matters as well as the mapped
// action: TypesText treats a bound key as a command, so binding a key here stops it from inserting
// its text.
const std::map<std::string, Action, std::less<>>& keyMap() {
  static const std::map<std::string, Action, std::less<>> keys = {
      {"right", Action::kCharForward},
      {"ctrl+f", Action::kCharForward},
      {"left", Action::kCharBackward},
      {"ctrl+b", Action::kCharBackward},
      {"alt+right", Action::kWordForward},
      {"alt+f", Action::kWordForward},
      {"alt+left", Action::kWordBackward},
      {"alt+b", Action::kWordBackward},
      {"down", Action::kLineNext},
      {"ctrl+n", Action::kLineNext},
      {"up", Action::kLinePrevious},
      {"ctrl+p", Action::kLinePrevious},
      {"alt+backspace", Action::kDeleteWordBackward},
      {"ctrl+w", Action::kDeleteWordBackward},
      {"alt+delete", Action::kDeleteWordForward},
      {"alt+d", Action::kDeleteWordForward},
      {"ctrl+k", Action::kDeleteAfterCaret},
      {"ctrl+u", Action::kDeleteBeforeCaret},
      {"backspace", Action::kDeleteCharBackward},
      {"ctrl+h", Action::kDeleteCharBackward},
      {"delete", Action::kDeleteCharForward},
      {"ctrl+d", Action::kDeleteCharForward},
      {"home", Action::kLineStart},
      {"ctrl+a", Action::kLineStart},
      {"end", Action::kLineEnd},
      {"ctrl+e", Action::kLineEnd},
      {"pgup", Action::kPageUp},
      {"pgdown", Action::kPageDown},
      {"ctrl+v", Action::kPaste},
      {"alt+<", Action::kInputBegin},
      {"ctrl+home", Action::kInputBegin},
      {"alt+>", Action::kInputEnd},
      {"ctrl+end", Action::kInputEnd},
      {"alt+c", Action::kCapitalizeWord},
      {"alt+l", Action::kLowercaseWord},
      {"alt+u", Action::kUppercaseWord},
      {"ctrl+t", Action::kTranspose},
  };
  return keys;
}

bool isSpace(char32_t c) { return base::IsUnicodeSpace(c); }

// The text as code points: CR LF and lone CR become LF; other control characters than tab and
// line feed are dropped, since they would reach the terminal as they are.
std::u32string decodeInput(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const char32_t c = base::DecodeRune(text, i, size);
    i += size;
    if (c == U'\r') {
      // The LF of a CR LF pair is consumed here so that the pair gives one line break: "a\r\nb"
      // becomes a, LF, b, while "\r\r\n" becomes two breaks.
      if (i < text.size() && text[i] == '\n') ++i;
      out.push_back(U'\n');
    } else if (c == U'\n' || c == U'\t' || (c >= 0x20 && c != 0x7f && (c < 0x80 || c >= 0xa0))) {
      // The kept ranges leave out DEL and 0x80 to 0x9f as well as the codes below 0x20: 0x9b is
      // dropped, 0xa0 is kept.
      out.push_back(c);
    }
  }
  return out;
}

// The row's characters as shown, the end cell left out.
std::string rowText(const WrapRow& row) {
  std::string out;
  for (const auto& cell : row) {
    // A negative index marks the end cell, which holds a caret position but no character of the
    // line.
    if (cell.index >= 0) base::AppendRune(out, cell.r);
  }
  return out;
}

// The display column of the caret at character column col within its row.
int rowCaretX(const WrapRow& row, int col) {
  std::string before;
  for (const auto& cell : row) {
    // cell.col counts from the start of the logical line, not of the row, so the comparison also
    // holds for continuation rows. The characters are collected first and measured as one string,
    // so that those forming a cluster are measured together.
    if (cell.index >= 0 && cell.col < col) base::AppendRune(before, cell.r);
  }
  return textutil::CellWidth(before);
}

// The index of the line's row holding character column col.
size_t rowOfColumn(const std::vector<WrapRow>& rows, int col) {
  // Needs at least one row, since the fallback below takes the last one. The first row with a cell
  // at col wins.
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const auto& cell : rows[r]) {
      if (cell.col == col) return r;
    }
  }
  return rows.size() - 1;
}

// The column to put the caret at in a row for display column x (see the file comment).
int columnAtX(const WrapRow& row, int x) {
  // Walks the clusters with two counters: k is the index of the cluster's first cell in the row,
  // at its display column. With cluster widths 1, 2, 1 the starts are 0, 1 and 3, so x = 2 picks
  // the second cluster and x = 3 the third.
  const std::string text = rowText(row);
  int best = row.empty() ? 0 : row.front().col;
  int k = 0;
  int at = 0;
  textutil::ForEachCluster(text, [&](std::string_view cluster, int cells) {
    if (at > x) return false;
    // Indexing the row by code points works because rowText leaves out just the end cell, which
    // comes after the characters.
    best = row[static_cast<size_t>(k)].col;
    k += static_cast<int>(textutil::CodePointCount(cluster));
    at += cells;
    return true;
  });
  // After a full walk, at is the row's width, so x at or past it selects the end cell: "abc" with
  // x = 5 gives the column after c. When the walk stopped early, at is greater than x and the
  // cluster found above stands.
  if (!row.empty() && row.back().index < 0 && at <= x) best = row.back().col;
  return best;
}

}  // namespace

TextArea::TextArea() = default;

// ---- Text and caret ----------------------------------------------------------------------------

std::string TextArea::Value() const {
  // The joined text is cached until changed() clears the flag. Breaks go between lines, so a
  // single empty line gives an empty string and a trailing empty line shows up as a final LF.
  if (!value_valid_) {
    value_.clear();
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) value_ += '\n';
      for (const char32_t c : lines_[i]) base::AppendRune(value_, c);
    }
    value_valid_ = true;
  }
  return value_;
}

// Goes through InsertString so that the character and line limits apply to set text too; the caret
// ends after the inserted text.
void TextArea::SetValue(std::string_view text) {
  // One empty line, not zero lines, is the empty state: row_ indexes lines_ without a check
  // throughout the class.
  lines_ = {U""};
  row_ = col_ = 0;
  scroll_ = 0;
  // Needed before the insertion, because InsertString returns early when nothing is left to
  // insert, and clampScroll would then work from the old text's layout.
  changed();
  InsertString(text);
  clampScroll();
}

// Counts code points plus one per line break, the way Value() joins them: the lines "ab" and "c"
// make 4.
int TextArea::length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::InsertString(std::string_view text) {
  std::u32string in = decodeInput(text);
  if (char_limit_ > 0) {
    // A limit of 10 with 8 in use leaves room for 2, so the rest of a longer insertion is cut off.
    // The max covers text that is already over the limit. Breaks count as characters here.
    const int room = std::max(char_limit_ - length(), 0);
    if (static_cast<int>(in.size()) > room) in.resize(static_cast<size_t>(room));
  }
  if (max_lines_ > 0) {
    // Text from the first line break beyond the line limit on is dropped.
    int breaks = std::max(max_lines_ - static_cast<int>(lines_.size()), 0);
    for (size_t i = 0; i < in.size(); ++i) {
      // The post-decrement lets the permitted breaks through and stops at the next one. With a
      // limit of 3 and 2 lines present, breaks is 1, so "a\nb\nc" is cut to "a\nb".
      if (in[i] == U'\n' && breaks-- == 0) {
        in.resize(i);
        break;
      }
    }
  }
  if (in.empty()) return;
  std::u32string& line = lines_[static_cast<size_t>(row_)];
  // The text right of the caret is copied before the line is cut, then put back after the inserted
  // text.
  const std::u32string tail = line.substr(static_cast<size_t>(col_));
  line.resize(static_cast<size_t>(col_));
  std::vector<std::u32string> added;
  size_t from = 0;
  // n breaks give n + 1 pieces, empty ones included, so inserting "\n" alone yields two empty
  // pieces and splits the line at the caret.
  for (;;) {
    const size_t nl = in.find(U'\n', from);
    added.push_back(in.substr(from, nl == std::u32string::npos ? nl : nl - from));
    if (nl == std::u32string::npos) break;
    from = nl + 1;
  }
  line += added.front();
  if (added.size() == 1) {
    col_ = static_cast<int>(line.size());
    line += tail;
  } else {
    // Inserting "X\nY" into "abcd" at column 2 leaves "abX" and "Ycd". Subtracting the tail's
    // length, 3 - 2, puts the caret at column 1, right after Y.
    added.back() += tail;
    col_ = static_cast<int>(added.back().size() - tail.size());
    // The insertion may reallocate lines_, which invalidates the reference `line`; it must not be
    // used after this.
    lines_.insert(lines_.begin() + row_ + 1, added.begin() + 1, added.end());
    row_ += static_cast<int>(added.size()) - 1;
  }
  changed();
  clampScroll();
}

// The row is clamped first because the column's upper bound is the length of the row's line. A
// column equal to that length is valid and means the line's end.
void TextArea::SetCaret(int line, int column) {
  row_ = std::clamp(line, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(column, 0, static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
  // A negative goal means none is remembered, so the next vertical move measures the caret's own
  // display column.
  goal_x_ = -1;
  clampScroll();
}

void TextArea::MoveToBeginning() { SetCaret(0, 0); }

void TextArea::CursorDown(int rows) {
  if (rows <= 0) return;
  // Every step keeps the same display column and lands on a cell of the target row, so one move
  // of `rows` rows ends where `rows` single steps end.
  moveVertical(rows);
  // moveVertical leaves scrolling to its callers.
  clampScroll();
}

// ---- Size and prompt ---------------------------------------------------------------------------

void TextArea::SetWidth(int w) {
  w = std::max(w, 1);
  // Wrapping depends on the width but the text does not, so the cached value stays valid.
  if (w != width_) layout_valid_ = false;
  width_ = w;
  clampScroll();
}

// The cap is applied before the minimum of one row. With dynamic height on, the clampScroll call
// replaces this height with one derived from the text.
void TextArea::SetHeight(int h) {
  if (max_height_ > 0) h = std::min(h, max_height_);
  height_ = std::max(h, 1);
  clampScroll();
}

// Zero or less removes the cap. Lowering the cap shrinks the area at once; raising it does not
// enlarge a fixed height.
void TextArea::SetMaxHeight(int h) {
  max_height_ = std::max(h, 0);
  if (max_height_ > 0 && height_ > max_height_) SetHeight(max_height_);
  clampScroll();
}

// Switching this off keeps the last computed height until SetHeight is called.
void TextArea::SetDynamicHeight(bool on) {
  dynamic_height_ = on;
  clampScroll();
}

// The prompt is drawn beside the text, so its width is not taken out of width_. View calls fn with
// the visual row's index in the whole text and the focus state.
void TextArea::SetPrompt(int prompt_width, std::function<std::string(int, bool)> fn) {
  prompt_width_ = std::max(prompt_width, 0);
  prompt_ = std::move(fn);
}

// ---- Layout ------------------------------------------------------------------------------------

void TextArea::changed() {
  // Has to accompany each edit of lines_, before the layout or the value is next read. The old
  // layout and its source text are kept, since layout() compares against them to reuse rows.
  layout_valid_ = false;
  value_valid_ = false;
}

// Rebuilds lazily from a const method. The returned reference is to the cache itself, so rows
// taken from it should not be held across an edit or a width change.
const std::vector<std::vector<WrapRow>>& TextArea::layout() const {
  if (layout_valid_) return layout_;
  // A key changes one line: the rows of the others are kept (a line at the same index with the
  // same text at the same width wraps the same).
  const bool same_width = laid_out_width_ == width_;
  std::vector<std::vector<WrapRow>> rows(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Comparison is by index: typing in the second of five lines rewraps that one, while splitting
    // it shifts the lines below, which are then wrapped again. Moving the old rows out is fine
    // because layout_ is replaced right after the loop.
    if (same_width && i < laid_out_.size() && laid_out_[i] == lines_[i]) {
      rows[i] = std::move(layout_[i]);
    } else {
      rows[i] = SoftWrapLine(lines_[i], width_);
    }
  }
  layout_ = std::move(rows);
  laid_out_ = lines_;
  laid_out_width_ = width_;
  layout_valid_ = true;
  return layout_;
}

int TextArea::VisualRowCount() const {
  int n = 0;
  for (const auto& rows : layout()) n += static_cast<int>(rows.size());
  return n;
}

// Adds the rows of the lines above to the caret's row in its own line: with lines of 2, 1 and 3
// rows, a caret in the second row of the third line is at visual row 3 + 1 = 4.
int TextArea::CaretVisualRow() const {
  const auto& all = layout();
  int v = 0;
  for (int i = 0; i < row_; ++i) v += static_cast<int>(all[static_cast<size_t>(i)].size());
  return v + static_cast<int>(rowOfColumn(all[static_cast<size_t>(row_)], col_));
}

// Brings the height and scroll offset back in line after a change of text, caret or size. The
// dynamic height comes first, because the scroll limits depend on it.
void TextArea::clampScroll() {
  if (dynamic_height_) {
    const int rows = std::max(VisualRowCount(), 1);
    height_ = max_height_ > 0 ? std::min(rows, max_height_) : rows;
  }
  const int v = CaretVisualRow();
  if (v < scroll_) scroll_ = v;
  // Scrolls just far enough to make the caret's row the last shown: caret row 7 with height 5
  // gives 3, showing rows 3 to 7.
  if (v >= scroll_ + height_) scroll_ = v - height_ + 1;
  // Stops the window from running past the text after a deletion: with 6 rows left and height 5,
  // an offset of 3 falls back to 1.
  scroll_ = std::clamp(scroll_, 0, std::max(VisualRowCount() - height_, 0));
}

// ---- Editing -----------------------------------------------------------------------------------

void TextArea::moveVertical(int delta) {
  const auto& all = layout();
  const auto& caret_rows = all[static_cast<size_t>(row_)];
  // A remembered goal wins over the caret's real column. Moving from column 10 over a row 3 cells
  // wide puts the caret at that row's end, yet the next move aims at 10 again.
  const int x = goal_x_ >= 0 ? goal_x_ : rowCaretX(caret_rows[rowOfColumn(caret_rows, col_)], col_);
  // Moves beyond the text stop at the first or last visual row, so a page move near an edge goes
  // as far as it can.
  const int target = std::clamp(CaretVisualRow() + delta, 0, VisualRowCount() - 1);
  int v = 0;
  for (size_t line = 0; line < all.size(); ++line) {
    const int n = static_cast<int>(all[line].size());
    // v is the first visual row of this line, so target - v is the row within it.
    if (target < v + n) {
      row_ = static_cast<int>(line);
      col_ = columnAtX(all[line][static_cast<size_t>(target - v)], x);
      break;
    }
    v += n;
  }
  goal_x_ = x;
}

// word_start receives the column where the word passed over begins, or -1 when moving backward or
// when just white space is left ahead; in that last case the caret still ends at the end of the
// text.
void TextArea::moveWord(bool forward, int* word_start) {
  if (word_start != nullptr) *word_start = -1;
  if (forward) {
    // Past the white space (line ends included), then past the word.
    for (;;) {
      // Fetched again on each pass, since row_ may have moved to the next line.
      const auto& line = lines_[static_cast<size_t>(row_)];
      if (col_ < static_cast<int>(line.size())) {
        if (!isSpace(line[static_cast<size_t>(col_)])) break;
        ++col_;
      } else if (row_ + 1 < static_cast<int>(lines_.size())) {
        ++row_;
        col_ = 0;
      } else {
        return;
      }
    }
    const auto& line = lines_[static_cast<size_t>(row_)];
    // In "ab  cd" with the caret at 2, the white space loop stops at 4, which is reported, and the
    // word loop stops at 6. A caret already inside a word reports its own column.
    if (word_start != nullptr) *word_start = col_;
    while (col_ < static_cast<int>(line.size()) && !isSpace(line[static_cast<size_t>(col_)])) {
      ++col_;
    }
    return;
  }
  // The mirror image: looks at the character left of the caret and goes on from the end of the
  // previous line when a line's start is reached.
  for (;;) {
    const auto& line = lines_[static_cast<size_t>(row_)];
    if (col_ > 0) {
      if (!isSpace(line[static_cast<size_t>(col_ - 1)])) break;
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    } else {
      return;
    }
  }
  const auto& line = lines_[static_cast<size_t>(row_)];
  while (col_ > 0 && !isSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
}

// Removes one code point, or joins two lines at a line's edge; at the very start or end of the
// text nothing is removed. The caller resets the goal column and scrolls.
void TextArea::deleteChar(bool forward) {
  changed();
  auto& line = lines_[static_cast<size_t>(row_)];
  if (forward) {
    if (col_ < static_cast<int>(line.size())) {
      line.erase(static_cast<size_t>(col_), 1);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      line += lines_[static_cast<size_t>(row_ + 1)];
      lines_.erase(lines_.begin() + row_ + 1);
    }
  } else if (col_ > 0) {
    line.erase(static_cast<size_t>(--col_), 1);
  } else if (row_ > 0) {
    auto& prev = lines_[static_cast<size_t>(row_ - 1)];
    // The caret goes to the joint, so the length is read before the append: "ab" and "cd" become
    // "abcd" with the caret at column 2. The line is erased after its text has been copied.
    col_ = static_cast<int>(prev.size());
    prev += line;
    lines_.erase(lines_.begin() + row_);
    --row_;
  }
}

void TextArea::deleteWord(bool forward) {
  const int len = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  // At a line's edge the word deletion joins the lines, as a character deletion does.
  if ((forward && col_ == len) || (!forward && col_ == 0)) return deleteChar(forward);
  changed();
  auto& line = lines_[static_cast<size_t>(row_)];
  int j = col_;
  if (forward) {
    while (j < len && isSpace(line[static_cast<size_t>(j)])) ++j;
    while (j < len && !isSpace(line[static_cast<size_t>(j)])) ++j;
    // White space next to the caret goes together with the word: "ab  cd ef" with the caret at 2
    // gives j = 6 and leaves "ab ef".
    line.erase(static_cast<size_t>(col_), static_cast<size_t>(j - col_));
  } else {
    while (j > 0 && isSpace(line[static_cast<size_t>(j - 1)])) --j;
    while (j > 0 && !isSpace(line[static_cast<size_t>(j - 1)])) --j;
    // In "ab cd " with the caret at 6, the space and then "cd" are passed, j is 3, and "ab "
    // remains with the caret at its end.
    line.erase(static_cast<size_t>(j), static_cast<size_t>(col_ - j));
    col_ = j;
  }
}

// mode 0: capitalise, 1: lower case, 2: upper case the word after the caret.
void TextArea::caseWord(int mode) {
  int start = -1;
  // Finds the word and leaves the caret after it, so repeating the key works through successive
  // words. From inside a word just the rest changes: capitalising "hello" at column 2 gives
  // "heLlo".
  moveWord(true, &start);
  if (start < 0) return;
  auto& line = lines_[static_cast<size_t>(row_)];
  for (int i = start; i < col_; ++i) {
    auto& c = line[static_cast<size_t>(i)];
    const auto u = static_cast<UChar32>(c);
    const bool upper = mode == 2 || (mode == 0 && i == start);
    // These ICU functions map one code point to one code point, so the line keeps its length and
    // col_ stays valid.
    c = static_cast<char32_t>(upper ? u_toupper(u) : u_tolower(u));
  }
  changed();
}

void TextArea::transpose() {
  auto& line = lines_[static_cast<size_t>(row_)];
  if (line.size() < 2 || col_ == 0) return;
  // At the line's end the last two characters are swapped: "abc" with the caret at 3 becomes
  // "acb", caret again at 3. Elsewhere the characters on both sides of the caret are swapped: at 1
  // it becomes "bac", caret at 2.
  if (col_ == static_cast<int>(line.size())) --col_;
  std::swap(line[static_cast<size_t>(col_ - 1)], line[static_cast<size_t>(col_)]);
  col_ = std::min(col_ + 1, static_cast<int>(line.size()));
  changed();
}

// Classifies the key without acting on it, so the answer is the same whether or not there is
// anything to delete.
bool TextArea::IsDeletionKey(const KeyMsg& key) const {
  const auto found = keyMap().find(key.key);
  if (found == keyMap().end()) return false;
  switch (found->second) {
    case Action::kDeleteAfterCaret:
    case Action::kDeleteBeforeCaret:
    case Action::kDeleteCharBackward:
    case Action::kDeleteCharForward:
    case Action::kDeleteWordBackward:
    case Action::kDeleteWordForward:
      return true;
    default:
      return false;
  }
}

// Bound keys are excluded even when they carry text, so alt+c changes case instead of typing.
// Update relies on this to choose between insertion and handleKey.
bool TextArea::TypesText(const KeyMsg& key) const {
  // A chord with Ctrl is never text.
  return !key.text.empty() && !key.key.starts_with("ctrl+") && !IsInsertNewlineKey(key) &&
         !keyMap().contains(key.key);
}

// Returns whether the key is bound, not whether anything changed: left at the very start still
// returns true.
bool TextArea::handleKey(const KeyMsg& key) {
  const auto found = keyMap().find(key.key);
  if (found == keyMap().end()) return false;
  const int last = static_cast<int>(lines_.size()) - 1;
  const int len = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  switch (found->second) {
    case Action::kCharForward:
      if (col_ < len) {
        ++col_;
      } else if (row_ < last) {
        ++row_;
        col_ = 0;
      }
      break;
    case Action::kCharBackward:
      if (col_ > 0) {
        --col_;
      } else if (row_ > 0) {
        --row_;
        col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
      }
      break;
    case Action::kWordForward:
      moveWord(true);
      break;
    case Action::kWordBackward:
      moveWord(false);
      break;
    case Action::kLineNext:
      moveVertical(1);
      // The vertical moves return here, past the goal reset at the end, so that a run of them
      // keeps its display column.
      return true;
    case Action::kLinePrevious:
      moveVertical(-1);
      return true;
    case Action::kPageDown:
      // A page is the current height in visual rows, not in logical lines.
      moveVertical(height_);
      return true;
    case Action::kPageUp:
      moveVertical(-height_);
      return true;
    case Action::kDeleteWordBackward:
      deleteWord(false);
      break;
    case Action::kDeleteWordForward:
      deleteWord(true);
      break;
    case Action::kDeleteAfterCaret:
      // At the line's end this removes nothing; unlike the character and word deletions it does
      // not join the next line.
      lines_[static_cast<size_t>(row_)].resize(static_cast<size_t>(col_));
      changed();
      break;
    case Action::kDeleteBeforeCaret:
      lines_[static_cast<size_t>(row_)].erase(0, static_cast<size_t>(col_));
      col_ = 0;
      changed();
      break;
    case Action::kDeleteCharBackward:
      deleteChar(false);
      break;
    case Action::kDeleteCharForward:
      deleteChar(true);
      break;
    case Action::kLineStart:
      col_ = 0;
      break;
    case Action::kLineEnd:
      col_ = len;
      break;
    case Action::kPaste:
      // The clipboard source may be unset or yield nothing, and then the key has no effect. Its
      // text passes the same filtering and limits as typed text.
      if (clipboard_) {
        if (auto text = clipboard_()) InsertString(*text);
      }
      break;
    case Action::kInputBegin:
      row_ = col_ = 0;
      break;
    case Action::kInputEnd:
      row_ = last;
      col_ = static_cast<int>(lines_.back().size());
      break;
    case Action::kCapitalizeWord:
      caseWord(0);
      break;
    case Action::kLowercaseWord:
      caseWord(1);
      break;
    case Action::kUppercaseWord:
      caseWord(2);
      break;
    case Action::kTranspose:
      transpose();
      break;
  }
  // Any other bound key ends a run of vertical moves, even if the caret stayed where it was.
  goal_x_ = -1;
  return true;
}

Cmd TextArea::Update(const Msg& msg) {
  // Without focus, pastes are ignored as well as keys.
  if (!focused_) return Cmd();
  if (const auto* paste = std::any_cast<PasteMsg>(&msg)) {
    InsertString(paste->text);
    goal_x_ = -1;
  } else if (const auto* key = std::any_cast<KeyMsg>(&msg)) {
    // Tested before handleKey, so a newline key inserts a break whatever else it might be bound
    // to.
    if (IsInsertNewlineKey(*key)) {
      InsertString("\n");
      goal_x_ = -1;
    } else if (TypesText(*key)) {
      InsertString(key->text);
      goal_x_ = -1;
    } else if (!handleKey(*key)) {
      return Cmd();
    }
  } else {
    return Cmd();
  }
  // One place for scrolling after a handled message, since handleKey's moves and deletions do not
  // do it themselves.
  clampScroll();
  return Cmd();
}

// ---- View --------------------------------------------------------------------------------------

std::string TextArea::View() const {
  const auto& all = layout();
  const std::string prefix = text_style_.Prefix();
  std::string out;
  // v counts visual rows of the whole text, shown the rows written so far; they differ by scroll_
  // once the view is scrolled.
  int v = 0;
  int shown = 0;
  auto emit = [&](int row_index, const std::string& text, const std::string& style) {
    if (shown > 0) out += '\n';
    if (prompt_) out += PadRight(prompt_(row_index, focused_), prompt_width_);
    std::string body = PadRight(text, width_);
    // The padding is inside the styled part, so a background covers the full text width; the
    // prompt stays outside it.
    if (!style.empty()) body = style + body + "\x1b[0m";
    out += body;
    ++shown;
  };
  // The placeholder takes the first row while the text is empty; a lone line break makes two lines
  // and hides it.
  if (!placeholder_.empty() && lines_.size() == 1 && lines_[0].empty()) {
    Style faint = text_style_;
    faint.faint = true;
    if (height_ > 0) emit(v++, Truncate(placeholder_, width_), faint.Prefix());
  } else {
    for (const auto& rows : all) {
      for (const auto& row : rows) {
        // With scroll_ 3 and height_ 5, rows 3 to 7 are written. Earlier rows are still counted so
        // that the prompt gets the right index.
        if (v >= scroll_ && shown < height_) emit(v, rowText(row), prefix);
        ++v;
      }
      // Ends the walk once the window is full; if the text runs out first, the loop below fills up
      // with blank rows.
      if (shown >= height_) break;
    }
  }
  while (shown < height_) emit(v++, "", prefix);
  return out;
}

std::optional<Cursor> TextArea::CaretPosition() const {
  if (!focused_) return std::nullopt;
  const auto& rows = layout()[static_cast<size_t>(row_)];
  const int v = CaretVisualRow();
  // The scroll offset can leave the caret outside the window, and then there is no position to
  // report.
  if (v < scroll_ || v >= scroll_ + height_) return std::nullopt;
  const int x = rowCaretX(rows[rowOfColumn(rows, col_)], col_);
  // Relative to the area's top left corner, prompt included: prompt width 2, caret column 5,
  // visual row 4 and scroll 3 give 7 and 1.
  return Cursor{prompt_width_ + x, v - scroll_};
}

}  // namespace kestovan::tui
