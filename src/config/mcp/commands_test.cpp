/*
 * Compares the command folder lists with expected lists put together by small helpers. The fixture
 * points the user's folders at a temporary root and takes away the installed package loader; the
 * tests then choose the environment variables before they ask for a list. Folders and loader are
 * overrides that outlast a single call, so TearDown has to undo them.
 */
#include "config/mcp/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/mcp/plugins.h"
#include "config/mcp/temproot_testenv.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

// Gives each test a home folder below root_. The folder callbacks read home_ when they are called
// and hold no copy, so a test can change or clear it after SetUp and the next list follows.
class CommandRootsTest : public testenv::TempRootTest {
 protected:
  CommandRootsTest() : TempRootTest("kestovan-commands-") {}

  void SetUp() override {
    TempRootTest::SetUp();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    paths::OSFolders f;
    f.user_home_dir = [this] { return home_; };
    f.user_config_dir = [this] { return home_.empty() ? "" : home_ + "/.config"; };
    f.user_cache_dir = [this] { return home_.empty() ? "" : home_ + "/.cache"; };
    folders_.emplace(std::move(f));
    // With no loader there are no packages, so the lists hold the other sources alone unless a
    // test installs its own loader. The earlier one is kept for TearDown.
    previous_loader_ = SetInstalledPluginPackageLoader(nullptr);
  }
  void TearDown() override {
    // A loader installed by a test may refer to that test's local variables, which are gone by
    // now, so it must be replaced before packages are asked for again.
    SetInstalledPluginPackageLoader(previous_loader_);
    // The callbacks hold this fixture's address, so the override must end before the fixture does.
    folders_.reset();
    TempRootTest::TearDown();
  }

  // Drops the previous override before setting up the next one. HOME is filled in from home_ only
  // when the caller has not given it, because emplace leaves an existing key alone.
  void Env(std::map<std::string, std::string> vars) {
    env_.reset();
    vars.emplace("HOME", home_);
    env_.emplace(std::move(vars));
  }

  std::string home_;
  std::optional<paths::ScopedOSFolders> folders_;
  InstalledPluginPackageLoader previous_loader_;
};

std::vector<CommandRoot> commandRootsOwnedBy(std::string_view plugin, const StringList& dirs) {
  std::vector<CommandRoot> out;
  for (const std::string& d : dirs) out.push_back({d, std::string(plugin)});
  return out;
}

// Joins the groups as they are, without removing repeats, so an expected list must already leave
// out what CommandRootList drops.
std::vector<CommandRoot> concatCommandRoots(std::initializer_list<std::vector<CommandRoot>> parts) {
  std::vector<CommandRoot> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CommandRootsConvention, AscendingOrder) {
  EXPECT_EQ(conventionSubdirsAsc("/b", "commands"),
            (StringList{"/b/.claude/commands", "/b/.agent/commands", "/b/.agents/commands",
                        "/b/.kestovan/commands"}));
  // A base of "." leaves no "./" in front of the results; the relative workspace cases below
  // depend on that.
  EXPECT_EQ(conventionSubdirsAsc(".", "commands"),
            (StringList{".claude/commands", ".agent/commands", ".agents/commands",
                        ".kestovan/commands"}));
}

// The seven sources in order for the layouts the environment selects.
TEST_F(CommandRootsTest, SourcesInOrderPerLayout) {
  const std::string h = home_;
  const std::string ws = root_ + "/ws";
  const auto user = commandRootsOwnedBy("", conventionSubdirsAsc(h, "commands"));
  const auto workspace = commandRootsOwnedBy("", conventionSubdirsAsc(ws, "commands"));
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::vector<CommandRoot> want;
  };
  // Each want is the complete list. The default layout has 1 legacy folder, 4 user folders and 4
  // workspace folders, 9 entries in all, since the program home's folder is already among the
  // user's.
  const std::vector<Case> cases = {
      // The default program home is ~/.kestovan: step 5 repeats a folder of step 4, and the
      // state root is the program home. The legacy XDG file lies in the legacy support folder.
      {"default layout",
       {},
       concatCommandRoots({{{h + "/.config/kestovan/commands", ""}}, user, workspace})},
      {"XDG configuration folder elsewhere",
       {{"XDG_CONFIG_HOME", root_ + "/xdg"}},
       concatCommandRoots(
           {{{h + "/.config/kestovan/commands", ""}, {root_ + "/xdg/kestovan/commands", ""}},
            user,
            workspace})},
      {"separate state root",
       {{"KESTOVAN_STATE_HOME", root_ + "/state"}},
       concatCommandRoots({{{h + "/.config/kestovan/commands", ""}},
                           user,
                           {{root_ + "/state/commands", ""}},
                           workspace})},
      // An isolated home has no legacy folders.
      {"isolated home and state",
       {{"KESTOVAN_HOME", root_ + "/kh"}, {"KESTOVAN_STATE_HOME", root_ + "/st"}},
       concatCommandRoots(
           {user, {{root_ + "/kh/commands", ""}, {root_ + "/st/commands", ""}}, workspace})},
      {"state root spelt differently but the program home",
       {{"KESTOVAN_HOME", root_ + "/kh"}, {"KESTOVAN_STATE_HOME", root_ + "/kh/./"}},
       concatCommandRoots({user, {{root_ + "/kh/commands", ""}}, workspace})},
      // A workspace at the home folder: its folders are the user's.
      {"isolated home, workspace at the home folder",
       {{"KESTOVAN_HOME", root_ + "/kh"}},
       concatCommandRoots({user, {{root_ + "/kh/commands", ""}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Env(c.env);
    // The label picks the workspace: the one ending in "home folder" runs at the home folder, and
    // its trailing slash must be cleaned away for the entries to match. Renaming a case can
    // therefore change what it tests.
    const std::string root = c.label.ends_with("home folder") ? h + "/" : ws;
    EXPECT_EQ(CommandRootsForRoot(root), c.want);
    // The second function must return the same paths in the same order, without the owners.
    StringList dirs;
    for (const CommandRoot& r : c.want) dirs.push_back(r.Path);
    EXPECT_EQ(CommandDirsForRoot(root), dirs);
  }
}

// On Windows the program home is the roaming application data folder: the user's ".kestovan"
// folder and the program home's folder are two entries, and there is no legacy support folder.
TEST_F(CommandRootsTest, WindowsProgramHomeIsNotTheUsersConventionFolder) {
  paths::OSFolders f;
  f.platform = paths::Platform::kWindows;
  f.user_home_dir = [this] { return home_; };
  f.user_config_dir = [this] { return home_ + "/AppData/Roaming"; };
  f.user_cache_dir = [this] { return home_ + "/AppData/Local"; };
  folders_.reset();
  folders_.emplace(std::move(f));
  Env({});
  // Four user folders, the program home's folder and four workspace folders make 9 entries; here
  // the program home adds one of its own, where the default layout repeats one.
  StringList want = conventionSubdirsAsc(home_, "commands");
  want.push_back(home_ + "/AppData/Roaming/kestovan/commands");
  for (std::string& d : conventionSubdirsAsc("/ws", "commands")) want.push_back(d);
  EXPECT_EQ(CommandDirsForRoot("/ws"), want);
}

// With an empty home the user's convention folders drop out, and an isolated program home has no
// legacy folders. What is left is 1 program folder and 4 workspace folders, 5 entries.
TEST_F(CommandRootsTest, UnknownHomeFolder) {
  home_.clear();
  // Env() is not used here because it would add HOME with an empty value; this way HOME is not
  // among the variables given.
  env_.reset();
  env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", root_ + "/kh"}});
  EXPECT_EQ(CommandDirsForRoot("ws"),
            (StringList{root_ + "/kh/commands", "ws/.claude/commands", "ws/.agent/commands",
                        "ws/.agents/commands", "ws/.kestovan/commands"}));
}

// Relative workspace roots stay relative ("" and "." the working folder) and are compared with
// the other folders as absolute paths.
TEST_F(CommandRootsTest, WorkspaceRootForms) {
  // The isolated home fixes the front of the list at 5 entries, 4 of the user and 1 of the
  // program, so the cases differ in their last four alone.
  Env({{"KESTOVAN_HOME", root_ + "/kh"}});
  const auto tail = [](std::string_view base) { return conventionSubdirsAsc(base, "commands"); };
  StringList user = tail(home_);
  user.push_back(root_ + "/kh/commands");
  struct Case {
    std::string root;
    StringList want_workspace;
  };
  const std::vector<Case> cases = {
      {"", tail(".")},
      {".", tail(".")},
      {"./a/../b/", tail("b")},
      {"/abs//ws/", tail("/abs/ws")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    StringList want = user;
    want.insert(want.end(), c.want_workspace.begin(), c.want_workspace.end());
    EXPECT_EQ(CommandDirsForRoot(c.root), want);
  }

  // The working folder is the home folder: "." names the user's folders again.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the call and
  // before the check.
  std::filesystem::current_path(home_);
  const StringList at_home = CommandDirsForRoot(".");
  std::filesystem::current_path(cwd);
  // The four relative folders resolve to the user's absolute ones and are dropped, which leaves
  // the 5 entries of user.
  EXPECT_EQ(at_home, user);
}

// The loader hands over beta, gamma and alpha, and the list must still come out in name order.
// Owners differ for the shared folder, so beta and gamma both keep their entry.
TEST_F(CommandRootsTest, PluginPackageFoldersFirstOncePerOwner) {
  Env({{"KESTOVAN_HOME", root_ + "/kh"}});
  const std::string kh = root_ + "/kh";
  std::string asked_home;
  InstalledPluginPackage beta;
  beta.Name = "beta";
  beta.CommandRoots = {kh + "/pkgs/beta/cmds", kh + "/shared"};
  InstalledPluginPackage alpha;
  alpha.Name = "alpha";
  // The program home's own folder, an empty entry, and one folder spelt twice.
  alpha.CommandRoots = {kh + "/commands", "", kh + "/pkgs/alpha/x", kh + "/pkgs/alpha/x/"};
  InstalledPluginPackage gamma;
  gamma.Name = "gamma";
  gamma.CommandRoots = {kh + "/shared"};
  // The loader captures local variables by reference, which holds because it is called within this
  // test's body. It notes the home folder it was given, and its warning must leave the list
  // unaffected.
  SetInstalledPluginPackageLoader([&](const std::string& home) {
    asked_home = home;
    return InstalledPluginPackages{{beta, gamma, alpha}, {"broken: bad manifest"}};
  });

  const std::vector<CommandRoot> got = CommandRootsForRoot("/ws");
  EXPECT_EQ(asked_home, kh);
  // Of alpha's four folders two remain: the empty one is skipped, and the spelling with the
  // trailing slash sorts after the plain one and is dropped as its repeat. In all there are 5
  // package entries, 4 user, 1 program and 4 workspace entries, 14 together.
  const std::vector<CommandRoot> want = concatCommandRoots({
      {{kh + "/commands", "alpha"},
       {kh + "/pkgs/alpha/x", "alpha"},
       {kh + "/pkgs/beta/cmds", "beta"},
       {kh + "/shared", "beta"},
       {kh + "/shared", "gamma"}},
      commandRootsOwnedBy("", conventionSubdirsAsc(home_, "commands")),
      // Listed again without an owner: a package folder does not hide the program's own.
      {{kh + "/commands", ""}},
      commandRootsOwnedBy("", conventionSubdirsAsc("/ws", "commands")),
  });
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kestovan::config
