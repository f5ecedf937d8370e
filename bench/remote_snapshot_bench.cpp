// The encoding of an externalized owner on the largest frame the protocol allows: a session
// snapshot whose transcript (8 MiB of JSON lines, quotes and newlines to escape) is the one
// externalized place; the field-by-field encoding, the re-read into a tree keeping number
// literals, the null written at the place and the sorted re-encoding (target: well under 100 ms
// at -O2). Beside it, the same snapshot with nothing externalized (the field-by-field encoding
// alone) and a small snapshot with one place (microseconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "remote/protocol/records_events.h"
#include "remote/protocol/validate.h"

namespace {

using namespace kestovan::remote::protocol;

// The lines of a transcript file up to about `bytes`.
std::string transcript(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += R"({"role":"assistant","content":"step )";
    s += std::to_string(i);
    s += R"(: read \"src/main.cpp\" and ran the tests; 12 passed, 0 failed","tokens":)";
    s += std::to_string(i % 4096);
    s += "}\n";
  }
  s.resize(bytes);
  return s;
}

SessionSnapshot snapshot(size_t transcript_bytes, bool externalized) {
  SessionSnapshot s;
  s.SnapshotID = "snapshot_00000000000000000001";
  s.HostEpoch = "host_1";
  s.Target = {.WorkspaceID = "workspace_1", .SessionID = "session_1"};
  s.RuntimeEpoch = "runtime_1";
  s.BoundarySeq = 4711;
  s.Meta.TopicID = "topic_1";
  s.Meta.Title = "Fix the build";
  s.Meta.Capabilities = FrozenCapabilities();
  s.History.SnapshotID = s.SnapshotID;
  for (int i = 0; i < 40; ++i) {
    s.History.Messages.push_back(
        {.Role = i % 2 == 0 ? "user" : "assistant", .Content = "message " + std::to_string(i)});
  }
  s.History.EndTurn = s.History.TotalTurns = s.History.ActualTurns = 20;
  s.Runtime.LiveEvents = {RawJSON{R"({"kind":"usage","usage":{"cost":0.0150,"currency":"$"}})"}};
  s.Mirror.SessionJSONL = transcript(transcript_bytes);
  if (externalized) {
    s.Externalized = {{.JSONPointer = "/mirror/session.jsonl",
                       .ContentRef = "content_000000000000000000000001",
                       .TotalBytes = static_cast<int64_t>(transcript_bytes),
                       .SHA256 = std::string(64, 'a')}};
  }
  return s;
}

void encode(benchmark::State& state, size_t bytes, bool externalized) {
  const SessionSnapshot s = snapshot(bytes, externalized);
  for (auto _ : state) {
    auto out = s.MarshalJSON();
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
}

constexpr size_t kMax = (8u << 20) - 4096;

void BM_SnapshotExternalized8MiB(benchmark::State& state) { encode(state, kMax, true); }
void BM_SnapshotInline8MiB(benchmark::State& state) { encode(state, kMax, false); }
void BM_SnapshotExternalizedSmall(benchmark::State& state) { encode(state, 512, true); }

BENCHMARK(BM_SnapshotExternalized8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotInline8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotExternalizedSmall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
