// One tool result looked up in a large conversation: the controller scans the session's shared
// snapshot instead of copying the conversation per call.
//
// BM_ControllerToolResult/N: a session of N tool rounds (an assistant call and a 4 KiB result
// each, about 4 MB per 1 000 rounds); each iteration asks for the result of the first round, the
// worst case of the backward scan. The cost follows the number of messages read, not their bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "controller_over_agent.h"

namespace {

using namespace kestovan;

constexpr size_t kToolResultBenchBytes = 4 * 1024;

void BM_ControllerToolResult(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  auto sess = std::make_shared<session::Session>();
  for (int i = 0; i < rounds; i++) {
    const std::string id = "call_" + std::to_string(i);
    provider::Message call;
    call.Role = "assistant";
    call.ToolCalls = {{.ID = id, .Name = "read_file", .Arguments = R"({"path":"a.txt"})"}};
    sess->Add(std::move(call));
    provider::Message result;
    result.Role = "tool";
    result.ToolCallID = id;
    result.Content = std::string(kToolResultBenchBytes, static_cast<char>('a' + i % 26));
    sess->Add(std::move(result));
  }
  auto built = bench::NewControllerOverAgent(sess);
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  auto& c = built->controller;
  for (auto _ : state) {
    auto got = c->ToolResult("call_0");
    if (!got) {
      state.SkipWithError("no result");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  c->Close();
}
BENCHMARK(BM_ControllerToolResult)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
