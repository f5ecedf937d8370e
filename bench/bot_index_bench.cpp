// The project and session index of the chat commands and the walking search.
//
// BM_SessionsCommand: "/sessions" over 30 projects (one per connection) with 100 saved sessions
// each (3,000 in all): both indexes are built afresh and the first 20 entries listed.
// BM_AttachCommand: "/attach session <file name>" over the same tree: both indexes, the selection
// and the switch of an idle chat. Target for both: under 200 ms.
// BM_FallbackSearch: "/search all" without ripgrep over 50,000 small files in 500 folders, with a
// query found nowhere, so every file is read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/index_testing.h"

namespace {

using namespace kestovan;

constexpr int kProjects = 30;
constexpr int kSessionsPerProject = 100;
constexpr int kSearchFolders = 500;
constexpr int kFilesPerFolder = 100;

// A temporary folder that lives as long as the benchmark program.
const std::string& benchRoot() {
  static const std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestovan-bot-index-bench-XXXXXX");
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::canonical(tmpl).string();
  }();
  return root;
}

struct benchEnv {
  std::string root = benchRoot();
  base::env::ScopedOverride env{std::map<std::string, std::string>{
      {"HOME", root}, {"KESTOVAN_STATE_HOME", root + "/state"}, {"PATH", root + "/nobin"}}};
  ~benchEnv() { std::filesystem::remove_all(root); }
};

benchEnv& environment() {
  static benchEnv env;
  return env;
}

bot::GatewayConfig sessionTree() {
  static bool written = false;
  bot::GatewayConfig cfg;
  cfg.WorkspaceRoot = environment().root + "/work";
  for (int p = 0; p < kProjects; ++p) {
    const std::string project = environment().root + "/projects/project-" + std::to_string(p);
    cfg.ConnectionChannels["conn-" + std::to_string(p)] =
        bot::ChannelConfig{.WorkspaceRoot = project};
    if (written) continue;
    for (int s = 0; s < kSessionsPerProject; ++s) {
      bot::testing::WriteSavedSession(
          project, {.name = "p" + std::to_string(p) + "-s" + std::to_string(s),
                    .preview = "work item " + std::to_string(s) + " of project " + std::to_string(p),
                    .updated = 1700000000 + p * kSessionsPerProject + s});
    }
  }
  written = true;
  return cfg;
}

void BM_SessionsCommand(benchmark::State& state) {
  auto gw = bot::NewGatewayWithAdapterBindings(sessionTree(), {}, nullptr);
  for (auto _ : state) {
    std::string reply = gw->handleSessionsCommand("/sessions");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["sessions"] =
      static_cast<double>(gw->buildSessionIndex(gw->buildProjectIndex()).size());
}
BENCHMARK(BM_SessionsCommand)->Unit(benchmark::kMillisecond);

void BM_AttachCommand(benchmark::State& state) {
  auto gw = bot::NewGatewayWithAdapterBindings(sessionTree(), {}, nullptr);
  for (auto _ : state) {
    std::string reply = gw->handleAttachSessionCommand("qq:bench", "/attach session p7-s42.jsonl");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_AttachCommand)->Unit(benchmark::kMillisecond);

void BM_FallbackSearch(benchmark::State& state) {
  const std::string tree = environment().root + "/search-tree";
  static bool written = false;
  if (!written) {
    for (int d = 0; d < kSearchFolders; ++d) {
      const std::string dir = tree + "/pkg-" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream out(dir + "/file-" + std::to_string(f) + ".txt");
        for (int line = 0; line < 20; ++line) {
          out << "line " << line << " of file " << f << " in package " << d << " with some text\n";
        }
      }
    }
    written = true;
  }
  const std::vector<bot::botProjectEntry> projects = {{"p1", "search-tree", tree, {}}};
  for (auto _ : state) {
    auto hits = bot::searchBotProjects(base::Background(), projects, "nowhere-to-be-found", 20);
    if (!hits || !hits->empty()) state.SkipWithError("unexpected search result");
  }
  state.counters["files"] = kSearchFolders * kFilesPerFolder;
}
BENCHMARK(BM_FallbackSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
