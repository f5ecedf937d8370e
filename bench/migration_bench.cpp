// Every runtime build runs the quiet legacy rescue (memory, then sessions). Once its sources are
// imported it must cost little, however many sessions the global folder holds: 5,000 here.
//
//  - BM_QuietRescueUsualLayout: the state folder is the legacy home root ("~/.kestovan"), so the
//    legacy session folder is the global one and is passed over.
//  - BM_QuietRescueSeparateState: KESTOVAN_STATE_HOME elsewhere; the legacy "~/.kestovan/sessions"
//    (5,000 sessions) was imported into the global folder by a first run, and every later run
//    looks for stranded sessions: it lists and stats every legacy transcript.
//  - BM_RehomingScanOfGlobalFolder: the scan the usual layout would make if the global folder were
//    imported into itself (what passing it over saves).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "migration/import.h"
#include "migration/rescue.h"
#include "paths/locations.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

constexpr int kSessions = 5000;

struct RescueTree {
  explicit RescueTree(bool separate_state) {
    char tmpl[] = "/tmp/kestovan-migration-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root + "/home";
    const std::string sessions = home + "/.kestovan/sessions";
    fs::create_directories(sessions);
    for (int i = 0; i < kSessions; ++i) {
      std::ofstream(sessions + "/s" + std::to_string(i) + ".jsonl")
          << R"({"role":"user","content":"Refactor the parser module please"})" << '\n'
          << R"({"role":"assistant","content":"Done: the parser is split in two files."})" << '\n';
    }
    std::map<std::string, std::string> vars{{"HOME", home}};
    if (separate_state) vars["KESTOVAN_STATE_HOME"] = root + "/state";
    env.emplace(std::move(vars));
    paths::OSFolders f;
    f.user_home_dir = [h = home] { return h; };
    f.user_config_dir = [h = home] { return h + "/.config"; };
    f.user_cache_dir = [h = home] { return h + "/.cache"; };
    folders.emplace(std::move(f));
  }
  ~RescueTree() {
    folders.reset();
    env.reset();
    fs::remove_all(root);
  }
  // One quiet rescue as a runtime build runs it; the number of sessions it imported.
  static int Run() {
    int n = 0;
    for (const auto& m : migration::MigrateLegacyMemorySources(nullptr)) n += m.Count;
    for (const auto& s : migration::MigrateLegacySessionSources(nullptr)) n += s.Count;
    return n;
  }
  std::string root, home;
  std::optional<base::env::ScopedOverride> env;
  std::optional<paths::ScopedOSFolders> folders;
};

void runQuiet(benchmark::State& state, bool separate_state) {
  RescueTree tree(separate_state);
  RescueTree::Run();  // the first run does the import
  for (auto _ : state) {
    if (RescueTree::Run() != 0) {
      state.SkipWithError("a later run imported again");
      break;
    }
  }
}

// For scale: the first run, which converts and writes the 5,000 sessions.
void BM_FirstQuietRescueSeparateState(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<RescueTree> tree(std::in_place, true);
    state.ResumeTiming();
    if (RescueTree::Run() != kSessions) state.SkipWithError("not every session was imported");
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstQuietRescueSeparateState)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QuietRescueUsualLayout(benchmark::State& state) { runQuiet(state, false); }
BENCHMARK(BM_QuietRescueUsualLayout)->Unit(benchmark::kMicrosecond);

void BM_QuietRescueSeparateState(benchmark::State& state) { runQuiet(state, true); }
BENCHMARK(BM_QuietRescueSeparateState)->Unit(benchmark::kMillisecond);

void BM_RehomingScanOfGlobalFolder(benchmark::State& state) {
  RescueTree tree(false);
  const std::string global = paths::SessionDir();
  migration::ImportOptions opts;
  opts.resolver = [](std::string_view ws) { return paths::ProjectSessionDir(ws); };
  migration::MigrateLegacySessionsFromConfigDir(global, global, opts);
  for (auto _ : state) {
    benchmark::DoNotOptimize(migration::MigrateLegacySessionsFromConfigDir(global, global, opts));
  }
}
BENCHMARK(BM_RehomingScanOfGlobalFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
