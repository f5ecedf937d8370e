// A tab's usage and read telemetry: the cost on the emitting task (the controller's turn) of a
// successful read_file result and of a usage report going through the tab's sink, with 5,000
// reads already recorded for the session (target: well under 1 ms an event). The side file is
// rewritten by the tab's writer task; the figures include waiting for it where it holds the
// tab's telemetry lock to copy the totals. BM_SaveTelemetry5000 is one rewrite of such a file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/telemetry.h"
#include "event/event.h"
#include "provider/types.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;
using desktop::App;
using desktop::WorkspaceTab;

constexpr int kRecordedReads = 5000;

event::Event readResult(int n) {
  event::Event e;
  e.Kind = event::Kind::ToolResult;
  e.Tool.Name = "read_file";
  e.Tool.Args =
      R"({"path":"src/pkg/file_)" + std::to_string(n % 400) + R"(.cpp","offset":120,"limit":200})";
  e.Tool.Output = "line 120\nline 121\n";
  return e;
}

event::Event usageReport(int n) {
  event::Event e;
  e.Kind = event::Kind::Usage;
  e.UsageSource = n % 4 == 0 ? "subagent" : "executor";
  e.Usage = std::make_shared<provider::Usage>(provider::Usage{.PromptTokens = 40'000,
                                                              .CompletionTokens = 900,
                                                              .TotalTokens = 40'900,
                                                              .CacheHitTokens = 38'000,
                                                              .CacheMissTokens = 2'000});
  e.Pricing = std::make_shared<provider::Pricing>(provider::Pricing{0.02, 1.0, 2.0, "¥"});
  e.SessionHit = 38'000LL * (n + 1);
  e.SessionMiss = 2'000LL * (n + 1);
  return e;
}

// One registered tab whose controller writes a session in a temporary folder, with 5,000 reads
// recorded and written to the session's side file.
struct telemetryFixture {
  testsupport::TempDir tmp;
  base::env::ScopedOverride env{{{"KESTOVAN_HOME", tmp / "home"},
                                 {"KESTOVAN_STATE_HOME", tmp / "state"},
                                 {"HOME", tmp / "user"}}};
  std::shared_ptr<App> app = desktop::NewApp();
  std::shared_ptr<WorkspaceTab> tab = std::make_shared<WorkspaceTab>("tab_bench");

  telemetryFixture() {
    control::Parts parts;
    parts.SessionPath = tmp / "session.jsonl";
    tab->Ctrl = control::New(std::move(parts));
    tab->Ready = true;
    tab->sink = std::make_shared<desktop::tabEventSink>(tab->ID, app.get(), nullptr);
    {
      std::unique_lock lock(app->mu);
      app->tabs[tab->ID] = tab;
    }
    for (int i = 0; i < kRecordedReads; ++i) tab->sink->Emit(readResult(i));
    tab->waitTelemetryWrites();
  }
};

void BM_ReadResultWith5000Reads(benchmark::State& state) {
  telemetryFixture f;
  int n = 0;
  for (auto _ : state) f.tab->sink->Emit(readResult(n++));
  f.tab->waitTelemetryWrites();
  state.SetItemsProcessed(n);
  state.counters["reads_recorded"] = static_cast<double>(kRecordedReads + n);
}
BENCHMARK(BM_ReadResultWith5000Reads)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_UsageReportWith5000Reads(benchmark::State& state) {
  telemetryFixture f;
  int n = 0;
  for (auto _ : state) f.tab->sink->Emit(usageReport(n++));
  f.tab->waitTelemetryWrites();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_UsageReportWith5000Reads)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_SaveTelemetry5000(benchmark::State& state) {
  telemetryFixture f;
  const desktop::tabTelemetrySnapshot snap = f.tab->telemetrySnapshot();
  const std::string path = f.tmp / "save.telemetry.json";
  for (auto _ : state) {
    if (base::Error err = desktop::saveTelemetry(path, snap)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SaveTelemetry5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
