#include "proc/tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "proc/test_helpers.h"
#include "testsupport/temp_dir.h"

namespace kestovan::proc {
namespace {

using testing::Gone;
using testing::Reaper;
using testing::TaggedPids;
using testing::WaitUntil;

// `sh -c script`, with args as $0, $1, ...
std::shared_ptr<Command> Sh(const std::string& script, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-c", script});
  return std::make_shared<Command>("sh", std::move(args));
}

TEST(ProcessRecordTest, SameProcess) {
  struct Case {
    ProcessRecord a;
    ProcessRecord b;
    bool want;
  };
  const Case cases[] = {
      {{.pid = 5, .created = 7, .hasTimes = true},
       {.pid = 5, .created = 7, .hasTimes = true},
       true},
      {{.pid = 5, .created = 7, .hasTimes = true},
       {.pid = 5, .created = 8, .hasTimes = true},
       false},
      {{.pid = 5, .created = 7, .hasTimes = true},
       {.pid = 6, .created = 7, .hasTimes = true},
       false},
      // Start times decide; a program that changed its name by exec is still the same process.
      {{.pid = 5, .exe = "sh", .created = 7, .hasTimes = true},
       {.pid = 5, .exe = "sleep", .created = 7, .hasTimes = true},
       true},
      {{.pid = 5, .exe = "Bash"}, {.pid = 5, .exe = "bash"}, true},
      {{.pid = 5, .exe = "bash"}, {.pid = 5, .exe = "sleep"}, false},
      {{.pid = 5, .exe = "bash"}, {.pid = 5}, true},
      // The parent is not compared.
      {{.pid = 5, .parent = 1, .created = 7, .hasTimes = true},
       {.pid = 5, .parent = 9, .created = 7, .hasTimes = true},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameProcess(c.a, c.b), c.want) << c.a.pid << " " << c.a.exe << " " << c.b.exe;
  }
}

TEST(ProcessRecordTest, ReadsThisProcess) {
  auto self = ReadProcess(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, getpid());
  EXPECT_EQ(self->parent, getppid());
  EXPECT_EQ(self->pgid, getpgrp());
  EXPECT_EQ(self->sid, getsid(0));
  EXPECT_TRUE(self->hasTimes);
  EXPECT_FALSE(self->Ended());
  EXPECT_FALSE(ReadProcess(0).has_value());
  auto table = ReadProcessTable();
  ASSERT_NE(table.Find(getpid()), nullptr);
  EXPECT_TRUE(SameProcess(*table.Find(getpid()), *self));
}

TEST(TerminateRecordTest, ReusedIdIsNeverKilled) {
  auto cmd = std::make_shared<Command>("sleep", std::vector<std::string>{"1000"});
  ASSERT_FALSE(cmd->Start());
  Reaper reaper;
  ASSERT_TRUE(reaper.Add(cmd->Pid()));
  ProcessRecord rec = cmd->Proc()->Record();
  ASSERT_TRUE(rec.hasTimes);

  // A record of an earlier process under the same id: another start time, or another name
  // where no time is known.
  ProcessRecord earlier = rec;
  earlier.created += 1;
  EXPECT_FALSE(TerminateRecord(earlier, SIGKILL));
  ProcessRecord other_name = rec;
  other_name.hasTimes = false;
  other_name.exe = "bash";
  EXPECT_FALSE(TerminateRecord(other_name, SIGKILL));
  EXPECT_FALSE(Gone(rec));

  EXPECT_TRUE(TerminateRecord(rec, SIGKILL));
  base::Error err = cmd->Wait();
  const auto* exit = base::As<ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Signal, SIGKILL);
  // Ended and reaped: nothing to signal any more.
  EXPECT_FALSE(TerminateRecord(rec, SIGKILL));
}

// A tree with a child in the group, a grandchild that left the group and session (setsid) and
// whose parent ends once the tracker has seen it.
TEST(TreeTrackerTest, KillsDescendantsThatLeftTheGroupAndLostTheirParent) {
  testsupport::TempDir dir("kestovan-tree-");
  const std::string release = dir / "release";
  auto out = Capture::New();
  auto cmd =
      Sh("sleep 1000 >/dev/null & echo child $!\n"
         "sh -c 'setsid sleep 1000 >/dev/null & echo escaped $!; "
         "while [ ! -e \"$0\" ]; do sleep 0.05; done' \"$1\" &\n"
         "echo parent $!\n"
         "wait\n",
         {"sh", release});
  cmd->Stdout = out->AsStdio();
  auto job = StartTracked(cmd.get());
  ASSERT_TRUE(job.has_value());
  base::Error wait_err;
  std::jthread waiter([&] { wait_err = cmd->Wait(); });
  Reaper reaper;
  reaper.Add(cmd->Pid());

  auto tracker = TrackTree(cmd.get());
  ASSERT_NE(tracker, nullptr);
  std::map<std::string, int> pids;
  ASSERT_TRUE(WaitUntil([&] {
    pids = TaggedPids(out->String());
    return pids.size() == 3;
  })) << out->String();
  for (const auto& [tag, pid] : pids) ASSERT_TRUE(reaper.Add(pid)) << tag;
  const int escaped = pids["escaped"];
  // The shared scanner records the escaped process while its parent lives.
  ASSERT_TRUE(WaitUntil([&] {
    auto recs = tracker->Records();
    auto it = recs.find(escaped);
    return it != recs.end() && it->second.sid == escaped;
  }));
  // Its parent ends: now only the records lead to it.
  std::ofstream(release).put('x');
  ASSERT_TRUE(WaitUntil([&] {
    auto rec = ReadProcess(pids["parent"]);
    return !rec || rec->Ended();
  }));
  auto orphan = ReadProcess(escaped);
  ASSERT_TRUE(orphan.has_value());
  EXPECT_NE(orphan->parent, pids["parent"]);

  // The child and the escaped grandchild, and the root unless it ended on its own in between.
  EXPECT_GE(tracker->Kill(), 2);
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
  waiter.join();
  // Killed last, or exited on its own once its children were gone.
  EXPECT_TRUE(!wait_err || ExitCode(wait_err) == 128 + SIGKILL) << wait_err.Message();
  // Everything has ended: nothing left to signal.
  EXPECT_EQ(tracker->Kill(), 0);
  tracker->Stop();
  tracker->Stop();
  FinishTracked(std::move(*job));
}

TEST(KillTreeTest, KillsTheWholeTree) {
  auto out = Capture::New();
  auto cmd =
      Sh("sleep 1000 & echo child $!\n"
         "sh -c 'setsid sleep 1000 & echo escaped $!; exec sleep 1000' & echo parent $!\n"
         "wait\n");
  cmd->Stdout = out->AsStdio();
  // If the tree kill missed a process holding the output, the wait would not end without this.
  cmd->WaitDelay = std::chrono::seconds(60);
  ASSERT_FALSE(cmd->Start());
  base::Error wait_err;
  std::jthread waiter([&] { wait_err = cmd->Wait(); });
  Reaper reaper;
  reaper.Add(cmd->Pid());
  std::map<std::string, int> pids;
  ASSERT_TRUE(WaitUntil([&] {
    pids = TaggedPids(out->String());
    return pids.size() == 3;
  })) << out->String();
  for (const auto& [tag, pid] : pids) ASSERT_TRUE(reaper.Add(pid)) << tag;

  KillTree(cmd.get());
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
  waiter.join();
  EXPECT_FALSE(base::Is(wait_err, ErrWaitDelay)) << wait_err.Message();

  // Harmless on what never started.
  KillTree(nullptr);
  Command unstarted("true");
  KillTree(&unstarted);
  KillTracked(&unstarted, Job());
}

TEST(StartTrackedTest, JobIsTheGroupAndEndsIt) {
  auto cmd = Sh("sleep 1000 >/dev/null & echo bg $!; exec sleep 1000");
  auto out = Capture::New();
  cmd->Stdout = out->AsStdio();
  auto job = StartTrackedRequired(cmd.get());
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  ASSERT_TRUE(*job);
  EXPECT_EQ(job->Pgid(), cmd->Pid());
  base::Error wait_err;
  std::jthread waiter([&] { wait_err = cmd->Wait(); });
  Reaper reaper;
  reaper.Add(cmd->Pid());
  ASSERT_TRUE(WaitUntil([&] { return TaggedPids(out->String()).contains("bg"); }));
  reaper.Add(TaggedPids(out->String())["bg"]);
  KillTracked(cmd.get(), std::move(*job));
  EXPECT_TRUE(WaitUntil([&] { return reaper.AllGone(); }));
  waiter.join();
  EXPECT_EQ(ExitCode(wait_err), 128 + SIGKILL);
  FinishTracked(Job());
}

}  // namespace
}  // namespace kestovan::proc
