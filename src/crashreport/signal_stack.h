// The stack file of a fatal signal. A signal handler may only make async-signal-safe calls, so it
// cannot build a report: it writes a raw file into "cli-crash-reports" instead, with no failure
// text, only the signal's name, the version, the time and the backtrace_symbols_fd frames:
//
//   kestovan signal stack
//   signal: SIGSEGV
//   version: v1.2.3
//   time: <unix ns>
//   stack:
//   <one frame a line>
//   end of stack
//
// under the name ".signal-<unix ns>-<pid>.raw", which the report listing never takes for a
// report. List (report.cpp) turns every complete raw file into a sanitised report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::crashreport {

// Works out the file's folder and copies the version, so that WriteSignalStack only writes.
// A home that does not fit the handler's buffers (or is blank) leaves signals unrecorded.
void PrepareSignalStack(std::string_view home, std::string_view version);

// Writes the raw file of sig (once per process; later calls do nothing). Async-signal-safe: open
// (O_EXCL, 0600), write, backtrace_symbols_fd, close. Failures are given up silently.
void WriteSignalStack(int sig);

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"; "" for any other signal.
std::string_view SignalName(int sig);

// A raw file's content, read back.
struct SignalStack {
  std::string signal;
  std::string version;
  int64_t unix_nanos = 0;
  std::string frames;
};

// The content of a complete raw file; none when it is damaged or was not finished (its last line
// is not "end of stack").
std::optional<SignalStack> ParseSignalStack(std::string_view text);

// Whether name is a raw file's name; sets the process id it names.
bool IsSignalStackName(std::string_view name, int64_t* pid);

}  // namespace kestovan::crashreport
