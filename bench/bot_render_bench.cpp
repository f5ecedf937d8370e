// The streaming reply renderer over one long answer: 3,400 runes of mixed Chinese and English
// text arriving in 5,000 deltas (many of them splitting a character), then "turn_done". Once into
// an adapter that cannot edit (the answer goes out in chunks at the end), once into one that can
// (a live message created and edited every 1.2 s of a fake clock that advances 6 ms per delta).
// The fake adapter only records its calls. Target: the renderer's own time (a run minus
// BM_EventHandOver) under 2 ms per answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "bot/bot_testing.h"
#include "bot/model.h"
#include "bot/render.h"
#include "event/event.h"

namespace {

using namespace kestovan;

constexpr size_t kRunes = 3400;
constexpr size_t kDeltas = 5000;
constexpr auto kDeltaSpacing = std::chrono::milliseconds(6);

std::string Answer() {
  const std::string_view phrases[] = {
      "先读取配置文件，然后检查每个字段的默认值。",
      "The parser keeps the key order as written; ",
      "如果字段缺失，就使用内置的默认值并记录一条警告。\n",
      "```\nfor (auto& f : fields) check(f);\n```\n",
      "Next, the tests cover empty files, comments and BOM handling. ",
  };
  std::string out;
  for (size_t n = 0; base::RuneCount(out) < kRunes; ++n) out += phrases[n % 5];
  return std::string(base::FirstRunes(out, kRunes));
}

// The answer cut into kDeltas deltas of nearly equal byte length, regardless of characters.
std::vector<event::Event> Deltas() {
  const std::string answer = Answer();
  std::vector<event::Event> out;
  size_t from = 0;
  for (size_t i = 1; i <= kDeltas; ++i) {
    const size_t to = answer.size() * i / kDeltas;
    event::Event e;
    e.Kind = event::Kind::Text;
    e.Text = answer.substr(from, to - from);
    out.push_back(std::move(e));
    from = to;
  }
  return out;
}

// kRender: the renderer; kDiscard: a sink that drops every event, so that what the hand-over of
// 5,000 events costs by itself (building, moving and destroying them, the fake clock) can be
// told apart from the renderer's own time.
class DropSink final : public event::Sink {
 public:
  void Emit(event::Event e) override { benchmark::DoNotOptimize(e.Text.data()); }
};

enum class Target { kDiscard, kRenderChunks, kRenderLive };

void RenderAnswer(benchmark::State& state, Target target) {
  const std::vector<event::Event> deltas = Deltas();
  event::Event started;
  started.Kind = event::Kind::TurnStarted;
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  size_t sends = 0, edits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh events, moved in as the runtime hands over each event it built.
    std::vector<event::Event> batch = deltas;
    base::FakeClock clock;
    auto adapter = bot::testing::NewFakeAdapter(
        {.platform = "feishu", .editor = target == Target::kRenderLive});
    std::shared_ptr<event::Sink> sink =
        target == Target::kDiscard
            ? std::make_shared<DropSink>()
            : bot::asEventSink(bot::newRenderSink(base::Background(), adapter, "conn", "feishu",
                                                  bot::Logger(), "chat", "dm", "user", "msg",
                                                  nullptr, nullptr, &clock));
    state.ResumeTiming();
    sink->Emit(started);
    for (auto& e : batch) {
      clock.Advance(kDeltaSpacing);
      sink->Emit(std::move(e));
    }
    sink->Emit(done);
    state.PauseTiming();
    sends = adapter->CallsOf("send").size();
    edits = adapter->CallsOf("edit").size();
    sink.reset();
    adapter.reset();
    batch.clear();
    state.ResumeTiming();
  }
  state.counters["sends"] = static_cast<double>(sends);
  state.counters["edits"] = static_cast<double>(edits);
}

void BM_EventHandOver(benchmark::State& state) { RenderAnswer(state, Target::kDiscard); }
void BM_RenderAnswerChunks(benchmark::State& state) { RenderAnswer(state, Target::kRenderChunks); }
void BM_RenderAnswerLive(benchmark::State& state) { RenderAnswer(state, Target::kRenderLive); }

BENCHMARK(BM_EventHandOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderAnswerChunks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderAnswerLive)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
