// The branch listing of a session folder of 1,000 conversations, each with its ".meta" file: the
// listing's own work (folder, file information, visibility, ".meta" decoding, order) with a
// preview that reads nothing, and the whole listing, which reads every transcript for its preview.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session_transcripts.h"

namespace {

using kestovan::session::BranchInfo;
using kestovan::session::BranchPreviewFunc;
using kestovan::session::ListBranches;

constexpr int kSessions = 1000;

// A transcript of n messages: user turns, assistant replies with a tool call, tool results of
// The folder, made once and removed at exit: 1,000 transcripts of 30 messages (about 20 KiB
// each) with a ".meta" kept up to date by snapshots.
struct BenchFolder {
  std::string path;
  BenchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestovan-meta-bench-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    for (int i = 0; i < kSessions; ++i) {
      const std::string file = path + "/s" + std::to_string(i) + ".jsonl";
      if (kestovan::fileutil::AtomicWriteFile({}, file, kestovan::bench::SessionTranscript(i, 30),
                                              0600))
        std::abort();
      if (kestovan::session::UpdateSessionMeta(file, "provider/model", "preview", 10, true)) {
        std::abort();
      }
    }
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& sessionFolder() {
  static const BenchFolder folder;
  return folder.path;
}

void runListing(benchmark::State& state, const BranchPreviewFunc& preview) {
  const auto& dir = sessionFolder();
  for (auto _ : state) {
    auto listed = ListBranches(dir, preview);
    if (!listed || listed->size() != kSessions) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(listed->data());
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

// The listing's own work.
void BM_ListBranchesMetaOnly(benchmark::State& state) {
  runListing(state, [](const std::string&) { return std::pair<std::string, int64_t>{"p", 1}; });
}
BENCHMARK(BM_ListBranchesMetaOnly)->Unit(benchmark::kMillisecond);

// With the preview and turn count read from each transcript (SessionPreview), as the listing
// runs in the program.
void BM_ListBranchesReadingTranscripts(benchmark::State& state) { runListing(state, {}); }
BENCHMARK(BM_ListBranchesReadingTranscripts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
