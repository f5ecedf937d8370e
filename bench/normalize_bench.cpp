// Clean-up of a whole transcript before each model step: a 2,000-message, ~5 MB conversation of
// tool turns, already well formed (the common case) or with one interrupted turn near the start
// (the list is rebuilt).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "provider/normalize.h"
#include "provider/types.h"

namespace {

using kestovan::provider::Message;
using kestovan::provider::ToolCall;

// A JSON object of about n bytes, as tool arguments look.
std::string Arguments(size_t n, int seed) {
  std::string out = R"({"path":"src/pkg/file_)" + std::to_string(seed) + R"(.go","edits":[)";
  while (out.size() < n) {
    out += R"({"old":"func (s *Server) Listen(addr string) error {\n\treturn nil\n}",)";
    out +=
        R"("new":"func (s *Server) Listen(addr string) error {\n\treturn s.ln.Listen(addr)\n}",)";
    out += R"("count":3,"ratio":-0.25e-3,"ok":true,"none":null},)";
  }
  out.back() = ']';
  out += '}';
  return out;
}

std::string Text(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += "The listener binds 0.0.0.0:8443 unless ADDR is set; ";
  return out;
}

// Groups of six messages (about 15 KB): user, assistant with two calls, two results, answer.
std::vector<Message> Transcript(size_t messages) {
  std::vector<Message> out;
  out.reserve(messages);
  for (int g = 0; out.size() + 6 <= messages; g++) {
    Message user;
    user.Role = "user";
    user.Content = Text(1000);
    out.push_back(std::move(user));

    Message turn;
    turn.Role = "assistant";
    turn.ReasoningContent = Text(300);
    for (int k = 0; k < 2; k++) {
      ToolCall c;
      c.ID = "call_" + std::to_string(g) + "_" + std::to_string(k);
      c.Name = k == 0 ? "edit_file" : "read_file";
      c.Arguments = Arguments(1500, g * 2 + k);
      turn.ToolCalls.push_back(std::move(c));
    }
    std::vector<Message> results;
    for (const ToolCall& c : turn.ToolCalls) {
      Message r;
      r.Role = "tool";
      r.ToolCallID = c.ID;
      r.Name = c.Name;
      r.Content = Text(5000);
      results.push_back(std::move(r));
    }
    out.push_back(std::move(turn));
    for (auto& r : results) out.push_back(std::move(r));

    Message answer;
    answer.Role = "assistant";
    answer.Content = Text(1000);
    out.push_back(std::move(answer));
  }
  return out;
}

size_t Bytes(const std::vector<Message>& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) {
    n += m.Content.size() + m.ReasoningContent.size();
    for (const auto& c : m.ToolCalls) n += c.Arguments.size();
  }
  return n;
}

const std::vector<Message>& Clean() {
  static const std::vector<Message> msgs = Transcript(2000);
  return msgs;
}

// The first tool turn lost its second result (interrupted), so the whole list is rebuilt.
const std::vector<Message>& Interrupted() {
  static const std::vector<Message> msgs = [] {
    std::vector<Message> m = Clean();
    m.erase(m.begin() + 3);
    return m;
  }();
  return msgs;
}

void Report(benchmark::State& state, const std::vector<Message>& msgs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(msgs)));
  state.counters["messages"] = static_cast<double>(msgs.size());
}

void BM_SanitizeToolPairing_Clean(benchmark::State& state) {
  const auto& msgs = Clean();
  for (auto _ : state) {
    auto out = kestovan::provider::SanitizeToolPairing(msgs);
    benchmark::DoNotOptimize(out.size());
  }
  Report(state, msgs);
}
BENCHMARK(BM_SanitizeToolPairing_Clean)->Unit(benchmark::kMillisecond);

void BM_NormalizeSessionMessages_Clean(benchmark::State& state) {
  const auto& msgs = Clean();
  for (auto _ : state) {
    auto out = kestovan::provider::NormalizeSessionMessages(msgs);
    benchmark::DoNotOptimize(out.size());
  }
  Report(state, msgs);
}
BENCHMARK(BM_NormalizeSessionMessages_Clean)->Unit(benchmark::kMillisecond);

void BM_ModelMessagesThenSanitize_Clean(benchmark::State& state) {
  const auto& msgs = Clean();
  for (auto _ : state) {
    auto out = kestovan::provider::SanitizeToolPairing(kestovan::provider::ModelMessages(msgs));
    benchmark::DoNotOptimize(out.size());
  }
  Report(state, msgs);
}
BENCHMARK(BM_ModelMessagesThenSanitize_Clean)->Unit(benchmark::kMillisecond);

void BM_SanitizeToolPairing_Interrupted(benchmark::State& state) {
  const auto& msgs = Interrupted();
  for (auto _ : state) {
    auto out = kestovan::provider::SanitizeToolPairing(msgs);
    benchmark::DoNotOptimize(out.size());
  }
  Report(state, msgs);
}
BENCHMARK(BM_SanitizeToolPairing_Interrupted)->Unit(benchmark::kMillisecond);

// The loader's case: the list is handed over and comes back rebuilt by moving its messages.
void BM_NormalizeSessionMessages_InterruptedMoved(benchmark::State& state) {
  const auto& msgs = Interrupted();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Message> copy = msgs;
    state.ResumeTiming();
    auto out = kestovan::provider::NormalizeSessionMessages(std::move(copy));
    benchmark::DoNotOptimize(out.size());
    state.PauseTiming();  // freeing the lists is not the clean-up's cost
    {
      auto drop = std::move(out);
      std::vector<Message>().swap(copy);
    }
    state.ResumeTiming();
  }
  Report(state, msgs);
}
BENCHMARK(BM_NormalizeSessionMessages_InterruptedMoved)->Unit(benchmark::kMillisecond);

// For scale: what copying the whole transcript costs.
void BM_CopyTranscript(benchmark::State& state) {
  const auto& msgs = Clean();
  for (auto _ : state) {
    std::vector<Message> copy = msgs;
    benchmark::DoNotOptimize(copy.data());
  }
  Report(state, msgs);
}
BENCHMARK(BM_CopyTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
