// Closing an idle tab: CloseTab of a tab whose session was saved just before, so its own save
// finds nothing to write and the figure is the close itself (the runtime locks, the checks, the
// tab file, stopping the controller, releasing its session lease and registry entry). Target:
// under 50 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;
using desktop::App;
using desktop::WorkspaceTab;

// An App with two registered tabs; the second has a controller writing a session whose lease it
// holds, and is the active one.
struct closeFixture {
  std::shared_ptr<App> app = desktop::NewApp();
  std::shared_ptr<WorkspaceTab> kept = std::make_shared<WorkspaceTab>("tab_kept");
  std::shared_ptr<WorkspaceTab> closed = std::make_shared<WorkspaceTab>("tab_closed");

  explicit closeFixture(const std::string& sessionPath) {
    control::Parts parts;
    parts.SessionPath = sessionPath;
    closed->Ctrl = control::New(std::move(parts));
    closed->SessionPath = sessionPath;
    closed->Ready = true;
    (void)closed->Ctrl->Snapshot();
    (void)closed->ensureSessionLease(sessionPath);
    std::unique_lock lock(app->mu);
    for (const auto& tab : {kept, closed}) {
      tab->sink = std::make_shared<desktop::tabEventSink>(tab->ID, app.get(), nullptr);
      app->tabs[tab->ID] = tab;
      app->tabOrder.push_back(tab->ID);
    }
    app->activeTabID = closed->ID;
    (void)app->bindSessionRuntimeKeyLocked(closed, sessionPath);
  }
};

void BM_CloseIdleTab(benchmark::State& state) {
  testsupport::TempDir tmp;
  base::env::ScopedOverride env({{"KESTOVAN_HOME", tmp / "home"},
                                 {"KESTOVAN_STATE_HOME", tmp / "state"},
                                 {"HOME", tmp / "user"}});
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<closeFixture>(tmp / ("s" + std::to_string(n++) + ".jsonl"));
    state.ResumeTiming();
    if (base::Error err = f->app->CloseTab("tab_closed")) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CloseIdleTab)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
