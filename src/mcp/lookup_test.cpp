/*
 * Checks the environment and PATH helpers first as pure functions on tables of cases, then against
 * real files in temporary folders. The resolve tests go one level up and run
 * resolveStdioExecutable with a replaced shell PATH probe, so that the login shell of the machine
 * does not decide the outcome. The last test follows the private state folders from creation to
 * the variables that point into them, and through a failure. Expected values that depend on the
 * machine, such as system folders or the current folder, are computed at run time.
 */
#include "mcp/lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcp/launchenv.h"
#include "mcp/shell_path.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using childenv::EnvNameRules;
namespace fs = std::filesystem;

// Parent folders are made as needed. A failed ASSERT_EQ here leaves only this helper, not the test
// that called it, so later checks in the test still run.
void lookupWriteFile(const std::string& path, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before its mode changes.
  std::ofstream(path) << "#!/bin/sh\n";
  // The mode is set explicitly because the one given at creation depends on the process's umask.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Returns the permission bits without the file type, so the result compares directly with values
// such as 0700. EXPECT_EQ is used since ASSERT_EQ needs a function returning void; if stat fails,
// the zeroed st gives 0.
mode_t lookupMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Covers both sets of naming rules in one process, whatever the host is, by passing rules
// explicitly where they matter.
TEST(LookupEnvListTest, NamesValuesAndSetting) {
  EXPECT_TRUE(envKeyEqual("PATH", "PATH"));
  EXPECT_FALSE(envKeyEqual("Path", "PATH"));
  EXPECT_TRUE(envKeyEqual("Path", "PATH", EnvNameRules::Windows));
  // Ignoring case must not turn into prefix matching: the lengths differ, so the names do.
  EXPECT_FALSE(envKeyEqual("PATHX", "PATH", EnvNameRules::Windows));

  // A later duplicate wins; an entry without "=" never matches.
  const EnvList env = {"A=1", "PATH", "B=x=y", "A=2", "C="};
  EXPECT_EQ(envValue(env, "A"), "2");
  EXPECT_EQ(envValue(env, "B"), "x=y");
  EXPECT_EQ(envValue(env, "C"), "");
  EXPECT_EQ(envValue(env, "PATH"), std::nullopt);
  EXPECT_EQ(envValue(env, "a"), std::nullopt);
  // Under the Windows rules "a" matches both "A=1" and "A=2", and the later one wins again.
  EXPECT_EQ(envValue(env, "a", EnvNameRules::Windows), "2");

  struct Case {
    EnvList in;
    EnvNameRules rules;
    EnvList want;
  };
  const Case cases[] = {
      // Matches collapse into the first one's place, spelled as the key is.
      {{"Path=a", "X=1", "PATH=b", "junk"}, EnvNameRules::Windows, {"PATH=new", "X=1", "junk"}},
      // Names here are exact: Path is another variable.
      {{"Path=a", "X=1", "PATH=b", "junk"},
       EnvNameRules::POSIX,
       {"Path=a", "X=1", "PATH=new", "junk"}},
      {{"X=1", "PATH"}, EnvNameRules::POSIX, {"X=1", "PATH", "PATH=new"}},
      {{}, EnvNameRules::POSIX, {"PATH=new"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setEnvValue(c.in, "PATH", "new", c.rules), c.want) << ::testing::PrintToString(c.in);
  }

  // An overriding name takes over the existing place, and a new one goes to the end, the same
  // order setEnvValue keeps.
  EnvList merged = mergeEnv({"A=1", "B=2"}, {{"B", "3"}, {"C", "4"}});
  EXPECT_EQ(merged, (EnvList{"A=1", "B=3", "C=4"}));
}

TEST(LookupEnvListTest, PathListsMergeInOrderWithoutEmptiesOrRepeats) {
  struct Case {
    std::string first, second, want;
  };
  // In the first case "b" is kept from the first list, its repeat and the empty entry of the
  // second are dropped, and "c" is appended. The case of ":" with "a:" shows that lists made
  // mostly of empties leave no stray separators.
  const Case cases[] = {
      {"a:b", "b::c", "a:b:c"},  {"", "", ""},          {":", "a:", "a"}, {"/x:/y", "", "/x:/y"},
      {"", "/y:/x:/y", "/y:/x"}, {"/A", "/a", "/A:/a"},  // exact comparison
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergePathLists(c.first, c.second), c.want) << c.first << " + " << c.second;
  }
  // Splitting keeps the empty entry in the middle; dropping it is left to the callers.
  EXPECT_EQ(splitPathList("a::b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(LookupNamesTest, ExecutableNamesAndSeparators) {
  struct Case {
    std::string name, pathext;
    std::vector<std::string> want;
  };
  // In ".exe;EXE; .cmd" the second extension gains a dot and then repeats the first ignoring case,
  // while the third is trimmed, which leaves "name.exe" and "name.cmd". A blank pathext, empty or
  // spaces, falls back to the four defaults.
  const Case cases[] = {
      {"npx", "", {"npx", "npx.COM", "npx.EXE", "npx.BAT", "npx.CMD"}},
      {"npx", "  ", {"npx", "npx.COM", "npx.EXE", "npx.BAT", "npx.CMD"}},
      {"tool.exe", "", {"tool.exe"}},
      {"name", ".exe;EXE; .cmd", {"name", "name.exe", "name.cmd"}},
      {"name", ";;.ps1;", {"name", "name.ps1"}},
      // A dot in a folder is no extension.
      {"node.d/npx", ".EXE", {"node.d/npx", "node.d/npx.EXE"}},
      {"C:\\x.y\\npx", ".EXE", {"C:\\x.y\\npx", "C:\\x.y\\npx.EXE"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executableNames(c.name, c.pathext), c.want) << c.name << " / " << c.pathext;
  }

  EXPECT_FALSE(hasPathSeparator("npx"));
  EXPECT_TRUE(hasPathSeparator("bin/server"));
  EXPECT_TRUE(hasPathSeparator("bin\\server"));
  EXPECT_TRUE(hasPathSeparator("/usr/bin/npx"));

  // The same Spec is filled step by step: WorkspaceRoot counts only once launch approval is
  // required, and an explicit Dir then wins over it.
  Spec spec;
  spec.WorkspaceRoot = "/ws";
  EXPECT_EQ(stdioWorkingDir(spec), "");
  spec.RequireLaunchApproval = true;
  EXPECT_EQ(stdioWorkingDir(spec), "/ws");
  spec.Dir = "/dir";
  EXPECT_EQ(stdioWorkingDir(spec), "/dir");
}

// The PATH is ordered so that each wrong candidate for "tool" comes before the right one;
// accepting any of them would change the result.
TEST(LookupPathTest, FindsTheFirstExecutableRegularFileInAbsoluteEntries) {
  testsupport::TempDir tmp("mcp-lookup-");
  lookupWriteFile(tmp / "plain/tool", 0644);    // not executable
  fs::create_directories(tmp / "folder/tool");  // a folder
  lookupWriteFile(tmp / "rel/tool", 0755);      // only reachable by a relative entry
  lookupWriteFile(tmp / "bin/tool", 0755);
  lookupWriteFile(tmp / "later/tool", 0755);
  fs::create_directories(tmp / "links");
  fs::create_symlink(tmp / "bin/tool", tmp / "links/linked");

  // Computed from the current folder so that the relative entry really leads to an executable.
  // Without that, skipping relative entries could not be told apart from a plain miss.
  std::string rel = fs::relative(tmp / "rel", fs::current_path()).string();
  // An empty or absolute result would make the checks on relative entries meaningless, so the test
  // stops here.
  ASSERT_FALSE(rel.empty());
  ASSERT_NE(rel.front(), '/');
  // The leading "::" yields two empty entries ahead of the relative ones. "plain" and "folder"
  // precede "bin", and "later" follows it to show that the first match wins.
  std::string path = "::" + rel + ":.:" + (tmp / "plain") + ":" + (tmp / "folder") + ":" +
                     (tmp / "bin") + ":" + (tmp / "later") + ":" + (tmp / "links");
  EnvList env = {"PATH=" + path};

  EXPECT_EQ(lookPathInEnv("tool", env), tmp / "bin/tool");
  // The path returned is that of the link, not of its target, although the checks follow the link.
  EXPECT_EQ(lookPathInEnv("linked", env), tmp / "links/linked");
  EXPECT_EQ(lookPathInEnv("TOOL", env), std::nullopt);  // exact case
  EXPECT_EQ(lookPathInEnv("missing", env), std::nullopt);
  EXPECT_EQ(lookPathInEnv("", env), std::nullopt);
  // Relative entries are skipped even when they hold the command.
  EXPECT_EQ(lookPathInEnv("tool", EnvList{"PATH=" + rel + ":."}), std::nullopt);
  EXPECT_EQ(lookPathInEnv("tool", EnvList{}), std::nullopt);

  EXPECT_TRUE(isExecutableFile(tmp / "bin/tool"));
  EXPECT_FALSE(isExecutableFile(tmp / "plain/tool"));
  EXPECT_FALSE(isExecutableFile(tmp / "folder/tool"));
  EXPECT_FALSE(isExecutableFile(""));
  EXPECT_TRUE(isDir(tmp.path()));
  EXPECT_FALSE(isDir(rel));
  EXPECT_FALSE(isDir(tmp / "bin/tool"));
  EXPECT_FALSE(isDir(""));
}

// Three of the home folders' paths are set up: two as folders and one as an executable file, which
// must be left out. The order expected is that of the function's list, not the order of creation
// here.
TEST(LookupPathTest, FallbackFoldersAreTheExistingOnes) {
  testsupport::TempDir tmp("mcp-lookup-");
  std::string home = tmp / "home";
  fs::create_directories(home + "/.cargo/bin");
  fs::create_directories(home + "/.local/bin");
  lookupWriteFile(home + "/.bun/bin", 0755);  // a file, not a folder

  // Whether these folders exist depends on the machine, so the expected tail is built with isDir.
  // Each one adds a leading ":", which no_home cuts off again.
  std::string system;
  for (const char* d : {"/usr/local/bin", "/snap/bin"}) {
    if (isDir(d)) system += std::string(":") + d;
  }
  EXPECT_EQ(stdioFallbackPATH({"HOME=" + home}),
            home + "/.local/bin:" + home + "/.cargo/bin" + system);
  // Without an absolute home only the system folders remain.
  std::string no_home = system.empty() ? "" : system.substr(1);
  EXPECT_EQ(stdioFallbackPATH({}), no_home);
  EXPECT_EQ(stdioFallbackPATH({"HOME=relative/home"}), no_home);
}

// Shared setup for the resolve tests. The probe reads shell_path_ when it is called, so a test can
// set the value in its body; left empty, it adds nothing to PATH. Member order matters:
// shell_path_ is declared before probe_ and so outlives it.
class LookupResolveTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"mcp-resolve-"};
  std::string shell_path_;
  ScopedShellPATHProbe probe_{[this](const base::Context&) { return shell_path_; }};
};

TEST_F(LookupResolveTest, BareCommandOnPath) {
  lookupWriteFile(tmp_ / "bin/kestovan-fake-npx", 0755);
  Spec spec;
  spec.Name = "srv";
  spec.Command = "kestovan-fake-npx";
  // HOME names a folder that was never made, and the first PATH entry leads nowhere, so the hit
  // must come from the second entry.
  EnvList env = {"HOME=" + (tmp_ / "nohome"), "PATH=/nonexistent:" + (tmp_ / "bin")};
  auto got = resolveStdioExecutable(base::Background(), env, spec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, tmp_ / "bin/kestovan-fake-npx");
  // A hit on the PATH as given leaves the environment untouched, without fallback folders added.
  EXPECT_EQ(got->env, env);
}

TEST_F(LookupResolveTest, ShellPathGoesFirst) {
  // The spaces and the newline imitate raw shell output; untrimmed, they would become part of the
  // first and last entries.
  shell_path_ = "  " + (tmp_ / "shellbin") + ":/usr/bin\n";
  lookupWriteFile(tmp_ / "shellbin/kestovan-fake-uvx", 0755);
  Spec spec;
  spec.Command = "kestovan-fake-uvx";
  auto got = resolveStdioExecutable(base::Background(), {"A=1", "PATH=/usr/bin:/bin"}, spec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, tmp_ / "shellbin/kestovan-fake-uvx");
  // "/usr/bin" is in both lists and appears once, at the shell's place, and "/bin" from the
  // original PATH follows.
  EXPECT_EQ(got->env, (EnvList{"A=1", "PATH=" + (tmp_ / "shellbin") + ":/usr/bin:/bin"}));

  // A shell PATH that adds nothing leaves the environment as it was.
  shell_path_ = "/usr/bin";
  // Another probe is installed after shell_path_ changes; the checks below need the new value, not
  // the one the resolve call above got.
  ScopedShellPATHProbe again([this](const base::Context&) { return shell_path_; });
  // Merging gives back the same text, so the list returns as it was, including the "PATH" entry
  // without "=".
  EXPECT_EQ(enrichStdioShellPATH(base::Background(), {"PATH=/usr/bin:/bin", "PATH"}),
            (EnvList{"PATH=/usr/bin:/bin", "PATH"}));
  // Here no folder is new, but the shell's order still wins: "/usr/bin" moves ahead of "/bin".
  EXPECT_EQ(enrichStdioShellPATH(base::Background(), {"PATH=/bin:/usr/bin"}),
            (EnvList{"PATH=/usr/bin:/bin"}));
}

// The command exists only in a home folder that PATH does not name. It must be found there, and
// the PATH handed to the server must then include the fallback folders too.
TEST_F(LookupResolveTest, FallbackFoldersWhenPathMisses) {
  std::string home = tmp_ / "home";
  lookupWriteFile(home + "/.local/bin/kestovan-fake-npx", 0755);
  Spec spec;
  spec.Name = "srv";
  spec.Command = "kestovan-fake-npx";
  auto got =
      resolveStdioExecutable(base::Background(), {"HOME=" + home, "PATH=/nonexistent"}, spec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, home + "/.local/bin/kestovan-fake-npx");
  std::string path = envValue(got->env, "PATH").value_or("");
  // The fallback folders go in front of the original entries. Computing them from the returned
  // environment works because they depend on HOME, not on PATH.
  EXPECT_EQ(path, stdioFallbackPATH(got->env) + ":/nonexistent");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(path.rfind(home + "/.local/bin:", 0), 0u) << path;

  // With no hit anywhere the error quotes the PATH after the fallback folders were added, which is
  // the list actually searched.
  spec.Command = "kestovan-missing-command";
  got = resolveStdioExecutable(base::Background(), {"HOME=" + home, "PATH=/nonexistent"}, spec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "stdio plugin \"srv\": command \"kestovan-missing-command\" not found on PATH; GUI "
            "launches and non-interactive sessions may not inherit your shell PATH. Use an "
            "absolute command path or set PATH in the MCP server env. PATH=\"" +
                stdioFallbackPATH({"HOME=" + home}) + ":/nonexistent\"");
}

// No files are made for these cases and success is still expected: a command with a separator is
// turned into a path, not searched for.
TEST_F(LookupResolveTest, CommandsWithASeparator) {
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string command, dir;
    bool approval;
    std::string want;
  };
  // An absolute command stays as written, even with "//" and "..", while a relative one is joined
  // to the working folder and cleaned, so "./bin/../bin/server" under "/dir" becomes
  // "/dir/bin/server". Without a Dir or required approval the current folder is the base. A
  // backslash marks a path but stays an ordinary character of the file name.
  const Case cases[] = {
      {"/opt//srv/../bin/server", "", false, "/opt//srv/../bin/server"},  // as written
      {"bin/server", "", true, "/ws/bin/server"},
      {"bin/server", "", false, cwd + "/bin/server"},
      {"./bin/../bin/server", "/dir", true, "/dir/bin/server"},
      {"bin\\server", "/dir", false, "/dir/bin\\server"},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.Command = c.command;
    spec.Dir = c.dir;
    spec.WorkspaceRoot = "/ws";
    spec.RequireLaunchApproval = c.approval;
    auto got = resolveStdioExecutable(base::Background(), {"PATH=/usr/bin"}, spec);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->path, c.want) << c.command;
    EXPECT_EQ(got->env, EnvList{"PATH=/usr/bin"});
  }
}

TEST(LookupPrivateStateTest, FoldersAndVariables) {
  testsupport::TempDir tmp("mcp-state-");
  Spec spec;
  spec.Env = {{"npm_config_cache", "/declared"}, {"KEEP", "1"}};
  // The server's declared npm_config_cache and the inherited TMPDIR are both in the list, so the
  // checks below can show them being replaced.
  EnvList base_env = mergeEnv({"TMPDIR=/tmp", "HOME=/h"}, spec.Env);

  // Without a state folder the declared values stay and nothing is made.
  spec.StateDir = "   ";
  auto got = prepareMCPPrivateState(base_env, spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, base_env);

  std::string root = tmp / "servers/srv";
  // The spaces around the path must not reach the folder names or the variables.
  spec.StateDir = " " + root + " ";
  got = prepareMCPPrivateState(base_env, spec);
  ASSERT_TRUE(got) << got.error().Message();
  // The empty suffix checks the root itself, since it has to be owner-only like the folders in it.
  for (const char* sub : {"", "/cache", "/state", "/tmp"}) {
    EXPECT_EQ(lookupMode(root + sub), 0700u) << sub;
  }
  EXPECT_EQ(envValue(*got, "XDG_CACHE_HOME"), root + "/cache");
  EXPECT_EQ(envValue(*got, "XDG_STATE_HOME"), root + "/state");
  EXPECT_EQ(envValue(*got, "npm_config_cache"), root + "/cache/npm");
  EXPECT_EQ(envValue(*got, "UV_CACHE_DIR"), root + "/cache/uv");
  EXPECT_EQ(envValue(*got, "BUN_INSTALL_CACHE_DIR"), root + "/cache/bun");
  for (const char* key : {"TMP", "TEMP", "TMPDIR"}) EXPECT_EQ(envValue(*got, key), root + "/tmp");
  EXPECT_EQ(envValue(*got, "KEEP"), "1");
  EXPECT_FALSE(fs::exists(root + "/cache/npm"));  // made by the tools themselves

  std::string win_root = tmp / "win";
  spec.StateDir = win_root;
  // Starting from an empty list makes the final count exact: two XDG variables and three tool
  // caches give five, with none for temporary files.
  got = prepareMCPPrivateStateForOS({}, "windows", spec);
  ASSERT_TRUE(got);
  EXPECT_FALSE(fs::exists(win_root + "/tmp"));
  EXPECT_EQ(envValue(*got, "TMP"), std::nullopt);
  EXPECT_EQ(got->size(), 5u);

  // A folder that cannot be made: the error as the file system gave it, nothing set.
  lookupWriteFile(tmp / "file", 0644);
  // A regular file stands where the root should be, so the very first folder fails and the result
  // holds an error instead of a list.
  spec.StateDir = tmp / "file";
  got = prepareMCPPrivateState(base_env, spec);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(tmp / "file"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace kestovan::mcp
