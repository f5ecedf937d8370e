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
#include "provider/types.h"
#include "recorded_reply.h"

namespace {

using namespace kestovan;
using provider::Chunk;
using provider::Message;
using provider::ToolCall;

std::string Filler(size_t n, int seed) {
  static const std::string words =
      "the quick brown fox jumps over the lazy dog while \"quoted\" <tags> & tabs\t and "
      "newlines\n keep the escaper busy; unicode too: héllo wörld ✓ ";
  std::string out;
  out.reserve(n);
  size_t i = static_cast<size_t>(seed) % words.size();
  while (out.size() < n) {
    out += words[i];
    i = (i + 1) % words.size();
  }
  return out;
}

// 2,000 messages of about 5 MB: user turns, assistant turns with reasoning and two tool calls,
// and their two results.
std::vector<Message> Transcript() {
  std::vector<Message> out;
  out.reserve(2000);
  int n = 0;
  while (out.size() < 2000) {
    Message u;
    u.Role = "user";
    u.Content = Filler(1000, n);
    out.push_back(u);

    Message a;
    a.Role = "assistant";
    a.Content = Filler(400, n + 1);
    a.ReasoningContent = Filler(800, n + 2);
    for (int k = 0; k < 2; ++k) {
      ToolCall c;
      c.ID = fmt::format("call_{}_{}", n, k);
      c.Name = k == 0 ? "read_file" : "grep";
      c.Arguments = fmt::format(R"({{"path":"src/module_{}/file_{}.cpp","limit":200}})", n, k);
      a.ToolCalls.push_back(c);
    }
    out.push_back(a);

    for (int k = 0; k < 2; ++k) {
      Message t;
      t.Role = "tool";
      t.ToolCallID = a.ToolCalls[k].ID;
      t.Name = a.ToolCalls[k].Name;
      t.Content = Filler(4150, n + 3 + k);
      out.push_back(t);
    }
    ++n;
  }
  out.resize(2000);
  return out;
}

std::vector<provider::ToolSchema> Tools() {
  std::vector<provider::ToolSchema> out;
  for (int i = 0; i < 30; ++i) {
    provider::ToolSchema t;
    t.Name = fmt::format("tool_{}", i);
    t.Description = Filler(300, i);
    t.Parameters = fmt::format(
        R"({{"properties":{{"path":{{"description":"{}","type":"string"}},"limit":{{"type":"integer"}}}},"required":["path"],"type":"object"}})",
        "A path relative to the workspace root");
    out.push_back(t);
  }
  return out;
}

void BM_BuildRequest(benchmark::State& state) {
  provider::openai::Settings s;
  s.name = "orcalume";
  s.model = "orcalume-v4-pro";
  s.baseURL = "https://api.orcalume.com";
  s.orcalume = true;
  s.effort = "high";
  const auto messages = Transcript();
  const auto tools = Tools();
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
