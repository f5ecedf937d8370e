// grep over a generated tree of 100,000 files (1,000 folders of 100 files, about 1 KB of code
// each, inside a git repository with a .gitignore and a nested one): the native engine (walk with
// the ignore rules, head probe, line matching) and the ripgrep engine, in files per second. A
// search must finish within grep's default 30 s time limit: at least 3,334 files per second. The
// walk alone (ignore rules, no file opened) is the floor of the native engine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "tool/builtin/grep.h"
#include "tool/builtin/ignorewalk.h"

namespace {

namespace fs = std::filesystem;
namespace builtin = kestovan::tool::builtin;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr const char* kPattern = R"(needle_\d+\()";

class Tree {
 public:
  Tree() {
    root_ = fs::temp_directory_path() / fmt::format("grep_bench_{}", ::getpid());
    fs::create_directories(root_ / ".git");
    std::ofstream(root_ / ".gitignore") << "*.o\nbuild/\n/dist\n";
    std::string body;
    for (int l = 0; l < 30; ++l) {
      body += fmt::format("    value_{0} := compute({0}, \"text\") // line {0}\n", l);
    }
    for (int d = 0; d < kFolders; ++d) {
      fs::path dir = root_ / fmt::format("pkg{:02}", d / 10) / fmt::format("mod{}", d % 10);
      fs::create_directories(dir);
      if (d % 10 == 0) std::ofstream(dir / ".gitignore") << "*.gen\n!keep.gen\n";
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::string text = fmt::format("package mod{}\n\nfunc F{}() {{\n", d % 10, f) + body;
        // One match in every 1,000 files: the cap is never reached.
        if ((d * kFilesPerFolder + f) % 1000 == 7) text += fmt::format("    needle_{}()\n", d);
        text += "}\n";
        std::ofstream(dir / fmt::format("f{:03}.go", f), std::ios::binary) << text;
      }
    }
  }
  ~Tree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_GrepNative(benchmark::State& state) {
  const std::string root = tree().root();
  builtin::ResolvedPath rp{root, root, root, root, false};
  int64_t files = 0;
  size_t lines = 0;
  for (auto _ : state) {
    auto got = builtin::grep_detail::runNative(kestovan::base::Background(), rp, true, kPattern, {},
                                               [&](const std::string&) { ++files; });
    if (!got) state.SkipWithError(got.error().Message().c_str());
    lines = got ? got->lines.size() : 0;
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.counters["matches"] = static_cast<double>(lines);
}

void BM_GrepRipgrep(benchmark::State& state) {
  const std::string root = tree().root();
  builtin::grepTool tool(root, nullptr, "/usr/bin/rg", {});
  const std::string args = R"({"pattern":"needle_\\d+\\("})";
  size_t bytes = 0;
  for (auto _ : state) {
    auto got = tool.Execute(kestovan::base::Background(), args);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    bytes = got ? got->size() : 0;
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFolders * kFilesPerFolder,
                         benchmark::Counter::kIsRate);
  state.counters["result_bytes"] = static_cast<double>(bytes);
}

// The floor: the walk with its ignore rules, no file opened.
void BM_GrepWalkOnly(benchmark::State& state) {
  const std::string root = tree().root();
  int64_t files = 0;
  for (auto _ : state) {
    builtin::walkIgnorer ig = builtin::newWalkIgnorer(root, {});
    builtin::walkTree(kestovan::base::Background(), root, ig, [&](const builtin::walkEntry& e) {
      files += e.is_dir ? 0 : 1;
      return builtin::walkStep::kContinue;
    });
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_GrepWalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepNative)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
