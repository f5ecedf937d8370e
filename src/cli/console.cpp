#include "cli/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::cli {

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
  // TCSANOW, not TCSAFLUSH: what the user typed ahead stays readable.
  if (::tcsetattr(fd, TCSANOW, &changed) != 0) {
    base::Error err = base::ErrnoError("terminal mode: set");
    ::tcsetattr(fd, TCSANOW, &saved);
    return base::Fail(err);
  }
  return TerminalModeGuard(fd, saved);
}

TerminalModeGuard::TerminalModeGuard(TerminalModeGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

base::Error TerminalModeGuard::Restore() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::tcsetattr(fd, TCSANOW, &saved_) != 0) return base::ErrnoError("terminal mode: restore");
  return {};
}

std::string ask(LineReader& in, std::ostream& out, std::string_view label,
                std::string_view default_value) {
  if (default_value.empty()) {
    out << label << ": ";
  } else {
    out << label << " [" << default_value << "]: ";
  }
  out.flush();
  auto line = in.ReadLine();
  if (!line) return std::string(default_value);
  std::string answer = base::Trimmed(*line);
  return answer.empty() ? std::string(default_value) : answer;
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
