/*
 * Checks the removal of a session's files against real files in a temporary folder, then how the
 * App answers which session folder and which session paths belong to a tab. The App tests build
 * project folders on disk, attach fake controllers to tabs, and set either the controller's
 * reported path or the tab's stored one to see which decides the answer. Tab and App fields are
 * written under the App's mu, and each query is called after that hold has ended. One test probes
 * mu from a second thread whenever the controller is asked for its path.
 */
#include "desktop/session_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/rwmutex.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/session_paths.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/telemetry.h"
#include "paths/locations.h"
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
  // The child folder makes the checkpoint folder non-empty, so a removal that handles just files
  // or empty folders would leave it behind.
  fs::create_directories(store::SessionCheckpointDir(path) + "/1");
  // A base::Error is true when it holds a failure, so EXPECT_FALSE on one asserts success, here
  // and in the tests below.
  EXPECT_FALSE(session::MarkCleanupPending(path, operation));
  return {path, store::SessionMeta(path), telemetryPathFor(path), store::SessionCheckpointDir(path),
          session::CleanupPendingPath(path)};
}

// The refused removal runs first and the successful one second over the same five entries, so a
// refusal that had already deleted something is caught before the real deletion.
TEST(RemoveDesktopSessionArtifactsTest, RemovesEverythingUnlessTheSessionIsInUse) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  const std::vector<std::string> files = writeSession(path, "clear");

  // The lease is taken by this same process, which shows that a holder need not be another process
  // to block the removal. It must be released before the second removal, or that one would be
  // refused too.
  auto lease = session::TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  base::Error err = removeDesktopSessionArtifacts(path, nullptr);
  EXPECT_EQ(err.Message(), "session is in use by another Kestovan window or process");
  // The message is the plain sentence alone, yet the lease error stays reachable in the chain, so
  // callers can test for the cause without parsing text.
  EXPECT_TRUE(base::Is(err, session::ErrSessionLeaseHeld));
  for (const std::string& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  (*lease)->Release();

  // The path is padded on both sides; used untrimmed it would name no existing file, and the loop
  // below would find everything still there.
  EXPECT_FALSE(removeDesktopSessionArtifacts("  " + path + "\n", nullptr));
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  // These files belong to the lease and the locks, not to what writeSession made, so they are
  // checked separately.
  for (const std::string& f : {store::SessionLeaseInfo(path), store::SessionLeaseLock(path),
                               store::SessionLockFile(path)}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_FALSE(removeDesktopSessionArtifacts("   ", nullptr));
}

// Whether the App's mu is free at this moment: held by anyone, even shared, a writer on another
// thread cannot take it.
bool muIsFree(base::RWMutex& mu) {
  bool free = false;
  // The attempt runs on its own thread because trying a mutex the calling thread already holds is
  // not a valid test. The join orders the write of free before the read, so a plain bool is
  // enough.
  std::thread([&] {
    if (mu.try_lock()) {
      free = true;
      mu.unlock();
    }
  }).join();
  return free;
}

class SessionDirsTest : public testing::TabAppTest {
 protected:
  // A project folder of the test's own (with its project session folder) and a file in it.
  std::string projectDir(const std::string& name) {
    // The root is created, but the session folder derived from it is what comes back. A test that
    // needs the root itself spells it again, as tmp_ + "/own" for projectDir("own").
    const std::string root = tmp_ + "/" + name;
    fs::create_directories(root);
    const std::string dir = desktopSessionDir(root);
    fs::create_directories(dir);
    return dir;
  }
  // Sets the tab's stored path and leaves the fake controller's path alone, so a test can make the
  // two differ.
  void setStored(const std::shared_ptr<WorkspaceTab>& tab, const std::string& path) {
    std::unique_lock lock(app_->mu);
    tab->SessionPath = path;
  }
  void setRoot(const std::shared_ptr<WorkspaceTab>& tab, const std::string& root) {
    std::unique_lock lock(app_->mu);
    tab->WorkspaceRoot = root;
  }
};

TEST_F(SessionDirsTest, RuntimeDirOnlyWhileTheControllerHoldsTheTabsSession) {
  const std::string own = projectDir("own");
  const std::string ctrlDir = projectDir("ctrl");
  auto [tab, ctrl] = addTab("tab_a");
  setRoot(tab, tmp_ + "/own");
  // The tab's own folder follows from its root, so the root has to be set first.
  EXPECT_EQ(app_->tabSessionDir(tab), own);

  ctrl->SetSessionDir(ctrlDir);
  // No session yet, or one the controller's folder holds: the controller's folder as reported.
  EXPECT_EQ(app_->tabRuntimeSessionDir(tab), ctrlDir);
  ctrl->SetSessionPath(ctrlDir + "/s.jsonl");
  EXPECT_EQ(app_->tabRuntimeSessionDir(tab), ctrlDir);
  // The tab's session lies elsewhere: the tab's own folder.
  ctrl->SetSessionPath(own + "/s.jsonl");
  EXPECT_EQ(app_->tabRuntimeSessionDir(tab), own);
  // A controller that reports no folder.
  ctrl->SetSessionDir("  ");
  EXPECT_EQ(app_->tabRuntimeSessionDir(tab), own);

  // A tab without a controller and a null tab both end at the folder of the blank root.
  auto bare = addTab("tab_b", {.controller = false}).tab;
  EXPECT_EQ(app_->tabRuntimeSessionDir(bare), desktopSessionDir(""));
  EXPECT_EQ(app_->tabRuntimeSessionDir(nullptr), desktopSessionDir(""));
}

TEST_F(SessionDirsTest, ActiveSessionDir) {
  EXPECT_EQ(app_->activeSessionDir(), desktopSessionDir(""));  // no tab at all

  const std::string ctrlDir = projectDir("ctrl");
  auto [tab, ctrl] = addTab("tab_a");
  ctrl->SetSessionDir(ctrlDir);
  EXPECT_EQ(app_->activeSessionDir(), ctrlDir);

  // The tab's session lies in a listed project's folder, not in its controller's: the tab is
  // bound to that project and the folder of its session is the answer.
  const std::string pinned = projectDir("pinned");
  app_->registerProjectRoot(tmp_ + "/pinned");
  std::ofstream(pinned + "/s.jsonl") << "{\"role\":\"user\",\"content\":\"hi\"}\n";
  setStored(tab, pinned + "/s.jsonl");
  EXPECT_EQ(app_->activeSessionDir(), pinned);
}

TEST_F(SessionDirsTest, OpenAndActiveSessionPathsOfAFolder) {
  const std::string a = projectDir("a");
  const std::string b = projectDir("b");
  auto one = addTab("tab_1");
  auto two = addTab("tab_2");
  auto three = addTab("tab_3", {.controller = false});
  one.ctrl->SetSessionPath(b + "/one.jsonl");
  // The folder sub is not created, so the path can be reduced to a/two.jsonl by its text alone.
  two.ctrl->SetSessionPath(a + "/sub/../two.jsonl");
  setStored(three.tab, a + "/three.jsonl");
  // A detached tab is not added to the tab list, yet its session still counts as open.
  auto detached = std::make_shared<WorkspaceTab>("tab_d");
  detached->SessionPath = a + "/detached.jsonl";
  {
    std::unique_lock lock(app_->mu);
    app_->detachedSessions["key"] = detached;
    app_->detachedSessions["same"] = detached;  // the same tab twice counts once
  }

  EXPECT_EQ(app_->openSessionPaths(a),
            (std::set<std::string>{a + "/detached.jsonl", a + "/three.jsonl", a + "/two.jsonl"}));
  EXPECT_EQ(app_->openSessionPaths(b), (std::set<std::string>{b + "/one.jsonl"}));
  // tab_1 is active and its session lies in b.
  EXPECT_EQ(app_->activeSessionPath(a), "");
  EXPECT_EQ(app_->activeSessionPath(b), b + "/one.jsonl");
  EXPECT_TRUE(app_->tabMatchesSession(two.tab, a, a + "/two.jsonl"));
  // The given path is compared as spelled: the controller's path is cleaned, the argument is not,
  // so callers must pass the clean form.
  EXPECT_FALSE(app_->tabMatchesSession(two.tab, a, a + "/sub/../two.jsonl"));
  EXPECT_FALSE(app_->tabMatchesSession(two.tab, b, a + "/two.jsonl"));
  EXPECT_FALSE(app_->tabMatchesSession(nullptr, a, a + "/two.jsonl"));
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_2";
  }
  EXPECT_EQ(app_->activeSessionPath(a), a + "/two.jsonl");
  {
    std::unique_lock lock(app_->mu);
    // An active id that names no tab gives an empty path, not an error or another tab's session.
    app_->activeTabID = "tab_gone";
  }
  EXPECT_EQ(app_->activeSessionPath(a), "");
}

TEST_F(SessionDirsTest, TheControllerIsAskedForItsPathOutsideMu) {
  const std::string a = projectDir("a");
  auto [tab, ctrl] = addTab("tab_1");
  ctrl->SetSessionDir(a);
  ctrl->SetSessionPath(a + "/p.jsonl");
  // Counts the times the controller is asked for its path while someone holds mu.
  std::atomic<int> underMu{0};
  ctrl->OnSessionPath([&] {
    if (!muIsFree(app_->mu)) ++underMu;
  });
  EXPECT_TRUE(app_->tabMatchesSession(tab, a, a + "/p.jsonl"));
  EXPECT_EQ(app_->openSessionPaths(a), (std::set<std::string>{a + "/p.jsonl"}));
  EXPECT_EQ(app_->activeSessionPath(a), a + "/p.jsonl");
  EXPECT_EQ(app_->tabRuntimeSessionDir(tab), a);
  // The zero means something because p.jsonl was set on the controller alone: the results above
  // could not name it without asking.
  EXPECT_EQ(underMu, 0);
}

TEST_F(SessionDirsTest, TheFirstKnownFolderThatAcceptsThePath) {
  const std::string user = paths::SessionDir();
  const std::string project = projectDir("p");
  auto tab = addTab("tab_1").tab;
  setRoot(tab, tmp_ + "/p");
  const std::vector<std::string> known = app_->knownSessionDirs();
  // Stops the test here if the list is too short, since front() on an empty vector is undefined.
  ASSERT_GE(known.size(), 2u);
  EXPECT_EQ(known.front(), user);
  EXPECT_NE(std::find(known.begin(), known.end(), project), known.end());

  // A bare name is accepted by every folder: the first one takes it.
  auto bare = app_->sessionDirForPath("s.jsonl");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->dir, user);
  EXPECT_EQ(bare->path, user + "/s.jsonl");
  auto inProject = app_->sessionDirForPath(project + "/./s.jsonl");
  ASSERT_TRUE(inProject) << inProject.error().Message();
  EXPECT_EQ(inProject->dir, project);
  EXPECT_EQ(inProject->path, project + "/s.jsonl");
  // The trailing space shows that the error repeats the path as given, not a trimmed one.
  auto outside = app_->sessionDirForPath(tmp_ + "/x.jsonl ");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "session path outside known session dirs: " + tmp_ + "/x.jsonl ");

  // A trashed transcript lies in a folder named after it, so s.jsonl becomes
  // .trash/s.jsonl/s.jsonl.
  fs::create_directories(project + "/.trash/s.jsonl");
  std::ofstream(project + "/.trash/s.jsonl/s.jsonl") << "";
  auto trashed = app_->trashedSessionDir("s.jsonl/s.jsonl");
  ASSERT_TRUE(trashed) << trashed.error().Message();
  EXPECT_EQ(*trashed, user);  // a relative path again belongs to the first folder
  trashed = app_->trashedSessionDir(project + "/.trash/s.jsonl/s.jsonl");
  ASSERT_TRUE(trashed) << trashed.error().Message();
  EXPECT_EQ(*trashed, project);
  // The path is inside a known session folder but not under its .trash, which is enough to refuse
  // it.
  trashed = app_->trashedSessionDir(project + "/s.jsonl");
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().Message(),
            "trashed session path outside known session dirs: " + project + "/s.jsonl");
}

}  // namespace
}  // namespace kestovan::desktop
