// The raw-terminal selection menus. A menu draws its frame below the cursor and, after each key,
// moves up over the lines it drew last and draws again, so the output above it stays. A frame
// holds only the window of rows (height minus the fixed lines), so a key costs the same for ten
// rows as for ten thousand. Output processing is off in raw mode: the bytes written are exactly
// the frame's, bare line feeds included.
#include "cli/select.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "cli/console.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/style.h"
#include "tui/terminal.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kLineStart = "\r\x1b[K";
constexpr size_t kKeyBytes = 8;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string fillCount(std::string_view format, size_t n) {
  return control::fillCatalogueText(format, {std::to_string(n)});
}

// The rows' names and descriptions lower-cased once, so that a search key only compares.
struct loweredRows {
  explicit loweredRows(const std::vector<menuItem>& items) {
    names.reserve(items.size());
    descs.reserve(items.size());
    for (const auto& item : items) {
      names.push_back(base::ToLowerUnicode(item.name));
      descs.push_back(base::ToLowerUnicode(item.desc));
    }
  }
  // The positions of the rows whose name or description contains the query, in order.
  std::vector<size_t> Filter(std::string_view query) const {
    std::vector<size_t> out;
    out.reserve(names.size());
    const std::string q = base::ToLowerUnicode(query);
    for (size_t i = 0; i < names.size(); ++i) {
      if (q.empty() || contains(names[i], q) || contains(descs[i], q)) out.push_back(i);
    }
    return out;
  }
  std::vector<std::string> names, descs;
};

enum class menuKind { kOne, kMany };

// The state of one menu call.
class menuRun {
 public:
  menuRun(menuKind kind, const menuTerminal& term, std::string_view title,
          const std::vector<menuItem>& items)
      : kind_(kind),
        term_(term),
        title_(title),
        items_(items),
        texts_(i18n::Current()),
        color_(colorEnabled()),
        selected_(kind == menuKind::kMany ? items.size() : 0, false) {
    resetFilter();
  }

  // The positions chosen (one for selectOne), or the error that ended the menu.
  base::Result<std::vector<size_t>> Run() {
    if (base::Error err = draw()) return base::Fail(err);
    for (;;) {
      base::Result<std::string> key = term_.readKey();
      if (!key) return base::Fail(key.error());
      // No bytes and no error: the input has ended and no key can come any more.
      if (key->empty()) return finish(base::Fail(errSelectionCancelled()));
      std::optional<base::Result<std::vector<size_t>>> done =
          searching_ ? searchKey(*key) : listKey(*key);
      if (done) return finish(std::move(*done));
    }
  }

 private:
  using outcome = std::optional<base::Result<std::vector<size_t>>>;

  static bool isArrow(std::string_view key, char final) {
    return key.size() >= 3 && key[0] == 27 && key[1] == '[' && key[2] == final;
  }

  outcome listKey(std::string_view key) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (c == 3 || c == 'q') return base::Fail(errSelectionCancelled());
    if (c == '\n' || c == '\r') return confirm();
    if (c == ' ') {
      if (kind_ == menuKind::kOne) return std::nullopt;
      toggle();
      return redraw();
    }
    if (c == '/') {
      searching_ = true;
      query_.clear();
      return redraw();
    }
    if (isArrow(key, 'A') || c == 'k') {
      if (cursor_ > 0) --cursor_;
      return redraw();
    }
    if (isArrow(key, 'B') || c == 'j') {
      if (cursor_ + 1 < index_map_.size()) ++cursor_;
      return redraw();
    }
    return std::nullopt;
  }

  outcome searchKey(std::string_view key) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (c == 3) return base::Fail(errSelectionCancelled());
    if (c == 8 || c == 127) {
      if (query_.empty()) return std::nullopt;
      query_.pop_back();  // only printable ASCII is ever typed in
      refilter();
      return redraw();
    }
    if (c == '\n' || c == '\r') return confirm();
    if (c == 27) {
      // Esc, or the first byte of any escape sequence (an arrow key too).
      searching_ = false;
      query_.clear();
      resetFilter();
      return redraw();
    }
    if (c == ' ' && kind_ == menuKind::kMany) {
      toggle();
      return redraw();
    }
    if (c >= 32 && c <= 126) {
      query_ += static_cast<char>(c);
      refilter();
      return redraw();
    }
    return std::nullopt;
  }

  outcome confirm() {
    if (kind_ == menuKind::kOne) {
      if (index_map_.empty()) return std::nullopt;
      return std::vector<size_t>{index_map_[cursor_]};
    }
    std::vector<size_t> chosen;
    for (size_t i = 0; i < selected_.size(); ++i) {
      if (selected_[i]) chosen.push_back(i);
    }
    if (chosen.empty()) return std::nullopt;
    return chosen;
  }

  void toggle() {
    if (index_map_.empty()) return;
    const size_t i = index_map_[cursor_];
    selected_[i] = !selected_[i];
  }

  outcome redraw() {
    if (base::Error err = draw()) return base::Fail(err);
    return std::nullopt;
  }

  // Ends the menu below its last frame.
  base::Result<std::vector<size_t>> finish(base::Result<std::vector<size_t>> result) {
    if (base::Error err = term_.write("\r\n")) return base::Fail(err);
    return result;
  }

  void resetFilter() {
    index_map_.resize(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) index_map_[i] = i;
    cursor_ = 0;
    offset_ = 0;
  }

  void refilter() {
    if (!lowered_) lowered_.emplace(items_);
    index_map_ = lowered_->Filter(query_);
    cursor_ = 0;
    offset_ = 0;
  }

  base::Error draw() {
    frame_.clear();
    if (lines_drawn_ > 0) frame_ += fmt::format("\x1b[{}A", lines_drawn_);

    const std::string_view hint = searching_                ? texts_->SelectSearchHint
                                  : kind_ == menuKind::kOne ? texts_->SelectOneHint
                                                            : texts_->SelectManyHint;
    std::string header = accent("▌");
    header += ' ';
    appendStyled(header, "\x1b[1m", title_);  // bold
    header += "  ";
    header += dim(hint);
    frame_ += kLineStart;
    frame_ += tui::Truncate(header, lineColumns());
    frame_ += "\r\n\r\n";
    if (searching_) renderSearchBar(frame_, query_);

    // After a frame the cursor rests on the line below it, so a frame may take one line less
    // than the screen: a frame as tall as the screen would scroll its header away on every key.
    const size_t fixed = searching_ ? 5 : 4;
    const size_t height = static_cast<size_t>(std::max(term_.height, 1));
    const size_t window = height > fixed + 1 ? height - fixed - 1 : 1;
    const size_t count = index_map_.size();
    const size_t shown_rows = std::min(window, count);

    if (cursor_ < offset_) offset_ = cursor_;
    if (cursor_ >= offset_ + shown_rows) offset_ = cursor_ + 1 - std::min(shown_rows, cursor_ + 1);
    if (count == 0) offset_ = 0;

    frame_ += kLineStart;
    if (count > 0 && offset_ > 0) {
      frame_ += dim(fillCount(texts_->SelectMoreAboveFmt, offset_));
      frame_ += '\n';
    } else {
      frame_ += "\r\n";
    }

    const size_t end = std::min(offset_ + shown_rows, count);
    for (size_t row = offset_; row < end; ++row) {
      frame_ += kLineStart;
      appendRow(row);
      frame_ += "\r\n";
    }
    for (size_t n = end - offset_; n < shown_rows; ++n) {
      frame_ += kLineStart;
      frame_ += "\r\n";
    }

    frame_ += kLineStart;
    if (end < count) {
      frame_ += dim(fillCount(texts_->SelectMoreBelowFmt, count - end));
      frame_ += '\n';
    } else {
      frame_ += "\r\n";
    }
    frame_ += "\x1b[J";
    lines_drawn_ = fixed + shown_rows;
    return term_.write(frame_);
  }

  // The columns a frame line may take: one less than the window, so that a line as wide as the
  // window does not leave the cursor in the pending-wrap state on terminals that wrap early.
  int lineColumns() const { return std::max(term_.width - 1, 1); }

  // One row, cut to the line's columns by display width: each row must take exactly one screen
  // line, or the redraw (which moves up one line per row) would creep down the screen.
  void appendRow(size_t row) {
    const menuItem& item = items_[index_map_[row]];
    const int name_width = kind_ == menuKind::kOne ? 10 : 14;
    const int columns = lineColumns();
    std::string head;
    head += row == cursor_ ? " ❯ " : "   ";
    if (kind_ == menuKind::kMany) {
      head += selected_[index_map_[row]] ? "[x]" : "[ ]";
      head += ' ';
    }
    // Rows often come from outside (a service's model ids, session titles): shown on one line
    // with control characters made visible, so no row moves the cursor or breaks the frame.
    head += tui::PadRight(sanitizeOutsideLine(item.name), name_width);
    head += ' ';
    head = tui::Truncate(head, columns);
    std::string desc = sanitizeOutsideLine(item.desc);
    if (row == cursor_) desc += ' ';
    desc = tui::Truncate(desc, std::max(columns - tui::Width(head), 0));
    if (row != cursor_) {
      frame_ += head;
      frame_ += dim(desc);
      return;
    }
    appendStyled(frame_, "\x1b[7m", head + desc);  // reverse video
  }

  // The text wrapped in the style and a reset when the terminal has colour.
  void appendStyled(std::string& out, std::string_view sgr, std::string_view text) const {
    if (color_) out += sgr;
    out += text;
    if (color_) out += "\x1b[0m";
  }

  const menuKind kind_;
  const menuTerminal& term_;
  const std::string_view title_;
  const std::vector<menuItem>& items_;
  const std::shared_ptr<const i18n::Messages> texts_;
  const bool color_;

  bool searching_ = false;
  std::string query_;
  std::optional<loweredRows> lowered_;  // made at the first search key
  std::vector<size_t> index_map_;       // filtered row -> position in items_
  size_t cursor_ = 0;
  size_t offset_ = 0;
  size_t lines_drawn_ = 0;
  std::vector<bool> selected_;
  std::string frame_;  // kept across frames so a redraw reuses its storage
};

// The menu on a terminal: raw mode on in_fd for the whole call (put back once, on every way
// out), keys read from in_fd, frames written to out_fd.
base::Result<std::vector<size_t>> runOnTerminal(menuKind kind, int in_fd, int out_fd,
                                                std::string_view title,
                                                const std::vector<menuItem>& items) {
  auto raw = TerminalModeGuard::Apply(in_fd, [](termios& t) { ::cfmakeraw(&t); });
  if (!raw) return base::Fail(base::Errorf("menu: {}", raw.error()));
  menuTerminal term;
  term.height = termHeight(in_fd);
  term.width = termWidth(in_fd);
  term.readKey = [in_fd]() -> base::Result<std::string> {
    char buf[kKeyBytes];
    for (;;) {
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      if (errno != EINTR) return base::Fail(base::ErrnoError("menu: read input"));
    }
  };
  term.write = [out_fd](std::string_view bytes) { return tui::WriteAll(out_fd, bytes); };
  auto result = menuRun(kind, term, title, items).Run();
  if (base::Error err = raw->Restore(); err && result) return base::Fail(err);
  return result;
}

size_t first(const std::vector<size_t>& positions) { return positions.front(); }

}  // namespace

const base::Error& errSelectionCancelled() {
  static const base::Error err = base::NewError("selection cancelled");
  return err;
}

std::vector<size_t> filterIndices(const std::vector<menuItem>& items, std::string_view query) {
  if (query.empty()) {
    std::vector<size_t> all(items.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  return loweredRows(items).Filter(query);
}

std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<menuItem> out;
  for (size_t i : filterIndices(items, query)) out.push_back(items[i]);
  return out;
}

void renderSearchBar(std::string& out, std::string_view query) {
  out += kLineStart;
  out += accent("🔍");
  out += ' ';
  out += query;
  out += "_\n";
}

int termHeight(int fd) { return tui::QueryTermSize(fd).height; }

int termWidth(int fd) { return tui::QueryTermSize(fd).width; }

base::Result<size_t> runSelectOne(const menuTerminal& term, std::string_view title,
                                  const std::vector<menuItem>& items) {
  return menuRun(menuKind::kOne, term, title, items).Run().map(first);
}

base::Result<std::vector<size_t>> runSelectMany(const menuTerminal& term, std::string_view title,
                                                const std::vector<menuItem>& items) {
  return menuRun(menuKind::kMany, term, title, items).Run();
}

base::Result<size_t> selectOneOn(int in_fd, int out_fd, std::string_view title,
                                 const std::vector<menuItem>& items) {
  return runOnTerminal(menuKind::kOne, in_fd, out_fd, title, items).map(first);
}

base::Result<std::vector<size_t>> selectManyOn(int in_fd, int out_fd, std::string_view title,
                                               const std::vector<menuItem>& items) {
  return runOnTerminal(menuKind::kMany, in_fd, out_fd, title, items);
}

// The frames go to descriptor 1 directly; what the stream still buffers must come first.
base::Result<size_t> selectOne(std::string_view title, const std::vector<menuItem>& items) {
  std::cout.flush();
  return selectOneOn(STDIN_FILENO, STDOUT_FILENO, title, items);
}

base::Result<std::vector<size_t>> selectMany(std::string_view title,
                                             const std::vector<menuItem>& items) {
  std::cout.flush();
  return selectManyOn(STDIN_FILENO, STDOUT_FILENO, title, items);
}

}  // namespace kestovan::cli
