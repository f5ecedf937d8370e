#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/release.h"
#include "boot/build.h"
#include "control/binding.h"
#include "desktop/app.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_dirs.h"
#include "desktop/session_trash.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "desktop/topic_sessions_test.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "session/storage.h"
#include "testsupport/child.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSession;
using testing::heldJobs;

// Holds the lease of the session path given until its input ends (SessionLockHolder).
KESTOVAN_TEST_CHILD(delete_test_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

class deleteRemoteTarget : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return {}; }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SessionDeleteTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    dir_ = desktopSessionDir(work_);
    fs::create_directories(dir_);
    app_->projectTreeChangedHook = [this] { treeEvents_++; };
  }

  // A transcript of the project with a conversation (or none: an empty file), in topic.
  std::string Session(const std::string& name, const std::string& topic = "",
                      std::vector<std::string> roles = {"user", "assistant"}) {
    const std::string path = dir_ + "/" + name;
    testing::writeTopicSession(
        path, {.topic = topic, .scope = "project", .root = work_, .roles = std::move(roles)});
    return path;
  }
  // A registered project tab showing path through a fake controller writing to dir_.
  opened Tab(const std::string& id, const std::string& path, const std::string& topic = "",
             testing::tabSpec spec = {}) {
    opened o = addTab(id, spec);
    if (o.ctrl) {
      o.ctrl->SetSessionDir(dir_);
      o.ctrl->SetSessionPath(path);
    }
    std::unique_lock lock(app_->mu);
    o.tab->WorkspaceRoot = work_;
    o.tab->SessionPath = path;
    o.tab->TopicID = topic;
    return o;
  }
  std::string Trashed(const std::string& path) const {
    const std::string name = paths::Base(path);
    return dir_ + "/.trash/" + name + "/" + name;
  }
  static int Count(const std::shared_ptr<FakeSession>& s, const std::string& call) {
    int n = 0;
    for (const std::string& c : s->Calls()) n += c == call;
    return n;
  }

  std::string dir_;
  std::atomic<int> treeEvents_{0};
};

TEST_F(SessionDeleteTest, ASessionNoTabShowsMovesToTheTrashAndLeavesTheTabsAlone) {
  const std::string shown = Session("a.jsonl");
  const std::string other = Session("b.jsonl");
  const std::string bytes = readAll(other);
  auto a = Tab("t1", shown);

  ASSERT_FALSE(app_->DeleteSession(other));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(readAll(Trashed(other)), bytes);
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t1"});
  EXPECT_EQ(a.ctrl->closes.load(), 0);
  EXPECT_EQ(Count(a.ctrl, "SetSessionPath "), 0);
  EXPECT_TRUE(fs::exists(TabsFile()));
  EXPECT_EQ(treeEvents_.load(), 1);
}

// The last tab's session: the tab goes and a replacement opens in the same project, on the
// topic's tab when the topic still has a conversation elsewhere, else blank without a topic.
TEST_F(SessionDeleteTest, DeletingTheOnlyTabsSessionOpensAReplacement) {
  struct Case {
    std::string name;
    std::string topic;
    bool topicHasOther;
    std::string wantTopic;
  } cases[] = {
      {"plain", "", false, ""},
      {"topic-with-other", "topic_x", true, "topic_x"},
      {"topic-alone", "topic_y", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Session(c.name + ".jsonl", c.topic);
    if (c.topicHasOther) Session(c.name + "-older.jsonl", c.topic);
    auto a = Tab("tab-" + c.name, path, c.topic);
    {
      std::unique_lock lock(app_->mu);
      app_->activeTabID = a.tab->ID;
    }

    ASSERT_FALSE(app_->DeleteSession(path));
    EXPECT_TRUE(fs::exists(Trashed(path)));
    const std::vector<std::string> ids = tabIDs();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], a.tab->ID);
    EXPECT_EQ(activeID(), ids[0]);
    std::shared_ptr<WorkspaceTab> next;
    {
      std::shared_lock lock(app_->mu);
      next = app_->tabs.at(ids[0]);
      EXPECT_EQ(next->Scope, "project");
      EXPECT_EQ(next->WorkspaceRoot, work_);
      EXPECT_EQ(next->TopicID, c.wantTopic);
    }
    if (c.wantTopic.empty()) {
      // A new empty session of its own.
      EXPECT_EQ(paths::Dir(next->SessionPath), dir_);
      EXPECT_NE(next->SessionPath, path);
      EXPECT_EQ(fs::file_size(next->SessionPath), 0u);
    }
    EXPECT_TRUE(a.tab->removed);
    EXPECT_EQ(Count(a.ctrl, "SetSessionPath "), 1);
    EXPECT_EQ(Count(a.ctrl, "CloseAfterDestroy"), 1);
    EXPECT_EQ(a.ctrl->closes.load(), 1);
    // The next case starts without tabs.
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
}

TEST_F(SessionDeleteTest, TheActiveTabsSessionHandsOverToTheFirstTabAndOpensNothing) {
  Tab("t1", Session("a.jsonl"));
  const std::string b = Session("b.jsonl");
  Tab("t2", b);
  Tab("t3", Session("c.jsonl"));
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "t2";
  }
  ASSERT_FALSE(app_->DeleteSession(b));
  EXPECT_EQ(tabIDs(), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(activeID(), "t1");
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->tabOrder, (std::vector<std::string>{"t1", "t3"}));
}

// One session in a tab and in a detached runtime: both go, each controller is closed once, and
// the tab sharing a controller with the detached runtime closes it once too.
TEST_F(SessionDeleteTest, ATabAndADetachedRuntimeOfTheSessionAreEachClosedOnce) {
  const std::string path = Session("a.jsonl");
  auto shown = Tab("t1", path);
  Tab("t2", Session("b.jsonl"));
  auto detachedCtrl = std::make_shared<FakeSession>();
  detachedCtrl->SetSessionDir(dir_);
  detachedCtrl->SetSessionPath(path);
  auto detached = std::make_shared<WorkspaceTab>("detached-1");
  detached->Ctrl = detachedCtrl;
  detached->SessionPath = path;
  detached->Scope = "project";
  detached->WorkspaceRoot = work_;
  // A second detached runtime on the tab's own controller.
  auto sharing = std::make_shared<WorkspaceTab>("detached-2");
  sharing->Ctrl = shown.ctrl;
  sharing->SessionPath = path;
  {
    std::unique_lock lock(app_->mu);
    app_->detachedSessions[detached->ID] = detached;
    app_->detachedSessions[sharing->ID] = sharing;
  }

  ASSERT_FALSE(app_->DeleteSession(path));
  EXPECT_TRUE(fs::exists(Trashed(path)));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_TRUE(app_->detachedSessions.empty());
    EXPECT_EQ(app_->tabs.size(), 1u);
  }
  EXPECT_TRUE(detached->removed);
  EXPECT_EQ(detachedCtrl->closes.load(), 1);
  EXPECT_EQ(shown.ctrl->closes.load(), 1);
  EXPECT_EQ(Count(detachedCtrl, "CloseAfterDestroy"), 1);
}

// A turn that ignores its cancellation past 5 s: the deletion gives up with the tabs already
// gone and the runtime closed plainly, and the session file is as it was.
TEST_F(SessionDeleteTest, ATurnIgnoringCancellationKeepsTheSessionIntact) {
  const std::string path = Session("a.jsonl");
  const std::string bytes = readAll(path);
  auto a = Tab("t1", path);
  Tab("t2", Session("b.jsonl"));
  a.ctrl->HoldTurns(true);
  a.ctrl->IgnoreCancel(true);
  a.ctrl->Submit("work");
  ASSERT_TRUE(a.ctrl->WaitRunning());
  // The save of the deletion must not reach the file.
  a.ctrl->FailSavesWith(base::NewError("no save expected"));

  base::Error err;
  std::atomic<bool> done{false};
  std::thread deleting([&] {
    err = app_->DeleteSession(path);
    done = true;
  });
  // The wait polls on the App's clock: time moves on while it waits.
  while (!done.load()) {
    if (clock_.BlockUntilWaiters(1, 50ms)) clock_.Advance(1s);
  }
  deleting.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "timed out waiting for cancelled session work to stop");
  EXPECT_EQ(readAll(path), bytes);
  EXPECT_FALSE(fs::exists(Trashed(path)));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t2"});
  EXPECT_EQ(a.ctrl->snapshots.load(), 0);
  EXPECT_EQ(Count(a.ctrl, "CloseAfterDestroy"), 0);
  EXPECT_EQ(a.ctrl->closes.load(), 1);
  EXPECT_EQ(treeEvents_.load(), 0);
}

TEST_F(SessionDeleteTest, AReadOnlyTabIsNotSavedBeforeTheRemoval) {
  const std::string path = Session("a.jsonl");
  auto writable = Tab("t1", path);
  auto readOnly = Tab("t2", path, "", {.readOnly = true});
  Tab("t3", Session("b.jsonl"));
  ASSERT_FALSE(app_->DeleteSession(path));
  EXPECT_EQ(writable.ctrl->snapshots.load(), 1);
  EXPECT_EQ(readOnly.ctrl->snapshots.load(), 0);
  EXPECT_EQ(readOnly.ctrl->closes.load(), 1);
}

TEST_F(SessionDeleteTest, AFailedSaveStopsTheDeletionWithTheTabsGone) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  Tab("t2", Session("b.jsonl"));
  a.ctrl->FailSavesWith(base::NewError("disk on fire"));
  base::Error err = app_->DeleteSession(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk on fire");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t2"});
  EXPECT_EQ(a.ctrl->closes.load(), 1);

  // A conflict with a newer transcript is no reason to keep the session.
  const std::string c = Session("c.jsonl");
  auto conflicted = Tab("t4", c);
  conflicted.ctrl->FailSavesWith(session::ErrSessionSnapshotConflict);
  ASSERT_FALSE(app_->DeleteSession(c));
  EXPECT_TRUE(fs::exists(Trashed(c)));
}

// Even a deletion that fails after the last tab went leaves the window a tab.
TEST_F(SessionDeleteTest, AFailureAfterTheLastTabWentStillOpensAReplacement) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  a.ctrl->FailSavesWith(base::NewError("disk on fire"));
  base::Error err = app_->DeleteSession(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk on fire");
  EXPECT_TRUE(fs::exists(path));
  const std::vector<std::string> ids = tabIDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], "t1");
  EXPECT_EQ(activeID(), ids[0]);
}

// Jobs outliving their teardown grace: the call succeeds at once, the session is marked and
// hidden, and it moves into the trash once the last job has ended.
TEST_F(SessionDeleteTest, JobsOutlivingTheirGraceMoveTheSessionLater) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  Tab("t2", Session("b.jsonl"));
  std::mutex mu;
  std::condition_variable cv;
  bool jobEnded = false;
  std::atomic<int> finished{0};
  a.ctrl->ScriptDestroyHandle(control::SessionDestroyHandle{
      .Wait = [] { return jobs::TeardownResult{.TimedOut = {jobs::TeardownJob{.ID = "job-1"}}}; },
      .WaitAll = {},
      .WaitAllUntil =
          [&](const base::Context&) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return jobEnded; });
            return true;
          },
      .Finish = [&] { finished++; },
      .Async = true});

  ASSERT_FALSE(app_->DeleteSession(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(session::IsCleanupPending(path));
  for (const SessionMeta& m : app_->ListSessions()) EXPECT_NE(m.Path, path);
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t2"});
  EXPECT_EQ(finished.load(), 0);
  {
    std::lock_guard lock(mu);
    jobEnded = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
  EXPECT_TRUE(fs::exists(Trashed(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(session::IsCleanupPending(path));
}

// At shutdown the wait for such jobs ends: nothing moves and the mark stays for the next start.
TEST_F(SessionDeleteTest, ShutdownEndsTheWaitOfAPostponedMoveAndKeepsTheMark) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  Tab("t2", Session("b.jsonl"));
  std::atomic<int> finished{0};
  a.ctrl->ScriptDestroyHandle(control::SessionDestroyHandle{
      .Wait = [] { return jobs::TeardownResult{.TimedOut = {jobs::TeardownJob{.ID = "job-1"}}}; },
      .WaitAll = {},
      .WaitAllUntil =
          [](const base::Context& ctx) {
            ctx.Wait();
            return false;
          },
      .Finish = [&] { finished++; },
      .Async = true});
  ASSERT_FALSE(app_->DeleteSession(path));
  app_->shutdown(shell_);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(session::IsCleanupPending(path));
  EXPECT_FALSE(fs::exists(Trashed(path)));
}

// The only tab's session with jobs still running: the replacement tab's build, in the same
// folder, runs the reconciler of interrupted removals. It leaves the postponed move to its task,
// so no file moves while the jobs run.
TEST_F(SessionDeleteTest, ABuildMeanwhileLeavesAPostponedMoveToItsTask) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  auto jobs = std::make_shared<heldJobs>();
  base::Releaser endJobs([jobs] { jobs->end(); });
  a.ctrl->ScriptDestroyHandle(heldJobs::handle(jobs));

  ASSERT_FALSE(app_->DeleteSession(path));
  ASSERT_TRUE(eventually([&] { return BuiltOptions().size() == 1; }));
  const boot::Options replacement = BuiltOptions()[0];
  EXPECT_EQ(replacement.SessionDir, dir_);
  ASSERT_TRUE(replacement.CleanupPendingReconciler);
  EXPECT_FALSE(replacement.CleanupPendingReconciler(dir_));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(session::IsCleanupPending(path));
  EXPECT_FALSE(fs::exists(Trashed(path)));

  endJobs.Release();
  ASSERT_TRUE(eventually([&] { return jobs->finished == 1; }));
  EXPECT_TRUE(fs::exists(Trashed(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(session::IsCleanupPending(path));
  // Done: the session no longer counts as delayed.
  EXPECT_TRUE(eventually([&] { return !app_->delayedTrash->contains(path); }));
}

// The move made meanwhile by a reconciler that knows nothing of the task (another window's), and
// the session restored after it: once the jobs end the task finds no "delete" mark and leaves
// the restored session where it is.
TEST_F(SessionDeleteTest, APostponedMoveMadeMeanwhileIsNotMadeAgainOnARestoredSession) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  Tab("t2", Session("b.jsonl"));
  auto jobs = std::make_shared<heldJobs>();
  base::Releaser endJobs([jobs] { jobs->end(); });
  a.ctrl->ScriptDestroyHandle(heldJobs::handle(jobs));

  ASSERT_FALSE(app_->DeleteSession(path));
  ASSERT_FALSE(reconcileDesktopCleanupPending(dir_, nullptr));
  ASSERT_TRUE(fs::exists(Trashed(path)));
  ASSERT_FALSE(app_->RestoreSession(Trashed(path)));
  const std::string restored = readAll(path);

  endJobs.Release();
  ASSERT_TRUE(eventually([&] { return jobs->finished == 1; }));
  EXPECT_EQ(readAll(path), restored);
  EXPECT_FALSE(fs::exists(Trashed(path)));
  EXPECT_FALSE(session::IsCleanupPending(path));
}

TEST_F(SessionDeleteTest, ARecoveryCopyGoesOnlyWhenItsParentHoldsAllOfIt) {
  const std::vector<provider::Message> msgs = {
      provider::Message{.Role = "user", .Content = "fix the build"},
      provider::Message{.Role = "assistant", .Content = "on it"}};
  auto save = [&](const std::string& name, std::vector<provider::Message> content, bool copy) {
    const std::string path = dir_ + "/" + name;
    session::Session conv;
    conv.Replace(content);
    EXPECT_FALSE(session::Save(conv, path));
    auto meta = session::EnsureBranchMeta(path);
    EXPECT_TRUE(meta);
    if (copy) {
      meta->Recovered = true;
      meta->RecoveryDigest = session::digestString(session::digestSessionMessages(content));
      meta->ParentID = "parent";
      meta->ForkTurn = -1;
    }
    EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
    return path;
  };
  save("parent.jsonl", {msgs[0]}, false);
  Tab("t1", dir_ + "/parent.jsonl");
  // The copy holds an answer the parent lacks.
  const std::string copy = save("parent-recovery-0123456789abcdef.jsonl", msgs, true);
  base::Error err = app_->DeleteRecoveryCopy(copy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "recovery session contains content not preserved by its parent");
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t1"});
  EXPECT_EQ(treeEvents_.load(), 0);

  save("parent.jsonl", msgs, false);
  ASSERT_FALSE(app_->DeleteRecoveryCopy(copy));
  EXPECT_TRUE(fs::exists(Trashed(copy)));
}

TEST_F(SessionDeleteTest, ASessionHeldByAnotherProcessIsRefusedWithNothingChanged) {
  const std::string path = Session("a.jsonl");
  Tab("t1", Session("b.jsonl"));
  session::testutil::SessionLockHolder holder("delete_test_hold_lease", path);
  ASSERT_TRUE(holder.locked());

  base::Error err = app_->DeleteSession(path);
  holder.Kill();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "session is in use by another Kestovan window or process");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir_ + "/.trash"));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t1"});
}

TEST_F(SessionDeleteTest, RefusalsBeforeAnythingChanges) {
  const std::string path = Session("a.jsonl");
  auto a = Tab("t1", path);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"  ", "empty session path"},
      {dir_ + "/notes.txt", "not a session file: " + dir_ + "/notes.txt"},
      {dir_ + "/../../elsewhere.jsonl",
       "session path outside session dir: " + dir_ + "/../../elsewhere.jsonl"},
      {"/etc/passwd.jsonl", "session path outside session dir: /etc/passwd.jsonl"},
  };
  for (const Case& c : cases) {
    base::Error err = app_->DeleteSession(c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Message(), c.want);
  }
  app_->remoteWorkbench = std::make_shared<deleteRemoteTarget>();
  for (auto op : {&App::DeleteSession, &App::DeleteRecoveryCopy}) {
    base::Error err = ((*app_).*op)(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1");
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"t1"});
  EXPECT_EQ(a.ctrl->closes.load(), 0);
  EXPECT_EQ(treeEvents_.load(), 0);
}

TEST_F(SessionDeleteTest, BotMappingsAreForgottenAndTheirFailureOnlyLogged) {
  const std::string path = Session("a.jsonl");
  Tab("t1", Session("b.jsonl"));
  std::vector<std::string> forgotten;
  app_->forgetAutoSessionMappingsForPath = [&](std::string_view p) {
    forgotten.emplace_back(p);
    return base::NewError("config locked");
  };
  ASSERT_FALSE(app_->DeleteSession(path));
  EXPECT_EQ(forgotten, std::vector<std::string>{path});
  EXPECT_TRUE(fs::exists(Trashed(path)));
}

// Real runtimes: a turn streaming from the model is cancelled by the deletion (under
// ThreadSanitizer too), the session saved and moved, and the tab gone.
class SessionDeleteRuntimeTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_DELETE_TEST_KEY", false);
    app_->controllerBuilder = nullptr;
    // The wait for a cancelled turn polls a real controller.
    app_->clock = &base::RealClock();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
  testvendor::Vendor vendor_;
};

TEST_F(SessionDeleteRuntimeTest, ADeleteDuringATurnCancelsItAndMovesTheSession) {
  auto tab = app_->createTabEntry("project", work_, "");
  RegisterTab(tab, true);
  app_->buildTabController(tab);
  std::shared_ptr<control::SessionAPI> ctrl = app_->ctrlByTabID(tab->ID);
  ASSERT_NE(ctrl, nullptr) << tab->StartupErr;

  testvendor::Gate never;
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream().Text("thinking").Pause(never));
  ASSERT_FALSE(app_->SubmitToTab(tab->ID, "hello"));
  ASSERT_TRUE(never.WaitReached());
  const std::string path = ctrl->SessionPath();
  ASSERT_FALSE(path.empty());

  ASSERT_FALSE(app_->DeleteSession(path));
  EXPECT_TRUE(never.WaitLeft());  // the stream was given up
  EXPECT_FALSE(ctrl->Running());
  EXPECT_FALSE(fs::exists(path));
  const std::string name = paths::Base(path);
  const std::string trashed = paths::Dir(path) + "/.trash/" + name + "/" + name;
  ASSERT_TRUE(fs::exists(trashed));
  EXPECT_NE(readAll(trashed).find("hello"), std::string::npos);
  std::shared_lock lock(app_->mu);
  EXPECT_FALSE(app_->tabs.contains(tab->ID));
  EXPECT_TRUE(tab->removed);
  EXPECT_FALSE(app_->tabs.empty());  // the restored tab stays, nothing new opened
}

}  // namespace
}  // namespace kestovan::desktop
