/*
 * Checks manifest reading at two levels: ParseDir on whole packages, either checked-in examples or
 * small ones written to a temporary folder, and single steps such as parseSkillPaths and
 * validateManifest called directly. ParseDir gives one fixed text when no candidate is valid and
 * does not say why each failed, so the exact rule errors are tested through the steps. The
 * table-driven tests build a fresh folder where a case needs files, which keeps one case from
 * seeing the manifests of another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "pluginpkg/fixtures_testing.h"
#include "pluginpkg/manifest_steps.h"
#include "pluginpkg/package.h"
#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg {
namespace {

using pkgtest::FixturePackage;
using pkgtest::WriteFile;

// Must match the last error of ParseDir word for word, including the order of the three names.
constexpr const char* kNoneFound =
    "no kestovan-plugin.json, .codex-plugin/plugin.json, or .claude-plugin/plugin.json found";

// The hook that a CLAUDE.md in the package root adds. It is expected last under SessionStart,
// because it is appended after the hooks already there.
Hook contextHookFor(const std::string& name) {
  Hook h;
  h.ContextFile = "CLAUDE.md";
  h.Cwd = ".";
  h.Description = "Plugin CLAUDE.md startup context from " + name;
  return h;
}

// The manifest of a temporary package with only a native manifest of this text.
base::Result<ParseResult> parseNativeText(const testsupport::TempDir& dir,
                                          const std::string& json) {
  // The folder must hold no other manifest, or a refused text would fall through to it and the
  // parse would succeed.
  WriteFile(dir, "kestovan-plugin.json", json);
  return ParseDir(dir.path());
}

TEST(ParseDirFixtures, NativePackage) {
  const std::string root = FixturePackage("native");
  // The added slash must not show up in Root, which ParseDir cleans.
  auto r = ParseDir(root + "/");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->warnings.empty());
  const Package& p = r->package;
  EXPECT_EQ(p.Root, root);
  EXPECT_EQ(p.ManifestKind, "kestovan");
  const Manifest& m = p.manifest;
  EXPECT_EQ(m.Name, "native-demo");
  EXPECT_EQ(m.Version, "1.2.0");
  EXPECT_EQ(m.Description, "Demo package in the native format");
  EXPECT_EQ(m.Homepage, "https://example.test/native-demo");
  EXPECT_EQ(m.Skills, std::vector<std::string>{"skills"});
  EXPECT_EQ(m.Commands, std::vector<std::string>{"commands"});
  EXPECT_TRUE(m.Agents.empty());

  Hook check;
  check.Match = "Bash";
  check.Command = "scripts/check";
  // ArgsSet without arguments is the state that an empty or null "args" leaves behind.
  check.ArgsSet = true;
  Hook context;
  context.ContextFile = "context.md";
  context.Env = {{"MODE", "demo"}};
  Hook stop;
  stop.Command = "scripts/stop.sh";
  stop.Shell = "bash";
  // normalizeHooks sets this for a hook with a shell and no "args", whether or not the file has
  // the flag.
  stop.ShellCommand = true;
  stop.Timeout = 30;
  const std::map<std::string, std::vector<Hook>> hooks = {
      {"PreToolUse", {check}},
      {"SessionStart", {context, contextHookFor("native-demo")}},
      {"Stop", {stop}},
  };
  EXPECT_EQ(m.Hooks, hooks);

  // Server declarations are kept as written.
  ASSERT_EQ(m.MCPServers.size(), 2u);
  const MCPServer& files = m.MCPServers.at("files");
  EXPECT_EQ(files.Command, " node ");
  EXPECT_EQ(files.Args, std::vector<std::string>{"server.js"});
  // A value that was not given is kept apart from an explicit false, which the other server has.
  EXPECT_FALSE(files.AutoStart.has_value());
  const MCPServer& remote = m.MCPServers.at("remote");
  EXPECT_EQ(remote.URL, " https://example.test/mcp ");
  EXPECT_EQ(remote.AutoStart, std::optional<bool>(false));
  EXPECT_EQ(remote.Description, " Remote tools ");

  EXPECT_EQ(p.compatibility.Status, "full");
  EXPECT_EQ(p.compatibility.Mapped,
            (std::vector<std::string>{"skills", "commands", "hooks", "mcp"}));
  EXPECT_TRUE(p.compatibility.Skipped.empty());
}

TEST(ParseDirFixtures, CodexPackageGetsItsStartHookBeforeTheClaudeContext) {
  const std::string root = FixturePackage("codex");
  auto r = ParseDir(root);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Package& p = r->package;
  EXPECT_EQ(p.ManifestKind, "codex");
  EXPECT_EQ(p.manifest.Name, "codex-demo");
  EXPECT_EQ(p.manifest.Skills, std::vector<std::string>{"skills"});
  // Outside the Claude conventions a "commands" folder is not looked for.
  EXPECT_TRUE(p.manifest.Commands.empty());
  EXPECT_TRUE(p.manifest.MCPServers.empty());
  Hook start;
  // Command and Cwd are built from the package root, unlike the hooks of a native manifest, which
  // keep the paths written there.
  start.Command = root + "/hooks/session-start-codex";
  start.Cwd = root;
  start.Description = "Codex-compatible session start hook from codex-demo";
  const std::map<std::string, std::vector<Hook>> hooks = {
      {"SessionStart", {start, contextHookFor("codex-demo")}}};
  EXPECT_EQ(p.manifest.Hooks, hooks);
  EXPECT_EQ(p.compatibility.Status, "full");
  EXPECT_EQ(p.compatibility.Mapped, (std::vector<std::string>{"skills", "hooks"}));
}

TEST(ParseDirFixtures, ClaudePackageGetsConventionalFolders) {
  auto r = ParseDir(FixturePackage("conventional"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Package& p = r->package;
  EXPECT_EQ(p.ManifestKind, "claude");
  // Conventional folders come after the manifest's own entries; "./commands" counts as listed.
  EXPECT_EQ(p.manifest.Skills, (std::vector<std::string>{"skills", ".claude/skills"}));
  // Sorted, ".claude/commands" would come first. It stands last because conventional folders are
  // appended after the manifest's own list was cleaned and sorted.
  EXPECT_EQ(p.manifest.Commands, (std::vector<std::string>{"commands", ".claude/commands"}));
  EXPECT_EQ(p.manifest.Agents, std::vector<std::string>{"agents"});
  const std::map<std::string, std::vector<Hook>> hooks = {
      {"SessionStart", {contextHookFor("conventional-demo")}}};
  EXPECT_EQ(p.manifest.Hooks, hooks);
  EXPECT_EQ(p.compatibility.Mapped,
            (std::vector<std::string>{"skills", "commands", "agents", "hooks"}));
}

// The files are the same in each case and only the "skills" value changes, so commands and agents
// must come out alike every time.
TEST(ParseDirConventions, ListedSkillsAreKeptAndOtherFoldersStillAdded) {
  struct Case {
    std::string manifest;
    std::vector<std::string> skills;
  };
  const Case cases[] = {
      {R"({"name":"p","skills":"mine"})", {"mine"}},
      // An empty list names no skill path: the conventional folders are looked for.
      {R"({"name":"p","skills":[]})", {"skills"}},
      {R"({"name":"p"})", {"skills"}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("kestovan-pluginpkg-");
    WriteFile(dir, ".claude-plugin/plugin.json", c.manifest);
    WriteFile(dir, "skills/s/SKILL.md", "---\nname: s\n---\n");
    // The folder exists but has no sub-folder with a SKILL.md, so it must not be added even when
    // the manifest lists no skills.
    WriteFile(dir, ".claude/skills/README.md", "no skill folder here\n");
    WriteFile(dir, ".claude/commands/c.md", "Do it.\n");
    // Makes "commands" exist without a command in it, which is why only ".claude/commands" is
    // expected.
    WriteFile(dir, "commands/empty.txt", "not a command\n");
    WriteFile(dir, "agents/a.md", "---\nname: a\n---\n");
    auto r = ParseDir(dir.path());
    ASSERT_TRUE(r.has_value()) << c.manifest << ": " << r.error().Message();
    EXPECT_EQ(r->package.manifest.Skills, c.skills) << c.manifest;
    EXPECT_EQ(r->package.manifest.Commands, std::vector<std::string>{".claude/commands"})
        << c.manifest;
    EXPECT_EQ(r->package.manifest.Agents, std::vector<std::string>{"agents"}) << c.manifest;
  }
}

TEST(ParseSkillPaths, FormsAndCleaning) {
  struct Case {
    std::string raw;  // "" for an absent value
    std::vector<std::string> want;
  };
  // In the fourth-last case " ./x ", "x/" and "x/y/.." all clean to "x", so four entries leave two
  // paths. null counts as an empty path and gives "." beside both strings and objects.
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {R"("")", {"."}},
      {"[]", {}},
      {"[{}]", {"."}},
      {R"([" ./x ","x/","x/y/..","b"])", {"b", "x"}},
      {R"([{"path":"b"},{"PATH":"a","other":1},null])", {".", "a", "b"}},
      {R"(["a",null])", {".", "a"}},
      {R"(["..foo","a//b/./c"])", {"..foo", "a/b/c"}},
  };
  for (const Case& c : cases) {
    base::Json raw;
    // A default Json is null, the same value manifestKeys holds for a key that is absent.
    if (!c.raw.empty()) raw = *base::ParseJsonKeepNumbers(c.raw);
    auto got = parseSkillPaths(raw, "skills");
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(ParseSkillPaths, RefusedForms) {
  struct Case {
    std::string raw;
    std::string field;
    std::string error;
  };
  const std::string form = " must be a path string, string array, or object array";
  const std::string escape = " must be relative and stay inside the plugin root";
  // A wrong form is reported with the key, a path that leaves the root with its cleaned text:
  // "a/../../x" appears as "../x" and " .. " as "..". Mixed arrays are refused whichever kind
  // comes first.
  const Case cases[] = {
      {R"(["a",{"path":"b"}])", "skills", "skills" + form},
      {R"([{"path":"b"},"a"])", "commands", "commands" + form},
      {R"({"path":"a"})", "skills", "skills" + form},
      {"5", "skills", "skills" + form},
      {R"([{"path":5}])", "skills", "skills" + form},
      {R"(["../x"])", "skills", R"(plugin path "../x")" + escape},
      {R"(["a/../../x"])", "skills", R"(plugin path "../x")" + escape},
      {R"([" .. "])", "skills", R"(plugin path "..")" + escape},
      {R"("/abs/skills")", "commands", R"(plugin path "/abs/skills")" + escape},
  };
  for (const Case& c : cases) {
    auto got = parseSkillPaths(*base::ParseJsonKeepNumbers(c.raw), c.field);
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().Message(), c.error) << c.raw;
  }
}

TEST(ParseDirHooks, ShellNormalisedAndCheckedUnlessArgsGiven) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  auto r = parseNativeText(dir, R"({"name":"p","hooks":{"  Stop ":[)"
                                R"({"command":"a.sh","shell":"  PowerShell "},)"
                                R"({"command":" b ","shell":" Bash ","args":[]},)"
                                R"({"command":"c","shell":"zsh","args":["x"]},)"
                                R"({"contextFile":" ctx.md ","cwd":" sub "},)"
                                R"({"command":"  ","description":"dropped"}],)"
                                R"("Empty":[{"description":"dropped too"}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const auto& hooks = r->package.manifest.Hooks;
  // The only hook of "Empty" has neither command nor context file, so the event gets no entry. "
  // Stop " is found under its trimmed name.
  ASSERT_EQ(hooks.size(), 1u);
  const std::vector<Hook>& stop = hooks.at("Stop");
  // Five hooks were given. The one with a blank command is dropped before validation and so does
  // not fail the manifest.
  ASSERT_EQ(stop.size(), 4u);
  EXPECT_EQ(stop[0].Shell, "powershell");
  EXPECT_TRUE(stop[0].ShellCommand);
  EXPECT_EQ(stop[1].Command, "b");
  EXPECT_EQ(stop[1].Shell, "bash");
  // An empty "args" list is enough to keep the shell from turning this hook into a shell command.
  EXPECT_FALSE(stop[1].ShellCommand);
  EXPECT_TRUE(stop[1].ArgsSet);
  // Not a shell that validHookShell accepts; it gets through because "args" is present.
  EXPECT_EQ(stop[2].Shell, "zsh");
  EXPECT_EQ(stop[3].ContextFile, "ctx.md");
  EXPECT_EQ(stop[3].Cwd, "sub");

  // The same unsupported shell without "args" fails the manifest.
  testsupport::TempDir bad("kestovan-pluginpkg-");
  auto refused =
      parseNativeText(bad, R"({"name":"p","hooks":{"Stop":[{"command":"c","shell":"zsh"}]}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kNoneFound);
}

TEST(ValidateManifest, FirstFailingRuleGivesItsError) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  const std::string escape = " must be relative and stay inside the plugin root";
  // These hooks do not pass through normalizeHooks, so ShellCommand is set by hand where a case
  // needs it.
  auto hookOf = [](std::string command, std::string context, std::string cwd, bool shell_command) {
    Hook h;
    h.Command = std::move(command);
    h.ContextFile = std::move(context);
    h.Cwd = std::move(cwd);
    h.ShellCommand = shell_command;
    return h;
  };
  struct Case {
    std::string what;
    Manifest m;
    std::string error;  // "" for valid
  };
  std::vector<Case> cases;
  // Each case starts from a manifest that is valid apart from its own change, so that change alone
  // explains the error.
  auto add = [&](std::string what, auto change, std::string error) {
    Manifest m;
    m.Name = "pkg";
    change(m);
    cases.push_back({std::move(what), std::move(m), std::move(error)});
  };
  add(
      "valid", [](Manifest&) {}, "");
  add(
      "name", [](Manifest& m) { m.Name = "-pkg"; }, R"(invalid plugin name "-pkg")");
  add(
      "skill escapes",
      [](Manifest& m) {
        // The good first entry shows that the check goes on past it.
        m.Skills = {"ok", "../up"};
      },
      R"(plugin path "../up")" + escape);
  add(
      "agent absolute", [](Manifest& m) { m.Agents = {"/agents"}; },
      R"(plugin path "/agents")" + escape);
  // The hook itself is valid, so the error can only come from the event name.
  add(
      "blank event", [&](Manifest& m) { m.Hooks["   "] = {hookOf("x", "", "", false)}; },
      "hook event is required");
  add(
      "empty hook", [&](Manifest& m) { m.Hooks["Stop"] = {Hook{}}; },
      "hook command or contextFile is required");
  add(
      "shell",
      [&](Manifest& m) {
        Hook h = hookOf("x", "", "", true);
        h.Shell = "fish";
        m.Hooks["Stop"] = {h};
      },
      R"(hook shell "fish" is not supported (use auto, bash, powershell, pwsh, or cmd))");
  add(
      "shell with args",
      [&](Manifest& m) {
        Hook h = hookOf("x", "", "", false);
        h.Shell = "fish";
        // Lifts the shell check that fails the case before. The command is still checked as a
        // path, and "x" passes.
        h.ArgsSet = true;
        m.Hooks["Stop"] = {h};
      },
      "");
  add(
      "program escapes", [&](Manifest& m) { m.Hooks["Stop"] = {hookOf("../run", "", "", false)}; },
      R"(plugin path "../run")" + escape);
  // The same climbing start fails in the case above; only ShellCommand makes the difference.
  add(
      "shell line may climb",
      [&](Manifest& m) { m.Hooks["Stop"] = {hookOf("../run --x", "", "", true)}; }, "");
  add(
      "absolute program",
      [&](Manifest& m) { m.Hooks["Stop"] = {hookOf("/bin/true", "", "", false)}; }, "");
  // Absolute paths are allowed for a program and a working folder but not for a context file.
  add(
      "context file absolute",
      [&](Manifest& m) { m.Hooks["Stop"] = {hookOf("", "/etc/motd", "", false)}; },
      R"(plugin path "/etc/motd")" + escape);
  add(
      "cwd escapes", [&](Manifest& m) { m.Hooks["Stop"] = {hookOf("x", "", "../..", false)}; },
      R"(plugin path "../..")" + escape);
  add(
      "absolute cwd", [&](Manifest& m) { m.Hooks["Stop"] = {hookOf("x", "", "/tmp", false)}; }, "");
  add(
      "server name", [](Manifest& m) { m.MCPServers["bad name"] = MCPServer{}; },
      R"(invalid MCP server name "bad name")");
  for (const Case& c : cases) {
    base::Error err = validateManifest(dir.path(), c.m);
    // An error that is not set means success and is compared as an empty text.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.what;
  }
  // Uses the manifest of the "valid" case, so the missing folder is the only thing left to fail.
  // That case has to stay first in the list.
  base::Error missing = validateManifest(dir / "gone", cases[0].m);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "stat " + (dir / "gone") + ": no such file or directory");
}

TEST(ParseDirNames, LengthAndFirstCharacter) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit lies between 64 and 65 characters. Dots, dashes and underscores may stand
  // inside a name but not at its start, while a digit may start it.
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"  spaced.name_1-x  ", true},
      {".hidden", false},
      {"-dash", false},
      {"_under", false},
      {"", false},
      {"9lives", true},
      {"with space", false},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("kestovan-pluginpkg-");
    // Building the text through Json takes care of quoting the name.
    auto r = parseNativeText(dir, base::CompactJson(base::Json{{"name", c.name}}));
    EXPECT_EQ(r.has_value(), c.valid) << '"' << c.name << '"';
    if (r) {
      // Trimming comes before the name check, so outer blanks vanish while an inner blank makes
      // the name invalid.
      EXPECT_EQ(r->package.manifest.Name, std::string(base::TrimSpace(c.name)));
    }
  }
}

TEST(ParseDirCandidates, OrderAndFallThrough) {
  struct Case {
    std::string what;
    std::string native, codex, claude;  // "" for no such file
    std::string kind;                   // "" when none parses
  };
  const std::string ok = R"({"name":"p"})";
  // The refused candidates fail at different stages: "{" in parsing, a numeric name in decoding,
  // {} as a path list by its form, "../x" by leaving the root, "no good" in the name check. In
  // "nothing valid" the null file decodes to empty keys and fails only on its name.
  const Case cases[] = {
      {"native wins", ok, ok, ok, "kestovan"},
      {"native and claude", ok, "", ok, "kestovan"},
      {"malformed native", "{", "", ok, "claude"},
      {"native of the wrong type", R"({"name":1})", ok, ok, "codex"},
      {"native with a bad path list", R"({"name":"p","skills":{}})", "", ok, "claude"},
      {"native path escapes", R"({"name":"p","commands":"../x"})", ok, "", "codex"},
      {"invalid codex name", "", R"({"name":"no good"})", ok, "claude"},
      {"nothing valid", "[]", "null", R"({"name":""})", ""},
      {"no files", "", "", "", ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("kestovan-pluginpkg-");
    // An empty text means the file is not written at all, so the candidate fails on reading and
    // not on parsing.
    if (!c.native.empty()) WriteFile(dir, "kestovan-plugin.json", c.native);
    if (!c.codex.empty()) WriteFile(dir, ".codex-plugin/plugin.json", c.codex);
    if (!c.claude.empty()) WriteFile(dir, ".claude-plugin/plugin.json", c.claude);
    auto r = ParseDir(dir.path());
    if (c.kind.empty()) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().Message(), kNoneFound) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(r->package.ManifestKind, c.kind) << c.what;
    }
  }
  // A package folder that does not exist gives the same error as one without manifests, since none
  // of the three files can be read.
  auto missing = ParseDir("/nonexistent/kestovan/package");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), kNoneFound);
}

TEST(ParseDirCandidates, ManifestReadThroughTheTextReader) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  // UTF-16 with a byte-order mark, keys in another letter case, unknown keys of any type.
  const std::string json = R"({"NAME":"utf16","Version":"2","extra":[1,{"x":null}]})";
  // These two bytes mark little-endian UTF-16, so each ASCII character below is followed by a zero
  // byte.
  std::string bytes = "\xFF\xFE";
  for (char ch : json) {
    bytes += ch;
    bytes += '\0';
  }
  // The zero bytes survive because the string is passed on with its length and not as a C string.
  WriteFile(dir, "kestovan-plugin.json", bytes);
  auto r = ParseDir(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->package.manifest.Name, "utf16");
  EXPECT_EQ(r->package.manifest.Version, "2");
}

TEST(ParseDirCodex, StartHookOnlyFromARegularFile) {
  for (bool as_file : {true, false}) {
    testsupport::TempDir dir("kestovan-pluginpkg-");
    WriteFile(dir, ".codex-plugin/plugin.json", R"({"name":"c"})");
    if (as_file) {
      WriteFile(dir, "hooks/session-start-codex", "#!/bin/sh\n");
    } else {
      // A folder of the right name must not count: isRegularFile turns it down and no hook is
      // added.
      pkgtest::MakeDir(dir, "hooks/session-start-codex");
    }
    auto r = ParseDir(dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // There is no CLAUDE.md here, so SessionStart with the start hook is the only event possible.
    EXPECT_EQ(r->package.manifest.Hooks.size(), as_file ? 1u : 0u) << as_file;
    // The same file does nothing for a Claude-format package.
    std::filesystem::rename(dir / ".codex-plugin", dir / ".claude-plugin");
    // Renaming the folder is enough to change the format, as both name their file plugin.json. On
    // this path codex_start_hook is false and the hook file is not looked for.
    auto claude = ParseDir(dir.path());
    ASSERT_TRUE(claude.has_value());
    EXPECT_TRUE(claude->package.manifest.Hooks.empty());
  }
}

TEST(ContainsPathEntry, ComparesCleanedItems) {
  EXPECT_TRUE(containsPathEntry({"./commands"}, "commands"));
  EXPECT_TRUE(containsPathEntry({"x", "commands/"}, "commands"));
  // A listed sub-folder does not stand for its parent, so the parent would still be added.
  EXPECT_FALSE(containsPathEntry({"commands/sub"}, "commands"));
  EXPECT_FALSE(containsPathEntry({}, "agents"));
}

TEST(DirContainsSkill, NeedsASubFolderWithARegularSkillFile) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  WriteFile(dir, "loose/SKILL.md", "top-level file does not count\n");
  // MakeDir makes SKILL.md itself a folder: the name fits, but it is not a regular file.
  pkgtest::MakeDir(dir, "folder/s/SKILL.md");
  // An empty file is enough, because only its kind is tested and not its content.
  WriteFile(dir, "real/s/SKILL.md", "");
  EXPECT_FALSE(dirContainsSkill(dir / "loose"));
  EXPECT_FALSE(dirContainsSkill(dir / "folder"));
  // A folder that cannot be listed counts as one without skills and raises no error.
  EXPECT_FALSE(dirContainsSkill(dir / "missing"));
  EXPECT_TRUE(dirContainsSkill(dir / "real"));
}

}  // namespace
}  // namespace kestovan::pluginpkg
