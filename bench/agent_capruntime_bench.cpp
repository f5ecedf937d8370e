// The MCP capability runtime of a session with 20 servers of 100 tools each, every tool with a
// ~5 KB input schema (~10 MB of schema bytes in all), loaded from the schema cache. Capability
// routing takes a snapshot every turn, and the proxy's inspect and call resolution build the
// catalogue again each time: a snapshot, the MCP tables and BuildCatalog.
//
// Measured: the snapshot as the runtime hands it out (immutable tool lists shared), the same with
// every list and schema copied (what a copying snapshot costs: the baseline), the whole per-turn
// catalogue over both, and the proxy's live-tool view.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/capproxy.h"
#include "agent/capruntime.h"
#include "base/env.h"
#include "capability/catalog.h"
#include "mcp/schema_cache.h"

namespace {

using namespace kestovan;

constexpr int kServers = 20;
constexpr int kTools = 100;

// A valid object schema of about 5 KB: 24 described properties.
std::string capBenchSchema(int k) {
  std::string props;
  for (int p = 0; p < 24; ++p) {
    if (p > 0) props += ",";
    props += fmt::format(
        R"j("field_{}_{}":{{"type":"string","description":"What this argument of tool {} )j"
        R"j(selects, how the server reads it, the limits it enforces and an example value )j"
        R"j(for the model to copy: abcdefghijklmnopqrstuvwxyz0123456789."}})j",
        k, p, k);
  }
  return fmt::format(R"j({{"type":"object","required":["field_{}_0"],"properties":{{{}}}}})j", k,
                     props);
}

mcp::Spec capBenchSpec(int s) {
  mcp::Spec spec;
  spec.Name = fmt::format("server-{:02}", s);
  spec.Command = "srv";
  spec.Args = {"--port", std::to_string(9000 + s)};
  return spec;
}

class CapRuntimeBench : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State&) override {
    char tmpl[] = "/tmp/agent-capruntime-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    base::env::Set("KESTOVAN_CACHE_HOME", dir_);
    std::vector<mcp::Spec> specs;
    std::vector<config::PluginEntry> entries;
    for (int s = 0; s < kServers; ++s) {
      mcp::Spec spec = capBenchSpec(s);
      mcp::CachedSchema cs;
      cs.CacheKey = mcp::SchemaCacheKey(spec);
      for (int t = 0; t < kTools; ++t) {
        cs.Tools.push_back({fmt::format("tool_{}", t), "A tool of the sample server.",
                            capBenchSchema(s * kTools + t), "", t % 2 == 0, t % 7 == 0});
      }
      if (auto err = mcp::SaveCachedSchema(spec.Name, cs)) abort();
      config::PluginEntry e;
      e.name = spec.Name;
      e.auto_start = s % 3 != 0;
      entries.push_back(e);
      specs.push_back(std::move(spec));
    }
    runtime_ = agent::NewMCPCapabilityRuntime(base::Background(), nullptr, specs, nullptr, nullptr);
    runtime_.ConfigureServers(entries, specs, std::nullopt);
    runtime_.SetServerEnabled("server-03", false);
    schemaBytes_ = 0;
    // The proxy has listed half of the servers live.
    const agent::MCPCatalogState loaded = runtime_.CatalogState();
    if (!loaded.CachedTools) abort();
    for (int s = 0; s < kServers; s += 2) {
      const std::string name = capBenchSpec(s).Name;
      runtime_.sharedState()->setLiveTools(name,
                                           agent::cloneCachedTools(*loaded.CachedTools->at(name)));
    }
    for (const auto& [name, tools] : *loaded.CachedTools) {
      for (const auto& t : *tools) schemaBytes_ += t.Schema.size();
    }
  }
  void TearDown(benchmark::State&) override { std::filesystem::remove_all(dir_); }

 protected:
  // The baseline: every list and schema of the snapshot copied.
  static capability::CachedToolTable deepCopy(const capability::CachedToolTable& t) {
    capability::CachedToolTable out;
    for (const auto& [name, tools] : t) {
      out.emplace(name, std::make_shared<const std::vector<mcp::CachedTool>>(*tools));
    }
    return out;
  }
  static agent::MCPCatalogState copied(agent::MCPCatalogState st) {
    if (st.CachedTools) st.CachedTools = deepCopy(*st.CachedTools);
    if (st.ProxyTools) st.ProxyTools = deepCopy(*st.ProxyTools);
    return st;
  }
  static capability::Catalog catalogOf(const agent::MCPCatalogState& st) {
    capability::MCPTables tables;
    st.ApplyTo(tables);
    return capability::BuildCatalog({}, {}, st.Entries, "balanced", tables);
  }

  std::string dir_;
  agent::MCPCapabilityRuntime runtime_;
  size_t schemaBytes_ = 0;
};

BENCHMARK_F(CapRuntimeBench, SnapshotShared)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runtime_.CapabilityCatalogState());
  state.counters["schema_MB"] = static_cast<double>(schemaBytes_) / 1e6;
}

BENCHMARK_F(CapRuntimeBench, SnapshotCopied)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(copied(runtime_.CapabilityCatalogState()));
}

BENCHMARK_F(CapRuntimeBench, TurnCatalogShared)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(catalogOf(runtime_.CapabilityCatalogState()));
}

BENCHMARK_F(CapRuntimeBench, TurnCatalogCopied)(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(catalogOf(copied(runtime_.CapabilityCatalogState())));
  }
}

BENCHMARK_F(CapRuntimeBench, ConnectedProxyTools)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runtime_.ConnectedProxyTools());
}

BENCHMARK_F(CapRuntimeBench, ConfigureServers)(benchmark::State& state) {
  std::vector<mcp::Spec> specs;
  for (int s = 0; s < kServers; ++s) specs.push_back(capBenchSpec(s));
  for (auto _ : state) runtime_.ConfigureServers({}, specs, std::nullopt);
}

}  // namespace

BENCHMARK_MAIN();
