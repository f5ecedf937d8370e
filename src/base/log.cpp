#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"

namespace kestovan::base::log {

namespace {

struct Sink {
  std::mutex mu;
  int fd = -1;
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<std::string (*)(std::string_view)> redact{nullptr};
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

std::string Timestamp() { return FormatRfc3339Millis(std::chrono::system_clock::now()); }

}  // namespace

base::Error SetFile(const std::string& path) {
  auto& s = TheSink();
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      return ErrnoError("log: open " + path, err);
    }
  }
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return {};
}

void SetLevel(Level level) { TheSink().level = static_cast<int>(level); }

void SetRedactor(std::string (*redact)(std::string_view)) { TheSink().redact = redact; }

void Write(Level level, std::string_view msg, Fields fields) {
  auto& s = TheSink();
  if (static_cast<int>(level) < s.level.load()) return;
  {
    std::lock_guard lock(s.mu);
    if (s.fd < 0) return;
  }
  auto redact = s.redact.load();
  auto clean = [&](std::string_view v) { return redact ? redact(v) : std::string(v); };
  std::string line = "{\"time\":";
  AppendJsonString(line, Timestamp());
  line += ",\"level\":";
  AppendJsonString(line, LevelName(level));
  line += ",\"msg\":";
  AppendJsonString(line, clean(msg));
  for (const auto& [key, value] : fields) {
    line += ',';
    AppendJsonString(line, key);
    line += ':';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            AppendJsonString(line, clean(v));
          } else if constexpr (std::is_same_v<T, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            line += FormatJsonNumber(v);
          } else {
            line += std::to_string(v);
          }
        },
        value.get());
  }
  line += "}\n";
  std::lock_guard lock(s.mu);
  if (s.fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is dropped
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string HashID(std::string_view id) { return Sha256Hex(id, 6); }

}  // namespace kestovan::base::log
