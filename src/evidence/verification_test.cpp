#include "evidence/verification.h"

#include <gtest/gtest.h>

namespace kestovan::evidence {
namespace {

struct VerifyCase {
  const char* command;
  bool want;
};

TEST(VerificationTest, RecognisesVerifiers) {
  const VerifyCase cases[] = {
      {"go test ./...", true},
      {"go test -coverprofile=c.out ./...", false},
      {"go test -o bin ./...", false},
      {"go test -run TestX -v ./...", true},
      {"go vet ./...", true},
      {"go build ./...", false},
      {"npm test -- -u", false},
      {"npm run test", true},
      {"npm run build", false},
      {"npm clippy", true},
      {"cargo lint", true},
      {"pytest --junitxml=out.xml", false},
      {"pytest -x", true},
      {"pytest --cov-report.xml=x", true},
      {"pytest --junitxml.foo=x", false},
      {"mvn -q clean verify", true},
      {"make build test", false},
      {"make test", true},
      {"npx --yes vitest", false},
      {"npx vitest@1.2.3 run", true},
      {"npx vitest@1.2.3! run", false},
      {"npx @scope/tool", false},
      {"npx vitest --coverage", false},
      {"npx vitest --coverage.enabled", false},
      {"npx prettier --check .", true},
      {"npx prettier .", false},
      {"npx tsc --noEmit -p .", true},
      {"node --check a.js -", true},
      {"node --check --harmony a.js", false},
      {"node a.js", false},
      {"node --test", true},
      {"node --test --cpu-prof", false},
      {"tsc --noEmit", true},
      {"tsc", false},
      {"tsc --noEmit false", false},
      {"tsc --noemit=true", true},
      {"tsc --noEmit --watch", false},
      {"GIT_PAGER=cat go test ./...", false},
      {"go test $(pkgs)", false},
      {"git diff --check", true},
      {"git diff", false},
      {"python3 -m PyTest", true},
      {"python -m http.server", false},
      {"mypy src/", true},
      {"mypy --html-report out src/", false},
      {"dotnet test", true},
      {"eslint --fix .", false},
      {"/usr/local/go/bin/go test ./...", true},
      {"cd web && npm test", true},
      {"tail -n +1 file | node --check -", true},
      {"grep -r x .", false},
      {"go test ./... 2>&1", true},
      {"go test ./... > out.txt", false},
      {"", false},
      {"   ", false},
      {"rm -rf build && go test ./...", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDeliveryVerificationCommand(c.command), c.want) << c.command;
  }
}

TEST(VerificationTest, MayMutate) {
  const VerifyCase cases[] = {
      {"", true},
      {"ls && go test ./...", false},
      {"sort -o out.txt in.txt", true},
      {"sort in.txt", false},
      {"go fmt ./...", true},
      {"git diff --output=x.patch", true},
      {"git log --oneline", false},
      {"find . -name x -delete", true},
      {"find . -name x", false},
      {"go env -w GOFLAGS=x", true},
      {"cat a > b", true},
      {"echo $HOME", true},
      {"(cd x && ls)", true},
      {"go test ./... 2>/dev/null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashMayMutate(c.command), c.want) << c.command;
  }
}

TEST(VerificationTest, GateTestsOnBashArguments) {
  struct GateCase {
    const char* args;
    bool mixes, masks, inline_code;
  };
  const GateCase cases[] = {
      {R"({"command":"go test ./... && rm -rf build"})", true, false, false},
      {R"({"command":"go fmt ./... && go test ./..."})", true, false, false},
      {R"({"command":"go vet ./... && go test ./..."})", false, false, false},
      // "$?" is an expansion, so these may also mutate.
      {R"({"command":"go test ./...; echo $?"})", true, true, false},
      {R"({"command":"echo $?; go test ./..."})", true, false, false},
      {R"({"command":"go test ./... || printf '%d' $?"})", true, true, false},
      {R"({"command":"node -e 'x()'"})", false, false, true},
      {R"({"command":"python3 -C 'x'"})", false, false, true},
      {R"({"command":"deno eval 1"})", false, false, true},
      {R"({"command":"deno run eval"})", false, false, false},
      {R"({"command":"php -r 'echo 1;'"})", false, false, true},
      {R"({"command":"ls && ruby -e 1"})", false, false, true},
      {R"(not json)", false, false, false},
      {R"(["go test ./..."])", false, false, false},
      {R"({"command":7})", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BashToolCallMixesMutationAndVerification(c.args), c.mixes) << c.args;
    EXPECT_EQ(BashToolCallMasksVerificationExit(c.args), c.masks) << c.args;
    EXPECT_EQ(BashToolCallUsesOpaqueInlineInterpreter(c.args), c.inline_code) << c.args;
  }
}

TEST(VerificationTest, CommandMatching) {
  struct MatchCase {
    const char* expected;
    const char* actual;
    bool want;
  };
  const MatchCase cases[] = {
      {"go test ./...", "cd app && go test -count=1 ./...", true},
      {"cd app && go test ./...", "go test ./...", false},
      {"go", "go", true},
      {"go", "go test", false},
      {"", "go test", false},
      {"go test ./...", "", false},
      {"go test ./...", "go vet ./... ; go test ./...", true},
      {"\"go\" 'test'", "go test -v", true},
      {"go test $(x)", "go test $(x) -v", true},
      {"npm test", "pnpm test", false},
      {"# note", "go test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandMatches(c.expected, c.actual), c.want) << c.expected << " vs " << c.actual;
  }
}

TEST(VerificationTest, ContentDisplayAndReview) {
  struct ShowCase {
    const char* command;
    const char* path;
    bool want;
  };
  const ShowCase cases[] = {
      {"cat src/A.go", "src/a.go", true},
      {"cat /repo/src/a.go", "src/a.go", true},
      {"cat /repo/xsrc/a.go", "src/a.go", false},
      {"git diff --stat src/a.go", "src/a.go", false},
      {"git diff -- src/a.go", "src/a.go", true},
      {"git diff --name-only src/a.go", "src/a.go", false},
      {"cat a.go > b.go", "a.go", false},
      {"git show HEAD:src/a.go", "src/a.go", true},
      {"git show src/a.go", "src/a.go", false},
      {"head -n 5 src/a.go", "src/a.go", true},
      {"LC_ALL=C cat src/a.go", "src/a.go", true},
      {"cat src/a.go; cat b", "src/a.go", false},
      {"cat $F", "src/a.go", false},
      {"less src/a.go", "src/a.go", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandShowsContentForPath(c.command, c.path), c.want) << c.command;
  }
  EXPECT_TRUE(commandReviewsChanges("go test ./... && git DIFF"));
  EXPECT_TRUE(commandReviewsChanges("cmp a b"));
  EXPECT_FALSE(commandReviewsChanges("git log"));
  EXPECT_FALSE(commandReviewsChanges("(git diff)"));
  EXPECT_TRUE(commandMentionsPaths("cat SRC\\App.go", {"src/app.go"}));
  EXPECT_FALSE(commandMentionsPaths("cat src/b.go", {"src/app.go"}));
}

TEST(VerificationTest, SummaryAndCitedCommands) {
  std::string s = VerificationCommandSummary();
  EXPECT_EQ(s.rfind("recommended recognized verification commands: go test ./..., go vet ./..., "
                    "git diff --check, ",
                    0),
            0u);
  EXPECT_NE(s.find("mvn test, gradle check. Read-only inspection commands"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 28), "node --check -) is accepted.");

  EXPECT_EQ(
      completeStepVerificationCommands(
          R"({"evidence":[{"kind":"verification","command":" go test ./... "},)"
          R"({"kind":"Verification","command":"npm test"},{"kind":"verification","command":" "},)"
          R"({"kind":"manual","command":"make"},{"kind":"verification","command":"make test"}]})"),
      (std::vector<std::string>{"go test ./...", "make test"}));
  EXPECT_TRUE(completeStepVerificationCommands("nope").empty());
  EXPECT_TRUE(completeStepVerificationCommands(R"({"evidence":[{"kind":1}]})").empty());
}

}  // namespace
}  // namespace kestovan::evidence
