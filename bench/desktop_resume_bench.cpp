// Resuming a saved session in the active tab (ResumeSession: the current session saved, the
// replacement controller built with the real runtime assembly and the target resumed into it, the
// old one closed), switching back and forth between two saved sessions of a project; without MCP
// servers and with three configured stdio servers on the tab's shared host (the reference server
// of third_party/npm). Target: under 500 ms each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop_sessions_bench_tree.h"
#include "desktop_tab_bench.h"
#include "session/save.h"
#include "session/session.h"

#ifndef KESTOVAN_NPM_BIN_DIR
#define KESTOVAN_NPM_BIN_DIR ""
#endif

namespace {

using namespace kestovan;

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
  desktopbench::SessionFolder folder;
  std::string config =
      "default_model = \"local/m1\"\n\n[desktop]\nlayout_style = \"classic\"\n\n"
      "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m1\"]\n";
  for (int i = 0; i < mcpServers; i++) {
    config += "\n[[plugins]]\nname = \"everything" + std::to_string(i) + "\"\ncommand = \"" +
              everything + "\"\nargs = [\"stdio\"]\nstartup_timeout_seconds = 120\n";
  }
  std::ofstream(folder.home() + "/config.toml") << config;
  const std::string a = folder.dir() + "/20250301-100000.a-s.jsonl",
                    b = folder.dir() + "/20250301-100000.b-s.jsonl";
  if (!writeSession(a, 50) || !writeSession(b, 50)) {
    state.SkipWithError("cannot write the sessions");
    return;
  }

  auto shell = std::make_shared<desktop::testing::FakeShell>();
  auto app = desktop::NewApp();
  desktopbench::StartApp(*app, shell);
  std::string why;
  if (!desktopbench::OpenReadyTab(*app, folder.work(), a, "local/m1", &why)) {
    state.SkipWithError(why.c_str());
    return;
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
