/*
 * Pins the verdicts of the recovery rules with tables of shell lines and JSON arguments. Shell
 * lines are first split into words by safeTestWords, then go to the known-safe test or to the
 * task-grant rules, whose keys and display texts are compared. The write-scope tests work on tool
 * names and JSON instead, from reading paths up to comparing a proposal with a failed call. The
 * tests share no state, so a new case is usually just one more row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "recovery/rules.h"
#include "shellparse/shellparse.h"

namespace kestovan::recovery {
namespace {

// A line that cannot be split statically is reported here with its text, so a bad row is not
// mistaken for a wrong verdict; the test still goes on with the words returned.
std::vector<std::string> safeTestWords(std::string_view command) {
  auto [words, reason] = shellparse::StaticFields(command);
  EXPECT_EQ(reason, "") << command;
  return words;
}

// Strict verdicts: what a mutating shell proposal may run without review.
TEST(RecoverySafe, KnownSafeMutations) {
  struct Case {
    std::string command;
    bool safe;
  };
  // Many rows come in pairs that differ in one word, to show which word decides: "npm install
  // lodash" passes and the same line with "-g" does not. Wrapped rows check that the inner command
  // is judged, as in "timeout 60 mkdir x".
  const Case cases[] = {
      {"cp a.txt b.txt", true},
      {"mkdir -p out", true},
      {"/bin/mv a b", true},
      {"sed -i s/a/b/ f", true},
      {"prettier --write .", true},
      {"make build", false},
      {"git bisect start", false},
      {"npm install lodash", true},
      {"npm run build", false},
      {"npm install -g lodash", false},
      {"pnpm import", true},
      {"cargo build", true},
      {"cargo tree", false},  // the cargo entry decides before the read-only test
      {"yarn add x", true},
      {"yarn up", true},
      {"yarn global add x", false},
      {"composer require x", true},
      {"composer dump-autoload", true},
      {"uv sync", true},
      {"uv run x", false},
      {"poetry lock", true},
      {"go mod tidy", true},
      {"go build ./...", true},
      {"go run .", false},
      {"dotnet build", true},
      {"dotnet build --global", false},
      {"git commit -m msg", true},
      {"git -C repo status", true},
      {"git --git-dir .git --work-tree . add x", true},
      {"git checkout main", false},
      {"git stash", true},
      {"git stash drop", false},
      {"git bisect", false},
      {"gh pr view 5", true},
      {"gh pr merge 5", false},
      {"curl https://x", true},
      {"curl -d a https://x", false},
      {"wget https://x", true},
      {"xh :8080/items q==1", true},
      {"ls -la", true},
      {"cat README.md", true},
      {"env CC=cc make", false},
      {"env CC=cc mkdir x", true},
      {"env -u", false},
      {"command -v rg", true},
      {"command -x rg", false},
      {"command touch x", true},
      {"nohup", false},
      {"nohup -- touch x", true},
      {"timeout 60 mkdir x", true},
      {"nice -n 5 cargo build", true},
      {"taskset -c 0 make", false},
      {"timeout 60 git push", false},
      {"bash -c 'mkdir x'", false},
      {"bash build.sh", false},
      {"GIT.EXE status", false},  // the name keeps its extension: no table, not read-only
  };
  for (const auto& c : cases) {
    // Each row is one simple command, so the whole-line rule in strict mode and the word rule
    // below must agree: a command not known safe counts as high risk. A row that fails only one of
    // the two checks points to where they part.
    EXPECT_EQ(bashRiskBoundary(c.command, true).HighRisk, !c.safe) << c.command;
    EXPECT_EQ(commandFieldsKnownSafeMutation(safeTestWords(c.command)), c.safe) << c.command;
  }
  EXPECT_FALSE(commandFieldsKnownSafeMutation({}));
  // Every simple command of the line is judged.
  EXPECT_TRUE(bashRiskBoundary("mkdir out && make build", true).HighRisk);
  // The line passes because both of its commands are known safe; in the line before, "make build"
  // alone was enough to fail it.
  EXPECT_FALSE(bashRiskBoundary("mkdir out && cp a out/", true).HighRisk);
}

TEST(RecoverySafe, GitSubcommand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // "-c" takes the next word as its value, while "--git-dir=.git" carries its own. In {"-c"} the
  // value is missing: the index steps past the end, the loop stops and the result is "".
  const Case cases[] = {
      {{"status"}, "status"},
      {{"-c", "a=b", "push"}, "push"},
      {{"--no-pager", "log"}, "log"},
      {{"--namespace", "x", "--git-dir=.git", "show"}, "show"},
      {{"-c"}, ""},
      {{"--work-tree", "w"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gitSubcommand(c.args), c.want);
}

struct GrantCase {
  std::string command;
  std::string display;  // "" for no boundary
};

TEST(RecoverySafe, TaskGrantBoundaries) {
  // An empty display marks a command that must stay without a grant, mostly because it could touch
  // more than one fixed ref or comment. Near misses matter most here: "HEAD:main" names its
  // destination, plain "HEAD" does not.
  const GrantCase cases[] = {
      {"git push origin main", "git push origin \u2192 main"},
      {"git push -u origin feature/x", "git push origin \u2192 feature/x"},
      {"git push --set-upstream -q origin feature/x", "git push origin \u2192 feature/x"},
      {"git push origin HEAD:main", "git push origin \u2192 main"},
      {"/usr/bin/git push origin main", "git push origin \u2192 main"},
      {"env A=1 git push origin main", "git push origin \u2192 main"},
      {"command git push origin main", "git push origin \u2192 main"},
      {"timeout 60 git push origin main", ""},  // only env and command pass it through
      {"nohup git push origin main", ""},
      {"git push origin HEAD", ""},
      {"git push origin @", ""},
      {"git push origin", ""},
      {"git push origin main extra", ""},
      {"git push --force origin main", ""},
      {"git push -f origin main", ""},
      {"git push --force-with-lease origin main", ""},
      {"git push origin +main", ""},
      {"git push origin :old", ""},
      {"git push origin HEAD:", ""},
      {"git push --tags origin", ""},
      {"git push --follow-tags origin main", ""},
      {"git -c a=b push origin main", ""},
      {"git push origin 'refs/heads/*'", ""},
      {"git push -o ci.skip origin main", ""},
      {"nohup git push origin main", ""},
      {"git status", ""},
      {"gh pr comment 12 --body ok", "gh pr comment 12"},
      {"gh issue comment 7 -R o/r", "gh issue comment 7 --repo o/r"},
      {"gh issue comment 7 --repo=Own/Repo", "gh issue comment 7 --repo Own/Repo"},
      {"gh -R a/b pr comment 3 -Rc/d", "gh pr comment 3 --repo c/d"},
      {"gh pr comment 12 --repo current", "gh pr comment 12"},
      {"gh pr comment --edit-last", ""},
      {"gh pr comment 12 --delete-last", ""},
      {"gh pr comment", ""},
      {"gh pr comment --body ok 12", ""},
      {"gh pr comment current", ""},
      {"gh pr merge 12", ""},
      {"gh repo comment 12", ""},
      {"gh pr comment 12 --repo=", ""},
  };
  for (const auto& c : cases) {
    const TaskGrantBoundary b = commandFieldsTaskGrantBoundary(safeTestWords(c.command));
    EXPECT_EQ(b.Display, c.display) << c.command;
    // Key and display must be empty together, or a grant could exist without a text to show for
    // it.
    EXPECT_EQ(b.Key.empty(), c.display.empty()) << c.command;
  }
}

TEST(RecoverySafe, GrantKeysNameOneOperation) {
  auto key = [](std::string_view command) {
    return commandFieldsTaskGrantBoundary(safeTestWords(command)).Key;
  };
  // The literal digest fixes the key format: a change to the prefix, the fingerprint or the order
  // of its inputs fails here, even if the comparisons below still hold.
  EXPECT_EQ(key("git push origin main"),
            "bash:git.push:a62fe002b05a8687935fd383c82cdeb2fcdc4c5fe04802207b407d4858e3fc3e");
  // Neither "-u" nor the doubled space is part of the operation, so both lines give remote
  // "origin" and ref "main".
  EXPECT_EQ(key("git push origin main"), key("git push -u origin  main"));
  EXPECT_EQ(key("git push origin main"), key("git push origin HEAD:main"));
  EXPECT_NE(key("git push origin main"), key("git push upstream main"));
  EXPECT_NE(key("git push origin main"), key("git push origin dev"));
  EXPECT_TRUE(key("gh pr comment 12").starts_with("bash:gh.pr.comment:"));
  EXPECT_TRUE(key("gh issue comment 12").starts_with("bash:gh.issue.comment:"));
  EXPECT_NE(key("gh pr comment 12"), key("gh pr comment 13"));
  // The repository is part of the key, so a grant for number 12 here does not cover number 12 in
  // another repository.
  EXPECT_NE(key("gh pr comment 12"), key("gh pr comment 12 -R o/r"));
  EXPECT_EQ(key("gh pr comment 12"), key("gh pr comment 12 --repo current"));
}

TEST(RecoverySafe, WriteScopePaths) {
  struct Case {
    std::string tool;
    std::string args;
    std::vector<std::string> want;
  };
  // The rows mix good values with ones to be skipped. In the move, the blank "path" and the number
  // 7 drop out and "b/../c.txt" is cleaned to "c.txt"; in the first multi_edit, "./a.go" becomes a
  // duplicate of "a.go".
  const Case cases[] = {
      {"edit_file", R"({"path":" src//a/./b.txt "})", {"src/a/b.txt"}},
      {"move_file",
       R"({"source_path":"a.txt","destination_path":"b/../c.txt","path":"  ","file":7})",
       {"a.txt", "c.txt"}},
      {"write_file", R"({"file_path":"x/y","target":"x/y/"})", {"x/y"}},
      {"multi_edit",
       R"({"edits":[{"path":"a.go"},{"path":"./a.go"},{"path":""},{"old":"x"},3,{"path":"b.go"}]})",
       {"a.go", "b.go"}},
      {"multi-edit", R"({"path":"z","edits":[{"path":"y"}]})", {"z", "y"}},
      {"multi_edit", R"({"edits":{"path":"a.go"}})", {}},
      {"bash", R"({"command":"cp a b"})", {}},
      {"bash", R"({"path":"a/","target":"a"})", {"a", "a"}},  // kept as read for the shell
      {"edit_file", "not json", {}},
      {"edit_file", "[\"a\"]", {}},
      {"edit_file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteScopePaths(c.tool, c.args), c.want) << c.args;
}

TEST(RecoverySafe, ScopeExpansion) {
  FailureEvent failed;
  failed.Tool = "edit_file";
  failed.Args = R"({"path":"src/a.txt"})";
  auto edit = [](std::string path) {
    agent::RecoveryProposal p;
    p.Tool = "edit_file";
    p.Args = base::CompactJson(base::Json{{"path", std::move(path)}});
    return p;
  };
  struct Case {
    std::string path;
    bool expanded;
  };
  // The failed call wrote "src/a.txt", so "src" and files directly in it are inside.
  // "../src/a.txt" is outside although it ends the same way, because cleaning keeps the leading
  // "..".
  const Case cases[] = {
      {"src/a.txt", false},    {"src/b.txt", false}, {"./src//b.txt", false}, {"src", false},
      {"src/sub/c.txt", true}, {"README.md", true},  {"../src/a.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeExpanded(&failed, edit(c.path)), c.expanded) << c.path;

  agent::RecoveryProposal no_path;
  no_path.Tool = "bash";
  no_path.Args = R"({"command":"rm -rf /"})";
  // The shell text is not searched for paths, so there is nothing to compare, whatever the command
  // would do; judging the command is left to the risk rules.
  EXPECT_FALSE(ScopeExpanded(&failed, no_path));
  EXPECT_FALSE(ScopeExpanded(nullptr, edit("elsewhere/x")));
  auto marked = edit("src/a.txt");
  marked.ExpandedScope = true;
  // The proposal's own mark is read before the null check, so it counts even without a failed
  // call.
  EXPECT_TRUE(ScopeExpanded(nullptr, marked));

  // A failed folder: files directly inside it are inside, deeper ones are not.
  FailureEvent folder;
  folder.Tool = "write_file";
  folder.Args = R"({"path":"pkg"})";
  // "pkg" itself is in the neighbourhood, and it is the folder of "pkg/x.go"; the folder of the
  // next path is "pkg/sub", which is not.
  EXPECT_FALSE(ScopeExpanded(&folder, edit("pkg/x.go")));
  EXPECT_TRUE(ScopeExpanded(&folder, edit("pkg/sub/x.go")));

  // Several proposed paths: the first outside one decides.
  agent::RecoveryProposal multi;
  multi.Tool = "multi_edit";
  multi.Args = R"({"edits":[{"path":"src/b.txt"},{"path":"lib/c.txt"}]})";
  EXPECT_TRUE(ScopeExpanded(&failed, multi));
}

TEST(RecoverySafe, UniqueStrings) {
  const std::vector<std::string> in = {" a", "b", "a ", "", "  ", "c", "b"};
  EXPECT_EQ(uniqueStrings(in), (std::vector<std::string>{"a", "b", "c"}));
  // The order comes from the key list in pathsFromArgs, not from the JSON: "path" gives "n",
  // "old_path" gives "o", and "new_path" repeats "n" and is dropped.
  EXPECT_EQ(pathsFromArgs(R"({"new_path":"n","old_path":"o","path":"n"})"),
            (std::vector<std::string>{"n", "o"}));
}

}  // namespace
}  // namespace kestovan::recovery
