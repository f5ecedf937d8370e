// Tests of the gateway's lifecycle, dispatch and adapter health with fake adapters. Start, Stop
// and dispatch run on threads of their own (these tests also run under ThreadSanitizer).
#include "bot/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/bot_testing.h"
#include "bot/model.h"
#include "bot/session_state.h"
#include "control/binding.h"
#include "event/event.h"
#include "testsupport/log_file.h"

namespace kestovan::bot {

namespace {

using namespace std::chrono_literals;
using testing::FakeAdapter;
using testing::FakeAdapterOptions;
using testing::FakeController;
using testing::NewFakeAdapter;

// An access policy that admits nobody and records every message it is asked about.
class recordingAccess final : public accessPolicy {
 public:
  bool checkAllowlist(BotGateway&, const InboundMessage& msg) override {
    std::lock_guard l(mu_);
    texts_.push_back(msg.Text);
    cv_.notify_all();
    return false;
  }
  bool offerPairing(BotGateway&, const base::Context&, const AdapterBinding&,
                    const InboundMessage&) override {
    return false;
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> texts() {
    std::lock_guard l(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

AdapterBinding binding(std::string id, std::shared_ptr<Adapter> a, std::string platform = "",
                       std::string domain = "") {
  return AdapterBinding{std::move(id), std::move(domain), std::move(platform), std::move(a)};
}

GatewayConfig enabled(std::initializer_list<std::string> platforms) {
  GatewayConfig cfg;
  for (const auto& p : platforms) cfg.Enabled[p] = true;
  return cfg;
}

// A copy of the binding's health record (ID empty when there is none).
AdapterHealthSnapshot healthOf(BotGateway& gw, std::string_view id) {
  for (const auto& h : gw.AdapterHealth()) {
    if (h.ID == id) return h;
  }
  return {};
}

std::vector<std::string> ops(FakeAdapter& a) {
  std::vector<std::string> out;
  for (const auto& c : a.Calls()) out.push_back(c.op);
  return out;
}

TEST(Gateway, ConstructionNormalisesAndAppliesDefaults) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  auto fs = NewFakeAdapter({.platform = "feishu", .name = "feishu-bot"});
  auto wx = NewFakeAdapter({.platform = "weixin"});
  GatewayConfig cfg;
  cfg.QueueMode = " Collect ";
  cfg.QueueDrop = "bogus";
  cfg.QueueCap = -1;
  cfg.PairingTTL = -1s;
  cfg.ApprovalTimeout = -5s;
  cfg.MaxSteps = 7;
  cfg.Allowlist.Enabled = true;
  cfg.Allowlist.Users["qq"] = {" u1 ", ""};
  cfg.Allowlist.Approvers["qq"] = {"u2"};
  cfg.Allowlist.Admins["feishu"] = {"a1"};
  cfg.Allowlist.Groups["qq"] = {" g1 "};
  cfg.Allowlist.Users["other"] = {"nobody"};
  cfg.SelfUserIDs["weixin"] = {" bot ", " "};
  auto gw = NewGatewayWithAdapterBindings(
      cfg,
      {binding(" main ", qq, "", " lark "), binding("x", nullptr, "qq"), binding("  ", fs),
       binding("", wx, "weixin"), binding("main", NewFakeAdapter({.platform = "qq"}))},
      nullptr);

  ASSERT_EQ(gw->adapters.size(), 4u);  // the binding without an adapter is dropped
  EXPECT_EQ(gw->adapters[0].ID, "main");
  EXPECT_EQ(gw->adapters[0].Domain, "lark");
  EXPECT_EQ(gw->adapters[0].Platform, "qq");  // from the adapter
  EXPECT_EQ(gw->adapters[1].ID, "feishu");
  EXPECT_EQ(gw->adapters[2].ID, "weixin");

  EXPECT_EQ(gw->cfg.Debounce, 1500ms);
  EXPECT_EQ(gw->cfg.QueueMode, "collect");
  EXPECT_EQ(gw->cfg.QueueDrop, "summarize");
  EXPECT_EQ(gw->cfg.QueueCap, 20);
  EXPECT_EQ(gw->cfg.PairingTTL, 1h);
  EXPECT_EQ(gw->cfg.PairingMaxPending, 3);
  EXPECT_EQ(gw->cfg.ApprovalTimeout, -5s);  // applied at session creation, not here
  EXPECT_EQ(gw->cfg.MaxSteps, 7);

  auto access = gw->accessSnapshot();
  EXPECT_EQ(access->allowlist.at("qq"), (std::set<std::string>{"u1", "u2"}));
  EXPECT_EQ(access->allowlist.at("feishu"), (std::set<std::string>{"a1"}));
  EXPECT_TRUE(access->allowlist.at("weixin").empty());
  EXPECT_EQ(access->allowlist.count("other"), 0u);
  EXPECT_EQ(access->groupAllowlist.at("qq"), (std::set<std::string>{" g1 "}));  // as they stand
  EXPECT_EQ(access->pairingTTL, 1h);
  EXPECT_EQ(gw->selfUserIDs["weixin"], (std::set<std::string>{"bot"}));

  // Two bindings named "main" share one record; the later one's adapter named it last.
  auto health = gw->AdapterHealth();
  ASSERT_EQ(health.size(), 3u);
  for (const auto& h : health) EXPECT_EQ(h.Status, "configured") << h.ID;
  EXPECT_EQ(healthOf(*gw, "feishu").Name, "feishu-bot");
  EXPECT_EQ(healthOf(*gw, "main").Domain, "");

  // The gateway's own access control is installed: a listed user is admitted, an unlisted one
  // is not and, with pairing off, is offered nothing; nothing is diverted without a desktop
  // program.
  InboundMessage m;
  m.Platform = "qq";
  m.ChatType = "dm";
  m.ChatID = "c1";
  m.UserID = "u1";
  m.Text = "hi";
  EXPECT_TRUE(gw->access_->checkAllowlist(*gw, m));
  m.UserID = "stranger";
  EXPECT_FALSE(gw->access_->checkAllowlist(*gw, m));
  EXPECT_FALSE(gw->access_->offerPairing(*gw, base::Background(), gw->adapters[0], m));
  EXPECT_FALSE(gw->divertToDesktopTakeover(base::Background(), gw->adapters[0].Adapter, m));
  EXPECT_TRUE(qq->Calls().empty());

  // The disabled allow list leaves every set empty.
  GatewayConfig off;
  off.Allowlist.Users["qq"] = {"u1"};
  auto gw2 = NewGatewayWithAdapterBindings(off, {}, nullptr);
  EXPECT_TRUE(gw2->accessSnapshot()->allowlist.at("qq").empty());
  EXPECT_TRUE(gw2->AdapterHealth().empty());
}

TEST(Gateway, NothingEnabledStartsAndDispatchesNothing) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  auto wx = NewFakeAdapter({.platform = "weixin"});
  auto gw = NewGatewayWithAdapterBindings({}, {binding("qq", qq), binding("wx", wx)}, nullptr);
  EXPECT_FALSE(gw->Start(base::Background()));
  EXPECT_TRUE(gw->StartErrors().empty());
  EXPECT_TRUE(gw->adapters.empty());
  for (const auto& h : gw->AdapterHealth()) {
    EXPECT_EQ(h.Status, "disabled") << h.ID;
    EXPECT_TRUE(h.Closed);
  }
  gw->Stop();
  EXPECT_TRUE(qq->Calls().empty());  // neither started nor stopped
  EXPECT_TRUE(wx->Calls().empty());
}

TEST(Gateway, OneAdapterFailingStillStarts) {
  base::FakeClock clock;
  auto qq = NewFakeAdapter({.platform = "qq"});
  auto fs = NewFakeAdapter({.platform = "feishu"});
  auto cause = base::NewError("token refused");
  qq->FailStart(cause);
  auto gw = NewGatewayWithAdapterBindings(enabled({"qq", "feishu"}),
                                          {binding("qq", qq), binding("fs", fs, "", "lark")},
                                          nullptr, &clock);
  EXPECT_EQ(gw->AdapterCount(), 2u);
  ASSERT_FALSE(gw->Start(base::Background()));
  EXPECT_EQ(gw->AdapterCount(), 1u);  // only the started adapter is kept
  auto errs = gw->StartErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "start adapter qq: token refused");
  EXPECT_TRUE(base::Is(errs[0], cause));
  ASSERT_EQ(gw->adapters.size(), 1u);
  EXPECT_EQ(gw->adapters[0].ID, "fs");
  EXPECT_FALSE(fs->StartContext().Done());

  const auto bad = healthOf(*gw, "qq");
  EXPECT_EQ(bad.Status, "error");
  EXPECT_EQ(bad.LastError, "token refused");
  EXPECT_EQ(bad.LastErrorAt, clock.Now());
  EXPECT_TRUE(bad.Closed);
  const auto good = healthOf(*gw, "fs");
  EXPECT_EQ(good.Status, "running");
  EXPECT_EQ(good.StartedAt, clock.Now());
  EXPECT_EQ(good.Domain, "lark");
  EXPECT_FALSE(good.Closed);

  EXPECT_EQ(gw->Start(base::Background()).Message(), "bot gateway already started");
  gw->Stop();
  EXPECT_TRUE(fs->StartContext().Done());  // the run context ends with Stop
  EXPECT_EQ(fs->Stops(), 1);
  EXPECT_EQ(qq->Stops(), 0);  // only started adapters are stopped
  EXPECT_EQ(healthOf(*gw, "fs").Status, "closed");
  EXPECT_EQ(gw->Start(base::Background()).Message(), "bot gateway already stopped");
}

TEST(Gateway, AllAdaptersFailing) {
  auto a = NewFakeAdapter({.platform = "qq"});
  auto b = NewFakeAdapter({.platform = "weixin"});
  auto off = NewFakeAdapter({.platform = "feishu"});
  a->FailStart(base::NewError("first"));
  b->FailStart(base::NewError("second"));
  auto access = std::make_shared<recordingAccess>();
  auto gw = NewGatewayWithAdapterBindings(
      enabled({"qq", "weixin"}), {binding("a", a), binding("off", off), binding("b", b)}, nullptr);
  gw->setAccessPolicy(access);
  base::Error err = gw->Start(base::Background());
  EXPECT_EQ(err.Message(), "start adapter a: first\nstart adapter b: second");
  EXPECT_EQ(gw->StartErrors().size(), 2u);
  EXPECT_TRUE(gw->adapters.empty());
  {
    std::lock_guard l(gw->lifecycleMu);
    EXPECT_TRUE(gw->runCtx.Done());  // a failed start cancels its run context
  }
  EXPECT_EQ(gw->Start(base::Background()).Message(), "bot gateway already started");
  gw->Stop();
  EXPECT_EQ(a->Stops() + b->Stops() + off->Stops(), 0);
}

TEST(Gateway, ControlEndpointFailureStopsTheStartedAdapters) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  GatewayConfig cfg = enabled({"qq"});
  cfg.ControlEnabled = true;
  auto gw = NewGatewayWithAdapterBindings(cfg, {binding("qq", qq)}, nullptr);
  base::Error err = gw->Start(base::Background());
  EXPECT_EQ(err.Message(), "bot control is enabled but control token is empty");
  EXPECT_EQ(qq->Stops(), 1);
  EXPECT_TRUE(qq->StartContext().Done());
  // The health record keeps what Start saw.
  EXPECT_EQ(healthOf(*gw, "qq").Status, "running");
  gw->Stop();  // stopping again is harmless
}

TEST(Gateway, DispatchHandsEveryQueuedMessageOn) {
  base::FakeClock clock;
  auto qq = NewFakeAdapter({.platform = "qq", .queue = 2});
  auto wx = NewFakeAdapter({.platform = "weixin"});
  auto access = std::make_shared<recordingAccess>();
  auto gw = NewGatewayWithAdapterBindings(enabled({"qq", "weixin"}),
                                          {binding("qq", qq), binding("wx", wx)}, nullptr, &clock);
  gw->setAccessPolicy(access);
  InboundMessage m;
  m.Text = "one";
  ASSERT_TRUE(qq->Push(m));
  m.Text = "two";
  ASSERT_TRUE(qq->Push(m));
  m.Text = "lost";
  EXPECT_FALSE(qq->Push(m));  // the adapter's queue is full: the surplus never arrives
  ASSERT_FALSE(gw->Start(base::Background()));
  ASSERT_TRUE(access->waitFor(2));
  clock.Advance(1s);
  m.Text = "three";
  ASSERT_TRUE(wx->Push(m));
  ASSERT_TRUE(access->waitFor(3));
  EXPECT_EQ(access->texts(), (std::vector<std::string>{"one", "two", "three"}));

  // Closing the adapter's channel ends its dispatch; the other binding keeps running.
  qq->CloseMessages();
  for (int i = 0; i < 10000 && healthOf(*gw, "qq").Status != "closed"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const auto closed = healthOf(*gw, "qq");
  EXPECT_EQ(closed.Status, "closed");
  EXPECT_TRUE(closed.Closed);
  EXPECT_EQ(closed.Messages, 2);
  const auto open = healthOf(*gw, "wx");
  EXPECT_EQ(open.Messages, 1);
  EXPECT_EQ(open.LastMessageAt, clock.Now());
  EXPECT_EQ(open.Status, "running");
  gw->Stop();
  EXPECT_EQ(healthOf(*gw, "wx").Status, "closed");
}

// An adapter whose Start returns only once its context ends (Stop of the gateway ends it).
class slowStartAdapter final : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  base::Error Start(const base::Context& ctx) override {
    entered.set_value();
    ctx.Wait();
    return FakeAdapter::Start(ctx);
  }
  std::promise<void> entered;
};

TEST(Gateway, StopDuringStartWaitsForStart) {
  auto slow = std::make_shared<slowStartAdapter>(FakeAdapterOptions{.platform = "qq"});
  auto next = NewFakeAdapter({.platform = "qq"});
  auto gw = NewGatewayWithAdapterBindings(enabled({"qq"}),
                                          {binding("slow", slow), binding("next", next)}, nullptr);
  auto entered = slow->entered.get_future();
  std::promise<base::Error> started;
  std::thread starter([&] { started.set_value(gw->Start(base::Background())); });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  gw->Stop();
  // Stop stopped the adapters only after Start had started them.
  EXPECT_EQ(ops(*slow), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(ops(*next), (std::vector<std::string>{"start", "stop"}));
  starter.join();
  EXPECT_FALSE(started.get_future().get());
  for (const auto& h : gw->AdapterHealth()) EXPECT_EQ(h.Status, "closed") << h.ID;
}

// An adapter whose Start or Stop throws instead of returning an error.
class throwingAdapter final : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  bool throwOnStart = false;
  bool throwOnStop = false;
  base::Error Start(const base::Context& ctx) override {
    if (throwOnStart) throw std::runtime_error("no threads left");
    return FakeAdapter::Start(ctx);
  }
  base::Error Stop() override {
    base::Error err = FakeAdapter::Stop();
    if (throwOnStop) throw 7;
    return err;
  }
};

// What an adapter throws counts as its failure: the other adapters start and stop all the same,
// and Stop still waits for everything. The lifecycle's log lines name the binding.
TEST(Gateway, ThrowingAdaptersFailAloneAndLifecycleIsLogged) {
  testsupport::LogFile log;
  auto off = NewFakeAdapter({.platform = "feishu"});
  auto boom = std::make_shared<throwingAdapter>(FakeAdapterOptions{.platform = "qq"});
  boom->throwOnStart = true;
  auto stubborn = std::make_shared<throwingAdapter>(FakeAdapterOptions{.platform = "weixin"});
  stubborn->throwOnStop = true;
  auto last = NewFakeAdapter({.platform = "weixin"});
  auto gw = NewGatewayWithAdapterBindings(enabled({"qq", "weixin"}),
                                          {binding("off", off), binding("boom", boom),
                                           binding("wx1", stubborn, "", "d"), binding("wx2", last)},
                                          nullptr);
  ASSERT_FALSE(gw->Start(base::Background()));
  auto errs = gw->StartErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "start adapter boom: no threads left");
  EXPECT_EQ(healthOf(*gw, "boom").Status, "error");
  ASSERT_EQ(gw->adapters.size(), 2u);

  EXPECT_NO_THROW(gw->Stop());
  EXPECT_EQ(stubborn->Stops(), 1);
  EXPECT_EQ(last->Stops(), 1);
  EXPECT_EQ(healthOf(*gw, "wx1").Status, "closed");
  EXPECT_EQ(healthOf(*gw, "wx2").Status, "closed");

  const std::string text = log.Text();
  for (const char* line : {
           R"("level":"info","msg":"platform disabled, skipping","component":"bot_gateway",)"
           R"("platform":"feishu","connection":"off"})",
           R"("level":"info","msg":"starting adapter","component":"bot_gateway",)"
           R"("platform":"weixin","connection":"wx1","domain":"d"})",
           R"("level":"warn","msg":"adapter start failed","component":"bot_gateway",)"
           R"("platform":"qq","connection":"boom","domain":"","err":"no threads left"})",
           R"("level":"warn","msg":"error stopping adapter","component":"bot_gateway",)"
           R"("platform":"weixin","connection":"wx1","err":"unknown exception"})",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(Gateway, StopBeforeStartStopsEveryBinding) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  auto fs = NewFakeAdapter({.platform = "feishu"});
  auto gw = NewGatewayWithAdapterBindings(enabled({"qq"}), {binding("qq", qq), binding("fs", fs)},
                                          nullptr);
  gw->Stop();
  gw->Stop();
  EXPECT_EQ(qq->Stops(), 1);
  EXPECT_EQ(fs->Stops(), 1);
  EXPECT_EQ(gw->Start(base::Background()).Message(), "bot gateway already stopped");
  EXPECT_EQ(ops(*qq), std::vector<std::string>{"stop"});
}

// Both of two concurrent Stops return only after the sessions are closed and the turn tasks
// have ended.
TEST(Gateway, ConcurrentStopsWaitForTurns) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  auto gw = NewGatewayWithAdapterBindings(enabled({"qq"}), {binding("qq", qq)}, nullptr);
  ASSERT_FALSE(gw->Start(base::Background()));
  auto ctrl = std::make_shared<FakeController>();
  auto st = std::make_shared<sessionState>();
  st->ctrl = ctrl;
  std::atomic<int> cancels{0};
  st->cancel = [&] { ++cancels; };
  {
    std::lock_guard l(gw->mu);
    gw->controllers["k"] = st;
  }
  base::Context run;
  {
    std::lock_guard l(gw->lifecycleMu);
    run = gw->runCtx;
  }
  std::promise<void> turnSawStop;
  std::promise<void> finishTurn;
  auto finish = finishTurn.get_future().share();
  std::atomic<bool> turnEnded{false};
  gw->turnWG.Go([&, run, finish] {
    run.Wait();
    turnSawStop.set_value();
    finish.wait();
    turnEnded = true;
  });

  std::atomic<int> earlyReturns{0};
  auto stopper = [&] {
    gw->Stop();
    if (!turnEnded.load() || ctrl->Closes() == 0) ++earlyReturns;
  };
  std::thread first(stopper);
  ASSERT_EQ(turnSawStop.get_future().wait_for(10s), std::future_status::ready);
  std::thread second(stopper);
  finishTurn.set_value();
  first.join();
  second.join();
  EXPECT_EQ(earlyReturns.load(), 0);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(qq->Stops(), 1);
  std::lock_guard l(gw->mu);
  EXPECT_TRUE(gw->controllers.empty());
}

TEST(Gateway, SessionStatesCloseOnce) {
  auto gw = NewGatewayWithAdapterBindings({}, {}, nullptr);
  auto ctrl = std::make_shared<FakeController>();
  auto st = std::make_shared<sessionState>();
  st->ctrl = ctrl;
  st->leases = std::make_shared<control::SessionLeaseKeeper>();
  int cancels = 0;
  st->cancel = [&] { ++cancels; };
  auto other = std::make_shared<sessionState>();
  {
    std::lock_guard l(gw->mu);
    gw->controllers["k"] = st;
  }
  // Another state under the key is left alone, but the given one is still closed.
  gw->unlinkAndCloseSessionState("k", other);
  {
    std::lock_guard l(gw->mu);
    EXPECT_EQ(gw->controllers["k"], st);
  }
  gw->unlinkAndCloseSessionState("k", st);
  {
    std::lock_guard l(gw->mu);
    EXPECT_EQ(gw->controllers.count("k"), 0u);
    EXPECT_FALSE(st->cancel);
  }
  gw->closeSessionState(st);
  gw->closeSessionState(nullptr);
  gw->unlinkAndCloseSessionState("k", nullptr);
  EXPECT_EQ(cancels, 1);
  EXPECT_GE(ctrl->Closes(), 1);
}

TEST(Gateway, HealthTransitions) {
  base::FakeClock clock;
  auto a = NewFakeAdapter({.platform = "qq", .name = "qq-bot"});
  auto gw = NewGatewayWithAdapterBindings({}, {}, nullptr, &clock);
  const auto now = [&] { return healthOf(*gw, "h"); };
  auto fail = base::NewError("send failed");

  gw->markAdapterSend("h", " d ", "qq", a.get(), fail);  // still "configured": only counted
  EXPECT_EQ(now().Status, "configured");
  EXPECT_EQ(now().SendErrors, 1);
  EXPECT_EQ(now().Domain, "d");
  EXPECT_EQ(now().Name, "qq-bot");

  clock.Advance(1s);
  gw->markAdapterStarted("h", "d", "qq", a.get());
  EXPECT_EQ(now().Status, "running");
  EXPECT_EQ(now().LastError, "");
  EXPECT_NE(now().LastErrorAt, base::Time{});  // kept
  clock.Advance(1s);
  gw->markAdapterSend("h", "d", "qq", a.get(), fail);
  EXPECT_EQ(now().Status, "degraded");
  EXPECT_EQ(now().LastErrorAt, clock.Now());
  EXPECT_EQ(now().LastError, "send failed");
  gw->markAdapterSend("h", "d", "qq", a.get(), base::Error());
  EXPECT_EQ(now().Status, "running");
  EXPECT_EQ(now().Sends, 1);
  EXPECT_EQ(now().LastSendAt, clock.Now());
  gw->markAdapterSend("h", "d", "qq", a.get(), fail);
  gw->markAdapterMessage("h", "d", "qq", a.get());
  EXPECT_EQ(now().Status, "running");
  EXPECT_EQ(now().Messages, 1);
  gw->markAdapterSend("h", "d", "qq", a.get(), fail);
  gw->markAdapterClosed("h", "d", "qq", a.get());
  EXPECT_EQ(now().Status, "degraded");  // only "running" becomes "closed"
  EXPECT_TRUE(now().Closed);
  gw->markAdapterMessage("h", "d", "qq", a.get());
  gw->markAdapterClosed("h", "d", "qq", a.get());
  EXPECT_EQ(now().Status, "closed");
  gw->markAdapterSend("h", "d", "qq", a.get(), fail);
  EXPECT_EQ(now().Status, "closed");
  EXPECT_EQ(now().SendErrors, 5);
  gw->markAdapterDisabled("h", "d", "qq", nullptr);
  EXPECT_EQ(now().Status, "disabled");
  EXPECT_EQ(now().Name, "qq-bot");  // no adapter: the name stays

  // The key falls back to the adapter's name, then to the platform.
  gw->markAdapterMessage(" ", "", "qq", a.get());
  gw->markAdapterMessage("", "", "weixin", nullptr);
  EXPECT_EQ(healthOf(*gw, "qq-bot").Messages, 1);
  EXPECT_EQ(healthOf(*gw, "weixin").Messages, 1);
}

TEST(Gateway, HealthIsSortedAndSerialised) {
  auto gw =
      NewGatewayWithAdapterBindings({},
                                    {binding("wx", NewFakeAdapter({.platform = "weixin"})),
                                     binding("feishu", NewFakeAdapter({.platform = "feishu"})),
                                     binding("qq", NewFakeAdapter({.platform = "qq"}))},
                                    nullptr);
  std::vector<std::string> ids;
  for (const auto& h : gw->AdapterHealth()) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"feishu", "qq", "wx"}));

  AdapterHealthSnapshot h;
  h.ID = "qq";
  h.Platform = "qq";
  h.Status = "running";
  EXPECT_EQ(base::CompactJson(ToJson(h)),
            R"({"id":"qq","platform":"qq","status":"running","started_at":"0001-01-01T00:00:00Z",)"
            R"("last_message_at":"0001-01-01T00:00:00Z","last_send_at":"0001-01-01T00:00:00Z",)"
            R"("last_error_at":"0001-01-01T00:00:00Z","messages":0,"sends":0,"send_errors":0,)"
            R"("closed":false})");
  h.Domain = "lark";
  h.Name = "n";
  h.LastError = "boom";
  h.StartedAt = base::Time(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(120));
  h.Messages = 3;
  h.Closed = true;
  base::Json j = ToJson(h);
  EXPECT_EQ(j["domain"], "lark");
  EXPECT_EQ(j["name"], "n");
  EXPECT_EQ(j["last_error"], "boom");
  EXPECT_EQ(j["started_at"], base::FormatRfc3339Local(h.StartedAt));
  EXPECT_NE(j["started_at"].get<std::string>().find(".00000012"), std::string::npos);
  EXPECT_EQ(j["messages"], 3);
  EXPECT_EQ(j["closed"], true);
}

TEST(SessionEventSink, ForwardsOnlyToTheCurrentTarget) {
  sessionEventSink sink;
  event::Event e;
  e.Text = "lost";
  sink.Emit(e);  // no target: dropped
  std::vector<std::string> first, second;
  auto a = std::make_shared<event::FuncSink>([&](event::Event ev) { first.push_back(ev.Text); });
  auto b = std::make_shared<event::FuncSink>([&](event::Event ev) { second.push_back(ev.Text); });
  sink.setTarget(a);
  e.Text = "one";
  sink.Emit(e);
  sink.setTarget(b);
  e.Text = "two";
  sink.Emit(e);
  sink.setTarget(nullptr);
  e.Text = "between turns";
  sink.Emit(e);
  EXPECT_EQ(first, std::vector<std::string>{"one"});
  EXPECT_EQ(second, std::vector<std::string>{"two"});
  EXPECT_EQ(sink.target(), nullptr);
}

// A target that blocks in Emit does not hold up setTarget.
TEST(SessionEventSink, SlowTargetDoesNotBlockSetTarget) {
  sessionEventSink sink;
  std::promise<void> inEmit;
  std::promise<void> leave;
  auto shared_leave = leave.get_future().share();
  auto slow = std::make_shared<event::FuncSink>([&, shared_leave](event::Event) {
    inEmit.set_value();
    shared_leave.wait();
  });
  sink.setTarget(slow);
  std::thread emitter([&] { sink.Emit(event::Event{}); });
  ASSERT_EQ(inEmit.get_future().wait_for(10s), std::future_status::ready);
  sink.setTarget(nullptr);  // would deadlock if Emit held the lock
  leave.set_value();
  emitter.join();
  EXPECT_EQ(sink.target(), nullptr);
}

TEST(WaitGroup, WaitsForEveryTask) {
  waitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    wg.Go([&] { done.fetch_add(1); });
  }
  wg.Go([] { throw std::runtime_error("escaped"); });  // counted down all the same
  wg.Add(1);
  std::thread outside([&] {
    done.fetch_add(1);
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 9);
  outside.join();
  wg.Wait();  // nothing running: returns at once
}

}  // namespace
}  // namespace kestovan::bot
