// What caching one server's tool listing costs: 500 tools, each input schema canonicalised and
// compiled against its meta-schema, then the cache file written (two-space JSON, atomic replace,
// mode 0600). Also the pieces alone, and the read of that file (decode plus re-validation of every
// schema) that lazy start and the safety checks do.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "mcp/schema_cache.h"

namespace {

namespace mcp = kestovan::mcp;

constexpr int kTools = 500;

// A listing as servers send it: members in arbitrary order, a few typed properties each.
std::vector<mcp::ListedTool> sampleListing() {
  std::vector<mcp::ListedTool> out;
  for (int i = 0; i < kTools; ++i) {
    mcp::ListedTool t;
    t.Name = fmt::format("tool_{}", i);
    t.Description = fmt::format(
        "Tool number {} of the sample server: searches, reads and edits records in the "
        "vendor's tracker, with paging and filters.",
        i);
    t.Schema = fmt::format(
        R"j({{"type":"object","required":["query","limit"],"additionalProperties":false,)j"
        R"j("properties":{{"query":{{"type":"string","description":"What to look for ({})"}},)j"
        R"j("limit":{{"type":"integer","minimum":1,"maximum":500}},)j"
        R"j("filters":{{"type":"array","items":{{"type":"object","properties":{{)j"
        R"j("field":{{"type":"string"}},"value":{{"type":["string","number","boolean"]}}}}}}}},)j"
        R"j("mode":{{"enum":["fast","exact"]}}}}}})j",
        i);
    t.ReadOnly = i % 2 == 0;
    t.Destructive = i % 7 == 0;
    out.push_back(std::move(t));
  }
  return out;
}

class SchemaCacheBench : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State&) override {
    char tmpl[] = "/tmp/mcp-schema-cache-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    kestovan::base::env::Set("KESTOVAN_CACHE_HOME", dir_);
    listing_ = sampleListing();
  }
  void TearDown(benchmark::State&) override { std::filesystem::remove_all(dir_); }

 protected:
  // What the listing does for each tool before it can be cached.
  std::vector<mcp::ListedTool> validated() {
    std::vector<mcp::ListedTool> out = listing_;
    for (mcp::ListedTool& t : out) {
      auto canonical = mcp::normalizeAndValidateToolSchema(t.Schema);
      if (!canonical) abort();
      t.Schema = std::move(*canonical);
    }
    return out;
  }

  mcp::CachedSchema schemaOf(const std::vector<mcp::ListedTool>& tools) {
    mcp::CachedSchema s;
    s.CacheKey = std::string(64, 'a');
    s.Capabilities = {{"tools", true}, {"prompts", false}, {"resources", false}};
    s.Tools = mcp::cacheableToolsOf(tools);
    return s;
  }

  std::string dir_;
  std::vector<mcp::ListedTool> listing_;
};

BENCHMARK_F(SchemaCacheBench, ListValidateAndSave)(benchmark::State& state) {
  for (auto _ : state) {
    if (mcp::SaveCachedSchema("bench", schemaOf(validated()))) abort();
  }
}

BENCHMARK_F(SchemaCacheBench, CanonicaliseAndValidateOnly)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(validated());
}

BENCHMARK_F(SchemaCacheBench, SaveOnly)(benchmark::State& state) {
  const mcp::CachedSchema s = schemaOf(validated());
  for (auto _ : state) {
    if (mcp::SaveCachedSchema("bench", s)) abort();
  }
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir_ + "/mcp/bench.json"));
}

BENCHMARK_F(SchemaCacheBench, Load)(benchmark::State& state) {
  if (mcp::SaveCachedSchema("bench", schemaOf(validated()))) abort();
  for (auto _ : state) {
    auto hit = mcp::LoadCachedSchema("bench", std::string(64, 'a'));
    if (!hit || hit->Tools.size() != kTools) abort();
  }
}

// The decoding part of Load: the file's text into records, schemas still unchecked.
BENCHMARK_F(SchemaCacheBench, DecodeOnly)(benchmark::State& state) {
  auto text = mcp::encodeCachedSchema(schemaOf(validated()));
  if (!text) abort();
  for (auto _ : state) {
    auto decoded = mcp::decodeCachedSchema(*text);
    if (!decoded || decoded->Tools.size() != kTools) abort();
  }
}

}  // namespace

BENCHMARK_MAIN();
