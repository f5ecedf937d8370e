/*
 * Feeds command texts, JSON tool arguments and patterns to the approval functions and compares the
 * answers with fixed expectations. Most tests loop over a table of inputs with the wanted result
 * and stream the input into the failure message, so a bad row is named and the rows after it still
 * run. The commands are only text to be judged, and the tests share no state.
 */
#include "permission/approval.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestovan::permission {
namespace {

TEST(ApprovalClassTest, Table) {
  struct Case {
    std::string command;
    int want;
  };
  // The order of the checks in classifyBashSegmentApproval decides rows that fit two classes.
  // "timeout 5 env FOO=1 ls" unwraps to ls, which is not indirect, and the walk for env
  // assignments then finds FOO=1 and gives 1. "env -- FOO=1 ls" holds the same assignment, but the
  // indirect check comes first and gives 2. "deno run evaluate.ts" stays 0 because "eval" has no
  // dash and so must equal a whole argument. For compound commands the largest class wins: "ls &&
  // echo $HOME" is the larger of 0 and 1.
  const std::vector<Case> cases = {
      // Plain.
      {"", 0},
      {"  \t", 0},
      {"ls -la", 0},
      {"bash script.sh", 0},
      {"find . -name x", 0},
      {"exec ls", 0},
      {"sudo rm -rf build", 0},      // the wrapped command is not indirect
      {"make > /dev/null 2>&1", 0},  // harmless redirections are cut first
      {"ls && rm -rf x", 0},
      {"ls '*.txt'", 0},
      {"python3 script.py -v", 0},
      {"node app.js --port=1", 0},
      {"deno run evaluate.ts", 0},
      {"env ls", 0},
      {"timeout 60 make", 0},
      {"nice git push", 0},
      {"chrt 10 taskset 0x3 flock /tmp/l make", 0},
      // Shell features.
      {"ls *.txt", 1},
      {"echo $HOME", 1},
      {"FOO=1 make", 1},
      {"make > build.log", 1},
      {"env FOO=1 ls", 1},
      {"timeout 5 env FOO=1 ls", 1},  // behind another wrapper
      {"env -- FOO=1 ls", 2},         // an option first: indirect
      {"cat <<EOF\nx\nEOF", 1},       // the split fails on the here document; it is a redirection
      {"ls && echo $HOME", 1},
      // Explicit approval.
      {"echo $(date)", 2},
      {"cat <(ls)", 2},
      {"$CMD arg", 2},
      {"bash -c 'ls'", 2},
      {"sh -xc 'ls'", 2},
      {"bash -lc ls", 2},
      {"bash --command ls", 2},
      {"zsh script.sh -c", 2},  // scanned wherever it stands
      {"bash -- -c", 0},        // after "--" it is an argument
      {"python3 -c 'print(1)'", 2},
      {"python -Wall -cpass", 2},
      {"node --eval=1", 2},
      {"node -p 1", 2},
      {"bun --print:1", 2},
      {"deno eval 1", 2},
      {"deno EVAL 1", 2},
      {"cmd /C dir", 2},
      {"PowerShell.exe -Command Get-Date", 2},
      {"pwsh -EncodedCommand AAAA", 2},
      {"pwsh -command:x", 2},
      {"/usr/bin/perl -e 1", 2},
      {"'C:\\Ruby\\bin\\ruby.exe' -e 1", 2},
      {"php -r 'echo 1;'", 2},
      {"Rscript -e 1", 2},
      {"r -e 1", 2},
      {"find . -exec rm {} \\;", 2},
      {"find . -EXECDIR rm {} +", 2},
      {"sudo -u x ls", 2},
      {"sudo", 2},
      {"command -v ls", 2},
      {"sudo bash -c ls", 2},  // the wrapped command is judged again
      {"nohup env FOO=1 bash -c x", 2},
      {"env -i ls", 2},
      {"env", 2},
      {"env FOO=1", 2},
      {"xargs rm", 2},
      // Every wrapper is looked through; with options of its own it is indirect, like env -i.
      {"timeout 60 bash -c x", 2},
      {"nice python3 -c 1", 2},
      {"setsid exec eval x", 2},
      {"chrt 10 sh -c x", 2},
      {"taskset 0x3 node -e 1", 2},
      {"flock /tmp/l sh -c x", 2},
      {"stdbuf -oL make", 2},
      {"nice -n 5 make", 2},
      {"timeout -s KILL 60 make", 2},
      {"flock /tmp/l -c make", 2},  // a shell string
      {"timeout 60", 2},
      {"timeout 60 $CMD", 2},  // the wrapped command is not static
      {"source env.sh", 2},
      {". env.sh", 2},
      {"eval ls", 2},
      {"(cd a && make)", 2},  // a subshell is not a simple command
      {"{ ls; }", 2},
      {"for f in a; do ls; done", 2},
      {"# only a comment", 2},
      {"ls && bash -c x", 2},
      {"if", 2},  // does not parse
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyBashApproval(c.command), c.want) << c.command;
    // The two queries cut the scale at different points: a class 1 command is not explicit, yet it
    // needs an exact rule, so its rows expect false here and true on the next line.
    EXPECT_EQ(BashSubjectRequiresExplicitApproval(c.command), c.want == 2) << c.command;
    EXPECT_EQ(bashSubjectRequiresExactRule(c.command), c.want != 0) << c.command;
  }
}

TEST(ApprovalClassTest, ExecutableBase) {
  EXPECT_EQ(executableBase("/usr/bin/Python3"), "python3");
  // The name is lower-cased before the suffix test, so ".EXE" is cut as well: "cmd.EXE" becomes
  // "cmd.exe" and then "cmd".
  EXPECT_EQ(executableBase("C:\\Windows\\cmd.EXE"), "cmd");
  EXPECT_EQ(executableBase("x.exe"), "x");
  EXPECT_EQ(executableBase(".exe"), "");  // longer than three characters: the suffix goes
  EXPECT_EQ(executableBase("exe"), "exe");
  // The cut falls after the last separator, which leaves no name at all.
  EXPECT_EQ(executableBase("dir/"), "");
  // With no words there is no program to judge, so the answer falls on the cautious side.
  EXPECT_TRUE(isIndirectExecution({}));
  // A "-c" counts only behind a program whose table entry looks for it, and ls has none.
  EXPECT_FALSE(isIndirectExecution({"ls", "-c"}));
}

TEST(ApprovalClassTest, EnvironmentAssignment) {
  EXPECT_TRUE(isEnvironmentAssignment("A=1"));
  // A digit is allowed after the first character, and the value may be empty.
  EXPECT_TRUE(isEnvironmentAssignment("_a9="));
  EXPECT_FALSE(isEnvironmentAssignment("9a=1"));
  // An "=" at position 0 leaves an empty name.
  EXPECT_FALSE(isEnvironmentAssignment("=1"));
  EXPECT_FALSE(isEnvironmentAssignment("A-B=1"));
  EXPECT_FALSE(isEnvironmentAssignment("AB"));
}

TEST(DecomposeBashCommandTest, Segments) {
  using Segments = std::optional<std::vector<std::string>>;
  EXPECT_EQ(DecomposeBashCommand("ls && pwd"), (Segments{{"ls", "pwd"}}));
  // The pipe separates segments just as ";" does, so two different operators give three segments
  // here.
  EXPECT_EQ(DecomposeBashCommand("ls; git status | head -1"),
            (Segments{{"ls", "git status", "head -1"}}));
  EXPECT_EQ(DecomposeBashCommand("ls"), std::nullopt);
  EXPECT_EQ(DecomposeBashCommand("sleep 5 &"), std::nullopt);
  // The "&&" stands inside the subshell, not at the top level, so the text is not decomposed.
  EXPECT_EQ(DecomposeBashCommand("(ls && pwd)"), std::nullopt);
  EXPECT_EQ(DecomposeBashCommand(""), std::nullopt);
}

TEST(ReadOnlyBashTest, Subjects) {
  struct Case {
    std::string command;
    bool want;
  };
  // Several programs appear on both sides because their arguments decide: "sort in.txt" reads,
  // while "sort -o out.txt in.txt" writes. "cat a 2>/dev/null" passes since its redirection is cut
  // before the judgement, but "> b" stays and fails. A false result need not mean that a command
  // writes: "ls | head" is refused too.
  const std::vector<Case> cases = {
      {"git status --short", true},
      {"Get-ChildItem", true},
      {"find . -name '*.txt'", true},
      {"sort in.txt", true},
      {"go env GOPATH", true},
      {"cat a 2>/dev/null", true},
      {"git grep -n TODO", true},
      {"git push", false},
      {"git diff --output=p.txt", false},
      {"git log --output x", false},
      {"find . -delete", false},
      {"sort -o out.txt in.txt", false},
      {"sort --output=x", false},
      {"go env -w X=y", false},
      {"cat a > b", false},
      {"ls | head", false},
      {"git grep -O foo", false},
      {"git grep --open-files-in-pager foo", false},
      {"man -H ls", false},
      {"man --html ls", false},
      {"hostname newname", false},
      {"cargo check", false},
      {"cargo doc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isReadOnlyBashSubject(c.command), c.want) << c.command;
}

TEST(ReadOnlyBashTest, ToolArguments) {
  struct Case {
    std::string args;
    bool want;
  };
  // Absent flags count as false, so "command" alone is enough. A flag of the wrong type rejects
  // the whole object, as with "yes" for "run_in_background", even though its command is a mere ls.
  const std::vector<Case> cases = {
      {R"({"command":"git status"})", true},
      {R"({"command":"git status","run_in_background":false,"timeout":5})", true},
      {R"({"Command":"ls"})", true},  // record keys match in any letter case
      {R"({"command":"git status","run_in_background":true})", false},
      {R"({"command":"git status","preserve_background_processes":true})", false},
      {R"({"command":"  "})", false},
      {R"({"command":"rm x"})", false},
      {R"({"command":7})", false},
      {R"({"command":"ls","run_in_background":"yes"})", false},
      {R"(["ls"])", false},
      {"", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BashCommandIsReadOnly(c.args), c.want) << c.args;
}

TEST(DangerWarningTest, Labels) {
  struct Case {
    std::string command;
    std::string want;
  };
  // Patterns must cover the whole trimmed text, so a row without a leading "*" is tied to the
  // start of the command. That is why "sudo rm -rf x" passes the rm rows and gets the superuser
  // label, and why "chmod -R 777 x" needs a row apart from "chmod 777*".
  const std::vector<Case> cases = {
      {"rm -rf build", "recursive delete"},
      {"rm -r *", "recursive delete"},
      {"rm -fr /", "recursive delete"},
      {"  rm -rf build  ", "recursive delete"},  // trimmed first
      {"RM -RF x", ""},                          // case-sensitive
      {"git push origin main --force", "force push"},
      {"git push origin feature-fix", "force push"},  // "-f" inside a word
      {"git reset --hard HEAD~1", "hard reset"},
      {"git clean -fdx", "force clean"},
      {"chmod 777 x", "world-writable"},
      {"chmod -R 777 x", "world-writable recursive"},
      {"chown me x", "ownership change"},
      {"sudo rm -rf x", "superuser"},  // rows in order; the rm rows need rm first
      {"mkfs.ext4 /dev/sda1", "filesystem format"},
      {"dd if=/dev/zero of=x", "raw device write"},
      {"fdisk -l", "partition table"},
      {"> /dev/sda", "device overwrite"},
      {"git push origin main", ""},
      {"ls", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BashDangerWarning(c.command), c.want) << c.command;
}

TEST(MatchGlobTest, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // Only the latest "*" is retried, which keeps the backtracking small. In "*a*a*a*b" the first
  // three stars settle on the first three letters, then the last one swallows the text byte by
  // byte; the text ends with "b" still unmatched, so the result is false. In "a**" the stars left
  // over when the text ends are skipped, as each may match nothing. "a?c" fails on "ac" because
  // "?" takes the "c" and leaves none for the pattern's own.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "a/b/c", true},  // "*" crosses "/"
      {"src/*", "src/a/b.go", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*.go", "x.go.txt", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},  // backtracks, no blow-up
      {"git push*-f*", "git push origin feature-fix", true},
      {"a**", "a", true},
      {"[ab]", "a", false},  // no character classes
      {"[ab]", "[ab]", true},
      {"\\*", "\\x", true},  // no escapes: "\" is itself
      {"A*", "a", false},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
      {"?", "\xc3\xa9", false},  // one byte, not one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchGlob(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace kestovan::permission
