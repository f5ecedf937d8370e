#include "cli/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>
#include <typeinfo>

#include "paths/locations.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Resolved before anything can crash; the handlers read them only.
char crash_home[4096];
char crash_dir[4096];
char crash_version[64];
volatile sig_atomic_t crash_reported = 0;
alignas(16) char crash_alt_stack[64 * 1024];

void crashWrite(int fd, const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Decimal text of v into buf (at least 24 bytes).
const char* crashDecimal(unsigned long long v, char* buf) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

const char* crashSignalName(int sig) {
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
      return "signal";
  }
}

// Writes one report; only async-signal-safe calls. The file name is "crash-<seconds>-<pid>.txt".
// A report that cannot be written is given up silently.
void crashWriteReport(const char* error_head, const char* error_tail) {
  if (crash_reported || crash_dir[0] == '\0') return;
  crash_reported = 1;
  ::mkdir(crash_home, 0700);
  ::mkdir(crash_dir, 0700);
  char secs[24], pid[24], path[4200];
  crashDecimal(static_cast<unsigned long long>(::time(nullptr)), secs);
  crashDecimal(static_cast<unsigned long long>(::getpid()), pid);
  path[0] = '\0';
  for (const char* part :
       {static_cast<const char*>(crash_dir), "/crash-", static_cast<const char*>(secs), "-",
        static_cast<const char*>(pid), ".txt"}) {
    if (std::strlen(path) + std::strlen(part) >= sizeof path) return;
    std::strcat(path, part);
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  crashWrite(fd, "kind: crash\nversion: ");
  crashWrite(fd, crash_version);
  crashWrite(fd, "\nerror: ");
  crashWrite(fd, error_head);
  crashWrite(fd, error_tail);
  crashWrite(fd, "\ntime: ");
  crashWrite(fd, secs);
  crashWrite(fd, "\nstack:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  ::close(fd);
}

void crashOnSignal(int sig) {
  // A chat's raw terminal comes back first, whatever else the handler still manages.
  tui::EmergencyRestoreTerminal();
  crashWriteReport("signal ", crashSignalName(sig));
  // The signal is blocked while this runs; it is delivered with the default action on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void crashOnTerminate() {
  tui::EmergencyRestoreTerminal();
  // Not a signal context: the exception's type and message may be looked at.
  static char what[512];
  what[0] = '\0';
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      std::snprintf(what, sizeof what, "%s: %s", typeid(e).name(), e.what());
    } catch (...) {
      std::snprintf(what, sizeof what, "unknown exception");
    }
  } else {
    std::snprintf(what, sizeof what, "terminate called without an exception");
  }
  crashWriteReport("uncaught exception: ", what);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void crashInstall(std::string_view version) {
  std::string dir = crashReportDir();
  std::string home = paths::KestovanHomeDir();
  if (dir.size() < sizeof crash_dir && home.size() < sizeof crash_home) {
    std::memcpy(crash_dir, dir.c_str(), dir.size() + 1);
    std::memcpy(crash_home, home.c_str(), home.size() + 1);
  }
  size_t vlen = std::min(version.size(), sizeof crash_version - 1);
  std::memcpy(crash_version, version.data(), vlen);
  crash_version[vlen] = '\0';
  // The first backtrace loads the unwinder; doing it now keeps the handler free of allocation.
  void* warm[1];
  (void)::backtrace(warm, 1);

  stack_t alt{};
  alt.ss_sp = crash_alt_stack;
  alt.ss_size = sizeof crash_alt_stack;
  ::sigaltstack(&alt, nullptr);
  struct sigaction action {};
  action.sa_handler = crashOnSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kCrashSignals) ::sigaction(sig, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(crashOnTerminate);
}

}  // namespace

std::string crashReportDir() {
  std::string home = paths::KestovanHomeDir();
  if (home.empty()) return "";
  return (std::filesystem::path(home) / "crash-reports").string();
}

int runWithCrashCapture(
    const std::vector<std::string>& args, std::string_view version,
    const std::function<int(const std::vector<std::string>&, std::string_view)>& run) {
  crashInstall(version);
  return run(args, version);
}

}  // namespace kestovan::cli
