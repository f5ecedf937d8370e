#include "desktop/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// Prints dialogDefaultDirectory(args[1]) from the folder args[0], which is removed first, so the
// working folder cannot be told.
KESTOVAN_TEST_CHILD(desktop_dialog_default_directory) {
  if (args.size() != 2 || ::chdir(args[0].c_str()) != 0 || ::rmdir(args[0].c_str()) != 0) return 2;
  const std::string dir = dialogDefaultDirectory(args[1]);
  return ::write(1, dir.data(), dir.size()) == static_cast<ssize_t>(dir.size()) ? 0 : 1;
}

// What a child printed on its standard output.
std::string outputOfChild(const std::string& name, const std::vector<std::string>& args) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild(name, args, {.out = out[1]});
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  return got;
}

// The working folder a child ends in after ensureWorkspace started from `from`.
std::string workspaceOfChild(const std::string& from, const std::string& how = "") {
  return outputOfChild("desktop_ensure_workspace", {from, how});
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

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkspaceListTest, LoadAndForget) {
  testutil::TabsEnv env;
  const std::string list = env.State() + "/desktop-workspaces.json";
  EXPECT_EQ(workspaceListPath(), list);
  EXPECT_TRUE(loadWorkspaces().empty());

  // Forgetting with no list leaves an empty one; a blank path does nothing at all.
  forgetWorkspace("  ");
  EXPECT_FALSE(fs::exists(list));
  forgetWorkspace("/w/a");
  EXPECT_EQ(fileText(list), "[]");

  std::ofstream(list, std::ios::trunc) << R"([" /w/a ", "", "/w/b/", "/w/a", "rel", "/w/x/../b"])";
  EXPECT_EQ(loadWorkspaces(), (std::vector<std::string>{"/w/a", "/w/b/", "rel", "/w/x/../b"}));
  // Entries are compared and kept in absolute form.
  forgetWorkspace(" /w/b ");
  EXPECT_EQ(fileText(list), "[\n  \"/w/a\",\n  \"" + fs::current_path().string() + "/rel\"\n]");

  for (const char* damaged : {"[\"/w/a\", 3]", "{\"a\": 1}", "[\"/w/a\""}) {
    SCOPED_TRACE(damaged);
    std::ofstream(list, std::ios::trunc) << damaged;
    EXPECT_TRUE(loadWorkspaces().empty());
  }
}

TEST(WorkspaceNameTest, LastElementElseThePath) {
  for (auto [path, want] : {std::pair{"/w/proj", "proj"},
                            {"/w/proj/", "proj"},
                            {"proj", "proj"},
                            {"/", "/"},
                            {"", ""},
                            {".", "."}}) {
    EXPECT_EQ(workspaceName(path), want) << path;
  }
}

TEST(DialogDirectoryTest, NearestExistingFolder) {
  testutil::TabsEnv env;
  fs::create_directories(env.Path("d/sub"));
  std::ofstream(env.Path("d/file.txt")) << "x";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"  ", ""},
      {env.Path("d"), env.Path("d")},
      {" " + env.Path("d/sub/../") + " ", env.Path("d")},
      {env.Path("d/file.txt"), env.Path("d")},
      {env.Path("d/file.txt/x"), env.Path("d")},
      {env.Path("d/missing/deeper/x.txt"), env.Path("d")},
      // A missing top folder: "/" always exists.
      {"/kestovan-missing-top-folder/x", "/"},
      {"rel-missing/x", fs::current_path().string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearestExistingDirectory(c.path), c.want) << c.path;
  }

  EXPECT_EQ(dialogDefaultDirectory(env.Path("d/missing")), env.Path("d"));
  EXPECT_EQ(dialogDefaultDirectory(""), fs::current_path().string());
  // Without a working folder: the user's home folder.
  fs::create_directories(env.Path("user"));
  fs::create_directories(env.Path("doomed"));
  EXPECT_EQ(outputOfChild("desktop_dialog_default_directory", {env.Path("doomed"), ""}),
            env.Path("user"));
}

}  // namespace
}  // namespace kestovan::desktop
