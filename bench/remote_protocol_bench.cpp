// The Remote V1 validation engine on the largest frame the protocol allows: strict decoding and
// validation of an 8 MiB "session/list" result holding ~50k session summaries (target: well
// under 100 ms at -O2), the text check alone, the encoding, and a small result (microseconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "remote/protocol/records_session.h"
#include "remote/protocol/validate.h"
#include "rpcwire/json_check.h"

namespace {

using namespace kestovan::remote::protocol;

// A "session/list" result of the frame limit's size: ~50k session summaries.
std::string bigFrame() {
  std::string s = R"({"items":[)";
  const size_t limit = (8u << 20) - 64;
  for (int i = 0;; ++i) {
    std::string e = R"({"target":{"workspaceId":"w_1","sessionId":"s_)";
    e += std::to_string(i);
    e += R"("},"topicId":"t_1","title":"Fix \"it\")";
    e += R"(","preview":"","turns":)";
    e += std::to_string(i % 97);
    e += R"(,"createdAtMs":)";
    e += std::to_string(i);
    e += R"(,"lastActivityAtMs":)";
    e += std::to_string(2 * i);
    e += R"(,"recoveryInterrupted":false)";
    if (i % 8 == 0) {
      e += R"(,"runtime":{"runtimeEpoch":"r_1","running":true,"pendingPrompt":false,)";
      e += R"("activeJobs":1})";
    }
    e += '}';
    if (s.size() + e.size() + 40 >= limit) break;
    if (s.back() != '[') s += ',';
    s += e;
  }
  s += R"(],"hasMore":true,"nextCursor":"cursor_1"})";
  return s;
}

void BM_DecodeAndValidate8MiB(benchmark::State& state) {
  const std::string frame = bigFrame();
  size_t entries = 0;
  for (auto _ : state) {
    auto r = decodeAndValidate<SessionListResult>(frame);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    entries = r->Items.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeAndValidate8MiB)->Unit(benchmark::kMillisecond);

// The text check alone, which the decoder runs once before its walk.
void BM_ValidJSON8MiB(benchmark::State& state) {
  const std::string frame = bigFrame();
  for (auto _ : state) benchmark::DoNotOptimize(kestovan::rpcwire::ValidJSON(frame));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ValidJSON8MiB)->Unit(benchmark::kMillisecond);

void BM_Encode8MiB(benchmark::State& state) {
  auto r = decodeAndValidate<SessionListResult>(bigFrame());
  if (!r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto e = Encode(*r);
    bytes = e ? e->size() : 0;
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode8MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeAndValidateSmall(benchmark::State& state) {
  const std::string frame =
      R"({"items":[{"target":{"workspaceId":"workspace_0123456789abcdef","sessionId":"s"},)"
      R"("topicId":"t","title":"Fix it","preview":"","turns":2,"createdAtMs":1,)"
      R"("lastActivityAtMs":2,"recoveryInterrupted":false}],"hasMore":false})";
  for (auto _ : state) {
    auto r = decodeAndValidate<SessionListResult>(frame);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeAndValidateSmall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
