// The settings page's bulk model-list refresh: FetchAllProviderModels over 10 providers whose
// vendor (cpp-httplib on 127.0.0.1) answers each list after 200 ms. With four fetches at a time
// the call takes about ceil(10 / 4) x 200 ms = 600 ms; one at a time it would take 2 s.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "desktop/app.h"
#include "desktop/provider_views.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;
using namespace std::chrono_literals;

constexpr int kProviders = 10;
constexpr auto kDelay = 200ms;

struct world {
  world()
      : env({{"KESTOVAN_HOME", tmp / "home"},
             {"KESTOVAN_STATE_HOME", tmp / "state"},
             {"HOME", tmp / "user"},
             {"BENCH_FETCH_KEY", "sk-bench"}}) {
    std::filesystem::create_directories(tmp / "home");
    // The capture group takes the provider id from the path, so /p3/v1/models is answered with the
    // single model p3-chat.
    srv.Get(R"(/([a-z0-9]+)/v1/models)", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(kDelay);
      const std::string id = req.matches[1];
      res.set_content(R"({"data":[{"id":")" + id + R"(-chat"}]})", "application/json");
    });
    // A handler holds its pool thread for the whole delay, so 20 threads for 10 providers keep
    // requests from queueing here and adding to the measured time.
    srv.new_task_queue = [] { return new httplib::ThreadPool(2 * kProviders); };
    // Binding first makes the port known before the base URLs are built; listen_after_bind then
    // blocks, hence the separate thread.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kProviders; ++i) {
      const std::string id = "p" + std::to_string(i);
      views.push_back(desktop::ProviderView{
          .Name = id,
          .Kind = "openai",
          .BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/" + id + "/v1",
          .APIKeyEnv = "BENCH_FETCH_KEY"});
    }
    // Created in the body, once the environment overrides and the home folder are in place.
    app = desktop::NewApp();
  }
  ~world() {
    // Stopping ends listen_after_bind, without which the join would wait forever; destroying a
    // thread still joinable would terminate the process.
    srv.stop();
    thread.join();
  }

  testsupport::TempDir tmp;
  // Must stay below tmp, since members are initialised in declaration order and these paths are
  // built from it.
  base::env::ScopedOverride env;
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  std::vector<desktop::ProviderView> views;
  std::shared_ptr<desktop::App> app;
};

void BM_FetchAllProviderModels(benchmark::State& state) {
  world w;
  for (auto _ : state) {
    auto got = w.app->FetchAllProviderModels(w.views);
    if (got.size() != static_cast<size_t>(kProviders)) state.SkipWithError("a fetch failed");
    benchmark::DoNotOptimize(got);
  }
}
// Wall time is reported because the call mostly waits on sleeping handlers, which CPU time would
// miss.
BENCHMARK(BM_FetchAllProviderModels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
