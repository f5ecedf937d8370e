#include "desktop/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/tabs_testing.h"
#include "testsupport/child.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Runs ensureWorkspace from the folder args[0] (removed first when args[1] is "remove", so that
// nothing can be written there) and prints the working folder it ends in.
KESTOVAN_TEST_CHILD(desktop_ensure_workspace) {
  if (args.size() != 2 || ::chdir(args[0].c_str()) != 0) return 2;
  if (args[1] == "remove" && ::rmdir(args[0].c_str()) != 0) return 3;
  ensureWorkspace();
  const std::string cwd = fs::current_path().string();
  return ::write(1, cwd.data(), cwd.size()) == static_cast<ssize_t>(cwd.size()) ? 0 : 1;
}

// The working folder a child ends in after ensureWorkspace started from `from`.
std::string workspaceOfChild(const std::string& from, const std::string& how = "") {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid =
      testsupport::SpawnChild("desktop_ensure_workspace", {from, how}, {.out = out[1]});
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  return got;
}

TEST(WorkspaceFileTest, SaveLoadClear) {
  testutil::TabsEnv env;
  EXPECT_EQ(workspaceStatePath(), env.State() + "/desktop-workspace");
  EXPECT_EQ(loadWorkspace(), "");
  saveWorkspace("");
  EXPECT_FALSE(fs::exists(workspaceStatePath()));
  saveWorkspace("/w/p q");
  EXPECT_EQ(loadWorkspace(), "/w/p q");
  std::ofstream(workspaceStatePath(), std::ios::trunc) << "  /w/other\n";
  EXPECT_EQ(loadWorkspace(), "/w/other");
  clearWorkspace();
  EXPECT_FALSE(fs::exists(workspaceStatePath()));
  clearWorkspace();
}

TEST(EnsureWorkspaceTest, LastWorkspaceElseWritableElseHome) {
  testutil::TabsEnv env;
  fs::create_directories(env.Path("start"));
  fs::create_directories(env.Path("last"));
  fs::create_directories(env.Path("user"));

  saveWorkspace(env.Path("last"));
  EXPECT_EQ(workspaceOfChild(env.Path("start")), env.Path("last"));

  // A remembered folder that is gone: the writable start folder stays.
  saveWorkspace(env.Path("gone"));
  EXPECT_EQ(workspaceOfChild(env.Path("start")), env.Path("start"));
  EXPECT_TRUE(fs::is_empty(env.Path("start")));  // the probe file is removed again

  // A working folder nothing can be written to (it was removed): the user's home folder.
  fs::create_directories(env.Path("doomed"));
  EXPECT_EQ(workspaceOfChild(env.Path("doomed"), "remove"), env.Path("user"));
}

TEST(EnsureWorkspaceTest, ProbeOfTheWorkingFolder) {
  testutil::TabsEnv env;
  // The test's own working folder is left as it was.
  const fs::path before = fs::current_path();
  EXPECT_TRUE(cwdWritable());
  EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
}  // namespace kestovan::desktop
