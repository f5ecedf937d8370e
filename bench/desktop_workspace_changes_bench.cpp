// The changes panel of a tab on a git working tree of 100,000 files, 2,000 of them modified and
// 1,000 untracked: WorkspaceChanges beside the `git status` it runs, alone (target: the list
// within 1.5 x the status; the counter "ratio" reports it). And the detail of a file whose diff is
// 64 MiB: the read stops at 2 MiB + 1 with git killed at once, so the detail costs about what
// 2 MiB of diff cost, not 64 MiB (counters "diff_ms", "full_diff_ms" for git's whole diff read
// to its end, "truncated" and "children_left", the git processes still there after the answer).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/workspace_changes.h"
#include "gitrun/gitrun.h"
#include "private_home.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct privateHome : benchhome::PrivateHome {
  privateHome() : PrivateHome("kestovan-workspace-changes-bench-") {}
};

void must(const std::string& script) {
  if (std::system(script.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", script);
    std::abort();
  }
}

const char* const kGit =
    "git -c user.name=Bench -c user.email=bench@example.test -c commit.gpgsign=false "
    "-c init.defaultBranch=trunk";

// 100 folders x 1,000 files, committed; then every 50th file modified and 1,000 new ones.
void makeTree(const fs::path& root) {
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = root / fmt::format("module{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / fmt::format("file_{:04}.txt", f)) << f << '\n';
  }
  must(fmt::format("cd '{}' && {} init -q && {} add -A && {} commit -qm tree", root.string(), kGit,
                   kGit, kGit));
  for (int i = 0; i < 100'000; i += 50) {
    std::ofstream(root / fmt::format("module{:03}", i / 1000) / fmt::format("file_{:04}.txt", i % 1000))
        << "changed\n";
  }
  fs::create_directories(root / "fresh");
  for (int f = 0; f < 1000; ++f) std::ofstream(root / "fresh" / fmt::format("new_{:04}.txt", f));
}

std::shared_ptr<desktop::App> appOn(const fs::path& root) {
  auto app = desktop::NewApp();
  auto tab = std::make_shared<desktop::WorkspaceTab>("tab_bench");
  tab->Scope = "project";
  tab->WorkspaceRoot = root.string();
  std::unique_lock lock(app->mu);
  app->tabs[tab->ID] = tab;
  app->tabOrder.push_back(tab->ID);
  app->activeTabID = tab->ID;
  lock.unlock();
  return app;
}

double msSince(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void BM_WorkspaceChanges100kFiles(benchmark::State& state) {
  privateHome home;
  const fs::path work = fs::path(home.dir) / "work";
  makeTree(work);
  auto app = appOn(work);
  const std::vector<std::string> status{"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                        "--", "."};
  (void)gitrun::runGit(base::Background(), work.string(), status,
                       {.OutputLimit = size_t{256} << 20});  // the index and the caches warm
  double listMs = 0, statusMs = 0;
  size_t files = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    auto out = gitrun::runGit(base::Background(), work.string(), status,
                              {.OutputLimit = size_t{256} << 20});
    statusMs += msSince(start);
    if (!out) std::abort();
    start = clock_type::now();
    const desktop::WorkspaceChangesView v = app->WorkspaceChanges("tab_bench");
    listMs += msSince(start);
    if (!v.GitAvailable) std::abort();
    files = v.Files.size();
    benchmark::DoNotOptimize(v);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = listMs / n;
  state.counters["status_ms"] = statusMs / n;
  state.counters["ratio"] = listMs / statusMs;
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_WorkspaceChanges100kFiles)->Unit(benchmark::kMillisecond)->Iterations(10);

// This process's children still there (zombies included).
int children() {
  int n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    for (std::string pid; in >> pid;) ++n;
  }
  ::closedir(tasks);
  return n;
}

void BM_WorkspaceChangeDetailHugeDiff(benchmark::State& state) {
  privateHome home;
  const fs::path work = fs::path(home.dir) / "work";
  fs::create_directories(work);
  std::ofstream(work / "huge.txt") << "x\n";
  must(fmt::format("cd '{}' && {} init -q && {} add -A && {} commit -qm one", work.string(), kGit,
                   kGit, kGit));
  {
    std::ofstream out(work / "huge.txt");
    const std::string line(63, 'y');
    for (int i = 0; i < (64 << 20) / 64; ++i) out << line << '\n';
  }
  auto app = appOn(work);
  // The same diff read to its end, for scale.
  const auto fullStart = clock_type::now();
  auto full = gitrun::runGit(base::Background(), work.string(),
                             gitrun::DiffArgs({"--relative", "HEAD", "--", "huge.txt"}),
                             {.OutputLimit = size_t{1} << 20, .DrainPastLimit = true});
  const double fullMs = msSince(fullStart);
  if (!full) std::abort();
  double ms = 0;
  bool truncated = true;
  int left = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    auto d = app->WorkspaceChangeDetail("tab_bench", "huge.txt");
    ms += msSince(start);
    if (!d) std::abort();
    truncated = truncated && d->Truncated && !d->Diff;
    left = std::max(left, children());
  }
  state.counters["diff_ms"] = ms / static_cast<double>(state.iterations());
  state.counters["full_diff_ms"] = fullMs;
  state.counters["truncated"] = truncated ? 1 : 0;
  state.counters["children_left"] = left;
}
BENCHMARK(BM_WorkspaceChangeDetailHugeDiff)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
