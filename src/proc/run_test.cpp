#include "proc/run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "proc/test_helpers.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"

namespace kestovan::proc {

// Reaches into a tracked command to replay the start of a run step by step.
class TrackedCommandTestPeer {
 public:
  static void RecordStart(TrackedCommand& tc, Job job) { tc.core_->RecordStart(std::move(job)); }
  static void RecordTracker(TrackedCommand& tc, std::shared_ptr<TreeTracker> t) {
    tc.core_->RecordTracker(std::move(t));
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Reaper;
using testing::TaggedPids;
using testing::WaitUntil;

// A tree: a child in the group, a grandchild that left group and session (setsid) below a parent
// that stays, all writing to the command's output.
constexpr const char* kTreeScript =
    "sleep 1000 & echo child $!\n"
    "sh -c 'setsid sleep 1000 & echo escaped $!; exec sleep 1000' & echo parent $!\n"
    "echo root $$\n"
    "wait\n";

std::shared_ptr<Command> Shell(base::Context ctx, const std::string& script) {
  return std::make_shared<Command>(std::move(ctx), "sh", std::vector<std::string>{"-c", script});
}

TEST(RunOptionsTest, ZeroDurationsTakeDefaults) {
  RunOptions o = NormalizeRunOptions({});
  EXPECT_EQ(o.CancelWaitGrace, 1s);
  EXPECT_EQ(o.RetryKillInterval, 500ms);
  EXPECT_EQ(o.RetryKillWindow, 5s);
  RunOptions neg;
  neg.CancelWaitGrace = -1s;
  neg.RetryKillInterval = 2s;
  o = NormalizeRunOptions(neg);
  EXPECT_EQ(o.CancelWaitGrace, 1s);
  EXPECT_EQ(o.RetryKillInterval, 2s);
}

TEST(CanceledWaitErrorTest, MessageAndCauses) {
  base::Error cause = base::NewError("user interrupt");
  base::Error exit = base::MakeError<ExitError>(0, SIGKILL, false);
  struct Case {
    base::Error cause;
    base::Error wait;
    std::string message;
    size_t causes;
  };
  const Case cases[] = {
      {{}, {}, "command wait canceled", 0},
      {cause, {}, "user interrupt", 1},
      {{}, exit, "signal: killed", 1},
      {cause, exit, "user interrupt", 2},
  };
  for (const auto& c : cases) {
    base::Error err = base::MakeError<CanceledWaitError>(c.cause, c.wait);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Causes().size(), c.causes);
    if (c.cause) {
      EXPECT_TRUE(base::Is(err, c.cause));
    }
    if (c.wait) {
      EXPECT_EQ(ExitCode(err), 128 + SIGKILL);
    }
  }
}

TEST(RunCommandTest, EndsNormally) {
  auto out = Capture::New();
  auto cmd = Shell(base::Background(), "echo hi; exit 2");
  cmd->Stdout = out->AsStdio();
  RunOptions opts;
  opts.TrackProcessTree = true;
  opts.Source = "user_shell";
  opts.CommandPreview = "echo hi; exit 2";
  auto [tc, err] = RunCommand(base::Background(), cmd, opts);
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(ExitCode(err), 2);
  EXPECT_EQ(base::As<CanceledWaitError>(err), nullptr);
  EXPECT_EQ(out->String(), "hi\n");
  RunDiagnostics d = tc->Diagnostics();
  EXPECT_EQ(d.KillCalls, 0);
  EXPECT_EQ(d.RootPID, cmd->Pid());
  EXPECT_TRUE(d.Tracked);
  EXPECT_TRUE(d.JobObjectCreated);
  EXPECT_TRUE(d.TreeTrackerStarted);
  EXPECT_EQ(d.Source, "user_shell");
  EXPECT_EQ(d.CommandPreview, "echo hi; exit 2");
  EXPECT_FALSE(d.CancelWaitGraceExpired);

  auto plain_out = Capture::New();
  auto plain = Shell(base::Background(), "echo plain");
  plain->Stdout = plain_out->AsStdio();
  auto untracked = RunCommand(base::Background(), plain, {});
  EXPECT_EQ(untracked.tracked, nullptr);
  EXPECT_FALSE(untracked.err);
  EXPECT_EQ(plain_out->String(), "plain\n");

  auto missing = std::make_shared<Command>("kestovan-no-such-program");
  RunOptions tracked;
  tracked.TrackProcessTree = true;
  auto failed = RunCommand(base::Background(), missing, tracked);
  EXPECT_TRUE(base::Is(failed.err, ErrNotFound));
  ASSERT_NE(failed.tracked, nullptr);
  EXPECT_FALSE(failed.tracked->Diagnostics().Tracked);
}

TEST(RunCommandTest, OnStartSeesTheStartedCommandBeforeTheWait) {
  for (bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    auto out = Capture::New();
    auto cmd = Shell(base::Background(), "read line; echo got $line");
    cmd->Stdout = out->AsStdio();
    cmd->Stdin = Stdio::Data("x\n");
    RunOptions opts;
    opts.TrackProcessTree = tracked;
    int calls = 0;
    opts.OnStart = [&](Command& c) {
      ++calls;
      EXPECT_TRUE(c.Started());
      EXPECT_GT(c.Pid(), 0);
      EXPECT_TRUE(out->String().empty());  // the wait has not begun
    };
    auto [tc, err] = RunCommand(base::Background(), cmd, opts);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out->String(), "got x\n");
  }
}

TEST(RunCommandTest, KillAfterNormalEndEndsWhatTheCommandLeftRunning) {
  RunOptions opts;
  opts.TrackProcessTree = true;
  for (bool kill : {true, false}) {
    auto out = Capture::New();
    auto cmd = Shell(base::Background(), "sleep 1000 >/dev/null 2>&1 & echo bg $!");
    cmd->Stdout = out->AsStdio();
    auto [tc, err] = RunCommand(base::Background(), cmd, opts);
    ASSERT_FALSE(err) << err.Message();
    Reaper reaper;
    ASSERT_TRUE(reaper.Add(TaggedPids(out->String())["bg"]));
    ASSERT_FALSE(reaper.AllGone());
    if (kill) {
      tc->Kill();
      EXPECT_EQ(tc->Diagnostics().KillCalls, 1);
      EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
    } else {
      // Dropping the tracked command closes the job without killing what runs in it.
      tc.reset();
      EXPECT_FALSE(reaper.AllGone());
    }
  }
}

class CancelTreeTest : public ::testing::TestWithParam<bool> {};

TEST_P(CancelTreeTest, CancelKillsTheWholeTree) {
  const bool tracked = GetParam();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = Capture::New();
  auto cmd = Shell(ctx, kTreeScript);
  cmd->Stdout = out->AsStdio();
  // Only a fault could make the output outlive the tree; it would then not hang the test.
  cmd->WaitDelay = 60s;
  RunOptions opts;
  opts.TrackProcessTree = tracked;
  opts.CancelWaitGrace = 60s;
  RunResult result;
  std::jthread run([&, ctx = ctx] { result = RunCommand(ctx, cmd, opts); });

  Reaper reaper;
  std::map<std::string, int> pids;
  ASSERT_TRUE(WaitUntil([&] {
    pids = TaggedPids(out->String());
    return pids.size() == 4;
  })) << out->String();
  for (const auto& [tag, pid] : pids) ASSERT_TRUE(reaper.Add(pid)) << tag;

  base::Error cause = base::NewError("user interrupt");
  cancel.Cancel(cause);
  run.join();
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
  EXPECT_FALSE(base::Is(result.err, ErrWaitDelay)) << result.err.Message();
  if (tracked) {
    // The command ended after the kill: the error carries the cause and the exit.
    ASSERT_NE(base::As<CanceledWaitError>(result.err), nullptr) << result.err.Message();
    EXPECT_EQ(result.err.Message(), "user interrupt");
    EXPECT_TRUE(base::Is(result.err, cause));
    EXPECT_GT(ExitCode(result.err), 128);  // ended by a signal of one of the kills
    RunDiagnostics d = result.tracked->Diagnostics();
    EXPECT_GE(d.KillCalls, 1);
    EXPECT_FALSE(d.CancelWaitGraceExpired);
  } else {
    EXPECT_EQ(result.tracked, nullptr);
    // Killed by the tree kill, or (when it saw its children end first) exited cleanly and
    // reported as interrupted.
    EXPECT_TRUE(ExitCode(result.err) > 128 || base::Is(result.err, base::Canceled))
        << result.err.Message();
  }
}

INSTANTIATE_TEST_SUITE_P(TrackedAndUntracked, CancelTreeTest, ::testing::Bool());

TEST(RunCommandTest, BlockedWaitAfterCancelIsRetriedInTheBackground) {
  testsupport::LogFile log;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = Capture::New();
  auto cmd = Shell(ctx, "echo started; exec sleep 1000");
  cmd->Stdout = out->AsStdio();
  RunOptions opts;  // default durations: 1 s, 500 ms, 5 s
  opts.TrackProcessTree = true;
  opts.Source = "bash_tool";
  opts.ShellKind = "bash";
  opts.CommandPreview = "sleep";
  opts.Clock = &clock;
  RunResult result;
  std::jthread run([&, ctx = ctx] { result = RunCommand(ctx, cmd, opts); });
  Reaper reaper;
  ASSERT_TRUE(WaitUntil([&] { return out->String() == "started\n"; }));
  const int root = cmd->Pid();
  reaper.Add(root);

  // A process outside the command's tree holds the command's output open, so the wait cannot
  // end when the tree is killed.
  auto holder_out = Capture::New();
  auto holder = std::make_shared<Command>(
      "sh", std::vector<std::string>{
                "-c", "exec 3>/proc/" + std::to_string(root) + "/fd/1; echo ok; exec sleep 1000"});
  holder->Stdout = holder_out->AsStdio();
  ASSERT_FALSE(holder->Start());
  std::jthread holder_wait([&] { (void)holder->Wait(); });
  reaper.Add(holder->Pid());
  ASSERT_TRUE(WaitUntil([&] { return holder_out->String() == "ok\n"; }));

  base::Error cause = base::NewError("turn cancelled");
  cancel.Cancel(cause);
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 60s));  // the grace timer
  clock.Advance(1s);
  run.join();
  EXPECT_EQ(result.err, cause);
  ASSERT_NE(result.tracked, nullptr);
  RunDiagnostics d = result.tracked->Diagnostics();
  EXPECT_TRUE(d.CancelWaitGraceExpired);
  EXPECT_EQ(d.CancelRetryWindowMillis, 5000);
  EXPECT_GE(d.KillCalls, 1);
  std::string text = log.Text();
  EXPECT_NE(text.find("proc: command wait still blocked after cancellation"), std::string::npos);
  EXPECT_NE(text.find("\"source\":\"bash_tool\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"root_pid\":" + std::to_string(root)), std::string::npos) << text;
  EXPECT_NE(text.find("\"retry_window_ms\":5000"), std::string::npos) << text;

  // One kill per interval while the window lasts.
  ASSERT_TRUE(clock.BlockUntilWaiters(2, 60s));  // ticker and window
  for (int k = 1; k <= 3; ++k) {
    clock.Advance(500ms);
    ASSERT_TRUE(WaitUntil([&] {
      return result.tracked->Diagnostics().RetryKillCalls == k && clock.Waiters() == 2;
    })) << k;
  }
  clock.Advance(3500ms);
  ASSERT_TRUE(WaitUntil([&] {
    return log.Text().find("proc: command cleanup retry window ended") != std::string::npos;
  }));
  EXPECT_GE(result.tracked->Diagnostics().RetryKillCalls, 3);
  EXPECT_NE(log.Text().find("\"retry_kill_calls\":"), std::string::npos);

  // The holder goes; the blocked wait ends and the run can be dropped.
  holder->Proc()->Signal(SIGKILL);
  holder_wait.join();
  result.tracked.reset();
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
}

// The processes whose environment carries "<key>=<value>" (ended ones have none).
std::vector<int> ProcessesWithEnv(const std::string& entry) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* e = ::readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(entry + '\0') != std::string::npos) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// Ended children of this process that nobody has reaped.
std::vector<int> ZombieChildren() {
  std::vector<int> out;
  for (const auto& [pid, rec] : ReadProcessTable().by_pid) {
    if (rec.parent == getpid() && rec.Ended()) out.push_back(pid);
  }
  return out;
}

// Cancelled at any point, tracked or not and with several runs at once, a run reports the
// cancellation (a tracked one its cause) and leaves nothing behind, however its processes detach: a
// child that leaves group and session while the kill runs, and one that a subshell orphans before
// it.
TEST(RunCommandTest, CancelAtAnyPointReportsTheCauseAndLeavesNoProcess) {
  enum class Point { kBeforeStart, kDuringStart, kMidRun };
  struct Case {
    const char* name;
    Point point;
    bool tracked;
  };
  const Case cases[] = {
      {"before start", Point::kBeforeStart, false},
      {"before start, tracked", Point::kBeforeStart, true},
      {"during start", Point::kDuringStart, false},
      {"during start, tracked", Point::kDuringStart, true},
      {"mid-run", Point::kMidRun, false},
      {"mid-run, tracked", Point::kMidRun, true},
  };
  constexpr const char* kScript =
      "setsid sleep 300 >/dev/null 2>&1 &\n"
      "(setsid sleep 300 >/dev/null 2>&1 &)\n"
      "echo ready\n"
      "wait\n";
  const std::string tag = "KESTOVAN_PROC_TEST_TAG=cancel-" + std::to_string(getpid());
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;

  std::atomic<int> runs{0};
  auto one = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error cause = base::NewError("test cancel");
    auto out = Capture::New();
    auto cmd = std::make_shared<Command>(ctx, "bash", std::vector<std::string>{"-c", kScript});
    cmd->Env = std::vector<std::string>{"PATH=/usr/bin:/bin", tag};
    cmd->Stdout = out->AsStdio();
    RunOptions opts;
    opts.TrackProcessTree = c.tracked;
    opts.CancelWaitGrace = 60s;  // a wait that does not end is a fault, not a hang
    if (c.point == Point::kBeforeStart) cancel.Cancel(cause);
    std::jthread canceller([&, cancel = cancel] {
      if (c.point == Point::kDuringStart) cancel.Cancel(cause);
      if (c.point == Point::kMidRun) {
        WaitUntil([&] { return out->String() == "ready\n"; });
        cancel.Cancel(cause);
      }
    });
    RunResult result = RunCommand(ctx, cmd, opts);
    canceller.join();
    if (c.tracked || c.point == Point::kBeforeStart) {
      EXPECT_TRUE(base::Is(result.err, cause)) << result.err.Message();
      EXPECT_EQ(result.err.Message(), "test cancel");
    } else {
      // An untracked run reports the cause when it did not start, else how the tree kill ended it.
      EXPECT_TRUE(base::Is(result.err, cause) || ExitCode(result.err) > 128 ||
                  base::Is(result.err, base::Canceled))
          << result.err.Message();
    }
    if (c.tracked && result.tracked) {
      EXPECT_FALSE(result.tracked->Diagnostics().CancelWaitGraceExpired);
    }
    ++runs;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          for (const auto& c : cases) one(c);
        }
      });
    }
  }
  EXPECT_EQ(runs.load(), kThreads * kRounds * static_cast<int>(std::size(cases)));

  std::vector<int> left;
  EXPECT_TRUE(WaitUntil([&] {
    left = ProcessesWithEnv(tag);
    return left.empty();
  })) << "processes left: "
      << left.size();
  for (int pid : left) ::kill(pid, SIGKILL);
  // Orphans handed to this program are reaped, not left as zombies.
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildren().empty(); }))
      << "zombies: " << ZombieChildren().size();
}

// The wait learns that the command ended before it learns of the cancellation that ended it: a
// callback registered ahead of the wait's kills the command and holds the cancellation back until
// the run has returned.
TEST(RunCommandTest, CommandEndedByTheCancellationStillReportsTheCause) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto out = Capture::New();
  auto cmd = Shell(ctx, "read go; echo ready; exec sleep 1000");
  cmd->Stdin = Stdio::Data("go\n");  // written by the wait: "ready" means it is waiting
  cmd->Stdout = out->AsStdio();
  RunOptions opts;
  opts.TrackProcessTree = true;
  opts.CancelWaitGrace = 60s;
  std::atomic<bool> returned{false};
  base::CancelRegistration hold;
  opts.OnStart = [&, ctx = ctx](Command& started) {
    hold = ctx.OnCancel([&, proc = started.Proc()] {
      proc->Signal(SIGKILL);
      WaitUntil([&] { return returned.load(); });
    });
  };
  base::Error cause = base::NewError("user interrupt");
  std::jthread canceller([&, cancel = cancel] {
    WaitUntil([&] { return out->String() == "ready\n"; });
    cancel.Cancel(cause);
  });
  RunResult result = RunCommand(ctx, cmd, opts);
  returned = true;
  canceller.join();
  EXPECT_EQ(result.err.Message(), "user interrupt");
  EXPECT_TRUE(base::Is(result.err, cause));
  EXPECT_EQ(ExitCode(result.err), 128 + SIGKILL);
}

TEST(RunCommandTest, KillBeforeTheStartIsRecordedEndsJobAndTracker) {
  auto cmd = std::make_shared<Command>(
      "sh", std::vector<std::string>{"-c", "sleep 1000 >/dev/null & echo bg $!; exec sleep 1000"});
  auto out = Capture::New();
  cmd->Stdout = out->AsStdio();
  TrackedCommand tc(cmd);
  tc.Kill();  // nothing started yet: nothing to kill
  auto job = StartTracked(cmd.get());
  ASSERT_TRUE(job.has_value());
  Reaper reaper;
  reaper.Add(cmd->Pid());
  TrackedCommandTestPeer::RecordStart(tc, std::move(*job));
  TrackedCommandTestPeer::RecordTracker(tc, TrackTree(cmd.get()));
  base::Error err = cmd->Wait();
  EXPECT_EQ(ExitCode(err), 128 + SIGKILL) << err.Message();
  RunDiagnostics d = tc.Diagnostics();
  EXPECT_EQ(d.KillCalls, 1);
  EXPECT_TRUE(d.Tracked);
  EXPECT_TRUE(d.JobObjectCreated);
  EXPECT_FALSE(d.TreeTrackerStarted);
  int bg = TaggedPids(out->String())["bg"];
  if (bg > 0) reaper.Add(bg);  // when it got that far before the group was killed
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
}

}  // namespace
}  // namespace kestovan::proc
