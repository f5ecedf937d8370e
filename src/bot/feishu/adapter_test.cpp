// The Feishu/Lark adapter's settings, start-up, event webhook (over HTTP on 127.0.0.1), message
// events in both layouts, duplicate suppression, group mention gating and card-button presses,
// with one pressed card handed to a real gateway whose access settings decide by the presser.
// The webhook server's request tasks run beside the test's own, so the thread-sanitizer tree runs
// these tests too.
#include "bot/feishu/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "config/config.h"
#include "netclient/test_support.h"
#include "testsupport/log_file.h"
#include "testvendor/feishu.h"
#include "testvendor/feishu_https_testing.h"

namespace kestovan::bot::feishu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecretEnv[] = "FEISHU_ADAPTER_TEST_SECRET";
constexpr char kToken[] = "verify-me";

config::FeishuBotConfig webhookConfig(int port = 0) {
  config::FeishuBotConfig cfg;
  cfg.domain = "feishu";
  cfg.app_id = "cli_test";
  cfg.app_secret_env = kSecretEnv;
  cfg.verification_token = kToken;
  cfg.mode = "webhook";
  cfg.webhook_port = port;
  cfg.require_mention = true;
  return cfg;
}

// The next queued message, waiting at most a few seconds (none when nothing came).
std::optional<InboundMessage> next(adapter& a, std::chrono::milliseconds wait =
                                                   std::chrono::milliseconds(3000)) {
  auto ch = a.Messages();
  if (!ch) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  auto got = ch->Recv(ctx);
  cancel();
  return got;
}

// Whether the queue holds nothing right now.
bool queueEmpty(adapter& a) {
  auto ch = a.Messages();
  return !ch || !ch->TryRecv();
}

base::Json envelope(std::string event_id, std::string event_type, base::Json event,
                    std::string token = kToken) {
  return base::Json{{"schema", "2.0"},
                    {"header",
                     {{"event_id", std::move(event_id)},
                      {"event_type", std::move(event_type)},
                      {"token", std::move(token)},
                      {"create_time", "1700000000000"}}},
                    {"event", std::move(event)}};
}

// A message event in the flat layout the webhook reads first.
base::Json flatMessage(std::string chat_type, std::string text,
                       base::Json mentions = base::Json::array()) {
  return base::Json{{"message_id", "om_1"},
                    {"thread_id", "th_1"},
                    {"chat_id", "oc_1"},
                    {"chat_type", std::move(chat_type)},
                    {"msg_type", "text"},
                    {"content", base::CompactJson(base::Json{{"text", std::move(text)}})},
                    {"sender", {{"sender_id", {{"open_id", "ou_sender"}, {"union_id", "on_u"},
                                               {"user_id", "uid"}}}}},
                    {"mentions", std::move(mentions)}};
}

base::Json mention(std::string key, std::string open_id, std::string name) {
  return base::Json{{"key", std::move(key)},
                    {"id", {{"open_id", std::move(open_id)}}},
                    {"name", std::move(name)}};
}

// ---- settings and start-up ----

TEST(FeishuAdapterTest, DomainAndCodeErrorTexts) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"lark", "lark"}, {"  LARK \t", "lark"}, {"Lark", "lark"}, {"feishu", "feishu"},
           {"", "feishu"}, {"larksuite", "feishu"}, {"la rk", "feishu"}}) {
    EXPECT_EQ(feishuDomain(in), want) << in;
  }
  EXPECT_EQ(feishuCodeError(0, " ok "), "ok");
  EXPECT_EQ(feishuCodeError(99991663, "token invalid"), "token invalid (code 99991663)");
  EXPECT_EQ(feishuCodeError(5, "  "), "unknown error (code 5)");
  EXPECT_EQ(logHash(""), "");
  EXPECT_EQ(logHash("oc_1"), hashID("oc_1"));
  EXPECT_EQ(logHash("oc_1").size(), 12u);
}

TEST(FeishuAdapterTest, TheClientIsMadeOnceForTheDomainsEndpoints) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{{kSecretEnv, "s3cret"}});
  struct Case {
    std::string domain, base, accounts;
  };
  const Case cases[] = {
      {" LARK ", OpenBase("lark"), LarkAccountsBase()},
      {"feishu", OpenBase("feishu"), ""},
      {"", OpenBase("feishu"), ""},
      {"lark-cn", OpenBase("feishu"), ""},
  };
  for (const Case& c : cases) {
    config::FeishuBotConfig cfg = webhookConfig();
    cfg.domain = c.domain;
    auto a = New(cfg, nullptr);
    auto client = a->sdkClient();
    ASSERT_TRUE(client) << c.domain;
    EXPECT_EQ((*client)->settings().baseURL, c.base) << c.domain;
    EXPECT_EQ((*client)->settings().accountsBase, c.accounts) << c.domain;
    EXPECT_EQ((*client)->settings().appID, "cli_test");
    EXPECT_EQ((*client)->settings().sourceTag, "kestovan");
    EXPECT_EQ(a->sdkClient().value(), *client);  // reused
  }
  EXPECT_NE(OpenBase("lark"), OpenBase("feishu"));
  // Without the secret nothing is cached: the client comes once the variable is set.
  config::FeishuBotConfig cfg = webhookConfig();
  cfg.app_secret_env = "FEISHU_LATER_SECRET";
  auto a = New(cfg, nullptr);
  auto none = a->sdkClient();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "feishu app_id or FEISHU_LATER_SECRET is not configured");
  base::env::ScopedOverride later(std::map<std::string, std::string>{{"FEISHU_LATER_SECRET", "x"}});
  EXPECT_TRUE(a->sdkClient());
}

TEST(FeishuAdapterTest, StartRefusesWhatItCannotServe) {
  base::env::ScopedOverride env({{kSecretEnv, "s3cret"}, {"FEISHU_EMPTY_SECRET", ""}});
  struct Case {
    std::string name;
    std::string mode, token, appID, secretEnv;
    std::string err;
  };
  const std::string webhook_err =
      "feishu: webhook mode needs verification_token set — refusing to expose an "
      "unauthenticated event endpoint";
  const std::string long_conn_err =
      "feishu: long-connection mode is not available in this build; set mode = \"webhook\"";
  const Case cases[] = {
      {"webhook, no token", "webhook", "", "cli", kSecretEnv, webhook_err},
      {"empty mode is the webhook", "", "   ", "cli", kSecretEnv, webhook_err},
      {"websocket without app ID", "websocket", kToken, "", kSecretEnv,
       std::string("feishu app_id or ") + kSecretEnv + " is not configured"},
      {"capital W is the long connection", "Webhook", "", "cli", "FEISHU_UNSET_SECRET",
       "feishu app_id or FEISHU_UNSET_SECRET is not configured"},
      {"a secret set to nothing", "stream", kToken, "cli", "FEISHU_EMPTY_SECRET",
       "feishu app_id or FEISHU_EMPTY_SECRET is not configured"},
      {"long connection, configured", "websocket", "", "cli", kSecretEnv, long_conn_err},
      {"\" webhook\" is no webhook", " webhook", kToken, "cli", kSecretEnv, long_conn_err},
  };
  for (const Case& c : cases) {
    config::FeishuBotConfig cfg = webhookConfig(netclient::testing::FreePort());
    cfg.mode = c.mode;
    cfg.verification_token = c.token;
    cfg.app_id = c.appID;
    cfg.app_secret_env = c.secretEnv;
    auto a = New(cfg, nullptr);
    base::Error err = a->Start(base::Background());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(a->webhookPort(), 0) << c.name;
    EXPECT_FALSE(a->Stop()) << c.name;
  }
}

TEST(FeishuAdapterTest, StopIsHarmlessBeforeStartAndWhenRepeated) {
  auto a = New(webhookConfig(netclient::testing::FreePort()), nullptr);
  EXPECT_EQ(a->Messages(), nullptr);
  EXPECT_FALSE(a->Stop());
  ASSERT_FALSE(a->Start(base::Background()));
  EXPECT_NE(a->Messages(), nullptr);
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(a->Stop());
  EXPECT_EQ(a->webhookPort(), 0);
}

TEST(FeishuAdapterTest, PortZeroListensOn8080AndATakenPortFailsTheStart) {
  // 8080 may be taken on a shared machine: then the start names it.
  auto a = New(webhookConfig(0), nullptr);
  if (base::Error err = a->Start(base::Background())) {
    EXPECT_THAT(err.Message(), HasSubstr("127.0.0.1:8080"));
  } else {
    EXPECT_EQ(a->webhookPort(), 8080);
    // A second server on the same port cannot listen: the start says so.
    auto b = New(webhookConfig(0), nullptr);
    base::Error taken = b->Start(base::Background());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.Message(), "feishu webhook: cannot listen on 127.0.0.1:8080");
  }
  a->Stop();
  // Once stopped, the port is free again.
  const int port = netclient::testing::FreePort();
  auto c = New(webhookConfig(port), nullptr);
  ASSERT_FALSE(c->Start(base::Background()));
  c->Stop();
  auto d = New(webhookConfig(port), nullptr);
  EXPECT_FALSE(d->Start(base::Background()));
}

TEST(FeishuAdapterTest, TheRunContextEndingShutsTheWebhookDown) {
  const int port = netclient::testing::FreePort();
  auto a = New(webhookConfig(port), nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(a->Start(ctx));
  cancel();
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::milliseconds(200));
  EXPECT_TRUE(netclient::testing::WaitUntil([&] { return !cli.Get("/feishu/event"); }));
  a->Stop();
}

// ---- the webhook over HTTP ----

class FeishuWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = webhookConfig(netclient::testing::FreePort());
    a_ = New(cfg_, nullptr);
    ASSERT_FALSE(a_->Start(base::Background()));
    ASSERT_EQ(a_->webhookPort(), cfg_.webhook_port);
  }
  void TearDown() override { a_->Stop(); }

  httplib::Result post(const std::string& body, const std::string& path = "/feishu/event") {
    httplib::Client cli("127.0.0.1", a_->webhookPort());
    cli.set_read_timeout(std::chrono::seconds(10));
    return cli.Post(path, body, "application/json");
  }
  httplib::Result post(const base::Json& body) { return post(base::CompactJson(body)); }

  testsupport::LogFile log_;
  config::FeishuBotConfig cfg_;
  std::shared_ptr<adapter> a_;
};

TEST_F(FeishuWebhookTest, URLVerificationAnswersTheChallengeOnlyForTheToken) {
  auto ok = post(base::Json{{"type", "url_verification"}, {"token", kToken}, {"challenge", "c-1"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(base::ParseJson(ok->body).value(), (base::Json{{"challenge", "c-1"}}));

  for (const base::Json& bad :
       {base::Json{{"type", "url_verification"}, {"token", "verify-mf"}, {"challenge", "c"}},
        base::Json{{"type", "url_verification"}, {"token", "verify-me2"}, {"challenge", "c"}},
        base::Json{{"type", "url_verification"}, {"challenge", "c"}},
        base::Json{{"type", "url_verification"}, {"token", 7}, {"challenge", "c"}}}) {
    auto r = post(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << bad;
    EXPECT_EQ(r->body, "forbidden");
  }
  // With no token configured nothing matches, not even an empty one.
  config::FeishuBotConfig none = cfg_;
  none.verification_token = "";
  auto unstarted = New(none, nullptr);
  auto [status, type, body] = unstarted->handleWebhookRequest(
      R"({"type":"url_verification","token":"","challenge":"c"})");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(std::get<0>(unstarted->handleWebhookRequest(
                R"({"header":{"token":""},"event":{}})")),
            403);
}

TEST_F(FeishuWebhookTest, EventsWithoutTheTokenAreForbiddenAndNothingIsQueued) {
  const base::Json event = flatMessage("p2p", "hi");
  const std::string cases[] = {
      base::CompactJson(envelope("e1", "im.message.receive_v1", event, "wrong")),
      base::CompactJson(envelope("e2", "im.message.receive_v1", event, "")),
      base::CompactJson(envelope("e3", "im.message.receive_v1", event, "verify-m")),
      R"({"encrypt":"FIQvI9JbU0xTHvZ3fQ2p8s0wJmQ5Tg=="})",
      R"({"schema":"2.0","event":{}})",
  };
  for (const std::string& body : cases) {
    auto r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << body;
    EXPECT_EQ(r->body, "forbidden");
  }
  EXPECT_TRUE(queueEmpty(*a_));
  // The same event with the token is taken: none of the refused IDs was recorded as seen.
  auto r = post(envelope("e1", "im.message.receive_v1", event));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(next(*a_));
}

TEST_F(FeishuWebhookTest, UnreadableBodiesAreBadRequests) {
  for (const std::string body :
       {"not json", "[1,2]", "\"text\"", R"({"header":"h"})", R"({"header":{"token":5}})",
        R"({"schema":1,"header":{"token":"verify-me"}})"}) {
    auto r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, "bad request") << body;
  }
  // Other paths are not the webhook.
  auto r = post(base::CompactJson(envelope("x", "im.message.receive_v1", flatMessage("p2p", "hi"))),
                "/feishu/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(queueEmpty(*a_));
}

TEST_F(FeishuWebhookTest, BodiesAreReadUpTo1MiB) {
  // A valid event padded with white space to exactly the limit is taken; one byte more is not.
  std::string body = base::CompactJson(envelope("big", "im.message.receive_v1",
                                                flatMessage("p2p", "hi")));
  body.resize(kMaxWebhookBody, ' ');
  auto at_limit = post(body);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_TRUE(next(*a_));

  body += ' ';
  auto over = post(body);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "bad request");

  // Without a declared length (chunked) the reading stops at the limit too.
  httplib::Client cli("127.0.0.1", a_->webhookPort());
  const std::string chunk(64 * 1024, ' ');
  size_t sent = 0;
  auto chunked = cli.Post(
      "/feishu/event",
      [&](size_t, httplib::DataSink& sink) {
        if (sent > 2 * kMaxWebhookBody) {
          sink.done();
          return true;
        }
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 400);
  EXPECT_EQ(chunked->body, "bad request");
  EXPECT_TRUE(queueEmpty(*a_));
}

TEST_F(FeishuWebhookTest, BothMessageLayoutsAreMappedAndARepeatedEventIsHandledOnce) {
  const base::Json nested = {
      {"sender", {{"sender_id", {{"open_id", " ou_n "}, {"union_id", "on_n"}}}}},
      {"message",
       {{"message_id", "om_2"},
        {"chat_id", " oc_2 "},
        {"chat_type", "group"},
        {"message_type", "text"},
        {"content", R"({"text":"@_user_1 status please"})"},
        {"mentions", base::Json::array({mention("@_user_1", "ou_bot", "Kesto")})}}}};
  ASSERT_EQ(post(envelope("ev-flat", "im.message.receive_v1", flatMessage("p2p", " hi ")))->status,
            200);
  ASSERT_EQ(post(envelope("ev-nested", "im.message.receive_v1", nested))->status, 200);
  // Delivered again (the platform retries): answered, not queued again.
  ASSERT_EQ(post(envelope("ev-flat", "im.message.receive_v1", flatMessage("p2p", "again")))->status,
            200);

  auto flat = next(*a_);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->Platform, "feishu");
  EXPECT_EQ(flat->ChatType, "dm");
  EXPECT_EQ(flat->ChatID, "oc_1");
  EXPECT_EQ(flat->UserID, "ou_sender");  // the open ID alone
  EXPECT_EQ(flat->UserName, "ou_sender");
  EXPECT_EQ(flat->Text, "hi");
  EXPECT_EQ(flat->MessageID, "om_1");
  EXPECT_EQ(flat->ThreadID, "th_1");
  EXPECT_TRUE(flat->ConnectionID.empty() && flat->Domain.empty() && flat->OperatorID.empty());
  EXPECT_TRUE(flat->ResolveUserName);
  EXPECT_FALSE(flat->Raw.has_value());

  auto group = next(*a_);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->ChatType, "group");
  EXPECT_EQ(group->ChatID, " oc_2 ");  // values as received
  EXPECT_EQ(group->UserID, " ou_n ");
  EXPECT_EQ(group->Text, "@Kesto status please");  // the bot's ID is not resolved
  EXPECT_EQ(group->MessageID, "om_2");
  EXPECT_TRUE(queueEmpty(*a_));

  // The log names IDs by digest only and the text by its length.
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("feishu inbound queued"));
  EXPECT_THAT(text, HasSubstr("\"chat\":\"" + logHash("oc_1") + "\""));
  EXPECT_THAT(text, HasSubstr("\"text_chars\":20"));
  for (std::string_view secret : {"ou_sender", "om_1", "status please", kToken}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(FeishuWebhookTest, OtherEventsAreAnsweredAndDropped) {
  ASSERT_EQ(post(envelope("ev-read", "im.message.message_read_v1", flatMessage("p2p", "hi")))
                ->status,
            200);
  // Not a message event as decoded: the type is missing from the flat layout.
  base::Json typeless = flatMessage("p2p", "hi");
  typeless.erase("msg_type");
  ASSERT_EQ(post(envelope("ev-typeless", "im.message.receive_v1", typeless))->status, 200);
  // A message event whose members have the wrong types is dropped, still answered 200.
  base::Json broken = flatMessage("p2p", "hi");
  broken["chat_id"] = 5;
  ASSERT_EQ(post(envelope("ev-broken", "im.message.receive_v1", broken))->status, 200);
  EXPECT_TRUE(queueEmpty(*a_));
}

// ---- duplicate suppression ----

TEST(FeishuSeenTest, IDsAreRememberedUntilTheSetOverflows) {
  auto a = New(webhookConfig(), nullptr);
  EXPECT_FALSE(a->markSeen(""));
  EXPECT_FALSE(a->markSeen(""));  // an empty ID is never a duplicate
  EXPECT_FALSE(a->markSeen("e-0"));
  EXPECT_TRUE(a->markSeen("e-0"));
  for (size_t i = 1; i < kMaxSeen; ++i) ASSERT_FALSE(a->markSeen("e-" + std::to_string(i)));
  EXPECT_EQ(a->seen.size(), kMaxSeen);
  EXPECT_TRUE(a->markSeen("e-9999"));
  // The 10,001st distinct ID: the set is reset to hold only it.
  EXPECT_FALSE(a->markSeen("e-new"));
  EXPECT_EQ(a->seen.size(), 1u);
  EXPECT_TRUE(a->markSeen("e-new"));
  EXPECT_FALSE(a->markSeen("e-0"));  // an older ID is handled again
}

// ---- group mention gating ----

TEST(FeishuGatingTest, GroupMessagesNeedTheBotsMention) {
  const base::Json bot = mention("@_user_1", "ou_bot", "Kesto");
  const base::Json other = mention("@_user_2", "ou_li", "Li");
  struct Case {
    std::string name;
    std::string botID;
    bool requireMention;
    std::string chatType;
    base::Json mentions;
    std::string text;
    std::string wantType;  // empty: ignored
    std::string wantText;
    std::string reason;  // of the ignored message
  };
  const Case cases[] = {
      {"group without mention", "ou_bot", true, "group", base::Json::array(), "hi", "", "",
       "missing_mention"},
      {"group mentioning someone else", "ou_bot", true, "group", {other}, "@_user_2 hi", "", "",
       "missing_mention"},
      {"group mentioning the bot", "ou_bot", true, "group", {bot, other}, "@_user_1 ask @_user_2",
       "group", "ask @Li"},
      {"bot not resolved: any mention admits", "", true, "group", {other}, "@_user_2 hi", "group",
       "@Li hi"},
      {"bot not resolved, no mention", "", true, "group", base::Json::array(), "hi", "", "",
       "missing_mention"},
      {"topic_group is a group", "ou_bot", true, "topic_group", base::Json::array(), "hi", "", "",
       "missing_mention"},
      {"topic_group with the mention", "ou_bot", true, "topic_group", {bot}, "@_user_1 hi",
       "group", "hi"},
      {"p2p is never gated", "ou_bot", true, "p2p", base::Json::array(), "hi", "dm", "hi"},
      {"Group is no group", "ou_bot", true, "Group", base::Json::array(), "hi", "dm", "hi"},
      {"gating off", "ou_bot", false, "group", base::Json::array(), "hi", "group", "hi"},
      {"only the bot's mention", "ou_bot", true, "group", {bot}, " @_user_1 ", "", "",
       "empty_after_parse"},
      {"only the bot's mention, bot not resolved", "", true, "group", {bot}, "@_user_1", "group",
       "@Kesto"},
  };
  for (const Case& c : cases) {
    testsupport::LogFile log;
    config::FeishuBotConfig cfg = webhookConfig(netclient::testing::FreePort());
    cfg.require_mention = c.requireMention;
    auto a = New(cfg, nullptr);
    ASSERT_FALSE(a->Start(base::Background())) << c.name;
    {
      // As the identity task would have stored it (it fails here: no secret).
      std::lock_guard lock(a->botMu);
      a->botID = c.botID;
    }
    a->handleMessage(flatMessage(c.chatType, c.text, c.mentions));
    auto got = next(*a, std::chrono::milliseconds(c.wantType.empty() ? 50 : 3000));
    if (c.wantType.empty()) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_THAT(log.Text(), HasSubstr("\"reason\":\"" + c.reason + "\"")) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->ChatType, c.wantType) << c.name;
      EXPECT_EQ(got->Text, c.wantText) << c.name;
    }
    a->Stop();
  }
}

TEST(FeishuGatingTest, UnsupportedContentIsIgnoredAndAFullQueueDrops) {
  testsupport::LogFile log;
  auto a = New(webhookConfig(netclient::testing::FreePort()), nullptr);
  ASSERT_FALSE(a->Start(base::Background()));
  base::Json audio = flatMessage("p2p", "");
  audio["msg_type"] = "audio";
  a->handleMessage(audio);
  EXPECT_TRUE(queueEmpty(*a));
  EXPECT_THAT(log.Text(), HasSubstr("\"reason\":\"unsupported_type\""));

  // 64 slots, filled without waiting; the 65th message is dropped with a warning.
  for (int i = 0; i < 65; ++i) a->handleMessage(flatMessage("p2p", "m" + std::to_string(i)));
  EXPECT_THAT(log.Text(), HasSubstr("feishu message channel full"));
  int queued = 0;
  while (a->Messages()->TryRecv()) ++queued;
  EXPECT_EQ(queued, 64);
  a->Stop();
}

// ---- card-button presses ----

base::Json cardAction(std::string event_id, base::Json value, base::Json op,
                      std::string chat = "oc_card") {
  return base::Json{
      {"schema", "2.0"},
      {"header",
       {{"event_id", std::move(event_id)},
        {"event_type", "card.action.trigger"},
        {"token", kToken}}},
      {"event",
       {{"operator", std::move(op)},
        {"context", {{"open_message_id", "om_card"}, {"open_chat_id", std::move(chat)}}},
        {"action", {{"value", std::move(value)}, {"tag", "button"}}}}}};
}

TEST(FeishuCardActionTest, APressBecomesTheCommandOfTheChatWithThePresserAsOperator) {
  struct Case {
    std::string name;
    base::Json value, op;
    std::string chatType, userID, operatorID;
  };
  const base::Json full_op = {{"user_id", "uid_own"},
                              {"open_id", "ou_own"},
                              {"union_id", "on_own"},
                              {"operator_id",
                               {{"user_id", "uid_oi"}, {"open_id", "ou_oi"}, {"union_id", "on_oi"}}}};
  const Case cases[] = {
      {"the gateway's button", {{"command", "/approve a1"}, {"chat_type", "dm"}, {"user_id", "ou_asker"}},
       full_op, "dm", "ou_asker", "ou_oi"},
      {"p2p is no chat type of ours", {{"command", "/stop"}, {"chat_type", "p2p"}}, full_op,
       "group", "ou_oi", "ou_oi"},
      {"thread", {{"command", "/stop"}, {"chat_type", "thread"}}, full_op, "thread", "ou_oi",
       "ou_oi"},
      {"no chat type", {{"command", "/stop"}}, full_op, "group", "ou_oi", "ou_oi"},
      {"operator_id's union ID before its user ID",
       {{"command", "/stop"}, {"chat_type", "guild"}},
       {{"open_id", "ou_own"}, {"operator_id", {{"user_id", "uid_oi"}, {"union_id", "on_oi"}}}},
       "guild", "on_oi", "on_oi"},
      {"operator_id's user ID before the operator's own",
       {{"command", "/stop"}, {"chat_type", "direct"}},
       {{"open_id", "ou_own"}, {"operator_id", {{"user_id", "uid_oi"}}}}, "direct", "uid_oi",
       "uid_oi"},
      {"the operator's own open ID when operator_id is empty", {{"command", "/stop"}},
       {{"user_id", "uid_own"}, {"open_id", "ou_own"}, {"union_id", "on_own"}}, "group", "ou_own",
       "ou_own"},
      {"the operator's own union ID before its user ID", {{"command", "/stop"}},
       {{"user_id", "uid_own"}, {"union_id", "on_own"}}, "group", "on_own", "on_own"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto a = New(webhookConfig(netclient::testing::FreePort()), nullptr);
    ASSERT_FALSE(a->Start(base::Background()));
    EXPECT_TRUE(a->handleCardAction(
        base::CompactJson(cardAction("card-" + std::to_string(n++), c.value, c.op))))
        << c.name;
    auto got = next(*a);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Platform, "feishu");
    EXPECT_EQ(got->ChatType, c.chatType) << c.name;
    EXPECT_EQ(got->ChatID, "oc_card");
    EXPECT_EQ(got->UserID, c.userID) << c.name;
    EXPECT_EQ(got->UserName, c.userID) << c.name;
    EXPECT_EQ(got->OperatorID, c.operatorID) << c.name;
    EXPECT_EQ(got->Text, c.value["command"].get<std::string>());
    EXPECT_EQ(got->MessageID, "om_card");
    EXPECT_FALSE(got->ResolveUserName);
    a->Stop();
  }
}

TEST_F(FeishuWebhookTest, CardPressesAreTakenOnceEachAndInvalidOnesPassOn) {
  const base::Json value = {{"command", "/approve a1"}, {"chat_type", "dm"}};
  const base::Json op = {{"open_id", "ou_p"}};
  // The same event twice: one message; a second press (a new event): a second one.
  for (std::string id : {"card-1", "card-1", "card-2"}) {
    auto r = post(cardAction(id, value, op));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(next(*a_));
  EXPECT_TRUE(next(*a_));
  EXPECT_TRUE(queueEmpty(*a_));

  // Without a command or a chat the press is no card action: it goes on as an event of its type,
  // and is dropped.
  EXPECT_FALSE(a_->handleCardAction(base::CompactJson(cardAction("card-3", {{"chat_type", "dm"}}, op))));
  EXPECT_FALSE(a_->handleCardAction(base::CompactJson(cardAction("card-4", value, op, ""))));
  EXPECT_FALSE(a_->handleCardAction(
      base::CompactJson(cardAction("card-5", {{"command", "/stop"}, {"n", 1}}, op))));
  EXPECT_FALSE(a_->handleCardAction("not json"));
  ASSERT_EQ(post(cardAction("card-3", {{"chat_type", "dm"}}, op))->status, 200);
  EXPECT_TRUE(queueEmpty(*a_));
  // The refused presses were not recorded as seen: a valid one of the same ID is taken.
  ASSERT_EQ(post(cardAction("card-4", value, op))->status, 200);
  EXPECT_TRUE(next(*a_));
}

// A pressed card reaches the gateway as its command with the presser as operator: the presser's
// roles decide, not the user the button's value names.
TEST(FeishuCardActionTest, TheGatewayChecksThePressersRole) {
  constexpr std::string_view kRefused = "抱歉，你没有执行此 bot 命令的权限。";
  constexpr std::string_view kNoPending = "没有找到当前会话中的待审批操作，请重新触发一次操作。";
  auto a = New(webhookConfig(netclient::testing::FreePort()), nullptr);
  ASSERT_FALSE(a->Start(base::Background()));

  GatewayConfig gcfg;
  gcfg.Enabled["feishu"] = true;
  AccessConfig access;
  access.Enabled = true;
  access.Users = {"ou_user"};
  access.Approvers = {"ou_admin"};
  access.Admins = {"ou_admin"};
  gcfg.ConnectionAccess["main"] = access;
  auto chat = testing::NewFakeAdapter({.platform = "feishu"});
  auto gw = NewGatewayWithAdapterBindings(std::move(gcfg),
                                          {AdapterBinding{"main", "feishu", "feishu", chat}},
                                          nullptr);
  const AdapterBinding binding{"main", "feishu", "feishu", chat};

  const base::Json value = {{"command", "/approve a1"}, {"chat_type", "dm"}, {"user_id", "ou_admin"}};
  ASSERT_TRUE(a->handleCardAction(base::CompactJson(cardAction("p-1", value, {{"open_id", "ou_user"}}))));
  auto pressed_by_user = next(*a);
  ASSERT_TRUE(pressed_by_user);
  gw->handleMessage(base::Background(), binding, *pressed_by_user);
  ASSERT_EQ(chat->CallsOf("send").size(), 1u);
  EXPECT_EQ(chat->CallsOf("send")[0].msg.Text, kRefused);

  // The admin pressing the same button gets past the role check.
  ASSERT_TRUE(a->handleCardAction(base::CompactJson(cardAction("p-2", value, {{"open_id", "ou_admin"}}))));
  auto pressed_by_admin = next(*a);
  ASSERT_TRUE(pressed_by_admin);
  gw->handleMessage(base::Background(), binding, *pressed_by_admin);
  ASSERT_EQ(chat->CallsOf("send").size(), 2u);
  EXPECT_EQ(chat->CallsOf("send")[1].msg.Text, kNoPending);
  gw->Stop();
  a->Stop();
}

// ---- against the platform fake (HTTPS under the platform's test host names) ----

class FeishuPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_.ready());
    cfg_ = webhookConfig(netclient::testing::FreePort());
    a_ = New(cfg_, nullptr, AdapterOptions{.clock = &clock_, .transport = tls_.Options()});
  }
  void TearDown() override { a_->Stop(); }
  size_t requests(std::string_view endpoint) { return tls_.fake().Requests(endpoint).size(); }

  base::env::ScopedOverride env_{std::map<std::string, std::string>{{kSecretEnv, "secret-test"}}};
  testsupport::LogFile log_;
  base::FakeClock clock_;
  testvendor::FeishuHTTPSFake tls_;
  config::FeishuBotConfig cfg_;
  std::shared_ptr<adapter> a_;
};

TEST_F(FeishuPlatformTest, TheBotsIdentityIsFetchedOnceAtStartAndGatesGroups) {
  ASSERT_FALSE(a_->Start(base::Background()));
  ASSERT_TRUE(netclient::testing::WaitUntil([&] { return a_->botOpenID() == "ou_bot"; }));
  EXPECT_EQ(requests(testvendor::kFeishuBotInfo), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr("\"open_id\":\"" + logHash("ou_bot") + "\""));

  // As the platform lays a group message out: the bot's own mention is dropped from the text;
  // a mention of somebody else alone does not pass the gate.
  testvendor::FeishuMessageSpec spec;
  spec.token = kToken;
  spec.chat_type = "group";
  spec.text = "@_user_1 run the tests";
  spec.mentions = {{"@_user_1", "ou_bot", "kestovan bot"}};
  httplib::Client cli("127.0.0.1", a_->webhookPort());
  ASSERT_EQ(cli.Post("/feishu/event", base::CompactJson(testvendor::FeishuFake::MessageEvent(spec)),
                     "application/json")
                ->status,
            200);
  auto got = next(*a_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "run the tests");
  EXPECT_EQ(got->ChatType, "group");
  EXPECT_EQ(got->UserID, "ou_user");

  spec.mentions = {{"@_user_1", "ou_li", "Li"}};
  spec.text = "@_user_1 hello";
  ASSERT_EQ(cli.Post("/feishu/event", base::CompactJson(testvendor::FeishuFake::MessageEvent(spec)),
                     "application/json")
                ->status,
            200);
  EXPECT_TRUE(queueEmpty(*a_));
  EXPECT_THAT(log_.Text(), HasSubstr("\"reason\":\"missing_mention\""));
}

TEST_F(FeishuPlatformTest, AnUnavailableIdentityLeavesTheGatePermissive) {
  tls_.fake().FailCode(testvendor::kFeishuBotInfo, 10003, "app not enabled");
  a_->fetchBotOpenID(base::Background());
  EXPECT_EQ(a_->botOpenID(), "");
  EXPECT_THAT(log_.Text(), HasSubstr("feishu bot info unavailable; group mention gating stays "
                                     "permissive"));
  EXPECT_THAT(log_.Text(), HasSubstr("\"code\":10003"));
  EXPECT_TRUE(a_->mentionsBot({{"@_user_1", "ou_li", "Li"}}));

  tls_.fake().FailHTTP(testvendor::kFeishuBotInfo, 200, R"({"code":0,"bot":{}})");
  a_->fetchBotOpenID(base::Background());
  EXPECT_EQ(a_->botOpenID(), "");
  // Without a client (no secret) nothing is asked.
  base::env::ScopedOverride no_secret(std::map<std::string, std::string>{});
  auto b = New(cfg_, nullptr, AdapterOptions{.clock = &clock_, .transport = tls_.Options()});
  b->fetchBotOpenID(base::Background());
  EXPECT_EQ(requests(testvendor::kFeishuBotInfo), 2u);
}

TEST_F(FeishuPlatformTest, NamesAreCachedForAnHourAndFailedLookupsForFiveMinutes) {
  tls_.fake().SetUser("ou_li", " Li Lei ");
  EXPECT_EQ(a_->resolveUserName(base::Background(), " ou_li "), "Li Lei");
  auto users = tls_.fake().Requests(testvendor::kFeishuUser);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].params.at("user_id"), "ou_li");
  EXPECT_EQ(users[0].query.at("user_id_type"), "open_id");
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_li"), "Li Lei");
  EXPECT_EQ(requests(testvendor::kFeishuUser), 1u);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_li"), "Li Lei");
  EXPECT_EQ(requests(testvendor::kFeishuUser), 2u);

  // An unknown user: the ID stands in for five minutes, then it is asked again.
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_new"), "ou_new");
  tls_.fake().SetUser("ou_new", "Newcomer");
  clock_.Advance(std::chrono::minutes(4));
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_new"), "ou_new");
  EXPECT_EQ(requests(testvendor::kFeishuUser), 3u);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_new"), "Newcomer");
  EXPECT_EQ(requests(testvendor::kFeishuUser), 4u);

  // A blank name counts as a failure; a blank ID asks nothing.
  tls_.fake().SetUser("ou_blank", "  ");
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_blank"), "ou_blank");
  EXPECT_EQ(a_->resolveUserName(base::Background(), "  "), "");
  EXPECT_EQ(requests(testvendor::kFeishuUser), 5u);

  // A message's ResolveUserName asks the same cache.
  ASSERT_FALSE(a_->Start(base::Background()));
  base::Json event = flatMessage("p2p", "hi");
  event["sender"]["sender_id"]["open_id"] = "ou_li";
  a_->handleMessage(event);
  auto got = next(*a_);
  ASSERT_TRUE(got && got->ResolveUserName);
  EXPECT_EQ(got->ResolveUserName(base::Background()), "Li Lei");
}

TEST_F(FeishuPlatformTest, TheNameCacheIsResetWhenItOverflows) {
  {
    std::lock_guard lock(a_->nameMu);
    for (size_t i = 0; i <= kMaxNames; ++i) {
      a_->names["ou_" + std::to_string(i)] = {"n", clock_.Now() + std::chrono::hours(1)};
    }
  }
  tls_.fake().SetUser("ou_li", "Li");
  EXPECT_EQ(a_->resolveUserName(base::Background(), "ou_li"), "Li");
  std::lock_guard lock(a_->nameMu);
  EXPECT_EQ(a_->names.size(), 1u);
}

}  // namespace
}  // namespace kestovan::bot::feishu
