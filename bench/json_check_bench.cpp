// The fast check of JSON text (rpcwire::ValidJSON) against base::ValidJson, whose answers it
// gives: 8 MiB of small objects, 8 MiB of one long ASCII string, 8 MiB of one string of mostly
// non-ASCII text, and a 200-byte request frame. Arg 0 runs base::ValidJson, arg 1 ValidJSON.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "rpcwire/json_check.h"

namespace {

// Times two JSON validators on the same texts, so a pair of runs differs only in the checker
// called. Each benchmark builds its text once in a function-local static and hands it to one
// shared loop, which picks the checker from the argument. Throughput is reported in bytes, so
// texts of different sizes can be compared.
constexpr size_t kLarge = size_t{8} << 20;

std::string SmallObjects() {
  std::string s = "[";
  // Stopping 200 bytes early leaves room for one more object, which is under 100 bytes, and the
  // closing bracket, so the text stays below kLarge.
  for (int i = 0; s.size() < kLarge - 200; ++i) {
    if (i > 0) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(i) +
         "\",\"tags\":[\"a\",\"b\"],\"ok\":true,\"score\":1.5}";
  }
  return s + "]";
}

std::string LongString() { return "\"" + std::string(kLarge - 2, 'x') + "\""; }

std::string LongNonAsciiString() {
  std::string s = "\"";
  while (s.size() < kLarge - 16) s += "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9t\xC3\xA9 ";
  return s + "\"";
}

std::string Frame() {
  return R"({"jsonrpc":"2.0","id":17,"method":"session/prompt","params":{"sessionId":)"
         R"("s-0123456789abcdef","text":"hello there, please look at src/main.cpp","mode":"ask",)"
         R"("attachments":[],"budget":1.5}})";
}

void Run(benchmark::State& state, const std::string& text) {
  const bool fast = state.range(0) != 0;
  // Both checkers must accept the text before timing starts; a rejected text could end a check
  // early and make its time meaningless.
  if (!kestovan::rpcwire::ValidJSON(text) || !kestovan::base::ValidJson(text)) {
    state.SkipWithError("the text is not valid JSON");
    return;
  }
  for (auto _ : state) {
    bool ok = fast ? kestovan::rpcwire::ValidJSON(text) : kestovan::base::ValidJson(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_SmallObjects(benchmark::State& state) {
  static const std::string text = SmallObjects();
  Run(state, text);
}
BENCHMARK(BM_SmallObjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LongString(benchmark::State& state) {
  static const std::string text = LongString();
  Run(state, text);
}
BENCHMARK(BM_LongString)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LongNonAsciiString(benchmark::State& state) {
  static const std::string text = LongNonAsciiString();
  Run(state, text);
}
BENCHMARK(BM_LongNonAsciiString)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Frame(benchmark::State& state) {
  static const std::string text = Frame();
  Run(state, text);
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
