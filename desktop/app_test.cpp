/*
 * Drives the App through its life against a fake shell, a fake clock and a private home: tab
 * restore, window placement, closing, shutdown and the start-up fallback, then a few free helpers.
 * A test first writes the configuration and state files, since the App reads them when it is
 * called. It then calls restoreOrBuildTabs directly, or startup, which runs the restore as a task
 * and so needs a wait on tabsRestoredSignal. Results are read back from the App's maps under mu,
 * from the shell's recorded calls and from the files written. Time moves only when a test advances
 * the clock, once the expected waiters are registered.
 */
#include "desktop/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "control/controller.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/fake_session_test.h"
#include "desktop/startup_fallback.h"
#include "desktop/tab_sink.h"
#include "desktop/tabs_file.h"
#include "desktop/window_state.h"
#include "session/lease.h"

namespace kestovan::desktop::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---- tab restore ----

class RestoreTest : public AppTest {
 protected:
  // The active id is written as given, so a test can name a tab that is not in the list; a null
  // tabs value puts a JSON null where the array would be.
  void WriteTabs(base::Json tabs, std::string_view active) {
    base::Json file = base::Json::object();
    file["tabs"] = std::move(tabs);
    file["activeTab"] = std::string(active);
    Write(TabsFile(), base::IndentJson(file));
  }
  // Leaves out the mode, model, effort and session keys, so an entry as it stands also shows that
  // the restore copes without them; tests add the keys they need.
  static base::Json Entry(std::string id, std::string scope = "global", std::string root = "") {
    base::Json e = base::Json::object();
    e["id"] = std::move(id);
    e["scope"] = std::move(scope);
    e["workspaceRoot"] = std::move(root);
    e["topicId"] = "";
    return e;
  }
  // Takes mu itself, so a caller must not hold it: locking a shared_mutex twice on one thread is
  // undefined. The returned pointer keeps the tab alive after the lock is gone.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id) {
    std::shared_lock lock(app_->mu);
    auto it = app_->tabs.find(id);
    return it == app_->tabs.end() ? nullptr : it->second;
  }
};

// With no file the restore finds no entries and makes the global tab itself. No shell is set
// either, so the sink is created around a null shell and must still be there.
TEST_F(RestoreTest, NoSavedTabsBuildsOneGlobalTab) {
  app_->restoreOrBuildTabs();
  std::shared_lock lock(app_->mu);
  ASSERT_EQ(app_->tabs.size(), 1u);
  const auto& tab = app_->tabs.begin()->second;
  EXPECT_EQ(tab->Scope, "global");
  EXPECT_EQ(tab->TopicTitle, "Global");
  EXPECT_TRUE(tab->ID.starts_with("tab_"));
  EXPECT_EQ(app_->activeTabID, tab->ID);
  EXPECT_THAT(app_->tabOrder, ElementsAre(tab->ID));
  EXPECT_NE(tab->sink, nullptr);
  // Before the shell starts the build runs inline: the tab is ready once the restore returns.
  EXPECT_TRUE(tab->Ready);
  // One tab must cause exactly one build, and the tab must hold the very object that build
  // returned.
  ASSERT_EQ(Built().size(), 1u);
  EXPECT_EQ(tab->Ctrl, Built()[0]);
}

TEST_F(RestoreTest, EmptyTabFileAlsoBuildsTheGlobalTab) {
  // The null list must load as no entries, which leads to the same branch as a missing file.
  WriteTabs(nullptr, "");
  app_->restoreOrBuildTabs();
  std::shared_lock lock(app_->mu);
  ASSERT_EQ(app_->tabs.size(), 1u);
  EXPECT_EQ(app_->tabs.begin()->second->TopicTitle, "Global");
}

TEST_F(RestoreTest, UnknownActiveIdKeepsFileOrderAndActivatesTheFirstTab) {
  // Only the classic layout keeps the whole list; under a single-surface style the restore would
  // cut it to one entry before looking at the order.
  WriteUserConfig("[desktop]\nlayout_style = \"classic\"\n");
  WriteTabs(base::Json::array({Entry("tab_c"), Entry("tab_a", "project", work_), Entry("tab_b")}),
            "tab_gone");
  app_->restoreOrBuildTabs();
  {
    // The lock ends with this block because Tab() below takes mu again.
    std::shared_lock lock(app_->mu);
    EXPECT_THAT(app_->tabOrder, ElementsAre("tab_c", "tab_a", "tab_b"));
    EXPECT_EQ(app_->activeTabID, "tab_c");
  }
  auto project = Tab("tab_a");
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->Scope, "project");
  EXPECT_EQ(project->WorkspaceRoot, work_);
  EXPECT_EQ(Tab("tab_c")->Scope, "global");
  // The file was written again with the repaired active tab.
  auto [entries, active] = loadTabsFile();
  EXPECT_EQ(active, "tab_c");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].ID, "tab_a");
}

TEST_F(RestoreTest, SingleSurfaceLayoutRestoresOnlyTheActiveEntry) {
  // The capital and the trailing space must not make this style count as classic. The survivor is
  // the active tab_2, not tab_1, which comes first in the file.
  WriteUserConfig("[desktop]\nlayout_style = \"Workbench \"\n");
  WriteTabs(base::Json::array({Entry("tab_1"), Entry("tab_2"), Entry("tab_3")}), "tab_2");
  app_->restoreOrBuildTabs();
  std::shared_lock lock(app_->mu);
  EXPECT_THAT(app_->tabOrder, ElementsAre("tab_2"));
  EXPECT_EQ(app_->activeTabID, "tab_2");
}

TEST_F(RestoreTest, SavedSettingsAreNormalised) {
  WriteUserConfig("[desktop]\nlayout_style = \"classic\"\n");
  // The first three fields go into the tab file, the last three are what the restored tab must
  // hold.
  struct Case {
    std::string mode, approval, tokenMode;
    std::string wantMode, wantApproval, wantTokenMode;
  };
  // The first row saves "yolo-plan", which becomes "plan-yolo" and raises the approval to "yolo".
  // In the fourth, the mode "yolo" wins over a saved "ask". Mode names are matched by case, so
  // "Plan" falls back to normal, which a restored tab stores as "", while the approval "AUTO" is
  // still read as "auto". Unknown approvals end as "ask", and a blank token mode as "full".
  const Case cases[] = {
      {"yolo-plan", "", "", "plan-yolo", "yolo", "full"},
      {"normal", "", "eco", "", "ask", "economy"},
      {"bogus", "AUTO", "delivery", "", "auto", "delivery"},
      {"yolo", "ask", "", "yolo", "yolo", "full"},
      {"plan", "full-access", "", "plan", "yolo", "full"},
      {"Plan", "deny", "", "", "ask", "full"},
  };
  base::Json tabs = base::Json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    base::Json e = Entry("tab_" + std::to_string(i));
    e["mode"] = cases[i].mode;
    e["toolApprovalMode"] = cases[i].approval;
    e["tokenMode"] = cases[i].tokenMode;
    // The spaces are there to be trimmed; the check below expects the bare path.
    e["sessionPath"] = "  /s/x.jsonl ";
    e["model"] = "m/x";
    // An effort saved as "" must come back as an optional that holds an empty string, not as an
    // empty optional.
    e["effort"] = "";
    tabs.push_back(std::move(e));
  }
  WriteTabs(tabs, "tab_0");
  // The builds fail: what is checked is the restore's reading of the saved settings.
  app_->controllerBuilder =
      [](const base::Context&,
         const boot::Options&) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    // Tabs are registered before their builds start, so a failed build still leaves each one in
    // the map to be checked.
    return base::Fail(base::NewError("no runtime in this test"));
  };
  app_->restoreOrBuildTabs();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto tab = Tab("tab_" + std::to_string(i));
    ASSERT_NE(tab, nullptr) << i;
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->mode, cases[i].wantMode) << cases[i].mode;
    EXPECT_EQ(tab->toolApprovalMode, cases[i].wantApproval) << cases[i].mode;
    EXPECT_EQ(tab->tokenMode, cases[i].wantTokenMode) << cases[i].tokenMode;
    EXPECT_EQ(tab->SessionPath, "/s/x.jsonl");
    EXPECT_EQ(tab->model, "m/x");
    EXPECT_EQ(tab->effort, std::optional<std::string>(""));
  }
}

// Each entry is registered before the next one's id is chosen. " tab_x " is trimmed and takes
// "tab_x", so the second entry finds the id in use and gets a new one, as does the blank third.
// The saved active id therefore means the first entry.
TEST_F(RestoreTest, DuplicateAndBlankSavedIdsGetFreshIds) {
  WriteUserConfig("[desktop]\nlayout_style = \"classic\"\n");
  WriteTabs(base::Json::array({Entry(" tab_x "), Entry("tab_x"), Entry("")}), "tab_x");
  app_->restoreOrBuildTabs();
  std::shared_lock lock(app_->mu);
  ASSERT_EQ(app_->tabOrder.size(), 3u);
  EXPECT_EQ(app_->tabOrder[0], "tab_x");
  EXPECT_NE(app_->tabOrder[1], "tab_x");
  EXPECT_TRUE(app_->tabOrder[1].starts_with("tab_"));
  EXPECT_TRUE(app_->tabOrder[2].starts_with("tab_"));
  EXPECT_EQ(app_->activeTabID, "tab_x");
}

// No restore runs here: createTabEntry reads the configuration at each call, so the rewritten file
// counts for the second tab without a restart.
TEST_F(RestoreTest, NewTabsTakeTheConfiguredApprovalMode) {
  WriteUserConfig("[desktop]\ndefault_tool_approval_mode = \"full\"\n");
  auto tab = app_->createTabEntry("global", "/g", "topic_1");
  EXPECT_EQ(tab->toolApprovalMode, "yolo");
  EXPECT_EQ(tab->mode, "yolo");
  EXPECT_EQ(tab->tokenMode, "full");
  EXPECT_EQ(tab->TopicID, "topic_1");

  WriteUserConfig("[desktop]\ndefault_tool_approval_mode = \"something\"\n");
  tab = app_->createTabEntryWithID("project", work_, "", "tab_fixed");
  EXPECT_EQ(tab->ID, "tab_fixed");
  EXPECT_EQ(tab->toolApprovalMode, "ask");
  // A new tab spells the plain mode "normal", whereas restoredTab stores it as "".
  EXPECT_EQ(tab->mode, "normal");
  EXPECT_EQ(resolveNewSessionModel(nullptr), "");
}

// Before startup there is no signal, and tabsRestoredSignal answers with one already raised, so
// nobody waits for a restore that was never begun. startup puts a fresh signal in place before it
// launches the restore task, which raises it on every way out.
TEST_F(RestoreTest, TabsRestoredSignalIsClosedBeforeStartupAndAfterTheRestore) {
  EXPECT_TRUE(app_->tabsRestoredSignal()->Raised());
  app_->startup(shell_);
  EXPECT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  // Copied out under the lock so that the sink is used below without holding mu.
  std::shared_ptr<WorkspaceTab> tab;
  {
    std::shared_lock lock(app_->mu);
    ASSERT_EQ(app_->tabs.size(), 1u);
    tab = app_->tabs.begin()->second;
  }
  EXPECT_EQ(app_->shellContext(), shell_);
  // The restored tab's sink delivers to this shell.
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = "restored";
  tab->sink->Emit(e);
  // Delivery may happen on another thread, so the test waits for the event before reading the
  // list.
  ASSERT_TRUE(shell_->WaitForEvents(1));
  auto events = shell_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "agent:event");
  // The event's first argument must carry the id of the tab whose sink emitted it.
  EXPECT_EQ(events[0].second[0]["tabId"], tab->ID);
}

// ---- DOM ready ----

TEST_F(AppTest, DomReadyPlacesTheWindowFromTheSavedState) {
  // Each case is one saved window file and one screen list, with the full sequence of shell calls
  // that domReady must make.
  struct Case {
    std::string file;  // "" = no file
    std::vector<Screen> screens;
    bool screensFail;
    std::vector<std::string> want;
  };
  // domReady allows up to twice the largest screen, here 3840 across and 2160 down. So x 3000 is
  // restored, x 4000 is centred, and y 2161 is centred for being one past the limit.
  const std::vector<Screen> one1920{{1920, 1080, true, true}};
  const Case cases[] = {
      {"", one1920, false, {"Centre", "Show"}},
      // -150 is out of range: the whole state is invalid.
      {R"({"width":800,"height":600,"x":-150,"y":0})", one1920, false, {"Centre", "Show"}},
      {R"({"width":800,"height":600,"x":3000,"y":10})",
       one1920,
       false,
       {"SetPosition 3000 10", "Show"}},
      {R"({"width":800,"height":600,"x":4000,"y":10})", one1920, false, {"Centre", "Show"}},
      {R"({"width":800,"height":600,"x":10,"y":2161})", one1920, false, {"Centre", "Show"}},
      // Without screens the far-away tests are skipped.
      {R"({"width":800,"height":600,"x":4000,"y":10})", {}, true, {"SetPosition 4000 10", "Show"}},
      {R"({"width":800,"height":600,"x":5,"y":6,"maximised":true})",
       one1920,
       false,
       {"SetPosition 5 6", "Maximise", "Show"}},
  };
  for (const auto& c : cases) {
    auto shell = std::make_shared<FakeShell>();
    shell->SetScreens(c.screens, c.screensFail ? base::NewError("no display") : base::Error());
    // The cases share one state folder, and the shutdown of the App before may have written the
    // file again; an empty case must really start without one.
    std::filesystem::remove(WindowFile());
    if (!c.file.empty()) Write(WindowFile(), c.file);
    auto app = NewApp();
    app->clock = &clock_;
    // The copied builder still records into this fixture, so the sessions of these Apps appear in
    // Built() too.
    app->controllerBuilder = app_->controllerBuilder;
    app->startup(shell);
    // Set to false so that the check after domReady shows that domReady raised it.
    app->startupReady = false;
    app->domReady(shell);
    EXPECT_TRUE(app->startupReady.load());
    // The clock stands still in this test, so the 15-second fallback cannot add its own Show and
    // dialog to the list.
    EXPECT_EQ(shell->Calls(), c.want) << c.file;
    // The restore's build binds a controller; only a shutdown closes it.
    app->shutdown(shell);
    shell->End();
  }
}

// ---- closing ----

class CloseTest : public AppTest {
 protected:
  // Waiting for the restore leaves one global tab in place before a test begins, so the restore
  // task does not run alongside its steps.
  void SetUp() override {
    AppTest::SetUp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  }
  // Compares the whole recorded text, so it suits calls without arguments; "SetPosition" would not
  // match "SetPosition 3000 10".
  size_t Count(std::string_view call) {
    auto calls = shell_->Calls();
    return std::count(calls.begin(), calls.end(), call);
  }
};

TEST_F(CloseTest, QuitBehaviourLetsTheWindowClose) {
  // beforeClose loads the configuration at each close, so a file written after startup still
  // decides. The capital in "Exit" must not turn it into the background behaviour.
  WriteUserConfig("[desktop]\nclose_behavior = \"Exit\"\n");
  EXPECT_FALSE(app_->beforeClose(shell_));
  app_->CloseMainWindow();
  EXPECT_EQ(Count("Quit"), 1u);
  EXPECT_EQ(Count("Hide"), 0u);
  // The shell's quit asks again: the forced quit passes once.
  EXPECT_TRUE(app_->forceQuit.load());
  // beforeClose swaps the flag back to false as it reads it, so a forced quit covers one close and
  // the next goes by the configuration again.
  EXPECT_FALSE(app_->beforeClose(shell_));
  EXPECT_FALSE(app_->forceQuit.load());
}

// No tray can be shown here: its ready signal never comes, so a close to the background quits
// once the 500 ms wait for it is over; with a tray that is not ready in time likewise. A user
// file the strict view load refuses falls back to the edit load (its defaults: "background").
TEST_F(CloseTest, BackgroundQuitsWhenTheTrayIsNotReadyWithin500ms) {
  // ownTray gives the App a signal that nothing raises. In the last case the file says "exit"
  // inside a broken table header; had that value been used, the quit would come at once and the
  // check at 499 ms would fail.
  struct Case {
    const char* name;
    const char* config;
    bool ownTray;
  } cases[] = {
      {"no tray", "[desktop]\nclose_behavior = \"background\"\n", false},
      {"default behaviour, tray never ready", "", true},
      {"unreadable file", "[desktop\nclose_behavior = \"exit\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUserConfig(c.config);
    if (c.ownTray) app_->setTray(NewSignal());
    // All cases share one shell, so each counts from the quits already recorded.
    size_t quits = Count("Quit");
    // The close blocks until the fake clock moves, so it needs its own thread; on this one,
    // nothing would be left to advance the clock.
    std::jthread closer([&] { app_->CloseMainWindow(); });
    // The start-up fallback's timer, the recovery sweep's wait for its next run and the wait for
    // the tray.
    ASSERT_TRUE(clock_.BlockUntilWaiters(3));
    // Moved only after the tray wait is registered, or its deadline would be set from the later
    // time. 499 ms is one short of the limit and the next step lands on it. Three cases use 1.5
    // seconds, so the 15-second fallback timer keeps waiting throughout.
    clock_.Advance(499ms);
    EXPECT_EQ(Count("Quit"), quits);
    clock_.Advance(1ms);
    closer.join();
    // Read after the join, when the closing thread has made its Quit call.
    EXPECT_EQ(Count("Quit"), quits + 1);
    EXPECT_EQ(Count("Hide"), 0u);
    // This also clears the flag for the next case, where a leftover one would make beforeClose
    // return before the tray wait.
    EXPECT_FALSE(app_->beforeClose(shell_));  // the forced quit passes once
  }
}

TEST_F(CloseTest, BackgroundWithAReadyTrayHidesAndSavesTheWindow) {
  WriteUserConfig("[desktop]\nclose_behavior = \"background\"\n");
  // With the tray already marked ready, waitForTrayReady returns at its first check, so the close
  // can run on this thread with the clock standing still.
  app_->setTray(NewSignal());
  app_->markTrayReady();
  ASSERT_FALSE(app_->SaveWindowState(900, 700, 1, 2, true));
  // The save above wrote the file as well. With it removed, the contents checked below must come
  // from beforeClose, which writes the remembered state again.
  std::filesystem::remove(WindowFile());
  app_->CloseMainWindow();
  EXPECT_EQ(Count("Hide"), 1u);
  EXPECT_EQ(Count("Quit"), 0u);
  EXPECT_TRUE(app_->backgroundMaximised.load());
  EXPECT_EQ(Read(WindowFile()), R"({"width":900,"height":700,"x":1,"y":2,"maximised":true})");

  // A second start brings it back maximised, once.
  app_->showMainWindowFrom("second_instance");
  auto calls = shell_->Calls();
  // Only the last two calls count, since the Hide came earlier. A maximised window is maximised
  // before it is shown and gets no Unminimise.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
              ElementsAre("Maximise", "Show"));
  // The first show used up the flag, so the second takes the plain way: Show, then Unminimise.
  EXPECT_FALSE(app_->backgroundMaximised.load());
  app_->showMainWindowFrom("tray");
  calls = shell_->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
              ElementsAre("Show", "Unminimise"));
}

TEST_F(CloseTest, TrayReadyWaitWithoutTimeOrSignal) {
  auto fresh = NewApp();  // nothing started: no tray, so no wait at all
  EXPECT_FALSE(fresh->waitForTrayReady(500ms));
  // Started: a tray that reports true but never becomes ready.
  EXPECT_TRUE(app_->startTray());
  ASSERT_NE(app_->trayReadySignal(), nullptr);
  EXPECT_FALSE(app_->trayReadySignal()->Raised());
  // Keeping a copy lets the test see that markTrayReady raises the App's own signal as well as
  // setting its flag.
  auto ready = NewSignal();
  app_->setTray(ready);
  // A zero timeout only looks at the current state, so this returns at once although the clock
  // never moves.
  EXPECT_FALSE(app_->waitForTrayReady(0ms));
  app_->markTrayReady();
  EXPECT_TRUE(ready->Raised());
  EXPECT_TRUE(app_->waitForTrayReady(0ms));
}

TEST_F(CloseTest, QuitAppForcesTheClose) {
  app_->quitApp();
  EXPECT_EQ(Count("Quit"), 1u);
  // No configuration is written, so without the forced flag this call would follow the default
  // background behaviour and wait for the tray on a clock nobody advances.
  EXPECT_FALSE(app_->beforeClose(shell_));
}

TEST_F(CloseTest, ShutdownWritesTheLastKnownWindowStateAndEndsTheTasks) {
  // Sets the remembered state without a file, so the one read after shutdown was written by
  // shutdown.
  rememberWindowState({1000, 640, 7, 8, false});
  std::atomic<bool> taskEnded{false};
  // Waits on a signal nobody raises, so only the end of the tasks' context can finish it. Were
  // shutdown not to cancel before joining, it would hang here.
  app_->goSafe("waiter", [&] {
    (void)base::ReadySignal().Wait(app_->tasksContext());
    taskEnded.store(true);
  });
  // Held past the shutdown to see that the sink itself gave up the shell, even while something
  // still refers to it.
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(app_->mu);
    ASSERT_EQ(app_->tabs.size(), 1u);
    sink = app_->tabs.begin()->second->sink;
  }
  ASSERT_NE(sink, nullptr);
  ASSERT_EQ(sink->context(), shell_);

  app_->shutdown(shell_);
  EXPECT_EQ(Read(WindowFile()), R"({"width":1000,"height":640,"x":7,"y":8,"maximised":false})");
  // Every task was ended and joined; later ones do not start.
  EXPECT_TRUE(app_->tasksContext().Done());
  EXPECT_TRUE(taskEnded.load());
  // A plain bool is enough: the tasks have been joined and this one must not start.
  bool ran = false;
  app_->goSafe("late", [&] { ran = true; });
  EXPECT_FALSE(ran);
  // Neither the App nor a tab's sink holds the shell any longer (the shell holds the App).
  EXPECT_EQ(app_->shellContext(), nullptr);
  EXPECT_EQ(sink->context(), nullptr);
  // The fixture is the one owner left: ctx_ and the tab sinks were cleared, and tasks that held a
  // copy, such as the restore, have ended.
  EXPECT_EQ(shell_.use_count(), 1);
}

TEST_F(AppTest, RestoreAfterShutdownBeganAddsNoTab) {
  // Shutdown has ended the tasks' context before the restore begins. The restore still creates its
  // global tab, but finds the context done under mu and returns before it registers the tab or
  // starts a build.
  app_->shutdown(shell_);
  app_->restoreOrBuildTabs();
  std::shared_lock lock(app_->mu);
  EXPECT_TRUE(app_->tabs.empty());
  EXPECT_TRUE(app_->tabOrder.empty());
}

// Puts tabs with ready-made sessions straight into the App's maps, so shutdown and snapshots are
// tested without a restore, a build or a started shell.
class SessionShutdownTest : public AppTest {
 protected:
  // Sets neither a sink nor a place in tabOrder. The key in the map is the tab's own id, in the
  // detached map when detached is set and among the open tabs otherwise.
  std::shared_ptr<WorkspaceTab> AddTab(const std::string& id,
                                       std::shared_ptr<control::SessionAPI> ctrl, bool readOnly,
                                       bool detached = false) {
    auto tab = std::make_shared<WorkspaceTab>(id);
    tab->Ctrl = std::move(ctrl);
    tab->ReadOnly = readOnly;
    std::unique_lock lock(app_->mu);
    (detached ? app_->detachedSessions : app_->tabs)[id] = tab;
    return tab;
  }
};

TEST_F(SessionShutdownTest, EverySessionIsSavedClosedAndReleased) {
  auto readOnly = std::make_shared<FakeSession>();
  auto failing = std::make_shared<FakeSession>();
  // The failed save must only be logged; this session is still closed and the ones after it still
  // saved.
  failing->FailSavesWith(base::Errorf("disk full"));
  auto plain = std::make_shared<FakeSession>();
  int cleanups = 0;
  control::Parts parts;
  // The real controller has no counters like the fakes, so its cleanup hook shows that Close
  // reached it.
  parts.Cleanup = [&] { cleanups++; };
  std::shared_ptr<control::Controller> real = control::New(std::move(parts));

  AddTab("tab_a", readOnly, true);
  AddTab("tab_b", failing, false);
  AddTab("tab_c", plain, false);
  auto realTab = AddTab("tab_d", real, false);
  std::filesystem::create_directories(home_ + "/sessions");
  std::string sessionFile = home_ + "/sessions/s.jsonl";
  auto lease = session::TryAcquireSessionLease(sessionFile);
  ASSERT_TRUE(lease) << lease.error().Message();
  // The tab owns the lease from here on, and shutdown has to give it back.
  realTab->adoptSessionLease(*lease);

  // For each tab shutdown saves, then closes, then releases the lease, so the session cannot be
  // taken by another while its controller is open.
  app_->shutdown(shell_);
  // A read-only session is never saved, though it is closed like the others.
  EXPECT_EQ(readOnly->shutdownSnapshots.load(), 0);
  EXPECT_EQ(failing->shutdownSnapshots.load(), 1);
  EXPECT_EQ(plain->shutdownSnapshots.load(), 1);  // the failure before it stopped nothing
  // Every session is closed through the interface the tab holds, saved or not.
  for (const auto& s : {readOnly, failing, plain}) EXPECT_EQ(s->closes.load(), 1);
  EXPECT_EQ(cleanups, 1);  // the controller was closed
  // The lease went with it: the session can be taken again.
  auto again = session::TryAcquireSessionLease(sessionFile);
  EXPECT_TRUE(again) << again.error().Message();
  // Hands back the lease taken for the check, so it does not outlast the test.
  if (again) session::ReleaseSessionLease(*again);
}

TEST_F(SessionShutdownTest, SnapshotAllTabsSavesATabHeldTwiceOnce) {
  auto both = std::make_shared<FakeSession>();
  auto readOnly = std::make_shared<FakeSession>();
  auto tab = AddTab("tab_a", both, false);
  {
    std::unique_lock lock(app_->mu);
    // The same tab now sits in both maps under different keys, so a walk over map entries would
    // save it twice; the snapshot has to go by distinct tabs.
    app_->detachedSessions["detached_a"] = tab;
  }
  AddTab("tab_b", readOnly, true);
  app_->snapshotAllTabs();
  EXPECT_EQ(both->snapshots.load(), 1);
  EXPECT_EQ(readOnly->snapshots.load(), 0);
}

TEST(AppWithoutShell, WindowControlsDoNothing) {
  auto app = NewApp();
  app->MinimiseMainWindow();
  app->ToggleMaximiseMainWindow();
  app->CloseMainWindow();
  app->quitApp();
  app->showMainWindowFrom("tray");
  EXPECT_FALSE(app->IsMainWindowMaximised());
  // quitApp returns on the missing shell before setting the flag; a flag left behind would force a
  // later close through.
  EXPECT_FALSE(app->forceQuit.load());
  EXPECT_EQ(app->Platform(), "linux");
}

TEST_F(CloseTest, WindowControlsReachTheShell) {
  app_->MinimiseMainWindow();
  app_->ToggleMaximiseMainWindow();
  EXPECT_TRUE(app_->IsMainWindowMaximised());
  app_->ToggleMaximiseMainWindow();
  EXPECT_FALSE(app_->IsMainWindowMaximised());
  // Asking whether the window is maximised leaves no entry in the list, so the last three are the
  // controls alone.
  auto calls = shell_->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("Minimise", "ToggleMaximise", "ToggleMaximise"));
}

// ---- the start-up fallback ----

TEST_F(AppTest, StartupFallbackShowsTheWindowAndWarnsAfter15Seconds) {
  // Called without startup, so its timer is the one waiter on the clock and nothing else touches
  // the shell.
  app_->startWindowsWebView2StartupFallback(shell_);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(15s - 1ms);
  EXPECT_TRUE(shell_->Calls().empty());
  clock_.Advance(1ms);
  // The fallback runs on a task of its own, so its calls may come shortly after the clock has
  // moved.
  ASSERT_TRUE(shell_->WaitForCalls([](const auto& c) { return c.size() == 2; }));
  EXPECT_THAT(shell_->Calls(), ElementsAre("Show", "MessageDialog"));
  auto dialog = shell_->Dialogs().at(0);
  EXPECT_EQ(dialog.type, "warning");
  EXPECT_EQ(dialog.title, "Kestovan startup delayed / Kestovan 启动延迟");
  EXPECT_EQ(dialog.message, kStartupDelayedMessage);
  // The wording is spelled out here as well, since comparing with the constant alone would not
  // notice a change to its text.
  EXPECT_TRUE(
      dialog.message.starts_with("The desktop interface did not become ready within 15 "
                                 "seconds. An unavailable system proxy or a web view"));
  EXPECT_NE(dialog.message.find("\n\n桌面界面在 15 秒内未能就绪。"), std::string::npos);
  EXPECT_THAT(dialog.buttons, ElementsAre("OK"));
  EXPECT_EQ(dialog.defaultButton, "OK");
}

// True means the window must be shown: the timer fired and the page is not ready. Readiness at
// that moment, or a cancelled context, gives false.
TEST(StartupFallback, AwaitEndsOnReadinessOrTheShellsEnd) {
  base::ReadySignal fired;
  fired.Raise();
  EXPECT_TRUE(awaitStartupFallback(base::Background(), fired, [] { return false; }));
  EXPECT_FALSE(awaitStartupFallback(base::Background(), fired, [] { return true; }));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Never raised, so the cancelled context is what ends the wait.
  base::ReadySignal pending;
  EXPECT_FALSE(awaitStartupFallback(ctx, pending, [] { return false; }));
}

TEST_F(AppTest, StartupFallbackDoesNothingOnceReadyOrAfterTheShellEnds) {
  // Readiness is looked at when the timer fires, so the fallback must stay silent although its 15
  // seconds run out.
  app_->startupReady = true;
  app_->startWindowsWebView2StartupFallback(shell_);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(15s);
  auto other = std::make_shared<FakeShell>();
  auto app = NewApp();
  app->clock = &clock_;
  app->controllerBuilder = app_->controllerBuilder;
  app->startup(other);
  // The end of the shell cancels the tasks' context through the link made in startup, and with it
  // the wait of the fallback.
  other->End();
  app.reset();  // joins its fallback task, which ended with the shell
  // Joins the first App's fallback task as well, so the empty call list is read after it has
  // finished, not before it had its chance.
  app_.reset();
  EXPECT_TRUE(shell_->Calls().empty());
  EXPECT_TRUE(other->Calls().empty());
}

// ---- bound operations ----

TEST_F(AppTest, BindOperationsDeclaresTheWindowOperations) {
  Bridge bridge;
  // The requests below carry this same origin.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Checked as a superset, so binding further operations does not break the test.
  EXPECT_THAT(bridge.Names(),
              ::testing::IsSupersetOf<std::vector<std::string>>(
                  {"CloseMainWindow", "GetDesktopZoomFactor", "IsMainWindowMaximised",
                   "MinimiseMainWindow", "Platform", "RestartApplication", "SaveWindowState",
                   "SetDesktopZoomFactor", "ToggleMaximiseMainWindow"}));
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"Platform","args":[]})"),
            std::string("\"linux\""));
  EXPECT_EQ(
      bridge.Dispatch("kestovan://app", R"({"op":"SaveWindowState","args":[800,600,10,20,false]})"),
      std::string("null"));
  EXPECT_EQ(Read(WindowFile()), R"({"width":800,"height":600,"x":10,"y":20,"maximised":false})");
  // 300 lies under the lower limit of 400, so the request fails with the range in its message,
  // unlike the 800 accepted above.
  auto bad =
      bridge.Dispatch("kestovan://app", R"({"op":"SaveWindowState","args":[300,600,10,20,false]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "window width 300 out of range [400, 100000]");
  // The zoom is set and read back through the bridge, which answers in JSON: null for an operation
  // without a result, the bare number for the factor.
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"SetDesktopZoomFactor","args":[1.5]})"),
            std::string("null"));
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"GetDesktopZoomFactor","args":[]})"),
            std::string("1.5"));
  // No shell has been started, and the answer is then false, not an error.
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"IsMainWindowMaximised","args":[]})"),
            std::string("false"));
}

// ---- metrics and services ----

TEST(DesktopMetrics, OffWithoutConfigInDevBuildsOrWhenSwitchedOff) {
  config::Config cfg;
  // Metrics are on unless switched off: a default configuration wants them as long as there is a
  // release version.
  EXPECT_TRUE(desktopMetricsWanted(&cfg, kProgramVersion));
  EXPECT_FALSE(desktopMetricsWanted(nullptr, kProgramVersion));
  EXPECT_FALSE(desktopMetricsWanted(&cfg, "dev"));
  cfg.desktop.metrics = false;
  EXPECT_FALSE(desktopMetricsWanted(&cfg, kProgramVersion));
  // The telemetry switch is the start-up ping's alone.
  cfg.desktop.metrics = std::nullopt;
  cfg.desktop.telemetry = false;
  EXPECT_TRUE(desktopMetricsWanted(&cfg, kProgramVersion));
}

TEST(DesktopLocale, TagsMapToTheirLocale) {
  App app;
  // Traditional Chinese tags give 3, other Chinese ones 2, and the rest 1, including an empty tag
  // and "fr". " zh-Hant-HK" and "ZH-cn" show that spaces and case do not matter.
  const std::pair<std::string, int> cases[] = {
      {"zh-TW", 3}, {" zh-Hant-HK", 3}, {"zh", 2}, {"ZH-cn", 2}, {"en", 1}, {"", 1}, {"fr", 1}};
  for (const auto& [tag, want] : cases) {
    // One App serves all the tags, so each call must replace the value before it: "en" has to
    // bring the 2 of "ZH-cn" back to 1.
    app.setDesktopLocale(tag);
    EXPECT_EQ(app.desktopLocale.load(), want) << tag;
  }
}

TEST(AskPassHelper, HandledOnlyInHelperMode) {
  std::ostringstream out;
  // Makes an environment in which the helper's switch is the only variable set; every other lookup
  // finds nothing.
  auto env = [](std::string value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTOVAN_REMOTE_ASKPASS") return value;
      return std::nullopt;
    };
  };
  // "1" turns the helper on, but nothing else it could use is set, so it takes the call and ends
  // with code 1. "true" does not count as on, and the caller carries on as usual.
  auto r = RunRemoteAskPassHelper(base::Background(), {"Password:"}, env("1"), out);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.code, 1);
  r = RunRemoteAskPassHelper(base::Background(), {"Password:"}, env("true"), out);
  EXPECT_FALSE(r.handled);
  // Covers both runs: neither the failed prompt nor the ignored one may print anything.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kestovan::desktop::testing
