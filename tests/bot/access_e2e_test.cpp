// End to end, access tried from outside: people write to the bot on the fake iLink platform on
// 127.0.0.1, their messages come through the real WeChat adapter into a gateway whose access
// settings are read from the user's "config.toml", with chat controllers made by runtime assembly
// against the scripted model vendor. Strangers and unlisted groups are turned away (a stranger in
// a direct chat is offered pairing), a listed group's members hold no command role; none of that
// reaches the model, builds a controller or touches the configuration. Approving the stranger's
// code writes them into "config.toml", and their next message reaches the model. Private program
// home and state folder, telemetry off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/pairing.h"
#include "bot/weixin/adapter.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"
#include "paths/locations.h"
#include "testsupport/log_file.h"
#include "testvendor/chat.h"
#include "testvendor/ilink.h"
#include "testvendor/testvendor.h"
#include "weixin_e2e_fixture.h"

namespace kestovan::bot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(30);
constexpr char kKeyEnv[] = "BOT_ACCESS_E2E_KEY";
constexpr char kTokenEnv[] = "BOT_ACCESS_E2E_TOKEN";
constexpr char kConnection[] = "wx1";

constexpr std::string_view kDenied = "抱歉，您没有使用此 bot 的权限。";
constexpr std::string_view kNoRole = "抱歉，你没有执行此 bot 命令的权限。";

// The access part of the gateway's settings, as this test reads it from the user configuration:
// the pairing settings and each connection's access block under its ID.
GatewayConfig accessSettingsFrom(const config::BotConfig& bot) {
  GatewayConfig out;
  out.PairingEnabled = bot.pairing.enabled;
  out.PairingTTL = std::chrono::minutes(bot.pairing.request_ttl_minutes);
  out.PairingMaxPending = static_cast<int>(bot.pairing.max_pending_per_platform);
  for (const auto& c : bot.connections) {
    const config::BotAccessConfig& a = c.access;
    out.ConnectionAccess[c.id] = AccessConfig{.Enabled = a.enabled,
                                              .AllowAll = a.allow_all,
                                              .PairingEnabled = a.pairing_enabled,
                                              .Users = a.users,
                                              .Groups = a.groups,
                                              .Approvers = a.approvers,
                                              .Admins = a.admins};
  }
  return out;
}

class BotAccessEndToEndTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    ASSERT_FALSE(ilink_.Err());
    base::env::Set("KESTOVAN_TELEMETRY", "off");
    base::env::Set("KESTOVAN_TEST_ILINK_BASE", ilink_.URL());
    fs::create_directories(work_ + "/.git");
    Write(home_ + "/.env", std::string(kKeyEnv) + "=sk-access-e2e\n");
    Write(UserFile(),
          "# Settings of the access test's machine.\n"
          "default_model = \"local/m1\"\n\n"
          "# The scripted model server.\n"
          "[[providers]]\n"
          "name = \"local\"\n"
          "kind = \"openai\"\n"
          "base_url = \"" +
              vendor_.URL() + "/v1\"\n" +
              "model = \"m1\"\n"
              "api_key_env = \"" +
              kKeyEnv +
              "\"\n\n"
              "[lsp]\n"
              "enabled = false\n\n"
              "# Pairing requests wait an hour for the operator.\n"
              "[bot.pairing]\n"
              "enabled = true\n"
              "request_ttl_minutes = 60\n\n"
              "# One WeChat connection: its listed group may use the bot, nobody "
              "holds a command role,\n"
              "# and a stranger in a direct chat may ask to pair.\n"
              "[[bot.connections]]\n"
              "id = \"wx1\"\n"
              "provider = \"weixin\"\n"
              "enabled = true\n\n"
              "[bot.connections.access]\n"
              "enabled = true\n"
              "pairing_enabled = true\n"
              "groups = [\"room-ok\"]\n");
    configText_ = Read(UserFile());
    ASSERT_FALSE(configText_.empty());
  }
  void TearDown() override {
    if (gw_) gw_->Stop();
    if (HasFailure()) std::cerr << "gateway log:\n" << log_.Text();
    gw_.reset();
    vendor_.Stop();
    LoadEnvTest::TearDown();
  }

  // The access settings of the user configuration as it stands now.
  std::optional<GatewayConfig> readAccess() {
    auto loaded = config::LoadForEditWithoutCredentialsReadOnlyStrict(UserFile());
    EXPECT_TRUE(loaded) << loaded.error().Message();
    if (!loaded) return std::nullopt;
    return accessSettingsFrom(loaded->bot);
  }

  void Start() {
    testing::LoginWeixinBot(ilink_, "bot", "wx-tok");
    if (HasFatalFailure()) return;
    config::WeixinBotConfig wx;
    wx.account_id = "default";
    wx.token_env = kTokenEnv;
    wx.api_base = ilink_.URL();
    auto adapter = weixin::NewAdapter(wx, nullptr, weixin::AdapterOptions{.clock = &adapterClock_});

    std::optional<GatewayConfig> cfg = readAccess();
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(cfg->ConnectionAccess.count(kConnection));
    cfg->WorkspaceRoot = work_;
    cfg->Enabled["weixin"] = true;
    // New settings only once the file changed since they were last read.
    cfg->ReloadAccess = [this, seen = configText_]() mutable -> std::optional<GatewayConfig> {
      std::string now = Read(UserFile());
      if (now == seen) return std::nullopt;
      seen = std::move(now);
      ++reloads_;
      return readAccess();
    };
    gw_ = NewGatewayWithAdapterBindings(
        *cfg,
        {AdapterBinding{.ID = kConnection, .Domain = "", .Platform = "weixin", .Adapter = adapter}},
        nullptr);
    ASSERT_FALSE(gw_->Start(base::Background()));
    ASSERT_TRUE(adapterClock_.BlockUntilWaiters(1));
    adapterClock_.Advance(std::chrono::seconds(2));  // the pause before the first poll
  }

  // Pushes a message (a direct one unless room is given) and returns the text the bot sent back
  // to its chat, read from what the platform received.
  std::string Exchange(const std::string& from, const std::string& text,
                       const std::string& room = "") {
    const size_t before = ilink_.Sent().size();
    const std::string token = "ct-" + std::to_string(++tokens_);
    ilink_.PushMessage(testvendor::IlinkFake::TextMessage(from, text, token, room));
    // After a poll that brought messages the adapter pauses on its clock before the next one.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!ilink_.WaitSent(before + 1, std::chrono::milliseconds(20))) {
      if (std::chrono::steady_clock::now() >= until) return "<no reply>";
      if (adapterClock_.Waiters() > 0) adapterClock_.Advance(std::chrono::seconds(1));
    }
    const auto sent = ilink_.Sent();
    EXPECT_EQ(sent.size(), before + 1) << sent.back().text;
    EXPECT_EQ(sent.back().to, room.empty() ? from : room);
    EXPECT_EQ(sent.back().context_token, token);
    return sent.back().text;
  }

  base::Result<pairingFile> Pairing() { return loadPairingFile(state_ + "/bot/pairing.json"); }

  // Nothing of a refused message went further than the reply: no model request, no controller,
  // no transcript, the configuration as written.
  void ExpectNothingBuilt() {
    EXPECT_TRUE(vendor_.Requests().empty());
    {
      std::lock_guard lock(gw_->mu);
      EXPECT_TRUE(gw_->controllers.empty());
    }
    const std::string sessions = paths::ProjectSessionDir(work_);
    EXPECT_TRUE(!fs::exists(sessions) || fs::is_empty(sessions)) << sessions;
    EXPECT_EQ(Read(UserFile()), configText_);
  }

  testsupport::LogFile log_;
  base::FakeClock adapterClock_;  // the adapter's pauses; the gateway keeps the real clock
  testvendor::Vendor vendor_;
  testvendor::IlinkFake ilink_;
  std::string configText_;
  int tokens_ = 0;
  std::atomic<int> reloads_{0};
  std::shared_ptr<BotGateway> gw_;
};

TEST_F(BotAccessEndToEndTest, StrangersAreTurnedAwayUntilTheOperatorApprovesTheirPairingCode) {
  WEIXIN_E2E_REQUIRE_TEST_ENDPOINTS();
  Start();
  if (HasFatalFailure()) return;

  // A stranger in a direct chat is offered pairing; the request waits in the pairing file.
  const std::string first = Exchange("stranger", "hello");
  ASSERT_THAT(first, StartsWith("需要先完成配对。\n配对码: "));
  const std::string code = first.substr(std::string_view("需要先完成配对。\n配对码: ").size(), 8);
  EXPECT_THAT(first, HasSubstr("\n请在本机运行: kestovan bot pairing approve " + code + "\n"));
  const std::string pairing_path = state_ + "/bot/pairing.json";
  struct stat st {};
  ASSERT_EQ(::stat(pairing_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto pending = Pairing();
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->requests.size(), 1u);
  const PairingRequest& req = pending->requests[0];
  EXPECT_EQ(req.Code, code);
  EXPECT_EQ(req.Platform, "weixin");
  EXPECT_EQ(req.ConnectionID, kConnection);
  EXPECT_EQ(req.ChatType, "dm");
  EXPECT_EQ(req.ChatID, "stranger");
  EXPECT_EQ(req.UserID, "stranger");

  // Again: the same request, told as pending.
  EXPECT_THAT(Exchange("stranger", "hello?"),
              StartsWith("你已有待批准的配对请求。\n配对码: " + code + "\n"));
  auto again = Pairing();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->requests, pending->requests);

  // A member of a group that is not listed: refused, no pairing in a group.
  const std::string before_group = Read(pairing_path);
  EXPECT_EQ(Exchange("member", "hi all", "room-x"), kDenied);
  EXPECT_EQ(Read(pairing_path), before_group);

  // The listed group's members may talk to the bot, but nobody holds a command role.
  for (const std::string cmd : {"/approve x", "/use p1", "/yolo"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Exchange("member", cmd, "room-ok"), kNoRole);
  }
  EXPECT_EQ(Read(pairing_path), before_group);
  ExpectNothingBuilt();
  EXPECT_EQ(reloads_, 0);

  // The operator's approval: a wrong code and an expired one are refused and change nothing.
  {
    auto file = Pairing();
    ASSERT_TRUE(file);
    PairingRequest old = req;
    old.Code = "EXPRD234";
    old.ChatID = old.UserID = "late";
    old.CreatedAt = base::Time{} + std::chrono::hours(24 * 365 * 50);  // in 2020
    old.ExpiresAt = old.CreatedAt + std::chrono::hours(1);
    base::Json j = base::Json::object();
    j["requests"] = base::Json::array({ToJson(req), ToJson(old)});
    Write(pairing_path, j.dump(2) + "\n");
  }
  for (const std::string bad : {"zzzz2345", "exprd234"}) {
    SCOPED_TRACE(bad);
    auto approved = ApprovePairingCode(base::Background(), bad);
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().Message(),
              "pairing code " + base::ToUpperASCII(bad) + " not found or expired");
  }
  ExpectNothingBuilt();
  auto left = Pairing();
  ASSERT_TRUE(left);
  ASSERT_FALSE(left->requests.empty());
  EXPECT_EQ(left->requests[0], req);  // still waiting

  // The right code writes the stranger into the connection's users.
  auto approved = ApprovePairingCode(base::Background(), base::ToLowerASCII(code));
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->UserID, "stranger");
  auto granted = readAccess();
  ASSERT_TRUE(granted);
  const AccessConfig& access = granted->ConnectionAccess[kConnection];
  EXPECT_THAT(access.Users, ElementsAre("stranger"));
  EXPECT_THAT(access.Groups, ElementsAre("room-ok"));
  EXPECT_TRUE(access.Admins.empty());
  auto after = Pairing();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->requests.empty());

  // Their next message reaches the model through the reloaded settings.
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("welcome"));
  EXPECT_EQ(Exchange("stranger", "may I now?"), "welcome");
  EXPECT_EQ(reloads_, 1);
  auto reqs = vendor_.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].JSON();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"].back()["content"], "may I now?");
  std::lock_guard lock(gw_->mu);
  EXPECT_EQ(gw_->controllers.size(), 1u);
}

}  // namespace
}  // namespace kestovan::bot
