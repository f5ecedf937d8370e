#include "proc/bounded_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "proc/command.h"
#include "proc/process.h"
#include "proc/test_helpers.h"
#include "testsupport/temp_dir.h"

namespace kestovan::proc {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

int pidIn(const std::string& path) {
  int pid = 0;
  EXPECT_TRUE(testing::WaitUntil([&] {
    pid = std::atoi(readFile(path).c_str());
    return pid > 0;
  }));
  return pid;
}

TEST(BoundedRun, FeedsInputAndCapturesBothStreams) {
  BoundedRun run;
  run.Program = "sh";
  run.Args = {"-c", "cat; echo '  oops  ' >&2; exit 3"};
  run.Timeout = 60s;
  run.Input = "héllo";
  run.OutputLimit = 3;
  BoundedRunResult res = RunBounded(base::Background(), run);
  EXPECT_EQ(ExitCode(res.Err), 3);
  EXPECT_FALSE(res.TimedOut);
  EXPECT_EQ(res.Output, "h\xc3\xa9");
  EXPECT_EQ(res.OutputTotal, 6u);
  EXPECT_TRUE(res.OutputTruncated);
  EXPECT_EQ(res.ErrorOutput, "oops");

  run.Program = "kestovan-no-such-program";
  EXPECT_TRUE(base::Is(RunBounded(base::Background(), run).Err, ErrNotFound));
}

// The limit passes on a fake clock: the program and what it started are killed, and the result
// says so. The caller's own context ending is not a time-out.
TEST(BoundedRun, KillsTheTreeAtTheLimit) {
  testsupport::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  base::FakeClock clock;
  BoundedRun run;
  run.Program = "sh";
  run.Args = {"-c", "sleep 600 & echo $! > '" + pidFile + "'; wait"};
  run.Timeout = 3s;
  run.Clock = &clock;
  BoundedRunResult res;
  std::thread t([&] { res = RunBounded(base::Background(), run); });
  const auto child = ReadProcess(pidIn(pidFile));
  ASSERT_TRUE(child);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(3s);
  t.join();
  EXPECT_TRUE(res.TimedOut);
  EXPECT_TRUE(base::Is(res.Err, base::DeadlineExceeded)) << res.Err.Message();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::Gone(*child); }));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::remove(pidFile.c_str());
  std::thread t2([&] { res = RunBounded(ctx, run); });
  pidIn(pidFile);
  cancel();
  t2.join();
  EXPECT_TRUE(res.Err);
  EXPECT_FALSE(res.TimedOut);
}

// A program that forks a server keeping its streams: with the output on the null device the run
// ends at the program's exit, and the server is left running.
TEST(BoundedRun, LeavesAServerRunningAfterACleanExit) {
  testsupport::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  BoundedRun run;
  run.Program = "sh";
  run.Args = {"-c", "sleep 600 & echo $! > '" + pidFile + "'; exit 0"};
  run.Timeout = 60s;
  run.CaptureOutput = false;
  const auto start = std::chrono::steady_clock::now();
  BoundedRunResult res = RunBounded(base::Background(), run);
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  const int server = pidIn(pidFile);
  EXPECT_EQ(::kill(server, 0), 0);
  ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace kestovan::proc
