// Runtime assembly runs MigrateV2 once per runtime build, before the memory set is loaded. This
// measures it over a store of legacy fact files without a header (a project folder and a global
// folder, ~1 KB each), against:
// - the second run, which only reads each file's header and finds nothing to do (the cost every
//   start pays once the store is migrated);
// - the rewrites alone: each file replaced atomically with its rendered header (temporary file,
//   flush, rename), without reading it or touching the index.
// Each iteration lays the legacy files out afresh outside the timed part.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "memory/memory.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

struct MigrateBenchTree {
  explicit MigrateBenchTree(int files) : files_(files) {
    root = fs::temp_directory_path() / fmt::format("kestovan-memory-migrate-bench-{}", ::getpid());
    store = memory::Store{(root / "p").string(), (root / "g").string()};
    std::string para;
    while (para.size() < 1000) para += "Run the build with two jobs before the tests. ";
    for (int i = 0; i < files; ++i) {
      bodies.push_back(fmt::format("Fact number {}.\n\n{}\n", i, para));
    }
  }
  ~MigrateBenchTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The legacy files: two thirds in the project folder, the rest global; names with blanks and
  // capitals, as users wrote them by hand.
  void Layout() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "p");
    fs::create_directories(root / "g");
    for (int i = 0; i < files_; ++i) {
      fs::path dir = root / (i % 3 == 2 ? "g" : "p");
      std::ofstream(dir / fmt::format("Legacy Fact {:04}.md", i), std::ios::binary) << bodies[i];
    }
  }

  fs::path root;
  memory::Store store;
  std::vector<std::string> bodies;

 private:
  int files_;
};

void BM_MigrateV2(benchmark::State& state) {
  MigrateBenchTree tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    tree.Layout();
    state.ResumeTiming();
    base::Result<memory::MigrationReport> r = tree.store.MigrateV2();
    if (!r || r->Migrated != state.range(0)) state.SkipWithError("migration failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MigrateV2)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_MigrateV2SecondRun(benchmark::State& state) {
  MigrateBenchTree tree(static_cast<int>(state.range(0)));
  tree.Layout();
  if (!tree.store.MigrateV2()) state.SkipWithError("migration failed");
  for (auto _ : state) {
    base::Result<memory::MigrationReport> r = tree.store.MigrateV2();
    if (!r || r->Migrated != 0) state.SkipWithError("second run migrated files");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MigrateV2SecondRun)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_AtomicRewritesAlone(benchmark::State& state) {
  MigrateBenchTree tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    tree.Layout();
    std::vector<std::pair<std::string, std::string>> work;
    for (const std::string& dir : tree.store.dirs()) {
      for (const auto& e : fs::directory_iterator(dir)) {
        std::optional<memory::Memory> m = memory::loadMemory(e.path().string());
        if (m) work.emplace_back(e.path().string(), memory::render(memory::slug(m->Name), *m));
      }
    }
    state.ResumeTiming();
    for (const auto& [path, text] : work) {
      if (memory::writeMemoryAtomic(path, text)) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AtomicRewritesAlone)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
