/*
 * Checks RenderTOMLForScope over the whole template in three ways: against golden files, by
 * decoding the text and comparing it with the source configuration, and by looking for single
 * lines. The fixture first fixes the environment and folder lookups, because the header names the
 * user configuration path. decodeTemplateText is the shared way back from text to Config, and
 * providersAsWritten and pluginsAsWritten strip from the expected side what a file does not hold,
 * so that records can be compared directly. The EdgeCases table pins down clamping, normalising
 * and the choice between a live line and a commented example.
 */
#include "config/edit/template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "config/edit/render_values.h"
#include "config/edit/template_fixture.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;

// Pins the user configuration path to "~/.kestovan/config.toml" under a home that does not exist,
// so the header line is the same on every machine.
class TemplateRenderTest : public ::testing::Test {
 protected:
  // The home is given twice, through environment variables and through the folder lookups, so the
  // path in the header is the same whichever of the two is consulted. gtest calls this before each
  // test body, so both overrides are in place for the first render.
  void SetUp() override {
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", "/nonexistent-home/.kestovan"}, {"HOME", "/nonexistent-home"}});
    paths::OSFolders folders;
    folders.user_home_dir = [] { return std::string("/nonexistent-home"); };
    folders.user_config_dir = [] { return std::string("/nonexistent-home/.config"); };
    folders.user_cache_dir = [] { return std::string("/nonexistent-home/.cache"); };
    folders_.emplace(folders);
  }
  void TearDown() override {
    folders_.reset();
    env_.reset();
  }

 private:
  std::optional<base::env::ScopedOverride> env_;
  std::optional<paths::ScopedOSFolders> folders_;
};

std::string templateGoldenPath(const std::string& name) {
  return std::string(KESTOVAN_FIXTURES) + "/config_template/" + name + ".toml";
}

// Decodes rendered text over the built-in defaults, as a load of that one file would.
Config decodeTemplateText(const std::string& text) {
  Config out = Default();
  auto meta = DecodeTOML(text, out);
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value. After a failed decode the function still returns whatever out holds, with the
  // test already marked as failed.
  EXPECT_TRUE(meta.has_value()) << (meta ? "" : meta.error().Message()) << "\n" << text;
  if (meta) {
    // The message calls front(), which needs at least one element. Streamed operands are evaluated
    // only on failure, and this check fails exactly when the list is not empty.
    EXPECT_TRUE(meta->undecoded.empty())
        << "keys the model does not know: " << fmt::format("{}", meta->undecoded.front());
  }
  return out;
}

// The provider list as a file holds it: no resolved values, `model` only without `models`,
// `default` only with them.
std::vector<ProviderEntry> providersAsWritten(std::vector<ProviderEntry> list) {
  for (ProviderEntry& p : list) {
    p.resolved_api_key.clear();
    p.api_key_source = {};
    p.persisted_official_currency.clear();
    p.model_vision_override.reset();
    // The two conditions exclude each other. With models {a, b} and default b, model is cleared
    // and the default stays; with no models, model stays and the default is cleared.
    if (!p.models.empty()) p.model.clear();
    if (p.models.empty()) p.default_model.clear();
  }
  return list;
}

// Builds the plugin list expected back from the text: keep selects the servers the scope writes,
// their order is preserved, and fields that do not come back are cleared. The loop copies each
// entry, so the caller's list is unchanged.
std::vector<PluginEntry> pluginsAsWritten(const std::vector<PluginEntry>& list,
                                          const std::function<bool(const PluginEntry&)>& keep) {
  std::vector<PluginEntry> out;
  for (PluginEntry p : list) {
    if (!keep(p)) continue;
    p.source.clear();
    p.expansion_env.clear();
    p.tier.clear();
    // A tool timeout is written only with a non-blank name and a value above 0, so an entry such
    // as t = 0 goes while write = 90 would stay.
    std::erase_if(p.tool_timeout_seconds, [](const auto& kv) {
      return base::TrimSpace(kv.first).empty() || kv.second <= 0;
    });
    out.push_back(std::move(p));
  }
  return out;
}

// Clears only source, as pluginsAsWritten does on its side. An unexpected tier or expansion_env in
// the decoded list is left in place and still shows up as a difference.
std::vector<PluginEntry> pluginsAsDecoded(std::vector<PluginEntry> list) {
  for (PluginEntry& p : list) p.source.clear();
  return list;
}

TEST_F(TemplateRenderTest, GoldenFilesPerScope) {
  // The null check must come first, since a string_view cannot be built from a null pointer. Only
  // the exact value 1 turns on rewriting; an empty value or 0 still compares.
  const bool update = std::getenv("KESTOVAN_UPDATE_GOLDEN") != nullptr &&
                      std::string_view(std::getenv("KESTOVAN_UPDATE_GOLDEN")) == "1";
  const Config rich = testdata::richTemplateConfig();
  struct Case {
    std::string name;
    const Config* cfg;
    std::string scope;
  };
  // A null configuration makes the renderer use the built-in defaults. The name is also the golden
  // file's name, so a new row needs a new file, which a run in update mode writes.
  const std::vector<Case> cases = {
      {"defaults_user", nullptr, "user"}, {"defaults_project", nullptr, "project"},
      {"defaults_full", nullptr, "full"}, {"rich_user", &rich, "user"},
      {"rich_project", &rich, "project"}, {"rich_full", &rich, "full"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string got = RenderTOMLForScope(tc.cfg, tc.scope);
    const std::string path = templateGoldenPath(tc.name);
    if (update) {
      fs::create_directories(fs::path(path).parent_path());
      // An updating run writes the file and skips the comparison, so it proves nothing about the
      // text. Binary mode, here and when reading, keeps newline bytes as they are on each
      // platform.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path << " (KESTOVAN_UPDATE_GOLDEN=1 writes it)";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want) << "rendering differs from " << path
                         << " (KESTOVAN_UPDATE_GOLDEN=1 rewrites it)";
  }
}

// Every scope's text reads back to the values it writes: rendering the decoded configuration
// again gives the same text, and the lists of records come back field for field.
TEST_F(TemplateRenderTest, RichConfigurationReadsBack) {
  const Config rich = testdata::richTemplateConfig();
  // scope is a std::string and not a const char*, so the comparisons with == below compare text
  // and not addresses.
  for (const std::string scope : {"user", "full", "project"}) {
    SCOPED_TRACE(scope);
    const std::string text = RenderTOMLForScope(&rich, scope);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const Config back = decodeTemplateText(text);
    // Rendering the decoded configuration again catches values that change on the way, but not a
    // key missing from both texts. The field comparisons below cover that for the fields they
    // name.
    EXPECT_EQ(RenderTOMLForScope(&back, scope), text);

    Config storage;
    // A project file lists the providers of the project view, so the expected list comes from that
    // view and not from rich itself. storage has to live as long as view, which may point to it.
    const Config* view = scope == "project" ? projectScopedConfigForRender(&rich, storage) : &rich;
    EXPECT_EQ(back.providers, providersAsWritten(view->providers));
    EXPECT_EQ(back.lsp.servers, rich.lsp.servers);
    EXPECT_EQ(back.environment.tools, rich.environment.tools);
    EXPECT_EQ(back.agent.keep, rich.agent.keep);
    EXPECT_EQ(back.agent.subagent_models, rich.agent.subagent_models);
    EXPECT_EQ(back.sandbox.forbid_read, rich.sandbox.forbid_read);
    EXPECT_EQ(back.permissions.deny, rich.permissions.deny);
    // Bot tables carry credentials' names and chat ids: never in a project file.
    const BotConfig wantBot = scope == "project" ? Default().bot : rich.bot;
    EXPECT_EQ(back.bot.routes, wantBot.routes);
    EXPECT_EQ(back.bot.connections, wantBot.connections);
    EXPECT_EQ(back.bot.desktop_watchers, wantBot.desktop_watchers);

    std::function<bool(const PluginEntry&)> selected = [](const PluginEntry&) { return true; };
    if (scope == "user") {
      selected = [](const PluginEntry& p) {
        return p.source.empty() || p.source == MCPSourceUserConfig;
      };
    } else if (scope == "project") {
      selected = [](const PluginEntry& p) {
        return p.source.empty() || p.source == MCPSourceProjectConfig;
      };
    }
    EXPECT_EQ(pluginsAsDecoded(back.plugins), pluginsAsWritten(rich.plugins, selected));

    if (scope == "project") {
      // No user-only table and no live reviewer setting reaches a project file.
      const Config defaults = Default();
      // Because the text was decoded over Default(), a field the project text leaves out shows its
      // built-in value, not that of rich. In this branch only the system prompt and the desktop's
      // provider access are expected to carry over.
      EXPECT_EQ(back.agent.system_prompt, rich.agent.system_prompt);
      EXPECT_TRUE(back.remote.hosts.empty());
      EXPECT_EQ(back.secrets.filter_subprocess_env, defaults.secrets.filter_subprocess_env);
      EXPECT_EQ(back.agent.guardian_model, "");
      EXPECT_EQ(back.tools.search.engine, "");
      EXPECT_EQ(back.serve.token, "");
      EXPECT_EQ(back.desktop.provider_access, rich.desktop.provider_access);
      EXPECT_EQ(back.desktop.theme, defaults.desktop.theme);
      EXPECT_EQ(back.credentials_store, defaults.credentials_store);
    } else {
      EXPECT_EQ(back.agent.system_prompt, rich.agent.system_prompt);
      EXPECT_EQ(back.remote.hosts, rich.remote.hosts);
      EXPECT_EQ(back.agent.guardian_model, rich.agent.guardian_model);
      EXPECT_EQ(back.agent.guardian_temperature, rich.agent.guardian_temperature);
      EXPECT_EQ(back.agent.recovery_temperature, rich.agent.recovery_temperature);
      EXPECT_EQ(back.tools.search.engine, rich.tools.search.engine);
      EXPECT_EQ(back.tools.search.rg_path, rich.tools.search.rg_path);
      EXPECT_EQ(back.serve.auth_mode, rich.serve.auth_mode);
      EXPECT_EQ(back.serve.token, rich.serve.token);
      EXPECT_EQ(back.serve.behind_proxy, rich.serve.behind_proxy);
      EXPECT_EQ(back.credentials_store, rich.credentials_store);
      // Retired keys stay out.
      EXPECT_EQ(back.agent.max_steps, 0);
      EXPECT_EQ(back.cli.update_channel, "");
    }
  }
}

// Prompts that cannot stand unchanged between """ delimiters, and floats without a decimal form,
// still read back as they were.
TEST_F(TemplateRenderTest, AwkwardValuesReadBack) {
  // Each prompt breaks a simple way of writing a multi-line string: a final quote would run into
  // the closing delimiter, a final backslash would begin an escape, and TOML drops a newline
  // directly after the opening delimiter. A prompt with both triple forms fits unescaped in
  // neither kind. The NUL is appended as a char because a literal passed to the constructor would
  // end at its first NUL.
  for (const std::string& prompt :
       {std::string("plain\nprompt"), std::string("ends with a quote\""),
        std::string("both \"\"\" and ''' here"), std::string("bell \x07 and nul ") + '\0' + "!",
        std::string("trailing backslash \\"), std::string("crlf\r\nline\r\n"),
        std::string("\n\nleading blank lines")}) {
    SCOPED_TRACE(prompt);
    Config cfg = Default();
    cfg.agent.system_prompt = prompt;
    // TOML spells the infinities inf and -inf. The comparisons below are exact, so for 1e-7 the
    // text must carry enough digits to restore the same double, not one rounded to 0.
    cfg.agent.temperature = -std::numeric_limits<double>::infinity();
    cfg.agent.guardian_temperature = std::numeric_limits<double>::infinity();
    cfg.agent.compact_ratio = 1e-7;
    const Config back = decodeTemplateText(RenderTOMLForScope(&cfg, "user"));
    EXPECT_EQ(back.agent.system_prompt, prompt);
    EXPECT_EQ(back.agent.temperature, cfg.agent.temperature);
    EXPECT_EQ(back.agent.guardian_temperature, cfg.agent.guardian_temperature);
    EXPECT_EQ(back.agent.compact_ratio, cfg.agent.compact_ratio);
  }
}

TEST_F(TemplateRenderTest, DefaultsAndScopeNames) {
  const Config defaults = Default();
  // A null configuration and an explicit Default() must give the same text. The header expected
  // below names ~/.kestovan/config.toml, which depends on the home set in SetUp.
  const std::string user = RenderTOMLForScope(nullptr, "user");
  EXPECT_EQ(RenderTOMLForScope(&defaults, "user"), user);
  EXPECT_TRUE(user.starts_with(
      "# Kestovan configuration.\n"
      "# Resolution order: flag > ./kestovan.toml > ~/.kestovan/config.toml > built-in defaults.\n"
      "# Fields marked user/global only are not overridden by ./kestovan.toml.\n"
      "# Secrets are named via api_key_env and stored in Kestovan's global .env; never put keys "
      "here.\n\n"
      "config_version = 5   # schema marker for diagnostics; old versions may ignore it\n"
      "default_model = \"orcalume-flash\"\n"))
      << user;

  const std::string full = RenderTOMLForScope(nullptr, "full");
  EXPECT_NE(full, user);
  // Scope names are matched with their case, so User is not user; it gives the full text, as the
  // empty and the unknown name do.
  for (std::string_view other : {"User", "", "everything"}) {
    EXPECT_EQ(RenderTOMLForScope(nullptr, other), full) << other;
  }

  const std::string project = RenderTOMLForScope(nullptr, "project");
  for (std::string_view absent :
       {"credentials_store", "\n[ui]\n", "\n[desktop]\n", "[telemetry]", "[notifications]",
        "[network]", "[environment]", "[[providers]]"}) {
    EXPECT_EQ(project.find(absent), std::string::npos) << absent;
  }
  // Checks order as well as presence: each search starts at the previous hit, so a section that
  // moved ahead of its predecessor is not found. After a miss, at stays where it was and the
  // remaining entries are searched from the last hit.
  size_t at = 0;
  for (std::string_view present :
       {"config_version = 5", "default_model = ", "# language      = \"zh\"", "\n[agent]\n",
        "\n[tools]\n", "\n[tools.background_jobs]\n", "\n[tools.shell]\n", "\n[lsp]\n",
        "\n[skills]\n", "\n[permissions]\n", "\n[sandbox]\n", "\n[statusline]\n"}) {
    size_t pos = project.find(present, at);
    EXPECT_NE(pos, std::string::npos) << present;
    if (pos != std::string::npos) at = pos;
  }
}

// Small configurations and the lines they must (or must not) produce.
TEST_F(TemplateRenderTest, EdgeCases) {
  // set changes a configuration that starts from Default(); present and absent are plain
  // substrings. A newline directly before a key therefore demands a live line, whereas # before it
  // demands the commented example.
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string scope;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Kept without a prefix so that rows can add a newline for the live form or # for the commented
  // one. dual is written live as desktop, while classic and the unknown foo give the commented
  // example.
  const std::string layoutLine =
      "shortcut_layout = \"desktop\"   # classic|desktop; compatibility setting; Shift+Tab toggles "
      "Plan, Ctrl+Y toggles YOLO\n";
  // Numbers out of range are treated differently per key. stalled_warning_seconds keeps 0, caps
  // 100000 at 86400 and replaces -1 with 900; max_depth is clamped, 9 to 5 and -3 to 1;
  // bash_timeout_seconds keeps 0 but turns -5 into 120. Rows whose set function is empty show what
  // the defaults give.
  const std::vector<Case> cases = {
      {"layout dual",
       [](Config& c) { c.ui.shortcut_layout = "dual"; },
       "user",
       {"\n" + layoutLine},
       {}},
      {"layout classic",
       [](Config& c) { c.ui.shortcut_layout = "classic"; },
       "user",
       {"# " + layoutLine},
       {"\n" + layoutLine}},
      {"layout foo",
       [](Config& c) { c.ui.shortcut_layout = "foo"; },
       "user",
       {"# " + layoutLine},
       {}},
      {"cursor foo",
       [](Config& c) { c.ui.cursor_shape = "foo"; },
       "user",
       {"\ncursor_shape = \"bar\"   # block|underline|bar"},
       {}},
      {"cursor unset", [](Config&) {}, "user", {"\n# cursor_shape = \"bar\"   # block|"}, {}},
      {"theme style trimmed",
       [](Config& c) { c.ui.theme_style = " Graphite "; },
       "user",
       {"\ntheme_style = \"graphite\"   # CLI accent palette; KESTOVAN_THEME_STYLE can override "
        "per run\n"},
       {}},
      {"theme style unknown",
       [](Config& c) { c.ui.theme_style = "neon"; },
       "user",
       {"\n# theme_style = \"graphite\"   # graphite|aurora|slate|carbon|nocturne|amber and legacy "
        "aliases\n"},
       {"neon"}},
      {"stalled capped",
       [](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 100000; },
       "user",
       {"\nstalled_warning_seconds = 86400   #"},
       {}},
      {"stalled negative",
       [](Config& c) { c.tools.background_jobs.stalled_warning_seconds = -1; },
       "user",
       {"\nstalled_warning_seconds = 900   #"},
       {}},
      {"stalled unset", [](Config&) {}, "user", {"\nstalled_warning_seconds = 900   #"}, {}},
      {"stalled zero",
       [](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 0; },
       "user",
       {"\nstalled_warning_seconds = 0   #"},
       {}},
      {"bash timeout zero",
       [](Config& c) { c.tools.bash_timeout_seconds = 0; },
       "user",
       {"\nbash_timeout_seconds = 0   #"},
       {}},
      {"bash timeout negative",
       [](Config& c) { c.tools.bash_timeout_seconds = -5; },
       "user",
       {"\nbash_timeout_seconds = 120   #"},
       {}},
      {"mcp timeouts",
       [](Config& c) {
         // Here 0 falls back to 30 for startup and -1 to 300 for calls, whereas
         // bash_timeout_seconds keeps an explicit 0.
         c.tools.mcp_startup_timeout_seconds = 0;
         c.tools.mcp_call_timeout_seconds = -1;
       },
       "user",
       {"\nmcp_startup_timeout_seconds = 30   #", "\nmcp_call_timeout_seconds = 300   #"},
       {}},
      {"max depth high",
       [](Config& c) { c.skills.max_depth = 9; },
       "user",
       {"\nmax_depth = 5   # nested scan depth; default 3, set 1 for legacy root-only discovery\n"},
       {}},
      {"max depth negative",
       [](Config& c) { c.skills.max_depth = -3; },
       "user",
       {"\nmax_depth = 1   #"},
       {}},
      {"max depth unset",
       [](Config&) {},
       "user",
       {"\n# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery\n"},
       {}},
      {"keep empty",
       [](Config& c) { c.agent.keep = StringList{}; },
       "user",
       {"\nkeep                = []   # compaction keep policy: errors, user_marked\n"},
       {}},
      {"keep unset",
       [](Config&) {},
       "user",
       {"\n# keep                = [\"errors\"]   # compaction keep policy: errors, user_marked\n"},
       {}},
      {"provider model and models",
       [](Config& c) {
         // Relies on Default() having at least one provider, whose model is orcalume-v4-flash.
         // Once models is filled, that single model line disappears and default is written after
         // the list.
         c.providers[0].models = {"a", "b"};
         c.providers[0].default_model = "b";
       },
       "user",
       {"\nmodels      = [\"a\", \"b\"]\ndefault     = \"b\"\n"},
       {"model       = \"orcalume-v4-flash\""}},
      {"provider model only",
       [](Config&) {},
       "user",
       {"\nmodel       = \"orcalume-v4-flash\"\n"},
       {"models      ="}},
      {"subagent depth default",
       [](Config&) {},
       "user",
       {"\n# max_subagent_depth = 2   # nested subagent delegation depth; set 1 to disable nested "
        "delegation\n",
        "\n# max_subagent_concurrency = 6   #", "\n# max_parallel_writers = 3   #"},
       {"\nmax_subagent_depth"}},
      {"subagent depth one",
       [](Config& c) { c.agent.max_subagent_depth = 1; },
       "user",
       {"\nmax_subagent_depth = 1   # nested subagent delegation depth; 1 restores the old "
        "single-layer boundary\n"},
       {}},
      {"builtin prompt",
       [](Config&) {},
       "user",
       {"\n# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this "
        "version\n"},
       {"\nsystem_prompt = "}},
      {"blank prompt",
       [](Config& c) { c.agent.system_prompt = " \n\t"; },
       "user",
       {"\n# system_prompt = \"\"\"...\"\"\""},
       {}},
      {"builtin prompt full",
       [](Config&) {},
       "full",
       {"\nsystem_prompt = \"\"\"\nYou are Kestovan, a coding agent.\n"},
       {}},
      {"empty prompt full",
       [](Config& c) { c.agent.system_prompt.clear(); },
       "full",
       {"\nsystem_prompt = \"\"\"\n\"\"\"\n"},
       {}},
      {"width standard",
       [](Config& c) { c.desktop.conversation_width = "standard"; },
       "user",
       {},
       {"conversation_width"}},
      {"width FULL",
       [](Config& c) { c.desktop.conversation_width = "FULL"; },
       "user",
       {"\nconversation_width = \"full\"   #"},
       {}},
      {"provider access empty",
       [](Config& c) { c.desktop.provider_access = StringList{}; },
       "user",
       {"\nprovider_access = []   # desktop settings:"},
       {}},
      {"provider access project",
       [](Config& c) { c.desktop.provider_access = StringList{"a"}; },
       "project",
       {"\n[desktop]\nprovider_access = [\"a\"]   # providers available to this workspace in the "
        "desktop model switcher\n\n"},
       {"layout_style"}},
      {"config version zero",
       [](Config& c) { c.config_version = 0; },
       "user",
       {"\nconfig_version = 5   #"},
       {}},
      {"project ui close behavior",
       [](Config& c) { c.ui.close_behavior = "exit"; },
       "project",
       {"\n[ui]\n",
        "\nclose_behavior = \"quit\"   # legacy desktop close behavior; prefer "
        "[desktop].close_behavior in user config\n"},
       {}},
      {"user ui close behavior is the desktop's",
       [](Config& c) { c.ui.close_behavior = "exit"; },
       "user",
       {"\nclose_behavior = \"quit\"   # desktop: quit|background"},
       {"legacy desktop close behavior"}},
      {"telemetry unset", [](Config&) {}, "user", {}, {"[telemetry]"}},
      {"telemetry set",
       [](Config& c) { c.telemetry.cli_metrics = " ON "; },
       "user",
       {"\n[telemetry]\ncli_metrics = \"on\"   #"},
       {}},
      {"live reviewer settings in user",
       [](Config& c) {
         c.agent.guardian_model = "gw/guard";
         c.agent.recovery_temperature = 0.5;
         c.tools.search.engine = "native";
         c.serve.behind_proxy = true;
       },
       "user",
       {"\nguardian_model = \"gw/guard\"   #", "\nrecovery_temperature = 0.5   #",
        "\n[tools.search]\nengine  = \"native\"   #", "\n[serve]", "\nbehind_proxy = true   #"},
       {"guardian_temperature"}},
      {"live reviewer settings not in project",
       [](Config& c) {
         // Settings like those in the row above, now for a project file, where neither the key nor
         // the [tools.search] and [serve] headings may appear.
         c.agent.guardian_model = "gw/guard";
         c.tools.search.engine = "native";
         c.serve.auth_mode = "token";
       },
       "project",
       {},
       {"guardian_model", "[tools.search]", "[serve]"}},
      {"ui differs in project",
       [](Config& c) { c.ui.theme = "dark"; },
       "project",
       {"\n[ui]\ntheme = \"dark\"   #"},
       {"close_behavior"}},
      {"network differs in project",
       [](Config& c) { c.network.proxy.port = 8080; },
       "project",
       {"\n[network]\n", "\nport = 8080\n"},
       {}},
      {"environment differs in project",
       [](Config& c) { c.environment.enabled = true; },
       "project",
       {"\n[environment]\nenabled = true   #"},
       {}},
      {"network examples",
       [](Config&) {},
       "user",
       {"\n# proxy_url  = \"socks5://127.0.0.1:7890\"   # optional custom override\n",
        "\n# no_proxy   = \"localhost,127.0.0.1,.local\"   # honored for proxy_mode = \"custom\"\n",
        "\ntype = \"socks5\"   # http|https|socks5|socks5h\n# server = \"127.0.0.1\"\n# port = "
        "7890\n# username = \"\"\n# password = \"${KESTOVAN_PROXY_PASSWORD}\"   # optional; "
        "supports ${VAR} expansion\n"},
       {}},
      {"show reasoning off",
       [](Config&) {},
       "user",
       {"\n# show_reasoning = true   # CLI: show thinking text by default;"},
       {}},
      {"permissions examples",
       [](Config& c) { c.permissions.mode.clear(); },
       "user",
       {"\nmode  = \"ask\"\n# allow_dynamic_bash = false   #",
        "\n# deny = [\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode\n"
        "# allow = [\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted\n"
        "# ask = [\"Edit(src/**)\"]   # force a prompt even if otherwise allowed\n\n"},
       {}},
      {"disabled skills normalised",
       [](Config& c) {
         // Three entries reduce to one: padding is trimmed, review counts as a repeat of Review
         // whatever its case, with the first spelling kept, and the name with a space and an
         // exclamation mark is dropped.
         c.skills.disabled_skills = {" Review ", "review", "bad name!"};
       },
       "user",
       {"\ndisabled_skills = [\"Review\"]   #"},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh default configuration for each row keeps one row's change out of the next. The trace
    // above puts the row's name on failures, including those raised inside decodeTemplateText.
    Config cfg = Default();
    tc.set(cfg);
    const std::string text = RenderTOMLForScope(&cfg, tc.scope);
    for (const std::string& want : tc.present) {
      EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\n" << text;
    }
    for (const std::string& bad : tc.absent) {
      EXPECT_EQ(text.find(bad), std::string::npos) << "unexpected: " << bad;
    }
    // Whatever is set, the text is TOML the model reads back without unknown keys.
    (void)decodeTemplateText(text);
  }
}

}  // namespace
}  // namespace kestovan::config
