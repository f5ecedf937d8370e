// What the process entry hands the shell besides the App: the logger that turns reports of failed
// web-view child processes into pending crash reports, the GPU switches of the web view and the
// single-instance lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/crash_report.h"
#include "desktop/shell.h"

namespace kestovan::desktop {

class App;

// The console logger with its output given: each printed line (with its "\n") goes to write.
std::shared_ptr<ShellLogger> newConsoleShellLogger(std::function<void(std::string_view)> write);

// The logger given to the shell: it prints through delegate and, on the error and fatal levels,
// first turns a reported web-view process failure into a pending crash report and a diagnostic
// metric. It keeps no state of its own and may be called from any thread.
class crashCaptureLogger : public ShellLogger {
 public:
  crashCaptureLogger(std::shared_ptr<ShellLogger> delegate, std::shared_ptr<App> app);

  void Print(std::string_view message) override;
  void Trace(std::string_view message) override;
  void Debug(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  void Fatal(std::string_view message) override;

  // Queues a report and counts "desktop_webview2_failure" when the message reports a failed
  // process; otherwise nothing.
  void captureWebView2Failure(std::string_view message);

  std::shared_ptr<ShellLogger> delegate;
  std::shared_ptr<App> app;  // may be null: no metric then
  // Where reports go (writePendingReport) and, when set, where metrics go in place of the App's
  // recordDiagnosticMetric; replaced by tests.
  std::function<bool(const crashReport&)> writeReport;
  std::function<void(std::string_view signal, std::string_view detail)> recordMetric;
};

std::shared_ptr<crashCaptureLogger> newCrashCaptureLogger(std::shared_ptr<ShellLogger> delegate,
                                                          std::shared_ptr<App> app);

// The names of the web view's process-failure kinds, by number: "browser_process_exited" (0) to
// "unknown_process_exited" (9); "unknown" for a kind without a name of its own.
std::string_view webView2ProcessKindName(int kind);
// The first kind without a name, for a failure that fits none of the named ones (the GTK shell's
// web process ended for exceeding its memory limit).
inline constexpr int kUnnamedWebProcessKind = 10;

// The kind N of the last "Process failed with kind N" in message, where N (white space trimmed)
// is a decimal integer from 0 up; none otherwise.
std::optional<int> parseWebView2ProcessFailure(std::string_view message);

// The pending crash report of a failed process of the kind.
crashReport webView2ProcessFailureReport(int kind);

// Whether the web view starts without GPU acceleration: KESTOVAN_DESKTOP_DISABLE_WEBVIEW2_GPU
// trimmed and lower-cased, "1", "on", "yes", "true" = off, "0", "no", "off", "false", "" = on;
// unset or any other value: off in "preview" and "canary" builds, on otherwise.
bool windowsWebview2GPUDisabled();
// The rule above for a given variable value (none: unset) and build channel.
bool webview2GPUDisabledFor(const std::optional<std::string>& value, std::string_view channel);

// OnDemand when one of the files matching pattern (a render node such as "/dev/dri/renderD*")
// opens for reading and writing, else Never.
WebviewGpuPolicy linuxWebviewGpuPolicy(std::string_view pattern);

// The application identifier of the single-instance lock; it never changes between versions.
inline constexpr std::string_view kSingleInstanceAppID = "dev.kestovan.desktop";

// "dev.kestovan.desktop.<16 hex digits>": the first 8 bytes of the SHA-256 of the canonical home
// folder, so installations that share a home folder share one lock; the identifier alone when
// there is no home folder.
std::string singleInstanceID();
// The same for a given home folder.
std::string singleInstanceIDFor(std::string_view home);

// The lock the shell takes: none when KESTOVAN_DEV is set; otherwise a second start brings the
// running window back ("second_instance").
std::optional<SingleInstanceLock> singleInstanceLock(std::shared_ptr<App> app);

}  // namespace kestovan::desktop
