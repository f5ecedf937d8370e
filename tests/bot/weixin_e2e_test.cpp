// End to end through the WeChat adapter: a direct message arrives from the fake iLink platform on
// 127.0.0.1, passes the gateway's real access settings, runs a turn on a chat controller made by
// runtime assembly against the scripted model vendor, and the answer goes back to the platform
// with the chat's context token. The bot's token comes from a QR login against the same fake.
// Private program home and state folder, telemetry off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/weixin/adapter.h"
#include "config/config.h"
#include "config/load_testenv.h"
#include "testsupport/log_file.h"
#include "testvendor/chat.h"
#include "testvendor/ilink.h"
#include "testvendor/testvendor.h"
#include "weixin_e2e_fixture.h"

namespace kestovan::bot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr auto kWait = std::chrono::seconds(30);
constexpr char kKeyEnv[] = "BOT_WX_E2E_KEY";
constexpr char kTokenEnv[] = "BOT_WX_E2E_TOKEN";

class WeixinGatewayEndToEndTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    ASSERT_FALSE(ilink_.Err());
    base::env::Set("KESTOVAN_TELEMETRY", "off");
    // The login below starts at the default base: in test builds, the fake.
    base::env::Set("KESTOVAN_TEST_ILINK_BASE", ilink_.URL());
    fs::create_directories(work_ + "/.git");
    Write(home_ + "/.env", std::string(kKeyEnv) + "=sk-wx-e2e\n");
    Write(UserFile(),
          "default_model = \"local/m1\"\n\n"
          "[[providers]]\n"
          "name = \"local\"\n"
          "kind = \"openai\"\n"
          "base_url = \"" +
              vendor_.URL() + "/v1\"\n" +
              "model = \"m1\"\n"
              "api_key_env = \"" +
              kKeyEnv + "\"\n\n[lsp]\nenabled = false\n");
  }
  void TearDown() override {
    if (gw_) gw_->Stop();
    if (HasFailure()) std::cerr << "gateway log:\n" << log_.Text();
    gw_.reset();
    vendor_.Stop();
    LoadEnvTest::TearDown();
  }

  testsupport::LogFile log_;
  base::FakeClock adapterClock_;  // the adapter's pauses; the gateway keeps the real clock
  testvendor::Vendor vendor_;
  testvendor::IlinkFake ilink_;
  std::shared_ptr<BotGateway> gw_;
};

TEST_F(WeixinGatewayEndToEndTest, ADirectMessageIsAnsweredWithTheChatsContextToken) {
  WEIXIN_E2E_REQUIRE_TEST_ENDPOINTS();
  // Cut by the renderer after the white space that follows the first sentence end.
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("First sentence. Second part"));

  // The bot's credentials come from a QR login, saved under "default" with the bot's own ID.
  testing::LoginWeixinBot(ilink_, "bot", "wx-tok");
  if (HasFatalFailure()) return;

  config::WeixinBotConfig wx;
  wx.account_id = "default";
  wx.token_env = kTokenEnv;
  wx.api_base = ilink_.URL();
  auto adapter = weixin::NewAdapter(wx, nullptr, weixin::AdapterOptions{.clock = &adapterClock_});

  GatewayConfig cfg;
  cfg.WorkspaceRoot = work_;
  cfg.Enabled["weixin"] = true;
  cfg.Allowlist.Enabled = true;
  cfg.Allowlist.Users["weixin"] = {"u1"};
  gw_ = NewGatewayWithAdapterBindings(
      cfg, {AdapterBinding{.ID = "weixin", .Domain = "", .Platform = "weixin", .Adapter = adapter}},
      nullptr);
  ASSERT_FALSE(gw_->Start(base::Background()));
  ASSERT_TRUE(adapterClock_.BlockUntilWaiters(1));
  adapterClock_.Advance(std::chrono::seconds(2));  // the pause before the first poll

  ilink_.PushMessage(testvendor::IlinkFake::TextMessage("u1", "hello", "ct1"));
  ASSERT_TRUE(ilink_.WaitSent(2, kWait));

  const auto typing = ilink_.Typing();
  ASSERT_FALSE(typing.empty());
  EXPECT_EQ(typing[0].user, "u1");
  EXPECT_EQ(typing[0].context_token, "ct1");
  const auto sent = ilink_.Sent();
  std::vector<std::string> texts;
  for (const auto& s : sent) {
    texts.push_back(s.text);
    EXPECT_EQ(s.to, "u1");
    EXPECT_EQ(s.context_token, "ct1");
  }
  EXPECT_THAT(texts, ElementsAre("First sentence. Second", "part"));

  auto reqs = vendor_.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].JSON();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"].back()["content"], "hello");

  auto tokens = base::ParseJson(Read(state_ + "/weixin/accounts/default.context-tokens.json"));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, base::Json({{"u1", "ct1"}}));
}

}  // namespace
}  // namespace kestovan::bot
