// The management commands through the controller's submit pipeline, over a real configuration
// file, plugin state and workspace trust store in a temporary program home.
#include "control/mgmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "config/load_testenv.h"
#include "control/controller_testing.h"
#include "hook/runner.h"
#include "i18n/i18n.h"
#include "pluginpkg/describe.h"
#include "trust/trust.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// MCP manager of a host with connected servers and recorded start-up failures.
class mgmtTestMCP final : public mcpManager {
 public:
  // Tests change these lists after the controller is built; both getters return fresh copies, so
  // the next list text shows the change without a rebuild.
  std::vector<std::string> names;
  std::vector<mcp::Failure> fails;
  std::vector<std::string> serverNames() override { return names; }
  std::vector<mcp::Failure> failures() override { return fails; }
  std::vector<mcp::Prompt> prompts() override { return {}; }
  // Fails whatever it is asked, so a test that reached it would get an error and no made-up
  // content.
  base::Result<std::string> readResource(const base::Context&, std::string_view,
                                         std::string_view) override {
    return base::Fail(ErrNoMCPServersConnected);
  }
};

// One provider per case: acme mixes two chat models with an embedding model, solo sets a single
// `model`, embeds has nothing but an embedding model, and locked needs a key variable that stays
// unset until a test writes it.
constexpr std::string_view kMgmtConfig =
    "[[providers]]\n"
    "name = \"acme\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"m1\", \"text-embedding-3-small\", \"m2\"]\n"
    "\n"
    "[[providers]]\n"
    "name = \"solo\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"only\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"embeds\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"text-embedding-3-small\"]\n"
    "\n"
    "[[providers]]\n"
    "name = \"locked\"\n"
    "kind = \"openai\"\n"
    "base_url = \"https://llm.example.com/v1\"\n"
    "api_key_env = \"MGMT_TEST_LOCKED_KEY\"\n"
    "models = [\"x1\"]\n";

class MgmtTest : public ::testing::Test, public ControllerDriver {
 protected:
  // The order matters: At creates the folders and PATH is read from the real environment before
  // the override takes effect, and user_ is set up after env_, so it starts under the overridden
  // variables.
  MgmtTest()
      : env_({{"KESTOVAN_HOME", At("home")},
              {"KESTOVAN_STATE_HOME", At("state")},
              {"HOME", At("userhome")},
              {"PATH", base::env::Get("PATH")}}),
        user_(At("userhome")) {}

  // Creates the whole path as a folder, even when only its name is wanted. For a path that must
  // become a file, take At of the parent and append the file name.
  std::string At(const std::string& rel) {
    const fs::path p = fs::path(dir.path()) / rel;
    fs::create_directories(p);
    return p.string();
  }
  // Replaces earlier content, so a second Write to config.toml leaves nothing of the first. Binary
  // mode keeps the line breaks as given.
  static void Write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
  // The notices one submitted line added.
  std::vector<std::string> Answer(const std::shared_ptr<Controller>& c, std::string_view line) {
    // The sink collects notices over the whole test, so the answer is the tail past the old count:
    // with 3 notices before and 4 after, the fourth is returned. This relies on Submit having
    // delivered the notice by the time it returns, which also holds for lines submitted while a
    // turn runs.
    const size_t before = Notices().size();
    c->Submit(line);
    std::vector<std::string> all = Notices();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // With run_as left empty the skill is an ordinary one; kRunAsSubagent is what gives it the extra
  // mark in the skill list.
  static skill::Skill Skill(std::string name, std::string description, std::string run_as = "") {
    skill::Skill s;
    s.Name = std::move(name);
    s.Description = std::move(description);
    s.RunAs = std::move(run_as);
    s.Scope = std::string(skill::kScopeGlobal);
    return s;
  }

  base::env::ScopedOverride env_;
  config::testenv::FakeUser user_;
};

TEST_F(MgmtTest, DispatchRows) {
  const auto& en = i18n::English();
  Parts p = Base();
  // foo is put in AllSkills alone: enabling and disabling find it by name, while the list, which
  // shows the enabled skills, still answers that none are defined.
  p.AllSkills = {Skill("foo", "does foo")};
  auto c = Build(std::move(p));
  const std::string home = At("home");
  // Taken from the same functions the command uses, so these rows check the routing and not the
  // wording. The dereference needs both calls to succeed.
  const std::string plugins_none = *pluginpkg::InstalledListText(home);
  const std::string plugin_x = *pluginpkg::InstalledShowText(home, "x");

  struct row {
    std::string line;
    std::string want;  // the one notice; a prefix when prefix is set
    bool prefix = false;
  };
  // The rows share one controller and run in order, so the disable row must come before the enable
  // row that undoes it. Subcommands of /hooks, /skill(s) and /plugin(s) match in any case (LIST,
  // Disable, LS), and an unknown one is echoed as typed. For /mcp, `connect` must be spelled
  // exactly and be followed by a name; otherwise the list is the answer. Runs of blanks separate
  // words, and surplus words are ignored, as in "/hooks  ls  extra".
  const std::vector<row> rows = {
      // The first word is compared exactly: these go on to custom commands and skills.
      {"/MCP", "unknown command: /MCP"},
      {"/Hooks list", "unknown command: /Hooks list"},
      {"/Memory list", "unknown command: /Memory list"},
      {"/memory bogus", "unknown /memory subcommand bogus\nusage: /memory [", true},
      {"/mcp", std::string(en.ListMcpNone)},
      {"/mcp connect", std::string(en.ListMcpNone)},
      {"/mcp Connect x", std::string(en.ListMcpNone)},
      {"/mcp connect nosuch", "mcp connect: ", true},
      {"/hooks", std::string(en.ListHooksNone)},
      {"/hooks LIST", std::string(en.ListHooksNone)},
      {"/hooks  ls  extra", std::string(en.ListHooksNone)},
      {"/hooks Add x", "unknown /hooks subcommand Add \u2014 try: /hooks or /hooks list"},
      {"/model anything else", "models (active: ", true},
      {"/skills enable", "skills: none defined", true},
      {"/skill", "skills: none defined", true},
      {"/skill enable nosuch", "skill enable: unknown skill: nosuch"},
      {"/skill Disable foo",
       "disabled skill foo \u2014 restart or refresh the session for the prompt and tools to "
       "update"},
      {"/skills ENABLE foo",
       "enabled skill foo \u2014 restart or refresh the session for the prompt and tools to "
       "update"},
      {"/plugins", plugins_none},
      {"/plugin LS", plugins_none},
      {"/plugins show", "usage: /plugins show <name>"},
      {"/plugins cat x", plugin_x},
      {"/plugins Remove x",
       "unknown /plugins subcommand Remove - try: /plugins or /plugins show "
       "<name>"},
      {"/provider nosuch", "unknown provider \"nosuch\""},
      {"/provider locked", "unknown provider \"locked\""},  // not usable without its key
      {"/migrate --bogus", "migration rescue: unknown /migrate option", true},
      {"/reload-cmd", "commands reloaded (0 available)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<std::string> got = Answer(c, r.line);
    // Stops the test at the first line with no answer or several, since got[0] below needs exactly
    // one.
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    if (r.prefix) {
      EXPECT_THAT(got[0], StartsWith(r.want));
    } else {
      EXPECT_EQ(got[0], r.want);
    }
  }
  // Fixes the wording that the "/plugins cat x" row could only compare with the function's own
  // output.
  EXPECT_EQ(plugin_x, "plugin \"x\" is not installed");
  // The skill switches reach the user configuration.
  Answer(c, "/skill disable foo");
  // The rows above left foo enabled, so this result comes from the disable just submitted.
  EXPECT_FALSE(c->SkillEnabled("foo"));
  EXPECT_THAT(Read(fs::path(home) / "config.toml"), HasSubstr("\"foo\""));
  Answer(c, "/skills enable foo");
  EXPECT_TRUE(c->SkillEnabled("foo"));
  // No line started a turn.
  EXPECT_TRUE(Requests().empty());
  // An empty request list alone would miss a turn that ended before it asked the model anything.
  EXPECT_EQ(sink->Count(event::Kind::TurnDone), 0u);
}

TEST_F(MgmtTest, ModelAndProviderTextsFollowTheConfigurationFile) {
  Write(fs::path(At("home")) / "config.toml", kMgmtConfig);
  Parts p = Base();
  // The label starts with a model name; the active provider comes from the model reference.
  p.Label = "acme + planner m2";
  // The label names both acme and m2, which exist in the file, so an active mark read from the
  // label would land on acme. The expected list marks solo.
  p.ModelRef = "solo/only";
  auto c = Build(std::move(p));
  // A second command object on the same controller, so that texts can be called directly. It holds
  // the controller weakly and does not keep it alive.
  controllerManagement m(c);

  // Of acme's three configured models the embedding one is dropped. embeds has no chat model left
  // and adds no line, and locked is absent while its key is unset.
  EXPECT_EQ(m.modelListText(),
            "models (active: acme + planner m2)\n"
            "  acme/m1\n"
            "  acme/m2\n"
            "  solo/only\n"
            "switch with the model switcher, or type /model <provider/model>");
  // acme counts 3 - 1 = 2 models and solo counts its single `model`. embeds counts 1 although it
  // adds nothing to the model list, because its `models` setting is used when no chat model
  // remains.
  EXPECT_EQ(m.providerListText(),
            "providers (/provider <name> to switch)\n"
            "  acme \u2014 2 models\n"
            "  solo \u2014 1 models (active)\n"
            "  embeds \u2014 1 models\n"
            "switch with /provider <name>");
  // Two or more models give one line each and a placeholder in the switch hint; a single model
  // gives one line with the complete reference to type.
  EXPECT_EQ(m.providerSwitchText("acme"),
            "provider acme \u2014 2 models:\n"
            "  acme/m1\n"
            "  acme/m2\n"
            "switch with /model acme/<model>");
  EXPECT_EQ(m.providerSwitchText("solo"),
            "provider solo \u2014 model: only (switch with /model solo/only)");
  // No chat model: the `models` setting stands in.
  EXPECT_EQ(m.providerSwitchText("embeds"),
            "provider embeds \u2014 model: text-embedding-3-small (switch with /model "
            "embeds/text-embedding-3-small)");
  // Provider names are compared exactly, so a different case is an unknown provider.
  EXPECT_EQ(m.providerSwitchText("Solo"), "unknown provider \"Solo\"");

  // The same through the pipeline; "/provider" with a name answers the details.
  EXPECT_EQ(Answer(c, "/provider"), std::vector<std::string>{m.providerListText()});
  // Only the first word after the command is taken as the name; "extra" changes nothing.
  EXPECT_EQ(Answer(c, "/provider solo extra"),
            std::vector<std::string>{m.providerSwitchText("solo")});

  // The file is read afresh: with the key present the locked provider is usable.
  Write(fs::path(At("home")) / ".env", "MGMT_TEST_LOCKED_KEY=k\n");
  // The pattern spans a whole line, from break to break, so it also shows that locked is listed
  // without the active mark.
  EXPECT_THAT(m.providerListText(), HasSubstr("\n  locked \u2014 1 models\n"));
  EXPECT_THAT(m.modelListText(), HasSubstr("\n  locked/x1\n"));

  // A provider without any model.
  Write(
      fs::path(At("home")) / "config.toml",
      "[[providers]]\nname = \"bare\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n");
  // The new file sets neither `model` nor `models`. Such a provider stays in the provider list
  // with a count of 0, and asking for it gives this text in place of a switch hint.
  EXPECT_EQ(m.providerSwitchText("bare"), "provider bare has no configured models");
  EXPECT_THAT(m.providerListText(), HasSubstr("\n  bare \u2014 0 models\n"));
}

TEST_F(MgmtTest, ConfigurationThatFailsToLoadSpoilsOnlyModelAndProviderTexts) {
  // A configuration path that resolves unsafely fails the load: the project file is a link out
  // of the workspace.
  Write(fs::path(At("outside")) / "kestovan.toml", kMgmtConfig);
  fs::create_symlink(fs::path(At("outside")) / "kestovan.toml",
                     fs::path(Workspace()) / "kestovan.toml");
  // The controller itself still builds over the broken project file; the error shows up when a
  // text loads the configuration.
  auto c = Build();
  controllerManagement m(c);
  // The expected message comes from loading the same root directly, so the checks below fix the
  // prefix and that the error is passed on unchanged.
  auto cfg = config::LoadForRootReadOnly(Workspace());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(m.modelListText(), "model: " + cfg.error().Message());
  EXPECT_EQ(m.providerListText(), "provider: " + cfg.error().Message());
  EXPECT_EQ(m.providerSwitchText("acme"), "provider: " + cfg.error().Message());
  // The skill list does not depend on the configuration load, so it answers as usual.
  EXPECT_EQ(m.skillListText(), std::string(i18n::English().ListSkillsNone));
}

TEST_F(MgmtTest, SkillListMarksSubagentSkills) {
  Parts p = Base();
  // These go in EnabledSkills, the set that "/skills" prints and counts. The second one runs as a
  // subagent and so gets the mark between its name and the dash.
  p.EnabledSkills = {Skill("lint", "runs the linters"),
                     Skill("review", "reviews the diff", std::string(skill::kRunAsSubagent))};
  auto c = Build(std::move(p));
  EXPECT_EQ(Answer(c, "/skills"), std::vector<std::string>{"skills (2)\n"
                                                           "  /lint \u2014 runs the linters\n"
                                                           "  /review \U0001F9EC \u2014 reviews "
                                                           "the diff"});
}

TEST_F(MgmtTest, MCPListWithServersAndStartupFailures) {
  auto mcp = std::make_shared<mgmtTestMCP>();
  mcp->names = {"files", "web"};
  mcp->fails = {mcp::Failure{.Name = "db", .Transport = "stdio", .Error = "exit status 1"}};
  Parts p = Base();
  p.MCP = mcp;
  auto c = Build(std::move(p));
  // With both parts present, the servers come first and one empty line separates them from the
  // failures.
  EXPECT_EQ(Answer(c, "/mcp"), std::vector<std::string>{"mcp servers\n"
                                                        "  files\n"
                                                        "  web\n"
                                                        "\n"
                                                        "MCP startup failures:\n"
                                                        "  db (stdio): exit status 1"});
  controllerManagement m(c);
  // The controller shares this object, so clearing the names here changes its next answer. With no
  // servers left, their heading and the separating empty line go too.
  mcp->names.clear();
  EXPECT_EQ(m.mcpListText(), "MCP startup failures:\n  db (stdio): exit status 1");
  mcp->fails.clear();
  mcp->names = {"files"};
  // With no failures the text ends at the last server, without a trailing line break.
  EXPECT_EQ(m.mcpListText(), "mcp servers\n  files");
}

TEST_F(MgmtTest, HooksListSkipsUntrustedProjectHooksUntilTrusted) {
  Write(fs::path(Workspace()) / ".kestovan" / "settings.json",
        R"({"hooks": {"PreToolUse": [{"match": "bash", "command": "echo project"}]}})");
  hook::ResolvedHook global;
  global.event = std::string(hook::EventStop);
  global.scope = std::string(hook::ScopeGlobal);
  global.Command = "notify-send done";
  Parts p = Base();
  // The runner gets the global hook alone, so the project hook in settings.json is one it does not
  // run and must be listed as skipped.
  p.Hooks = hook::NewRunner({global}, Workspace(), nullptr, nullptr);
  auto c = Build(std::move(p));
  // The rest of the test means nothing if the workspace starts out trusted.
  ASSERT_FALSE(trust::Trusted(Workspace()));

  // The global hook sets no match and is shown with "*"; the project hook shows its own match,
  // "bash".
  EXPECT_EQ(Answer(c, "/hooks"),
            std::vector<std::string>{
                "hooks (1 active)\n"
                "  Stop [global] * \u2014 notify-send done\n"
                "\n"
                "skipped project hooks (1) \u2014 this workspace is not trusted; /hooks trust "
                "enables them from the next runtime build\n"
                "  PreToolUse [project] bash \u2014 echo project"});

  EXPECT_EQ(Answer(c, "/hooks Trust"),
            std::vector<std::string>{"workspace trusted: enables hooks (1) \u2014 applies from "
                                     "the next runtime build (restart the session)"});
  EXPECT_TRUE(trust::Trusted(Workspace()));
  // The trust is in the state folder's store.
  auto state = trust::Store(trust::StatePath(At("state"))).Load();
  ASSERT_TRUE(state) << state.error().Message();
  // One trust command leaves exactly one workspace record in the store.
  EXPECT_EQ(state->Workspaces.size(), 1u);

  // This runtime still runs without them.
  EXPECT_THAT(Answer(c, "/hooks list"),
              ::testing::ElementsAre(HasSubstr(
                  "\n\nskipped project hooks (1) \u2014 the workspace is trusted; they run from "
                  "the next runtime build\n  PreToolUse [project] bash \u2014 echo project")));

  // A runtime that runs the project hooks lists them as active only.
  Parts q = Base();
  // This runner is given the project hooks and not the global one, hence one active hook. As it
  // runs the project hook itself, no skipped part follows.
  q.Hooks = hook::NewRunner(hook::Load(Workspace(), "", true).hooks, Workspace(), nullptr, nullptr);
  // The first controller is closed before a second one is built over the same folders.
  ctl->Close();
  auto d = Build(std::move(q));
  EXPECT_THAT(Answer(d, "/hooks"), ::testing::ElementsAre("hooks (1 active)\n"
                                                          "  PreToolUse [project] bash \u2014 "
                                                          "echo project"));
}

TEST_F(MgmtTest, HooksTrustReportsStoreFailuresAndNeedsAWorkspace) {
  // The state folder is a file: the trust store cannot be written.
  const std::string state_file = At("blocked") + "/state";
  Write(state_file, "not a folder");
  // Starts from the current variables so that the program home, user home and PATH stay as the
  // fixture set them; only the state folder changes. The inner override ends with the test body,
  // before the fixture's own.
  auto vars = base::env::Snapshot();
  vars["KESTOVAN_STATE_HOME"] = state_file;
  base::env::ScopedOverride env(vars);
  auto c = Build();
  std::vector<std::string> got = Answer(c, "/hooks trust");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], StartsWith("hooks trust: workspace trust: "));
  // A trust that could not be stored does not count for the running process either.
  EXPECT_FALSE(trust::Trusted(Workspace()));

  Parts p = Base();
  p.WorkspaceRoot = "";
  ctl->Close();
  auto d = Build(std::move(p));
  // The blocked state folder is still in effect here, yet the answer is about the missing
  // workspace: an empty root is turned down before a store failure could be reported.
  EXPECT_EQ(Answer(d, "/hooks trust"),
            std::vector<std::string>{"hooks trust: no workspace folder to trust"});
}

TEST_F(MgmtTest, ReloadCommandsWaitsForTheRunningTurn) {
  auto c = Build();
  // Written after Build, so the controller does not know the command until a reload succeeds.
  Write(fs::path(Workspace()) / ".kestovan" / "commands" / "deploy.md", "Deploy $1.\n");
  ctlLatch release;
  // Starts a turn whose body blocks on the latch, so the turn is certain to be running while the
  // lines below are submitted. The body refers to the latch by reference, so the latch must
  // outlive it.
  ASSERT_EQ(c->admit(
                [&release](const base::Context&) {
                  release.Wait();
                  return base::Error();
                },
                false),
            Admission::kStarted);
  EXPECT_EQ(
      Answer(c, "/reload-cmd"),
      std::vector<std::string>{"wait for the current turn to finish, then retry /reload-cmd"});
  // The refused reload must not have picked up deploy.md on the side.
  EXPECT_TRUE(c->Commands().empty());
  // Listing commands run beside the turn.
  EXPECT_EQ(Answer(c, "/mcp"), std::vector<std::string>{std::string(i18n::English().ListMcpNone)});
  release.Open();
  ASSERT_TRUE(WaitTurnDone(1));
  // The turn's finishing step ends just after its turn_done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Separates a turn that never finished from a failing reload: if the ten seconds ran out, the
  // reload below would be refused again.
  ASSERT_FALSE(c->Running());

  EXPECT_EQ(Answer(c, "/reload-cmd"), std::vector<std::string>{"commands reloaded (1 available)"});
  ASSERT_EQ(c->Commands().size(), 1u);
  // The command is named after its file, deploy.md, without the extension.
  EXPECT_EQ(c->Commands()[0].Name, "deploy");
}

TEST_F(MgmtTest, MemoryCommandGetsTheRestOfTheLine) {
  auto c = Build();
  controllerManagement m(c);
  // Without a memoryCommand even the exact word is left unhandled, so the line can go on to the
  // next handler.
  EXPECT_FALSE(m.managementNotice("/memory list"));
  std::vector<std::string> seen;
  m.memoryCommand = [&seen](std::string_view rest) {
    seen.emplace_back(rest);
    return "memory says " + std::string(rest);
  };
  const size_t before = Notices().size();
  // Blanks around the rest are dropped but those inside are kept: "/memory   show  project "
  // passes "show  project". The bare command passes an empty string.
  EXPECT_TRUE(m.managementNotice("/memory   show  project "));
  EXPECT_TRUE(m.managementNotice("/memory"));
  // The exact-case rule holds with the callback set as well: the line is not handled and the
  // callback does not run, so `seen` keeps two entries.
  EXPECT_FALSE(m.managementNotice("/Memory show"));
  EXPECT_EQ(seen, (std::vector<std::string>{"show  project", ""}));
  std::vector<std::string> all = Notices();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"memory says show  project", "memory says "}));
  for (const auto& e : sink->Of(event::Kind::Notice)) EXPECT_EQ(e.Level, event::Level::Info);
}

}  // namespace
}  // namespace kestovan::control
