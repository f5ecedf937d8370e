// A selection menu redraws after every key. The frame holds only the window of rows (the terminal
// height less the fixed lines), so moving the cursor costs the same for ten rows as for a hundred
// thousand; typing into the search filters the whole list once per key. This measures time and
// bytes written per key for a 24-row terminal: cursor moves (down to the end and back) and search
// keys (a letter, then Backspace), over lists of 10, 1,000 and 100,000 rows.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/select.h"
#include "tui/style.h"

namespace {

using namespace kestovan;

std::vector<cli::menuItem> menuRows(int n) {
  std::vector<cli::menuItem> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    rows.push_back({"model-" + std::to_string(i),
                    "a provider model with a description " + std::to_string(i % 97)});
  }
  return rows;
}

// Runs one menu over the keys (then Enter) and adds the keys and bytes it took.
void runMenu(const std::vector<cli::menuItem>& rows, const std::vector<std::string>& keys,
             size_t& bytes) {
  size_t next = 0;
  cli::menuTerminal term;
  term.height = 24;
  term.readKey = [&]() -> kestovan::base::Result<std::string> {
    return next < keys.size() ? keys[next++] : std::string("\r");
  };
  term.write = [&](std::string_view frame) {
    bytes += frame.size();
    benchmark::DoNotOptimize(frame.data());
    return kestovan::base::Error();
  };
  auto picked = cli::runSelectOne(term, "Select a model", rows);
  benchmark::DoNotOptimize(picked);
}

void runKeys(benchmark::State& state, const std::vector<std::string>& keys) {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  const auto rows = menuRows(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) runMenu(rows, keys, bytes);
  const double keys_run =
      static_cast<double>(state.iterations()) * static_cast<double>(keys.size());
  state.SetItemsProcessed(static_cast<int64_t>(keys_run));
  state.counters["bytes_per_key"] = static_cast<double>(bytes) / keys_run;
}

void BM_MenuCursorKeys(benchmark::State& state) {
  // Down past the window and back: every key scrolls or moves inside the window.
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("j");
  for (int i = 0; i < 200; ++i) keys.push_back("\x1b[A");
  runKeys(state, keys);
}
BENCHMARK(BM_MenuCursorKeys)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_MenuSearchKeys(benchmark::State& state) {
  std::vector<std::string> keys = {"/"};
  for (int i = 0; i < 50; ++i) {
    keys.push_back("7");
    keys.push_back("\x7f");
  }
  runKeys(state, keys);
}
BENCHMARK(BM_MenuSearchKeys)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
