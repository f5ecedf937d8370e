// The history panel's session list of a folder of 2,000 saved sessions (ListSessions: the
// listing from the ".meta" files, the pruning of both display side files, the title file and the
// bot routes of the user configuration). Target: under 300 ms.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/display_sidecars.h"
#include "desktop_sessions_bench_tree.h"

namespace {

using namespace kestovan;

void BM_ListSessions2000(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  std::vector<std::string> paths;
  base::Json titles = base::Json::object();
  for (int i = 0; i < 2000; ++i) {
    paths.push_back(folder.writeSession(i, 3));
    if (i % 4 == 0)
      titles[paths.back().substr(folder.dir().size() + 1)] = "Title " + std::to_string(i);
  }
  std::ofstream(folder.dir() + "/.titles.json") << base::IndentJson(titles);
  // Display texts of 200 sessions, half of them gone: the first listing prunes those.
  desktop::sessionDisplayMap displays;
  for (int i = 0; i < 200; ++i) {
    const std::string key =
        i % 2 ? "gone-" + std::to_string(i) + ".jsonl" : paths[i].substr(folder.dir().size() + 1);
    displays[key]["k"] = "shown";
  }
  (void)desktop::saveSessionDisplays(folder.dir(), displays);
  std::ofstream(folder.home() + "/config.toml")
      << "[[bot.connections]]\nprovider = \"qq\"\n\n[[bot.connections.session_mappings]]\n"
         "remote_id = \"r\"\nsession_id = \"path:"
      << paths[7] << "\"\nsession_source = \"auto\"\n";

  auto app = folder.app(paths.back());
  // The first listing writes the previews into the ".meta" files; the ones measured read those.
  if (app->ListSessions().size() != paths.size()) {
    state.SkipWithError("the first listing did not list every session");
    return;
  }
  size_t listed = 0;
  for (auto _ : state) {
    listed = app->ListSessions().size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSessions2000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
