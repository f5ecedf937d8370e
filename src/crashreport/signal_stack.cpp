/*
 * Records the backtrace of a fatal signal in a small text file from inside the handler, and
 * recognises and parses such files later in ordinary code. PrepareSignalStack has to run first: it
 * fills the static buffers that WriteSignalStack reads, and an empty signal_dir turns the writer
 * off. The writer puts the end line last, which is how ParseSignalStack tells a finished file from
 * one cut short. The writer spells the field labels and the file name parts as its own literals,
 * so a change to them must also be made in ParseSignalStack, kNamePrefix and kNameSuffix.
 */
#include "crashreport/signal_stack.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/crashreport.h"

namespace kestovan::crashreport {

namespace {

constexpr std::string_view kHeader = "kestovan signal stack";
constexpr std::string_view kEnd = "end of stack";
constexpr std::string_view kNamePrefix = ".signal-";
constexpr std::string_view kNameSuffix = ".raw";

// Filled once before anything can crash; the handler only reads them.
char signal_home[4096];
char signal_dir[4200];
char signal_version[128];
std::atomic<bool> signal_written{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

// write may take only part of the text, so the loop goes on from where it stopped. An error ends
// it silently; if the end line is then incomplete, ParseSignalStack refuses the file.
void signalWrite(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void signalWrite(int fd, const char* text) { signalWrite(fd, text, std::strlen(text)); }

// Decimal text of v into buf (at least 21 bytes).
const char* signalDecimal(unsigned long long v, char* buf) {
  char tmp[24];
  int n = 0;
  // The digits come out lowest first, so 120 is collected as "021" and then copied backwards. The
  // do-while lets 0 give "0" instead of an empty text.
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

bool signalAppend(char* out, size_t cap, const char* part) {
  size_t have = std::strlen(out);
  size_t add = std::strlen(part);
  // The terminator needs a byte too, so a sum equal to cap is already too long. On false, out is
  // unchanged.
  if (have + add >= cap) return false;
  std::memcpy(out + have, part, add + 1);
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool readInt(std::string_view s, int64_t* out) {
  // from_chars would accept a minus sign for a signed type, so "-5" is refused here. A number too
  // large for int64_t fails through ec below.
  if (!allDigits(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "";
  }
}

void PrepareSignalStack(std::string_view home, std::string_view version) {
  // Cleared first, so that a home refused below leaves recording off even if an earlier call had
  // turned it on.
  signal_home[0] = signal_dir[0] = '\0';
  std::string dir = ReportDir(home);
  if (!home.empty() && home.size() < sizeof signal_home && dir.size() < sizeof signal_dir) {
    std::memcpy(signal_home, home.data(), home.size());
    signal_home[home.size()] = '\0';
    std::memcpy(signal_dir, dir.c_str(), dir.size() + 1);
  }
  // One line of the file: no line breaks, and short (the report keeps 64 bytes of it anyway).
  size_t n = 0;
  for (char c : version) {
    // Stops at 127 bytes, keeping the last one for the terminator.
    if (n + 1 >= sizeof signal_version) break;
    signal_version[n++] = (c == '\n' || c == '\r') ? ' ' : c;
  }
  signal_version[n] = '\0';
  // The first backtrace loads the unwinder (and allocates); do it now, not in the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
}

void WriteSignalStack(int sig) {
  // The folder is tested first, so a call made before preparation does not use up the single
  // write. The exchange lets one caller through even if several threads crash together or the
  // handler itself faults. The mkdir results below are ignored because the folders usually exist;
  // if one is really missing, open fails.
  if (signal_dir[0] == '\0' || signal_written.exchange(true)) return;
  ::mkdir(signal_home, 0700);
  ::mkdir(signal_dir, 0700);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long nanos = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                             static_cast<unsigned long long>(now.tv_nsec);
  char nanos_text[24], pid_text[24];
  signalDecimal(nanos, nanos_text);
  signalDecimal(static_cast<unsigned long long>(::getpid()), pid_text);
  // The 64 extra bytes cover the name: 9 for "/.signal-", up to 20 for each number, 1 for the dash
  // and 4 for ".raw" make 54 at most.
  char path[sizeof signal_dir + 64] = "";
  for (const char* part :
       {static_cast<const char*>(signal_dir), "/.signal-", static_cast<const char*>(nanos_text),
        "-", static_cast<const char*>(pid_text), ".raw"}) {
    if (!signalAppend(path, sizeof path, part)) return;
  }
  // O_EXCL refuses a name that already exists, a link included, so no other file is overwritten.
  // The fchmod after it sets the mode whatever the umask took away.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string_view name = SignalName(sig);
  signalWrite(fd, kHeader.data(), kHeader.size());
  signalWrite(fd, "\nsignal: ");
  // An unnamed signal is written as "signal", since ParseSignalStack refuses an empty signal
  // field.
  signalWrite(fd, name.empty() ? "signal" : name.data(), name.empty() ? 6 : name.size());
  signalWrite(fd, "\nversion: ");
  signalWrite(fd, signal_version);
  signalWrite(fd, "\ntime: ");
  signalWrite(fd, nanos_text);
  signalWrite(fd, "\nstack:\n");
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  // No line feed is needed in front, because backtrace_symbols_fd ends each frame with one.
  signalWrite(fd, kEnd.data(), kEnd.size());
  signalWrite(fd, "\n");
  ::close(fd);
}

std::optional<SignalStack> ParseSignalStack(std::string_view text) {
  // Header, four fields, the frames, and the end line last of all.
  std::string end_line = "\n" + std::string(kEnd) + "\n";
  // With no frames at all, the line feed matched here is the one ending "stack:"; it is kept
  // below, so the file still parses and frames is empty.
  if (!text.ends_with(end_line)) return std::nullopt;
  text.remove_suffix(end_line.size() - 1);  // keeps the line feed ending the last frame
  std::vector<std::string_view> head;
  for (int i = 0; i < 5; ++i) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    head.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  SignalStack out;
  auto field = [](std::string_view line, std::string_view key, std::string* value) {
    if (!line.starts_with(key)) return false;
    *value = std::string(line.substr(key.size()));
    return true;
  };
  std::string nanos;
  // An empty version is accepted, while an empty signal or a time that is not a plain number makes
  // the whole file invalid.
  if (head[0] != kHeader || !field(head[1], "signal: ", &out.signal) ||
      !field(head[2], "version: ", &out.version) || !field(head[3], "time: ", &nanos) ||
      head[4] != "stack:" || !readInt(nanos, &out.unix_nanos) || out.signal.empty()) {
    return std::nullopt;
  }
  out.frames = std::string(text);
  return out;
}

// ".signal-17-42.raw" is cut to "17-42", which gives time 17 and pid 42. The time is checked but
// not returned. A further dash, as in "17-42-1", fails because "42-1" is not all digits.
bool IsSignalStackName(std::string_view name, int64_t* pid) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return false;
  name.remove_prefix(kNamePrefix.size());
  name.remove_suffix(kNameSuffix.size());
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  int64_t nanos = 0;
  return readInt(name.substr(0, dash), &nanos) && readInt(name.substr(dash + 1), pid);
}

}  // namespace kestovan::crashreport
