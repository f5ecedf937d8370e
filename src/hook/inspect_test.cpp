/*
 * Tests the inspection report against real files in a temporary folder, and the matcher and
 * runtime checks without running a hook. The fixture points KESTOVAN_HOME and the user folders
 * into that temporary tree, then each fixture test writes settings or packages, calls Inspect and
 * compares flattened strings of sources and entries. Several tests also call Load on the same
 * tree, because the report has to agree with what the loader would use. The runtime tests need no
 * fixture: they give RuntimeChecker a platform name and a fake Git Bash resolver, so the Windows
 * rules run on any host.
 */
#include "hook/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "hook/testhome.h"
#include "hook/windows.h"
#include "paths/locations.h"
#include "pluginpkg/package.h"
#include "testsupport/temp_dir.h"

namespace kestovan::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

void writeInspectFile(const std::string& path, std::string_view content) {
  // Callers may name files in folders that do not exist yet, such as a package folder with only a
  // manifest.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> inspectedSources(const Inspection& got) {
  std::vector<std::string> out;
  for (const SourceStatus& s : got.Sources) {
    // One line per source, as scope:path:status:count, lets a single ElementsAre check order and
    // content; an empty path shows as two colons in a row.
    out.push_back(s.scope + ":" + s.Path + ":" + s.Status + ":" + std::to_string(s.HookCount));
  }
  return out;
}

std::vector<std::string> inspectedEntries(const Inspection& got) {
  std::vector<std::string> out;
  // The command comes last and unquoted, so a command of one blank shows as "Stop:project: " with
  // the trailing space.
  for (const Entry& e : got.Entries) out.push_back(e.event + ":" + e.scope + ":" + e.Command);
  return out;
}

// A workspace, a user home folder and KESTOVAN_HOME pointed at a folder of its own.
class HookInspectTest : public ::testing::Test {
 protected:
  // Both initializers use paths built from dir_, so dir_ must stay declared before env_ and
  // folders_. Members are destroyed in reverse, which ends the overrides before the folder object
  // goes.
  HookInspectTest() : env_(isolatedVars()), folders_(testhome::userFolders(home())) {
    std::filesystem::create_directories(ws());
  }

  std::map<std::string, std::string> isolatedVars() const {
    auto vars = testhome::varsWithoutHomes();
    // Set to a folder inside dir_, so that Inspect and Load, called without a home of their own,
    // stay within the test's files.
    vars["KESTOVAN_HOME"] = khome();
    return vars;
  }

  // Installs a copy of a fixture package under the program's home folder.
  void installFixture(const std::string& fixture, const std::string& name) {
    // Only the parent is made; the recursive copy creates the package folder itself. Copying does
    // not enable a package: that is up to plugin-packages.json, which each test writes.
    std::filesystem::create_directories(khome() + "/plugins");
    std::filesystem::copy(std::string(KESTOVAN_FIXTURES) + "/pluginpkg/" + fixture,
                          khome() + "/plugins/" + name, std::filesystem::copy_options::recursive);
  }

  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }
  std::string khome() const { return dir_ / "khome"; }

  testsupport::TempDir dir_{"kestovan-hookinspect-"};
  base::env::ScopedOverride env_;
  paths::ScopedOSFolders folders_;
};

TEST_F(HookInspectTest, SourcesAndEntriesInFixedOrder) {
  const std::string project = ProjectSettingsPath(ws());
  // The keys are out of order on purpose and mix known with unknown events. The blank command and
  // the null entry count too: 1 + 2 + 1 + 1 gives the 5 expected below.
  writeInspectFile(project, R"({"hooks":{
      "zeta":[{"command":"z"}],
      "Stop":[{"command":" "},
              {"match":"m","command":"node -e \"x\"","contextFile":"c.md","description":"d",
               "timeout":5,"cwd":"sub","env":{"A":"1"}}],
      "Alpha":[null],
      "PreToolUse":[{"match":"Bash|Edit","command":"p-pre"}]}})");
  // Listed neither by name nor by state, so the expected order shows that sources are sorted by
  // package name. "broken" and "off" must not appear at all.
  writeInspectFile(khome() + "/plugin-packages.json", R"({"version":1,"plugins":[
      {"name":"native-demo","root":"plugins/native-demo","enabled":true},
      {"name":"claude-demo","root":"plugins/claude-demo","enabled":true},
      {"name":"bare","root":"plugins/bare","enabled":true},
      {"name":"broken","root":"plugins/broken","enabled":true},
      {"name":"off","root":"plugins/off","enabled":false}]})");
  installFixture("native", "native-demo");
  installFixture("claude-plugin", "claude-demo");
  // A complete package is copied for "off", so its absence from the report can only come from the
  // enabled flag.
  installFixture("native", "off");
  writeInspectFile(khome() + "/plugins/bare/kestovan-plugin.json", R"({"name":"bare"})");
  // Unlike a malformed settings file, a package whose manifest does not parse leaves no source
  // behind.
  writeInspectFile(khome() + "/plugins/broken/kestovan-plugin.json", "{");
  const std::string global = khome() + "/settings.json";
  writeInspectFile(global, R"({"hooks":{"Stop":[{"command":"g"}]}})");

  const Inspection got = Inspect(ws());
  EXPECT_TRUE(got.TrustedProject);
  EXPECT_TRUE(got.ProjectDefines);
  const std::string native = khome() + "/plugins/native-demo";
  const std::string claude = khome() + "/plugins/claude-demo";
  ASSERT_THAT(
      inspectedSources(got),
      ElementsAre("project:" + project + ":ok:5",
                  "plugin:" + khome() + "/plugins/bare/kestovan-plugin.json:empty:0",
                  "plugin:" + claude + "/.claude-plugin/plugin.json:ok:5",
                  "plugin:" + native + "/kestovan-plugin.json:ok:4", "global:" + global + ":ok:1"));
  for (const SourceStatus& s : got.Sources) EXPECT_EQ(s.ParseError, "") << s.Path;

  // Project: known events in table order, then the others by name; blank and null entries too.
  const std::vector<std::string> entries = inspectedEntries(got);
  // Guards the slice below, which would run past the end of a shorter list.
  ASSERT_GE(entries.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(entries.begin(), entries.begin() + 5),
              ElementsAre("PreToolUse:project:p-pre", "Stop:project: ",
                          R"(Stop:project:node -e "x")", "Alpha:project:", "zeta:project:z"));
  // Index 2 because PreToolUse takes 0 and the blank Stop entry takes 1; this is the Stop entry
  // with every field filled in.
  const Entry& stop = got.Entries[2];
  EXPECT_EQ(stop.Match, "m");
  EXPECT_EQ(stop.ContextFile, "c.md") << "as written";
  EXPECT_EQ(stop.Description, "d");
  EXPECT_EQ(stop.Timeout, 5);
  EXPECT_EQ(stop.Source, project);
  EXPECT_THAT(stop.Issues, IsEmpty());
  // Entry has no fields of its own for the working folder and the environment, so they can be seen
  // only in runtimeConfig.
  EXPECT_EQ(stop.runtimeConfig.Cwd, "sub");
  EXPECT_EQ(stop.runtimeConfig.Env.at("A"), "1");

  // Plugins: what would run, as the loader gives it; unknown events are listed too.
  const LoadedHooks loaded = Load(ws(), "", true);
  std::vector<const ResolvedHook*> runs;
  for (const ResolvedHook& h : loaded.hooks) {
    if (h.scope == ScopePlugin) runs.push_back(&h);
  }
  std::vector<const Entry*> plugin_entries;
  for (const Entry& e : got.Entries) {
    // These pointers lead into got.Entries, so got must not be changed or reassigned while they
    // are in use.
    if (e.scope == ScopePlugin) plugin_entries.push_back(&e);
  }
  // Claude package: two PreToolUse, CLAUDE.md and "echo ready" at SessionStart, Stop. Native
  // package: PreToolUse, context.md and CLAUDE.md at SessionStart, Stop.
  ASSERT_EQ(plugin_entries.size(), 9u);
  // The loop below pairs both lists by index, so equal lengths are needed first. An unknown event
  // in a fixture would be reported but not loaded, and would shift the pairs.
  ASSERT_EQ(runs.size(), plugin_entries.size()) << "the fixtures use known events only";
  for (size_t i = 0; i < runs.size(); ++i) {
    const Entry& e = *plugin_entries[i];
    const ResolvedHook& r = *runs[i];
    EXPECT_EQ(e.event, r.event);
    EXPECT_EQ(e.Source, r.Source);
    EXPECT_EQ(e.Command, r.Command);
    EXPECT_EQ(e.Match, r.Match);
    EXPECT_EQ(e.ContextFile, r.ContextFile);
    EXPECT_EQ(e.Timeout, r.Timeout);
    EXPECT_EQ(e.runtimeConfig.Command, r.Command);
    EXPECT_EQ(e.runtimeConfig.Argv, r.Argv);
    EXPECT_EQ(e.runtimeConfig.Mode, r.Mode);
    EXPECT_EQ(e.runtimeConfig.Shell, r.Shell);
  }
  // The Claude package fills 0 to 4, so the native one has PreToolUse at 5, context.md at 6,
  // CLAUDE.md at 7 and Stop at 8.
  const Entry& context = *plugin_entries[6];
  EXPECT_EQ(context.event, "SessionStart");
  EXPECT_EQ(context.ContextFile, native + "/context.md");
  EXPECT_EQ(plugin_entries[5]->runtimeConfig.Mode, "exec");
  EXPECT_EQ(plugin_entries[8]->runtimeConfig.Shell, "bash");
  EXPECT_EQ(plugin_entries[8]->Timeout, 30);

  // The global file comes after the plugins, so its single entry closes the list.
  EXPECT_EQ(got.Entries.back().Source, global);
  EXPECT_EQ(got.Entries.back().Command, "g");
}

TEST_F(HookInspectTest, PluginEventsUnknownToTheLoaderAreListed) {
  writeInspectFile(khome() + "/plugin-packages.json",
                   R"({"plugins":[{"name":"p","root":"plugins/p","enabled":true}]})");
  // "stop" differs from the known event "Stop" only in case and counts as unknown. Of the two
  // commands, only the one without a shell is expected to become a path under the package root.
  writeInspectFile(khome() + "/plugins/p/kestovan-plugin.json", R"({"name":"p","hooks":{
      "stop":[{"command":"lower"}],"Stop":[{"command":"upper","shell":"bash"}]}})");
  const Inspection got = Inspect("");
  // Upper case sorts before lower case byte by byte, so "Stop" comes first although the manifest
  // has "stop" first.
  EXPECT_THAT(inspectedEntries(got),
              ElementsAre("Stop:plugin:upper", "stop:plugin:" + khome() + "/plugins/p/lower"));
  // Without a workspace root there is no project source, so the package is at index 0. Its count
  // is 2 while the loader takes just one hook.
  EXPECT_EQ(got.Sources[0].HookCount, 2);
  EXPECT_EQ(Load("", "", true).hooks.size(), 1u);
}

TEST_F(HookInspectTest, SettingsFileStates) {
  struct Case {
    std::string name;
    std::string content;  // "" writes nothing
    std::string_view status;
    int64_t count;
    std::string error_part;
  };
  // One wrongly typed field spoils the whole file: the timeout given as a string leaves a count of
  // 0, not 1. The "HOOKS" case shows that the key is accepted in capitals.
  const std::vector<Case> cases = {
      {"missing", "", SourceMissing, 0, ""},
      {"broken", "{not json", SourceMalformed, 0, "invalid"},
      {"wrong-type", R"({"hooks":{"Stop":[{"command":"a","timeout":"1"}]}})", SourceMalformed, 0,
       "timeout"},
      {"no-hooks", R"({"hooks":{}})", SourceEmpty, 0, ""},
      {"null-list", R"({"hooks":{"Stop":null}})", SourceEmpty, 0, ""},
      {"unknown-only", R"({"HOOKS":{"Custom":[{"command":"x"}]}})", SourceOK, 1, ""},
      {"blank-command", R"({"hooks":{"Stop":[{"command":""},{}]}})", SourceOK, 2, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / ("states/" + c.name + ".json");
    if (!c.content.empty()) writeInspectFile(path, c.content);
    // The two scopes read through different functions, so each case runs under both to show that
    // they agree on ordinary files and on a missing one.
    for (std::string_view scope : {ScopeGlobal, ScopeProject}) {
      const SourceStatus got = inspectSettingsFile(path, scope);
      EXPECT_EQ(got.scope, scope);
      EXPECT_EQ(got.Path, path);
      EXPECT_EQ(got.Status, c.status) << c.name << " " << scope;
      EXPECT_EQ(got.HookCount, c.count) << c.name;
      if (c.error_part.empty()) {
        EXPECT_EQ(got.ParseError, "") << c.name;
      } else {
        EXPECT_THAT(got.ParseError, HasSubstr(c.error_part)) << c.name;
      }
    }
  }
  // A path of blanks is taken as no path and returns before anything is read.
  EXPECT_EQ(inspectSettingsFile("  ", ScopeGlobal).Status, SourceMissing);

  // A folder in place of the file cannot be read.
  std::filesystem::create_directories(dir_ / "states/folder.json");
  const SourceStatus folder = inspectSettingsFile(dir_ / "states/folder.json", ScopeGlobal);
  // The file system finds something at the path, so the error is not ENOENT and the state must not
  // be missing.
  EXPECT_EQ(folder.Status, SourceUnreadable);
  EXPECT_NE(folder.ParseError, "");
}

TEST_F(HookInspectTest, ProjectFileStatesAndNoRoot) {
  // Broken project JSON: a source with the parser's message and no entries.
  writeInspectFile(ProjectSettingsPath(ws()), "{\"hooks\":");
  Inspection got = Inspect(ws());
  // Project and global only: no plugin-packages.json was written, so no package source stands
  // between them.
  ASSERT_EQ(got.Sources.size(), 2u);
  EXPECT_EQ(got.Sources[0].Status, SourceMalformed);
  EXPECT_NE(got.Sources[0].ParseError, "");
  EXPECT_EQ(got.Sources[1].Status, SourceMissing) << "no global file";
  EXPECT_EQ(got.Sources[1].Path, khome() + "/settings.json");
  EXPECT_THAT(got.Entries, IsEmpty());
  // This flag follows from the root being given, not from the state of the file, so it holds even
  // for broken JSON.
  EXPECT_TRUE(got.TrustedProject);
  EXPECT_FALSE(got.ProjectDefines);

  // A project file that leads out of the workspace is not what would load: unreadable.
  writeInspectFile(dir_ / "elsewhere.json", R"({"hooks":{"Stop":[{"command":"outside"}]}})");
  // The old file has to go first, since create_symlink fails when the path already exists.
  std::filesystem::remove(ProjectSettingsPath(ws()));
  std::filesystem::create_symlink(dir_ / "elsewhere.json", ProjectSettingsPath(ws()));
  got = Inspect(ws());
  EXPECT_EQ(got.Sources[0].Status, SourceUnreadable);
  EXPECT_THAT(got.Entries, IsEmpty());
  // The global scope skips the project path check and follows the link, so the same path that was
  // unreadable above now parses.
  EXPECT_EQ(inspectSettingsFile(ProjectSettingsPath(ws()), ScopeGlobal).Status, SourceOK)
      << "the same file is read as a user file elsewhere";

  // Only blank commands: listed, yet the project defines no hook.
  std::filesystem::remove(ProjectSettingsPath(ws()));
  writeInspectFile(ProjectSettingsPath(ws()), R"({"hooks":{"Stop":[{"command":"  "}]}})");
  got = Inspect(ws());
  EXPECT_EQ(got.Sources[0].Status, SourceOK);
  EXPECT_THAT(inspectedEntries(got), ElementsAre("Stop:project:  "));
  EXPECT_FALSE(got.ProjectDefines);

  // No root: no project source.
  got = Inspect("");
  EXPECT_FALSE(got.TrustedProject);
  EXPECT_FALSE(got.ProjectDefines);
  EXPECT_THAT(inspectedSources(got), ElementsAre("global:" + khome() + "/settings.json:missing:0"));
}

TEST_F(HookInspectTest, HomeFolderAsTheLoaderResolvesIt) {
  // Without KESTOVAN_HOME the program's default folder is read, the one the loader reads.
  base::env::Unset("KESTOVAN_HOME");
  const std::string global = home() + "/.kestovan/settings.json";
  // The two files hold different commands, so the entry alone tells which folder was read.
  writeInspectFile(global, R"({"hooks":{"Stop":[{"command":"default-home"}]}})");
  writeInspectFile(khome() + "/settings.json", R"({"hooks":{"Stop":[{"command":"isolated"}]}})");
  EXPECT_THAT(inspectedEntries(Inspect("")), ElementsAre("Stop:global:default-home"));
  EXPECT_EQ(Load("", "", true).hooks.at(0).Source, global);

  base::env::Set("KESTOVAN_HOME", khome());
  EXPECT_THAT(inspectedEntries(Inspect("")), ElementsAre("Stop:global:isolated"));
  EXPECT_EQ(Load("", "", true).hooks.at(0).Source, khome() + "/settings.json");

  // No home folder at all: a global source without a path.
  base::env::Unset("KESTOVAN_HOME");
  // Lies over the fixture's folders until the end of the test. With no home the plugin step
  // returns early as well, which leaves the global source alone in the list.
  paths::ScopedOSFolders unknown(testhome::userFolders(""));
  EXPECT_THAT(inspectedSources(Inspect("")), ElementsAre("global::missing:0"));
}

TEST_F(HookInspectTest, LegacyGlobalFileWhileTheGlobalOneIsMissing) {
  // A default home apart from "~/.kestovan" (as on Windows): the legacy file stands in.
  base::env::Unset("KESTOVAN_HOME");
  // Moves the default home to appdata/kestovan, apart from the legacy folder under home(). On the
  // fixture's own folders both would be the same path and the fallback could not be seen.
  paths::ScopedOSFolders windows(
      testhome::userFolders(home(), dir_ / "appdata", paths::Platform::kWindows));
  const std::string global = dir_ / "appdata/kestovan/settings.json";
  const std::string legacy = home() + "/.kestovan/settings.json";
  writeInspectFile(legacy, R"({"hooks":{"Stop":[{"command":"legacy"}]}})");

  Inspection got = Inspect("");
  // The source names the file that was really read, so the path is the legacy one and the missing
  // global file is not mentioned.
  EXPECT_THAT(inspectedSources(got), ElementsAre("global:" + legacy + ":ok:1"));
  EXPECT_EQ(got.Entries.at(0).Source, legacy);

  // Invalid JSON makes the global file malformed rather than missing, and only missing opens the
  // way to the legacy file.
  writeInspectFile(global, "[1");
  got = Inspect("");
  ASSERT_EQ(got.Sources.size(), 1u);
  EXPECT_EQ(got.Sources[0].Path, global) << "a broken global file is still the global source";
  EXPECT_EQ(got.Sources[0].Status, SourceMalformed);
  EXPECT_THAT(got.Entries, IsEmpty());

  std::filesystem::remove(global);
  // The legacy file still exists at this point. Inspect is called without a home override, so it
  // does ask legacyGlobalSettingsPath, and the expected result rests on that function's answer
  // with KESTOVAN_HOME set.
  base::env::Set("KESTOVAN_HOME", khome());
  EXPECT_THAT(inspectedSources(Inspect("")),
              ElementsAre("global:" + khome() + "/settings.json:missing:0"));
}

TEST(HookValidateMatcherTest, Cases) {
  struct Case {
    std::string_view matcher;
    bool valid;
  };
  // "**" is not the special "*" and fails as a regex. "Bash)" is there for the added group: it
  // becomes "^(?:Bash))$", which has one closing bracket too many.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"   ", true},
                                         {"*", true},
                                         {" * ", true},
                                         {"Bash|Edit", true},
                                         {"mcp__.*", true},
                                         {"(Bash", false},
                                         {"Bash)", false},
                                         {"**", false}}) {
    const std::string got = ValidateMatcher(c.matcher);
    if (c.valid) {
      EXPECT_EQ(got, "") << c.matcher;
    } else {
      EXPECT_THAT(got, ::testing::StartsWith("invalid matcher regex: ")) << c.matcher;
      // The prefix alone is not enough; the regex library's own message must follow it.
      EXPECT_GT(got.size(), std::string_view("invalid matcher regex: ").size());
    }
  }
}

TEST(HookRuntimeOptionsTest, ForShell) {
  // Both values are trimmed and the shell name ignores case. In the two cases further down another
  // shell, or none, is preferred and the path is dropped.
  EXPECT_EQ(RuntimeOptionsForShell("  BASH ", " C:/Git/bin/bash.exe ").BashPath,
            "C:/Git/bin/bash.exe");
  EXPECT_EQ(RuntimeOptionsForShell("bash", "").BashPath, "");
  EXPECT_EQ(RuntimeOptionsForShell("powershell", "C:/Git/bin/bash.exe").BashPath, "");
  EXPECT_EQ(RuntimeOptionsForShell("", "/bin/bash").BashPath, "");
}

TEST(HookRuntimeCheckTest, PassesOnThisPlatform) {
  HookConfig shell;
  shell.Mode = ModeShell;
  shell.Shell = "bash";
  shell.Command = "echo hi";
  HookConfig legacy;
  // Neither Mode nor Shell is set here, so bash is named only in the command text.
  legacy.Command = "bash -c 'echo hi'";
  for (const HookConfig& cfg : {shell, legacy}) {
    EXPECT_FALSE(CheckRuntime(cfg, {}));
    // The check does not look for the configured file outside Windows, so a path that leads
    // nowhere passes too.
    EXPECT_FALSE(CheckRuntime(cfg, {"/nowhere/bash"}));
    Entry e;
    e.runtimeConfig = cfg;
    EXPECT_FALSE(CheckEntryRuntime(e, {}));
  }
  auto pkg = pluginpkg::ParseDir(std::string(KESTOVAN_FIXTURES) + "/pluginpkg/native");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  // The native fixture has a Stop hook with the bash shell, so the empty list covers a hook that
  // Windows could refuse.
  EXPECT_THAT(CheckPackageRuntime({}, pkg->package), IsEmpty());
}

TEST(HookRuntimeCheckTest, WindowsWithoutGitBash) {
  testsupport::TempDir dir("kestovan-hookruntime-");
  // Three of the six hooks name bash, one of them in capitals. The PowerShell, batch and "auto"
  // hooks are there to show that they pass without Git Bash.
  writeInspectFile(dir / "kestovan-plugin.json", R"({"name":"shells","hooks":{
      "Stop":[{"command":"echo stop","shell":"bash","description":"bash stop"}],
      "PreToolUse":[{"command":"scripts/check.ps1","shell":"powershell","description":"ps"},
                    {"command":"run.cmd","description":"batch"},
                    {"command":"echo pre","shell":"BASH","description":"pre bash"}],
      "Custom":[{"command":"echo c","shell":"bash","description":"custom bash"},
                {"command":"echo auto","shell":"auto","description":"auto"}]}})");
  auto pkg = pluginpkg::ParseDir(dir.path());
  ASSERT_TRUE(pkg) << pkg.error().Message();

  std::vector<std::string> asked;
  // The resolver notes the path it is given and then fails, standing for a machine without Git
  // Bash. It holds asked by reference, so asked must outlive the checker.
  RuntimeChecker windows{"windows", [&](std::string_view configured) -> base::Result<std::string> {
                           asked.emplace_back(configured);
                           return base::Fail(base::NewError(std::string(kNoGitBashMessage)));
                         }};
  const std::vector<RuntimeIssue> issues = windows.CheckPackage({"D:/git/bash.exe"}, pkg->package);
  // Issues come in byte order of the events, so Custom leads although the manifest begins with
  // Stop.
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].event, "Custom");
  EXPECT_EQ(issues[0].Description, "custom bash");
  EXPECT_EQ(issues[1].event, "PreToolUse");
  EXPECT_EQ(issues[1].Description, "pre bash");
  EXPECT_EQ(issues[2].event, "Stop");
  EXPECT_EQ(issues[2].Description, "bash stop");
  for (const RuntimeIssue& i : issues) EXPECT_EQ(i.Err.Message(), kNoGitBashMessage);
  // One request per bash hook, each with the configured path, and none for the other three. This
  // must stay before the next check, which uses the same resolver and would add a fourth item.
  EXPECT_THAT(asked, ElementsAre("D:/git/bash.exe", "D:/git/bash.exe", "D:/git/bash.exe"));

  // A settings entry that would run "bash -c" needs Git Bash there too; a found one passes.
  HookConfig legacy;
  legacy.Command = "bash -c 'echo hi'";
  EXPECT_EQ(windows.Check(legacy, {}).Message(), kNoGitBashMessage);
  RuntimeChecker found{"windows", [](std::string_view) -> base::Result<std::string> {
                         return std::string("C:/Program Files/Git/bin/bash.exe");
                       }};
  // With the same package and platform as before, a resolver that succeeds clears all three
  // issues, so they came from the lookup alone.
  EXPECT_THAT(found.CheckPackage({}, pkg->package), IsEmpty());
  EXPECT_FALSE(found.Check(legacy, {}));
}

}  // namespace
}  // namespace kestovan::hook
