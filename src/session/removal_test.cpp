#include "session/removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "session/lease.h"
#include "session/pathkey.h"
#include "session/session_testing.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;

TEST(SessionRemovalGuardTest, HoldsTheSessionAndLeavesNoLockFiles) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  std::ofstream(path) << "{}\n";

  auto guard = AcquireSessionRemovalGuard(base::Background(), path);
  ASSERT_TRUE(guard) << guard.error().Message();
  // No runtime can take the session meanwhile, and no save can start.
  EXPECT_TRUE(base::Is(TryAcquireSessionLease(path).error(), ErrSessionLeaseHeld));
  EXPECT_TRUE(base::Is(tryLockSessionFile(path).error(), ErrSessionFileLockHeld));
  EXPECT_TRUE(fs::exists(store::SessionLockFile(path)));

  EXPECT_FALSE((*guard)->RemoveSidecarsAndRelease());
  EXPECT_FALSE((*guard)->RemoveSidecarsAndRelease());  // only the first call acts
  for (const std::string& side : {store::SessionLeaseInfo(path), store::SessionLeaseLock(path),
                                  store::SessionLockFile(path)}) {
    EXPECT_FALSE(fs::exists(side)) << side;
  }
  auto lease = TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  (*lease)->Release();
}

TEST(SessionRemovalGuardTest, RefusedWhileARuntimeHoldsTheSession) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto lease = TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  auto guard = AcquireSessionRemovalGuard(base::Background(), path);
  ASSERT_FALSE(guard);
  EXPECT_TRUE(base::Is(guard.error(), ErrSessionLeaseHeld));
  // The refusal took nothing: the save lock is free and the holder keeps its lease.
  EXPECT_TRUE(tryLockSessionFile(path));
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path));
  (*lease)->Release();
}

// ---- the guard that never waits ----

class SessionRemovalDuvedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_ / "s.jsonl";
    std::ofstream(path_) << "{}\n";
    canonical_ = canonicalSessionSavePath(path_);
  }
  std::string leaseInfo() const { return store::SessionLeaseInfo(canonical_); }
  std::string leaseLock() const { return store::SessionLeaseLock(canonical_); }
  std::string saveLock() const { return store::SessionLockFile(canonical_); }
  std::string refusalOf(const base::Error& err) const {
    EXPECT_TRUE(base::Is(err, ErrSessionLeaseHeld)) << err.Message();
    return err.Message();
  }

  testsupport::TempDir tmp_;
  std::string path_;
  std::string canonical_;
};

TEST_F(SessionRemovalDuvedTest, HoldsBothLockFilesAndRemovesThemWithTheRecord) {
  auto guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_TRUE(guard) << guard.error().Message();
  EXPECT_EQ((*guard)->path(), canonical_);
  // Neither a runtime nor a save can start meanwhile.
  EXPECT_TRUE(base::Is(TryAcquireSessionLease(path_).error(), ErrSessionLeaseHeld));
  EXPECT_TRUE(base::Is(tryLockSessionFile(canonical_).error(), ErrSessionFileLockHeld));
  // A second guard is refused as well, without a record to name.
  auto second = TryAcquireSessionRemovalDuved(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(refusalOf(second.error()), "session lease held by another runtime: " + canonical_);

  std::ofstream(leaseInfo()) << "{}";
  EXPECT_FALSE((*guard)->RemoveSidecarsAndRelease());
  for (const std::string& side : {leaseInfo(), leaseLock(), saveLock()}) {
    EXPECT_FALSE(fs::exists(side)) << side;
  }
  EXPECT_FALSE((*guard)->RemoveSidecarsAndRelease());  // nothing left to do
  (*guard)->Release();                                 // harmless after the removal

  // Without a record the removal is no error either, and the session is free afterwards.
  auto again = TryAcquireSessionRemovalDuved(path_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE((*again)->RemoveSidecarsAndRelease());
  EXPECT_FALSE(fs::exists(leaseLock()));
  auto lease = TryAcquireSessionLease(path_);
  ASSERT_TRUE(lease) << lease.error().Message();
  (*lease)->Release();
}

TEST_F(SessionRemovalDuvedTest, ReleaseKeepsTheLockFilesUnlocked) {
  auto guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_TRUE(guard) << guard.error().Message();
  (*guard)->Release();
  (*guard)->Release();
  EXPECT_TRUE(fs::exists(leaseLock()));
  EXPECT_TRUE(fs::exists(saveLock()));
  auto save = tryLockSessionFile(canonical_);
  ASSERT_TRUE(save) << save.error().Message();
  save->Release();
  auto lease = TryAcquireSessionLease(path_);
  ASSERT_TRUE(lease) << lease.error().Message();
  (*lease)->Release();
  // A released guard removes nothing.
  std::ofstream(leaseInfo()) << "{}";
  EXPECT_FALSE((*guard)->RemoveSidecarsAndRelease());
  EXPECT_TRUE(fs::exists(leaseInfo()));
}

TEST_F(SessionRemovalDuvedTest, RefusedWithTheRecordWhileThisProcessHoldsTheLease) {
  auto lease = TryAcquireSessionLease(path_);
  ASSERT_TRUE(lease) << lease.error().Message();
  auto record = LoadSessionLeaseInfo(canonical_);
  ASSERT_TRUE(record);
  // The refusal opens no lock file: the save lock file is not even created.
  fs::remove(saveLock());

  auto guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_FALSE(guard);
  const auto* held = base::As<SessionLeaseError>(guard.error());
  ASSERT_NE(held, nullptr) << guard.error().Message();
  EXPECT_EQ(held->Path, canonical_);
  ASSERT_TRUE(held->Info);
  EXPECT_EQ(*held->Info, *record);
  EXPECT_FALSE(fs::exists(saveLock()));
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path_));
  (*lease)->Release();
}

TEST_F(SessionRemovalDuvedTest, RefusedWhileAnotherProcessHoldsTheLease) {
  testutil::SessionLockHolder child("hold_session_lease", path_);
  ASSERT_TRUE(child.locked());
  auto record = LoadSessionLeaseInfo(canonical_);
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->WriterID.empty());

  auto guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_FALSE(guard);
  EXPECT_EQ(refusalOf(guard.error()), "session lease held by another runtime: " + canonical_ +
                                          " is held by " + record->WriterID);
  EXPECT_FALSE(fs::exists(saveLock()));

  // A damaged or missing record: the text ends after the path.
  std::ofstream(leaseInfo(), std::ios::trunc) << "{not json";
  guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_FALSE(guard);
  EXPECT_EQ(refusalOf(guard.error()), "session lease held by another runtime: " + canonical_);
  fs::remove(leaseInfo());
  guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_FALSE(guard);
  EXPECT_EQ(refusalOf(guard.error()), "session lease held by another runtime: " + canonical_);

  // Once the holder is gone the session can be removed.
  child.Kill();
  guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_TRUE(guard) << guard.error().Message();
}

TEST_F(SessionRemovalDuvedTest, ASaveInProgressIsRefusedAndTheLeaseLockGivenBack) {
  testutil::SessionLockHolder child("hold_session_save_lock", canonical_);
  ASSERT_TRUE(child.locked());
  // A record on disk is not consulted: the save lock's holder is not the lease's.
  SessionLeaseInfo other = newSessionLeaseInfo(canonical_);
  other.WriterID = "other-writer";
  ASSERT_FALSE(SaveSessionLeaseInfo(canonical_, other));

  auto guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_FALSE(guard);
  const auto* held = base::As<SessionLeaseError>(guard.error());
  ASSERT_NE(held, nullptr) << guard.error().Message();
  EXPECT_EQ(held->Path, canonical_);
  EXPECT_FALSE(held->Info);
  EXPECT_EQ(guard.error().Message(), "session lease held by another runtime: " + canonical_);
  // The lease lock is free again.
  auto leaseFile = tryLockSessionLeaseFile(canonical_);
  ASSERT_TRUE(leaseFile) << leaseFile.error().Message();
  leaseFile->Release();

  child.Kill();
  guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_TRUE(guard) << guard.error().Message();
}

TEST_F(SessionRemovalDuvedTest, OtherFailuresAreReturnedAsTheyAre) {
  auto guard = TryAcquireSessionRemovalDuved(tmp_ / "missing/s.jsonl");
  ASSERT_FALSE(guard);
  EXPECT_FALSE(base::Is(guard.error(), ErrSessionLeaseHeld)) << guard.error().Message();
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
  guard = TryAcquireSessionRemovalDuved(" ");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().Message(), "empty session path");
}

TEST_F(SessionRemovalDuvedTest, EveryFileIsAttemptedAndTheFailuresJoined) {
  auto guard = TryAcquireSessionRemovalDuved(path_);
  ASSERT_TRUE(guard) << guard.error().Message();
  // A record that cannot be unlinked (a folder with content in its place).
  fs::create_directories(leaseInfo() + "/x");
  base::Error err = (*guard)->RemoveSidecarsAndRelease();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(leaseInfo()), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(saveLock()));
  EXPECT_FALSE(fs::exists(leaseLock()));
  // Both locks were given up.
  auto save = tryLockSessionFile(canonical_);
  ASSERT_TRUE(save) << save.error().Message();
  save->Release();
  auto leaseFile = tryLockSessionLeaseFile(canonical_);
  ASSERT_TRUE(leaseFile) << leaseFile.error().Message();
  leaseFile->Release();
}

}  // namespace
}  // namespace kestovan::session
