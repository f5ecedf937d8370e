// Reading a 16 MiB event-stream answer of the streamable HTTP MCP transport from an in-memory
// body: many small progress events before the response, one result event on a single line, and
// one result event split over many "data:" lines. Baselines over the same bytes: the body's line
// reader alone, and a bare memchr split of the bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "mcp/http_transport.h"
#include "netclient/http.h"

namespace {

using kestovan::mcp::kHTTPBodyLimit;

constexpr size_t kStreamSize = kHTTPBodyLimit - 4096;  // room for the response event

std::string responseEvent() { return "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"; }

// Progress notifications (about 150 bytes each), then the response.
std::string progressStream() {
  std::string s;
  s.reserve(kHTTPBodyLimit);
  for (int i = 0; s.size() < kStreamSize; ++i) {
    s += "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
         "\"params\":{\"progressToken\":\"tok\",\"progress\":" +
         std::to_string(i) + ",\"total\":1000000,\"message\":\"working\"}}\n\n";
  }
  return s + responseEvent();
}

// One response whose result fills the stream: one text item on a single line, or text items of
// about `item` bytes, each on a "data:" line of its own.
std::string resultStream(size_t item) {
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[";
  const std::string tail = "]}}";
  const std::string open = "{\"type\":\"text\",\"text\":\"";
  const std::string close = "\"}";
  if (item == 0) {
    std::string text(kStreamSize - head.size() - tail.size() - open.size() - close.size() - 8, 'x');
    return "data: " + head + open + text + close + tail + "\n\n";
  }
  std::string s;
  s.reserve(kHTTPBodyLimit);
  s += "data: " + head + "\n";
  const std::string line = "data: " + open + std::string(item, 'x') + close;
  while (s.size() + 2 * line.size() + 64 < kStreamSize) s += line + ",\n";
  s += line + "\ndata: " + tail + "\n\n";
  return s;
}

std::string streamFor(int kind) {
  switch (kind) {
    case 0:
      return progressStream();
    case 1:
      return resultStream(0);
    default:
      return resultStream(65536);
  }
}

const char* nameFor(int kind) {
  switch (kind) {
    case 0:
      return "progress events";
    case 1:
      return "one result line";
    default:
      return "result over 64 KiB lines";
  }
}

void BM_ReadSSEResponse(benchmark::State& state) {
  const std::string stream = streamFor(static_cast<int>(state.range(0)));
  kestovan::mcp::Spec spec;
  spec.Name = "bench";
  spec.URL = "http://127.0.0.1:1/mcp";
  auto t = kestovan::mcp::newHTTPTransport(spec);
  if (!t) std::abort();
  size_t progress = 0;
  auto unregister = (*t)->registerProgress("tok", [&](std::string_view) { ++progress; });
  for (auto _ : state) {
    state.PauseTiming();
    auto body = kestovan::netclient::NewStringBody(stream);
    state.ResumeTiming();
    auto r = (*t)->readSSEResponse(kestovan::base::Background(), *body, 1);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->size());
  }
  unregister();
  state.SetLabel(nameFor(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadSSEResponse)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The body's line reader alone over the same bytes.
void BM_ReadLinesOnly(benchmark::State& state) {
  const std::string stream = streamFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto body = kestovan::netclient::NewStringBody(stream);
    state.ResumeTiming();
    size_t lines = 0;
    for (;;) {
      auto line = body->ReadLine(kestovan::base::Background(), kHTTPBodyLimit);
      if (!line || !*line) break;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetLabel(nameFor(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadLinesOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A bare memchr split of the bytes in memory: the floor.
void BM_MemchrSplit(benchmark::State& state) {
  const std::string stream = streamFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = stream.data();
    const char* end = p + stream.size();
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (!nl) break;
      p = static_cast<const char*>(nl) + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetLabel(nameFor(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemchrSplit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
