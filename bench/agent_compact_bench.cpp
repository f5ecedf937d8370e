// Compaction planning over a long conversation: 10,000 messages (a system prompt, 2,500 rounds of
// a user turn, an assistant call, a tool result of ~2 KB with an error now and then, and an
// assistant note), a 200,000-token window and a reported prompt size. A plan computes the
// tokens-per-byte ratio once, then the pinned prefix, the tail, the keep flags and the partition
// of the fold range. Beside it, for comparison: the same plan with the ratio summed over the whole
// conversation again for every user turn it tests, as a planner without the cached ratio pays.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/compactplan.h"
#include "agent/options.h"
#include "provider/types.h"

namespace {

using namespace kestovan;

std::vector<provider::Message> compactBenchMessages(int rounds) {
  std::vector<provider::Message> msgs;
  msgs.reserve(static_cast<size_t>(rounds) * 4 + 1);
  provider::Message sys;
  sys.Role = "system";
  sys.Content = std::string(8000, 's');
  msgs.push_back(sys);
  for (int i = 0; i < rounds; i++) {
    const std::string id = "call_" + std::to_string(i);
    provider::Message user;
    user.Role = "user";
    user.Content = "please look at part " + std::to_string(i) + std::string(180, 'u');
    msgs.push_back(std::move(user));
    provider::Message call;
    call.Role = "assistant";
    call.ToolCalls = {{.ID = id, .Name = "read_file", .Arguments = R"({"path":"src/a.cpp"})"}};
    msgs.push_back(std::move(call));
    provider::Message result;
    result.Role = "tool";
    result.ToolCallID = id;
    result.Name = "read_file";
    result.Content = (i % 50 == 0 ? "error: no such file " : "") + std::string(2000, 'r');
    msgs.push_back(std::move(result));
    provider::Message note;
    note.Role = "assistant";
    note.Content = std::string(500, 'n');
    msgs.push_back(std::move(note));
  }
  return msgs;
}

const std::vector<provider::Message>& compactBenchSession() {
  static const std::vector<provider::Message> msgs = compactBenchMessages(2500);
  return msgs;
}

provider::Usage compactBenchUsage() {
  return {.PromptTokens = agent::charsOfMessages(compactBenchSession()) * 3 / 10};
}

constexpr agent::CompactionPlanner::Settings kCompactBenchSettings = {
    .context_window = 200000, .recent_keep = 2, .keep_policy = agent::KeepErrorResults};

void BM_CompactionPlan(benchmark::State& state) {
  const auto& msgs = compactBenchSession();
  const provider::Usage usage = compactBenchUsage();
  size_t folded = 0;
  for (auto _ : state) {
    agent::CompactionPlanner p(msgs, kCompactBenchSettings, &usage);
    agent::FoldRange r = p.planCompaction(1);
    agent::FoldPartition parts = p.partitionFold(r);
    folded = parts.folded.size();
    benchmark::DoNotOptimize(parts);
  }
  state.counters["messages"] = static_cast<double>(msgs.size());
  state.counters["folded"] = static_cast<double>(folded);
}
BENCHMARK(BM_CompactionPlan)->Unit(benchmark::kMillisecond);

// The estimate of the folded messages that decides whether a fold is worth a summary.
void BM_FoldEstimate(benchmark::State& state) {
  const auto& msgs = compactBenchSession();
  const provider::Usage usage = compactBenchUsage();
  agent::CompactionPlanner p(msgs, kCompactBenchSettings, &usage);
  agent::FoldPartition parts = p.partitionFold(p.planCompaction(1));
  std::vector<provider::Message> folded;
  for (size_t i : parts.folded) folded.push_back(msgs[i]);
  for (auto _ : state) benchmark::DoNotOptimize(agent::estimateMessagesTokens(folded));
}
BENCHMARK(BM_FoldEstimate)->Unit(benchmark::kMillisecond);

// The partition with the ratio recomputed over the whole conversation for each user turn tested.
void BM_CompactionPlanRatioPerTurn(benchmark::State& state) {
  const auto& msgs = compactBenchSession();
  const provider::Usage usage = compactBenchUsage();
  for (auto _ : state) {
    agent::CompactionPlanner p(msgs, kCompactBenchSettings, &usage);
    agent::FoldRange r = p.planCompaction(1);
    size_t kept = 0;
    for (size_t i = r.start; i < r.end; i++) {
      if (msgs[i].Role != "user") continue;
      const double ratio = agent::tokPerChar(&usage, agent::charsOfMessages(msgs));
      if (static_cast<int64_t>(static_cast<double>(agent::msgChars(msgs[i])) * ratio) <= 1500) {
        kept++;
      }
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_CompactionPlanRatioPerTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
