/*
 * Checks the failure parser, the crash report built from it, both loggers, the GPU switches and
 * the single-instance id and lock. The capture logger is driven with its two hooks replaced by
 * lambdas that collect reports and metrics, and once with its default writer pointed at a
 * temporary state folder. Tests that depend on the environment set it through a scoped override.
 * Those that need files or folders create them in a temporary directory, so paths and links are
 * real ones. The lock test calls its callback directly and takes no lock on disk.
 */
#include "desktop/shell_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "base/json.h"
#include "base/platform.h"
#include "crashreport/crashreport.h"
#include "desktop/crash_report.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

// Records what reaches it, one "LEVEL text" entry per message.
class recordingLogger : public ShellLogger {
 public:
  void Print(std::string_view m) override { add("PRINT", m); }
  void Trace(std::string_view m) override { add("TRACE", m); }
  void Debug(std::string_view m) override { add("DEBUG", m); }
  void Info(std::string_view m) override { add("INFO", m); }
  void Warning(std::string_view m) override { add("WARN", m); }
  void Error(std::string_view m) override { add("ERROR", m); }
  // Unlike the console logger's Fatal this one returns, so a test can go on and look at what was
  // recorded.
  void Fatal(std::string_view m) override { add("FATAL", m); }
  std::vector<std::string> lines;

 private:
  void add(std::string_view level, std::string_view m) {
    lines.push_back(std::string(level) + " " + std::string(m));
  }
};

// The number must be the whole rest of the message after the last marker. When that rest is not a
// number the parser does not fall back to an earlier marker, so "kind 9" followed by "kind x"
// gives none.
TEST(ShellSupportTest, ParsesTheLastProcessFailureOfAMessage) {
  struct Case {
    std::string_view message;
    std::optional<int> want;
  };
  // 99999999999 is beyond the largest int and is refused, not cut down. The lower-case "process
  // failed" row shows that the marker is matched with case.
  const Case cases[] = {
      {"CoreWebView2: Process failed with kind 6", 6},
      {"Process failed with kind 0", 0},
      {"Process failed with kind 9 \n", 9},
      {"web process: Process failed with kind\t1", std::nullopt},  // the marker ends in a space
      {"Process failed with kind 1; Process failed with kind 9", 9},
      {"Process failed with kind 9; Process failed with kind x", std::nullopt},
      {"Process failed with kind 10", 10},  // a kind without a name: "unknown"
      {"Process failed with kind 99999999999", std::nullopt},
      {"Process failed with kind -1", std::nullopt},
      {"Process failed with kind gpu", std::nullopt},
      {"Process failed with kind ", std::nullopt},
      {"Process failed with kind 6 now", std::nullopt},
      {"process failed with kind 6", std::nullopt},
      {"nothing to see", std::nullopt},
  };
  // The message is printed on a mismatch, since the rows share one expectation.
  for (const Case& c : cases)
    EXPECT_EQ(parseWebView2ProcessFailure(c.message), c.want) << c.message;
}

// Kind 6 is followed into each field that carries the name; the number itself appears only at the
// end of Message.
TEST(ShellSupportTest, TheFailureReportNamesTheKind) {
  const crashReport r = webView2ProcessFailureReport(6);
  EXPECT_EQ(r.Kind, "crash");
  EXPECT_EQ(r.Version, kProgramVersion);
  EXPECT_EQ(r.OS, base::HostOS());
  EXPECT_EQ(r.Arch, base::HostArch());
  EXPECT_EQ(r.Channel, kBuildChannel);
  EXPECT_EQ(r.SchemaVersion, 2);
  EXPECT_EQ(r.Source, "webview2.process");
  EXPECT_EQ(r.Label, "windows.webview2.process_failed");
  EXPECT_EQ(r.ErrorType, "WebView2ProcessFailed");
  EXPECT_EQ(r.ErrorMessage, "WebView2 process failed: gpu_process_exited.");
  EXPECT_EQ(r.TopFrame, "webview2.process.gpu_process_exited");
  EXPECT_EQ(r.FingerprintHint, "windows.webview2.gpu_process_exited");
  EXPECT_EQ(r.Message,
            "[windows.webview2.process_failed]\n\nWebView2 reported a failed child process.\n\n"
            "process kind: gpu_process_exited\nkind code: 6");
  // There is no stack to report for a failed child process, and the builder leaves the field
  // unset.
  EXPECT_TRUE(r.Stack.empty());
  // This has to stop the test when it fails, because the next line reads through the optional.
  ASSERT_TRUE(r.Device.has_value());
  EXPECT_GE(r.Device->Cores, 1);
  // The pattern has no place for a fraction, so it also checks that the time is cut to whole
  // seconds.
  EXPECT_TRUE(RE2::FullMatch(r.OccurredAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << r.OccurredAt;
  // The keys in their order, the device after the message, empty fields left out.
  base::Json j = r.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison is by position, so it holds only while the JSON object keeps insertion order;
  // sorted keys would begin with "arch".
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "os", "arch", "message", "device",
                                            "schemaVersion", "source", "label", "errorType",
                                            "errorMessage", "topFrame", "fingerprintHint",
                                            "channel", "occurredAt"}));
  // It reads back as the crash report package reads its files.
  auto text = base::ParseJsonKeepNumbers(base::CompactJson(j));
  // Parsing must have worked before the value is dereferenced for the next step.
  ASSERT_TRUE(text.has_value());
  auto back = crashreport::Report::FromJson(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, r);

  // Kinds 1 and 9 check the table at two more places, 9 being its last entry.
  EXPECT_EQ(webView2ProcessFailureReport(1).TopFrame, "webview2.process.render_process_exited");
  EXPECT_EQ(webView2ProcessFailureReport(9).FingerprintHint,
            "windows.webview2.unknown_process_exited");
}

TEST(ShellSupportTest, TheLoggerCapturesFailuresOnTheErrorLevelsOnly) {
  auto delegate = std::make_shared<recordingLogger>();
  // Without an App the metrics can be seen only through the recordMetric hook set below.
  auto logger = newCrashCaptureLogger(delegate, nullptr);
  std::vector<crashReport> reports;
  std::vector<std::string> metrics;
  // Replacing the writer keeps this test from writing report files.
  logger->writeReport = [&](const crashReport& r) {
    reports.push_back(r);
    return true;
  };
  logger->recordMetric = [&](std::string_view signal, std::string_view detail) {
    metrics.push_back(std::string(signal) + "=" + std::string(detail));
  };
  const std::string failed = "web view: Process failed with kind 6";
  logger->Print(failed);
  logger->Trace(failed);
  logger->Debug(failed);
  logger->Info(failed);
  logger->Warning(failed);
  // Five levels have carried the failure text by now and none may have queued a report.
  EXPECT_TRUE(reports.empty());
  logger->Error(failed);
  // Kind 10 lies just past the name table, yet it is still captured, under the name "unknown".
  logger->Error("Process failed with kind 10");
  logger->Fatal("Process failed with kind 1");
  // Two Error calls and one Fatal call make three reports. The test stops here on another count,
  // since the lines below index into the vector.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].TopFrame, "webview2.process.gpu_process_exited");
  EXPECT_EQ(reports[1].TopFrame, "webview2.process.unknown");
  EXPECT_EQ(reports[2].TopFrame, "webview2.process.render_process_exited");
  EXPECT_EQ(metrics, (std::vector<std::string>{"desktop_webview2_failure=gpu_process_exited",
                                               "desktop_webview2_failure=unknown",
                                               "desktop_webview2_failure=render_process_exited"}));
  // Every message still reaches the delegate, unchanged.
  EXPECT_EQ(delegate->lines,
            (std::vector<std::string>{"PRINT " + failed, "TRACE " + failed, "DEBUG " + failed,
                                      "INFO " + failed, "WARN " + failed, "ERROR " + failed,
                                      "ERROR Process failed with kind 10",
                                      "FATAL Process failed with kind 1"}));
}

// Neither hook is replaced here, so the report takes the default path through writePendingReport.
// With no App and no recordMetric the metric is simply dropped.
TEST(ShellSupportTest, TheLoggerQueuesItsReportInTheStateFolder) {
  testsupport::TempDir dir;
  // The override is declared after the folder and so ends before the folder is destroyed.
  base::env::ScopedOverride env({{"KESTOVAN_STATE_HOME", dir.path()}});
  auto logger = newCrashCaptureLogger(std::make_shared<recordingLogger>(), nullptr);
  logger->Error("Process failed with kind 9");
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "crash-pending")) {
    files.push_back(e.path());
  }
  // One message must leave exactly one file; the read below depends on there being a first.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = base::ParseJson(text);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["topFrame"], "webview2.process.unknown_process_exited");
}

// Fatal is left out because it would end the test process through _Exit.
TEST(ShellSupportTest, TheConsoleLoggerPrintsInfoAndAbove) {
  std::string out;
  auto logger = newConsoleShellLogger([&](std::string_view s) { out += s; });
  logger->Trace("t");
  logger->Debug("d");
  logger->Info("i");
  logger->Warning("w");
  logger->Error("e");
  logger->Print("p");
  // Trace and Debug leave nothing behind, and Print adds no level prefix, so "p" stands alone on
  // its line.
  EXPECT_EQ(out, "INF | i\nWRN | w\nERR | e\np\n");
}

// The rows pair each accepted word with a channel whose default is the opposite, which shows that
// the word wins. "maybe" and the unset value appear with several channels because there the
// channel decides.
TEST(ShellSupportTest, TheGpuVariableAndTheBuildChannel) {
  struct Case {
    std::optional<std::string> value;
    std::string_view channel;
    bool disabled;
  };
  const Case cases[] = {
      {" TRUE ", "stable", true},       {"1", "stable", true},
      {"On", "stable", true},           {"yes", "stable", true},
      {"0", "preview", false},          {"off", "canary", false},
      {"No", "preview", false},         {"false", "canary", false},
      {"", "preview", false},           {"  ", "canary", false},
      {"maybe", "stable", false},       {"maybe", "preview", true},
      {"maybe", "canary", true},        {std::nullopt, "stable", false},
      {std::nullopt, "preview", true},  {std::nullopt, "canary", true},
      {std::nullopt, "nightly", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webview2GPUDisabledFor(c.value, c.channel), c.disabled)
        << (c.value ? *c.value : "<unset>") << " " << c.channel;
  }
  {
    base::env::ScopedOverride env(
        std::map<std::string, std::string>{{"KESTOVAN_DESKTOP_DISABLE_WEBVIEW2_GPU", " TRUE "}});
    EXPECT_TRUE(windowsWebview2GPUDisabled());
  }
  base::env::ScopedOverride env({});
  // This holds for the channels "stable", "preview" and "canary". A build with another channel
  // name, such as "nightly", would fail here, as the rule gives false for it.
  EXPECT_EQ(windowsWebview2GPUDisabled(), kBuildChannel != "stable");
}

TEST(ShellSupportTest, TheLinuxGpuPolicyWantsANodeThatOpensReadWrite) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "renderD128").c_str(), 0700), 0);  // a folder never opens read-write
  // The link points at nothing, so opening it fails although the name exists.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "renderD129").c_str()), 0);
  EXPECT_EQ(linuxWebviewGpuPolicy(dir / "renderD*"), WebviewGpuPolicy::Never);
  EXPECT_EQ(linuxWebviewGpuPolicy(dir / "none*"), WebviewGpuPolicy::Never);
  // A missing parent folder is treated like a pattern without matches.
  EXPECT_EQ(linuxWebviewGpuPolicy(dir / "nowhere/renderD*"), WebviewGpuPolicy::Never);
  // An ordinary file is enough, since the policy asks only whether the open succeeds. Mode 0600
  // lets the owner read and write it, though this descriptor only writes.
  const int fd = ::open((dir / "renderD130").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // glob returns sorted names, so renderD128 and renderD129 are tried first and fail. The result
  // depends on the loop going on to renderD130.
  EXPECT_EQ(linuxWebviewGpuPolicy(dir / "renderD*"), WebviewGpuPolicy::OnDemand);
}

TEST(ShellSupportTest, TheInstanceIdComesFromTheCanonicalHomeFolder) {
  testsupport::TempDir dir;
  const std::string home = dir / "home";
  std::filesystem::create_directory(home);
  std::filesystem::create_directory_symlink(home, dir / "link");
  // The expected hash is taken from home as spelled here, so the temporary directory's own path
  // must already be canonical.
  const std::string want = "dev.kestovan.desktop." + base::Sha256Hex(home, 8);
  EXPECT_EQ(singleInstanceIDFor(home), want);
  // Blanks around the path and a slash at its end must not change the id.
  EXPECT_EQ(singleInstanceIDFor("  " + home + "/  "), want);
  EXPECT_EQ(singleInstanceIDFor(dir / "link"), want);
  // "sub" does not exist, so the dots must be resolved without needing the folder.
  EXPECT_EQ(singleInstanceIDFor(home + "/./sub/.."), want);
  EXPECT_NE(singleInstanceIDFor(dir / "other"), want);
  // Blanks alone count as no home folder, which gives the identifier without a hash.
  EXPECT_EQ(singleInstanceIDFor(" "), "dev.kestovan.desktop");
  base::env::ScopedOverride env({{"KESTOVAN_HOME", home}});
  // The form without an argument must take its folder from KESTOVAN_HOME and reach the same id.
  EXPECT_EQ(singleInstanceID(), want);
}

TEST(ShellSupportTest, TheLockIsLeftOutInDevelopment) {
  {
    base::env::ScopedOverride env(std::map<std::string, std::string>{{"KESTOVAN_DEV", "1"}});
    EXPECT_FALSE(singleInstanceLock(nullptr).has_value());
  }
  testsupport::TempDir dir;
  // KESTOVAN_DEV is set to empty on purpose: that counts as unset and hides any value the
  // surrounding environment has.
  base::env::ScopedOverride env({{"KESTOVAN_HOME", dir.path()}, {"KESTOVAN_DEV", ""}});
  auto lock = singleInstanceLock(nullptr);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->uniqueID, singleInstanceID());
  // Calling an empty std::function would throw, so its presence is checked before the call.
  ASSERT_TRUE(static_cast<bool>(lock->onSecondInstance));
  lock->onSecondInstance({"a"}, "/");  // no App any more: nothing happens
}

}  // namespace
}  // namespace kestovan::desktop
