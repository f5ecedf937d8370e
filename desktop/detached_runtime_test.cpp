#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "event/event.h"
#include "session/lease.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;

int count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

class DetachedRuntimeTest : public testing::TabAppTest {
 protected:
  // The tab's session (a path in the work folder) leased and bound in the registry.
  std::string leaseSession(const testing::TabAppTest::opened& t, const std::string& name) {
    const std::string key = sessionRuntimeKey(work_ + "/" + name);
    EXPECT_FALSE(t.tab->ensureSessionLease(key));
    if (t.ctrl) t.ctrl->SetSessionPath(key);
    std::unique_lock lock(app_->mu);
    t.tab->SessionPath = key;
    EXPECT_TRUE(app_->bindSessionRuntimeKeyLocked(t.tab, key));
    if (t.ctrl) app_->advanceSessionRuntimeEpochLocked(t.tab);
    return key;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const TabMeta& m : app_->ListTabs()) ids.push_back(m.ID);
    return ids;
  }
};

TEST_F(DetachedRuntimeTest, DetachedIDIsStablePerSession) {
  EXPECT_EQ(detachedRuntimeTabID("abc"), "detached_ba7816bf8f01cfea");
  auto src = addTab("tab_a");
  {
    std::unique_lock lock(app_->mu);
    src.tab->effort = "high";
    src.tab->mcpOrder = {"git", "web"};
    src.tab->disabledMCP["web"] = ServerView{.name = "web", .status = "disabled"};
  }
  std::shared_ptr<WorkspaceTab> first, second, other;
  {
    std::unique_lock lock(app_->mu);
    first = App::cloneDetachedRuntimeTab(src.tab, "/s/a.jsonl", "/s/a.jsonl");
    second = App::cloneDetachedRuntimeTab(src.tab, "/s/a.jsonl", "/s/a.jsonl");
    other = App::cloneDetachedRuntimeTab(src.tab, "/s/b.jsonl", "/s/b.jsonl");
    src.tab->effort = "low";
    src.tab->mcpOrder.clear();
    src.tab->disabledMCP.clear();
  }
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(first->ID, detachedRuntimeTabID("/s/a.jsonl"));
  EXPECT_NE(other->ID, first->ID);
  // The runtime is shared, the settings are the clone's own copies.
  EXPECT_EQ(first->Ctrl, src.tab->Ctrl);
  EXPECT_EQ(first->sink, src.tab->sink);
  EXPECT_EQ(first->effort, "high");
  EXPECT_EQ(first->mcpOrder, (std::vector<std::string>{"git", "web"}));
  ASSERT_EQ(first->disabledMCP.size(), 1u);
  EXPECT_EQ(first->disabledMCP.at("web").status, "disabled");
  EXPECT_EQ(App::cloneDetachedRuntimeTab(nullptr, "k", "p"), nullptr);
}

TEST_F(DetachedRuntimeTest, ReplacementMovesTheRuntimeIntoAClone) {
  auto t = addTab("tab_a");
  const std::string key = leaseSession(t, "a.jsonl");
  std::shared_ptr<WorkspaceTab> clone;
  {
    std::unique_lock lock(app_->mu);
    auto rt = app_->runtimeForTabLocked(t.tab);
    ASSERT_TRUE(app_->detachRuntimeForReplacementLocked(t.tab));
    clone = app_->detachedSessions.at(key);
    EXPECT_EQ(clone->ID, detachedRuntimeTabID(key));
    EXPECT_TRUE(rt->ownedBy(clone));
    EXPECT_EQ(clone->runtimeID, rt->ID);
    EXPECT_TRUE(t.tab->runtimeID.empty());
    // The visible tab keeps its fields for the caller, which replaces them.
    EXPECT_EQ(t.tab->Ctrl, clone->Ctrl);
  }
  // The lease moved without a release.
  EXPECT_EQ(clone->sessionLeaseRuntimeKey(), key);
  EXPECT_EQ(t.tab->sessionLeaseRuntimeKey(), "");
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(key));
  EXPECT_EQ(clone->sink->tabID(), clone->ID);

  // A tab that is removed or not registered is not detached.
  auto gone = addTab("tab_gone");
  leaseSession(gone, "gone.jsonl");
  std::unique_lock lock(app_->mu);
  gone.tab->removed = true;
  EXPECT_FALSE(app_->detachRuntimeForReplacementLocked(gone.tab));
  auto stray = std::make_shared<WorkspaceTab>("tab_gone");
  stray->SessionPath = gone.tab->SessionPath;
  EXPECT_FALSE(app_->detachRuntimeForReplacementLocked(stray));
}

TEST_F(DetachedRuntimeTest, NothingToDetachOrAttach) {
  // No session path, neither stored nor the controller's.
  auto blank = addTab("tab_blank");
  EXPECT_FALSE(app_->detachSessionRuntime(blank.tab));
  EXPECT_FALSE(app_->detachSessionRuntime(nullptr));

  // A session another tab is still starting is not moved.
  auto starting = addTab("tab_starting", {.ready = false, .controller = false});
  const std::string key = leaseSession(starting, "s.jsonl");
  auto opener = addTab("tab_opener");
  EXPECT_FALSE(app_->attachExistingSessionRuntime(opener.tab, key, base::Background()));
  // Nor one that failed to start.
  {
    std::unique_lock lock(app_->mu);
    app_->setSessionRuntimePhaseLocked(starting.tab, kRuntimeFailed, base::NewError("boom"));
  }
  EXPECT_FALSE(app_->attachExistingSessionRuntime(opener.tab, key, base::Background()));
  EXPECT_EQ(listed(), (std::vector<std::string>{"tab_blank", "tab_starting", "tab_opener"}));
  std::shared_lock lock(app_->mu);
  EXPECT_TRUE(app_->detachedSessions.empty());
  EXPECT_EQ(opener.tab->Ctrl, opener.ctrl);
}

// ---- with the App started: real builds (of fake controllers) and a shell ----

class DetachedRuntimeFlowTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    std::shared_lock lock(app_->mu);
    ASSERT_EQ(app_->tabs.size(), 1u);
    first_ = app_->tabs.begin()->second;
  }
  void TearDown() override {
    first_.reset();
    TabAppTest::TearDown();
  }
  bool waitReady(const std::shared_ptr<WorkspaceTab>& tab) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::shared_lock lock(app_->mu);
        if (tab->Ctrl && tab->Ready) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A new registered tab on the same workspace as the first, pinned to the session, whose build
  // has been started.
  std::shared_ptr<WorkspaceTab> openSession(const std::string& path) {
    auto tab = app_->createTabEntry(first_->Scope, first_->WorkspaceRoot, "");
    tab->SessionPath = path;
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), app_->shellContext());
    {
      std::unique_lock lock(app_->mu);
      app_->tabs[tab->ID] = tab;
      app_->tabOrder.push_back(tab->ID);
    }
    app_->startTabControllerBuild(tab);
    return tab;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const TabMeta& m : app_->ListTabs()) ids.push_back(m.ID);
    return ids;
  }
  std::string epochOf(const std::string& id) {
    for (const TabMeta& m : app_->ListTabs()) {
      if (m.ID == id) return m.Runtime.Epoch;
    }
    return "";
  }

  // The first "agent:event" the page receives (waits for it, bounded).
  base::Json agentEvent() {
    for (size_t seen = 1; shell_->WaitForEvents(seen); ++seen) {
      const auto events = shell_->Events();
      for (const auto& [name, payload] : events) {
        if (name == "agent:event") return payload.at(0);
      }
      seen = events.size();
    }
    return base::Json::object();
  }

  std::shared_ptr<WorkspaceTab> first_;
};

TEST_F(DetachedRuntimeFlowTest, ABusyClosedSessionIsTakenOverWhenOpenedAgain) {
  ASSERT_TRUE(waitReady(first_));
  ASSERT_EQ(Built().size(), 1u);
  const std::shared_ptr<FakeSession> ctrl = Built()[0];
  const std::string path = ctrl->SessionPath();
  const std::string key = sessionRuntimeKey(path);
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(session::SessionLeaseHeldByCurrentRuntime(key));
  const std::shared_ptr<tabEventSink> sink = first_->sink;
  const std::string epoch = epochOf(first_->ID);
  ASSERT_FALSE(epoch.empty());
  addTab("tab_other", {.controller = false});

  // Closed while its turn runs: detached, still leased, not stopped.
  ctrl->SetBusy(true);
  ASSERT_FALSE(app_->CloseTab(first_->ID));
  EXPECT_EQ(listed(), std::vector<std::string>{"tab_other"});
  EXPECT_EQ(ctrl->closes, 0);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(key));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->detachedSessions.at(key), first_);
  }

  // Opened again in a new tab: the build hands the runtime over instead of binding its own.
  auto reopened = openSession(path);
  ASSERT_TRUE(waitReady(reopened));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(reopened->Ctrl, ctrl);
    EXPECT_EQ(reopened->sink, sink);
    EXPECT_TRUE(app_->detachedSessions.empty());
  }
  ASSERT_EQ(Built().size(), 2u);
  // The tab is ready once the runtime moved; the build closes its own controller after that.
  for (int i = 0; i < 2000 && Built()[1]->closes.load() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Built()[1]->closes.load(), 1);
  EXPECT_EQ(epochOf(reopened->ID), epoch);
  EXPECT_EQ(count(ctrl->Calls(), "ReplayPendingPrompts"), 1);
  EXPECT_EQ(reopened->sessionLeaseRuntimeKey(), key);
  EXPECT_EQ(first_->sessionLeaseRuntimeKey(), "");

  // The runtime's events reach the page under the new tab's id.
  shell_->ClearEvents();
  sink->Emit(event::Event{.Kind = event::Kind::Notice, .Text = "still here"});
  const base::Json delivered = agentEvent();
  EXPECT_EQ(delivered.value("tabId", ""), reopened->ID);
  EXPECT_EQ(delivered.value("runtimeEpoch", ""), epoch);

  // A second tab opening the session takes it from the visible one, which leaves the list.
  ASSERT_FALSE(app_->SetActiveTab(reopened->ID));
  auto again = openSession(path);
  ASSERT_TRUE(waitReady(again));
  EXPECT_EQ(listed(), (std::vector<std::string>{"tab_other", again->ID}));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->activeTabID, again->ID);
    EXPECT_EQ(again->Ctrl, ctrl);
  }
  // The prompts are asked again once mu is released, after the tab shows ready.
  for (int i = 0; i < 2000 && count(ctrl->Calls(), "ReplayPendingPrompts") < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(count(ctrl->Calls(), "ReplayPendingPrompts"), 2);
  EXPECT_EQ(ctrl->closes, 0);
}

// A tab whose start-up found the session's lease held, by a runtime of this process that is now
// detached: the deferred retry moves that runtime in and tells the page the tab is ready.
TEST_F(DetachedRuntimeFlowTest, TheDeferredStartupTakesOverADetachedRuntimeAndSaysSo) {
  ASSERT_TRUE(waitReady(first_));
  const std::shared_ptr<FakeSession> ctrl = Built()[0];
  const std::string path = ctrl->SessionPath();
  auto other = app_->createTabEntryWithID(first_->Scope, first_->WorkspaceRoot, "", "tab_other");
  other->sink = std::make_shared<tabEventSink>(other->ID, app_.get(), app_->shellContext());
  {
    std::unique_lock lock(app_->mu);
    app_->tabs[other->ID] = other;
    app_->tabOrder.push_back(other->ID);
  }
  ctrl->SetBusy(true);
  ASSERT_FALSE(app_->CloseTab(first_->ID));

  auto blocked = app_->createTabEntryWithID(first_->Scope, first_->WorkspaceRoot, "", "tab_held");
  blocked->sink = std::make_shared<tabEventSink>(blocked->ID, app_.get(), app_->shellContext());
  {
    std::unique_lock lock(app_->mu);
    blocked->SessionPath = path;
    blocked->StartupErrLeaseHeld = true;
    blocked->StartupErr = "held";
    app_->tabs[blocked->ID] = blocked;
    app_->tabOrder.push_back(blocked->ID);
  }
  shell_->ClearEvents();
  app_->scheduleDeferredStartupBuild(blocked->ID);
  app_->kickDeferredRebuildRetry();
  ASSERT_TRUE(waitReady(blocked));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(blocked->Ctrl, ctrl);
    EXPECT_TRUE(blocked->StartupErr.empty());
  }
  bool told = false;
  for (size_t seen = 1; !told && shell_->WaitForEvents(seen); ++seen) {
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "agent:ready" && payload.size() == 1 && payload.at(0) == blocked->ID) told = true;
    }
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
}

}  // namespace
}  // namespace kestovan::desktop
