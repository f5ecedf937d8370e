// The bot event forwarder on the emitting task: Emit of a turn's text deltas, which collects them
// and queues a message every 400 bytes for the drain thread (target: under 5 us an event), with a
// sender that answers at once and one that answers every send after 1 ms (a slow platform: the
// queue fills and Emit drops instead of waiting).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/bot_event_sink.h"
#include "event/event.h"

namespace {

using namespace kestovan;

class countingSender final : public desktop::botMessageSender {
 public:
  explicit countingSender(std::chrono::microseconds delay) : delay_(delay) {}
  bool Running() override { return true; }
  std::pair<bot::SendResult, base::Error> SendToAdapter(const base::Context&, std::string_view,
                                                        std::string_view,
                                                        bot::OutboundMessage) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<uint64_t> sent{0};

 private:
  std::chrono::microseconds delay_;
};

void BM_BotForwarderEmitText(benchmark::State& state) {
  auto sender = std::make_shared<countingSender>(std::chrono::microseconds(state.range(0)));
  auto fwd = desktop::newBotEventForwarder(
      sender, {{"conn_1", "feishu", "chat_a", "dm"}, {"conn_2", "feishu", "chat_b", "group"}});
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = "a delta of an answer, about forty bytes ";
  for (auto _ : state) fwd->Emit(e);
  fwd->Close();
  fwd->waitDrained();
  state.SetItemsProcessed(state.iterations());
  state.counters["sends"] = static_cast<double>(sender->sent.load());
}
BENCHMARK(BM_BotForwarderEmitText)
    ->Arg(0)
    ->Arg(1000)
    ->ArgName("send_delay_us")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
