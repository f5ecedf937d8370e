// The commented configuration template: every save of the user configuration renders the whole
// file, and the desktop saves on each settings change, so a full "user" render of a large
// configuration must stay well under a millisecond.

#include <benchmark/benchmark.h>

#include <string>

#include "config/edit/template.h"
#include "config/edit/template_fixture.h"

namespace {

using namespace kestovan::config;

void BM_RenderUserTemplateRich(benchmark::State& state) {
  const Config cfg = testdata::richTemplateConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = RenderTOMLForScope(&cfg, "user");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderUserTemplateRich)->Unit(benchmark::kMicrosecond);

void BM_RenderUserTemplateDefaults(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RenderTOMLForScope(nullptr, "user"));
}
BENCHMARK(BM_RenderUserTemplateDefaults)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
