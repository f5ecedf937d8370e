// What listing one server's tools costs in memory: a "tools/list" answer of 500 tools decoded,
// every input schema canonicalised and validated, the adapters built under model-visible names
// and sorted (the transport answers at once, so no pipe is involved). Also the conversion of a
// large "tools/call" result (text plus five 1 MB images) and the name cleaning alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/tools.h"

namespace {

namespace mcp = kestovan::mcp;
namespace base = kestovan::base;

constexpr int kTools = 500;

// Answers every request with the same result text.
class fixedAnswerTransport final : public mcp::transport {
 public:
  explicit fixedAnswerTransport(std::string answer) : answer_(std::move(answer)) {}
  base::Result<std::string> call(const base::Context&, std::string_view,
                                 const mcp::Params&) override {
    return answer_;
  }
  void close() override {}
  base::Error notify(const base::Context&, std::string_view, const mcp::Params&) override {
    return {};
  }

 private:
  std::string answer_;
};

// A listing as servers send it: members in arbitrary order, a few typed properties each, names
// in reverse order and with characters that need cleaning.
std::string sampleToolsList() {
  std::string out = R"({"tools":[)";
  for (int i = kTools - 1; i >= 0; --i) {
    out += fmt::format(
        R"j({{"name":"tracker.tool_{}","description":"Tool number {} of the sample server.",)j"
        R"j("inputSchema":{{"type":"object","required":["query","limit"],)j"
        R"j("additionalProperties":false,"properties":{{"query":{{"type":"string"}},)j"
        R"j("limit":{{"type":"integer","minimum":1,"maximum":500}},)j"
        R"j("mode":{{"enum":["fast","exact"]}}}}}},)j"
        R"j("annotations":{{"readOnlyHint":{}}}}})j",
        i, i, i % 2 == 0 ? "true" : "false");
    if (i > 0) out += ',';
  }
  return out + "]}";
}

void BM_ListTools(benchmark::State& state) {
  const std::string answer = sampleToolsList();
  for (auto _ : state) {
    auto client = std::make_shared<mcp::Client>(
        "tracker", std::make_unique<fixedAnswerTransport>(answer), mcp::Spec{}, "stdio");
    auto tools = client->listTools(base::Background());
    if (!tools || tools->size() != kTools) abort();
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ListTools)->Unit(benchmark::kMillisecond);

// The part of BM_ListTools that is schema work: the same 500 schemas canonicalised and validated.
void BM_ValidateSchemasOnly(benchmark::State& state) {
  auto parsed = base::ParseJson(sampleToolsList());
  if (!parsed) abort();
  std::vector<std::string> schemas;
  for (const auto& t : (*parsed)["tools"]) schemas.push_back(base::CompactJson(t["inputSchema"]));
  for (auto _ : state) {
    for (const std::string& s : schemas) {
      if (!mcp::normalizeAndValidateToolSchema(s)) abort();
    }
  }
}
BENCHMARK(BM_ValidateSchemasOnly)->Unit(benchmark::kMillisecond);

void BM_ParseToolResultWithImages(benchmark::State& state) {
  const std::string image(1 << 20, 'A');
  std::string raw = R"({"content":[{"type":"text","text":"five images:"})";
  for (int i = 0; i < 5; ++i) {
    raw += R"(,{"type":"image","mimeType":"image/png","data":")" + image + R"("})";
  }
  raw += "]}";
  for (auto _ : state) {
    mcp::toolResult out;
    if (mcp::parseToolResult(raw, out) || out.images.size() != 5) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ParseToolResultWithImages)->Unit(benchmark::kMillisecond);

void BM_ToolName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mcp::toolName("My Server!", "tracker.tool_42"));
}
BENCHMARK(BM_ToolName);

}  // namespace

BENCHMARK_MAIN();
