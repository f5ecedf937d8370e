#include "remote/workbench/target/target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::remote::workbench::target {
namespace {

const Identity kH1{"ssh", "h1", "/srv/app"};

// A manager with attempt G for h1 connected (and, with activate, the active remote).
uint64_t connect(Manager& m, bool activate) {
  auto attempt = m.BeginRemoteConnect("h1", "/srv/app");
  EXPECT_TRUE(attempt.has_value());
  EXPECT_FALSE(m.MarkRemoteConnected(attempt->Generation));
  if (activate) {
    EXPECT_TRUE(m.ActivateRemote(attempt->Generation).has_value());
  }
  return attempt->Generation;
}

TEST(TargetIdentityTest, StringNamesSSHTargetsAndCallsEveryOtherKindLocal) {
  EXPECT_EQ(kH1.String(), "ssh:h1:/srv/app");
  EXPECT_EQ(LocalIdentity().String(), "local");
  EXPECT_EQ((Identity{"", "h1", "/srv/app"}.String()), "local");
  EXPECT_EQ((Identity{"tcp", "h1", "/w"}.String()), "local");
  EXPECT_EQ(LocalIdentity(), (Identity{"local", "", ""}));
}

TEST(TargetManagerTest, FreshManagerIsLocalWithGenerationOne) {
  Manager m;
  EXPECT_EQ(m.Active(), (ActiveTarget{LocalIdentity(), 1, 0}));
  EXPECT_FALSE(m.Connecting());
  EXPECT_FALSE(m.Remote());
  EXPECT_FALSE(m.RemoteBackground());
  EXPECT_EQ(m.LastRemoteHint(), RemoteHint{});
  EXPECT_FALSE(m.IsStale(1, 0));
}

TEST(TargetManagerTest, AttemptsAreExclusiveAndGenerationsMoveOnlyOnSuccess) {
  Manager m;
  auto first = m.BeginRemoteConnect("h1", "/srv/app");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (ConnectAttempt{kH1, 1}));
  EXPECT_TRUE(m.Connecting());
  EXPECT_EQ(m.Active().Identity, LocalIdentity()) << "an attempt does not change the target";

  auto second = m.BeginRemoteConnect("h2", "/w");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "remote connection already in progress");
  EXPECT_FALSE(m.MarkRemoteConnected(first->Generation)) << "the first attempt stays valid";

  EXPECT_FALSE(m.AbortRemoteConnect(first->Generation + 1));
  EXPECT_TRUE(m.Connecting());
  EXPECT_TRUE(m.AbortRemoteConnect(first->Generation));
  EXPECT_FALSE(m.Connecting());
  EXPECT_FALSE(m.AbortRemoteConnect(first->Generation));

  auto third = m.BeginRemoteConnect("h1", "/srv/app");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Generation, 2u) << "the refused attempt consumed no generation";
  base::Error stale = m.MarkRemoteConnected(first->Generation);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale.Message(), "stale remote generation");
  EXPECT_TRUE(base::Is(stale, ErrStaleGeneration));
}

TEST(TargetManagerTest, ActivateNeedsAConnectedAttemptOrRemote) {
  Manager m;
  auto attempt = m.BeginRemoteConnect("h1", "/srv/app");
  ASSERT_TRUE(attempt.has_value());
  auto early = m.ActivateRemote(attempt->Generation);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "remote not connected");
  EXPECT_TRUE(m.Connecting()) << "the attempt stays in place";
  EXPECT_EQ(m.Active(), (ActiveTarget{LocalIdentity(), 1, 0}));

  ASSERT_FALSE(m.MarkRemoteConnected(attempt->Generation));
  EXPECT_FALSE(m.ActivateRemote(attempt->Generation + 1).has_value());
  auto active = m.ActivateRemote(attempt->Generation);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, (ActiveTarget{kH1, 2, 1}));
  EXPECT_FALSE(m.Connecting());
  EXPECT_EQ(m.Remote(), (RemoteState{kH1, true, attempt->Generation}));
  EXPECT_EQ(m.LastRemoteHint(), (RemoteHint{"h1", "/srv/app", ""}));

  // Activating the same connected remote again moves the counters again.
  auto again = m.ActivateRemote(attempt->Generation);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (ActiveTarget{kH1, 3, 2}));
}

TEST(TargetManagerTest, SwitchingLocalKeepsTheRemoteInTheBackground) {
  Manager m;
  uint64_t gen = connect(m, true);
  ActiveTarget local = m.SwitchLocal();
  EXPECT_EQ(local, (ActiveTarget{LocalIdentity(), 3, 2}));
  EXPECT_EQ(m.RemoteBackground(), (RemoteState{kH1, true, gen}));
  EXPECT_FALSE(m.IsStale(local.IdentityGen, local.RequestSeq));

  auto back = m.ActivateRemote(gen);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(m.IsStale(local.IdentityGen, local.RequestSeq));
  EXPECT_FALSE(m.IsStale(back->IdentityGen, back->RequestSeq));
  EXPECT_FALSE(m.RemoteBackground());
  // Either counter alone differing is stale.
  EXPECT_TRUE(m.IsStale(back->IdentityGen, back->RequestSeq + 1));
  EXPECT_TRUE(m.IsStale(back->IdentityGen - 1, back->RequestSeq));
}

TEST(TargetManagerTest, DisconnectReportsOfTheCurrentRemoteOnly) {
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "active remote" : "background remote");
    Manager m;
    uint64_t gen = connect(m, true);
    if (!foreground) (void)m.SwitchLocal();
    m.SetRemoteBusy(true);
    ActiveTarget before = m.Active();

    DisconnectResult stale = m.MarkRemoteDisconnected(gen + 1);
    EXPECT_FALSE(stale.Changed);
    EXPECT_EQ(stale.Active, before);
    EXPECT_EQ(m.Remote(), (RemoteState{kH1, true, gen}));

    DisconnectResult lost = m.MarkRemoteDisconnected(gen);
    EXPECT_TRUE(lost.Changed);
    uint64_t moved = foreground ? 1 : 0;
    ActiveTarget want{LocalIdentity(), before.IdentityGen + moved, before.RequestSeq + moved};
    EXPECT_EQ(lost.Active, want);
    EXPECT_EQ(m.Active(), want);
    EXPECT_EQ(m.Remote(), (RemoteState{kH1, false, gen})) << "kept, disconnected";
    EXPECT_EQ(m.RemoteBackground(), (RemoteState{kH1, false, gen}));

    // A second report of the same loss changes nothing; the lost remote cannot be activated.
    EXPECT_FALSE(m.MarkRemoteDisconnected(gen).Changed);
    auto reactivate = m.ActivateRemote(gen);
    ASSERT_FALSE(reactivate.has_value());
    EXPECT_EQ(reactivate.error().Message(), "remote not connected");
    EXPECT_FALSE(m.DetachRemote()) << "the busy flag was cleared";
  }
}

TEST(TargetManagerTest, BusyRemoteBlocksSwitchingHostsAndDetaching) {
  Manager m;
  m.SetRemoteBusy(true);
  auto noRemote = m.BeginRemoteConnect("h1", "/srv/app");
  ASSERT_TRUE(noRemote.has_value()) << "a busy flag without a remote does not block";
  ASSERT_FALSE(m.MarkRemoteConnected(noRemote->Generation));
  ASSERT_TRUE(m.ActivateRemote(noRemote->Generation).has_value());

  auto blocked = m.BeginRemoteConnect("h2", "/w");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(),
            "remote target is busy; cancel the turn before switching hosts");
  base::Error detach = m.DetachRemote();
  ASSERT_TRUE(detach);
  EXPECT_EQ(detach.Message(), "cannot disconnect while a remote turn is running");
  EXPECT_EQ(m.Active().Identity, kH1) << "a failed detach changes nothing";

  m.SetRemoteBusy(false);
  auto next = m.BeginRemoteConnect("h2", "/w");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Generation, 2u);
  ActiveTarget before = m.Active();
  EXPECT_FALSE(m.DetachRemote());
  EXPECT_FALSE(m.Connecting()) << "the attempt in progress is dropped too";
  EXPECT_FALSE(m.Remote());
  EXPECT_EQ(m.Active(),
            (ActiveTarget{LocalIdentity(), before.IdentityGen + 1, before.RequestSeq + 1}));
  EXPECT_TRUE(m.MarkRemoteConnected(next->Generation));
}

// The generation-bound busy flag applies to the connected remote of that generation only: an
// attempt still connecting, another generation or a lost connection (whose late turn start
// would otherwise block switching hosts and detaching for good) change nothing.
TEST(TargetManagerTest, BusyForAGenerationNeedsThatConnectedRemote) {
  Manager m;
  EXPECT_FALSE(m.SetRemoteBusyFor(1, true)) << "no remote";
  auto attempt = m.BeginRemoteConnect("h1", "/srv/app");
  ASSERT_TRUE(attempt.has_value());
  ASSERT_FALSE(m.MarkRemoteConnected(attempt->Generation));
  EXPECT_FALSE(m.SetRemoteBusyFor(attempt->Generation, true)) << "an attempt is no remote";
  ASSERT_TRUE(m.ActivateRemote(attempt->Generation).has_value());
  const uint64_t gen = attempt->Generation;

  EXPECT_FALSE(m.SetRemoteBusyFor(gen + 1, true));
  auto free = m.BeginRemoteConnect("h2", "/w");
  ASSERT_TRUE(free.has_value()) << "another generation's report set the flag";
  ASSERT_TRUE(m.AbortRemoteConnect(free->Generation));
  EXPECT_TRUE(m.SetRemoteBusyFor(gen, true));
  EXPECT_TRUE(base::Is(m.DetachRemote(), ErrDisconnectBusy));
  EXPECT_TRUE(m.SetRemoteBusyFor(gen, false));
  EXPECT_TRUE(m.SetRemoteBusyFor(gen, true));

  ASSERT_TRUE(m.MarkRemoteDisconnected(gen).Changed);
  EXPECT_FALSE(m.SetRemoteBusyFor(gen, true)) << "a late report of the lost connection";
  EXPECT_TRUE(m.BeginRemoteConnect("h2", "/w").has_value());
  EXPECT_FALSE(m.DetachRemote());
}

TEST(TargetManagerTest, DetachWithoutActiveRemoteKeepsTheCounters) {
  Manager m;
  (void)connect(m, true);
  ActiveTarget local = m.SwitchLocal();
  ASSERT_TRUE(m.BeginRemoteConnect("h2", "/w").has_value());
  EXPECT_FALSE(m.DetachRemote());
  EXPECT_EQ(m.Active(), local);
  EXPECT_FALSE(m.Remote());
  EXPECT_FALSE(m.Connecting());
}

TEST(TargetManagerTest, ANewRemoteReplacesTheOldOneAndItsReports) {
  Manager m;
  uint64_t old = connect(m, true);
  m.RememberRemote("h9", "/x", "label");
  EXPECT_EQ(m.LastRemoteHint(), (RemoteHint{"h9", "/x", "label"}));
  auto attempt = m.BeginRemoteConnect("h2", "/w");
  ASSERT_TRUE(attempt.has_value());
  ASSERT_FALSE(m.MarkRemoteConnected(attempt->Generation));
  ASSERT_TRUE(m.ActivateRemote(attempt->Generation).has_value());
  EXPECT_EQ(m.Remote()->Identity.HostID, "h2");
  EXPECT_EQ(m.LastRemoteHint(), (RemoteHint{"h2", "/w", ""}));
  ActiveTarget before = m.Active();
  EXPECT_FALSE(m.MarkRemoteDisconnected(old).Changed) << "the old connection's report is ignored";
  EXPECT_FALSE(m.ActivateRemote(old).has_value());
  EXPECT_EQ(m.Active(), before);
}

// Readers check staleness without the lock while other tasks switch targets: every pair an
// operation returned is current until the next switch, and the counters never tear apart.
TEST(TargetManagerTest, StalenessChecksRaceWithSwitches) {
  Manager m;
  uint64_t gen = connect(m, true);
  constexpr int kSwitchers = 4, kReaders = 4, kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ActiveTarget a = m.Active();
        if (a.IdentityGen != a.RequestSeq + 1) mismatches.fetch_add(1);
        (void)m.IsStale(a.IdentityGen, a.RequestSeq);
        (void)m.RemoteBackground();
      }
    });
  }
  {
    std::vector<std::jthread> switchers;
    for (int s = 0; s < kSwitchers; ++s) {
      switchers.emplace_back([&, s] {
        for (int i = 0; i < kRounds; ++i) {
          if ((i + s) % 2 == 0) {
            (void)m.SwitchLocal();
          } else {
            (void)m.ActivateRemote(gen);
          }
        }
      });
    }
  }
  done.store(true);
  readers.clear();
  EXPECT_EQ(mismatches.load(), 0);
  ActiveTarget last = m.Active();
  EXPECT_EQ(last.IdentityGen, 2u + kSwitchers * kRounds);
  EXPECT_FALSE(m.IsStale(last.IdentityGen, last.RequestSeq));
}

}  // namespace
}  // namespace kestovan::remote::workbench::target
