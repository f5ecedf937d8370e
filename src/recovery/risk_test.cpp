/*
 * Checks the recovery rules by feeding them hand-built observations, proposals and command lines
 * and comparing the results with fixed expectations. The small builders at the top produce
 * shell-tool arguments and observations; most checks then run as tables whose failure message
 * carries the case's name or input. Command lines go in at the level of the whole line or of split
 * words, and proposals one level higher, where the tool name and flags decide how the command is
 * judged. The last groups pin the text forms underneath: normalised arguments, fingerprints and
 * the small word helpers. The rules under test are pure functions, so the tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "recovery/rules.h"

namespace kestovan::recovery {
namespace {

// Builds the argument object through the JSON library rather than by joining strings, so quotes,
// backslashes and newlines in the command are escaped and the result stays parseable.
std::string riskTestArgs(std::string_view command) {
  return base::CompactJson(base::Json{{"command", std::string(command)}});
}

// Leaves every flag at its default, which the tables rely on: an observation with nothing set
// counts as a failed execution, and a case turns on only the flags it is about.
agent::RecoveryObservation riskTestObs(std::string tool, std::string args = "") {
  agent::RecoveryObservation obs;
  obs.Tool = std::move(tool);
  obs.Args = std::move(args);
  return obs;
}

// Pins two independent answers for one observation. The class follows a fixed precedence: time-out
// text, then verification, then mutation, then execution. Whether the failure counts is separate,
// so a successful or blocked result does not qualify and still gets the class its flags give.
TEST(RecoveryFailures, QualifyAndClassify) {
  struct Case {
    const char* name;
    agent::RecoveryObservation obs;
    bool qualifies;
    std::string_view cls;
  };
  // The observation is taken by value, so each case edits its own copy and the shared bash base
  // stays untouched for the next one.
  auto with = [](agent::RecoveryObservation o, auto&& set) {
    set(o);
    return o;
  };
  const auto bash = riskTestObs("bash");
  const Case cases[] = {
      {"plain failed bash", bash, true, kFailureExecution},
      {"success that mutates", with(bash, [](auto& o) { o.Success = o.Mutates = true; }), false,
       kFailureMutation},
      {"read-only failure", with(bash, [](auto& o) { o.ReadOnly = true; }), false,
       kFailureExecution},
      {"read-only but mutating", with(bash, [](auto& o) { o.ReadOnly = o.Mutates = true; }), true,
       kFailureMutation},
      {"verification that mutates", with(bash, [](auto& o) { o.Verification = o.Mutates = true; }),
       true, kFailureVerification},
      {"blocked", with(bash, [](auto& o) { o.Blocked = o.Mutates = true; }), false,
       kFailureMutation},
      {"user rejected", with(bash, [](auto& o) { o.UserRejected = true; }), false,
       kFailureExecution},
      {"provider error", with(bash, [](auto& o) { o.ProviderError = true; }), false,
       kFailureExecution},
      {"cancelled", with(bash, [](auto& o) { o.Cancelled = true; }), false, kFailureExecution},
      {"empty search", with(bash, [](auto& o) { o.EmptySearch = true; }), false, kFailureExecution},
      {"blank tool", riskTestObs("  "), false, kFailureExecution},
      {"blank tool that verifies", with(riskTestObs(""), [](auto& o) { o.Verification = true; }),
       true, kFailureVerification},
      {"timeout in output, capitals",
       with(bash,
            [](auto& o) {
              // The mutation flag is set so that the time-out text has to win over a class that
              // would otherwise apply. The capitals show that matching ignores case, and the text
              // sits in Output rather than ErrSummary, so both fields are read.
              o.Mutates = true;
              o.Output = "go: CONTEXT DEADLINE EXCEEDED";
            }),
       true, kFailureTransient},
      {"timeout in error",
       with(bash,
            [](auto& o) {
              // Same idea one step higher in the precedence: verification alone would give its own
              // class, and the time-out wording in the error must override it.
              o.Verification = true;
              o.ErrSummary = "  Command timed out after 120s ";
            }),
       true, kFailureTransient},
      {"time-out word alone is not transient",
       with(bash, [](auto& o) { o.ErrSummary = "timeout"; }), true, kFailureExecution},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifyingFailure(c.obs), c.qualifies) << c.name;
    EXPECT_EQ(ClassifyFailure(c.obs), c.cls) << c.name;
  }
}

// Time-outs are recognised by phrases, not single words. "Deadline Exceeded" matches without
// "context" in front, while "deadline" alone does not; "timed out (>30s)" matches, while a bare
// "timed out" does not.
TEST(RecoveryFailures, TransientFragments) {
  for (const char* text :
       {"command timed out", "request timed out after 5s", "timed out (>30s)",
        "context deadline exceeded", "Deadline Exceeded", "EXECUTION TIMEOUT reached"}) {
    EXPECT_TRUE(transientFailureText(text)) << text;
  }
  // Near misses and blank text. If any of these matched, an ordinary failure would be classed as
  // transient ahead of its verification or mutation flags.
  for (const char* text : {"", "   ", "timed out", "exit status 1", "deadline"}) {
    EXPECT_FALSE(transientFailureText(text)) << text;
  }
}

// Two routes lead to a diagnostic success. Tools such as read_file need the read-only flag, and
// web_fetch shows that the flag is not enough without a fitting tool name. For bash the flag may
// be false, because the command itself decides: "git status" passes, but joining it to "rm x" or
// passing unreadable arguments does not.
TEST(RecoveryFailures, DiagnosticSuccess) {
  struct Case {
    std::string tool;
    std::string args;
    bool read_only, mutates, success;
    bool want;
  };
  const Case cases[] = {
      {"read_file", "", true, false, true, true},
      {"read_file", "", false, false, true, false},
      {" grep ", "", true, false, true, true},
      {"code_index", "", true, false, true, true},
      {"read_file", "", true, false, false, false},  // not a success
      {"read_file", "", true, true, true, false},    // mutates
      {"bash", riskTestArgs("git status"), false, false, true, true},
      {"bash", riskTestArgs("npm install"), false, false, true, false},
      {"bash", riskTestArgs("git status && rm x"), false, false, true, false},
      {"bash", "{not json", false, false, true, false},
      {"bash", R"({"command": 7})", false, false, true, false},
      {"web_fetch", "", true, false, true, false},
  };
  for (const auto& c : cases) {
    auto obs = riskTestObs(c.tool, c.args);
    obs.ReadOnly = c.read_only;
    obs.Mutates = c.mutates;
    obs.Success = c.success;
    EXPECT_EQ(IsDiagnosticSuccess(obs), c.want) << c.tool << " " << c.args;
  }
  // The same call passed in the table above, so the verification flag is the only thing that turns
  // the answer to false here.
  auto verify = riskTestObs("bash", riskTestArgs("git status"));
  verify.Success = verify.Verification = true;
  EXPECT_FALSE(IsDiagnosticSuccess(verify));
}

// Starts from one accepted pair of failure and proposal, then changes one condition at a time;
// each change must be enough to refuse the retry.
TEST(RecoveryFailures, SafeVerificationRetry) {
  FailureEvent failed;
  failed.Tool = "bash";
  // The double space is deliberate. The proposal below writes "npm test" with one space and must
  // still match, so white space within a subject does not count as a difference.
  failed.Subject = "npm  test";
  failed.Args = riskTestArgs("npm  test");
  failed.Verification = true;
  // One retry is left. The check below with 0 shows that an otherwise identical proposal is
  // refused once the allowance is used up.
  failed.SafeRetryLeft = 1;

  auto proposal = [](std::string tool, std::string subject, std::string args) {
    agent::RecoveryProposal p;
    p.Tool = std::move(tool);
    p.Subject = std::move(subject);
    p.Args = std::move(args);
    p.Verification = true;
    return p;
  };
  // Differs from the failure only in white space: padding around the tool name and single spacing
  // in the command. Everything after this builds on its being accepted.
  const auto same = proposal(" bash ", "npm test", riskTestArgs("npm test"));
  EXPECT_TRUE(IsSafeVerificationRetry(&failed, same));
  EXPECT_FALSE(IsSafeVerificationRetry(nullptr, same));
  EXPECT_FALSE(
      IsSafeVerificationRetry(&failed, proposal("bash", "npm test -- --watch", riskTestArgs(""))));
  // Tool names are trimmed but compared with case, so "Bash" is not "bash".
  EXPECT_FALSE(IsSafeVerificationRetry(&failed, proposal("Bash", "npm test", "")));

  // Pointers to members let one loop flip each flag on a fresh copy of the accepted proposal.
  // Verification is set by the builder, so its flip clears it: a repeat that is no longer a
  // verification gets no free retry.
  for (auto flag :
       {&agent::RecoveryProposal::HighRisk, &agent::RecoveryProposal::ExpandedScope,
        &agent::RecoveryProposal::StrategyChanged, &agent::RecoveryProposal::Verification}) {
    auto p = same;
    p.*flag = !(p.*flag);
    EXPECT_FALSE(IsSafeVerificationRetry(&failed, p));
  }
  auto used = failed;
  used.SafeRetryLeft = 0;
  EXPECT_FALSE(IsSafeVerificationRetry(&used, same));
  // The failure must have been a verification too; a matching command and a remaining retry do not
  // make up for it.
  auto mutation = failed;
  mutation.Verification = false;
  EXPECT_FALSE(IsSafeVerificationRetry(&mutation, same));

  // Without subjects the fingerprints decide; arguments compare as normalised JSON.
  FailureEvent no_subject;
  // The accepted proposal has its keys in the other order and writes the count as 1.0. Sorted keys
  // and numbers read as doubles make both texts the same, whereas a count of 2 changes the
  // fingerprint.
  no_subject.Tool = "run_tests";
  no_subject.Args = R"({"pkg":"./...","count":1})";
  no_subject.Verification = true;
  no_subject.SafeRetryLeft = 1;
  EXPECT_TRUE(IsSafeVerificationRetry(
      &no_subject, proposal("run_tests", "", R"({"count":1.0, "pkg":"./..."})")));
  EXPECT_FALSE(IsSafeVerificationRetry(&no_subject,
                                       proposal("run_tests", "", R"({"count":2,"pkg":"./..."})")));
  // The arguments are identical, but a subject on one side only is a mismatch, so an empty subject
  // does not act as a wildcard.
  EXPECT_FALSE(IsSafeVerificationRetry(&no_subject, proposal("run_tests", "x", no_subject.Args)));
}

struct RiskCase {
  std::string command;
  bool high;
};

// Non-strict verdicts of single command lines: the fragments, the word table, the wrappers.
TEST(RecoveryRisk, CommandTable) {
  // Text fragments are matched on the raw line, so "ls rmdir-notes" is high risk although it only
  // lists. Lines that do not reduce to static words, through expansions, subshells, unclosed
  // quotes or here-documents, are high risk as well. Among the options, a missing value is high
  // risk ("curl -X"), the last curl method wins ("-X POST -X GET" is a plain read), and case
  // matters for curl: "-D headers.txt" is harmless while "-d a=b" sends data.
  const RiskCase cases[] = {
      // fragments and structure
      {"", true},
      {"   ", true},
      {"ls", false},
      {"echo done > /tmp/out.txt", true},
      {"ls rmdir-notes", true},
      {"RM -rf build", true},
      {"git status && git push origin main", true},
      {"ls | wc -l", false},
      {"# a note", false},  // nothing runs
      {"echo $(whoami)", true},
      {"echo \"$HOME\"", true},
      {"cat <<EOF\nx\nEOF", true},
      {"(cd a && ls)", true},
      {"if true; then ls; fi", true},
      {"echo 'unterminated", true},
      {"ls > out.txt", true},
      {"FOO=1 ls", true},
      // always high risk, full paths and extensions
      {"/usr/bin/docker ps", true},
      {"kubectl get pods", true},
      {"sudo ls", true},
      {"xargs echo", true},
      {"cmd.exe /c dir", true},
      {"Remove-Item x", true},
      {"'C:\\Windows\\System32\\cmd.exe' /c dir", true},
      {"GIT.EXE push", false},
      {"psql -c 'select 1'", true},
      // package managers
      {"apt-get install jq", true},
      {"brew list", false},
      {"pip install requests", true},
      {"pip list", false},
      {"npm ls -g", true},
      {"npm test", false},
      {"npm install lodash", false},
      {"npm install --GLOBAL lodash", true},
      {"yarn global add x", true},
      {"yarn global list", false},
      {"go env -w GOPROXY=off", true},
      {"go env GOPATH", false},
      {"go install ./cmd/x", true},
      {"composer config --global x y", true},
      {"composer global require x", true},
      {"composer require x", false},
      {"cargo publish", true},
      {"find . -name '*.o' -delete", true},
      {"find . -name x", false},
      {"uv tool install ruff", true},
      {"dotnet nuget push x.nupkg", true},
      // POSIX shells and inline-code interpreters
      {"sh -c 'ls'", true},
      {"bash -lc ls", true},
      {"zsh -ec ls", true},
      {"bash script.sh", false},
      {"bash --rcfile x", false},
      {"python -c 'print(1)'", true},
      {"python3 -Bc 'print(1)'", true},
      {"python3 script.py", false},
      {"node -e 'x'", true},
      {"node --eval=x", true},
      {"node -p 1", true},
      {"node app.js", false},
      {"perl -E 'say 1'", true},
      {"perl -ne 'print' f", true},
      {"perl script.pl", false},
      {"env sh -c ls", true},
      {"env FOO=1 python3 -c x", true},
      // git
      {"git log --grep push", true},
      {"git config user.name x", true},
      {"git config --get user.name", false},
      {"git config --list", false},
      {"git config --unset --get x", true},
      {"git restore --staged a.txt", false},
      {"git restore a.txt", true},
      {"git restore --staged --worktree a.txt", true},
      {"git checkout main", true},
      {"git reset --soft HEAD~1", false},
      {"git reset --hard", true},
      {"git branch -D old", true},
      {"git branch feature", false},
      {"git stash drop", true},
      {"git stash list", false},
      {"git remote -v", false},
      {"git remote set-url origin x", true},
      {"git gc", true},
      {"git update-ref --stdin", true},
      {"git switch --discard-changes main", true},
      {"git switch main", false},
      // curl, wget, http clients
      {"curl https://x", false},
      {"curl -X GET https://x", false},
      {"curl -XPOST https://x", true},
      {"curl --request=delete https://x", true},
      {"curl --REQUEST put https://x", true},
      {"curl -X POST -X GET https://x", false},
      {"curl -D headers.txt https://x", false},
      {"curl -d a=b https://x", true},
      {"curl -Fa=@f https://x", true},
      {"curl --data-raw=x https://x", true},
      {"curl --json '{}' https://x", true},
      {"curl -X", true},
      {"curl --request", true},
      {"curl -x http://proxy:8080 https://x", false},
      {"wget https://x", false},
      {"wget --method", true},
      {"wget --method=head https://x", false},
      {"wget --method PUT https://x", true},
      {"wget --post-data=a https://x", true},
      {"xh :8080/items q==1", false},
      {"xh :8080/items name=ada", true},
      {"xh post :8080/items", true},
      {"http --form :8080 a", true},
      {"https example.org/x Accept:text/plain", false},
      {"xh :8080 @file.json", true},
      // gh
      {"gh api repos/o/r", false},
      {"gh api repos/o/r/issues -f title=x", true},
      {"gh api -X GET search/issues -f q=x", false},
      {"gh api --method", true},
      {"gh api -XDELETE repos/o/r", true},
      {"gh api --method=patch repos/o/r", true},
      {"gh api graphql -F query=@q.graphql", true},
      {"gh codespace list", false},
      {"gh codespace ssh", true},
      {"gh project", true},
      {"gh -R o/r pr merge 5", true},
      {"gh pr view 5", false},
      {"gh issue lock 3", true},
      {"gh auth status", false},
      {"gh version", false},
      // wrappers
      {"env FOO=1 git push", true},
      {"env FOO=1 ls", false},
      {"env -u", true},
      {"env -u HOME ls", false},
      {"env --chdir=/tmp ls", false},
      {"env -x ls", true},
      {"env FOO=1", true},
      {"command -v git", false},
      {"command -p ls", false},
      {"command -x git", true},
      {"command", true},
      {"command rm x", true},
      {"nohup", true},
      {"nohup -- ls", false},
      {"nohup sudo ls", true},
      {"env command nohup docker ps", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashRiskBoundary(c.command, false).HighRisk, c.high) << c.command;
  }
  // The table goes through line splitting, so the empty word list is passed directly here. Without
  // a command word there is nothing to judge, and that counts as high risk.
  EXPECT_TRUE(commandFieldsHighRisk({}));
}

TEST(RecoveryRisk, WrappedCommandsKeepTheirVerdict) {
  // Each wrapper, with its options and operands, in front of high-risk and harmless commands
  // (none of which a fragment of the whole line catches).
  const std::string_view wrappers[] = {
      "timeout 60",
      "timeout -s KILL 60",
      "timeout -k5 --signal=TERM 1.5m",
      "timeout -- 10s",
      "nice",
      "nice -n 5",
      "nice -5",
      "nice --adjustment=5",
      "exec",
      "exec -cl -a name",
      "stdbuf -oL",
      "stdbuf -o L -e0",
      "setsid",
      "setsid -fw",
      "ionice -c 3",
      "ionice -c2 -n7 -t",
      "chrt -f 10",
      "chrt --idle 0",
      "chrt -o",
      "taskset -c 0,1",
      "taskset 0x3",
      "flock -x /tmp/l",
      "flock -w 5 /tmp/l",
      "env -i A=1",
      "/usr/bin/time -p -o t.txt",
      "builtin",
      "nohup --",
      "command -p",
      "timeout 60 nice -n 5 env A=1",
  };
  // The harmless commands matter as much as the others: a rule that called every wrapped command
  // high risk would pass the first five and fail the last two.
  const std::pair<std::string_view, bool> commands[] = {
      {"git push --force origin main", true},
      {"docker ps", true},
      {"sh -c make", true},
      {"curl -d x http://h", true},
      {"rm x", true},
      {"make test", false},
      {"git status", false},
  };
  // Every wrapper is paired with every command, so skipping one word too many or too few shows up.
  // In "timeout -k5 --signal=TERM 1.5m rm x" both options carry their values, 1.5m is the
  // duration, and rm is the command. In "flock -w 5 /tmp/l" the 5 belongs to -w and the path is
  // the lock file. The last wrapper nests three programs, so unwrapping has to repeat until a real
  // command is reached.
  for (std::string_view w : wrappers) {
    for (const auto& [cmd, high] : commands) {
      const std::string line = std::string(w) + " " + std::string(cmd);
      EXPECT_EQ(bashRiskBoundary(line, false).HighRisk, high) << line;
    }
  }
  // Passed as split words, so no fragment of a command line can decide the verdict; only
  // unwrapping nice and then judging rm can.
  const std::vector<std::string> nice_rm = {"nice", "rm", "-rf", "build"};
  EXPECT_TRUE(commandFieldsHighRisk(nice_rm));

  // A wrapped command that cannot be found is high risk.
  for (std::string_view line : {"timeout --sig=KILL 60 ls",  // abbreviated long option
                                "timeout -x 60 ls",
                                "timeout ls",
                                "timeout 60",
                                "timeout -s",
                                "nice -n",
                                "nice -q ls",
                                "stdbuf -z ls",
                                "setsid",
                                "ionice -p 1",
                                "chrt -p 10 1",
                                "chrt -f",
                                "taskset ls",
                                "taskset -p 0x3 1",
                                "flock /tmp/l -c ls",
                                "flock -c ls /tmp/l",
                                "flock 9",
                                "exec -a",
                                "builtin",
                                "nice sudo ls"}) {
    // Even lines that wrap a plain ls are refused when the wrapper's options cannot be followed,
    // since guessing where the command starts could miss a dangerous one. "taskset ls" has ls in
    // the place of the mask, and "timeout 60" has nothing after the duration. The final line
    // differs: its command is found, and sudo itself is high risk.
    EXPECT_TRUE(bashRiskBoundary(line, false).HighRisk) << line;
  }
}

// A grant boundary does not lower the verdict: HighRisk stays true, and the key and display only
// name the narrow operation that may be allowed for a task. The key is the shell tool, the
// operation and 64 hex digits, so a change in how it is built shows up here.
TEST(RecoveryRisk, GrantKeysOnlyForOneSegment) {
  const RiskVerdict push = bashRiskBoundary("git push origin main", true);
  EXPECT_EQ(
      push,
      (RiskVerdict{true,
                   "bash:git.push:a62fe002b05a8687935fd383c82cdeb2fcdc4c5fe04802207b407d4858e3fc3e",
                   "git push origin \u2192 main"}));
  // The second segment alone would have a boundary, as the check above shows. Joined to another
  // command it gets none, so key and display must both be empty.
  EXPECT_EQ(bashRiskBoundary("git status && git push origin main", false), RiskVerdict{true});
  // The env wrapper and its assignment are stripped before the boundary is worked out, so the
  // display is that of the bare push.
  EXPECT_EQ(bashRiskBoundary("env GIT_TRACE=1 git push origin main", false).GrantDisplay,
            "git push origin \u2192 main");
  // The display names the pull request by number and leaves out the comment's body.
  EXPECT_EQ(
      bashRiskBoundary("gh pr comment 12 --body ok", false),
      (RiskVerdict{
          true,
          "bash:gh.pr.comment:b57d87586d394ed2e528d22194215d6bb6466623b6a63c09901784abd4f5880d",
          "gh pr comment 12"}));
  // High risk by a fragment: no boundary, even for a push.
  EXPECT_EQ(bashRiskBoundary("git push origin main > /tmp/log", false), RiskVerdict{true});
}

// The tool name is looked at first, then the flags choose the mode: a proposal that mutates and is
// not a verification is judged strictly. That is why "make build" is high risk while "make test",
// mutating but marked as verification, is not.
TEST(RecoveryRisk, Proposals) {
  auto proposal = [](std::string tool, std::string args, bool mutates, bool verification) {
    agent::RecoveryProposal p;
    p.Tool = std::move(tool);
    p.Args = std::move(args);
    p.Mutates = mutates;
    p.Verification = verification;
    return p;
  };
  struct Case {
    const char* name;
    agent::RecoveryProposal p;
    bool high;
  };
  // The first three cases carry a destructive command under other tool names, so a false verdict
  // proves the command was not consulted. " bash " still counts as bash after trimming, but
  // "bash_mcp" does not. Unreadable or absent arguments give bash an empty command, which is high
  // risk.
  const Case cases[] = {
      {"edit_file never", proposal("edit_file", riskTestArgs("rm -rf /"), true, false), false},
      {"mcp tool never", proposal("mcp__fs__delete", riskTestArgs("rm -rf /"), true, false), false},
      {"name containing mcp", proposal("bash_mcp", riskTestArgs("rm -rf /"), true, false), false},
      {"bash read-only", proposal(" bash ", riskTestArgs("ls"), false, false), false},
      {"bash mutating is strict", proposal("bash", riskTestArgs("make build"), true, false), true},
      {"bash verifying is not strict", proposal("bash", riskTestArgs("make test"), true, true),
       false},
      {"bash known-safe mutation", proposal("bash", riskTestArgs("mkdir -p out"), true, false),
       false},
      {"bash unreadable arguments", proposal("bash", "{\"command\": [1]}", false, false), true},
      {"bash no arguments", proposal("bash", "", false, false), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(riskBoundaryForProposal(c.p).HighRisk, c.high) << c.name;
  }
  // A mark set by the caller survives for a tool that is otherwise never high risk, and it comes
  // without a grant key or display.
  auto marked = proposal("edit_file", "", true, false);
  marked.HighRisk = true;
  EXPECT_EQ(riskBoundaryForProposal(marked), RiskVerdict{true});
  // This proposal is judged in strict mode, and the push still keeps its grant boundary.
  auto push = proposal("bash", riskTestArgs("git push origin main"), true, false);
  EXPECT_EQ(riskBoundaryForProposal(push).GrantDisplay, "git push origin \u2192 main");
}

TEST(RecoveryRisk, HostileInputStaysFlat) {
  // Long wrapper chains are unwrapped without recursion.
  std::string line;
  // Builds a chain of 20000 wrappers. With one recursive call per wrapper, stack use would grow
  // with the length of the input; the loop form must reach the last word and return its verdict.
  for (int i = 0; i < 20000; i++) line += "env ";
  EXPECT_FALSE(bashRiskBoundary(line + "ls", false).HighRisk);
  EXPECT_TRUE(bashRiskBoundary(line + "docker ps", false).HighRisk);
  // Strict mode has to see through the chain as well, to recognise mkdir as a known-safe mutation.
  EXPECT_FALSE(bashRiskBoundary(line + "mkdir x", true).HighRisk);
  // The chain ends without a command, so there is nothing to unwrap to and the cautious verdict
  // applies.
  EXPECT_TRUE(bashRiskBoundary(line, false).HighRisk);
}

TEST(RecoveryFingerprint, NormalizedArguments) {
  struct Case {
    std::string in, want;
  };
  // Text that does not parse comes back as written, including the object cut off before its brace.
  // Parsed text is rebuilt with sorted keys at every level, no white space, and <, > and &
  // escaped. Numbers pass through a double: 1.50 becomes 1.5 and 2e0 becomes 2, while
  // 12345678901234567890 exceeds what a double holds exactly and is written as
  // 12345678901234567000. Large integers that round to the same double therefore normalise alike.
  const Case cases[] = {
      {"", ""},
      {"not json", "not json"},
      {"{\"a\":1", "{\"a\":1"},
      {R"( {"b": 1, "a": "<x>&", "c": [1.50, 2e0, -0.5, true, null]} )",
       R"({"a":"\u003cx\u003e\u0026","b":1,"c":[1.5,2,-0.5,true,null]})"},
      {R"({"z":{"y":1,"x":[{"b":2,"a":1}]}})", R"({"z":{"x":[{"a":1,"b":2}],"y":1}})"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e21", "1e+21"},
      {R"("a\u2028b")", R"("a\u2028b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeArgs(c.in), c.want) << c.in;

  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_EQ(normalizeArgs(deep), deep);  // deeper than the reader allows: kept as written
  // Much deeper than ordinary arguments, and already compact, so normalising must give back the
  // same text without exhausting the stack.
  std::string nested(5000, '[');
  nested += "1";
  nested += std::string(5000, ']');
  EXPECT_EQ(normalizeArgs(nested), nested);
}

// The literal digest fixes the whole recipe: which fields go in, their order, the trimming of tool
// and subject, and the normalised arguments. Any change to these gives a different digest, and
// fingerprints kept from earlier failures would no longer match the same call.
TEST(RecoveryFingerprint, Recipe) {
  EXPECT_EQ(CallFingerprint(" bash ", "npm test\n", "", R"({"n":1.0,"command":"npm test"})"),
            "63f3176661c59242877f0a769c741c9daa827e37629743737af9ede37297c77c");
  // Only the preview differs, so this proves that it takes part in the hash.
  EXPECT_NE(CallFingerprint("bash", "npm test", "", ""),
            CallFingerprint("bash", "npm test", "x", ""));
}

TEST(RecoveryRisk, SmallOperations) {
  // The \n is a JSON escape inside a raw string. It becomes a real newline when parsed and is then
  // trimmed with the spaces.
  EXPECT_EQ(commandFromArgs(R"({"command":"  ls -la \n"})"), "ls -la");
  // Missing, wrongly shaped and differently named arguments all give an empty command instead of
  // an error; the risk rules then treat that empty command as high risk.
  EXPECT_EQ(commandFromArgs(""), "");
  EXPECT_EQ(commandFromArgs("[]"), "");
  EXPECT_EQ(commandFromArgs(R"({"cmd":"ls"})"), "");
  EXPECT_EQ(normalizeCommand("  npm \t test\n -- x "), "npm test -- x");
  EXPECT_EQ(commandName("/usr/bin/Git"), "git");
  // Backslashes separate path elements too, and the extension remains part of the name.
  EXPECT_EQ(commandName("C:\\Tools\\CMD.EXE"), "cmd.exe");
  // Lowering reaches beyond ASCII, as Ä shows. It also makes -D and -d the same word, which is why
  // the curl rule takes its words in their written case.
  const std::vector<std::string> words = {" Push ", "-D", "ÄB"};
  EXPECT_EQ(lowerFields(words), (std::vector<std::string>{"push", "-d", "äb"}));

  // These are the words after env itself. -i stands alone, -u consumes HOME, --chdir=/x carries
  // its own value and A=1 is an assignment, so the command starts at git and two words remain.
  const std::vector<std::string> env = {"-i", "-u", "HOME", "--chdir=/x", "A=1", "git", "push"};
  auto wrapped = unwrapEnvCommand(env);
  // Stops the test here if nothing was found, because the lines below dereference the optional.
  // The result is a span into env, so that vector must outlive it.
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 2u);
  EXPECT_EQ(wrapped->front(), "git");

  // Already lowered, so the repository option appears as -r. It takes o/r as its value, which
  // leaves pr as the group rather than the repository name.
  const std::vector<std::string> lowered = {"-r", "o/r", "pr", "merge", "5"};
  const GhCommandGroup g = ghCommandGroup(lowered);
  EXPECT_EQ(g.group, "pr");
  // The rest is a view into lowered and spans have no equality operator, so it is copied into a
  // vector for the comparison.
  EXPECT_EQ(std::vector<std::string>(g.rest.begin(), g.rest.end()),
            (std::vector<std::string>{"merge", "5"}));
}

}  // namespace
}  // namespace kestovan::recovery
