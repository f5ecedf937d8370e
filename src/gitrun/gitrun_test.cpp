// runGit against real processes: a recorder script first on PATH that logs its arguments, folder
// and environment before it hands over to the real git, fake programs that fail, flood their
// output or hang, and the caller's deadline.
#include "gitrun/gitrun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::gitrun {
namespace {

// The safety settings every run starts with, as the run log writes them: no file monitor, no
// hook, no index refresh, no transport.
const std::string kSafety =
    "-c core.fsmonitor=false -c core.hooksPath=/dev/null -c diff.autoRefreshIndex=false "
    "-c protocol.allow=never -c protocol.file.allow=never -c protocol.git.allow=never "
    "-c protocol.ssh.allow=never -c protocol.http.allow=never -c protocol.https.allow=never "
    "-c protocol.ext.allow=never";

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A folder of fake programs first on the facade's PATH while the fixture lives.
class GitRunTest : public ::testing::Test {
 protected:
  GitRunTest() : env_(withBinFirst()) {}

  std::map<std::string, std::string> withBinFirst() {
    std::map<std::string, std::string> vars = base::env::Snapshot();
    real_git_ = base::env::LookPath("git").value_or("");
    ::mkdir(bin().c_str(), 0755);
    vars["PATH"] = bin() + ":" + vars["PATH"];
    vars["GIT_OPTIONAL_LOCKS"] = "1";  // the child must see 0 whatever the parent had
    return vars;
  }
  std::string bin() const { return dir_ / "bin"; }
  std::string log() const { return dir_ / "git.log"; }
  // A git that records one line per run (folder, GIT_OPTIONAL_LOCKS, arguments), then runs body;
  // the filter drivers' lookup answers as a git whose configuration has none (exit status 1).
  void fakeGit(const std::string& body) {
    writeScript(bin() + "/git", "printf '%s|%s|%s\\n' \"$PWD\" \"$GIT_OPTIONAL_LOCKS\" \"$*\" >> " +
                                    log() + "\n" + kNoFilterKeys + body);
  }
  static constexpr const char* kNoFilterKeys =
      "case \"$*\" in *' config --show-scope --name-only --get-regexp '*) exit 1 ;; esac\n";

  testsupport::TempDir dir_{"gitrun-test-"};
  std::string real_git_;
  base::env::ScopedOverride env_;
};

TEST_F(GitRunTest, SafetyFlagsEnvironmentAndFolderReachTheRealGit) {
  ASSERT_FALSE(real_git_.empty());
  fakeGit("exec " + real_git_ + " \"$@\"\n");
  const std::string repo = dir_ / "repo";
  ::mkdir(repo.c_str(), 0755);
  ASSERT_TRUE(runGit(base::Background(), repo, {"init", "-q", "-b", "trunk"}));
  auto out = runGit(base::Background(), repo, {"symbolic-ref", "--short", "HEAD"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "trunk\n");
  EXPECT_EQ(DiffArgs({"--numstat", "HEAD", "--"}),
            (std::vector<std::string>{"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD",
                                      "--"}));
  // Each run asks first which filter drivers the repository's configuration defines.
  const std::string query =
      repo + "|0|" + kSafety + " config --show-scope --name-only --get-regexp ^filter\\.\n";
  EXPECT_EQ(testsupport::FileText(log()), query + repo + "|0|" + kSafety + " init -q -b trunk\n" +
                                              query + repo + "|0|" + kSafety +
                                              " symbolic-ref --short HEAD\n");
}

TEST_F(GitRunTest, ARunnerAsksForTheFilterDriversOnce) {
  fakeGit("echo ok\n");
  const std::string work = dir_ / "work";
  ::mkdir(work.c_str(), 0755);
  Runner git(work);
  ASSERT_TRUE(git.Run(base::Background(), {"status"}));
  ASSERT_TRUE(git.Run(base::Background(), {"log"}));
  const std::string query = work + "|0|" + kSafety +
                            " config --show-scope --name-only "
                            "--get-regexp ^filter\\.\n";
  EXPECT_EQ(testsupport::FileText(log()),
            query + work + "|0|" + kSafety + " status\n" + work + "|0|" + kSafety + " log\n");
}

TEST_F(GitRunTest, FailuresCarryTheErrorOutputAndNoText) {
  fakeGit("echo partial\necho 'fatal: not a git repository' >&2\nexit 128\n");
  auto out = runGit(base::Background(), "", {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "git rev-parse: exit status 128: fatal: not a git repository");
  EXPECT_EQ(proc::ExitCode(out.error()), 128);

  ::unlink((bin() + "/git").c_str());
  base::env::Set("PATH", bin());
  out = runGit(base::Background(), "", {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), proc::ErrNotFound)) << out.error().Message();
}

TEST_F(GitRunTest, OutputPastTheLimitEndsTheRun) {
  // Endless output: only the limit ends it (the deadline is a safety net that must not fire).
  fakeGit("exec yes kestovan\n");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto out = runGit(ctx, "", {"log"}, Options{.OutputLimit = 4096});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrOutputLimit)) << out.error().Message();
  EXPECT_FALSE(ctx.Err());
  cancel();

  fakeGit("printf 1234567890\n");
  auto fits = runGit(base::Background(), "", {"log"}, Options{.OutputLimit = 10});
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(*fits, "1234567890");
}

TEST_F(GitRunTest, DrainModeKeepsTheStartAndEndsAsGitDoes) {
  // 1 MiB of "a" then "b": only the first ten bytes are kept, and git's own exit status decides
  // (a run cut short would end in a signal or ErrOutputLimit, never in exit status 3).
  const std::string flood = "head -c 1048576 /dev/zero | tr '\\0' a; printf b; ";
  const Options drain{.OutputLimit = 10, .DrainPastLimit = true};
  fakeGit(flood + "exit 0\n");
  auto kept = runGit(base::Background(), "", {"diff"}, drain);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, "aaaaaaaaaa");

  fakeGit(flood + "echo 'fatal: bad revision' >&2; exit 3\n");
  auto failed = runGit(base::Background(), "", {"diff"}, drain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(proc::ExitCode(failed.error()), 3) << failed.error().Message();
  EXPECT_EQ(failed.error().Message(), "git diff: exit status 3: fatal: bad revision");

  // Output that fits is whole.
  fakeGit("printf 1234567890\n");
  auto fits = runGit(base::Background(), "", {"diff"}, drain);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(*fits, "1234567890");
}

TEST_F(GitRunTest, TheDeadlineKillsTheGroupAndLaterRunsNeverStart) {
  // The hanging child is a grandchild in git's group: the kill must reach it, or the wait for
  // its inherited output would last as long as it does.
  fakeGit("case \"$*\" in *status*) sleep 120 & wait ;; esac\n");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto out = runGit(ctx, "", {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded)) << out.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  auto later = runGit(ctx, "", {"diff"});
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), base::DeadlineExceeded)) << later.error().Message();
  // The status run and its configuration query only: the later run failed before it started a
  // process.
  const std::string runs = testsupport::FileText(log());
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
  EXPECT_TRUE(runs.ends_with("|0|" + kSafety + " status\n")) << runs;
  cancel();
}

TEST_F(GitRunTest, OutputKeepsTheErrorOutputApart) {
  fakeGit("echo partial\necho '  fatal: no such ref  ' >&2\nexit 128\n");
  Output failed = runGitOutput(base::Background(), "", {"rev-parse", "--verify", "HEAD"});
  EXPECT_EQ(failed.Stdout, "partial\n");
  EXPECT_EQ(failed.Stderr, "fatal: no such ref");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.Message(), "exit status 128");
  EXPECT_EQ(proc::ExitCode(failed.Err), 128);

  fakeGit("printf abc; echo 'warning: kept' >&2\n");
  Output ok = runGitOutput(base::Background(), "", {"status"});
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Stdout, "abc");
  EXPECT_EQ(ok.Stderr, "warning: kept");

  // The context's end is the context's own error, whatever the killed git printed.
  fakeGit("echo 'about to hang' >&2; sleep 120 & wait\n");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  Output ended = runGitOutput(ctx, "", {"log"});
  EXPECT_EQ(ended.Err, base::DeadlineExceeded) << ended.Err.Message();
  cancel();

  fakeGit("exec yes kestovan\n");
  Output flooded = runGitOutput(base::Background(), "", {"log"}, Options{.OutputLimit = 64});
  EXPECT_EQ(flooded.Err, ErrOutputLimit) << flooded.Err.Message();
}

TEST_F(GitRunTest, HooksRunOnlyWhenTheCallerKeepsThem) {
  fakeGit("true\n");
  const std::string work = dir_ / "work";
  ::mkdir(work.c_str(), 0755);
  Runner git(work);
  ASSERT_FALSE(git.RunOutput(base::Background(), {"worktree", "add"}, {.KeepHooks = true}).Err);
  ASSERT_TRUE(git.Run(base::Background(), {"status"}));
  // Only the hooks setting is left out, and only from the run that asked.
  std::string kept = kSafety;
  kept.erase(kept.find(" -c core.hooksPath=/dev/null"), 28);
  const std::string runs = testsupport::FileText(log());
  EXPECT_TRUE(runs.ends_with(work + "|0|" + kept + " worktree add\n" + work + "|0|" + kSafety +
                             " status\n"))
      << runs;
}

TEST_F(GitRunTest, AFilterLookupThatFailsRefusesTheRun) {
  // The lookup exits 128 (a configuration git cannot read): nothing else starts, and the refusal
  // is neither the lookup's exit status nor an output limit of the caller's run.
  writeScript(bin() + "/git", "printf '%s\\n' \"$*\" >> " + log() +
                                  "\necho 'fatal: bad config line 3' >&2\nexit 128\n");
  Runner git(dir_.path());
  auto out = git.Run(base::Background(), {"status"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "git status: the repository's filter drivers could not be listed: git config: exit "
            "status 128: fatal: bad config line 3");
  EXPECT_TRUE(base::Is(out.error(), ErrFilterLookup));
  EXPECT_EQ(proc::ExitCode(out.error()), -1);
  Output parts = git.RunOutput(base::Background(), {"diff"});
  EXPECT_TRUE(base::Is(parts.Err, ErrFilterLookup)) << parts.Err.Message();
  EXPECT_FALSE(base::Is(parts.Err, ErrOutputLimit));
  // Each run asked again and went no further.
  EXPECT_EQ(testsupport::FileText(log()),
            kSafety + " config --show-scope --name-only --get-regexp ^filter\\.\n" + kSafety +
                " config --show-scope --name-only --get-regexp ^filter\\.\n");

  // Exit status 1 with output is no clean "no such key" either.
  writeScript(bin() + "/git", "case \"$*\" in *' config '*) echo local; exit 1 ;; esac\necho ran\n");
  out = runGit(base::Background(), "", {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrFilterLookup)) << out.error().Message();
}

// A real repository whose configuration lists more filter keys than the lookup keeps, and whose
// own driver would write a marker during a status: the run is refused, the driver never runs.
TEST_F(GitRunTest, AFilterListPastItsLimitRefusesTheRunWithTheRealGit) {
  ASSERT_FALSE(real_git_.empty());
  base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");
  const std::string repo = dir_ / "repo";
  ::mkdir(repo.c_str(), 0755);
  const std::vector<std::string> user{"-c", "user.name=T", "-c", "user.email=t@t.test"};
  std::ofstream(repo + "/.gitattributes") << "a.txt filter=evil\n";
  std::ofstream(repo + "/a.txt") << "one\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                        {"add", ".gitattributes", "a.txt"},
                                        {"commit", "-q", "-m", "files"}}) {
    args.insert(args.begin(), user.begin(), user.end());
    ASSERT_TRUE(runGit(base::Background(), repo, args));
  }
  const std::string marker = dir_ / "marker";
  writeScript(repo + "/evil.sh", "touch " + marker + "\ncat\n");
  {
    std::ofstream config(repo + "/.git/config", std::ios::app);
    for (int i = 0; i < 50000; ++i) config << "[filter \"d" << i << "\"]\n\tx = y\n";
    config << "[filter \"evil\"]\n\tclean = ./evil.sh\n";
  }
  // The same size, a later time: status must read the file through its filter to compare.
  std::ofstream(repo + "/a.txt") << "two\n";
  ::utime((repo + "/a.txt").c_str(), nullptr);

  auto out = runGit(base::Background(), repo, {"status", "--porcelain"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "git status: the repository's filter drivers could not be listed: git config: output "
            "limit exceeded");
  EXPECT_FALSE(base::Is(out.error(), ErrOutputLimit));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Outside a repository and in one without filter keys the lookup's exit status 1 lets runs go.
  const std::string plain = dir_ / "plain";
  ::mkdir(plain.c_str(), 0755);
  auto top = runGit(base::Background(), plain, {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(top);
  EXPECT_EQ(proc::ExitCode(top.error()), 128) << top.error().Message();
  EXPECT_FALSE(base::Is(top.error(), ErrFilterLookup)) << top.error().Message();
  ASSERT_TRUE(runGit(base::Background(), plain, {"init", "-q"}));
  auto status = runGit(base::Background(), plain, {"status", "--porcelain"});
  EXPECT_TRUE(status) << status.error().Message();
}

}  // namespace
}  // namespace kestovan::gitrun
