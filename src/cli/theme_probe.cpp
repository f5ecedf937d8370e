// The terminal background probe on Linux: the controlling terminal is asked for its background
// colour (OSC 11) in raw mode before the chat takes the terminal over.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "cli/theme.h"

namespace kestovan::cli {

namespace {

// OSC 11 with a question mark asks for the background; the device attributes request after it
// is answered by nearly every terminal, after the OSC reply when there is one.
constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";

// A device attributes reply: ESC "[?" parameters "c".
bool holdsAttributesReply(std::string_view buf) {
  for (size_t at = buf.find("\x1b[?"); at != std::string_view::npos;
       at = buf.find("\x1b[?", at + 1)) {
    size_t i = at + 3;
    while (i < buf.size() && ((buf[i] >= '0' && buf[i] <= '9') || buf[i] == ';')) ++i;
    if (i < buf.size() && buf[i] == 'c') return true;
  }
  return false;
}

// Where the OSC 11 reply starting at `at` ends (past BEL or ST); npos while incomplete.
size_t oscReplyEnd(std::string_view buf, size_t at) {
  for (size_t i = at; i < buf.size(); ++i) {
    if (buf[i] == '\a') return i + 1;
    if (buf[i] == '\x1b' && i > at && i + 1 < buf.size() && buf[i + 1] == '\\') return i + 2;
  }
  return std::string_view::npos;
}

bool holdsBackgroundReply(std::string_view buf) {
  const size_t at = buf.find("\x1b]11;");
  return at != std::string_view::npos && oscReplyEnd(buf, at) != std::string_view::npos;
}

std::optional<int> scaledComponent(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    int n = -1;
    if (c >= '0' && c <= '9') n = c - '0';
    if (c >= 'a' && c <= 'f') n = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') n = c - 'A' + 10;
    if (n < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(n);
  }
  const unsigned max = (1u << (4 * digits.size())) - 1;
  return static_cast<int>(std::lround(v * 255.0 / max));
}

// Reads whatever arrives until done() or the deadline; false when the deadline passed first.
template <typename Done>
bool readUntil(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline,
               Done done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // A terminal never sends this much for two short replies: stop reading someone's typing.
    if (buf.size() > 4096) return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<rgbColor> parseBackgroundReply(std::string_view text) {
  const size_t at = text.find("\x1b]11;");
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = oscReplyEnd(text, at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(at + 5, end - at - 5);
  body.remove_suffix(body.ends_with('\a') ? 1 : 2);
  if (!body.starts_with("rgb:")) return std::nullopt;
  body.remove_prefix(4);
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t slash = body.find('/');
    if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
    auto v = scaledComponent(body.substr(0, slash));
    if (!v) return std::nullopt;
    parts[i] = *v;
    body = i < 2 ? body.substr(slash + 1) : std::string_view();
  }
  return rgbColor{parts[0], parts[1], parts[2]};
}

std::optional<rgbColor> queryTerminalBackgroundOn(int fd, const terminalProbeTimings& timings) {
  if (fd < 0 || isatty(fd) != 1) return std::nullopt;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return std::nullopt;
  // The saved modes come back on every path below, unread input thrown away first.
  struct restore {
    int fd;
    const termios& saved;
    ~restore() {
      tcflush(fd, TCIFLUSH);
      tcsetattr(fd, TCSANOW, &saved);
    }
  } guard{fd, saved};

  if (!writeAll(fd, kQuery)) return std::nullopt;
  std::string buf;
  const auto start = std::chrono::steady_clock::now();
  const bool in_time = readUntil(fd, buf, start + timings.answer, [&] {
    return holdsAttributesReply(buf) || holdsBackgroundReply(buf);
  });
  if (in_time) {
    auto answered = parseBackgroundReply(buf);
    if (holdsBackgroundReply(buf) && !holdsAttributesReply(buf)) {
      // The attributes reply follows the colour at once where the terminal gives one.
      readUntil(fd, buf, std::chrono::steady_clock::now() + timings.drain,
                [&] { return holdsAttributesReply(buf); });
    }
    return answered;
  }
  if (timings.onAnswerTimeout) timings.onAnswerTimeout();
  // Too late to count: read the late replies so that they do not land in the chat's input. The
  // attributes reply comes last (it was asked for last), so the drain waits for it and not for
  // the colour, which can arrive alone first.
  readUntil(fd, buf, std::chrono::steady_clock::now() + timings.drain,
            [&] { return holdsAttributesReply(buf); });
  return std::nullopt;
}

std::optional<rgbColor> queryTerminalBackground() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto answer = queryTerminalBackgroundOn(fd, terminalProbeTimings{});
  close(fd);
  return answer;
}

}  // namespace kestovan::cli
