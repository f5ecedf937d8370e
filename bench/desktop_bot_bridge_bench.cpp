// The bot bridge hub on a tab's emitting task: observe of an event the hub does not use (target:
// under 1 us), and of an approval request while no chat watches, which only records the prompt
// and must never list the tabs (the bench fails if it does).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "desktop/bot_bridge.h"
#include "event/event.h"

namespace {

using namespace kestovan;

struct countedHub {
  std::atomic<int> listings{0};
  std::shared_ptr<desktop::botBridgeHub> hub;

  countedHub() {
    desktop::botBridgeCallbacks cb;
    cb.sessions = [this] {
      listings.fetch_add(1, std::memory_order_relaxed);
      return std::vector<bot::DesktopSessionInfo>{{.TabID = "tab-1", .Label = "构建"}};
    };
    cb.notify = [](const base::Context&, std::string_view, std::string_view, bot::OutboundMessage) {
      return std::pair<bot::SendResult, base::Error>{};
    };
    hub = desktop::newBotBridgeHub(cb);
  }
  ~countedHub() { hub->Close(); }
};

void BM_ObserveOtherKind(benchmark::State& state) {
  countedHub h;
  // Someone watches: the kind alone must make observe return.
  (void)h.hub->SetWatch({.Platform = "feishu", .ChatType = "dm", .ChatID = "u1"}, true);
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = "streamed text of the turn";
  for (auto _ : state) h.hub->observe("tab-1", e);
  if (h.listings.load() != 0) state.SkipWithError("observe of a text event listed the tabs");
}
BENCHMARK(BM_ObserveOtherKind);

void BM_ObserveApprovalWithoutWatchers(benchmark::State& state) {
  countedHub h;
  std::vector<event::Event> events(256);
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].Kind = event::Kind::ApprovalRequest;
    events[i].Approval.ID = "approval-" + std::to_string(i);
    events[i].Approval.Tool = "bash";
    events[i].Approval.Subject = "go test ./... -run TestBridge -count=1";
  }
  size_t i = 0;
  for (auto _ : state) {
    h.hub->observe("tab-1", events[i]);
    i = (i + 1) % events.size();
  }
  if (h.listings.load() != 0) {
    state.SkipWithError("an approval without watchers listed the tabs");
  }
}
BENCHMARK(BM_ObserveApprovalWithoutWatchers);

}  // namespace

BENCHMARK_MAIN();
