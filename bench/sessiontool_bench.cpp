// The session tools over a folder of 1,000 conversations (30 messages, about 20 KiB each):
// list_sessions, which reads every transcript for its preview and turn count, against the bare
// listing it builds on (file information and ".meta" files only), and read_session of one
// conversation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/list.h"
#include "session/meta.h"
#include "session_transcripts.h"
#include "sessiontool/sessiontool.h"

namespace {


// Each benchmark asks benchFolder() for the shared folder before its timing loop, so the first one
// to run pays for building it and no loop measures that. The loops then only call the listing or a
// tool on the folder and end the benchmark with an error on a failed result. Nothing here changes
// the folder after it is built, so the benchmarks can run in any order.
constexpr int kSessions = 1000;

// The folder, made once and removed at exit.
struct SessionToolBenchFolder {
  std::string path;
  SessionToolBenchFolder() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kestovan-sessiontool-bench-XXXXXX");
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    for (int i = 0; i < kSessions; ++i) {
      // Starting at 100000 keeps the number six digits wide for all sessions: i = 500 gives
      // "20260618-100500.000000000-model-500.jsonl", the name BM_ReadSession asks for.
      const std::string file = path + "/20260618-" + std::to_string(100000 + i) +
                               ".000000000-model-" + std::to_string(i) + ".jsonl";
      if (kestovan::fileutil::AtomicWriteFile({}, file, kestovan::bench::SessionTranscript(i, 30),
                                              0600)) {
        std::abort();
      }
      if (kestovan::session::UpdateSessionMeta(file, "provider/model", "preview", 10, true)) {
        std::abort();
      }
    }
  }
  ~SessionToolBenchFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& benchFolder() {
  static const SessionToolBenchFolder folder;
  return folder.path;
}

// The listing list_sessions starts from, without reading transcripts.
void BM_ListSessionOrder(benchmark::State& state) {
  const auto& dir = benchFolder();
  for (auto _ : state) {
    auto listed = kestovan::session::ListSessionOrder(dir);
    // A listing of any other length also counts as failed, since the item rate below assumes
    // kSessions entries per iteration.
    if (!listed || listed->size() != kSessions) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(listed->data());
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_ListSessionOrder)->Unit(benchmark::kMillisecond);

void BM_ListSessions(benchmark::State& state) {
  kestovan::sessiontool::ListSessionsTool tool(benchFolder());
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tool.Execute(kestovan::base::Background(), "{}");
    if (!out) {
      state.SkipWithError("list_sessions failed");
      return;
    }
    // Overwritten on each pass, so the counter reports the size of the last answer, not a sum.
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

void BM_ReadSession(benchmark::State& state) {
  kestovan::sessiontool::ReadSessionTool tool(benchFolder());
  // This must match a file name the folder constructor builds, so kSessions has to stay above 500.
  const std::string args = R"({"session":"20260618-100500.000000000-model-500.jsonl",)"
                           R"("show_tool_results":true})";
  for (auto _ : state) {
    auto out = tool.Execute(kestovan::base::Background(), args);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_ReadSession)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
