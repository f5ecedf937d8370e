// The OpenAI-compatible client's own costs: building the request body of a long transcript, and
// turning a recorded reply stream into chunks (without the network).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "provider/openai/request.h"
#include "provider/openai/settings.h"
#include "provider/openai/stream_decoder.h"
#include "provider/transcript_fixture.h"
#include "provider/types.h"
#include "recorded_reply.h"

namespace {

using namespace kestovan;
using provider::Chunk;

void BM_BuildRequest(benchmark::State& state) {
  provider::openai::Settings s;
  s.name = "orcalume";
  s.model = "orcalume-v4-pro";
  s.baseURL = "https://api.orcalume.com";
  s.orcalume = true;
  s.effort = "high";
  const auto messages = provider::fixture::Transcript(2000);
  const auto tools = provider::fixture::Tools();
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = provider::openai::buildRequest(s, messages, tools, 0.7, 8192);
    auto body = provider::openai::MarshalJSON(req);
    if (!body) state.SkipWithError("marshal failed");
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_BuildRequest)->Unit(benchmark::kMillisecond);

void BM_DecodeReply(benchmark::State& state) {
  const auto lines = bench::RecordedReply(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  int64_t chunks = 0;
  for (auto _ : state) {
    provider::openai::StreamDecoder d("orcalume");
    provider::openai::ChunkEmitter emit = [&](Chunk&& c) {
      benchmark::DoNotOptimize(c);
      ++chunks;
      return true;
    };
    for (const auto& l : lines) {
      if (d.Line(l, emit) != provider::openai::StreamDecoder::Step::kContinue) break;
    }
    d.Finish(emit);
  }
  state.SetItemsProcessed(state.range(0) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeReply)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same, each chunk handed over an unbuffered channel to a consumer thread, as Stream does.
void BM_DecodeReplyThroughChannel(benchmark::State& state) {
  const auto lines = bench::RecordedReply(static_cast<int>(state.range(0)));
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    base::Chan<Chunk> ch(0);
    std::jthread consumer([&] {
      while (auto c = ch.Recv(ctx)) benchmark::DoNotOptimize(*c);
    });
    provider::openai::StreamDecoder d("orcalume");
    provider::openai::ChunkEmitter emit = [&](Chunk&& c) { return ch.Send(ctx, std::move(c)); };
    for (const auto& l : lines) {
      if (d.Line(l, emit) != provider::openai::StreamDecoder::Step::kContinue) break;
    }
    d.Finish(emit);
    ch.Close();
  }
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_DecodeReplyThroughChannel)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
