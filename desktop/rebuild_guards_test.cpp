// The rebuild guards: active work, the user-facing lease error, provider access, and the lease
// gate (reserve, lease, commit or roll back); and the deferred-rebuild bookkeeping, whose retry
// loop runs on its own task concurrently with the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_fixture_test.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "session/lease.h"

namespace kestovan::desktop {
namespace {

using testing::FakeSession;

// No controller and an idle one both give no error, so a caller can use the result directly as the
// go-ahead.
TEST(RebuildGuardsTest, ActiveWorkRefusesTheRebuild) {
  EXPECT_FALSE(rebuildControllerActiveWorkErrorFor(nullptr, "model"));
  auto idle = std::make_shared<FakeSession>();
  EXPECT_FALSE(rebuildControllerActiveWorkErrorFor(idle.get(), "model"));
  auto busy = std::make_shared<FakeSession>();
  busy->SetBusy(true);
  base::Error err = rebuildControllerActiveWorkErrorFor(busy.get(), "model");
  const auto* refusal = base::As<rebuildBusyError>(err);
  ASSERT_NE(refusal, nullptr);
  // SetBusy shows up as a running turn, not as a prompt or a job.
  EXPECT_TRUE(refusal->work.running);
  EXPECT_TRUE(err.Message().ends_with("before changing model"));
}

TEST(RebuildGuardsTest, OnlyTheLeaseHeldErrorBecomesTheBusyText) {
  EXPECT_FALSE(userFacingSessionLeaseError("model", {}));
  base::Error other = base::NewError("disk full");
  // The very same error comes back, without a wrapper around it.
  EXPECT_EQ(userFacingSessionLeaseError("model", other), other);
  // The sentinel sits one level down, which shows that the whole chain is searched and not just
  // the outermost error.
  base::Error held = base::Errorf("take lease: {}", session::ErrSessionLeaseHeld);
  base::Error shown = userFacingSessionLeaseError("model", held);
  ASSERT_NE(base::As<sessionLeaseBusyError>(shown), nullptr);
  EXPECT_TRUE(shown.Message().ends_with("before changing model"));
  EXPECT_TRUE(base::Is(shown, session::ErrSessionLeaseHeld));
}

TEST(RebuildGuardsTest, ProviderAccess) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    List access;
    std::string provider;
    bool want;
  };
  // No list allows everything, an empty list nothing. Spaces are ignored on both sides, in the
  // entry " orcalume " as in the provider " b ", but capitals count.
  const Case cases[] = {
      {std::nullopt, "orcalume", true},
      {List{std::vector<std::string>{}}, "orcalume", false},
      {List{{" orcalume "}}, "orcalume", true},
      {List{{" orcalume "}}, "OrcaLume", false},
      {List{{"a", "b"}}, " b ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelProviderAccessAllowed(c.access, c.provider), c.want) << c.provider;
  }
}

// Runs the gate on bare tabs without controllers, so the outcome rests on leases and the registry
// alone.
class LeaseGateTest : public testing::AppTest {
 protected:
  // The tab gets only its ID and goes into the map under the lock that guards it.
  std::shared_ptr<WorkspaceTab> AddTab(const std::string& id) {
    auto tab = std::make_shared<WorkspaceTab>(id);
    std::unique_lock lock(app_->mu);
    app_->tabs[id] = tab;
    return tab;
  }
  // Creates the folder but not the session file; a lease can be taken on a path whose session has
  // not been written yet.
  std::string Path(const std::string& name) {
    std::string dir = desktopSessionDir(work_);
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
  }
  // The registry holds its owner weakly, so null means either no entry for the session or an owner
  // that is gone.
  std::shared_ptr<WorkspaceTab> OwnerOf(const std::string& path) {
    std::shared_lock lock(app_->mu);
    auto it = app_->runtimeBySessionKey.find(sessionRuntimeKey(path));
    return it == app_->runtimeBySessionKey.end() ? nullptr : it->second->Owner.lock();
  }
};

TEST_F(LeaseGateTest, ACommittedGateHoldsTheLeaseAndTheRegistryKey) {
  auto tab = AddTab("tab_a");
  const std::string path = Path("a.jsonl");
  ASSERT_FALSE(app_->ensureTabSessionLeaseForRebuild(tab, path, "model"));
  // The tab's lease and the registry entry have to name the same session key; the gate sets the
  // second only after the first.
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), sessionRuntimeKey(path));
  EXPECT_EQ(OwnerOf(path), tab);
  // Again for the same session: nothing changes.
  EXPECT_FALSE(app_->ensureTabSessionLeaseForRebuild(tab, path, "model"));
  EXPECT_EQ(OwnerOf(path), tab);
}

// The registry already has tab a for this path, so the gate stops at the reservation.
TEST_F(LeaseGateTest, AnotherTabsRuntimeRefusesAtOnce) {
  auto a = AddTab("tab_a");
  auto b = AddTab("tab_b");
  const std::string path = Path("a.jsonl");
  ASSERT_FALSE(app_->ensureTabSessionLeaseForRebuild(a, path, ""));
  base::Error err = app_->ensureTabSessionLeaseForRebuild(b, path, "effort");
  ASSERT_NE(base::As<sessionLeaseBusyError>(err), nullptr);
  EXPECT_TRUE(err.Message().ends_with("before changing effort"));
  // An empty key means that b holds no lease: the gate returned before it tried to take one.
  EXPECT_EQ(b->sessionLeaseRuntimeKey(), "");
  EXPECT_EQ(OwnerOf(path), a);
}

TEST_F(LeaseGateTest, AFailedLeaseRollsTheReservationBack) {
  auto tab = AddTab("tab_a");
  const std::string held = Path("held.jsonl");
  const std::string mine = Path("mine.jsonl");
  // Gives the tab a session to fall back to, so the rollback below can be seen to restore it.
  ASSERT_FALSE(app_->ensureTabSessionLeaseForRebuild(tab, mine, ""));
  // The lease of held belongs to a lease object of this process that no tab has: the lock file
  // is taken, so it cannot be re-taken either.
  auto other = session::TryAcquireSessionLease(held);
  ASSERT_TRUE(other) << other.error().Message();
  base::Error err = app_->ensureTabSessionLeaseForRebuild(tab, held, "");
  EXPECT_NE(base::As<sessionLeaseBusyError>(err), nullptr) << err.Message();
  // The reservation for held is gone again, while the registry entry and the lease of mine are as
  // they were before the attempt.
  EXPECT_EQ(OwnerOf(held), nullptr);
  EXPECT_EQ(OwnerOf(mine), tab);
  EXPECT_EQ(tab->sessionLeaseRuntimeKey(), sessionRuntimeKey(mine));
  session::ReleaseSessionLease(*other);
  // Once it is free, the gate takes it and moves the registry key.
  ASSERT_FALSE(app_->ensureTabSessionLeaseForRebuild(tab, held, ""));
  EXPECT_EQ(OwnerOf(held), tab);
  // A tab owns one session at a time here: committing the new key drops the old entry.
  EXPECT_EQ(OwnerOf(mine), nullptr);
}

TEST_F(LeaseGateTest, ReclaimIsRefusedWhileAnotherTabUsesTheSession) {
  auto a = AddTab("tab_a");
  auto b = AddTab("tab_b");
  const std::string path = Path("a.jsonl");
  // Takes the lease on the tab directly, past the gate, so it is the tab's lease key and not the
  // registry that makes the check refuse.
  ASSERT_FALSE(a->ensureSessionLease(path));
  // The refusal names this process and its writer as the holder.
  auto again = session::TryAcquireSessionLease(path);
  // Even within one process a second acquire fails while the first lease is held.
  ASSERT_FALSE(again);
  base::Error held = again.error();
  ASSERT_TRUE(base::Is(held, session::ErrSessionLeaseHeld));
  // Three separate reasons to refuse: tab a holds the session's lease, an empty path has no
  // runtime key, and the last error is not a lease-held one.
  EXPECT_FALSE(app_->canReclaimCurrentProcessSessionLease(b, path, held));
  EXPECT_FALSE(app_->canReclaimCurrentProcessSessionLease(b, "", held));
  EXPECT_FALSE(app_->canReclaimCurrentProcessSessionLease(b, path, base::NewError("other")));
  a->releaseSessionLease();
  // The error is the same as before; the answer changes because the tabs are looked at anew on
  // each call.
  EXPECT_TRUE(app_->canReclaimCurrentProcessSessionLease(b, path, held));
}

TEST_F(LeaseGateTest, DeferredRebuildBookkeeping) {
  // The blank tab ID is dropped and " tab_a " is trimmed, so the third call meets the same entry
  // and replaces its reason: "settings" becomes "currency".
  app_->scheduleDeferredRebuild("  ", "settings");
  app_->scheduleDeferredRebuild(" tab_a ", "settings");
  app_->scheduleDeferredRebuild("tab_a", "currency");
  // Startup builds share the map with the other deferred rebuilds and are told apart by their
  // reason, "__startup__".
  app_->scheduleDeferredStartupBuild("tab_b");
  EXPECT_EQ(app_->deferredRebuildsSnapshot(),
            (std::map<std::string, std::string>{{"tab_a", "currency"}, {"tab_b", "__startup__"}}));
  app_->clearDeferredRebuild("tab_a");
  app_->stopDeferredRebuildRetry();
  // Stopping twice is allowed. Afterwards new entries are refused, so tab_c does not appear, while
  // tab_b stays in the map.
  app_->stopDeferredRebuildRetry();
  app_->scheduleDeferredRebuild("tab_c", "settings");
  EXPECT_EQ(app_->deferredRebuildsSnapshot(),
            (std::map<std::string, std::string>{{"tab_b", "__startup__"}}));
  EXPECT_TRUE(isDeferredStartupBuild("__startup__"));
  // The marker is compared exactly, without trimming.
  EXPECT_FALSE(isDeferredStartupBuild(" __startup__"));
}

TEST_F(LeaseGateTest, APassDropsTheEntryOfAClosedTabAndTheLoopEnds) {
  app_->startup(shell_);
  ASSERT_TRUE(shell_->WaitForEvents(1));
  // No tab has this ID, so the retry pass has nothing to rebuild and can only drop the entry.
  app_->scheduleDeferredRebuild("tab_gone", "settings");
  // Ticks until the entry is gone and the loop has ended (no sleeper of it left).
  for (int i = 0; i < 2000 &&
                  (!app_->deferredRebuildsSnapshot().empty() || app_->deferredRebuildLoopRunning());
       ++i) {
    // The retry loop waits on the fixture's clock, so time has to be moved by hand, while the
    // short real sleep gives its task a chance to run. Dropping the entry and ending the loop are
    // separate events, hence the two conditions.
    clock_.Advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The wait gives up quietly after 2000 rounds; these checks are what turns a timeout into a
  // failure.
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
  EXPECT_FALSE(app_->deferredRebuildLoopRunning());
  app_->shutdown(shell_);
}

}  // namespace
}  // namespace kestovan::desktop
