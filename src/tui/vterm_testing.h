// Test helpers for terminal programs: a pseudo-terminal pair, an in-process terminal screen
// (libvterm, TermScreen) and a pump that feeds the pty's output into that screen on a thread of its
// own, answering the program's queries (DA, cursor reports) as a terminal would.
//
//   PtyScreen term(24, 80);
//   Program p(model, {.input_fd = term.SlaveFd(), .output_fd = term.SlaveFd()});
//   ... run p on a thread ...
//   ASSERT_TRUE(term.WaitFor([](const TermScreen& s) { return s.Row(0) == "hello"; }));
//   term.Type("q");
//
// Header-only; a test target links PkgConfig::VTERM.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kestovan::tui::termtest {

// A pseudo-terminal: the master side (the terminal's end) and the slave side (the program's),
// both O_CLOEXEC, the slave not made anyone's controlling terminal.
class PtyPair {
 public:
  PtyPair() = default;
  PtyPair(PtyPair&& o) noexcept
      : master_(std::exchange(o.master_, -1)), slave_(std::exchange(o.slave_, -1)) {}
  PtyPair& operator=(PtyPair&& o) noexcept {
    if (this != &o) {
      Close();
      master_ = std::exchange(o.master_, -1);
      slave_ = std::exchange(o.slave_, -1);
    }
    return *this;
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair() { Close(); }

  static base::Result<PtyPair> Open(int rows, int cols) {
    PtyPair p;
    p.master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master_ < 0) return tl::unexpected(base::Errorf("pty: open: {}", std::strerror(errno)));
    char name[128];
    if (grantpt(p.master_) != 0 || unlockpt(p.master_) != 0 ||
        ptsname_r(p.master_, name, sizeof name) != 0) {
      return tl::unexpected(base::Errorf("pty: unlock: {}", std::strerror(errno)));
    }
    p.slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave_ < 0) {
      return tl::unexpected(base::Errorf("pty: open {}: {}", name, std::strerror(errno)));
    }
    p.SetSize(rows, cols);
    return p;
  }

  int Master() const { return master_; }
  int Slave() const { return slave_; }
  // The window size the slave side reports (TIOCGWINSZ).
  void SetSize(int rows, int cols) const {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  void Close() {
    CloseSlave();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A terminal screen in memory. Not thread-safe by itself (PtyScreen locks around it).
class TermScreen {
 public:
  TermScreen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &TermScreen::onOutput, this);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = &TermScreen::onTermProp;
    callbacks_.sb_pushline = &TermScreen::onPushLine;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~TermScreen() { vterm_free(vt_); }
  TermScreen(const TermScreen&) = delete;
  TermScreen& operator=(const TermScreen&) = delete;

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void Resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  // The text of a row (0-based), trailing blanks removed.
  std::string Row(int row) const {
    return rowText(cols_, [&](int col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      return cell;
    });
  }
  // Every row, top to bottom.
  std::vector<std::string> Screen() const {
    std::vector<std::string> rows;
    for (int r = 0; r < rows_; ++r) rows.push_back(Row(r));
    return rows;
  }
  // Every row with its styling, for golden frames: the row's text, then one line for each run
  // of cells whose colours or attributes are not the defaults, "  <first>-<last> fg=<c> bg=<c>"
  // and the set attributes ("bold", "italic", "underline", "reverse", "strike"); a colour is
  // "-" (default), "i<n>" (indexed) or "#rrggbb".
  std::string StyledRows() const {
    std::string out;
    for (int r = 0; r < rows_; ++r) {
      out += Row(r) + "\n";
      std::string run_style;
      int run_start = 0;
      auto flush = [&](int end) {
        if (!run_style.empty()) {
          out +=
              "  " + std::to_string(run_start) + "-" + std::to_string(end - 1) + run_style + "\n";
        }
      };
      for (int col = 0; col < cols_; ++col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{r, col}, &cell);
        std::string style = cellStyle(cell);
        if (col == 0 || style != run_style) {
          flush(col);
          run_style = std::move(style);
          run_start = col;
        }
      }
      flush(cols_);
    }
    return out;
  }
  // The rows that scrolled off the top of the normal screen, oldest first.
  const std::vector<std::string>& Scrollback() const { return scrollback_; }
  // 0-based.
  int CursorRow() const { return cursor().row; }
  int CursorCol() const { return cursor().col; }
  bool CursorVisible() const { return cursor_visible_; }
  bool AltScreen() const { return alt_screen_; }
  // VTERM_PROP_MOUSE_NONE, _CLICK, _DRAG (button-event tracking, 1002) or _MOVE (1003).
  int MouseMode() const { return mouse_; }
  // Takes the bytes the terminal answered with (replies to queries).
  std::string TakeReplies() { return std::exchange(replies_, {}); }

 private:
  VTermPos cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  // The text of a row of cells, trailing blanks removed; cell(col) gives the cell at col.
  template <typename CellAt>
  static std::string rowText(int cols, CellAt cell) {
    std::string out;
    for (int col = 0; col < cols;) {
      VTermScreenCell c = cell(col);
      if (c.chars[0] == 0) out += ' ';
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
        base::AppendRune(out, static_cast<char32_t>(c.chars[i]));
      }
      col += c.width > 0 ? c.width : 1;
    }
    return trimRight(std::move(out));
  }
  static std::string colorText(const VTermColor& c, bool background) {
    if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return "-";
    if (VTERM_COLOR_IS_INDEXED(&c)) return "i" + std::to_string(c.indexed.idx);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
    return hex;
  }
  // "" for a cell in the default style, else " fg=.. bg=.." and its attributes.
  static std::string cellStyle(const VTermScreenCell& c) {
    std::string attrs;
    if (c.attrs.bold) attrs += " bold";
    if (c.attrs.italic) attrs += " italic";
    if (c.attrs.underline) attrs += " underline";
    if (c.attrs.reverse) attrs += " reverse";
    if (c.attrs.strike) attrs += " strike";
    const std::string fg = colorText(c.fg, false), bg = colorText(c.bg, true);
    if (attrs.empty() && fg == "-" && bg == "-") return "";
    return " fg=" + fg + " bg=" + bg + attrs;
  }
  static std::string trimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  static void onOutput(const char* s, size_t len, void* user) {
    static_cast<TermScreen*>(user)->replies_.append(s, len);
  }
  static int onTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<TermScreen*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        self->cursor_visible_ = val->boolean != 0;
        break;
      case VTERM_PROP_ALTSCREEN:
        self->alt_screen_ = val->boolean != 0;
        break;
      case VTERM_PROP_MOUSE:
        self->mouse_ = val->number;
        break;
      default:
        break;
    }
    return 1;
  }
  static int onPushLine(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<TermScreen*>(user)->scrollback_.push_back(
        rowText(cols, [&](int col) { return cells[col]; }));
    return 1;
  }

  int rows_;
  int cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  int mouse_ = VTERM_PROP_MOUSE_NONE;
  std::vector<std::string> scrollback_;
  std::string replies_;
};

// A pty whose master side is read by a thread of its own into a TermScreen; the screen's replies
// go back to the master, as a terminal's would. Tests hand SlaveFd() to the program and wait on
// what the screen shows.
class PtyScreen {
 public:
  PtyScreen(int rows, int cols) : screen_(rows, cols) {
    auto pair = PtyPair::Open(rows, cols);
    if (!pair) {
      error_ = pair.error();
      return;
    }
    pty_ = std::move(*pair);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      error_ = base::Errorf("pty screen: pipe: {}", std::strerror(errno));
      return;
    }
    reader_ = std::thread([this] { pump(); });
  }
  ~PtyScreen() {
    if (reader_.joinable()) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
      reader_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  PtyScreen(const PtyScreen&) = delete;
  PtyScreen& operator=(const PtyScreen&) = delete;

  // The error of a pty that could not be opened.
  const base::Error& Err() const { return error_; }
  int SlaveFd() const { return pty_.Slave(); }
  int MasterFd() const { return pty_.Master(); }

  // Bytes as the user types them (written to the master side).
  void Type(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(pty_.Master(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Changes the window size of both the pty and the screen (the program is told separately).
  void Resize(int rows, int cols) {
    std::lock_guard lock(mu_);
    pty_.SetSize(rows, cols);
    screen_.Resize(rows, cols);
  }

  // Waits until pred holds for the screen (checked under the screen's lock after every read).
  bool WaitFor(const std::function<bool(const TermScreen&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(screen_); });
  }
  // Waits until the output holds `needle` at or after byte `from` of everything read.
  bool WaitForOutput(std::string_view needle, size_t from = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return output_.size() >= from && output_.find(needle, from) != std::string::npos;
    });
  }
  // Runs fn on the screen under its lock.
  template <typename F>
  auto With(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(static_cast<const TermScreen&>(screen_));
  }
  std::string Row(int row) {
    return With([&](const TermScreen& s) { return s.Row(row); });
  }
  // Everything the program wrote so far.
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  size_t OutputSize() {
    std::lock_guard lock(mu_);
    return output_.size();
  }

 private:
  void pump() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{pty_.Master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(pty_.Master(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // EIO once no slave is open: nothing more will come until one is opened again; wait for
        // the wake-up rather than spinning.
        pollfd w{wake_[0], POLLIN, 0};
        ::poll(&w, 1, -1);
        return;
      }
      std::string replies;
      {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
        screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        replies = screen_.TakeReplies();
      }
      cv_.notify_all();
      if (!replies.empty()) Type(replies);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TermScreen screen_;
  std::string output_;
  PtyPair pty_;
  base::Error error_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace kestovan::tui::termtest
