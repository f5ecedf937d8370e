// The branch listing of a session folder of 1,000 conversations, each with its ".meta" file: the
// listing itself (folder, file information, visibility, ".meta" decoding, order) with a preview
// that reads nothing, and the whole listing with the preview read from each transcript.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/meta.h"

namespace {

using kestovan::provider::Message;
using kestovan::session::BranchInfo;
using kestovan::session::BranchPreviewFunc;
using kestovan::session::ListBranches;

constexpr int kSessions = 1000;

// A transcript of n messages: user turns, assistant replies with a tool call, tool results of
// about 1 KiB.
std::string transcript(int session, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    Message m;
    switch (i % 3) {
      case 0:
        m.Role = "user";
        m.Content = "session " + std::to_string(session) + ": please look at file " +
                    std::to_string(i) + std::string(120, 'u');
        break;
      case 1:
        m.Role = "assistant";
        m.Content = std::string(300, 'a');
        m.ToolCalls = {{.ID = "call_" + std::to_string(i),
                        .Name = "read_file",
                        .Arguments = R"({"path":"src/f)" + std::to_string(i) + R"(.cpp"})"}};
        break;
      default:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Content = std::string(1000, 't');
        break;
    }
    m.CreatedAt = 1765000000000 + i;
    out += kestovan::provider::MarshalMessage(m);
    out += '\n';
  }
  return out;
}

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
      if (kestovan::fileutil::AtomicWriteFile({}, file, transcript(i, 30), 0600)) std::abort();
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

// With a preview that reads each transcript whole and counts its user messages.
void BM_ListBranchesReadingTranscripts(benchmark::State& state) {
  runListing(state, [](const std::string& path) {
    auto data = kestovan::fileutil::ReadFile(path);
    std::pair<std::string, int64_t> out;
    if (!data) return out;
    size_t pos = 0;
    while ((pos = data->find("\"role\":\"user\"", pos)) != std::string::npos) {
      ++out.second;
      pos += 13;
    }
    return out;
  });
}
BENCHMARK(BM_ListBranchesReadingTranscripts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
