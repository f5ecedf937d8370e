// The files of the serve command: the token and password files it reads, the port and pid files
// it writes, and the password asked for on the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "cli/console.h"
#include "cli/serve.h"
#include "fileutil/atomic.h"

namespace kestovan::cli {

namespace {

constexpr size_t kServeSecretFileMax = 65536;
constexpr size_t kServePasswordMax = 4096;

// Closes the descriptor on every way out.
struct serveFd {
  int fd = -1;
  ~serveFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The terminal's settings, restored once on every way out.
struct serveTermios {
  int fd = -1;
  termios saved{};
  bool active = false;
  ~serveTermios() {
    if (active) ::tcsetattr(fd, TCSAFLUSH, &saved);
  }
};

// Without echo, without signals (the console interrupt is a key here: serve keeps SIGINT blocked
// until its server runs) and byte by byte, so erase, ctrl+c and ctrl+d are ours to handle.
base::Result<std::string> readPasswordFromTerminal(int fd, std::FILE* err) {
  serveTermios term;
  term.fd = fd;
  if (::tcgetattr(fd, &term.saved) != 0) return base::Fail(base::ErrnoError("read password"));
  termios raw = term.saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  std::fputs("Password: ", err);
  std::fflush(err);
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return base::Fail(base::ErrnoError("read password"));
  term.active = true;
  std::string line;
  base::Error failure;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = base::ErrnoError("read password");
      break;
    }
    if (n == 0 || c == '\r' || c == '\n') break;
    if (c == 0x03 || (c == 0x04 && line.empty())) {
      failure = base::NewError("password entry cancelled");
      break;
    }
    if (c == 0x7f || c == 0x08) {
      // One character back: drop the UTF-8 continuation bytes with it.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
        line.pop_back();
      }
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (c == 0x04) continue;
    if (line.size() >= kServePasswordMax) {
      failure = base::NewError("read password: longer than 4096 bytes");
      break;
    }
    line.push_back(c);
  }
  std::fputs("\n", err);
  std::fflush(err);
  if (failure) return base::Fail(failure);
  return line;
}

base::Result<std::string> readPasswordLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read password"));
    if (n == 0 || c == '\n') break;
    if (line.size() >= kServePasswordMax) {
      return base::Fail(base::NewError("read password: longer than 4096 bytes"));
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

base::Result<std::string> readServeSecretFile(std::string_view path, std::string_view kind) {
  const std::string p(path);
  serveFd file;
  file.fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) return base::Fail(base::ErrnoError("open " + p));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + p));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{} file {} must be a regular file", kind, p));
  }
  // One byte more than allowed tells a full file from a longer one.
  std::string data(kServeSecretFileMax + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + p));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (got > kServeSecretFileMax)
    return base::Fail(base::Errorf("{} file {} is too large", kind, p));
  std::string secret = base::Trimmed(data);
  if (secret.empty()) return base::Fail(base::Errorf("{} file {} is empty", kind, p));
  if (secret.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(base::Errorf("{} file {} must hold a single line", kind, p));
  }
  return secret;
}

base::Result<std::string> readServeTokenFile(std::string_view path) {
  return readServeSecretFile(path, "token");
}

base::Error writeServePidFile(std::string_view path) {
  return fileutil::AtomicWriteFile(base::Background(), std::string(path),
                                   std::to_string(::getpid()) + "\n", 0600);
}

base::Error writeServePortFile(std::string_view path, std::string_view addr) {
  return fileutil::AtomicWriteFile(base::Background(), std::string(path), std::string(addr) + "\n",
                                   0600);
}

base::Result<std::string> readServePassword(int in_fd, std::FILE* err) {
  if (isTTY(in_fd)) return readPasswordFromTerminal(in_fd, err);
  return readPasswordLine(in_fd);
}

}  // namespace kestovan::cli
