#include "config/editlock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/credentials_test_fixture.h"
#include "config/flock_holder_testing.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A temporary tree: the OS account's home (where the lock registry lives), the user's home and a
// project folder; the working folder is moved into the tree.
class EditLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.emplace(root_);
    account_home_ = tree_->account_home;
    home_ = tree_->home;
    project_ = tree_->project;
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }

  void TearDown() override {
    tree_.reset();
    fs::current_path(old_cwd_);
  }

  static void Write(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  std::string LockPathOf(const std::string& path) {
    auto target = resolveConfigEditTarget(path);
    EXPECT_TRUE(target.has_value()) << target.error().Message();
    return target ? target->lockPath : "";
  }

  size_t LockFileCount() {
    auto dir = configEditLockRegistryDir();
    if (!dir || !fs::exists(*dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(*dir), {}));
  }

  testsupport::TempDir dir_{"kestovan-editlock-"};
  const std::string& root_ = dir_.path();
  std::string account_home_, home_, project_;
  fs::path old_cwd_;
  std::optional<testing::AccountTree> tree_;
};

TEST_F(EditLockTest, EvalSymlinksAllowMissing) {
  fs::create_directories(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/link");
  EXPECT_EQ(evalSymlinksAllowMissing(root_ + "/link/a/b.toml").value(), root_ + "/real/a/b.toml");
  EXPECT_EQ(evalSymlinksAllowMissing(root_ + "/link/./x/../y").value(), root_ + "/real/y");
  EXPECT_EQ(evalSymlinksAllowMissing("/nonexistent-kestovan/a").value(), "/nonexistent-kestovan/a");
  // A dangling link exists itself, so it is resolved, and that fails.
  fs::create_symlink(root_ + "/gone", root_ + "/dangling");
  EXPECT_FALSE(evalSymlinksAllowMissing(root_ + "/dangling").has_value());
}

TEST(PathWithinRootTest, Cases) {
  struct Case {
    std::string folder, path;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/p", "/p/a.toml", true},
                                         {"/p", "/p", true},
                                         {"/p", "/p/sub/../a", true},
                                         {"/p", "/q/a", false},
                                         {"/p", "/", false},
                                         {"/p", "/p/..a", true},
                                         {"/p", "rel", false}}) {
    EXPECT_EQ(pathWithinRoot(c.folder, c.path), c.want) << c.folder << " " << c.path;
  }
}

TEST_F(EditLockTest, ProjectFileMustStayInItsFolder) {
  Write(root_ + "/elsewhere/x.toml");
  fs::create_symlink(root_ + "/elsewhere/x.toml", project_ + "/kestovan.toml");
  const std::string path = project_ + "/kestovan.toml";

  auto project = resolveConfigAccessPath(path, false);
  ASSERT_FALSE(project.has_value());
  EXPECT_EQ(project.error().Message(),
            fmt::format("project config path \"{}\" resolves outside project root \"{}\": \"{}\"",
                        path, project_, root_ + "/elsewhere/x.toml"));
  // The user rules follow the link anywhere.
  EXPECT_EQ(resolveConfigAccessPath(path, true).value(), root_ + "/elsewhere/x.toml");

  // Locking goes through the same check.
  auto lock = LockConfigFileEdits(base::Background(), path);
  ASSERT_FALSE(lock.has_value());
  EXPECT_THAT(lock.error().Message(), HasSubstr("lock config edits: project config path \"" + path +
                                                "\" resolves outside"));

  // A link to the project folder itself is fine: file and folder resolve together.
  fs::create_directory_symlink(project_, root_ + "/plink");
  fs::remove(path);
  EXPECT_EQ(resolveConfigAccessPath(root_ + "/plink/kestovan.toml", false).value(),
            project_ + "/kestovan.toml");

  auto empty = resolveConfigAccessPath("  ", false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "config path is empty");
}

TEST_F(EditLockTest, StatConfigPath) {
  auto missing = statConfigPath("project/kestovan.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->path, project_ + "/kestovan.toml");
  EXPECT_FALSE(missing->exists);

  Write(project_ + "/kestovan.toml");
  auto present = statConfigPath(project_ + "/kestovan.toml");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->exists);

  // A file used as a folder is a failure, not a missing file.
  EXPECT_FALSE(statConfigPath(project_ + "/kestovan.toml/x").has_value());
}

TEST_F(EditLockTest, LockRegistryFollowsAccountIdentity) {
  auto dir = configEditLockRegistryDir();
  ASSERT_TRUE(dir.has_value());
  const std::string prefix = account_home_ + "/.kestovan/locks/config-edits-";
  ASSERT_TRUE(dir->starts_with(prefix)) << *dir;
  EXPECT_EQ(dir->size(), prefix.size() + 16);

  // An empty user id falls back to the user name, then to the home folder.
  auto dir_for = [&](paths::OSAccount account) -> base::Result<std::string> {
    ScopedOSAccountLookup lookup([account] { return base::Result<paths::OSAccount>(account); });
    return configEditLockRegistryDir();
  };
  EXPECT_EQ(dir_for({" ", "tester", account_home_}).value(),
            dir_for({"tester", "other", account_home_}).value());
  EXPECT_EQ(dir_for({"", "", account_home_}).value(),
            dir_for({account_home_, "", account_home_}).value());
  EXPECT_NE(dir_for({"1", "", account_home_}).value(), *dir);

  EXPECT_EQ(dir_for({"", " ", ""}).error().Message(),
            "lock config edits: OS user identity unavailable");
  EXPECT_EQ(dir_for({"7", "", " "}).error().Message(),
            "lock config edits: OS user home unavailable");
  ScopedOSAccountLookup failing(
      []() -> base::Result<paths::OSAccount> { return base::Fail(base::NewError("no passwd")); });
  EXPECT_EQ(configEditLockRegistryDir().error().Message(),
            "lock config edits: resolve OS user: no passwd");
}

TEST_F(EditLockTest, LockFileIsNamedAfterTheLinkTarget) {
  // The user configuration file is a link into another folder.
  Write(root_ + "/dotfiles/config.toml");
  fs::create_directories(home_ + "/.kestovan");
  fs::create_symlink(root_ + "/dotfiles/config.toml", home_ + "/.kestovan/config.toml");
  const std::string via_link = LockPathOf(paths::UserConfigPath());
  EXPECT_EQ(via_link, LockPathOf(root_ + "/dotfiles/config.toml"));
  EXPECT_TRUE(via_link.ends_with(".lock"));
  EXPECT_NE(via_link, LockPathOf(project_ + "/kestovan.toml"));
}

TEST_F(EditLockTest, PinsHoldWhileLocked) {
  Write(project_ + "/a.toml");
  Write(project_ + "/b.toml");
  fs::create_symlink("a.toml", project_ + "/kestovan.toml");
  const std::string link = project_ + "/kestovan.toml";

  // The link and its target in one call: one lock file, both keys pinned to the target.
  auto release = LockConfigFilesEdits(base::Background(), {link, project_ + "/a.toml", "  ", link});
  ASSERT_TRUE(release.has_value()) << release.error().Message();
  EXPECT_EQ(LockFileCount(), 1u);
  EXPECT_EQ(pinnedConfigEditPath(link), project_ + "/a.toml");
  EXPECT_EQ(pinnedConfigEditPath("project/a.toml"), project_ + "/a.toml");

  // Retargeting the link does not move a held lock's reads and writes.
  fs::remove(link);
  fs::create_symlink("b.toml", link);
  EXPECT_EQ(resolveConfigReadPath(link).value(), project_ + "/a.toml");

  release->Release();
  release->Release();  // a second call does nothing
  EXPECT_EQ(pinnedConfigEditPath(link), std::nullopt);
  {
    // A holder that goes out of scope gives everything back too.
    auto dropped = LockConfigFilesEdits(base::Background(), {link});
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(pinnedConfigEditPath(link), project_ + "/b.toml");
  }
  EXPECT_EQ(pinnedConfigEditPath(link), std::nullopt);
  EXPECT_EQ(resolveConfigReadPath(link).value(), project_ + "/b.toml");
}

TEST_F(EditLockTest, CaseVariantsShareOneLockFile) {
  // Different files on this file system, one lock file: they are merely serialised together.
  Write(project_ + "/kestovan.toml");
  Write(project_ + "/KESTOVAN.toml");
  auto release = LockConfigFilesEdits(base::Background(),
                                      {project_ + "/kestovan.toml", project_ + "/KESTOVAN.toml"});
  ASSERT_TRUE(release.has_value()) << release.error().Message();
  EXPECT_EQ(LockFileCount(), 1u);
  // Each spelling keeps reading its own file.
  EXPECT_EQ(pinnedConfigEditPath(project_ + "/KESTOVAN.toml"), project_ + "/KESTOVAN.toml");
  EXPECT_EQ(pinnedConfigEditPath(project_ + "/kestovan.toml"), project_ + "/kestovan.toml");
  release->Release();
}

TEST_F(EditLockTest, NothingToLock) {
  auto none = LockConfigFilesEdits(base::Background(), {"", "  "});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "lock config edits: no config paths");
  // The process mutex was given back.
  auto next = LockConfigFileEdits(base::Background(), project_ + "/kestovan.toml");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  next->Release();
}

TEST_F(EditLockTest, UnsafeLockDirectory) {
  auto dir = configEditLockRegistryDir();
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(root_ + "/decoy");
  fs::create_directories(fs::path(*dir).parent_path());
  fs::create_directory_symlink(root_ + "/decoy", *dir);
  auto lock = LockConfigFileEdits(base::Background(), project_ + "/kestovan.toml");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Message(), "lock config edits: lock config edits: unsafe lock directory");
  EXPECT_TRUE(fs::is_empty(root_ + "/decoy"));
}

TEST_F(EditLockTest, FailureReleasesEarlierLocks) {
  std::vector<std::string> files = {project_ + "/a.toml", project_ + "/b.toml",
                                    project_ + "/c.toml"};
  std::vector<std::pair<std::string, std::string>> by_lock;
  for (const std::string& f : files) by_lock.emplace_back(LockPathOf(f), f);
  std::sort(by_lock.begin(), by_lock.end());
  // The second lock file in lock order cannot be opened.
  fs::create_directories(by_lock[1].first);

  auto lock = LockConfigFilesEdits(base::Background(), files);
  ASSERT_FALSE(lock.has_value());
  EXPECT_THAT(lock.error().Message(),
              HasSubstr("lock config edits: lock config edits: acquire file lock: "));
  EXPECT_EQ(pinnedConfigEditPath(by_lock[0].second), std::nullopt);

  // The first lock file and the process mutex are free again.
  auto first = acquireConfigEditLockPathWithTimeout(base::Background(), by_lock[0].first, 2s);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  first->Release();
  auto next = LockConfigFileEdits(base::Background(), by_lock[0].second);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  next->Release();
}

using testing::FlockHolder;

TEST_F(EditLockTest, ExcludesAnotherProcess) {
  const std::string file = project_ + "/kestovan.toml";
  // Create the registry folder and the lock file.
  auto warm = acquireConfigFileEditLockWithTimeout(base::Background(), file, 2s);
  ASSERT_TRUE(warm.has_value()) << warm.error().Message();
  warm->Release();

  FlockHolder holder(LockPathOf(file));
  ASSERT_TRUE(holder.WaitHeld());
  auto blocked = acquireConfigFileEditLockWithTimeout(base::Background(), file, 100ms);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(base::Is(blocked.error(), base::DeadlineExceeded));
  EXPECT_THAT(blocked.error().Message(), HasSubstr("lock config edits: acquire file lock: "));

  holder.Release();
  auto taken = LockConfigFileEdits(base::Background(), file);
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  taken->Release();
}

TEST_F(EditLockTest, UserConfigLock) {
  fs::create_directories(home_ + "/.kestovan");
  auto lock = LockUserConfigEdits(base::Background());
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_FALSE(currentUserConfigEditLockError());
  EXPECT_EQ(pinnedConfigEditPath(paths::UserConfigPath()), home_ + "/.kestovan/config.toml");
  lock->Release();
  EXPECT_EQ(pinnedConfigEditPath(paths::UserConfigPath()), std::nullopt);

  // A failure is recorded until the release, and the mutex is still taken and given back.
  {
    ScopedOSAccountLookup failing(
        []() -> base::Result<paths::OSAccount> { return base::Fail(base::NewError("no passwd")); });
    lock = LockUserConfigEdits(base::Background());
  }
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(currentUserConfigEditLockError().Message(),
            "lock config edits: resolve OS user: no passwd");
  EXPECT_EQ(pinnedConfigEditPath(paths::UserConfigPath()), std::nullopt);
  lock->Release();
  EXPECT_FALSE(currentUserConfigEditLockError());
  auto next = LockConfigFileEdits(base::Background(), paths::UserConfigPath());
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  next->Release();
}

// The process edit mutex is waited for within the caller's context (and the lock's own time
// limit), never without end; a waiter that gives up holds and records nothing.
TEST_F(EditLockTest, WaitForTheProcessMutexEndsWithTheContext) {
  fs::create_directories(home_ + "/.kestovan");
  auto held = LockConfigFileEdits(base::Background(), project_ + "/kestovan.toml");
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  auto user = LockUserConfigEdits(ended);
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Message(), "lock config edits: context canceled");
  EXPECT_FALSE(currentUserConfigEditLockError());
  auto [soon, stop] = base::WithTimeout(base::Background(), 50ms);
  auto files = LockConfigFilesEdits(soon, {project_ + "/a.toml"});
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(base::Is(files.error(), base::DeadlineExceeded)) << files.error().Message();
  EXPECT_EQ(pinnedConfigEditPath(project_ + "/a.toml"), std::nullopt);

  held->Release();
  auto now_free = LockUserConfigEdits(ended);  // a free mutex wins over an ended context
  ASSERT_TRUE(now_free.has_value()) << now_free.error().Message();
}

}  // namespace
}  // namespace kestovan::config
