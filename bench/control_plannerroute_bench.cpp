// Time of one planner route decision for long prompts (10 KB and 100 KB): prose with quotes,
// file names, mentions and Chinese text that holds no term of the gate's vocabularies, so every
// rule runs and every list is searched to its end before the feature rules decide.
#include <benchmark/benchmark.h>

#include <string>

#include "base/context.h"
#include "control/plannerroute.h"

namespace {

std::string plannerBenchPrompt(size_t size) {
  const std::string paragraph =
      "Why does the parser in src/lib/parse.go keep the 'old state' between calls when the "
      "\"cache\" is cold? The notes of @team mention \u4e00\u4e9b\u65e7\u7684\u4ee3\u7801 and a "
      "\u201cslow path\u201d that we don't understand yet (see docs/notes.txt for context).\n";
  std::string text = "Consider this: ";
  while (text.size() < size) text += paragraph;
  return text;
}

void BM_DecidePlannerRoute(benchmark::State& state) {
  const std::string prompt = plannerBenchPrompt(static_cast<size_t>(state.range(0)));
  const kestovan::base::Context ctx = kestovan::base::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestovan::control::DecidePlannerRoute(ctx, prompt));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(prompt.size()));
}
BENCHMARK(BM_DecidePlannerRoute)->Arg(10 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
