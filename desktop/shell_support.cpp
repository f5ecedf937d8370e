// The shell's logger with failure capture, the GPU switches and the single-instance lock.
#include "desktop/shell_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "desktop/app.h"
#include "desktop/crash_report.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/pathkey.h"

namespace kestovan::desktop {

namespace {

// Every printing method goes through line(), which builds the finished text and passes it to
// write_. The class holds no lock, so a writer used from several threads must cope with that
// itself.
class consoleShellLogger : public ShellLogger {
 public:
  explicit consoleShellLogger(std::function<void(std::string_view)> write)
      : write_(std::move(write)) {}

  void Print(std::string_view message) override { line("", message); }
  // Below the default level: not printed.
  void Trace(std::string_view) override {}
  void Debug(std::string_view) override {}
  void Info(std::string_view message) override { line("INF | ", message); }
  void Warning(std::string_view message) override { line("WRN | ", message); }
  void Error(std::string_view message) override { line("ERR | ", message); }
  void Fatal(std::string_view message) override {
    line("FTL | ", message);
    // _Exit need not flush stdio streams, so whatever is still buffered for stderr is pushed out
    // first.
    std::fflush(stderr);
    // Other threads may be anywhere: end without running destructors under them.
    std::_Exit(1);
  }

 private:
  // Prefix, message and newline reach write_ in one call, so the stderr writer makes one fwrite
  // per message. Info("i") arrives as "INF | i\n".
  void line(std::string_view level, std::string_view message) {
    write_(fmt::format("{}{}\n", level, message));
  }
  std::function<void(std::string_view)> write_;
};

// The position is the kind number, so the order must stay: index 6 is "gpu_process_exited". An
// eleventh name would take number 10, which kUnnamedWebProcessKind relies on having no name.
constexpr std::array<std::string_view, 10> kProcessKindNames = {
    "browser_process_exited",      "render_process_exited",       "render_process_unresponsive",
    "frame_render_process_exited", "utility_process_exited",      "sandbox_helper_process_exited",
    "gpu_process_exited",          "ppapi_plugin_process_exited", "ppapi_broker_process_exited",
    "unknown_process_exited",
};

// The current time in UTC, whole seconds.
std::string nowSeconds() {
  // Flooring drops the fraction, which leaves a time of the form 2024-05-06T07:08:09Z.
  return base::FormatRfc3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

std::shared_ptr<ShellLogger> newConsoleShellLogger(std::function<void(std::string_view)> write) {
  return std::make_shared<consoleShellLogger>(std::move(write));
}

std::shared_ptr<ShellLogger> NewConsoleShellLogger() {
  // The length is passed along because a string_view need not end in a null byte.
  return newConsoleShellLogger(
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
}

// recordMetric starts empty, so metrics go to the App until a caller sets it.
crashCaptureLogger::crashCaptureLogger(std::shared_ptr<ShellLogger> d, std::shared_ptr<App> a)
    : delegate(std::move(d)), app(std::move(a)), writeReport(writePendingReport) {}

void crashCaptureLogger::Print(std::string_view message) { delegate->Print(message); }
void crashCaptureLogger::Trace(std::string_view message) { delegate->Trace(message); }
void crashCaptureLogger::Debug(std::string_view message) { delegate->Debug(message); }
void crashCaptureLogger::Info(std::string_view message) { delegate->Info(message); }
void crashCaptureLogger::Warning(std::string_view message) { delegate->Warning(message); }
void crashCaptureLogger::Error(std::string_view message) {
  captureWebView2Failure(message);
  delegate->Error(message);
}
void crashCaptureLogger::Fatal(std::string_view message) {
  // The capture must come first: a delegate such as the console logger ends the process in Fatal,
  // and a report made after that would never be written.
  captureWebView2Failure(message);
  delegate->Fatal(message);
}

// The report is written before the metric is sent, and the result of writeReport is ignored, so a
// failed write does not hold back the metric.
void crashCaptureLogger::captureWebView2Failure(std::string_view message) {
  const std::optional<int> kind = parseWebView2ProcessFailure(message);
  if (!kind) return;
  if (writeReport) writeReport(webView2ProcessFailureReport(*kind));
  const std::string_view name = webView2ProcessKindName(*kind);
  if (recordMetric) {
    recordMetric("desktop_webview2_failure", name);
  } else if (app) {
    app->recordDiagnosticMetric("desktop_webview2_failure", name);
  }
}

std::shared_ptr<crashCaptureLogger> newCrashCaptureLogger(std::shared_ptr<ShellLogger> delegate,
                                                          std::shared_ptr<App> app) {
  return std::make_shared<crashCaptureLogger>(std::move(delegate), std::move(app));
}

std::string_view webView2ProcessKindName(int kind) {
  // The range is checked while kind is still signed. Both -1 and 10 give "unknown", which differs
  // from kind 9, "unknown_process_exited".
  if (kind < 0 || kind >= static_cast<int>(kProcessKindNames.size())) return "unknown";
  return kProcessKindNames[static_cast<size_t>(kind)];
}

std::optional<int> parseWebView2ProcessFailure(std::string_view message) {
  constexpr std::string_view kMarker = "Process failed with kind ";
  // Searching from the end picks the newest failure: in "Process failed with kind 1; Process
  // failed with kind 9" the text left to read is "9".
  const size_t at = message.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // All the text after the marker must be the number: "9 \n" is trimmed to 9, while "6 now" gives
  // none.
  auto kind = base::Atoi(base::TrimUnicodeSpace(message.substr(at + kMarker.size())));
  // The upper bound is checked before the narrowing cast, so 99999999999 is refused rather than
  // turned into some other kind.
  if (!kind || *kind < 0 || *kind > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*kind);
}

// Kinds outside the name table all share the name "unknown"; only the "kind code" line of Message
// still tells 10 from 11.
crashReport webView2ProcessFailureReport(int kind) {
  const std::string_view name = webView2ProcessKindName(kind);
  crashReport r;
  r.Kind = "crash";
  r.Version = std::string(kProgramVersion);
  r.OS = std::string(base::HostOS());
  r.Arch = std::string(base::HostArch());
  r.Device = collectDeviceInfo();
  r.Channel = std::string(kBuildChannel);
  r.SchemaVersion = 2;
  r.Source = "webview2.process";
  r.Label = "windows.webview2.process_failed";
  r.ErrorType = "WebView2ProcessFailed";
  r.ErrorMessage = sanitizeCrashText(fmt::format("WebView2 process failed: {}.", name), 4096);
  // The frame and the fingerprint hint depend on the name alone, so repeated failures of one kind
  // carry equal values.
  r.TopFrame = fmt::format("webview2.process.{}", name);
  r.FingerprintHint = fmt::format("windows.webview2.{}", name);
  r.OccurredAt = nowSeconds();
  r.Message = sanitizeCrashText(
      fmt::format("[windows.webview2.process_failed]\n\nWebView2 reported a failed child "
                  "process.\n\nprocess kind: {}\nkind code: {}",
                  name, kind),
      16384);
  return r;
}

bool webview2GPUDisabledFor(const std::optional<std::string>& value, std::string_view channel) {
  if (value) {
    const std::string word = base::ToLowerUnicode(base::TrimUnicodeSpace(*value));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    // A variable set to nothing or to blanks counts as an answer and keeps the GPU on, even in a
    // preview build.
    if (word.empty() || word == "0" || word == "no" || word == "off" || word == "false") {
      return false;
    }
  }
  // An unknown word falls through to here like an unset variable: "maybe" gives true for "preview"
  // and false for "stable".
  return channel == "preview" || channel == "canary";
}

bool windowsWebview2GPUDisabled() {
  return webview2GPUDisabledFor(base::env::Lookup("KESTOVAN_DESKTOP_DISABLE_WEBVIEW2_GPU"),
                                kBuildChannel);
}

WebviewGpuPolicy linuxWebviewGpuPolicy(std::string_view pattern) {
  glob_t matches{};
  // glob needs a null-terminated string, which a string_view does not promise.
  const std::string pat(pattern);
  const int rc = ::glob(pat.c_str(), 0, nullptr, &matches);
  WebviewGpuPolicy policy = WebviewGpuPolicy::Never;
  // No match is a non-zero result too, so the policy then stays Never.
  if (rc == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      // Really opening the node tests what this process may do with it, which its mere presence
      // would not show.
      const int fd = ::open(matches.gl_pathv[i], O_RDWR | O_CLOEXEC | O_NOCTTY);
      // One node that cannot be opened does not settle the matter; the next match is tried.
      if (fd < 0) continue;
      ::close(fd);
      policy = WebviewGpuPolicy::OnDemand;
      break;
    }
  }
  ::globfree(&matches);
  return policy;
}

std::string singleInstanceIDFor(std::string_view home) {
  const std::string_view trimmed = base::TrimUnicodeSpace(home);
  if (trimmed.empty()) return std::string(kSingleInstanceAppID);
  std::string dir(trimmed);
  // A file name inside the folder is made canonical, and Dir then takes that name off again. If
  // the result is empty, the trimmed spelling is used as it stands.
  const std::string canonical =
      session::CanonicalSessionPath(paths::Join({trimmed, ".kestovan-home.identity"}));
  // Two spellings of one folder (a link, a trailing "/.") give one id.
  if (!canonical.empty()) dir = paths::Dir(canonical);
  // Hashing keeps the id to letters, digits and dots whatever the path contains;
  // AcquireSingleInstance refuses ids with characters such as "/" because it builds file names
  // from them.
  return fmt::format("{}.{}", kSingleInstanceAppID, base::Sha256Hex(paths::CleanPath(dir), 8));
}

std::string singleInstanceID() { return singleInstanceIDFor(paths::kestovanHomeDir()); }

std::optional<SingleInstanceLock> singleInstanceLock(std::shared_ptr<App> app) {
  // A variable that is set but empty counts as not set here.
  if (!base::env::Get("KESTOVAN_DEV").empty()) return std::nullopt;
  SingleInstanceLock lock;
  lock.uniqueID = singleInstanceID();
  // The second process's arguments and folder do not matter: a second start only brings the
  // running window back. The lock outlives nothing of the App's, so it holds it weakly.
  lock.onSecondInstance = [weak = std::weak_ptr<App>(app)](std::vector<std::string>, std::string) {
    // AcquireSingleInstance runs this on its callback thread, not the main one. The shared pointer
    // keeps the App alive until the call returns.
    if (auto a = weak.lock()) a->showMainWindowFrom("second_instance");
  };
  return lock;
}

}  // namespace kestovan::desktop
