// The session message list and its digest over a long conversation: what a model step pays for
// its snapshot and the appends after it, and what a save pays to digest and search the list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "session/session.h"
#include "session/storage.h"

namespace {

using kestovan::provider::Message;
using kestovan::provider::ToolCall;
using kestovan::session::Session;

// A conversation of n messages: user turns, assistant replies with a tool call each, tool results
// of a few KiB.
std::vector<Message> conversation(size_t n) {
  std::vector<Message> out;
  out.push_back(Message{.Role = "system", .Content = std::string(6000, 's')});
  for (size_t i = 1; i < n; ++i) {
    Message m;
    switch (i % 3) {
      case 0:
        m.Role = "user";
        m.Content = "please look at file " + std::to_string(i) + std::string(200, 'u');
        break;
      case 1:
        m.Role = "assistant";
        m.Content = std::string(300, 'a');
        m.ToolCalls = {
            ToolCall{.ID = "call_" + std::to_string(i),
                     .Name = "read_file",
                     .Arguments = R"({"path":"src/file)" + std::to_string(i) + R"(.cpp"})"}};
        break;
      default:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Content = std::string(3000, 't');
        break;
    }
    m.CreatedAt = 1765000000000 + static_cast<int64_t>(i);
    out.push_back(std::move(m));
  }
  return out;
}

// A step: a snapshot goes out (and is held), then the reply is appended: the list is copied once.
void BM_SnapshotThenAdd(benchmark::State& state) {
  const auto base = conversation(static_cast<size_t>(state.range(0)));
  Session s;
  s.Replace(base);
  const Message reply{.Role = "assistant", .Content = std::string(300, 'r')};
  for (auto _ : state) {
    auto snap = s.Snapshot();
    benchmark::DoNotOptimize(snap.size());
    s.Add(reply);
    state.PauseTiming();
    snap = {};
    s.Replace(base);  // back to the same length
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotThenAdd)->Arg(2000)->Unit(benchmark::kMicrosecond);

// A round's snapshot handed to 8 calls (shared) against a copy per call.
void BM_RoundSnapshotShared(benchmark::State& state) {
  Session s;
  s.Replace(conversation(2000));
  for (auto _ : state) {
    std::vector<kestovan::provider::SharedMessages> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(s.Snapshot());
    benchmark::DoNotOptimize(calls.data());
  }
}
BENCHMARK(BM_RoundSnapshotShared)->Unit(benchmark::kMicrosecond);

void BM_RoundSnapshotCopied(benchmark::State& state) {
  Session s;
  s.Replace(conversation(2000));
  for (auto _ : state) {
    std::vector<std::vector<Message>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(s.Snapshot().get());
    benchmark::DoNotOptimize(calls.data());
  }
}
BENCHMARK(BM_RoundSnapshotCopied)->Unit(benchmark::kMicrosecond);

void BM_DigestAndSize(benchmark::State& state) {
  const auto msgs = conversation(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestovan::session::digestAndSizeSessionMessages(msgs));
  }
}
BENCHMARK(BM_DigestAndSize)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The prefix-depth search over the whole list (the baseline is the full list: the worst case).
void BM_PrefixDigestDepth(benchmark::State& state) {
  const auto msgs = conversation(static_cast<size_t>(state.range(0)));
  const auto d = kestovan::session::digestSessionMessages(msgs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestovan::session::messagesPrefixDigestDepth(msgs, d));
  }
}
BENCHMARK(BM_PrefixDigestDepth)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
