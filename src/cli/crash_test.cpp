// The crash capture in real child processes: an uncaught exception thrown deep in the program
// becomes one sanitised report, a fatal signal a raw stack file that the listing turns into one.
#include "cli/crash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "cli/testdata/crash_frames/a_folder_name_long_enough_to_be_taken_for_a_secret/nested_frames/deep_thrower.h"
#include "crashreport/crashreport.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

// The message mixes a plain marker with two parts shaped like secrets. The report test searches
// for a piece of each, so it also notices a message that was stored with only its secrets masked.
constexpr const char* kWhat = "what-text password=hunter2 sk-proj-abcdefghijklmnop1234";

// Runs in the child process, with the home folder as its first argument. The failure happens
// inside run, when the handlers are already installed; if fail returns, so does the child, with 0.
int crashChild(const std::vector<std::string>& args, const std::function<void()>& fail) {
  // Must come before runWithCrashCapture, which copies the home folder into a fixed buffer once,
  // at installation.
  base::env::Set("KESTOVAN_HOME", args.at(0));
  return runWithCrashCapture({}, "v7.7.7",
                             [&](const std::vector<std::string>&, std::string_view) -> int {
                               fail();
                               return 0;
                             });
}

KESTOVAN_TEST_CHILD(crash_capture_throw) {
  return crashChild(args, [] { crashtest::ThrowFromDeepFrame(kWhat); });
}

// The line of the failing call below: vector::at raises the failure inside the standard library.
constexpr int kAtLine = __LINE__ + 2;
// Kept out of line so that it has a stack frame of its own, which the test expects as the top
// frame.
[[gnu::noinline]] int ReadCell(const std::vector<int>& row, size_t at) {
  int cell = row.at(at);
  // An empty barrier that adds no instruction but keeps the read of the cell ahead of it.
  asm volatile("" ::: "memory");
  return cell;
}

KESTOVAN_TEST_CHILD(crash_capture_at) {
  // The row has two cells, so index 7 makes at() throw std::out_of_range.
  return crashChild(args, [] { (void)ReadCell({1, 2}, 7); });
}

KESTOVAN_TEST_CHILD(crash_capture_segv) {
  return crashChild(args, [] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    // Raises the same signal in case the write to null did not trap.
    std::raise(SIGSEGV);
  });
}

KESTOVAN_TEST_CHILD(crash_capture_quiet) {
  // Does nothing itself: what the test looks for is done by the installation before run is called.
  return crashChild(args, [] {});
}

// Each test gets its own temporary folder, so the files found under home come from the children it
// started.
class CrashCapture : public ::testing::Test {
 protected:
  std::string home() const { return dir_ / "home"; }

  // Runs the child role to its end; its pid.
  pid_t Crash(const char* role, int want_signal) {
    pid_t pid = testsupport::SpawnChild(role, {home()});
    EXPECT_GT(pid, 0);
    // A child killed by a signal is reported as 128 plus its number, so SIGABRT (6) gives 134.
    // This also shows that the handlers let the process die of the signal.
    EXPECT_EQ(testsupport::WaitChild(pid), 128 + want_signal);
    return pid;
  }

  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code a missing home folder gives an empty list. The order of entries is
    // unspecified, so tests check for a single file before they use the first.
    for (const auto& e : fs::recursive_directory_iterator(home(), ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
  }

  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which equals none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  testsupport::TempDir dir_{"cli-crash-"};
};

TEST_F(CrashCapture, UncaughtExceptionLeavesOneReportWithItsTypeAndThrowingFrame) {
  {
    // Only for the call in this process; the child gets its home folder as an argument.
    base::env::ScopedOverride env(std::map<std::string, std::string>{{"KESTOVAN_HOME", home()}});
    EXPECT_EQ(crashReportDir(), home() + "/cli-crash-reports");
  }
  // The terminate handler ends in abort, hence SIGABRT for an exception.
  const pid_t pid = Crash("crash_capture_throw", SIGABRT);

  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  const fs::path& file = files[0];
  EXPECT_EQ(file.parent_path(), fs::path(crashreport::ReportDir(home())));
  // The name is 20 digits, the child's pid and 16 hex digits; the doubled braces are fmt's escape
  // for the single ones of the pattern.
  EXPECT_TRUE(RE2::FullMatch(file.filename().string(),
                             fmt::format(R"(\d{{20}}-{}-[0-9a-f]{{16}}\.json)", pid)))
      << file;
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);

  const std::string text = testsupport::FileText(file);
  for (std::string_view part : {"what-text", "hunter2", "abcdefghijklmnop"}) {
    EXPECT_EQ(text.find(part), std::string::npos) << part;
  }
  auto json = base::ParseJson(text);
  ASSERT_TRUE(json) << text;
  EXPECT_EQ((*json)["errorType"], "std::runtime_error");
  EXPECT_EQ((*json)["version"], "v7.7.7");
  const std::string file_line = fmt::format("<path>/deep_thrower.h:{}", crashtest::kDeepThrowLine);
  EXPECT_EQ((*json)["topFrame"], "kestovan::cli::crashtest::ThrowFromDeepFrame " + file_line)
      << (*json)["stack"].get<std::string>();
  // The capture's own frames are on the stack, above the throw.
  const std::string stack = (*json)["stack"];
  // A smaller offset is nearer the top of the stack. A missing crashOnTerminate frame gives npos,
  // the largest value, and fails too.
  EXPECT_LT(stack.find("crashOnTerminate(...)"), stack.find(file_line)) << stack;
}

TEST_F(CrashCapture, FailureRaisedByTheStandardLibraryNamesTheCallerAsTopFrame) {
  Crash("crash_capture_at", SIGABRT);
  auto list = crashreport::List(home());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const crashreport::Report& r = list->front().report;
  EXPECT_EQ(r.ErrorType, "std::out_of_range");
  // The library's own frames lie above ReadCell, yet the report must name the line in this file.
  EXPECT_EQ(r.TopFrame,
            fmt::format("kestovan::cli::{{anonymous}}::ReadCell <path>/crash_test.cpp:{}", kAtLine))
      << r.Stack;
}

TEST_F(CrashCapture, FatalSignalLeavesARawStackThatTheListingTurnsIntoAReport) {
  // The clock is read on both sides of the child's run, so the capture time must fall between the
  // two.
  const auto before = base::RealClock().Now();
  const pid_t pid = Crash("crash_capture_segv", SIGSEGV);
  const auto after = base::RealClock().Now();

  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string raw = files[0].filename();
  EXPECT_TRUE(RE2::FullMatch(raw, fmt::format(R"(\.signal-\d+-{}\.raw)", pid))) << raw;
  EXPECT_EQ(Mode(files[0]), 0600u);
  const std::string text = testsupport::FileText(files[0]);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("kestovan signal stack\nsignal: SIGSEGV\nversion: v7.7.7\ntime: ", 0), 0u)
      << text;

  // Listing is what converts the raw file, so its name and text had to be checked before this
  // call.
  auto list = crashreport::List(home());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const crashreport::Pending& p = list->front();
  EXPECT_EQ(p.report.ErrorType, "SIGSEGV");
  EXPECT_EQ(p.report.Version, "v7.7.7");
  EXPECT_FALSE(p.report.Stack.empty());
  EXPECT_GE(p.CapturedAt(), before);
  EXPECT_LE(p.CapturedAt(), after);
  EXPECT_EQ(base::ParseRfc3339(p.report.OccurredAt).value(), p.CapturedAt());
  // Still one file: the report has taken the place of the raw stack.
  files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), p.ID + ".json");
}

// Nothing else lists reports until the report command runs: the next start turns a raw stack an
// earlier fatal signal left into its report.
TEST_F(CrashCapture, TheNextStartTurnsARawStackIntoAReport) {
  Crash("crash_capture_segv", SIGSEGV);
  ASSERT_EQ(Files().size(), 1u);
  const pid_t quiet = testsupport::SpawnChild("crash_capture_quiet", {home()});
  ASSERT_GT(quiet, 0);
  EXPECT_EQ(testsupport::WaitChild(quiet), 0);
  // Looks at the folder directly, since crashreport::List would do the conversion itself and hide
  // whether the start did.
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".json") << files[0];
}

}  // namespace
}  // namespace kestovan::cli
