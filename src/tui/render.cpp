// The renderer (see render.h).
#include "tui/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace kestovan::tui {

namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kEraseScreen = "\x1b[H\x1b[2J";

void appendMouse(std::string& out, MouseMode m) {
  out += m == MouseMode::kCellMotion ? "\x1b[?1002h\x1b[?1006h" : "\x1b[?1002l\x1b[?1006l";
}

void appendPaste(std::string& out, bool on) { out += on ? "\x1b[?2004h" : "\x1b[?2004l"; }

// The colour as OSC 12 takes it: only "#rrggbb" is sent, so no other bytes reach the sequence.
bool isHexColor(std::string_view hex) {
  return hex.size() == 7 && hex[0] == '#' && std::all_of(hex.begin() + 1, hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The bytes that take the caret from `from` to `to`; with force (the terminal may have been
// changed by others) every part of `to` that is not the terminal's own is sent again. Shapes use
// DECSCUSR's blinking forms: the steady ones would stop the blinking most terminals have by
// default, and the terminal's current blinking cannot be read without a query and its reply.
void appendCursorStyle(std::string& out, const CursorStyle& from, const CursorStyle& to,
                       bool force) {
  if (to.shape != from.shape || (force && to.shape != CursorShape::kDefault)) {
    // Indexed by CursorShape: the terminal's own, block, underline, bar.
    constexpr std::string_view kShapes[] = {"\x1b[0 q", "\x1b[1 q", "\x1b[3 q", "\x1b[5 q"};
    static_assert(static_cast<size_t>(CursorShape::kBar) + 1 == std::size(kShapes));
    out += kShapes[static_cast<size_t>(to.shape)];
  }
  if (to.color != from.color || (force && !to.color.hex.empty())) {
    if (to.color.hex.empty()) {
      out += "\x1b]112\x07";
    } else {
      out += "\x1b]12;";
      out += to.color.hex;
      out += '\x07';
    }
  }
}

void cup(std::string& out, int row, int col) {
  if (row == 0 && col == 0) {
    out += "\x1b[H";
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row + 1, col + 1);
  }
}

// The line written at column 0, the rest of the row erased unless the line fills it (an erase
// in the pending-wrap state of a full row would take its last character). cells: the line's width.
void writeLine(std::string& out, std::string_view line, int cells, int width, bool erase) {
  out += line;
  if (erase && cells < width) out += kEraseLine;
}

}  // namespace

void Renderer::Resize(TermSize size) {
  size_ = size;
  full_ = true;
}

void Renderer::Print(std::string_view text) {
  for (auto& l : SplitLines(text)) prints_.push_back(std::move(l));
}

void Renderer::resetInline() {
  cur_row_ = 0;
  rows_used_ = 1;
  lines_.clear();
  given_.clear();
  full_ = true;
}

void Renderer::moveTo(std::string& out, int row) {
  if (row < cur_row_) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}A", cur_row_ - row);
    cur_row_ = row;
  }
  int down = std::max(0, std::min(row, rows_used_ - 1) - cur_row_);
  if (down > 0) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}B", down);
    cur_row_ += down;
  }
  while (cur_row_ < row) {  // rows that do not exist yet: a line feed scrolls when at the bottom
    out += "\r\n";
    ++cur_row_;
  }
  rows_used_ = std::max(rows_used_, cur_row_ + 1);
  out += '\r';
}

void Renderer::printInline(std::string& out) {
  if (prints_.empty()) return;
  if (started_) {
    moveTo(out, 0);
    out += kEraseBelow;
  } else {
    out += '\r';
  }
  for (const auto& l : prints_) {
    out += l;
    out += "\r\n";
  }
  prints_.clear();
  resetInline();
  started_ = false;  // the frame starts afresh at the cursor, under the printed lines
}

std::string Renderer::Render(const Frame& f) {
  std::string out;
  if (clear_) {
    out += kEraseScreen;
    clear_ = false;
    full_ = true;
    if (!alt_) {
      // The cursor is home: the frame's top is the screen's top, and every row exists.
      cur_row_ = 0;
      rows_used_ = std::max(1, size_.height);
      started_ = false;
    }
  }
  if (!alt_) printInline(out);
  const bool switching = !started_ || f.alt_screen != alt_;
  const bool reassert = reassert_;
  if (reassert_) {
    reassert_ = false;
    if (!switching && alt_) out += "\x1b[?1049h";
    appendMouse(out, f.mouse);
    appendPaste(out, f.bracketed_paste);
    mouse_ = f.mouse;
    paste_ = f.bracketed_paste;
  }
  if (switching) {
    if (f.alt_screen && !alt_) {
      if (started_) {  // leave no stale inline frame on the normal screen
        moveTo(out, 0);
        out += kEraseBelow;
      }
      out += "\x1b[?1049h";
      alt_ = true;
    } else if (!f.alt_screen && alt_) {
      out += "\x1b[?1049l";
      alt_ = false;
      started_ = false;
      resetInline();
      printInline(out);
    }
    full_ = true;
  }
  if (f.mouse != mouse_) {
    appendMouse(out, f.mouse);
    mouse_ = f.mouse;
  }
  if (f.bracketed_paste != paste_) {
    appendPaste(out, f.bracketed_paste);
    paste_ = f.bracketed_paste;
  }
  // On the screen the frame is drawn on, in case a terminal keeps the caret per screen.
  CursorStyle style{f.cursor_style.shape, {}};
  if (isHexColor(f.cursor_style.color.hex)) style.color.hex = f.cursor_style.color.hex;
  appendCursorStyle(out, style_, style, reassert);
  style_ = style;

  int width = std::max(1, size_.width);
  int height = std::max(1, size_.height);
  std::vector<std::string> lines = SplitLines(f.content);
  std::optional<Cursor> cursor = f.cursor;
  if (static_cast<int>(lines.size()) > height) {
    if (alt_) {
      lines.resize(static_cast<size_t>(height));
    } else {
      int drop = static_cast<int>(lines.size()) - height;
      lines.erase(lines.begin(), lines.begin() + drop);
      if (cursor) cursor->row -= drop;
    }
  }
  // Only the lines that changed are measured (and cut to the width): the others are drawn as
  // they were, and on a frame drawn whole the terminal's rows hold nothing to compare with.
  const int n = static_cast<int>(lines.size());
  std::vector<std::string> drawn(lines.size());
  std::vector<int> cells(lines.size(), -1);  // -1: an unchanged row, not written
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!full_ && i < given_.size() && lines[i] == given_[i]) {
      drawn[i] = lines_[i];
      continue;
    }
    const int w = Width(lines[i]);
    // A line never leaves an escape sequence open on the terminal (it would swallow the next row).
    drawn[i] = w > width ? Truncate(lines[i], width) : std::string(WithoutOpenEscape(lines[i]));
    cells[i] = w > width ? Width(drawn[i]) : w;
  }
  if (cursor && (cursor->row < 0 || cursor->row >= n)) cursor.reset();
  if (cursor) cursor->col = std::clamp(cursor->col, 0, width - 1);

  std::string body;
  if (alt_) {
    if (full_) {
      body += kEraseScreen;
      for (int i = 0; i < n; ++i) {
        if (drawn[i].empty()) continue;
        cup(body, i, 0);
        writeLine(body, drawn[i], cells[i], width, false);
      }
    } else {
      int old_n = static_cast<int>(lines_.size());
      for (int i = 0; i < std::max(n, old_n); ++i) {
        if (i < n && (cells[i] < 0 || (i < old_n && drawn[i] == lines_[i]))) continue;
        cup(body, i, 0);
        if (i < n) {
          writeLine(body, drawn[i], cells[i], width, true);
        } else {
          body += kEraseLine;
        }
      }
    }
  } else {
    if (full_) {
      if (started_) moveTo(body, 0);
      body += '\r';
      body += kEraseBelow;
      for (int i = 0; i < n; ++i) {
        if (drawn[i].empty()) continue;
        moveTo(body, i);
        writeLine(body, drawn[i], cells[i], width, false);
      }
    } else {
      int old_n = static_cast<int>(lines_.size());
      for (int i = 0; i < n; ++i) {
        if (cells[i] < 0 || (i < old_n && drawn[i] == lines_[i])) continue;
        moveTo(body, i);
        writeLine(body, drawn[i], cells[i], width, true);
      }
      if (n < old_n) {  // the rows the frame gave up
        moveTo(body, n);
        body += kEraseBelow;
      }
    }
  }
  out += body;
  full_ = false;
  started_ = true;
  lines_ = std::move(drawn);
  given_ = std::move(lines);

  if (out.empty() && cursor.has_value() == cursor_.has_value() &&
      (!cursor || (cursor->row == cursor_->row && cursor->col == cursor_->col))) {
    return {};  // nothing to draw
  }
  std::string frame;
  frame.reserve(out.size() + 48);
  frame += kSyncBegin;
  frame += kHideCursor;
  frame += out;
  if (cursor) {
    if (alt_) {
      cup(frame, cursor->row, cursor->col);
    } else {
      moveTo(frame, cursor->row);
      if (cursor->col > 0) fmt::format_to(std::back_inserter(frame), "\x1b[{}G", cursor->col + 1);
    }
    frame += kShowCursor;
  }
  frame += kSyncEnd;
  cursor_ = cursor;
  return frame;
}

std::string Renderer::Leave() {
  std::string out;
  if (alt_) {
    out += "\x1b[?1049l";
    alt_ = false;
    started_ = false;
    resetInline();
    printInline(out);
  } else if (started_) {
    moveTo(out, std::max(0, static_cast<int>(lines_.size()) - 1));
    out += "\r\n";
    started_ = false;
    printInline(out);
  } else {
    printInline(out);
  }
  if (mouse_ != MouseMode::kNone) appendMouse(out, MouseMode::kNone);
  if (paste_) appendPaste(out, false);
  appendCursorStyle(out, style_, CursorStyle{}, false);
  style_ = CursorStyle{};
  out += kShowCursor;
  mouse_ = MouseMode::kNone;
  paste_ = false;
  cursor_.reset();
  resetInline();
  return out;
}

}  // namespace kestovan::tui
