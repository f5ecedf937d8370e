// What a 64-item fan-out costs the process: peak resident memory growth and the most threads
// alive at once, for a blocking `fleet` and a `parallel_tasks` call whose children are answered by
// the scripted model vendor on 127.0.0.1 through the OpenAI-compatible client, under the default
// scheduler (6 running subagents). Every item has a task of its own for the whole call, waiting
// for its slot in the scheduler; each child holds one HTTP request while it runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/context.h"
#include "agent/fanout.h"
#include "agent/scheduler.h"
#include "agent/subagentstore.h"
#include "base/context.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"
#include "tool_schemas.h"

namespace {

using namespace kestovan;

constexpr int kFanBenchItems = 64;

// The "Threads:" and "VmRSS:" (KiB) lines of /proc/self/status.
struct fanBenchStatus {
  long threads = 0;
  long rss_kib = 0;
};

// A line that is not found leaves its field at 0. The offsets 8 and 6 are the lengths of the two
// prefixes; stol skips the blanks that follow and stops at the unit, so "VmRSS:   5120 kB" gives
// 5120.
fanBenchStatus fanBenchReadStatus() {
  fanBenchStatus st;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) st.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kib = std::stol(line.substr(6));
  }
  return st;
}

// Samples the status every millisecond until stopped; keeps the highest of each.
class fanBenchSampler {
 public:
  // The status is read before the lock is taken, so the mutex covers only the update of the two
  // maxima. The sampling thread belongs to the same process and so counts itself in the threads it
  // reports.
  fanBenchSampler()
      : thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            const fanBenchStatus now = fanBenchReadStatus();
            {
              std::lock_guard lock(mu_);
              peak_.threads = std::max(peak_.threads, now.threads);
              peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Joining first means no sample is still on its way when the peak is read. Call it once: a
  // second join on the finished thread would throw. If the stop comes before the first pass of the
  // loop, both values are still 0.
  fanBenchStatus Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  fanBenchStatus peak_;
  // Declared last so that the mutex and the peak exist before the thread starts using them, and
  // are destroyed only after it has been joined.
  std::jthread thread_;
};

class fanBenchSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    // Counts only results that name a parent call, so a result without one does not add to the
    // total compared with kFanBenchItems.
    if (e.Kind == event::Kind::ToolResult && !e.Tool.ParentID.empty()) results.fetch_add(1);
  }
  std::atomic<int> results{0};
};

// Builds the JSON by hand, with a comma before each item but the first. The number makes every
// prompt different, from "inspect module 1" to "inspect module 64".
std::string fanBenchArgs(bool fleet) {
  std::string out = "{\"tasks\":[";
  for (int i = 1; i <= kFanBenchItems; ++i) {
    if (i > 1) out += ",";
    out += "{\"prompt\":\"inspect module " + std::to_string(i) + "\"";
    if (fleet) out += ",\"read_only\":true";
    out += "}";
  }
  return out + "]}";
}

void runFanBench(benchmark::State& state, bool fleet) {
  testvendor::Vendor vendor;
  vendor.Handle(testvendor::kChatPath, [](const testvendor::RecordedRequest&) {
    return testvendor::ChatText(
        "The module reads its configuration once and caches it; no writes happen here.");
  });
  provider::Config pc;
  pc.Name = "bench";
  pc.BaseURL = vendor.URL() + "/v1";
  pc.Model = "m1";
  auto prov = provider::openai::New(pc, {});
  if (!prov) {
    state.SkipWithError(prov.error().Message().c_str());
    return;
  }
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/kestovan-fanout-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<bench::SchemaTool>("lookup", bench::ToolSchema(0)));
  agent::TaskToolOptions o;
  o.Provider = *prov;
  o.ParentRegistry = reg;
  o.MaxSteps = 30;
  auto task = agent::NewTaskToolWithOptions(std::move(o));
  task->WithTranscripts(agent::NewSubagentStore(dir + "/subagents"), dir, "m1", "")
      .WithScheduler(agent::NewSubagentScheduler(0, 0));
  reg->Add(task);
  // The cast gives both branches of the conditional one type.
  std::shared_ptr<tool::Tool> tool = fleet ? std::shared_ptr<tool::Tool>(agent::NewFleetTool(task))
                                           : agent::NewParallelTasksTool(task);
  const std::string args = fanBenchArgs(fleet);

  // Taken once the vendor, registry and tools exist, so their setup is not counted as growth.
  // Starting the peak from it keeps the reported growth from going below zero.
  const fanBenchStatus before = fanBenchReadStatus();
  fanBenchStatus peak = before;
  for (auto _ : state) {
    auto sink = std::make_shared<fanBenchSink>();
    const base::Context ctx = agent::withCallContext(base::Background(), "C", sink, nullptr, false);
    fanBenchSampler sampler;
    auto got = tool->Execute(ctx, args);
    const fanBenchStatus seen = sampler.Stop();
    // The peak runs over all iterations while the baseline stays fixed, so memory kept from an
    // earlier call counts too.
    peak.threads = std::max(peak.threads, seen.threads);
    peak.rss_kib = std::max(peak.rss_kib, seen.rss_kib);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    // A call can succeed as a whole while items in it fail, so both the number of child results
    // and the returned text are checked.
    if (sink->results.load() != kFanBenchItems || got->find("[FAILED]") != std::string::npos) {
      state.SkipWithError(("items did not all complete: " + got->substr(0, 400)).c_str());
      break;
    }
  }
  state.counters["items"] = kFanBenchItems;
  state.counters["threads_before"] = static_cast<double>(before.threads);
  state.counters["peak_threads"] = static_cast<double>(peak.threads);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak.rss_kib - before.rss_kib);
  vendor.Stop();
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_Fleet64(benchmark::State& state) { runFanBench(state, true); }
void BM_ParallelTasks64(benchmark::State& state) { runFanBench(state, false); }

// The count is fixed instead of left to the library, so each peak covers five calls, 320 items in
// all.
BENCHMARK(BM_Fleet64)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ParallelTasks64)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
