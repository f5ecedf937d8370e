// The official theme registry.
//
// BM_BuildOfficialRegistry: the registry built from the embedded tree, as its first caller builds
// it: the eight packs listed, each manifest parsed and validated, both images of each checked by
// their headers and hashed (target: under 50 ms).
// BM_ReadOfficialBackground: one background read back from the embedded tree and checked against
// the digest taken at load, as the asset server does for every request.
#include <benchmark/benchmark.h>

#include <memory>

#include "desktop/theme_official.h"

namespace {

using namespace kestovan;

void BM_BuildOfficialRegistry(benchmark::State& state) {
  size_t packs = 0;
  for (auto _ : state) {
    auto reg = desktop::buildOfficialRegistry(desktop::builtinThemeTree());
    packs = desktop::officialThemesOf(*reg).size();
    benchmark::DoNotOptimize(reg);
  }
  if (packs != 8) state.SkipWithError("the embedded tree did not give eight packs");
  state.counters["packs"] = static_cast<double>(packs);
}
BENCHMARK(BM_BuildOfficialRegistry)->Unit(benchmark::kMillisecond);

void BM_ReadOfficialBackground(benchmark::State& state) {
  for (auto _ : state) {
    auto asset = desktop::readOfficialAsset("official-violet-starlight", "background.webp");
    if (!asset) {
      state.SkipWithError("the background could not be read");
      break;
    }
    benchmark::DoNotOptimize(asset->bytes.data());
  }
}
BENCHMARK(BM_ReadOfficialBackground)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
