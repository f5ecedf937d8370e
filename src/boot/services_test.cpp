/*
 * Exercises the adapters mostly against real collaborators: a job manager with a lease on a
 * temporary workspace, spawned shell commands and a configuration file on disk. Only the notifier
 * test uses a recording sink. The lease test depends on its order: the lease is acquired, a job is
 * started, the run ends, and only then is the job let go. Errors convert to true, so EXPECT_FALSE
 * on a call that returns one means success.
 */
#include "boot/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "boot/remember.h"
#include "config/load_testenv.h"
#include "event/event_testing.h"
#include "hook/config.h"
#include "testsupport/temp_dir.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ServicesTest, JobsKeepTheLeaseHeldUntilTheyEnd) {
  testsupport::TempDir tmp("kestovan-boot-services-");
  const std::string work = tmp.path() + "/work";
  fs::create_directories(work + "/.git");
  auto owner = workspacelease::New(work, tmp.path() + "/leases");
  ASSERT_TRUE(owner) << owner.error().Message();
  // The option carries a copy of the owner, while the test keeps using its own handle to begin and
  // end the run.
  auto manager = jobs::NewManager(nullptr, {jobStartOption(*owner)});

  owner->BeginRun();
  // The lease has to be acquired before the job starts, because the observer extends a lease that
  // is already held.
  ASSERT_FALSE(owner->AcquireWrite(base::Background()));
  auto [gate_ctx, open_gate] = base::WithCancel(base::Background());
  // The job waits on a context of the test's own, not on the one it is passed, so it ends exactly
  // when open_gate is called.
  auto job = manager->Start("test", "waits", [gate_ctx](const base::Context&, jobs::Writer&) {
    gate_ctx.Wait();
    return base::Result<std::string>("done");
  });
  owner->EndRun();
  // No run is active any more: only the running job keeps the lease.
  EXPECT_TRUE(owner->State().Acquired);

  open_gate();
  ASSERT_TRUE(job->Done()->Wait(base::Background()));
  // Given back once the job ended: another owner of the workspace gets it.
  auto other = workspacelease::New(work, tmp.path() + "/leases");
  ASSERT_TRUE(other);
  // The limit gives the release time to arrive, and turns a lease that is never given back into a
  // failed acquire, not a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  other->BeginRun();
  EXPECT_FALSE(other->AcquireWrite(ctx));
  other->EndRun();
  manager->Close();
}

TEST(ServicesTest, HookNotifierIsOneWarnNotice) {
  auto sink = std::make_shared<event::testing::RecordingSink>();
  hookNotifier(sink)("hook PreToolUse blocked bash");
  auto events = sink->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, event::Kind::Notice);
  EXPECT_EQ(events[0].Level, event::Level::Warn);
  EXPECT_EQ(events[0].Text, "hook PreToolUse blocked bash");
  // The hook's text goes into the headline alone, so these two have to stay empty.
  EXPECT_EQ(events[0].Detail, "");
  EXPECT_EQ(events[0].Code, "");
}

TEST(ServicesTest, HookSpawnerRunsBashHooksWithTheRuntimeShell) {
  testsupport::TempDir tmp("kestovan-boot-services-");
  // A bash that marks each use before it runs the real one.
  const std::string marker = tmp.path() + "/used";
  const std::string bash = tmp.path() + "/marking-bash";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is run. Its exec hands over to the bash found on PATH with the same arguments, so output
  // and exit code are those of the real shell.
  std::ofstream(bash) << "#!/bin/sh\necho used >> '" << marker << "'\nexec bash \"$@\"\n";
  ::chmod(bash.c_str(), 0755);

  struct Case {
    sandbox::ShellKind kind;
    bool marked;
  };
  for (const Case& c : {Case{sandbox::ShellKind::kBash, true},
                        // PowerShell: hooks get no bash path; the spawner finds its own bash.
                        Case{sandbox::ShellKind::kPowerShell, false}}) {
    SCOPED_TRACE(std::string(sandbox::String(c.kind)));
    // The cases share one marker path; left over from the bash case, the file would make the
    // PowerShell case fail.
    fs::remove(marker);
    const sandbox::Shell shell{.Kind = c.kind, .Path = bash};
    // Both cases carry the same Path, so only Kind can account for the different result.
    EXPECT_EQ(hookBashPath(shell), c.marked ? bash : "");
    hook::SpawnInput in;
    in.Command = "echo from-hook";
    in.Mode = std::string(hook::ModeShell);
    in.Shell = "bash";
    in.Cwd = tmp.path();
    in.Timeout = std::chrono::seconds(20);
    auto res = hookSpawner(shell)(base::Background(), in);
    EXPECT_FALSE(res.SpawnErr) << res.SpawnErr.Message();
    EXPECT_EQ(res.ExitCode, 0) << res.Stderr;
    // echo ends its output with a newline, which is trimmed before comparing.
    EXPECT_EQ(base::TrimSpace(res.Stdout), "from-hook");
    EXPECT_EQ(fs::exists(marker), c.marked);
  }
}

class ServicesRememberTest : public config::testenv::LoadEnvTest {};

TEST_F(ServicesRememberTest, CallbacksRememberForTheirWorkspace) {
  fs::create_directories(work_ + "/.git");
  auto remember = onRememberCallback(work_);
  auto first = remember("Bash(git status)");
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_TRUE(first.Saved);
  EXPECT_EQ(first.Rule, "Bash(git status)");
  EXPECT_EQ(first.Path, rememberPermissionConfigPath(work_));
  // The workspace's kestovan.toml is never written.
  EXPECT_FALSE(fs::exists(ProjectFile()));
  // Remembering the same rule a second time succeeds without saving it again.
  EXPECT_FALSE(remember("Bash(git status)").Saved);

  auto trust = onRememberPlanModeReadOnlyCommandCallback(work_);
  auto prefix = trust("git log --oneline");
  ASSERT_FALSE(prefix.Err) << prefix.Err.Message();
  EXPECT_TRUE(prefix.Saved);
  EXPECT_EQ(prefix.Path, rememberPermissionConfigPath(work_));
  // The longer command falls under the entry saved for "git log --oneline", so nothing new is
  // saved and CoveredBy names the entry that matched.
  auto again = trust("git log --oneline -5");
  EXPECT_FALSE(again.Saved);
  EXPECT_THAT(again.CoveredBy, HasSubstr("git log"));
}

}  // namespace
}  // namespace kestovan::boot
