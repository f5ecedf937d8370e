// The front stages of Build on a warm cache: every build runs the legacy migrations (nothing left
// to do), loads the configuration, resolves the model, makes the job manager, the HTTP client, the
// executor provider and the shell. BM_BuildFrontStages is the whole of stages 1-9 (the controller
// stages stopped at once); the others split out its main parts.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "boot/build_stages.h"
#include "boot_bench_tree.h"

namespace {

using namespace kestovan;

// A user file naming two providers, its credentials file, and a project file.
struct BootBenchTree : bootbench::Tree {
  BootBenchTree() {
    bootbench::WriteFile(
        home + "/.kestovan/config.toml",
        "default_model = \"local/m1\"\n\n"
        "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
        "base_url = \"https://models.example.invalid/v1\"\nmodels = [\"m1\", \"m2\"]\n"
        "api_key_env = \"BOOT_BENCH_KEY\"\n\n"
        "[[providers]]\nname = \"claude\"\nkind = \"anthropic\"\n"
        "base_url = \"https://anthropic.example.invalid\"\nmodel = \"c1\"\n"
        "api_key_env = \"BOOT_BENCH_KEY\"\n\n"
        "[tools.background_jobs]\nstalled_warning_seconds = 600\n");
    bootbench::WriteFile(home + "/.kestovan/.env", "BOOT_BENCH_KEY=sk-bench\n");
    bootbench::WriteFile(work + "/kestovan.toml", "[ui]\ntheme = \"dark\"\n");
  }
};

// Stops every build right after the front stages.
class BootBenchStop final : public boot::assemblyStages {
 public:
  base::Result<std::shared_ptr<control::Controller>> finish(const base::Context&,
                                                            boot::buildState&) override {
    return tl::unexpected(base::NewError("bench: stop"));
  }
};

void BM_BuildFrontStages(benchmark::State& state) {
  BootBenchTree tree;
  BootBenchStop stop;
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    auto res = boot::buildWith(ctx, tree.Opts(), stop);
    if (res || res.error().Message() != "bench: stop") {
      state.SkipWithError(res ? "built a controller" : res.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_BuildFrontStages)->Unit(benchmark::kMicrosecond);

// Stages 1 and 2: workspace, the four migration checks, the configuration load.
void BM_MigrationsAndLoad(benchmark::State& state) {
  BootBenchTree tree;
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    boot::buildState st;
    st.opts = tree.Opts();
    if (auto err = boot::stageWorkspace(ctx, st)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    if (auto err = boot::stageConfiguration(ctx, st)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(st.cfg.providers.size());
  }
}
BENCHMARK(BM_MigrationsAndLoad)->Unit(benchmark::kMicrosecond);

// Stages 1-2 once, then stage 3 (model selection and resolution) on a copy of the snapshot.
void BM_ModelResolution(benchmark::State& state) {
  BootBenchTree tree;
  const base::Context ctx = base::Background();
  boot::buildState loaded;
  loaded.opts = tree.Opts();
  loaded.opts.Model = state.range(0) ? "claude/c1" : "";
  loaded.opts.EffortOverride = state.range(0) ? std::optional<std::string>("high") : std::nullopt;
  if (auto err = boot::stageWorkspace(ctx, loaded); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (auto err = boot::stageConfiguration(ctx, loaded); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    boot::buildState st = loaded;
    state.ResumeTiming();
    if (auto err = boot::stageModel(ctx, st)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(st.resolved_model);
  }
}
BENCHMARK(BM_ModelResolution)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Stage 8: the proxy check, the HTTP client and the executor provider.
void BM_ProviderConstruction(benchmark::State& state) {
  BootBenchTree tree;
  const base::Context ctx = base::Background();
  boot::buildState ready;
  ready.opts = tree.Opts();
  for (auto stage : {boot::stageWorkspace, boot::stageConfiguration, boot::stageModel}) {
    if (auto err = stage(ctx, ready)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (auto err = boot::stageNetwork(ctx, ready)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ready.provider.get());
  }
}
BENCHMARK(BM_ProviderConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
