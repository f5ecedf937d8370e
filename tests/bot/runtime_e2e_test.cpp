// End to end through "kestovan-cli bot start": the gateway's settings and adapters come from the
// user's "config.toml", the WeChat adapter polls the fake iLink platform on 127.0.0.1, chat
// controllers are made by runtime assembly against the scripted model vendor, and the local
// control endpoint is asked over HTTP. Private program home and state folder, telemetry off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "botrun_harness.h"
#include "testvendor/chat.h"
#include "testvendor/ilink.h"
#include "testvendor/qq.h"
#include "testvendor/qq_https_testing.h"
#include "weixin_e2e_fixture.h"

namespace kestovan::bot {
namespace {

using ::testing::AllOf;
using testing::Control;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kEventWait;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kControlTokenEnv[] = "BOT_RUN_CONTROL_TOKEN";
constexpr char kControlToken[] = "ctl-secret-7f3a";
constexpr char kWeixinToken[] = "wx-secret-91c2";
constexpr char kConnTokenEnv[] = "BOT_RUN_WX_CONN_TOKEN";
constexpr char kConnToken[] = "wx-conn-57b0";

class BotRuntimeEndToEndTest : public testing::BotRunTest {
 protected:
  void SetUp() override {
    BotRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(ilink_.Err());
    // The bot's account comes from a QR login against the fake, saved in the state folder the
    // program shares: its token, and its own ID ("bot"), which tells the bot's direct chats
    // from the rest.
    base::env::Set("KESTOVAN_TEST_ILINK_BASE", ilink_.URL());
    testing::LoginWeixinBot(ilink_, "bot", kWeixinToken);
    env_[kControlTokenEnv] = kControlToken;
  }
  void TearDown() override {
    BotRunTest::TearDown();  // the program first: it polls the fake until it stops
  }

  // The WeChat block on the fake, over loopback HTTP (the saved account gives the token).
  std::string WeixinBlock(bool enabled = true) const {
    return std::string("[bot.weixin]\nenabled = ") + (enabled ? "true" : "false") +
           "\napi_base = \"" + ilink_.URL() + "\"\n\n";
  }
  static std::string ControlBlock() {
    return "[bot.control]\nenabled = true\naddr = \"127.0.0.1:0\"\ntoken_env = \"" +
           std::string(kControlTokenEnv) + "\"\n\n";
  }
  static std::string AllowWeixinUser(const std::string& user) {
    return "[bot.allowlist]\nenabled = true\nweixin_users = [\"" + user + "\"]\n\n";
  }

  // The texts the bot sent on the fake.
  std::vector<std::string> SentTexts() const {
    std::vector<std::string> out;
    for (const auto& s : ilink_.Sent()) out.push_back(s.text);
    return out;
  }

  testvendor::IlinkFake ilink_;
};

TEST_F(BotRuntimeEndToEndTest, TheControlEndpointServesOnlyTheBearerOfItsToken) {
  WriteConfig("[bot]\nenabled = true\n\n" + ControlBlock() + AllowWeixinUser("u1") + WeixinBlock());
  testing::BotRun& run = Launch({"--channels", "weixin"});
  ASSERT_TRUE(run.started()) << run.Diagnostics();
  const std::string addr = run.ControlAddr();
  // Port 0 in the configuration: the address names the port the system chose.
  ASSERT_THAT(addr, MatchesRegex("127\\.0\\.0\\.1:[1-9][0-9]*"));

  struct AuthCase {
    const char* name;
    std::optional<std::string> header;
    int status;
  };
  const std::string token = kControlToken;
  const std::vector<AuthCase> cases = {
      {"no header", std::nullopt, 401},
      {"a wrong token", "Bearer not-" + token, 401},
      {"the scheme in lower case", "bearer " + token, 401},
      {"a prefix of the token", "Bearer " + token.substr(0, token.size() - 1), 401},
      {"the token without a scheme", token, 401},
      {"blanks around the value and the token", "  Bearer   " + token + "  ", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/status", "/metrics"}) {
      const testing::ControlReply reply = Control(addr, "GET", path, c.header);
      EXPECT_EQ(reply.status, c.status) << path;
      if (c.status == 401) {
        EXPECT_EQ(reply.body, "unauthorized\n") << path;
      }
    }
  }
  // The token is checked before the method: without it a POST to /status is 401, with it 405.
  EXPECT_EQ(Control(addr, "POST", "/status", std::nullopt, "{}").status, 401);
  EXPECT_EQ(Control(addr, "POST", "/status", "Bearer " + token, "{}").status, 405);

  // The adapter polls the fake before the status is asked for in earnest.
  ASSERT_TRUE(ilink_.WaitHeldPolls(1, kEventWait));
  const testing::ControlReply status = Control(addr, "GET", "/status", "Bearer " + token);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  auto doc = base::ParseJson(status.body);
  ASSERT_TRUE(doc) << status.body;
  EXPECT_EQ((*doc)["status"], "running");
  EXPECT_EQ((*doc)["control_addr"], addr);
  EXPECT_EQ((*doc)["active_sessions"], 0);
  EXPECT_FALSE(doc->contains("start_errors"));
  ASSERT_EQ((*doc)["adapters"].size(), 1u) << status.body;
  const base::Json& wx = (*doc)["adapters"][0];
  EXPECT_EQ(wx["id"], "weixin");
  EXPECT_EQ(wx["platform"], "weixin");
  EXPECT_EQ(wx["domain"], "weixin");
  EXPECT_EQ(wx["status"], "running");
  EXPECT_NE(wx["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(wx["last_send_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Control(addr, "GET", "/health", "Bearer " + token).body, status.body);

  // A message pushed through the endpoint reaches the chat on the platform.
  const testing::ControlReply sent =
      Control(addr, "POST", "/send", "Bearer " + token,
              R"({"connection_id":"weixin","chat_id":"u7","text":"build finished <ok> & done"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_EQ(ilink_.Sent().size(), 1u);
  const testvendor::IlinkSent out = ilink_.Sent()[0];
  EXPECT_EQ(out.to, "u7");
  EXPECT_EQ(out.text, "build finished <ok> & done");
  EXPECT_EQ(out.body["msg"]["message_type"], 2);
  auto answer = base::ParseJson(sent.body);
  ASSERT_TRUE(answer) << sent.body;
  EXPECT_EQ((*answer)["message_id"], out.message_id);

  // Unknown connections and missing IDs are refused without a send.
  EXPECT_EQ(Control(addr, "POST", "/send", "Bearer " + token,
                    R"({"connection_id":"nobody","chat_id":"u7","text":"x"})")
                .status,
            502);
  EXPECT_EQ(Control(addr, "POST", "/send", "Bearer " + token,
                    R"({"connection_id":"weixin","chat_id":"  ","text":"x"})")
                .body,
            "connection_id and chat_id are required\n");
  EXPECT_EQ(ilink_.Sent().size(), 1u);

  const testing::ControlReply metrics = Control(addr, "GET", "/metrics", "Bearer " + token);
  ASSERT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.contentType, HasSubstr("text/plain; version=0.0.4"));
  const std::string labels = R"(id="weixin",platform="weixin",domain="weixin")";
  EXPECT_THAT(
      metrics.body,
      AllOf(HasSubstr("kestovan_bot_active_sessions 0\n"),
            HasSubstr("kestovan_bot_adapter_sends_total{" + labels + "} 1\n"),
            HasSubstr("kestovan_bot_adapter_send_errors_total{" + labels + "} 0\n"),
            HasSubstr("kestovan_bot_adapter_status{" + labels + ",status=\"running\"} 1\n")));

  EXPECT_EQ(run.Stop(), 0) << run.Diagnostics();
  EXPECT_THAT(run.Stderr(), HasSubstr("\nshutting down...\n"));
  // The endpoint ends with the gateway.
  EXPECT_EQ(Control(addr, "GET", "/status", "Bearer " + token).status, 0);
  // Neither secret is ever written out.
  EXPECT_THAT(run.Stderr(), AllOf(Not(HasSubstr(kControlToken)), Not(HasSubstr(kWeixinToken))));
}

TEST_F(BotRuntimeEndToEndTest, AChatWhoseModelKeyIsUnsetIsToldItsSessionCannotBeMade) {
  // A vendor off this machine needs its key (one on loopback would not), and without it the
  // session is refused before anything is asked of the vendor.
  env_.erase(kKeyEnv);
  providerBase_ = "https://models.vendor.test/v1";
  WriteConfig("[bot]\nenabled = true\n\n" + AllowWeixinUser("u1") + WeixinBlock());
  testing::BotRun& run = Launch({});
  ASSERT_TRUE(run.started()) << run.Diagnostics();
  ASSERT_TRUE(ilink_.WaitHeldPolls(1, kEventWait));

  ilink_.PushMessage(testvendor::IlinkFake::TextMessage("u1", "hello", "ct1"));
  ASSERT_TRUE(ilink_.WaitSent(1, kEventWait)) << run.Diagnostics();
  EXPECT_THAT(SentTexts(), ::testing::ElementsAre("内部错误：无法创建会话。"));
  EXPECT_EQ(ilink_.Sent()[0].to, "u1");
  EXPECT_EQ(ilink_.Sent()[0].context_token, "ct1");
  // SIGTERM stops it as SIGINT does.
  EXPECT_EQ(run.Terminate(), 0) << run.Diagnostics();
  EXPECT_THAT(run.Stderr(), HasSubstr("\nshutting down...\n"));
}

TEST_F(BotRuntimeEndToEndTest, AChatOnAConfiguredConnectionIsAnsweredAndRemembered) {
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("All done."));
  // The connection alone enables the platform and carries its own token; the block, disabled,
  // gives only the base. The connection's own access block admits u1 (pairing is off, so
  // nothing else could).
  ilink_.AddToken(kConnToken);
  env_[kConnTokenEnv] = kConnToken;
  WriteConfig("[bot]\nenabled = true\n\n[bot.pairing]\nenabled = false\n\n" + WeixinBlock(false) +
              "[[bot.connections]]\nid = \"wx1\"\nprovider = \"weixin\"\nenabled = true\n"
              "[bot.connections.credential]\ntoken_env = \"" +
              kConnTokenEnv + "\"\n[bot.connections.access]\nenabled = true\nusers = [\"u1\"]\n");
  testing::BotRun& run = Launch({});
  ASSERT_TRUE(run.started()) << run.Diagnostics();
  ASSERT_TRUE(ilink_.WaitHeldPolls(1, kEventWait));

  ilink_.PushMessage(testvendor::IlinkFake::TextMessage("u1", "tidy up", "ct9"));
  ASSERT_TRUE(ilink_.WaitSent(1, kEventWait)) << run.Diagnostics();
  EXPECT_THAT(SentTexts(), ::testing::ElementsAre("All done."));
  for (const auto& poll : ilink_.vendor().Requests(testvendor::kIlinkGetUpdatesPath)) {
    EXPECT_EQ(poll.Header("Authorization"), std::string("Bearer ") + kConnToken);
  }
  auto reqs = vendor_.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ((*reqs[0].JSON())["messages"].back()["content"], "tidy up");

  // The chat is written back into the connection, first without a session, then with the one
  // its turn made.
  ASSERT_TRUE(testing::WaitFor([&] { return Read(UserFile()).find("path:") != std::string::npos; }))
      << Read(UserFile());
  EXPECT_EQ(run.Stop(), 0) << run.Diagnostics();
  const std::string saved = Read(UserFile());
  EXPECT_THAT(saved, AllOf(HasSubstr("remote_id = \"u1\""), HasSubstr("session_id = \"path:"),
                           HasSubstr("session_source = \"auto\"")));
  // Writing to the bot never widens its access lists.
  EXPECT_THAT(saved, HasSubstr("weixin_users = []"));
}

// One adapter that cannot start leaves the gateway running on the others, and the endpoint says so.
TEST_F(BotRuntimeEndToEndTest, AQQTokenRefusedLeavesTheGatewayDegraded) {
  testvendor::QQHTTPSFake qq(testvendor::QQOptions{.app_id = "qq-app", .secret = "qq-secret-5d1"});
  ASSERT_TRUE(qq.ready());
  // The platform knows another secret: it refuses the token.
  env_["BOT_RUN_QQ_SECRET"] = "qq-wrong-2e8";
  WriteConfig(
      "[bot]\nenabled = true\n\n" + ControlBlock() + AllowWeixinUser("u1") + WeixinBlock() +
      "[bot.qq]\nenabled = true\napp_id = \"qq-app\"\napp_secret_env = \"BOT_RUN_QQ_SECRET\"\n"
      "[bot.qq.access]\nusers = [\"q1\"]\n");
  testing::BotRun& run = Launch({}, qq.Options());
  ASSERT_TRUE(run.started()) << run.Diagnostics();
  ASSERT_FALSE(qq.fake().vendor().Requests(testvendor::kQQTokenPath).empty());

  const testing::ControlReply status =
      Control(run.ControlAddr(), "GET", "/status", std::string("Bearer ") + kControlToken);
  ASSERT_EQ(status.status, 200);
  auto doc = base::ParseJson(status.body);
  ASSERT_TRUE(doc) << status.body;
  EXPECT_EQ((*doc)["status"], "degraded");
  ASSERT_EQ((*doc)["start_errors"].size(), 1u) << status.body;
  EXPECT_THAT((*doc)["start_errors"][0].get<std::string>(),
              AllOf(HasSubstr("start adapter qq: "), HasSubstr("401")));
  // Sorted by ID: "qq" before "weixin".
  ASSERT_EQ((*doc)["adapters"].size(), 2u) << status.body;
  const base::Json& q = (*doc)["adapters"][0];
  EXPECT_EQ(q["id"], "qq");
  EXPECT_EQ(q["status"], "error");
  EXPECT_EQ(q["closed"], true);
  EXPECT_EQ(q["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_NE(q["last_error_at"], "0001-01-01T00:00:00Z");
  EXPECT_THAT(status.body, Not(HasSubstr("qq-wrong-2e8")));
  EXPECT_EQ((*doc)["adapters"][1]["id"], "weixin");
  EXPECT_EQ((*doc)["adapters"][1]["status"], "running");

  const testing::ControlReply metrics =
      Control(run.ControlAddr(), "GET", "/metrics", std::string("Bearer ") + kControlToken);
  EXPECT_THAT(metrics.body,
              HasSubstr("kestovan_bot_adapter_status{id=\"qq\",platform=\"qq\",domain=\"\","
                        "status=\"error\"} 1\n"));
  // No session was attempted on the platform's gateway.
  EXPECT_THAT(qq.fake().vendor().Requests(testvendor::kQQGatewayPath), IsEmpty());
  EXPECT_EQ(run.Stop(), 0) << run.Diagnostics();
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("qq-wrong-2e8")));
}

// Each configuration is refused before anything runs: no adapter polls, the command says why on
// its standard error and exits 1.
TEST_F(BotRuntimeEndToEndTest, AConfigurationThatCannotStartStartsNothingAndSaysWhy) {
  struct Case {
    const char* name;
    std::string tables;
    std::vector<std::string> args;
    std::vector<std::string> stderrHas;
  };
  const std::string allowed = AllowWeixinUser("u1") + WeixinBlock();
  auto control = [](const std::string& addr, const std::string& token_env) {
    return "[bot.control]\nenabled = true\naddr = \"" + addr + "\"\ntoken_env = \"" + token_env +
           "\"\n\n";
  };
  const std::vector<Case> cases = {
      {"no access control",
       "[bot]\nenabled = true\n\n[bot.pairing]\nenabled = false\n\n" + WeixinBlock(),
       {},
       {"error: bot requires explicit access control; set per-connection access"}},
      {"the bot table disabled",
       "[bot]\nenabled = false\n\n" + allowed,
       {},
       {"error: bot is not enabled in config — set [bot] enabled = true\n"}},
      {"only an unknown channel",
       "[bot]\nenabled = true\n\n" + allowed,
       {"--channels", "Slack, "},
       {"warning: unknown channel \"Slack\"\n"
        "error: no bot channels enabled — enable at least one in config\n"}},
      {"a channel that is not configured",
       "[bot]\nenabled = true\n\n" + allowed,
       {"--channels", "qq"},
       {"error: no bot channels enabled — enable at least one in config\n"}},
      {"the control endpoint off loopback",
       "[bot]\nenabled = true\n\n" + control("0.0.0.0:37913", kControlTokenEnv) + allowed,
       {},
       {"error: start gateway: bot control addr must bind to loopback, got \"0.0.0.0:37913\"\n"}},
      {"the control token unset",
       "[bot]\nenabled = true\n\n" + control("127.0.0.1:0", "BOT_RUN_UNSET_TOKEN") + allowed,
       {},
       {"error: start gateway: bot control is enabled but control token is empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.tables);
    testing::BotRun& run = Launch(c.args);
    EXPECT_FALSE(run.started()) << run.Diagnostics();
    EXPECT_EQ(run.ExitCode(), 1) << run.Diagnostics();
    for (const std::string& part : c.stderrHas) EXPECT_THAT(run.Stderr(), HasSubstr(part));
  }
  // Not one poll: nothing started, not even for a moment.
  EXPECT_THAT(ilink_.vendor().Requests(testvendor::kIlinkGetUpdatesPath), IsEmpty());
}

}  // namespace
}  // namespace kestovan::bot
