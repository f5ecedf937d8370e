// The controller's file checkpoints: what a turn costs on disk, and what binding a session with a
// large checkpoint folder costs in memory.
//
// BM_CheckpointTurnBytes/N: one turn recording N files of 4 KiB each. The turn file is rewritten
// whole after each recorded path, so the bytes written grow with the square of N. Counters:
// "written_KB" is every byte the process wrote during the turn (write calls, temporary files
// included, from /proc/self/io), "file_KB" the final turn file, "rewrites" written / file.
//
// BM_CheckpointRebindMemory/T: binding to a folder of T turn files of 20 files of 16 KiB each.
// Counters: "folder_MB" the turn files on disk, "held_KB" heap still allocated after the
// rebinding (every operator new counted), "peak_KB" the largest heap growth while it ran.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "control/checkpoints.h"
#include "diff/diff.h"
#include "proc_io.h"

namespace {

std::atomic<int64_t> benchLiveBytes{0};
std::atomic<int64_t> benchPeakBytes{0};

void benchTrack(int64_t delta) {
  const int64_t now = benchLiveBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = benchPeakBytes.load(std::memory_order_relaxed);
  while (now > peak &&
         !benchPeakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* benchAllocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  benchTrack(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}

void benchRelease(void* p) {
  if (p == nullptr) return;
  benchTrack(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return benchAllocate(n); }
void* operator new[](std::size_t n) { return benchAllocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return benchAllocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { benchRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { benchRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { benchRelease(p); }
void operator delete[](void* p) noexcept { benchRelease(p); }
void operator delete(void* p, std::size_t) noexcept { benchRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { benchRelease(p); }

namespace {

namespace fs = std::filesystem;
using kestovan::control::checkpointManager;

// A fresh folder under the temporary folder, removed with its contents at the end.
class benchTempDir {
 public:
  benchTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-ckpt-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~benchTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

std::string benchContent(size_t bytes, int seed) {
  std::string out;
  out.reserve(bytes);
  for (size_t i = 0; out.size() < bytes; ++i) out += fmt::format("line {} of file {}\n", i, seed);
  out.resize(bytes);
  return out;
}

kestovan::diff::Change benchChange(const std::string& path, const std::string& old_text) {
  kestovan::diff::Change c;
  c.Path = path;
  c.Kind = "modify";
  c.OldText = old_text;
  return c;
}

void BM_CheckpointTurnBytes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  benchTempDir tmp;
  const std::string ws = tmp / "ws";
  fs::create_directories(ws);
  std::vector<std::string> paths, contents;
  for (int i = 0; i < n; ++i) {
    paths.push_back(ws + fmt::format("/f{}.txt", i));
    contents.push_back(benchContent(4096, i));
    std::ofstream(paths.back()) << contents.back();
  }
  int64_t written = 0, file = 0, turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = tmp / fmt::format("s{}.ckpt", turns);
    checkpointManager m;
    m.rebind(dir, ws);
    const int64_t before = kestovan::bench::WrittenBytes();
    state.ResumeTiming();
    m.begin("bench", 0);
    for (int i = 0; i < n; ++i) m.snapshot(benchChange(paths[i], contents[i]));
    state.PauseTiming();
    written += kestovan::bench::WrittenBytes() - before;
    file += static_cast<int64_t>(fs::file_size(dir + "/turn-0.json"));
    ++turns;
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["written_KB"] = static_cast<double>(written) / 1024.0 / turns;
  state.counters["file_KB"] = static_cast<double>(file) / 1024.0 / turns;
  state.counters["rewrites"] = static_cast<double>(written) / static_cast<double>(file);
}
BENCHMARK(BM_CheckpointTurnBytes)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond);

void BM_CheckpointRebindMemory(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  constexpr int kFilesPerTurn = 20;
  constexpr size_t kFileBytes = 16 * 1024;
  benchTempDir tmp;
  const std::string ws = tmp / "ws";
  const std::string dir = tmp / "s.ckpt";
  fs::create_directories(ws);
  {
    checkpointManager writer;
    writer.rebind(dir, ws);
    for (int t = 0; t < turns; ++t) {
      writer.begin(fmt::format("turn {}", t), 2 * t);
      for (int f = 0; f < kFilesPerTurn; ++f) {
        writer.snapshot(benchChange(ws + fmt::format("/t{}/f{}.txt", t, f),
                                    benchContent(kFileBytes, t * kFilesPerTurn + f)));
      }
    }
  }
  int64_t folder = 0;
  for (const auto& e : fs::directory_iterator(dir)) folder += static_cast<int64_t>(e.file_size());

  int64_t held = 0, peak = 0, runs = 0;
  for (auto _ : state) {
    checkpointManager m;
    const int64_t base = benchLiveBytes.load();
    benchPeakBytes.store(base);
    m.rebind(dir, ws);
    held += benchLiveBytes.load() - base;
    peak += benchPeakBytes.load() - base;
    ++runs;
    benchmark::DoNotOptimize(m.list().size());
  }
  state.counters["folder_MB"] = static_cast<double>(folder) / (1024.0 * 1024.0);
  state.counters["held_KB"] = static_cast<double>(held) / 1024.0 / runs;
  state.counters["peak_KB"] = static_cast<double>(peak) / 1024.0 / runs;
}
BENCHMARK(BM_CheckpointRebindMemory)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
