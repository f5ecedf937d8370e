/*
 * Checks how hooks are read from settings files and plugin packages, put in running order and
 * matched to tool calls, against the rules declared in the header. The first tests call the event,
 * matcher and decoder functions on literal values. The loading tests then write settings files,
 * manifests and a package registry into a temporary folder, redirect the home folder lookups there
 * and compare what Load returns. They share one fixture, and reduce hook lists to short strings so
 * that a single comparison covers order, scope and command together.
 */
#include "hook/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "hook/testhome.h"
#include "paths/locations.h"
#include "pluginpkg/package.h"
#include "testsupport/temp_dir.h"
#include "trust/apply.h"

namespace kestovan::hook {
namespace {

using ::testing::ElementsAre;

// Sets just the three hook fields that take part in matching. An empty format stands for a native
// hook, whose matcher sees only the native tool name.
ResolvedHook matcherHook(std::string_view event, std::string_view match,
                         std::string_view format = "") {
  ResolvedHook h;
  h.event = event;
  h.Match = match;
  h.PayloadFormat = format;
  return h;
}

TEST(HookEventsTest, TableAndToolEvents) {
  ASSERT_EQ(Events().size(), 13u);
  EXPECT_EQ(Events().front(), "PreToolUse");
  EXPECT_EQ(Events().back(), "PreCompact");
  EXPECT_TRUE(IsKnownEvent("SubagentStop"));
  // Lookup neither folds letter case nor trims, so "stop" and "Stop " are both unknown although
  // "Stop" is in the table.
  EXPECT_FALSE(IsKnownEvent("stop"));
  EXPECT_FALSE(IsKnownEvent("Stop "));
  int tool_events = 0;
  for (std::string_view e : Events()) tool_events += UsesToolMatcher(e) ? 1 : 0;
  EXPECT_EQ(tool_events, 4);
  EXPECT_TRUE(UsesToolMatcher("PermissionRequest"));
  EXPECT_FALSE(UsesToolMatcher("UserPromptSubmit"));
}

TEST(MatchesToolTest, NativeAndClaudeMatchers) {
  struct Case {
    std::string_view name, event, match, format, tool;
    bool want;
  };
  // Each row isolates one rule. "Read|Write" in Claude format matches read_file through its alias
  // Read, while the same hook ignores the native name, so "read_file" fails there. "Kill.*"
  // matches kill_shell through its second alias, KillShell, not the first, TaskStop. A lone "("
  // makes the wrapped pattern uncompilable, so it fails even for a tool that is itself named "(".
  // For Stop, the matcher text is not consulted.
  const Case cases[] = {
      {"Claude names alternated", "PreToolUse", "Read|Write", "claude", "read_file", true},
      {"Claude names alternated", "PreToolUse", "Read|Write", "claude", "write_file", true},
      {"Claude names, other tool", "PreToolUse", "Read|Write", "claude", "edit_file", false},
      {"native name under Claude format", "PreToolUse", "read_file", "claude", "read_file", false},
      {"native name", "PostToolUse", "read_file", "", "read_file", true},
      {"anchored at both ends", "PostToolUse", "read", "", "read_file", false},
      {"anchored, alternation grouped", "PostToolUse", "x|read", "", "read_file", false},
      {"Claude name under native format", "PreToolUse", "Read", "", "read_file", false},
      {"matcher on Stop ignored", "Stop", "nothing", "", "bash", true},
      {"empty matcher", "PreToolUse", "", "", "bash", true},
      {"star", "PreToolUse", "*", "", "anything", true},
      {"lone parenthesis never matches", "PreToolUse", "(", "", "(", false},
      {"lone parenthesis never matches", "PreToolUse", "(", "claude", "bash", false},
      {"subagent alias Task", "PermissionRequest", "Task", "claude", "explore", true},
      {"subagent alias Agent", "PermissionRequest", "Agent", "claude", "security_review", true},
      {"output alias", "PostToolUseFailure", "BashOutput", "claude", "wait", true},
      {"stop alias", "PreToolUse", "Kill.*", "claude", "kill_shell", true},
      {"unlisted tool keeps its name", "PreToolUse", "mcp__.*", "claude", "mcp__git__log", true},
      {"regex", "PreToolUse", "(read|write)_file", "", "write_file", true},
  };
  // The tool is printed with the case name because several rows share a name and differ only in
  // the tool.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesTool(c.tool, matcherHook(c.event, c.match, c.format)), c.want)
        << c.name << ": " << c.tool;
  }
}

// The single-name lookup and the match list are separate: a tool may have several aliases, and
// ElementsAre fixes their order as well. A tool without a table entry, such as ls, yields a list
// holding just its own name.
TEST(MatchesToolTest, ClaudeNameTables) {
  EXPECT_EQ(claudeFacingToolName("run_skill"), "Skill");
  EXPECT_EQ(claudeFacingToolName("bash_output"), "TaskOutput");
  EXPECT_EQ(claudeFacingToolName("my_tool"), "my_tool");
  EXPECT_THAT(claudeMatchNames("parallel_tasks"), ElementsAre("Agent", "Task"));
  EXPECT_THAT(claudeMatchNames("kill_shell"), ElementsAre("TaskStop", "KillShell"));
  EXPECT_THAT(claudeMatchNames("ask"), ElementsAre("AskUserQuestion"));
  EXPECT_THAT(claudeMatchNames("ls"), ElementsAre("ls"));
}

// Four threads use one valid pattern in common, over the names tool0 to tool6, while each also
// tries its own uncompilable pattern, "(tool0" to "(tool3". Valid and failing patterns are thus
// looked up side by side, and a failure must stay a plain "no match" on repeated calls. The
// jthread destructors join, so the test ends only after the four loops have finished.
TEST(MatchesToolTest, ConcurrentCallersShareTheCache) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string tool = "tool" + std::to_string(i % 7);
        EXPECT_TRUE(MatchesTool(tool, matcherHook("PreToolUse", "tool[0-9]")));
        EXPECT_FALSE(MatchesTool(tool, matcherHook("PreToolUse", "(tool" + std::to_string(t))));
      }
    });
  }
}

// ---- Settings files and loading -----------------------------------------------------------------

void writeHookFile(const std::string& path, std::string_view content) {
  // An output stream does not create missing folders, so the parent has to exist before the file
  // is opened.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content is written
  // out before the caller loads the file. Binary mode keeps line ends as given.
  std::ofstream(path, std::ios::binary) << content;
}

// Gives one "event:scope:command" string per hook, in list order, for example
// "Stop:global:global-stop". A hook without a command ends in the colon, as in "Stop:plugin:".
std::vector<std::string> hookCommands(const std::vector<ResolvedHook>& hooks) {
  std::vector<std::string> out;
  for (const ResolvedHook& h : hooks) out.push_back(h.event + ":" + h.scope + ":" + h.Command);
  return out;
}

TEST(HookSettingsTest, DecodingRules) {
  struct Case {
    std::string_view name, json;
    bool ok;
  };
  // One wrong type rejects the whole document, even under an event name the program does not know
  // ("Other":5). Null is not a wrong type: it is accepted for the document, an event's list and a
  // single entry. A key outside the known set, such as "args", is skipped without looking at its
  // value.
  const Case cases[] = {
      {"timeout as text", R"({"hooks":{"Stop":[{"command":"a","timeout":"5000"}]}})", false},
      {"timeout as a fraction", R"({"hooks":{"Stop":[{"command":"a","timeout":1.5}]}})", false},
      {"wrong type under an unknown event", R"({"hooks":{"Stop":[{"command":"a"}],"Other":5}})",
       false},
      {"entry not an object", R"({"hooks":{"Stop":["a"]}})", false},
      {"hooks not an object", R"({"hooks":[]})", false},
      {"not an object", "[]", false},
      {"broken JSON", "{", false},
      {"env value not text", R"({"hooks":{"Stop":[{"command":"a","env":{"A":1}}]}})", false},
      {"null everywhere", R"({"hooks":{"Stop":null,"PreToolUse":[null]}})", true},
      {"other keys ignored", R"({"permissions":{"x":1},"hooks":{"Stop":[{"args":5}]}})", true},
      {"null document", "null", true},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeSettings(c.json).has_value(), c.ok) << c.name;

  // Member keys are matched in any letter case, but the event name "Stop" and the environment key
  // "K" keep theirs.
  auto keys = decodeSettings(
      R"({"HOOKS":{"Stop":[{"Command":"run","MATCH":"x","Timeout":2500,"contextfile":"c",
          "Description":"d","CWD":"w","Env":{"K":"v"}}]}})");
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  HookConfig want;
  want.Command = "run";
  want.Match = "x";
  want.Timeout = 2500;
  want.ContextFile = "c";
  want.Description = "d";
  want.Cwd = "w";
  want.Env = {{"K", "v"}};
  // The defaulted equality compares every field, so this also shows that fields not set above keep
  // their defaults, such as an absent Argv and an empty Mode.
  EXPECT_EQ(keys->Hooks.at("Stop"), std::vector<HookConfig>{want});
}

TEST(HookSettingsTest, AppendResolvedOrderAndFilters) {
  // Stop is written before PreToolUse, yet comes out after it, since the event table decides the
  // order. The blank command, the unknown event "stop" and the nested entry, which has no command
  // at its own level, drop out. In the last command, JSON decoding turns each \\\" into \", and
  // command normalisation then leaves a bare quote.
  auto settings = decodeSettings(R"({"hooks":{
      "Stop":[{"command":"stop-a"},{"command":"  "},{"command":"stop-b"}],
      "stop":[{"command":"lower-case event"}],
      "PreToolUse":[{"matcher":"Bash","hooks":[{"command":"nested"}]},{"command":"pre"}],
      "SessionStart":[{"command":"node -e \\\"const d = JSON.parse(process.stdin)\\\""}]}})");
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  std::vector<ResolvedHook> got;
  appendResolved(got, *settings, ScopeGlobal, "/h/settings.json");
  // The expected command contains a closing parenthesis followed by a quote, which would end an
  // ordinary raw string, hence the x delimiter.
  EXPECT_THAT(
      hookCommands(got),
      ElementsAre("PreToolUse:global:pre", "Stop:global:stop-a", "Stop:global:stop-b",
                  R"x(SessionStart:global:node -e "const d = JSON.parse(process.stdin)")x"));
  for (const ResolvedHook& h : got) EXPECT_EQ(h.Source, "/h/settings.json");

  auto nested = decodeSettings(R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"command":"a"}]}]}})");
  ASSERT_TRUE(nested.has_value());
  std::vector<ResolvedHook> none;
  appendResolved(none, *nested, ScopeProject, "p");
  EXPECT_TRUE(none.empty()) << "the nested layout has no command of its own";
}

// A workspace, a user home folder and the home folder lookups pointed at them.
class HookLoadTest : public ::testing::Test {
 protected:
  // Both overrides are in force from construction, so an empty home override in a test resolves to
  // the temporary home and not to that of the machine.
  HookLoadTest()
      : env_(testhome::varsWithoutHomes()), folders_(testhome::userFolders(dir_ / "home")) {
    std::filesystem::create_directories(ws());
  }

  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }

  // Declared before the overrides because members are initialised in declaration order, and
  // folders_ is built from a path inside this folder.
  testsupport::TempDir dir_{"kestovan-hookcfg-"};
  base::env::ScopedOverride env_;
  paths::ScopedOSFolders folders_;
};

// Runs the same two files through Load with and without trust. Trust moves the project's hooks
// between the two lists and leaves the global hook in place.
TEST_F(HookLoadTest, ProjectBeforeGlobalAndTrust) {
  writeHookFile(
      ProjectSettingsPath(ws()),
      R"({"hooks":{"Stop":[{"command":"project-stop"}],"PreToolUse":[{"command":"p"}]}})");
  writeHookFile(home() + "/.kestovan/settings.json",
                R"({"hooks":{"Stop":[{"command":"global-stop"}]}})");
  EXPECT_EQ(GlobalSettingsPath(""), home() + "/.kestovan/settings.json");

  const LoadedHooks trusted = Load(ws(), "", true);
  EXPECT_THAT(
      hookCommands(trusted.hooks),
      ElementsAre("PreToolUse:project:p", "Stop:project:project-stop", "Stop:global:global-stop"));
  EXPECT_TRUE(trusted.skipped.empty());
  EXPECT_EQ(trusted.hooks[0].Source, ws() + "/.kestovan/settings.json");

  // Untrusted: the project's hooks are listed but never run; the trust notice counts the same.
  const LoadedHooks untrusted = Load(ws(), "", false);
  EXPECT_THAT(hookCommands(untrusted.hooks), ElementsAre("Stop:global:global-stop"));
  EXPECT_THAT(hookCommands(untrusted.skipped),
              ElementsAre("PreToolUse:project:p", "Stop:project:project-stop"));
  // The trust code counts project hooks by its own call, so the number shown to the user has to
  // agree with the skipped list, here 2.
  EXPECT_EQ(trust::ProjectHookCount(ws()), static_cast<int>(untrusted.skipped.size()));
  // Answers whether the project declares hooks at all, independent of trust, so it is true in both
  // cases above.
  EXPECT_TRUE(ProjectDefinesHooks(ws()));

  // An override moves the global file; the user's one is then not read.
  writeHookFile(dir_ / "other/.kestovan/settings.json",
                R"({"hooks":{"Stop":[{"command":"override-stop"}]}})");
  EXPECT_THAT(hookCommands(Load("", dir_ / "other", true).hooks),
              ElementsAre("Stop:global:override-stop"));
}

TEST_F(HookLoadTest, BrokenProjectFileCountsAsAbsent) {
  // The Stop entry is valid on its own, but the text timeout under PreToolUse makes decoding fail,
  // so neither entry survives. The file then counts as having no hooks, even in the skipped list.
  writeHookFile(
      ProjectSettingsPath(ws()),
      R"({"hooks":{"Stop":[{"command":"a"}],"PreToolUse":[{"command":"b","timeout":"1"}]}})");
  EXPECT_FALSE(ProjectDefinesHooks(ws()));
  const LoadedHooks got = Load(ws(), "", false);
  EXPECT_TRUE(got.hooks.empty());
  EXPECT_TRUE(got.skipped.empty());
  EXPECT_EQ(trust::ProjectHookCount(ws()), 0);
  // This file decodes, but its entry under a known event is blank and its real command sits under
  // the unknown event "x", so neither counts.
  writeHookFile(ProjectSettingsPath(ws()),
                R"({"hooks":{"Stop":[{"command":" "}],"x":[{"command":"y"}]}})");
  EXPECT_FALSE(ProjectDefinesHooks(ws()));
}

TEST_F(HookLoadTest, ProjectFileLinkedOutOfTheWorkspaceCountsAsAbsent) {
  // A repository can ship ".kestovan/settings.json" as a link to a file elsewhere on the machine.
  writeHookFile(dir_ / "elsewhere.json", R"({"hooks":{"Stop":[{"command":"outside"}]}})");
  std::filesystem::create_directories(ws() + "/.kestovan");
  std::filesystem::create_symlink(dir_ / "elsewhere.json", ProjectSettingsPath(ws()));
  EXPECT_FALSE(ProjectDefinesHooks(ws()));
  // Loaded as trusted, so the empty result comes from the link and not from the trust check.
  const LoadedHooks got = Load(ws(), "", true);
  EXPECT_TRUE(got.hooks.empty());
  EXPECT_EQ(trust::ProjectHookCount(ws()), 0);

  // As for every project file, a link is read only when it stays inside the file's folder.
  std::filesystem::remove(ProjectSettingsPath(ws()));
  writeHookFile(ws() + "/.kestovan/hooks.json", R"({"hooks":{"Stop":[{"command":"inside"}]}})");
  // A relative link target is resolved from the folder holding the link, so this one stays inside
  // ".kestovan". The earlier link had to be removed first, since creating a link over an existing
  // name fails.
  std::filesystem::create_symlink("hooks.json", ProjectSettingsPath(ws()));
  EXPECT_THAT(hookCommands(Load(ws(), "", true).hooks), ElementsAre("Stop:project:inside"));
}

TEST_F(HookLoadTest, LegacyGlobalFileOnlyWhileTheGlobalOneIsMissing) {
  // A configured home apart from "~/.kestovan" (as on Windows): the legacy file is a fallback.
  paths::ScopedOSFolders windows(
      testhome::userFolders(home(), dir_ / "appdata", paths::Platform::kWindows));
  const std::string global = dir_ / "appdata/kestovan/settings.json";
  const std::string legacy = home() + "/.kestovan/settings.json";
  EXPECT_EQ(GlobalSettingsPath(""), global);
  EXPECT_EQ(legacyGlobalSettingsPath(""), legacy);
  writeHookFile(legacy, R"({"hooks":{"Stop":[{"command":"legacy"}]}})");

  // The global file does not exist yet, so the legacy one is read. Its hook still carries the
  // scope "global"; only Source tells the two files apart.
  LoadedHooks got = Load("", "", true);
  ASSERT_EQ(got.hooks.size(), 1u);
  EXPECT_EQ(got.hooks[0].Source, legacy);
  EXPECT_EQ(got.hooks[0].scope, "global");

  // Existence of the global file decides, not its content: a broken file and one with no hooks
  // both keep the legacy file from being read.
  writeHookFile(global, "{not json");
  EXPECT_TRUE(Load("", "", true).hooks.empty()) << "an invalid global file stops the fallback";
  writeHookFile(global, R"({"hooks":{}})");
  EXPECT_TRUE(Load("", "", true).hooks.empty()) << "a global file without hooks stops it too";
  std::filesystem::remove(global);

  EXPECT_EQ(legacyGlobalSettingsPath(dir_ / "x"), "") << "never with an override";
  // Nothing is written below "isolated" and the legacy file is still on disk, so the empty Load
  // shows that setting the variable itself turns the fallback off.
  base::env::Set("KESTOVAN_HOME", dir_ / "isolated");
  EXPECT_EQ(legacyGlobalSettingsPath(""), "");
  EXPECT_TRUE(Load("", "", true).hooks.empty()) << "never with KESTOVAN_HOME";
  EXPECT_EQ(GlobalSettingsPath(""), dir_ / "isolated/settings.json");
}

TEST_F(HookLoadTest, NoHomeFolderSkipsGlobalHooks) {
  // Replaces the fixture's folders with an unknown home for this test. An explicit override needs
  // no home lookup, so it still yields a path at the end.
  paths::ScopedOSFolders unknown(testhome::userFolders(""));
  EXPECT_EQ(kestovanHome(""), "");
  EXPECT_EQ(GlobalSettingsPath(""), "") << "never a bare settings.json of the working folder";
  EXPECT_EQ(legacyGlobalSettingsPath(""), "");
  EXPECT_TRUE(Load("", "", true).hooks.empty());
  EXPECT_EQ(kestovanHome("/o"), "/o/.kestovan");
}

TEST_F(HookLoadTest, SameCleanPathAndContextFiles) {
  // Both sides clean to "/a/c". Blank paths never count as the same, although the strings are
  // equal, and letter case matters.
  EXPECT_TRUE(sameCleanPath("/a/b/../c/", "/a//c"));
  EXPECT_FALSE(sameCleanPath(" ", " "));
  EXPECT_FALSE(sameCleanPath("/a", "/A"));

  writeHookFile(dir_ / "ctx.md", "context");
  EXPECT_TRUE(ContextFileUsable("  " + (dir_ / "ctx.md") + "\t"));
  // A folder exists and may be readable, but only a regular file qualifies.
  EXPECT_FALSE(ContextFileUsable(dir_.path()));
  EXPECT_FALSE(ContextFileUsable(dir_ / "missing.md"));
  EXPECT_FALSE(ContextFileUsable("   "));
}

// ---- Plugin hooks -------------------------------------------------------------------------------

TEST(PluginHookConfigTest, ExpandPluginRoot) {
  struct Case {
    std::string_view text, want;
  };
  // The bare form ends at the first character that cannot continue a variable name, so
  // "$CLAUDE_PLUGIN_ROOT/run" expands while the forms followed by "x", "_1" or "9" stay untouched.
  // Braced and percent forms carry their own end and may stand directly next to each other.
  const Case cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/run", "/r/run"},
      {"$CLAUDE_PLUGIN_ROOT/run", "/r/run"},
      {"$CLAUDE_PLUGIN_ROOTx/run", "$CLAUDE_PLUGIN_ROOTx/run"},
      {"$CLAUDE_PLUGIN_ROOT_1 $KESTOVAN_PLUGIN_ROOT9",
       "$CLAUDE_PLUGIN_ROOT_1 $KESTOVAN_PLUGIN_ROOT9"},
      {"cd $KESTOVAN_PLUGIN_ROOT", "cd /r"},
      {"%CLAUDE_PLUGIN_ROOT%\\a;%KESTOVAN_PLUGIN_ROOT%", "/r\\a;/r"},
      {"${KESTOVAN_PLUGIN_ROOT}${KESTOVAN_PLUGIN_ROOT}", "/r/r"},
      {"$claude_plugin_root", "$claude_plugin_root"},
      {"no placeholder $HOME", "no placeholder $HOME"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandPluginRoot(c.text, "/r"), c.want) << c.text;
}

TEST(PluginHookConfigTest, ExecutionConfigForPlatform) {
  pluginpkg::Hook bash_shell;
  bash_shell.Command = "${CLAUDE_PLUGIN_ROOT}/hooks/run.sh";
  bash_shell.ShellCommand = true;
  bash_shell.Shell = " Bash ";
  // On Windows a Bash hook gets forward slashes, so C:\plugins\p becomes C:/plugins/p. The shell
  // name is recognised despite its blanks and capital letter, but is passed on unchanged. Under
  // "linux" the backslashes stay.
  HookConfig win = pluginHookExecutionConfigForPlatform(R"(C:\plugins\p)", "windows", bash_shell);
  EXPECT_EQ(win.Command, "C:/plugins/p/hooks/run.sh");
  EXPECT_EQ(win.Mode, "shell");
  EXPECT_EQ(win.Shell, " Bash ");
  EXPECT_FALSE(win.Argv.has_value());
  EXPECT_EQ(pluginHookExecutionConfigForPlatform(R"(C:\p)", "linux", bash_shell).Command,
            R"(C:\p/hooks/run.sh)");

  // With neither an argument list nor the shell flag set, the hook is a legacy command line and
  // its mode stays empty.
  pluginpkg::Hook legacy;
  legacy.Command = "${CLAUDE_PLUGIN_ROOT}/hooks/run.sh --x";
  HookConfig lg = pluginHookExecutionConfigForPlatform("/opt/p", "linux", legacy);
  EXPECT_EQ(lg.Command, "/opt/p/hooks/run.sh --x") << "absolute after expansion: not joined";
  EXPECT_EQ(lg.Mode, "");
  legacy.Command = "bin/check.sh";
  EXPECT_EQ(pluginHookExecutionConfig("/opt/p", legacy).Command, "/opt/p/bin/check.sh");
  // The root is joined in front of the whole text, so even a bare program name like pwsh gets the
  // prefix. Normalisation then turns each \" into a plain quote.
  legacy.Command = R"(pwsh -File \"hook.ps1\")";
  EXPECT_EQ(pluginHookExecutionConfig("/opt/p", legacy).Command, R"(/opt/p/pwsh -File "hook.ps1")")
      << "joined, then normalised";

  pluginpkg::Hook exec;
  exec.Command = "bin/tool";
  exec.ArgsSet = true;
  HookConfig ex = pluginHookExecutionConfig("/opt/p", exec);
  EXPECT_EQ(ex.Mode, "exec");
  EXPECT_EQ(ex.Command, "/opt/p/bin/tool");
  ASSERT_TRUE(ex.Argv.has_value()) << "an args key gives a vector, even an empty one";
  EXPECT_TRUE(ex.Argv->empty());
  // Placeholders are expanded in each argument separately, so a root containing blanks could not
  // split one argument into two.
  exec.Args = {"$CLAUDE_PLUGIN_ROOT/cfg", "x"};
  exec.PayloadFormat = "claude";
  exec.Command = "node";
  HookConfig claude = pluginHookExecutionConfig("/opt/p", exec);
  EXPECT_EQ(claude.Command, "node") << "Claude-format exec commands are not joined";
  EXPECT_THAT(*claude.Argv, ElementsAre("/opt/p/cfg", "x"));

  // Shell text is not joined onto the root: "run.sh" stays as written, unlike the legacy and
  // native exec commands above.
  pluginpkg::Hook shell;
  shell.Command = "run.sh";
  shell.ShellCommand = true;
  EXPECT_EQ(pluginHookExecutionConfig("/opt/p", shell).Command, "run.sh");
}

TEST_F(HookLoadTest, PluginHooksBetweenProjectAndGlobal) {
  const std::string state = dir_ / "o/.kestovan";
  // The registry order (zeta, claude-demo, alpha) differs from the name order that Load must
  // produce. "off" has a manifest with a hook, so only its disabled flag keeps it out.
  writeHookFile(state + "/plugin-packages.json", R"({"version":1,"plugins":[
      {"name":"zeta","root":"plugins/zeta","enabled":true},
      {"name":"claude-demo","root":"plugins/claude-demo","enabled":true},
      {"name":"alpha","root":"plugins/alpha","version":"2.1.0","enabled":true},
      {"name":"off","root":"plugins/off","enabled":false}]})");
  writeHookFile(state + "/plugins/zeta/kestovan-plugin.json",
                R"({"name":"zeta","hooks":{"Stop":[{"command":"zeta-stop"}]}})");
  writeHookFile(state + "/plugins/off/kestovan-plugin.json",
                R"({"name":"off","hooks":{"Stop":[{"command":"off-stop"}]}})");
  // Exercises several rules at once: "stop" is unknown and dropped, PreToolUse comes before Stop
  // because events go in byte order, and the second Stop entry has a context file but no command.
  // The environment tries to replace KESTOVAN_HOME and includes a blank key.
  writeHookFile(state + "/plugins/alpha/kestovan-plugin.json", R"({"name":"alpha","hooks":{
      "stop":[{"command":"lower-case event"}],
      "Stop":[{"command":"scripts/stop.sh","timeout":700,"description":"d","async":true},
              {"contextFile":"${CLAUDE_PLUGIN_ROOT}/ctx.md"}],
      "PreToolUse":[{"match":"Bash","command":"bin/check","args":["$CLAUDE_PLUGIN_ROOT/c"],
                     "cwd":"sub","env":{"KESTOVAN_HOME":"mine","X":"$CLAUDE_PLUGIN_ROOT/x"," ":"b"}}]}})");
  writeHookFile(ProjectSettingsPath(ws()), R"({"hooks":{"Stop":[{"command":"project-stop"}]}})");
  writeHookFile(state + "/settings.json", R"({"hooks":{"Stop":[{"command":"global-stop"}]}})");

  // A Claude Code package: its hooks keep their payload format and run through a shell.
  const std::string claude = state + "/plugins/claude-demo";
  writeHookFile(claude + "/.claude-plugin/plugin.json", R"({"name":"claude-demo"})");
  writeHookFile(claude + "/hooks/hooks.json", R"({"hooks":{"PreToolUse":[{"matcher":"Read",
      "hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/guard.sh x","timeout":5}]}]}})");

  const std::string alpha = state + "/plugins/alpha";
  const LoadedHooks got = Load(ws(), dir_ / "o", true);
  // The entry "Stop:plugin:" is the one with only a context file. Plugin hooks without a command
  // are kept, whereas entries of a settings file with a blank command are dropped.
  EXPECT_THAT(
      hookCommands(got.hooks),
      ElementsAre("Stop:project:project-stop", "PreToolUse:plugin:" + alpha + "/bin/check",
                  "Stop:plugin:" + alpha + "/scripts/stop.sh",
                  "Stop:plugin:", "PreToolUse:plugin:" + claude + "/guard.sh x",
                  "Stop:plugin:" + state + "/plugins/zeta/zeta-stop", "Stop:global:global-stop"));
  // Stops the test here on a wrong count, since the checks below index into the list.
  ASSERT_EQ(got.hooks.size(), 7u);
  const ResolvedHook& pre = got.hooks[1];
  EXPECT_EQ(pre.Match, "Bash");
  EXPECT_EQ(pre.Mode, "exec");
  EXPECT_THAT(*pre.Argv, ElementsAre(alpha + "/c"));
  EXPECT_EQ(pre.Cwd, alpha + "/sub");
  EXPECT_EQ(pre.Source, alpha + "/kestovan-plugin.json");
  // The package's own variables win over the manifest: KESTOVAN_HOME is the state folder and not
  // "mine". The blank key is gone, and X has its placeholder expanded.
  EXPECT_EQ(pre.Env, (std::map<std::string, std::string>{{"CLAUDE_PLUGIN_ROOT", alpha},
                                                         {"CLAUDE_PROJECT_DIR", ws()},
                                                         {"KESTOVAN_HOME", state},
                                                         {"KESTOVAN_PLUGIN_NAME", "alpha"},
                                                         {"KESTOVAN_PLUGIN_ROOT", alpha},
                                                         {"KESTOVAN_PLUGIN_VERSION", "2.1.0"},
                                                         {"KESTOVAN_WORKSPACE_ROOT", ws()},
                                                         {"X", alpha + "/x"}}));
  const ResolvedHook& stop = got.hooks[2];
  EXPECT_EQ(stop.Timeout, 700);
  EXPECT_TRUE(stop.Async);
  EXPECT_EQ(stop.Description, "d");
  EXPECT_EQ(stop.Cwd, alpha) << "the package root by default";
  EXPECT_EQ(got.hooks[3].ContextFile, alpha + "/ctx.md");
  const ResolvedHook& guard = got.hooks[4];
  EXPECT_EQ(guard.PayloadFormat, "claude");
  EXPECT_EQ(guard.Mode, "shell");
  // The Claude manifest gives 5, read as seconds, while native timeouts such as the 700 above are
  // already milliseconds.
  EXPECT_EQ(guard.Timeout, 5000);
  EXPECT_EQ(guard.Cwd, claude);
  // Source names the package's manifest, although this hook was declared in hooks/hooks.json.
  EXPECT_EQ(guard.Source, claude + "/.claude-plugin/plugin.json");
  EXPECT_TRUE(MatchesTool("read_file", guard));
  EXPECT_FALSE(MatchesTool("write_file", guard));
  // Index 5 is zeta, which declares no version, so the variable is left out rather than set to an
  // empty value.
  EXPECT_FALSE(got.hooks[5].Env.contains("KESTOVAN_PLUGIN_VERSION"));

  std::vector<ResolvedHook> none;
  appendPluginHooks(none, "  ", ws());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kestovan::hook
