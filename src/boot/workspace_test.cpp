#include "boot/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/task.h"
#include "childenv/childenv.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;

// Runs the test body in another current folder and goes back afterwards.
class workspaceCwd {
 public:
  explicit workspaceCwd(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~workspaceCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

void workspaceGitInit(const std::string& dir) {
  proc::Command git("git", {"init", "-q", dir});
  ASSERT_FALSE(git.Run()) << "git init " << dir;
  ASSERT_TRUE(fs::is_directory(dir + "/.git"));
}

class WorkspacePaths : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"kestovan-boot-ws-"};
};

TEST_F(WorkspacePaths, ResolveWorkspaceRootFindsTheEnclosingTree) {
  // A requested root is used as given.
  EXPECT_EQ(resolveWorkspaceRoot("  rel/root "), "  rel/root ");

  const std::string repo = dir / "repo";
  workspaceGitInit(repo);
  fs::create_directories(repo + "/src/deep");
  // A linked worktree or submodule has a ".git" file.
  const std::string linked = dir / "linked";
  fs::create_directories(linked + "/sub");
  std::ofstream(linked + "/.git") << "gitdir: " << repo << "/.git\n";
  const std::string plain = dir / "plain/sub";
  fs::create_directories(plain);

  const std::pair<std::string, std::string> cases[] = {
      {repo + "/src/deep", repo},
      {repo, repo},
      {linked + "/sub", linked},
      {plain, plain},  // outside any tree: the current folder itself
  };
  for (const auto& [cwd, want] : cases) {
    workspaceCwd in(cwd);
    EXPECT_EQ(resolveWorkspaceRoot(""), want) << cwd;
  }
}

TEST_F(WorkspacePaths, NearestGitRootWalksUpToTheTopAndStops) {
  const std::string repo = dir / "repo";
  workspaceGitInit(repo);
  fs::create_directories(repo + "/a/b");
  EXPECT_EQ(nearestGitRoot(repo + "/a/b/"), repo);
  EXPECT_EQ(nearestGitRoot(repo + "/a/../a/b"), repo);
  EXPECT_EQ(nearestGitRoot(repo + "/a/missing/deeper"), repo);  // need not exist
  {
    workspaceCwd in(repo + "/a");
    EXPECT_EQ(nearestGitRoot("b"), repo);  // relative to the current folder
  }
  if (isGitMarker("/.git")) GTEST_SKIP() << "this machine has a repository at /";
  EXPECT_EQ(nearestGitRoot(dir / "nowhere/deeper"), std::nullopt);
  EXPECT_EQ(nearestGitRoot("/"), std::nullopt);
}

TEST_F(WorkspacePaths, GitMarkerIsAFolderOrRegularFileThroughLinks) {
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "gitdir: x\n";
  fs::create_directory_symlink(dir / "folder", dir / "link-folder");
  fs::create_symlink(dir / "file", dir / "link-file");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, bool> cases[] = {
      {"folder", true},    {"file", true},     {"link-folder", true}, {"link-file", true},
      {"dangling", false}, {"missing", false}, {"fifo", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isGitMarker(dir / name), want) << name;
}

TEST_F(WorkspacePaths, AdditionalDirsAreResolvedAndMergedByRealPath) {
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "p/X");
  fs::create_directories(dir / "p/x");
  fs::create_directory_symlink(dir / "a", dir / "link-a");

  // The root is trimmed for the base; relative entries join it, links resolve, repeats go.
  auto got = normalizeAdditionalDirs(
      "  " + (dir / "ws") + " ",
      {"../a", "  ", dir / "link-a", " ../a/ ", dir / "p/X", dir / "p/x", dir / "p/X/."});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{dir / "a", dir / "p/X", dir / "p/x"}));

  // A link first: its target is kept, the real path being the spelling appended.
  got = normalizeAdditionalDirs(dir / "ws", {dir / "link-a", dir / "a"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{dir / "a"}));

  // A blank root is the current folder.
  {
    workspaceCwd in(dir / "ws");
    got = normalizeAdditionalDirs("", {"../p/X"});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<std::string>{dir / "p/X"}));
  }

  got = normalizeAdditionalDirs("\x01 not checked", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST_F(WorkspacePaths, AdditionalDirsThatAreNoFolderFailWithTheEntryAsGiven) {
  fs::create_directories(dir / "ok");
  std::ofstream(dir / "file.txt") << "x\n";
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string entry;
    std::string want_prefix;
  };
  const Case cases[] = {
      {" file.txt ", "additional path \" file.txt \" is not a directory"},
      {"missing", "inspect additional directory \"missing\": stat " + (dir / "missing") +
                      ": no such file or directory"},
      {"dangling", "resolve additional directory \"dangling\": "},
      {"loop/x", "resolve additional directory \"loop/x\": "},
  };
  for (const auto& c : cases) {
    auto got = normalizeAdditionalDirs(dir.path(), {"ok", c.entry});
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_EQ(got.error().Message().substr(0, c.want_prefix.size()), c.want_prefix)
        << got.error().Message();
  }
}

TEST_F(WorkspacePaths, ComparisonKeysFollowLinksAndKeepLetterCase) {
  fs::create_directories(dir / "p/X");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_EQ(pathComparisonKey(dir / "link"), dir / "target");
  EXPECT_EQ(pathComparisonKey(dir / "link/not-yet/there"), dir / "target/not-yet/there");
  EXPECT_EQ(pathComparisonKey(dir / "p/./X/"), dir / "p/X");
  EXPECT_NE(pathComparisonKey(dir / "p/X"), pathComparisonKey(dir / "p/x"));
  {
    workspaceCwd in(dir.path());
    EXPECT_EQ(pathComparisonKey("link"), dir / "target");
  }

  // The base stays as it is, repeats and all; further paths are cleaned and merged by key.
  const std::vector<std::string> base = {dir / "target", dir / "target/", dir / "link"};
  EXPECT_EQ(appendUniquePaths(base, {dir / "link/", dir / "p//X/", dir / "p/x", dir / "p/X/."}),
            (std::vector<std::string>{dir / "target", dir / "target/", dir / "link", dir / "p/X",
                                      dir / "p/x"}));
  EXPECT_EQ(appendUniquePaths({}, {}), std::vector<std::string>{});
}

TEST_F(WorkspacePaths, ForbiddenReadRootsAddTheCredentialsFileWhenItIsAFile) {
  EXPECT_TRUE(RuntimeForbidReadRoots(nullptr, dir.path()).empty());

  const std::string home = dir / "home";
  fs::create_directories(home);
  base::env::ScopedOverride env({{"KESTOVAN_HOME", home}, {"HOME", home}});
  config::Config cfg;
  cfg.sandbox.forbid_read = {dir / "keys", "rel/private"};
  const std::vector<std::string> configured = {dir / "keys", dir / "ws/rel/private"};
  EXPECT_EQ(RuntimeForbidReadRoots(&cfg, dir / "ws"), configured);  // no credentials file

  fs::create_directories(home + "/.env");
  EXPECT_EQ(RuntimeForbidReadRoots(&cfg, dir / "ws"), configured);  // a folder is no file
  fs::remove(home + "/.env");

  // A link to the file: the real path is added, once.
  std::ofstream(dir / "real.env") << "BOOTWS_PROBE_API_KEY=secret\n";
  fs::create_symlink(dir / "real.env", home + "/.env");
  std::vector<std::string> want = configured;
  want.push_back(dir / "real.env");
  EXPECT_EQ(RuntimeForbidReadRoots(&cfg, dir / "ws"), want);
  EXPECT_TRUE(childenv::RegisteredCredentialEnvKey("BOOTWS_PROBE_API_KEY"));

  // Already forbidden through the link: not added a second time.
  cfg.sandbox.forbid_read.push_back(home + "/.env");
  want = configured;
  want.push_back(home + "/.env");
  EXPECT_EQ(RuntimeForbidReadRoots(&cfg, dir / "ws"), want);
}

// Desktop tabs and bot chats build runtimes at the same time: the registration of credential
// names must not race, and every build sees the same roots.
TEST_F(WorkspacePaths, ForbiddenReadRootsOfConcurrentBuildsAgree) {
  const std::string home = dir / "home";
  fs::create_directories(home);
  std::ofstream(home + "/.env") << "BOOTWS_CONCURRENT_TOKEN=t\n";
  base::env::ScopedOverride env({{"KESTOVAN_HOME", home}, {"HOME", home}});
  config::Config cfg;
  cfg.sandbox.forbid_read = {"private"};
  const std::vector<std::string> want = {dir / "ws/private", home + "/.env"};

  base::TaskGroup group;
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(group.Go(base::Background(), [&](const base::Context&) -> base::Error {
      for (int n = 0; n < 20; ++n) {
        if (RuntimeForbidReadRoots(&cfg, dir / "ws") != want) {
          return base::NewError("roots differ");
        }
        (void)childenv::RegisteredCredentialEnvKey("BOOTWS_CONCURRENT_TOKEN");
      }
      return {};
    }));
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_TRUE(childenv::RegisteredCredentialEnvKey("BOOTWS_CONCURRENT_TOKEN"));
}

TEST(WorkspacePromptLine, QuotesTheRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/w/proj", "Current workspace: \"/w/proj\""},
      {"C:\\w\\a\"b", "Current workspace: \"C:\\\\w\\\\a\\\"b\""},
      {"/w/tab\there\n", "Current workspace: \"/w/tab\\there\\n\""},
      {"/w/caf\xc3\xa9", "Current workspace: \"/w/caf\xc3\xa9\""},
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(currentWorkspacePromptLine(root), want);
}

}  // namespace
}  // namespace kestovan::boot
