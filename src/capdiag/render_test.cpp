#include "capdiag/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capdiag/capdiag.h"
#include "testsupport/golden.h"

namespace kestovan::capdiag {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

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
  r.Summary = {.Errors = 2,
               .Warnings = 1,
               .Infos = 1,
               .Instructions = 2,
               .Skills = 1,
               .Commands = 1,
               .Hooks = 2,
               .Plugins = 1,
               .MCPServers = 3};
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
  r.Instructions.Docs = {
      {.Path = "~/.kestovan/AGENTS.md", .Scope = "user", .Depth = 0, .Order = 1},
      {.Path = "<workspace>/src/AGENTS.md",
       .Scope = "project",
       .Directory = "<workspace>/src",
       .Depth = 1,
       .Order = 2},
  };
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

TEST(RenderTextTest, AssetBlockShowsWinnersAndErrorsOnly) {
  std::string out;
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
