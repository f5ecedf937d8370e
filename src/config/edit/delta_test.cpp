/*
 * Checks the delta mostly as exact text, blank lines and lone headers included, because that text
 * is merged into a user's file. Most tests change a default configuration through deltaOf and
 * compare the result; where quoting or list handling matters, deltaReadBack decodes the text over
 * fresh defaults instead. The last test goes through real loads from files, to show that prices
 * and keys filled in by a load do not produce provider tables.
 */
#include "config/edit/delta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/credentials/credential_sources.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts from fresh defaults, so the text shows the effect of the given change alone. The system
// is fixed to linux unless a test names another, which keeps the sandbox results independent of
// the host.
std::string deltaOf(const std::function<void(Config&)>& change, std::string_view goos = "linux") {
  Config cfg = Default();
  change(cfg);
  return renderTOMLProjectDeltaForGOOS(&cfg, goos);
}

// The delta decoded over the defaults, as the next load of the project file reads it.
Config deltaReadBack(const Config& cfg) {
  // Has to start from the defaults, since the delta leaves out whatever equals them.
  Config back = Default();
  const std::string text = renderTOMLProjectDeltaForGOOS(&cfg, "linux");
  auto meta = DecodeTOML(text, back);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(meta.has_value()) << meta.error().Message() << "\n" << text;
  return back;
}

TEST(ProjectDeltaTest, DefaultsRenderNothing) {
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
  Config d = Default();
  EXPECT_EQ(RenderTOMLProjectDelta(&d), "");
  // The built-in providers as an edit load leaves them are still the defaults.
  Config loaded = Default();
  (void)normalizeConfigForEdit(loaded);
  EXPECT_EQ(RenderTOMLProjectDelta(&loaded), "");
}

// Each case: the change and the exact delta.
TEST(ProjectDeltaTest, SectionsAndTheirConditions) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    // The complete text, so a missing blank line or a stray header fails the case as well.
    std::string want;
  };
  // The cases with only a header come from comparing stored values for the section but effective
  // values for the key: "classic" and an empty permission mode differ from the defaults as text,
  // yet mean the same.
  const Case cases[] = {
      {"theme", [](Config& c) { c.ui.theme = "dark"; }, "[ui]\ntheme = \"dark\"\n\n"},
      {"classic layout: header only", [](Config& c) { c.ui.shortcut_layout = "classic"; },
       "[ui]\n\n"},
      {"empty permission mode", [](Config& c) { c.permissions.mode = ""; }, "[permissions]\n\n"},
      {"proxy port alone", [](Config& c) { c.network.proxy.port = 8080; },
       "[network]\n[network.proxy]\ntype = \"socks5\"\nport = 8080\n\n"},
      {"proxy mode normalised", [](Config& c) { c.network.proxy_mode = " Custom "; },
       "[network]\nproxy_mode = \"custom\"\n\n"},
      {"skills depth above 5", [](Config& c) { c.skills.max_depth = 9; },
       "[skills]\nmax_depth = 5\n"},
      {"skills depth below 1", [](Config& c) { c.skills.max_depth = -3; },
       "[skills]\nmax_depth = 1\n"},
      {"skills paths, then the next header directly",
       [](Config& c) {
         // No skill is disabled here, so [skills] ends without a blank line and [permissions]
         // follows at once.
         c.skills.paths = {"a"};
         c.permissions.mode = "auto";
       },
       "[skills]\npaths = [\"a\"]\n[permissions]\nmode = \"auto\"\n\n"},
      {"disabled skills close the section",
       [](Config& c) {
         // Three names shrink to one: "foo" repeats "Foo" in another case, and "bad name!" is
         // dropped. The remaining name also brings the closing blank line.
         c.skills.disabled_skills = {"Foo", "foo", "bad name!"};
       },
       "[skills]\ndisabled_skills = [\"Foo\"]\n\n"},
      {"negative bash timeout", [](Config& c) { c.tools.bash_timeout_seconds = -1; },
       "[tools]\nbash_timeout_seconds = -1\n\n"},
      {"negative MCP start-up timeout", [](Config& c) { c.tools.mcp_startup_timeout_seconds = -1; },
       ""},
      {"stalled warning 0", [](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 0; },
       ""},
      {"subagent depth 0", [](Config& c) { c.agent.max_subagent_depth = 0; },
       "[agent]\nmax_subagent_depth = 0\n\n"},
      {"reasoning language auto is not written",
       [](Config& c) { c.agent.reasoning_language = "detect"; }, ""},
      {"reasoning language", [](Config& c) { c.agent.reasoning_language = "CN"; },
       "[agent]\nreasoning_language = \"zh\"\n\n"},
      {"empty keep list", [](Config& c) { c.agent.keep = StringList{}; }, "[agent]\nkeep = []\n\n"},
      {"top level",
       [](Config& c) {
         // Top-level keys have no header and no closing blank line. The cleared model is written
         // as an empty string.
         c.config_version = 7;
         c.default_model = "";
         c.language = "zh";
       },
       "config_version = 7\ndefault_model = \"\"\nlanguage = \"zh\"\n"},
      {"version below 1 is the default", [](Config& c) { c.config_version = 0; }, ""},
      {"statusline and shell",
       [](Config& c) {
         // The statusline is changed first but comes out last: the order is that of the renderer,
         // not of the changes.
         c.statusline.command = "echo hi";
         c.tools.shell.prefer = "zsh";
       },
       "[tools.shell]\nprefer = \"zsh\"\n\n[statusline]\ncommand = \"echo hi\"\n\n"},
      {"sandbox off on linux", [](Config& c) { c.sandbox.bash = "off"; },
       "[sandbox]\nbash = \"off\"\n\n"},
      {"sandbox network", [](Config& c) { c.sandbox.network = false; },
       "[sandbox]\nnetwork = false\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(deltaOf(c.change), c.want) << c.name;

  // On Windows the bash mode is always "off": a stored "off" writes nothing.
  EXPECT_EQ(deltaOf([](Config& c) { c.sandbox.bash = "off"; }, "windows"), "");
  // The second change opens the section on windows, which shows that the bash key itself is held
  // back and not just the table.
  EXPECT_EQ(deltaOf(
                [](Config& c) {
                  c.sandbox.bash = "off";
                  c.sandbox.allow_write = {"/tmp"};
                },
                "windows"),
            "[sandbox]\nallow_write = [\"/tmp\"]\n\n");
}

// Sets all of these at once; the empty result shows that none of them gives a key or opens a
// table.
TEST(ProjectDeltaTest, NeverCarriedKeys) {
  const std::string text = deltaOf([](Config& c) {
    c.credentials_store = "keyring";
    c.desktop.language = "zh";
    c.cli.update_channel = "beta";
    c.telemetry.cli_metrics = "off";
    c.notifications.enabled = true;
    c.environment.enabled = false;
    c.bot.enabled = true;
    c.serve.token = "t";
    c.secrets.filter_subprocess_env = true;
    c.remote.import_ssh_config = true;
    c.agent.max_steps = 9;
    c.agent.planner_max_steps = 9;
    c.agent.guardian_model = "g";
    c.agent.guardian_temperature = 0.3;
    c.agent.recovery_temperature = 0.3;
    c.agent.max_subagent_concurrency = 1;
    c.agent.max_parallel_writers = 1;
    c.agent.auto_plan = "on";
    c.agent.auto_plan_classifier = "x";
    c.tools.search.engine = "rg";
    // This one does make the sandbox tables compare as different. The section still stays out
    // because no key line was collected for it.
    c.sandbox.forbid_read = {"/secret"};
  });
  EXPECT_EQ(text, "");
}

TEST(ProjectDeltaTest, SystemPrompt) {
  // Trimmed, the closing quotes on its last line.
  EXPECT_EQ(deltaOf([](Config& c) { c.agent.system_prompt = "\n\n  Be brief.\nAlways.  \n\n"; }),
            "[agent]\nsystem_prompt = \"\"\"\nBe brief.\nAlways.\"\"\"\n\n");
  // The built-in prompt with blank lines around it is the default.
  EXPECT_EQ(deltaOf([](Config& c) { c.agent.system_prompt = "\n" + c.agent.system_prompt + "\n"; }),
            "");
  // Prompts that the plain form would not read back unchanged still do.
  for (const std::string prompt : {"a \\ b", "say \"\"\" twice", "mix ''' and \"\"\" and \\n"}) {
    // The prompts contain backslashes and both kinds of triple quotes, which could end a TOML
    // string early or be read as escapes.
    Config cfg = Default();
    cfg.agent.system_prompt = prompt;
    // The temperature is written after the prompt, so reading it back shows that the prompt's
    // string was closed in the right place. 0.25 is exact in binary, which makes the equality
    // check sound.
    cfg.agent.temperature = 0.25;
    const Config back = deltaReadBack(cfg);
    EXPECT_EQ(back.agent.system_prompt, prompt);
    EXPECT_EQ(back.agent.temperature, 0.25);
  }
}

TEST(ProjectDeltaTest, Providers) {
  Config cfg = Default();
  ProviderEntry gw;
  gw.name = "gw";
  gw.kind = "openai";
  gw.base_url = "https://gw.example/v1";
  gw.models = {"m1", "m2"};
  gw.default_model = "m2";
  // Must not appear in the output, because the models list takes precedence over the single model.
  gw.model = "ignored";
  gw.api_key_env = "GW_KEY";
  // Set but empty, and the flag below set but false: both are expected as lines, unlike settings
  // that are absent.
  gw.vision_models = StringList{};
  gw.responses_stateful = false;
  gw.context_window = 4096;
  gw.no_proxy = true;
  cfg.providers.push_back(gw);
  const std::string text = RenderTOMLProjectDelta(&cfg);
  // The built-in entries are written too, in list order.
  EXPECT_THAT(text, HasSubstr("[[providers]]\nname        = \"orcalume-flash\"\n"));
  // Fixes the padding and the order of the keys as well as their values.
  const std::string want_gw =
      "[[providers]]\n"
      "name        = \"gw\"\n"
      "kind        = \"openai\"\n"
      "base_url    = \"https://gw.example/v1\"\n"
      "models      = [\"m1\", \"m2\"]\n"
      "default     = \"m2\"\n"
      "api_key_env = \"GW_KEY\"\n"
      "responses_stateful = false\n"
      "context_window = 4096\n"
      "vision_models = []\n"
      "no_proxy    = true\n"
      "\n";
  // The entry was added last and no later section differs from the defaults, so the text has to
  // end with it.
  EXPECT_TRUE(text.ends_with(want_gw)) << text;
  const Config back = deltaReadBack(cfg);
  // Two built-in entries plus the new one: reading the delta over the defaults must not double the
  // built-in ones. Index 2 is the added provider.
  ASSERT_EQ(back.providers.size(), 3u);
  EXPECT_EQ(back.providers[2].models, gw.models);
  EXPECT_EQ(back.providers[2].vision_models, StringList{});

  // A run-time field alone makes the list differ.
  Config keyed = Default();
  // This field has no line of its own in the output, but the comparison of entries includes it, so
  // the whole list is written.
  keyed.providers[0].persisted_official_currency = "CNY";
  EXPECT_THAT(RenderTOMLProjectDelta(&keyed), HasSubstr("[[providers]]"));
}

TEST(ProjectDeltaTest, MCPServers) {
  Config cfg = Default();
  auto plugin = [](std::string name, std::string_view source) {
    PluginEntry p;
    p.name = std::move(name);
    p.command = "srv";
    p.source = std::string(source);
    return p;
  };
  PluginEntry project = plugin("proj", MCPSourceProjectConfig);
  project.call_timeout_seconds = 30;
  // Neither entry is usable, one having a blank name and the other a timeout of 0, so no
  // tool_timeout_seconds line is expected for this server.
  project.tool_timeout_seconds = {{" ", 5}, {"slow", 0}};
  PluginEntry unknown = plugin("plain", "");
  unknown.command.clear();
  unknown.url = "https://mcp.example";
  // An explicit false has to appear in the text, while the tier set below must not.
  unknown.auto_start = false;
  unknown.tool_timeout_seconds = {{"slow", 90}};
  unknown.tier = "eager";
  PluginEntry json = plugin("json", MCPSourceProjectMCPJSON);
  PluginEntry package = plugin("pkg", MCPSourcePluginPackage);
  PluginEntry user = plugin("user", MCPSourceUserConfig);
  // The entries to keep are mixed with others, which checks both the filter by source and that the
  // remaining two keep their order.
  cfg.plugins = {project, json, unknown, package, user};
  EXPECT_EQ(RenderTOMLProjectDelta(&cfg),
            "[[plugins]]\n"
            "name    = \"proj\"\n"
            "command = \"srv\"\n"
            "# Per-server MCP call timeout; 0 keeps the global/default cap.\n"
            "call_timeout_seconds = 30\n"
            "\n"
            "[[plugins]]\n"
            "name    = \"plain\"\n"
            "url     = \"https://mcp.example\"\n"
            "# Raw MCP tool names with per-tool call timeouts.\n"
            "tool_timeout_seconds = { \"slow\" = 90 }\n"
            "auto_start = false\n"
            "\n");
}

TEST(ProjectDeltaTest, NotANumberAlwaysDiffers) {
  // A not-a-number value is unequal even to itself, so it always counts as changed; nan is also
  // valid TOML for a float.
  const std::string text = deltaOf([](Config& c) { c.agent.compact_ratio = std::nan(""); });
  EXPECT_EQ(text, "[agent]\ncompact_ratio = nan\n\n");
}

// A project file loaded for editing, or the merged configuration of a workspace whose files
// declare no providers, holds the built-in providers with prices and keys filled in by the load:
// no provider table may leak into the project file from them.
class ProjectDeltaLoadTest : public testenv::LoadEnvTest {};

TEST_F(ProjectDeltaLoadTest, LoadedBuiltinProvidersStayOut) {
  Write(work_ + "/kestovan.toml", "[ui]\ntheme = \"dark\"\n");
  // Gives the load a key to resolve for the first built-in provider.
  Write(home_ + "/.env", "ORCALUME_API_KEY=sk-test\n");
  auto edit = loadForEditStrict(work_ + "/kestovan.toml", false);
  ASSERT_TRUE(edit) << edit.error().Message();
  // The edit load has filled in prices, yet only the theme from the file comes back.
  EXPECT_EQ(RenderTOMLProjectDelta(&edit->config), "[ui]\ntheme = \"dark\"\n\n");

  auto merged = LoadForRootReadOnly(work_);
  ASSERT_TRUE(merged) << merged.error().Message();
  ASSERT_FALSE(merged->providers.empty());
  // Confirms that the load really resolved a key. Without it the next check would not reach the
  // part of providersEqualBuiltin that resolves keys for its reference list.
  EXPECT_EQ(merged->providers[0].resolved_api_key, "sk-test");
  EXPECT_THAT(RenderTOMLProjectDelta(&*merged), Not(HasSubstr("[[providers]]")));

  // A desktop currency changes the official prices the load fills in; still no table.
  Write(work_ + "/kestovan.toml", "[desktop]\ncurrency = \"USD\"\n");
  // The currency reaches the reference list through the desktop settings copied from the view. The
  // desktop table is itself never written, so the delta is empty.
  auto usd = loadForEditStrict(work_ + "/kestovan.toml", false);
  ASSERT_TRUE(usd);
  EXPECT_EQ(RenderTOMLProjectDelta(&usd->config), "");
}

}  // namespace
}  // namespace kestovan::config
