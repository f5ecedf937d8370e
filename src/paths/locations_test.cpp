/*
 * Checks the lexical path functions and the location lookups built on them, without using the real
 * user's folders for the results it compares. Each fixture test runs with the working folder moved
 * into a temporary tree. A test installs its own OS folders through ScopedOSFolders and its own
 * variables through ScopedOverride, then compares the answers with strings built from the
 * fixture's paths. Both overrides are scope-bound, so inner blocks can replace outer ones.
 * Relative inputs are expected under root_, so root_ has to be spelled exactly as the system
 * reports the working folder.
 */
#include "paths/locations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "paths/paths.h"
#include "testsupport/temp_dir.h"

namespace kestovan::paths {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// A temporary folder tree, the working folder moved into it, and OS folders under it.
class LocationsTest : public ::testing::Test {
 protected:
  // Only the home folder is created. The OS configuration and cache folders stay mere names, which
  // is enough for tests that compare strings, and Touch creates parents where a file is needed.
  // The old working folder is read before the move so that TearDown can return to it.
  void SetUp() override {
    home_ = root_ + "/home";
    os_config_ = root_ + "/osconfig";
    os_cache_ = root_ + "/oscache";
    fs::create_directories(home_);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }

  // Runs before dir_ is destroyed, so the process has left the temporary tree by then and the next
  // test starts from the original working folder.
  void TearDown() override { fs::current_path(old_cwd_); }

  // The lambdas capture copies of the strings, so the returned lookups don't depend on the
  // fixture. A test can set one of them to nullptr to make that folder unknown.
  OSFolders Folders(Platform platform = Platform::kPosix) const {
    OSFolders f;
    f.platform = platform;
    f.user_home_dir = [h = home_] { return h; };
    f.user_config_dir = [c = os_config_] { return c; };
    f.user_cache_dir = [c = os_cache_] { return c; };
    return f;
  }

  // Parents come first because ofstream doesn't create folders. The temporary stream closes at the
  // end of the statement, so the file is in place when the caller goes on.
  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  // Has to stay declared before root_: members are initialised in declaration order, and root_ is
  // initialised from dir_.path().
  testsupport::TempDir dir_{"kestovan-locations-"};
  const std::string& root_ = dir_.path();
  std::string home_, os_config_, os_cache_;
  fs::path old_cwd_;
};

TEST(FSPathTest, CleanJoinRel) {
  struct Case {
    std::string in, want;
  };
  // In "/../a/../b" the first ".." has nothing above the root and is dropped, and the second
  // removes "a". In "a/../.." the first ".." empties the result and the second is kept, since a
  // relative path may climb above its start.
  for (const Case& c : std::vector<Case>{{"", "."},
                                         {"a//b/./c/", "a/b/c"},
                                         {"/../a/../b", "/b"},
                                         {"../../x", "../../x"},
                                         {"a/../..", ".."},
                                         {"/", "/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  // Join skips the empty element and cleans the whole text once: "/a/b/../c" becomes "/a/c". With
  // nothing to join it returns "" and not the "." that CleanPath gives for empty input.
  EXPECT_EQ(Join({"/a", "", "b/../c"}), "/a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("name"), ".");
  EXPECT_EQ(Base("/a/b/"), "b");

  EXPECT_EQ(Rel("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(Rel("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(Rel("/a/b", "/a/b").value(), ".");
  // "bc" and "b" share a first letter, but Rel compares whole elements, so the result has to climb
  // out of "bc".
  EXPECT_EQ(Rel("/a/bc", "/a/b").value(), "../b");
  EXPECT_FALSE(Rel("/a", "b").has_value());
  // Climbing out of "../a" leads to the parent of the working folder, and getting back down to "b"
  // would need the working folder's own name, which the text doesn't hold.
  EXPECT_FALSE(Rel("../a", "b").has_value());
}

TEST_F(LocationsTest, DirectoryVariableRule) {
  ScopedOSFolders folders(Folders());
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // References are expanded before "~": "${ALT_HOME:-~/h}" first becomes "~/h" and then a folder
  // under home_. The EMPTY_DIR row shows that a variable set to the empty string takes the default
  // too.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"   ", ""},
      {"  ~/work/home  ", home_ + "/work/home"},
      {"~", home_},
      {"${ALT_HOME:-~/h}", home_ + "/h"},
      {"data", root_ + "/data"},
      // Expands to nothing: the working folder, and counts as set.
      {"${UNSET_DIR}", root_},
      {"${BASE_DIR}/x/../y", "/base/y"},
      {"${EMPTY_DIR:-/fallback}", "/fallback"},
      {"/a//b/", "/a/b"},
  };
  for (const Case& c : cases) {
    // The map is built anew for each case, so the nullopt row leaves KESTOVAN_HOME absent, which
    // is a different input from the blank one.
    std::map<std::string, std::string> vars = {{"BASE_DIR", "/base"}, {"EMPTY_DIR", ""}};
    if (c.value) vars["KESTOVAN_HOME"] = *c.value;
    base::env::ScopedOverride env(vars);
    EXPECT_EQ(cleanEnvDir("KESTOVAN_HOME"), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST_F(LocationsTest, HostFoldersFollowHomeAndXDG) {
  {
    base::env::ScopedOverride env(Vars{{"HOME", home_}});
    OSFolders host = HostOSFolders();
    EXPECT_EQ(host.user_home_dir(), home_);
    EXPECT_EQ(host.user_config_dir(), home_ + "/.config");
    EXPECT_EQ(host.user_cache_dir(), home_ + "/.cache");
  }
  {
    // One XDG variable is absolute and the other relative, which shows that each is judged by
    // itself.
    base::env::ScopedOverride env(
        {{"HOME", home_}, {"XDG_CONFIG_HOME", "/xdg/config"}, {"XDG_CACHE_HOME", "relative"}});
    OSFolders host = HostOSFolders();
    EXPECT_EQ(host.user_config_dir(), "/xdg/config");
    EXPECT_EQ(host.user_cache_dir(), home_ + "/.cache");  // a relative value is ignored
  }
  {
    // Without $HOME the account record still names a home folder.
    base::env::ScopedOverride env(Vars{});
    // The value depends on the account that runs the test, so only its presence is checked.
    EXPECT_FALSE(HostOSFolders().user_home_dir().empty());
  }
}

TEST_F(LocationsTest, DefaultLayout) {
  // With no variables set, state and configuration share the home folder, while the cache and both
  // lock folders lie under the OS cache folder.
  ScopedOSFolders folders(Folders());
  base::env::ScopedOverride env(Vars{});
  const std::string home = home_ + "/.kestovan";
  EXPECT_EQ(KestovanHomeDir(), home);
  EXPECT_EQ(IsolatedHomeDir(), "");
  EXPECT_EQ(UserConfigPath(), home + "/config.toml");
  EXPECT_EQ(UserCredentialsPath(), home + "/.env");
  EXPECT_EQ(RemoteStateDir(), home + "/remote");
  EXPECT_EQ(RemoteKnownHostsPath(), home + "/remote/known_hosts");
  EXPECT_EQ(MissingReasoningWarnStateDir(), home + "/state");
  EXPECT_EQ(MemoryUserDir(), home);
  EXPECT_EQ(SessionDir(), home + "/sessions");
  EXPECT_EQ(ArchiveDir(), home + "/archive");
  EXPECT_EQ(CacheDir(), os_cache_ + "/kestovan");
  EXPECT_EQ(WorkspaceLeaseDir(), os_cache_ + "/kestovan/workspace-leases");
  EXPECT_EQ(RepairMutationLockDir(), os_cache_ + "/kestovan/repair-mutation-locks");
  EXPECT_EQ(legacyOSSupportDir(), os_config_ + "/kestovan");
  EXPECT_EQ(legacyConfigPath(), home + "/config.json");
  EXPECT_EQ(userConfigDisplayPath(), "~/.kestovan/config.toml");
}

TEST_F(LocationsTest, EnvironmentOverridesAndIsolatedHome) {
  ScopedOSFolders folders(Folders());
  {
    base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", root_ + "/iso"}});
    EXPECT_EQ(KestovanHomeDir(), root_ + "/iso");
    EXPECT_EQ(IsolatedHomeDir(), root_ + "/iso");
    EXPECT_EQ(CacheDir(), root_ + "/iso/cache");
    // An isolated home has no legacy locations at all.
    EXPECT_EQ(legacyOSSupportDir(), "");
    EXPECT_TRUE(legacyXDGConfigPaths().empty());
    EXPECT_EQ(legacyConfigPath(), "");
    EXPECT_EQ(LegacyUserConfigPath(), "");
    EXPECT_EQ(KestovanManagedConfigPaths(), std::vector<std::string>{root_ + "/iso/config.toml"});
    // Outside the user's home folder the display form is the full path.
    EXPECT_EQ(userConfigDisplayPath(), root_ + "/iso/config.toml");
  }
  {
    // All three variables are set, so the cache and state variables must win over KESTOVAN_HOME.
    // "cache2" is taken from the working folder, which is root_. STATE is unset, so its default
    // "~/state" applies and lands under home_.
    base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", root_ + "/iso"},
                                       {"KESTOVAN_CACHE_HOME", "cache2"},
                                       {"KESTOVAN_STATE_HOME", "${STATE:-~/state}"}});
    EXPECT_EQ(CacheDir(), root_ + "/cache2");
    EXPECT_EQ(MemoryUserDir(), home_ + "/state");
    EXPECT_EQ(SessionDir(), home_ + "/state/sessions");
    // The lease and repair folders always lie in the OS cache folder.
    EXPECT_EQ(WorkspaceLeaseDir(), os_cache_ + "/kestovan/workspace-leases");
    EXPECT_EQ(RepairMutationLockDir(), os_cache_ + "/kestovan/repair-mutation-locks");
  }
}

TEST_F(LocationsTest, UnknownFolders) {
  // A default OSFolders has no functions set, so every folder is unknown. Paths built on one must
  // then come back empty, not as a relative remainder such as "config.toml".
  ScopedOSFolders folders(OSFolders{});
  base::env::ScopedOverride env(Vars{});
  EXPECT_EQ(KestovanHomeDir(), "");
  EXPECT_EQ(UserConfigPath(), "");
  EXPECT_EQ(UserCredentialsPath(), "");
  EXPECT_EQ(CacheDir(), "");
  EXPECT_EQ(WorkspaceLeaseDir(), "");
  EXPECT_EQ(SessionDir(), "");
  EXPECT_EQ(ProjectSessionDir("/w"), "");
  EXPECT_EQ(userConfigLoadPath(), "");
  EXPECT_TRUE(KestovanManagedConfigPaths().empty());
  // The display form is the exception: it is text for people, so it shows a placeholder instead of
  // an empty string.
  EXPECT_EQ(userConfigDisplayPath(), "<os-config-dir>/kestovan/config.toml");

  // Without a user home folder the OS configuration folder holds the home.
  OSFolders only_config;
  only_config.user_config_dir = [c = os_config_] { return c; };
  // Stacks on top of the first override and stays in force to the end of the test. Destruction in
  // reverse order restores the earlier lookups step by step.
  ScopedOSFolders config_only(only_config);
  EXPECT_EQ(KestovanHomeDir(), os_config_ + "/kestovan");
  EXPECT_EQ(legacyOSSupportDir(), "");  // the same folder as the home
}

TEST_F(LocationsTest, WindowsRules) {
  // The XDG variable is set on purpose: under Windows rules it must add no legacy location.
  base::env::ScopedOverride env(Vars{{"XDG_CONFIG_HOME", "/xdg"}});
  {
    ScopedOSFolders folders(Folders(Platform::kWindows));
    EXPECT_EQ(KestovanHomeDir(), os_config_ + "/kestovan");
    EXPECT_EQ(legacyOSSupportDir(), "");
    EXPECT_TRUE(legacyXDGConfigPaths().empty());
    EXPECT_TRUE(LegacyUserConfigPaths().empty());
    // The colon and the backslash after it each become "-", which gives the double dash. The space
    // is kept.
    EXPECT_EQ(WorkspaceSlug("C:\\Work\\My App"), "c--work-my app");
    // Letters beyond ASCII fold too; bytes that are not UTF-8 stay as written.
    EXPECT_EQ(WorkspaceSlug("D:\\\xC3\x84RGER\\\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xff"),
              "d--\xC3\xA4rger-\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xff");
  }
  {
    OSFolders no_config = Folders(Platform::kWindows);
    // With the configuration folder unknown, the roaming folder is derived from the user's home.
    no_config.user_config_dir = nullptr;
    ScopedOSFolders folders(no_config);
    EXPECT_EQ(KestovanHomeDir(), home_ + "/AppData/Roaming/kestovan");
  }
}

TEST_F(LocationsTest, DeliveryWorktreeDir) {
  ScopedOSFolders folders(Folders());
  {
    base::env::ScopedOverride env(Vars{});
    EXPECT_EQ(DeliveryWorktreeDir(), home_ + "/.kestovan/worktrees");
  }
  {
    base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", " ~/iso "}});
    EXPECT_EQ(DeliveryWorktreeDir(), home_ + "/iso/worktrees");
  }
  {
    // The state home wins, and a relative one is taken from the working folder.
    base::env::ScopedOverride env(
        Vars{{"KESTOVAN_HOME", root_ + "/iso"}, {"KESTOVAN_STATE_HOME", "state/../st"}});
    EXPECT_EQ(DeliveryWorktreeDir(), root_ + "/st/worktrees");
  }
  {
    ScopedOSFolders windows(Folders(Platform::kWindows));
    base::env::ScopedOverride env(Vars{});
    // Under Windows rules the OS cache folder serves as the local application data folder. Once it
    // is unknown, the path is derived from the home folder, and without that too the result is
    // empty.
    EXPECT_EQ(DeliveryWorktreeDir(), os_cache_ + "/kestovan/worktrees");
    OSFolders no_cache = Folders(Platform::kWindows);
    no_cache.user_cache_dir = nullptr;
    ScopedOSFolders home_only(no_cache);
    EXPECT_EQ(DeliveryWorktreeDir(), home_ + "/AppData/Local/kestovan/worktrees");
    ScopedOSFolders none(OSFolders{.platform = Platform::kWindows});
    EXPECT_EQ(DeliveryWorktreeDir(), "");
  }
  ScopedOSFolders none(OSFolders{});
  base::env::ScopedOverride env(Vars{});
  EXPECT_EQ(DeliveryWorktreeDir(), "");
}

TEST_F(LocationsTest, LegacyFallbackOrder) {
  ScopedOSFolders folders(Folders());
  // XDG_CONFIG_HOME points away from ~/.config, so all four candidates are different files and
  // their order can be checked.
  base::env::ScopedOverride env(Vars{{"XDG_CONFIG_HOME", root_ + "/xdg"}});
  const std::string primary = home_ + "/.kestovan/config.toml";
  const std::string legacy = os_config_ + "/kestovan/config.toml";
  const std::string xdg = root_ + "/xdg/kestovan/config.toml";
  const std::string dot_config = home_ + "/.config/kestovan/config.toml";

  EXPECT_EQ(userConfigCandidatePaths(),
            (std::vector<std::string>{primary, legacy, xdg, dot_config}));
  EXPECT_EQ(LegacyUserConfigPaths(), (std::vector<std::string>{legacy, xdg, dot_config}));
  EXPECT_EQ(KestovanManagedConfigPaths(),
            (std::vector<std::string>{primary, legacy, xdg, dot_config,
                                      home_ + "/.kestovan/config.json"}));

  // Nothing exists: the primary path, a file to be created.
  EXPECT_EQ(userConfigLoadPath(), primary);
  // Unlike userConfigLoadPath, which names the primary file even before it exists,
  // SourcePathForRoot returns "" when there is no file to read.
  EXPECT_EQ(SourcePathForRoot(root_ + "/ws"), "");
  // Each earlier location that appears takes precedence over the later ones.
  Touch(dot_config);
  EXPECT_EQ(userConfigLoadPath(), dot_config);
  Touch(xdg);
  EXPECT_EQ(userConfigLoadPath(), xdg);
  Touch(legacy);
  EXPECT_EQ(userConfigLoadPath(), legacy);
  EXPECT_EQ(UserConfigPath(), primary);  // saving still writes the primary path
  EXPECT_EQ(SourcePathForRoot(root_ + "/ws"), legacy);
  Touch(primary);
  EXPECT_EQ(userConfigLoadPath(), primary);

  // A project file of the workspace wins.
  Touch(root_ + "/ws/kestovan.toml");
  EXPECT_EQ(SourcePathForRoot(root_ + "/ws/"), root_ + "/ws/kestovan.toml");
  Touch(root_ + "/kestovan.toml");
  // SourcePath passes ".", and the cleaned join drops it, so the result stays relative to the
  // working folder.
  EXPECT_EQ(SourcePath(), "kestovan.toml");
}

TEST_F(LocationsTest, DuplicateXDGPathListedOnce) {
  // XDG_CONFIG_HOME naming ~/.config gives the same file twice.
  ScopedOSFolders folders(Folders());
  // The "~" has to be expanded before the two paths are compared, as they differ when taken as
  // written.
  base::env::ScopedOverride env(Vars{{"XDG_CONFIG_HOME", "~/.config"}});
  EXPECT_EQ(legacyXDGConfigPaths(),
            std::vector<std::string>{home_ + "/.config/kestovan/config.toml"});
}

TEST_F(LocationsTest, RecognisesUserConfigPaths) {
  ScopedOSFolders folders(Folders());
  base::env::ScopedOverride env(Vars{});
  fs::create_directories(home_ + "/.kestovan");
  // Moving into the configuration folder lets the bare relative names resolve to the primary path.
  // config.toml itself is never created, so recognition can't depend on the file existing.
  fs::current_path(home_ + "/.kestovan");
  EXPECT_TRUE(isUserConfigPath("config.toml"));
  EXPECT_TRUE(isUserConfigPath(" ./config.toml "));
  EXPECT_TRUE(IsUserConfigPath(home_ + "/.kestovan/../.kestovan/config.toml"));
  EXPECT_TRUE(isUserConfigPath(os_config_ + "/kestovan/config.toml"));
  EXPECT_TRUE(isUserConfigPath(home_ + "/.config/kestovan/config.toml"));
  EXPECT_FALSE(isUserConfigPath("CONFIG.toml"));
  EXPECT_FALSE(isUserConfigPath(home_ + "/.kestovan/kestovan.toml"));
  EXPECT_FALSE(isUserConfigPath("  "));
}

TEST_F(LocationsTest, SamePath) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "/a", false},
      {"/a", "", false},
      {"/a/b/../c", "/a/c/", true},
      {"rel", root_ + "/rel", true},
      {"/A", "/a", false},
      {"/a/b", "/a/c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.want) << c.a << " vs " << c.b;

  // The list keeps the cleaned spelling of the first entry. "/x/./y" is then a duplicate, the
  // blank entry is skipped, and "/x/Y" counts as new because letter case matters.
  std::vector<std::string> list;
  appendUniquePath(list, " /x/y/ ");
  appendUniquePath(list, "/x/./y");
  appendUniquePath(list, "  ");
  appendUniquePath(list, "/x/Y");
  EXPECT_EQ(list, (std::vector<std::string>{"/x/y", "/x/Y"}));
}

TEST_F(LocationsTest, ProjectSessionDir) {
  ScopedOSFolders folders(Folders());
  base::env::ScopedOverride env(Vars{{"KESTOVAN_STATE_HOME", root_ + "/state"}});
  EXPECT_EQ(ProjectSessionDir(" /w/My:Proj "), root_ + "/state/projects/-w-My-Proj/sessions");
  // A relative root is made absolute before the slug is formed, so the folder name reflects the
  // full path and not just "sub".
  EXPECT_EQ(ProjectSessionDir("sub"),
            root_ + "/state/projects/" + WorkspaceSlug(root_ + "/sub") + "/sessions");
  EXPECT_EQ(ProjectSessionDir("  "), "");
}

TEST_F(LocationsTest, WorkspaceSlugBoundsLongPaths) {
  // Each round adds 11 bytes, so the loop stops at 1 + 28 * 11 = 309 and the path is cut to 300,
  // well over the 255-byte bound.
  std::string path = "/";
  while (path.size() < 300) path += "Abcdefghij/";
  path.resize(300);
  for (Platform platform : {Platform::kPosix, Platform::kWindows}) {
    ScopedOSFolders folders(Folders(platform));
    std::string slug = WorkspaceSlug(path);
    ASSERT_EQ(slug.size(), 255u);
    // The prefix fills bytes 0 to 237, the dash is byte 238 and the 16 hex digits run from 239 to
    // 254.
    EXPECT_EQ(slug[255 - 17], '-');
    EXPECT_EQ(slug.find_first_not_of("0123456789abcdef", 255 - 16), std::string::npos);
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Windows rules fold case before hashing, so both spellings share one slug. Under POSIX rules
    // the prefix and the hash both keep the difference.
    if (platform == Platform::kWindows) {
      EXPECT_EQ(WorkspaceSlug(lower), slug);
    } else {
      EXPECT_NE(WorkspaceSlug(lower), slug);
      EXPECT_EQ(WorkspaceSlug("/home/u/proj"), "-home-u-proj");
      EXPECT_EQ(WorkspaceSlug("/\xC3\x84rger"), "-\xC3\x84rger");
    }
  }
}

TEST(BoundFilenameComponentTest, Bounds) {
  EXPECT_EQ(BoundFilenameComponent("abc", 0), "abc");
  EXPECT_EQ(BoundFilenameComponent("abc", -1), "abc");
  EXPECT_EQ(BoundFilenameComponent(std::string(20, 'x'), 20), std::string(20, 'x'));
  // FNV-1a 64 of "foobar" is 0x85944171f73967e8.
  EXPECT_EQ(BoundFilenameComponent("foobar", 3), "-85944171f73967e8");

  // "é" (2 bytes) straddles byte limit - 17 = 3: the whole character goes.
  std::string name = "ab\xc3\xa9" + std::string(30, 'z');
  // The name has 34 bytes. Its 3-byte prefix would split the two-byte character, so "ab" remains
  // and the result has 2 + 1 + 16 = 19 bytes.
  std::string bounded = BoundFilenameComponent(name, 20);
  EXPECT_EQ(bounded.substr(0, 3), "ab-");
  EXPECT_EQ(bounded.size(), 19u);

  // An invalid first byte leaves the hash alone.
  bounded = BoundFilenameComponent("\xff" + std::string(40, 'a'), 30);
  EXPECT_EQ(bounded.size(), 17u);
  EXPECT_EQ(bounded[0], '-');
}

}  // namespace
}  // namespace kestovan::paths
