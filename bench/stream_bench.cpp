// A streamed reply through the OpenAI-compatible client: a recorded SSE body of text, reasoning
// and tool-call deltas (the one openai_bench decodes), served from memory, read by the client's
// reading task and drained by a consumer on the benchmark's thread. The baseline is the line reader
// and the decoder alone over the same body. Context switches per chunk count both threads
// (getrusage of the process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/context.h"
#include "netclient/http.h"
#include "provider/openai/openai.h"
#include "provider/openai/stream_decoder.h"
#include "provider/types.h"
#include "recorded_reply.h"

namespace {

using namespace kestovan;
using provider::Chunk;

// The recorded reply of n events as one body.
std::string RecordedBody(int n) {
  std::string out;
  for (const std::string& line : bench::RecordedReply(n)) out += line + "\n";
  return out;
}

// The recorded body, read in pieces of at most the size a reader asks for, without a copy of
// the whole.
class MemoryBody final : public netclient::ResponseBody {
 public:
  explicit MemoryBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}

 protected:
  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
    if (auto err = ctx.Err()) return base::Fail(err);
    const size_t take = std::min(n, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, take);
    pos_ += take;
    return take;
  }
  void CloseStream() override {}

 private:
  const std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Answers every request with the recorded body.
class MemoryTransport final : public netclient::RoundTripper {
 public:
  explicit MemoryTransport(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  base::Result<netclient::Response> RoundTrip(const base::Context&,
                                              const netclient::Request& req) override {
    netclient::Response resp;
    resp.status = 200;
    resp.status_text = "200 OK";
    resp.headers.Set("Content-Type", "text/event-stream");
    resp.body = std::make_shared<MemoryBody>(data_);
    resp.url = req.url;
    return resp;
  }

 private:
  const std::shared_ptr<const std::string> data_;
};

long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void Report(benchmark::State& state, int64_t chunks, long switches) {
  state.SetItemsProcessed(chunks);
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.counters["csw/chunk"] =
      chunks > 0 ? static_cast<double>(switches) / static_cast<double>(chunks) : 0.0;
}

// The baseline: the body's line reader and the decoder, the chunks dropped.
void BM_DecodeOnly(benchmark::State& state) {
  const auto data = std::make_shared<const std::string>(RecordedBody(int(state.range(0))));
  const base::Context ctx = base::Background();
  int64_t chunks = 0;
  const long switches = ContextSwitches();
  for (auto _ : state) {
    MemoryBody body(data);
    provider::openai::StreamDecoder d("acme");
    const provider::openai::ChunkEmitter emit = [&](Chunk&& c) {
      benchmark::DoNotOptimize(c);
      ++chunks;
      return true;
    };
    for (;;) {
      auto line = body.ReadLine(ctx, 1 << 20);
      if (!line || !*line) break;
      if (d.Line(**line, emit) != provider::openai::StreamDecoder::Step::kContinue) break;
    }
    d.Finish(emit);
  }
  Report(state, chunks, ContextSwitches() - switches);
}
BENCHMARK(BM_DecodeOnly)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's stream: its reading task decodes and hands the chunks over the stream's channel
// to the consumer here.
void BM_ClientStream(benchmark::State& state) {
  const auto data = std::make_shared<const std::string>(RecordedBody(int(state.range(0))));
  provider::openai::Options opts;
  opts.http = netclient::HTTPClient(std::make_shared<MemoryTransport>(data));
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = "https://x.example/v1";
  cfg.Model = "m1";
  auto p = provider::openai::New(cfg, opts);
  if (!p) {
    state.SkipWithError("client");
    return;
  }
  provider::Request req;
  req.Messages = {provider::Message{.Role = "user", .Content = "hi"}};
  const base::Context ctx = base::Background();
  int64_t chunks = 0;
  const long switches = ContextSwitches();
  for (auto _ : state) {
    auto ch = (*p)->Stream(ctx, req);
    if (!ch) {
      state.SkipWithError("stream");
      return;
    }
    while (auto c = (*ch)->Recv(ctx)) {
      if (c->Type == provider::ChunkError) state.SkipWithError("error chunk");
      benchmark::DoNotOptimize(*c);
      ++chunks;
    }
  }
  Report(state, chunks, ContextSwitches() - switches);
}
BENCHMARK(BM_ClientStream)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
