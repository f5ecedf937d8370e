// The sidebar's project tree over 20 projects of 500 saved sessions each (50 topics a project,
// one user turn a session).
//
// BM_ListProjectTreeWarm: ListProjectTree with every folder's listing in the session list cache,
// so no folder is listed or has its one-time passes run (target: tens of ms).
// BM_ListProjectTreeCold: the same after the cache was dropped, so every folder's passes check
// their markers and every folder is listed again on the tree's listing tasks (target: well
// within the tree's 5 s listing window).
// BM_SessionListCacheHeap: the heap the cached listings of the 10,000 sessions keep once a tree
// has been built (cache_extra_MB; target: under 30 MB) and the peak a cold build adds
// (build_peak_MB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list_cache.h"
#include "desktop/topic_files.h"
#include "heap_peak.h"
#include "private_home.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"

namespace {

using namespace kestovan;

constexpr int kProjects = 20;
constexpr int kSessionsPerProject = 500;
constexpr int kTopicsPerProject = 50;

void check(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "project tree bench: %s\n", err.Message().c_str());
    std::abort();
  }
}

// A private home with the projects, their topic files and their sessions, made once.
struct treeWorld {
  benchhome::PrivateHome home{"kestovan-tree-bench-"};
  std::string dir = home.dir;

  treeWorld() {
    for (int p = 0; p < kProjects; ++p) {
      const std::string root = dir + "/work/project-" + std::to_string(p);
      std::filesystem::create_directories(root);
      check(desktop::addProject(root, ""));
      std::vector<std::string> topics;
      for (int t = 0; t < kTopicsPerProject; ++t) {
        topics.push_back("topic_20250101-000000_p" + std::to_string(p) + "t" + std::to_string(t));
        check(desktop::setTopicTitleWithSource(root, topics.back(), "Topic " + std::to_string(t),
                                               "manual"));
      }
      check(desktop::prependTopicsInProjectsFileOpts(root, topics, true, false));
      const std::string sessions = desktop::desktopSessionDir(root);
      std::filesystem::create_directories(sessions);
      for (int s = 0; s < kSessionsPerProject; ++s) {
        const std::string path = sessions + "/s" + std::to_string(s) + ".jsonl";
        session::Session conv;
        conv.Replace(std::vector<provider::Message>{
            provider::Message{.Role = std::string(provider::RoleUser),
                              .Content = "please fix test " + std::to_string(s)},
            provider::Message{.Role = std::string(provider::RoleAssistant), .Content = "done"}});
        check(session::Save(conv, path));
        auto meta = session::EnsureBranchMeta(path);
        if (!meta) check(meta.error());
        meta->TopicID = topics[s % kTopicsPerProject];
        meta->Scope = "project";
        meta->WorkspaceRoot = root;
        meta->UpdatedAt = base::Time(std::chrono::seconds(1'700'000'000 + s));
        check(session::SaveBranchMetaPreserveUpdated(path, *meta));
      }
    }
  }
};

treeWorld& world() {
  static treeWorld* w = new treeWorld();  // kept to the end of the process
  return *w;
}

size_t topicNodes(const std::vector<desktop::ProjectNode>& tree) {
  size_t n = 0;
  for (const auto& p : tree) n += p.Children.size();
  return n;
}

// Brings every folder to where its one-time passes only check their markers: the first build
// files the folders, and its listings back-fill the sessions' ".meta" files, which makes the
// markers stale, so the next uncached build files them again. The cache is left empty.
void filedFolders(desktop::App& app) {
  (void)app.ListProjectTree();
  desktop::desktopSessionListCache().invalidate();
  (void)app.ListProjectTree();
  desktop::desktopSessionListCache().invalidate();
}

void BM_ListProjectTreeWarm(benchmark::State& state) {
  world();
  auto app = desktop::NewApp();
  filedFolders(*app);
  // Lists every folder into the cache; the builds below neither list a folder nor run its passes.
  size_t topics = topicNodes(app->ListProjectTree());
  for (auto _ : state) {
    auto tree = app->ListProjectTree();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["topics"] = static_cast<double>(topics);
  app->shutdown(nullptr);
}
BENCHMARK(BM_ListProjectTreeWarm)->Unit(benchmark::kMillisecond);

void BM_ListProjectTreeCold(benchmark::State& state) {
  world();
  auto app = desktop::NewApp();
  filedFolders(*app);
  size_t topics = 0;
  for (auto _ : state) {
    state.PauseTiming();
    desktop::desktopSessionListCache().invalidate();
    state.ResumeTiming();
    topics = topicNodes(app->ListProjectTree());
  }
  state.counters["topics"] = static_cast<double>(topics);
  app->shutdown(nullptr);
}
BENCHMARK(BM_ListProjectTreeCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SessionListCacheHeap(benchmark::State& state) {
  world();
  auto app = desktop::NewApp();
  filedFolders(*app);
  double extra = 0, peak = 0;
  int n = 0;
  for (auto _ : state) {
    desktop::desktopSessionListCache().invalidate();
    malloc_trim(0);
    const size_t before = benchheap::HeapInUse();
    benchheap::HeapPeak sampler;
    {
      auto tree = app->ListProjectTree();
      benchmark::DoNotOptimize(tree);
    }
    peak += static_cast<double>(sampler.Stop() - before);
    extra += static_cast<double>(benchheap::HeapInUse()) - static_cast<double>(before);
    ++n;
  }
  state.counters["cache_extra_MB"] = extra / n / (1 << 20);
  state.counters["build_peak_MB"] = peak / n / (1 << 20);
  app->shutdown(nullptr);
}
BENCHMARK(BM_SessionListCacheHeap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
