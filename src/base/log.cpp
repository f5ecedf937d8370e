/*
 * Turns each log call into one line-terminated record and hands it to up to two outputs: an
 * append-only file and an installed writer. Both live in one process-wide sink, along with the
 * level threshold and the redaction function. A call passes the level check, then the check that
 * an output exists, is redacted without the lock, and is then formatted and written under the
 * sink's mutex, so records do not interleave within the process. The setters may run at any time;
 * a record uses the file and writer that are in place when it takes the lock the second time.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"

namespace kestovan::base::log {

namespace {

struct Sink {
  std::mutex mu;
  // Also guarded by mu; -1 means no file is open.
  int fd = -1;
  std::shared_ptr<Writer> writer;  // under mu
  // Atomic, as is redact, so that WriteFields can read it without taking mu; a record below the
  // level costs no lock.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<std::string (*)(std::string_view)> redact{nullptr};
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
};

// Built on first use, so logging from another file's static initialiser finds a constructed sink.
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
  // Reached only by a value cast from outside the enumerators.
  return "info";
}

const char* TextLevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string Timestamp() { return FormatRfc3339Millis(std::chrono::system_clock::now()); }

// A text-form key or value: as it is when it reads back unambiguously, else Go-quoted. Quote
// escapes control characters, quotes, backslashes, non-printables and invalid UTF-8, so anything
// it would change needs the quotes too.
void AppendTextValue(std::string& out, std::string_view v) {
  bool plain = !v.empty() && v.find_first_of(" =") == std::string_view::npos;
  std::string quoted = Quote(v);
  // Quote adds two bytes for the quotes, so any further growth means something was escaped. disk
  // becomes 6 bytes, 4 + 2, and stays plain; a"b becomes 6 bytes, not 3 + 2, and is written
  // quoted.
  if (plain) plain = quoted.size() == v.size() + 2;
  if (plain) {
    out += v;
  } else {
    out += quoted;
  }
}

// A field's value: a string through the form's own writer; numbers and switches the same in both.
void AppendValue(std::string& line, const Value& value,
                 void (*append_string)(std::string&, std::string_view)) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_string(line, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          line += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          line += FormatJsonNumber(v);
        } else {
          // Only int64_t is left here; bool has its own branch because to_string would print it as
          // 1 or 0.
          line += std::to_string(v);
        }
      },
      value.get());
}

std::string JSONRecord(std::string_view time, Level level, std::string_view msg,
                       const std::vector<std::pair<std::string_view, Value>>& fields) {
  std::string line = "{\"time\":";
  AppendJsonString(line, time);
  line += ",\"level\":";
  AppendJsonString(line, LevelName(level));
  line += ",\"msg\":";
  AppendJsonString(line, msg);
  for (const auto& [key, value] : fields) {
    line += ',';
    AppendJsonString(line, key);
    line += ':';
    AppendValue(line, value,
                [](std::string& out, std::string_view v) { AppendJsonString(out, v); });
  }
  line += "}\n";
  return line;
}

std::string TextRecord(std::string_view time, Level level, std::string_view msg,
                       const std::vector<std::pair<std::string_view, Value>>& fields) {
  std::string line = "time=";
  line += time;
  line += " level=";
  line += TextLevelName(level);
  line += " msg=";
  AppendTextValue(line, msg);
  for (const auto& [key, value] : fields) {
    line += ' ';
    AppendTextValue(line, key);
    line += '=';
    AppendValue(line, value, AppendTextValue);
  }
  line += '\n';
  return line;
}

// A write may take only part of the text: if 60 of 100 bytes go out, the loop continues with the
// remaining 40. A failure midway leaves the part already written in the file.
void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is dropped
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

base::Error SetFile(const std::string& path) {
  auto& s = TheSink();
  int fd = -1;
  if (!path.empty()) {
    // Opened before the lock and before the old file is closed, so a failed open leaves the
    // current sink working.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Saved first, since building the message string may change errno.
      const int err = errno;
      return ErrnoError("log: open " + path, err);
    }
  }
  std::lock_guard lock(s.mu);
  // Closing under mu keeps a record in progress from writing to a closed or reused descriptor.
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return {};
}

void SetLevel(Level level) { TheSink().level = static_cast<int>(level); }

void SetRedactor(std::string (*redact)(std::string_view)) { TheSink().redact = redact; }

std::shared_ptr<Writer> SetWriter(std::shared_ptr<Writer> w) {
  auto& s = TheSink();
  std::lock_guard lock(s.mu);
  // After the swap w holds the old writer, so its last reference is not dropped under the lock.
  std::swap(s.writer, w);
  return w;
}

std::shared_ptr<Writer> CurrentWriter() {
  auto& s = TheSink();
  std::lock_guard lock(s.mu);
  return s.writer;
}

bool ReplaceWriterIf(const std::shared_ptr<Writer>& expected, std::shared_ptr<Writer> replacement) {
  auto& s = TheSink();
  std::lock_guard lock(s.mu);
  // Comparison and replacement share one lock, so no other writer can be installed between them.
  // Pointers are compared, and a null expected matches when none is installed.
  if (s.writer != expected) return false;
  s.writer = std::move(replacement);
  return true;
}

void Write(Level level, std::string_view msg, Fields fields) {
  // The span borrows the caller's list, which outlives this call.
  WriteFields(level, msg, std::span<const Field>(fields.begin(), fields.size()));
}

void WriteFields(Level level, std::string_view msg, std::span<const Field> fields) {
  auto& s = TheSink();
  if (static_cast<int>(level) < s.level.load()) return;
  {
    std::lock_guard lock(s.mu);
    // An early exit that saves redaction and formatting when nobody listens. The lock is released
    // afterwards, so the outputs are tested again below.
    if (s.fd < 0 && !s.writer) return;
  }
  auto redact = s.redact.load();
  auto clean = [&](std::string_view v) { return redact ? redact(v) : std::string(v); };
  // Redacted once; both forms are made from the clean values.
  const std::string time = Timestamp();
  const std::string clean_msg = clean(msg);
  std::vector<std::pair<std::string_view, Value>> clean_fields;
  clean_fields.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    if (const auto* text = std::get_if<std::string>(&value.get())) {
      // Built in place: a moved temporary trips GCC's maybe-uninitialized check at -O2.
      clean_fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple(clean(*text)));
    } else {
      // Numbers and booleans skip redaction, as do the keys, which remain views into the caller's
      // data.
      clean_fields.emplace_back(key, value);
    }
  }
  std::string json, text;
  // Held through both outputs; a writer that logged from its own Write would try to take this
  // non-recursive mutex again.
  std::lock_guard lock(s.mu);
  // The JSON line is built once and serves both the file and a JSON writer; with only a text
  // writer it is not built.
  if (s.fd >= 0 || (s.writer && s.writer->RecordFormat() == Format::kJSON)) {
    json = JSONRecord(time, level, clean_msg, clean_fields);
  }
  if (s.fd >= 0) WriteAll(s.fd, json);
  if (s.writer) {
    if (s.writer->RecordFormat() == Format::kJSON) {
      s.writer->Write(json);
    } else {
      text = TextRecord(time, level, clean_msg, clean_fields);
      s.writer->Write(text);
    }
  }
}

// The 6 counts digest bytes, at two hex digits each.
std::string HashID(std::string_view id) { return Sha256Hex(id, 6); }

}  // namespace kestovan::base::log
