// The bot section of the settings page: the conversions between the page's record and the `bot`
// table, the record's JSON, the "configured" test that decides a carry-over, and the App's
// operations against a private home (config.toml, ".env") and an older user-level file. On a
// started App the runtime refresh each save starts runs concurrently with the test.
#include "desktop/bot_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/user_config_view.h"
#include "paths/locations.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---- conversions ----

TEST(BotSettingsConversionTest, ToolApprovalModesAndFeishuDomains) {
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"ask", "ask"},
                                                        {" AUTO ", "auto"},
                                                        {"Full-Access", "yolo"},
                                                        {"full", "yolo"},
                                                        {"bypass", "yolo"},
                                                        {"YOLO", "yolo"},
                                                        {"sometimes", ""},
                                                        {"  ", ""}}) {
    EXPECT_EQ(normalizeBotConnectionToolApprovalMode(in), want) << in;
  }
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"LARK ", "lark"}, {"lark", "lark"}, {"", "feishu"}, {"larksuite", "feishu"}}) {
    EXPECT_EQ(botDomainOrDefault(in), want) << in;
  }
}

TEST(BotSettingsConversionTest, RoutesAreTrimmedAndEmptyOnesDropped) {
  std::vector<BotRouteView> views = {
      {.ConnectionID = " ",
       .Platform = "\t",
       .ChatType = " ",
       .ChatID = " ",
       .UserID = " ",
       .ThreadID = " ",
       .Model = " ",
       .ToolApprovalMode = " ",
       .WorkspaceRoot = " "},
      {.Model = " m1 "},
      {.Platform = " qq ", .ChatID = " 42 ", .ToolApprovalMode = "Full"},
      // An unknown mode alone leaves nothing: dropped too.
      {.ToolApprovalMode = "sometimes"}};
  const std::vector<config::BotRouteConfig> got = botRouteConfigs(views);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], config::BotRouteConfig{.model = "m1"});
  EXPECT_EQ(got[1], (config::BotRouteConfig{
                        .platform = "qq", .chat_id = "42", .tool_approval_mode = "yolo"}));
  EXPECT_THAT(botRouteConfigs({}), IsEmpty());
  const std::vector<BotRouteView> back = botRouteViews({{.model = "m", .tool_approval_mode = "x"}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Model, "m");
  EXPECT_EQ(back[0].ToolApprovalMode, "");
}

TEST(BotSettingsConversionTest, ConnectionsFromViews) {
  BotConnectionView full{
      .ID = " c1 ",
      .Provider = " feishu ",
      .Domain = " lark ",
      .Label = " Team ",
      .Enabled = true,
      .ToolApprovalMode = "",
      .WorkspaceRoot = " /w ",
      .Access = {.Enabled = true, .Users = {" u1 ", " ", "u2"}},
      .Credential = {.AppID = " a ", .AppSecretEnv = " S ", .SecretSet = true},
      .SessionMappings = {{.RemoteID = " r1 ", .Scope = "global"},
                          {.RemoteID = "r2", .Scope = "global", .WorkspaceRoot = " /m "},
                          {.RemoteID = "r3", .Scope = " project "}}};
  // Without a provider a view names no connection; without an id it still does (by provider
  // and domain), so a save keeps it.
  std::vector<BotConnectionView> views = {full,
                                          {.ID = "c2", .Provider = " "},
                                          {.ID = " ", .Provider = "qq", .Domain = " d "},
                                          {.ID = "c3", .Provider = "qq", .ToolApprovalMode = "x"}};
  // The connection's own root makes every mapping a project mapping; without it only one that
  // says so or has a root of its own is.
  views.push_back(full);
  views.back().ID = "c4";
  views.back().WorkspaceRoot = "";
  const std::vector<config::BotConnectionConfig> got = botConnectionConfigs(views);
  ASSERT_EQ(got.size(), 4u);
  const config::BotConnectionConfig& c = got[0];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.provider, "feishu");
  EXPECT_EQ(c.domain, "lark");
  EXPECT_EQ(c.label, "Team");
  EXPECT_EQ(c.tool_approval_mode, "ask");  // blank becomes "ask"
  EXPECT_EQ(c.workspace_root, "/w");
  EXPECT_THAT(c.access.users, ElementsAre("u1", "u2"));
  EXPECT_EQ(c.credential, (config::BotConnectionCredential{.app_id = "a", .app_secret_env = "S"}));
  ASSERT_EQ(c.session_mappings.size(), 3u);
  for (const auto& m : c.session_mappings) EXPECT_EQ(m.scope, "project") << m.remote_id;
  EXPECT_EQ(c.session_mappings[0].remote_id, "r1");
  EXPECT_EQ(c.session_mappings[0].workspace_root, "/w");
  EXPECT_EQ(c.session_mappings[1].workspace_root, "/m");
  EXPECT_EQ(got[1].id, "");
  EXPECT_EQ(got[1].domain, "d");
  EXPECT_EQ(got[2].id, "c3");
  EXPECT_EQ(got[2].tool_approval_mode, "ask");  // unknown becomes "ask"
  const auto& noRoot = got[3].session_mappings;
  ASSERT_EQ(noRoot.size(), 3u);
  EXPECT_EQ(noRoot[0].scope, "global");
  EXPECT_EQ(noRoot[0].workspace_root, "");
  EXPECT_EQ(noRoot[1].scope, "project");
  EXPECT_EQ(noRoot[1].workspace_root, "/m");
  EXPECT_EQ(noRoot[2].scope, "project");
  EXPECT_EQ(noRoot[2].workspace_root, "");
}

// The page's secret flags come from the process environment, where the credentials file's
// values are placed; a weixin connection also counts a saved login of its account.
TEST(BotSettingsConversionTest, ViewOfATableWithItsSecretFlags) {
  base::env::ScopedOverride env({{"QQ_SECRET", "v"}, {"FS_SECRET", ""}, {"CONN_TOKEN", " x "}});
  config::BotConfig b = config::Default().bot;
  b.qq.app_secret_env = "QQ_SECRET";
  b.qq.tool_approval_mode = "Full-Access";
  b.feishu.app_secret_env = "FS_SECRET";
  b.feishu.domain = "  ";
  b.feishu.mode = " ";
  b.weixin.token_env = "";
  b.connections = {{.id = "a", .provider = "qq", .credential = {.token_env = "CONN_TOKEN"}},
                   {.id = "b", .provider = "qq", .credential = {.app_secret_env = "FS_SECRET"}},
                   {.id = "c",
                    .provider = "feishu",
                    .tool_approval_mode = "BYPASS",
                    .session_mappings = {{.remote_id = "r", .workspace_root = "/x"}}}};
  b.desktop_watchers = {{.platform = "qq"}};
  const BotSettingsView v = botSettingsView(b);
  EXPECT_TRUE(v.QQ.SecretSet);
  EXPECT_EQ(v.QQ.ToolApprovalMode, "yolo");
  EXPECT_FALSE(v.Feishu.SecretSet);  // an empty value is no secret
  EXPECT_EQ(v.Feishu.Domain, "feishu");
  EXPECT_EQ(v.Feishu.Mode, "webhook");
  EXPECT_FALSE(v.Weixin.TokenSet);
  ASSERT_EQ(v.Connections.size(), 3u);
  EXPECT_TRUE(v.Connections[0].Credential.SecretSet);
  EXPECT_FALSE(v.Connections[1].Credential.SecretSet);
  EXPECT_EQ(v.Connections[2].ToolApprovalMode, "yolo");
  ASSERT_EQ(v.Connections[2].SessionMappings.size(), 1u);
  EXPECT_EQ(v.Connections[2].SessionMappings[0].Scope, "project");

  // Keys in order, every list an array (never null), nested records whole.
  const base::Json j = ToJson(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("enabled", "model", "toolApprovalMode", "maxSteps", "debounceMs",
                                "queueMode", "queueCap", "queueDrop", "ignoreSelfMessages",
                                "selfUserIds", "control", "pairing", "routes", "allowlist", "qq",
                                "feishu", "weixin", "connections"));
  EXPECT_TRUE(j["routes"].is_array());
  EXPECT_TRUE(j["selfUserIds"]["weixin"].is_array());
  EXPECT_TRUE(j["allowlist"]["weixinGroups"].is_array());
  EXPECT_TRUE(j["qq"]["access"]["admins"].is_array());
  EXPECT_TRUE(j["connections"][0]["sessionMappings"].is_array());
  EXPECT_EQ(j["connections"][0]["credential"]["secretSet"], true);
  EXPECT_EQ(j["pairing"]["requestTtlMinutes"], 60);
  EXPECT_EQ(j.dump().find("desktop_watchers"), std::string::npos);
  EXPECT_EQ(j.dump().find("desktopWatchers"), std::string::npos);

  // The JSON reads back to the same record.
  auto back = BotSettingsViewFromJson(base::ParseJsonKeepNumbers(j.dump()).value());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJson(*back), j);
}

TEST(BotSettingsConversionTest, DecodingRefusesWrongTypesAndIgnoresUnknownKeys) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"maxSteps":"9"})", "BotSettingsView.maxSteps"},
           {R"({"qq":{"access":{"users":"u"}}})", "BotSettingsView.qq.access.users"},
           {R"({"routes":{}})", "BotSettingsView.routes"},
           {R"({"connections":[{"credential":[]}]})", "BotSettingsView.connections.credential"},
           {R"([])", "BotSettingsView"}}) {
    auto got = BotSettingsViewFromJson(base::ParseJsonKeepNumbers(text).value());
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().Message(), HasSubstr(want)) << text;
  }
  auto ok = BotSettingsViewFromJson(base::ParseJsonKeepNumbers(
                                        R"({"future":1,"MAXSTEPS":7,"model":null,
                                            "weixin":{"apiBase":"https://w/"}})")
                                        .value());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->MaxSteps, 7);
  EXPECT_EQ(ok->Weixin.APIBase, "https://w/");
}

TEST(BotSettingsConversionTest, TheSavedTableFromAView) {
  config::BotConfig current = config::Default().bot;
  current.feishu.outbound_media_roots = {"/media"};
  current.feishu.webhook_host = "0.0.0.0";
  current.desktop_watchers = {{.platform = "feishu", .chat_id = "c"}};
  BotSettingsView v = botSettingsView(current);
  v.Model = " m ";
  v.ToolApprovalMode = "sometimes";
  v.QueueMode = " collect ";
  v.SelfUserIDs.QQ = {" me ", " "};
  v.Control.Addr = " 127.0.0.1:1 ";
  v.Allowlist.FeishuAdmins = {"", " boss "};
  v.QQ.ToolApprovalMode = "Full-Access";
  v.QQ.AppID = " app ";
  v.QQ.SecretSet = true;
  v.QQ.Access = {.PairingEnabled = true, .Groups = {" g ", ""}};
  v.Feishu.Domain = "LARK ";
  v.Feishu.Mode = " ws ";
  v.Weixin.APIBase = " https://ilink.example/api/// ";
  v.Connections = {{.ID = "x", .Provider = ""}, {.ID = "y", .Provider = "qq"}};

  const config::BotConfig b = botConfigFromView(v, current);
  EXPECT_EQ(b.model, "m");
  EXPECT_EQ(b.tool_approval_mode, "");
  EXPECT_EQ(b.queue_mode, "collect");
  EXPECT_THAT(b.self_user_ids.qq, ElementsAre("me"));
  EXPECT_EQ(b.control.addr, "127.0.0.1:1");
  EXPECT_THAT(b.allowlist.feishu_admins, ElementsAre("boss"));
  EXPECT_EQ(b.qq.tool_approval_mode, "yolo");
  EXPECT_EQ(b.qq.app_id, "app");
  EXPECT_EQ(b.qq.access, (config::BotAccessConfig{.pairing_enabled = true, .groups = {"g"}}));
  EXPECT_EQ(b.feishu.domain, "lark");
  EXPECT_EQ(b.feishu.mode, "ws");
  EXPECT_THAT(b.feishu.outbound_media_roots, ElementsAre("/media"));
  EXPECT_EQ(b.feishu.webhook_host, "0.0.0.0");
  EXPECT_EQ(b.weixin.api_base, "https://ilink.example/api");
  ASSERT_EQ(b.connections.size(), 1u);
  EXPECT_EQ(b.connections[0].id, "y");
  EXPECT_EQ(b.desktop_watchers, current.desktop_watchers);
  v.Feishu.Domain = "";
  EXPECT_EQ(botConfigFromView(v, current).feishu.domain, "feishu");
}

TEST(BotSettingsConversionTest, OneConnectionsModeByIdOrRuntimeId) {
  config::BotConfig b;
  b.connections = {{.provider = "qq", .tool_approval_mode = "ask"},
                   {.provider = " feishu ", .domain = " lark "},
                   {.id = "named", .provider = "qq"}};
  const base::Time now = base::ParseRfc3339("2025-03-01T08:30:00.750Z").value();
  auto got = setBotConnectionToolApprovalModeIn(b, " feishu-lark ", "Full", now);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "feishu-lark");
  EXPECT_EQ(b.connections[1].tool_approval_mode, "yolo");
  EXPECT_EQ(b.connections[1].updated_at, "2025-03-01T08:30:00Z");
  EXPECT_EQ(b.connections[0].updated_at, "");

  got = setBotConnectionToolApprovalModeIn(b, "named", "odd", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(b.connections[2].tool_approval_mode, "");

  const config::BotConfig before = b;
  got = setBotConnectionToolApprovalModeIn(b, " nope ", "ask", now);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "connection \"nope\" not found");
  EXPECT_EQ(b.connections, before.connections);
}

// A blank id names no connection, not the first one stored without an id.
TEST(BotSettingsConversionTest, ABlankConnectionIdMatchesNothing) {
  config::BotConfig b;
  b.connections = {{.provider = " ", .tool_approval_mode = "ask"},
                   {.provider = "qq", .tool_approval_mode = "ask"}};
  const config::BotConfig before = b;
  for (const char* id : {"", "   "}) {
    auto got = setBotConnectionToolApprovalModeIn(b, id, "yolo", base::Time{});
    ASSERT_FALSE(got) << '"' << id << '"';
    EXPECT_EQ(got.error().Message(), "connection \"\" not found");
  }
  EXPECT_EQ(b.connections, before.connections);
}

// What the bot runtime keeps in a connection (its session mappings, status, last error and
// times) comes from the table, matched by runtime id, so a page record read before the runtime
// wrote them does not wipe them; what the page edits stays the page's.
TEST(BotSettingsConversionTest, RuntimeOwnedConnectionFieldsComeFromTheTable) {
  config::BotConfig current;
  current.connections = {
      {.id = "c1",
       .provider = "qq",
       .status = "online",
       .model = "old/m",
       .tool_approval_mode = "ask",
       .session_mappings = {{.remote_id = "r1", .session_id = "s1", .scope = "global"}},
       .last_error = "timeout",
       .created_at = "2025-01-01T00:00:00Z",
       .updated_at = "2025-02-01T00:00:00Z"},
      {.provider = "feishu", .domain = "lark", .session_mappings = {{.remote_id = "r2"}}}};
  BotSettingsView stale;
  stale.Connections = {
      {.ID = " c1 ", .Provider = "qq", .Status = "", .Model = "new/m", .ToolApprovalMode = "auto"},
      {.Provider = "feishu", .Domain = "lark"},
      {.ID = "fresh",
       .Provider = "weixin",
       .Status = "draft",
       .SessionMappings = {{.RemoteID = "r3"}},
       .CreatedAt = "2025-03-01T00:00:00Z"}};
  const config::BotConfig b = botConfigFromView(stale, current);
  ASSERT_EQ(b.connections.size(), 3u);
  const config::BotConnectionConfig& c1 = b.connections[0];
  EXPECT_EQ(c1.model, "new/m");
  EXPECT_EQ(c1.tool_approval_mode, "auto");
  EXPECT_EQ(c1.status, "online");
  EXPECT_EQ(c1.session_mappings, current.connections[0].session_mappings);
  EXPECT_EQ(c1.last_error, "timeout");
  EXPECT_EQ(c1.created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(c1.updated_at, "2025-02-01T00:00:00Z");
  ASSERT_EQ(b.connections[1].session_mappings.size(), 1u);  // by provider and domain
  EXPECT_EQ(b.connections[1].session_mappings[0].remote_id, "r2");
  // A connection the table does not know yet keeps what the page sent.
  EXPECT_EQ(b.connections[2].status, "draft");
  ASSERT_EQ(b.connections[2].session_mappings.size(), 1u);
  EXPECT_EQ(b.connections[2].created_at, "2025-03-01T00:00:00Z");
}

// The whole older table comes over, but the watchers and media roots the user has stay.
TEST(BotSettingsConversionTest, MergingAnOlderSectionKeepsTheUsersWatchersAndMediaRoots) {
  config::Config user = config::Default();
  user.bot.desktop_watchers = {{.platform = "qq", .chat_id = "mine"}};
  user.bot.feishu.outbound_media_roots = {"/mine"};
  config::Config legacy = config::Default();
  legacy.bot.enabled = true;
  legacy.bot.desktop_watchers = {{.platform = "qq", .chat_id = "old"}};
  legacy.bot.feishu.outbound_media_roots = {"/old"};
  legacy.bot.feishu.app_id = "old-app";
  ASSERT_TRUE(mergeLegacyBotConfigInMemory(&user, &legacy));
  EXPECT_TRUE(user.bot.enabled);
  EXPECT_EQ(user.bot.feishu.app_id, "old-app");
  ASSERT_EQ(user.bot.desktop_watchers.size(), 1u);
  EXPECT_EQ(user.bot.desktop_watchers[0].chat_id, "mine");
  EXPECT_THAT(user.bot.feishu.outbound_media_roots, ElementsAre("/mine"));
  // A user without any takes the older ones with the section.
  config::Config bare = config::Default();
  ASSERT_TRUE(mergeLegacyBotConfigInMemory(&bare, &legacy));
  EXPECT_EQ(bare.bot.desktop_watchers, legacy.bot.desktop_watchers);
  EXPECT_THAT(bare.bot.feishu.outbound_media_roots, ElementsAre("/old"));
  // A user section that only sets allowlist.enabled is not configured: it is replaced.
  config::Config allowlistOnly = config::Default();
  allowlistOnly.bot.allowlist.enabled = false;
  EXPECT_TRUE(mergeLegacyBotConfigInMemory(&allowlistOnly, &legacy));
  EXPECT_FALSE(mergeLegacyBotConfigInMemory(&user, &legacy));  // configured by now
}

TEST(BotSettingsConversionTest, ConfiguredMeansChangedByAUser) {
  using edit = std::function<void(config::BotConfig&)>;
  const std::vector<std::tuple<std::string, edit, bool>> cases = {
      {"defaults", [](config::BotConfig&) {}, false},
      {"allowlist.enabled only", [](config::BotConfig& b) { b.allowlist.enabled = false; }, false},
      {"desktop_watchers only",
       [](config::BotConfig& b) { b.desktop_watchers = {{.platform = "qq"}}; }, false},
      {"outbound media roots", [](config::BotConfig& b) { b.feishu.outbound_media_roots = {"/m"}; },
       false},
      {"zero numbers", [](config::BotConfig& b) { b.max_steps = 0, b.queue_cap = 0; }, false},
      {"blank texts", [](config::BotConfig& b) { b.queue_mode = " ", b.control.addr = ""; }, false},
      {"default texts padded", [](config::BotConfig& b) { b.queue_drop = " summarize "; }, false},
      {"enabled", [](config::BotConfig& b) { b.enabled = true; }, true},
      {"model", [](config::BotConfig& b) { b.model = "m"; }, true},
      {"max_steps", [](config::BotConfig& b) { b.max_steps = 40; }, true},
      {"queue_mode", [](config::BotConfig& b) { b.queue_mode = "collect"; }, true},
      {"ignore_self_messages", [](config::BotConfig& b) { b.ignore_self_messages = false; }, true},
      {"pairing ttl", [](config::BotConfig& b) { b.pairing.request_ttl_minutes = 5; }, true},
      {"self user ids", [](config::BotConfig& b) { b.self_user_ids.weixin = {"me"}; }, true},
      {"allowlist list", [](config::BotConfig& b) { b.allowlist.qq_groups = {"g"}; }, true},
      {"allow_all", [](config::BotConfig& b) { b.allowlist.allow_all = true; }, true},
      {"routes", [](config::BotConfig& b) { b.routes = {{.model = "m"}}; }, true},
      {"connections", [](config::BotConfig& b) { b.connections = {{.id = "c"}}; }, true},
      {"qq secret env", [](config::BotConfig& b) { b.qq.app_secret_env = "OTHER"; }, true},
      {"qq access switch", [](config::BotConfig& b) { b.qq.access.pairing_enabled = true; }, true},
      {"qq mode", [](config::BotConfig& b) { b.qq.tool_approval_mode = "ask"; }, true},
      {"feishu port", [](config::BotConfig& b) { b.feishu.webhook_port = 9000; }, true},
      {"feishu domain", [](config::BotConfig& b) { b.feishu.domain = "lark"; }, true},
      {"feishu token", [](config::BotConfig& b) { b.feishu.verification_token = "t"; }, true},
      {"weixin api base", [](config::BotConfig& b) { b.weixin.api_base = "https://x"; }, true},
      {"weixin account", [](config::BotConfig& b) { b.weixin.account_id = "me"; }, true},
  };
  for (const auto& [name, change, want] : cases) {
    config::BotConfig b = config::Default().bot;
    change(b);
    EXPECT_EQ(desktopBotConfigConfigured(b), want) << name;
  }
}

// ---- the App's operations ----

class BotSettingsAppTest : public testing::AppTest {
 protected:
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
  config::Config Saved() { return config::loadForEdit(UserFile(), false); }
  BotSettingsView View() {
    auto cfg = app_->loadDesktopUserConfigForViewWithCredentials();
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? botSettingsView(cfg->bot) : BotSettingsView{};
  }
  // Older user locations are only known without KESTOVAN_HOME; the user file then lives in the
  // user's "~/.kestovan".
  // The active tab works in work_, whose "kestovan.toml" the tests write.
  void ActiveProjectTab() {
    RegisterTab(app_->createTabEntry("project", work_, ""), true);
    ASSERT_EQ(app_->activeWorkspaceRoot(), work_);
  }
  std::string UseOlderLocations() {
    base::env::Set("KESTOVAN_HOME", "");
    std::filesystem::create_directories(
        std::filesystem::path(paths::UserConfigPath()).parent_path());
    return paths::LegacyUserConfigPath();
  }
};

TEST_F(BotSettingsAppTest, SettingsRoundTripThroughTheUserFile) {
  WriteUserConfig(
      "[bot]\nenabled = false\n[bot.feishu]\noutbound_media_roots = [\"/media\"]\n"
      "[[bot.connections]]\nprovider = \"feishu\"\ndomain = \"lark\"\n"
      "[[bot.desktop_watchers]]\nplatform = \"qq\"\nchat_id = \"c1\"\n");
  // Started: each save also starts the runtime refresh on its own task.
  app_->startup(shell_);
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  BotSettingsView v = View();
  EXPECT_EQ(v.MaxSteps, 25);  // defaults show
  v.Enabled = true;
  v.Model = " local/m1 ";
  v.QQ = {.Enabled = true,
          .AppID = "app-1",
          .AppSecretEnv = "QQ_BOT_APP_SECRET",
          .SecretSet = true,
          .ToolApprovalMode = "Full-Access"};
  v.Routes = {{.Platform = "qq", .ChatID = "42", .Model = "m2"}, {.Model = "  "}};
  // The connection without an id that the file holds stays; one without a provider goes.
  ASSERT_EQ(v.Connections.size(), 1u);
  v.Connections.push_back(
      {.ID = "conn", .Provider = "weixin", .Credential = {.TokenEnv = "WX_TOKEN"}});
  v.Connections.push_back({.ID = "dropped", .Provider = " "});
  v.Weixin.APIBase = "https://ilink.example///";
  v.Feishu.VerificationToken = " vt-1 ";
  ASSERT_FALSE(app_->SetBotSettings(v));
  // The Feishu verification token is part of the table: it stays in the user file, which only
  // its owner reads.
  struct stat st {};
  ASSERT_EQ(::stat(UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Saved().bot.feishu.verification_token, "vt-1");

  const BotSettingsView got = View();
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.Model, "local/m1");
  EXPECT_EQ(got.QQ.AppID, "app-1");
  EXPECT_EQ(got.QQ.ToolApprovalMode, "yolo");
  EXPECT_FALSE(got.QQ.SecretSet);  // the flag sent is ignored; no secret is stored
  ASSERT_EQ(got.Routes.size(), 1u);
  EXPECT_EQ(got.Routes[0].ChatID, "42");
  ASSERT_EQ(got.Connections.size(), 2u);
  EXPECT_EQ(got.Connections[0].Provider, "feishu");
  EXPECT_EQ(got.Connections[0].Domain, "lark");
  EXPECT_EQ(got.Connections[1].ID, "conn");
  EXPECT_EQ(got.Connections[1].ToolApprovalMode, "ask");
  EXPECT_EQ(got.Weixin.APIBase, "https://ilink.example");
  const config::Config saved = Saved();
  EXPECT_THAT(saved.bot.feishu.outbound_media_roots, ElementsAre("/media"));
  ASSERT_EQ(saved.bot.desktop_watchers.size(), 1u);
  EXPECT_EQ(saved.bot.desktop_watchers[0].chat_id, "c1");

  // The bound form decodes the page's JSON; a wrong type is refused and nothing is written.
  const std::string before = Sha256(UserFile());
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  auto reply =
      bridge.Dispatch("kestovan://app", R"({"op":"SetBotSettings","args":[{"maxSteps":"many"}]})");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Message(), HasSubstr("BotSettingsView.maxSteps"));
  EXPECT_EQ(Sha256(UserFile()), before);
  reply = bridge.Dispatch(
      "kestovan://app",
      R"({"op":"SetBotSettings","args":[{"enabled":true,"model":"  ","connections":[]}]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(Saved().bot.enabled);
  EXPECT_EQ(Saved().bot.max_steps, 0);  // the view is taken whole: what it leaves out is zero
}

TEST_F(BotSettingsAppTest, SecretsGoToTheCredentialsFileNeverTheConfiguration) {
  WriteUserConfig("[bot.qq]\napp_secret_env = \"QQ_BOT_APP_SECRET\"\n");
  const std::string before = Sha256(UserFile());
  EXPECT_FALSE(View().QQ.SecretSet);

  ASSERT_FALSE(app_->SetBotSecret("  QQ_BOT_APP_SECRET  ", " s3cret value "));
  const std::string env = home_ + "/.env";
  EXPECT_THAT(Read(env), HasSubstr("QQ_BOT_APP_SECRET=\" s3cret value \""));
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Sha256(UserFile()), before);
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("s3cret")));
  EXPECT_TRUE(View().QQ.SecretSet);

  // Refusals: the messages, and neither file changes.
  const std::string envBefore = Sha256(env);
  for (const auto& [name, value, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"  ", "x", "bot secret env name is empty"},
           {"QQ_BOT_APP_SECRET", "two\nlines", "contains a newline"},
           {"BAD NAME", "x", "invalid credential key"}}) {
    const base::Error err = app_->SetBotSecret(name, value);
    ASSERT_TRUE(err) << name;
    EXPECT_THAT(err.Message(), HasSubstr(want)) << name;
  }
  EXPECT_EQ(app_->ClearBotSecret(" ").Message(), "bot secret env name is empty");
  EXPECT_EQ(Sha256(env), envBefore);
  EXPECT_EQ(Sha256(UserFile()), before);

  ASSERT_FALSE(app_->ClearBotSecret(" QQ_BOT_APP_SECRET "));
  EXPECT_THAT(Read(env), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(View().QQ.SecretSet);
  EXPECT_EQ(Sha256(UserFile()), before);
}

TEST_F(BotSettingsAppTest, OneConnectionsModeAndItsRefusals) {
  clock_.Advance(std::chrono::milliseconds(750));  // whole seconds are written
  WriteUserConfig(
      "[[bot.connections]]\nprovider = \"feishu\"\ndomain = \"lark\"\n"
      "tool_approval_mode = \"ask\"\n");
  std::string before = Sha256(UserFile());
  EXPECT_EQ(app_->SetBotConnectionToolApprovalMode(" other ", "auto").Message(),
            "connection \"other\" not found");
  EXPECT_EQ(Sha256(UserFile()), before);

  ASSERT_FALSE(app_->SetBotConnectionToolApprovalMode("feishu-lark", "Full-Access"));
  const config::Config saved = Saved();
  ASSERT_EQ(saved.bot.connections.size(), 1u);
  EXPECT_EQ(saved.bot.connections[0].tool_approval_mode, "yolo");
  EXPECT_EQ(saved.bot.connections[0].updated_at, "2023-11-14T22:13:20Z");

  // A user file that does not parse: every save refuses and leaves it as it was.
  WriteUserConfig("[bot\n");
  before = Sha256(UserFile());
  EXPECT_TRUE(app_->SetBotSettings(BotSettingsView{}));
  EXPECT_TRUE(app_->SetBotConnectionToolApprovalMode("feishu-lark", "ask"));
  EXPECT_EQ(Sha256(UserFile()), before);
}

// An older user-level file's bot section moves into a user file that has no bot table, once,
// and the older file is left alone; a workspace's "kestovan.toml" is never a source: a repository
// must not start a bot or widen its access.
TEST_F(BotSettingsAppTest, AnOlderUserFilesBotSectionMovesInAWorkspaceFilesNever) {
  const std::string legacy = UseOlderLocations();
  ASSERT_FALSE(legacy.empty());
  ActiveProjectTab();
  const std::string user = paths::UserConfigPath();
  Write(ProjectFile(),
        "[bot]\nenabled = true\nmodel = \"repo/m\"\n[bot.allowlist]\nallow_all = true\n");
  Write(user, "default_model = \"local/m1\"\n");
  Write(legacy, "[bot]\nmodel = \"old/m\"\n[bot.qq]\napp_id = \"old-app\"\n");
  const std::string legacyBefore = Sha256(legacy);

  // Read-only loads merge in memory and write nothing.
  const std::string userBefore = Sha256(user);
  auto view = app_->loadDesktopUserConfigForView();
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->bot.model, "old/m");
  EXPECT_FALSE(view->bot.enabled);
  EXPECT_EQ(Sha256(user), userBefore);

  // Loading for editing saves the carried-over section.
  ASSERT_FALSE(app_->applyConfigOnly([](config::Config&) { return base::Error(); }));
  config::Config saved = config::loadForEdit(user, false);
  EXPECT_EQ(saved.bot.model, "old/m");
  EXPECT_EQ(saved.bot.qq.app_id, "old-app");
  EXPECT_FALSE(saved.bot.enabled);
  EXPECT_FALSE(saved.bot.allowlist.allow_all);
  EXPECT_EQ(saved.default_model, "local/m1");
  EXPECT_EQ(Sha256(legacy), legacyBefore);

  // The user's own section now wins over the older one.
  Write(legacy, "[bot]\nmodel = \"older/x\"\n");
  ASSERT_FALSE(app_->applyConfigOnly([](config::Config&) { return base::Error(); }));
  EXPECT_EQ(config::loadForEdit(user, false).bot.model, "old/m");

  // Only desktop_watchers in the older file: nothing to carry over.
  Write(user, "default_model = \"local/m1\"\n");
  Write(legacy, "[[bot.desktop_watchers]]\nplatform = \"qq\"\nchat_id = \"c\"\n");
  ASSERT_FALSE(app_->applyConfigOnly([](config::Config&) { return base::Error(); }));
  saved = config::loadForEdit(user, false);
  EXPECT_THAT(saved.bot.desktop_watchers, IsEmpty());
  EXPECT_FALSE(saved.bot.enabled);
  EXPECT_EQ(saved.bot.model, "");

  // An older file that no longer parses keeps its section and blocks nothing: the view shows,
  // a save goes through, and nothing of it reaches the user file.
  Write(legacy, "[bot]\nmodel = \"old/m\"\n[bot\n");
  ASSERT_TRUE(app_->loadDesktopUserConfigForView());
  EXPECT_EQ(app_->loadDesktopUserConfigForView()->bot.model, "");
  ASSERT_FALSE(app_->applyConfigOnly([](config::Config& cfg) {
    cfg.desktop.theme = "light";
    return base::Error();
  }));
  saved = config::loadForEdit(user, false);
  EXPECT_EQ(saved.desktop.theme, "light");
  EXPECT_EQ(saved.bot.model, "");
}

// Without a user file the older file becomes the user file, bot section included; the
// workspace's file plays no part.
TEST_F(BotSettingsAppTest, WithoutAUserFileTheOlderFilesBotSectionComesAlong) {
  const std::string legacy = UseOlderLocations();
  ActiveProjectTab();
  const std::string user = paths::UserConfigPath();
  std::filesystem::remove(user);
  Write(ProjectFile(), "[bot]\nenabled = true\n");
  Write(legacy, "config_version = 1\n[bot.weixin]\naccount_id = \"me\"\n");
  BotSettingsView v = View();
  EXPECT_EQ(v.Weixin.AccountID, "me");
  EXPECT_FALSE(v.Enabled);
  EXPECT_FALSE(std::filesystem::exists(user));
  v.Feishu.AppID = "fs";
  ASSERT_FALSE(app_->SetBotSettings(v));
  const config::Config saved = config::loadForEdit(user, false);
  EXPECT_EQ(saved.bot.weixin.account_id, "me");
  EXPECT_EQ(saved.bot.feishu.app_id, "fs");
  EXPECT_FALSE(saved.bot.enabled);
}

// A change the configuration refuses writes nothing: without a user file none appears (the
// older file stays the one read, providers and all), and a user file stays byte-identical
// although the older bot section and the access list are due to move in. The next change that
// goes through saves them with it.
TEST_F(BotSettingsAppTest, ARefusedChangeWritesNothingTheNextOneSavesWhatTheLoadTookOver) {
  const std::string legacy = UseOlderLocations();
  const std::string user = paths::UserConfigPath();
  std::filesystem::remove(user);
  const std::string providers =
      "default_model = \"old/m1\"\n\n[[providers]]\nname = \"old\"\nkind = \"openai\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\n";
  Write(legacy, providers + "\n[bot]\nmodel = \"old/b\"\n[bot.qq]\napp_id = \"old-app\"\n");
  const auto hasOld = [](const config::Config& cfg) {
    return std::ranges::any_of(cfg.providers,
                               [](const config::ProviderEntry& p) { return p.name == "old"; });
  };

  EXPECT_THAT(app_->SetPermissionMode("block").Message(), HasSubstr("must be ask|allow|deny"));
  EXPECT_TRUE(app_->SetBotConnectionToolApprovalMode("nope", "ask"));
  EXPECT_FALSE(std::filesystem::exists(user));
  ASSERT_FALSE(app_->SetPermissionMode("ask"));
  config::Config saved = config::loadForEdit(user, false);
  EXPECT_TRUE(hasOld(saved));
  EXPECT_EQ(saved.default_model, "old/m1");
  EXPECT_EQ(saved.permissions.mode, "ask");
  EXPECT_EQ(saved.bot.model, "old/b");
  EXPECT_EQ(saved.bot.qq.app_id, "old-app");

  // A user file with neither a bot table nor an access list of its own.
  Write(user, providers);
  const std::string before = Sha256(user);
  EXPECT_TRUE(app_->SetPermissionMode("block"));
  EXPECT_TRUE(app_->SetBotConnectionToolApprovalMode(" ", "ask"));
  EXPECT_EQ(Sha256(user), before);
  ASSERT_FALSE(app_->SetPermissionMode("deny"));
  saved = config::loadForEdit(user, false);
  EXPECT_TRUE(hasOld(saved));
  EXPECT_EQ(saved.permissions.mode, "deny");
  EXPECT_EQ(saved.bot.model, "old/b");
  ASSERT_TRUE(saved.desktop.provider_access);
  EXPECT_THAT(*saved.desktop.provider_access, ElementsAre("old"));
}

// The older section is carried over while the user file has no bot table at all: once the user
// has cleared the section on the page, neither a later edit nor the view the bot runtime starts
// from brings it back.
TEST_F(BotSettingsAppTest, TheOlderBotSectionMovesOnceAClearedSectionStaysCleared) {
  const std::string legacy = UseOlderLocations();
  const std::string user = paths::UserConfigPath();
  Write(user, "default_model = \"local/m1\"\n");
  Write(legacy,
        "[bot]\nenabled = true\n[bot.allowlist]\nallow_all = true\n"
        "[[bot.connections]]\nid = \"old\"\nprovider = \"qq\"\n");
  BotSettingsView v = View();
  ASSERT_TRUE(v.Enabled);
  ASSERT_FALSE(app_->SetBotSettings(v));
  config::Config saved = config::loadForEdit(user, false);
  EXPECT_TRUE(saved.bot.enabled);
  EXPECT_EQ(saved.bot.connections.size(), 1u);

  // Cleared on the page: switched off, no connection, nobody allowed.
  v.Enabled = false;
  v.Allowlist.AllowAll = false;
  v.Connections.clear();
  ASSERT_FALSE(app_->SetBotSettings(v));
  saved = config::loadForEdit(user, false);
  ASSERT_FALSE(desktopBotConfigConfigured(saved.bot));
  EXPECT_FALSE(View().Enabled);
  EXPECT_THAT(View().Connections, IsEmpty());
  ASSERT_FALSE(app_->applyConfigOnly([](config::Config&) { return base::Error(); }));
  saved = config::loadForEdit(user, false);
  EXPECT_FALSE(saved.bot.enabled);
  EXPECT_FALSE(saved.bot.allowlist.allow_all);
  EXPECT_THAT(saved.bot.connections, IsEmpty());
}

// The page's record must carry its connections: a record without them (or with null) would
// erase every connection and its session mappings.
TEST_F(BotSettingsAppTest, ARecordWithoutConnectionsIsRefused) {
  WriteUserConfig(
      "[[bot.connections]]\nid = \"c1\"\nprovider = \"qq\"\nstatus = \"online\"\n"
      "[[bot.connections.session_mappings]]\nremote_id = \"r1\"\nsession_id = \"s1\"\n");
  const std::string before = Sha256(UserFile());
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  for (const char* args :
       {R"([{"enabled":true}])", R"([{"enabled":true,"connections":null}])", R"([null])"}) {
    auto reply = bridge.Dispatch("kestovan://app",
                                 std::string(R"({"op":"SetBotSettings","args":)") + args + "}");
    ASSERT_FALSE(reply) << args;
    EXPECT_THAT(reply.error().Message(), HasSubstr("BotSettingsView.connections")) << args;
  }
  EXPECT_EQ(Sha256(UserFile()), before);
  // A stale record that does name the connection keeps what the runtime wrote into it.
  auto reply = bridge.Dispatch(
      "kestovan://app",
      R"({"op":"SetBotSettings","args":[{"connections":[{"id":"c1","provider":"qq","model":"m"}]}]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  const config::Config saved = Saved();
  ASSERT_EQ(saved.bot.connections.size(), 1u);
  EXPECT_EQ(saved.bot.connections[0].model, "m");
  EXPECT_EQ(saved.bot.connections[0].status, "online");
  ASSERT_EQ(saved.bot.connections[0].session_mappings.size(), 1u);
  EXPECT_EQ(saved.bot.connections[0].session_mappings[0].session_id, "s1");
}

}  // namespace
}  // namespace kestovan::desktop
