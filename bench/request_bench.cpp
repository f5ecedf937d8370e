// One model request step per wire client, as each step of a long conversation pays it: the
// message clean-up, writing the JSON body, and handing the body to netclient (the request record,
// then one redirect hop's copy of the request). Over 2,000 messages (~6 MB of body) and 8,000
// (~25 MB), so that growth beyond linear shows. Beside each, memcpy_ms: one memcpy of a body of
// the same size in the same run, the floor of any step that touches every byte once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netclient/http.h"
#include "provider/anthropic/request.h"
#include "provider/openai/request.h"
#include "provider/openai/settings.h"
#include "provider/responses/request.h"
#include "provider/transcript_fixture.h"
#include "provider/types.h"

namespace {

using namespace kestovan;

const provider::Request& Conversation(size_t messages) {
  static std::map<size_t, provider::Request> cache;
  auto [it, added] = cache.try_emplace(messages);
  if (added) {
    it->second.Messages = provider::fixture::Transcript(messages);
    it->second.Tools = provider::fixture::Tools();
    it->second.Temperature = 0.7;
    it->second.MaxTokens = 8192;
  }
  return it->second;
}

// Milliseconds of one memcpy of n bytes (the best of a few).
double MemcpyMs(size_t n) {
  std::vector<char> from(n, 'x');
  std::vector<char> to(n);
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), n);
    benchmark::ClobberMemory();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  benchmark::DoNotOptimize(to.data());
  return best;
}

// Hands the body over as a client does: into the request record, then a redirect hop's copy.
size_t HandOver(netclient::Request req) {
  netclient::Request hop = req;
  benchmark::DoNotOptimize(hop);
  return hop.body.size();
}

void Report(benchmark::State& state, size_t bytes) {
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["memcpy_ms"] = MemcpyMs(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_OpenAIStep(benchmark::State& state) {
  provider::openai::Settings s;
  s.name = "orcalume";
  s.model = "orcalume-v4-pro";
  s.baseURL = "https://api.orcalume.com";
  s.chatURL = s.baseURL + "/chat/completions";
  s.orcalume = true;
  s.effort = "high";
  const provider::Request& req = Conversation(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto chat =
        provider::openai::buildRequest(s, req.Messages, req.Tools, req.Temperature, req.MaxTokens);
    auto body = provider::openai::MarshalJSON(chat);
    if (!body) state.SkipWithError("marshal failed");
    bytes = HandOver(provider::openai::newHTTPRequest(s, s.chatURL, std::move(*body)));
  }
  Report(state, bytes);
}
BENCHMARK(BM_OpenAIStep)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_AnthropicStep(benchmark::State& state) {
  provider::anthropic::RequestSettings s;
  s.model = "m-1";
  s.thinking = "adaptive";
  s.effort = "high";
  const provider::Request& req = Conversation(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = provider::anthropic::BuildRequestBody(s, req);
    if (!body) state.SkipWithError("marshal failed");
    netclient::Request r;
    r.method = "POST";
    r.body = std::move(*body);
    bytes = HandOver(std::move(r));
  }
  Report(state, bytes);
}
BENCHMARK(BM_AnthropicStep)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ResponsesStep(benchmark::State& state) {
  const provider::responses::RequestSettings s{"m-1", "high", "stateless"};
  const provider::Request& req = Conversation(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto built = provider::responses::BuildRequestBody(s, req, {}, false);
    if (!built) state.SkipWithError("marshal failed");
    netclient::Request r;
    r.method = "POST";
    r.body = std::move(built->body);
    bytes = HandOver(std::move(r));
    benchmark::DoNotOptimize(built->messages);
  }
  Report(state, bytes);
}
BENCHMARK(BM_ResponsesStep)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
