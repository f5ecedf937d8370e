// The first page of the prompt history over a folder of 1,000 saved sessions of 10 prompts each,
// with the tape rebuilt for every page (as after a new session): the listing, the display texts
// and the files the page reaches. Target: under 200 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/prompt_history.h"
#include "desktop_sessions_bench_tree.h"

namespace {

using namespace kestovan;

void BM_PromptHistoryFirstPage1000(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  std::string newest;
  for (int i = 0; i < 1000; ++i) newest = folder.writeSession(i, 10);
  auto app = folder.app(newest);
  size_t entries = 0;
  for (auto _ : state) {
    app->invalidatePromptHistoryCache();
    auto page = app->ScanPromptHistory("");
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      return;
    }
    entries = page->Entries.size();
    benchmark::DoNotOptimize(entries);
  }
  if (entries != 50) state.SkipWithError("the first page does not hold 50 prompts");
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_PromptHistoryFirstPage1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
