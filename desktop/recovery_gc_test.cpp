/*
 * Runs the recovery copy sweep against session files on disk and checks which copies reach the
 * trash, which folders are searched and when the background task acts. The fixture registers a
 * project, writes the parent transcript p1 and makes copies whose records tie them to it, with
 * ages set against the test clock. Some tests call the sweep directly with a folder list and a
 * time. The others start the task, then watch the clock's recorded sleeps and the files to learn
 * how far it has got, because it runs on threads of its own.
 */
#include "desktop/recovery_gc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/release.h"
#include "boot/build.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/remote_workbench.h"
#include "desktop/services.h"
#include "desktop/session_dirs.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/tabs_file.h"
#include "desktop/test_files_test.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/branch.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/storage.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using provider::Message;
using std::chrono::hours;
using std::chrono::minutes;

// Makes the workbench report a remote target. While it is installed DeleteSession refuses, which
// gives the sweep a copy it finds but cannot move.
class sweepRemoteTarget : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return {}; }
};

// A project whose session folder holds a parent transcript; copies of it are made on demand. The
// sweep task runs on the App's task threads, alongside the tab restore and builds.
class RecoveryGCTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    // Registering the project puts its session folder among those recoveryGCDirs returns, so the
    // sweeps begun by startup reach dir_ without being told of it.
    ASSERT_FALSE(addProject(work_, ""));
    dir_ = desktopSessionDir(work_);
    fs::create_directories(dir_);
    // The first two messages are the ones that copy() writes. The third exists only here, so the
    // parent holds more than its copies and covers them.
    write("p1.jsonl",
          {msg("user", "fix the build"), msg("assistant", "on it"), msg("user", "and test")});
  }

  static Message msg(const std::string& role, const std::string& text) {
    return Message{.Role = role, .Content = text};
  }
  std::string write(const std::string& name, std::vector<Message> msgs) {
    const std::string path = dir_ + "/" + name;
    session::Session s;
    s.Replace(std::move(msgs));
    // Save returns an error that tests false when there is none, so EXPECT_FALSE here means that
    // the file was written.
    EXPECT_FALSE(session::Save(s, path));
    return path;
  }
  // A recovery copy of p1 that p1 covers, last updated age before the clock's time.
  std::string copy(const std::string& name, base::Duration age) {
    const std::vector<Message> msgs = {msg("user", "fix the build"), msg("assistant", "on it")};
    const std::string path = write(name, msgs);
    auto stored = session::LoadBranchMeta(path);
    // Starts from the record already stored with the transcript, if there is one, so that only the
    // fields set below change.
    session::BranchMeta meta = stored && *stored ? **stored : session::BranchMeta{};
    meta.Recovered = true;
    // The digest is taken over the very messages just written; a digest of other messages would no
    // longer vouch for the copy's content.
    meta.RecoveryDigest = session::digestString(session::digestSessionMessages(msgs));
    meta.ParentID = "p1";
    meta.ForkTurn = -1;
    // The sweep judges a copy's age by this time, so the save below must be the one that leaves it
    // as set.
    meta.UpdatedAt = clock_.Now() - age;
    EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, meta));
    return path;
  }
  std::string trashed(const std::string& path) const {
    const std::string name = paths::Base(path);
    // Each trashed session gets a folder of its own name: x.jsonl ends up at
    // .trash/x.jsonl/x.jsonl.
    return dir_ + "/.trash/" + name + "/" + name;
  }
  // In the trash with its bytes, gone from the folder.
  void expectTrashed(const std::string& path, const std::string& bytes) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(testfiles::read(trashed(path)), bytes) << path;
  }
  void expectKept(const std::string& path) {
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(trashed(path))) << path;
  }

  std::string dir_;
};

TEST_F(RecoveryGCTest, OnlyOldCopiesNoTabOrLeaseHoldsGoToTheTrash) {
  // The ages stand on both sides of the 24-hour minimum: 23 hours is too young, while exactly 24
  // is old enough.
  const std::string young = copy("a-recovery-0000000000000001.jsonl", hours(23));
  const std::string old = copy("b-recovery-0000000000000002.jsonl", hours(24));
  const std::string shown = copy("c-recovery-0000000000000003.jsonl", hours(48));
  const std::string leased = copy("d-recovery-0000000000000004.jsonl", hours(48));
  const std::string oldBytes = testfiles::read(old);
  auto tab = addTab("tab_shown");
  tab.ctrl->SetSessionDir(dir_);
  tab.ctrl->SetSessionPath(shown);
  {
    // sessionOpenInAnyTab reads the tabs under this mutex from other threads, so the fields change
    // under it too. The block ends before the calls below, which lock it themselves.
    std::unique_lock lock(app_->mu);
    tab.tab->WorkspaceRoot = work_;
    tab.tab->SessionPath = shown;
  }
  auto lease = session::TryAcquireSessionLease(leased);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(app_->sessionOpenInAnyTab(shown));
  EXPECT_FALSE(app_->sessionOpenInAnyTab(old));
  EXPECT_FALSE(app_->sessionOpenInAnyTab(""));

  // Only the 24-hour copy counts: one is too young, one is shown in a tab and one is leased.
  EXPECT_EQ(app_->reclaimRecoveryBranchesIn({dir_}, clock_.Now()), 1);
  expectTrashed(old, oldBytes);
  for (const auto& p : {young, shown, leased}) expectKept(p);
  expectKept(dir_ + "/p1.jsonl");

  // The next sweep, an hour later and with the tab and the lease gone, takes the rest.
  (*lease)->Release();
  {
    std::unique_lock lock(app_->mu);
    tab.tab->SessionPath.clear();
  }
  tab.ctrl->SetSessionPath("");
  // An hour later the 23-hour copy is 24 hours old, so it goes together with the two that were
  // held back.
  EXPECT_EQ(app_->reclaimRecoveryBranchesIn({dir_}, clock_.Now() + hours(1)), 3);
  for (const auto& p : {young, shown, leased}) EXPECT_TRUE(fs::exists(trashed(p))) << p;
  expectKept(dir_ + "/p1.jsonl");
}

TEST_F(RecoveryGCTest, ARefusedDeletionOrAnUnreadableFolderLeavesEverything) {
  const std::string old = copy("a-recovery-0000000000000001.jsonl", hours(48));
  app_->remoteWorkbench = std::make_shared<sweepRemoteTarget>();
  // The folder that does not exist comes first, to show that it does not stop the sweep from going
  // on to dir_. A refused deletion is not counted, hence 0.
  EXPECT_EQ(app_->reclaimRecoveryBranchesIn({work_ + "/no-such-folder", dir_}, clock_.Now()), 0);
  expectKept(old);
  app_->remoteWorkbench = nullptr;
  // The same call now moves the copy, which proves that only the refusal had kept it.
  EXPECT_EQ(app_->reclaimRecoveryBranchesIn({work_ + "/no-such-folder", dir_}, clock_.Now()), 1);
  EXPECT_TRUE(fs::exists(trashed(old)));
}

TEST_F(RecoveryGCTest, TheFoldersAreEachListedOnceGlobalFirst) {
  // The same project twice under spellings of one folder.
  ASSERT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    // The fixture has already registered work_. This spelling yields the same projectRootKey, so
    // dir_ must still be listed once; the blank root below must add nothing.
    f.Projects.push_back(desktopProject{.Root = work_ + "/./"});
    f.Projects.push_back(desktopProject{.Root = "  "});
    return true;
  }));
  const std::vector<std::string> dirs = recoveryGCDirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], desktopSessionDir(globalWorkspaceRoot()));
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), dir_), 1);
  std::vector<std::string> keys;
  for (const auto& d : dirs) {
    EXPECT_FALSE(d.empty());
    // Compares keys and not the paths themselves, since two spellings of one folder would differ
    // as text. Sorting brings equal keys together for adjacent_find.
    keys.push_back(projectRootKey(d));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), paths::SessionDir()), dirs.end());
}

TEST_F(RecoveryGCTest, TheTaskSweepsAfterTheRestoreThenEverySixHours) {
  const std::string first = copy("a-recovery-0000000000000001.jsonl", hours(48));
  const std::string firstBytes = testfiles::read(first);
  app_->startup(shell_);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(trashed(first)); }));
  expectTrashed(first, firstBytes);
  // The task waits out its six hours on the App's clock.
  ASSERT_TRUE(testing::eventually([&] {
    auto sleeps = clock_.Sleeps();
    return std::find(sleeps.begin(), sleeps.end(), hours(6)) != sleeps.end();
  }));
  // Made only after the six-hour sleep is on record: before that, the first sweep might still be
  // running and take this copy as well.
  const std::string second = copy("b-recovery-0000000000000002.jsonl", hours(48));
  // Stops at 5 hours 59 minutes, when nothing is due; the minute added below completes the
  // interval.
  clock_.Advance(hours(6) - minutes(1));
  expectKept(second);
  clock_.Advance(minutes(1));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(trashed(second)); }));
  app_->shutdown(shell_);
}

TEST_F(RecoveryGCTest, ARestoredTabWhoseBuildIsHeldKeepsItsCopy) {
  const std::string shown = copy("a-recovery-0000000000000001.jsonl", hours(48));
  desktopTabsFile saved;
  // The saved tab names the copy as its session. The file has to be in place before startup
  // restores the tabs from it.
  saved.Tabs.push_back(
      {.ID = "tab_shown", .Scope = "project", .WorkspaceRoot = work_, .SessionPath = shown});
  saved.ActiveTab = "tab_shown";
  Write(TabsFile(), encodeDesktopTabsFile(saved));
  // The tab's controller build waits until the test lets it go.
  auto release = NewSignal();
  base::Releaser unblock([release] { release->Raise(); });
  auto building = NewSignal();
  // Reports that the build has begun, then blocks it. The signals are captured by value, so the
  // builder does not refer to this test's locals.
  app_->controllerBuilder =
      [release, building](const base::Context& ctx,
                          const boot::Options& o) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    building->Raise();
    (void)release->Wait(ctx);
    auto s = std::make_shared<testing::FakeSession>(o.Sink);
    s->SetSessionDir(o.SessionDir);
    return s;
  };

  app_->startup(shell_);
  // The first sweep is over once the task waits out its six hours. (Trashing a copy would wait
  // for the held build: the sweep passes only by skipping the tab's session.)
  ASSERT_TRUE(testing::eventually([&] {
    auto sleeps = clock_.Sleeps();
    return std::find(sleeps.begin(), sleeps.end(), hours(6)) != sleeps.end();
  }));
  ASSERT_TRUE(testing::eventually([&] { return building->Raised(); }));
  {
    std::shared_lock lock(app_->mu);
    ASSERT_EQ(app_->tabs.size(), 1u);
    // With no controller yet, the sweep can only have recognised the session by what the tab
    // itself records.
    EXPECT_EQ(app_->tabs.begin()->second->Ctrl, nullptr) << "the build was not held";
  }
  expectKept(shown);
  unblock.Release();
  app_->shutdown(shell_);
}

TEST_F(RecoveryGCTest, TheSweepWaitsForTheRestore) {
  const std::string old = copy("a-recovery-0000000000000001.jsonl", hours(48));
  const std::string oldBytes = testfiles::read(old);
  auto restored = NewSignal();
  {
    // Swapped in before the task starts, so the task waits on a signal that this test controls.
    std::unique_lock lock(app_->mu);
    app_->tabsRestored = restored;
  }
  ASSERT_TRUE(app_->goSafe("recoveryGC", [this] { app_->startRecoveryGC(); }));
  // One waiter means that the task has reached its wait, so the copy still being there shows
  // waiting and not a slow start.
  ASSERT_TRUE(testing::eventually([&] { return restored->Waiters() == 1; }));
  expectKept(old);
  restored->Raise();
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(trashed(old)); }));
  expectTrashed(old, oldBytes);
  app_->shutdown(shell_);
}

TEST_F(RecoveryGCTest, NoSweepWhenTheProgramEndsBeforeTheRestore) {
  const std::string old = copy("a-recovery-0000000000000001.jsonl", hours(48));
  {
    std::unique_lock lock(app_->mu);
    app_->tabsRestored = NewSignal();
  }
  // The signal is never raised, so only the end of the task's context can bring it out of its
  // wait.
  ASSERT_TRUE(app_->goSafe("recoveryGC", [this] { app_->startRecoveryGC(); }));
  // Ends the App's tasks and joins them: the sweep task must end without sweeping.
  app_->shutdown(shell_);
  expectKept(old);
}

}  // namespace
}  // namespace kestovan::desktop
