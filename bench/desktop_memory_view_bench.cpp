// The memory page's view of the active tab (MemoryForTab) over a real controller whose project
// store holds 5,000 facts: every fact file read, its freshness worked out, the conflicts found,
// the archive listed and the documents copied; beside it, the store's own read of the facts
// (store_list_all_ms). Target: under 100 ms. In the release build here, on a loaded machine:
// about 47 to 53 ms, of which the store's read of the 5,000 files (on up to 4 threads) is about
// 40 to 45 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/memory_views.h"
#include "desktop/tab.h"
#include "desktop_sessions_bench_tree.h"
#include "desktop_tab_bench.h"
#include "memory/memory.h"
#include "memory/set.h"

namespace {

using namespace kestovan;

constexpr int kFacts = 5000;

// Writes kFacts fact files into dir as the store writes them: four types, updated over the last
// 100 days so that every freshness shows.
bool writeFacts(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  const base::Time now = base::RealClock().Now();
  const char* types[] = {"project", "reference", "feedback", "user"};
  for (int i = 0; i < kFacts; ++i) {
    memory::Memory m;
    m.ID = "mem-" + std::string(32 - std::to_string(i).size(), '0') + std::to_string(i);
    m.Revision = 1 + i % 3;
    m.CreatedAt = now - std::chrono::hours(24 * 200);
    m.UpdatedAt = now - std::chrono::hours(24 * (i % 100));
    m.Name = "fact-" + std::to_string(i);
    m.Title = "Fact " + std::to_string(i);
    m.Description = "what fact " + std::to_string(i) + " is about";
    m.Type = types[i % 4];
    m.Scope = "project";
    m.Body = "Run the checks of module " + std::to_string(i) +
             " before a merge; the slow ones live in the nightly job.";
    std::ofstream out(dir + "/" + m.Name + ".md", std::ios::binary | std::ios::trunc);
    out << memory::render(m.Name, m);
    if (!out) return false;
  }
  return true;
}

void BM_MemoryForTabWith5000Facts(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  folder.writeLocalProviderConfig("\"m1\"");
  std::ofstream(folder.work() + "/AGENTS.md") << "# Project\n\nUse tabs.\n";

  auto shell = std::make_shared<desktop::testing::FakeShell>();
  auto app = desktop::NewApp();
  desktopbench::StartApp(*app, shell);
  std::string why;
  auto tab = desktopbench::OpenReadyTab(*app, folder.work(), "", "local/m1", &why);
  std::shared_ptr<control::SessionAPI> ctrl;
  if (tab) {
    std::shared_lock lock(app->mu);
    ctrl = tab->Ctrl;
  }
  const std::shared_ptr<const memory::Set> set = ctrl ? ctrl->Memory() : nullptr;
  if (why.empty() && (!set || set->Store.Dir.empty())) why = "the tab has no memory store";
  if (why.empty() && !writeFacts(set->Store.Dir)) why = "cannot write the facts";
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    state.SkipWithError(why.c_str());
    app->shutdown(shell);
    shell->End();
    return;
  }

  const std::string tabID = tab->ID;
  desktop::MemoryView view;
  for (auto _ : state) {
    view = app->MemoryForTab(tabID);
    benchmark::DoNotOptimize(view);
  }
  if (view.Facts.size() != static_cast<size_t>(kFacts)) {
    state.SkipWithError(("the view holds " + std::to_string(view.Facts.size()) + " facts").c_str());
  }
  state.counters["facts"] = static_cast<double>(view.Facts.size());
  state.counters["docs"] = static_cast<double>(view.Docs.size());
  // The store's own read of the facts (ListAll) beside the whole view, each time afresh.
  constexpr int kReads = 10;
  size_t listed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) listed += set->Store.ListAll().size();
  const auto took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(listed);
  state.counters["store_list_all_ms"] =
      std::chrono::duration<double, std::milli>(took).count() / kReads;
  app->shutdown(shell);
  shell->End();
}
BENCHMARK(BM_MemoryForTabWith5000Facts)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
