// Terminal set-up: termios raw mode, window size, writes, and the signal-safe restore.
#include "tui/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "fileutil/fd.h"
#include "tui/tui.h"

namespace kestovan::tui {

namespace {

// Leaves synchronized output, both mouse modes the runtime may set (and any-motion, which other
// code may have), SGR mouse, bracketed paste, extended keys (the alternate screen's kitty flags
// are popped before it is left, the normal screen's after); shows the cursor.
constexpr std::string_view kResetModes =
    "\x1b[?2026l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[<u\x1b[>4;0m\x1b[?25h";
constexpr std::string_view kResetModesAlt =
    "\x1b[?2026l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[<u\x1b[?1049l\x1b[<u"
    "\x1b[>4;0m\x1b[?25h";

termios rawFrom(const termios& before) {
  termios raw = before;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The emergency restore's state: written by the running program before `armed` is set (release),
// read by a signal handler after it loads `armed` (acquire). Plain data, no locks: a handler may
// interrupt any code.
struct Emergency {
  std::atomic<bool> armed{false};
  std::atomic<bool> alt_screen{false};
  std::atomic<bool> cursor_styled{false};
  std::atomic<int> in_fd{-1};
  std::atomic<int> out_fd{-1};
  termios saved{};
};
Emergency g_emergency;

// write(2) until all is written or it fails: async-signal-safe.
void writeSignalSafe(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

base::Result<termios> EnterRawMode(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return tl::unexpected(base::Errorf("tui: terminal settings: {}", std::strerror(errno)));
  }
  termios raw = rawFrom(saved);
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    return tl::unexpected(base::Errorf("tui: raw mode: {}", std::strerror(errno)));
  }
  return saved;
}

base::Result<bool> ReassertRawMode(int fd, const termios& before) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) {
    return tl::unexpected(base::Errorf("tui: terminal settings: {}", std::strerror(errno)));
  }
  termios raw = rawFrom(before);
  if (sameSettings(now, raw)) return false;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return tl::unexpected(base::Errorf("tui: raw mode: {}", std::strerror(errno)));
  }
  return true;
}

base::Error RestoreMode(int fd, const termios& saved) {
  if (::tcsetattr(fd, TCSAFLUSH, &saved) != 0) {
    return base::Errorf("tui: restore terminal settings: {}", std::strerror(errno));
  }
  return {};
}

TermSize QueryTermSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return TermSize{};
  return TermSize{ws.ws_col, ws.ws_row};
}

base::Error WriteAll(int fd, std::string_view bytes) {
  if (int e = fileutil::WriteAll(fd, bytes)) {
    return base::Errorf("tui: write terminal: {}", std::strerror(e));
  }
  return {};
}

std::string_view ResetModesSequence(bool alt_screen) {
  return alt_screen ? kResetModesAlt : kResetModes;
}

void ArmEmergencyRestore(int in_fd, int out_fd, const termios& saved) {
  g_emergency.armed.store(false, std::memory_order_release);
  g_emergency.saved = saved;
  g_emergency.in_fd.store(in_fd, std::memory_order_relaxed);
  g_emergency.out_fd.store(out_fd, std::memory_order_relaxed);
  g_emergency.armed.store(true, std::memory_order_release);
}

void NoteAltScreen(bool on) { g_emergency.alt_screen.store(on, std::memory_order_relaxed); }

void NoteCursorStyled(bool on) { g_emergency.cursor_styled.store(on, std::memory_order_relaxed); }

void DisarmEmergencyRestore() {
  g_emergency.armed.store(false, std::memory_order_release);
  g_emergency.alt_screen.store(false, std::memory_order_relaxed);
  g_emergency.cursor_styled.store(false, std::memory_order_relaxed);
}

void EmergencyRestoreTerminal() {
  // Only tcsetattr and write: async-signal-safe.
  if (!g_emergency.armed.exchange(false, std::memory_order_acq_rel)) return;
  int saved_errno = errno;
  int fd = g_emergency.out_fd.load(std::memory_order_relaxed);
  writeSignalSafe(fd, ResetModesSequence(g_emergency.alt_screen.load(std::memory_order_relaxed)));
  if (g_emergency.cursor_styled.load(std::memory_order_relaxed)) {
    writeSignalSafe(fd, kCursorStyleReset);
  }
  ::tcsetattr(g_emergency.in_fd.load(std::memory_order_relaxed), TCSANOW, &g_emergency.saved);
  errno = saved_errno;
}

}  // namespace kestovan::tui
