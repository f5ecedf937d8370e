// The work the editor protocol server does for each agent event that changes a session's status:
// the telemetry's change, the session's status built (session fields, the telemetry's copy with
// its texts clipped, the controller's goal), the status-update params around it and the line
// the connection writes. Target: under 20 us per event.
//
// BM_StatusPerEvent runs mid-turn (short texts, what a turn's events meet);
// BM_StatusAfterLongAnswer builds the status of an idle session whose last answer filled the 16 KiB
// summary and whose error reason is long, the largest texts a status carries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "acp/service.h"
#include "acp/status.h"
#include "agent/agent.h"
#include "base/error.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "session/session.h"
#include "tool/registry.h"

namespace {

namespace acp = kestovan::acp;
namespace base = kestovan::base;
namespace event = kestovan::event;
namespace provider = kestovan::provider;

// A session as a live one looks: a real controller (over a provider that is never asked) with a
// goal, a model and a runtime state.
std::shared_ptr<acp::acpSession> benchSession() {
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = "http://127.0.0.1:9/v1";
  cfg.Model = "m1";
  auto prov = provider::openai::New(cfg);
  if (!prov) std::abort();
  auto ag = kestovan::agent::New(*prov, kestovan::tool::NewRegistry(),
                                 std::make_shared<kestovan::session::Session>(), event::Discard(),
                                 kestovan::agent::Options{});
  kestovan::control::Parts p;
  p.Runner = ag;
  p.Executor = ag;
  p.Sink = event::Discard();
  p.WorkspaceRoot = "/work/project";
  auto ctrl = kestovan::control::New(std::move(p));
  ctrl->SetGoal("ship the parser rewrite with tests and a changelog entry");

  auto s = std::make_shared<acp::acpSession>();
  s->id = "0b9e6c1e-7a55-4d6e-9f0e-3f2f3a1c9d11";
  s->ctrl = std::move(ctrl);
  s->model = "acme/m1";
  s->runtimeProfile = "balanced";
  s->modeID = "normal";
  s->runtimeState.PlannerMode = "on";
  s->runtimeState.Sandbox = {.Mode = "enforce",
                             .Engine = "bubblewrap",
                             .Available = true,
                             .WorkspaceRoot = "/work/project",
                             .WriteRoots = {"/work/project"},
                             .NetworkEnabled = false};
  s->status = std::make_shared<acp::statusTelemetry>();
  return s;
}

// What the sink and the service do for one event: the change, then (when asked) the
// notification's params built and written as the connection writes them.
size_t statusPerEvent(acp::acpSession& s, const event::Event& ev) {
  const acp::statusEventResult r = s.status->onEvent(ev);
  if (!r.publish) return 0;
  base::Json params = acp::statusUpdateParams(s.id, r.event, s.statusSnapshot());
  return base::CompactJson(params).size();
}

void BM_StatusPerEvent(benchmark::State& state) {
  auto s = benchSession();
  s->status->beginTurn();
  event::Event usage;
  usage.Kind = event::Kind::Usage;
  usage.Usage = std::make_shared<const provider::Usage>(
      provider::Usage{.PromptTokens = 12000, .CompletionTokens = 800, .CacheHitTokens = 9000});
  usage.Pricing = std::make_shared<const provider::Pricing>(
      provider::Pricing{.CacheHit = 0.1, .Input = 1, .Output = 2, .Currency = "USD"});
  usage.UsageSource = "executor";
  event::Event phase;
  phase.Kind = event::Kind::Phase;
  phase.Text = "Executing step 3 of the plan";
  size_t bytes = 0;
  bool odd = false;
  for (auto _ : state) {
    bytes += statusPerEvent(*s, odd ? phase : usage);
    odd = !odd;
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
  s->ctrl->Close();
}
BENCHMARK(BM_StatusPerEvent);

void BM_StatusAfterLongAnswer(benchmark::State& state) {
  auto s = benchSession();
  s->status->beginTurn();
  std::string answer;
  while (answer.size() < 20000) answer += "The parser now keeps every token's position. ";
  s->status->finishTurn(base::NewError(std::string(3000, 'e')), false, "running", answer);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes += base::CompactJson(acp::statusUpdateParams(s->id, "usage", s->statusSnapshot())).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
  s->ctrl->Close();
}
BENCHMARK(BM_StatusAfterLongAnswer);

}  // namespace

BENCHMARK_MAIN();
