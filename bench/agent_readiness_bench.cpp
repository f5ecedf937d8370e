// One final-answer readiness check of an agent in the delivery profile whose session holds 10,000
// messages and whose turn ledger holds 1,000 receipts (writes, reads, shell commands with
// verifiers, todo lists, sign-offs, review reports), with two project checks, a routed capability
// and a review tool in the registry, so that every part of the audit runs: todos, the delivery
// items, the review gate, the capability gate and the project checks. The agent's own check (with
// its effects) and the controller's goal check (without) are measured apart.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/seams.h"
#include "capability/ledger.h"
#include "evidence/ledger.h"
#include "session/session.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace {

using namespace kestovan;

class readyBenchTool final : public tool::Tool {
 public:
  explicit readyBenchTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "bench tool"; }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return std::string();
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
};

std::shared_ptr<session::Session> readyBenchSession(int n) {
  auto s = std::make_shared<session::Session>();
  for (int i = 0; i < n; i++) {
    provider::Message m;
    m.Role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool");
    m.Content = std::string(400, static_cast<char>('a' + i % 26));
    if (m.Role == "tool") {
      m.ToolCallID = "call_" + std::to_string(i);
      m.Name = "read_file";
    }
    s->Add(std::move(m));
  }
  return s;
}

// write_last: the latest change is the last receipt (the audit looks at nothing after it);
// otherwise it is the first, and every later receipt is read by the "after the change" queries.
void readyBenchFill(evidence::Ledger& l, int n, bool write_last) {
  auto rec = [&](std::string_view name, const std::string& args, bool read_only) {
    l.Record(evidence::ReceiptFromToolCall(name, args, true, read_only));
  };
  const std::string change = R"({"path":"src/auth/token.go","content":"package auth\n"})";
  if (!write_last) rec("write_file", change, false);
  for (int i = 0; i < n; i++) {
    const std::string path =
        "src/pkg" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".go";
    switch (i % 8) {
      case 0:
        rec("todo_write",
            R"({"todos":[{"content":"step one","status":"completed"},)"
            R"({"content":"step two","status":"in_progress"},)"
            R"({"content":"step three","status":"pending"}]})",
            true);
        break;
      case 1:
        if (!write_last) {
          rec("read_file", R"({"path":")" + path + R"("})", true);
          break;
        }
        rec("write_file", R"({"path":")" + path + R"(","content":"package x\n"})", false);
        break;
      case 2:
        rec("read_file", R"({"path":")" + path + R"("})", true);
        break;
      case 3:
        rec("bash", R"({"command":"go test ./src/pkg)" + std::to_string(i % 40) + R"(/..."})",
            false);
        break;
      case 4:
        rec("bash", R"({"command":"git diff --stat && git status --short"})", false);
        break;
      case 5:
        rec("complete_step",
            R"({"step":"step two","result":"done","evidence":[{"kind":"verification",)"
            R"("summary":"ok","command":"go test ./src/pkg)" +
                std::to_string((i - 2) % 40) + R"(/..."}]})",
            true);
        break;
      case 6:
        rec("review_report",
            R"({"kind":"review","verdict":"warn","reviewed_paths":[")" + path +
                R"("],"findings":[{"severity":"warning","summary":"naming"}]})",
            true);
        break;
      default:
        rec("grep", R"({"pattern":"func Run","path":"src"})", true);
    }
  }
  if (write_last) rec("write_file", change, false);
}

std::shared_ptr<agent::Agent> readyBenchAgent(bool write_last) {
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<readyBenchTool>("run_skill"));
  agent::Options opts;
  opts.DeliveryProfile = true;
  opts.ProjectChecks = {{"go test ./...", "AGENTS.md", 12}, {"go vet ./...", "AGENTS.md", 13}};
  opts.CapabilityAudit = capability::NewAudit();
  auto a = agent::New(nullptr, reg, readyBenchSession(10'000), nullptr, std::move(opts));
  capability::RouteDecision route;
  capability::RouteCandidate c;
  c.Entry.ID = "skill:review";
  c.Policy = "require";
  route.Candidates.push_back(c);
  a->SeedCapabilityRoute(route);
  readyBenchFill(*a->Evidence(), 1'000, write_last);
  return a;
}

void BM_ReadinessCheck(benchmark::State& state) {
  auto a = readyBenchAgent(state.range(0) == 0);
  agent::Seams seams;
  for (auto _ : state) {
    agent::ReadinessVerdict v = seams.FinalReadiness(*a, "done", true);
    benchmark::DoNotOptimize(v);
  }
}
// Arg 0: the latest change is the last receipt; 1: it is the first.
BENCHMARK(BM_ReadinessCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GoalReadinessFailure(benchmark::State& state) {
  auto a = readyBenchAgent(state.range(0) == 0);
  for (auto _ : state) {
    std::string reason = a->GoalReadinessFailure();
    benchmark::DoNotOptimize(reason);
  }
}
BENCHMARK(BM_GoalReadinessFailure)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
