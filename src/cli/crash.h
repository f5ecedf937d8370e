// Crash capture around the whole command: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) or an exception that reaches std::terminate, the terminal a chat put in raw mode is
// restored first (tui::EmergencyRestoreTerminal), then a crash report is written into the
// "crash-reports" folder of the program's home folder, then the signal is raised again with its
// default action, so the process still ends abnormally. The report is plain text: "kind: crash",
// the version, the error ("signal SIGSEGV" or "uncaught exception: <type>: <what>"), the time in
// Unix seconds, then "stack:" and one frame per line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// Installs the capture (the report folder and file name prefix are worked out now, so that the
// handlers only write), calls run and returns its result. SIGPIPE is ignored from here on.
int runWithCrashCapture(
    const std::vector<std::string>& args, std::string_view version,
    const std::function<int(const std::vector<std::string>&, std::string_view)>& run);

// The folder crash reports go to: "<home>/crash-reports"; "" without a home folder.
std::string crashReportDir();

}  // namespace kestovan::cli
