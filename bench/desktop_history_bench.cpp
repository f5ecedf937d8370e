// One history page of the conversation view: the newest 60 turns of a 10,000-message session
// (provider messages in memory, as a controller hands them out), with the session's display side
// file read from a temporary folder on every call as the bound operation does (target: under
// 50 ms a page). Every call counts the visible turns of the whole history, resolving each user
// message through the side file, and builds the tool result lookup over all of it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/steer.h"
#include "desktop/display_sidecars.h"
#include "desktop/history_pages.h"
#include "provider/types.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;

constexpr int kMessages = 10'000;
constexpr int kRecordedDisplays = 400;

struct historyFixture {
  testsupport::TempDir tmp;
  std::string dir = tmp / "sessions";
  std::string path = dir + "/bench.jsonl";
  std::vector<provider::Message> msgs;
  desktop::checkpointTurnMap checkpoints;

  historyFixture() {
    int recorded = 0;
    for (int turn = 0; static_cast<int>(msgs.size()) < kMessages; ++turn) {
      const std::string n = std::to_string(turn);
      const std::string typed = "please look at src/module_" + n + ".cpp and fix the failing test";
      checkpoints[static_cast<int64_t>(msgs.size())] = turn;
      msgs.push_back({.Role = "user", .Content = typed, .CreatedAt = 1'700'000'000'000 + turn});
      if (turn % 5 == 0 && recorded < kRecordedDisplays) {
        (void)desktop::recordSessionDisplay(dir, path, typed, "please look at @module_" + n);
        ++recorded;
      }
      const std::string id = "call_" + n;
      msgs.push_back({.Role = "assistant",
                      .Content = "Reading the file first.",
                      .ToolCalls = {{.ID = id,
                                     .Name = "read_file",
                                     .Arguments = R"({"path":"src/module_)" + n + R"(.cpp"})"}}});
      msgs.push_back({.Role = "tool",
                      .Content = std::string(1500, 'x') + "\n" + std::string(1500, 'y'),
                      .ToolCallID = id,
                      .Name = "read_file"});
      if (turn % 7 == 3) {
        msgs.push_back({.Role = "user", .Content = agent::midTurnSteerMessage("also the docs")});
      }
      msgs.push_back({.Role = "assistant",
                      .Content = "Fixed the off-by-one in module " + n + ".",
                      .ReasoningContent = "The loop bound was wrong.",
                      .WorkDurationMs = 4'200});
    }
    msgs.resize(kMessages);
  }
};

void BM_NewestPageOf10000Messages(benchmark::State& state) {
  historyFixture f;
  size_t shown = 0;
  for (auto _ : state) {
    const desktop::HistoryPage page = desktop::historyPageFromProviderMessages(
        f.msgs, desktop::sessionDisplayResolver(f.dir, f.path),
        desktop::sessionPlannerDisplayTurns(f.dir, f.path), &f.checkpoints, 0, 60);
    shown = page.Messages.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["messages_shown"] = static_cast<double>(shown);
  state.counters["messages_total"] = static_cast<double>(f.msgs.size());
}
BENCHMARK(BM_NewestPageOf10000Messages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
