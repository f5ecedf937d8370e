/*
 * Drives App's session runtime registry through fake sessions, a fake clock and real lease files
 * in a private home, then checks the entry, the registry maps and the tab's sink. The id, JSON and
 * lease error helpers come first, then entry ownership, reservations, views, waiting claims and
 * build marks. Functions ending in Locked run while the test holds app_->mu, and the other App
 * operations are called without it. The fixture's own helpers lock that mutex too, so a test must
 * leave its locked block before it uses them.
 */
#include "desktop/session_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/tabs_testing.h"
#include "re2/re2.h"
#include "session/lease.h"
#include "session/session_testing.h"
#include "session/writer.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TabPtr = std::shared_ptr<WorkspaceTab>;

// Spelled out here instead of being read from the code under test, so a change in the wording the
// user sees fails the comparisons below.
constexpr std::string_view kBusyText =
    "this session is already open in another Kestovan window or still running in the "
    "background; close the other window or open a copy";

// An App with tabs of its own, on a fake clock, in a private home.
class SessionRuntimeTest : public ::testing::Test {
 protected:
  // With the fake clock in place a timed wait inside App moves on only when a test advances the
  // clock, so a claim that should not wait but does will hang instead of passing late.
  SessionRuntimeTest() { app_->clock = &clock_; }

  // A registered tab (with a sink) whose stored session is path.
  TabPtr OpenTab(std::string id, std::string path = "") {
    // The tab goes straight into App's maps and gets no registry entry. The entry appears with the
    // first bind, phase change, reservation or claim, which lets a test choose the operation that
    // creates it.
    auto tab = std::make_shared<WorkspaceTab>(id);
    tab->SessionPath = path;
    tab->sink = std::make_shared<tabEventSink>(id, app_.get(), nullptr);
    std::unique_lock lock(app_->mu);
    app_->tabs[id] = tab;
    app_->tabOrder.push_back(id);
    return tab;
  }
  void CloseTab(const TabPtr& tab) {
    // Only the tabs map forgets the tab. Its registry entry and key mapping stay behind, and the
    // caller's pointer keeps the object alive, so the entry's weak Owner can still be locked
    // although the tab is closed.
    std::unique_lock lock(app_->mu);
    app_->tabs.erase(tab->ID);
  }
  App::runtimePtr EntryOf(const TabPtr& tab) {
    std::shared_lock lock(app_->mu);
    return app_->runtimeForTabLocked(tab);
  }
  App::runtimePtr EntryForKey(const std::string& key) {
    std::shared_lock lock(app_->mu);
    // Uses find because operator[] would insert an empty mapping for an unknown key, which is a
    // write under a shared lock and would spoil later checks of the map.
    auto it = app_->runtimeBySessionKey.find(key);
    return it == app_->runtimeBySessionKey.end() ? nullptr : it->second;
  }
  void Bind(const TabPtr& tab, const std::string& path) {
    std::unique_lock lock(app_->mu);
    // A failed ASSERT returns from this helper only; the calling test runs on after it.
    ASSERT_TRUE(app_->bindSessionRuntimeKeyLocked(tab, path));
  }
  std::string Session(std::string_view name) {
    fs::create_directories(env_.Path("w"));
    // The path is passed through sessionRuntimeKey, so one string serves both as the path given to
    // an operation and as the value expected in Key and in runtimeBySessionKey.
    return sessionRuntimeKey(env_.Path("w/" + std::string(name)));
  }

  // Members are destroyed in reverse order: app_ lets go of App before the clock it points to and
  // the home directory it uses disappear.
  testutil::TabsEnv env_;
  base::FakeClock clock_;
  std::shared_ptr<App> app_ = NewApp();
};

TEST(SessionRuntimeIDTest, RandomHexOrTimeStamp) {
  for (std::string_view prefix : {"runtime", "epoch"}) {
    const std::string id = newSessionRuntimeID(prefix);
    EXPECT_TRUE(RE2::FullMatch(id, std::string(prefix) + "_[0-9a-f]{24}")) << id;
  }
  // Twelve random bytes give 96 bits, so two equal ids would mean that the random source is not
  // used rather than bad luck.
  EXPECT_NE(newSessionRuntimeID("epoch"), newSessionRuntimeID("epoch"));
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC. The extra 5 ns must
  // come out as nine digits, 000000005, so the fraction is padded and not cut to milliseconds.
  const base::Time at = base::Time(1'700'000'000s) + 5ns;
  EXPECT_EQ(sessionRuntimeIDFrom("runtime", base::Fail(base::NewError("getrandom: no")), at),
            "runtime_20231114221320.000000005");
}

// An empty epoch is still written, while a missing issue leaves no member at all. Comparing whole
// strings also fixes the order of the members.
TEST(SessionRuntimeJsonTest, EmptyMembersAreOmitted) {
  SessionRuntimeView bare{.Phase = "starting"};
  EXPECT_EQ(base::CompactJson(ToJson(bare)), R"({"phase":"starting","epoch":""})");
  SessionRuntimeView held{.Phase = "lease_blocked",
                          .Epoch = "epoch_1",
                          .Issue = SessionRuntimeIssue{.Code = "session_lease_held",
                                                       .Message = "m",
                                                       .Retryable = true,
                                                       .HolderPID = 42,
                                                       .HolderHost = "box",
                                                       .AcquiredAt = "2024-01-02T03:04:05Z"}};
  EXPECT_EQ(base::CompactJson(ToJson(held)),
            R"({"phase":"lease_blocked","epoch":"epoch_1","issue":{"code":"session_lease_held",)"
            R"("message":"m","retryable":true,"holderPid":42,"holderHost":"box",)"
            R"("acquiredAt":"2024-01-02T03:04:05Z"}})");
}

// A lease error as the lease package makes it when this very process already holds the lease.
base::Error SecondAcquisitionError(const std::string& path,
                                   std::shared_ptr<session::SessionLease>& holder) {
  // The first lease is handed to the caller through holder and must stay held while the second
  // attempt runs, since that attempt is what yields the error. The caller releases it. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  auto first = session::TryAcquireSessionLease(path);
  EXPECT_TRUE(first) << first.error().Message();
  holder = *first;
  auto second = session::TryAcquireSessionLease(path);
  EXPECT_FALSE(second);
  return second ? base::Error() : second.error();
}

TEST_F(SessionRuntimeTest, IssueForError) {
  EXPECT_EQ(sessionRuntimeIssueForError({}), nullptr);

  // An error without a lease in its chain keeps its own text as the message and is not retryable.
  auto plain = sessionRuntimeIssueForError(base::NewError("config: bad model"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(*plain,
            (SessionRuntimeIssue{.Code = "startup_failed", .Message = "config: bad model"}));

  // The lease-held error anywhere in the chain, with no holder record.
  for (const base::Error& err :
       {base::Errorf("build: {}", session::ErrSessionLeaseHeld),
        base::MakeError<sessionLeaseBusyError>("model", session::ErrSessionLeaseHeld)}) {
    // Both wrappers lose their own text: the front end gets the fixed busy text whatever the build
    // or model step added around the lease error.
    auto issue = sessionRuntimeIssueForError(err);
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(*issue, (SessionRuntimeIssue{.Code = "session_lease_held",
                                           .Message = std::string(kBusyText),
                                           .Retryable = true}));
  }

  // A real refusal carries this process's record.
  std::shared_ptr<session::SessionLease> holder;
  base::Error real = SecondAcquisitionError(Session("held.jsonl"), holder);
  // One more layer of wrapping shows that the holder record is found inside the chain and not just
  // on the outermost error.
  auto issue = sessionRuntimeIssueForError(base::Errorf("lease: {}", real));
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Code, "session_lease_held");
  EXPECT_EQ(issue->HolderPID, ::getpid());
  EXPECT_EQ(issue->HolderHost, base::TrimSpace(session::sessionHostName()));
  // The time differs from run to run, so only its shape is checked: whole seconds and a Z for UTC,
  // with no fraction or numeric offset.
  EXPECT_TRUE(RE2::FullMatch(issue->AcquiredAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << issue->AcquiredAt;
  // Released by hand, since the lease was taken directly from the lease package and no App
  // operation in this test would give it back.
  session::ReleaseSessionLease(holder);

  // A record with a zero time and a padded host name.
  session::SessionLeaseInfo info{.WriterID = "w", .PID = 7, .Hostname = " box \n"};
  // The zero time must become an empty string, which drops acquiredAt from the JSON, instead of a
  // formatted date from the start of the clock's range. The padding of the host name is trimmed.
  issue = sessionRuntimeIssueForError(base::MakeError<session::SessionLeaseError>("/s", info));
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->HolderHost, "box");
  EXPECT_EQ(issue->AcquiredAt, "");
  EXPECT_EQ(base::CompactJson(ToJson(*issue)),
            R"({"code":"session_lease_held","message":")" + std::string(kBusyText) +
                R"(","retryable":true,"holderPid":7,"holderHost":"box"})");
}

// Runs in the child that SessionLockHolder starts under this same name. A second process is needed
// because a lease taken here would carry this process's pid and writer id.
KESTOVAN_TEST_CHILD(desktop_runtime_hold_session_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

TEST_F(SessionRuntimeTest, SameCurrentProcessLease) {
  std::shared_ptr<session::SessionLease> holder;
  const std::string ours = Session("ours.jsonl");
  base::Error mine = SecondAcquisitionError(ours, holder);
  EXPECT_TRUE(sameCurrentProcessLease(mine));
  EXPECT_TRUE(sameCurrentProcessLease(base::Errorf("gate: {}", mine)));

  const std::string theirs = Session("theirs.jsonl");
  session::testutil::SessionLockHolder child("desktop_runtime_hold_session_lease", theirs);
  // The child must hold the lock before the next attempt; otherwise this process would acquire the
  // lease and there would be no refusal to examine.
  ASSERT_TRUE(child.locked());
  auto refused = session::TryAcquireSessionLease(theirs);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), session::ErrSessionLeaseHeld));
  // Held by someone is not enough: the refusal is a lease-held error like the first one, but its
  // record names the child.
  EXPECT_FALSE(sameCurrentProcessLease(refused.error()));

  const auto* lease = base::As<session::SessionLeaseError>(mine);
  ASSERT_NE(lease, nullptr);
  ASSERT_TRUE(lease->Info.has_value());
  // Starts from the record of a real refusal and changes one field, so each false result below is
  // caused by that field alone. The unchanged record already gave true above.
  auto with = [&](auto change) {
    session::SessionLeaseInfo info = *lease->Info;
    change(info);
    return base::MakeError<session::SessionLeaseError>(ours, info);
  };
  EXPECT_TRUE(sameCurrentProcessLease(
      with([](auto& i) { i.Hostname = "  " + session::sessionHostName() + " "; })));
  EXPECT_FALSE(sameCurrentProcessLease(with([](auto& i) { i.WriterID += "x"; })));
  EXPECT_FALSE(sameCurrentProcessLease(with([](auto& i) { i.PID += 1; })));
  EXPECT_FALSE(sameCurrentProcessLease(with([](auto& i) { i.Hostname += "-other"; })));
  EXPECT_FALSE(
      sameCurrentProcessLease(base::MakeError<session::SessionLeaseError>(ours, std::nullopt)));
  // The bare sentinel, like the lease error without a record before it, cannot prove who holds the
  // lease, so the answer is false.
  EXPECT_FALSE(sameCurrentProcessLease(session::ErrSessionLeaseHeld));
  session::ReleaseSessionLease(holder);
}

TEST_F(SessionRuntimeTest, EntryLifecycle) {
  const std::string k = Session("a.jsonl");
  auto tab = OpenTab("tab_a", k);
  App::runtimePtr rt;
  {
    std::unique_lock lock(app_->mu);
    rt = app_->newSessionRuntimeLocked(tab, k);
  }
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(RE2::FullMatch(rt->ID, "runtime_[0-9a-f]{24}"));
  EXPECT_EQ(rt->Phase, "starting");
  ASSERT_NE(rt->readyCh, nullptr);
  // Keeps the signal, because the entry drops its own pointer when it leaves \"starting\" and a
  // waiter's copy is then the one way left to see that it was raised.
  auto ready = rt->readyCh;
  EXPECT_EQ(rt->Key, k);
  EXPECT_EQ(EntryOf(tab), rt);
  EXPECT_EQ(EntryForKey(k), rt);
  // The sink stamps the tab's events, so it must learn the epoch together with the entry;
  // otherwise the two would disagree from the first event on.
  EXPECT_EQ(tab->sink->runtimeEpochSnapshot(), rt->Epoch);

  {
    std::unique_lock lock(app_->mu);
    app_->setSessionRuntimePhaseLocked(tab, kRuntimeFailed, base::NewError("boom"));
  }
  EXPECT_EQ(rt->Phase, "failed");
  EXPECT_TRUE(ready->Raised());
  EXPECT_EQ(rt->readyCh, nullptr);
  ASSERT_NE(rt->Issue, nullptr);
  EXPECT_EQ(rt->Issue->Message, "boom");

  const std::string oldEpoch = rt->Epoch;
  {
    std::unique_lock lock(app_->mu);
    // An error passed with \"starting\" is not kept, and the issue of the earlier failure is
    // cleared. The new phase also needs a new signal, since the old one is already raised and
    // would let waiters through at once.
    app_->setSessionRuntimePhaseLocked(tab, kRuntimeStarting, base::NewError("ignored"));
  }
  EXPECT_EQ(rt->Issue, nullptr);
  EXPECT_NE(rt->readyCh, nullptr);
  EXPECT_EQ(rt->Epoch, oldEpoch);  // failures and restarts keep the epoch

  std::string epoch;
  {
    std::unique_lock lock(app_->mu);
    // One call makes the entry ready, replaces its epoch and passes the new epoch to the sink, so
    // events of the previous controller can be told from those of the new one.
    epoch = app_->advanceSessionRuntimeEpochLocked(tab);
  }
  EXPECT_NE(epoch, oldEpoch);
  EXPECT_TRUE(RE2::FullMatch(epoch, "epoch_[0-9a-f]{24}"));
  EXPECT_EQ(rt->Phase, "ready");
  EXPECT_EQ(rt->readyCh, nullptr);
  EXPECT_EQ(tab->sink->runtimeEpochSnapshot(), epoch);

  {
    std::unique_lock lock(app_->mu);
    app_->releaseSessionRuntimeLocked(tab);
  }
  EXPECT_EQ(rt->Phase, "closing");
  // Release cuts the link from both sides: the tab forgets its runtime id and both maps forget the
  // entry. Code that still holds the entry can recognise it by the \"closing\" phase.
  EXPECT_EQ(tab->runtimeID, "");
  EXPECT_EQ(EntryForKey(k), nullptr);
  EXPECT_TRUE(app_->runtimeByID.empty());
  EXPECT_TRUE(rt->ownedBy(tab));  // the entry keeps its owner

  // A tab with a ready controller starts out ready; a key another tab owns is not taken.
  auto other = OpenTab("tab_b", k);
  other->Ctrl = std::make_shared<testing::FakeSession>();
  other->Ready = true;
  // The first tab binds the key again, under a new entry, so that the second tab meets a live
  // owner.
  Bind(tab, k);
  // The mutex stays held to the end of the test, so the last check calls runtimeForTabLocked;
  // EntryOf would lock the same mutex again on this thread.
  std::unique_lock lock(app_->mu);
  auto second = app_->newSessionRuntimeLocked(other, k);
  EXPECT_EQ(second->Phase, "ready");
  EXPECT_EQ(second->readyCh, nullptr);
  // The entry is still created, but with an empty Key, because the mapping belongs to the first
  // tab and must not be overwritten.
  EXPECT_EQ(second->Key, "");
  EXPECT_EQ(app_->runtimeBySessionKey.at(k), app_->runtimeForTabLocked(tab));
}

TEST_F(SessionRuntimeTest, AnotherOwnersKeyIsLeftAlone) {
  const std::string k = Session("shared.jsonl");
  auto owner = OpenTab("tab_owner", k);
  Bind(owner, k);
  auto theirs = EntryOf(owner);
  auto tab = OpenTab("tab_second", k);
  {
    std::unique_lock lock(app_->mu);
    // The tab has no entry, and its stored session belongs to another live tab. The phase change
    // is dropped: no entry is made for it, and the failure does not reach the owner's entry.
    app_->setSessionRuntimePhaseLocked(tab, kRuntimeFailed, base::NewError("boom"));
    EXPECT_FALSE(app_->bindSessionRuntimeKeyLocked(tab, k));
  }
  EXPECT_EQ(EntryOf(tab), nullptr);
  EXPECT_EQ(theirs->Phase, "starting");
  EXPECT_EQ(theirs->Issue, nullptr);
  EXPECT_EQ(EntryForKey(k), theirs);

  auto r = app_->reserveSessionRuntimePath(tab, k);
  ASSERT_FALSE(r);
  // A conflict inside this process is reported through the same sentinel as a lease held
  // elsewhere, so callers can handle both with one check.
  EXPECT_TRUE(base::Is(r.error(), session::ErrSessionLeaseHeld));
  EXPECT_EQ(r.error().Message(),
            "session lease held by another runtime: local runtime already owns session");
  EXPECT_EQ(EntryForKey(k), theirs);
}

// A closed tab's leftover entry gives way to each operation that meets it.
TEST_F(SessionRuntimeTest, ClosedOwnersEntryGivesWay) {
  const std::string k = Session("left.jsonl");
  // Each operation takes its own locks, because some of them need app.mu held and others must be
  // called without it.
  struct opCase {
    const char* name;
    std::function<void(App&, const TabPtr&)> run;
  };
  const std::vector<opCase> ops = {
      {"phase",
       [](App& app, const TabPtr& tab) {
         std::unique_lock lock(app.mu);
         // No key is passed here, yet the new entry ends up under k: it comes from the tab's
         // stored SessionPath.
         app.setSessionRuntimePhaseLocked(tab, kRuntimeStarting, {});
       }},
      {"bind",
       [&](App& app, const TabPtr& tab) {
         std::unique_lock lock(app.mu);
         EXPECT_TRUE(app.bindSessionRuntimeKeyLocked(tab, k));
       }},
      {"reserve",
       [&](App& app, const TabPtr& tab) {
         auto r = app.reserveSessionRuntimePath(tab, k);
         ASSERT_TRUE(r) << r.error().Message();
         app.commitSessionRuntimePath(*r);
       }},
      {"claim",
       [&](App& app, const TabPtr& tab) {
         // False means that no running runtime was taken over. The leftover entry is replaced all
         // the same, and the key now belongs to the claiming tab.
         EXPECT_FALSE(app.claimSessionRuntime(tab, k, base::Background()));
       }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto closed = OpenTab(std::string("tab_closed_") + op.name, k);
    Bind(closed, k);
    // Saved before the operation so that its ID can be looked up afterwards: the old entry must
    // leave runtimeByID too, not just lose its key mapping.
    auto stale = EntryOf(closed);
    CloseTab(closed);
    auto tab = OpenTab(std::string("tab_next_") + op.name, k);
    op.run(*app_, tab);
    auto mine = EntryOf(tab);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(EntryForKey(k), mine);
    {
      std::shared_lock lock(app_->mu);
      EXPECT_FALSE(app_->runtimeByID.contains(stale->ID));
    }
    CloseTab(tab);  // a leftover for the next case
  }

  // A detached runtime is a live owner.
  auto detached = OpenTab("tab_detached", k);
  Bind(detached, k);
  auto kept = EntryOf(detached);
  {
    std::unique_lock lock(app_->mu);
    // The tab moves from one map to the other under a single lock, so at no moment does it look
    // closed. Being in detachedSessions is enough to keep its claim on the key.
    app_->tabs.erase(detached->ID);
    app_->detachedSessions[k] = detached;
  }
  auto late = OpenTab("tab_late", k);
  EXPECT_FALSE(app_->reserveSessionRuntimePath(late, k));
  EXPECT_EQ(EntryForKey(k), kept);
}

TEST_F(SessionRuntimeTest, ReserveCommitAndRollback) {
  const std::string a = Session("a.jsonl");
  const std::string b = Session("b.jsonl");
  auto tab = OpenTab("tab_a", a);
  Bind(tab, a);
  auto rt = EntryOf(tab);

  // The key the entry already has: rolling back keeps the mapping.
  auto same = app_->reserveSessionRuntimePath(tab, a);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->previousKey, a);
  app_->rollbackSessionRuntimePath(*same);
  EXPECT_EQ(EntryForKey(a), rt);

  // A new key is mapped at once, the entry's Key moves only on commit.
  auto moved = app_->reserveSessionRuntimePath(tab, b);
  ASSERT_TRUE(moved);
  // Between reserve and commit both keys lead to the same entry. Another tab can then take neither
  // the old session nor the new one while the switch may still fail.
  EXPECT_EQ(rt->Key, a);
  EXPECT_EQ(EntryForKey(a), rt);
  EXPECT_EQ(EntryForKey(b), rt);
  app_->rollbackSessionRuntimePath(*moved);
  EXPECT_EQ(EntryForKey(b), nullptr);
  EXPECT_EQ(EntryForKey(a), rt);

  moved = app_->reserveSessionRuntimePath(tab, b);
  ASSERT_TRUE(moved);
  app_->commitSessionRuntimePath(*moved);
  EXPECT_EQ(rt->Key, b);
  EXPECT_EQ(EntryForKey(a), nullptr);
  EXPECT_EQ(EntryForKey(b), rt);

  // A rebuild between reserve and the locked commit: the commit is stale.
  auto back = app_->reserveSessionRuntimePath(tab, a);
  ASSERT_TRUE(back);
  {
    std::unique_lock lock(app_->mu);
    // The reservation remembers the epoch it was made under. Advancing it makes the two differ, so
    // the commit returns false and Key stays at b.
    app_->advanceSessionRuntimeEpochLocked(tab);
    EXPECT_FALSE(app_->commitSessionRuntimePathLocked(*back));
  }
  EXPECT_EQ(rt->Key, b);
  // A reservation made after the advance carries the current epoch, and the same move from b to a
  // now succeeds.
  back = app_->reserveSessionRuntimePath(tab, a);
  ASSERT_TRUE(back);
  {
    std::unique_lock lock(app_->mu);
    EXPECT_TRUE(app_->commitSessionRuntimePathLocked(*back));
  }
  EXPECT_EQ(rt->Key, a);
  EXPECT_EQ(EntryForKey(b), nullptr);

  // A first reservation makes the entry; blank paths and the zero reservation do nothing.
  auto fresh = OpenTab("tab_fresh");
  auto made = app_->reserveSessionRuntimePath(fresh, b);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->runtime, EntryOf(fresh));
  // The new entry starts with an empty Key, and the reserved key becomes its Key only on commit.
  EXPECT_EQ(made->previousKey, "");
  auto blank = app_->reserveSessionRuntimePath(fresh, "  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->runtime, nullptr);
  app_->commitSessionRuntimePath({});
  app_->rollbackSessionRuntimePath({});
  std::unique_lock lock(app_->mu);
  EXPECT_FALSE(app_->commitSessionRuntimePathLocked({}));
}

// Without an entry the view is worked out from the tab's own fields, and the epoch stays empty. A
// ready tab wins over the old error text, a held lease shows the busy text instead of the stored
// \"held\", and blank text counts as no error. Text that is not blank keeps its spaces, as in \"
// no model \".
TEST_F(SessionRuntimeTest, ViewWithoutAnEntry) {
  struct viewCase {
    const char* name;
    bool ready;
    bool leaseHeld;
    std::string startupErr;
    SessionRuntimeView want;
  };
  const SessionRuntimeIssue held{
      .Code = "session_lease_held", .Message = std::string(kBusyText), .Retryable = true};
  const std::vector<viewCase> cases = {
      {"nothing yet", false, false, "", {.Phase = "starting"}},
      {"blank error", false, false, "  ", {.Phase = "starting"}},
      {"ready", true, false, "old", {.Phase = "ready"}},
      {"lease held", false, true, "held", {.Phase = "lease_blocked", .Issue = held}},
      {"failed",
       false,
       false,
       " no model ",
       {.Phase = "failed",
        .Issue = SessionRuntimeIssue{.Code = "startup_failed", .Message = " no model "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = std::make_shared<WorkspaceTab>("tab_view");
    if (c.ready) tab->Ctrl = std::make_shared<testing::FakeSession>();
    tab->Ready = c.ready;
    tab->StartupErrLeaseHeld = c.leaseHeld;
    tab->StartupErr = c.startupErr;
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->sessionRuntimeViewLocked(tab), c.want);
  }
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->sessionRuntimeViewLocked(nullptr), SessionRuntimeView{.Phase = "starting"});
}

TEST_F(SessionRuntimeTest, ViewOfAnEntry) {
  auto tab = OpenTab("tab_a", Session("a.jsonl"));
  // If the view still read the tab's fields, this text would give \"failed\" with
  // \"startup_failed\". Once there is an entry, its phase and issue decide.
  tab->StartupErr = "stale text";
  std::unique_lock lock(app_->mu);
  app_->setSessionRuntimePhaseLocked(tab, kRuntimeLeaseBlocked, session::ErrSessionLeaseHeld);
  auto view = app_->sessionRuntimeViewLocked(tab);
  EXPECT_EQ(view.Phase, "lease_blocked");
  EXPECT_EQ(view.Epoch, app_->runtimeForTabLocked(tab)->Epoch);
  ASSERT_TRUE(view.Issue.has_value());
  EXPECT_EQ(view.Issue->Code, "session_lease_held");
}

TEST_F(SessionRuntimeTest, SecondTabWaitsWhileTheFirstStarts) {
  const std::string k = Session("one.jsonl");
  auto first = OpenTab("tab_first", k);
  Bind(first, k);
  auto starting = EntryOf(first);
  ASSERT_EQ(starting->Phase, "starting");
  auto ready = starting->readyCh;

  auto second = OpenTab("tab_second");
  auto claimed =
      std::async(std::launch::async, [&] { return app_->claimSessionRuntime(second, k, {}); });
  // Returns once the claim has registered its wait on the fake clock, so the next check looks at a
  // claim that is really waiting and not at a thread that has yet to start.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(claimed.wait_for(0s), std::future_status::timeout);

  // Every 250 ms the claim looks again and, the first tab still starting, waits on.
  clock_.Advance(250ms);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(claimed.wait_for(0s), std::future_status::timeout);

  {
    std::unique_lock lock(app_->mu);
    // The clock is not advanced again, so the claim can wake only through the ready signal. The
    // ten seconds below are real time and merely limit a failing run.
    app_->advanceSessionRuntimeEpochLocked(first);
  }
  ASSERT_EQ(claimed.wait_for(10s), std::future_status::ready);
  // Nothing could be moved yet; the second tab did not take the session's key.
  EXPECT_FALSE(claimed.get());
  EXPECT_TRUE(ready->Raised());
  EXPECT_EQ(EntryForKey(k), starting);
  EXPECT_EQ(EntryOf(second), nullptr);
}

TEST_F(SessionRuntimeTest, ClaimEndsWithItsContextOrItsTab) {
  const std::string k = Session("one.jsonl");
  auto first = OpenTab("tab_first", k);
  Bind(first, k);

  auto second = OpenTab("tab_second");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto claimed =
      std::async(std::launch::async, [&] { return app_->claimSessionRuntime(second, k, ctx); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The first tab is still starting and the clock stands still, so the cancelled context is what
  // ends this claim.
  cancel();
  ASSERT_EQ(claimed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(claimed.get());

  app_->markTabRemoved(second);
  EXPECT_FALSE(app_->claimSessionRuntime(second, k, {}));
  // Shares its id with a registered tab but is another object. Claims go by the object, so it is
  // turned away like a removed or null tab.
  auto unregistered = std::make_shared<WorkspaceTab>("tab_first");
  EXPECT_FALSE(app_->claimSessionRuntime(unregistered, k, {}));
  EXPECT_FALSE(app_->claimSessionRuntime(nullptr, k, {}));
  // No refused or cancelled claim may leave a timer behind on the clock.
  EXPECT_EQ(clock_.Waiters(), 0);
}

TEST_F(SessionRuntimeTest, ClaimWithNothingRunningBindsTheKey) {
  const std::string k = Session("free.jsonl");
  auto tab = OpenTab("tab_a");
  // These claims run on the test's own thread with nobody to advance the clock, so returning at
  // all shows that they did not wait.
  EXPECT_FALSE(app_->claimSessionRuntime(tab, k, {}));
  auto rt = EntryOf(tab);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(EntryForKey(k), rt);
  // Its own entry, or a runtime that is no longer starting, is not waited for.
  EXPECT_FALSE(app_->claimSessionRuntime(tab, k, {}));
  auto other = OpenTab("tab_b");
  {
    std::unique_lock lock(app_->mu);
    app_->setSessionRuntimePhaseLocked(tab, kRuntimeFailed, base::NewError("x"));
  }
  EXPECT_FALSE(app_->claimSessionRuntime(other, k, {}));
  // A failed runtime still owns its key while its tab is open; the other tab's claim returns
  // without waiting and without taking it.
  EXPECT_EQ(EntryForKey(k), rt);
  EXPECT_EQ(clock_.Waiters(), 0);
}

TEST_F(SessionRuntimeTest, BuildMarks) {
  auto tab = OpenTab("tab_a");
  int cancels = 0;
  {
    std::unique_lock lock(app_->mu);
    tab->buildCancel = [&] { ++cancels; };
    // Cancels the running build, drops the callback and raises the generation from 0 to 1, so a
    // result that arrives late from the old build can be recognised.
    app_->supersedeTabBuildLocked(tab);
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(tab->buildGeneration, 1u);
  EXPECT_EQ(tab->buildCancel, nullptr);
  EXPECT_FALSE(app_->tabBuildSuperseded(tab, 1));
  // Generation 0 asks about the tab alone and skips the comparison: the tab is at 1, yet 0 is not
  // superseded, while 2 is.
  EXPECT_FALSE(app_->tabBuildSuperseded(tab, 0));
  EXPECT_TRUE(app_->tabBuildSuperseded(tab, 2));
  EXPECT_TRUE(app_->tabBuildSuperseded(nullptr, 0));

  // Another tab object under the id: the build's tab was replaced.
  auto replaced = std::make_shared<WorkspaceTab>("tab_a");
  EXPECT_TRUE(app_->tabBuildSuperseded(replaced, 0));

  {
    std::unique_lock lock(app_->mu);
    tab->buildCancel = [&] { ++cancels; };
  }
  app_->markTabRemoved(tab);
  EXPECT_EQ(cancels, 2);
  EXPECT_TRUE(tab->removed);
  // Removal counts even for generation 0, so a build that carries no number still learns that its
  // tab is gone.
  EXPECT_TRUE(app_->tabBuildSuperseded(tab, 0));
  app_->markTabRemoved(tab);  // no build left to cancel
  EXPECT_EQ(cancels, 2);
}

}  // namespace
}  // namespace kestovan::desktop
