// Crash capture around the whole command: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) or an exception that reaches std::terminate, the terminal a chat put in raw mode is
// restored first (tui::EmergencyRestoreTerminal), then the failure is recorded in the
// "cli-crash-reports" folder of the program's home folder, then it goes on: the signal is raised
// again with its default action, an exception ends in abort, so the process still ends abnormally.
//
// An uncaught exception is stored as a sanitised crash report (crashreport::CapturePanic) with the
// exception's type name only, never its message, and the stack of the throw (the terminate
// handler still stands on it). A signal handler can only make async-signal-safe calls, so it
// leaves a raw stack file that the report listing turns into a report later.
//
// The plain-text reports of earlier builds in "crash-reports" are left where they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// Installs the capture (the report folder, the version and the stack reader are set up now, so
// that the handlers only record), calls run and returns its result. SIGPIPE is ignored from here
// on.
int runWithCrashCapture(
    const std::vector<std::string>& args, std::string_view version,
    const std::function<int(const std::vector<std::string>&, std::string_view)>& run);

// The folder crash reports go to: "<home>/cli-crash-reports"; "" without a home folder.
std::string crashReportDir();

}  // namespace kestovan::cli
