// Switching an MCP server off while a proxied call of it runs: the switch takes the capability
// runtime's dispatch lock exclusively, so it waits for the call's MCP work to return. Measured
// from the moment the server reported progress on the call (the call is in flight) until the
// switch returns, against a scripted stdio server that answers a given time after its progress
// notice; the baseline switches with no call in flight.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/capproxy.h"
#include "agent/capruntime.h"
#include "base/json.h"
#include "mcp/host.h"
#include "mcp/shell_path.h"

namespace {

namespace fs = std::filesystem;
using kestovan::base::Json;
namespace agent = kestovan::agent;
namespace base = kestovan::base;
namespace mcp = kestovan::mcp;

// A connected fake server whose one tool answers `stall_ms` after its progress notice, and the
// proxy's resolved call of that tool.
struct switchFixture {
  explicit switchFixture(int stall_ms) {
    dir = fs::temp_directory_path() / ("kestovan-proxy-switch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Json script;
    script["on"]["tools/list"] = {
        {{"reply", Json::parse(R"({"tools":[{"name":"long","inputSchema":{"type":"object"}}]})")}}};
    script["on"]["tools/call"] = {
        {{"progress", {{"progress", 1}, {"total", 2}}}},
        {{"stall", stall_ms / 1000.0}},
        {{"reply", Json::parse(R"({"content":[{"type":"text","text":"done"}]})")}}};
    std::ofstream(dir / "script.json") << script.dump();
    mcp::Spec spec;
    spec.Name = "fake";
    spec.Command = "python3";
    spec.Args = {(fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "mcp" /
                  "fake_server.py")
                     .string(),
                 (dir / "script.json").string(), "/dev/null"};
    spec.Authorized = true;
    auto added = host->Add(base::Background(), spec);
    if (!added) std::abort();
    rt = agent::NewMCPCapabilityRuntime(base::Background(), host, {spec}, nullptr, nullptr);
    proxy = rt.NewFrontend({}, {});
    auto r = proxy->ResolveCall(base::Background(),
                                R"({"action":"call","capability_id":"mcp-tool:fake/long"})");
    if (!r || !r->Target) std::abort();
    target = r->Target;
  }
  ~switchFixture() {
    host->Close();
    fs::remove_all(dir);
  }

  mcp::ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  fs::path dir;
  std::shared_ptr<mcp::Host> host = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  agent::MCPCapabilityRuntime rt;
  std::shared_ptr<agent::UseCapabilityTool> proxy;
  kestovan::tool::ToolPtr target;
};

void BM_SwitchOffDuringProxiedCall(benchmark::State& state) {
  switchFixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::promise<void> in_flight;
    bool told = false;
    const base::Context ctx =
        kestovan::tool::WithProgress(base::Background(), [&](std::string_view) {
          if (!told) {
            told = true;
            in_flight.set_value();
          }
        });
    auto call = std::async(std::launch::async, [&] { return f.target->Execute(ctx, "{}"); });
    in_flight.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    f.rt.SetServerEnabled("fake", false);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!call.get()) state.SkipWithError("the call in flight failed");
    f.rt.SetServerEnabled("fake", true);
  }
}
BENCHMARK(BM_SwitchOffDuringProxiedCall)
    ->Arg(20)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Baseline: the same switch with no call in flight.
void BM_SwitchOffIdle(benchmark::State& state) {
  switchFixture f(0);
  for (auto _ : state) {
    f.rt.SetServerEnabled("fake", false);
    state.PauseTiming();
    f.rt.SetServerEnabled("fake", true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SwitchOffIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
