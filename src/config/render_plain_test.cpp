/*
 * Checks the plain TOML renderer against the TOML decoder: a config is rendered for one scope, and
 * the text is compared directly or decoded again on top of Default(). Because decoding starts from
 * the defaults, a setting the renderer leaves out comes back as its default, so a setting that
 * differs from it has to appear in the text. The tests cover a full round trip, the near-empty
 * output for defaults, the split between user and project scope, and strings that need escaping or
 * repair.
 */
#include "config/render_plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A key missing from text keeps its value from Default(). An undecoded key is a failure too, which
// catches a renderer that writes a name the decoder does not know. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
Config decoded(const std::string& text) {
  Config cfg = Default();
  auto meta = DecodeTOML(text, cfg);
  EXPECT_TRUE(meta.has_value()) << meta.error().Message() << "\n" << text;
  EXPECT_TRUE(meta.has_value() && meta->undecoded.empty()) << text;
  return cfg;
}

// A field set here proves something in the round trip only while it differs from its default;
// otherwise a dropped key would decode to the same value and go unnoticed.
Config richConfig() {
  Config cfg = Default();
  cfg.config_version = 4;
  cfg.default_model = "gw/model \"quoted\"";
  cfg.language = "中文";
  // This value does not come back as written: the round trip trims and lower-cases it to
  // "keyring".
  cfg.credentials_store = " KEYRING ";
  cfg.ui.show_reasoning = true;
  cfg.desktop.provider_access = StringList{};
  cfg.desktop.check_updates = false;
  cfg.desktop.status_bar_items = {"model", "cost"};
  cfg.notifications.turn_done = false;  // default true
  // A newline, a quote, a backslash and the control character 0x01 cannot stand raw in a one-line
  // basic TOML string, so they have to be escaped to survive.
  cfg.agent.system_prompt = "line one\n\tline \"two\" \\ end\x01";
  // TOML keeps integers and floats apart, so 1.0 needs a fraction or exponent in the text to stay
  // a float. 0.1 needs digits that parse back to the same double.
  cfg.agent.temperature = 1.0;
  cfg.agent.soft_compact_ratio = 0.1;
  cfg.agent.compact_ratio = 1e300;
  // A bare TOML key cannot hold a space, so the second key has to be quoted.
  cfg.agent.subagent_models = {{"plan", "gw/a"}, {"with space", "gw/b"}};
  cfg.agent.keep = StringList{};
  cfg.tools.bash_timeout_seconds = 0;
  cfg.tools.background_jobs.stalled_warning_seconds = 60;
  cfg.sandbox.network = false;  // default true
  cfg.network.proxy.port = 7890;
  cfg.network.proxy.password = "${KESTOVAN_PROXY_PASSWORD}";

  ProviderEntry p;
  p.name = "gw";
  p.kind = "openai";
  p.base_url = "https://gw.example.test/v1";
  p.models = {"a", "b"};
  p.headers = {{"X-Title", "Kestovan"}, {"Needs Quote", "v"}};
  // Strings, an integer, a float and a boolean are mixed at several depths, so the type of each
  // value has to survive as well as its content.
  p.extra_body = {{"thinking", AnyMap{{"type", "enabled"}, {"budget", int64_t{1024}}}},
                  {"list", AnyValue::List{1, 2.5, "x", true}},
                  {"skipped", AnyValue{}}};
  p.price = provider::Pricing{.CacheHit = 0, .Input = 1.5, .Output = 3, .Currency = "$"};
  p.prices = {{"a", {.CacheHit = 0.1, .Input = 1, .Output = 2, .Currency = "¥"}}};
  p.vision_models = StringList{};
  p.model_overrides = {{"a",
                        {.reasoning_protocol = "openai",
                         .supported_efforts = {"low"},
                         .default_effort = "low",
                         .vision = false,
                         .context_window = 0}}};
  p.responses_stateful = false;
  // The second entry holds nothing but defaults, yet it must still produce a table of its own, or
  // the decoded list would be one short.
  cfg.providers = {p, ProviderEntry{}};

  PluginEntry mcp;
  mcp.name = "files";
  mcp.command = "npx";
  mcp.args = {"-y", "server"};
  mcp.env = {{"TOKEN", "${GH_TOKEN}"}};
  mcp.tool_timeout_seconds = {{"slow", 600}};
  mcp.auto_start = false;
  cfg.plugins = {mcp};

  cfg.lsp.enabled = false;  // default true
  cfg.lsp.servers = {{"go",
                      {.command = "gopls",
                       .args = {},
                       .env = {},
                       .language_id = "go",
                       .extensions = {".go"},
                       .install_hint = ""}}};

  BotConnectionConfig conn;
  conn.id = "c1";
  conn.access.users = {"u1"};
  conn.credential.app_id = "app";
  conn.session_mappings = {{.remote_id = "r1", .session_id = "s1"}, {.remote_id = "r2"}};
  cfg.bot.connections = {conn, BotConnectionConfig{}};
  cfg.bot.feishu.require_mention = false;  // default true

  RemoteHostEntry host;
  host.name = "box";
  host.host = "10.0.0.2";
  host.forwards = {{.type = "local", .bind = "8080", .target = "localhost:80"}};
  cfg.remote.hosts = {host};
  cfg.secrets.filter_subprocess_env = true;
  return cfg;
}

TEST(RenderPlainTest, RoundTripsThroughDecode) {
  const Config cfg = richConfig();
  const std::string text = renderPlainTOMLForScope(&cfg, "full");
  const Config back = decoded(text);
  // Rendering the decoded config must give the same text, so what was written is read back without
  // drift. A field that was never written would pass this check, hence the separate assertions
  // below.
  EXPECT_EQ(renderPlainTOMLForScope(&back, "full"), text);

  EXPECT_EQ(back.config_version, 4);
  EXPECT_EQ(back.default_model, cfg.default_model);
  EXPECT_EQ(back.language, "中文");
  EXPECT_EQ(back.credentials_store, "keyring");
  EXPECT_EQ(back.desktop.provider_access, StringList{});
  EXPECT_EQ(back.desktop.check_updates, false);
  EXPECT_FALSE(back.notifications.turn_done);
  EXPECT_EQ(back.agent.system_prompt, cfg.agent.system_prompt);
  EXPECT_EQ(back.agent.temperature, 1.0);
  EXPECT_EQ(back.agent.soft_compact_ratio, 0.1);
  EXPECT_EQ(back.agent.compact_ratio, 1e300);
  EXPECT_EQ(back.agent.subagent_models, cfg.agent.subagent_models);
  EXPECT_EQ(back.agent.keep, StringList{});
  EXPECT_EQ(back.tools.bash_timeout_seconds, 0);
  EXPECT_EQ(back.tools.background_jobs.stalled_warning_seconds, 60);
  EXPECT_FALSE(back.sandbox.network);
  EXPECT_EQ(back.network.proxy.password, "${KESTOVAN_PROXY_PASSWORD}");
  // ASSERT ends the test here, because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(back.providers.size(), 2u);
  EXPECT_EQ(back.providers[0].headers, cfg.providers[0].headers);
  EXPECT_EQ(back.providers[0].price, cfg.providers[0].price);
  EXPECT_EQ(back.providers[0].prices, cfg.providers[0].prices);
  EXPECT_EQ(back.providers[0].model_overrides, cfg.providers[0].model_overrides);
  EXPECT_EQ(back.providers[0].vision_models, StringList{});
  EXPECT_EQ(back.providers[0].responses_stateful, false);
  AnyMap body = cfg.providers[0].extra_body;
  body.erase("skipped");  // an empty value has no TOML form
  EXPECT_EQ(back.providers[0].extra_body, body);
  EXPECT_EQ(back.providers[1], ProviderEntry{});
  ASSERT_EQ(back.plugins.size(), 1u);
  EXPECT_EQ(back.plugins[0].env, cfg.plugins[0].env);
  EXPECT_EQ(back.plugins[0].tool_timeout_seconds, cfg.plugins[0].tool_timeout_seconds);
  EXPECT_EQ(back.plugins[0].auto_start, false);
  EXPECT_FALSE(back.lsp.enabled);
  EXPECT_EQ(back.lsp.servers, cfg.lsp.servers);
  ASSERT_EQ(back.bot.connections.size(), 2u);
  EXPECT_EQ(back.bot.connections[0], cfg.bot.connections[0]);
  EXPECT_EQ(back.bot.connections[1], BotConnectionConfig{});
  EXPECT_FALSE(back.bot.feishu.require_mention);
  EXPECT_EQ(back.remote.hosts, cfg.remote.hosts);
  EXPECT_TRUE(back.secrets.filter_subprocess_env);
}

TEST(RenderPlainTest, DefaultsRenderAlmostNothing) {
  const Config defaults = Default();
  // The version and the default model are written even at their defaults. The credentials_store
  // line appears in user scope and drops out in project scope.
  EXPECT_EQ(
      renderPlainTOMLForScope(nullptr, "user"),
      "config_version = 5\ndefault_model = \"orcalume-flash\"\ncredentials_store = \"auto\"\n");
  EXPECT_EQ(renderPlainTOMLForScope(&defaults, "project"),
            "config_version = 5\ndefault_model = \"orcalume-flash\"\n");

  // An emptied list that has a non-empty default is written as empty.
  Config no_providers = Default();
  no_providers.providers.clear();
  // A version of 0 is not written as such: the text still says 5.
  no_providers.config_version = 0;
  const std::string text = renderPlainTOMLForScope(&no_providers, "user");
  EXPECT_THAT(text, HasSubstr("config_version = 5\n"));
  EXPECT_THAT(text, HasSubstr("providers = []\n"));
  // Without the explicit empty list the decoder would keep the providers of Default(), and the
  // removal would be lost.
  EXPECT_TRUE(decoded(text).providers.empty());
}

TEST(RenderPlainTest, ProjectScopeLeavesOutUserSettings) {
  Config cfg = richConfig();
  cfg.desktop.language = "zh";
  cfg.desktop.provider_access = StringList{"gw"};
  cfg.cli.update_channel = "beta";
  cfg.telemetry.cli_metrics = "off";

  // Two definitions share the name "gw": the user's is in the active list, the project's among the
  // shadowed ones. Project text must carry the project's URL, so writing the active list alone
  // would not be enough.
  ProviderEntry user_gw = cfg.providers[0];
  user_gw.base_url = "https://user.example.test";
  ProviderEntry project_gw = cfg.providers[0];
  project_gw.base_url = "https://project.example.test";
  ProviderEntry own;
  own.name = "own";
  cfg.providers = {user_gw, own};
  cfg.provider_sources = {{"gw", "user"}, {"own", "project"}};
  cfg.shadowed_project_providers = {project_gw};

  // The three servers differ in name and source. Project scope keeps just the one from the project
  // config, user scope keeps one, and full output keeps all three.
  PluginEntry user_mcp = cfg.plugins[0];
  user_mcp.source = std::string(MCPSourceUserConfig);
  PluginEntry project_mcp = user_mcp;
  project_mcp.name = "project-files";
  project_mcp.source = std::string(MCPSourceProjectConfig);
  PluginEntry json_mcp = user_mcp;
  json_mcp.name = "json";
  json_mcp.source = std::string(MCPSourceProjectMCPJSON);
  cfg.plugins = {user_mcp, project_mcp, json_mcp};

  const std::string text = renderPlainTOMLForScope(&cfg, "project");
  // "[remote" has no closing bracket so that it also matches sub-tables. The closing and opening
  // quotes keep "files" from matching "project-files". The desktop language is searched with its
  // value because there is a top-level language key as well.
  for (const char* absent :
       {"credentials_store", "language = \"zh\"", "update_channel", "[telemetry]",
        "[notifications]", "[secrets]", "[remote", "check_updates", "user.example.test",
        "name = \"files\"", "name = \"json\""}) {
    EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
  }
  const Config back = decoded(text);
  // Unlike check_updates, this desktop setting does pass into project text.
  EXPECT_EQ(back.desktop.provider_access, StringList{"gw"});
  ASSERT_EQ(back.providers.size(), 2u);
  EXPECT_EQ(back.providers[0].base_url, "https://project.example.test");
  EXPECT_EQ(back.providers[1].name, "own");
  ASSERT_EQ(back.plugins.size(), 1u);
  EXPECT_EQ(back.plugins[0].name, "project-files");
  EXPECT_FALSE(back.sandbox.network);

  const std::string user = renderPlainTOMLForScope(&cfg, "user");
  EXPECT_THAT(user, HasSubstr("[telemetry]\ncli_metrics = \"off\"\n"));
  EXPECT_EQ(decoded(user).plugins.size(), 1u);
  EXPECT_EQ(decoded(renderPlainTOMLForScope(&cfg, "User")).plugins.size(), 3u);  // unknown: full
}

TEST(RenderPlainTest, TextIsAlwaysReadable) {
  Config cfg = Default();
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each of the two bytes becomes one U+FFFD, spelled
  // EF BF BD below.
  cfg.language = std::string("bad \xFF\xFE utf8");
  cfg.agent.subagent_models = {{"key\"with\nnewline", "v"}, {"", "empty key"}};
  const Config back = decoded(renderPlainTOMLForScope(&cfg, "user"));
  EXPECT_EQ(back.language, "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8");
  EXPECT_EQ(back.agent.subagent_models, cfg.agent.subagent_models);
}

}  // namespace
}  // namespace kestovan::config
