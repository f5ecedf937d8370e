/*
 * Tests of Command::Render and of the slash_command tool, with no files involved: commands and
 * entries are built in memory. The tool tests go through the public factory and interface, pass
 * raw JSON and compare complete replies, errors included. Their entries echo the words they
 * receive, which makes the splitting of arguments visible in the reply.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "command/command.h"

namespace kestovan::command {
namespace {

TEST(RenderTest, ExpandsReferencesInOnePass) {
  struct renderCase {
    std::string body;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<std::string> two = {"api", "prod"};
  // A reference takes all digits that follow, so "$12" is argument twelve and not "$1" with a "2";
  // numbers out of range, even ones too long for an integer, give nothing, while "$01" equals
  // "$1". In "$$$1" the first two signs become "$" and the rest becomes "api". The last two cases
  // pass arguments that look like references and must come out untouched.
  const std::vector<renderCase> cases = {
      {"Deploy $1 to $2", two, "Deploy api to prod"},
      {"Run: $ARGUMENTS", two, "Run: api prod"},
      {"Price $$3, extra [$3]", two, "Price $3, extra []"},
      {"[$12][$0]", two, "[][]"},
      {"$arguments and $HOME", two, "$arguments and $HOME"},
      {"$$ARGUMENTS $$$1", two, "$ARGUMENTS $api"},
      {"[$ARGUMENTS][$1]", {}, "[][]"},
      {"$99999999999999999999999 $01 $", two, " api $"},
      {"$1 then $2", {"$2", "$ARGUMENTS"}, "$2 then $ARGUMENTS"},
      {"all: $ARGUMENTS", {"$1", "x"}, "all: $1 x"},
  };
  for (const renderCase& tc : cases) {
    Command c;
    c.Body = tc.body;
    EXPECT_EQ(c.Render(tc.args), tc.want) << tc.body;
  }
}

// A tool entry whose expansion shows the words it was given.
SlashEntry toolTestEntry(std::string name, std::string description = "", std::string hint = "") {
  // Copied before name is moved from below. The closure keeps the name as given, slash and blanks
  // included, so the output tells which of two entries with the same cleaned name is in use.
  const std::string shown = name;
  return SlashEntry{std::move(name), std::move(description), std::move(hint),
                    [shown](const std::vector<std::string>& args) {
                      std::string out = shown + ":";
                      for (const std::string& a : args) out += "[" + a + "]";
                      return out;
                    }};
}

// Folds both outcomes into one string, so replies and failures are compared the same way.
std::string toolTestCall(tool::Tool& t, std::string_view args) {
  auto got = t.Execute(base::Background(), args);
  return got ? *got : "ERROR: " + got.error().Message();
}

// Spelled out again because the tool's own constant is not visible here; a change of wording there
// has to be repeated here.
constexpr std::string_view kToolTestHead =
    "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the "
    "command's expanded prompt text for you to act on in this turn \u2014 it does not run on its "
    "own. Call with an empty command (or \"list\") to see what's available. ";

TEST(SlashCommandToolTest, MetadataAndSchema) {
  // The third name cleans to nothing and must be dropped, leaving two in the list.
  tool::ToolPtr t = NewSlashCommandTool(
      {toolTestEntry("/deploy"), toolTestEntry("  review "), toolTestEntry(" / ")});
  EXPECT_EQ(t->Name(), "slash_command");
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_EQ(t->Description(), std::string(kToolTestHead) + "Available: deploy, review.");
  EXPECT_EQ(NewSlashCommandTool({toolTestEntry(""), toolTestEntry("/")})->Description(),
            std::string(kToolTestHead) + "No slash commands are configured in this project.");

  auto schema = base::ParseJson(t->Schema());
  ASSERT_TRUE(schema) << t->Schema();
  // Comparing parsed values keeps spacing and escaping out of the check.
  EXPECT_EQ(*schema, base::Json::parse(R"({
    "type": "object",
    "properties": {
      "command": {"type": "string", "description": "Slash command name (with or without a leading slash). Empty or \"list\" returns the available commands."},
      "arguments": {"type": "string", "description": "Arguments passed to the command, as you'd type them after the name (space-separated)."}
    }})"));
}

TEST(SlashCommandToolTest, ExpandsListsAndRefuses) {
  // The first and third entries collide on "deploy", and the later one must win. "list" is there
  // to show that the reserved word hides an entry from calls.
  tool::ToolPtr t = NewSlashCommandTool({
      toolTestEntry("/deploy", "first deploy"),
      toolTestEntry("zeta", "", "<target>"),
      toolTestEntry("deploy", "Ship it", "<env>"),
      toolTestEntry("list", "unreachable"),
      toolTestEntry("Plain"),
  });
  // Capitals sort ahead of lower-case letters, so Plain leads although it was added last.
  const std::string list =
      "Available slash commands:\n- /Plain\n- /deploy <env> \u2014 Ship it\n- /list \u2014 "
      "unreachable\n- /zeta <target>";
  // Each input comes down to an empty name or "list" after decoding, trimming and removal of the
  // slash.
  for (std::string_view args : {"", "{}", "null", R"({"command":"  "})", R"({"command":"List"})",
                                R"({"command":"/"})", R"({"command":" /list "})"}) {
    EXPECT_EQ(toolTestCall(*t, args), list) << args;
  }

  // The unknown member "x" is ignored, and mixed blanks, tabs and line ends count as one
  // separator. The echo begins with "deploy:" and not "/deploy:", which proves that the later
  // entry's Render ran.
  EXPECT_EQ(toolTestCall(*t, R"({"command":" /deploy ","arguments":"  a   b\t\nc ","x":1})"),
            "Expanded /deploy \u2014 follow these instructions now:\n\ndeploy:[a][b][c]");
  // Member names match in any letter case, unlike command names.
  EXPECT_EQ(toolTestCall(*t, R"({"COMMAND":"zeta","Arguments":"'a b'"})"),
            "Expanded /zeta \u2014 follow these instructions now:\n\nzeta:['a][b']");
  EXPECT_EQ(toolTestCall(*t, R"({"command":"zeta"})"),
            "Expanded /zeta \u2014 follow these instructions now:\n\nzeta:");

  // The exact lookup misses "Plain", and the error offers the names that would work.
  EXPECT_EQ(toolTestCall(*t, R"({"command":"plain"})"),
            "ERROR: no slash command \"plain\"; available: Plain, deploy, list, zeta");
  // The JSON escape decodes to a real tab inside the name, which trimming leaves alone; the
  // message shows it escaped again.
  EXPECT_EQ(toolTestCall(*NewSlashCommandTool({}), R"({"command":"x\ty"})"),
            "ERROR: no slash command \"x\\ty\"; available: ");
  EXPECT_EQ(NewSlashCommandTool({})->Execute(base::Background(), "").value(),
            "No slash commands are configured in this project.");

  // A number is refused, not turned into text, and the error names the member at fault.
  EXPECT_EQ(toolTestCall(*t, R"({"command":7})"),
            "ERROR: invalid args: json: cannot unmarshal number into "
            "command.slashCommandArgs.command of type string");
  EXPECT_EQ(toolTestCall(*t, R"(["deploy"])"),
            "ERROR: invalid args: json: cannot unmarshal array into Go value of type "
            "command.slashCommandArgs");
  // Only the start is compared, as the rest of the message depends on how the parser words the
  // syntax error.
  EXPECT_TRUE(toolTestCall(*t, R"({"command":)").starts_with("ERROR: invalid args: json: "));
}

}  // namespace
}  // namespace kestovan::command
