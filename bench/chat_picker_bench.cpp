// The quick picker of "/model" over 500 models, per key: the key (typing into the query or
// deleting from it, which filters afresh) and the panel drawn at 120 columns, in 256 colours.
// BM_QuickPickerKey cycles through typing "model-4" and deleting it again, so the filter runs over
// every length of query from none to seven characters. The target is under 1 ms per key.
//   chat_picker_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/pickers.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;

cli::quickPicker fiveHundredModels() {
  cli::quickPicker p;
  p.kind = "model";
  p.title = "Select model";
  for (int i = 0; i < 500; ++i) {
    const std::string provider = "provider" + std::to_string(i % 7);
    const std::string model = "model-" + std::to_string(i);
    p.items.push_back({.ID = provider + "/" + model,
                       .Label = provider + "/" + model,
                       .Description = i % 3 == 0 ? "a context window of 128K tokens" : "",
                       .Status = i == 250 ? "active" : ""});
  }
  p.selected = 250;
  return p;
}

void BM_QuickPickerKey(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  cli::quickPicker p = fiveHundredModels();
  const std::string word = "model-4";
  std::vector<tui::KeyMsg> keys;
  for (char c : word) keys.push_back({.key = std::string(1, c), .text = std::string(1, c)});
  for (size_t i = 0; i < word.size(); ++i) keys.push_back({.key = "backspace"});
  size_t next = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto picked = p.handleKey(keys[next]);
    benchmark::DoNotOptimize(picked);
    bytes += p.render(120).size();
    next = (next + 1) % keys.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuickPickerKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
