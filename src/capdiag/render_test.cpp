/*
 * Checks the text form of the capability report against exact strings, a golden file and selected
 * substrings. FullReport builds a rich sample for the golden, control-character and asset-block
 * tests, and returns a new object on each call, so a test can alter its own copy. The
 * control-character test renders that sample twice, once as built and once with control bytes
 * appended to its values, and compares the results. The last test pins the wording of the live
 * notice.
 */
#include "capdiag/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "capdiag/capdiag.h"
#include "testsupport/golden.h"

namespace kestovan::capdiag {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Pins the text of a default-built report, whose root and schema number come from the defaults of
// Report. Issues, Instructions, Plugins and MCP say "(none)" when empty, while Skills, Commands
// and Hooks show only their heading. The last block has no empty line after it.
TEST(RenderTextTest, EmptyReport) {
  const Report r;
  EXPECT_EQ(RenderText(r),
            "kestovan doctor capabilities\n"
            "root: <workspace>  live: false  schema: 1\n"
            "\n"
            "Summary\n"
            "  errors=0 warnings=0 infos=0\n"
            "  instructions=0 skills=0 commands=0 hooks=0 plugins=0 mcp=0\n"
            "\n"
            "Issues (0)\n"
            "  (none)\n"
            "\n"
            "Instructions (0)\n"
            "  (none)\n"
            "\n"
            "Skills (winners=0 shadowed=0)\n"
            "\n"
            "Commands (winners=0 shadowed=0)\n"
            "\n"
            "Hooks (project_defines=false entries=0)\n"
            "\n"
            "Plugins (0)\n"
            "  (none)\n"
            "\n"
            "MCP (0)\n"
            "  (none)\n");
}

// Every optional part of every block present at least once, and absent at least once.
Report FullReport() {
  Report r;
  r.Live = true;
  // Set by hand, because RenderText prints these numbers without counting. They agree with the
  // lists below, for example two errors among the issues and three MCP servers, so a change to a
  // list calls for a change here.
  r.Summary = {.Errors = 2,
               .Warnings = 1,
               .Infos = 1,
               .Instructions = 2,
               .Skills = 1,
               .Commands = 1,
               .Hooks = 2,
               .Plugins = 1,
               .MCPServers = 3};
  // The four issues cover the optional parts: the first has name, source and remediation, the
  // second lacks the source, the third lacks the remediation, and the last has none of the three.
  r.Issues = {
      {.Severity = "error",
       .Code = "hook.invalid_matcher",
       .Subsystem = "hooks",
       .Name = "PreToolUse",
       .Source = "<workspace>/.kestovan/settings.json",
       .Message = "invalid matcher regex: missing ): (",
       .Remediation = "Use an anchored regex (or empty/*); remember matchers are fully anchored",
       .SettingsTab = "hooks"},
      {.Severity = "error",
       .Code = "mcp.start_failed",
       .Subsystem = "mcp",
       .Name = "broken",
       .Message = "live probe failed: exit status 1",
       .Remediation = "Fix command/URL/auth; re-run with --live after changes",
       .SettingsTab = "mcp"},
      {.Severity = "warning",
       .Code = "skill.missing_description",
       .Subsystem = "skills",
       .Name = "draft",
       .Source = "~/.kestovan/skills/draft/SKILL.md",
       .Message = "skill has no description frontmatter; index quality is reduced"},
      {.Severity = "info", .Code = "note", .Subsystem = "config", .Message = "nothing else"},
  };
  // The first document has no directory and so shows no "(applies to ...)" part; the second shows
  // it.
  r.Instructions.Docs = {
      {.Path = "~/.kestovan/AGENTS.md", .Scope = "user", .Depth = 0, .Order = 1},
      {.Path = "<workspace>/src/AGENTS.md",
       .Scope = "project",
       .Directory = "<workspace>/src",
       .Depth = 1,
       .Order = 2},
  };
  // One root has a scope and one has none. Of the three entries only the winner gets a line; the
  // others appear just in the heading, "Skills (winners=1 shadowed=1 disabled=1)".
  r.Skills = {
      .Roots = {{.Path = "~/.kestovan/skills", .Scope = "user", .Status = "ok"},
                {.Path = "<external>/skills", .Status = "unreadable"}},
      .Entries = {{.Name = "draft",
                   .Scope = "user",
                   .Path = "~/.kestovan/skills/draft/SKILL.md",
                   .Status = "winner"},
                  {.Name = "draft",
                   .Path = "<workspace>/skills/draft/SKILL.md",
                   .Status = "shadowed",
                   .WinnerPath = "~/.kestovan/skills/draft/SKILL.md"},
                  {.Name = "off", .Path = "~/.kestovan/skills/off/SKILL.md", .Status = "disabled"}},
      .Winners = 1,
      .Shadowed = 1,
      .Disabled = 1,
  };
  // The counterpart of the skills: no disabled count, but a parse error, whose entry does get a
  // line. The entry's Error text is not written.
  r.Commands = {
      .Roots = {{.Path = "<workspace>/.kestovan/commands", .Status = "ok"}},
      .Entries = {{.Name = "review",
                   .Path = "<workspace>/.kestovan/commands/review.md",
                   .Status = "winner"},
                  {.Name = "bad",
                   .Path = "<workspace>/.kestovan/commands/bad.md",
                   .Status = "error",
                   .Error = "invalid frontmatter"}},
      .Winners = 1,
      .ParseErrors = 1,
  };
  // The first pattern holds quotes and a backslash, so the output shows whether quoting escapes
  // them. TrustedProject and the entries' Command and Source are set but not written.
  r.Hooks = {
      .TrustedProject = true,
      .ProjectDefinesHooks = true,
      .Sources = {{.Scope = "project",
                   .Path = "<workspace>/.kestovan/settings.json",
                   .Status = "ok",
                   .HookCount = 2},
                  {.Scope = "global", .Path = "~/.kestovan/settings.json", .Status = "missing"}},
      .Entries = {{.Event = "PreToolUse",
                   .Match = "Bash|\"rm\\s\"",
                   .Command = "guard",
                   .Scope = "project",
                   .Source = "<workspace>/.kestovan/settings.json",
                   .Blocking = true},
                  {.Event = "Stop",
                   .Scope = "project",
                   .Source = "<workspace>/.kestovan/settings.json"}},
  };
  // A disabled package with counts above zero shows that the counts are printed regardless. The
  // text of the warning is the marker that the golden test expects to be absent.
  r.Plugins = {
      .StatePath = "~/.kestovan/plugin-packages.json",
      .Packages = {{.Name = "tools-pack",
                    .Enabled = false,
                    .Root = "~/.kestovan/plugins/tools",
                    .Skills = 2,
                    .Commands = 1,
                    .Hooks = 3,
                    .MCPServers = 1,
                    .Warnings = {"not shown"},
                    .Status = "disabled"}},
  };
  // The first server fills the startup, error and stderr lines, the second the tool count, and the
  // third leaves its source empty, which prints as "source= ". The third must stay last, since the
  // golden test checks how the text ends.
  r.MCP.Servers = {
      {.Name = "broken",
       .Source = "project_config",
       .SourcePath = "<workspace>/kestovan.toml",
       .Effective = true,
       .Transport = "stdio",
       .StartIntent = "automatic",
       .Command = "<workspace>/bin/server",
       .RuntimeStatus = "failed",
       .Error = "exit status 1",
       .StartupStage = "initialize",
       .StartupElapsedMS = 1250,
       .Stderr = "fatal: no config"},
      {.Name = "everything",
       .Source = "user_config",
       .Effective = true,
       .Transport = "stdio",
       .StartIntent = "automatic",
       .RuntimeStatus = "probed",
       .ToolCount = 11,
       .Tools = {{.Name = "echo", .ReadOnlyHint = true}}},
      {.Name = "runtime-only", .Transport = "http", .StartIntent = "automatic"},
  };
  return r;
}

// The golden file fixes the whole text; the checks after it state single properties that must hold
// even when that file is regenerated.
TEST(RenderTextTest, FullReportGolden) {
  const std::string text = RenderText(FullReport());
  EXPECT_TRUE(testsupport::MatchesGolden(
      text, std::filesystem::path(KESTOVAN_FIXTURES) / "capdiag" / "render_full.txt"));
  // The text ends with the last MCP line, never with an empty one.
  EXPECT_THAT(text, EndsWith("  - runtime-only transport=http intent=automatic source= "
                             "effective=false\n"));
  // Subsystems, settings tabs, descriptions and plugin warnings stay out of the text.
  EXPECT_THAT(text, Not(HasSubstr("not shown")));
  EXPECT_THAT(text, Not(HasSubstr("settings_tab")));
}

// Whether text holds a control character other than the line feeds that end its lines: a C0
// control, DEL or a C1 control (U+0080..U+009F, two bytes in UTF-8).
bool HasForeignControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then a byte such as 0xc2 would be negative and wrongly count
    // as below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return true;
    // The bytes c2 9b are U+009B and count as a control, while c2 a0 is U+00A0 and does not. The
    // bound keeps a final c2 from reading past the end.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The literal with the control bytes is split in two because a hex escape takes each hex digit
// that follows: joined, \x9b and the 2 would be read as one escape.
TEST(RenderTextTest, OutsideValuesCannotWriteControls) {
  // Every inserted text of the full report carries an escape, a C1 CSI, a carriage return and a
  // line feed; the text keeps its own lines and writes none of them.
  const std::string evil =
      "x\x1b]0;t\x07\xc2\x9b"
      "2J\r\n\t\x7f";
  // Each control becomes one visible sign, and the two bytes of the C1 control become a single
  // replacement character. The other characters pass unchanged.
  const std::string shown = "x␛]0;t␇�2J␍␊␉␡";
  Report r = FullReport();
  // Only values that are set: an empty one would add a line of its own.
  auto taint = [&](std::initializer_list<std::string*> fields) {
    for (std::string* f : fields) {
      // Appending keeps the original start of each value, so the expected strings below can still
      // name it.
      if (!f->empty()) *f += evil;
    }
  };
  // FullReport leaves Root at its default, which is not empty, so it is altered too.
  taint({&r.Root});
  for (Issue& i : r.Issues)
    taint({&i.Severity, &i.Code, &i.Name, &i.Source, &i.Message, &i.Remediation});
  for (InstructionDoc& d : r.Instructions.Docs) taint({&d.Path, &d.Scope, &d.Directory});
  for (AssetReport* a : {&r.Skills, &r.Commands}) {
    for (RootInfo& root : a->Roots) taint({&root.Path, &root.Scope, &root.Status});
    // The status of an entry is left alone: writeAsset compares it exactly, so an altered "winner"
    // would lose its line and upset the line count below.
    for (AssetEntry& e : a->Entries) taint({&e.Name, &e.Path});
  }
  for (HookSource& src : r.Hooks.Sources) taint({&src.Scope, &src.Path, &src.Status});
  for (HookEntry& e : r.Hooks.Entries) taint({&e.Event, &e.Scope, &e.Match});
  for (PluginPackageInfo& p : r.Plugins.Packages) taint({&p.Name, &p.Status, &p.Root});
  for (MCPServerInfo& m : r.MCP.Servers) {
    taint({&m.Name, &m.Transport, &m.StartIntent, &m.Source, &m.SourcePath, &m.RuntimeStatus,
           &m.StartupStage, &m.Error, &m.Stderr});
  }
  const std::string clean = RenderText(FullReport());
  const std::string text = RenderText(r);
  EXPECT_FALSE(HasForeignControl(text)) << text;
  // The appended text holds one line feed, so a value written without conversion would make this
  // count higher than that of the unaltered report.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            std::count(clean.begin(), clean.end(), '\n'));
  EXPECT_THAT(text, HasSubstr("root: <workspace>" + shown + "  live: true"));
  EXPECT_THAT(text, HasSubstr("  [error" + shown + "] hook.invalid_matcher" + shown +
                              " PreToolUse" + shown + ": invalid matcher regex"));
  // The match pattern keeps its quoted form with escapes.
  EXPECT_THAT(text,
              HasSubstr("match=\"Bash|\\\"rm\\\\s\\\"x\\x1b]0;t\\a\\u009b2J\\r\\n\\t\\x7f\""));
}

TEST(RenderTextTest, AssetBlockShowsWinnersAndErrorsOnly) {
  std::string out;
  // The temporary report lives until the call returns, which is long enough for the reference
  // passed.
  writeAsset(out, "Commands", FullReport().Commands);
  EXPECT_EQ(out,
            "Commands (winners=1 shadowed=0 errors=1)\n"
            "  root <workspace>/.kestovan/commands status=ok\n"
            "  - review [winner] <workspace>/.kestovan/commands/review.md\n"
            "  - bad [error] <workspace>/.kestovan/commands/bad.md\n"
            "\n");
}

TEST(LiveWarningMessageTest, FourLinesWithoutFinalNewline) {
  EXPECT_EQ(LiveWarningMessage(),
            "warning: --live will start third-party MCP servers in a separate process.\n"
            "They may access the network and receive configured environment variables and "
            "headers.\n"
            "Tools are not registered into the agent registry. Startup stats/schema cache writes "
            "are disabled.\n"
            "Host is always closed after the probe.");
}

}  // namespace
}  // namespace kestovan::capdiag
