// The git status tag: the numstat and status parsers, the tag's three forms and its compaction,
// and loads from real repositories (detached, unborn, binary, untracked, one whose configuration
// names a program that must never run) through a recorder first on PATH, with the deadline.
#include "cli/gitstatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "cli/footer.h"
#include "cli/theme.h"
#include "gitrun/gitrun.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

// The safety settings every run starts with, as the run log writes them.
const std::string kSafety = [] {
  std::string out;
  for (const auto& a : gitrun::SafetyArgs()) out += (out.empty() ? "" : " ") + a;
  return out;
}();

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> lines(const std::string& text);

// The recorded runs without the configuration queries each run makes first (for the filter
// drivers the repository defines).
std::vector<std::string> gitRuns(const std::string& log_text) {
  std::vector<std::string> out = lines(log_text);
  std::erase_if(out, [](const std::string& l) {
    return l.find("config --show-scope --name-only --get-regexp") != std::string::npos;
  });
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(GitStatusTest, NumstatAndUntrackedCounts) {
  EXPECT_EQ(parseGitNumstat("3\t0\ta.txt\n-\t-\tlogo.png\n 10  2  b.go\nnoise\n12\n"),
            std::make_pair(int64_t{13}, int64_t{2}));
  EXPECT_EQ(parseGitNumstat(""), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(parseGitNumstat("x\t4\tc\n5\t-\td\n"), std::make_pair(int64_t{5}, int64_t{4}));
  EXPECT_EQ(countUntracked("?? a\n?? dir/\n M b\n??\n?x c\n\n\n"), 2);
  EXPECT_EQ(countUntracked(""), 0);
}

TEST(GitStatusTest, TagForms) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  gitStatus st{.Repo = "kestovan", .Branch = "main", .Added = 3};
  EXPECT_EQ(st.Render(), accent("kestovan") + dim("@") + footerValue("main") + "  " + green("+3") +
                             " " + red("-0"));
  EXPECT_EQ(st.RenderRepo("R"),
            "R" + dim("@") + footerValue("main") + "  " + green("+3") + " " + red("-0"));
  gitStatus detached{.Repo = "k", .Branch = "1a2b3c4", .Detached = true, .Untracked = 2};
  EXPECT_EQ(detached.Render(), accent("k") + dim("@") + yellow("1a2b3c4") + "  " + yellow("?2"));
  EXPECT_EQ(detached.RenderWithin(0, palette().warn),
            colorText(palette().warn, "k") + dim("@") + yellow("1a2b3c4") + "  " + yellow("?2"));
  EXPECT_EQ((gitStatus{.Repo = " ", .Branch = "main"}).Render(), "");
  EXPECT_EQ((gitStatus{.Repo = "k", .Branch = ""}).RenderWithin(40, palette().warn), "");

  tui::SetColorProfile(tui::ColorProfile::kNone);
  struct tc {
    gitStatus st;
    std::string dirty;
    std::string plain;
  };
  for (const tc& c : std::vector<tc>{
           {{.Repo = "r", .Branch = "b"}, "", "r@b"},
           {{.Repo = "r", .Branch = "b", .Removed = 4}, "  +0 -4", "r@b  +0 -4"},
           {{.Repo = "r", .Branch = "b", .Added = 1, .Removed = 2, .Untracked = 3},
            "  +1 -2 ?3",
            "r@b  +1 -2 ?3"},
           // Outside text: a folder name with an escape shows it as a placeholder.
           {{.Repo = "evil\x1b]52;c;eA==\a", .Branch = "main"}, "", "evil␛]52;c;eA==␇@main"},
       }) {
    EXPECT_EQ(c.st.dirtyPlain(), c.dirty);
    EXPECT_EQ(c.st.Render(), c.plain);
  }
}

TEST(GitStatusTest, CompactIdentityAndFitting) {
  const std::string repo30(30, 'r');
  struct tc {
    int width;  // the room is width − 1 for a clean tree
    std::string branch;
    int wantRepo;
    int wantBranch;
  };
  for (const tc& c : std::vector<tc>{
           {21, std::string(6, 'b'), 14, 6},   // only the name, in the middle
           {21, std::string(15, 'b'), 6, 14},  // shared: a third for the name
           {11, std::string(20, 'b'), 2, 8},   // the name's share yields to the branch's 8
           {37, std::string(6, 'b'), 30, 6},   // fits
           {3, std::string(6, 'b'), 2, 0},     // room below 3: the name alone
           {1, std::string(6, 'b'), 1, 0},
       }) {
    gitStatus st{.Repo = repo30, .Branch = c.branch};
    auto [r, b] = st.compactIdentity(c.width);
    EXPECT_EQ(tui::Width(r), c.wantRepo) << c.width << " " << r;
    EXPECT_EQ(tui::Width(b), c.wantBranch) << c.width << " " << b;
  }
  gitStatus st{.Repo = "kestovan-workspace", .Branch = "feature/footer", .Added = 12};
  EXPECT_EQ(st.compactIdentity(0), std::make_pair(st.Repo, st.Branch));
  EXPECT_EQ(st.compactIdentity(24),
            std::make_pair(std::string("ke…ce"), std::string("feat…ooter")));

  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  // The counts alone are wider than 8 cells: the tag is cut to exactly the width.
  gitStatus dirty{.Repo = "kestovan", .Branch = "main", .Added = 1234, .Removed = 5678};
  std::string cut = dirty.RenderWithin(8, palette().warn);
  EXPECT_EQ(tui::Width(cut), 8);
  EXPECT_TRUE(tui::StripAnsi(cut).ends_with("…")) << cut;
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

// Real repositories, with a recorder git first on PATH that logs every run (folder,
// GIT_OPTIONAL_LOCKS, arguments) before it hands over to the real one. HOME points into the
// temporary folder, so the user's own git configuration plays no part.
class GitStatusRepoTest : public ::testing::Test {
 protected:
  GitStatusRepoTest() : env_(testEnv()) {}

  std::map<std::string, std::string> testEnv() {
    real_git_ = base::env::LookPath("git").value_or("");
    std::map<std::string, std::string> vars = base::env::Snapshot();
    ::mkdir((dir_ / "bin").c_str(), 0755);
    ::mkdir((dir_ / "home").c_str(), 0755);
    vars["PATH"] = (dir_ / "bin") + ":" + vars["PATH"];
    vars["HOME"] = dir_ / "home";
    vars["GIT_CONFIG_NOSYSTEM"] = "1";
    vars.erase("GIT_DIR");
    vars.erase("GIT_WORK_TREE");
    recorder("");
    return vars;
  }
  // The recorder, running `before` ahead of the real git.
  void recorder(const std::string& before) {
    writeFile(dir_ / "bin/git",
              "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$PWD\" \"$GIT_OPTIONAL_LOCKS\" \"$*\" >> " +
                  log() + "\n" + before + "exec " + real_git_ + " \"$@\"\n",
              0755);
  }
  std::string log() const { return dir_ / "git.log"; }
  void git(const std::string& repo, const std::vector<std::string>& args) {
    auto out = gitrun::runGit(base::Background(), repo, args);
    ASSERT_TRUE(out) << out.error().Message();
  }
  // A repository with one commit on "main": a.txt of two lines and a binary file.
  std::string committedRepo(const std::string& name) {
    const std::string repo = dir_ / name;
    ::mkdir(repo.c_str(), 0755);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"config", "user.email", "dev@example.com"});
    git(repo, {"config", "user.name", "Dev"});
    git(repo, {"config", "commit.gpgsign", "false"});
    writeFile(repo + "/a.txt", "one\ntwo\n");
    writeFile(repo + "/logo.bin", std::string("\x89PNG\0\0\x01", 7));
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }
  base::Result<gitStatus> load(const std::string& folder) {
    ::unlink(log().c_str());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto st = loadGitStatus(ctx, folder);
    cancel();
    return st;
  }

  testsupport::TempDir dir_{"gitstatus-test-"};
  std::string real_git_;
  base::env::ScopedOverride env_;
};

TEST_F(GitStatusRepoTest, BranchCountsAndTheFlagsOfEveryRun) {
  ASSERT_FALSE(real_git_.empty());
  const std::string repo = committedRepo("work");
  writeFile(repo + "/a.txt", "one\nTWO\nthree\nfour\n");                 // +3 -1
  writeFile(repo + "/logo.bin", std::string("\x89PNG\0\0\x02\x03", 8));  // binary: "-"
  writeFile(repo + "/new.txt", "x\n");
  ::mkdir((repo + "/notes").c_str(), 0755);
  writeFile(repo + "/notes/n1", "n\n");
  writeFile(repo + "/notes/n2", "n\n");
  git(repo, {"add", "a.txt"});  // staged and unstaged changes count alike
  writeFile(repo + "/a.txt", "one\nTWO\nthree\nfour\nfive\n");

  ::mkdir((repo + "/notes/deep").c_str(), 0755);
  auto st = load(repo + "/notes/deep");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(
      *st, (gitStatus{.Repo = "work", .Branch = "main", .Added = 4, .Removed = 1, .Untracked = 2}));

  // Four runs (the first branch query answers); all but the first in the top-level folder.
  std::vector<std::string> runs = gitRuns(testsupport::FileText(log()));
  ASSERT_EQ(runs.size(), 4u) << testsupport::FileText(log());
  EXPECT_EQ(runs[0], repo + "/notes/deep|0|" + kSafety + " rev-parse --show-toplevel");
  EXPECT_EQ(runs[1], repo + "|0|" + kSafety + " symbolic-ref --quiet --short HEAD");
  EXPECT_EQ(runs[2], repo +
                         "|0|" + kSafety + " diff --no-ext-diff --no-textconv --numstat "
                         "HEAD --");
  EXPECT_EQ(runs[3],
            repo + "|0|" + kSafety + " status --porcelain=v1 --untracked-files=normal");
  // The filter drivers are asked for twice: for the first run, and once for all the later ones.
  EXPECT_EQ(lines(testsupport::FileText(log())).size(), runs.size() + 2);
}

TEST_F(GitStatusRepoTest, DetachedUnbornAndOutside) {
  const std::string repo = committedRepo("det");
  git(repo, {"checkout", "-q", "--detach"});
  auto sha = gitrun::runGit(base::Background(), repo, {"rev-parse", "--short", "HEAD"});
  ASSERT_TRUE(sha);
  auto st = load(repo);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (gitStatus{.Repo = "det", .Branch = base::Trimmed(*sha), .Detached = true}));

  const std::string unborn = dir_ / "fresh";
  ::mkdir(unborn.c_str(), 0755);
  git(unborn, {"init", "-q", "-b", "trunk"});
  writeFile(unborn + "/draft.md", "# draft\n");
  st = load(unborn);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (gitStatus{.Repo = "fresh", .Branch = "trunk", .Untracked = 1}));

  const std::string outside = dir_ / "home";
  st = load(outside);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("git rev-parse: exit status 128"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(gitRuns(testsupport::FileText(log())).size(), 1u);
}

TEST_F(GitStatusRepoTest, TheRepositorysConfigurationStartsNoProgram) {
  const std::string repo = committedRepo("hostile");
  const std::string marker = dir_ / "marker.sh";
  const std::string ran = dir_ / "marker-ran";
  writeFile(marker, "#!/bin/sh\necho \"$*\" >> " + ran + "\n", 0755);
  git(repo, {"config", "core.fsmonitor", marker});
  git(repo, {"config", "diff.external", marker});
  git(repo, {"config", "diff.conv.textconv", marker});
  git(repo, {"config", "filter.x.clean", marker});
  git(repo, {"config", "filter.x.process", marker});
  writeFile(repo + "/.gitattributes", "*.txt diff=conv filter=x\n");
  writeFile(repo + "/a.txt", "one\ntwo\nthree\n");

  auto st = load(repo);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Added, 1);
  EXPECT_EQ(st->Untracked, 1);  // .gitattributes
  EXPECT_EQ(testsupport::FileText(ran), "");

  // The fixture has teeth: a plain status in that repository does start the marker.
  auto plain = proc::Command("git", {"status", "--porcelain"});
  plain.Dir = repo;
  plain.Stdout = proc::Stdio::Null();
  (void)plain.Run();
  EXPECT_NE(testsupport::FileText(ran), "");
}

TEST_F(GitStatusRepoTest, PastTheDeadlineTheLoadStillSucceeds) {
  const std::string repo = committedRepo("slow");
  // The first branch query hangs (in a grandchild) until the deadline kills the group.
  recorder("case \"$*\" in *symbolic-ref*) sleep 120 & wait ;; esac\n");
  writeFile(repo + "/a.txt", "changed\n");
  ::unlink(log().c_str());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  auto st = loadGitStatus(ctx, repo);
  cancel();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (gitStatus{.Repo = "slow", .Branch = "HEAD", .Detached = true}));
  // The later runs failed before starting anything.
  EXPECT_EQ(gitRuns(testsupport::FileText(log())).size(), 2u) << testsupport::FileText(log());

  // A failing load clears the tag.
  writeFile(dir_ / "bin/git", "#!/bin/sh\nexit 128\n", 0755);
  tui::Msg msg = fetchGitStatus().fn()(base::Background());
  const auto* got = std::any_cast<gitStatusMsg>(&msg);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->status, gitStatus{});
}

}  // namespace
}  // namespace kestovan::cli
