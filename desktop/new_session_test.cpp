/*
 * Runs the new-session and clear operations against fake controllers, a fake clock and real
 * temporary folders. The first tests call the teardown and removal helpers directly. The
 * NewSessionTest cases then drive idle tabs, where the controller stays and moves to a new file,
 * and the BusyClearTest cases drive a started App whose tab has work in flight, so that a clear
 * builds a second controller and tears the first one down. Expectations rest on the fakes' call
 * logs, the files left on disk, the tab's lease key and the shell's events. Tab fields are read
 * and written under the App's mu, because App code uses them from other threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "desktop/app.h"
#include "desktop/display_turns.h"
#include "desktop/fake_session_test.h"
#include "desktop/projects.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_runtime.h"
#include "desktop/session_teardown.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "jobs/jobs.h"
#include "provider/types.h"
#include "session/lease.h"
#include "session/sidefiles.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
namespace fs = std::filesystem;

provider::Message chatMsg(const char* role, const char* text) {
  return provider::Message{.Role = role, .Content = text};
}

// Matches whole entries, not parts of them: a call logged with an argument is found only when that
// argument is given too, as in "BeginDestroySession " plus the path.
bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Waits (for real, bounded) until pred holds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  // Uses the steady clock, since the tests' fake clock stands still unless someone advances it.
  // The predicate is asked before the deadline is looked at, so a condition that already holds
  // returns without a sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The history views' side files, recording what was removed.
class recordingDisplayFiles final : public displaySideFiles {
 public:
  base::Error recordSessionDisplay(std::string_view, std::string_view, std::string_view,
                                   std::string_view) override {
    return {};
  }
  base::Error recordSessionPlannerDisplay(std::string_view, std::string_view, std::string_view,
                                          const std::vector<HistoryMessage>&) override {
    return {};
  }
  base::Error removeSessionDisplay(std::string_view dir, std::string_view path) override {
    return record("display", dir, path);
  }
  base::Error removeSessionPlannerDisplay(std::string_view dir, std::string_view path) override {
    return record("planner", dir, path);
  }
  // Returns a copy taken under the lock, because the postponed clean-up may still add entries from
  // its own task.
  std::vector<std::string> removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  // The result of both removals. The default, an empty error, means success. It is read under mu_
  // but set without it, so set it before any removal can run.
  base::Error failWith;

 private:
  // The entry is stored before failWith is returned, so a removal that fails is recorded as well.
  // Its form is the kind, the folder and the path with single spaces between them, which the
  // expectations rebuild word for word.
  base::Error record(const char* what, std::string_view dir, std::string_view path) {
    std::lock_guard lock(mu_);
    removed_.push_back(std::string(what) + " " + std::string(dir) + " " + std::string(path));
    return failWith;
  }
  std::mutex mu_;
  std::vector<std::string> removed_;
};

// ---- the teardown helpers ----

TEST(SessionTeardown, WaitControllerStoppedPollsUntilTheLimit) {
  // Nobody advances this clock yet, so the two calls below must return without sleeping on it. A
  // base::Error tests true when it carries a failure, so EXPECT_FALSE here means success.
  base::FakeClock clock;
  EXPECT_FALSE(waitControllerStopped(nullptr, clock));
  auto s = std::make_shared<FakeSession>();
  EXPECT_FALSE(waitControllerStopped(s.get(), clock));

  s->SetBusy(true);
  base::Error err;
  // err is written on this thread and read only after join(), so it needs no lock.
  std::jthread wait([&] { err = waitControllerStopped(s.get(), clock); });
  // Within the limit the work may still stop.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // The limit is 5 s of fake time. After 4990 ms the woken poll is still inside it and sleeps
  // again, which the next BlockUntilWaiters proves; 20 ms more makes 5010 ms, and the wait gives
  // up.
  clock.Advance(4990ms);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(20ms);
  wait.join();
  EXPECT_EQ(err.Message(), "timed out waiting for cancelled session work to stop");
  const auto sleeps = clock.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  // Each sleep asks for 10 ms, however far the clock was moved in one step. pumpClock further down
  // advances in the same steps.
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 10ms; }));
}

TEST(SessionTeardown, WaitDestroyHandlesRunsTheWaitsTogether) {
  // Two waits that each need the other to have started: run one after the other they would hang.
  std::promise<void> aStarted, bStarted;
  auto a = aStarted.get_future().share();
  auto b = bStarted.get_future().share();
  control::SessionDestroyHandle first{.Wait = [&] {
    aStarted.set_value();
    b.wait();
    return jobs::TeardownResult{};
  }};
  control::SessionDestroyHandle second{.Wait = [&] {
    bStarted.set_value();
    a.wait();
    return jobs::TeardownResult{.TimedOut = {{.ID = "job_1"}}};
  }};
  // A handle without a Wait function must be skipped, not called: an empty std::function throws
  // when invoked.
  control::SessionDestroyHandle noWait{};
  // True means at least one handle still has jobs after its wait. Here only second reports one,
  // and that is enough to defer the removal.
  EXPECT_TRUE(waitDestroyHandles({first, noWait, second}));
  EXPECT_FALSE(waitDestroyHandles({noWait}));
  EXPECT_FALSE(waitDestroyHandles(
      {control::SessionDestroyHandle{.Wait = [] { return jobs::TeardownResult{}; }}}));
}

TEST(SessionTeardown, DelayedCleanupRemovesAfterEveryJobEnded) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  std::ofstream(path) << "{}\n";
  std::vector<std::string> order;
  std::mutex mu;
  // Notes whether the session file exists at the moment of the call, so one list proves both the
  // order of the calls and where the removal falls between them.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s) + (fs::exists(path) ? " present" : " gone"));
  };
  auto files = std::make_shared<recordingDisplayFiles>();
  control::SessionDestroyHandle h{.WaitAll = [&] { note("waitAll"); },
                                  .Finish = [&] { note("finish"); }};
  // The same handle is passed twice to show that both waits end before the file is removed and
  // that both handles are finished only after it.
  delayedDesktopSessionCleanup(path, {h, h}, files, base::Background());
  EXPECT_EQ(order, (std::vector<std::string>{"waitAll present", "waitAll present", "finish gone",
                                             "finish gone"}));
  EXPECT_EQ(files->removed(), (std::vector<std::string>{"display " + tmp.path() + " " + path,
                                                        "planner " + tmp.path() + " " + path}));

  // A failed removal is logged; the handles are finished all the same.
  order.clear();
  std::ofstream(path) << "{}\n";
  // The lease makes the removal refuse, as if the session were open elsewhere, so the file is
  // still present when the handle is finished.
  auto lease = session::TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  delayedDesktopSessionCleanup(path, {h}, nullptr, base::Background());
  EXPECT_EQ(order, (std::vector<std::string>{"waitAll present", "finish present"}));
  (*lease)->Release();
}

// ---- removing a session's files ----

TEST(SessionArtifactDisplay, DisplayEntriesGoAfterTheFiles) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  recordingDisplayFiles files;
  // A session in use keeps its entries.
  std::ofstream(path) << "{}\n";
  auto lease = session::TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(removeDesktopSessionArtifacts(path, &files));
  // The refusal comes before the display entries are touched; otherwise a session that stays on
  // disk would lose them.
  EXPECT_TRUE(files.removed().empty());
  (*lease)->Release();

  EXPECT_FALSE(removeDesktopSessionArtifacts(path, &files));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files.removed(), (std::vector<std::string>{"display " + tmp.path() + " " + path,
                                                       "planner " + tmp.path() + " " + path}));
  // Their failure is the removal's.
  files.failWith = base::NewError("display: disk full");
  // The session file is already gone by this call. The display entries are asked for all the same,
  // and their error is what the caller gets.
  EXPECT_EQ(removeDesktopSessionArtifacts(path, &files).Message(), "display: disk full");
  // failWith is still set, so success here shows that a blank path does not bring the display
  // files' error back.
  EXPECT_FALSE(removeDesktopSessionArtifacts("  ", &files));
}

// ---- new and idle cleared sessions ----

class NewSessionTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    // Counts announcements of a changed project tree, which lets a test tell an operation that
    // announces the tree from one that stays silent.
    app_->projectTreeChangedHook = [this] { treeEvents++; };
  }
  // A project tab in a real folder with a topic, a goal and a conversation.
  opened addProjectTab(const std::string& id, std::vector<provider::Message> history) {
    // The topic has a "manual" title source and the tab has a goal, so that a test can see each of
    // them replaced, cleared or left alone.
    auto t = addTab(id);
    {
      std::unique_lock lock(app_->mu);
      t.tab->WorkspaceRoot = root_.path();
      t.tab->TopicID = "topic_old";
      t.tab->TopicTitle = "Old topic";
      t.tab->topicTitleSource = "manual";
      t.tab->goal = "ship it";
    }
    t.ctrl->SetHistory(std::move(history));
    // The tests build their session paths in this same folder, and a new session announces the
    // tree for the controller's SessionDir.
    t.ctrl->SetSessionDir(desktopSessionDir(root_.path()));
    t.ctrl->SetWorkspaceRoot(root_.path());
    return t;
  }
  // Joins id, title, title source and goal with bars, so one comparison covers the four. A cleared
  // goal leaves a trailing bar. The id has to stay first, because a later test compares only that
  // prefix.
  std::string topicOf(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return tab->TopicID + "|" + tab->TopicTitle + "|" + tab->topicTitleSource + "|" + tab->goal;
  }

  testsupport::TempDir root_;
  std::atomic<int> treeEvents{0};
};

TEST_F(NewSessionTest, RefusalsChangeNothing) {
  auto ro = addTab("tab_ro", {.readOnly = true});
  addTab("tab_failed", {.ready = false, .controller = false, .startupErr = "boom"});
  addTab("tab_starting", {.ready = false, .controller = false});
  struct Case {
    std::string tab;
    std::string want;
  };
  // A tab without a controller is refused with its startup error if it has one, and as still
  // starting if not. An id that belongs to no tab gets the second answer too.
  for (const Case& c : {Case{"tab_ro", "channel session is read-only"},
                        Case{"tab_failed", "workspace failed to start: boom"},
                        Case{"tab_starting", "workspace is still starting"},
                        Case{"tab_gone", "workspace is still starting"}}) {
    EXPECT_EQ(app_->NewSessionForTab(c.tab).Message(), c.want) << c.tab;
    EXPECT_EQ(app_->ClearSessionForTab(c.tab).Message(), c.want) << c.tab;
  }
  // The active tab is the read-only one.
  EXPECT_EQ(app_->NewSession().Message(), "channel session is read-only");
  EXPECT_EQ(app_->ClearSession().Message(), "channel session is read-only");
  // The read-only check comes before the controller is used, so a refused tab's controller sees no
  // call.
  EXPECT_TRUE(ro.ctrl->Calls().empty());
  EXPECT_EQ(treeEvents, 0);
}

TEST_F(NewSessionTest, ASystemOnlyConversationIsKept) {
  for (auto history : {std::vector<provider::Message>{chatMsg("system", "be brief")},
                       std::vector<provider::Message>{}}) {
    auto t = addProjectTab("tab_a", history);
    const std::string path = desktopSessionDir(root_.path()) + "/20260101-000000-m.jsonl";
    t.ctrl->SetSessionPath(path);
    {
      std::unique_lock lock(app_->mu);
      // Emptied so that the expectation at the end can only hold if the early return wrote the
      // controller's path back to the tab.
      t.tab->SessionPath.clear();
    }
    ASSERT_FALSE(app_->NewSessionForTab("tab_a"));
    EXPECT_FALSE(contains(t.ctrl->Calls(), "NewSession"));
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(t.tab->TopicID, "topic_old");
    EXPECT_EQ(t.tab->goal, "ship it");
    // Only the path is persisted again.
    EXPECT_EQ(t.tab->SessionPath, path);
  }
  EXPECT_EQ(treeEvents, 0);
}

TEST_F(NewSessionTest, ANewSessionGetsAFreshTopic) {
  // The user message is what makes this a conversation. With the system prompt alone, an idle tab
  // would keep its session.
  auto t = addProjectTab("tab_a", {chatMsg("system", "s"), chatMsg("user", "hi")});
  const std::string fresh = desktopSessionDir(root_.path()) + "/20260101-000001-m.jsonl";
  t.ctrl->SetFreshPathOnNew(fresh);
  // An empty id stands for the active tab, here the only one.
  ASSERT_FALSE(app_->NewSessionForTab(""));
  EXPECT_TRUE(contains(t.ctrl->Calls(), "NewSession"));
  std::string topicID;
  {
    std::shared_lock lock(app_->mu);
    topicID = t.tab->TopicID;
    EXPECT_EQ(t.tab->TopicTitle, "新的会话");
    EXPECT_EQ(t.tab->topicTitleSource, "auto");
    EXPECT_EQ(t.tab->goal, "");
    EXPECT_EQ(t.tab->SessionPath, fresh);
  }
  EXPECT_TRUE(topicID.starts_with("topic_")) << topicID;
  const std::string projectRoot = normalizeProjectRoot(root_.path());
  EXPECT_EQ(loadTopicTitles(projectRoot)[topicID], "新的会话");
  EXPECT_EQ(loadTopicTitleSources(projectRoot)[topicID], "auto");
  // The creation time comes from the App's clock in Unix milliseconds, so with the fixture's clock
  // it can be compared exactly.
  EXPECT_EQ(loadTopicCreatedAts(projectRoot)[topicID],
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
                .count());
  const auto files = loadProjectsFile();
  ASSERT_EQ(files.Projects.size(), 1u);
  EXPECT_EQ(files.Projects[0].Topics.front(), topicID);
  EXPECT_EQ(treeEvents, 1);

  // With work in flight a new session starts even from a system-only conversation.
  t.ctrl->SetBackgroundJobs(1);
  t.ctrl->SetHistory({chatMsg("system", "s")});
  ASSERT_FALSE(app_->NewSessionForTab("tab_a"));
  const auto calls = t.ctrl->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "NewSession"), 2);
}

TEST_F(NewSessionTest, AnIdleClearKeepsTheControllerAndTopic) {
  auto t = addProjectTab("tab_a", {chatMsg("system", "s"), chatMsg("user", "hi")});
  const std::string fresh = desktopSessionDir(root_.path()) + "/20260101-000002-m.jsonl";
  t.ctrl->SetFreshPathOnNew(fresh);
  ASSERT_FALSE(app_->ClearSessionForTab("tab_a"));
  // The App calls the controller's ClearSession here; the fake is expected to log that as
  // "NewSession".
  EXPECT_TRUE(contains(t.ctrl->Calls(), "NewSession"));
  EXPECT_EQ(topicOf(t.tab), "topic_old|Old topic|manual|");
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(t.tab->Ctrl, t.ctrl);
    EXPECT_EQ(t.tab->SessionPath, fresh);
  }
  // The lease follows the controller to its new file.
  EXPECT_EQ(t.tab->sessionLeaseRuntimeKey(), sessionRuntimeKey(fresh));
  // An idle clear keeps the topic and emits no tree change, and it builds no controller, unlike
  // the clear of a busy tab.
  EXPECT_EQ(treeEvents, 0);
  EXPECT_TRUE(Built().empty());

  // A lease held elsewhere is the lease-busy refusal without a setting.
  const std::string held = desktopSessionDir(root_.path()) + "/20260101-000003-m.jsonl";
  auto other = session::TryAcquireSessionLease(held);
  ASSERT_TRUE(other);
  // The controller's own clear succeeds and moves to this path. The refusal comes from the lease
  // step after it, which is given an empty setting.
  t.ctrl->SetFreshPathOnNew(held);
  base::Error err = app_->ClearSessionForTab("tab_a");
  ASSERT_NE(base::As<sessionLeaseBusyError>(err), nullptr) << err.Message();
  EXPECT_EQ(base::As<sessionLeaseBusyError>(err)->setting, "");
  (*other)->Release();
}

TEST_F(NewSessionTest, TopicBeforeAUserTurnOnlyWhenTheTabHasNone) {
  auto t = addProjectTab("tab_a", {});
  // Autosave after each turn announces the tree too: keep it out of the count.
  app_->quiesceTabAutosave(t.tab);
  app_->ensureTabTopicIndexedForUserTurn(t.tab);
  EXPECT_EQ(topicOf(t.tab), "topic_old|Old topic|manual|ship it");
  EXPECT_TRUE(loadProjectsFile().Projects.empty());
  EXPECT_EQ(treeEvents, 0);
  app_->ensureTabTopicIndexedForUserTurn(nullptr);

  // The first turn of a tab without a topic files one under its project.
  {
    std::unique_lock lock(app_->mu);
    // Topic ids are trimmed before the test for emptiness, so blanks count as having no topic.
    t.tab->TopicID = "  ";
  }
  ASSERT_FALSE(app_->SubmitToTab("tab_a", "hello"));
  ASSERT_TRUE(t.ctrl->WaitTurns(1));
  std::string topicID;
  {
    std::shared_lock lock(app_->mu);
    topicID = t.tab->TopicID;
    EXPECT_EQ(t.tab->TopicTitle, "新的会话");
  }
  EXPECT_TRUE(topicID.starts_with("topic_")) << topicID;
  const auto files = loadProjectsFile();
  ASSERT_EQ(files.Projects.size(), 1u);
  EXPECT_EQ(files.Projects[0].Topics, std::vector<std::string>{topicID});
  EXPECT_EQ(treeEvents, 1);
  // The next turn finds the topic.
  ASSERT_FALSE(app_->SubmitDisplayToTab("tab_a", "shown", "again"));
  ASSERT_TRUE(t.ctrl->WaitTurns(2));
  // topicOf begins with the id, so a prefix of the id's length is enough to show that the second
  // turn kept it.
  EXPECT_EQ(topicOf(t.tab).substr(0, topicID.size()), topicID);
  EXPECT_EQ(treeEvents, 1);
}

// ---- replacing a busy tab's runtime ----

// The restored tab of a started App, with a shell that records the page's events and a session
// file on disk.
class BusyClearTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Code that hands displayFiles on, such as cleanupPendingReconciler, copies the pointer set at
    // that moment, so the recorder goes in before startup.
    app_->displayFiles = displayFiles_;
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    {
      std::shared_lock lock(app_->mu);
      ASSERT_EQ(app_->tabs.size(), 1u);
      tab_ = app_->tabs.begin()->second;
    }
    ASSERT_TRUE(shell_->WaitForEvents(1));  // the build's "agent:ready"
    ASSERT_EQ(Built().size(), 1u);
    old_ = Built()[0];
    {
      std::unique_lock lock(app_->mu);
      tab_->TopicID = "topic_kept";
      tab_->goal = "finish";
      oldSink_ = tab_->sink;
    }
    oldPath_ = old_->SessionPath();
    if (oldPath_.empty()) {
      oldPath_ = old_->SessionDir() + "/20260101-000000-old.jsonl";
      old_->SetSessionPath(oldPath_);
    }
    fs::create_directories(fs::path(oldPath_).parent_path());
    std::ofstream(oldPath_) << "{\"role\":\"user\",\"content\":\"hi\"}\n";
    // The tab must own the lease from the start: a clear releases it before removing the old
    // files, and a failed clear is checked for having it back.
    ASSERT_FALSE(tab_->ensureSessionLease(oldPath_));
    // Drops the events of startup, so that the later counts hold only what the clear itself sends.
    shell_->ClearEvents();
  }
  void TearDown() override {
    // The pump thread uses the clock and the built sessions, so it has to end before the base
    // fixture is torn down.
    stopPump_ = true;
    if (pump_.joinable()) pump_.join();
    tab_.reset();
    old_.reset();
    AppTest::TearDown();
  }
  // Moves the fake clock on while someone sleeps on it (the wait for cancelled work).
  void pumpClock() {
    pump_ = std::jthread([this] {
      while (!stopPump_) {
        // A cancelled turn ends on the fake's own thread: it gets real time before the fake
        // clock moves on, so a loaded machine does not turn the stop into the 5 s time-out.
        if (cancelledTurnStillEnding()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // The 5 ms limit brings the loop back to stopPump_ when nobody sleeps on the clock. Each
        // step covers one 10 ms poll, so work that refuses to stop needs about 500 steps to reach
        // the 5 s time-out.
        if (clock_.BlockUntilWaiters(1, 5ms)) clock_.Advance(10ms);
      }
    });
  }
  // While this holds the fake clock stands still. The time-out test depends on it being false for
  // a session that ignores its cancel: that turn stays held, and the clock would otherwise never
  // reach 5 s.
  bool cancelledTurnStillEnding() {
    for (const auto& s : Built()) {
      if (s->CancelRequested() && s->Running()) return true;
    }
    return false;
  }
  std::shared_ptr<control::SessionAPI> ctrlOfTab() {
    std::shared_lock lock(app_->mu);
    return tab_->Ctrl;
  }
  std::shared_ptr<tabEventSink> sinkOfTab() {
    std::shared_lock lock(app_->mu);
    return tab_->sink;
  }
  size_t rebuiltEvents() {
    size_t n = 0;
    for (const auto& [name, payload] : shell_->Events()) n += name == "runtime:rebuilt";
    return n;
  }
  // The old runtime is still the tab's, bound to it again.
  void expectOldRuntimeKept(const std::string& label) {
    EXPECT_EQ(ctrlOfTab(), old_) << label;
    EXPECT_EQ(sinkOfTab(), oldSink_) << label;
    EXPECT_EQ(oldSink_->binding().first, tab_->ID) << label;
    EXPECT_EQ(oldSink_->binding().second, app_.get()) << label;
    EXPECT_NE(oldSink_->context(), nullptr) << label;
    // Where the clear had already released the old lease, this shows that the tab holds it again.
    EXPECT_EQ(tab_->sessionLeaseRuntimeKey(), sessionRuntimeKey(oldPath_)) << label;
    EXPECT_EQ(rebuiltEvents(), 0u) << label;
  }

  std::shared_ptr<recordingDisplayFiles> displayFiles_ = std::make_shared<recordingDisplayFiles>();
  std::shared_ptr<WorkspaceTab> tab_;
  // The runtime the next clear is to replace. Together with oldSink_ and oldPath_ it is moved on
  // by hand when a test clears several times.
  std::shared_ptr<FakeSession> old_;
  std::shared_ptr<tabEventSink> oldSink_;
  std::string oldPath_;
  // The pump loop looks at this flag and not at the jthread's own stop token, so destroying pump_
  // without setting it would wait for ever in the join.
  std::atomic<bool> stopPump_{false};
  std::jthread pump_;
};

TEST_F(BusyClearTest, WorkInFlightReplacesTheRuntime) {
  struct Case {
    const char* name;
    std::function<void(FakeSession&)> busy;
    // Whether the clear must call Cancel. It does so only when the runtime reports itself
    // cancellable, which a background job alone does not cause.
    bool cancels;
  };
  const Case c[] = {
      {"running turn",
       [](FakeSession& s) {
         s.HoldTurns(true);
         s.Submit("long");
         ASSERT_TRUE(s.WaitRunning());
       },
       true},
      {"pending approval", [](FakeSession& s) { s.SetPendingPrompt(true); }, true},
      {"background job", [](FakeSession& s) { s.SetBackgroundJobs(1); }, false},
  };
  // Started before the first clear, because the wait for a cancelled turn sleeps on the fake clock
  // and nothing else moves it.
  pumpClock();
  for (const Case& k : c) {
    SCOPED_TRACE(k.name);
    k.busy(*old_);
    const size_t builds = Built().size();
    ASSERT_FALSE(app_->ClearSessionForTab(tab_->ID));
    ASSERT_EQ(Built().size(), builds + 1);
    auto next = Built().back();
    EXPECT_EQ(ctrlOfTab(), next);
    EXPECT_NE(sinkOfTab(), oldSink_);
    const auto oldCalls = old_->Calls();
    EXPECT_EQ(contains(oldCalls, "Cancel"), k.cancels);
    EXPECT_TRUE(contains(oldCalls, "BeginDestroySession " + oldPath_));
    EXPECT_TRUE(contains(oldCalls, "CloseAfterDestroy"));
    // The old sink no longer reaches the tab.
    EXPECT_EQ(oldSink_->binding().first, detachedRuntimeTabID(sessionRuntimeKey(oldPath_)));
    EXPECT_EQ(oldSink_->context(), nullptr);
    // The old session's files are gone, its display entries too.
    EXPECT_FALSE(fs::exists(oldPath_));
    EXPECT_TRUE(contains(displayFiles_->removed(),
                         "planner " + fs::path(oldPath_).parent_path().string() + " " + oldPath_));
    // The new controller was prepared and bound to a fresh file under the tab's lease.
    const std::string newPath = next->SessionPath();
    const auto newCalls = next->Calls();
    EXPECT_TRUE(contains(newCalls, "EnableInteractiveApproval"));
    EXPECT_TRUE(contains(newCalls, "SetFreshSessionPath " + newPath));
    EXPECT_EQ(tab_->sessionLeaseRuntimeKey(), sessionRuntimeKey(newPath));
    {
      std::shared_lock lock(app_->mu);
      // A busy clear keeps the topic, as an idle one does; only the goal goes.
      EXPECT_EQ(tab_->TopicID, "topic_kept");
      EXPECT_EQ(tab_->goal, "");
      EXPECT_EQ(tab_->SessionPath, newPath);
      EXPECT_TRUE(tab_->Ready);
    }
    // Its own queue delivers it: wait for it, not for the first event of any queue.
    EXPECT_TRUE(eventually([&] { return rebuiltEvents() == 1; }));
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "runtime:rebuilt") {
        EXPECT_EQ(payload, base::Json::array({tab_->ID, sinkOfTab()->runtimeEpochSnapshot()}));
      }
    }
    shell_->ClearEvents();

    // The next round clears the new runtime.
    old_ = next;
    oldPath_ = newPath;
    // Gives the new session a file on disk, so that the next round's check for a removed file has
    // something to prove.
    std::ofstream(oldPath_) << "{}\n";
    oldSink_ = sinkOfTab();
  }
}

TEST_F(BusyClearTest, PricingCurrencyFollowsTheDesktopLanguage) {
  for (auto [locale, want] : {std::pair{0, "USD"}, {1, "USD"}, {2, "CNY"}, {3, "CNY"}}) {
    app_->desktopLocale = locale;
    auto busy = std::dynamic_pointer_cast<FakeSession>(ctrlOfTab());
    ASSERT_NE(busy, nullptr);
    // Makes the clear take the path that builds a controller. Each round marks the controller
    // installed by the round before, so the tab's current one is fetched anew.
    busy->SetBackgroundJobs(1);
    ASSERT_FALSE(app_->ClearSessionForTab(tab_->ID));
    EXPECT_EQ(BuiltOptions().back().AutoPricingCurrency, want) << locale;
  }
}

TEST_F(BusyClearTest, JobsOutlivingTheTeardownDeferTheRemoval) {
  std::promise<void> jobEnded;
  std::shared_future<void> ended = jobEnded.get_future().share();
  std::atomic<int> finished{0};
  old_->SetBackgroundJobs(1);
  old_->ScriptDestroyHandle(
      {.Wait = [] { return jobs::TeardownResult{.TimedOut = {{.ID = "job_1"}}}; },
       .WaitAll = [ended] { ended.wait(); },
       .Finish = [&] { finished++; },
       .Async = true});
  // The clear succeeds while the job still runs: Wait reported job_1 as timed out, so the removal
  // is left to a clean-up task and the tab already has its new controller.
  ASSERT_FALSE(app_->ClearSessionForTab(tab_->ID));
  EXPECT_NE(ctrlOfTab(), old_);
  auto markers = session::ListCleanupPending(fs::path(oldPath_).parent_path().string());
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 1u);
  EXPECT_EQ((*markers)[0].Meta.Operation, "clear");
  EXPECT_TRUE(fs::exists(oldPath_));
  EXPECT_EQ(finished, 0);

  jobEnded.set_value();
  // Finish comes after the removal in the clean-up task, so once the count is 1 the file and its
  // marker can be checked without more waiting.
  EXPECT_TRUE(eventually([&] { return finished == 1; }));
  EXPECT_FALSE(fs::exists(oldPath_));
  EXPECT_FALSE(session::IsCleanupPending(oldPath_));
}

// At shutdown the postponed removal gives its wait up: the old files and their "clear" mark stay
// for the next start, and the handle is finished.
TEST_F(BusyClearTest, ShutdownEndsTheWaitOfAPostponedRemoval) {
  auto work = std::make_shared<testing::contextBoundJobs>();
  old_->SetBackgroundJobs(1);
  old_->ScriptDestroyHandle(testing::contextBoundJobs::handle(
      work, [] { return jobs::TeardownResult{.TimedOut = {{.ID = "job_1"}}}; }));
  ASSERT_FALSE(app_->ClearSessionForTab(tab_->ID));
  app_->shutdown(shell_);
  EXPECT_EQ(work->unboundedWaits, 0);
  // Read without polling: the clean-up task is expected to be over by the time shutdown returns.
  EXPECT_EQ(work->finished, 1);
  EXPECT_TRUE(fs::exists(oldPath_));
  auto markers = session::ListCleanupPending(fs::path(oldPath_).parent_path().string());
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 1u);
  EXPECT_EQ((*markers)[0].Meta.Operation, "clear");
}

TEST_F(BusyClearTest, AFailedClearGivesTheTabItsOldRuntimeBack) {
  old_->SetBackgroundJobs(1);

  // Runtime assembly fails.
  std::atomic<int> finished{0};
  // Wait reports no jobs left, so this clear is not deferred and its handle must be finished on
  // the spot, even though the build fails.
  old_->ScriptDestroyHandle(
      {.Wait = [] { return jobs::TeardownResult{}; }, .Finish = [&] { finished++; }});
  auto builder = app_->controllerBuilder;
  app_->controllerBuilder =
      [](const base::Context&,
         const boot::Options&) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    return tl::unexpected(base::NewError("assemble: no model"));
  };
  EXPECT_EQ(app_->ClearSessionForTab(tab_->ID).Message(), "assemble: no model");
  expectOldRuntimeKept("build");
  EXPECT_EQ(finished, 1);
  // The old files are removed only after a successful build, so this failure leaves them
  // untouched.
  EXPECT_TRUE(fs::exists(oldPath_));
  app_->controllerBuilder = builder;

  // The old files cannot be removed (another runtime has the session): the new controller goes.
  {
    old_->ScriptDestroyHandle(
        {.Wait = [] { return jobs::TeardownResult{}; }, .Finish = [&] { finished++; }});
    // The tab gives its lease up first, or the other holder could not take it.
    tab_->releaseSessionLease();
    auto other = session::TryAcquireSessionLease(oldPath_);
    ASSERT_TRUE(other);
    const size_t builds = Built().size();
    EXPECT_EQ(app_->ClearSessionForTab(tab_->ID).Message(),
              "session is in use by another Kestovan window or process");
    ASSERT_EQ(Built().size(), builds + 1);
    EXPECT_EQ(Built().back()->closes, 1);
    // Both the removal step and the failure path settle the handles, but the second time does
    // nothing: the count goes from 1 to 2, not 3.
    EXPECT_EQ(finished, 2);
    (*other)->Release();
    // While the other holder had the lease the tab could not get it back, so it is taken again
    // here before the checks that expect it.
    ASSERT_FALSE(tab_->ensureSessionLease(oldPath_));
    expectOldRuntimeKept("removal");
  }

  // The cleanup-pending marker cannot be written.
  {
    std::promise<void> jobEnded;
    std::shared_future<void> ended = jobEnded.get_future().share();
    old_->ScriptDestroyHandle(
        {.Wait = [] { return jobs::TeardownResult{.TimedOut = {{.ID = "job_1"}}}; },
         .WaitAll = [ended] { ended.wait(); },
         .Finish = [&] { finished++; }});
    const std::string marker = session::CleanupPendingPath(oldPath_);
    // A directory with something in it at the marker's path cannot be opened as a file or replaced
    // by one, so writing the marker fails.
    fs::create_directories(marker + "/blocked");
    const size_t builds = Built().size();
    EXPECT_TRUE(app_->ClearSessionForTab(tab_->ID));
    // The marker is written before the new controller is built, so nothing was built that would
    // need closing.
    EXPECT_EQ(Built().size(), builds);
    expectOldRuntimeKept("marker");
    // The handle is let go once its job has ended; the files stay.
    jobEnded.set_value();
    EXPECT_TRUE(eventually([&] { return finished == 3; }));
    EXPECT_TRUE(fs::exists(oldPath_));
    fs::remove_all(marker);
  }

  // Cancelled work that does not stop within 5 s.
  old_->SetBackgroundJobs(0);
  old_->IgnoreCancel(true);
  old_->HoldTurns(true);
  old_->Submit("stubborn");
  ASSERT_TRUE(old_->WaitRunning());
  // Needed only from here on: the failures above had just a background job, which is not
  // cancelled, so nobody slept on the fake clock.
  pumpClock();
  const auto destroys = [&] {
    const auto calls = old_->Calls();
    return std::count(calls.begin(), calls.end(), "BeginDestroySession " + oldPath_);
  };
  const size_t builds = Built().size();
  // The earlier failures each began a destroy of the same path, so the count is compared with this
  // one and not with zero.
  const auto destroysBefore = destroys();
  EXPECT_EQ(app_->ClearSessionForTab(tab_->ID).Message(),
            "timed out waiting for cancelled session work to stop");
  EXPECT_EQ(Built().size(), builds);
  EXPECT_EQ(destroys(), destroysBefore);
  expectOldRuntimeKept("cancel");
  EXPECT_TRUE(fs::exists(oldPath_));
  // Lets the held turn end, so that the fake's thread is not left waiting in it when the fixture
  // goes down.
  old_->ReleaseTurn();
}

TEST_F(BusyClearTest, ATabReplacedMeanwhileKeepsNothingOfTheClear) {
  old_->SetBackgroundJobs(1);
  // The build runs while the tab leaves the App.
  auto builder = app_->controllerBuilder;
  app_->controllerBuilder = [&, builder](const base::Context& ctx, const boot::Options& o) {
    {
      // Taking mu here works because the clear calls the builder without holding it. The tab is
      // then missing when the clear looks for it at the swap.
      std::unique_lock lock(app_->mu);
      app_->tabs.erase(tab_->ID);
    }
    return builder(ctx, o);
  };
  base::Error err = app_->ClearSessionForTab(tab_->ID);
  EXPECT_EQ(err.Message(), "tab \"" + tab_->ID + "\" changed while clearing the session");
  auto next = Built().back();
  EXPECT_EQ(next->closes, 1);
  EXPECT_TRUE(contains(old_->Calls(), "CloseAfterDestroy"));
  // The clear had already moved the lease to the new session, so it must release that one as well
  // when the swap does not happen.
  EXPECT_EQ(tab_->sessionLeaseRuntimeKey(), "");
  std::shared_lock lock(app_->mu);
  // The swap was skipped as a whole, so the removed tab still points to its old controller,
  // although that one has been closed.
  EXPECT_EQ(tab_->Ctrl, old_);
}

}  // namespace
}  // namespace kestovan::desktop
