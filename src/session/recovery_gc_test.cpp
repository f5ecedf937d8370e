/*
 * Checks when a recovery copy counts as covered by its parent, how the parent is guarded, and
 * which copies a folder scan offers for removal. A shared fixture writes transcripts into a
 * temporary folder and rewrites their metadata, so a test controls the parent id, the digest and
 * the age. The coverage tests come first, because the guard and the scan both rest on that answer.
 * Ages are measured from a fixed instant, so the results do not depend on the clock. Locks, leases
 * and cleanup marks are real ones on disk and in this process.
 */
#include "session/recovery_gc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/types.h"
#include "session/branch.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/session.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "session/storage.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;
using provider::Message;
using std::chrono::hours;
using testutil::Msg;

// A fixed instant the ages are measured from.
const base::Time kNow = base::Time(std::chrono::seconds(1'800'000'000));

// The shared two-message history. Parents are built from it by adding to it or cutting it short,
// so whether a parent begins with it is plain from the test.
const std::vector<Message> kCopy = {Msg("user", "fix the build"), Msg("assistant", "on it")};

// The first list is taken by value, so the shared constant passed in stays unchanged while its
// copy grows.
std::vector<Message> plus(std::vector<Message> a, const std::vector<Message>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RecoveryFixture {
  testsupport::TempDir dir{"kestovan-recovery-gc-"};

  // A transcript saved by the session package.
  std::string write(const std::string& name, std::vector<Message> msgs) {
    const std::string path = dir / name;
    // A new session for each call means that writing an existing name again replaces the old
    // history instead of continuing it.
    Session s;
    s.Replace(std::move(msgs));
    // The returned error is true when something failed, so expecting false means the save
    // succeeded. The same reading applies to the other calls here that return a bare error.
    EXPECT_FALSE(Save(s, path));
    return path;
  }
  // A recovery copy of parentID whose recorded digest is that of digestOf (its own messages
  // when none), last updated at updated.
  std::string copy(const std::string& name, const std::vector<Message>& msgs,
                   const std::string& parentID, MetaTime updated = kNow - hours(48),
                   std::optional<std::vector<Message>> digestOf = std::nullopt) {
    const std::string path = write(name, msgs);
    // The load can fail or find no record. Only when both layers hold a value is the stored record
    // kept and edited; otherwise a blank one is filled in.
    auto stored = LoadBranchMeta(path);
    BranchMeta meta = stored && *stored ? **stored : BranchMeta{};
    meta.Recovered = true;
    // Passing another history as digestOf records a digest that does not fit the messages, which
    // makes the copy look edited after it was made.
    meta.RecoveryDigest = digestString(digestSessionMessages(digestOf ? *digestOf : msgs));
    meta.ParentID = parentID;
    meta.ForkTurn = -1;
    meta.UpdatedAt = updated;
    // The chosen update time has to survive this write, since the age tests depend on it. A save
    // that stamped the current time would make their ages meaningless.
    EXPECT_FALSE(SaveBranchMetaPreserveUpdated(path, meta));
    return path;
  }
};

TEST(RecoveryCoverageTest, CoveredOnlyWhileTheParentHoldsEveryMessage) {
  struct Case {
    std::string name;
    std::optional<std::vector<Message>> parent;  // none: no parent file
    std::vector<Message> copy = kCopy;
    bool want;
  };
  // In the case with differing system messages the parent has four messages and the copy three.
  // Without the leading system message from each, the copy's two messages match the first two of
  // the parent's three, so it is covered.
  const std::vector<Case> cases = {
      {"same messages", kCopy, kCopy, true},
      {"parent went on", plus(kCopy, {Msg("user", "and test"), Msg("assistant", "done")}), kCopy,
       true},
      {"other system message",
       plus({Msg("system", "rules v2")}, plus(kCopy, {Msg("user", "more")})),
       plus({Msg("system", "rules v1")}, kCopy), true},
      {"system message only in the copy", kCopy, plus({Msg("system", "rules")}, kCopy), true},
      {"parent lacks the last message", std::vector<Message>{kCopy[0]}, kCopy, false},
      {"parent answered otherwise", std::vector<Message>{kCopy[0], Msg("assistant", "no")}, kCopy,
       false},
      {"parent deleted", std::nullopt, kCopy, false},
  };
  // A new folder for each case keeps one case's parent from covering the next one's copy, which
  // matters for the case that writes no parent.
  for (const Case& c : cases) {
    RecoveryFixture f;
    if (c.parent) f.write("p1.jsonl", *c.parent);
    const std::string copy = f.copy("p1-recovery-0123456789abcdef.jsonl", c.copy, "p1");
    EXPECT_EQ(RecoveryBranchCoveredByParent(copy, ""), c.want) << c.name;
    EXPECT_EQ(RecoveryBranchCoveredByParent(copy, f.dir.path()), c.want) << c.name;
  }
}

TEST(RecoveryCoverageTest, OnlyUnchangedRecoveryCopiesOfAVisibleParentCount) {
  RecoveryFixture f;
  const std::string parent = f.write("p1.jsonl", plus(kCopy, {Msg("user", "later")}));
  // Changed after it was made: its messages no longer have the recorded digest.
  const std::string changed =
      f.copy("changed.jsonl", plus(kCopy, {Msg("user", "typed into the copy")}), "p1", kNow, kCopy);
  EXPECT_FALSE(RecoveryBranchCoveredByParent(changed, ""));
  // Its own parent, no parent id, no record, or a record that is not a recovery's.
  EXPECT_FALSE(RecoveryBranchCoveredByParent(f.copy("self.jsonl", kCopy, "self"), ""));
  // The parent id here is a single space, which has to count as blank and not as a file name.
  EXPECT_FALSE(RecoveryBranchCoveredByParent(f.copy("orphan.jsonl", kCopy, " "), ""));
  const std::string plain = f.write("plain.jsonl", kCopy);
  // The transcript still holds messages that p1 begins with, so only the lack of a record can make
  // the answer false.
  fs::remove(BranchMetaPath(plain));
  EXPECT_FALSE(RecoveryBranchCoveredByParent(plain, ""));
  const std::string notRecovered = f.copy("not-recovered.jsonl", kCopy, "p1");
  auto meta = LoadBranchMeta(notRecovered);
  ASSERT_TRUE(meta && *meta);
  (*meta)->Recovered = false;
  // Only the recovered flag changes. The digest and the parent id stay valid, so the flag alone
  // decides the next two results.
  ASSERT_FALSE(SaveBranchMeta(notRecovered, **meta));
  EXPECT_FALSE(RecoveryBranchCoveredByParent(notRecovered, ""));
  // The other test takes the record as given.
  EXPECT_TRUE(recoveryBranchCoveredByParent(notRecovered, "", **meta));

  // The parent is looked up in the folder given; blank means the copy's own.
  const std::string good = f.copy("good.jsonl", kCopy, "p1");
  EXPECT_TRUE(RecoveryBranchCoveredByParent(good, "  "));
  testsupport::TempDir other;
  EXPECT_FALSE(RecoveryBranchCoveredByParent(good, other.path()));
  // A parent whose deletion has begun is no longer there for the copy.
  ASSERT_FALSE(MarkCleanupPending(parent, "delete"));
  // The parent's transcript has not been deleted by this test; the pending mark alone hides it,
  // and clearing the mark restores coverage.
  EXPECT_FALSE(RecoveryBranchCoveredByParent(good, ""));
  ASSERT_FALSE(ClearCleanupPending(parent));
  EXPECT_TRUE(RecoveryBranchCoveredByParent(good, ""));
}

TEST(RecoveryCoverageTest, ACopyTheSessionPackageMadeIsCoveredOnceTheParentHasIt) {
  RecoveryFixture f;
  const std::string parent = f.write("p1.jsonl", {Msg("user", "something else")});
  Session s;
  s.Replace(kCopy);
  auto branch = SaveRecoveryBranch(s, {.OriginalPath = parent});
  ASSERT_TRUE(branch) << branch.error().Message();
  EXPECT_FALSE(RecoveryBranchCoveredByParent(branch->Path, ""));
  // Only the parent is rewritten. The copy stays as it was made, so its digest still fits and the
  // answer changes from false to true.
  f.write("p1.jsonl", plus(kCopy, {Msg("user", "go on")}));
  EXPECT_TRUE(RecoveryBranchCoveredByParent(branch->Path, ""));
}

TEST(RecoveryParentGuardTest, HoldsTheParentOfACoveredCopy) {
  RecoveryFixture f;
  const std::string parent = f.write("p1.jsonl", kCopy);
  const std::string copy = f.copy("c.jsonl", kCopy, "p1");
  {
    auto guard = TryAcquireRecoveryParentDuved(copy, "");
    ASSERT_TRUE(guard) << guard.error().Message();
    // The guard reports the canonical path, which may be spelled differently from the one the
    // fixture returned.
    EXPECT_EQ((*guard)->path(), canonicalSessionSavePath(parent));
    EXPECT_TRUE(base::Is(TryAcquireSessionLease(parent).error(), ErrSessionLeaseHeld));
  }
  // Dropped with the guard.
  auto lease = TryAcquireSessionLease(parent);
  ASSERT_TRUE(lease) << lease.error().Message();
  // A parent a runtime holds: the guard's own refusal, unchanged.
  auto held = TryAcquireRecoveryParentDuved(copy, f.dir.path());
  ASSERT_FALSE(held);
  // The error type tells a busy parent from an uncovered copy: the first may succeed later, once
  // the holder lets go.
  EXPECT_NE(base::As<SessionLeaseError>(held.error()), nullptr) << held.error().Message();
  EXPECT_FALSE(base::Is(held.error(), ErrRecoveryBranchNotCovered));
  (*lease)->Release();
}

TEST(RecoveryParentGuardTest, RefusesWhatIsNotACoveredCopyAndLeavesTheParentFree) {
  RecoveryFixture f;
  const std::string parent = f.write("p1.jsonl", {kCopy[0]});
  const std::string plain = f.write("plain.jsonl", kCopy);
  const std::string paths[] = {
      f.copy("uncovered.jsonl", kCopy, "p1"),  // the parent lacks a message
      f.copy("missing-parent.jsonl", kCopy, "gone"),
      f.copy("self.jsonl", kCopy, "self"),
      plain,
  };
  for (const std::string& copy : paths) {
    auto guard = TryAcquireRecoveryParentDuved(copy, "");
    ASSERT_FALSE(guard) << copy;
    EXPECT_TRUE(base::Is(guard.error(), ErrRecoveryBranchNotCovered)) << guard.error().Message();
  }
  // Taking the parent's guard now succeeds only if none of the refusals above left its locks held.
  auto free = TryAcquireSessionRemovalDuved(parent);
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_EQ(ErrRecoveryBranchNotCovered.Message(), "recovery branch is not covered by its parent");
}

TEST(ReclaimableRecoveryBranchesTest, ListsCoveredOldUnheldCopiesInNameOrder) {
  RecoveryFixture f;
  f.write("p1.jsonl", plus(kCopy, {Msg("user", "later")}));
  // The later name is written first, so the expected order cannot come from creation order. Its
  // age is exactly 24 hours, which shows that the minimum age itself is enough.
  const std::string b = f.copy("b-recovery-0000000000000002.jsonl", kCopy, "p1", kNow - hours(24));
  const std::string a = f.copy("a-recovery-0000000000000001.jsonl", kCopy, "p1", kNow - hours(30));
  f.copy("c-young.jsonl", kCopy, "p1", kNow - hours(23));
  // This copy and the ones below use the default age of 48 hours, so being too young is not what
  // keeps them out.
  f.copy("d-uncovered.jsonl", plus(kCopy, {Msg("user", "only here")}), "p1");
  f.copy("e-orphan.jsonl", kCopy, "");
  const std::string leased = f.copy("f-leased.jsonl", kCopy, "p1");
  const std::string hidden = f.copy("g-hidden.jsonl", kCopy, "p1");
  ASSERT_FALSE(MarkCleanupPending(hidden, "trash"));
  f.write("h-plain.jsonl", kCopy);
  fs::create_directory(f.dir / "i-folder.jsonl");
  auto lease = TryAcquireSessionLease(leased);
  ASSERT_TRUE(lease) << lease.error().Message();

  auto got = ReclaimableRecoveryBranches(f.dir.path(), kNow, hours(24));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{a, b}));
  (*lease)->Release();
  got = ReclaimableRecoveryBranches(f.dir.path(), kNow, hours(24));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{a, b, leased}));
  // One hour later the young copy is old enough too.
  got = ReclaimableRecoveryBranches(f.dir.path(), kNow + hours(1), hours(24));
  ASSERT_TRUE(got);
  // The four are a, b, the leased copy, now free, and the young one, whose age has gone from 23 to
  // 24 hours.
  EXPECT_EQ(got->size(), 4U);
}

TEST(ReclaimableRecoveryBranchesTest, ACopyWithoutUpdateTimeIsAgedByItsFile) {
  RecoveryFixture f;
  f.write("p1.jsonl", kCopy);
  const std::string copy = f.write("c.jsonl", kCopy);
  {
    // The record is written by hand to leave out the update time. The unnamed stream closes at the
    // end of the statement, so the text is on disk before the scan reads it.
    std::ofstream(BranchMetaPath(copy), std::ios::trunc)
        << R"({"id": "c", "parent_id": "p1", "recovered": true, "recovery_digest": ")"
        << digestString(digestSessionMessages(kCopy)) << "\"}";
  }
  const auto fileTime = kNow - hours(24);
  const auto since = fileTime.time_since_epoch();
  const struct timespec times[2] = {
      {std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0},
      {std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0}};
  // Sets both access and modification time to 24 hours before the fixed instant, since the file
  // would otherwise carry the time of the test run.
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);

  // Seen from one hour earlier the file is 23 hours old and is left out; at the fixed instant it
  // is exactly 24 and is listed.
  auto got = ReclaimableRecoveryBranches(f.dir.path(), kNow - hours(1), hours(24));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = ReclaimableRecoveryBranches(f.dir.path(), kNow, hours(24));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{copy});
}

TEST(ReclaimableRecoveryBranchesTest, OnlyAnUnreadableFolderIsAnError) {
  RecoveryFixture f;
  auto got = ReclaimableRecoveryBranches(" ", kNow, hours(24));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = ReclaimableRecoveryBranches(f.dir / "missing", kNow, hours(24));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  const std::string file = f.write("p1.jsonl", kCopy);
  // The path exists but is a regular file, so it cannot be listed. A blank or missing folder, by
  // contrast, gives an empty list.
  EXPECT_FALSE(ReclaimableRecoveryBranches(file, kNow, hours(24)));
}

}  // namespace
}  // namespace kestovan::session
