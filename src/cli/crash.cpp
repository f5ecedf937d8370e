#include "cli/crash.h"

#include <cxxabi.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "crashreport/crashreport.h"
#include "crashreport/signal_stack.h"
#include "crashreport/stack.h"
#include "paths/locations.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Resolved before anything can crash; the handlers read them only. Plain buffers rather than
// strings: a failure may come while static objects are being destroyed.
char crash_home[4096];
char crash_version[64];
// One failure, one record: whichever handler comes first writes it.
std::atomic<bool> crash_reported{false};
alignas(16) char crash_alt_stack[64 * 1024];

void crashOnSignal(int sig) {
  // A chat's raw terminal comes back first, whatever else the handler still manages.
  tui::EmergencyRestoreTerminal();
  if (!crash_reported.exchange(true)) crashreport::WriteSignalStack(sig);
  // The signal is blocked while this runs; it is delivered with the default action on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void crashOnTerminate() {
  tui::EmergencyRestoreTerminal();
  if (!crash_reported.exchange(true)) {
    // Not a signal context: the report can be built here. Only the exception's type is looked
    // at, never its message.
    try {
      std::string stack = crashreport::CaptureStack();
      const std::type_info* type = abi::__cxa_current_exception_type();
      // std::terminate called without an exception: nothing was thrown, the type is "void".
      (void)crashreport::CapturePanic(crash_home, crash_version, type ? *type : typeid(void),
                                      stack);
    } catch (...) {
      // The failure goes on in any case.
    }
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void crashInstall(std::string_view version) {
  std::string home = paths::KestovanHomeDir();
  if (home.size() < sizeof crash_home) {
    std::memcpy(crash_home, home.c_str(), home.size() + 1);
  }
  size_t vlen = std::min(version.size(), sizeof crash_version - 1);
  std::memcpy(crash_version, version.data(), vlen);
  crash_version[vlen] = '\0';
  crashreport::InstallStackCapture();
  crashreport::PrepareSignalStack(crash_home, crash_version);
  // A raw stack an earlier fatal signal left behind becomes a report (and the reports are pruned
  // to the newest ten) now, not only when someone lists them.
  if (!home.empty()) crashreport::ConvertSignalStacks(home);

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
  return crashreport::ReportDir(home);
}

int runWithCrashCapture(
    const std::vector<std::string>& args, std::string_view version,
    const std::function<int(const std::vector<std::string>&, std::string_view)>& run) {
  crashInstall(version);
  return run(args, version);
}

}  // namespace kestovan::cli
