// Soft wrap of one logical line. The text area and every caller that maps screen cells to the
// text area's characters lay lines out with this one function, so they agree row for row.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "textutil/cellwidth.h"
#include "tui/widgets.h"

namespace kestovan::tui {

namespace {

// The display width of a growing string, kept without measuring it again after every append:
// appending can only change the string's last grapheme cluster, so the clusters before it are
// summed once and only the last one is measured again.
class WidthAccumulator {
 public:
  void Append(std::string_view text) {
    std::string s = std::move(last_);
    s += text;
    last_.clear();
    std::string_view prev;
    int prev_cells = 0;
    textutil::ForEachCluster(s, [&](std::string_view cluster, int cells) {
      done_ += prev_cells;
      prev = cluster;
      prev_cells = cells;
      return true;
    });
    last_ = std::string(prev);
    last_cells_ = prev_cells;
  }
  int Width() const { return done_ + last_cells_; }
  void Clear() { *this = WidthAccumulator(); }

 private:
  int done_ = 0;
  std::string last_;
  int last_cells_ = 0;
};

// Cells with their text and width.
struct Run {
  WrapRow cells;
  std::string text;
  WidthAccumulator width;

  void Add(const WrapCell& cell) {
    cells.push_back(cell);
    std::string utf8;
    base::AppendRune(utf8, cell.r);
    text += utf8;
    width.Append(utf8);
  }
  void AddAll(const Run& other) {
    for (const auto& c : other.cells) cells.push_back(c);
    text += other.text;
    width.Append(other.text);
  }
  bool Empty() const { return cells.empty(); }
  void Clear() {
    cells.clear();
    text.clear();
    width.Clear();
  }
};

// One code point is one cluster: measured as such, without a segmentation walk.
int runeWidth(char32_t r) {
  std::string utf8;
  base::AppendRune(utf8, r);
  return textutil::ClusterWidth(utf8);
}

}  // namespace

std::vector<WrapRow> SoftWrapLine(std::u32string_view line, int width) {
  if (width < 1) width = 1;
  std::vector<WrapRow> rows;
  Run cur, word, spaces;
  auto newRow = [&] {
    rows.push_back(std::move(cur.cells));
    cur.Clear();
  };
  // A piece of a long word goes to a row of its own.
  auto flushPiece = [&] {
    if (!cur.Empty()) newRow();
    cur.AddAll(word);
    word.Clear();
  };
  const int n = static_cast<int>(line.size());
  for (int i = 0; i < n; ++i) {
    const char32_t c = line[static_cast<size_t>(i)];
    int c_width = 0;
    if (base::IsUnicodeSpace(c)) {
      spaces.Add(WrapCell{U' ', i, i});  // white space is shown as one blank
    } else {
      // A wide character that would make the piece wider than the row starts the next piece.
      // Narrow text never gets here: its pieces are flushed when they fill the row.
      c_width = runeWidth(c);
      if (!word.Empty() && word.width.Width() + c_width > width) flushPiece();
      word.Add(WrapCell{c, i, i});
    }
    if (!spaces.Empty()) {
      const int pending = static_cast<int>(spaces.cells.size());
      if (cur.width.Width() + word.width.Width() + pending > width) newRow();
      cur.AddAll(word);
      cur.AddAll(spaces);
      word.Clear();
      spaces.Clear();
    } else if (!word.Empty() && word.width.Width() + c_width > width) {  // c: the word's last
      flushPiece();
    }
  }
  const int pending = static_cast<int>(spaces.cells.size());
  if (cur.width.Width() + word.width.Width() + pending >= width) newRow();
  cur.AddAll(word);
  cur.AddAll(spaces);
  cur.cells.push_back(WrapCell{U' ', -1, n});
  rows.push_back(std::move(cur.cells));
  return rows;
}

}  // namespace kestovan::tui
