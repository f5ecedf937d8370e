// Host work of the agent around one model step of a long conversation: 2,000 messages (a large
// system prompt, user turns, assistant replies with tool calls, tool results of a few KB) and 150
// tool schemas. Per step the agent takes the registry's schemas, sorts a copy, encodes the tools
// text, hashes system text, tools text and prefix, and builds the request from the model form of
// the messages with creation times zeroed. Beside it: what a tool round pays to hand the messages
// to its calls, one shared immutable snapshot against one copy per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/step.h"
#include "base/context.h"
#include "evidence/ledger.h"
#include "session/session.h"
#include "tool/registry.h"
#include "tool_schemas.h"

namespace {

using namespace kestovan;

std::shared_ptr<tool::Registry> stepBenchRegistry() {
  auto r = tool::NewRegistry();
  // Registered out of name order, as MCP servers connect.
  for (int k = 149; k >= 0; --k) {
    r->Add(std::make_shared<bench::SchemaTool>("tool_" + std::to_string((k * 37) % 150),
                                               bench::ToolSchema(k)));
  }
  return r;
}

std::shared_ptr<session::Session> stepBenchSession(int n) {
  auto s = std::make_shared<session::Session>();
  int64_t t = 1'700'000'000'000;
  provider::Message sys;
  sys.Role = "system";
  sys.Content = std::string(8000, 's');
  sys.CreatedAt = t;
  s->Add(sys);
  for (int i = 1; i < n; i++) {
    provider::Message m;
    m.CreatedAt = t + i;
    switch (i % 4) {
      case 1:
        m.Role = "user";
        m.Content = "please look at the failing test in module " + std::to_string(i) +
                    " and fix whatever is wrong with it";
        break;
      case 2:
        m.Role = "assistant";
        m.Content = "Reading the file first.";
        m.ReasoningContent = std::string(400, 'r');
        m.ToolCalls.push_back(provider::ToolCall{
            .ID = "call_" + std::to_string(i),
            .Name = "tool_" + std::to_string(i % 150),
            .Arguments =
                R"({"path":"src/module/file_)" + std::to_string(i) + R"(.cpp","limit":200})"});
        break;
      case 3:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Name = "tool_" + std::to_string((i - 1) % 150);
        m.Content = std::string(3000, 'o');
        break;
      default:
        m.Role = "assistant";
        m.Content = std::string(600, 'a');
        break;
    }
    s->Add(std::move(m));
  }
  return s;
}

struct stepBenchData {
  std::shared_ptr<tool::Registry> tools = stepBenchRegistry();
  std::shared_ptr<session::Session> session = stepBenchSession(2000);
};

stepBenchData& stepData() {
  static stepBenchData d;
  return d;
}

// Everything the agent does on its own task before handing the request to the provider, in the
// steady state of a turn: the previous step's list is at hand and the session gained an
// assistant reply and a tool result since.
void BM_StepHostOverhead(benchmark::State& state) {
  auto& d = stepData();
  provider::SharedMessages before = d.session->Snapshot();
  std::vector<provider::Message> grown = before.get();
  grown.push_back(provider::Message{.Role = "assistant", .Content = "next", .CreatedAt = 9});
  grown.push_back(provider::Message{.Role = "tool",
                                    .Content = std::string(3000, 't'),
                                    .ToolCallID = "c",
                                    .Name = "tool_1",
                                    .CreatedAt = 10});
  provider::SharedMessages after(std::move(grown));
  for (auto _ : state) {
    state.PauseTiming();
    agent::stepRequestCache cache;
    agent::BuildStepRequest(before, {}, 0, &cache);
    state.ResumeTiming();
    std::vector<provider::ToolSchema> sorted = agent::normalizeToolSchemas(d.tools->Schemas());
    agent::PrefixShape shape =
        agent::CaptureSortedShape(agent::SystemPrompt(after.get()), sorted, 0);
    provider::Request req = agent::BuildStepRequest(after, std::move(sorted), 0.3, &cache);
    benchmark::DoNotOptimize(shape);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_StepHostOverhead)->Unit(benchmark::kMillisecond);

// The same without the previous list (the first step of a turn, or after a rewrite): one fresh
// copy of the whole conversation.
void BM_StepHostOverheadCold(benchmark::State& state) {
  auto& d = stepData();
  for (auto _ : state) {
    std::vector<provider::ToolSchema> sorted = agent::normalizeToolSchemas(d.tools->Schemas());
    provider::SharedMessages snap = d.session->Snapshot();
    agent::PrefixShape shape = agent::CaptureSortedShape(agent::SystemPrompt(snap.get()), sorted,
                                                         d.session->RewriteVersion());
    provider::Request req = agent::BuildStepRequest(snap, std::move(sorted), 0.3);
    benchmark::DoNotOptimize(shape);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_StepHostOverheadCold)->Unit(benchmark::kMillisecond);

// For reference, the session's side of a step: appending a message after a snapshot was handed
// out (the session then works on a fresh copy of its list).
void BM_SessionAppendAfterSnapshot(benchmark::State& state) {
  auto& d = stepData();
  auto s = std::make_shared<session::Session>();
  s->Replace(d.session->Snapshot());
  for (auto _ : state) {
    provider::SharedMessages snap = s->Snapshot();
    benchmark::DoNotOptimize(snap);
    s->Add(provider::Message{.Role = "user", .Content = "x", .CreatedAt = 1});
  }
}
BENCHMARK(BM_SessionAppendAfterSnapshot)->Unit(benchmark::kMillisecond)->Iterations(50);

// The parts of it.
void BM_StepModelFormCopy(benchmark::State& state) {
  auto& d = stepData();
  provider::SharedMessages snap = d.session->Snapshot();
  for (auto _ : state) {
    provider::Request req = agent::BuildStepRequest(snap, {}, 0);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_StepModelFormCopy)->Unit(benchmark::kMillisecond);

void BM_StepSchemasSorted(benchmark::State& state) {
  auto& d = stepData();
  for (auto _ : state) {
    auto sorted = agent::normalizeToolSchemas(d.tools->Schemas());
    benchmark::DoNotOptimize(sorted);
  }
}
BENCHMARK(BM_StepSchemasSorted)->Unit(benchmark::kMicrosecond);

void BM_StepShapeHashes(benchmark::State& state) {
  auto& d = stepData();
  auto sorted = agent::normalizeToolSchemas(d.tools->Schemas());
  provider::SharedMessages snap = d.session->Snapshot();
  for (auto _ : state) {
    agent::PrefixShape shape =
        agent::CaptureSortedShape(agent::SystemPrompt(snap.get()), sorted, 0);
    benchmark::DoNotOptimize(shape);
  }
}
BENCHMARK(BM_StepShapeHashes)->Unit(benchmark::kMicrosecond);

// A round of 8 calls: each call's execution context carries the session's messages.
constexpr int kRoundCalls = 8;

void BM_RoundSharedSnapshot(benchmark::State& state) {
  auto& d = stepData();
  base::Context bg = base::Background();
  for (auto _ : state) {
    auto snap = d.session->Snapshot().shared();
    for (int k = 0; k < kRoundCalls; k++) {
      base::Context cctx = evidence::WithSessionMessages(bg, snap);
      benchmark::DoNotOptimize(cctx);
    }
  }
}
BENCHMARK(BM_RoundSharedSnapshot)->Unit(benchmark::kMicrosecond);

void BM_RoundCopyPerCall(benchmark::State& state) {
  auto& d = stepData();
  base::Context bg = base::Background();
  for (auto _ : state) {
    for (int k = 0; k < kRoundCalls; k++) {
      provider::SharedMessages snap = d.session->Snapshot();
      base::Context cctx = evidence::WithSessionMessages(bg, snap.get());
      benchmark::DoNotOptimize(cctx);
    }
  }
}
BENCHMARK(BM_RoundCopyPerCall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
