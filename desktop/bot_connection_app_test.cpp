// The settings page's checks of one bot connection: the mapping scopes and secret flags of the
// connection views, the report attached to a diagnostic (segments, label, scrubbed summary),
// DiagnoseBotConnection against a private home's config.toml, and TestBotConnection sending for
// real to the Feishu/Lark open-platform fake (over HTTPS under its test host name) and the iLink
// fake on 127.0.0.1.
#include "desktop/bot_connection_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "bot/weixin/login.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bot_settings.h"
#include "desktop/bridge.h"
#include "testvendor/feishu.h"
#include "testvendor/feishu_https_testing.h"
#include "testvendor/ilink.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the connection code from its plain functions up to the App's bound operations. The view
// and report tests call the conversion and report functions directly on hand-built records. The
// operation tests write a config file, run a check through the App, then compare the returned
// diagnostic and, after a send, the config file read back from disk. Their shared fixture hands
// the App a fake clock that starts at this fixed time, so timestamps compare exactly. The Feishu
// and WeChat fixtures add a local server, whose address and credentials must be in the environment
// or the config before the App is called.
const base::Time kNow{std::chrono::seconds(1'750'000'000)};

// ---- views and records ----

TEST(BotConnectionViewTest, ModesAndMappingScopesRoundTrip) {
  // The mixed case of the mode is deliberate input: approval words match whatever their case, so
  // this one is read as "yolo".
  config::BotConnectionConfig stored{
      .id = "c1",
      .provider = "feishu",
      .tool_approval_mode = "FULL-Access",
      .workspace_root = "/conn",
      .session_mappings = {{.remote_id = "own", .scope = "global", .workspace_root = " /own "},
                           {.remote_id = "inherits", .scope = "global"}}};
  config::BotConnectionConfig unknownMode{
      .id = "c2",
      .provider = "qq",
      .tool_approval_mode = "sometimes",
      .session_mappings = {{.remote_id = "g", .scope = " global "},
                           {.remote_id = "p", .scope = " project "},
                           {.remote_id = "cased", .scope = "PROJECT"}}};
  const std::vector<BotConnectionView> views = botConnectionViews({stored, unknownMode});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].ToolApprovalMode, "yolo");
  // A word that is not recognised shows as blank in the view; only the conversion back to a record
  // turns it into "ask".
  EXPECT_EQ(views[1].ToolApprovalMode, "");
  // A stored "global" with a root of its own is a project mapping; without one it takes the
  // connection's root; without any root only the word "project" itself makes one.
  auto scopes = [](const std::vector<BotSessionMappingView>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Scope + ":" + m.WorkspaceRoot);
    return out;
  };
  EXPECT_THAT(scopes(views[0].SessionMappings), ElementsAre("project:/own", "project:/conn"));
  // Scope words are trimmed but compared with their case, unlike approval modes: " project " is a
  // project even without a root, while "PROJECT" without one falls to global.
  EXPECT_THAT(scopes(views[1].SessionMappings),
              ElementsAre("global:", "project:", "global:"));

  // Saved back: the unknown mode is stored as "ask", the derived scopes and roots stay.
  std::vector<BotConnectionView> page = views;
  // A provider of blanks counts as none, so three rows go in and two records come out.
  page.push_back({.ID = "no-provider", .Provider = "  "});
  const std::vector<config::BotConnectionConfig> back = botConnectionConfigs(page);
  ASSERT_EQ(back.size(), 2u);  // the row without a provider is dropped
  EXPECT_EQ(back[0].tool_approval_mode, "yolo");
  EXPECT_EQ(back[1].tool_approval_mode, "ask");
  ASSERT_EQ(back[0].session_mappings.size(), 2u);
  EXPECT_EQ(back[0].session_mappings[0].scope, "project");
  EXPECT_EQ(back[0].session_mappings[0].workspace_root, "/own");
  // The root inherited from the connection is now written into the mapping itself. From here on it
  // counts as the mapping's own root, which goes before the connection's.
  EXPECT_EQ(back[0].session_mappings[1].workspace_root, "/conn");
  EXPECT_EQ(back[1].session_mappings[1].scope, "project");
  EXPECT_EQ(back[1].session_mappings[1].workspace_root, "");
}

TEST(BotConnectionViewTest, MappingScopeAndRoot) {
  struct Case {
    std::string scope, root, wantScope, wantRoot;
  };
  // The root is looked at after trimming and outweighs the word: "global" with "/r" becomes a
  // project, "global" with two blanks stays global and its root is returned empty. "Project" with
  // no root is global because the comparison respects case.
  for (const Case& c : std::vector<Case>{{"project", "", "project", ""},
                                         {" project ", " /r ", "project", "/r"},
                                         {"global", "/r", "project", "/r"},
                                         {"global", "  ", "global", ""},
                                         {"", "", "global", ""},
                                         {"Project", "", "global", ""}}) {
    EXPECT_EQ(botMappingScope(c.scope, c.root), c.wantScope) << c.scope << "|" << c.root;
    EXPECT_EQ(botMappingWorkspaceRoot(c.scope, c.root), c.wantRoot) << c.scope << "|" << c.root;
  }
  // The blank id is skipped, " r2 " comes back trimmed, and "r3" is not reached because the first
  // usable id wins.
  EXPECT_EQ(firstSessionRemoteID({{.remote_id = " "}, {.remote_id = " r2 "}, {.remote_id = "r3"}}),
            "r2");
  EXPECT_EQ(firstSessionRemoteID({{.remote_id = ""}}), "");
}

// Adds nothing to the loader's environment fixture; it gives the tests that set variables or save
// a WeChat login a suite of their own.
class BotSecretTest : public config::testenv::LoadEnvTest {};

TEST_F(BotSecretTest, SecretSetLooksAtTheAppSecretFirstThenTheTokenThenASavedLogin) {
  // DIAG_UNSET, named in a case below, must stay undefined for that case to mean anything.
  base::env::Set("DIAG_SET", "value");
  // A variable that exists but holds only blanks has to count as unset.
  base::env::Set("DIAG_BLANK", "   ");
  // saveAccount returns an error that is false on success. The login is stored under "acct-1", the
  // id the saved-login cases look up.
  ASSERT_FALSE(bot::weixin::saveAccount("acct-1", "tok", "", "owner", "2026-01-02T03:04:05Z"));
  struct Case {
    std::string name;
    config::BotConnectionConfig conn;
    bool want;
  };
  // Each row isolates one step of the lookup. The name " DIAG_SET " is trimmed before the variable
  // is read, and the saved login counts only for provider "weixin": the same account id under "qq"
  // gives false.
  for (const Case& c : std::vector<Case>{
           {"app secret set", {.provider = "feishu", .credential = {.app_secret_env = "DIAG_SET"}},
            true},
           // The named app secret decides alone: the token does not stand in for it.
           {"app secret unset, token set",
            {.provider = "feishu",
             .credential = {.app_secret_env = "DIAG_UNSET", .token_env = "DIAG_SET"}},
            false},
           {"blank value", {.provider = "qq", .credential = {.token_env = "DIAG_BLANK"}}, false},
           {"token set", {.provider = "qq", .credential = {.token_env = " DIAG_SET "}}, true},
           {"saved login", {.provider = "weixin", .credential = {.account_id = "acct-1"}}, true},
           {"no saved login", {.provider = "weixin", .credential = {.account_id = "acct-2"}},
            false},
           {"saved login of another platform",
            {.provider = "qq", .credential = {.account_id = "acct-1"}},
            false}}) {
    EXPECT_EQ(botCredentialSecretSet(c.conn), c.want) << c.name;
  }
  // The view's flag has to agree with the function: a saved login is enough even though the
  // connection names no variable.
  EXPECT_TRUE(botConnectionViews({{.id = "w", .provider = "weixin",
                                   .credential = {.account_id = "acct-1"}}})[0]
                  .Credential.SecretSet);
}

// ---- the report ----

TEST(BotConnectionReportTest, SegmentsAndLabels) {
  // Text is lowercased, each run of other characters becomes a single dot, and dots at the ends
  // are cut: "My Bot!" goes to "my.bot." and then "my.bot", while "..a..//b.." gives "a.b".
  // Underscore and hyphen pass through. When nothing is left, as with "!!!" or purely Chinese
  // text, the segment is "unknown", so a label has no empty part.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"My Bot!", "my.bot"},
           {"  Feishu  ", "feishu"},
           {"a_b-1", "a_b-1"},
           {"..a..//b..", "a.b"},
           {"飞书 bot", "bot"},
           {"连接", "unknown"},
           {"", "unknown"},
           {"!!!", "unknown"}}) {
    EXPECT_EQ(safeBotReportSegment(in), want) << in;
  }
  // An empty provider or domain still takes its place in the label, so the phase stays the fourth
  // part.
  EXPECT_EQ(botConnectionReportLabel("", "", "config"), "bot.unknown.unknown.config");
  EXPECT_EQ(botConnectionReportLabel(" Feishu ", "LARK", "send"), "bot.feishu.lark.send");
}

TEST(BotConnectionReportTest, SummaryByCodeWithFreeTextsScrubbed) {
  struct Case {
    std::string code, message, want;
  };
  // The trimmed code picks the sentence. For secret_missing and connection_missing the message is
  // dropped altogether, so the variable name FS_SECRET does not appear; the failure codes append
  // the message with keys, the home directory's user name and mail addresses replaced. A code
  // without a sentence of its own yields the trimmed message, or the code itself when the message
  // is blank.
  for (const Case& c : std::vector<Case>{
           {"secret_missing", "FS_SECRET 未设置。", "required bot credential is not available"},
           {" test_send_failed ", "denied: api_key=abcd1234efgh",
            "bot test message failed: denied: api_key=[redacted]"},
           {"config_load_failed", "read /home/alice/.kestovan/config.toml: bad",
            "desktop bot config could not be loaded: read /home/_/.kestovan/config.toml: bad"},
           {"connection_missing", "未找到连接。", "bot connection record was not found"},
           {"connection_not_connected", "login as bob@example.com failed",
            "bot connection is not connected: login as [redacted-email] failed"},
           {"config_ok", "  连接配置已保存。 ", "连接配置已保存。"},
           {" other_code ", "   ", "other_code"}}) {
    EXPECT_EQ(botConnectionReportSummary(c.code, c.message), c.want) << c.code;
  }
}

TEST(BotConnectionReportTest, WithoutAConnectionEveryFlagIsFalse) {
  // With a null connection the id argument is used, trimmed; the padded texts check that trimming
  // happens when the diagnostic is built.
  const BotConnectionDiagnostic d = botConnectionDiagnostic(
      nullptr, " My Bot! ", " missing ", "config", "connection_missing", " 未找到连接。 ", true, kNow);
  EXPECT_EQ(d.ID, "My Bot!");
  EXPECT_EQ(d.Label, "");
  EXPECT_EQ(d.Message, "未找到连接。");
  // Formatted with the same local-time function, so the expectation holds in whatever time zone
  // the test runs.
  EXPECT_EQ(d.OccurredAt, base::FormatRfc3339Local(kNow));
  EXPECT_EQ(d.ReportKind, "bot");
  // Compared as a whole, so a change to a line, its order or the ending without a newline shows up
  // here. The id appears as the segment "my.bot", although the diagnostic itself keeps "My Bot!".
  EXPECT_EQ(botConnectionReportDetail(nullptr, d),
            "Bot connection diagnostic\n"
            "\n"
            "connection_id: my.bot\n"
            "provider: unknown\n"
            "domain: unknown\n"
            "status: missing\n"
            "phase: config\n"
            "code: connection_missing\n"
            "enabled: false\n"
            "configured_status: unknown\n"
            "app_id_set: false\n"
            "app_secret_env_configured: false\n"
            "token_env_configured: false\n"
            "secret_available: false\n"
            "workspace_scope: global\n"
            "session_mappings: 0\n"
            "\n"
            "summary: bot connection record was not found");

  // ReportDetail is JSON in text form and has to be parsed before its fields can be checked.
  auto body = base::ParseJson(d.ReportDetail);
  ASSERT_TRUE(body) << d.ReportDetail;
  std::vector<std::string> keys;
  for (const auto& [k, _] : body->items()) keys.push_back(k);
  // ElementsAre compares the order too, so adding, dropping or moving a key fails the test.
  EXPECT_THAT(keys, ElementsAre("schemaVersion", "kind", "source", "label", "message", "errorType",
                                "errorMessage", "stack", "componentStack", "topFrame",
                                "fingerprintHint", "buildCommit", "channel", "language", "view",
                                "breadcrumbs", "occurredAt"));
  EXPECT_EQ((*body)["schemaVersion"], 2);
  EXPECT_EQ((*body)["kind"], "bot");
  EXPECT_EQ((*body)["source"], "bot.runtime");
  EXPECT_EQ((*body)["label"], "bot.unknown.unknown.config");
  // The message holds the full multi-line text, while errorMessage below holds only its summary.
  EXPECT_EQ((*body)["message"], botConnectionReportDetail(nullptr, d));
  EXPECT_EQ((*body)["errorType"], "BotConnectionDiagnostic");
  EXPECT_EQ((*body)["errorMessage"], "bot connection record was not found");
  EXPECT_EQ((*body)["topFrame"], "bot.config");
  EXPECT_EQ((*body)["stack"], "");
  // The key is present with a null value, not left out and not an empty array.
  EXPECT_TRUE((*body)["breadcrumbs"].is_null());
  EXPECT_EQ((*body)["occurredAt"], d.OccurredAt);

  // The report flag alone decides here: with false, both report fields stay empty while the rest
  // of the diagnostic is filled in.
  const BotConnectionDiagnostic quiet =
      botConnectionDiagnostic(nullptr, "x", "ok", "config", "config_ok", "fine", false, kNow);
  EXPECT_EQ(quiet.ReportKind, "");
  EXPECT_EQ(quiet.ReportDetail, "");
}

// Names, flags and counts of the connection reach the report; the secret's value and the raw
// free texts do not, and every value from outside is a segment of at most 80 characters.
TEST_F(BotSecretTest, TheReportCarriesNoSecretAndNoRawFreeText) {
  // A recognisable value, searched for in the finished report below.
  base::env::Set("DIAG_APP_SECRET", "hunter2-value");
  // Each field tests one rule: the id of 100 letters goes past the 80-character limit, provider,
  // domain and status need lowercasing, the label needs trimming, and last_error carries a token
  // that has to be scrubbed.
  const config::BotConnectionConfig conn{
      .id = std::string(100, 'A'),
      .provider = "Feishu",
      .domain = "Lark",
      .label = "  Team  ",
      .enabled = true,
      .status = "Error",
      .workspace_root = "/w",
      .credential = {.app_id = "cli_1", .app_secret_env = "DIAG_APP_SECRET"},
      .session_mappings = {{.remote_id = "r1"}, {.remote_id = "r2"}},
      .last_error = "login failed: token=abc123secretvalue"};
  // The id argument is there to lose: when a connection is given, its own id is used.
  const BotConnectionDiagnostic d =
      botConnectionDiagnostic(&conn, "ignored", "error", "install", "connection_not_connected",
                              conn.last_error, true, kNow);
  // The diagnostic keeps all 100 characters; only the report shortens the id.
  EXPECT_EQ(d.ID, conn.id);
  EXPECT_EQ(d.Label, "Team");
  const std::string text = botConnectionReportDetail(&conn, d);
  EXPECT_THAT(text, HasSubstr("\nconnection_id: " + std::string(80, 'a') + "\n"));
  EXPECT_THAT(text, HasSubstr("\nprovider: feishu\ndomain: lark\n"));
  // The credential appears only as flags. The scope is "project" because the connection has the
  // root "/w", although no scope word was set, and secret_available is true because the named
  // variable has a value.
  EXPECT_THAT(text, HasSubstr("\nenabled: true\nconfigured_status: error\n"
                              "app_id_set: true\napp_secret_env_configured: true\n"
                              "token_env_configured: false\nsecret_available: true\n"
                              "workspace_scope: project\nsession_mappings: 2\n"));
  // Scrubbing replaces the token's value and keeps the words around it, so the cause of the
  // failure stays readable.
  EXPECT_THAT(text, HasSubstr("\nsummary: bot connection is not connected: login failed: "
                              "token=[redacted]"));
  // Searched in the whole JSON body, since a raw value could also get in through a field other
  // than the message.
  EXPECT_THAT(d.ReportDetail, Not(HasSubstr("hunter2")));
  EXPECT_THAT(d.ReportDetail, Not(HasSubstr("token=abc123secretvalue")));
  auto body = base::ParseJson(d.ReportDetail);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["label"], "bot.feishu.lark.install");
  EXPECT_EQ((*body)["topFrame"], "bot.install");
}

// ---- the App's operations ----

class BotConnectionAppTest : public testing::AppTest {
 protected:
  // The base SetUp has to run first, because app_ is used right after it.
  void SetUp() override {
    AppTest::SetUp();
    // The App gets a pointer, not a copy, so the clock must outlive the operations a test runs,
    // and moving this clock moves the App's time.
    app_->botClock = &botClock_;
  }
  // Reads the user file again, so a test sees what an operation really wrote to disk.
  config::Config Saved() { return config::loadForEdit(UserFile(), false); }
  // Finds a connection by its exact id, or returns null. The pointer leads into cfg, so the caller
  // has to keep that config alive while using it.
  const config::BotConnectionConfig* SavedConnection(const config::Config& cfg,
                                                     std::string_view id) {
    for (const auto& c : cfg.bot.connections) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
  // The fake clock's current time, written the way the operations write it; equal to kNow as long
  // as a test does not advance the clock.
  std::string Stamp() { return base::FormatRfc3339Local(botClock_.Now()); }

  base::FakeClock botClock_{kNow};
};

TEST_F(BotConnectionAppTest, DiagnoseGivesEveryOutcomeOfTheCheck) {
  // DIAG_SECRET_UNSET and DIAG_TOKEN_UNSET, named in the config below, are left undefined on
  // purpose.
  base::env::Set("DIAG_SECRET_SET", "s");
  base::env::Set("DIAG_TOKEN_SET", "t");
  // Only "acct-saved" has a login; "acct-none" must not get one, or the "wx" case would pass the
  // credential check.
  ASSERT_FALSE(bot::weixin::saveAccount("acct-saved", "tok", "", "owner", "2026-01-02T03:04:05Z"));
  WriteUserConfig(R"([bot]
[[bot.connections]]
id = "off"
provider = "feishu"
status = "connected"
[[bot.connections]]
id = "fs-secret"
provider = "feishu"
enabled = true
status = "connected"
credential = { app_id = "cli_1", app_secret_env = "DIAG_SECRET_UNSET", token_env = "DIAG_TOKEN_SET" }
[[bot.connections]]
id = "qq-token"
provider = "qq"
enabled = true
status = "connected"
credential = { token_env = "DIAG_TOKEN_UNSET" }
[[bot.connections]]
id = "wx"
provider = "weixin"
enabled = true
status = "connected"
credential = { account_id = "acct-none" }
[[bot.connections]]
id = "wx-saved"
provider = "weixin"
enabled = true
status = "connected"
credential = { account_id = "acct-saved" }
[[bot.connections]]
id = "ok"
provider = "feishu"
label = " Team "
enabled = true
status = "connected"
credential = { app_secret_env = "DIAG_SECRET_SET" }
[[bot.connections]]
id = "new"
provider = "feishu"
enabled = true
[[bot.connections]]
id = "failed"
provider = "feishu"
enabled = true
status = "error"
[[bot.connections]]
id = "stalled"
provider = "weixin"
enabled = true
status = "installing"
last_error = "扫码超时"
)");
  struct Case {
    std::string id, code, status, phase, message;
    bool report;
  };
  // The rows also fix the order of the checks. "off" has no credential yet answers disabled, so
  // enabling comes first; "new" has none either and answers not connected, so the install state
  // comes before the secret. "fs-secret" fails although its token variable is set. Among the
  // unconnected ones, "new" has neither an error status nor a last error and gets no report, while
  // "failed" and "stalled" each have one of the two and do. A missing status reads as "pending".
  for (const Case& c : std::vector<Case>{
           {"off", "connection_disabled", "disabled", "config", "连接已保存但未启用。", false},
           {"fs-secret", "secret_missing", "warning", "credential", "DIAG_SECRET_UNSET 未设置。",
            true},
           {"qq-token", "secret_missing", "warning", "credential",
            "DIAG_TOKEN_UNSET 未设置，且未找到已保存的登录凭据。", true},
           {"wx", "secret_missing", "warning", "credential", "未找到已保存的微信登录凭据。", true},
           {"wx-saved", "config_ok", "ok", "config", "连接配置已保存。", false},
           {"ok", "config_ok", "ok", "config", "连接配置已保存。", false},
           {"new", "connection_not_connected", "pending", "install", "连接还未完成。", false},
           {"failed", "connection_not_connected", "error", "install", "连接还未完成。", true},
           {"stalled", "connection_not_connected", "installing", "install", "扫码超时", true},
           // The check takes the id as given: a leading blank names no connection.
           {" ok", "connection_missing", "missing", "config", "未找到连接。", true}}) {
    const BotConnectionDiagnostic d = app_->DiagnoseBotConnection(c.id);
    EXPECT_EQ(d.Code, c.code) << c.id;
    EXPECT_EQ(d.Status, c.status) << c.id;
    EXPECT_EQ(d.Phase, c.phase) << c.id;
    EXPECT_EQ(d.Message, c.message) << c.id;
    EXPECT_EQ(d.ReportKind, c.report ? "bot" : "") << c.id;
    EXPECT_EQ(d.ReportDetail.empty(), !c.report) << c.id;
    // For " ok" the lookup fails on the untrimmed id, yet the diagnostic still shows the id
    // trimmed.
    EXPECT_EQ(d.ID, "ok" == c.id || " ok" == c.id ? "ok" : c.id);
    EXPECT_EQ(d.OccurredAt, Stamp());
  }
  EXPECT_EQ(app_->DiagnoseBotConnection("ok").Label, "Team");
  auto body = base::ParseJson(app_->DiagnoseBotConnection("wx").ReportDetail);
  ASSERT_TRUE(body);
  // The report uses the fixed English sentence in place of the Chinese message shown on the page.
  EXPECT_EQ((*body)["errorMessage"], "required bot credential is not available");
  EXPECT_EQ((*body)["label"], "bot.weixin.unknown.credential");
}

TEST_F(BotConnectionAppTest, AConfigurationThatDoesNotLoadIsReported) {
  // The table header is not closed, so the file cannot be parsed.
  WriteUserConfig("[bot\nenabled = true\n");
  // Both operations must give the same kind of answer, because each has to load the config before
  // it can look for the connection.
  for (const BotConnectionDiagnostic& d :
       {app_->DiagnoseBotConnection("c1"), app_->TestBotConnection("c1", "chat")}) {
    EXPECT_EQ(d.Code, "config_load_failed");
    EXPECT_EQ(d.Status, "error");
    EXPECT_EQ(d.Phase, "config");
    EXPECT_THAT(d.Message, Not(IsEmpty()));
    auto body = base::ParseJson(d.ReportDetail);
    ASSERT_TRUE(body) << d.ReportDetail;
    // Only the prefix is fixed; what follows is the loader's own text.
    EXPECT_THAT((*body)["errorMessage"].get<std::string>(),
                StartsWith("desktop bot config could not be loaded: "));
  }
}

TEST_F(BotConnectionAppTest, TestsThatSendNothing) {
  WriteUserConfig(R"([bot]
[[bot.connections]]
id = "qq"
provider = "qq"
enabled = true
status = "connected"
session_mappings = [{ remote_id = "g1" }]
[[bot.connections]]
id = "fs"
provider = "feishu"
enabled = true
status = "connected"
session_mappings = [{ remote_id = "  " }]
)");
  struct Case {
    std::string id, chat, code, status, message;
    bool report;
  };
  // "qq" has both a mapping and a given chat, so only its provider can explain the refusal. For
  // "fs" the given chat and the mapped id are both blank, which leaves no target.
  for (const Case& c : std::vector<Case>{
           {"qq", "g1", "test_send_unsupported", "warning",
            "当前渠道暂不支持桌面端主动发送测试消息，可使用诊断检查基础配置。", false},
           // The test trims the id; no chat given and no mapping with one.
           {" fs ", "  ", "test_target_missing", "warning",
            "请输入测试会话 ID 后再发送测试消息。", false},
           {"nope", "c", "connection_missing", "missing", "未找到连接。", true}}) {
    const BotConnectionDiagnostic d = app_->TestBotConnection(c.id, c.chat);
    EXPECT_EQ(d.Code, c.code) << c.id;
    EXPECT_EQ(d.Status, c.status) << c.id;
    EXPECT_EQ(d.Message, c.message) << c.id;
    EXPECT_EQ(d.ReportKind, c.report ? "bot" : "") << c.id;
    EXPECT_EQ(d.MessageID, "") << c.id;
  }
  // Here the id is trimmed before the lookup, so " fs " finds its connection, whereas
  // DiagnoseBotConnection does not find " ok".
  EXPECT_EQ(app_->TestBotConnection(" fs ", "").ID, "fs");
  EXPECT_EQ(app_->TestBotConnection("nope", "").Phase, "config");
}

// The Feishu/Lark fake under its test host name; the desktop's API client reaches it through the
// test build's endpoint variables.
class BotConnectionFeishuTest : public BotConnectionAppTest {
 protected:
  void SetUp() override {
    BotConnectionAppTest::SetUp();
    // The server has to be up before its port is read for the redirect below.
    ASSERT_TRUE(feishu_.ready());
    const int port = feishu_.port();
    base::env::Set("KESTOVAN_TEST_BOT_CA_FILE", feishu_.CAFile());
    base::env::Set("KESTOVAN_TEST_BOT_CONNECT_TO",
                   "open.feishu.test:443:127.0.0.1:" + std::to_string(port) +
                       ",open.lark.test:443:127.0.0.1:" + std::to_string(port));
    // The connection names no secret variable of its own, so this one is reached only by falling
    // back to the [bot.feishu] block. The old updated_at of the second mapping makes a refresh
    // visible.
    base::env::Set("DIAG_FS_SECRET", "secret-test");
    // The app id from the connection, the secret's variable from the legacy block.
    WriteUserConfig(R"([bot.feishu]
app_id = "cli_block"
app_secret_env = "DIAG_FS_SECRET"
[[bot.connections]]
id = "fs"
provider = "feishu"
domain = "feishu"
enabled = true
status = "connected"
workspace_root = "/w"
credential = { app_id = "cli_test" }
session_mappings = [{ remote_id = " " }, { remote_id = "oc_chat", scope = "global", updated_at = "2020-01-01T00:00:00Z" }]
)");
  }

  testvendor::FeishuHTTPSFake feishu_;
};

TEST_F(BotConnectionFeishuTest, ASendToTheMappedChatRefreshesTheMapping) {
  // With no chat given, the target is the first mapping whose id is not blank: the second one,
  // "oc_chat".
  const BotConnectionDiagnostic d = app_->TestBotConnection("fs", "");
  ASSERT_EQ(d.Code, "test_send_ok") << d.Message;
  EXPECT_EQ(d.Status, "ok");
  EXPECT_EQ(d.Phase, "send");
  EXPECT_EQ(d.ReportKind, "");
  const std::vector<testvendor::FeishuMessage> sent = feishu_.fake().Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat_id, "oc_chat");
  // The test message is a new message in the chat, not a reply.
  EXPECT_EQ(sent[0].reply_to, "");
  // Feishu content is more than the bare text, so the text is searched for inside it, not compared
  // whole.
  EXPECT_THAT(sent[0].content, HasSubstr(std::string(kBotTestMessage)));
  EXPECT_EQ(d.MessageID, sent[0].message_id);
  EXPECT_EQ(d.Message, "测试消息已发送。 Message ID: " + sent[0].message_id);

  // Kept in a local variable because conn below points into it.
  const config::Config saved = Saved();
  const config::BotConnectionConfig* conn = SavedConnection(saved, "fs");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->updated_at, Stamp());
  // Still two: the mapping was refreshed in place, and the blank one before it was left alone.
  ASSERT_EQ(conn->session_mappings.size(), 2u);
  const config::BotConnectionSessionMapping& m = conn->session_mappings[1];
  EXPECT_EQ(m.updated_at, Stamp());
  // The refresh also rewrites the stored "global": the mapping has no root, takes "/w" from the
  // connection and so becomes a project.
  EXPECT_EQ(m.scope, "project");
  EXPECT_EQ(m.workspace_root, "/w");
}

TEST_F(BotConnectionFeishuTest, ARefusedSendIsReportedAndRecordsNothing) {
  // Makes the fake answer the create call with this error code, which has to show up in the
  // diagnostic's message.
  feishu_.fake().FailCode(testvendor::kFeishuCreate, 230002, "bot is not in the chat");
  // "oc_other" is in no mapping, so recording this send would add a third one; the count below
  // shows that it was not recorded.
  const BotConnectionDiagnostic d = app_->TestBotConnection("fs", "oc_other");
  EXPECT_EQ(d.Code, "test_send_failed");
  EXPECT_EQ(d.Status, "error");
  EXPECT_THAT(d.Message, HasSubstr("230002"));
  EXPECT_EQ(d.ReportKind, "bot");
  auto body = base::ParseJson(d.ReportDetail);
  ASSERT_TRUE(body);
  EXPECT_THAT((*body)["errorMessage"].get<std::string>(),
              StartsWith("bot test message failed: "));
  const config::Config saved = Saved();
  const config::BotConnectionConfig* conn = SavedConnection(saved, "fs");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->session_mappings.size(), 2u);
  EXPECT_EQ(conn->session_mappings[1].updated_at, "2020-01-01T00:00:00Z");
}

class BotConnectionWeixinTest : public BotConnectionAppTest {
 protected:
  void SetUp() override {
    BotConnectionAppTest::SetUp();
    // The fake must have started without error before its URL goes into the config.
    ASSERT_FALSE(ilink_.Err());
    // The same token has to be known to the fake and held by the variable; a send with another one
    // would not match.
    ilink_.AddToken("wx-tok");
    base::env::Set("DIAG_WX_TOKEN", "wx-tok");
    // The token variable of the legacy block; the second connection names one of its own.
    WriteUserConfig(std::string(R"([bot.weixin]
token_env = "DIAG_WX_TOKEN"
api_base = ")") + ilink_.URL() + R"("
[[bot.connections]]
id = "wx"
provider = "weixin"
enabled = true
status = "connected"
credential = { account_id = "acct" }
[[bot.connections]]
id = "wx-none"
provider = "weixin"
enabled = true
status = "connected"
credential = { account_id = "acct-none", token_env = "DIAG_WX_MISSING" }
)");
  }

  testvendor::IlinkFake ilink_;
};

TEST_F(BotConnectionWeixinTest, ASendToAGivenChatAppendsAMapping) {
  // The padded id must be trimmed both for the send and for the mapping stored afterwards.
  const BotConnectionDiagnostic d = app_->TestBotConnection("wx", " wxid_user ");
  ASSERT_EQ(d.Code, "test_send_ok") << d.Message;
  const std::vector<testvendor::IlinkSent> sent = ilink_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "wxid_user");
  EXPECT_EQ(sent[0].text, kBotTestMessage);
  // No context token goes with the message, since no earlier incoming message supplied one.
  EXPECT_EQ(sent[0].context_token, "");
  EXPECT_EQ(d.MessageID, sent[0].message_id);
  EXPECT_EQ(d.Message, "测试消息已发送。 Message ID: " + sent[0].message_id);

  const config::Config saved = Saved();
  const config::BotConnectionConfig* conn = SavedConnection(saved, "wx");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->updated_at, Stamp());
  // The connection had no mappings, so the one found here was added by the send.
  ASSERT_EQ(conn->session_mappings.size(), 1u);
  const config::BotConnectionSessionMapping& m = conn->session_mappings[0];
  EXPECT_EQ(m.remote_id, "wxid_user");
  // Neither the mapping nor the connection has a root, so the scope comes out as global, unlike in
  // the Feishu test.
  EXPECT_EQ(m.scope, "global");
  EXPECT_EQ(m.workspace_root, "");
  EXPECT_EQ(m.updated_at, Stamp());
  // A test send records the chat but ties no session to it.
  EXPECT_EQ(m.session_id, "");
}

TEST_F(BotConnectionWeixinTest, AMissingTokenFailsTheSend) {
  // The connection names its own variable, so the set one in the [bot.weixin] block does not stand
  // in for it, and no login is saved for "acct-none".
  const BotConnectionDiagnostic d = app_->TestBotConnection("wx-none", "wxid_user");
  EXPECT_EQ(d.Code, "test_send_failed");
  EXPECT_EQ(d.Message, "DIAG_WX_MISSING not set and no saved weixin account is available");
  EXPECT_EQ(d.ReportKind, "bot");
  // The failure comes before anything is delivered to the fake.
  EXPECT_THAT(ilink_.Sent(), IsEmpty());
  // The config returned by Saved() is a temporary that lasts until the end of this statement, so
  // the match has to stay in the same expression.
  EXPECT_THAT(SavedConnection(Saved(), "wx-none")->session_mappings, IsEmpty());
}

TEST_F(BotConnectionAppTest, TheChecksAreBoundOperations) {
  WriteUserConfig("[bot]\n[[bot.connections]]\nid = \"c1\"\nprovider = \"qq\"\n");
  Bridge bridge(1);
  // Must equal the origin passed to Dispatch below.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Arguments travel as a JSON array in the order of the method's parameters.
  auto reply =
      bridge.Dispatch("kestovan://app", R"({"op":"DiagnoseBotConnection","args":["c1"]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_THAT(*reply, HasSubstr(R"("code":"connection_disabled")"));
  reply = bridge.Dispatch("kestovan://app", R"({"op":"TestBotConnection","args":["c1","x"]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  // "c1" is not enabled, yet the answer is about the channel: the test operation does not report a
  // disabled connection here as the diagnosis above does.
  EXPECT_THAT(*reply, HasSubstr(R"("code":"test_send_unsupported")"));
  // An empty message id is still sent as a key, so the page can rely on finding it.
  EXPECT_THAT(*reply, HasSubstr(R"("messageId":"")"));
}

}  // namespace
}  // namespace kestovan::desktop
