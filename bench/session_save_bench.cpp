// Saving a transcript with inline images: what a save costs while it holds the session's ".lock"
// (another process waits at most 5 s for it). A snapshot save after one new message loads and
// compares the stored session and appends one event record; a plain save writes everything.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session/eventlog.h"
#include "session/save.h"
#include "session/session.h"

namespace {

using kestovan::provider::Message;
using kestovan::session::Session;

// A conversation of about mb megabytes: user turns carrying a 256 KiB inline image each, and
// assistant replies.
std::vector<Message> saveBenchConversation(int64_t mb) {
  const std::string image = "data:image/png;base64," + std::string(256 * 1024, 'Q');
  std::vector<Message> out;
  out.push_back(Message{.Role = "system", .Content = std::string(4000, 's')});
  int64_t bytes = 0;
  for (int i = 0; bytes < mb * 1024 * 1024; i++) {
    Message user{.Role = "user", .Content = "what is in picture " + std::to_string(i) + "?"};
    user.Images = {image};
    user.CreatedAt = 1765000000000 + i;
    out.push_back(std::move(user));
    out.push_back(Message{.Role = "assistant", .Content = std::string(1500, 'a')});
    bytes += static_cast<int64_t>(image.size()) + 1600;
  }
  return out;
}

class SaveBenchDir {
 public:
  SaveBenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestovan-save-bench-XXXXXX");
    path_ = ::mkdtemp(tmpl.data());
  }
  ~SaveBenchDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A conversation of state.range(0) megabytes in a fresh folder, saved there first when
// saved_first is set.
struct saveBenchSetup {
  saveBenchSetup(benchmark::State& state, bool saved_first) {
    s.Replace(saveBenchConversation(state.range(0)));
    if (saved_first && kestovan::session::SaveSnapshot(s, path)) {
      state.SkipWithError("first save failed");
    }
  }
  SaveBenchDir dir;
  const std::string path = dir.file("chat.jsonl");
  Session s;
};

// One new message, then a snapshot save: the ordinary save of a live conversation.
void BM_SnapshotSaveAfterAdd(benchmark::State& state) {
  saveBenchSetup b(state, true);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.s.Add(Message{.Role = i++ % 2 ? "assistant" : "user", .Content = "next step"});
    state.ResumeTiming();
    if (kestovan::session::SaveSnapshot(b.s, b.path)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1024 * 1024);
}
BENCHMARK(BM_SnapshotSaveAfterAdd)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// A plain save: the transcript written in full, the log compacted.
void BM_PlainSave(benchmark::State& state) {
  saveBenchSetup b(state, false);
  for (auto _ : state) {
    if (kestovan::session::Save(b.s, b.path)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1024 * 1024);
}
BENCHMARK(BM_PlainSave)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// For reference: the load of the stored session that a snapshot save compares with.
void BM_LoadForComparison(benchmark::State& state) {
  saveBenchSetup b(state, true);
  for (auto _ : state) {
    auto loaded = kestovan::session::loadSessionMessages(b.path);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadForComparison)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// Nothing changed since the last save: the two locks and no file access.
void BM_SnapshotSaveUpToDate(benchmark::State& state) {
  saveBenchSetup b(state, true);
  for (auto _ : state) {
    if (kestovan::session::SaveSnapshot(b.s, b.path)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SnapshotSaveUpToDate)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
