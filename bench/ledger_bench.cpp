// Recording into and querying a turn ledger of 2,000 receipts.
#include <benchmark/benchmark.h>

#include <string>

#include "evidence/ledger.h"
#include "evidence/review.h"

namespace {

using namespace kestovan::evidence;

// Measures filling a ledger and asking it single questions, over a fixed mix of receipts. The
// index alone decides each receipt, cycling through a read, an edit, a shell command and a search,
// so each kind makes up 500 of the 2,000. Recording starts from an empty ledger in every
// iteration, while the queries share one filled ledger and must leave it unchanged.
Receipt BenchReceipt(int i) {
  std::string path = "src/pkg" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".go";
  switch (i % 4) {
    case 0:
      return ReceiptFromToolCall("read_file", R"({"path":")" + path + "\"}", true, true);
    case 1:
      return ReceiptFromToolCall("edit_file", R"({"path":")" + path + R"(","old":"a","new":"b"})",
                                 true, false);
    case 2:
      return ReceiptFromToolCall("bash", R"({"command":"go test ./..."})", true, false);
    default:
      return ReceiptFromToolCall("grep", R"({"pattern":"x","path":"src"})", true, true);
  }
}

std::vector<Receipt> BenchReceipts() {
  std::vector<Receipt> out;
  for (int i = 0; i < 2000; ++i) out.push_back(BenchReceipt(i));
  return out;
}

// Fills a ledger with 2,000 receipts; the time per iteration divided by 2,000 is one Record.
void BM_Record2000(benchmark::State& state) {
  // Receipts are made before the loop, so parsing their arguments is not counted as recording
  // time.
  auto receipts = BenchReceipts();
  for (auto _ : state) {
    Ledger l;
    for (const auto& r : receipts) l.Record(r);
    benchmark::DoNotOptimize(l.Len());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_Record2000)->Unit(benchmark::kMicrosecond);

Ledger& Full() {
  // Filled on the first call and never deleted, so the reference stays valid until the process
  // ends.
  static Ledger* l = [] {
    auto* led = new Ledger;
    for (const auto& r : BenchReceipts()) led->Record(r);
    return led;
  }();
  return *l;
}

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Full().Summary());
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMicrosecond);

void BM_HasReadEvidenceMiss(benchmark::State& state) {
  // Generated paths look like src/pkg5/file5.go, so no receipt names this one.
  for (auto _ : state) benchmark::DoNotOptimize(Full().HasReadEvidenceForPath("src/none.go"));
}
BENCHMARK(BM_HasReadEvidenceMiss)->Unit(benchmark::kMicrosecond);

void BM_MutationRiskAfter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Full().MutationRiskAfter(-1));
}
BENCHMARK(BM_MutationRiskAfter)->Unit(benchmark::kMicrosecond);

void BM_PathsSince(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Full().PathsSince(0));
}
BENCHMARK(BM_PathsSince)->Unit(benchmark::kMicrosecond);

void BM_StructuredReviewMiss(benchmark::State& state) {
  // The receipts hold no review call and no src/a.go, so this asks for something the ledger lacks.
  std::vector<std::string> paths{"src/a.go"};
  for (auto _ : state)
    benchmark::DoNotOptimize(Full().HasStructuredReviewAfter("review", -1, paths));
}
BENCHMARK(BM_StructuredReviewMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
