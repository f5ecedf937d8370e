// The support bundle of a session with one large transcript (KESTOVAN_BENCH_BUNDLE_MB, default
// 500 MB of JSON lines with varied text, made once in a temporary folder), reported as the
// transcript's megabytes bundled per second, and the growth of the process's peak resident set
// over the whole run: files are streamed through a fixed buffer, so it stays flat whatever the
// transcript's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "doctor/bundle.h"

namespace {

namespace fs = std::filesystem;

int64_t transcriptBytes() {
  const char* mb = std::getenv("KESTOVAN_BENCH_BUNDLE_MB");
  const int64_t n = mb != nullptr ? std::atoll(mb) : 0;
  return (n > 0 ? n : 500) * 1024 * 1024;
}

// Peak resident set of the process in KiB.
int64_t peakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A private home and the session, outside the folders the doctor report lists (so the report
// does not read the transcript), removed at exit.
struct BundleBenchHome {
  fs::path root;
  std::string transcript;
  int64_t bytes = 0;
  std::optional<kestovan::base::env::ScopedOverride> env;

  BundleBenchHome() {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-bundle-bench-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "user");
    fs::create_directories(root / "big");
    transcript = (root / "big" / "large-session.jsonl").string();
    writeTranscript(transcriptBytes());
    std::ofstream(transcript + ".meta") << R"({"id":"large-session"})";
    env.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", (root / "home").string()},
                                                   {"HOME", (root / "user").string()},
                                                   {"PATH", kestovan::base::env::Get("PATH")}});
    fs::current_path(root / "user");
  }
  ~BundleBenchHome() {
    env.reset();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
  }

  // Messages of pseudo-random words, so that deflate works as on real text.
  void writeTranscript(int64_t target) {
    static const char* const kWords[] = {"the",   "file",    "function", "returns", "error",
                                         "build", "test",    "session",  "model",   "value",
                                         "path",  "config",  "request",  "cache",   "result",
                                         "line",  "compile", "index",    "buffer",  "stream"};
    std::ofstream out(transcript, std::ios::binary);
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    std::string line;
    while (bytes < target) {
      line = R"({"role":")";
      line += (bytes / 4096) % 2 == 0 ? "user" : "assistant";
      line += R"(","content":")";
      for (int w = 0; w < 160; ++w) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        line += kWords[seed % 20];
        line += (seed >> 8) % 11 == 0 ? ". " : " ";
      }
      line += "\"}\n";
      out << line;
      bytes += static_cast<int64_t>(line.size());
    }
  }
};

void BM_BundleLargeTranscript(benchmark::State& state) {
  const int64_t rss_before = peakRSSKiB();
  static BundleBenchHome home;
  const int64_t rss_with_file = peakRSSKiB();
  const std::string out = (home.root / "bundle.zip").string();
  for (auto _ : state) {
    auto r = kestovan::doctor::WriteSessionBundle("bench", home.transcript, out, {});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * home.bytes);
  state.counters["transcript_MB"] = static_cast<double>(home.bytes) / (1024.0 * 1024.0);
  state.counters["zip_MB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(home.bytes) / (1024.0 * 1024.0),
                                              benchmark::Counter::kIsIterationInvariantRate);
  // Growth of the peak while bundling, beyond what making the fixture took.
  state.counters["peak_rss_growth_MB"] =
      static_cast<double>(peakRSSKiB() - std::max(rss_before, rss_with_file)) / 1024.0;
  state.counters["peak_rss_MB"] = static_cast<double>(peakRSSKiB()) / 1024.0;
}
BENCHMARK(BM_BundleLargeTranscript)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
