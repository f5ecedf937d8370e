// Time to the text of one prompt reference of each kind under a workspace root: a 64 KiB source
// file, a folder listing that reaches the 100-entry cap, and a two-page PDF through the installed
// pdftotext (a child process per reading), in both ways the confined root resolves names.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/refread.h"
#include "fileutil/confined.h"

namespace {

namespace fs = std::filesystem;

// The workspace: src/big.cpp (64 KiB), a tree of 12 folders x 20 files, and the text PDF fixture
// copied in. Made once per process and removed at exit.
class Workspace {
 public:
  Workspace() {
    root_ = fs::temp_directory_path() / fmt::format("control_refread_bench_{}", ::getpid());
    fs::create_directories(root_ / "src");
    std::string line = "int value = 0;  // a line of a source file in the benchmark workspace\n";
    std::string text;
    while (text.size() < 65536) text += line;
    text.resize(65536);
    std::ofstream(root_ / "src/big.cpp") << text;
    for (int d = 0; d < 12; ++d) {
      const fs::path dir = root_ / "tree" / fmt::format("module{:02}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 20; ++f) std::ofstream(dir / fmt::format("file_{:02}.cpp", f));
    }
    fs::copy_file(std::string(KESTOVAN_FIXTURES) + "/pdf/text.pdf", root_ / "report.pdf");
  }
  ~Workspace() { fs::remove_all(root_); }
  std::string root() const { return root_; }

 private:
  fs::path root_;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void refreadBench(benchmark::State& state, const char* rel) {
  const auto mode = state.range(0) == 0 ? kestovan::fileutil::ConfinedOpenMode::kAuto
                                        : kestovan::fileutil::ConfinedOpenMode::kWalk;
  kestovan::fileutil::ScopedConfinedOpenMode scoped(mode);
  const std::string root = workspace().root();
  size_t bytes = 0;
  for (auto _ : state) {
    auto got = kestovan::control::readFileRef(kestovan::base::Background(), rel, root);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    bytes = got->text.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_RefFile(benchmark::State& state) { refreadBench(state, "src/big.cpp"); }
void BM_RefFolder(benchmark::State& state) { refreadBench(state, "tree"); }
void BM_RefPDF(benchmark::State& state) { refreadBench(state, "report.pdf"); }

// Arg 0: openat2; 1: the element walk.
BENCHMARK(BM_RefFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefFolder)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefPDF)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
