// One hook run of `true` through Run and the default spawner (payload encoding, "sh -c", the
// payload written and both streams drained, the outcome decided), next to the bare start of the
// same shell through the process layer: the difference is what the hook machinery adds.
#include <benchmark/benchmark.h>

#include "hook/exec.h"
#include "proc/command.h"

namespace {

using namespace kestovan;

// Baseline: "sh -c true" started and waited for, output discarded.
void BM_ShellStart(benchmark::State& state) {
  for (auto _ : state) {
    proc::Command cmd("sh", {"-c", "true"});
    if (base::Error err = cmd.Run()) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ShellStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// A "PostToolUse" hook `true` for a read_file call.
void BM_HookRunTrue(benchmark::State& state) {
  hook::ResolvedHook h;
  h.event = std::string(hook::EventPostToolUse);
  h.scope = std::string(hook::ScopeProject);
  h.Command = "true";
  std::vector<hook::ResolvedHook> hooks{h};
  hook::Payload p;
  p.event = h.event;
  p.SessionID = "bench";
  p.Cwd = "/tmp";
  p.ToolName = "read_file";
  p.ToolArgs = R"({"path":"src/main.cpp","offset":1,"limit":200})";
  p.ToolResult = std::string(4096, 'x');
  for (auto _ : state) {
    hook::RunResult r = hook::Run(base::Background(), hooks, nullptr, p);
    if (r.Outcomes.size() != 1 || r.Outcomes[0].decision != hook::DecisionPass) {
      state.SkipWithError("hook did not pass");
    }
  }
}
BENCHMARK(BM_HookRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
