/*
 * Checks the closing part of the rendered configuration text: the bot tables, [secrets], [remote]
 * and the MCP server list. The tests build a Config, render it with renderTailFor and then compare
 * the text with literals or decode it with DecodeTOML and compare fields. busyTailConfig is the
 * filled-in input that three tests share. The starting value matters throughout: Config{} has
 * empty and zero bot settings while Default() has the built-in ones, and that difference can
 * decide whether a key is written live or as a comment.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/edit/template.h"

namespace kestovan::config {
namespace {

// renderTemplateTail writes into the string it is given, so starting from an empty one leaves the
// tail alone, without the earlier sections of the template.
std::string renderTailFor(const Config& cfg, std::string_view scope) {
  std::string out;
  renderTemplateTail(out, cfg, scope);
  return out;
}

constexpr std::string_view kMCPIntro =
    "# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".\n"
    "# ${VAR} / ${VAR:-default} are expanded from the environment in "
    "command/args/env/url/headers.\n";

// Expected text when no server qualifies for the scope. Every line begins with #, so it decodes to
// no plugin at all. The comparisons are exact, so spacing counts, including the run of 34 spaces.
std::string pluginExampleBlock() {
  return "# [[plugins]]\n"
         "# name    = \"example\"\n"
         "# command = \"kestovan-plugin-example\"\n"
         "# startup_timeout_seconds = 60    # optional initialize + tools/list cap\n"
         "# call_timeout_seconds = 600       # optional per-server MCP call timeout\n"
         "# tool_timeout_seconds = { \"generate_video\" = 1800 }   # raw MCP tool names\n"
         "# [[plugins]]" +
         std::string(34, ' ') +
         "# a remote server over Streamable HTTP\n"
         "# name    = \"stripe\"\n"
         "# type    = \"http\"\n"
         "# url     = \"https://mcp.stripe.com\"\n"
         "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";
}

// An empty configuration in the user scope: the empty and zero values of keys whose built-in
// default is something else are written live, [secrets] with both examples, no [remote], the MCP
// example block.
TEST(TemplateTailTest, EmptyConfigUserScope) {
  // Compared as one string, so table order, blank lines and trailing remarks are all fixed here.
  // The input is Config{}, not Default(): queue_cap is 0 there while the built-in value is 20, so
  // queue_cap = 0 appears live. The bot's model is empty in both, which is why it alone in [bot]
  // stays a comment. A new key in these tables needs its line at the same position here.
  const std::string want =
      std::string(
          "# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat.\n"
          "[bot]\n"
          "enabled = false\n"
          "# model = \"\"   # empty = default_model\n"
          "tool_approval_mode = \"\"   # ask|auto|yolo; yolo skips tool approvals only\n"
          "max_steps = 0\n"
          "debounce_ms = 0\n"
          "queue_mode = \"\"   # steer|followup|collect|interrupt\n"
          "queue_cap = 0\n"
          "queue_drop = \"\"   # summarize|old|new\n"
          "ignore_self_messages = false   # ignore bot echo by returned "
          "message_id and configured self user ids\n"
          "\n"
          "[bot.self_user_ids]\n"
          "qq = []\n"
          "feishu = []\n"
          "weixin = []\n"
          "\n"
          "[bot.control]\n"
          "enabled = false   # local loopback HTTP API for status/send; "
          "requires Bearer token\n"
          "addr = \"\"\n"
          "token_env = \"\"\n"
          "\n"
          "[bot.pairing]\n"
          "enabled = false\n"
          "request_ttl_minutes = 0\n"
          "max_pending_per_platform = 0\n"
          "\n"
          "[bot.allowlist]\n"
          "enabled = false\n"
          "allow_all = false\n"
          "qq_users = []\n"
          "feishu_users = []\n"
          "weixin_users = []\n"
          "qq_approvers = []\n"
          "feishu_approvers = []\n"
          "weixin_approvers = []\n"
          "qq_admins = []\n"
          "feishu_admins = []\n"
          "weixin_admins = []\n"
          "qq_groups = []\n"
          "feishu_groups = []\n"
          "weixin_groups = []\n"
          "\n"
          "[bot.qq]\n"
          "enabled = false\n"
          "app_id = \"\"\n"
          "app_secret_env = \"\"\n"
          "sandbox = false\n"
          "\n"
          "[bot.feishu]\n"
          "enabled = false\n"
          "app_id = \"\"\n"
          "domain = \"\"\n"
          "app_secret_env = \"\"\n"
          "verification_token = \"\"\n"
          "mode = \"\"\n"
          "webhook_port = 0\n"
          "webhook_host = \"\"\n"
          "require_mention = false\n"
          "\n"
          "[bot.weixin]\n"
          "enabled = false\n"
          "account_id = \"\"\n"
          "token_env = \"\"\n"
          "api_base = \"\"\n"
          "\n"
          "[secrets]   # credential protection; user/global only, "
          "./kestovan.toml cannot override\n"
          "# filter_subprocess_env = false   # opt-in; stripping tokens breaks "
          "gh, HTTPS git push, npm publish\n"
          "# protect_sensitive_files = false   # opt-in; hiding credential "
          "files can break legitimate edit workflows\n"
          "\n") +
      std::string(kMCPIntro) + pluginExampleBlock();
  EXPECT_EQ(renderTailFor(Config{}, "user"), want);
  // Unknown scopes render as "full", which writes the same sections.
  EXPECT_EQ(renderTailFor(Config{}, "User"), want);
}

// A commented key reads back as its built-in default, so an empty, blank or zero value that the
// default does not share is written live; the example stays where the default is empty too.
TEST(TemplateTailTest, ExplicitValuesAgainstTheDefaultReadBack) {
  using Get = std::function<std::string(const BotConfig&)>;
  // The getters are named variables because Case holds only a reference to one. Each returns text,
  // so strings and integers go through the same comparison.
  const Get tokenEnv = [](const BotConfig& b) { return b.control.token_env; };
  const Get addr = [](const BotConfig& b) { return b.control.addr; };
  const Get model = [](const BotConfig& b) { return b.model; };
  const Get approval = [](const BotConfig& b) { return b.tool_approval_mode; };
  const Get queueMode = [](const BotConfig& b) { return b.queue_mode; };
  const Get queueDrop = [](const BotConfig& b) { return b.queue_drop; };
  const Get queueCap = [](const BotConfig& b) { return std::to_string(b.queue_cap); };
  const Get ttl = [](const BotConfig& b) { return std::to_string(b.pairing.request_ttl_minutes); };
  const Get pending = [](const BotConfig& b) {
    return std::to_string(b.pairing.max_pending_per_platform);
  };
  struct Case {
    std::function<void(BotConfig&)> set;
    const Get& get;
    std::string_view line;
  };
  // Blank is not the same as empty: a space in token_env is written as a quoted space and a tab in
  // addr as an escape, so both come back unchanged. Numbers are not clamped, as queue_cap = -1
  // shows. For model, whose default is empty, an empty value gives the commented example while a
  // single space gives a live line.
  const Case cases[] = {
      {[](BotConfig& b) { b.control.token_env = ""; }, tokenEnv, "token_env = \"\""},
      {[](BotConfig& b) { b.control.token_env = " "; }, tokenEnv, "token_env = \" \""},
      {[](BotConfig&) {}, tokenEnv, "token_env = \"KESTOVAN_BOT_CONTROL_TOKEN\""},
      {[](BotConfig& b) { b.control.addr = ""; }, addr, "addr = \"\""},
      {[](BotConfig& b) { b.control.addr = "\t"; }, addr, "addr = \"\\t\""},
      {[](BotConfig&) {}, model, "# model = \"\"   # empty = default_model"},
      {[](BotConfig& b) { b.model = " "; }, model, "model = \" \""},
      {[](BotConfig& b) { b.tool_approval_mode = ""; }, approval,
       "tool_approval_mode = \"\"   # ask|auto|yolo; yolo skips tool approvals only"},
      {[](BotConfig& b) { b.queue_mode = ""; }, queueMode,
       "queue_mode = \"\"   # steer|followup|collect|interrupt"},
      {[](BotConfig& b) { b.queue_drop = ""; }, queueDrop,
       "queue_drop = \"\"   # summarize|old|new"},
      {[](BotConfig& b) { b.queue_cap = 0; }, queueCap, "queue_cap = 0"},
      {[](BotConfig& b) { b.queue_cap = -1; }, queueCap, "queue_cap = -1"},
      {[](BotConfig&) {}, queueCap, "queue_cap = 20"},
      {[](BotConfig& b) { b.pairing.request_ttl_minutes = 0; }, ttl, "request_ttl_minutes = 0"},
      {[](BotConfig& b) { b.pairing.max_pending_per_platform = 0; }, pending,
       "max_pending_per_platform = 0"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    c.set(cfg.bot);
    const std::string text = renderTailFor(cfg, "user");
    // The newlines on both sides demand a whole line. Without the first, a live key would also be
    // found inside its commented form; without the second, queue_cap = 2 would match queue_cap =
    // 20.
    EXPECT_TRUE(text.contains("\n" + std::string(c.line) + "\n")) << c.line << "\n" << text;
    // Over Default(), a commented or missing key keeps its built-in value. Had the empty token_env
    // been left as a comment, the getter would return KESTOVAN_BOT_CONTROL_TOKEN and the last
    // comparison would fail. That comparison also ties the line to the right table, since
    // [bot.weixin] has a token_env too.
    Config back = Default();
    auto meta = DecodeTOML(text, back);
    // The streamed message is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    EXPECT_EQ(c.get(back.bot), c.get(cfg.bot)) << c.line;
  }
}

// Fields not assigned here keep built-in values such as queue_cap = 20. Some values change on the
// way out: padded strings are trimmed, a blank platform model is left out, and tool timeouts that
// do not qualify are dropped. Tests comparing whole records must allow for that, and edits here
// also affect the literals in RemoteHostAndPluginLines.
Config busyTailConfig() {
  Config cfg = Default();
  BotConfig& bot = cfg.bot;
  bot.enabled = true;
  bot.model = "orcalume-pro";
  bot.self_user_ids.qq = {"42"};
  bot.control.addr = "127.0.0.1:4000";
  bot.routes = {{.connection_id = " c1 ", .platform = "qq", .chat_id = "room \"1\""}};
  bot.desktop_watchers = {{.platform = "feishu", .chat_id = "x"}};
  bot.allowlist.qq_admins = {"admin"};
  // Two spaces count as no model for this platform and the key is left out, unlike the top-level
  // bot model, where a single space is written live.
  bot.qq.model = "  ";
  bot.qq.tool_approval_mode = " auto ";
  bot.qq.access = {.allow_all = true};
  bot.feishu.outbound_media_roots = {"/srv/media"};
  bot.connections = {{.id = "c1",
                      .provider = "qq",
                      .label = "Team \\ chat",
                      .enabled = true,
                      .model = "m",
                      .access = {.enabled = true, .users = {"u1"}},
                      .credential = {.app_id = "1", .app_secret_env = "QQ_SECRET"},
                      .session_mappings = {{.remote_id = "r", .session_id = "s"}},
                      .created_at = "2026-01-02T03:04:05Z"}};
  cfg.secrets.filter_subprocess_env = true;
  cfg.remote.hosts = {{.name = "box",
                       .host = "box.example.com",
                       .port = 2222,
                       .identity_file = "~/.ssh/id_ed25519",
                       .password_env = "BOX_PASSWORD",
                       .use_ssh_config = true,
                       .forwards = {{.type = "local", .bind = "8080", .target = "localhost:80"}}}};
  // fs belongs to the user file, so it appears in the user and full scopes; remote has no source
  // and is written in the project scope as well. Of the three tool timeouts only write = 90 goes
  // out, because an empty name or a zero value does not qualify. ${HOME} and ${TOKEN} are written
  // unexpanded.
  cfg.plugins = {
      {.name = "fs",
       .command = "npx",
       .args = {"-y", "server-fs"},
       .env = {{"ROOT", "${HOME}"}},
       .startup_timeout_seconds = 30,
       .tool_timeout_seconds = {{"", 5}, {"slow", 0}, {"write", 90}},
       .auto_start = false,
       .source = "user_config"},
      {.name = "remote",
       .type = "http",
       .url = "https://x.test/mcp",
       .headers = {{"Authorization", "Bearer ${TOKEN}"}},
       .call_timeout_seconds = 120},
  };
  return cfg;
}

// The lines of busyTailConfig's server without a source.
constexpr std::string_view kRemoteServerLines =
    "\n"
    "[[plugins]]\n"
    "name    = \"remote\"\n"
    "type    = \"http\"\n"
    "url     = \"https://x.test/mcp\"\n"
    "headers = { Authorization = \"Bearer ${TOKEN}\" }\n"
    "# Per-server MCP call timeout; 0 keeps the global/default cap.\n"
    "call_timeout_seconds = 120\n";

TEST(TemplateTailTest, SectionsReadBackIntoTheModel) {
  const Config cfg = busyTailConfig();
  const std::string text = renderTailFor(cfg, "user");
  // Starts from a bare Config rather than Default(), so a built-in value found afterwards, such as
  // queue_cap = 20, must have come from the text itself.
  Config back;
  auto meta = DecodeTOML(text, back);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message() << "\n" << text;
  EXPECT_TRUE(meta->undecoded.empty()) << text;

  EXPECT_TRUE(back.bot.enabled);
  EXPECT_EQ(back.bot.model, "orcalume-pro");
  EXPECT_EQ(back.bot.queue_cap, 20);
  EXPECT_EQ(back.bot.control.addr, "127.0.0.1:4000");
  EXPECT_EQ(back.bot.self_user_ids.qq, StringList{"42"});
  ASSERT_EQ(back.bot.routes.size(), 1u);
  EXPECT_EQ(back.bot.routes[0].connection_id, "c1");  // trimmed
  EXPECT_EQ(back.bot.routes[0].chat_id, "room \"1\"");
  ASSERT_EQ(back.bot.desktop_watchers.size(), 1u);
  EXPECT_EQ(back.bot.desktop_watchers[0], cfg.bot.desktop_watchers[0]);
  EXPECT_EQ(back.bot.allowlist.qq_admins, StringList{"admin"});
  EXPECT_EQ(back.bot.qq.model, "");
  EXPECT_EQ(back.bot.qq.tool_approval_mode, "auto");
  EXPECT_EQ(back.bot.qq.access, cfg.bot.qq.access);
  EXPECT_EQ(back.bot.feishu.outbound_media_roots, StringList{"/srv/media"});
  EXPECT_EQ(back.bot.weixin.api_base, DefaultWeixinAPIBase);
  EXPECT_EQ(back.bot.connections, cfg.bot.connections);

  EXPECT_TRUE(back.secrets.filter_subprocess_env);
  EXPECT_FALSE(back.secrets.protect_sensitive_files);
  EXPECT_FALSE(back.remote.import_ssh_config);
  EXPECT_EQ(back.remote.hosts, cfg.remote.hosts);

  // The user scope writes the user file's server and the one without a source.
  ASSERT_EQ(back.plugins.size(), 2u);
  // Expected form of the first server. The source is not among the written keys, so it is cleared
  // on both sides, and the timeouts shrink to the one entry that qualifies.
  PluginEntry fs = cfg.plugins[0];
  fs.source.clear();
  fs.tool_timeout_seconds = {{"write", 90}};
  EXPECT_EQ(back.plugins[0].name, "fs");
  back.plugins[0].source.clear();
  EXPECT_EQ(back.plugins[0], fs);
  back.plugins[1].source.clear();
  EXPECT_EQ(back.plugins[1], cfg.plugins[1]);
}

// Compares whole blocks, since reading the text back cannot show remarks, key order, padding or
// the choice between an inline and a separate table.
TEST(TemplateTailTest, RemoteHostAndPluginLines) {
  const Config cfg = busyTailConfig();
  const std::string text = renderTailFor(cfg, "full");
  const std::string remote =
      "[remote]   # SSH remote hosts; user/global only, ./kestovan.toml cannot override\n"
      "\n"
      "[[remote.hosts]]\n"
      "name = \"box\"\n"
      "host = \"box.example.com\"\n"
      "port = 2222\n"
      "identity_file = \"~/.ssh/id_ed25519\"   # key file path; Kestovan never stores key "
      "material\n"
      "password_env = \"BOX_PASSWORD\"   # env var name; value lives in Kestovan's global .env\n"
      "use_ssh_config = true   # layer ~/.ssh/config values under unset fields\n"
      "\n"
      "[[remote.hosts.forwards]]\n"
      "type = \"local\"   # local (-L) | remote (-R)\n"
      "bind = \"8080\"\n"
      "target = \"localhost:80\"\n"
      "\n";
  const std::string plugins = std::string(kMCPIntro) +
                              "\n"
                              "[[plugins]]\n"
                              "name    = \"fs\"\n"
                              "command = \"npx\"\n"
                              "args    = [\"-y\", \"server-fs\"]\n"
                              "env     = { ROOT = \"${HOME}\" }\n"
                              "# Per-server MCP initialize + tools/list timeout; 0 keeps the "
                              "global/default cap.\n"
                              "startup_timeout_seconds = 30\n"
                              "# Raw MCP tool names with per-tool call timeouts.\n"
                              "tool_timeout_seconds = { \"write\" = 90 }\n"
                              "auto_start = false\n" +
                              std::string(kRemoteServerLines);
  // Finding the joined string proves that [remote] follows a blank line and runs directly into the
  // server list; the ends_with check then proves that nothing comes after the servers.
  EXPECT_NE(text.find("\n\n" + remote + plugins), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(plugins));
  // The QQ table: blank model left out, the approval mode trimmed, the access table inline.
  EXPECT_NE(text.find("sandbox = false\n"
                      "tool_approval_mode = \"auto\"\n"
                      "access = { enabled = false, allow_all = true, pairing_enabled = false }\n"
                      "\n[bot.feishu]\n"),
            std::string::npos)
      << text;

  // With no hosts, the import flag alone brings in the [remote] table. The match runs on into the
  // MCP heading, so no host table can stand between them.
  Config importOnly;
  importOnly.remote.import_ssh_config = true;
  EXPECT_NE(renderTailFor(importOnly, "user")
                .find("[remote]   # SSH remote hosts; user/global only, ./kestovan.toml cannot "
                      "override\n"
                      "import_ssh_config = true   # surface ~/.ssh/config aliases in `kestovan "
                      "remote import`\n"
                      "\n# External MCP servers."),
            std::string::npos);
}

// Tool timeouts with no qualifying entry write nothing, not even the comment.
TEST(TemplateTailTest, ToolTimeoutsWithoutQualifyingEntries) {
  // A blank name with a positive timeout and a named tool with 0 each fail one half of the rule.
  // The server then ends after its command line, as auto_start was not set either.
  Config cfg;
  cfg.plugins = {{.name = "a", .command = "a", .tool_timeout_seconds = {{" ", 10}, {"t", 0}}}};
  const std::string text = renderTailFor(cfg, "user");
  EXPECT_EQ(text.find("tool_timeout"), std::string::npos) << text;
  EXPECT_EQ(text.find("auto_start"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n[[plugins]]\nname    = \"a\"\ncommand = \"a\"\n")) << text;
}

TEST(TemplateTailTest, PluginSourcesPerScope) {
  // Each source doubles as the server's name, so the names found in the text show which sources a
  // scope lets through and in what order.
  const std::vector<std::string> sources = {"user_config",      "project_config",
                                            "project_mcp_json", "legacy_user_config",
                                            "plugin_package",   ""};
  struct ScopeCase {
    std::string scope;
    std::vector<std::string> written;  // names, which are the sources here
  };
  const std::vector<ScopeCase> cases = {
      {"user", {"user_config", ""}},
      {"project", {"project_config", ""}},
      {"full", sources},
      {"", sources},
  };
  Config cfg;
  for (const auto& s : sources) cfg.plugins.push_back({.name = s, .command = "x", .source = s});
  for (const auto& c : cases) {
    const std::string text = renderTailFor(cfg, c.scope);
    std::vector<std::string> got;
    // Scans for the key with its four padding spaces, which name lines under [[remote.hosts]] do
    // not have. The commented example block would match too, but it is written when no server
    // qualifies, and here each scope has at least one.
    for (size_t at = text.find("name    = \""); at != std::string::npos;
         at = text.find("name    = \"", at + 1)) {
      // 11 is the length of the search text: 4 letters, 4 spaces, the equals sign, a space and the
      // opening quote. For the empty source, start lands on the closing quote, so the substring
      // has length 0 and gives the empty name the table expects.
      const size_t start = at + 11;
      got.push_back(text.substr(start, text.find('"', start) - start));
    }
    EXPECT_EQ(got, c.written) << c.scope;
  }

  // Only servers of ".mcp.json" files: the user scope writes the example block.
  Config mcpJSON;
  mcpJSON.plugins = {{.name = "j", .command = "j", .source = "project_mcp_json"}};
  EXPECT_TRUE(
      renderTailFor(mcpJSON, "user").ends_with(std::string(kMCPIntro) + pluginExampleBlock()));
}

// Project files hold none of the bot tables, [secrets] or [remote], whatever their values.
TEST(TemplateTailTest, ProjectScopeWritesOnlyServers) {
  // This input has bot, secret and remote values set, so any of them reaching the text would break
  // the exact comparison. fs is dropped as well, because its source is the user file.
  const Config busy = busyTailConfig();
  EXPECT_EQ(renderTailFor(busy, "project"),
            std::string(kMCPIntro) + std::string(kRemoteServerLines));
  EXPECT_EQ(renderTailFor(Default(), "project"), std::string(kMCPIntro) + pluginExampleBlock());
}

}  // namespace
}  // namespace kestovan::config
