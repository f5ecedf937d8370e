// A model switch of a tab whose session holds a 5 MB transcript, with the real runtime assembly:
// the switch's time beside the new controller's build (total_minus_build_ms, from the switch's
// timing record) and the peak heap the switch adds (extra_peak_MB, sampled every 0.1 ms, and as
// a multiple of the transcript's size). Targets: under 300 ms, under two transcript copies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/switches.h"
#include "desktop/tab.h"
#include "desktop_sessions_bench_tree.h"
#include "desktop_tab_bench.h"
#include "heap_peak.h"
#include "session/save.h"
#include "session/session.h"

namespace {

using namespace kestovan;

using benchheap::HeapInUse;
using benchheap::HeapPeak;

// A transcript of about size bytes: a system prompt, then user and assistant turns.
int64_t writeTranscript(const std::string& path, size_t size) {
  session::Session s;
  s.Add({.Role = "system", .Content = "You are a careful coding assistant."});
  const std::string body(2000, 'x');
  for (size_t i = 0, n = 0; n < size; i++) {
    provider::Message m{.Role = i % 2 ? "assistant" : "user",
                        .Content = "turn " + std::to_string(i) + " " + body};
    n += m.Content.size();
    s.Add(std::move(m));
  }
  if (base::Error err = session::Save(s, path)) return -1;
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

void BM_SwitchModelWith5MBTranscript(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  std::ofstream(folder.home() + "/config.toml") << "default_model = \"local/m1\"\n\n"
                                                   "[[providers]]\n"
                                                   "name = \"local\"\n"
                                                   "kind = \"openai\"\n"
                                                   "base_url = \"http://127.0.0.1:9/v1\"\n"
                                                   "models = [\"m1\", \"m2\"]\n";
  const std::string path = folder.dir() + "/long.jsonl";
  const int64_t transcript = writeTranscript(path, 5u << 20);
  if (transcript <= 0) {
    state.SkipWithError("cannot write the transcript");
    return;
  }

  auto shell = std::make_shared<desktop::testing::FakeShell>();
  auto app = desktop::NewApp();
  std::mutex mu;
  desktop::modelSwitchTiming last;
  app->modelSwitchTimingHook = [&](const desktop::modelSwitchTiming& t) {
    std::lock_guard lock(mu);
    last = t;
  };
  desktopbench::StartApp(*app, shell);
  std::string why;
  auto tab =
      desktopbench::OpenReadyTabWithHistory(*app, folder.work(), path, "local/m1", 1000, &why);
  if (!tab) {
    std::fprintf(stderr, "%s\n", why.c_str());
    state.SkipWithError(why.c_str());
    return;
  }

  double sinceBuild = 0, extraPeak = 0;
  int n = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    HeapPeak peak;
    const char* ref = n % 2 ? "local/m1" : "local/m2";
    if (base::Error err = app->SetModelForTab(tab->ID, ref)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    extraPeak += static_cast<double>(peak.Stop() - before);
    std::lock_guard lock(mu);
    sinceBuild += std::chrono::duration<double, std::milli>(last.Total - last.Build).count();
    n++;
  }
  if (n > 0) {
    state.counters["total_minus_build_ms"] = sinceBuild / n;
    state.counters["extra_peak_MB"] = extraPeak / n / (1 << 20);
    state.counters["extra_peak_transcripts"] = extraPeak / n / static_cast<double>(transcript);
    state.counters["transcript_MB"] = static_cast<double>(transcript) / (1 << 20);
  }
  app->shutdown(shell);
  shell->End();
}
BENCHMARK(BM_SwitchModelWith5MBTranscript)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
