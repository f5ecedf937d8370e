// The capability panel's server list (MCPServers) of a tab whose workspace declares 30 MCP
// servers: 20 switched on but not running (on demand), 10 switched off by their own flag, and 5 of
// the first with a failure on the tab's host; every row asks the activation store. The
// controller is a stand-in holding a real, idle host: the list reads only the host from it.
// Target: under 10 ms.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab.h"
#include "desktop_sessions_bench_tree.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"

namespace {

using namespace kestovan;

void BM_MCPServers30(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  std::string config;
  for (int i = 0; i < 30; i++) {
    config += "[[plugins]]\nname = \"server" + std::to_string(i) + "\"\ncommand = \"srv" +
              std::to_string(i) + "\"\nargs = [\"--stdio\"]\nenv = { API_KEY = \"k\" }\n" +
              (i >= 20 ? "auto_start = false\n" : "") + "\n";
  }
  std::ofstream(folder.home() + "/config.toml") << config;

  auto app = desktop::NewApp();
  auto host = mcp::NewHost({.SkipPersistence = true});
  for (int i = 0; i < 5; i++) {
    host->RecordFailure(base::NewError("initialize: http 401 unauthorized"),
                        mcp::Spec{.Name = "server" + std::to_string(i)});
  }
  auto ctrl = std::make_shared<desktop::testing::FakeSession>();
  ctrl->SetHost(host);
  auto tab = std::make_shared<desktop::WorkspaceTab>("tab_bench");
  tab->Scope = "project";
  tab->WorkspaceRoot = folder.work();
  tab->Ctrl = ctrl;
  tab->Ready = true;
  {
    std::unique_lock lock(app->mu);
    app->tabs[tab->ID] = tab;
    app->tabOrder.push_back(tab->ID);
    app->activeTabID = tab->ID;
  }
  if (app->MCPServers().size() != 30) {
    state.SkipWithError("the list does not hold the 30 expected rows");
  }
  for (auto _ : state) {
    base::Json rows = app->MCPServers();
    benchmark::DoNotOptimize(rows.size());
  }
  ctrl->Close();
  host->Close();
}
BENCHMARK(BM_MCPServers30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
