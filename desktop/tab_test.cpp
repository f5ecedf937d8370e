#include "desktop/tab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/context.h"
#include "control/controller.h"
#include "control/turnseams.h"
#include "desktop/tabs_testing.h"
#include "event/event_testing.h"
#include "permission/policy.h"
#include "session/lease.h"
#include "session/session_testing.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

KESTOVAN_TEST_CHILD(desktop_hold_session_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

TEST(SessionRuntimeKeyTest, SpellingsMeetCaseStays) {
  testutil::TabsEnv env;
  fs::create_directories(env.Path("w"));
  const std::string path = env.Path("w/S.jsonl");
  EXPECT_EQ(sessionRuntimeKey(""), "");
  EXPECT_EQ(sessionRuntimeKey(" \t"), "");
  EXPECT_EQ(sessionRuntimeKey(path), path);
  EXPECT_EQ(sessionRuntimeKey("  " + env.Path("w/./x/../S.jsonl") + " "), path);
  EXPECT_EQ(sessionRuntimeKey(env.Path("w//S.jsonl")), path);
  // Two files on this platform.
  EXPECT_NE(sessionRuntimeKey(env.Path("w/s.jsonl")), path);
}

TEST(WorkspaceTabLeaseTest, EnsureKeepsSwitchesAndFailsWithoutLosingTheOldLease) {
  testutil::TabsEnv env;
  WorkspaceTab tab("tab_1");
  const std::string a = env.Path("w/a.jsonl");
  const std::string b = env.Path("w/b.jsonl");

  EXPECT_FALSE(tab.ensureSessionLease(" "));
  EXPECT_EQ(tab.sessionLease, nullptr);

  ASSERT_FALSE(tab.ensureSessionLease(a));
  auto first = tab.sessionLease;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tab.sessionLeaseRuntimeKey(), a);
  // The same session in another spelling: nothing is taken again.
  ASSERT_FALSE(tab.ensureSessionLease(env.Path("w/./a.jsonl")));
  EXPECT_EQ(tab.sessionLease, first);

  ASSERT_FALSE(tab.ensureSessionLease(b));
  EXPECT_EQ(tab.sessionLeaseRuntimeKey(), b);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(b));
  EXPECT_FALSE(session::SessionLeaseHeld(a));

  // Another process has a: the switch fails and b stays held.
  session::testutil::SessionLockHolder child("desktop_hold_session_lease", a);
  ASSERT_TRUE(child.locked());
  base::Error err = tab.ensureSessionLease(a);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, session::ErrSessionLeaseHeld));
  EXPECT_EQ(tab.sessionLeaseRuntimeKey(), b);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(b));

  tab.releaseSessionLease();
  EXPECT_EQ(tab.sessionLease, nullptr);
  EXPECT_EQ(tab.sessionLeaseRuntimeKey(), "");
  EXPECT_FALSE(session::SessionLeaseHeld(b));
}

TEST(WorkspaceTabLeaseTest, HandOverAdoptAndReleaseByKey) {
  testutil::TabsEnv env;
  const std::string a = env.Path("a.jsonl");
  auto from = std::make_shared<WorkspaceTab>("tab_1");
  auto to = std::make_shared<WorkspaceTab>("tab_2");
  ASSERT_FALSE(from->ensureSessionLease(a));

  // Taken out and installed elsewhere without a gap.
  auto lease = from->takeSessionLease();
  EXPECT_EQ(from->sessionLeaseRuntimeKey(), "");
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(a));
  adoptSessionLease(to, lease);
  EXPECT_EQ(to->sessionLeaseRuntimeKey(), a);
  // The lease it already holds: nothing is released.
  adoptSessionLease(to, lease);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(a));

  // Another session's key leaves it alone; its own key releases it.
  to->releaseSessionLeaseForKey(sessionRuntimeKey(env.Path("b.jsonl")));
  to->releaseSessionLeaseForKey("");
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(a));
  to->releaseSessionLeaseForKey(sessionRuntimeKey(a));
  EXPECT_EQ(to->sessionLease, nullptr);
  EXPECT_EQ(to->sessionLeaseRuntimeKey(), "");
  EXPECT_FALSE(session::SessionLeaseHeld(a));

  // Adopting null releases what was held; without a tab the lease is released.
  ASSERT_FALSE(to->ensureSessionLease(a));
  adoptSessionLease(to, nullptr);
  EXPECT_EQ(to->sessionLeaseRuntimeKey(), "");
  EXPECT_FALSE(session::SessionLeaseHeld(a));
  auto orphan = session::TryAcquireSessionLease(a);
  ASSERT_TRUE(orphan);
  adoptSessionLease(nullptr, *orphan);
  EXPECT_FALSE(session::SessionLeaseHeld(a));
}

TEST(WorkspaceTabTest, CurrentSessionPath) {
  testutil::TabsEnv env;
  fs::create_directories(env.Path("w"));
  const std::string stored = env.Path("w/a.jsonl");
  const std::string moved = env.Path("w/b.jsonl");
  WorkspaceTab tab("tab_1");
  tab.SessionPath = " " + env.Path("w//a.jsonl") + " ";
  // No lease, no controller: the stored path, trimmed.
  EXPECT_EQ(tab.currentSessionPath(), env.Path("w//a.jsonl"));

  // The lease covers the stored session in another spelling: the stored path wins over the
  // controller's.
  tab.Ctrl = testutil::BareController(moved);
  ASSERT_FALSE(tab.ensureSessionLease(stored));
  EXPECT_EQ(tab.currentSessionPath(), env.Path("w//a.jsonl"));

  // The lease moved to the controller's new session file: the controller's path.
  ASSERT_FALSE(tab.ensureSessionLease(moved));
  EXPECT_EQ(tab.currentSessionPath(), moved);
  tab.Ctrl = nullptr;
  EXPECT_EQ(tab.currentSessionPath(), env.Path("w//a.jsonl"));
  tab.releaseSessionLease();
}

// A job binding whose number of running jobs the test sets.
class countedJobs final : public control::jobsBinding {
 public:
  void bindSession(std::string_view) override {}
  int64_t viewCount() override { return count.load(); }
  std::string drainFinishedNote() override { return {}; }

  std::atomic<int64_t> count{0};
};

TEST(WorkspaceTabTest, ActiveRuntimeWorkNeedsABusyController) {
  testutil::TabsEnv env;
  WorkspaceTab tab("tab_1");
  EXPECT_FALSE(tab.hasActiveRuntimeWork());
  tab.Ctrl = testutil::BareController(env.Path("a.jsonl"));
  EXPECT_FALSE(tab.hasActiveRuntimeWork());
}

TEST(WorkspaceTabTest, ActiveRuntimeWorkIsABackgroundJobAPromptOrATurn) {
  testutil::TabsEnv env;
  auto sink = std::make_shared<event::testing::RecordingSink>();
  auto jobs = std::make_shared<countedJobs>();
  control::Parts parts;
  parts.SessionPath = env.Path("a.jsonl");
  parts.Sink = sink;
  parts.Policy = permission::New("ask", {}, {}, {});
  parts.Jobs = jobs;
  auto ctrl = control::New(std::move(parts));
  WorkspaceTab tab("tab_1");
  tab.Ctrl = ctrl;
  EXPECT_FALSE(tab.hasActiveRuntimeWork());

  // Background jobs of the session.
  jobs->count = 2;
  EXPECT_TRUE(tab.hasActiveRuntimeWork());
  jobs->count = 0;
  EXPECT_FALSE(tab.hasActiveRuntimeWork());

  // An approval waiting for its answer.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiting = std::async(std::launch::async, [ctrl, ctx] {
    return ctrl->requestApproval(ctx, "bash", "ls", R"({"command":"ls"})");
  });
  EXPECT_TRUE(sink->WaitFor(event::Kind::ApprovalRequest, 1));
  EXPECT_TRUE(tab.hasActiveRuntimeWork());
  cancel();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(tab.hasActiveRuntimeWork());

  // A turn running.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(ctrl->admit(
                [released](const base::Context&) {
                  released.wait();
                  return base::Error();
                },
                false),
            control::Admission::kStarted);
  EXPECT_TRUE(tab.hasActiveRuntimeWork());
  release.set_value();
  ctrl->Close();
}

}  // namespace
}  // namespace kestovan::desktop
