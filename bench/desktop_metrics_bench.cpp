// The usage counters: the cost of counting one agent event on the emitting task (target: far
// below 1 µs), with the aggregator's map already holding the event's signals as it does after the
// first turn, and one persist of a turn's counts into a pending file of 10,000 buckets (target:
// under 10 ms; read, merge and the atomic rewrite included).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/metrics_app.h"
#include "event/event.h"
#include "provider/types.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;
using desktop::metricsAggregator;

event::Event usageEvent() {
  event::Event e;
  e.Kind = event::Kind::Usage;
  e.Usage = std::make_shared<provider::Usage>(provider::Usage{
      .CacheHitTokens = 38'000, .CacheMissTokens = 2'000, .FinishReason = "tool_calls"});
  return e;
}

event::Event toolErrorEvent() {
  event::Event e;
  e.Kind = event::Kind::ToolResult;
  e.Tool.Err = "command exited with status 2";
  return e;
}

event::Event textEvent() {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = "a streamed piece of the answer";
  return e;
}

// The events of a turn are mostly streamed text, which counts nothing; usage reports and tool
// errors each make a count.
void BM_ObserveText(benchmark::State& state) {
  metricsAggregator agg("/nonexistent/metrics-pending.json");
  const event::Event e = textEvent();
  for (auto _ : state) agg.observe(e);
}
BENCHMARK(BM_ObserveText);

void BM_ObserveUsage(benchmark::State& state) {
  metricsAggregator agg("/nonexistent/metrics-pending.json");
  const event::Event e = usageEvent();
  agg.observe(e);
  for (auto _ : state) agg.observe(e);
}
BENCHMARK(BM_ObserveUsage);

void BM_ObserveToolError(benchmark::State& state) {
  metricsAggregator agg("/nonexistent/metrics-pending.json");
  const event::Event e = toolErrorEvent();
  agg.observe(e);
  for (auto _ : state) agg.observe(e);
}
BENCHMARK(BM_ObserveToolError);

// Four tabs counting at once on their emit tasks.
void BM_ObserveUsageContended(benchmark::State& state) {
  static metricsAggregator agg("/nonexistent/metrics-pending.json");
  const event::Event e = usageEvent();
  for (auto _ : state) agg.observe(e);
}
BENCHMARK(BM_ObserveUsageContended)->Threads(4);

// 10,000 buckets: 100 signals of 100 buckets.
desktop::counters tenThousandBuckets() {
  desktop::counters pending;
  for (int s = 0; s < 100; ++s) {
    auto& buckets = pending["settings_signal_" + std::to_string(s)];
    for (int b = 0; b < 100; ++b) buckets["bucket_value_" + std::to_string(b)] = 1 + b;
  }
  return pending;
}

// A turn's counts persisted into a file of 10,000 buckets.
void BM_Persist10000Buckets(benchmark::State& state) {
  testsupport::TempDir tmp("kestovan-metrics-bench-");
  const std::string path = tmp / "metrics-pending.json";
  if (desktop::writeCounters(path, tenThousandBuckets())) {
    state.SkipWithError("cannot write the pending file");
    return;
  }
  metricsAggregator agg(path);
  const event::Event usage = usageEvent();
  for (auto _ : state) {
    state.PauseTiming();
    agg.observe(usage);
    agg.inc("turns", "total");
    agg.inc("settings_signal_7", "bucket_value_3");
    state.ResumeTiming();
    agg.persist();
  }
}
BENCHMARK(BM_Persist10000Buckets)->Unit(benchmark::kMillisecond);

// The two halves of a persist over the same file.
void BM_Read10000Buckets(benchmark::State& state) {
  testsupport::TempDir tmp("kestovan-metrics-bench-");
  const std::string path = tmp / "metrics-pending.json";
  if (desktop::writeCounters(path, tenThousandBuckets())) {
    state.SkipWithError("cannot write the pending file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(desktop::readCounters(path));
}
BENCHMARK(BM_Read10000Buckets)->Unit(benchmark::kMillisecond);

void BM_Write10000Buckets(benchmark::State& state) {
  testsupport::TempDir tmp("kestovan-metrics-bench-");
  const std::string path = tmp / "metrics-pending.json";
  const desktop::counters cs = tenThousandBuckets();
  for (auto _ : state) benchmark::DoNotOptimize(desktop::writeCounters(path, cs));
}
BENCHMARK(BM_Write10000Buckets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
