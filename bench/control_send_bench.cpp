// Latency from handing a plain prompt over to the moment the scripted model vendor on 127.0.0.1
// has received the model request, through the OpenAI-compatible client: the agent's own Run
// against the controller's Send (admission, the turn task, composition, checkpoint turn, the
// in-flight marker in the session's metadata when a session file is bound). Each iteration
// starts from an empty conversation; the time after the request (the reply, turn_done) is not
// counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "base/clock.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace {

using namespace kestovan;
using Clock = std::chrono::steady_clock;

// The vendor with the time of the last received request, and a sink that counts turn_done.
struct sendBenchRig {
  sendBenchRig()
      : vendor([this] {
          testvendor::Options o;
          o.on_request = [this](const testvendor::RecordedRequest&) {
            std::lock_guard lock(mu);
            received = Clock::now();
            requests++;
            cv.notify_all();
          };
          return o;
        }()) {
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor.URL() + "/v1";
    cfg.Model = "m1";
    provider::openai::Options popts;
    popts.clock = &provider_clock;
    prov = *provider::openai::New(cfg, popts);
    sink = std::make_shared<event::FuncSink>([this](event::Event e) {
      if (e.Kind != event::Kind::TurnDone) return;
      std::lock_guard lock(mu);
      turns_done++;
      cv.notify_all();
    });
    agent = agent::New(prov, tool::NewRegistry(), std::make_shared<session::Session>(), sink,
                       agent::Options{});
  }
  void WaitTurnsDone(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return turns_done >= n; });
  }
  Clock::time_point Received() {
    std::lock_guard lock(mu);
    return received;
  }

  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point received;
  int requests = 0;
  int turns_done = 0;
  testvendor::Vendor vendor;
  base::FakeClock provider_clock;
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<event::Sink> sink;
  std::shared_ptr<agent::Agent> agent;
};

void BM_AgentRunToRequest(benchmark::State& state) {
  sendBenchRig rig;
  for (auto _ : state) {
    rig.agent->SetSession(std::make_shared<session::Session>());
    rig.vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("ok"));
    const auto start = Clock::now();
    if (auto err = rig.agent->Run(base::Background(), "hello")) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(rig.Received() - start).count());
  }
}
BENCHMARK(BM_AgentRunToRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);

// with_session_file: 0 no session file, 1 a session file in a temporary folder.
void BM_ControllerSendToRequest(benchmark::State& state) {
  sendBenchRig rig;
  std::filesystem::path dir;
  control::Parts parts;
  parts.Runner = rig.agent;
  parts.Executor = rig.agent;
  parts.Sink = rig.sink;
  if (state.range(0) != 0) {
    dir = std::filesystem::temp_directory_path() /
          ("control_send_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    parts.SessionDir = dir.string();
    parts.SessionPath = (dir / "bench.jsonl").string();
    parts.WorkspaceRoot = dir.string();
  }
  auto ctl = control::New(std::move(parts));
  int turns = 0;
  for (auto _ : state) {
    rig.agent->SetSession(std::make_shared<session::Session>());
    rig.vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("ok"));
    const auto start = Clock::now();
    ctl->Send("hello");
    rig.WaitTurnsDone(++turns);
    state.SetIterationTime(std::chrono::duration<double>(rig.Received() - start).count());
  }
  ctl->Close();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ControllerSendToRequest)
    ->ArgName("session_file")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
