// Every event of a one-shot run with "--output-format stream-json" passes the run output sink:
// totals updated, the event turned into its wire form, written as one JSON line by one write
// call. This measures events per second of that sink writing to /dev/null, for a mix like a
// tool-heavy turn (streamed text, tool dispatch and result with a 2 KB output, usage), and for
// the redacted "events-jsonl" form of the same events.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/run_output.h"

namespace {

using namespace kestovan;

std::vector<event::Event> cliOutputBenchEvents() {
  std::vector<event::Event> events;
  auto usage = std::make_shared<provider::Usage>();
  usage->PromptTokens = 12000;
  usage->CompletionTokens = 300;
  usage->CacheHitTokens = 11000;
  usage->CacheMissTokens = 1000;
  auto pricing = std::make_shared<provider::Pricing>();
  pricing->CacheHit = 0.1;
  pricing->Input = 1;
  pricing->Output = 4;
  pricing->Currency = "USD";
  for (int i = 0; i < 8; ++i) {
    event::Event text;
    text.Kind = event::Kind::Text;
    text.Text = "Reading the <config> & checking the tests of round " + std::to_string(i);
    events.push_back(text);
  }
  event::Event dispatch;
  dispatch.Kind = event::Kind::ToolDispatch;
  dispatch.Tool.ID = "call_7c1e";
  dispatch.Tool.Name = "read_file";
  dispatch.Tool.Args = R"({"path":"src/cli/run_output.cpp","offset":1,"limit":200})";
  dispatch.Tool.ReadOnly = true;
  events.push_back(dispatch);
  event::Event result = dispatch;
  result.Kind = event::Kind::ToolResult;
  result.Tool.Output = std::string(2048, 'x');
  result.Tool.DurationMs = 4;
  events.push_back(result);
  event::Event u;
  u.Kind = event::Kind::Usage;
  u.Usage = usage;
  u.Pricing = pricing;
  events.push_back(u);
  return events;
}

void runCliOutputBench(benchmark::State& state, cli::runOutputFormat format) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open /dev/null");
    return;
  }
  const auto events = cliOutputBenchEvents();
  cli::runOutputSink sink(format, cli::fdOutputWriter(fd));
  for (auto _ : state) {
    for (const auto& e : events) sink.Emit(e);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  close(fd);
}

void BM_StreamJSONToDevNull(benchmark::State& state) {
  runCliOutputBench(state, cli::runOutputFormat::StreamJSON);
}
BENCHMARK(BM_StreamJSONToDevNull);

void BM_EventsJSONLToDevNull(benchmark::State& state) {
  runCliOutputBench(state, cli::runOutputFormat::EventsJSONL);
}
BENCHMARK(BM_EventsJSONLToDevNull);

}  // namespace

BENCHMARK_MAIN();
