// Switching a tab to a saved session: the resume and channel operations, a busy runtime kept
// running detached and reattached, the refusals (lease held elsewhere, pending cleanup, a remote
// target, a tab that changed while the switch was prepared), and a switch racing a tab close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "desktop/app_fixture_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "desktop/topic_sessions_test.h"
#include "session/lease.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "testsupport/child.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSession;

constexpr char kLeaseBusy[] =
    "this session is already open in another Kestovan window or still running in the background; "
    "close the other window or open a copy";

KESTOVAN_TEST_CHILD(rebind_hold_session_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

class remoteTarget : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return {}; }
};

class RebindTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_REBIND_TEST_KEY", true);
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    ASSERT_TRUE(shell_->WaitForEvents(1));
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // A transcript with one exchange in the workspace's session folder.
  std::string Session(const std::string& name) {
    const std::string path = desktopSessionDir(work_) + "/" + name;
    testing::writeTopicSession(path, {.topic = "topic_" + name,
                                      .scope = "project",
                                      .root = work_,
                                      .roles = {"user", "assistant"}});
    return canonicalTabSessionPath(path);
  }

  // A registered project tab pinned to the session, its controller built (real runtime assembly
  // unless fakes were asked for); a read-only one is built as a restored channel tab is.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& pinned, bool readOnly = false) {
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = "local/m1";
    {
      std::unique_lock lock(app_->mu);
      tab->SessionPath = pinned;
      tab->ReadOnly = readOnly;
      tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), app_->shellContext());
      app_->tabs[tab->ID] = tab;
      app_->tabOrder.push_back(tab->ID);
    }
    app_->buildTabController(tab);
    {
      std::shared_lock lock(app_->mu);
      EXPECT_TRUE(tab->Ctrl) << tab->StartupErr;
    }
    // The build's own announcement is out of the way of what a test counts afterwards.
    EXPECT_TRUE(eventually([&] { return Events("agent:ready", tab->ID) == 1; }));
    return tab;
  }
  void UseRealControllers() { app_->controllerBuilder = nullptr; }

  std::shared_ptr<control::SessionAPI> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return tab->Ctrl;
  }
  // The tab's fake runtime, asking a question, detached by resuming the tab on another session
  // (null, with the failure recorded, when either step fails).
  std::shared_ptr<FakeSession> DetachWaiting(const std::shared_ptr<WorkspaceTab>& tab,
                                             const std::string& other) {
    auto waiting = std::dynamic_pointer_cast<FakeSession>(Ctrl(tab));
    EXPECT_TRUE(waiting);
    if (!waiting) return nullptr;
    waiting->SetPendingPrompt(true);
    auto resumed = app_->ResumeSessionForTab(tab->ID, other);
    EXPECT_TRUE(resumed) << resumed.error().Message();
    return resumed ? waiting : nullptr;
  }
  std::string Path(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return tab->SessionPath;
  }
  bool ReadOnly(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return tab->ReadOnly;
  }
  size_t Events(const std::string& name, const std::string& tabID) {
    size_t n = 0;
    for (const auto& [event, payload] : shell_->Events()) {
      n += event == name && payload.is_array() && !payload.empty() && payload[0] == tabID;
    }
    return n;
  }
  int HostRefs(const std::string& key) {
    std::lock_guard lock(app_->sharedHostsMu);
    auto it = app_->sharedHosts.find(key);
    return it == app_->sharedHosts.end() ? 0 : it->second.refs;
  }
  static bool Held(const std::string& path) {
    return session::SessionLeaseHeldByCurrentRuntime(sessionRuntimeKey(path));
  }
  // Another process holding the session's lease, when it could take it.
  static std::unique_ptr<session::testutil::SessionLockHolder> Elsewhere(const std::string& path) {
    return std::make_unique<session::testutil::SessionLockHolder>("desktop_hold_session_lease",
                                                                  path);
  }

  testvendor::Vendor vendor_;
};

TEST_F(RebindTest, AResumeSwitchesTheTabAndRetiresTheIdleRuntime) {
  UseRealControllers();
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  auto before = Ctrl(tab);
  ASSERT_TRUE(Held(a));
  shell_->ClearEvents();

  auto history = app_->ResumeSessionForTab(tab->ID, b);
  ASSERT_TRUE(history) << history.error().Message();
  EXPECT_TRUE(std::any_of(history->begin(), history->end(),
                          [](const HistoryMessage& m) { return m.Content == "text of user"; }));
  auto after = Ctrl(tab);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->SessionPath(), b);
  EXPECT_EQ(Path(tab), b);
  EXPECT_FALSE(Held(a));
  EXPECT_TRUE(Held(b));
  EXPECT_EQ(HostRefs(work_), 1);  // the new controller borrows the tab's reference
  EXPECT_TRUE(eventually([&] {
    return Events("runtime:rebuilt", tab->ID) == 1 && Events("agent:ready", tab->ID) == 1;
  }));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->sessionRuntimeViewLocked(tab).Phase, kRuntimeReady);
    EXPECT_EQ(app_->runtimeBySessionKey.count(sessionRuntimeKey(a)), 0u);
    EXPECT_EQ(app_->runtimeForTabLocked(tab), app_->runtimeBySessionKey.at(sessionRuntimeKey(b)));
  }
  EXPECT_NE(Read(TabsFile()).find("b.jsonl"), std::string::npos);
}

TEST_F(RebindTest, TheShownSessionBuildsNothingAndAChannelTabIsReadOnlyUntilResumed) {
  UseRealControllers();
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  auto first = Ctrl(tab);
  shell_->ClearEvents();

  auto same = app_->ResumeSessionPageForTab(tab->ID, a, 10);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->TotalTurns, 1);
  EXPECT_EQ(Ctrl(tab), first);

  auto channel = app_->OpenChannelSessionForTab(tab->ID, b);
  ASSERT_TRUE(channel) << channel.error().Message();
  auto second = Ctrl(tab);
  EXPECT_NE(second, first);
  EXPECT_TRUE(ReadOnly(tab));
  EXPECT_EQ(app_->SubmitToTab(tab->ID, "hello").Message(), "channel session is read-only");
  EXPECT_NE(Read(TabsFile()).find("\"readOnly\": true"), std::string::npos);

  auto resumed = app_->ResumeSessionForTab(tab->ID, b);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(Ctrl(tab), second);  // the same session: nothing rebuilt
  EXPECT_FALSE(ReadOnly(tab));
  EXPECT_TRUE(eventually([&] { return Events("runtime:rebuilt", tab->ID) == 1; }));
}

// The flag can change while the tab lives (under mu): the lease gate asks it each time.
TEST_F(RebindTest, AReadOnlyTabTakesNoLease) {
  const std::string a = Session("a.jsonl");
  auto tab = Tab(a, true);
  EXPECT_FALSE(session::SessionLeaseHeld(sessionRuntimeKey(a)));
  EXPECT_FALSE(app_->ensureTabSessionLeaseForRebuild(tab, a, ""));
  EXPECT_FALSE(session::SessionLeaseHeld(sessionRuntimeKey(a)));
  app_->setTabReadOnly(tab->ID, false);
  EXPECT_FALSE(app_->ensureTabSessionLeaseForRebuild(tab, a, ""));
  EXPECT_TRUE(Held(a));
}

// Resuming the session a read-only tab shows makes it writable only once it holds the lease.
TEST_F(RebindTest, AReadOnlyTabBecomesWritableOnlyWithItsSessionsLease) {
  const std::string a = Session("a.jsonl");
  auto tab = Tab(a, true);
  auto ctrl = Ctrl(tab);
  ASSERT_FALSE(Held(a));
  {
    auto other = Elsewhere(a);
    ASSERT_TRUE(other->locked());
    auto refused = app_->ResumeSessionForTab(tab->ID, a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), kLeaseBusy);
    EXPECT_TRUE(ReadOnly(tab));
    EXPECT_FALSE(Held(a));
    EXPECT_EQ(app_->SubmitToTab(tab->ID, "hello").Message(), "channel session is read-only");
  }

  auto resumed = app_->ResumeSessionForTab(tab->ID, a);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(Ctrl(tab), ctrl);
  EXPECT_FALSE(ReadOnly(tab));
  EXPECT_TRUE(Held(a));
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), sessionRuntimeKey(a));
  EXPECT_FALSE(Elsewhere(a)->locked());
  // Writable already: a second resume keeps the lease it has.
  ASSERT_TRUE(app_->ResumeSessionForTab(tab->ID, a));
  EXPECT_TRUE(Held(a));
}

// A new session takes the tab's lease and runtime record along and lets the session left go.
TEST_F(RebindTest, ANewSessionLetsTheSessionLeftGo) {
  UseRealControllers();
  const std::string a = Session("a.jsonl");
  auto tab = Tab(a);
  ASSERT_FALSE(app_->NewSessionForTab(tab->ID));
  const std::string b = canonicalTabSessionPath(Ctrl(tab)->SessionPath());
  ASSERT_NE(sessionRuntimeKey(b), sessionRuntimeKey(a));
  EXPECT_TRUE(Held(b));
  EXPECT_FALSE(Held(a));
  EXPECT_FALSE(Elsewhere(b)->locked());
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->runtimeBySessionKey.count(sessionRuntimeKey(a)), 0u);
    ASSERT_EQ(app_->runtimeBySessionKey.count(sessionRuntimeKey(b)), 1u);
    EXPECT_EQ(app_->runtimeForTabLocked(tab), app_->runtimeBySessionKey.at(sessionRuntimeKey(b)));
  }

  auto back = app_->ResumeSessionForTab(tab->ID, a);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Path(tab), a);
  EXPECT_TRUE(Held(a));

  // Left once more, the session can go to the trash.
  ASSERT_FALSE(app_->NewSessionForTab(tab->ID));
  base::Error deleted = app_->DeleteSession(a);
  EXPECT_FALSE(deleted) << deleted.Message();
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_NE(Path(tab), a);
}

// A held-open model stream keeps the first session's turn running across both switches.
TEST_F(RebindTest, ABusyRuntimeGoesOnDetachedAndComesBackWithoutARebuild) {
  UseRealControllers();
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  auto busy = Ctrl(tab);
  testvendor::Gate more;
  vendor_.Enqueue(
      testvendor::kChatPath,
      testvendor::ChatStream().Text("hel").Pause(more).Text("lo").Finish("stop").Done());
  ASSERT_FALSE(app_->SubmitToTab(tab->ID, "hi"));
  ASSERT_TRUE(more.WaitReached());
  ASSERT_TRUE(busy->RuntimeStatus().Running);

  ASSERT_TRUE(app_->ResumeSessionForTab(tab->ID, b));
  auto other = Ctrl(tab);
  EXPECT_NE(other, busy);
  EXPECT_TRUE(busy->RuntimeStatus().Running);
  EXPECT_TRUE(Held(a));
  EXPECT_TRUE(Held(b));
  EXPECT_EQ(HostRefs(work_), 2);  // the detached runtime keeps its own
  {
    std::shared_lock lock(app_->mu);
    ASSERT_EQ(app_->detachedSessions.count(sessionRuntimeKey(a)), 1u);
    EXPECT_EQ(app_->detachedSessions.at(sessionRuntimeKey(a))->Ctrl, busy);
  }

  ASSERT_TRUE(app_->ResumeSessionForTab(tab->ID, a));
  EXPECT_EQ(Ctrl(tab), busy);  // reattached, not rebuilt
  EXPECT_EQ(Path(tab), a);
  EXPECT_FALSE(Held(b));  // the idle runtime of b was closed
  EXPECT_TRUE(Held(a));
  EXPECT_EQ(HostRefs(work_), 1);
  {
    std::shared_lock lock(app_->mu);
    EXPECT_TRUE(app_->detachedSessions.empty());
  }
  more.Open();
  EXPECT_TRUE(eventually([&] { return !busy->RuntimeStatus().Running; }));
}

// A tab without a controller holds no reference behind its shared-host key: the reattached
// runtime's own reference passes to it and nothing is given back.
TEST_F(RebindTest, AReattachIntoATabWithoutControllerKeepsTheHostsReferences) {
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  auto waiting = DetachWaiting(tab, b);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(HostRefs(work_), 2);  // the detached runtime of a and the tab on b

  auto bare = app_->createTabEntry("project", work_, "");
  {
    std::unique_lock lock(app_->mu);
    bare->SharedHostKey = tab->SharedHostKey;
    app_->tabs[bare->ID] = bare;
    app_->tabOrder.push_back(bare->ID);
  }
  ASSERT_FALSE(app_->rebindTabToSessionPath(bare, a));
  EXPECT_EQ(Ctrl(bare), waiting);
  EXPECT_EQ(HostRefs(work_), 2);
  {
    std::shared_lock lock(app_->mu);
    EXPECT_TRUE(app_->detachedSessions.empty());
  }
  waiting->SetPendingPrompt(false);
  ASSERT_FALSE(app_->CloseTab(bare->ID));
  EXPECT_EQ(HostRefs(work_), 1);  // the host lives on for the tab on b
}

TEST_F(RebindTest, AWaitingQuestionIsAskedAgainWhenItsRuntimeComesBack) {
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  auto waiting = DetachWaiting(tab, b);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->closes, 0);
  auto idle = std::dynamic_pointer_cast<FakeSession>(Ctrl(tab));
  ASSERT_TRUE(app_->ResumeSessionForTab(tab->ID, a));
  EXPECT_EQ(Ctrl(tab), waiting);
  EXPECT_EQ(idle->closes, 1);
  const auto calls = waiting->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ReplayPendingPrompts"), calls.end());
}

TEST_F(RebindTest, ATargetHeldElsewhereIsRefusedAndBothSidesStay) {
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl"), c = Session("c.jsonl");
  auto tab = Tab(a);
  auto other = Tab(b);
  auto mine = Ctrl(tab), theirs = Ctrl(other);

  session::testutil::SessionLockHolder holder("rebind_hold_session_lease", c);
  ASSERT_TRUE(holder.locked());

  const size_t builds = Built().size();
  for (const std::string& target : {b, c}) {
    SCOPED_TRACE(target);
    auto refused = app_->ResumeSessionForTab(tab->ID, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), kLeaseBusy);
    EXPECT_EQ(Ctrl(tab), mine);
    EXPECT_EQ(Path(tab), a);
    EXPECT_TRUE(Held(a));
  }
  EXPECT_EQ(Ctrl(other), theirs);
  EXPECT_EQ(Path(other), b);
  EXPECT_TRUE(Held(b));
  // The one built for the held session was closed again.
  ASSERT_EQ(Built().size(), builds + 1);
  EXPECT_EQ(Built().back()->closes, 1);
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->runtimeBySessionKey.count(sessionRuntimeKey(c)), 0u);
  }
}

TEST_F(RebindTest, APendingCleanupTargetIsRefusedBeforeAnyLock) {
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  ASSERT_FALSE(session::MarkCleanupPending(b, "delete"));
  EXPECT_EQ(app_->ResumeSessionForTab(tab->ID, b).error().Message(), "session is pending cleanup");
  // With the rebuild lock held elsewhere the refusal still comes at once.
  base::Error err;
  {
    std::lock_guard rebuild(app_->runtimeRebuildMu);
    std::thread t([&] { err = app_->rebindTabToLoadedSessionPath(tab, b, nullptr); });
    t.join();
  }
  EXPECT_EQ(err.Message(), "session is pending cleanup");
  EXPECT_EQ(Path(tab), a);
}

TEST_F(RebindTest, ATabClosedWhileTheSwitchIsPreparedGivesEverythingBack) {
  const std::string b = Session("b.jsonl");
  struct stepCase {
    std::string step;
    std::string message;
    size_t candidates;  // controllers built for the switch
  };
  for (const stepCase& c :
       {stepCase{"saved", "tab changed while preparing to switch sessions; retry", 0},
        stepCase{"leased", "tab runtime changed while switching sessions; retry", 1}}) {
    SCOPED_TRACE(c.step);
    const std::string a = Session("a_" + c.step + ".jsonl");
    auto tab = Tab(a);
    auto old = std::dynamic_pointer_cast<FakeSession>(Ctrl(tab));
    const size_t builds = Built().size();
    app_->rebindStepHook = [&](std::string_view step) {
      if (step == c.step) app_->markTabRemoved(tab);
    };
    base::Error err = app_->rebindTabToSessionPath(tab, b);
    app_->rebindStepHook = nullptr;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    ASSERT_EQ(Built().size(), builds + c.candidates);
    if (c.candidates) {
      EXPECT_EQ(Built().back()->closes, 1);
    }
    EXPECT_FALSE(Held(b));
    EXPECT_EQ(Ctrl(tab), old);
    EXPECT_EQ(old->closes, 0);
    {
      std::shared_lock lock(app_->mu);
      EXPECT_EQ(app_->runtimeBySessionKey.count(sessionRuntimeKey(b)), 0u);
    }
    // Out of the way of the next case's tab.
    {
      std::unique_lock lock(app_->mu);
      app_->tabs.erase(tab->ID);
      app_->removeTabOrderLocked(tab->ID);
    }
    tab->releaseSessionLease();
  }
}

TEST_F(RebindTest, ARemoteTargetRefusesResumeAndPreview) {
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  auto ctrl = Ctrl(tab);
  app_->remoteWorkbench = std::make_shared<remoteTarget>();
  const std::string refusal =
      "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1";
  EXPECT_EQ(app_->ResumeSession(b).error().Message(), refusal);
  EXPECT_EQ(app_->ResumeSessionPageForTab(tab->ID, b, 5).error().Message(), refusal);
  EXPECT_EQ(app_->OpenChannelSessionForTab(tab->ID, b).error().Message(), refusal);
  EXPECT_EQ(app_->PreviewSession(b).error().Message(), refusal);
  EXPECT_EQ(Ctrl(tab), ctrl);
  EXPECT_FALSE(ReadOnly(tab));
  app_->remoteWorkbench = nullptr;

  auto preview = app_->PreviewSession(b);
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_FALSE(preview->empty());
  EXPECT_EQ(Ctrl(tab), ctrl);
  EXPECT_EQ(Path(tab), a);
}

TEST_F(RebindTest, BadTargetsAndTabsAreRefusedUnchanged) {
  const std::string a = Session("a.jsonl");
  auto tab = Tab(a);
  EXPECT_EQ(app_->ResumeSessionForTab("tab_missing", a).error().Message(), "tab is not ready");
  EXPECT_EQ(app_->ResumeSessionForTab(tab->ID, "/etc/passwd.jsonl").error().Message(),
            "session path outside session dir: /etc/passwd.jsonl");
  EXPECT_FALSE(app_->ResumeSessionForTab(tab->ID, desktopSessionDir(work_) + "/gone.jsonl"));
  EXPECT_EQ(app_->rebindTabToSessionPath(tab, "  ").Message(), "session path is required");
  EXPECT_EQ(Path(tab), a);
}

// Under the race checker: a switch and a close of the same tab, in either order.
TEST_F(RebindTest, AResumeRacingATabClose) {
  const std::string a = Session("a.jsonl"), b = Session("b.jsonl");
  auto tab = Tab(a);
  base::Error closed;
  base::Result<std::vector<HistoryMessage>> resumed = std::vector<HistoryMessage>{};
  std::thread resume([&] { resumed = app_->ResumeSessionForTab(tab->ID, b); });
  std::thread close([&] { closed = app_->CloseTab(tab->ID); });
  resume.join();
  close.join();
  EXPECT_FALSE(closed) << closed.Message();
  if (!resumed) {
    const std::string text = resumed.error().Message();
    EXPECT_TRUE(text == "tab is not ready" || text.ends_with("; retry")) << text;
  }
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->tabs.count(tab->ID), 0u);
  EXPECT_EQ(app_->runtimeBySessionKey.count(sessionRuntimeKey(b)), 0u);
  EXPECT_FALSE(Held(b));
}

}  // namespace
}  // namespace kestovan::desktop
