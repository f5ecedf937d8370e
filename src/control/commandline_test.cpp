/*
 * Checks the line parsers with tables of input and expected result, then custom command rendering
 * and MCP prompt lookup on small lists built in memory. The rows concentrate on the borders
 * between a recognised and an ordinary line: missing blanks, letter case, Unicode white space and
 * near-miss names. Two helpers build commands and prompts, and both lists hold a repeated name to
 * pin down that the first entry wins.
 */
#include "control/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::control {
namespace {

// Shared by both note tests. A want of std::nullopt means the line is not a note; "" means it is
// one with no text, as for a bare "/remember".
struct NoteCase {
  std::string line;
  std::optional<std::string> want;
};

TEST(CommandLineTest, MemoryQuickAddNote) {
  const std::vector<NoteCase> cases = {
      {"#note", std::nullopt},
      {"# first\nsecond", std::nullopt},
      {"#", std::nullopt},
      {"## heading", std::nullopt},
      {"#\tbuy milk", "buy milk"},
      {"  # call the bank  \n", "call the bank"},
      {"# \u3000wide\u3000", "wide"},
  };
  for (const NoteCase& c : cases) EXPECT_EQ(MemoryQuickAddNote(c.line), c.want) << c.line;
}

TEST(CommandLineTest, RememberCommandNote) {
  const std::vector<NoteCase> cases = {
      {"/remember", ""},
      {"  /remember  ", ""},
      {"/remember  use tabs  ", "use tabs"},
      {"/remember\tuse tabs", "use tabs"},
      {"/rememberx", std::nullopt},
      {"/Remember use tabs", std::nullopt},
      {"remember use tabs", std::nullopt},
  };
  for (const NoteCase& c : cases) EXPECT_EQ(RememberCommandNote(c.line), c.want) << c.line;
}

TEST(CommandLineTest, ParseGoalCommand) {
  using A = GoalCommandAction;
  using M = GoalResearchMode;
  struct Case {
    std::string line;
    std::optional<GoalCommand> want;
  };
  // The two rows with a pair of mode flags give them in opposite orders, so the last one has to
  // win each time. "--STRICT Done" shows that Strict survives a clear, and "--no-research" alone
  // that flags without text ask for the status.
  const std::vector<Case> cases = {
      {"/goal --strict --research Port the parser",
       GoalCommand{A::kSet, "Port the parser", true, M::kResearch}},
      {"/goal STOP", GoalCommand{A::kClear, "", false, M::kDefault}},
      {"/goal", GoalCommand{A::kStatus, "", false, M::kDefault}},
      {"/goals", std::nullopt},
      {"/Goal status", std::nullopt},
      {" /goal status ", GoalCommand{A::kStatus, "", false, M::kDefault}},
      {"/goal --no-research", GoalCommand{A::kStatus, "", false, M::kNoResearch}},
      {"/goal --STRICT Done", GoalCommand{A::kClear, "", true, M::kDefault}},
      {"/goal\t--deep --simple Tidy the Docs",
       GoalCommand{A::kSet, "Tidy the Docs", false, M::kNoResearch}},
      {"/goal --simple --auto-research x", GoalCommand{A::kSet, "x", false, M::kResearch}},
      {"/goal --strictly keep --strict",
       GoalCommand{A::kSet, "--strictly keep --strict", false, M::kDefault}},
      {"/goal stop the server", GoalCommand{A::kSet, "stop the server", false, M::kDefault}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGoalCommand(c.line), c.want) << c.line;
}

TEST(CommandLineTest, ParseLeadingGoalFlagsSkipsUnicodeSpace) {
  // U+3000 stands before the flag and U+00A0 directly after it, so both must count as white space
  // for "--deep" to be found. The double blank inside the text stays, since only the ends are
  // trimmed.
  EXPECT_EQ(parseLeadingGoalFlags("\u3000--deep\u00a0 two  words \n"),
            (LeadingGoalFlags{false, GoalResearchMode::kResearch, "two  words"}));
  EXPECT_EQ(parseLeadingGoalFlags(" --strict  "), (LeadingGoalFlags{true, {}, ""}));
}

command::Command commandLineCommandOf(std::string name, std::string body) {
  command::Command c;
  c.Name = std::move(name);
  c.Body = std::move(body);
  return c;
}

TEST(CommandLineTest, RenderCustomCommand) {
  // The second "deploy" must never be rendered, because the search stops at the first equal name.
  const std::vector<command::Command> commands = {
      commandLineCommandOf("deploy", "Deploy $1 to $2 ($ARGUMENTS) costs $$5; $3 and $0 are empty"),
      commandLineCommandOf("deploy", "shadowed"),
      commandLineCommandOf("git:commit", "Commit: $ARGUMENTS."),
  };
  EXPECT_EQ(RenderCustomCommand(commands, "/deploy web prod"),
            "Deploy web to prod (web prod) costs $5;  and  are empty");
  // Neither the leading slash nor an ASCII blank is required: the name is split off at U+3000.
  EXPECT_EQ(RenderCustomCommand(commands, "deploy\u3000web"),
            "Deploy web to  (web) costs $5;  and  are empty");
  EXPECT_EQ(RenderCustomCommand(commands, "/git:commit"), "Commit: .");
  // One slash is removed, which leaves "/deploy", and that equals no name.
  EXPECT_EQ(RenderCustomCommand(commands, "//deploy x"), std::nullopt);
  EXPECT_EQ(RenderCustomCommand(commands, "/Deploy x"), std::nullopt);
  EXPECT_EQ(RenderCustomCommand(commands, "   "), std::nullopt);
}

mcp::Prompt commandLinePromptOf(std::string name, std::vector<std::string> args) {
  mcp::Prompt p;
  p.Name = name;
  // Raw differs from Name, so a lookup by the wrong field would find nothing.
  p.Raw = "raw-" + name;
  for (std::string& a : args) p.Args.push_back(mcp::PromptArg{std::move(a), "", true});
  return p;
}

TEST(CommandLineTest, MCPPromptArgumentsByPosition) {
  using Map = std::map<std::string, std::string>;
  const mcp::Prompt review = commandLinePromptOf("review", {"file", "focus"});
  const std::vector<std::string> one = {"main.go"};
  const std::vector<std::string> three = {"main.go", "errors", "extra"};
  EXPECT_EQ(MCPPromptArguments(review, one), (Map{{"file", "main.go"}}));
  EXPECT_EQ(MCPPromptArguments(review, three), (Map{{"file", "main.go"}, {"focus", "errors"}}));

  // Two prompts are called "review", at indexes 1 and 2. The pointer comparison below shows both
  // that the first is chosen and that the result refers to the caller's vector, not to a copy.
  const std::vector<mcp::Prompt> prompts = {commandLinePromptOf("lint", {}), review,
                                            commandLinePromptOf("review", {"other"})};
  auto call = FindMCPPrompt(prompts, "/review main.go");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Prompt, &prompts[1]);
  EXPECT_EQ(call->Args, (Map{{"file", "main.go"}}));
  // Comparing with std::nullopt only tests for emptiness, so MCPPromptCall needs no equality
  // operator.
  EXPECT_EQ(FindMCPPrompt(prompts, "/summarise"), std::nullopt);
  EXPECT_EQ(FindMCPPrompt(prompts, ""), std::nullopt);
}

}  // namespace
}  // namespace kestovan::control
