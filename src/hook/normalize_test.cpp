#include "hook/normalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestovan::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(NormalizeCommandTest, RepairsOnlyStdinNodeScriptsAndPowerShellPaths) {
  struct Case {
    std::string_view name, line, want;
  };
  const Case cases[] = {
      {"escaped node script becomes one double-quoted word",
       R"x(node -e \"const d = JSON.parse(require(\"fs\").readFileSync(0, \"utf8\")); console.log(`${d.cwd}`)\")x",
       R"x(node -e "const d = JSON.parse(require(\"fs\").readFileSync(0, \"utf8\")); console.log(\`\${d.cwd}\`)")x"},
      {"script without JSON.parse stays",
       R"x(node -e \"const d = require(\"fs\").readFileSync(0, \"utf8\")\")x",
       R"x(node -e \"const d = require(\"fs\").readFileSync(0, \"utf8\")\")x"},
      {"script that does not read stdin stays",
       R"x(node -e \"const d = JSON.parse(process.env.X)\")x",
       R"x(node -e \"const d = JSON.parse(process.env.X)\")x"},
      {"doubly quoted static script",
       R"x(node.exe --eval "\"const d=JSON.parse(require('fs').readFileSync(0))\"")x",
       R"x(node.exe --eval "const d=JSON.parse(require('fs').readFileSync(0))")x"},
      {"two blanks after node", R"x(node  -e \"const d = JSON.parse(process.stdin)\")x",
       R"x(node  -e \"const d = JSON.parse(process.stdin)\")x"},
      {"escaped quotes inside a double-quoted word",
       R"x(node -e "\\\"let d = JSON.parse(process.stdin)\\\"")x",
       R"x(node -e "let d = JSON.parse(process.stdin)")x"},
      {"double-backslash quotes inside a double-quoted word",
       R"x(node -e "\\\\\"var d = JSON.parse(process.stdin)\\\\\"")x",
       R"x(node -e "var d = JSON.parse(process.stdin)")x"},
      {"node under a folder keeps its path; word with a blank quoted",
       R"x('/opt/my node/node' -e '"if (JSON.parse(require(0)) || process.stdin) {}"')x",
       R"x("/opt/my node/node" -e "if (JSON.parse(require(0)) || process.stdin) {}")x"},
      {"escaped PowerShell script path",
       R"x(  powershell -NoProfile -File \"C:\scripts\my hook.ps1\" -Verbose )x",
       R"x(powershell -NoProfile -File "C:\scripts\my hook.ps1" -Verbose)x"},
      {"escaped program of PowerShell",
       R"x(\"C:\Program Files\PowerShell\7\pwsh.exe\" -File x.ps1)x",
       R"x("C:\Program Files\PowerShell\7\pwsh.exe" -File x.ps1)x"},
      {"escaped quotes only before -File", R"x(pwsh -Command \"x\" -File run.ps1)x",
       R"x(pwsh -Command \"x\" -File run.ps1)x"},
      {"-File without a script", R"x(pwsh \"-File\")x", R"x(pwsh \"-File\")x"},
      {"plain command", "echo hi", "echo hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeCommand(c.line), c.want) << c.name;
}

// An escaped section that holds quotes or backslashes becomes a double-quoted one that splits
// into the same words; the result has nothing left to repair.
TEST(NormalizeCommandTest, PowerShellRepairKeepsTheWordsAndIsFinal) {
  struct Case {
    std::string_view name, line, want;
  };
  const Case cases[] = {
      {"plain quote inside the section, then a double-quoted word", R"x(pwsh -File \""\""\"\\")x",
       R"x(pwsh -File "\"""\"\\")x"},
      {"plain quote inside the section", R"x(pwsh -File \"a"b.ps1\" x)x",
       R"x(pwsh -File "a\"b.ps1" x)x"},
      {"backslash before the closing run is part of the run", R"x(pwsh -File \"C:\dir\\\")x",
       R"x(pwsh -File "C:\dir")x"},
      {"doubled backslash inside", R"x(pwsh -File \"\\srv\\share\x.ps1\")x",
       R"x(pwsh -File "\\\srv\\\share\x.ps1")x"},
      {"backslash before a dollar", R"x(pwsh -File \"a\$b.ps1\")x", R"x(pwsh -File "a\\$b.ps1")x"},
      {"two escaped sections", R"x(\"pwsh\" -File \"a "b".ps1\")x",
       R"x("pwsh" -File "a \"b\".ps1")x"},
  };
  for (const Case& c : cases) {
    const std::string once = NormalizeCommand(c.line);
    EXPECT_EQ(once, c.want) << c.name;
    EXPECT_EQ(NormalizeCommand(once), once) << c.name;
    EXPECT_EQ(parseSimpleHookCommandFields(once).fields,
              parseSimpleHookCommandFields(c.line).fields)
        << c.name;
  }
}

TEST(NormalizeCommandTest, SpawnerRecognisesNormalisedNodeCommand) {
  const std::string line = NormalizeCommand(
      R"x(node -e \"const d = JSON.parse(require(\"fs\").readFileSync(0)); console.log(d)\")x");
  auto eval = directNodeEvalArgs(line);
  ASSERT_TRUE(eval.has_value()) << line;
  EXPECT_EQ(*eval,
            (NodeEval{"node", "-e",
                      R"x(const d = JSON.parse(require("fs").readFileSync(0)); console.log(d))x"}));
  EXPECT_FALSE(repairableNodeEvalArgs(line).has_value()) << "nothing left to repair";
  // A backslash in the node word is quoted: bare, the shell would drop it.
  const std::string windowsPath =
      NormalizeCommand(R"x('C:\nodejs/node' -e '"let d = JSON.parse(process.stdin)"')x");
  EXPECT_EQ(windowsPath, R"x("C:\\nodejs/node" -e "let d = JSON.parse(process.stdin)")x");
  EXPECT_EQ(directNodeEvalArgs(windowsPath),
            (NodeEval{R"x(C:\nodejs/node)x", "-e", "let d = JSON.parse(process.stdin)"}));
  EXPECT_FALSE(directNodeEvalArgs(R"x(node -e "console.log(1)")x").has_value());
}

TEST(NormalizeCommandTest, PowerShellArgsAndQuotingHelpers) {
  auto ps = repairablePowerShellFileArgs(R"x(pwsh.exe -File \"a b.ps1\" x)x");
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(ps->first, "pwsh.exe");
  EXPECT_THAT(ps->second, ElementsAre("-File", "a b.ps1", "x"));
  EXPECT_EQ(shellField("x/y_z-1.js:2"), "x/y_z-1.js:2");
  EXPECT_EQ(shellField("C:\\x/y_z-1.js"), "\"C:\\\\x/y_z-1.js\"");
  EXPECT_EQ(shellField(""), "\"\"");
  EXPECT_EQ(shellField("a b"), "\"a b\"");
  EXPECT_EQ(shellDoubleQuote("a\xff$b"), "\"a\xEF\xBF\xBD\\$b\"");
}

TEST(ParseSimpleHookCommandFieldsTest, Table) {
  struct Case {
    std::string_view line;
    std::vector<std::string> fields;  // empty: not simple
  };
  const Case cases[] = {
      {"a | b", {}},
      {"a; b", {}},
      {"a & b", {}},
      {"a > f", {}},
      {"a < f", {}},
      {"a\nb", {}},
      {"a\r", {}},
      {"a \"b", {}},
      {"a 'b", {}},
      {"a \\\"b", {}},
      {"   ", {}},
      {"'a\\\"b' c", {"a\\\"b", "c"}},
      {R"x(C:\tools\x.exe  arg)x", {R"x(C:\tools\x.exe)x", "arg"}},
      {R"x("a \"b\" \$c \x" 'd|e')x", {R"x(a "b" $c \x)x", "d|e"}},
      {R"x(x "" y)x", {"x", "", "y"}},
      {"a\tb", {"a", "b"}},
  };
  for (const Case& c : cases) {
    const SimpleFields got = parseSimpleHookCommandFields(c.line);
    EXPECT_EQ(got.ok, !c.fields.empty()) << c.line;
    EXPECT_EQ(got.fields, c.fields) << c.line;
  }
  const SimpleFields esc = parseSimpleHookCommandFields(R"x(  x \"a "b\\" y)x");
  ASSERT_TRUE(esc.ok);
  EXPECT_THAT(esc.fields, ElementsAre("x", "a \"b", "y"));
  EXPECT_THAT(esc.escaped, ElementsAre(false, true, false));
  EXPECT_THAT(esc.spans, ElementsAre(Pair(2, 4), Pair(8, 11)));
}

TEST(NormalizeCommandTest, StdinScriptRecogniser) {
  EXPECT_TRUE(isHookStdinNodeEval("  const\tx = JSON.parse(readFileSync( 0))"));
  EXPECT_TRUE(isHookStdinNodeEval("(async () => JSON.parse(await process.stdin))()"));
  EXPECT_FALSE(isHookStdinNodeEval("console.log(JSON.parse(process.stdin))"));
  EXPECT_FALSE(isHookStdinNodeEval("constx = JSON.parse(process.stdin)"));
  EXPECT_TRUE(isNodeCommand("/usr/bin/NODE.EXE"));
  EXPECT_FALSE(isNodeCommand("C:\\node\\node.exe\\x"));
  EXPECT_TRUE(isPowerShellCommand("C:\\Windows\\PowerShell.exe"));
  EXPECT_EQ(powerShellFileFlagIndex({"-file", "x", "-FILE"}), 2);
  EXPECT_EQ(powerShellFileFlagIndex({"pwsh", "-Fil"}), -1);
  EXPECT_EQ(trimEscapedQuotes(R"x(\"\")x"), "");
  EXPECT_EQ(trimEscapedQuotes(R"x( \"a\"b\" )x"), "a\"b");
  EXPECT_EQ(trimBackslashEscapedQuotes(R"x(\\"a\"\\")x"), "a\"");
  EXPECT_EQ(trimDoubleQuotes("\""), std::nullopt);
}

}  // namespace
}  // namespace kestovan::hook
