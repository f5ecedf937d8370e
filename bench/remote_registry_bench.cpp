// One write of the workbench runtime's session registry ("sessions.json") with 1,000 sessions:
// all live (snapshot under the server's lock, each transcript path checked, sorted, encoded and
// written atomically), or all dormant (records that could not be restored, written back as read).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "fileutil/atomic.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"

namespace {

namespace rt = kestovan::remote::workbench::runtime;
namespace base = kestovan::base;

constexpr int kSessions = 1000;

std::string sessionId(int i) {
  std::string digits = std::to_string(i);
  return "session_" + std::string(24 - digits.size(), '0') + digits;
}

// state.range(0): live sessions; state.range(1): dormant records.
void BM_RegistryWrite(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  const int dormant = static_cast<int>(state.range(1));
  rt::testing::TestServer ts;

  std::vector<rt::registryRecord> records;
  for (int i = 0; i < dormant; ++i) {
    rt::registryRecord r;
    r.id = sessionId(i);
    r.path = ts.sessionDir + "/dormant-" + std::to_string(i) + ".jsonl";
    r.model = "vendor/model-a";
    r.effort = "high";
    r.topicId = "topic_0123456789abcdef";
    r.title = "Dormant session " + std::to_string(i);
    r.createdAtMs = 1'700'000'000'000 + i;
    r.updatedAtMs = 1'700'000'100'000 + (i % 97);
    records.push_back(std::move(r));
  }
  const std::string initial = rt::encodeRegistryFile(ts.workspace, records);
  if (auto err =
          kestovan::fileutil::AtomicWriteFile(base::Background(), ts.registryPath, initial, 0600)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Every restore fails, so the records stay dormant.
  ts.SetBuild([](const base::Context&, std::string_view, const std::optional<std::string>&,
                 std::shared_ptr<kestovan::event::Sink>) -> base::Result<rt::SessionControllerPtr> {
    return base::Fail(base::NewError("no provider"));
  });
  if (auto err = ts.server->ensureSessionsRestored(base::Background())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (int i = 0; i < live; ++i) {
    auto s = ts.AddSession();
    std::lock_guard l(ts.server->mu);
    s->title = "Live session " + std::to_string(i);
    s->updatedAt = 1'700'000'200'000 + (i % 89);
  }

  for (auto _ : state) {
    if (auto err = ts.server->persistSessionRegistry()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["sessions"] = live + dormant;
}
BENCHMARK(BM_RegistryWrite)
    ->Args({kSessions, 0})
    ->Args({0, kSessions})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
