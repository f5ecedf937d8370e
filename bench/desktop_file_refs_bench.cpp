// The composer's "@" search through the bound call path: SearchFileRefs of the active tab over a
// workspace of 100,000 files, warm (the tree was walked once before). It runs on every keystroke,
// so its 95th percentile should stay under 50 ms; the counter "p95_ms" reports it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "private_home.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

struct privateHome : benchhome::PrivateHome {
  privateHome() : PrivateHome("kestovan-file-refs-bench-") {}
};

// 40 packages x 25 folders x 100 files, plus a node_modules and a .git folder the search prunes.
void makeWorkspace(const fs::path& root) {
  for (int p = 0; p < 40; ++p) {
    for (int d = 0; d < 25; ++d) {
      const fs::path dir = root / fmt::format("pkg{:02}", p) / fmt::format("module{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / fmt::format("source_file_{:03}.cpp", f));
    }
  }
  for (const char* skipped : {"node_modules/dep", ".git/objects"}) {
    fs::create_directories(root / skipped);
    for (int f = 0; f < 1000; ++f) std::ofstream(root / skipped / fmt::format("blob{:04}", f));
  }
}

void BM_SearchFileRefsBound(benchmark::State& state) {
  privateHome home;
  const fs::path work = fs::path(home.dir) / "work";
  makeWorkspace(work);
  auto app = desktop::NewApp();
  {
    auto tab = std::make_shared<desktop::WorkspaceTab>("tab_bench");
    tab->Scope = "project";
    tab->WorkspaceRoot = work.string();
    std::unique_lock lock(app->mu);
    app->tabs[tab->ID] = tab;
    app->tabOrder.push_back(tab->ID);
    app->activeTabID = tab->ID;
  }
  desktop::Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app->BindOperations(bridge);
  const std::string call = R"({"op":"SearchFileRefs","args":["file_07"]})";
  if (!bridge.Dispatch("kestovan://app", call)) std::abort();  // warm the tree

  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = bridge.Dispatch("kestovan://app", call);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    benchmark::DoNotOptimize(reply);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}
BENCHMARK(BM_SearchFileRefsBound)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
