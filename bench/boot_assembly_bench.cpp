// A whole Build on a warm cache (front stages and controller stages) over a generated workspace:
// many skills, memory files and custom commands, no MCP or language servers. Each iteration builds
// a controller and closes it. Arg: the number of skills, memories and commands each.

#include <benchmark/benchmark.h>

#include <string>

#include "boot/build.h"
#include "boot_bench_tree.h"
#include "memory/set.h"

namespace {

using namespace kestovan;
// One provider, no language servers, and a workspace with n skills, n memories and n commands.
struct AssemblyBenchTree : bootbench::Tree {
  explicit AssemblyBenchTree(int n) {
    using bootbench::WriteFile;
    WriteFile(home + "/.kestovan/config.toml",
              "default_model = \"local/m1\"\n\n"
              "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
              "base_url = \"https://models.example.invalid/v1\"\nmodel = \"m1\"\n"
              "api_key_env = \"BOOT_BENCH_KEY\"\n\n[lsp]\nenabled = false\n");
    WriteFile(home + "/.kestovan/.env", "BOOT_BENCH_KEY=sk-bench\n");
    WriteFile(work + "/KESTOVAN.md", "Project rules.\n");
    const memory::Store store = memory::StoreFor(state_dir, work);
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      WriteFile(work + "/.kestovan/skills/skill-" + id + "/SKILL.md",
                "---\nname: skill-" + id + "\ndescription: Skill number " + id + "\n---\nDo step " +
                    id + ".\n");
      WriteFile(store.Dir + "/note-" + id + ".md",
                "---\nname: note-" + id + "\ndescription: Note " + id +
                    "\ntype: project\nrevision: 1\n---\nRemember " + id + ".\n");
      WriteFile(work + "/.kestovan/commands/cmd-" + id + ".md",
                "---\ndescription: Command " + id + "\n---\nRun " + id + ".\n");
    }
  }
};

void BM_BuildWholeRuntime(benchmark::State& state) {
  AssemblyBenchTree tree(static_cast<int>(state.range(0)));
  const base::Context ctx = base::Background();
  // Warm the caches (environment probes, migrations done once).
  if (auto ctl = boot::Build(ctx, tree.Opts())) {
    (*ctl)->Close();
  } else {
    state.SkipWithError(ctl.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto ctl = boot::Build(ctx, tree.Opts());
    if (!ctl) {
      state.SkipWithError(ctl.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    (*ctl)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildWholeRuntime)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
