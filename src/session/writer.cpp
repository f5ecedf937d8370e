/*
 * Builds the writer identifier of a process and turns session times into text and back.
 * newSessionWriterID gathers the host name, process id, random bytes and clock, and
 * formatSessionWriterID joins them without reading anything itself, so equal parts give equal
 * text. sessionWriterID keeps the first result.
 */
#include "session/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "base/format.h"
#include "base/random.h"

namespace kestovan::session {

namespace {

bool allowedHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// 8 bytes from the kernel's cryptographic source, or nothing when it cannot give them.
std::optional<uint64_t> drawRandom64() {
  unsigned char buf[8];
  // A true value here is an error, so a partly filled buffer is not used.
  if (base::FillRandom(buf, sizeof buf)) return std::nullopt;
  uint64_t v = 0;
  for (unsigned char b : buf) v = (v << 8) | b;
  return v;
}

}  // namespace

std::string sessionHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the zeroed buffer stays terminated even when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string sanitizeWriterHost(std::string_view host) {
  std::string_view trimmed = base::TrimSpace(host);
  if (trimmed.empty()) return "unknown-host";
  std::string out;
  out.reserve(trimmed.size());
  // One "-" per character that is not allowed, however many bytes it takes.
  for (size_t i = 0; i < trimmed.size();) {
    size_t size = 1;
    char32_t cp = base::DecodeRune(trimmed, i, size);
    // The range test must come before the cast: U+0141 cast to a byte would be 0x41, an allowed
    // "A". A two-byte "ü" gives one "-".
    out.push_back(cp < 0x80 && allowedHostByte(static_cast<char>(cp)) ? static_cast<char>(cp)
                                                                      : '-');
    i += size;
  }
  return out;
}

std::string formatSessionWriterID(std::string_view host, int64_t pid,
                                  std::optional<uint64_t> random, int64_t unix_nanos) {
  std::string h = sanitizeWriterHost(host);
  // Padded to 16 digits: 255 becomes 00000000000000ff.
  if (random) return fmt::format("{}-{}-{:016x}", h, pid, *random);
  return fmt::format("{}-{}-{}", h, pid, unix_nanos);
}

std::string newSessionWriterID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return formatSessionWriterID(sessionHostName(), ::getpid(), drawRandom64(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string formatSessionTime(base::Time t) { return base::FormatRfc3339OrZero(t); }

base::Result<base::Time> parseSessionTime(std::string_view text) {
  return base::ParseRfc3339OrZero(text);
}

const std::string& sessionWriterID() {
  // Initialised once, even when threads race to the first call.
  static const std::string id = newSessionWriterID();
  return id;
}

}  // namespace kestovan::session
