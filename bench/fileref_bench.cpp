// File-reference search in a repository of 100,000 files: it runs on every keystroke of the
// composer, so one search should take well under 50 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fileref/fileref.h"

namespace {

namespace fs = std::filesystem;

// 100,000 files: 40 packages x 25 folders x 100 files, plus a node_modules and a .git folder that
// the search must prune. Made once per process and removed at exit.
class Repo {
 public:
  Repo() {
    root_ = fs::temp_directory_path() / fmt::format("fileref_bench_{}", ::getpid());
    fs::create_directories(root_);
    int files = 0;
    for (int p = 0; p < 40; ++p) {
      for (int d = 0; d < 25; ++d) {
        fs::path dir = root_ / fmt::format("pkg{:02}", p) / fmt::format("module{:02}", d);
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f, ++files) {
          std::ofstream(dir / fmt::format("source_file_{:03}.cpp", f));
        }
      }
    }
    for (const char* skipped : {"node_modules/dep", ".git/objects"}) {
      fs::create_directories(root_ / skipped);
      for (int f = 0; f < 1000; ++f) std::ofstream(root_ / skipped / fmt::format("blob{:04}", f));
    }
  }
  ~Repo() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const Repo& repo() {
  static Repo r;
  return r;
}

void BM_SearchCommonQuery(benchmark::State& state) {
  const std::string root = repo().root().string();
  for (auto _ : state) {
    auto results = kestovan::fileref::Search(root, "file_07", 20);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_SearchCommonQuery)->Unit(benchmark::kMillisecond);

void BM_SearchNoMatch(benchmark::State& state) {
  const std::string root = repo().root().string();
  for (auto _ : state) {
    auto results = kestovan::fileref::Search(root, "zzzz", 20);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);

void BM_SearchHiddenQuery(benchmark::State& state) {
  const std::string root = repo().root().string();
  for (auto _ : state) {
    auto results = kestovan::fileref::Search(root, ".git", 20);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_SearchHiddenQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
