// The cleanup-pending reconciliation that runs once per controller build, over a session folder
// of 10 000 sessions (a transcript and its ".meta" each).
//
// BM_ReconcileCleanupPending/M: M of the sessions carry a cleanup-pending marker, restored before
// each iteration (untimed); the timed part is one reconciliation, removing those M sessions'
// files. The target is about 100 ms at 10 000 sessions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/binding.h"
#include "session/sidefiles.h"

namespace {

using namespace kestovan;

constexpr int kLifecycleBenchSessions = 10'000;

void lifecycleBenchWrite(const std::filesystem::path& p) { std::ofstream(p) << "{}\n"; }

std::string lifecycleBenchSession(const std::filesystem::path& dir, int i) {
  return (dir / ("20260101-000000." + std::to_string(100000000 + i) + "-session.jsonl")).string();
}

void BM_ReconcileCleanupPending(benchmark::State& state) {
  const int marked = static_cast<int>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("control_lifecycle_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kLifecycleBenchSessions; i++) {
    const std::string p = lifecycleBenchSession(dir, i);
    lifecycleBenchWrite(p);
    lifecycleBenchWrite(p + ".meta");
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < marked; i++) {
      const std::string p = lifecycleBenchSession(dir, i);
      lifecycleBenchWrite(p);
      lifecycleBenchWrite(p + ".meta");
      if (auto err = session::MarkCleanupPending(p, "clear")) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    state.ResumeTiming();
    if (auto err = control::ReconcileCleanupPending(dir.string())) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["sessions"] = kLifecycleBenchSessions;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReconcileCleanupPending)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
