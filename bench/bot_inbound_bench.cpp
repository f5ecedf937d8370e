// Inbound handling on one adapter: 1,000 messages over 50 chats, 20 per chat in turns. The first
// message of a chat starts a turn (a fake controller that stays inside it); the later ones find
// the chat busy and are queued as follow-ups (summaries once the cap of 20 is reached) or, with
// steerable controllers, fed into the running turn with a reply. Reports the median and the 99th
// percentile of one handleMessage call; the iteration time is the sum of the 1,000 calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"

namespace {

using namespace kestovan;
using bot::testing::FakeController;

constexpr int kChats = 50;
constexpr int kMessages = 1000;

class admitAll : public bot::accessPolicy {
 public:
  bool checkAllowlist(bot::BotGateway&, const bot::InboundMessage&) override { return true; }
  bool offerPairing(bot::BotGateway&, const base::Context&, const bot::AdapterBinding&,
                    const bot::InboundMessage&) override {
    return false;
  }
};

void BM_HandleMessage(benchmark::State& state) {
  const bool steerable = state.range(0) != 0;
  std::vector<double> median_us, p99_us;
  for (auto _ : state) {
    auto adapter = bot::testing::NewFakeAdapter({.platform = "qq", .reactions = true});
    bot::AdapterBinding binding{"main", "", "qq", adapter};
    bot::GatewayConfig cfg;
    cfg.IgnoreSelfMessages = true;
    auto gw = bot::NewGatewayWithAdapterBindings(cfg, {binding}, nullptr);
    gw->setAccessPolicy(std::make_shared<admitAll>());
    std::mutex mu;
    std::vector<std::shared_ptr<FakeController>> made;
    gw->setControllerFactory([&](const base::Context&, const bot::sessionProfile&,
                                 std::shared_ptr<bot::sessionEventSink> sink)
                                 -> base::Result<std::shared_ptr<bot::botController>> {
      auto c = std::make_shared<FakeController>();
      c->BlockTurns(true);
      c->SetSteerable(steerable);
      c->SetSink(std::move(sink));
      std::lock_guard l(mu);
      made.push_back(c);
      return c;
    });

    // The run context that Stop would cancel: the queued turns behind a stopped one end with it.
    auto [run_ctx, cancel] = base::WithCancel(base::Background());
    std::vector<double> calls;
    calls.reserve(kMessages);
    double total = 0;
    for (int i = 0; i < kMessages; ++i) {
      bot::InboundMessage m;
      m.ChatType = "dm";
      m.ChatID = "chat-" + std::to_string(i % kChats);
      m.UserID = "user-" + std::to_string(i % kChats);
      m.MessageID = "in-" + std::to_string(i);
      m.Text = "please also look at item " + std::to_string(i);
      auto start = std::chrono::steady_clock::now();
      gw->handleMessage(run_ctx, binding, std::move(m));
      auto d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      calls.push_back(d);
      total += d;
      if (i == kChats - 1) {
        // Every chat's first turn is inside its controller before the rest arrive.
        for (;;) {
          std::unique_lock l(mu);
          if (made.size() == kChats) break;
          l.unlock();
          std::this_thread::yield();
        }
        for (auto& c : made) c->WaitRunning();
      }
    }
    state.SetIterationTime(total);
    std::sort(calls.begin(), calls.end());
    median_us.push_back(calls[calls.size() / 2] * 1e6);
    p99_us.push_back(calls[calls.size() * 99 / 100] * 1e6);
    cancel();
    gw->Stop();
  }
  std::sort(median_us.begin(), median_us.end());
  std::sort(p99_us.begin(), p99_us.end());
  state.counters["median_us"] = median_us[median_us.size() / 2];
  state.counters["p99_us"] = p99_us[p99_us.size() / 2];
}
BENCHMARK(BM_HandleMessage)
    ->ArgName("steer")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
