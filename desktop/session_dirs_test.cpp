#include "desktop/session_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/telemetry.h"
#include "session/lease.h"
#include "session/sidefiles.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// A transcript with side files (the desktop's usage file among them), a checkpoint folder and a
// cleanup mark of the operation.
std::vector<std::string> writeSession(const std::string& path, std::string_view operation) {
  std::ofstream(path) << "{\"role\":\"user\",\"content\":\"hi\"}\n";
  std::ofstream(store::SessionMeta(path)) << "{}";
  std::ofstream(telemetryPathFor(path)) << "{\"version\":2}";
  fs::create_directories(store::SessionCheckpointDir(path) + "/1");
  EXPECT_FALSE(session::MarkCleanupPending(path, operation));
  return {path, store::SessionMeta(path), telemetryPathFor(path),
          store::SessionCheckpointDir(path), session::CleanupPendingPath(path)};
}

TEST(RemoveDesktopSessionArtifactsTest, RemovesEverythingUnlessTheSessionIsInUse) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  const std::vector<std::string> files = writeSession(path, "clear");

  auto lease = session::TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  base::Error err = removeDesktopSessionArtifacts(path, nullptr);
  EXPECT_EQ(err.Message(), "session is in use by another Kestovan window or process");
  EXPECT_TRUE(base::Is(err, session::ErrSessionLeaseHeld));
  for (const std::string& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  (*lease)->Release();

  EXPECT_FALSE(removeDesktopSessionArtifacts("  " + path + "\n", nullptr));
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  for (const std::string& f : {store::SessionLeaseInfo(path), store::SessionLeaseLock(path),
                               store::SessionLockFile(path)}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_FALSE(removeDesktopSessionArtifacts("   ", nullptr));
}

TEST(RemoveDesktopSessionArtifactsTest, ReconcileFinishesRemovalsButKeepsDeletions) {
  testsupport::TempDir tmp;
  const std::vector<std::string> cleared = writeSession(tmp / "cleared.jsonl", "clear");
  const std::vector<std::string> deleted = writeSession(tmp / "deleted.jsonl", "delete");
  const std::vector<std::string> busy = writeSession(tmp / "busy.jsonl", "clear");
  auto lease = session::TryAcquireSessionLease(busy[0]);
  ASSERT_TRUE(lease);

  base::Error err = reconcileDesktopCleanupPending(tmp.path(), nullptr);
  // The session in use is reported and left alone.
  EXPECT_NE(err.Message().find("busy.jsonl: session is in use"), std::string::npos)
      << err.Message();
  for (const std::string& f : cleared) EXPECT_FALSE(fs::exists(f)) << f;
  for (const std::string& f : deleted) EXPECT_TRUE(fs::exists(f)) << f;
  for (const std::string& f : busy) EXPECT_TRUE(fs::exists(f)) << f;
  (*lease)->Release();
}

}  // namespace
}  // namespace kestovan::desktop
