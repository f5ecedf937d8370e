// The plugins page over real package folders and real git repositories (file:// behind the
// code-hosting address), installed through the install-source tool into a private program home,
// with a started App whose tabs run fake controllers.
#include "desktop/plugin_packages_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "command/command.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/settings_setters_fixture_test.h"
#include "hook/inspect.h"
#include "installsource/copydir.h"
#include "installsource/git.h"
#include "installsource/pluginrepo_testing.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The package "ops" in the Claude format: two commands, a skill, an agent, a hook and an MCP
// server. The hook and the server would write marker when they ever ran.
void writeOpsPackage(const std::string& dir, const std::string& marker) {
  namespace pt = installsource::pkgrepotest;
  // The manifest lists no skills, commands or agents, so a reader has to find them from the folder
  // layout. This location is also why the list test expects the manifest kind "claude".
  pt::WriteText(dir + "/.claude-plugin/plugin.json",
                R"({"name": "ops", "version": "1.0.0", "description": "Ops tools"})");
  // A command's name comes from its file name: deploy.md becomes "deploy", which the list test
  // then sees as the invocation "/ops:deploy".
  pt::WriteText(dir + "/commands/deploy.md", "---\ndescription: Deploy it\n---\nDeploy $1.\n");
  pt::WriteText(dir + "/commands/status.md", "---\ndescription: Status\n---\nShow status.\n");
  pt::WriteText(dir + "/skills/check/SKILL.md", pt::SkillFile("check"));
  // The comma-separated "Read, Grep" must arrive as two entries in AllowedTools, with the space
  // trimmed off.
  pt::WriteText(dir + "/agents/reviewer.md",
                "---\nname: reviewer\ndescription: Reviews\nmodel: m2\ntools: Read, Grep\n---\n"
                "Review.\n");
  // marker is pasted unescaped into both the JSON and the hook's shell command, so it has to be a
  // plain path without quotes, backslashes or spaces.
  pt::WriteText(dir + "/hooks/hooks.json",
                R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "touch )" +
                    marker + R"("}]}]}})");
  // touch speaks no MCP, but merely starting it would create marker, so a started server is
  // noticed even if its handshake fails.
  pt::WriteText(dir + "/.mcp.json", R"({"mcpServers": {"probe": {"command": "touch", "args": [")" +
                                        marker + R"("]}}})");
}

// Uses EXPECT because gtest's ASSERT macros only work in functions that return void. Bad text is
// recorded as a failure and the caller goes on with a null value.
base::Json parsed(const std::string& text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : base::Json();
}

// Adds package sources, lazily built git repositories and the plan-then-install sequence to the
// settings fixture. The tests judge an operation by its answer, by the rows Plugins() returns, by
// the files under PluginsDir() and by how far Builds() moved.
class PluginPackagesTest : public testing::SettersTest {
 protected:
  // Members are destroyed only after TearDown has returned, so the repositories are dropped here
  // explicitly, while the base fixture is still set up.
  void TearDown() override {
    repos_.reset();
    SettersTest::TearDown();
  }

  // The plan of source, then the install of exactly that plan; the install's JSON.
  base::Json PlanAndInstall(const std::string& source, PluginInstallOptions opts = {}) {
    // opts goes in as the caller gave it and comes back to InstallPlugin with only PlanID changed,
    // so the plan and the install describe the same request. It is a copy, so the caller's options
    // keep their own PlanID.
    auto plan = app_->PlanPluginInstall(source, opts);
    EXPECT_TRUE(plan) << plan.error().Message();
    // The EXPECT above does not stop the function, and reading *plan without a value is not
    // allowed, so it leaves with a null answer.
    if (!plan) return {};
    const base::Json p = parsed(*plan);
    EXPECT_EQ(p.value("status", ""), "planned") << *plan;
    opts.PlanID = p.value("planId", "");
    auto done = app_->InstallPlugin(source, opts);
    EXPECT_TRUE(done) << done.error().Message();
    // A value here means only that the tool answered. A refused install also arrives this way with
    // "ok" false, for example a name already taken or a package over the size cap, so callers must
    // check "ok" themselves.
    return done ? parsed(*done) : base::Json();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const PluginView& r : app_->Plugins()) out.push_back(r.Name);
    return out;
  }
  std::string PluginsDir() const { return home_ + "/plugins"; }
  // Git repositories behind "https://github.com/<owner>/<repo>"; git needs a PATH, which the
  // fixture's environment lacks.
  installsource::pkgrepotest::PluginRepoFixture& Repos() {
    // Built on first use, so tests without git never need it. PATH is set before the fixture is
    // constructed, and later calls return the same instance, so a second Commit adds to the same
    // repository.
    if (!repos_) {
      base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");
      repos_.emplace();
    }
    return *repos_;
  }

  // Holds the package sources, the marker and the link targets, apart from PluginsDir(), so
  // whatever turns up under PluginsDir() was put there by an install.
  testsupport::TempDir src_{"kestovan-plugin-src-"};
  std::optional<installsource::pkgrepotest::PluginRepoFixture> repos_;
};

// Compares the exact text instead of parsed values, because the order of the keys is part of the
// contract.
TEST(PluginViewJsonTest, KeysAndOmissions) {
  // "agents" is a count too, yet it is missing from the expected text at zero, while the other
  // four counts are written as 0.
  PluginView bare{.Name = "kit", .Root = "/h/plugins/kit"};
  EXPECT_EQ(base::CompactJson(ToJson(bare)),
            R"({"name":"kit","root":"/h/plugins/kit","enabled":false,"skills":0,"commands":0,)"
            R"("hooks":0,"mcpServers":0})");
  // Only the error of an unreadable state: the name stays, empty.
  EXPECT_EQ(base::CompactJson(ToJson(PluginView{.Error = "bad"})),
            R"({"name":"","root":"","enabled":false,"skills":0,"commands":0,"hooks":0,)"
            R"("mcpServers":0,"error":"bad"})");

  // The four counts stay 0 although detail rows are added below: ToJson writes the stored counts
  // and does not derive them from the vectors, so one skill detail still goes with "skills":0.
  PluginView full = bare;
  full.Enabled = true;
  full.Agents = 1;
  full.Compatibility = "partial";
  full.MappedCapabilities = {"skills"};
  full.SkippedCapabilities = {{.Capability = "mcp", .Reason = "ws"},
                              {.Capability = "hooks", .Path = "hooks/hooks.json", .Reason = "x"}};
  full.SkillDetails = {{.Name = "s"}};
  full.AgentDetails = {{.Name = "a", .AllowedTools = {"Read"}}};
  // "c" is shadowed with no plugin named, so "shadowed" appears without "shadowedByPlugin". "d" is
  // not shadowed, so the false flag is left out altogether.
  full.CommandDetails = {{.Name = "c", .Shadowed = true}, {.Name = "d", .ArgHint = "[x]"}};
  // A hook has no name; "event" is its one key that is always written.
  full.HookDetails = {{.Event = "Stop"}};
  full.MCPServerDetails = {{.Name = "m", .AutoStart = true}, {.Name = "n", .URL = "u"}};
  full.Warnings = {"w"};
  EXPECT_EQ(
      base::CompactJson(ToJson(full)),
      R"({"name":"kit","root":"/h/plugins/kit","enabled":true,"skills":0,"commands":0,)"
      R"("hooks":0,"mcpServers":0,"agents":1,"compatibility":"partial",)"
      R"("mappedCapabilities":["skills"],"skippedCapabilities":[{"capability":"mcp",)"
      R"("reason":"ws"},{"capability":"hooks","path":"hooks/hooks.json","reason":"x"}],)"
      R"("skillDetails":[{"name":"s"}],"agentDetails":[{"name":"a","allowedTools":["Read"]}],)"
      R"("commandDetails":[{"name":"c","shadowed":true},{"name":"d","argHint":"[x]"}],)"
      R"("hookDetails":[{"event":"Stop"}],"mcpServerDetails":[{"name":"m","autoStart":true},)"
      R"({"name":"n","url":"u"}],"warnings":["w"]})");
  // An empty list must be an array. A default-constructed Json is null, so a conversion that only
  // appended rows would give "null" here.
  EXPECT_EQ(base::CompactJson(ToJson(std::vector<PluginView>{})), "[]");
}

TEST(PluginViewJsonTest, InstallOptions) {
  EXPECT_EQ(base::CompactJson(ToJson(PluginInstallOptions{})), "{}");
  // Every option differs from its default, so a key lost in either direction of the round trip
  // makes the comparison fail.
  const PluginInstallOptions all{
      .DryRun = true, .Link = true, .Replace = true, .Name = "n", .PlanID = "sha256:1"};
  auto back = PluginInstallOptionsFromJson(ToJson(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  // A null value as a whole counts as no options given, unlike the array at the end of this test,
  // which is refused.
  EXPECT_EQ(*PluginInstallOptionsFromJson(base::Json()), PluginInstallOptions{});
  EXPECT_EQ(*PluginInstallOptionsFromJson(base::Json{{"link", nullptr}, {"other", 1}}),
            PluginInstallOptions{});
  EXPECT_EQ(PluginInstallOptionsFromJson(base::Json{{"dryRun", "yes"}}).error().Message(),
            R"(plugin install options: "dryRun" must be a boolean)");
  EXPECT_EQ(PluginInstallOptionsFromJson(base::Json{{"planId", 7}}).error().Message(),
            R"(plugin install options: "planId" must be a string)");
  EXPECT_FALSE(PluginInstallOptionsFromJson(base::Json::array()));
}

// Pins the text sent to the tool: Link picks the mode "link" or "copy", and "apply" is true only
// for an install that is not a dry run.
TEST(PluginViewJsonTest, InstallRequests) {
  struct Case {
    PluginInstallOptions opts;
    bool install;
    std::string want;
  };
  // Name and PlanID are trimmed and left out when blank: "  kit " is sent as "kit", while " "
  // produces no "name" key. The plan id travels only together with "apply":true, so the first and
  // last cases drop their "p".
  const Case cases[] = {
      // A plan never applies, and carries no plan id.
      {{.Link = true, .PlanID = "p"},
       false,
       R"({"source":"/src","kind":"plugin","mode":"link","replace":false,"apply":false})"},
      {{.Replace = true, .Name = "  kit ", .PlanID = " p "},
       true,
       R"({"source":"/src","kind":"plugin","mode":"copy","replace":true,"apply":true,)"
       R"("name":"kit","planId":"p"})"},
      // A dry run plans again without applying.
      {{.DryRun = true, .Name = " ", .PlanID = "p"},
       true,
       R"({"source":"/src","kind":"plugin","mode":"copy","replace":false,"apply":false})"},
  };
  for (const Case& c : cases) {
    // The source carries a leading space and a trailing newline in each case, and the expected
    // "/src" shows that both are trimmed.
    EXPECT_EQ(base::CompactJson(pluginInstallRequest(" /src\n", c.opts, c.install)), c.want);
  }
}

TEST(PluginViewJsonTest, CommandConflicts) {
  // A function rather than one shared value, so the disabled case at the end can compare against a
  // fresh, untouched row.
  const auto row = [](bool enabled) {
    return PluginView{.Name = "ops",
                      .Enabled = enabled,
                      .CommandDetails = {{.Name = "deploy"},
                                         {.Name = "status"},
                                         {.Name = "own"},
                                         {.Name = "alias"},
                                         {.Name = "missing"}}};
  };
  // A detail is looked up as row name, colon, command name, so "deploy" is matched against
  // "ops:deploy". When several entries share a name, the last one decides.
  const std::vector<command::Command> session = {
      // Replaced by the later command of the same name: a user command took ops:deploy.
      {.Name = "ops:deploy", .Plugin = "ops", .ShortName = "deploy"},
      {.Name = "ops:deploy"},
      {.Name = "ops:status", .Plugin = "other", .ShortName = "status"},
      {.Name = "ops:own", .Plugin = "ops", .ShortName = "own"},
      {.Name = "ops:alias", .Plugin = "ops", .ShortName = "alias", .Hidden = true},
  };
  PluginView r = row(true);
  decoratePluginCommandConflicts(r, session);
  struct Want {
    bool shadowed;
    std::string by;
  };
  // In order: "deploy" lost to a command without a plugin, so the name stays empty; "status" lost
  // to "other"; "own" resolves to itself. "alias" is marked although the plugin matches, because
  // the session's entry is hidden. "missing" has no session entry at all and stays unmarked.
  const Want want[] = {{true, ""}, {true, "other"}, {false, ""}, {true, "ops"}, {false, ""}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.CommandDetails[i].Shadowed, want[i].shadowed) << r.CommandDetails[i].Name;
    EXPECT_EQ(r.CommandDetails[i].ShadowedByPlugin, want[i].by) << r.CommandDetails[i].Name;
  }
  // A disabled package's commands are never marked.
  PluginView off = row(false);
  decoratePluginCommandConflicts(off, session);
  // Compares the whole row, so a change to a field other than the two shadow fields would show as
  // well.
  EXPECT_EQ(off, row(false));
}

TEST(PluginViewJsonTest, DoctorWarningsNameTheEvents) {
  testsupport::TempDir dir("kestovan-plugin-doctor-");
  // Three hooks give two warnings: "run.cmd" names no shell and needs no bash. Stop is written
  // first here, but the PreToolUse warning is expected first, so the result does not follow the
  // order of the manifest text.
  installsource::pkgrepotest::WriteText(dir / "kestovan-plugin.json", R"({"name":"shells","hooks":{
      "Stop":[{"command":"echo stop","shell":"bash"}],
      "PreToolUse":[{"command":"echo pre","shell":"bash"},{"command":"run.cmd"}]}})");
  auto pkg = pluginpkg::ParseDir(dir.path());
  ASSERT_TRUE(pkg) << pkg.error().Message();
  std::vector<std::string> asked;
  // The checker takes the system name and the bash lookup as plain values, so the Windows rules
  // can be exercised on any host.
  const hook::RuntimeChecker noBash{"windows",
                                    [&](std::string_view configured) -> base::Result<std::string> {
                                      // Noting the argument proves that the configured bash path
                                      // reaches the lookup unchanged.
                                      asked.emplace_back(configured);
                                      return base::Fail(base::NewError("no bash"));
                                    }};
  EXPECT_THAT(pluginRuntimeWarnings(noBash, "D:/bash.exe", pkg->package),
              ElementsAre("PreToolUse hook is unavailable: no bash; install Git for Windows or "
                          "configure a usable Bash path",
                          "Stop hook is unavailable: no bash; install Git for Windows or "
                          "configure a usable Bash path"));
  // One lookup for each of the two bash hooks: the answer is not shared between them, and
  // "run.cmd" asks for none.
  EXPECT_THAT(asked, ElementsAre("D:/bash.exe", "D:/bash.exe"));
  // Here (not Windows) every hook can run.
  EXPECT_THAT(pluginRuntimeWarnings(hook::HostRuntimeChecker(), "", pkg->package), IsEmpty());
}

TEST(PluginViewJsonTest, RemovalAnswers) {
  struct Case {
    std::string text;
    std::string want;  // "" = success
  };
  // The cases follow the order in which a reason is picked: the top-level "error", then the failed
  // action's "disk" (the "done" action before it is skipped). With neither, "applied":true means
  // something was matched, so the status "partial" is reported; without "applied" the answer reads
  // as not installed.
  const Case cases[] = {
      {R"({"ok":true,"status":"done","applied":true})", ""},
      {R"({"ok":false,"status":"failed","error":"tool says no"})", "tool says no"},
      {R"({"ok":false,"status":"failed","applied":true,"actions":[{"status":"done"},)"
       R"({"status":"failed","error":"disk"}]})",
       R"(remove plugin "kit": disk)"},
      {R"({"ok":false,"status":"blocked","scope":"global"})", R"(plugin "kit" is not installed)"},
      {R"({"ok":false,"status":"partial","applied":true})", R"(remove plugin "kit": partial)"},
      {"not json", R"(remove plugin "kit": unreadable answer from install_source)"},
  };
  for (const Case& c : cases) {
    base::Error err = pluginRemovalFailure("kit", c.text);
    // A false err means the removal succeeded, which the table writes as an empty string.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.text;
  }
}

TEST_F(PluginPackagesTest, ListsTheStateAndEachPackage) {
  Start();
  auto tab = BuiltTab();
  // Nothing installed: an empty list, also in the capability view.
  EXPECT_THAT(app_->Plugins(), IsEmpty());
  EXPECT_EQ(base::CompactJson(ToJson(app_->Capabilities())["plugins"]), "[]");

  const std::string marker = src_ / "ran";
  writeOpsPackage(src_ / "ops", marker);
  const base::Json done = PlanAndInstall(src_ / "ops");
  EXPECT_TRUE(done.value("ok", false)) << base::CompactJson(done);
  // Written straight into the state, bypassing the install, to get an enabled entry whose folder
  // does not exist.
  ASSERT_TRUE(pluginpkg::Upsert(base::Background(), home_,
                                {.Name = "gone", .Root = src_ / "deleted", .Enabled = true})
                  .Message()
                  .empty());
  // The session resolves /ops:deploy to a user command.
  Ctrl(tab)->ScriptViews(
      {.commands = {{.Name = "ops:deploy"},
                    {.Name = "ops:status", .Plugin = "ops", .ShortName = "status"}}});

  // "gone" was recorded after "ops" but is expected first, so the rows do not come in the order of
  // recording.
  const std::vector<PluginView> rows = app_->Plugins();
  ASSERT_EQ(rows.size(), 2u);
  const PluginView& gone = rows[0];
  EXPECT_EQ(gone.Name, "gone");
  EXPECT_EQ(gone.Root, src_ / "deleted");
  // One unreadable package does not spoil the list: its row keeps the name and root from the state
  // and carries the parse failure, and the other rows are complete.
  EXPECT_THAT(gone.Error, HasSubstr("no kestovan-plugin.json"));
  EXPECT_EQ(gone.Skills + gone.Commands + gone.Hooks + gone.MCPServers + gone.Agents, 0);
  // The doctor trims the name it is given and reports the same failure as the list.
  EXPECT_EQ(app_->PluginDoctor(" gone ").Error, gone.Error);

  const PluginView& ops = rows[1];
  EXPECT_EQ(ops.Name, "ops");
  EXPECT_EQ(ops.Version, "1.0.0");
  // The root is the copy under the plugins folder, not the source folder, because the install ran
  // in copy mode.
  EXPECT_EQ(ops.Root, PluginsDir() + "/ops");
  EXPECT_EQ(ops.ManifestKind, "claude");
  EXPECT_TRUE(ops.Enabled);
  EXPECT_EQ(ops.Commands, 2);
  EXPECT_EQ(ops.Skills, 1);
  EXPECT_EQ(ops.Agents, 1);
  EXPECT_EQ(ops.Hooks, 1);
  EXPECT_EQ(ops.MCPServers, 1);
  ASSERT_EQ(ops.CommandDetails.size(), 2u);
  EXPECT_EQ(ops.CommandDetails[0].Invocation, "/ops:deploy");
  // The scripted session's "ops:deploy" has no plugin, so the command is marked with an empty
  // ShadowedByPlugin. "ops:status" belongs to this package, so the second row stays unmarked.
  EXPECT_TRUE(ops.CommandDetails[0].Shadowed);
  EXPECT_EQ(ops.CommandDetails[0].ShadowedByPlugin, "");
  EXPECT_FALSE(ops.CommandDetails[1].Shadowed);
  ASSERT_EQ(ops.SkillDetails.size(), 1u);
  EXPECT_EQ(ops.SkillDetails[0].Invocation, "/ops:check");
  ASSERT_EQ(ops.AgentDetails.size(), 1u);
  // The extra "agent:" part keeps an agent apart from a skill or command of the same name in the
  // same plugin.
  EXPECT_EQ(ops.AgentDetails[0].Invocation, "/ops:agent:reviewer");
  EXPECT_EQ(ops.AgentDetails[0].Model, "m2");
  EXPECT_THAT(ops.AgentDetails[0].AllowedTools, ElementsAre("Read", "Grep"));
  ASSERT_EQ(ops.HookDetails.size(), 1u);
  EXPECT_EQ(ops.HookDetails[0].Event, "SessionStart");
  ASSERT_EQ(ops.MCPServerDetails.size(), 1u);
  EXPECT_EQ(ops.MCPServerDetails[0].Name, "probe");

  // The capability view shows the same rows; the doctor finds nothing wrong here.
  EXPECT_EQ(ToJson(app_->Capabilities())["plugins"], ToJson(rows));
  const PluginView doctor = app_->PluginDoctor("ops");
  EXPECT_EQ(doctor.Error, "");
  // The doctor can add runtime warnings to those of the list; equal lists mean the hook check
  // added none.
  EXPECT_EQ(doctor.Warnings, ops.Warnings);
  // Comparing the whole row shows that an unknown name yields nothing but the name and the error.
  EXPECT_EQ(app_->PluginDoctor("nope"),
            (PluginView{.Name = "nope", .Error = "plugin is not installed"}));
  EXPECT_EQ(app_->PluginDoctor(" ").Error, "plugin is not installed");

  // Untrusted: listing, planning, installing and the doctor ran nothing of the package.
  EXPECT_FALSE(fs::exists(marker));

  // A state file that does not parse: one row with only the failure.
  installsource::pkgrepotest::WriteText(home_ + "/plugin-packages.json", "{not json");
  // This step comes last because the state file is now unreadable and the installed rows can no
  // longer be listed.
  const std::vector<PluginView> broken = app_->Plugins();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].Name, "");
  EXPECT_FALSE(broken[0].Error.empty());
}

TEST_F(PluginPackagesTest, InstallAppliesOnlyThePlanTheUserSaw) {
  Start();
  BuiltTab();
  const std::string marker = src_ / "ran";
  const std::string source = src_ / "ops";
  writeOpsPackage(source, marker);
  // A link out of the package: not copied, its target's bytes never reach the install.
  installsource::pkgrepotest::WriteText(src_ / "secret.txt", "outside secret");
  fs::create_symlink(src_ / "secret.txt", source + "/notes.txt");

  // No plan id: refused before anything is installed.
  auto bare = app_->InstallPlugin(source, {});
  ASSERT_FALSE(bare);
  EXPECT_THAT(bare.error().Message(), HasSubstr("plan"));
  EXPECT_FALSE(fs::exists(PluginsDir() + "/ops"));

  // Later checks count rebuilds from this point, so each operation can be shown to refresh the tab
  // exactly as often as it should.
  const size_t builds = Builds();
  auto plan = app_->PlanPluginInstall(source, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  const std::string planID = parsed(*plan).value("planId", "");
  ASSERT_FALSE(planID.empty()) << *plan;
  EXPECT_EQ(Builds(), builds) << "a plan refreshes nothing";
  EXPECT_THAT(Names(), IsEmpty());

  // The package changed after the user saw the plan: that plan no longer applies.
  installsource::pkgrepotest::WriteText(source + "/skills/extra/SKILL.md",
                                        installsource::pkgrepotest::SkillFile("extra"));
  auto stale = app_->InstallPlugin(source, {.PlanID = planID});
  ASSERT_FALSE(stale);
  // Adding one skill file is enough to change the id, so the id depends on the content of the
  // package and not only on the source path and options.
  EXPECT_THAT(stale.error().Message(), HasSubstr("planId mismatch"));
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_EQ(Builds(), builds);

  // A dry run applies nothing, yet refreshes the tab.
  auto dry = app_->InstallPlugin(source, {.DryRun = true});
  ASSERT_TRUE(dry) << dry.error().Message();
  // The default is true, so an answer that lacks "applied" fails the check instead of passing by
  // accident. The same trick is used for "ok" wherever a refusal is expected.
  EXPECT_FALSE(parsed(*dry).value("applied", true));
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_EQ(Builds(), builds + 1);

  const base::Json done = PlanAndInstall(source);
  EXPECT_TRUE(done.value("ok", false)) << base::CompactJson(done);
  // One rebuild from the dry run and one from this install; the planning inside PlanAndInstall
  // adds none.
  EXPECT_EQ(Builds(), builds + 2);
  EXPECT_THAT(Names(), ElementsAre("ops"));
  EXPECT_TRUE(fs::exists(PluginsDir() + "/ops/skills/extra/SKILL.md"));
  // symlink_status looks at the link itself. A plain exists() follows it, so a copied link whose
  // target is missing would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(PluginsDir() + "/ops/notes.txt")));
  EXPECT_FALSE(fs::exists(marker));

  // A second install of the same name needs replace.
  const base::Json again = PlanAndInstall(source);
  // Planning still succeeds for a name that is taken, as PlanAndInstall checks; the refusal comes
  // with the install's answer.
  EXPECT_FALSE(again.value("ok", true)) << base::CompactJson(again);
}

TEST_F(PluginPackagesTest, PackagesOverTheSizeCapAreRefused) {
  Start();
  BuiltTab();
  namespace pt = installsource::pkgrepotest;
  // Both rounds use the name "big", so the first one has to remove its package before the second
  // begins.
  const std::string manifest = R"({"name": "big", "skills": ["skills"]})";
  const std::string skill = pt::SkillFile("s");
  // The cap counts every file's content: the blob fills it up exactly, or by one byte more.
  const int64_t fixed = static_cast<int64_t>(manifest.size() + skill.size());
  for (const int64_t over : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(over);
    const std::string source = src_ / ("big" + std::to_string(over));
    pt::WriteText(source + "/kestovan-plugin.json", manifest);
    pt::WriteText(source + "/skills/s/SKILL.md", skill);
    pt::WriteText(source + "/blob.bin", "");
    // resize_file needs an existing file, hence the empty blob written first, and it fills the new
    // length with zeros. Manifest, skill and blob then add up to kMaxCopyDirBytes + over: exactly
    // the cap in the first round, one byte beyond it in the second.
    fs::resize_file(source + "/blob.bin", installsource::kMaxCopyDirBytes - fixed + over);

    // The plan is expected to succeed in both rounds, so the cap takes effect only when the files
    // are copied.
    const base::Json answer = PlanAndInstall(source);
    if (over == 0) {
      EXPECT_TRUE(answer.value("ok", false)) << base::CompactJson(answer);
      EXPECT_THAT(Names(), ElementsAre("big"));
      // RemovePlugin returns an error that is false on success, so ASSERT_FALSE means the removal
      // worked. Without it the second round could fail because of the taken name instead of the
      // size.
      ASSERT_FALSE(app_->RemovePlugin("big"));
      continue;
    }
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.value("status", ""), "failed");
    EXPECT_THAT(base::CompactJson(answer["actions"]), HasSubstr("exceeds 20971520 bytes"));
    EXPECT_THAT(Names(), IsEmpty());
    // Neither the package nor a staging folder is left behind.
    std::vector<std::string> left;
    std::error_code ec;
    // With an error code the iterator does not throw: if the plugins folder does not exist, the
    // loop runs zero times and the check for leftovers still holds.
    for (const auto& e : fs::directory_iterator(PluginsDir(), ec)) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_THAT(left, IsEmpty());
  }
}

TEST_F(PluginPackagesTest, SwitchUpdateAndRemoveFromAGitRepository) {
  auto& repos = Repos();
  namespace pt = installsource::pkgrepotest;
  std::map<std::string, std::string> files = pt::NativePackage("kit", "1.0.0", {"one"});
  repos.Commit("acme", "kit", files);
  // A link committed into the repository, pointing out of it.
  pt::WriteText(src_ / "secret.txt", "outside secret");
  const std::string work = repos.path("work/acme/kit");
  // Commit takes a map of file texts, which cannot express a link, so the link is made in the
  // working copy and committed by hand.
  fs::create_symlink(src_ / "secret.txt", work + "/leak.txt");
  // The push matters: an install clones from the remote, so a link that was only committed locally
  // would never reach it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-C", work, "add", "-A"},
        std::vector<std::string>{"-C", work, "commit", "-q", "-m", "link"},
        std::vector<std::string>{"-C", work, "push", "-q", "origin", "main"}}) {
    installsource::gitRun run = installsource::runPluginGit(base::Background(), args, true);
    ASSERT_FALSE(run.err) << run.output;
  }
  Start();
  auto tab = BuiltTab();
  const std::string url = "https://github.com/acme/kit";
  const base::Json done = PlanAndInstall(url);
  ASSERT_TRUE(done.value("ok", false)) << base::CompactJson(done);
  // Planning and installing each work from temporary clones; none may remain once both are done.
  EXPECT_EQ(repos.ClonesLeft(), 0);
  std::vector<PluginView> rows = app_->Plugins();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Version, "1.0.0");
  // The address is kept in the state because an update takes only the plugin's name and reads the
  // source from there.
  EXPECT_EQ(rows[0].Source, url);
  EXPECT_TRUE(rows[0].Enabled);
  EXPECT_FALSE(fs::exists(fs::symlink_status(PluginsDir() + "/kit/leak.txt")));

  // Off and on again, each time visible in the list and followed by a rebuild.
  size_t builds = Builds();
  ASSERT_FALSE(app_->SetPluginEnabled(" kit ", false));
  EXPECT_FALSE(app_->Plugins()[0].Enabled);
  ASSERT_FALSE(app_->SetPluginEnabled("kit", true));
  EXPECT_TRUE(app_->Plugins()[0].Enabled);
  // One rebuild for each switch. The unknown name below returns an error without causing another.
  EXPECT_EQ(Builds(), builds + 2);
  EXPECT_EQ(app_->SetPluginEnabled("nope", true).Message(), R"(plugin "nope" is not installed)");
  EXPECT_EQ(Builds(), builds + 2);

  // An update plans a fresh copy from the recorded source, then applies that plan.
  files = pt::NativePackage("kit", "2.0.0", {"one", "two"});
  repos.Commit("acme", "kit", files);
  EXPECT_EQ(app_->PlanPluginUpdate("nope").error().Message(), R"(plugin "nope" is not installed)");
  // An empty plan id is refused here too, so an update cannot skip its plan.
  EXPECT_FALSE(app_->UpdatePlugin("kit", ""));
  auto plan = app_->PlanPluginUpdate("kit");
  ASSERT_TRUE(plan) << plan.error().Message();
  const base::Json p = parsed(*plan);
  // No replace option is passed, although a plain second install of the same name is refused; the
  // update takes care of replacing the old copy itself.
  auto updated = app_->UpdatePlugin("kit", p.value("planId", ""));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_TRUE(parsed(*updated).value("ok", false)) << *updated;
  rows = app_->Plugins();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Version, "2.0.0");
  // Two skills instead of one show that the row is read from the new files and not only given a
  // new version.
  EXPECT_EQ(rows[0].Skills, 2);
  EXPECT_EQ(repos.ClonesLeft(), 0);

  // A package recorded without its source cannot be updated.
  ASSERT_FALSE(pluginpkg::Upsert(base::Background(), home_,
                                 {.Name = "local", .Root = src_.path(), .Enabled = false}));
  EXPECT_EQ(app_->PlanPluginUpdate("local").error().Message(),
            R"(plugin "local" has no recorded source)");

  // Removal: an unknown name is an error, not a success; the real one goes with its files.
  builds = Builds();
  EXPECT_EQ(app_->RemovePlugin("nope").Message(), R"(plugin "nope" is not installed)");
  EXPECT_EQ(Builds(), builds);
  ASSERT_FALSE(app_->RemovePlugin(" kit "));
  EXPECT_THAT(Names(), ElementsAre("local"));
  EXPECT_FALSE(fs::exists(PluginsDir() + "/kit"));
  // Only the successful removal rebuilds; the trimmed " kit " is found just like "kit".
  EXPECT_EQ(Builds(), builds + 1);
  (void)tab;
}

TEST_F(PluginPackagesTest, RemovalFailuresAndRefusals) {
  Start();
  // Two tabs, because work in the active tab and work in a background tab must both block changes
  // to the plugins.
  auto a = BuiltTab(true);
  auto b = BuiltTab(false);
  writeOpsPackage(src_ / "ops", src_ / "ran");
  ASSERT_TRUE(PlanAndInstall(src_ / "ops").value("ok", false));

  // Another tab runs a turn: refused before anything is uninstalled.
  Ctrl(b)->SetBusy(true);
  // Taken once for the whole group of refusals; the comparison after the last one shows that none
  // of them rebuilt a tab.
  const size_t builds = Builds();
  base::Error busy = app_->RemovePlugin("ops");
  ASSERT_TRUE(busy);
  EXPECT_THAT(busy.Message(), HasSubstr("plugins"));
  EXPECT_THAT(Names(), ElementsAre("ops"));
  // The active tab's own work refuses the switches and installs the same way.
  Ctrl(b)->SetBusy(false);
  Ctrl(a)->SetBusy(true);
  EXPECT_THAT(app_->SetPluginEnabled("ops", false).Message(), HasSubstr("plugins"));
  EXPECT_TRUE(app_->Plugins()[0].Enabled);
  // Even a dry run is refused while the tab is busy, since it would refresh the tab although it
  // applies nothing.
  EXPECT_FALSE(app_->InstallPlugin(src_ / "ops", {.DryRun = true}));
  Ctrl(a)->SetBusy(false);
  EXPECT_EQ(Builds(), builds);

  // The state cannot be locked: the removal fails, and says so.
  fs::remove(home_ + "/plugin-packages.json.lock");
  // A directory in place of the lock file makes opening it fail. The file has to go first, because
  // a directory cannot be created over it.
  fs::create_directories(home_ + "/plugin-packages.json.lock");
  base::Error failed = app_->RemovePlugin("ops");
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.Message(), HasSubstr("lock plugin state"));
  // A failed removal must leave both halves in place, the recorded row and the files on disk, so
  // that it can be tried again.
  EXPECT_THAT(Names(), ElementsAre("ops"));
  EXPECT_TRUE(fs::exists(PluginsDir() + "/ops"));
  fs::remove_all(home_ + "/plugin-packages.json.lock");
  // The same call succeeds once the lock path is free, so the failure left nothing behind that
  // blocks a retry.
  EXPECT_FALSE(app_->RemovePlugin("ops"));
  EXPECT_THAT(Names(), IsEmpty());
}

TEST_F(PluginPackagesTest, BoundOperations) {
  Start();
  BuiltTab();
  Bridge bridge(1);
  // Has to equal the origin passed to Dispatch in the helper below.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Folds success and failure into one string, so both kinds of outcome can be compared as text.
  const auto call = [&](const std::string& msg) {
    auto r = bridge.Dispatch("kestovan://app", msg);
    return r ? *r : "error: " + r.error().Message();
  };
  EXPECT_EQ(call(R"({"op":"Plugins"})"), "[]");
  EXPECT_EQ(call(R"({"op":"PluginDoctor","args":["x"]})"),
            R"({"name":"x","root":"","enabled":false,"skills":0,"commands":0,"hooks":0,)"
            R"("mcpServers":0,"error":"plugin is not installed"})");
  // "/src" need not exist: the options are checked first, so the complaint is about "link" and not
  // about the source.
  EXPECT_EQ(call(R"({"op":"InstallPlugin","args":["/src",{"link":"yes"}]})"),
            R"(error: plugin install options: "link" must be a boolean)");
  // A blank source is not caught by the binding; the message is the tool's own, passed through.
  // The blank name below behaves the same way.
  EXPECT_EQ(call(R"({"op":"PlanPluginInstall","args":[" ",{}]})"),
            "error: install_source requires a non-empty source");
  EXPECT_EQ(call(R"({"op":"RemovePlugin","args":[" "]})"),
            "error: install_source: op=uninstall requires a non-empty name");
  writeOpsPackage(src_ / "ops", src_ / "ran");
  const std::string plan =
      call(R"({"op":"PlanPluginInstall","args":[")" + (src_ / "ops") + R"(",{}]})");
  // The tool's answer crosses as its JSON text.
  auto text = base::ParseJson(plan);
  // The answer is encoded twice: the outer parse yields a JSON string, and only parsing that
  // string gives the object with "status".
  ASSERT_TRUE(text && text->is_string()) << plan;
  EXPECT_EQ(parsed(text->get<std::string>()).value("status", ""), "planned");
  bridge.Close();
}

}  // namespace
}  // namespace kestovan::desktop
