/*
 * Checks how git output is parsed, how values are refused, and how the App's history, commit
 * detail and branch calls behave against scripted repositories and a fake remote host. The local
 * fixtures build on each other: GitHistoryTest opens one tab and points it at a repository,
 * GitHistoryConfigTest moves that tab to a new repository per case, and GitHistoryBoundTest puts a
 * waiting wrapper in front of git and swaps the App's clock. Scripts run by gitScript prepare the
 * state, the App is then called, and its answer is compared with literals or with what git itself
 * reports. Setup order matters throughout, because the tab's root, PATH and the clock are shared
 * by the calls that follow.
 */
#include "desktop/git_history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/git_branch.h"
#include "desktop/git_script_test.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/test_files_test.h"
#include "desktop/workspace_changes.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testfiles::put;
using testing::gitScript;

// Keeps the order of the rows, so one comparison checks both which commits came back and how they
// were sorted.
std::vector<std::string> messages(const std::vector<GitCommitView>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Message);
  return out;
}

// ---- pure parts ----

TEST(GitHistoryOutput, RowsComeInGroupsOfFour) {
  using namespace std::string_literals;
  // Here out holds raw NUL bytes, so it has to be a std::string built from an "s" literal; a plain
  // C string would end at the first field.
  struct tc {
    std::string name, out;
    std::vector<GitCommitView> want;
  };
  // Four fields make one row, so the eight fields of "two rows" give two. An empty last field
  // still counts: "h1\0Ann\0d\0" is a full group with an empty subject, while the single empty
  // piece after "s\0" starts a group that is dropped. In new cases, do not begin a field with a
  // digit from 0 to 7 right after "\0": the compiler would read it as part of the octal escape.
  const std::vector<tc> cases = {
      {"empty", "", {}},
      {"two rows",
       "h1\0Ann\0Mon Jan 1\0first\0h2\0Bo\0Tue Jan 2\0second"s,
       {{"h1", "Ann", "Mon Jan 1", "first"}, {"h2", "Bo", "Tue Jan 2", "second"}}},
      {"a trailing NUL", "h1\0Ann\0d\0s\0"s, {{"h1", "Ann", "d", "s"}}},
      {"an empty subject", "h1\0Ann\0d\0"s, {{"h1", "Ann", "d", ""}}},
      {"an incomplete group", "h1\0Ann\0d\0s\0h2\0Bo"s, {{"h1", "Ann", "d", "s"}}},
  };
  // The whole vectors are compared through the defaulted operator==, so a missing row, an extra
  // row or a shifted field fails the case.
  for (const tc& c : cases) EXPECT_EQ(parseGitHistoryZ(c.out), c.want) << c.name;

  EXPECT_EQ(splitGitPathsZ(std::string("a.txt\0d/\xc3\xa9 b\0\0", 12)),
            (std::vector<std::string>{"a.txt", "d/\xc3\xa9 b"}));
  EXPECT_TRUE(splitGitPathsZ("").empty());
}

TEST(GitHistoryValues, HashesAreHexDigitsOnly) {
  // The first and the last value sit on the limits, 4 and 64 digits. The others show that both
  // letter cases are taken and that blanks around the hash do not count.
  for (const char* ok : {"abcd", "0123456789abcdefABCDEF", " 1a2b3c4 ",
                         "0123456789012345678901234567890123456789012345678901234567890123"}) {
    auto h = gitCommitHashArg("git show", ok);
    ASSERT_TRUE(h) << ok;
    // The hash comes back trimmed but otherwise unchanged; its letter case is kept.
    EXPECT_EQ(*h, base::Trimmed(ok));
  }
  // "abc" is one digit too short and the last value, with 65, one too long. "HEAD", "HEAD~1" and
  // "abcd~1" are revisions git could resolve, yet they are refused because they are not plain
  // hashes.
  for (const char* bad : {"", "abc", "HEAD", "HEAD~1", "-p", "--output=x", "abcd~1", "abcd efgh",
                          "01234567890123456789012345678901234567890123456789012345678901234"}) {
    auto h = gitCommitHashArg("git show", bad);
    ASSERT_FALSE(h) << bad;
    // The message quotes the value as the caller gave it, and the text before the colon is the
    // first argument passed in.
    EXPECT_EQ(h.error().Message(),
              "git show: commit hash " + base::Quote(bad) + " must be 4 to 64 hexadecimal digits");
  }
}

TEST(GitHistoryRecords, JsonKeys) {
  EXPECT_EQ(base::CompactJson(ToJson(std::vector<GitCommitView>{{"h", "a", "d", ""}})),
            R"([{"hash":"h","author":"a","date":"d","message":""}])");
  EXPECT_EQ(base::CompactJson(ToJson(std::vector<GitCommitView>{})), "[]");
  // Whether "diff" appears depends on the optional being set, not on its length: an unset Diff
  // gives "{}", while a set but empty one in the next line keeps its key.
  EXPECT_EQ(base::CompactJson(ToJson(GitCommitDetailView{})), "{}");
  EXPECT_EQ(base::CompactJson(ToJson(GitCommitDetailView{.Diff = ""})), R"({"diff":""})");
  EXPECT_EQ(base::CompactJson(ToJson(GitCommitDetailView{.Files = {"a", "b/c"}})),
            R"({"files":["a","b/c"]})");
}

// ---- the App against real repositories ----

class GitHistoryTest : public testing::TabAppTest {
 protected:
  // The base SetUp comes first because the work folder and the App used below belong to it. The
  // tab has to be added before setRoot, which writes through tab_.
  void SetUp() override {
    TabAppTest::SetUp();
    base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");  // the fixture's environment has none
    repo_ = work_ + "/repo";
    fs::create_directories(repo_);
    tab_ = addTab("tab_a");
    setRoot(repo_);
  }
  // Writes the tab's root while holding app_->mu exclusively. Later App calls for this tab work in
  // the new folder, which lets a test move to a subfolder, or to a folder without a repository,
  // halfway through.
  void setRoot(const std::string& root) {
    std::unique_lock lock(app_->mu);
    tab_.tab->WorkspaceRoot = root;
  }
  // Runs in repo_, not in the tab's current root. After setRoot(repo_ + "/sub") the script still
  // starts at the top of the repository.
  std::string git(const std::string& script) { return gitScript(repo_, script); }
  // rev-parse ends its output with a newline, which has to go before the id can equal a row's
  // Hash.
  std::string head() { return base::Trimmed(git("$G rev-parse HEAD")); }

  // Fixed in SetUp. setRoot does not change it, so the tab's root and repo_ can differ.
  std::string repo_;
  opened tab_;
};

TEST_F(GitHistoryTest, TheNewestHundredCommitsOfTheWorkspaceOrOfOneFile) {
  // Makes 151 commits: c1 to c150 each change n.txt, then "glob" adds a file literally named
  // "*.txt" together with other.txt.
  git("$G init -q\n"
      "i=1; while [ $i -le 150 ]; do echo $i > n.txt; $G add n.txt; $G commit -qm \"c$i\"; "
      "i=$((i+1)); done\n"
      "echo one > '*.txt'; echo x > other.txt; $G add -A; $G commit -qm glob");
  auto rows = app_->WorkspaceGitHistory("tab_a", "");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 100u);
  EXPECT_EQ(rows->front().Message, "glob");
  EXPECT_EQ(rows->front().Hash, head());
  EXPECT_EQ(rows->front().Author, "Tester");
  EXPECT_FALSE(rows->front().Date.empty());
  // The hundred rows are "glob" plus the 99 commits from c150 down to c52.
  EXPECT_EQ(rows->back().Message, "c52");

  rows = app_->WorkspaceGitHistory("", "n.txt");  // the active tab
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 100u);
  EXPECT_EQ(rows->front().Message, "c150");
  // "glob" did not touch n.txt, so the limit counts commits of this file alone: c150 down to c51
  // is a hundred.
  EXPECT_EQ(rows->back().Message, "c51");

  // A path is that file only: "*.txt" is not a pattern over the others.
  rows = app_->WorkspaceGitHistory("tab_a", "*.txt");
  ASSERT_TRUE(rows) << rows.error().Message();
  // Read as a pattern, "*.txt" would also match n.txt and bring in the numbered commits.
  EXPECT_EQ(messages(*rows), std::vector<std::string>{"glob"});
  rows = app_->WorkspaceGitHistory("tab_a", "never.txt");
  ASSERT_TRUE(rows) << rows.error().Message();
  // A path without any commit is a valid question with an empty answer, not an error.
  EXPECT_TRUE(rows->empty());

  // An unknown id is an error; it does not fall back to the active tab as the empty id does.
  rows = app_->WorkspaceGitHistory("tab_zz", "");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "tab \"tab_zz\" not found");
  // work_ is the parent of repo_. Git looks for a repository in the folder and upwards, not
  // downwards, so the one in repo_ is not found.
  setRoot(work_);  // no repository
  rows = app_->WorkspaceGitHistory("tab_a", "");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Message().starts_with("git log: ")) << rows.error().Message();
}

TEST_F(GitHistoryTest, BranchesAndCheckout) {
  git("$G init -q");
  // No commit yet: no branch either, and that is an empty list.
  auto branches = app_->GitBranches();
  ASSERT_TRUE(branches) << branches.error().Message();
  EXPECT_TRUE(branches->empty());

  git("echo a > a.txt; $G add a.txt; $G commit -qm one; $G branch side; $G branch alpha");
  branches = app_->GitBranches();
  ASSERT_TRUE(branches) << branches.error().Message();
  // The names come back sorted: "trunk" existed first and "side" was made before "alpha".
  EXPECT_EQ(*branches, (std::vector<std::string>{"alpha", "side", "trunk"}));

  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the checkout
  // worked.
  EXPECT_FALSE(app_->GitCheckout("side"));
  EXPECT_EQ(workspaceGitBranch(base::Background(), repo_), "side");

  base::Error err = app_->GitCheckout("nope");
  ASSERT_TRUE(err);
  // The name passes the App's own check, so this refusal is git's text behind the "git checkout: "
  // prefix.
  EXPECT_EQ(err.Message(), "git checkout: fatal: invalid reference: nope");

  // A commit id detaches the head: the tab shows "@" and the short id.
  const std::string id = head();
  EXPECT_FALSE(app_->GitCheckout(id));
  EXPECT_EQ(workspaceGitBranch(base::Background(), repo_),
            "@" + base::Trimmed(git("$G rev-parse --short HEAD")));
}

TEST_F(GitHistoryTest, ValuesThatWouldBeOptionsAreRefusedAndWriteNothing) {
  // The uncommitted line "local" is the witness: a forced checkout, or a checkout of "." as a
  // path, would discard it, and the status check at the end would then come back empty.
  git("$G init -q; echo a > a.txt; $G add a.txt; $G commit -qm one; "
      "echo b >> a.txt; $G commit -qam two; echo local >> a.txt");
  const std::string id = head();
  struct tc {
    std::string name;
    std::function<base::Error()> call;
    std::string want;  // the whole message
  };
  // The returned closure outlives this call, so path is captured by value; a reference would
  // dangle by the time the case runs.
  auto history = [&](std::string path) {
    return [this, path] { return app_->WorkspaceGitHistory("tab_a", path).error(); };
  };
  // A call that succeeds is turned into an empty Error, which makes its case fail at ASSERT_TRUE
  // instead of passing unnoticed.
  auto detail = [&](std::string hash, std::string path) {
    return [this, hash, path] {
      auto d = app_->WorkspaceGitCommitDetail("tab_a", hash, path);
      return d ? base::Error() : d.error();
    };
  };
  // The prefix shows which git command the request was heading for: a commit detail without a path
  // reports "git diff-tree", one with a path "git show". That is why the hash cases carry
  // different prefixes.
  const std::vector<tc> cases = {
      {"checkout --output=x", [&] { return app_->GitCheckout("--output=x"); },
       R"(git checkout: branch "--output=x" must not start with "-")"},
      {"checkout -f", [&] { return app_->GitCheckout("-f"); },
       R"(git checkout: branch "-f" must not start with "-")"},
      // "." is no branch; as a path it would throw the local change away.
      {"checkout .", [&] { return app_->GitCheckout("."); },
       "git checkout: fatal: invalid reference: ."},
      {"history --output=x", history("--output=x"),
       R"(git log: path "--output=x" must not start with "-")"},
      {"detail hash -p", detail("-p", ""),
       R"(git diff-tree: commit hash "-p" must be 4 to 64 hexadecimal digits)"},
      {"detail hash HEAD~1", detail("HEAD~1", "a.txt"),
       R"(git show: commit hash "HEAD~1" must be 4 to 64 hexadecimal digits)"},
      {"detail hash --output=x", detail("--output=x", "a.txt"),
       R"(git show: commit hash "--output=x" must be 4 to 64 hexadecimal digits)"},
      {"detail path --output=x", detail(id, "--output=x"),
       R"(git show: path "--output=x" must not start with "-")"},
  };
  for (const tc& c : cases) {
    base::Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  // "--output=x" taken as an option would create a file x in the folder git runs in, so both the
  // repository and its parent are checked.
  EXPECT_FALSE(fs::exists(repo_ + "/x"));
  EXPECT_FALSE(fs::exists(work_ + "/x"));
  // " M" is a change in the working tree that is not staged, which means the line "local" survived
  // all the cases.
  EXPECT_EQ(git("$G status --porcelain"), " M a.txt\n");
  EXPECT_EQ(workspaceGitBranch(base::Background(), repo_), "trunk");
}

TEST_F(GitHistoryTest, ACommitsFilesBelowTheWorkspaceFolderAndOneFilesPatch) {
  // The second commit touches three files, one of them outside sub, and one whose name has a blank
  // and a non-ASCII letter.
  git("$G init -q; mkdir -p sub/d other; echo a > sub/a.txt; echo b > other/b.txt; "
      "$G add -A; $G commit -qm root; "
      "echo a2 >> sub/a.txt; echo c > 'sub/d/é c.txt'; echo b2 >> other/b.txt; "
      "$G add -A; $G commit -qm both");
  const std::string both = head();
  const std::string root = base::Trimmed(git("$G rev-parse HEAD~1"));
  setRoot(repo_ + "/sub");

  auto d = app_->WorkspaceGitCommitDetail("tab_a", both, "");
  ASSERT_TRUE(d) << d.error().Message();
  // other/b.txt is left out because it lies outside the workspace folder, and the paths are
  // relative to sub. The accented name arrives as raw bytes, not in the quoted, escaped form git
  // prints by default.
  EXPECT_EQ(d->Files, (std::vector<std::string>{"a.txt", "d/é c.txt"}));
  EXPECT_FALSE(d->Diff);
  // The first commit has no parent and still lists its files; a short id serves.
  d = app_->WorkspaceGitCommitDetail("tab_a", root.substr(0, 8), "");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Files, (std::vector<std::string>{"a.txt"}));

  d = app_->WorkspaceGitCommitDetail("tab_a", both, "a.txt");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Diff);
  // The header names a/a.txt and not a/sub/a.txt: the patch is relative to the workspace folder,
  // like the file list.
  EXPECT_TRUE(d->Diff->starts_with("diff --git a/a.txt b/a.txt")) << *d->Diff;
  EXPECT_NE(d->Diff->find("\n+a2"), std::string::npos) << *d->Diff;
  EXPECT_TRUE(d->Files.empty());
  // A file the commit did not touch: an empty patch, present.
  d = app_->WorkspaceGitCommitDetail("tab_a", root, "d/é c.txt");
  ASSERT_TRUE(d) << d.error().Message();
  // Comparing with an optional that holds "" would fail for an unset Diff, so this tells an empty
  // patch from a missing one.
  EXPECT_EQ(d->Diff, std::optional<std::string>(""));

  // Eight hexadecimal digits pass the hash check, so this request reaches git, and the failure is
  // that no such commit exists.
  d = app_->WorkspaceGitCommitDetail("tab_a", "deadbeef", "");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message().starts_with("git diff-tree: ")) << d.error().Message();
}

// ---- what a repository's configuration names ----

// Every case starts from this history: "two" appends "b" to a.txt.
constexpr const char* kTwoCommits =
    "$G init -q; echo a > a.txt; $G add a.txt; $G commit -qm one; echo b >> a.txt; "
    "$G commit -qam two\n";

// A submodule "sub" whose commit the newest commit moved, from a source repository beside the
// case's folder.
constexpr const char* kMovedSubmodule =
    "mkdir ../src-$$ && (cd ../src-$$ && $G init -q && echo s > s.txt && $G add s.txt && "
    "$G commit -qm s)\n"
    "$G -c protocol.file.allow=always submodule add -q ../src-$$ sub && $G commit -qm add-sub\n"
    "(cd sub && echo s2 >> s.txt && $G commit -qam s2) && $G add sub && $G commit -qm move-sub\n";

// HEAD becomes a child of itself, "signed", carrying a signature block (which no key made: a
// check of it starts gpg.program all the same), and a.txt gains "c".
constexpr const char* kSignedCommit =
    R"(echo c >> a.txt; $G add a.txt; t=$($G write-tree); p=$($G rev-parse HEAD)
c=$(printf 'tree %s\nparent %s\nauthor Tester <tester@example.test> 1700000000 +0000\ncommitter Tester <tester@example.test> 1700000000 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n\nsigned\n' $t $p | $G hash-object -t commit -w --stdin)
$G update-ref HEAD $c
)";

class GitHistoryConfigTest : public GitHistoryTest {
 protected:
  // A fresh repository work_/<name> made by kTwoCommits and script, the tab's root.
  std::string freshRepo(const std::string& name, const std::string& script) {
    // Each name must be new within a test, because the script runs "git init" and commits in that
    // folder. kTwoCommits ends with a newline, so script starts on a line of its own.
    const std::string dir = work_ + "/" + name;
    fs::create_directories(dir);
    gitScript(dir, kTwoCommits + script);
    setRoot(dir);
    return dir;
  }
  // "" on success, else what went wrong.
  using action = std::function<std::string(const std::string& dir)>;

  // The folder argument is ignored here: freshRepo has already made it the root of the active tab,
  // where GitCheckout works.
  action checkout(std::string branch) {
    return [this, branch](const std::string&) {
      base::Error err = app_->GitCheckout(branch);
      return err ? err.Message() : std::string();
    };
  }
  action historyHeads(std::string subject) {
    return [this, subject](const std::string&) -> std::string {
      auto rows = app_->WorkspaceGitHistory("tab_a", "");
      if (!rows) return rows.error().Message();
      if (rows->empty() || rows->front().Message != subject) return "history without " + subject;
      return "";
    };
  }
  // The newest commit's patch of path holds want.
  action patchHolds(std::string path, std::string want) {
    // The commit id is looked up when the action runs. The cases are built before their
    // repositories exist, so it cannot be captured earlier.
    return [this, path, want](const std::string& dir) -> std::string {
      const std::string id = base::Trimmed(gitScript(dir, "$G rev-parse HEAD"));
      auto d = app_->WorkspaceGitCommitDetail("tab_a", id, path);
      if (!d) return d.error().Message();
      if (!d->Diff || d->Diff->find(want) == std::string::npos) {
        return "patch without " + want + ": " + d->Diff.value_or("(none)");
      }
      return "";
    };
  }
  // The change list's detail of path is git's and holds want.
  action changeHolds(std::string path, std::string want) {
    // Source has to be "git" as well; otherwise a diff taken from elsewhere could hold the wanted
    // text without git having produced it.
    return [this, path, want](const std::string&) -> std::string {
      auto d = app_->WorkspaceChangeDetail("tab_a", path);
      if (!d) return d.error().Message();
      if (d->Source != "git" || !d->Diff || d->Diff->find(want) == std::string::npos) {
        return "change detail (" + d->Source + ") without " + want + ": " +
               d->Diff.value_or("(none)");
      }
      return "";
    };
  }
  action listed() {
    return [this](const std::string&) {
      const WorkspaceChangesView v = app_->WorkspaceChanges("tab_a");
      return v.GitAvailable ? std::string() : v.GitErr;
    };
  }
  // Runs the actions in order and returns the first failure, so later ones are skipped. The vector
  // is captured by value and the closure needs no fixture of its own, hence static.
  static action all(std::vector<action> actions) {
    return [actions](const std::string& dir) {
      for (const action& a : actions) {
        if (std::string err = a(dir); !err.empty()) return err;
      }
      return std::string();
    };
  }
};

// Each case names a program in the repository's configuration (or its hooks) that writes a
// marker. The views' runs never start it; the same repository asked by plain git does, so the
// fixture is known to be live.
TEST_F(GitHistoryConfigTest, ProgramsTheRepositoryNamesNeverRun) {
  // act and control ask the same repository. control refers to no $M itself; it relies on the hook
  // or setting that setup left behind.
  struct tc {
    std::string name;
    std::string setup;    // after kTwoCommits; $M is the marker-writing program
    action act;           // the views' calls
    std::string control;  // plain git that starts $M
  };
  // Setups name $M after the git commands that would start it, so they leave no marker themselves.
  // Controls have to provoke the program: "git show" starts an external diff only with --ext-diff,
  // whereas "git diff" does so by itself. In the smudge case the action ends on side, so the
  // control goes to trunk, which removes a.dat, and back to side, which writes it again through
  // the filter.
  const std::vector<tc> cases = {
      {"post-checkout hook", "$G branch side; cp \"$M\" .git/hooks/post-checkout",
       checkout("side"), "$G checkout -q trunk"},
      {"smudge filter on checkout",
       "$G checkout -q -b side; echo '*.dat filter=mark' > .gitattributes; echo d > a.dat; "
       "$G add -A; $G commit -qm dat; $G checkout -q trunk; $G config filter.mark.smudge \"$M\"",
       checkout("side"), "$G checkout -q trunk; $G checkout -q side"},
      {"external diff, commit patch", "$G config diff.external \"$M\"", patchHolds("a.txt", "+b"),
       "$G show --ext-diff HEAD -- a.txt"},
      {"external diff, change detail", "$G config diff.external \"$M\"; echo c >> a.txt",
       changeHolds("a.txt", "+c"), "$G diff HEAD -- a.txt"},
      {"textconv, commit patch",
       "echo '*.txt diff=conv' > .gitattributes; $G config diff.conv.textconv \"$M\"",
       patchHolds("a.txt", "+b"), "$G show HEAD -- a.txt"},
      {"textconv, change detail",
       "echo '*.txt diff=conv' > .gitattributes; $G config diff.conv.textconv \"$M\"; "
       "echo c >> a.txt",
       changeHolds("a.txt", "+c"), "$G diff HEAD -- a.txt"},
      // The submodule's own configuration (.git/modules/sub/config), out of reach of the
      // superproject's run options, names the external diff its inner diff would start.
      {"submodule inner diff, commit patch",
       std::string(kMovedSubmodule) +
           "$G config diff.submodule diff; $G -C sub config diff.external \"$M\"",
       patchHolds("sub", "+Subproject commit "), "$G show HEAD -- sub"},
      {"submodule inner diff, change detail",
       std::string(kMovedSubmodule) +
           "(cd sub && echo s3 >> s.txt && $G commit -qam s3)\n"
           "$G config diff.submodule diff; $G -C sub config diff.external \"$M\"",
       changeHolds("sub", "+Subproject commit "), "$G diff HEAD -- sub"},
      {"signature check, history",
       std::string(kSignedCommit) +
           "$G config log.showSignature true; $G config gpg.program \"$M\"",
       historyHeads("signed"), "$G log -1"},
      {"signature check, commit patch",
       std::string(kSignedCommit) +
           "$G config log.showSignature true; $G config gpg.program \"$M\"",
       patchHolds("a.txt", "+c"), "$G show HEAD -- a.txt"},
      {"file monitor", "$G branch side; $G config core.fsmonitor \"$M\"",
       all({listed(), historyHeads("two"), patchHolds("a.txt", "+b"), checkout("side")}),
       "$G status"},
  };
  // The index goes into the marker, the program and the folder, so one case's marker cannot be
  // taken for another's.
  for (size_t i = 0; i < cases.size(); ++i) {
    const tc& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string marker = work_ + "/marker-" + std::to_string(i);
    const std::string program = work_ + "/mark-" + std::to_string(i) + ".sh";
    // The program logs its own name and arguments, and a failing check below prints that log,
    // showing how it was started.
    put(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n");
    ::chmod(program.c_str(), 0755);
    // The assignment to M comes before the setup text in the same shell script, which is what lets
    // the setups expand $M.
    const std::string dir =
        freshRepo("case-" + std::to_string(i), "M='" + program + "'\n" + c.setup);

    // The action has to succeed for the marker check to mean anything: a call refused early would
    // start no program either. It also has to come before the control, which writes the marker on
    // purpose.
    EXPECT_EQ(c.act(dir), "");
    EXPECT_FALSE(fs::exists(marker)) << testfiles::read(marker);

    // The exit status and output are discarded because the marker program is no real diff, filter
    // or gpg, so git may well fail here. Only the marker counts.
    gitScript(dir, c.control + " >/dev/null 2>&1; true");
    EXPECT_TRUE(fs::exists(marker)) << "the fixture starts no program";
  }
}

TEST_F(GitHistoryConfigTest, ARepositorysColourSettingsPutNoEscapesIntoPatches) {
  for (const std::string key : {"color.ui", "color.diff"}) {
    SCOPED_TRACE(key);
    // "always" makes git colour its output even when it goes to a pipe. The extra line "c" stays
    // uncommitted and gives the change detail below something to show.
    const std::string dir = freshRepo(key, "$G config " + key + " always; echo c >> a.txt");
    auto patch = app_->WorkspaceGitCommitDetail(
        "tab_a", base::Trimmed(gitScript(dir, "$G rev-parse HEAD")), "a.txt");
    ASSERT_TRUE(patch) << patch.error().Message();
    ASSERT_TRUE(patch->Diff);
    // A coloured patch would begin with an escape sequence before "diff", so the check for the
    // plain start covers the very first byte.
    EXPECT_TRUE(patch->Diff->starts_with("diff --git a/a.txt b/a.txt\n")) << *patch->Diff;
    EXPECT_EQ(patch->Diff->find('\x1b'), std::string::npos) << *patch->Diff;

    auto change = app_->WorkspaceChangeDetail("tab_a", "a.txt");
    ASSERT_TRUE(change) << change.error().Message();
    ASSERT_TRUE(change->Diff);
    EXPECT_EQ(change->Source, "git");
    EXPECT_EQ(change->Diff->find('\x1b'), std::string::npos) << *change->Diff;
    // The single added line is the uncommitted "c".
    EXPECT_EQ(change->Added, 1);

    // Plain git of the same repository does colour its patches.
    EXPECT_NE(gitScript(dir, "$G show HEAD -- a.txt").find('\x1b'), std::string::npos);
  }
}

// ---- bounds ----

// git through a wrapper that, for a checkout or a log, waits until the test lets it go.
class GitHistoryBoundTest : public GitHistoryTest {
 protected:
  // The real git is looked up while PATH still leads to it; looked up after the switch, the
  // wrapper would find itself and exec itself without end. The clock comes last, so the App's
  // bounds then move only when the test advances clock_.
  void SetUp() override {
    GitHistoryTest::SetUp();
    const std::string real = base::Trimmed(gitScript(work_, "command -v git"));
    // The arguments are padded with blanks so that " checkout " or " log " matches a whole word
    // anywhere among them, also behind global options. The wrapper reports through one file, polls
    // for the other, then replaces itself with the real git and the same arguments.
    put(work_ + "/bin/git", "#!/bin/sh\ncase \" $* \" in *' checkout '*|*' log '*)\n"
                            "  : > '" + started() + "'\n"
                            "  while [ ! -e '" + release() + "' ]; do sleep 0.02; done ;;\n"
                            "esac\nexec '" + real + "' \"$@\"\n");
    ::chmod((work_ + "/bin/git").c_str(), 0755);
    git("$G init -q; echo a > a.txt; $G add a.txt; $G commit -qm one; $G branch side");
    base::env::Set("PATH", work_ + "/bin:/usr/local/bin:/usr/bin:/bin");
    app_->clock = &clock_;
  }
  // clock_ belongs to this fixture and is destroyed before the base class's members, so the App
  // must stop pointing at it first.
  void TearDown() override {
    app_->clock = &base::RealClock();
    GitHistoryTest::TearDown();
  }
  // Made by the wrapper once git is held; release() is made by the test to let it go. Files are
  // used because the two sides are separate processes.
  std::string started() const { return work_ + "/started"; }
  std::string release() const { return work_ + "/release"; }

  // Runs call on a thread; once git waits, moves the clock by d and lets git go. The call's
  // error.
  base::Error heldFor(base::Duration d, const std::function<base::Error()>& call) {
    // Files left by an earlier call would spoil this one: an old release lets git run straight
    // through, and an old started moves the clock before git is there.
    fs::remove(started());
    fs::remove(release());
    base::Error err;
    // The call blocks until its git run ends, so it needs its own thread. err is written there and
    // read only after join.
    std::thread t([&] { err = call(); });
    bool waiting = false;
    // Waits in real time, at most 2000 rounds of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !(waiting = fs::exists(started())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Moving the clock before git runs could fall before the call has set its deadline, and the
    // time would then not count against it.
    if (waiting) clock_.Advance(d);
    // Done even when git did not show up: a wrapper that starts late would otherwise poll forever
    // and join would hang.
    put(release());
    t.join();
    EXPECT_TRUE(waiting) << "git never ran";
    return err;
  }

  base::FakeClock clock_;
};

TEST_F(GitHistoryBoundTest, ACheckoutOutlivesTheListingBoundAndIsStillBounded) {
  using namespace std::chrono_literals;
  // Longer than a listing may take: the checkout goes on and switches.
  EXPECT_FALSE(heldFor(kWorkspaceGitTimeout + 1s, [&] { return app_->GitCheckout("side"); }));
  // The clock moved one second past the listing bound, and the branch still changed.
  EXPECT_EQ(workspaceGitBranch(base::Background(), repo_), "side");

  // Five minutes end it.
  base::Error err = heldFor(300s, [&] { return app_->GitCheckout("trunk"); });
  ASSERT_TRUE(err);
  // Is finds the deadline error inside the wrapped one. The clock moved by exactly 300 seconds, so
  // reaching the bound is enough to end the run.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  // The stopped checkout left the branch where the first one had put it.
  EXPECT_EQ(workspaceGitBranch(base::Background(), repo_), "side");

  // The history keeps the listing bound.
  err = heldFor(kWorkspaceGitTimeout, [&] {
    auto rows = app_->WorkspaceGitHistory("tab_a", "");
    return rows ? base::Error() : rows.error();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
}

// ---- a remote target ----

TEST_F(GitHistoryTest, ARemoteTargetAnswersHistoryAndRefusesBranches) {
  // The local repository is valid and has a commit "local", so an answer taken from it instead of
  // the remote host would show up in the comparisons.
  git("$G init -q; echo a > a.txt; $G add a.txt; $G commit -qm local");
  auto seam = std::make_shared<testing::FakeRemoteSeam>();
  seam->view.client = std::make_shared<testing::FakeHistoryClient>();
  seam->view.ok = true;
  app_->remoteWorkbench = seam;

  const std::string refusal =
      "CAPABILITY_UNAVAILABLE: Remote Workbench does not expose Git branch mutation";
  auto branches = app_->GitBranches();
  ASSERT_FALSE(branches);
  EXPECT_EQ(branches.error().Message(), refusal);
  base::Error err = app_->GitCheckout("trunk");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), refusal);

  const std::string hash(40, 'a');
  seam->results["git/history"] =
      base::ParseJson(R"({"commits":[{"hash":")" + hash +
                      R"(","author":"Remy","date":"2026-01-02T03:04:05Z","message":"far"}],)"
                      R"("truncated":false,"returnedItems":1})")
          .value();
  // The tab id is not looked up for a remote target, so an unknown one still works. The path is
  // trimmed and its backslash turned into a slash, as the first recorded request shows.
  auto rows = app_->WorkspaceGitHistory("no_such_tab", " src\\main.go ");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (std::vector<GitCommitView>{{hash, "Remy", "2026-01-02T03:04:05Z", "far"}}));

  seam->results["git/commitDetail"] =
      base::ParseJson(
          R"({"kind":"files","files":[{"path":"a.go","status":"M","additions":1,"deletions":0},)"
          R"({"path":"b/c.go","oldPath":"c.go","status":"R","additions":0,"deletions":0}],)"
          R"("hasMore":true,"nextCursor":"files:2"})")
          .value();
  auto d = app_->WorkspaceGitCommitDetail("", " abcd1234 ", "");
  ASSERT_TRUE(d) << d.error().Message();
  // Only the path of each entry is kept, and a renamed file appears under its new name. "hasMore"
  // does not lead to a second request; the count at the end confirms it.
  EXPECT_EQ(*d, (GitCommitDetailView{.Files = {"a.go", "b/c.go"}}));

  seam->results["git/commitDetail"] =
      base::ParseJson(R"({"kind":"patch","path":"a.go","body":"@@ -1 +1 @@","sizeBytes":11,)"
                      R"("returnedBytes":11,"truncated":false})")
          .value();
  d = app_->WorkspaceGitCommitDetail("", "abcd1234", "dir\\a.go");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, (GitCommitDetailView{.Diff = "@@ -1 +1 @@"}));

  // An answer that breaks the protocol's rules fails; so does a lost connection.
  seam->results["git/history"] =
      base::ParseJson(R"({"commits":[],"truncated":false,"returnedItems":3})").value();
  // The answer claims three returned items but carries no commits, and this mismatch makes the
  // call fail.
  EXPECT_FALSE(app_->WorkspaceGitHistory("", ""));
  // Without a stored result for the method, the fake reports a lost connection.
  seam->results.erase("git/commitDetail");
  d = app_->WorkspaceGitCommitDetail("", "abcd1234", "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "connection lost");

  std::lock_guard lock(seam->mu);
  // Two history and three detail calls make five; the refused branch operations sent nothing.
  ASSERT_EQ(seam->requests.size(), 5u);
  EXPECT_EQ(seam->requests[0].first, "git/history");
  EXPECT_EQ(seam->requests[0].second, (base::Json{{"path", "src/main.go"}}));
  EXPECT_EQ(seam->requests[1].second, (base::Json{{"hash", "abcd1234"}, {"limit", 1000}}));
  // A path asks for one patch: no page limit then (the protocol forbids it).
  EXPECT_EQ(seam->requests[2].second, (base::Json{{"hash", "abcd1234"}, {"path", "dir/a.go"}}));
  // An empty path is left out of the request instead of being sent as "".
  EXPECT_EQ(seam->requests[3].second, base::Json::object());
  EXPECT_TRUE(seam->hadDeadline);
}

}  // namespace
}  // namespace kestovan::desktop
