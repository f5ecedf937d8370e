// The controller's session save on a large conversation: what one Snapshot costs when the
// session file already holds almost everything.
//
// BM_ControllerSnapshot/N: a session of about 100 MB (10 000 messages of 10 KiB), saved once
// before timing; each iteration adds N messages of 10 KiB and saves. Counters: "written_KB" every
// byte the process wrote per save (write calls, temporary files and ".meta" included, from
// /proc/self/io), "new_KB" the bytes of the new messages per save. The target is a cost that
// follows the new messages, not the session's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "controller_over_agent.h"
#include "proc_io.h"

namespace {

using namespace kestovan;

constexpr size_t kSnapBenchMessageBytes = 10 * 1024;
constexpr int kSnapBenchMessages = 10'000;

provider::Message snapBenchMessage(int i) {
  provider::Message m;
  m.Role = i % 2 == 0 ? "user" : "assistant";
  m.Content = std::string(kSnapBenchMessageBytes, static_cast<char>('a' + i % 26));
  return m;
}

void BM_ControllerSnapshot(benchmark::State& state) {
  const int added = static_cast<int>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("control_snapshot_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto sess = std::make_shared<session::Session>();
  sess->Add([] {
    provider::Message m;
    m.Role = "system";
    m.Content = "be brief";
    return m;
  }());
  for (int i = 0; i < kSnapBenchMessages; i++) sess->Add(snapBenchMessage(i));
  auto built = bench::NewControllerOverAgent(sess, dir.string());
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  auto& c = built->controller;
  if (auto err = c->Snapshot()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }

  int next = kSnapBenchMessages;
  int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < added; i++) sess->Add(snapBenchMessage(next++));
    const int64_t before = kestovan::bench::WrittenBytes();
    state.ResumeTiming();
    if (auto err = c->Snapshot()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    written += kestovan::bench::WrittenBytes() - before;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["written_KB"] = static_cast<double>(written) / 1024.0 / n;
  state.counters["new_KB"] = static_cast<double>(added * kSnapBenchMessageBytes) / 1024.0;
  c->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ControllerSnapshot)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
