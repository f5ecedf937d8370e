/*
 * Checks how an App closes, activates, reorders and prunes tabs, with fake sessions in place of
 * real controllers. The tests register tabs through addTab, set up busy work, save errors or
 * leased sessions, call the App, and then compare its maps, the counters and call logs of the
 * fakes, and the files or leases left behind. mu guards the tabs, their order and the active id,
 * so it is locked only for direct access and must be free again before an App operation that locks
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "session/lease.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::tabSpec;

class TabCloseTest : public testing::TabAppTest {
 protected:
  // No tab open (for the next case of a table).
  void reset() {
    // The tabs are dropped without being closed, so no save or stop is counted. activeTabID has to
    // be emptied too, because addTab makes a new tab active only when none is set.
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
  std::vector<std::string> order() {
    std::shared_lock lock(app_->mu);
    return app_->tabOrder;
  }
  std::string active() {
    std::shared_lock lock(app_->mu);
    return app_->activeTabID;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const TabMeta& m : app_->ListTabs()) ids.push_back(m.ID);
    return ids;
  }
  bool open(const std::string& id) {
    std::shared_lock lock(app_->mu);
    return app_->tabs.contains(id);
  }
  // A session path in the work folder, its lease taken by the tab, its registry entry bound.
  std::string leaseSession(const std::shared_ptr<WorkspaceTab>& tab, const std::string& name) {
    // The lease is taken before the registry entry is bound, and mu is locked only for the second
    // step. SessionPath gets the sessionRuntimeKey form, which is also returned because callers
    // look it up in runtimeBySessionKey and detachedSessions.
    const std::string path = work_ + "/" + name;
    EXPECT_FALSE(tab->ensureSessionLease(path));
    std::unique_lock lock(app_->mu);
    tab->SessionPath = sessionRuntimeKey(path);
    EXPECT_TRUE(app_->bindSessionRuntimeKeyLocked(tab, path));
    return tab->SessionPath;
  }
};

TEST_F(TabCloseTest, RefusedClosesChangeNothing) {
  struct refusal {
    std::string name;
    int tabs;
    std::string close;
    bool busy;
    bool allowDetach;
    std::string want;
  };
  const std::vector<refusal> cases = {
      {"last tab", 1, "tab_0", false, true, "cannot close the last tab"},
      {"missing", 2, "tab_x", false, true, "tab \"tab_x\" not found"},
      {"busy without detaching", 2, "tab_1", true, false, "task still has active work"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::vector<std::shared_ptr<testing::FakeSession>> ctrls;
    for (int i = 0; i < c.tabs; ++i) ctrls.push_back(addTab("tab_" + std::to_string(i)).ctrl);
    ctrls.back()->SetBusy(c.busy);
    // closeTab is called directly because CloseTab passes allowDetach as true, which would rule
    // out the busy refusal.
    base::Error err = app_->closeTab(c.close, c.allowDetach);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(order().size(), static_cast<size_t>(c.tabs));
    EXPECT_EQ(active(), "tab_0");
    for (const auto& ctrl : ctrls) {
      // Refused before anything was saved or stopped.
      EXPECT_EQ(ctrl->snapshots, 0);
      EXPECT_EQ(ctrl->closes, 0);
    }
  }
}

TEST_F(TabCloseTest, FailedSaveKeepsTheTabOpen) {
  addTab("tab_a");
  auto b = addTab("tab_b");
  // The save fails between the two checks in closeTab, which then returns before it takes the tab
  // out of the maps or touches its runtime.
  b.ctrl->FailSavesWith(base::NewError("disk full"));
  base::Error err = app_->CloseTab("tab_b");
  EXPECT_EQ(err.Message(), "save current session before closing tab: disk full");
  EXPECT_TRUE(open("tab_b"));
  EXPECT_EQ(b.ctrl->closes, 0);
}

TEST_F(TabCloseTest, ActiveTabSuccession) {
  struct succession {
    std::string name;
    std::string active;
    std::string close;
    std::string want;
  };
  // Closing tab_b of a, b, c gives position 1, and min(1, 1) picks index 1 of the remaining a, c:
  // tab_c. Closing tab_c gives position 2, and min(2, 1) picks index 1 of a, b: tab_b. Closing an
  // inactive tab leaves activeTabID alone.
  const std::vector<succession> cases = {
      {"middle", "tab_b", "tab_b", "tab_c"},
      {"last", "tab_c", "tab_c", "tab_b"},
      {"inactive", "tab_a", "tab_b", "tab_a"},
  };
  for (const succession& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const char* id : {"tab_a", "tab_b", "tab_c"}) addTab(id);
    ASSERT_FALSE(app_->SetActiveTab(c.active));
    ASSERT_FALSE(app_->CloseTab(c.close));
    EXPECT_EQ(active(), c.want);
    EXPECT_FALSE(open(c.close));
    EXPECT_EQ(order().size(), 2u);
  }
}

TEST_F(TabCloseTest, StoppedCloseEndsTheRuntimeAndFreesTheSession) {
  addTab("tab_a");
  auto b = addTab("tab_b");
  const std::string key = leaseSession(b.tab, "b.jsonl");
  b.ctrl->SetSessionPath(key);
  ASSERT_FALSE(app_->CloseTab("tab_b"));

  EXPECT_EQ(listed(), std::vector<std::string>{"tab_a"});
  EXPECT_TRUE(b.tab->removed);
  // closeTab saves once before the removal and stopping the runtime does not save again; pruning
  // differs, as removeVisibleTabRuntimeAdmissionHeld takes a second snapshot.
  EXPECT_EQ(b.ctrl->snapshots, 1);
  EXPECT_EQ(b.ctrl->closes, 1);
  const auto calls = b.ctrl->Calls();
  // The path is cleared before the controller is cancelled and closed.
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SetSessionPath ", "Cancel", "Close"}));
  EXPECT_FALSE(session::SessionLeaseHeld(key));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_FALSE(app_->runtimeBySessionKey.contains(key));
    EXPECT_TRUE(app_->detachedSessions.empty());
  }
  EXPECT_EQ(b.tab->sink->context(), nullptr);

  // The session opens again in another tab at once.
  auto c = addTab("tab_c");
  EXPECT_FALSE(app_->ensureTabSessionLeaseForRebuild(c.tab, key, ""));
}

TEST_F(TabCloseTest, BusyCloseDetachesTheRuntime) {
  addTab("tab_a");
  auto b = addTab("tab_b");
  const std::string key = leaseSession(b.tab, "b.jsonl");
  b.ctrl->SetSessionPath(key);
  b.ctrl->SetBusy(true);
  ASSERT_FALSE(app_->CloseTab("tab_b"));

  EXPECT_EQ(listed(), std::vector<std::string>{"tab_a"});
  // A tab with active work skips markTabRemovedLocked, and a successful detach returns before
  // markTabRemoved, so the flag stays false while the runtime lives on in the background.
  EXPECT_FALSE(b.tab->removed);
  EXPECT_EQ(b.ctrl->closes, 0);
  for (const std::string& call : b.ctrl->Calls()) EXPECT_NE(call, "Cancel");
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(key));
  EXPECT_EQ(b.tab->sessionLeaseRuntimeKey(), key);
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->detachedSessions.at(key), b.tab);
  EXPECT_EQ(app_->runtimeForTabLocked(b.tab), app_->runtimeBySessionKey.at(key));
}

TEST_F(TabCloseTest, TransientBlankSessionsGoWithTheirTab) {
  // The closing code finds a tab's session folder through the same function, and a blank file is
  // discarded only when pinnedTabSessionPath accepts it for that folder.
  const std::string dir = sessionDirForSnapshot({});
  fs::create_directories(dir);
  const std::string blank = dir + "/blank.jsonl";
  std::ofstream(blank).close();
  ASSERT_TRUE(App::sessionPathHasNoContent(dir, blank));
  const std::string kept = dir + "/kept.jsonl";
  std::ofstream(kept).close();

  addTab("tab_a");
  auto untitled = addTab("tab_blank");
  auto topical = addTab("tab_topic");
  {
    std::unique_lock lock(app_->mu);
    untitled.tab->SessionPath = blank;
    topical.tab->SessionPath = kept;
    // Both files are empty, so the topic alone decides: transientBlankSessionArtifactPath gives
    // nothing for a tab with a topic id, and its file stays.
    topical.tab->TopicID = "topic_1";
  }
  ASSERT_FALSE(app_->CloseTab("tab_blank"));
  ASSERT_FALSE(app_->CloseTab("tab_topic"));
  EXPECT_FALSE(fs::exists(blank));
  EXPECT_TRUE(fs::exists(kept));
}

// ---- activation and order ----

TEST_F(TabCloseTest, SetActiveTab) {
  auto a = addTab("tab_a");
  addTab("tab_b");
  // Already active: no save, no tab file.
  ASSERT_FALSE(app_->SetActiveTab("tab_a"));
  EXPECT_EQ(a.ctrl->snapshots, 0);
  EXPECT_FALSE(fs::exists(TabsFile()));

  EXPECT_EQ(app_->SetActiveTab("tab_x").Message(), "tab \"tab_x\" not found");

  a.ctrl->FailSavesWith(base::NewError("disk full"));
  EXPECT_EQ(app_->SetActiveTab("tab_b").Message(),
            "save current session before switching tabs: disk full");
  EXPECT_EQ(active(), "tab_a");

  a.ctrl->FailSavesWith({});
  ASSERT_FALSE(app_->SetActiveTab("tab_b"));
  EXPECT_EQ(active(), "tab_b");
  // One for the failed switch and one for the successful one; the unknown id was refused before a
  // save.
  EXPECT_EQ(a.ctrl->snapshots, 2);
  EXPECT_NE(Read(TabsFile()).find("\"activeTab\": \"tab_b\""), std::string::npos);
}

TEST_F(TabCloseTest, ReorderTabs) {
  for (const char* id : {"tab_a", "tab_b", "tab_c"}) addTab(id);
  const std::vector<std::string> before = order();
  struct refusal {
    std::vector<std::string> ids;
    std::string want;
  };
  // ReorderTabs checks the length, then unknown ids, then repeats. A list that passes has as many
  // entries as there are tabs, each known and none twice, so it is a permutation of the open tabs.
  const std::vector<refusal> cases = {
      {{"tab_c", "tab_a"}, "tab order length mismatch"},
      {{"tab_c", "tab_x", "tab_a"}, "tab \"tab_x\" not found"},
      // An unknown id is reported before a repeated one.
      {{"tab_a", "tab_a", "tab_x"}, "tab \"tab_x\" not found"},
      {{"tab_c", "tab_a", "tab_c"}, "duplicate tab \"tab_c\""},
      // Ids are taken as given.
      {{"tab_c", " tab_a", "tab_b"}, "tab \" tab_a\" not found"},
  };
  for (const refusal& c : cases) {
    EXPECT_EQ(app_->ReorderTabs(c.ids).Message(), c.want);
    EXPECT_EQ(order(), before);
  }
  EXPECT_FALSE(fs::exists(TabsFile()));
  const std::vector<std::string> wanted = {"tab_c", "tab_a", "tab_b"};
  ASSERT_FALSE(app_->ReorderTabs(wanted));
  EXPECT_EQ(order(), wanted);
  EXPECT_EQ(listed(), wanted);
  EXPECT_TRUE(fs::exists(TabsFile()));
}

// ---- single surface ----

TEST_F(TabCloseTest, SingleSurfaceKeepsTheActiveTabAndDetachesBusyOnes) {
  auto a = addTab("tab_a");
  auto idle = addTab("tab_idle");
  auto busy = addTab("tab_busy");
  const std::string key = leaseSession(busy.tab, "busy.jsonl");
  busy.ctrl->SetSessionPath(key);
  busy.ctrl->SetBusy(true);
  // tab_idle is neither first nor last in the order, so its survival shows that the policy follows
  // activeTabID and not the position.
  ASSERT_FALSE(app_->SetActiveTab("tab_idle"));

  ASSERT_FALSE(app_->applySingleSurfaceTabPolicy());
  EXPECT_EQ(order(), std::vector<std::string>{"tab_idle"});
  EXPECT_EQ(active(), "tab_idle");
  EXPECT_EQ(a.ctrl->closes, 1);
  EXPECT_TRUE(a.tab->removed);
  EXPECT_EQ(idle.ctrl->closes, 0);
  EXPECT_EQ(busy.ctrl->closes, 0);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(key));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->detachedSessions.at(key), busy.tab);
}

// addTab needs mu exclusively, so the callback could not finish if keepOnlyVisibleTab saved tab_b
// while holding mu. The candidates hold only tab_b, and the second check then meets tab_new, which
// is not among them.
TEST_F(TabCloseTest, KeepOnlyVisibleTabRefusesWhenTabsChangeMeanwhile) {
  auto a = addTab("tab_a");
  auto b = addTab("tab_b");
  // A tab is opened while the hidden tab is being saved.
  b.ctrl->OnSnapshot([this] { addTab("tab_new"); });
  auto kept = app_->keepOnlyVisibleTab("tab_a");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "visible tabs changed while switching; retry");
  EXPECT_EQ(order(), (std::vector<std::string>{"tab_a", "tab_b", "tab_new"}));
  EXPECT_EQ(b.ctrl->closes, 0);
  EXPECT_FALSE(b.tab->removed);

  EXPECT_EQ(app_->keepOnlyVisibleTab("tab_x").error().Message(), "tab \"tab_x\" not found");
}

TEST_F(TabCloseTest, QuiesceWaitsForTheAutosaveInFlight) {
  auto a = addTab("tab_a");
  {
    std::lock_guard lock(a.tab->saveMu);
    // Stands for an autosave in progress: stopTabAutosave waits on saveCond until this flag is
    // false.
    a.tab->saving = true;
  }
  auto quiesced = std::async(std::launch::async, [&] { app_->quiesceTabAutosave(a.tab); });
  EXPECT_EQ(quiesced.wait_for(50ms), std::future_status::timeout);
  {
    // saveMu can be taken here because the condition wait releases it; closing was set before that
    // wait began.
    std::lock_guard lock(a.tab->saveMu);
    EXPECT_TRUE(a.tab->closing);
    a.tab->saving = false;
  }
  // The waiter tests saving again when it wakes, so clearing the flag needs this notification. The
  // ten seconds are an upper bound, not a delay.
  a.tab->saveCond.notify_all();
  EXPECT_EQ(quiesced.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kestovan::desktop
