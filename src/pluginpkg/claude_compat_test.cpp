// Claude-format hooks files and ".mcp.json" mapped onto a manifest, against real files in a
// temporary folder.
#include "pluginpkg/claude_compat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "pluginpkg/package.h"
#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates the parent folders first, since an output stream does not make them. A rel such as
// ".mcp.json/x" therefore leaves a folder named ".mcp.json". The temporary stream closes at the
// end of its statement, so the text is on disk before a mapping step reads it.
void writeCompatFile(const testsupport::TempDir& dir, const std::string& rel,
                     const std::string& text) {
  const std::filesystem::path path = dir / rel;
  std::filesystem::create_directories(path.parent_path());
  // Opening for output truncates, so a second call with the same rel replaces the text. Binary
  // mode keeps line ends as written on every platform.
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the order of the issues, so the ElementsAre checks built on it test the order as well as
// the wording.
std::vector<std::string> compatReasons(const CompatibilityResult& r) {
  std::vector<std::string> out;
  for (const CompatibilityIssue& issue : r.issues) out.push_back(issue.Reason);
  return out;
}

constexpr const char* kBashHook = R"({"hooks": {"PreToolUse": [
  {"matcher": "Bash", "hooks": [{"type": "command", "command": "echo hi", "timeout": 5}]}]}})";

TEST(ClaudeCompat, NoFilesGiveNothing) {
  testsupport::TempDir dir;
  Manifest m;
  m.Name = "p";
  // The copy lets the last check compare the whole manifest, so a changed field outside the hooks
  // and servers would show too.
  const Manifest before = m;
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_THAT(r.issues, IsEmpty());
  EXPECT_EQ(m, before);
}

TEST(ClaudeCompat, EmptyHooksObjectLeavesManifestAlone) {
  testsupport::TempDir dir;
  writeCompatFile(dir, "hooks/hooks.json", R"({"hooks": {}})");
  // A settings file with other members but no "hooks" is normal input: it maps to nothing and
  // raises no issue.
  writeCompatFile(dir, ".claude/settings.json", R"({"permissions": {"allow": ["Bash"]}})");
  Manifest m;
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  EXPECT_THAT(r.issues, IsEmpty());
  EXPECT_TRUE(m.Hooks.empty());
}

TEST(ClaudeCompat, BashHookMapsOnceFromBothFiles) {
  testsupport::TempDir dir;
  // Both files hold the same text, and the expected description names the settings file. That file
  // must therefore be mapped first, with the copy from hooks/hooks.json dropped as equal. Swapping
  // the order would change the description users see.
  writeCompatFile(dir, ".claude/settings.json", kBashHook);
  writeCompatFile(dir, "hooks/hooks.json", kBashHook);
  Manifest m;
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  EXPECT_THAT(r.issues, IsEmpty());
  Hook want;
  want.Match = "Bash";
  want.Command = "echo hi";
  want.ShellCommand = true;
  want.PayloadFormat = "claude";
  want.Description = "Claude-compatible hook from .claude/settings.json";
  // The file gives the timeout in seconds and the manifest holds milliseconds: 5 becomes 5 * 1000
  // = 5000.
  want.Timeout = 5000;
  want.Cwd = ".";
  // The size is checked before the lookup because operator[] would quietly insert an empty list
  // for a missing event.
  ASSERT_EQ(m.Hooks.size(), 1u);
  EXPECT_THAT(m.Hooks["PreToolUse"], ElementsAre(want));
}

TEST(ClaudeCompat, ExistingManifestHookIsNotRepeated) {
  testsupport::TempDir dir;
  writeCompatFile(dir, "hooks/hooks.json", R"({"hooks": {"SessionStart": [{"matcher": "startup",
    "hooks": [{"command": "./init.sh", "description": "set up", "env": {"A": "1", " ": "x"}}]}]}})");
  Manifest m;
  // To count as the same hook, this one must carry what the mapping sets by itself: ShellCommand,
  // the "claude" payload format and Cwd ".". Env lists only "A", because the blank key in the file
  // is dropped before the comparison.
  Hook native;
  native.Match = "startup";
  native.Command = "./init.sh";
  native.ShellCommand = true;
  native.PayloadFormat = "claude";
  native.Cwd = ".";
  native.Env = {{"A", "1"}};
  // Description and ContextFile differ from the mapped hook on purpose. hooksEqual leaves both
  // out, so the hooks still count as one, and the entry already in the manifest survives with its
  // own values.
  native.Description = "from the manifest";
  native.ContextFile = "notes.md";
  m.Hooks["SessionStart"] = {native};
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  EXPECT_THAT(r.issues, IsEmpty());
  EXPECT_THAT(m.Hooks["SessionStart"], ElementsAre(native));

  // A different environment is a different hook; the blank key is dropped, the matcher of a
  // non-tool event kept.
  m.Hooks["SessionStart"][0].Env = {{"A", "2"}};
  // The second run works on the same manifest. The entry there now has A=2 while the file still
  // says A=1, so the mapped hook is no longer a repeat and is appended behind it at index 1.
  appendClaudeCompatibility(dir.path(), m);
  ASSERT_EQ(m.Hooks["SessionStart"].size(), 2u);
  const Hook& mapped = m.Hooks["SessionStart"][1];
  EXPECT_EQ(mapped.Match, "startup");
  EXPECT_EQ(mapped.Description, "set up");
  EXPECT_EQ(mapped.Env, (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST(ClaudeCompat, TimeoutsAndMemberNames) {
  testsupport::TempDir dir;
  // Record members match exactly, then without letter case; event names only exactly.
  writeCompatFile(dir, "hooks/hooks.json", R"({"Hooks": {
    "SessionEnd": [{"Matcher": "", "MATCH": "m", "Hooks": [
      {"COMMAND": "zero", "Timeout": 0},
      {"command": "negative", "timeout": -3},
      {"command": "exact", "Command": "folded", "timeout": 2},
      {"command": "   "}]}],
    "sessionend": [{"hooks": [{"command": "lower"}]}]}})");
  Manifest m;
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  // One issue in all: the lower-case event name is reported, while the entry whose command is only
  // blanks is dropped without a word.
  EXPECT_THAT(compatReasons(r), ElementsAre("unsupported Claude hook event \"sessionend\""));
  const std::vector<Hook>& hooks = m.Hooks["SessionEnd"];
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].Command, "zero");
  // The group has an empty "Matcher" and a "MATCH" of "m". The empty one does not win, so the
  // value comes from the other member.
  EXPECT_EQ(hooks[0].Match, "m");
  EXPECT_EQ(hooks[0].Timeout, 0);
  // A negative timeout ends up as 0, the same as an explicit 0, and is neither multiplied to -3000
  // nor reported.
  EXPECT_EQ(hooks[1].Timeout, 0);
  // The entry has both "command" and "Command". The exact spelling wins even though the other
  // comes later in the text.
  EXPECT_EQ(hooks[2].Command, "exact");
  EXPECT_EQ(hooks[2].Timeout, 2000);
}

TEST(ClaudeCompat, UnreadableFileIsOneIssue) {
  testsupport::TempDir dir;
  writeCompatFile(dir, ".claude/settings.json", kBashHook);
  // A fractional timeout spoils the whole file, also its good entries.
  writeCompatFile(dir, "hooks/hooks.json", R"({"hooks": {"Stop": [{"hooks": [
    {"command": "fine"}, {"command": "late", "timeout": 1.5}]}]}})");
  writeCompatFile(dir, ".mcp.json/x", "");  // a folder where the file should be
  Manifest m;
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  // Each unusable file adds one issue and does not stop the others, so the settings file still
  // maps its hook. The hooks issue comes before the mcp one.
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0], (CompatibilityIssue{"hooks", "hooks/hooks.json",
                                             "json: cannot unmarshal number into Go struct field "
                                             "claudeHookEntry.hooks.hooks.timeout of type int"}));
  EXPECT_EQ(r.issues[1].Capability, "mcp");
  EXPECT_EQ(r.issues[1].Path, ".mcp.json");
  // Only a part of the reason is checked, as the rest of the text is not fixed by this test.
  EXPECT_THAT(r.issues[1].Reason, ::testing::HasSubstr("directory"));
  // Warnings come in byte order of their text rather than in issue order: "." sorts before "h", so
  // the mcp warning is first although its issue is second.
  EXPECT_EQ(r.warnings[0], ".mcp.json: " + r.issues[1].Reason);
  EXPECT_EQ(r.warnings[1], "hooks/hooks.json: " + r.issues[0].Reason);
  EXPECT_EQ(m.Hooks.size(), 1u);  // only the settings file's hook
  // contains is used because operator[] would create the very entry whose absence is being
  // checked.
  EXPECT_FALSE(m.Hooks.contains("Stop"));

  // Each text breaks at another level: the root, the "hooks" member, an event's list, "args", an
  // "env" value, and finally JSON that ends too early. All of them must give exactly one issue and
  // leave no hook behind.
  for (const char* bad : {"[1]", R"({"hooks": []})", R"({"hooks": {"Stop": {}}})",
                          R"({"hooks": {"Stop": [{"hooks": [{"args": "a b"}]}]}})",
                          R"({"hooks": {"Stop": [{"hooks": [{"env": {"A": 1}}]}]}})", "{"}) {
    writeCompatFile(dir, "hooks/hooks.json", bad);
    Manifest fresh;
    // Calls the single step rather than appendClaudeCompatibility. In this folder the full run
    // would also map the settings file's hook and report the ".mcp.json" folder, which would upset
    // both checks below.
    CompatibilityResult one = appendClaudeHooksFile(dir.path(), "hooks/hooks.json", fresh);
    EXPECT_EQ(one.issues.size(), 1u) << bad;
    EXPECT_TRUE(fresh.Hooks.empty()) << bad;
  }
}

TEST(ClaudeCompat, ExecutionForms) {
  testsupport::TempDir dir;
  writeCompatFile(dir, "hooks/hooks.json", R"({"hooks": {"UserPromptSubmit": [{"hooks": [
    {"command": "a", "args": [], "shell": "zsh"},
    {"command": "b", "args": ["x", "y"]},
    {"command": "c", "args": null, "shell": " PowerShell "},
    {"command": "d", "shell": "zsh"},
    {"command": "e", "shell": "bash"}]}]}})");
  Manifest m;
  CompatibilityResult r = appendClaudeHooksFile(dir.path(), "hooks/hooks.json", m);
  // Only "d" is refused. "a" names the same shell but has an "args" array, and with one present
  // the shell is not looked at. A refused shell costs the hook itself, not just a note, so four of
  // the five entries remain.
  EXPECT_THAT(compatReasons(r),
              ElementsAre("UserPromptSubmit hook \"d\" uses unsupported shell \"zsh\""));
  EXPECT_THAT(r.warnings, ElementsAre("hooks/hooks.json: UserPromptSubmit hook \"d\" uses "
                                      "unsupported shell \"zsh\""));
  const std::vector<Hook>& hooks = m.Hooks["UserPromptSubmit"];
  ASSERT_EQ(hooks.size(), 4u);
  // An empty array still counts as given: ArgsSet is true with no Args. This flag is what tells
  // "a" from a hook without "args", since both have an empty list.
  EXPECT_TRUE(hooks[0].ArgsSet);
  EXPECT_THAT(hooks[0].Args, IsEmpty());
  EXPECT_EQ(hooks[0].Shell, "");
  EXPECT_TRUE(hooks[1].ArgsSet);
  EXPECT_THAT(hooks[1].Args, ElementsAre("x", "y"));
  // A null "args" counts as absent, so the shell member does apply here. " PowerShell " is trimmed
  // and lower-cased before it is accepted.
  EXPECT_FALSE(hooks[2].ArgsSet);
  EXPECT_EQ(hooks[2].Shell, "powershell");
  EXPECT_EQ(hooks[3].Command, "e");
  EXPECT_EQ(hooks[3].Shell, "bash");
  // ShellCommand is true for hooks with "args" as well, so code that picks the way to run a hook
  // has to look at ArgsSet too.
  for (const Hook& h : hooks) EXPECT_TRUE(h.ShellCommand) << h.Command;
}

TEST(ClaudeCompat, IssuesInOrder) {
  testsupport::TempDir dir;
  writeCompatFile(dir, "hooks/hooks.json", R"({"hooks": {
    "PreToolUse": [
      {"hooks": [{"type": "prompt", "prompt": "judge it"}, {"command": "guard.sh"}]},
      {"matcher": "WebSearch", "hooks": [{"command": "search.sh"}]},
      {"matcher": "Bash", "hooks": [{"command": "bash.sh"}]}],
    "Stop": [{"hooks": [{"command": "stop.sh", "if": " Bash(git *) ", "async": true,
                         "asyncRewake": true}]}],
    "SubagentStop": [{"hooks": [{"command": "sub.sh", "asyncRewake": true}]}],
    "PostLLMCall": [{"hooks": [{"command": "llm.sh"}]}],
    "PermissionRequest": [{"matcher": "Web.*", "hooks": [{"command": "web.sh"}]}]}})");
  Manifest m;
  CompatibilityResult r = appendClaudeHooksFile(dir.path(), "hooks/hooks.json", m);
  // Issues about single hooks and events come first, and those of one hook keep a fixed order:
  // "if", then "asyncRewake", then the blocking note. The events are not sorted by name, as
  // PostLLMCall follows SubagentStop. The tool notes close the list, once per tool: the PreToolUse
  // group without a matcher takes in all three tools, and "Web.*" under PermissionRequest adds no
  // second WebFetch note.
  EXPECT_THAT(
      compatReasons(r),
      ElementsAre(
          "unsupported hook type \"prompt\" for PreToolUse",
          "PreToolUse hook \"search.sh\" matcher \"WebSearch\" names a Claude tool Kestovan has no "
          "equivalent for, so it will never fire",
          "Stop hook \"stop.sh\" has a conditional \"if\": \"Bash(git *)\" that Kestovan does not "
          "evaluate — it runs unconditionally instead of only for the matching case",
          "Stop hook \"stop.sh\" uses \"asyncRewake\", which Kestovan does not support — it runs "
          "async, but without a wake-on-exit-2 callback instead",
          "Stop hook \"stop.sh\" cannot block the turn the way Claude's contract does — Kestovan's "
          "Stop hook is observation-only and never forces the loop to continue",
          "SubagentStop hook \"sub.sh\" uses \"asyncRewake\", which Kestovan does not support — it "
          "runs synchronously instead",
          "SubagentStop hook \"sub.sh\" cannot block the turn the way Claude's contract does — "
          "Kestovan's SubagentStop hook is observation-only and never forces the loop to continue",
          "unsupported Claude hook event \"PostLLMCall\"",
          "a tool-scoped hook matcher includes Claude WebFetch, but Kestovan web_fetch cannot "
          "supply Claude's required \"prompt\" input; such hooks receive only \"url\" for that "
          "tool",
          "a tool-scoped hook matcher includes Claude NotebookEdit, but Kestovan notebook_edit may "
          "target a cell by cell_number, which cannot be converted to Claude's opaque cell_id; "
          "such hooks receive cell_number as an extra field for those calls",
          "a tool-scoped hook matcher includes Claude TaskOutput, but Kestovan wait may cover "
          "multiple or all background jobs in one call, which cannot be represented by Claude's "
          "single task_id; such hooks receive job_ids as an extra field for those calls"));
  // The tool notes concern the file as a whole rather than one hook, yet they carry the same
  // capability and path as the rest.
  for (const CompatibilityIssue& issue : r.issues) {
    EXPECT_EQ(issue.Capability, "hooks");
    EXPECT_EQ(issue.Path, "hooks/hooks.json");
  }
  // Notes keep their hooks; the prompt hook and the unsupported event are left out.
  EXPECT_EQ(m.Hooks["PreToolUse"].size(), 3u);
  EXPECT_EQ(m.Hooks["Stop"].size(), 1u);
  // "asyncRewake" is only reported. Whether the hook runs async comes from "async", which is also
  // why the two notes above end differently: "runs async" for stop.sh, "runs synchronously" for
  // sub.sh.
  EXPECT_TRUE(m.Hooks["Stop"][0].Async);
  EXPECT_EQ(m.Hooks["SubagentStop"].size(), 1u);
  EXPECT_EQ(m.Hooks["PermissionRequest"].size(), 1u);
  EXPECT_FALSE(m.Hooks.contains("PostLLMCall"));
}

TEST(ClaudeCompat, ToolNotesFollowTheMatchers) {
  // "Bash" must give no note although "BashOutput" begins with it, because matchers are anchored.
  // "BashOutput" itself brings up the TaskOutput note. "(" is not a valid expression and takes in
  // no tool.
  struct Case {
    const char* matcher;
    std::vector<std::string> tools;  // which notes: WebFetch, NotebookEdit, TaskOutput
  };
  const Case cases[] = {
      {"Bash", {}},
      {"Web.*", {"WebFetch"}},
      {"BashOutput|NotebookEdit", {"NotebookEdit", "TaskOutput"}},
      {"TaskOutput", {"TaskOutput"}},
      {"*", {"WebFetch", "NotebookEdit", "TaskOutput"}},
      {"(", {}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    // The SessionStart group has no matcher, which on a tool event would mean every tool. The
    // "Bash" and "(" cases expect no notes, so they also prove that groups of non-tool events are
    // left out of the search.
    writeCompatFile(dir, "hooks/hooks.json",
                    std::string(R"({"hooks": {"PostToolUse": [{"matcher": ")") + c.matcher +
                        R"(", "hooks": [{"command": "x"}]}],
                      "SessionStart": [{"hooks": [{"command": "y"}]}]}})");
    Manifest m;
    std::vector<std::string> tools;
    for (const std::string& reason :
         compatReasons(appendClaudeHooksFile(dir.path(), "hooks/hooks.json", m))) {
      for (const char* tool : {"WebFetch", "NotebookEdit", "TaskOutput"}) {
        // The comma ties the search to the wording "includes Claude WebFetch, but", so a tool
        // mentioned elsewhere in a reason is not counted.
        if (reason.find(std::string("Claude ") + tool + ",") != std::string::npos) {
          tools.push_back(tool);
        }
      }
    }
    EXPECT_EQ(tools, c.tools) << c.matcher;
  }
}

TEST(ClaudeCompat, MatcherTables) {
  // never_fires needs every part to be a tool without an equivalent, so "WebSearch|Bash" is false:
  // the Bash half can still fire. Parts are trimmed first. Empty and "*" stand for all tools,
  // hence false and true. "Web" does not reach WebFetch because the match is anchored, and the
  // invalid "[" is false in both columns.
  struct Case {
    const char* matcher;
    bool never_fires;
    bool web_fetch;
  };
  const Case cases[] = {
      {"WebSearch", true, false},
      {" WebSearch | ExitPlanMode ", true, false},
      {"Artifact|EnterPlanMode", true, false},
      {"WebSearch|Bash", false, false},
      {"Web.*", false, true},
      {"WebFetch|WebSearch", false, true},
      {"Web", false, false},
      {"", false, true},
      {"*", false, true},
      {"[", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claudeMatcherNeverFires(c.matcher), c.never_fires) << c.matcher;
    EXPECT_EQ(claudeMatcherIncludesTool(c.matcher, "WebFetch"), c.web_fetch) << c.matcher;
  }
}

TEST(ClaudeCompat, MCPServersMapped) {
  testsupport::TempDir dir;
  writeCompatFile(dir, ".mcp.json", R"({"mcpServers": {
    "github": {"command": " npx ", "args": [" -y ", "", "@x/github"], "env": {"T": "${CLAUDE_PLUGIN_ROOT}", " ": "v"}},
    "My Server!": {"URL": "https://example.test/mcp", "headers": {"A": "b"}, "title": " Mine ",
                   "description": " d "},
    "local": {"type": "Local", "command": "run"},
    "streamed": {"type": "streamable-http", "url": "https://example.test/s"},
    "events": {"type": "sse"},
    "socket": {"type": "WS", "url": "ws://example.test"},
    "nothing": {}}})");
  Manifest m;
  MCPServer native;
  native.Command = "gh-native";
  m.MCPServers["github"] = native;
  CompatibilityResult r = appendClaudeCompatibility(dir.path(), m);
  // Servers are reported in byte order of their names, not in file order, where "github" comes
  // first. "events" fails for its missing URL and not for its transport, so "sse" is a known type.
  // "nothing" has neither type nor URL and is treated as a command server. The refused transport
  // is quoted as written, "WS".
  EXPECT_THAT(compatReasons(r),
              ElementsAre("MCP server \"events\" has no URL",
                          "MCP server \"github\" maps to duplicate internal name \"github\"",
                          "MCP server \"nothing\" has no command",
                          "MCP server \"socket\" has unsupported transport \"WS\""));
  EXPECT_EQ(r.warnings[0], ".mcp.json: MCP server \"events\" has no URL");
  // A server already in the manifest wins over an imported one of the same internal name. The
  // clash is reported and nothing is merged.
  EXPECT_EQ(m.MCPServers["github"], native);

  // The entry has no type, so its URL makes it "http", and "URL" is found despite the letter case.
  // The expected key comes from the same function, fed with those mapped values.
  const std::string mine =
      claudeMCPServerID("My Server!", "http", "", {}, {}, "https://example.test/mcp", {{"A", "b"}});
  ASSERT_TRUE(m.MCPServers.contains(mine)) << mine;
  MCPServer want;
  want.Type = "http";
  want.URL = "https://example.test/mcp";
  want.Headers = {{"A", "b"}};
  // false has to be set explicitly: the inventory reads an unset AutoStart as true, so an imported
  // server would otherwise be listed as starting by itself.
  want.AutoStart = false;
  want.DisplayName = "Mine";
  want.Description = "d";
  want.Imported = true;
  EXPECT_EQ(m.MCPServers[mine], want);
  EXPECT_EQ(m.MCPServers["local"].Type, "stdio");
  // Without a title the display name falls back to the name used in the file.
  EXPECT_EQ(m.MCPServers["local"].DisplayName, "local");
  EXPECT_EQ(m.MCPServers["streamed"].Type, "http");
  // The four are the native "github", "My Server!" under its derived name, "local" and "streamed".
  // The refused entries leave no trace in the map.
  EXPECT_EQ(m.MCPServers.size(), 4u);

  // Without the native server, the ".mcp.json" one maps with its values cleaned and its
  // variable references kept.
  Manifest bare;
  // Run on an empty manifest, so "github" is free and the file's own entry can be inspected.
  appendClaudeMCPFile(dir.path(), bare);
  const MCPServer& gh = bare.MCPServers["github"];
  EXPECT_EQ(gh.Type, "stdio");
  EXPECT_EQ(gh.Command, "npx");
  // Arguments are trimmed and empty ones dropped, so three items in the file become two.
  EXPECT_THAT(gh.Args, ElementsAre("-y", "@x/github"));
  EXPECT_EQ(gh.Env, (std::map<std::string, std::string>{{"T", "${CLAUDE_PLUGIN_ROOT}"}}));
  EXPECT_THAT(gh.Headers, IsEmpty());
}

TEST(ClaudeCompat, MCPServerIDs) {
  // A name that is valid once trimmed is kept as it is, without a hash. Otherwise each run of
  // unusable characters becomes one "-", those at the ends go, and "_" with eight hex digits
  // follows: "My Server!" gives "My-Server_74c4e26c". The hash covers the whole identity, so
  // "srv2" in place of "srv" changes it. If no usable character is left, as with "!!!", the stem
  // is "server".
  struct Case {
    std::string name, transport, command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  // The hashes were worked out by hand from the identity texts, e.g.
  // {"type":"stdio","command":"npx","args":["-y","srv"],"env":{"A":"\u003c1\u003e","B":"2"}}.
  const Case cases[] = {
      {"github", "stdio", "npx", {}, {}, "", {}, "github"},
      {" my.server ", "stdio", "npx", {}, {}, "", {}, "my.server"},
      {"My Server!",
       "stdio",
       "npx",
       {"-y", "srv"},
       {{"B", "2"}, {"A", "<1>"}},
       "",
       {},
       "My-Server_74c4e26c"},
      {"My Server!",
       "stdio",
       "npx",
       {"-y", "srv2"},
       {{"B", "2"}, {"A", "<1>"}},
       "",
       {},
       "My-Server_4f2010dc"},
      {"!!!",
       "http",
       "",
       {},
       {},
       "https://x.test/a?b=1&c=2",
       {{"X", "a\u2028b"}},
       "server_d24b1f0a"},
      {"\u00dcn\u00efcode server", "stdio", "run", {}, {}, "", {}, "n-code-server_7baabb17"},
      {std::string(70, 'a') + " x",
       "stdio",
       "run",
       {},
       {},
       "",
       {},
       std::string(55, 'a') + "_3a1211ea"},
  };
  for (const Case& c : cases) {
    const std::string id =
        claudeMCPServerID(c.name, c.transport, c.command, c.args, c.env, c.url, c.headers);
    EXPECT_EQ(id, c.want) << c.name;
    // The ID becomes a key among the manifest's servers, so it must pass the same name check. The
    // long case shows the cut: 55 letters, "_" and 8 digits make 64 characters.
    EXPECT_TRUE(IsValidName(id)) << id;
  }
}

TEST(ClaudeCompat, ClaudePackageEndToEnd) {
  const std::string root = std::string(KESTOVAN_FIXTURES) + "/pluginpkg/claude-plugin";
  auto parsed = ParseDir(root);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const Package& p = parsed->package;
  EXPECT_EQ(p.ManifestKind, "claude");
  EXPECT_EQ(p.manifest.Name, "claude-demo");
  // The counts are skills, commands, hooks and MCP servers. The five hooks are two for PreToolUse,
  // two for SessionStart and the one for Stop, which is kept in spite of its note. Agents are not
  // part of this result and have their own count.
  EXPECT_EQ(p.CapabilityCounts(), (CapabilityCountsResult{1, 1, 5, 2}));
  EXPECT_EQ(p.AgentCount(), 2);

  // The settings file's hook and the same hook in hooks/hooks.json are one.
  ASSERT_EQ(p.manifest.Hooks.at("PreToolUse").size(), 2u);
  EXPECT_EQ(p.manifest.Hooks.at("PreToolUse")[0].Description,
            "Claude-compatible hook from .claude/settings.json");
  // The variable reference stays unexpanded in the parsed manifest, so the package does not depend
  // on the folder it was parsed from.
  EXPECT_EQ(p.manifest.Hooks.at("PreToolUse")[0].Command, "${CLAUDE_PLUGIN_ROOT}/scripts/guard.sh");
  const std::vector<Hook>& start = p.manifest.Hooks.at("SessionStart");
  ASSERT_EQ(start.size(), 2u);
  // The hook that supplies CLAUDE.md as context stands ahead of the one mapped from the file.
  EXPECT_EQ(start[0].ContextFile, "CLAUDE.md");
  EXPECT_EQ(start[1].Match, "startup");
  const std::string search =
      claudeMCPServerID("Search API", "http", "", {}, {}, "https://search.example.test/mcp", {});
  EXPECT_THAT(search, ::testing::MatchesRegex("Search-API_[0-9a-f]{8}"));
  ASSERT_TRUE(p.manifest.MCPServers.contains(search));
  EXPECT_EQ(p.manifest.MCPServers.at(search).DisplayName, "Search");
  EXPECT_EQ(p.manifest.MCPServers.at("docs").Env.at("DOCS_HOME"), "${CLAUDE_PLUGIN_ROOT}/data");

  const Compatibility& c = p.compatibility;
  // "partial" because capabilities were mapped while issues were raised as well.
  EXPECT_EQ(c.Status, "partial");
  EXPECT_THAT(c.Mapped, ElementsAre("skills", "commands", "agents", "hooks", "mcp"));
  std::vector<std::string> reasons;
  for (const CompatibilityIssue& issue : c.Skipped) reasons.push_back(issue.Reason);
  const std::string never =
      "PreToolUse hook \"echo searched\" matcher \"WebSearch\" names a Claude tool Kestovan has "
      "no equivalent for, so it will never fire";
  const std::string stop =
      "Stop hook \"${CLAUDE_PLUGIN_ROOT}/scripts/summary.sh\" cannot block the turn the way "
      "Claude's contract does — Kestovan's Stop hook is observation-only and never forces the "
      "loop to continue";
  const std::string event = "unsupported Claude hook event \"PostLLMCall\"";
  const std::string ws = "MCP server \"live\" has unsupported transport \"ws\"";
  // Skipped keeps the order in which issues were found, hooks before mcp. The warnings checked
  // below hold the same four reasons sorted by text, which puts ".mcp.json" first.
  EXPECT_THAT(reasons, ElementsAre(never, stop, event, ws));
  EXPECT_EQ(c.Skipped[0].Path, "hooks/hooks.json");
  EXPECT_EQ(c.Skipped[3].Capability, "mcp");
  EXPECT_THAT(parsed->warnings,
              ElementsAre(".mcp.json: " + ws, "hooks/hooks.json: " + never,
                          "hooks/hooks.json: " + stop, "hooks/hooks.json: " + event));
}

TEST(ClaudeCompat, CompatibilityStatus) {
  testsupport::TempDir dir;
  Package p;
  p.Root = dir.path();
  p.ManifestKind = ManifestKindNative;
  const std::vector<CompatibilityIssue> none;
  const std::vector<CompatibilityIssue> one = {{"mcp", ".mcp.json", "MCP server \"x\" has no URL"}};
  EXPECT_EQ(compatibilityFor(none, p), (Compatibility{"full", {}, {}}));
  // The same issue with nothing mapped gives "partial" for a native package but "none" for a
  // Claude one, as the check after the kind changes shows. The manifest kind therefore decides
  // what an empty Mapped list means.
  EXPECT_EQ(compatibilityFor(one, p), (Compatibility{"partial", {}, one}));
  p.ManifestKind = ManifestKindClaude;
  EXPECT_EQ(compatibilityFor(one, p), (Compatibility{"none", {}, one}));
  // One hook and one server are enough for "hooks" and "mcp" to appear in Mapped, and with no
  // issues the status turns to "full".
  p.manifest.Hooks["Stop"] = {Hook{.Command = "x"}};
  p.manifest.MCPServers["m"] = MCPServer{};
  EXPECT_EQ(compatibilityFor(none, p), (Compatibility{"full", {"hooks", "mcp"}, {}}));
}

TEST(ClaudeCompat, CompatibilityJsonForm) {
  Compatibility c{"partial", {"skills", "hooks"}, {{"mcp", "", "bad <x>"}, {"hooks", "h", "r"}}};
  EXPECT_EQ(base::WriteJson(CompatibilityJson(c)),
            R"({"status":"partial","mapped":["skills","hooks"],"skipped":[)"
            R"({"capability":"mcp","reason":"bad \u003cx\u003e"},)"
            R"({"capability":"hooks","path":"h","reason":"r"}]})");
  // Empty mapped and skipped lists are left out entirely, so a reader of this JSON must take a
  // missing member as an empty list.
  EXPECT_EQ(base::WriteJson(CompatibilityJson({"full", {}, {}})), R"({"status":"full"})");
}

}  // namespace
}  // namespace kestovan::pluginpkg
