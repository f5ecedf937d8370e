#include "cli/console.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/unicode.h"
#include "base/wipe.h"
#include "tui/terminal.h"

namespace kestovan::cli {

namespace {

// The modes the active guard saved and set, for the signal handlers below.
volatile sig_atomic_t g_guard_fd = -1;
termios g_guard_saved{};
termios g_guard_changed{};
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
bool g_handled[std::size(kFatalSignals)] = {};

void restoreModeAndReraise(int sig);

// A stop (Ctrl+Z, or SIGTSTP sent): the saved mode goes back while the process is stopped, so
// the shell gets its terminal as it was; once continued, the guard's mode applies again.
void restoreModeAndStop(int sig) {
  const int saved_errno = errno;
  const int fd = g_guard_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_guard_saved);
  ::signal(sig, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(sig);  // stops here until continued
  struct sigaction act {};
  act.sa_handler = restoreModeAndStop;
  sigemptyset(&act.sa_mask);
  ::sigaction(sig, &act, nullptr);
  if (g_guard_fd >= 0) ::tcsetattr(g_guard_fd, TCSANOW, &g_guard_changed);
  errno = saved_errno;
}

void restoreModeAndReraise(int sig) {
  const int fd = g_guard_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_guard_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered when the handler returns
}

// Installs the handler for the fatal signals whose action is the default one (a program that
// handles or ignores one keeps its own way). False when another guard is active already.
bool takeFatalSignals(int fd, const termios& saved, const termios& changed) {
  if (g_guard_fd >= 0) return false;
  g_guard_saved = saved;
  g_guard_changed = changed;
  g_guard_fd = fd;
  // A crash (the crash handlers restore the terminal through the runtime's emergency state) puts
  // the saved mode back too; nothing is written to the terminal then.
  tui::ArmEmergencyRestore(fd, -1, saved);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction previous {};
    g_handled[i] = false;
    if (::sigaction(kFatalSignals[i], nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = kFatalSignals[i] == SIGTSTP ? restoreModeAndStop : restoreModeAndReraise;
    sigemptyset(&act.sa_mask);
    g_handled[i] = ::sigaction(kFatalSignals[i], &act, nullptr) == 0;
  }
  return true;
}

void releaseFatalSignals() {
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (g_handled[i]) ::signal(kFatalSignals[i], SIG_DFL);
    g_handled[i] = false;
  }
  tui::DisarmEmergencyRestore();
  g_guard_fd = -1;
}

}  // namespace

std::optional<std::string> LineReader::ReadLine() {
  if (done_) return std::nullopt;
  std::string line;
  int c = 0;
  while ((c = in_.get()) != std::char_traits<char>::eof()) {
    if (c == '\n') break;
    if (line.size() >= kMaxLine) {
      done_ = true;
      return std::nullopt;
    }
    line.push_back(static_cast<char>(c));
  }
  if (c == std::char_traits<char>::eof()) {
    done_ = true;
    if (line.empty() || in_.bad()) return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

FdByteStream::Buf::int_type FdByteStream::Buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t n = ::read(fd_, &byte_, 1);
    if (n == 1) {
      setg(&byte_, &byte_, &byte_ + 1);
      return traits_type::to_int_type(byte_);
    }
    if (n < 0 && errno == EINTR) continue;
    return traits_type::eof();
  }
}

base::Result<TerminalModeGuard> TerminalModeGuard::Apply(
    int fd, const std::function<void(termios&)>& change) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::Fail(base::ErrnoError("terminal mode: read"));
  termios changed = saved;
  change(changed);
  TerminalModeGuard guard(fd, saved);
  // The handlers go in first, so no signal finds the mode changed and nothing to put it back.
  guard.owns_signals_ = takeFatalSignals(fd, saved, changed);
  // TCSANOW, not TCSAFLUSH: what the user typed ahead stays readable.
  if (::tcsetattr(fd, TCSANOW, &changed) != 0) {
    base::Error err = base::ErrnoError("terminal mode: set");
    (void)guard.Restore();
    return base::Fail(err);
  }
  return guard;
}

TerminalModeGuard::TerminalModeGuard(TerminalModeGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      saved_(other.saved_),
      owns_signals_(std::exchange(other.owns_signals_, false)) {}

base::Error TerminalModeGuard::Restore() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (std::exchange(owns_signals_, false)) releaseFatalSignals();
  if (::tcsetattr(fd, TCSANOW, &saved_) != 0) return base::ErrnoError("terminal mode: restore");
  return {};
}

namespace {

// Ends a poll when ctx ends: an event descriptor that the context's cancellation makes readable.
class cancelWake {
 public:
  explicit cancelWake(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    reg_ = ctx.OnCancel([fd = fd_] {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
  ~cancelWake() {
    reg_.Reset();  // no callback writes to the descriptor after this
    if (fd_ >= 0) ::close(fd_);
  }
  cancelWake(const cancelWake&) = delete;
  cancelWake& operator=(const cancelWake&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  base::CancelRegistration reg_;
};

}  // namespace

namespace {

// One line of fd, read byte by byte until a line feed or the end of input, ended early by ctx.
// What was read of a failed line is wiped.
base::Result<std::string> readLineUntilCancel(const base::Context& ctx, int fd,
                                              std::string_view what, size_t max) {
  cancelWake wake(ctx);
  std::string line;
  line.reserve(max + 1);  // one buffer: no reallocation leaves a copy of a secret behind
  char c = 0;
  base::Error failure;
  for (;;) {
    if (base::Error done = ctx.Err()) {
      failure = base::Errorf("read {}: {}", what, ctx.Cause() ? ctx.Cause() : done);
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failure = base::Errorf("read {}: {}", what, base::ErrnoError("poll"));
      break;
    }
    if (fds[0].revents == 0) continue;  // woken by the context: checked above
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      failure = base::Errorf("read {}: {}", what, base::ErrnoError("read"));
      break;
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= max) {
      failure = base::Errorf("read {}: longer than {} bytes", what, max);
      break;
    }
    line.push_back(c);
  }
  explicit_bzero(&c, sizeof c);
  if (failure) {
    base::WipeString(line);
    return base::Fail(failure);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  base::Result<std::string> got(std::move(line));
  base::WipeString(line);  // a short line's bytes stay in the moved-from buffer
  return got;
}

}  // namespace

base::Result<std::string> readSecretLine(const base::Context& ctx, int fd, std::FILE* feed,
                                         std::string_view what, size_t max) {
  std::optional<TerminalModeGuard> quiet;
  if (isTTY(fd)) {
    // Echo off only: the terminal still edits the line, and the interrupt key still signals.
    auto guard = TerminalModeGuard::Apply(fd, [](termios& t) { t.c_lflag &= ~ECHO; });
    if (!guard) {
      // Nothing is read, but the prompt's line still ends: what follows gets a line of its own.
      std::fputs("\n", feed);
      std::fflush(feed);
      return base::Fail(base::Errorf("cannot hide the typed {}: {}", what, guard.error()));
    }
    quiet.emplace(std::move(*guard));
  }
  auto line = readLineUntilCancel(ctx, fd, what, max);
  if (quiet) {
    (void)quiet->Restore();
    std::fputs("\n", feed);
    std::fflush(feed);
  }
  return line;
}

base::Result<std::string> readLineCancellable(const base::Context& ctx, int fd,
                                              std::string_view what, size_t max) {
  return readLineUntilCancel(ctx, fd, what, max);
}

bool answerIsYes(std::string_view answer) {
  const std::string word = base::ToLowerUnicode(base::TrimUnicodeSpace(answer));
  return word == "y" || word == "yes";
}

std::optional<std::string> askLine(LineReader& in, std::ostream& out, std::string_view label,
                                   std::string_view default_value) {
  if (default_value.empty()) {
    out << label << ": ";
  } else {
    out << label << " [" << default_value << "]: ";
  }
  out.flush();
  auto line = in.ReadLine();
  if (!line) return std::nullopt;
  std::string answer = base::Trimmed(*line);
  return answer.empty() ? std::string(default_value) : answer;
}

std::string ask(LineReader& in, std::ostream& out, std::string_view label,
                std::string_view default_value) {
  return askLine(in, out, label, default_value).value_or(std::string(default_value));
}

bool isTTY(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool isTTY(std::FILE* file) { return file != nullptr && isTTY(::fileno(file)); }

bool isInteractive() { return isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO); }

int terminalWidth(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string readAllUnlessTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return base::Trimmed(data);
}

std::string readStdin() { return readAllUnlessTerminal(STDIN_FILENO); }

void writeAndFlush(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string displayPath(std::string_view path) {
  std::string home = base::env::Get("HOME");
  // The home folder must end where a path element ends: "/home/ana" does not shorten
  // "/home/anabel".
  if (home.empty() || !path.starts_with(home) ||
      (path.size() > home.size() && path[home.size()] != '/' && home.back() != '/')) {
    return std::string(path);
  }
  return "~" + std::string(path.substr(home.size()));
}

}  // namespace kestovan::cli
