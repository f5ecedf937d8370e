/*
 * Checks how a workspace's changed files are listed and how one file's diff is produced, starting
 * from pure path, JSON and file-reading helpers and ending with the App itself. The App tests
 * share a fixture that gives them a temporary folder and a tab rooted there. A test writes files,
 * runs a git script in that folder, feeds checkpoints to the tab's controller, or does several of
 * these, then asks for the list and for single details. Order matters in the setup: what is
 * written before the commit is the baseline, and what is written after it is the change. The last
 * test swaps in a fake remote host and compares both the answers and the recorded requests.
 */
#include "desktop/workspace_changes.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "checkpoint/checkpoint.h"
#include "desktop/app.h"
#include "desktop/git_script_test.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/test_files_test.h"
#include "desktop/views.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testfiles::put;

// 2097152 bytes. The tests use it as the largest size still accepted, so limit + 1 is the smallest
// input that must come back truncated.
constexpr size_t kChangeLimit = 2 * 1024 * 1024;

using testing::gitScript;

// The names of this process's children that are still there (zombies included).
std::vector<std::string> childProcesses() {
  std::vector<std::string> names;
  // Linux records children per thread, under the thread that started them, so the walk covers the
  // threads of this process and not just the calling one.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return names;
  while (dirent* t = ::readdir(tasks)) {
    // Skips "." and "..", since the remaining entries are thread ids.
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    // The children file is one line of pids separated by spaces, which stream extraction splits.
    for (std::string pid; in >> pid;) {
      std::string comm;
      std::ifstream(std::string("/proc/") + pid + "/comm") >> comm;
      // The pid and command name are kept together so that a failed comparison with the empty list
      // shows which process was left.
      names.push_back(pid + ":" + comm);
    }
  }
  ::closedir(tasks);
  return names;
}

// Keeps the order of the view, so comparing the result with a literal list checks the sorting as
// well as the membership.
std::vector<std::string> changedPaths(const WorkspaceChangesView& v) {
  std::vector<std::string> out;
  for (const auto& f : v.Files) out.push_back(f.Path);
  return out;
}

// The result points into v.Files, so it is valid only while v lives and its list is unchanged;
// nullptr means the path is not listed.
const WorkspaceChangeView* findChange(const WorkspaceChangesView& v, const std::string& path) {
  for (const auto& f : v.Files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

// Fills the record by position: turn, time, prompt, paths. Reordering the fields of
// checkpoint::Meta would change what the tests feed in.
checkpoint::Meta checkpointMeta(int64_t turn, std::string time, std::string prompt,
                      std::vector<std::string> paths) {
  return checkpoint::Meta{turn, std::move(time), std::move(prompt), std::move(paths)};
}

// ---- pure parts ----

TEST(WorkspaceChangePaths, NormaliseAgainstTheBase) {
  // An empty result covers two situations: the path leaves /w, or it names /w itself. For example
  // "a/../b.txt" folds to "b.txt" and stays inside, "a/../../x" climbs one level above the base,
  // and "a/.." folds to the base. "/w2/x" shows that containment goes by whole segments, not by
  // leading characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "a/b.txt"},
      {"  a//b/./c.txt ", "a/b/c.txt"},
      {"a/../b.txt", "b.txt"},
      {"/w/x/y.txt", "x/y.txt"},  // absolute inside the base
      {"", ""},
      {"  ", ""},
      {".", ""},
      {"a/..", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"/w", ""},
      {"/other/x", ""},  // absolute outside
      {"/w2/x", ""},     // a sibling sharing the prefix
      {"x\\y", "x\\y"},  // a backslash is part of a name here
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(normalizeWorkspaceRelPath("/w", path), want) << path;
  }
}

TEST(WorkspaceChangePaths, GitPrefixIsRemovedFirst) {
  struct tc {
    std::string prefix, path, want;
  };
  // The prefix is the workspace's own path inside the repository, with a closing slash. Stripping
  // "sub/" from "sub/d/a.txt" leaves "d/a.txt", while "subway/a.txt" does not begin with "sub/"
  // and gives nothing. A path equal to the prefix leaves no file name, so it is empty too. The
  // blanks around " sub/ " must not defeat the match.
  const std::vector<tc> cases = {
      {"", "a.txt", "a.txt"},
      {"sub/", "sub/a.txt", "a.txt"},
      {" sub/ ", "sub/d/a.txt", "d/a.txt"},
      {"sub/", "other/a.txt", ""},  // outside the workspace
      {"sub/", "subway/a.txt", ""},
      {"sub/", "sub/", ""},
      {"sub/", "", ""},
      {"", "../x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspaceRelPathFromGitPrefix("/r/sub", c.prefix, c.path), c.want)
        << c.prefix << " " << c.path;
  }
}

TEST(WorkspaceChangeRecords, JsonKeysAndOmissions) {
  // Even a default view writes files and gitAvailable, while its empty branch and error texts
  // leave no key behind.
  EXPECT_EQ(base::CompactJson(ToJson(WorkspaceChangesView{})),
            R"({"files":[],"gitAvailable":false})");
  WorkspaceChangesView v;
  v.GitAvailable = true;
  v.GitBranch = "@abc1234";
  // Fields not named here stay at their defaults, and the expected text below shows that those
  // keys disappear for this entry, while the second entry fills them and shows the key order.
  v.Files.push_back({.Path = "a.txt", .Sources = {"git"}, .GitStatus = "??"});
  v.Files.push_back({.Path = "new.txt",
                     .OldPath = "old.txt",
                     .Sources = {"session", "git"},
                     .GitStatus = "R",
                     .Turns = {3, 4},
                     .LatestPrompt = "rename it",
                     .LatestTime = 1700000000123});
  EXPECT_EQ(base::CompactJson(ToJson(v)),
            R"({"files":[{"path":"a.txt","sources":["git"],"gitStatus":"??"},)"
            R"({"path":"new.txt","oldPath":"old.txt","sources":["session","git"],)"
            R"("gitStatus":"R","turns":[3,4],"latestPrompt":"rename it",)"
            R"("latestTime":1700000000123}],"gitAvailable":true,"gitBranch":"@abc1234"})");

  // A diff that is present but empty (a binary change) stays; an absent one is left out.
  EXPECT_EQ(base::CompactJson(ToJson(WorkspaceChangeDetailView{})), "{}");
  EXPECT_EQ(base::CompactJson(
                ToJson(WorkspaceChangeDetailView{.Diff = "", .Source = "session", .Binary = true})),
            R"({"diff":"","source":"session","binary":true})");
  EXPECT_EQ(base::CompactJson(ToJson(
                WorkspaceChangeDetailView{.Diff = "d", .Source = "git", .Added = 2, .Removed = 1})),
            R"({"diff":"d","source":"git","added":2,"removed":1})");
  // Truncation is reported without a diff key, which differs from the empty diff of a binary
  // change.
  EXPECT_EQ(
      base::CompactJson(ToJson(WorkspaceChangeDetailView{.Source = "git", .Truncated = true})),
      R"({"source":"git","truncated":true})");
}

TEST(WorkspaceChangeText, LinksAreTheirTargetAndOddFilesFail) {
  // The process id keeps simultaneous runs apart, and the removal that follows clears what an
  // interrupted run with the same id may have left.
  const std::string base = ::testing::TempDir() + "/wct-" + std::to_string(::getpid());
  fs::remove_all(base);
  // The outside folder is a sibling whose path begins with the text of base, so a check by string
  // prefix alone would wrongly take it for inside.
  const std::string outside = base + "-outside";
  fs::remove_all(outside);
  put(base + "/a.txt", "hello\n");
  put(outside + "/secret.txt", "secret\n");
  fs::create_symlink("a.txt", base + "/link");
  fs::create_directory_symlink(outside, base + "/out");
  fs::create_directories(base + "/dir");
  // A plain blocking open of a fifo for reading waits until a writer appears. None exists here, so
  // code that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);

  auto t = workspaceCurrentText(base, base + "/a.txt");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->text, "hello\n");
  EXPECT_TRUE(t->exists);

  // A missing file is a normal answer, not an error: exists is false and the text is empty, which
  // fits a file that was deleted.
  t = workspaceCurrentText(base, base + "/missing.txt");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->exists);
  EXPECT_EQ(t->text, "");

  t = workspaceCurrentText(base, base + "/link");  // the link, not the file it names
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "a.txt");

  // A folder link on the way leads outside: refused, nothing read, whether what lies there is a
  // file, a link (whose target text would tell) or nothing (whose absence would tell).
  fs::create_symlink("told-by-the-link", outside + "/l");
  // This link reaches the same outside folder by climbing with "..", whereas "out" holds that
  // folder's path as given, so both forms of target are tried.
  fs::create_directory_symlink("../" + fs::path(outside).filename().string(), base + "/up");
  for (const char* through : {"out/secret.txt", "out/l", "out/none.txt", "up/l", "up/none.txt"}) {
    t = workspaceCurrentText(base, base + "/" + through);
    ASSERT_FALSE(t) << through << ": " << t->text;
    // The same error kind is expected for a file, a link and a missing name, so the answer does
    // not reveal which of them lies outside.
    EXPECT_TRUE(base::Is(t.error(), ErrPermission)) << through << ": " << t.error().Message();
  }
  // A folder link that stays beneath the base is followed.
  put(base + "/dir/in.txt", "inner\n");
  fs::create_directory_symlink("dir", base + "/inner");
  t = workspaceCurrentText(base, base + "/inner/in.txt");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->text, "inner\n");
  // A missing parent folder counts as a missing file as well, not as a failure.
  t = workspaceCurrentText(base, base + "/nodir/x.txt");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->exists);

  // A folder and a fifo exist but have no text to compare, so they fail with a message that quotes
  // the full path.
  for (const char* odd : {"dir", "fifo"}) {
    t = workspaceCurrentText(base, base + "/" + odd);
    ASSERT_FALSE(t) << odd;
    EXPECT_EQ(t.error().Message(),
              "workspace change path " + base::Quote(base + "/" + odd) + " is not a regular file");
  }

  // One byte past the limit gives the truncated flag and no text at all, rather than the first two
  // mebibytes.
  put(base + "/big.txt", std::string(kChangeLimit + 1, 'x'));
  t = workspaceCurrentText(base, base + "/big.txt");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(t->text, "");
  fs::remove_all(base);
  fs::remove_all(outside);
}

// ---- the App, local ----

class WorkspaceChangesTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");  // the fixture's environment has none
    // The folder starts without a repository; tests that need one run git init themselves, and the
    // plain folder test relies on its absence.
    repo_ = tmp_ + "/repo";
    fs::create_directories(repo_);
    tab_ = addTab("tab_a");
    setRoot(repo_);
  }
  // WorkspaceRoot is read by the App under a shared lock on mu, so changing it takes the exclusive
  // lock.
  void setRoot(const std::string& root) {
    std::unique_lock lock(app_->mu);
    tab_.tab->WorkspaceRoot = root;
  }
  std::string r(const std::string& rel) const { return repo_ + "/" + rel; }
  // Runs in repo_ even after setRoot has moved the tab to a subfolder.
  void git(const std::string& script) { gitScript(repo_, script); }
  // GoogleTest's fatal assertions need a function returning void, so a failure is recorded with
  // EXPECT_TRUE and an empty detail is returned. A caller that expects the empty detail still
  // fails in that case, because the recorded failure counts.
  WorkspaceChangeDetailView detail(const std::string& path) {
    auto d = app_->WorkspaceChangeDetail("tab_a", path);
    EXPECT_TRUE(d) << path << ": " << d.error().Message();
    return d ? *d : WorkspaceChangeDetailView{};
  }

  std::string repo_;
  opened tab_;
};

TEST_F(WorkspaceChangesTest, RenameUntrackedAndModifiedFromARealRepository) {
  put(r("old.txt"), "one\ntwo\nthree\n");
  put(r("keep.txt"), "a\nb\n");
  // The move is made through git after the commit, so the rename is already staged when the list
  // is built; the two writes that follow stay unstaged.
  git("$G init -q && $G add . && $G commit -qm init && $G mv old.txt new.txt");
  put(r("keep.txt"), "a\nB\nc\n");
  put(r("dir/untracked.txt"), "u1\nu2\n");

  const WorkspaceChangesView v = app_->WorkspaceChanges("tab_a");
  EXPECT_TRUE(v.GitAvailable) << v.GitErr;
  EXPECT_EQ(v.GitErr, "");
  EXPECT_EQ(v.GitBranch, "trunk");
  // The untracked file is expected under its own path, not folded into "dir/" as git status does
  // by default.
  EXPECT_EQ(changedPaths(v), (std::vector<std::string>{"dir/untracked.txt", "keep.txt", "new.txt"}));
  const WorkspaceChangeView* renamed = findChange(v, "new.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->OldPath, "old.txt");
  EXPECT_EQ(renamed->GitStatus, "R");
  EXPECT_EQ(renamed->Sources, (std::vector<std::string>{"git"}));
  EXPECT_EQ(findChange(v, "dir/untracked.txt")->GitStatus, "??");
  EXPECT_EQ(findChange(v, "keep.txt")->GitStatus, "M");

  // The rename's diff names both paths.
  WorkspaceChangeDetailView d = detail("new.txt");
  EXPECT_EQ(d.Source, "git");
  ASSERT_TRUE(d.Diff);
  EXPECT_NE(d.Diff->find("old.txt"), std::string::npos) << *d.Diff;
  EXPECT_NE(d.Diff->find("new.txt"), std::string::npos) << *d.Diff;

  d = detail("keep.txt");
  EXPECT_EQ(d.Source, "git");
  // From "a, b" to "a, B, c" the line b goes away and the lines B and c arrive, hence 2 added and
  // 1 removed.
  EXPECT_EQ(d.Added, 2);
  EXPECT_EQ(d.Removed, 1);
  EXPECT_FALSE(d.Binary);
  EXPECT_TRUE(d.Diff && d.Diff->starts_with("diff --git a/keep.txt b/keep.txt")) << *d.Diff;

  // An untracked file is a whole-file addition, still from git.
  d = detail("dir/untracked.txt");
  EXPECT_EQ(d.Source, "git");
  EXPECT_EQ(d.Added, 2);
  EXPECT_EQ(d.Removed, 0);
  EXPECT_TRUE(d.Diff && d.Diff->find("+u1\n+u2") != std::string::npos);

  // An absolute path inside the workspace is the same file.
  EXPECT_EQ(detail(r("keep.txt")), detail("keep.txt"));
  // A file nobody changed: the empty detail.
  EXPECT_EQ(detail("nothing.txt"), WorkspaceChangeDetailView{});
}

TEST_F(WorkspaceChangesTest, SubfolderWorkspaceSeesOnlyItsOwnFiles) {
  put(r("top.txt"), "t\n");
  put(r("sub/in.txt"), "i\n");
  git("$G init -q && $G add . && $G commit -qm init");
  put(r("top.txt"), "t2\n");
  put(r("sub/in.txt"), "i2\n");
  put(r("sub/deep/new.txt"), "n\n");
  // Shares its first letters with the workspace folder "sub" but lies beside it, so it must stay
  // out of the list.
  put(r("subway.txt"), "s\n");
  setRoot(r("sub"));

  const WorkspaceChangesView v = app_->WorkspaceChanges("tab_a");
  EXPECT_TRUE(v.GitAvailable) << v.GitErr;
  // Paths are relative to the workspace, not to the repository root, and the changed top.txt above
  // it is left out.
  EXPECT_EQ(changedPaths(v), (std::vector<std::string>{"deep/new.txt", "in.txt"}));
  const WorkspaceChangeDetailView d = detail("in.txt");
  EXPECT_EQ(d.Source, "git");
  // The diff header uses the same workspace-relative name: a/in.txt, not a/sub/in.txt.
  EXPECT_TRUE(d.Diff && d.Diff->starts_with("diff --git a/in.txt b/in.txt")) << d.Diff.value_or("");
  // A file above the workspace is out of reach.
  auto up = app_->WorkspaceChangeDetail("tab_a", "../top.txt");
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrInvalidArgument));
}

TEST_F(WorkspaceChangesTest, NoCommitsDetachedHeadAndBinary) {
  put(r("a.txt"), "x\ny\n");
  // Only a.txt is staged, so with no commit yet it appears as "A", while b.txt, written
  // afterwards, is untracked.
  git("$G init -q && $G add a.txt");
  put(r("b.txt"), "z\n");
  WorkspaceChangesView v = app_->WorkspaceChanges("tab_a");
  EXPECT_TRUE(v.GitAvailable) << v.GitErr;
  EXPECT_EQ(v.GitBranch, "trunk");  // unborn, but named
  EXPECT_EQ(findChange(v, "a.txt")->GitStatus, "A");
  // Without a commit every file's detail is its whole text as added lines.
  for (const auto& [path, lines] : std::map<std::string, int64_t>{{"a.txt", 2}, {"b.txt", 1}}) {
    const WorkspaceChangeDetailView d = detail(path);
    EXPECT_EQ(d.Source, "git") << path;
    EXPECT_EQ(d.Added, lines) << path;
    EXPECT_EQ(d.Removed, 0) << path;
  }

  // The length is passed explicitly because building a string from a bare literal would stop at
  // the first zero byte; those zero bytes are what make git treat the file as binary.
  put(r("bin.dat"), std::string("\x01\x00\x02\x00", 4));
  // Detaching HEAD leaves no branch name to show, so the view falls back to "@" and the short
  // commit id. The commit also takes in a.txt and b.txt, which is why bin.dat alone is listed
  // afterwards.
  git("$G add . && $G commit -qm one && $G commit -q --allow-empty -m two && "
      "$G checkout -q --detach HEAD");
  put(r("bin.dat"), std::string("\x03\x00\x04\x00\x05", 5));
  v = app_->WorkspaceChanges("tab_a");
  // The id depends on the commit's own data, so it is asked from git, and the line feed of the
  // output is trimmed.
  const std::string shortID = std::string(base::TrimSpace(gitScript(repo_, "git rev-parse --short HEAD")));
  EXPECT_EQ(v.GitBranch, "@" + shortID);
  EXPECT_EQ(changedPaths(v), (std::vector<std::string>{"bin.dat"}));
  const WorkspaceChangeDetailView d = detail("bin.dat");
  EXPECT_EQ(d.Source, "git");
  EXPECT_TRUE(d.Binary);
  // For git the binary diff is the one-line notice it prints in place of hunks; a binary change
  // from the session has an empty diff instead.
  EXPECT_TRUE(d.Diff && d.Diff->find("Binary files ") != std::string::npos);
}

TEST_F(WorkspaceChangesTest, AGitDiffPastTwoMebibytesIsTruncatedAndGitIsReaped) {
  put(r("big.txt"), "x\n");
  git("$G init -q && $G add . && $G commit -qm init");
  // One long line: the diff is that line plus a header of fixed length (the short ids of a tiny
  // repository stay 7 digits), so the file's length sets the diff's length exactly.
  const auto diffSize = [&] {
    return std::stoul(gitScript(repo_,
                         "git diff --no-ext-diff --no-textconv --relative HEAD -- big.txt "
                         "| wc -c"));
  };
  put(r("big.txt"), std::string(1000, 'y') + "\n");
  // The probe file is 1000 letters and a line feed, 1001 bytes. What remains is the fixed part:
  // the header lines, the removed "x" line and the plus sign.
  const size_t header = diffSize() - 1001;
  for (const size_t total : {kChangeLimit, kChangeLimit + 1}) {
    // With the line feed the file has total - header bytes, and adding the fixed part brings the
    // diff to exactly total. The assertion that follows confirms this before the result is judged.
    put(r("big.txt"), std::string(total - header - 1, 'y') + "\n");
    ASSERT_EQ(diffSize(), total);
    const WorkspaceChangeDetailView d = detail("big.txt");
    EXPECT_EQ(d.Source, "git");
    // A diff of exactly 2097152 bytes is still returned, and one of 2097153 bytes is dropped
    // whole. The limit is applied before trimming, since the accepted diff comes back one byte
    // shorter.
    if (total == kChangeLimit) {
      EXPECT_FALSE(d.Truncated);
      ASSERT_TRUE(d.Diff);
      EXPECT_EQ(d.Diff->size(), kChangeLimit - 1);  // the final line feed trimmed
      EXPECT_EQ(d.Added, 1);
    } else {
      EXPECT_TRUE(d.Truncated);
      EXPECT_FALSE(d.Diff);
      EXPECT_EQ(base::CompactJson(ToJson(d)), R"({"source":"git","truncated":true})");
      // git was killed and waited for before the answer.
      EXPECT_EQ(childProcesses(), std::vector<std::string>{});
    }
  }
}

TEST_F(WorkspaceChangesTest, PlainFolderListsTheSessionsFilesWithGitsFailure) {
  put(r("made.txt"), "new\n");
  put(r("edited.txt"), "after\n");
  put(r("pic.bin"), std::string("\x00\x02", 2));
  // No git init was run, so these recorded paths are the sole source of the list. One of them,
  // gone.txt, is not on disk and must be listed all the same.
  tab_.ctrl->SetCheckpoints({checkpointMeta(1, "2026-01-02T03:04:05Z", "make things",
                                  {"made.txt", "edited.txt", "pic.bin", "gone.txt"})},
                            {});
  // A state without Content says the file did not exist before the session, so the diff runs from
  // nothing to the current text.
  tab_.ctrl->SetCheckpointFileState("made.txt", {});
  tab_.ctrl->SetCheckpointFileState("edited.txt", {.Content = "before\n"});
  // The explicit length keeps the leading zero byte, without which the previous content would be
  // an empty string.
  tab_.ctrl->SetCheckpointFileState("pic.bin", {.Content = std::string("\x00\x01", 2)});
  tab_.ctrl->SetCheckpointFileState("gone.txt", {});  // created, then deleted again

  const WorkspaceChangesView v = app_->WorkspaceChanges("tab_a");
  EXPECT_FALSE(v.GitAvailable);
  EXPECT_NE(v.GitErr.find("not a git repository"), std::string::npos) << v.GitErr;
  // The message starts with the git command that failed and keeps git's own text after it.
  EXPECT_TRUE(v.GitErr.starts_with("git rev-parse: ")) << v.GitErr;
  EXPECT_EQ(changedPaths(v), (std::vector<std::string>{"edited.txt", "gone.txt", "made.txt", "pic.bin"}));
  for (const auto& f : v.Files) EXPECT_EQ(f.Sources, std::vector<std::string>{"session"});

  WorkspaceChangeDetailView d = detail("made.txt");
  EXPECT_EQ(d.Source, "session");
  EXPECT_EQ(d.Added, 1);
  d = detail("edited.txt");
  EXPECT_EQ(d.Source, "session");
  EXPECT_EQ(d.Added, 1);
  EXPECT_EQ(d.Removed, 1);
  EXPECT_TRUE(d.Diff && d.Diff->find("-before\n+after") != std::string::npos) << *d.Diff;
  // A binary change found in the contents: the diff is there, and empty.
  d = detail("pic.bin");
  EXPECT_EQ(base::CompactJson(ToJson(d)), R"({"diff":"","source":"session","binary":true})");
  // Created and deleted again: nothing but the source.
  EXPECT_EQ(base::CompactJson(ToJson(detail("gone.txt"))), R"({"source":"session"})");

  // A previous text past the limit is not diffed.
  tab_.ctrl->SetCheckpointFileState("edited.txt", {.Content = std::string(kChangeLimit + 1, 'p')});
  EXPECT_EQ(detail("edited.txt"),
            (WorkspaceChangeDetailView{.Source = "session", .Truncated = true}));
}

TEST_F(WorkspaceChangesTest, MergedSourcesSortTurnsAndLatestPrompt) {
  put(r("a.txt"), "a\n");
  put(r("C.txt"), "c\n");
  git("$G init -q && $G add . && $G commit -qm init");
  put(r("a.txt"), "a2\n");
  put(r("C.txt"), "c2\n");
  put(r("b.txt"), "b\n");
  // Recorded paths go through the same normalising: "../escape.txt" and "." become empty and are
  // dropped, and the absolute path of b.txt becomes "b.txt", where it meets git's entry.
  tab_.ctrl->SetCheckpoints(
      {
          checkpointMeta(3, "2026-01-02T03:04:05.250Z", "first", {"a.txt", "../escape.txt", "."}),
          checkpointMeta(3, "2026-01-02T03:04:05.250Z", "same time, later", {"a.txt", r("b.txt")}),
          checkpointMeta(4, "2026-01-02T03:04:04Z", "older", {"a.txt"}),
          checkpointMeta(5, "2026-01-02T03:04:06Z", "session only", {"z.txt"}),
      },
      {});
  const WorkspaceChangesView v = app_->WorkspaceChanges("");  // the active tab
  EXPECT_TRUE(v.GitAvailable) << v.GitErr;
  // Both sources first, then the lower-cased path: b.txt before C.txt.
  EXPECT_EQ(changedPaths(v), (std::vector<std::string>{"a.txt", "b.txt", "C.txt", "z.txt"}));
  const WorkspaceChangeView* a = findChange(v, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Sources, (std::vector<std::string>{"session", "git"}));
  // Turn 3 recorded the file twice and is listed once, in ascending order with turn 4.
  EXPECT_EQ(a->Turns, (std::vector<int64_t>{3, 4}));
  // The latest prompt goes by time, not by turn number. Turn 4 is more than a second older and
  // loses, and of the two checkpoints with the same time the later one in the list wins.
  EXPECT_EQ(a->LatestPrompt, "same time, later");
  // The recorded time 03:04:05.250 UTC in milliseconds since 1970; the fraction must survive, so
  // the value ends in 250.
  EXPECT_EQ(a->LatestTime, 1767323045250);
  EXPECT_EQ(a->GitStatus, "M");
  const WorkspaceChangeView* b = findChange(v, "b.txt");
  EXPECT_EQ(b->Sources, (std::vector<std::string>{"session", "git"}));
  EXPECT_EQ(b->GitStatus, "??");
  EXPECT_EQ(findChange(v, "C.txt")->Sources, std::vector<std::string>{"git"});
  EXPECT_EQ(findChange(v, "z.txt")->Sources, std::vector<std::string>{"session"});
  EXPECT_EQ(findChange(v, "z.txt")->Turns, std::vector<int64_t>{5});
}

TEST_F(WorkspaceChangesTest, AnEmptyGitDiffFallsBackToTheCheckpoint) {
  put(r("a.txt"), "a\n");
  git("$G init -q && $G add . && $G commit -qm init");
  // Staged, then put back: git lists the file, but its diff against HEAD is empty.
  put(r("a.txt"), "staged\n");
  git("$G add a.txt");
  put(r("a.txt"), "a\n");
  // The first M compares the index with HEAD ("staged" against "a"), the second the working file
  // with the index ("a" against "staged"). The working file and HEAD are equal, which is why the
  // diff is empty.
  ASSERT_EQ(findChange(app_->WorkspaceChanges("tab_a"), "a.txt")->GitStatus, "MM");
  EXPECT_EQ(detail("a.txt"), WorkspaceChangeDetailView{});  // the session never touched it

  // With a recorded state the empty git diff gives way to the session's, from "before" to the
  // current "a". Setting the file state is enough; no checkpoint list is needed for a detail.
  tab_.ctrl->SetCheckpointFileState("a.txt", {.Content = "before\n"});
  const WorkspaceChangeDetailView d = detail("a.txt");
  EXPECT_EQ(d.Source, "session");
  EXPECT_TRUE(d.Diff && d.Diff->find("-before\n+a") != std::string::npos) << d.Diff.value_or("");
}

// A repository from a stranger: whatever its configuration names must not run while its list
// and details are shown. Each script would leave a marker.
TEST_F(WorkspaceChangesTest, AHostileRepositoryRunsNothingItsConfigurationNames) {
  const std::string marker = tmp_ + "/ran";
  const std::string evil = tmp_ + "/evil.sh";
  // After leaving its marker the script passes its input through, from standard input or from the
  // file named as its first argument. It thus behaves like a working filter or converter, so a run
  // shows up as the marker and not as a git error.
  put(evil, "#!/bin/sh\ntouch " + marker + "\ncase \"$1\" in '') cat ;; *) cat \"$1\" ;; esac\n");
  fs::permissions(evil, fs::perms::owner_all);
  struct tc {
    std::string name;
    std::string setup;  // run in the repository after its first commit
  };
  // Each entry wires the script into another place where git can start a program. The submodule
  // case builds a second repository, adds it from a local path with that protocol allowed for the
  // one command, and sets the filter in the submodule's own configuration, which settings given
  // for the outer repository need not reach.
  const std::vector<tc> cases = {
      {"filter", "echo '* filter=evil' > .gitattributes && $G config filter.evil.clean " + evil +
                     " && $G config filter.evil.smudge " + evil +
                     " && $G config filter.evil.process " + evil},
      {"fsmonitor", "$G config core.fsmonitor " + evil},
      {"external diff", "$G config diff.external " + evil},
      {"textconv", "echo '* diff=drv' > .gitattributes && $G config diff.drv.textconv " + evil},
      // The submodule's own configuration and attributes name the driver; its file is touched.
      {"submodule",
       "mkdir ../src && cd ../src && $G init -q && echo '* filter=sub' > .gitattributes && "
       "echo one > f.txt && $G add . && $G commit -qm sub && cd ../repo && "
       "$G -c protocol.file.allow=always submodule add -q ../src sub && $G commit -qm sub && "
       "$G -C sub config filter.sub.clean " + evil + " && echo two > sub/f.txt"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new repository and without a marker, so one case cannot leave its
    // configuration or its result to the next.
    fs::remove_all(repo_);
    fs::remove_all(tmp_ + "/src");
    fs::remove(marker);
    put(r("a.txt"), "one\n");
    // The setup runs after the first commit, so staging and committing a.txt do not themselves go
    // through the configured programs.
    git("$G init -q && $G add . && $G commit -qm init && " + c.setup);
    put(r("a.txt"), "two\n");  // same size, later: git must read it to compare
    ASSERT_FALSE(fs::exists(marker)) << "the setup ran the script";

    const WorkspaceChangesView v = app_->WorkspaceChanges("tab_a");
    EXPECT_TRUE(v.GitAvailable) << v.GitErr;
    // Without this an empty list would pass too, as nothing would have been compared and no marker
    // left.
    ASSERT_NE(findChange(v, "a.txt"), nullptr);
    // The details run git again for each listed file, so the script gets its chance on that road
    // as well as on the listing.
    for (const auto& f : v.Files) detail(f.Path);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(WorkspaceChangesTest, NamesThatLookLikePatternsOrOptionsAreTheirOwnFiles) {
  // The file called "*" would match all three names if git took it as a pattern, and "-x.txt"
  // would be read as an option. Each content includes its file's name, so the files differ from
  // one another.
  for (const char* name : {"*", "-x.txt", "a.txt"}) put(r(name), std::string(name) + " old\n");
  git("$G init -q && $G add . && $G commit -qm init");
  for (const char* name : {"*", "-x.txt", "a.txt"}) put(r(name), std::string(name) + " new\n");
  EXPECT_EQ(changedPaths(app_->WorkspaceChanges("tab_a")),
            (std::vector<std::string>{"*", "-x.txt", "a.txt"}));
  for (const std::string name : {"*", "-x.txt"}) {
    const WorkspaceChangeDetailView d = detail(name);
    EXPECT_EQ(d.Source, "git") << name;
    EXPECT_EQ(d.Added, 1) << name;
    EXPECT_EQ(d.Removed, 1) << name;
    ASSERT_TRUE(d.Diff) << name;
    EXPECT_TRUE(d.Diff->starts_with("diff --git a/" + name + " b/" + name)) << *d.Diff;
    // The search starts at 1 to step over the header at position 0; a second header would mean
    // that the name had matched other files as well.
    EXPECT_EQ(d.Diff->find("diff --git", 1), std::string::npos) << *d.Diff;  // one file only
  }
}

// A git that fails for a cause other than its own exit status (here a signal) at the question
// whether there is a commit: the detail declines instead of showing the file as all new.
TEST_F(WorkspaceChangesTest, OnlyGitsOwnExitMeansNoCommits) {
  put(r("a.txt"), "one\ntwo\n");
  git("$G init -q && $G add . && $G commit -qm init");
  put(r("a.txt"), "one\nTWO\n");
  const std::string bin = tmp_ + "/bin";
  // The wrapper kills its own shell, so the caller sees a process ended by a signal instead of an
  // exit status. Other commands are handed to the real git through exec with their arguments
  // intact.
  put(bin + "/git", "#!/bin/sh\ncase \"$*\" in *'rev-parse --verify HEAD'*) kill -KILL $$ ;; esac\n"
                    "exec /usr/bin/git \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  base::env::Set("PATH", bin + ":/usr/local/bin:/usr/bin:/bin");
  // Taking the signal for "no commits" would give the whole file as 2 added lines; nullopt says
  // that git has no answer.
  EXPECT_EQ(workspaceGitChangeDetail(base::Background(), repo_, "a.txt"), std::nullopt);
  base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");
  // The same call with the real git finds the one replaced line, which shows that the wrapper
  // caused the refusal above.
  const auto d = workspaceGitChangeDetail(base::Background(), repo_, "a.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Added, 1);
  EXPECT_EQ(d->Removed, 1);
}

TEST_F(WorkspaceChangesTest, UnknownTabsAndPathsThatLeaveTheWorkspace) {
  // The id is trimmed before the lookup, and the message quotes the trimmed form. The list carries
  // the failure in its gitErr field, while the detail returns it as an error.
  const WorkspaceChangesView v = app_->WorkspaceChanges(" nope ");
  EXPECT_EQ(base::CompactJson(ToJson(v)),
            R"({"files":[],"gitAvailable":false,"gitErr":"tab \"nope\" not found"})");
  auto d = app_->WorkspaceChangeDetail("nope", "a.txt");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), R"(tab "nope" not found)");
  EXPECT_EQ(app_->workspaceBaseForTab("nope").error().Message(), R"(tab "nope" not found)");
  EXPECT_EQ(app_->workspaceBaseForTab(" tab_a ").value(), repo_);

  // Covers a climb above the workspace, three spellings that do not name a file in it, and an
  // absolute path outside.
  for (const char* bad : {"../x", ".", "", "a/..", "/etc/passwd"}) {
    d = app_->WorkspaceChangeDetail("tab_a", bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(base::Is(d.error(), ErrInvalidArgument)) << bad << ": " << d.error().Message();
  }
}

TEST_F(WorkspaceChangesTest, BlankTabWithoutTabsIsTheWorkingFolder) {
  {
    // The lock covers the clearing alone and ends with the block, because App methods lock mu
    // themselves.
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
  put(r("a.txt"), "a\n");
  git("$G init -q");
  // The current folder belongs to the whole process. It is restored right after the two calls and
  // before the checks, so a fatal assertion cannot leave later tests in repo_.
  const fs::path saved = fs::current_path();
  fs::current_path(repo_);
  const WorkspaceChangesView v = app_->WorkspaceChanges("");
  auto d = app_->WorkspaceChangeDetail("", "a.txt");
  fs::current_path(saved);
  EXPECT_TRUE(v.GitAvailable) << v.GitErr;
  EXPECT_EQ(changedPaths(v), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Source, "git");
}

// ---- the remote road ----

TEST_F(WorkspaceChangesTest, ARemoteTargetAsksTheHost) {
  auto seam = std::make_shared<testing::FakeRemoteSeam>();
  seam->view.client = std::make_shared<testing::FakeHistoryClient>();
  seam->view.ok = true;
  app_->remoteWorkbench = seam;
  // Exists on disk under the tab's root, so it would show up if the list were read locally.
  put(r("local.txt"), "never listed\n");

  // Failures first: the list says so, the detail fails.
  WorkspaceChangesView v = app_->WorkspaceChanges("no_such_tab");
  EXPECT_FALSE(v.GitAvailable);
  EXPECT_EQ(v.GitErr, "connection lost");
  EXPECT_TRUE(v.Files.empty());
  EXPECT_FALSE(app_->WorkspaceChangeDetail("tab_a", "a.txt"));

  // The host reports another page, but the expected view has no trace of it and holds just these
  // two files. They also stay in the host's order, z.txt before new.txt, instead of being sorted
  // again.
  seam->results["workspace/changes"] = base::ParseJson(R"({"files":[
      {"path":"z.txt","sources":["git"],"gitStatus":"M"},
      {"path":"new.txt","oldPath":"old.txt","sources":["session","git"],"gitStatus":"R",
       "turns":[2,5],"latestPrompt":"p","latestTime":1700000000000}],
      "gitAvailable":true,"gitBranch":"main","hasMore":true,"nextCursor":"changes:2"})")
                                           .value();
  v = app_->WorkspaceChanges("no_such_tab");  // the tab id is not used
  EXPECT_EQ(base::CompactJson(ToJson(v)),
            R"({"files":[{"path":"z.txt","sources":["git"],"gitStatus":"M"},)"
            R"({"path":"new.txt","oldPath":"old.txt","sources":["session","git"],)"
            R"("gitStatus":"R","turns":[2,5],"latestPrompt":"p","latestTime":1700000000000}],)"
            R"("gitAvailable":true,"gitBranch":"main"})");

  seam->results["workspace/changeDetail"] =
      base::ParseJson(R"({"diff":"@@ -1 +1 @@\n-a\n+b","source":"git","added":1,"removed":1})")
          .value();
  // A local tab would refuse this path as an invalid argument; for a remote target it is passed on
  // unchanged and the host decides.
  auto d = app_->WorkspaceChangeDetail("", "../as given");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, (WorkspaceChangeDetailView{
                    .Diff = "@@ -1 +1 @@\n-a\n+b", .Source = "git", .Added = 1, .Removed = 1}));

  // A host answer that breaks the protocol's rules is a failure too.
  seam->results["workspace/changes"] =
      base::ParseJson(R"({"files":[{"path":"/abs","sources":["git"]}],"gitAvailable":true,)"
                      R"("hasMore":false})")
          .value();
  v = app_->WorkspaceChanges("");
  // The path "/abs" is absolute, which the protocol does not accept, so the answer as a whole is
  // turned into an error instead of being shown in part.
  EXPECT_FALSE(v.GitAvailable);
  EXPECT_NE(v.GitErr, "");

  std::lock_guard lock(seam->mu);
  ASSERT_GE(seam->requests.size(), 4u);
  EXPECT_EQ(seam->requests[0].first, "workspace/changes");
  EXPECT_EQ(seam->requests[0].second, base::Json::object());  // no cursor, no limit
  // The last request is the list that was answered with "/abs", so the successful detail request
  // is the one before it.
  const auto& detailRequest = seam->requests[seam->requests.size() - 2];
  EXPECT_EQ(detailRequest.first, "workspace/changeDetail");
  EXPECT_EQ(detailRequest.second, (base::Json{{"path", "../as given"}}));
  EXPECT_TRUE(seam->hadDeadline);
}

}  // namespace
}  // namespace kestovan::desktop
