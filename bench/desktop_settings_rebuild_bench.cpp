// A settings change saved and applied to a tab whose session holds 2,000 messages, with the real
// runtime assembly: the whole change (busy check, save under the edit lock, snapshot, build,
// resume, swap) beside the new controller's build (total_minus_build_ms). Target: under 300 ms
// beyond the build (which holds the MCP start-up).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "boot/build.h"
#include "config/config.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/tab.h"
#include "desktop_sessions_bench_tree.h"
#include "desktop_tab_bench.h"
#include "session/save.h"
#include "session/session.h"

namespace {

using namespace kestovan;

// A transcript of a system prompt and 2,000 user and assistant messages.
bool writeTranscript(const std::string& path) {
  session::Session s;
  s.Add({.Role = "system", .Content = "You are a careful coding assistant."});
  const std::string body(400, 'x');
  for (int i = 0; i < 2000; i++) {
    // Even i gives a user message and odd i an assistant one, so the roles alternate from user at
    // 0 to assistant at 1999, after the system prompt.
    s.Add({.Role = i % 2 ? "assistant" : "user",
           .Content = "turn " + std::to_string(i) + " " + body});
  }
  // Save returns an error that tests true on failure, so the negation makes true mean written.
  return !session::Save(s, path);
}

void BM_SaveAndRebuildWith2000Messages(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  folder.writeLocalProviderConfig("\"m1\", \"m2\"");
  const std::string path = folder.dir() + "/long.jsonl";
  if (!writeTranscript(path)) {
    state.SkipWithError("cannot write the transcript");
    return;
  }

  auto shell = std::make_shared<desktop::testing::FakeShell>();
  auto app = desktop::NewApp();
  std::mutex mu;
  // Holds only the latest build's duration, since each run of the builder overwrites it; written
  // and read under mu.
  std::chrono::steady_clock::duration build{};
  // Set before the app starts, so the tab's first build goes through this wrapper too. That
  // build's time is replaced by the first measured change.
  app->controllerBuilder =
      [&](const base::Context& ctx,
          const boot::Options& opts) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    const auto start = std::chrono::steady_clock::now();
    auto built = boot::Build(ctx, opts);
    std::lock_guard lock(mu);
    // Taken before the result is checked, so a failed build leaves its duration as well.
    build = std::chrono::steady_clock::now() - start;
    if (!built) return base::Fail(built.error());
    return std::shared_ptr<control::SessionAPI>(*built);
  };
  desktopbench::StartApp(*app, shell);
  std::string why;
  auto tab =
      desktopbench::OpenReadyTabWithHistory(*app, folder.work(), path, "local/m1", 2000, &why);
  if (!tab) {
    std::fprintf(stderr, "%s\n", why.c_str());
    state.SkipWithError(why.c_str());
    return;
  }

  double total = 0, sinceBuild = 0;
  int n = 0;
  for (auto _ : state) {
    // Light at n = 0, dark at n = 1, and so on: each pass after the first saves a value that
    // differs from the one before.
    const std::string theme = n % 2 ? "dark" : "light";
    const auto start = std::chrono::steady_clock::now();
    auto [warning, err] = app->applyConfigChangeWithWarning("settings", [&](config::Config& cfg) {
      cfg.desktop.theme = theme;
      return base::Error();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    // A warning ends the run just as an error does, so only clean changes enter the averages.
    // Leaving by break still reaches the shutdown below.
    if (err || !warning.empty()) {
      state.SkipWithError(err ? err.Message().c_str() : warning.c_str());
      break;
    }
    std::lock_guard lock(mu);
    total += std::chrono::duration<double, std::milli>(took).count();
    // Needs the change to have run the builder before returning, or build would be an earlier
    // pass's time. With took at 180 ms and build at 150 ms, this adds 30.
    sinceBuild += std::chrono::duration<double, std::milli>(took - build).count();
    n++;
  }
  // n stays 0 when the first pass fails, and the averages would then divide by zero.
  if (n > 0) {
    state.counters["total_ms"] = total / n;
    state.counters["total_minus_build_ms"] = sinceBuild / n;
  }
  app->shutdown(shell);
  shell->End();
}
BENCHMARK(BM_SaveAndRebuildWith2000Messages)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
