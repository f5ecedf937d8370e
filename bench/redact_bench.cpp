// Throughput of secret redaction over large texts (logs, tool output, transcripts): 10 MB of
// mixed log and source text, without secrets and with a secret every few dozen lines.
#include <benchmark/benchmark.h>

#include <string>

#include "secrets/redact.h"

namespace {

constexpr size_t kSize = 10 << 20;

std::string Text(bool with_secrets) {
  const char* plain[] = {
      "2024-05-01T12:00:00Z INFO request handled path=/v1/models status=200 dur=12ms\n",
      "    for (size_t i = 0; i < items.size(); ++i) { total += items[i].weight; }\n",
      "Compiling src/agent/loop.cpp -> build/agent/loop.o (flags: -O2 -g -Wall)\n",
      "{\"name\": \"fetch\", \"url\": \"https://example.com/api/items?page=3\", \"ok\": true}\n",
      "The quick brown fox jumps over the lazy dog; retry in 5s, attempt 3 of 10.\n",
  };
  const char* secret[] = {
      "export OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx0123456789\n",
      "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl'\n",
      "git remote add origin https://bot:ghp_abcdefghijklmnopqrstuvwxyz0123456789@example.com\n",
      "Set-Cookie: session=0123456789abcdef; Path=/; HttpOnly\n",
  };
  std::string out;
  out.reserve(kSize + 256);
  size_t n = 0;
  while (out.size() < kSize) {
    if (with_secrets && n % 40 == 39) {
      out += secret[(n / 40) % 4];
    } else {
      out += plain[n % 5];
    }
    ++n;
  }
  return out;
}

void BM_Redact(benchmark::State& state) {
  const std::string text = Text(state.range(0) != 0);
  for (auto _ : state) {
    std::string out = kestovan::secrets::Redact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Redact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RedactCredentials(benchmark::State& state) {
  const std::string text = Text(true);
  for (auto _ : state) {
    std::string out = kestovan::secrets::RedactCredentials(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactCredentials)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
