// A whole Build on a warm cache (front stages and controller stages) over a generated workspace:
// many skills, memory files and custom commands, no MCP or language servers. Each iteration builds
// a controller and closes it. Arg: the number of skills, memories and commands each.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/env.h"
#include "boot/build.h"
#include "config/editlock.h"
#include "memory/set.h"
#include "paths/locations.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

void assemblyBenchWrite(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A program home with one provider and a git workspace with n skills, n memories and n commands.
struct AssemblyBenchTree {
  explicit AssemblyBenchTree(int n) {
    char tmpl[] = "/tmp/kestovan-assembly-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root + "/home";
    state_dir = root + "/state";
    work = root + "/work";
    fs::create_directories(home + "/.kestovan");
    fs::create_directories(work + "/.git");
    fs::create_directories(state_dir);
    env.emplace(std::map<std::string, std::string>{{"HOME", home},
                                                   {"KESTOVAN_HOME", home + "/.kestovan"},
                                                   {"KESTOVAN_STATE_HOME", state_dir}});
    paths::OSFolders f;
    f.user_home_dir = [h = home] { return h; };
    f.user_config_dir = [h = home] { return h + "/.config"; };
    f.user_cache_dir = [h = home] { return h + "/.cache"; };
    folders.emplace(std::move(f));
    account.emplace([h = home]() -> base::Result<paths::OSAccount> {
      return paths::OSAccount{"4242", "bench", h};
    });
    assemblyBenchWrite(home + "/.kestovan/config.toml",
                       "default_model = \"local/m1\"\n\n"
                       "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
                       "base_url = \"https://models.example.invalid/v1\"\nmodel = \"m1\"\n"
                       "api_key_env = \"BOOT_BENCH_KEY\"\n\n[lsp]\nenabled = false\n");
    assemblyBenchWrite(home + "/.kestovan/.env", "BOOT_BENCH_KEY=sk-bench\n");
    assemblyBenchWrite(work + "/KESTOVAN.md", "Project rules.\n");
    const memory::Store store = memory::StoreFor(state_dir, work);
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      assemblyBenchWrite(work + "/.kestovan/skills/skill-" + id + "/SKILL.md",
                         "---\nname: skill-" + id + "\ndescription: Skill number " + id +
                             "\n---\nDo step " + id + ".\n");
      assemblyBenchWrite(store.Dir + "/note-" + id + ".md",
                         "---\nname: note-" + id + "\ndescription: Note " + id +
                             "\ntype: project\nrevision: 1\n---\nRemember " + id + ".\n");
      assemblyBenchWrite(work + "/.kestovan/commands/cmd-" + id + ".md",
                         "---\ndescription: Command " + id + "\n---\nRun " + id + ".\n");
    }
  }
  ~AssemblyBenchTree() {
    account.reset();
    folders.reset();
    env.reset();
    fs::remove_all(root);
  }

  boot::Options Opts() {
    boot::Options o;
    o.WorkspaceRoot = work;
    o.SessionDir = state_dir + "/sessions";
    o.Stderr = &warnings;
    return o;
  }

  std::string root, home, state_dir, work;
  std::ostringstream warnings;
  std::optional<base::env::ScopedOverride> env;
  std::optional<paths::ScopedOSFolders> folders;
  std::optional<config::ScopedOSAccountLookup> account;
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
