// Listing and opening tabs.
//
// BM_ListTabs: ListTabs of 20 open tabs, each showing a session with branch metadata (target:
// under 5 ms). The project list and the metadata reads are served from their caches.
// BM_OpenTopicSession: OpenTopicSession of a session in the user session folder that holds 5,000
// sessions of 500 topics, up to the new tab registered and its build run (the build's topic
// lookup goes through the known session folders; the build itself fails at once, since no model
// is configured) (target: under 100 ms). The tab is closed again outside the measurement.
// BM_FindTopicSession: the newest session of a topic in that folder, through the cached index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "desktop/topic_index.h"
#include "paths/locations.h"
#include "private_home.h"
#include "session/meta.h"

namespace {

using namespace kestovan;

struct privateHome : benchhome::PrivateHome {
  privateHome() : PrivateHome("kestovan-open-bench-") {}
};

void writeSession(const std::string& path, const std::string& topic, int64_t updatedSec) {
  std::ofstream(path) << "";
  session::BranchMeta meta;
  meta.TopicID = topic;
  meta.Scope = "global";
  meta.UpdatedAt = base::Time(std::chrono::seconds(updatedSec));
  if (session::SaveBranchMetaPreserveUpdated(path, meta)) std::abort();
}

void BM_ListTabs(benchmark::State& state) {
  privateHome home;
  auto app = desktop::NewApp();
  const std::string dir = home.dir + "/sessions";
  std::filesystem::create_directories(dir);
  {
    std::unique_lock lock(app->mu);
    for (int i = 0; i < 20; ++i) {
      auto tab = std::make_shared<desktop::WorkspaceTab>("tab_" + std::to_string(100 + i));
      tab->Scope = i % 2 ? "project" : "global";
      tab->WorkspaceRoot = home.dir + "/w" + std::to_string(i);
      tab->TopicID = "topic_" + std::to_string(i);
      tab->TopicTitle = "Topic";
      const std::string path = dir + "/s" + std::to_string(i) + ".jsonl";
      writeSession(path, tab->TopicID, 1'700'000'000 + i);
      tab->SessionPath = path;
      tab->sink = std::make_shared<desktop::tabEventSink>(tab->ID, app.get(), nullptr);
      app->tabs[tab->ID] = tab;
      app->tabOrder.push_back(tab->ID);
    }
    app->activeTabID = "tab_100";
  }
  for (auto _ : state) benchmark::DoNotOptimize(app->ListTabs());
  app->shutdown(nullptr);
}
BENCHMARK(BM_ListTabs)->Unit(benchmark::kMicrosecond);

struct fiveThousandSessions {
  privateHome home;
  std::string dir = paths::SessionDir();
  std::vector<std::string> paths;
  fiveThousandSessions() {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 5000; ++i) {
      paths.push_back(dir + "/s" + std::to_string(i) + ".jsonl");
      writeSession(paths.back(), "topic_" + std::to_string(i % 500), 1'700'000'000 + i);
    }
  }
};

void BM_OpenTopicSession(benchmark::State& state) {
  fiveThousandSessions s;
  auto app = desktop::NewApp();
  app->controllerBuilder =
      [](const base::Context&,
         const boot::Options&) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    return base::Fail(base::NewError("no controller in this benchmark"));
  };
  size_t i = 0;
  for (auto _ : state) {
    const std::string& path = s.paths[i++ % s.paths.size()];
    auto opened = app->OpenTopicSession("global", "", "topic_7", path);
    state.PauseTiming();
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      break;
    }
    {
      std::unique_lock lock(app->mu);
      app->tabs.erase(opened->ID);
      std::erase(app->tabOrder, opened->ID);
      app->activeTabID.clear();
    }
    state.ResumeTiming();
  }
  app->shutdown(nullptr);
}
BENCHMARK(BM_OpenTopicSession)->Unit(benchmark::kMillisecond);

void BM_FindTopicSession(benchmark::State& state) {
  fiveThousandSessions s;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        desktop::findTopicSession(s.dir, "topic_" + std::to_string(i++ % 500)));
  }
}
BENCHMARK(BM_FindTopicSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
