// The tool registry on a busy agent: 30 built-in-like tools with realistic schemas and 120 MCP
// tools of 6 servers. Schemas runs once per model request; ResolveCall once per tool call, and
// computes aliases only when the exact lookup fails.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "provider/schema.h"
#include "tool/registry.h"
#include "tool_schemas.h"

namespace {

using namespace kestovan;

class BenchTool : public tool::Tool, public tool::MCPMetadata {
 public:
  BenchTool(std::string name, std::string schema, std::string server = "", std::string raw = "")
      : name_(std::move(name)),
        schema_(std::move(schema)),
        server_(std::move(server)),
        raw_(std::move(raw)) {}
  std::string Description() const override {
    return "Reads, writes or searches something in the workspace; a description of ordinary "
           "length for the model, with a second sentence about limits.";
  }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return std::string();
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return schema_; }
  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }

 private:
  std::string name_, schema_, server_, raw_;
};

std::shared_ptr<tool::Registry> benchRegistry() {
  auto r = tool::NewRegistry();
  for (int k = 0; k < 30; ++k) {
    r->Add(std::make_shared<BenchTool>("builtin_" + std::to_string(k), bench::ToolSchema(k)));
  }
  for (int s = 0; s < 6; ++s) {
    for (int k = 0; k < 20; ++k) {
      const std::string server = "server " + std::to_string(s);
      const std::string raw = "do.thing_" + std::to_string(k);
      r->Add(std::make_shared<BenchTool>(
          "mcp__server_" + std::to_string(s) + "__do_thing_" + std::to_string(k),
          bench::ToolSchema(k), server, raw));
    }
  }
  return r;
}

void BM_Schemas(benchmark::State& state) {
  auto r = benchRegistry();
  for (auto _ : state) benchmark::DoNotOptimize(r->Schemas());
}
BENCHMARK(BM_Schemas);

// What Schemas would cost if it canonicalised every schema per request.
void BM_SchemasCanonicalizedPerRequest(benchmark::State& state) {
  auto r = benchRegistry();
  for (auto _ : state) {
    auto schemas = r->Schemas();
    for (auto& s : schemas) s.Parameters = provider::CanonicalizeSchema(s.Parameters);
    benchmark::DoNotOptimize(schemas);
  }
}
BENCHMARK(BM_SchemasCanonicalizedPerRequest);

void BM_ResolveExact(benchmark::State& state) {
  auto r = benchRegistry();
  for (auto _ : state) benchmark::DoNotOptimize(r->ResolveCall("mcp__server_3__do_thing_7"));
}
BENCHMARK(BM_ResolveExact);

void BM_ResolveAlias(benchmark::State& state) {
  auto r = benchRegistry();
  for (auto _ : state) benchmark::DoNotOptimize(r->ResolveCall("server 3/do.thing_7"));
}
BENCHMARK(BM_ResolveAlias);

void BM_ResolveUnknown(benchmark::State& state) {
  auto r = benchRegistry();
  for (auto _ : state) benchmark::DoNotOptimize(r->ResolveCall("no_such_tool"));
}
BENCHMARK(BM_ResolveUnknown);

}  // namespace

BENCHMARK_MAIN();
