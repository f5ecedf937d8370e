// Mouse drags over a long chat, as the runtime delivers them (about 60 motion reports a second,
// each followed by its frame).
// BM_ChatDragTranscript: a resumed conversation of range(0) messages; a left press in the
// transcript, then each iteration one motion report along the rows (the selection's head moves,
// the edge rows start the auto-scroll) and the frame.
// BM_ChatDragComposer: the same chat with a composer of 12 lines; a press in the composer, then
// each iteration one motion report over its rows (the composer selection follows) and the frame.
// The composer's screen origin is found once per layout, not per report.
// Both report the time per report with its frame (counters p50_us, p99_us).
//   chat_mouse_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_bench.h"
#include "cli/chat_tui.h"
#include "session/session.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;
using Clock = std::chrono::steady_clock;
using bench::newBenchChat;
using bench::percentile;

std::shared_ptr<session::Session> conversation(int messages) {
  auto sess = std::make_shared<session::Session>();
  for (int i = 0; i < messages; ++i) {
    provider::Message m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = i % 2 == 0 ? "please look at module " + std::to_string(i)
                           : "Module " + std::to_string(i) +
                                 " parses the configuration.\n\nIt reads the file, merges the "
                                 "defaults and reports every key it does not know.";
    sess->Add(std::move(m));
  }
  return sess;
}

tui::MouseMsg mouse(tui::MouseAction a, int x, int y) {
  tui::MouseMsg m;
  m.button = tui::MouseButton::kLeft;
  m.action = a;
  m.x = x;
  m.y = y;
  return m;
}

// Each iteration: one report and its frame, timed.
template <typename Next>
void dragLoop(benchmark::State& state, cli::chatTUI& model, Next next) {
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const tui::MouseMsg m = next(i++);
    const auto t0 = Clock::now();
    (void)model.Update(m);
    auto frame = model.View();
    benchmark::DoNotOptimize(frame.content.data());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    us.push_back(secs * 1e6);
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_ChatDragTranscript(benchmark::State& state) {
  auto chat = newBenchChat(state, conversation(static_cast<int>(state.range(0))), true);
  if (!chat) return;
  auto& model = *chat->model;
  model.viewport.SetYOffset(model.viewport.MaxYOffset() / 2);
  const int h = model.viewport.Height();
  (void)model.Update(mouse(tui::MouseAction::kPress, 10, h / 2));
  // Down and up the rows, onto the edges now and then.
  dragLoop(state, model, [h](int i) {
    const int period = 2 * h;
    const int step = i % period;
    return mouse(tui::MouseAction::kMotion, 10 + i % 50, step < h ? step : period - step - 1);
  });
}
BENCHMARK(BM_ChatDragTranscript)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChatDragComposer(benchmark::State& state) {
  auto chat = newBenchChat(state, conversation(static_cast<int>(state.range(0))), true);
  if (!chat) return;
  auto& model = *chat->model;
  std::string text;
  for (int i = 0; i < 12; ++i) text += (i ? "\n" : "") + std::string(60, 'a' + i % 26);
  model.input.SetValue(text);
  (void)model.Update(tui::Msg{});
  const auto origin = model.composerOrigin();
  if (!origin) {
    state.SkipWithError("no composer on screen");
    return;
  }
  const auto [ox, oy] = *origin;
  (void)model.Update(mouse(tui::MouseAction::kPress, ox, oy));
  const int rows = model.input.Height();
  dragLoop(state, model, [ox, oy, rows](int i) {
    return mouse(tui::MouseAction::kMotion, ox + i % 60, oy + i % rows);
  });
}
BENCHMARK(BM_ChatDragComposer)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
