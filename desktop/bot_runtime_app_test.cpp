// The desktop's bot runtime: the start plan, the gateway's settings from the bot table, the
// forward targets, and the runtime itself with fake adapters (statuses and messages, a refresh
// that stops the old gateway before it builds the new one while other threads read the status
// concurrently, sends while stopped), then the App's operations against a private home: the
// refresh, the status operation, the chats' tool approval mode saved back, the shutdown stop.
#include "desktop/bot_runtime_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void PrintTo(const BotRuntimeStatusView& v, std::ostream* os) { *os << ToJson(v).dump(); }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

config::BotConnectionConfig connection(std::string id, std::string provider, bool enabled = true) {
  config::BotConnectionConfig c;
  c.id = std::move(id);
  c.provider = std::move(provider);
  c.enabled = enabled;
  return c;
}

// A bot that may start: enabled, open to everybody, one enabled QQ connection.
config::Config startableConfig() {
  config::Config cfg;
  cfg.bot.enabled = true;
  cfg.bot.allowlist.allow_all = true;
  cfg.bot.connections.push_back(connection("qq-main", "qq"));
  return cfg;
}

TEST(BotRuntimePlanTest, FirstMatchingRowDecides) {
  struct planCase {
    const char* name;
    std::function<void(config::Config&)> edit;  // on startableConfig()
    bool start;
    std::string status;
    std::string message;
  };
  const std::string kBlocked =
      "bot requires an allowlist, pairing, per-bot access, or allow_all=true";
  const planCase cases[] = {
      {"startable", [](config::Config&) {}, true, "running", "bot runtime can start"},
      {"disabled, nothing else checked",
       [](config::Config& c) {
         c.bot.enabled = false;
         c.bot.allowlist.allow_all = false;
       },
       false, "stopped", "bot is disabled"},
      {"no access control", [](config::Config& c) { c.bot.allowlist.allow_all = false; }, false,
       "blocked", kBlocked},
      {"pairing is access control",
       [](config::Config& c) {
         c.bot.allowlist.allow_all = false;
         c.bot.pairing.enabled = true;
       },
       true, "running", "bot runtime can start"},
      {"an enabled connection's access block",
       [](config::Config& c) {
         c.bot.allowlist.allow_all = false;
         c.bot.connections[0].access.users = {"u1"};
       },
       true, "running", "bot runtime can start"},
      {"no platform", [](config::Config& c) { c.bot.connections.clear(); }, false, "stopped",
       "no bot channels enabled"},
      {"a disabled connection is no platform",
       [](config::Config& c) { c.bot.connections[0].enabled = false; }, false, "stopped",
       "no bot channels enabled"},
      {"a legacy block is a platform",
       [](config::Config& c) {
         c.bot.connections.clear();
         c.bot.feishu.enabled = true;
       },
       true, "running", "bot runtime can start"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg = startableConfig();
    tc.edit(cfg);
    const desktopBotRuntimePlan plan = planDesktopBotRuntime(&cfg);
    EXPECT_EQ(plan.start, tc.start);
    EXPECT_EQ(plan.status, tc.status);
    EXPECT_EQ(plan.message, tc.message);
  }
  const desktopBotRuntimePlan none = planDesktopBotRuntime(nullptr);
  EXPECT_FALSE(none.start);
  EXPECT_EQ(none.status, "error");
  EXPECT_EQ(none.message, "config is unavailable");

  config::Config cfg = startableConfig();
  cfg.bot.connections.push_back(connection("", "weixin"));
  const desktopBotRuntimePlan plan = planDesktopBotRuntime(&cfg);
  EXPECT_TRUE(plan.enabled.at("qq"));
  EXPECT_TRUE(plan.enabled.at("weixin"));
  EXPECT_FALSE(plan.enabled.at("feishu"));
}

TEST(BotRuntimeSettingsTest, ErrorSummaryKeepsThreeAndCountsTheRest) {
  const auto e = [](const char* text) { return base::NewError(text); };
  EXPECT_EQ(summarizeBotRuntimeErrors({}), "");
  EXPECT_EQ(summarizeBotRuntimeErrors({base::Error(), e(""), e("a")}), "a");
  EXPECT_EQ(summarizeBotRuntimeErrors({e("a"), e("b"), e("c")}), "a; b; c");
  EXPECT_EQ(summarizeBotRuntimeErrors({e("a"), base::Error(), e("b"), e("c"), e("d"), e("e")}),
            "a; b; c; 2 more");
}

TEST(BotRuntimeSettingsTest, GatewaySettingsFromTheBotTable) {
  base::env::ScopedOverride env{{{"BOT_CONTROL_TOKEN", "tok-1"}}};
  config::Config cfg = startableConfig();
  cfg.default_model = "prov/default";
  cfg.bot.tool_approval_mode = "Auto";
  cfg.bot.max_steps = 7;
  cfg.bot.queue_mode = "collect";
  cfg.bot.queue_cap = 4;
  cfg.bot.debounce_ms = 250;
  cfg.bot.pairing.enabled = true;
  cfg.bot.pairing.request_ttl_minutes = 30;
  cfg.bot.control.enabled = true;
  cfg.bot.control.token_env = " BOT_CONTROL_TOKEN ";
  cfg.bot.self_user_ids.feishu = {"me"};
  cfg.bot.allowlist.qq_admins = {"boss"};
  cfg.bot.connections[0].model = " m-conn ";
  cfg.bot.connections[0].workspace_root = "/w/conn";
  const std::map<bot::Platform, bool> enabled = {{"qq", true}, {"feishu", false}};

  const bot::GatewayConfig g = desktopGatewayConfig(cfg, "/global", enabled);
  EXPECT_EQ(g.Model, "prov/default");     // no bot model: the default model
  EXPECT_EQ(g.ToolApprovalMode, "Auto");  // as written
  EXPECT_EQ(g.MaxSteps, 7);
  EXPECT_EQ(g.QueueMode, "collect");
  EXPECT_EQ(g.QueueCap, 4);
  EXPECT_EQ(g.Debounce, std::chrono::milliseconds(250));
  EXPECT_TRUE(g.PairingEnabled);
  EXPECT_EQ(g.PairingTTL, std::chrono::minutes(30));
  EXPECT_TRUE(g.ControlEnabled);
  EXPECT_EQ(g.ControlToken, "tok-1");
  EXPECT_THAT(g.SelfUserIDs.at("feishu"), ElementsAre("me"));
  EXPECT_TRUE(g.Allowlist.AllowAll);
  EXPECT_THAT(g.Allowlist.Admins.at("qq"), ElementsAre("boss"));
  EXPECT_EQ(g.WorkspaceRoot, "/global");
  EXPECT_EQ(g.Enabled, enabled);
  // The connections' models and workspace roots are taken over.
  EXPECT_EQ(g.Channels.at("qq").Model, "m-conn");
  EXPECT_EQ(g.ConnectionChannels.at("qq-main").WorkspaceRoot, "/w/conn");
  EXPECT_FALSE(g.OnInbound);
  EXPECT_FALSE(g.OnSessionReady);
  EXPECT_FALSE(g.Desktop);

  cfg.bot.model = " bot-model ";
  EXPECT_EQ(desktopGatewayConfig(cfg, "/global", enabled).Model, "bot-model");
}

TEST(BotRuntimeSettingsTest, LegacyQQChannelOnlyWhereNoneIsSet) {
  // A legacy block with only a model beside an enabled "qq" connection with its own: the
  // connection's settings stay.
  config::Config cfg = startableConfig();
  cfg.bot.connections[0] = connection("qq", "qq");
  cfg.bot.connections[0].model = "m-conn";
  cfg.bot.qq.model = " m-legacy ";
  bot::GatewayConfig g = desktopGatewayConfig(cfg, "/g", {{"qq", true}});
  EXPECT_EQ(g.Channels.at("qq").Model, "m-conn");
  EXPECT_EQ(g.ConnectionChannels.at("qq").Model, "m-conn");

  // Without a connection, whether or not the block is enabled: its three values (mode
  // normalised, texts trimmed), no mappings.
  cfg.bot.connections.clear();
  cfg.bot.qq.enabled = false;
  cfg.bot.qq.tool_approval_mode = "Full";
  cfg.bot.qq.workspace_root = " /w/qq ";
  g = desktopGatewayConfig(cfg, "/g", {{"qq", true}});
  for (const bot::ChannelConfig& ch : {g.Channels.at("qq"), g.ConnectionChannels.at("qq")}) {
    EXPECT_EQ(ch.Model, "m-legacy");
    EXPECT_EQ(ch.ToolApprovalMode, "yolo");
    EXPECT_EQ(ch.WorkspaceRoot, "/w/qq");
    EXPECT_THAT(ch.SessionMappings, IsEmpty());
  }

  // Nothing set (an unknown mode is nothing): no channel.
  cfg.bot.qq = config::QQBotConfig{};
  cfg.bot.qq.tool_approval_mode = "sometimes";
  bot::GatewayConfig empty;
  desktopBotChannelsWithLegacyQQ(cfg, empty);
  EXPECT_THAT(empty.Channels, IsEmpty());
  EXPECT_THAT(empty.ConnectionChannels, IsEmpty());
}

TEST(BotRuntimeSettingsTest, ForwardTargetsOfEnabledConnectionsOnceEach) {
  EXPECT_THAT(botForwardTargets(nullptr), IsEmpty());
  config::Config cfg;
  config::BotConnectionConfig qq = connection("qq-main", "qq");
  qq.session_mappings = {{.remote_id = "r1"},
                         {.remote_id = " r1 ", .chat_type = ""},  // the same target again
                         {.remote_id = " r2 ", .chat_type = "group"},
                         {.remote_id = "  ", .chat_type = "group"}};
  config::BotConnectionConfig off = connection("qq-off", "qq", false);
  off.session_mappings = {{.remote_id = "r9"}};
  config::BotConnectionConfig lark = connection("", "feishu");
  lark.domain = " lark ";
  lark.session_mappings = {{.remote_id = "r1", .chat_type = "dm"}};
  cfg.bot.connections = {qq, off, lark};
  EXPECT_THAT(botForwardTargets(&cfg),
              ElementsAre(botForwardTarget{"qq-main", "", "r1", "dm"},
                          botForwardTarget{"qq-main", "", "r2", "group"},
                          botForwardTarget{"feishu-lark", "lark", "r1", "dm"}));
}

// ---- the runtime with fake adapters ----

// What the adapters of several gateways did, in one order.
struct callLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A fake adapter that logs its start and stop and may run a hook inside its start.
class loggingAdapter : public bot::testing::FakeAdapter {
 public:
  loggingAdapter(std::string name, callLog* log)
      : FakeAdapter({.platform = "qq", .name = std::move(name)}), log_(log) {}
  base::Error Start(const base::Context& ctx) override {
    log_->add("start " + Name());
    if (onStart) onStart();
    return FakeAdapter::Start(ctx);
  }
  base::Error Stop() override {
    log_->add("stop " + Name());
    return FakeAdapter::Stop();
  }
  std::function<void()> onStart;

 private:
  callLog* log_;
};

class BotRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime.stop("stopped", "bot runtime stopped"); }

  // The next apply builds these bindings (all of platform "qq").
  void Bind(std::vector<std::pair<std::string, std::shared_ptr<bot::Adapter>>> adapters) {
    runtime.makeBindings = [this, adapters](const config::Config&,
                                            const std::map<bot::Platform, bool>&,
                                            const bot::Logger*) {
      log.add("bindings");
      std::vector<bot::AdapterBinding> out;
      for (const auto& [id, a] : adapters) out.push_back({id, "", "qq", a});
      return out;
    };
  }
  std::shared_ptr<bot::testing::FakeAdapter> Failing(std::string name) {
    auto a = bot::testing::NewFakeAdapter({.platform = "qq", .name = name});
    a->FailStart(base::NewError("refused " + name));
    return a;
  }
  base::Error Apply(const config::Config* cfg) {
    return runtime.apply(base::Background(), cfg, "/global", nullptr, nullptr);
  }
  std::string Now() {
    return base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(clock.Now()));
  }

  base::FakeClock clock;
  callLog log;
  desktopBotRuntime runtime{&clock};
};

TEST_F(BotRuntimeTest, StatusesAndMessagesOfEachOutcome) {
  EXPECT_EQ(runtime.snapshot(), botRuntimeNotStartedStatus());
  EXPECT_EQ(botRuntimeNotStartedStatus(),
            (BotRuntimeStatusView{false, "stopped", "bot runtime is not started", 0, ""}));

  // Blocked: no adapter is made.
  Bind({{"qq-main", bot::testing::NewFakeAdapter()}});
  config::Config blocked = startableConfig();
  blocked.bot.allowlist.allow_all = false;
  EXPECT_FALSE(Apply(&blocked));
  EXPECT_EQ(runtime.snapshot(),
            (BotRuntimeStatusView{false, "blocked",
                                  "bot requires an allowlist, pairing, per-bot access, or "
                                  "allow_all=true",
                                  0, ""}));
  EXPECT_THAT(log.all(), IsEmpty());

  const config::Config cfg = startableConfig();
  Bind({});
  EXPECT_FALSE(Apply(&cfg));
  EXPECT_EQ(runtime.snapshot(),
            (BotRuntimeStatusView{false, "stopped", "no bot adapters configured", 0, ""}));
  EXPECT_FALSE(runtime.Running());

  auto good = bot::testing::NewFakeAdapter();
  Bind({{"qq-main", good}});
  ASSERT_FALSE(Apply(&cfg));
  EXPECT_EQ(runtime.snapshot(),
            (BotRuntimeStatusView{true, "running", "1 bot connection(s) running", 1, Now()}));
  EXPECT_TRUE(runtime.Running());

  // One of two fails: degraded, with the gateway's own start error.
  clock.Advance(std::chrono::seconds(5));
  Bind({{"bad", Failing("bad")}, {"qq-main", bot::testing::NewFakeAdapter()}});
  ASSERT_FALSE(Apply(&cfg));
  EXPECT_EQ(good->Stops(), 1);  // the earlier gateway is gone
  EXPECT_EQ(runtime.snapshot(),
            (BotRuntimeStatusView{true, "degraded",
                                  "1 bot connection(s) running; 1 failed to start: start adapter "
                                  "bad: refused bad",
                                  1, Now()}));

  // Five fail beside one: three named, two counted.
  Bind({{"f1", Failing("f1")},
        {"f2", Failing("f2")},
        {"f3", Failing("f3")},
        {"qq-main", bot::testing::NewFakeAdapter()},
        {"f4", Failing("f4")},
        {"f5", Failing("f5")}});
  ASSERT_FALSE(Apply(&cfg));
  EXPECT_EQ(runtime.snapshot().Message,
            "1 bot connection(s) running; 5 failed to start: start adapter f1: refused f1; start "
            "adapter f2: refused f2; start adapter f3: refused f3; 2 more");

  // All fail: an error naming every adapter, nothing held.
  Bind({{"a", Failing("a")}, {"b", Failing("b")}});
  const base::Error err = Apply(&cfg);
  ASSERT_TRUE(err);
  const BotRuntimeStatusView st = runtime.snapshot();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.Message, err.Message());
  EXPECT_THAT(st.Message, HasSubstr("start adapter a: refused a"));
  EXPECT_THAT(st.Message, HasSubstr("start adapter b: refused b"));
  EXPECT_EQ(st.Connections, 0);
  EXPECT_EQ(st.StartedAt, "");
  EXPECT_FALSE(runtime.Running());

  // No configuration, then a disabled bot.
  EXPECT_FALSE(Apply(nullptr));
  EXPECT_EQ(runtime.snapshot(),
            (BotRuntimeStatusView{false, "error", "config is unavailable", 0, ""}));
  config::Config off = cfg;
  off.bot.enabled = false;
  EXPECT_FALSE(Apply(&off));
  EXPECT_EQ(runtime.snapshot().Message, "bot is disabled");

  EXPECT_EQ(ToJson(BotRuntimeStatusView{true, "running", "m", 2, "2023-11-14T22:13:20Z"}).dump(),
            R"({"running":true,"status":"running","message":"m","connections":2,)"
            R"("startedAt":"2023-11-14T22:13:20Z"})");
}

// A refresh stops the old gateway before the new adapters are even made; while the new gateway
// starts (on another thread), readers are not held up: the status still shows the old start,
// Running is false and sends go nowhere.
TEST_F(BotRuntimeTest, ARefreshStopsTheOldGatewayFirstAndReadersNeverWait) {
  const config::Config cfg = startableConfig();
  auto old = std::make_shared<loggingAdapter>("old", &log);
  Bind({{"qq-main", old}});
  ASSERT_FALSE(Apply(&cfg));
  const BotRuntimeStatusView before = runtime.snapshot();
  ASSERT_TRUE(before.Running);

  std::mutex mu;
  std::condition_variable cv;
  bool inStart = false, release = false;
  auto fresh = std::make_shared<loggingAdapter>("new", &log);
  fresh->onStart = [&] {
    std::unique_lock lock(mu);
    inStart = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  };
  Bind({{"qq-main", fresh}});
  clock.Advance(std::chrono::minutes(1));
  std::thread refresh([&] { EXPECT_FALSE(Apply(&cfg)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inStart; }));
  }
  EXPECT_EQ(runtime.snapshot(), before);
  EXPECT_FALSE(runtime.Running());
  auto [result, sendErr] =
      runtime.SendToAdapter(base::Background(), "qq-main", "", bot::OutboundMessage{});
  EXPECT_FALSE(sendErr);
  EXPECT_TRUE(result.MessageID.empty());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  refresh.join();

  EXPECT_THAT(log.all(), ElementsAre("bindings", "start old", "stop old", "bindings", "start new"));
  EXPECT_EQ(runtime.snapshot().StartedAt, Now());
  EXPECT_TRUE(old->CallsOf("send").empty());
  EXPECT_TRUE(fresh->CallsOf("send").empty());
}

TEST_F(BotRuntimeTest, SendsAndModeChangesNeedARunningGateway) {
  bot::OutboundMessage msg;
  msg.ChatID = "c1";
  msg.Text = "hi";
  auto [none, noneErr] = runtime.SendToAdapter(base::Background(), "qq-main", "", msg);
  EXPECT_FALSE(noneErr);
  EXPECT_TRUE(none.MessageID.empty());
  EXPECT_FALSE(runtime.updateConnectionToolApprovalMode("qq-main", "yolo"));

  const config::Config cfg = startableConfig();
  auto a = bot::testing::NewFakeAdapter();
  Bind({{"qq-main", a}});
  ASSERT_FALSE(Apply(&cfg));
  auto [sent, err] = runtime.SendToAdapter(base::Background(), " qq-main ", "", msg);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(sent.MessageID.empty());
  ASSERT_EQ(a->CallsOf("send").size(), 1u);
  EXPECT_EQ(a->CallsOf("send")[0].msg.Text, "hi");
  EXPECT_EQ(runtime.SendToAdapter(base::Background(), "other", "lark", msg).second.Message(),
            R"(SendToAdapter: no adapter found for connection "other" (domain "lark"))");
  EXPECT_TRUE(runtime.updateConnectionToolApprovalMode("qq-main", "Full-Access"));

  runtime.stop("stopped", "bot runtime stopped");
  EXPECT_EQ(runtime.snapshot(),
            (BotRuntimeStatusView{false, "stopped", "bot runtime stopped", 0, ""}));
  EXPECT_EQ(a->Stops(), 1);
  EXPECT_FALSE(runtime.updateConnectionToolApprovalMode("qq-main", "yolo"));
  EXPECT_FALSE(runtime.SendToAdapter(base::Background(), "qq-main", "", msg).second);
  EXPECT_EQ(a->CallsOf("send").size(), 1u);
}

// ---- the App's operations ----

class BotRuntimeAppTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The runtime NewApp made, on the test's clock.
    ASSERT_TRUE(app_->botRuntime);
    app_->botClock = &clock_;
    app_->botRuntime = std::make_shared<desktopBotRuntime>(&clock_);
  }
  void TearDown() override {
    if (app_->botRuntime) app_->botRuntime->stop("stopped", "bot runtime stopped");
    AppTest::TearDown();
  }
  config::Config Saved() { return config::loadForEdit(UserFile(), false); }
  static bot::InboundMessage From(std::string connectionID) {
    bot::InboundMessage m;
    m.Platform = "qq";
    m.ConnectionID = std::move(connectionID);
    m.ChatType = "dm";
    m.ChatID = "c1";
    return m;
  }
};

TEST_F(BotRuntimeAppTest, RefreshStatusAndShutdown) {
  // The bound status before anything ran.
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"BotRuntimeStatus","args":[]})"),
            std::string(R"({"running":false,"status":"stopped","message":"bot runtime is not )"
                        R"(started","connections":0,"startedAt":""})"));

  // A user file that does not load: an error with the load's text.
  WriteUserConfig("[bot\n");
  app_->refreshBotRuntime();
  BotRuntimeStatusView st = app_->BotRuntimeStatus();
  EXPECT_EQ(st.Status, "error");
  EXPECT_FALSE(st.Message.empty());

  WriteUserConfig("[bot]\nenabled = false\n");
  app_->refreshBotRuntime();
  EXPECT_EQ(app_->BotRuntimeStatus().Message, "bot is disabled");

  // A startable bot, its adapter faked: the sessions of its chats live in the global folder.
  WriteUserConfig(
      "[bot]\nenabled = true\n[bot.allowlist]\nallow_all = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n");
  auto adapter = bot::testing::NewFakeAdapter();
  std::vector<std::string> platforms;
  app_->botRuntime->makeBindings = [&](const config::Config& cfg,
                                       const std::map<bot::Platform, bool>& enabled,
                                       const bot::Logger*) {
    EXPECT_EQ(cfg.bot.connections.size(), 1u);
    for (const auto& [p, on] : enabled) {
      if (on) platforms.push_back(p);
    }
    return std::vector<bot::AdapterBinding>{{"qq-main", "", "qq", adapter}};
  };
  app_->refreshBotRuntime();
  EXPECT_EQ(app_->BotRuntimeStatus(),
            (BotRuntimeStatusView{
                true, "running", "1 bot connection(s) running", 1,
                base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(clock_.Now()))}));
  EXPECT_THAT(platforms, ElementsAre("qq"));
  EXPECT_TRUE(app_->updateBotConnectionToolApprovalMode("qq-main", "auto"));

  app_->shutdown(shell_);
  EXPECT_EQ(app_->BotRuntimeStatus(),
            (BotRuntimeStatusView{false, "stopped", "bot runtime stopped", 0, ""}));
  EXPECT_EQ(adapter->Stops(), 1);
  EXPECT_FALSE(app_->updateBotConnectionToolApprovalMode("qq-main", "auto"));
  // A refresh that comes after the shutdown (an install or a save on its way) starts nothing.
  app_->refreshBotRuntime();
  EXPECT_EQ(app_->BotRuntimeStatus(),
            (BotRuntimeStatusView{false, "stopped", "bot runtime stopped", 0, ""}));
  EXPECT_EQ(adapter->Stops(), 1);

  // An App without a runtime: not started, and nothing to refresh or change.
  app_->botRuntime = nullptr;
  app_->refreshBotRuntime();
  EXPECT_EQ(app_->BotRuntimeStatus(), botRuntimeNotStartedStatus());
  EXPECT_FALSE(app_->updateBotConnectionToolApprovalMode("qq-main", "auto"));
}

TEST_F(BotRuntimeAppTest, AChatsModeIsSavedOnItsConnectionElseGlobally) {
  clock_.Advance(std::chrono::milliseconds(600));  // whole seconds are written
  WriteUserConfig(
      "[bot]\nenabled = true\n"
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[[bot.connections]]\nprovider = \"feishu\"\ndomain = \"lark\"\nenabled = true\n");
  const std::string stamp =
      base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(clock_.Now()));

  const std::string globalMode = Saved().bot.tool_approval_mode;
  // A word that is no mode stores nothing and is no failure.
  const std::string before = Read(UserFile());
  EXPECT_FALSE(app_->persistRemoteBotToolApprovalMode(From("qq-main"), "sometimes"));
  EXPECT_EQ(Read(UserFile()), before);

  ASSERT_FALSE(app_->persistRemoteBotToolApprovalMode(From(" qq-main "), "full-access"));
  ASSERT_FALSE(app_->persistRemoteBotToolApprovalMode(From("feishu-lark"), "AUTO"));
  config::Config cfg = Saved();
  EXPECT_EQ(cfg.bot.connections[0].tool_approval_mode, "yolo");
  EXPECT_EQ(cfg.bot.connections[0].updated_at, stamp);
  EXPECT_EQ(cfg.bot.connections[1].tool_approval_mode, "auto");  // by its runtime id
  EXPECT_EQ(cfg.bot.tool_approval_mode, globalMode);

  // No connection, or one that matches none: the bot's own mode.
  ASSERT_FALSE(app_->persistRemoteBotToolApprovalMode(From(""), "auto"));
  EXPECT_EQ(Saved().bot.tool_approval_mode, "auto");
  ASSERT_FALSE(app_->persistRemoteBotToolApprovalMode(From("nope"), "yolo"));
  cfg = Saved();
  EXPECT_EQ(cfg.bot.tool_approval_mode, "yolo");
  EXPECT_EQ(cfg.bot.connections[0].tool_approval_mode, "yolo");
  EXPECT_EQ(cfg.bot.connections[1].tool_approval_mode, "auto");

  // A file that does not load: the edit's error, the file left as it is.
  WriteUserConfig("[bot\n");
  EXPECT_TRUE(app_->persistRemoteBotToolApprovalMode(From("qq-main"), "ask"));
  EXPECT_EQ(Read(UserFile()), "[bot\n");
}

// NewApp wires the session deletion to the user file of the home.
TEST_F(BotRuntimeAppTest, ADeletedSessionsAutomaticBindingIsForgotten) {
  WriteUserConfig(
      "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
      "[[bot.connections.session_mappings]]\nremote_id = \"c1\"\n"
      "session_id = \"path:/s/one.jsonl\"\nsession_source = \"auto\"\n");
  ASSERT_TRUE(app_->forgetAutoSessionMappingsForPath);
  ASSERT_FALSE(app_->forgetAutoSessionMappingsForPath("/s/one.jsonl"));
  EXPECT_THAT(Saved().bot.connections.at(0).session_mappings, IsEmpty());
}

}  // namespace
}  // namespace kestovan::desktop
