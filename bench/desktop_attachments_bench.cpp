// A pasted 25 MiB file (33 MiB of Base64 in the call's JSON) on the road a page's call takes in
// the WebKitGTK shell: the shell's check for its own calls, then the bridge's dispatch on its
// worker pool, the bound SavePastedFile and the attachment write into the active tab's root.
// Targets: under 1 s, and a peak heap above what the shell already held (the message) under
// 4 x the payload. The peak heap and the growth of the process's resident peak come from
// bench/heap_peak.h.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/gtkshell/shell_rules.h"
#include "desktop/tab.h"
#include "fileutil/atomic.h"
#include "heap_peak.h"
#include "private_home.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

constexpr size_t kPayload = 25u << 20;
constexpr const char* kOrigin = "kestovan://app";

void BM_SavePastedFile25MiB(benchmark::State& state) {
  benchhome::PrivateHome home("desktop_attachments_bench_");
  const std::string root = home.dir + "/work";
  fs::create_directories(root);
  auto app = desktop::NewApp();
  {
    auto tab = app->createTabEntry("project", root, "");
    std::unique_lock lock(app->mu);
    app->tabs[tab->ID] = tab;
    app->tabOrder.push_back(tab->ID);
    app->activeTabID = tab->ID;
  }
  desktop::Bridge bridge;
  bridge.SetAllowedOrigin(kOrigin);
  app->BindOperations(bridge);

  std::string bytes(kPayload, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string message = fmt::format(
      R"({{"op":"SavePastedFile","args":["dump.bin","data:application/octet-stream;base64,{}"]}})",
      base::Base64Encode(bytes));

  double extraPeak = 0, extraRSS = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = message;  // what the shell holds when the page's call arrives
    const long rssBefore = benchheap::ResetResidentPeakKiB();
    const size_t before = benchheap::HeapInUse();
    benchheap::HeapPeak peak;
    state.ResumeTiming();

    if (desktop::gtkshell::ParseShellCall(text)) {
      state.SkipWithError("the call was taken for one of the shell's own");
      return;
    }
    std::promise<base::Result<std::string>> reply;
    bridge.DispatchAsync(kOrigin, std::move(text),
                         [&](base::Result<std::string> r) { reply.set_value(std::move(r)); });
    base::Result<std::string> got = reply.get_future().get();

    state.PauseTiming();
    extraPeak += static_cast<double>(peak.Stop() - before);
    extraRSS += static_cast<double>(benchheap::StatusKiB("VmHWM:") - rssBefore) * 1024;
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    // The road is only fast if it is right: the stored file is the payload.
    auto stored = base::ParseJson(*got);
    if (!stored || !stored->is_string() ||
        fileutil::ReadFile(root + "/" + stored->get<std::string>()).value_or("") != bytes) {
      state.SkipWithError("the stored file is not the payload");
      return;
    }
    fs::remove_all(root + "/.kestovan");
    ++n;
    state.ResumeTiming();
  }
  if (n > 0) {
    state.counters["payload_MB"] = static_cast<double>(kPayload) / (1 << 20);
    state.counters["message_MB"] = static_cast<double>(message.size()) / (1 << 20);
    state.counters["extra_peak_MB"] = extraPeak / n / (1 << 20);
    state.counters["extra_peak_payloads"] = extraPeak / n / static_cast<double>(kPayload);
    state.counters["extra_peak_rss_MB"] = extraRSS / n / (1 << 20);
  }
  bridge.Close();
}
BENCHMARK(BM_SavePastedFile25MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
