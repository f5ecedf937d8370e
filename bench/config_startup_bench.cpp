// Every start of the command line runs the legacy migration (its credentials import included),
// the MCP move and the upgrade of the user file before it loads the configuration. Once they have
// done their work they must cost little beside that load: compare BM_StartupStepsNothingToDo
// with BM_LoadAfterwards.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load.h"
#include "config/migrate/migrate.h"
#include "paths/locations.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

// A user home whose program home holds a current user file (the whole template), a credentials
// file and the MCP move's marker, and a project with its own "kestovan.toml".
struct StartupTree {
  StartupTree() {
    char tmpl[] = "/tmp/kestovan-startup-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root + "/home";
    project = root + "/project";
    fs::create_directories(home + "/.kestovan");
    fs::create_directories(project);
    env.emplace(std::map<std::string, std::string>{{"HOME", home}});
    paths::OSFolders f;
    f.user_home_dir = [h = home] { return h; };
    f.user_config_dir = [h = home] { return h + "/.config"; };
    f.user_cache_dir = [h = home] { return h + "/.cache"; };
    folders.emplace(std::move(f));
    account.emplace([h = root]() -> base::Result<paths::OSAccount> {
      return paths::OSAccount{"4242", "bench", h};
    });
    config::Config cfg = config::Default();
    (void)config::SaveTo(base::Background(), &cfg, paths::UserConfigPath());
    std::ofstream(home + "/.kestovan/.env") << "ORCALUME_API_KEY=sk-bench\n";
    std::ofstream(home + "/.kestovan/mcp-global-migration-v1") << "v1\n";
    std::ofstream(project + "/kestovan.toml") << "[ui]\ntheme = \"dark\"\n";
  }
  ~StartupTree() {
    account.reset();
    folders.reset();
    env.reset();
    fs::remove_all(root);
  }
  std::string root, home, project;
  std::optional<base::env::ScopedOverride> env;
  std::optional<paths::ScopedOSFolders> folders;
  std::optional<config::ScopedOSAccountLookup> account;
};

void BM_StartupStepsNothingToDo(benchmark::State& state) {
  StartupTree tree;
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    config::LegacyMigrationOutcome legacy = config::MigrateLegacyIfNeededForRoot(ctx, tree.project);
    config::MCPGlobalMigrationOutcome mcp =
        config::MigrateMCPToUserConfigOnUpgrade(ctx, {tree.project});
    auto upgraded = config::ApplyUserConfigUpgradesOnStartup(ctx, paths::UserConfigPath());
    if (legacy.result || legacy.error || mcp.result || mcp.error || !upgraded || *upgraded) {
      state.SkipWithError("a start-up step acted or failed");
      break;
    }
  }
}
BENCHMARK(BM_StartupStepsNothingToDo)->Unit(benchmark::kMicrosecond);

// Each step alone.
void BM_LegacyMigrationNothingToDo(benchmark::State& state) {
  StartupTree tree;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        config::MigrateLegacyIfNeededForRoot(base::Background(), tree.project));
  }
}
BENCHMARK(BM_LegacyMigrationNothingToDo)->Unit(benchmark::kMicrosecond);

void BM_MCPMoveDone(benchmark::State& state) {
  StartupTree tree;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        config::MigrateMCPToUserConfigOnUpgrade(base::Background(), {tree.project}));
  }
}
BENCHMARK(BM_MCPMoveDone)->Unit(benchmark::kMicrosecond);

void BM_UpgradeCurrentFile(benchmark::State& state) {
  StartupTree tree;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        config::ApplyUserConfigUpgradesOnStartup(base::Background(), paths::UserConfigPath()));
  }
}
BENCHMARK(BM_UpgradeCurrentFile)->Unit(benchmark::kMicrosecond);

// Baseline: the load that follows them.
void BM_LoadAfterwards(benchmark::State& state) {
  StartupTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(config::LoadForRootReadOnly(tree.project));
}
BENCHMARK(BM_LoadAfterwards)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
