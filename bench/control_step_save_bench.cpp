// What the saves at a turn's step boundaries cost per tool round on a long conversation.
//
// BM_StepSavesPerRound/N: a session of N messages (about 1 KiB each) saved once before timing;
// each iteration is one tool round as the turn loop records it: the model's reply with one call
// and a boundary, the call's result and a boundary, and the boundary before the next request
// (nothing new: skipped). The hook is the one the controller installs on its agent, so every
// save goes through the controller's save path. Counters: "written_KB" every byte the process
// wrote per round (from /proc/self/io), "new_KB" the storage bytes of the round's two messages.
// The target is at most 1 ms per round, following the new messages, not the session's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "controller_over_agent.h"
#include "proc_io.h"

namespace {

using namespace kestovan;

provider::Message stepBenchText(std::string role, int i) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::string(1000, static_cast<char>('a' + i % 26));
  m.CreatedAt = 1'700'000'000'000 + i;
  return m;
}

provider::Message stepBenchCall(int i) {
  provider::Message m;
  m.Role = "assistant";
  m.Content = "Writing the next file.";
  provider::ToolCall call;
  call.ID = "call_" + std::to_string(i);
  call.Name = "write_file";
  call.Arguments = R"({"path":"src/file)" + std::to_string(i) + R"(.txt","content":")" +
                   std::string(300, 'x') + R"("})";
  m.ToolCalls.push_back(std::move(call));
  m.CreatedAt = 1'700'000'000'000 + i;
  return m;
}

provider::Message stepBenchResult(int i) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = "call_" + std::to_string(i);
  m.Name = "write_file";
  m.Content = "wrote 302 bytes to src/file" + std::to_string(i) + ".txt";
  m.CreatedAt = 1'700'000'000'000 + i;
  return m;
}

void BM_StepSavesPerRound(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("control_step_save_bench." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto sess = std::make_shared<session::Session>();
  sess->Add(stepBenchText("system", 0));
  for (int i = 1; i < messages; i++) {
    if (i % 3 == 1) {
      sess->Add(stepBenchText("user", i));
    } else {
      sess->Add(stepBenchText("assistant", i));
    }
  }
  auto built = bench::NewControllerOverAgent(sess, dir.string());
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  auto& [agent, c] = *built;
  if (auto err = c->Snapshot()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::function<void()>& boundary = agent->StepBoundaryHook();
  if (!boundary) {
    state.SkipWithError("the controller installed no step hook");
    return;
  }

  int next = messages;
  const int64_t before = bench::WrittenBytes();
  for (auto _ : state) {
    sess->Add(stepBenchCall(next));
    boundary();
    sess->Add(stepBenchResult(next));
    boundary();
    boundary();
    next++;
  }
  const int64_t written = bench::WrittenBytes() - before;
  const double n = static_cast<double>(state.iterations());
  state.counters["written_KB"] = static_cast<double>(written) / 1024.0 / n;
  std::string bytes;
  provider::AppendMessage(bytes, stepBenchCall(next));
  provider::AppendMessage(bytes, stepBenchResult(next));
  state.counters["new_KB"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["messages"] = static_cast<double>(sess->Len());
  c->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StepSavesPerRound)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
