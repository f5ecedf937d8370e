#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "event/event.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

// Holds saves inside Snapshot until released.
class saveGate {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class AutosaveTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    app_->projectTreeChangedHook = [this] { treeEvents_++; };
  }
  // Waits (bounded) until no autosave runs for the tab.
  static bool waitIdle(const std::shared_ptr<WorkspaceTab>& tab) {
    std::unique_lock lock(tab->saveMu);
    return tab->saveCond.wait_for(lock, 10s, [&] { return !tab->saving; });
  }
  static void turnDone(const std::shared_ptr<WorkspaceTab>& tab) {
    event::Event e;
    e.Kind = event::Kind::TurnDone;
    tab->sink->Emit(e);
  }
  // The texts of the warning notices the shell received for the tab.
  std::vector<std::string> autosaveNotices() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell_->Events()) {
      if (name != "agent:event") continue;
      const std::string text = payload.dump();
      if (text.find("Session autosave failed") != std::string::npos) out.push_back(text);
    }
    return out;
  }

  std::atomic<int> treeEvents_{0};
};

TEST_F(AutosaveTest, TurnsDoneWhileSavingGiveOneMoreSave) {
  auto a = addTab("tab_a");
  saveGate gate;
  std::atomic<bool> first{true};
  a.ctrl->OnSnapshot([&] {
    if (first.exchange(false)) gate.hold();
  });
  turnDone(a.tab);
  ASSERT_TRUE(gate.waitEntered(1));
  for (int i = 0; i < 3; i++) turnDone(a.tab);
  {
    std::lock_guard lock(a.tab->saveMu);
    EXPECT_TRUE(a.tab->saving);
    EXPECT_TRUE(a.tab->saveAgain);
  }
  gate.open();
  ASSERT_TRUE(waitIdle(a.tab));
  EXPECT_EQ(a.ctrl->snapshots.load(), 2);
  // Each successful save tells the sidebar.
  EXPECT_EQ(treeEvents_.load(), 2);
  EXPECT_TRUE(autosaveNotices().empty());
}

TEST_F(AutosaveTest, AFailingSaveIsTriedThreeTimesAndReportedOnce) {
  auto a = addTab("tab_a");
  a.tab->sink->setContext(shell_);
  a.ctrl->FailSavesWith(base::NewError("disk full"));
  app_->scheduleTabSnapshot("tab_a");
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(a.ctrl->snapshots.load(), 1);
  clock_.Advance(100ms);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(a.ctrl->snapshots.load(), 2);
  clock_.Advance(250ms);
  ASSERT_TRUE(waitIdle(a.tab));
  EXPECT_EQ(a.ctrl->snapshots.load(), 3);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>{100ms, 250ms}));
  {
    std::lock_guard lock(a.tab->saveMu);
    EXPECT_EQ(a.tab->saveFailures, 3);
  }
  ASSERT_TRUE(shell_->WaitForEvents(1));
  const auto notices = autosaveNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Session autosave failed: disk full"), std::string::npos);
  EXPECT_EQ(treeEvents_.load(), 0);

  // The next request starts afresh.
  a.ctrl->FailSavesWith({});
  app_->scheduleTabSnapshot("tab_a");
  ASSERT_TRUE(waitIdle(a.tab));
  EXPECT_EQ(a.ctrl->snapshots.load(), 4);
  std::lock_guard lock(a.tab->saveMu);
  EXPECT_EQ(a.tab->saveFailures, 0);
}

TEST_F(AutosaveTest, QuiesceWaitsForTheSaveAndStopsLaterOnes) {
  auto a = addTab("tab_a");
  saveGate gate;
  a.ctrl->OnSnapshot([&] { gate.hold(); });
  app_->scheduleTabSnapshot("tab_a");
  ASSERT_TRUE(gate.waitEntered(1));
  // A request queued behind the running save is dropped by the teardown.
  app_->scheduleTabSnapshot("tab_a");
  auto quiesced = std::async(std::launch::async, [&] { app_->quiesceTabAutosave(a.tab); });
  EXPECT_EQ(quiesced.wait_for(50ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(quiesced.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(a.tab->saveMu);
    EXPECT_TRUE(a.tab->closing);
    EXPECT_FALSE(a.tab->saving);
  }
  app_->scheduleTabSnapshot("tab_a");
  turnDone(a.tab);
  EXPECT_EQ(a.ctrl->snapshots.load(), 1);
  std::lock_guard lock(a.tab->saveMu);
  EXPECT_FALSE(a.tab->saving);
}

TEST_F(AutosaveTest, DetachedAndUnknownTabs) {
  // A detached runtime is found by its tab id; an unknown id does nothing.
  auto a = addTab("tab_a");
  {
    std::unique_lock lock(app_->mu);
    app_->tabs.erase("tab_a");
    app_->detachedSessions["key"] = a.tab;
  }
  app_->scheduleTabSnapshot("nope");
  app_->scheduleTabSnapshot("tab_a");
  ASSERT_TRUE(waitIdle(a.tab));
  EXPECT_EQ(a.ctrl->snapshots.load(), 1);
}

TEST_F(AutosaveTest, ShutdownQuiescesAndLaterTabsNeverWait) {
  auto a = addTab("tab_a");
  app_->shutdown(nullptr);
  {
    std::lock_guard lock(a.tab->saveMu);
    EXPECT_TRUE(a.tab->closing);
  }
  EXPECT_EQ(a.ctrl->shutdownSnapshots.load(), 1);
  // The App's tasks have ended: a tab added now gets no save, and its teardown does not wait.
  auto late = addTab("tab_late");
  app_->scheduleTabSnapshot("tab_late");
  {
    std::lock_guard lock(late.tab->saveMu);
    EXPECT_FALSE(late.tab->saving);
  }
  app_->quiesceTabAutosave(late.tab);
  EXPECT_EQ(late.ctrl->snapshots.load(), 0);
}

}  // namespace
}  // namespace kestovan::desktop
