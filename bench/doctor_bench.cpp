// The doctor report of a home folder with 10,000 saved sessions (12 messages each, about 5 KiB):
// the whole report as the command collects it (configuration load, skill discovery, the session
// listing and the folder walk, the shell and sandbox probes), once with every ".meta" up to date
// and once on a first listing, which reads every transcript and writes its ".meta".
// Target: under 2 s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "doctor/doctor.h"
#include "session_transcripts.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 10000;

// The home folder, made once and removed at exit; the working folder is its workspace.
struct BenchHome {
  fs::path root;
  std::optional<kestovan::base::env::ScopedOverride> env;

  BenchHome() {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-doctor-bench-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(sessions());
    fs::create_directories(root / "user");
    fs::create_directories(root / "work");
    for (int i = 0; i < kSessions; ++i) {
      std::ofstream(transcript(i), std::ios::binary)
          << kestovan::bench::SessionTranscript(i, 12, 1000);
    }
    writeMetas();
    env.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", (root / "home").string()},
                                                   {"HOME", (root / "user").string()},
                                                   {"PATH", kestovan::base::env::Get("PATH")}});
    fs::current_path(root / "work");
  }
  ~BenchHome() {
    env.reset();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
  }

  fs::path sessions() const { return root / "home" / "sessions"; }
  fs::path transcript(int i) const { return sessions() / ("s" + std::to_string(i) + ".jsonl"); }
  void writeMetas() const {
    for (int i = 0; i < kSessions; ++i) {
      std::ofstream(transcript(i).string() + ".meta", std::ios::binary)
          << R"({"id":"s)" << i << R"(","preview":"session )" << i
          << R"(: please look at file 0","turns":4,"schema_version":1})";
    }
  }
  void removeMetas() const {
    for (int i = 0; i < kSessions; ++i) fs::remove(transcript(i).string() + ".meta");
  }
};

BenchHome& benchHome() {
  static BenchHome home;
  return home;
}

void check(benchmark::State& state, const kestovan::doctor::Report& r) {
  if (r.Sessions.Count != kSessions || !r.Sessions.Error.empty()) {
    state.SkipWithError("the report did not count every session");
  }
}

void BM_DoctorTenThousandSessions(benchmark::State& state) {
  BenchHome& home = benchHome();
  for (auto _ : state) {
    auto r = kestovan::doctor::Collect("bench");
    check(state, r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(kestovan::doctor::Collect("bench").Sessions.Bytes);
  (void)home;
}
BENCHMARK(BM_DoctorTenThousandSessions)->Unit(benchmark::kMillisecond);

void BM_DoctorTenThousandSessionsFirstListing(benchmark::State& state) {
  BenchHome& home = benchHome();
  for (auto _ : state) {
    state.PauseTiming();
    home.removeMetas();
    state.ResumeTiming();
    auto r = kestovan::doctor::Collect("bench");
    check(state, r);
    benchmark::DoNotOptimize(r);
  }
  // The listing wrote every ".meta" again: the folder is as the first benchmark found it.
}
BENCHMARK(BM_DoctorTenThousandSessionsFirstListing)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
