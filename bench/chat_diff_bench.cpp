// The diff view of an edit: a unified diff of 999 rows (hunks of Go code with added, removed and
// context lines) drawn as the chat's diff block, highlighted, in 256 colours, at width 120.
// BM_DiffBlockUnfolded: every row drawn (no row limit), the target being under 100 ms per 1,000
// rows. BM_DiffBlockFolded: the chat's default limit of 40 rows (only the kept rows are drawn).
// BM_DiffBlockPlain: without colour (no highlighting).
//   chat_diff_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/diffview.h"
#include "tui/style.h"

namespace {

using namespace kestovan;

// 999 rows: 40 hunks of 8 context, 6 removed and 10 added lines, "⋮" between them.
std::string thousandRowDiff() {
  std::string d = "--- a/internal/server/handler.go\n+++ b/internal/server/handler.go\n";
  for (int h = 0; h < 40; ++h) {
    const int at = 10 + h * 40;
    d += fmt::format("@@ -{},14 +{},13 @@ func handle{}(w http.ResponseWriter) error {{\n", at, at,
                     h);
    for (int i = 0; i < 4; ++i)
      d += fmt::format(" \tvalue{} := compute(ctx, \"key-{}\", {})\n", i, i, h);
    for (int i = 0; i < 6; ++i) {
      d += fmt::format("-\tif err := store.Put(ctx, key{}, value{}); err != nil {{ return err }}\n",
                       i, i);
    }
    for (int i = 0; i < 5; ++i) {
      d += fmt::format(
          "+\t// Stored under the new key.\n+\tif err := store.Set(ctx, k{}, v{}); err != nil {{\n",
          i, i);
    }
    for (int i = 0; i < 4; ++i)
      d += fmt::format(" \treturn fmt.Errorf(\"handle: %w\", errs[{}])\n", i);
  }
  return d;
}

void run(benchmark::State& state, tui::ColorProfile profile, int limit) {
  tui::SetColorProfile(profile);
  const std::string diff = thousandRowDiff();
  size_t rows = 0;
  for (auto _ : state) {
    auto block = cli::diffBlock("edit_file", R"({"path":"internal/server/handler.go"})", diff, 250,
                                300, 120, limit);
    rows = block.size() - 1;
    benchmark::DoNotOptimize(block);
  }
  state.counters["rows"] = static_cast<double>(rows);
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

void BM_DiffBlockUnfolded(benchmark::State& s) { run(s, tui::ColorProfile::kANSI256, 0); }
void BM_DiffBlockFolded(benchmark::State& s) { run(s, tui::ColorProfile::kANSI256, 40); }
void BM_DiffBlockPlain(benchmark::State& s) { run(s, tui::ColorProfile::kNone, 0); }

BENCHMARK(BM_DiffBlockUnfolded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffBlockFolded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffBlockPlain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
