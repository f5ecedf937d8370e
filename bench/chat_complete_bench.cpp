// Composer completion per key with an "@" token in a folder of 100,000 files.
// BM_CompleteKeyInFolder: the token names the folder ("@big/f1..."); each iteration types or
// deletes one character through the chat's key path (which recomputes the popup) and draws the
// popup. The folder is listed once and then only checked by its change time.
// BM_CompleteKeyAtRoot: the workspace root itself holds the files and the token has no "/", so
// each text not typed before also runs the workspace search (cached per text).
// Both report the latency per key (manual time; counters p50_ms, p99_ms).
//   chat_complete_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/chat_tui.h"
#include "controller_over_agent.h"
#include "session/session.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;

// A temporary workspace with kFiles empty files in folder (relative; "" for the root).
struct bigWorkspace {
  explicit bigWorkspace(const std::string& folder) {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-complete-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    const fs::path dir = fs::path(root) / folder;
    fs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) {
      const std::string p = (dir / fmt::format("f{:06}", i)).string();
      const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
  ~bigWorkspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

tui::KeyMsg typedKey(std::string text) {
  tui::KeyMsg k;
  k.key = text;
  k.text = std::move(text);
  return k;
}
tui::KeyMsg namedKey(std::string name) {
  tui::KeyMsg k;
  k.key = std::move(name);
  return k;
}

void runKeys(benchmark::State& state, const std::string& folder, const std::string& token) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  bigWorkspace ws(folder);
  auto ctl = bench::NewControllerOverAgent(std::make_shared<session::Session>(), ws.root);
  if (!ctl) {
    state.SkipWithError(ctl.error().Message().c_str());
    return;
  }
  auto ch = std::make_shared<cli::agentEventQueue>(cli::kAgentEventQueueSize);
  auto m = cli::newChatTUI(ctl->controller, "", ch, 120);
  m->Update(tui::WindowSizeMsg{120, 40});
  m->input.SetValue(token);
  m->updateCompletion();

  // Five digits typed one by one, then deleted; each round types another number, so that texts
  // not searched before keep coming.
  std::vector<double> latencies;
  size_t step = 0;
  for (auto _ : state) {
    const bool forward = step % 10 < 5;
    const std::string number = fmt::format("{:05}", (step / 10 * 7919) % 100000);
    const tui::KeyMsg k =
        forward ? typedKey(std::string(1, number[step % 10])) : namedKey("backspace");
    const auto t0 = Clock::now();
    m->Update(k);
    benchmark::DoNotOptimize(m->renderCompletion());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    latencies.push_back(secs * 1e3);
    ++step;
  }
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["popup_open"] = m->completionOpen() ? 1 : 0;
  ctl->controller->Close();
}

void BM_CompleteKeyInFolder(benchmark::State& state) { runKeys(state, "big", "@big/f"); }
BENCHMARK(BM_CompleteKeyInFolder)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_CompleteKeyAtRoot(benchmark::State& state) { runKeys(state, "", "@f"); }
BENCHMARK(BM_CompleteKeyAtRoot)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
