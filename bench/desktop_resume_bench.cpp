// Resuming a saved session in the active tab (ResumeSession: the current session saved, the
// replacement controller built with the real runtime assembly and the target resumed into it, the
// old one closed), switching back and forth between two saved sessions of a project; without MCP
// servers and with three configured stdio servers on the tab's shared host (the reference server
// of third_party/npm). Target: under 500 ms each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"

#ifndef KESTOVAN_NPM_BIN_DIR
#define KESTOVAN_NPM_BIN_DIR ""
#endif

namespace {

using namespace kestovan;
using namespace std::chrono_literals;

bool writeSession(const std::string& path, int turns) {
  session::Session s;
  s.Add({.Role = "system", .Content = "You are a careful coding assistant."});
  for (int i = 0; i < turns; i++) {
    s.Add({.Role = "user", .Content = "question " + std::to_string(i) + " about src/main.cpp"});
    s.Add({.Role = "assistant", .Content = "answer " + std::to_string(i) + ": fixed the loop"});
  }
  return !session::Save(s, path);
}

void resumeBackAndForth(benchmark::State& state, int mcpServers) {
  const std::string everything = std::string(KESTOVAN_NPM_BIN_DIR) + "/mcp-server-everything";
  if (mcpServers > 0 && !std::filesystem::exists(everything)) {
    state.SkipWithError("the reference MCP server is not installed (scripts/setup)");
    return;
  }
  testsupport::TempDir tmp;
  const std::string home = tmp / "home", work = tmp / "work";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  base::env::ScopedOverride env(
      {{"KESTOVAN_HOME", home}, {"KESTOVAN_STATE_HOME", tmp / "state"}, {"HOME", tmp / "user"}});
  std::string config =
      "default_model = \"local/m1\"\n\n[desktop]\nlayout_style = \"classic\"\n\n"
      "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m1\"]\n";
  for (int i = 0; i < mcpServers; i++) {
    config += "\n[[plugins]]\nname = \"everything" + std::to_string(i) + "\"\ncommand = \"" +
              everything + "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n";
  }
  std::ofstream(home + "/config.toml") << config;
  const std::string dir = desktop::desktopSessionDir(work);
  std::filesystem::create_directories(dir);
  const std::string a = dir + "/20250301-100000.a-s.jsonl", b = dir + "/20250301-100000.b-s.jsonl";
  if (!writeSession(a, 50) || !writeSession(b, 50)) {
    state.SkipWithError("cannot write the sessions");
    return;
  }

  auto shell = std::make_shared<desktop::testing::FakeShell>();
  auto app = desktop::NewApp();
  app->startup(shell);
  (void)app->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 60s).first);
  app->registerProjectRoot(work);
  auto tab = app->createTabEntry("project", work, "");
  tab->model = "local/m1";
  tab->SessionPath = a;
  {
    std::unique_lock lock(app->mu);
    tab->sink = std::make_shared<desktop::tabEventSink>(tab->ID, app.get(), app->shellContext());
    app->tabs[tab->ID] = tab;
    app->tabOrder.push_back(tab->ID);
    app->activeTabID = tab->ID;
  }
  app->buildTabController(tab);
  for (int i = 0; i < 3000; i++) {
    {
      std::shared_lock lock(app->mu);
      if (tab->Ready || !tab->StartupErr.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::shared_lock lock(app->mu);
    if (!tab->Ready) {
      const std::string why = "the tab did not start: " + tab->StartupErr;
      state.SkipWithError(why.c_str());
      return;
    }
  }
  int n = 0;
  for (auto _ : state) {
    const std::string& target = n++ % 2 ? a : b;
    auto resumed = app->ResumeSession(target);
    if (!resumed) {
      state.SkipWithError(resumed.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resumed->size());
  }
  app->shutdown(shell);
  shell->End();
}

void BM_ResumeSession(benchmark::State& state) { resumeBackAndForth(state, 0); }
BENCHMARK(BM_ResumeSession)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ResumeSessionWith3MCPServers(benchmark::State& state) { resumeBackAndForth(state, 3); }
BENCHMARK(BM_ResumeSessionWith3MCPServers)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
