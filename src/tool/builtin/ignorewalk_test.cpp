#include "tool/builtin/ignorewalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/env.h"
#include "paths/locations.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::tool::builtin {
namespace {

namespace fs = std::filesystem;

void ignorewalkWrite(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A temporary home with a git repository "repo" in it. Git runs with only that home's
// configuration; our reader sees the same home and variables.
class IgnoreWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    repo_ = home_ + "/repo";
    fs::create_directories(repo_);
    gitEnv_ = {"HOME=" + home_,
               "XDG_CONFIG_HOME=" + home_ + "/xdg",
               "GIT_CONFIG_GLOBAL=" + home_ + "/gitconfig",
               "GIT_CONFIG_NOSYSTEM=1",
               "PATH=/usr/bin:/bin",
               "LANG=C"};
    git({"init", "-q", "."});
    env_.emplace(std::map<std::string, std::string>{{"HOME", home_},
                                                    {"XDG_CONFIG_HOME", home_ + "/xdg"},
                                                    {"GIT_CONFIG_GLOBAL", home_ + "/gitconfig"}});
    paths::OSFolders folders;
    folders.user_home_dir = [h = home_] { return h; };
    folders.user_config_dir = [h = home_] { return h + "/xdg"; };
    osFolders_.emplace(folders);
  }

  // Runs git in the repository; its standard output.
  std::string git(std::vector<std::string> args) {
    proc::Command cmd("/usr/bin/git", std::move(args));
    cmd.Dir = repo_;
    cmd.Env = gitEnv_;
    auto out = proc::Capture::New();
    cmd.Stdout = out->AsStdio();
    (void)cmd.Run();
    return out->String();
  }

  // Files (relative to the repository, "/" form) a walk from start reaches, hidden ones aside.
  std::set<std::string> walked(const std::string& start) {
    walkIgnorer ig = newWalkIgnorer(start, {});
    std::set<std::string> out;
    walkTree(base::Background(), start, ig, [&](const walkEntry& e) {
      if (!e.is_dir) out.insert(e.path.substr(repo_.size() + 1));
      return walkStep::kContinue;
    });
    return out;
  }

  // The untracked files git does not ignore under the prefix, .gitignore files left out.
  std::set<std::string> gitKept(std::string_view prefix) {
    std::set<std::string> out;
    std::string listing = git({"ls-files", "--others", "--exclude-standard"});
    size_t start = 0;
    while (start < listing.size()) {
      size_t nl = listing.find('\n', start);
      std::string line = listing.substr(start, nl - start);
      start = nl == std::string::npos ? listing.size() : nl + 1;
      if (line.empty() || fs::path(line).filename() == ".gitignore") continue;
      if (line.starts_with(prefix)) out.insert(line);
    }
    return out;
  }

  testsupport::TempDir tmp_{"kestovan-ignorewalk-"};
  std::string home_;
  std::string repo_;
  std::vector<std::string> gitEnv_;
  std::optional<base::env::ScopedOverride> env_;
  std::optional<paths::ScopedOSFolders> osFolders_;
};

struct ignorewalkCase {
  std::string name;
  std::map<std::string, std::string> files;  // relative to the home; "repo/..." for the tree
  std::vector<std::string> starts;           // folders of the repository to walk from
};

TEST_F(IgnoreWalkTest, WalkAgreesWithGit) {
  const ignorewalkCase cases[] = {
      {"nested negation",
       {{"repo/.gitignore", "*.log\n"},
        {"repo/sub/.gitignore", "!keep.log\n"},
        {"repo/x.log", ""},
        {"repo/a.txt", ""},
        {"repo/sub/keep.log", ""},
        {"repo/sub/other.log", ""},
        {"repo/sub/deep/keep.log", ""},
        {"repo/sub/deep/no.log", ""}},
       {"", "sub", "sub/deep"}},
      {"anchored patterns",
       {{"repo/.gitignore", "/build\n"},
        {"repo/web/.gitignore", "/dist\n"},
        {"repo/src/.gitignore", "gen/out\n"},
        {"repo/build/x", ""},
        {"repo/src/build/y", ""},
        {"repo/web/dist/a.js", ""},
        {"repo/web/src/dist/b.js", ""},
        {"repo/dist/c.js", ""},
        {"repo/src/gen/out/z", ""},
        {"repo/src/a/gen/out/w", ""}},
       {"", "web", "web/src", "src"}},
      {"directory-only patterns",
       {{"repo/.gitignore", "out/\n"},
        {"repo/out/a", ""},
        {"repo/a/out/b", ""},
        {"repo/c/out", ""},
        {"repo/c/keep", ""}},
       {"", "a", "c"}},
      {"double stars",
       {{"repo/.gitignore", "**/tmp\nlogs/**\na/**/b.txt\n"},
        {"repo/tmp/x", ""},
        {"repo/q/tmp/y", ""},
        {"repo/logs/z", ""},
        {"repo/logs/d/e", ""},
        {"repo/a/b.txt", ""},
        {"repo/a/x/y/b.txt", ""},
        {"repo/a/c.txt", ""},
        {"repo/q/logs/k", ""}},
       {"", "a", "q"}},
      {"global file, info/exclude and .gitignore precedence",
       {{"gitconfig", "[user]\n  name = x\n[Core]\n  ExcludesFile = \"~/global-ignore\"\n"},
        {"global-ignore", "*.bak\n*.gen\n"},
        {"repo/.git/info/exclude", "*.tmp\n!keep.bak\n"},
        {"repo/.gitignore", "!keep.tmp\n"},
        {"repo/sub/.gitignore", "!x.gen\n"},
        {"repo/a.tmp", ""},
        {"repo/keep.tmp", ""},
        {"repo/a.bak", ""},
        {"repo/keep.bak", ""},
        {"repo/sub/x.gen", ""},
        {"repo/sub/y.gen", ""}},
       {"", "sub"}},
      {"default global file of the configuration folder",
       {{"xdg/git/ignore", "*.cache\n"},
        {"repo/a.cache", ""},
        {"repo/d/b.cache", ""},
        {"repo/c.txt", ""}},
       {"", "d"}},
      {"escapes, wildcards and classes",
       {{"repo/.gitignore", "\\#hash\nfile?.txt\n[ab]*.c\n[!x]y.md\n"},
        {"repo/#hash", ""},
        {"repo/file1.txt", ""},
        {"repo/file12.txt", ""},
        {"repo/a1.c", ""},
        {"repo/c1.c", ""},
        {"repo/ay.md", ""},
        {"repo/xy.md", ""}},
       {""}},
      {"re-inclusion inside an ignored folder's siblings",
       {{"repo/.gitignore", "docs/*\n!docs/keep/\nbig/\n!big/inner\n"},
        {"repo/docs/keep/a", ""},
        {"repo/docs/other/b", ""},
        {"repo/docs/c", ""},
        {"repo/big/inner", ""},
        {"repo/small/big", ""}},
       {"", "docs/keep"}},
      {"comments, blanks and CRLF lines",
       {{"repo/.gitignore", "foo.txt   \r\n# bar.txt\n\n  \r\nbaz.txt\r\n"},
        {"repo/foo.txt", ""},
        {"repo/bar.txt", ""},
        {"repo/baz.txt", ""}},
       {""}},
  };
  for (const ignorewalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, content] : c.files) ignorewalkWrite(home_ + "/" + rel, content);
    // Each table row ignores some of its files and keeps some.
    size_t tree_files = 0;
    for (const auto& [rel, content] : c.files) {
      if (rel.starts_with("repo/") && !rel.starts_with("repo/.") &&
          fs::path(rel).filename() != ".gitignore")
        ++tree_files;
    }
    std::set<std::string> kept = gitKept("");
    EXPECT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), tree_files);
    for (const std::string& start : c.starts) {
      SCOPED_TRACE("start " + start);
      std::string dir = start.empty() ? repo_ : repo_ + "/" + start;
      EXPECT_EQ(walked(dir), gitKept(start.empty() ? "" : start + "/"));
    }
    // Leave the repository and the home as they were for the next case.
    for (const auto& [rel, content] : c.files) fs::remove(home_ + "/" + rel);
    for (const auto& entry : fs::directory_iterator(repo_)) {
      if (entry.path().filename() != ".git") fs::remove_all(entry.path());
    }
  }
}

TEST_F(IgnoreWalkTest, HiddenSkipTableAndForbiddenOutsideRepositories) {
  testsupport::TempDir plain{"kestovan-ignorewalk-plain-"};
  const std::string root = plain.path();
  for (const char* rel : {".gitignore", "a.log", ".env", "node_modules/x.js", "sub/.hidden/y",
                          "sub/z.txt", "secret/k.txt"}) {
    ignorewalkWrite(root + "/" + rel, "*.log\n");
  }
  walkIgnorer ig = newWalkIgnorer(root, {root + "/secret"});
  EXPECT_EQ(ig.RepoRoot(), "");
  std::vector<std::string> seen;
  walkTree(base::Background(), root, ig, [&](const walkEntry& e) {
    seen.push_back(e.path == root ? "." : e.path.substr(root.size() + 1));
    return walkStep::kContinue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a.log", "sub", "sub/z.txt"}));
}

TEST_F(IgnoreWalkTest, HiddenOrIgnoredStartFolderDisablesTheFilter) {
  ignorewalkWrite(repo_ + "/.gitignore", "build/\n*.o\n");
  for (const char* rel : {".github/w.yml", ".github/.x", ".github/node_modules/m", "build/a.o",
                          "build/.h", "build/vendor/v"}) {
    ignorewalkWrite(repo_ + "/" + rel, "");
  }
  for (const char* start : {".github", "build"}) {
    SCOPED_TRACE(start);
    walkIgnorer ig = newWalkIgnorer(repo_ + "/" + start, {});
    EXPECT_TRUE(ig.Disabled());
    size_t files = 0;
    walkTree(base::Background(), repo_ + "/" + start, ig, [&](const walkEntry& e) {
      files += e.is_dir ? 0 : 1;
      return walkStep::kContinue;
    });
    EXPECT_EQ(files, 3u);
  }
  EXPECT_FALSE(newWalkIgnorer(repo_, {}).Disabled());
}

TEST_F(IgnoreWalkTest, FramesFollowTheWalk) {
  ignorewalkWrite(repo_ + "/a/b/.gitignore", "*.txt\n");
  ignorewalkWrite(repo_ + "/a/b/x.txt", "");
  ignorewalkWrite(repo_ + "/a/c/y.txt", "");
  walkIgnorer ig = newWalkIgnorer(repo_, {});
  EXPECT_EQ(ig.Depth(), 1u);  // the repository root's frame, with no patterns
  ig.skip(repo_ + "/a", "a", true);
  ig.enter(repo_ + "/a");
  EXPECT_EQ(ig.Depth(), 1u);  // no patterns: no frame
  ig.skip(repo_ + "/a/b", "b", true);
  ig.enter(repo_ + "/a/b");
  EXPECT_EQ(ig.Depth(), 2u);
  EXPECT_TRUE(ig.skip(repo_ + "/a/b/x.txt", "x.txt", false));
  EXPECT_FALSE(ig.skip(repo_ + "/a/c", "c", true));
  EXPECT_EQ(ig.Depth(), 1u);  // left a/b
  EXPECT_FALSE(ig.skip(repo_ + "/a/c/y.txt", "y.txt", false));
}

TEST_F(IgnoreWalkTest, GitFileMarksALinkedWorktree) {
  testsupport::TempDir wt{"kestovan-ignorewalk-wt-"};
  ignorewalkWrite(wt.path() + "/.git", "gitdir: /nowhere\n");
  ignorewalkWrite(wt.path() + "/.gitignore", "*.log\n");
  ignorewalkWrite(wt.path() + "/d/e.log", "");
  EXPECT_EQ(findRepoRoot(wt.path() + "/d/e.log"), wt.path());
  walkIgnorer ig = newWalkIgnorer(wt.path() + "/d", {});
  EXPECT_TRUE(ig.ignored(wt.path() + "/d/e.log", false));
}

TEST_F(IgnoreWalkTest, GlobalExcludesFileChoice) {
  // GIT_CONFIG_GLOBAL set: only that file is read, not ~/.gitconfig.
  ignorewalkWrite(home_ + "/.gitconfig", "[core]\nexcludesfile = /home-config-ignore\n");
  EXPECT_EQ(globalExcludesFile(), "");
  ignorewalkWrite(home_ + "/xdg/git/ignore", "*.x\n");
  EXPECT_EQ(globalExcludesFile(), home_ + "/xdg/git/ignore");
  // A configured file that is missing falls back to the default one.
  ignorewalkWrite(home_ + "/gitconfig", "; c\n[core \"x\"]\n\texcludesFile=\"~/missing\"\n");
  EXPECT_EQ(globalExcludesFile(), home_ + "/xdg/git/ignore");
  ignorewalkWrite(home_ + "/mine", "");
  ignorewalkWrite(home_ + "/gitconfig", "[core]\n\tEXCLUDESFILE = \"~/mine\"\n");
  EXPECT_EQ(globalExcludesFile(), home_ + "/mine");
}

TEST(IgnoreWalkPatternTest, ReanchorsNestedPatterns) {
  const std::pair<std::string, std::string> cases[] = {
      {"*.log", "/src/**/*.log"}, {"/build", "/src/build"},           {"gen/out", "/src/gen/out"},
      {"tmp/", "/src/**/tmp/"},   {"!keep.log", "!/src/**/keep.log"}, {"\\#x", "/src/**/#x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reanchorPattern(in, "src"), want) << in;
  EXPECT_EQ(reanchorPattern("\\#x", ""), "\\#x");
  EXPECT_TRUE(isHiddenName(".env"));
  EXPECT_FALSE(isHiddenName("."));
  EXPECT_FALSE(isHiddenName(".."));
}

TEST(IgnoreWalkPatternTest, FifoIgnoreFileIsNotOpened) {
  testsupport::TempDir dir{"kestovan-ignorewalk-fifo-"};
  ignorewalkWrite(dir.path() + "/.git/HEAD", "");
  ASSERT_EQ(::mkfifo((dir.path() + "/.gitignore").c_str(), 0600), 0);
  ignorewalkWrite(dir.path() + "/a.txt", "");
  walkIgnorer ig = newWalkIgnorer(dir.path(), {});  // would block on open
  EXPECT_FALSE(ig.ignored(dir.path() + "/a.txt", false));
}

}  // namespace
}  // namespace kestovan::tool::builtin
