// The settings page's view of a user configuration with 40 providers (each with a key variable,
// half of them keyed in ".env", and a dozen models), without an open tab: the whole "Settings"
// call (the load, every provider view with its key resolution and fingerprint, the official
// providers, the curated presets and the effective shell). Target: under 20 ms.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "desktop/app.h"
#include "desktop/settings_view.h"
#include "desktop_sessions_bench_tree.h"

namespace {

using namespace kestovan;

void writeFortyProviders(const desktopbench::SessionFolder& folder) {
  std::ofstream cfg(folder.home() + "/config.toml");
  std::ofstream env(folder.home() + "/.env");
  cfg << "default_model = \"p0/m0\"\n\n[desktop]\nprovider_access = [";
  for (int i = 0; i < 40; i++) cfg << (i ? ", " : "") << "\"p" << i << "\"";
  cfg << "]\n";
  for (int i = 0; i < 40; i++) {
    const std::string n = std::to_string(i);
    cfg << "\n[[providers]]\nname = \"p" << n << "\"\nkind = \"openai\"\n"
        << "base_url = \"https://api" << n << ".example.com/v1\"\napi_key_env = \"P" << n
        << "_KEY\"\nmodels = [";
    for (int m = 0; m < 12; m++) cfg << (m ? ", " : "") << "\"m" << m << "\"";
    cfg << "]\n";
    if (i % 2 == 0) env << "P" << n << "_KEY=sk-" << n << "\n";
  }
}

void BM_SettingsWith40Providers(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  writeFortyProviders(folder);
  auto app = desktop::NewApp();
  size_t providers = 0;
  for (auto _ : state) {
    desktop::SettingsView view = app->Settings();
    providers = view.Providers.size();
    benchmark::DoNotOptimize(view);
  }
  if (providers != 40) state.SkipWithError("the view does not hold the 40 providers");
  state.counters["providers"] = double(providers);
}
BENCHMARK(BM_SettingsWith40Providers)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
BENCHMARK_MAIN();
