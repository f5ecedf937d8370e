// The recent-session list of "/resume" over a folder of 1,000 saved sessions. Every "/resume",
// "/rename N" and completion key after "/resume " lists the folder afresh.
// BM_RecentSessions: recentSessions once the ".meta" files keep previews and turn counts (every
// listing after the first).
// BM_RecentSessionsFirstListing: the same while no ".meta" file keeps them yet, so every
// transcript is read and its ".meta" written (the first listing of a folder from older releases).
// BM_ResumeCompletionKey: one key after "/resume " through the chat's key path (the popup
// recomputed and drawn).
//   chat_resume_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "chat_bench.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "session/meta.h"
#include "session/session.h"
#include "session_transcripts.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

constexpr int kSessions = 1000;

// A temporary folder of kSessions transcripts of 30 messages each.
struct sessionFolder {
  sessionFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-resume-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    for (int i = 0; i < kSessions; ++i) {
      std::ofstream(Path(i)) << bench::SessionTranscript(i, 30);
    }
  }
  ~sessionFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Path(int i) const {
    return (fs::path(root) / fmt::format("20260301-{:06}.000000000-m1.jsonl", i)).string();
  }
  void DropMeta() const {
    for (int i = 0; i < kSessions; ++i) fs::remove(session::BranchMetaPath(Path(i)));
  }
  std::string root;
};

void BM_RecentSessions(benchmark::State& state) {
  sessionFolder folder;
  benchmark::DoNotOptimize(cli::recentSessions(folder.root));  // the ".meta" back-fill
  for (auto _ : state) benchmark::DoNotOptimize(cli::recentSessions(folder.root));
}
BENCHMARK(BM_RecentSessions)->Unit(benchmark::kMillisecond);

void BM_RecentSessionsFirstListing(benchmark::State& state) {
  sessionFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.DropMeta();
    state.ResumeTiming();
    benchmark::DoNotOptimize(cli::recentSessions(folder.root));
  }
}
BENCHMARK(BM_RecentSessionsFirstListing)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ResumeCompletionKey(benchmark::State& state) {
  sessionFolder folder;
  benchmark::DoNotOptimize(cli::recentSessions(folder.root));
  auto chat = bench::newBenchChat(state, std::make_shared<session::Session>(), true, folder.root);
  if (!chat) return;
  cli::chatTUI& m = *chat->model;
  m.input.SetValue("/resume ");
  m.updateCompletion();
  tui::KeyMsg one;
  one.key = "1";
  one.text = "1";
  tui::KeyMsg back;
  back.key = "backspace";
  bool typed = false;
  for (auto _ : state) {
    m.Update(typed ? back : one);
    typed = !typed;
    benchmark::DoNotOptimize(m.renderCompletion());
  }
  state.counters["popup_open"] = m.completionOpen() ? 1 : 0;
  chat->controller->Close();
}
BENCHMARK(BM_ResumeCompletionKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
