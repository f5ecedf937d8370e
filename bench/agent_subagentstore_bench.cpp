// The subagent transcript store at scale. Listing reads every meta file of the shared
// "subagents" folder, and cleanup runs at each runtime build: both with 10,000 meta files in one
// folder (100 parent sessions of 100 runs each). The identity check of a prepare or continue
// hashes every tool schema: 150 tools, a third of them MCP tools with large schemas.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/subagentstore.h"
#include "base/context.h"
#include "fileutil/atomic.h"
#include "session/lease.h"
#include "tool/registry.h"
#include "tool_schemas.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

constexpr int kParents = 100;
constexpr int kRunsPerParent = 100;

// An MCP tool's schema of about 20 KB: many described properties, enums and a nested object.
std::string largeMCPSchema(int k) {
  std::string props;
  for (int p = 0; p < 60; ++p) {
    if (p > 0) props += ",";
    props += "\"field_" + std::to_string(k) + "_" + std::to_string(p) +
             "\":{\"type\":\"string\",\"enum\":[\"alpha\",\"beta\",\"gamma\",\"delta\"],"
             "\"description\":\"A field of the remote record as the server documents it, "
             "including how it is validated, which values are allowed and the defaults that "
             "apply when it is left out of the request \\\"quoted\\\" <here>.\","
             "\"examples\":[\"alpha\",\"beta\"]}";
  }
  return "{\"type\":\"object\",\"properties\":{" + props +
         ",\"options\":{\"type\":\"object\",\"properties\":{\"depth\":{\"type\":\"integer\"}}}},"
         "\"required\":[\"field_" +
         std::to_string(k) + "_0\"]}";
}

std::shared_ptr<tool::Registry> storeBenchRegistry() {
  auto r = tool::NewRegistry();
  for (int k = 149; k >= 0; --k) {
    if (k % 3 == 0) {
      r->Add(std::make_shared<bench::SchemaTool>("mcp__srv__tool_" + std::to_string(k),
                                                 largeMCPSchema(k)));
    } else {
      r->Add(
          std::make_shared<bench::SchemaTool>("tool_" + std::to_string(k), bench::ToolSchema(k)));
    }
  }
  return r;
}

agent::SubagentSpec storeBenchSpec(std::string parent) {
  agent::SubagentSpec s;
  s.Kind = "task";
  s.Name = "task";
  s.WorkspaceRoot = "/work/app";
  s.ParentSession = std::move(parent);
  s.ParentToolCallID = "call_1";
  s.SystemPrompt = std::string(6000, 'p');
  s.Model = "model-1";
  s.Effort = "high";
  return s;
}

// A session folder with 10,000 meta files in its "subagents" folder, removed at the end.
class storeBenchFolder {
 public:
  explicit storeBenchFolder(std::string_view status) {
    char tmpl[] = "/tmp/kestovan-subagent-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = agent::NewSubagentStore(dir_ + "/subagents");
    fs::create_directories(dir_ + "/subagents");
    Fill(status);
  }
  ~storeBenchFolder() { fs::remove_all(dir_); }

  // Every meta file written anew with that status.
  void Fill(std::string_view status) {
    const agent::SubagentSpec spec = storeBenchSpec("");
    for (int p = 0; p < kParents; ++p) {
      for (int i = 0; i < kRunsPerParent; ++i) {
        agent::SubagentMeta m = agent::metaFromSpec(
            "sa_20260101_000000_" + std::to_string(100000000 + p * kRunsPerParent + i) +
                "_0123456789ab",
            status, base::Time{}, base::Time{}, spec);
        m.ParentSession = Parent(p);
        std::ofstream(store_->metaPath(m.Ref), std::ios::binary) << agent::EncodeSubagentMeta(m);
      }
    }
  }

  static std::string Parent(int p) { return "session-" + std::to_string(1000 + p); }
  const std::string& dir() const { return dir_; }
  const agent::SubagentStorePtr& store() const { return store_; }

 private:
  std::string dir_;
  agent::SubagentStorePtr store_;
};

// The floor of both: reading every meta file once, in name order.
void BM_ReadEveryMetaFile10k(benchmark::State& state) {
  storeBenchFolder folder("completed");
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.dir() + "/subagents")) {
      names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    size_t bytes = 0;
    for (const std::string& n : names) {
      auto text = fileutil::ReadFile(n);
      bytes += text ? text->size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryMetaFile10k)->Unit(benchmark::kMillisecond);

void BM_ListSubagentsByParent10k(benchmark::State& state) {
  storeBenchFolder folder("completed");
  size_t found = 0;
  for (auto _ : state) {
    auto listed = agent::ListSubagentsByParent(folder.dir(), storeBenchFolder::Parent(42));
    found = listed ? listed->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ListSubagentsByParent10k)->Unit(benchmark::kMillisecond);

// The cleanup of every runtime build when nothing is stale.
void BM_CleanupStaleRunning10kNothingStale(benchmark::State& state) {
  storeBenchFolder folder("completed");
  for (auto _ : state) {
    auto r = agent::CleanupStaleRunning(folder.store());
    benchmark::DoNotOptimize(r.Changed);
  }
}
BENCHMARK(BM_CleanupStaleRunning10kNothingStale)->Unit(benchmark::kMillisecond);

// 10,000 "running" runs whose 100 parents are all held by a live runtime: every meta read and
// every lease probed, nothing written.
void BM_CleanupStaleRunning10kParentsHeld(benchmark::State& state) {
  storeBenchFolder folder("running");
  std::vector<std::shared_ptr<session::SessionLease>> held;
  for (int p = 0; p < kParents; ++p) {
    auto lease = session::TryAcquireSessionLease(folder.dir() + "/" + storeBenchFolder::Parent(p) +
                                                 ".jsonl");
    if (lease) held.push_back(*lease);
  }
  for (auto _ : state) {
    auto r = agent::CleanupStaleRunning(folder.store());
    benchmark::DoNotOptimize(r.Changed);
  }
  for (auto& l : held) session::ReleaseSessionLease(l);
}
BENCHMARK(BM_CleanupStaleRunning10kParentsHeld)->Unit(benchmark::kMillisecond);

// The worst case after a crash: all 10,000 runs stale, each meta rewritten.
void BM_CleanupStaleRunning10kAllStale(benchmark::State& state) {
  storeBenchFolder folder("running");
  int changed = 0;
  for (auto _ : state) {
    auto r = agent::CleanupStaleRunning(folder.store());
    changed = r.Changed;
    state.PauseTiming();
    folder.Fill("running");
    state.ResumeTiming();
  }
  state.counters["changed"] = changed;
}
BENCHMARK(BM_CleanupStaleRunning10kAllStale)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ToolIdentity150Tools(benchmark::State& state) {
  auto reg = storeBenchRegistry();
  size_t bytes = 0;
  for (const auto& s : reg->Schemas()) bytes += s.Parameters.size() + s.Description.size();
  for (auto _ : state) {
    auto id = agent::toolIdentity(reg.get());
    benchmark::DoNotOptimize(id.SchemaHash);
  }
  state.counters["schema_kb"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_ToolIdentity150Tools)->Unit(benchmark::kMillisecond);

// The continue check of a stored run: status, then the whole identity (persona and tool hashes).
void BM_ContinueCheck150Tools(benchmark::State& state) {
  agent::SubagentSpec spec = storeBenchSpec("conv");
  spec.Registry = storeBenchRegistry();
  agent::SubagentMeta stored =
      agent::metaFromSpec("sa_1", "completed", base::Time{}, base::Time{}, spec);
  for (auto _ : state) {
    base::Error err = agent::validateMeta(stored, spec);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ContinueCheck150Tools)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
