// Delivery worktrees against the real git in temporary repositories, with a git of the test's own
// first on PATH where git has to fail in a given way.
#include "worktree/worktree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "gitrun/gitrun.h"
#include "paths/paths.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "worktree/worktree_internal.h"

namespace kestovan::worktree {
namespace {

namespace fs = std::filesystem;

// Pins the length as well, since all_of alone is true for an empty text. The cast is needed
// because isdigit is undefined for negative values other than EOF.
bool allOf(std::string_view s, size_t n, int (*pred)(int)) {
  return s.size() == n && std::all_of(s.begin(), s.end(),
                                      [&](char c) { return pred(static_cast<unsigned char>(c)); });
}
// Takes and returns int so that it fits the same function pointer as isdigit. Capital letters
// fail.
int isLowerHex(int c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }

// Makes missing parent folders and replaces an earlier file. The mode is set separately so that
// the umask has no say in it; scripts and hooks need 0755 to run at all.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before anything runs or reads the file.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The mask keeps the set-id and sticky bits too, so a comparison with 0700 also fails when one of
// those is set. A path that cannot be read gives 0.
mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// git sees only the test's configuration (a user for commits, "main" as the first branch) and
// finds no repository above the temporary folder; bin/ comes first on PATH for fake gits.
class WorktreeTest : public ::testing::Test {
 protected:
  WorktreeTest() : env_(vars()) {}

  std::map<std::string, std::string> vars() {
    std::map<std::string, std::string> v = base::env::Snapshot();
    // Looked up before bin/ goes onto PATH, so this is the installed git, which the fake scripts
    // can hand their work to without calling themselves.
    real_git_ = base::env::LookPath("git").value_or("");
    // Inherited variables such as GIT_DIR would point git at some other repository. They go before
    // the test's own GIT_ entries are added below, which would otherwise be erased with them.
    std::erase_if(v, [](const auto& kv) { return kv.first.starts_with("GIT_"); });
    writeFile(dir_ / "gitconfig",
              "[user]\n\tname = Worktree Test\n\temail = worktree@example.invalid\n"
              "[init]\n\tdefaultBranch = main\n");
    fs::create_directories(bin());
    fs::create_directories(dir_ / "home");
    v["HOME"] = dir_ / "home";
    v["GIT_CONFIG_GLOBAL"] = dir_ / "gitconfig";
    v["GIT_CONFIG_NOSYSTEM"] = "1";
    v["GIT_CEILING_DIRECTORIES"] = dir_.path();
    v["PATH"] = bin() + ":" + v["PATH"];
    return v;
  }

  std::string bin() const { return dir_ / "bin"; }
  // Written by the fake git alone, so it does not exist until a test has installed one and run it.
  std::string log() const { return dir_ / "git.log"; }

  // Runs the real git for the test's own set-up; its output, trimmed.
  std::string git(const std::string& folder, const std::vector<std::string>& args) {
    // A failed command marks the test as failed but does not stop it; the caller goes on with an
    // empty string.
    auto out = gitrun::runGit(base::Background(), folder, args);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? base::Trimmed(*out) : "";
  }

  // A repository in dir_/name with README and the given files in one commit.
  std::string makeRepo(const std::string& name, const std::vector<std::string>& files = {}) {
    const std::string repo = dir_ / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    // Present even when no files are asked for, so the commit always has something in it.
    writeFile(repo + "/README", "readme\n");
    // Each file holds its own name as text, and writeFile makes the folders on the way to it.
    for (const std::string& f : files) writeFile(repo + "/" + f, f + "\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }

  // A git first on PATH that logs its arguments and runs body, with $REAL the real git.
  void fakeGit(const std::string& body) {
    // The arguments are logged on one line, joined by spaces, which is what the case patterns and
    // loggedRuns search. A second call replaces the script but keeps the log, so a test that wants
    // a fresh count has to remove the log itself.
    writeFile(bin() + "/git",
              "#!/bin/sh\nREAL=" + real_git_ + "\nprintf '%s\\n' \"$*\" >> " + log() + "\n" + body,
              0755);
  }
  // The logged runs whose arguments contain needle.
  std::vector<std::string> loggedRuns(std::string_view needle) const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The order of these members matters. The constructor fills env_ from vars(), which uses dir_
  // and assigns real_git_, so both must be constructed by then. Destruction runs the other way
  // round, so env_ goes before the temporary folder it refers to.
  testsupport::TempDir dir_{"worktree-test-"};
  std::string real_git_;
  base::env::ScopedOverride env_;
};

TEST_F(WorktreeTest, ACommittedRepositoryIsAvailable) {
  // Stops here with a plain cause when no git is installed, instead of failing in the set-up
  // below.
  ASSERT_FALSE(real_git_.empty());
  const std::string repo = makeRepo("proj", {"pkg/app/main.txt"});
  Availability a = Inspect(base::Background(), "  " + repo + "\n");
  // The whole object is compared, so a key for the empty reason or the clean source would fail the
  // test. The blanks around the folder must be gone as well.
  EXPECT_EQ(ToJson(a), base::Json::parse(R"({"available":true,"repoRoot":")" + repo +
                                         R"(","branch":"main"})"));

  // Untracked files alone make the source dirty; a committed subfolder reports the top.
  writeFile(repo + "/notes.txt", "draft\n");
  a = Inspect(base::Background(), repo + "/pkg/app");
  EXPECT_TRUE(a.Available) << a.Reason;
  EXPECT_EQ(a.RepoRoot, repo);
  EXPECT_TRUE(a.SourceDirty);

  // A detached HEAD has no branch and is no obstacle.
  git(repo, {"checkout", "-q", "--detach"});
  a = Inspect(base::Background(), repo);
  EXPECT_TRUE(a.Available) << a.Reason;
  EXPECT_EQ(a.Branch, "");
  // The branch key has disappeared, while sourceDirty is there because notes.txt is still
  // untracked.
  EXPECT_EQ(ToJson(a), base::Json::parse(R"({"available":true,"repoRoot":")" + repo +
                                         R"(","sourceDirty":true})"));
}

// The cases follow the order of the checks in inspect, and each folder gets past the checks ahead
// of the one it is meant to fail.
TEST_F(WorktreeTest, RefusalsNameTheFailedCheck) {
  const std::string repo = makeRepo("proj");
  // Written after the commit, so the folder exists on disk but not in HEAD.
  writeFile(repo + "/fresh/new.txt", "not committed\n");
  const std::string empty = dir_ / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  const std::string bare = dir_ / "bare.git";
  fs::create_directories(bare);
  // This one ends at the question for the top folder, where git itself complains about the missing
  // work tree. The check for bare repositories is reached in the next test, with a fake git.
  git(bare, {"init", "-q", "--bare"});
  fs::create_directories(dir_ / "plain");
  writeFile(dir_ / "file.txt", "x");

  struct Case {
    std::string folder, reason;
  };
  const std::vector<Case> cases = {
      {" \t", "project folder is required"},
      {dir_ / "missing",
       "project folder is unavailable: stat " + (dir_ / "missing") + ": no such file or directory"},
      {dir_ / "file.txt", "project path is not a folder"},
      {dir_ / "plain",
       "project folder is not inside a Git repository: fatal: not a git repository"},
      {bare,
       "project folder is not inside a Git repository: fatal: this operation must be run in a "
       "work tree"},
      {empty, "the Git repository needs an initial commit before a worktree can be created"},
      {repo + "/fresh",
       "the selected project folder is not present in the committed HEAD; commit it before "
       "creating a worktree"},
  };
  for (const Case& c : cases) {
    Availability a = Inspect(base::Background(), c.folder);
    EXPECT_FALSE(a.Available) << c.folder;
    // Only the start is compared, because git's own wording may go on after it.
    EXPECT_TRUE(a.Reason.starts_with(c.reason)) << c.folder << ": " << a.Reason;
    EXPECT_EQ(ToJson(a), base::Json({{"available", false}, {"reason", a.Reason}})) << c.folder;
  }

  // Without git on the search path the project stays a plain folder.
  base::env::Set("PATH", bin());
  // No fake git was installed in this test, so bin/ is empty and the search finds nothing. It
  // stands last because the set-up above needs a git on PATH.
  EXPECT_EQ(Inspect(base::Background(), repo).Reason,
            "Git is not installed; Delivery remains safe and will serialize writes in this folder");
}

// A repository with a work tree does not answer "true", so the fake git replies to this one
// question and passes the others on. Its " TRUE " matches only after both trimming and lowering
// the case.
TEST_F(WorktreeTest, ABareAnswerInAnyLetterCaseIsRefused) {
  const std::string repo = makeRepo("proj");
  fakeGit(
      "case \"$*\" in *--is-bare-repository*) echo ' TRUE ' ;; *) exec \"$REAL\" \"$@\" ;; esac\n");
  EXPECT_EQ(Inspect(base::Background(), repo).Reason,
            "bare Git repositories cannot be opened as Delivery workspaces");
}

TEST_F(WorktreeTest, CreateAddsAWorktreeOnANewDeliveryBranch) {
  const std::string repo = makeRepo("proj");
  writeFile(repo + "/untracked.txt", "draft\n");
  // The repository's own hooks run for the worktree the user asked for.
  const std::string hookMark = dir_ / "post-checkout-ran";
  // Git runs post-checkout at the end of a worktree add, so the mark file shows that runGit left
  // the hooks on for it.
  writeFile(repo + "/.git/hooks/post-checkout", "#!/bin/sh\ntouch " + hookMark + "\n", 0755);
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  // Neither of the two folders exists yet, so Create has to make both levels.
  const std::string storage = dir_ / "state/worktrees";

  auto wt = Create(base::Background(), repo, " " + storage + " ");
  ASSERT_TRUE(wt) << wt.error().Message();
  // <storage>/<16 hex of the common git folder>/<10 hex id>/<repository name>
  const std::string key = base::Sha256Hex(repo + "/.git", 8);
  // The id is drawn inside Create and can't be known beforehand. It is read back from the last
  // folder but one and then used to predict the full path and the end of the branch name.
  const std::string id = paths::Base(paths::Dir(wt->WorktreeRoot));
  EXPECT_TRUE(allOf(id, 10, isLowerHex)) << wt->WorktreeRoot;
  EXPECT_EQ(wt->WorktreeRoot, storage + "/" + key + "/" + id + "/proj");
  EXPECT_EQ(wt->WorkspaceRoot, wt->WorktreeRoot);
  EXPECT_EQ(wt->SourceRoot, repo);
  EXPECT_EQ(wt->BaseCommit, head);
  EXPECT_TRUE(wt->SourceDirty);
  // "kestovan/delivery-YYYYMMDD-HHMMSS-<id>"
  const std::string prefix = "kestovan/delivery-";
  // After the prefix come 26 characters: 8 for the date, 6 for the time, 10 for the id and two
  // dashes. The length is asserted first so that the fixed offsets below stay within the text.
  ASSERT_EQ(wt->Branch.size(), prefix.size() + 8 + 1 + 6 + 1 + 10) << wt->Branch;
  EXPECT_TRUE(wt->Branch.starts_with(prefix)) << wt->Branch;
  EXPECT_TRUE(allOf(wt->Branch.substr(prefix.size(), 8), 8, isdigit)) << wt->Branch;
  EXPECT_EQ(wt->Branch.substr(prefix.size() + 8, 1), "-");
  EXPECT_TRUE(allOf(wt->Branch.substr(prefix.size() + 9, 6), 6, isdigit)) << wt->Branch;
  EXPECT_EQ(wt->Branch.substr(prefix.size() + 15), "-" + id);

  EXPECT_EQ(git(wt->WorktreeRoot, {"symbolic-ref", "--short", "HEAD"}), wt->Branch);
  EXPECT_EQ(git(wt->WorktreeRoot, {"rev-parse", "HEAD"}), head);
  EXPECT_TRUE(fs::exists(wt->WorktreeRoot + "/README"));
  // The draft made the source dirty but does not travel, since the worktree is checked out from
  // the commit.
  EXPECT_FALSE(fs::exists(wt->WorktreeRoot + "/untracked.txt"));
  EXPECT_TRUE(fs::exists(hookMark));
  // These are the levels Create makes itself. The worktree folder below them is left out, because
  // git makes that one and its mode follows the umask.
  for (const std::string& folder : {storage, storage + "/" + key, storage + "/" + key + "/" + id}) {
    EXPECT_EQ(permissions(folder), 0700u) << folder;
  }

  // A worktree made from the new one belongs to the same repository and so under the same key.
  auto second = Create(base::Background(), wt->WorktreeRoot, storage);
  ASSERT_TRUE(second) << second.error().Message();
  // Two steps up from <key>/<id>/<name> is the key folder.
  EXPECT_EQ(paths::Dir(paths::Dir(second->WorktreeRoot)), storage + "/" + key);
  EXPECT_NE(second->WorktreeRoot, wt->WorktreeRoot);
  // The source is the worktree that was passed in, not the first repository. It is clean because
  // untracked.txt stayed behind there.
  EXPECT_EQ(second->SourceRoot, wt->WorktreeRoot);
  EXPECT_FALSE(second->SourceDirty);
}

TEST_F(WorktreeTest, ASubfolderProjectOpensAtItsPlaceInTheWorktree) {
  const std::string repo = makeRepo("proj", {"pkg/app/main.txt"});
  const std::string storage = dir_ / "worktrees";
  auto wt = Create(base::Background(), repo + "/pkg/app", storage);
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(wt->WorkspaceRoot, wt->WorktreeRoot + "/pkg/app");
  EXPECT_TRUE(fs::exists(wt->WorkspaceRoot + "/main.txt"));
  // The folder is named after the repository, not after the selected subfolder.
  EXPECT_EQ(paths::Base(wt->WorktreeRoot), "proj");

  // A git that reports success without checking anything out leaves no such folder; the empty
  // worktree folder stays where it was made.
  fakeGit(
      "case \"$*\" in *' worktree add '*) for a; do dest=$prev; prev=$a; done; mkdir -p \"$dest\" "
      ";; *) exec \"$REAL\" \"$@\" ;; esac\n");
  // In the script dest trails one argument behind the loop, so it ends on the last but one. That
  // is the destination, as the commit comes last.
  auto missing = Create(base::Background(), repo + "/pkg/app", storage);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "created worktree is missing selected project subdirectory \"pkg/app\"");
  // Both creations share one key folder, which now holds the id folder of the first and that of
  // the failed second.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths::Dir(paths::Dir(wt->WorktreeRoot))),
                          fs::directory_iterator()),
            2);
}

TEST_F(WorktreeTest, CreateRefusals) {
  const std::string repo = makeRepo("proj");
  const std::string empty = dir_ / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  writeFile(dir_ / "file.txt", "x");

  auto failed = Create(base::Background(), empty, dir_ / "worktrees");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "the Git repository needs an initial commit before a worktree can be created");
  failed = Create(base::Background(), repo, "  ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Kestovan worktree storage is unavailable");
  // A regular file stands in the middle of this path, so no folder can be made below it.
  failed = Create(base::Background(), repo, dir_ / "file.txt/worktrees");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("create Kestovan worktree storage: "))
      << failed.error().Message();
  // The first call named this storage folder but failed in the checks, which shows that nothing is
  // made before they pass.
  EXPECT_FALSE(fs::exists(dir_ / "worktrees"));
}

TEST_F(WorktreeTest, AnExistingBranchOrPathTakesTheNextAttempt) {
  const std::string repo = makeRepo("proj");
  const std::string storage = dir_ / "worktrees";
  fakeGit(
      "case \"$*\" in *' worktree add '*) echo \"fatal: a branch named 'x' already exists\" >&2; "
      "exit 128 ;; *) exec \"$REAL\" \"$@\" ;; esac\n");
  // The fake git refuses every add, so Create uses up all its attempts and reports its own
  // message, not git's.
  auto failed = Create(base::Background(), repo, storage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "could not allocate a unique Delivery worktree");
  const std::vector<std::string> adds = loggedRuns(" worktree add ");
  ASSERT_EQ(adds.size(), 5u);
  // Each attempt drew its own id; the add keeps the hooks, every other run turns them off.
  EXPECT_NE(adds[0], adds[1]);
  // The expected text also fixes the order of the options, with -C and the absolute folder right
  // before the subcommand. It is searched for anywhere in the line, so further options in front do
  // no harm.
  const std::string options =
      "-c core.fsmonitor=false -c maintenance.auto=false -c core.longpaths=true -C " + repo +
      " worktree add -b kestovan/delivery-";
  EXPECT_NE(adds[0].find(options), std::string::npos) << adds[0];
  EXPECT_EQ(adds[0].find("core.hooksPath"), std::string::npos) << adds[0];
  for (const std::string& run : loggedRuns(" rev-parse ")) {
    EXPECT_NE(run.find("-c core.hooksPath=/dev/null"), std::string::npos) << run;
  }

  // Once git takes the destination the worktree is made (the message's letter case aside).
  fs::remove(log());
  // The marker file makes the script refuse the first add only and hand the next to the real git.
  // The old log was removed so that the count of two below covers this creation alone.
  fakeGit("case \"$*\" in *' worktree add '*) if [ ! -e " + (dir_ / "refused") + " ]; then touch " +
          (dir_ / "refused") +
          "; echo \"fatal: '/x' Already Exists\" >&2; exit 128; fi ;; esac\nexec \"$REAL\" "
          "\"$@\"\n");
  auto wt = Create(base::Background(), repo, storage);
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(loggedRuns(" worktree add ").size(), 2u);
  EXPECT_TRUE(fs::exists(wt->WorktreeRoot + "/README"));
}

TEST_F(WorktreeTest, OtherGitFailuresCarryTheStartOfTheErrorOutput) {
  const std::string repo = makeRepo("proj");
  fakeGit(
      "case \"$*\" in *' worktree add '*) printf '%600s' '' | tr ' ' x >&2; exit 1 ;; esac\n"
      "exec \"$REAL\" \"$@\"\n");
  // The script prints 600 blanks turned into x, of which the message keeps 500 and adds the
  // ellipsis.
  auto failed = Create(base::Background(), repo, dir_ / "worktrees");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "create Git worktree: exit status 1: " + std::string(500, 'x') + "…");
  // An error that does not say "already exists" ends the creation at once, so git was asked a
  // single time.
  EXPECT_EQ(loggedRuns(" worktree add ").size(), 1u);
}

TEST_F(WorktreeTest, TheContextsEndIsTheError) {
  const std::string repo = makeRepo("proj");
  // The fake git creates this file when the add begins, which tells the other thread that it may
  // cancel.
  const std::string started = dir_ / "add-started";
  fakeGit("case \"$*\" in *' worktree add '*) touch " + started +
          "; sleep 120 & wait; exit 0 ;; esac\nexec \"$REAL\" \"$@\"\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling too early would end one of the checks and give a different message, so this waits
  // for the marker, at most 3000 times 10 ms, about 30 seconds. It cancels even without the
  // marker, so the test does not sit through the script's long sleep.
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto failed = Create(ctx, repo, dir_ / "worktrees");
  ASSERT_FALSE(failed);
  // Shows that the add was reached before Create came back.
  EXPECT_TRUE(fs::exists(started));
  EXPECT_EQ(failed.error().Message(), "create Git worktree: context canceled");
  // The message is wrapped but the cause is kept, so a caller can still tell a cancel from a
  // failure of git.
  EXPECT_TRUE(base::Is(failed.error(), base::Canceled));
}

TEST(WorktreeNamesTest, SafePathComponent) {
  struct Case {
    std::string in, want;
  };
  // COM0, COM10 and CONSOLE lie just outside the device names and stay as they are. The tab is
  // below 32 and becomes a dash, while the byte 0x7f and the UTF-8 letters pass.
  for (const Case& c : std::vector<Case>{
           {"proj", "proj"},
           {"CON", "_CON"},
           {"nul.txt", "_nul.txt"},
           {"COM3", "_COM3"},
           {"lpt9.tar.gz", "_lpt9.tar.gz"},
           {"aux", "_aux"},
           {"COM0", "COM0"},
           {"COM10", "COM10"},
           {"CONSOLE", "CONSOLE"},
           {"...", ""},
           {"a:b", "a-b"},
           {" .proj. ", "proj"},
           {"a/b\\c<d>e\"f|g?h*i", "a-b-c-d-e-f-g-h-i"},
           {"tab\there\x7f", "tab-here\x7f"},
           {"d\xC3\xA9p\xC3\xB4t", "d\xC3\xA9p\xC3\xB4t"},
       }) {
    EXPECT_EQ(safePathComponent(c.in), c.want) << c.in;
  }
}

TEST(WorktreeNamesTest, StderrSuffix) {
  EXPECT_EQ(stderrSuffix(""), "");
  EXPECT_EQ(stderrSuffix(" \n\t"), "");
  EXPECT_EQ(stderrSuffix("  fatal: bad\n"), ": fatal: bad");
  // 500 bytes is the longest text that stays whole, so no ellipsis follows; the next line shows
  // the cut.
  EXPECT_EQ(stderrSuffix(std::string(500, 'y')), ": " + std::string(500, 'y'));
  EXPECT_EQ(stderrSuffix(std::string(600, 'y')), ": " + std::string(500, 'y') + "…");
}

TEST(WorktreeNamesTest, IsManagedPath) {
  struct Case {
    std::string path, dir;
    bool want;
  };
  // A relative path counts from the working folder, so "wt" and this folder joined with "wt" must
  // name the same place.
  const std::string cwd = fs::current_path();
  // The close calls are a sibling that begins with the same text, a path that steps out through
  // "..", and a name that merely begins with two dots and so stays inside. The folder itself does
  // not count, with or without a closing slash.
  for (const Case& c : std::vector<Case>{
           {"/data/worktrees", "/data/worktrees", false},
           {"/data/worktrees/", "/data/worktrees", false},
           {"/data/worktrees/0123/ab/proj", "/data/worktrees", true},
           {" /data/worktrees/x ", " /data/worktrees/ ", true},
           {"/data/worktrees-old/x", "/data/worktrees", false},
           {"/data", "/data/worktrees", false},
           {"/data/other", "/data/worktrees", false},
           {"/data/worktrees/../x", "/data/worktrees", false},
           {"/data/worktrees/..hidden", "/data/worktrees", true},
           {"wt/a", "wt", true},
           {cwd + "/wt/a", "wt", true},
           {"", "/data/worktrees", false},
           {"/data/worktrees/x", "  ", false},
       }) {
    EXPECT_EQ(IsManagedPath(c.path, c.dir), c.want) << c.path << " in " << c.dir;
  }
}

TEST(WorktreeNamesTest, RandomIDIsTenLowerHexDigits) {
  auto a = randomID();
  auto b = randomID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(allOf(*a, 10, isLowerHex)) << *a;
  // With 40 random bits, two equal draws are about one in a million million, so this comparison
  // does not fail by chance in practice.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kestovan::worktree
