// A model switch of a long editor session: the runtime rebuild saves the session, builds a new
// controller, hands it the conversation, saves again, swaps it in and releases the old one.
// Measured against the bare controller build it contains. Target: the rebuild of a 5,000-message
// session adds under 300 ms to the build (the "over_build_ms" counter). The second save rewrites
// the whole file (the first line, the system prompt, is the new runtime's) and the adoption reads
// it once more, so the time grows with the file: the 8,000-byte tool results show how.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "agent/agent.h"
#include "base/context.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "session/session.h"
#include "session_transcripts.h"
#include "tool/registry.h"

namespace {

namespace acp = kestovan::acp;
namespace base = kestovan::base;
using Clock = std::chrono::steady_clock;

// Controllers over a provider that is never asked, each starting with a system prompt as runtime
// assembly's do; the time spent in builds is added up.
class rebuildBenchFactory final : public acp::Factory,
                                  public acp::SessionDirProvider,
                                  public acp::SessionConfigStateProvider {
 public:
  explicit rebuildBenchFactory(std::string dir) : dir_(std::move(dir)) {}

  base::Result<std::shared_ptr<kestovan::control::Controller>> NewSession(
      const base::Context&, acp::SessionParams params) override {
    const auto start = Clock::now();
    kestovan::provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = "http://127.0.0.1:9/v1";
    cfg.Model = params.Model.empty() ? "m1" : params.Model.substr(params.Model.find('/') + 1);
    auto prov = kestovan::provider::openai::New(cfg);
    if (!prov) return base::Fail(prov.error());
    auto conversation = std::make_shared<kestovan::session::Session>();
    conversation->Replace(std::vector<kestovan::provider::Message>{
        {.Role = "system", .Content = "you are the benchmark's agent on " + cfg.Model}});
    auto ag = kestovan::agent::New(*prov, kestovan::tool::NewRegistry(), conversation, params.Sink,
                                   kestovan::agent::Options{});
    kestovan::control::Parts p;
    p.Runner = ag;
    p.Executor = ag;
    p.Sink = params.Sink;
    p.SessionDir = dir_;
    p.WorkspaceRoot = params.Cwd;
    p.OnSessionRecovered = params.OnSessionRecovered;
    auto ctl = kestovan::control::New(std::move(p));
    build_nanos +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return ctl;
  }
  std::string SessionDir() override { return dir_; }
  base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context&, acp::SessionConfigStateParams params) override {
    acp::SessionConfigState state;
    state.Model = params.Model.empty() ? "acme/m1" : params.Model;
    state.RuntimeProfile = "balanced";
    state.ConfigOptions.push_back(acp::SessionConfigOption{.ID = "model",
                                                           .Name = "Model",
                                                           .Category = "model",
                                                           .Type = "select",
                                                           .CurrentValue = state.Model});
    return state;
  }

  std::atomic<int64_t> build_nanos = 0;

 private:
  std::string dir_;
};

std::filesystem::path benchRoot(const char* what) {
  const auto root =
      std::filesystem::temp_directory_path() /
      (std::string("kestovan-acp-rebuild-bench-") + what + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sessions");
  std::filesystem::create_directories(root / "ws");
  return root;
}

// The bare build of one controller, for comparison.
void BM_BareBuild(benchmark::State& state) {
  const auto root = benchRoot("bare");
  rebuildBenchFactory factory((root / "sessions").string());
  for (auto _ : state) {
    const int64_t before = factory.build_nanos;
    auto ctl = factory.NewSession(
        base::Background(), acp::SessionParams{.Cwd = (root / "ws").string(), .Model = "acme/m1"});
    state.SetIterationTime(static_cast<double>(factory.build_nanos - before) / 1e9);
    if (!ctl) {
      state.SkipWithError("build");
      break;
    }
    (*ctl)->Close();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BareBuild)->UseManualTime()->Unit(benchmark::kMillisecond);

// Switches the model of a loaded session of range(0) messages (tool results of range(1) bytes)
// back and forth; each iteration is one whole rebuild.
void BM_RebuildLongSession(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto root = benchRoot("switch");
  const std::string dir = (root / "sessions").string();
  {
    kestovan::provider::Message system{.Role = "system", .Content = "you are the stored agent"};
    std::ofstream(dir + "/long.jsonl")
        << kestovan::provider::MarshalMessage(system) << '\n'
        << kestovan::bench::SessionTranscript(0, static_cast<int>(state.range(0)) - 1,
                                              static_cast<size_t>(state.range(1)));
  }
  auto factory = std::make_shared<rebuildBenchFactory>(dir);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // What the service writes (the replay and the updates of each switch) is read and dropped.
  std::jthread reader([fd = out[0]] {
    char chunk[1 << 16];
    while (::read(fd, chunk, sizeof chunk) > 0) {
    }
  });
  {
    auto conn = std::make_shared<acp::Conn>(in[0], out[1]);
    acp::service svc(conn, factory, acp::AgentInfo{"kestovan", "bench"}, base::Background());
    const std::string load = R"({"sessionId":"long","cwd":")" + (root / "ws").string() + "\"}";
    auto loaded = svc.sessionLoad(base::Background(), load);
    auto s = svc.session("long");
    if (!loaded || !s) {
      state.SkipWithError("session/load failed");
    } else {
      int64_t total_nanos = 0;
      int64_t build_nanos = 0;
      bool flip = false;
      for (auto _ : state) {
        flip = !flip;
        const int64_t builds_before = factory->build_nanos;
        const auto start = Clock::now();
        auto switched = svc.switchSessionModel(base::Background(), s, flip ? "acme/m2" : "acme/m1");
        const auto elapsed = Clock::now() - start;
        if (!switched) {
          state.SkipWithError(("switch: " + switched.error().Message()).c_str());
          break;
        }
        total_nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        build_nanos += factory->build_nanos - builds_before;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
      }
      const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
      state.counters["build_ms"] = static_cast<double>(build_nanos) / 1e6 / n;
      state.counters["over_build_ms"] = static_cast<double>(total_nanos - build_nanos) / 1e6 / n;
      if (s->currentCtrl()->History().size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("the conversation did not carry over");
      }
    }
    svc.closeAll();
  }
  ::close(out[1]);
  reader.join();
  for (int fd : {in[0], in[1], out[0]}) ::close(fd);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RebuildLongSession)
    ->Args({5000, 1000})
    ->Args({5000, 8000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
