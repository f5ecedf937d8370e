// The research bookkeeping of one goal turn on a task with 5,000 findings (about 1 MB): what the
// controller does around a research turn, in its order:
//   the summary for the turn's runtime block; the accepted ids before the turn; a "starting_turn"
//   heartbeat (with the summary's iteration); one evidence block of the reply recorded under the
//   next free finding id (all findings read, a hash set of their ids); the accepted ids after the
//   turn and the direction with the newly accepted ones; a "turn_done" heartbeat; the readiness
//   check of the goal loop.
// Measured as a session's turn (the store kept, the file grown by each turn) and as the first turn
// of a new store (every finding parsed once). Also measured alone: a full read of the findings
// (copied out, newest first), a summary, a readiness check, a direction and a tail read.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "dedozevuzere/store.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;
using dedozevuzere::Finding;

constexpr int kFindings = 5000;

struct BenchTask {
  BenchTask() {
    ws = fs::temp_directory_path() / fmt::format("kestovan-dedozevuzere-bench-{}", ::getpid());
    fs::remove_all(ws);
    fs::create_directories(ws);
    store = std::make_unique<dedozevuzere::Store>(dedozevuzere::Store::NewStore(ws.string()));
    dedozevuzere::CreateOptions opts;
    opts.SuccessCriteria = {{"objective_evidence", "direct evidence", true, std::nullopt},
                            {"verification", "verification evidence", true, std::nullopt}};
    task = *store->CreateTask("Speed up the parser cache", opts);
    const auto t0 = std::chrono::system_clock::now();
    for (int i = 1; i <= kFindings; ++i) {
      Finding f{fmt::format("f{}", i),
                i % 3 == 0 ? "test" : "file",
                fmt::format("finding {}: the parser cache misses on nested scopes ({} allocs)", i,
                            i % 97),
                "manual",
                i % 5 == 0 ? "go test ./parser/..." : "",
                std::vector<std::string>{fmt::format("internal/parser/scope_{}.go", i % 40)},
                i % 4 != 0,
                t0 + std::chrono::milliseconds(i)};
      findings += *dedozevuzere::EncodeFindingLine(f) + "\n";
    }
    findings_path = task.Root + "/state/findings.jsonl";
    reset();
    // A few links, as a task in progress has them.
    for (int i = 1; i <= 20; ++i) {
      Finding f{fmt::format("f{}", i), "test", "linked", "manual", "", std::nullopt, true, t0};
      (void)store->RecordEvidence(task.ID, i % 2 ? "objective_evidence" : "verification", f);
    }
    reset();
  }
  ~BenchTask() { fs::remove_all(ws); }

  void reset() const {
    std::ofstream(findings_path, std::ios::trunc | std::ios::binary) << findings;
  }

  std::unordered_set<std::string> acceptedIDs() const {
    std::unordered_set<std::string> ids;
    const auto all = store->Findings(task.ID, 0);
    for (const Finding& f : *all) {
      if (f.Accepted) ids.insert(f.ID);
    }
    return ids;
  }

  void heartbeat(const char* status) const {
    const auto s = store->Summary(task.ID);
    (void)store->AppendHeartbeat(
        task.ID, {status, s ? s->Iteration : 0, "", std::chrono::system_clock::now()});
  }

  fs::path ws;
  std::unique_ptr<dedozevuzere::Store> store;
  dedozevuzere::Task task;
  std::string findings;
  std::string findings_path;
};

void goalTurn(const BenchTask& bt) {
  benchmark::DoNotOptimize(bt.store->Summary(bt.task.ID));
  const std::unordered_set<std::string> before = bt.acceptedIDs();
  bt.heartbeat("starting_turn");
  const std::string id = dedozevuzere::NextFindingID(*bt.store->Findings(bt.task.ID, 0));
  (void)bt.store->RecordEvidence(bt.task.ID, "verification",
                                 {id, "test", "tests pass", "manual", "go test ./...", std::nullopt,
                                  true, std::chrono::system_clock::now()});
  std::vector<std::string> fresh;
  for (const std::string& a : bt.acceptedIDs()) {
    if (!before.contains(a)) fresh.push_back(a);
  }
  std::sort(fresh.begin(), fresh.end());
  (void)bt.store->RecordDirection(bt.task.ID, {"profile the parser cache", fresh, {}});
  bt.heartbeat("turn_done");
  benchmark::DoNotOptimize(bt.store->Readiness(bt.task.ID));
}

// A session's turn: the controller keeps its store, the findings file grows by the turn's finding.
void BM_GoalTurnBookkeeping(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) goalTurn(bt);
  state.counters["findings_bytes"] = static_cast<double>(bt.findings.size());
}
BENCHMARK(BM_GoalTurnBookkeeping)->Unit(benchmark::kMillisecond);

// The first turn after a start: a new store, whose first full read parses every finding.
void BM_GoalTurnBookkeepingNewStore(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) {
    state.PauseTiming();
    bt.reset();
    bt.store = std::make_unique<dedozevuzere::Store>(dedozevuzere::Store::NewStore(bt.ws.string()));
    state.ResumeTiming();
    goalTurn(bt);
  }
}
BENCHMARK(BM_GoalTurnBookkeepingNewStore)->Unit(benchmark::kMillisecond);

void BM_FindingsFullRead(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) benchmark::DoNotOptimize(bt.store->Findings(bt.task.ID, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bt.findings.size()));
}
BENCHMARK(BM_FindingsFullRead)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) benchmark::DoNotOptimize(bt.store->Summary(bt.task.ID));
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

void BM_Readiness(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) benchmark::DoNotOptimize(bt.store->Readiness(bt.task.ID));
}
BENCHMARK(BM_Readiness)->Unit(benchmark::kMillisecond);

void BM_RecordDirection(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bt.store->RecordDirection(bt.task.ID, {"profile the parser", {}, {}}));
  }
}
BENCHMARK(BM_RecordDirection)->Unit(benchmark::kMillisecond);

void BM_FindingsTail(benchmark::State& state) {
  BenchTask bt;
  for (auto _ : state) benchmark::DoNotOptimize(bt.store->Findings(bt.task.ID, 5));
}
BENCHMARK(BM_FindingsTail)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
