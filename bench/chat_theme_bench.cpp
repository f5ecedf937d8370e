// The theme sweep's frames.
// BM_ThemeSweepFrame: one composed frame of a 300 × 100 sweep whose two snapshots are rows of
// coloured words (an SGR span every few cells, a hyperlink now and then), the front at range(0)
// percent of the width. The frame budget is 16 ms.
//   chat_theme_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/theme.h"
#include "tui/style.h"

namespace {

using namespace kestovan;

std::vector<std::string> snapshot(const cli::cliPalette& p, int width, int height) {
  std::vector<std::string> rows;
  for (int r = 0; r < height; ++r) {
    std::string row;
    int cells = 0;
    for (int w = 0; cells + 8 <= width; ++w) {
      const cli::cliColor& c = w % 3 == 0 ? p.accent : w % 3 == 1 ? p.faint : p.info;
      if (w % 11 == 0) row += "\x1b]8;;https://example.test/x\x1b\\";
      row += cli::colorText(c, "word" + std::to_string(w % 10) + "漢");
      if (w % 11 == 0) row += "\x1b]8;;\x1b\\";
      row += " ";
      cells += 8;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_ThemeSweepFrame(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  constexpr int kWidth = 300, kHeight = 100;
  cli::themeSweep sweep;
  sweep.before = snapshot(cli::darkCLIPalette(), kWidth, kHeight);
  sweep.after = snapshot(cli::lightCLIPalette(), kWidth, kHeight);
  sweep.width = kWidth;
  sweep.step = kWidth / 18;
  sweep.col = kWidth * static_cast<int>(state.range(0)) / 100;
  for (auto _ : state) benchmark::DoNotOptimize(sweep.render());
}
BENCHMARK(BM_ThemeSweepFrame)->Arg(5)->Arg(50)->Arg(95)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
