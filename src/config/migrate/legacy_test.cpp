/*
 * Checks how the legacy JSON configuration is decoded and how its parts are turned into current
 * settings. The inputs are literals and the functions are called directly, so no files are
 * involved. Decoding tests go through one helper, and the plugin test passes its result on to
 * legacyPlugins. Results are compared as whole lists, which makes order part of what is checked.
 * The last test covers the user-visible notice and the credential lines.
 */
#include <gtest/gtest.h>

#include "config/migrate/migrate.h"

namespace kestovan::config {
namespace {

// Uses EXPECT because the ASSERT macros need a function that returns void. A failed decode is
// recorded and the test goes on with an empty record, so later comparisons fail too.
LegacyConfig DecodeLegacyOrDie(std::string_view text) {
  auto legacy = decodeLegacyConfig(text);
  EXPECT_TRUE(legacy) << legacy.error().Message();
  return legacy ? *legacy : LegacyConfig{};
}

TEST(LegacyConfigTest, DecodesWithOrWithoutByteOrderMark) {
  // The key " k " is expected back with its spaces, since decoding does not trim, and the
  // "unknown" key must not cause an error.
  const std::string body =
      R"({"apiKey":" k ","baseUrl":"https://x","model":"m","lang":"zh","unknown":[1],)"
      R"("qq":{"appId":"a","ownerOpenId":"o","allowlist":["u"],"sandbox":true}})";
  for (const std::string& text : {body, "\xEF\xBB\xBF" + body}) {
    LegacyConfig c = DecodeLegacyOrDie(text);
    EXPECT_EQ(c.api_key, " k ");
    EXPECT_EQ(c.base_url, "https://x");
    EXPECT_EQ(c.model, "m");
    EXPECT_EQ(c.lang, "zh");
    EXPECT_EQ(c.qq.app_id, "a");
    EXPECT_EQ(c.qq.owner_open_id, "o");
    EXPECT_EQ(c.qq.allowlist, StringList{"u"});
    EXPECT_TRUE(c.qq.sandbox);
  }
  // A field of the wrong type fails the decode just as a cut-off document does.
  EXPECT_FALSE(decodeLegacyConfig("{\"mcp\": \"not a list\"}"));
  EXPECT_FALSE(decodeLegacyConfig("{"));
}

TEST(LegacyConfigTest, PluginsInOrderWithNamesEnvAndDisabledServers) {
  // zeta gives only a transport and beta only a type, so both ways of choosing the transport run.
  // The names in mcpEnv cover a string spec, a replaced string and a server with its own
  // environment.
  LegacyConfig c = DecodeLegacyOrDie(R"({
    "mcp": ["fs=npx -y fs-server", "", "https://sse.example/mcp", "beta=node b.js", "http://x/"],
    "mcpEnv": {"fs": {"A": "1"}, "beta": {"B": "env"}, "zeta": {"Z": "over"}},
    "mcpDisabled": ["fs"],
    "mcpServers": {
      "zeta": {"command": "z", "env": {"Z": "own", "K": "keep"}, "transport": "SSE", "url": "u"},
      "beta": {"command": "b2", "type": " Streamable-HTTP ", "url": "https://b/mcp"},
      "alpha": {"command": "a", "type": "stdio", "disabled": true}
    }})");
  std::vector<PluginEntry> plugins = legacyPlugins(c);
  std::vector<std::string> names;
  for (const PluginEntry& p : plugins) names.push_back(p.name);
  // Unnamed strings are numbered by their place in the list, skipped ones counted; "beta" of
  // mcpServers replaces the string of that name in its place; servers follow by name.
  EXPECT_EQ(names, (std::vector<std::string>{"fs", "mcp-3", "beta", "mcp-5", "alpha", "zeta"}));

  const PluginEntry& fs = plugins[0];
  EXPECT_EQ(fs.command, "npx");
  EXPECT_EQ(fs.args, (StringList{"-y", "fs-server"}));
  EXPECT_EQ(fs.env, (StringMap{{"A", "1"}}));
  // Off because mcpDisabled lists fs.
  EXPECT_EQ(fs.auto_start, std::optional<bool>(false));
  EXPECT_EQ(plugins[1].type, "sse");
  // Unset rather than true, since nothing switched this one off.
  EXPECT_EQ(plugins[1].auto_start, std::nullopt);
  EXPECT_EQ(plugins[2].type, "http");  // the server, not the string
  // The server declares no environment of its own. B comes from mcpEnv, which is applied to the
  // server too and not inherited from the string it replaced.
  EXPECT_EQ(plugins[2].env, (StringMap{{"B", "env"}}));
  EXPECT_EQ(plugins[4].type, "");
  // Here the server's own "disabled" flag is the cause, as mcpDisabled does not name it.
  EXPECT_EQ(plugins[4].auto_start, std::optional<bool>(false));
  EXPECT_EQ(plugins[5].type, "sse");
  // Z is overridden by mcpEnv, while K, which only the server has, is kept.
  EXPECT_EQ(plugins[5].env, (StringMap{{"K", "keep"}, {"Z", "over"}}));
}

TEST(LegacyConfigTest, TransportNames) {
  // "stdio", the empty string and an unknown name all give the same empty result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sse", "sse"}, {" SSE ", "sse"}, {"http", "http"},  {"Streamable-HTTP", "http"},
      {"stdio", ""},  {"", ""},         {"websocket", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTransport(in), want) << in;
}

TEST(LegacyConfigTest, QQSettings) {
  // An owner id alone is enough to count as configured, so the allowlist is switched on while both
  // bot switches stay off.
  LegacyQQConfig only_owner;
  only_owner.owner_open_id = " owner ";
  Config cfg = Default();
  // "owner" is already listed, so the padded legacy owner must not add a second entry, and " other
  // " comes out trimmed.
  cfg.bot.allowlist.qq_users = {"owner", " other "};
  migrateLegacyQQConfig(cfg, only_owner);
  EXPECT_FALSE(cfg.bot.enabled);
  EXPECT_FALSE(cfg.bot.qq.enabled);
  EXPECT_TRUE(cfg.bot.allowlist.enabled);
  EXPECT_EQ(cfg.bot.allowlist.qq_users, (StringList{"owner", "other"}));
  EXPECT_EQ(cfg.bot.qq.app_secret_env, "QQ_BOT_APP_SECRET");

  LegacyQQConfig full;
  full.enabled = true;
  full.app_id = " id ";
  // Holds a blank, a duplicate and a padded entry, of which only u1 and u2 may remain.
  full.allowlist = {"u1", "", "u1", " u2"};
  Config enabled = Default();
  migrateLegacyQQConfig(enabled, full);
  EXPECT_TRUE(enabled.bot.enabled);
  EXPECT_TRUE(enabled.bot.qq.enabled);
  EXPECT_EQ(enabled.bot.qq.app_id, "id");
  EXPECT_EQ(enabled.bot.allowlist.qq_users, (StringList{"u1", "u2"}));

  // Compared with a fresh Default() rather than literals, so the check survives a change of the
  // defaults.
  Config untouched = Default();
  migrateLegacyQQConfig(untouched, LegacyQQConfig{});
  EXPECT_EQ(untouched.bot.allowlist.enabled, Default().bot.allowlist.enabled);
  EXPECT_EQ(untouched.bot.allowlist.qq_users, Default().bot.allowlist.qq_users);
  EXPECT_EQ(untouched.bot.qq.app_secret_env, Default().bot.qq.app_secret_env);
}

TEST(LegacyConfigTest, NoticeAndCredentialLines) {
  // The values are positional: from, to, key_to_env, plugins, warnings. Reordering the fields of
  // the struct would change what this builds.
  LegacyMigrationResult r{"/old/config.json", "/new/config.toml", true, 2, {"first", "second"}};
  EXPECT_EQ(r.Notice(),
            "migrated your previous configuration: /old/config.json → /new/config.toml (2 MCP "
            "server(s)); API key saved to kestovan's credentials store. The old files were left "
            "untouched.\n  note: first\n  note: second");
  // With no key and no plugins both optional phrases must disappear, punctuation included.
  LegacyMigrationResult plain{"a", "b", false, 0, {}};
  EXPECT_EQ(plain.Notice(),
            "migrated your previous configuration: a → b. The old files were left untouched.");
  // In byte order capitals come before small letters, hence B, a, b.
  EXPECT_EQ(credentialLines({{"b", "2"}, {"B", "1"}, {"a", "x=y"}}),
            (StringList{"B=1", "a=x=y", "b=2"}));
}

}  // namespace
}  // namespace kestovan::config
