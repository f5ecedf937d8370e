#include "session/removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "session/lease.h"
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

}  // namespace
}  // namespace kestovan::session
