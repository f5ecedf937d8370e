// 20 Feishu chats streaming answers at once through the gateway's streaming renderer into real
// Feishu/Lark adapters (one per chat) against the fake open platform on 127.0.0.1, which holds
// every answer 100 ms. Each chat gets one delta every 20 ms for 6 s of real time, then
// "turn_done" (about 1,500 runes: one live message per chat). Reported:
// - edits_per_chat_per_1.2s: the edits of the busiest chat's live message per 1.2 s of streaming
//   (the renderer's edit interval; must stay at most 1), and edit_gap_min_ms, the shortest time
//   between two streaming edits of one message as they reached the platform (the final edit at
//   "turn_done" left out);
// - emit_max_ms, emit_p99_ms, emit_mean_ms: how long one Emit held the model stream (a delta
//   that triggers an edit waits for that one platform call; no Emit may hold it longer than
//   about one send).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/client.h"
#include "bot/model.h"
#include "bot/render.h"
#include "config/config.h"
#include "event/event.h"
#include "testvendor/feishu.h"

namespace {

using namespace kestovan;
using Clock = std::chrono::steady_clock;

constexpr int kChats = 20;
constexpr auto kDeltaEvery = std::chrono::milliseconds(20);
constexpr int kDeltas = 300;  // 6 s
constexpr auto kPlatformDelay = std::chrono::milliseconds(100);

std::shared_ptr<bot::feishu::adapter> NewAdapter(const testvendor::FeishuFake& fake) {
  config::FeishuBotConfig cfg;
  cfg.enabled = true;
  cfg.app_id = fake.options().app_id;
  auto a = bot::feishu::New(cfg, nullptr, {});
  a->client = std::make_shared<bot::feishu::apiClient>(
      bot::feishu::ClientSettings{.appID = fake.options().app_id,
                                  .appSecret = fake.options().app_secret,
                                  .baseURL = fake.URL()});
  return a;
}

// One chat's turn: the time each Emit took.
std::vector<double> StreamOneChat(std::shared_ptr<bot::Adapter> adapter, int chat) {
  const std::string chat_id = "oc_chat_" + std::to_string(chat);
  auto sink = bot::newRenderSink(base::Background(), adapter, "conn", "feishu", bot::Logger(),
                                 chat_id, "dm", "ou_user", "", nullptr, nullptr);
  std::vector<double> held;
  held.reserve(kDeltas + 2);
  auto emit = [&](event::Event e) {
    const auto t0 = Clock::now();
    sink->Emit(std::move(e));
    held.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  event::Event started;
  started.Kind = event::Kind::TurnStarted;
  emit(started);
  auto next = Clock::now();
  for (int i = 0; i < kDeltas; ++i) {
    next += kDeltaEvery;
    std::this_thread::sleep_until(next);
    event::Event e;
    e.Kind = event::Kind::Text;
    e.Text = i % 2 ? "检查字段，" : "run it; ";
    emit(std::move(e));
  }
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  sink->finish(std::move(done));
  return held;
}

void BM_TwentyFeishuChatsStreaming(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::map<std::string, std::vector<Clock::time_point>> patches;  // by message path
    testvendor::FeishuOptions opts;
    opts.vendor.threads = 64;
    opts.vendor.on_request = [&](const testvendor::RecordedRequest& r) {
      if (r.method != "PATCH") return;
      std::lock_guard l(mu);
      patches[r.path].push_back(Clock::now());
    };
    testvendor::FeishuFake fake(opts);
    fake.SetDelay("", kPlatformDelay);
    std::vector<std::shared_ptr<bot::feishu::adapter>> adapters;
    for (int c = 0; c < kChats; ++c) adapters.push_back(NewAdapter(fake));

    std::vector<std::vector<double>> held(kChats);
    const auto began = Clock::now();
    {
      std::vector<std::jthread> chats;
      for (int c = 0; c < kChats; ++c) {
        chats.emplace_back([&, c] { held[c] = StreamOneChat(adapters[c], c); });
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    // Edits per live message (one per chat when the answer fits one message).
    std::map<std::string, int> edits;
    for (const auto& e : fake.Edits()) ++edits[e.message_id];
    int most = 0;
    for (const auto& [id, n] : edits) most = std::max(most, n);
    double gap_min = 1e9;
    for (const auto& [path, times] : patches) {
      // The last edit is the turn's final flush, which follows "turn_done" at once.
      for (size_t i = 1; i + 1 < times.size(); ++i) {
        gap_min = std::min(
            gap_min, std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
      }
    }
    std::vector<double> all;
    for (const auto& h : held) all.insert(all.end(), h.begin(), h.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double v : all) sum += v;

    state.counters["messages"] = static_cast<double>(fake.Messages().size());
    state.counters["edits_total"] = static_cast<double>(fake.Edits().size());
    state.counters["edits_per_chat_per_1.2s"] = most / (seconds / 1.2);
    state.counters["edit_gap_min_ms"] = gap_min;
    state.counters["emit_max_ms"] = all.empty() ? 0 : all.back();
    state.counters["emit_p99_ms"] = all.empty() ? 0 : all[all.size() * 99 / 100];
    state.counters["emit_mean_ms"] = all.empty() ? 0 : sum / static_cast<double>(all.size());
  }
}

BENCHMARK(BM_TwentyFeishuChatsStreaming)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
