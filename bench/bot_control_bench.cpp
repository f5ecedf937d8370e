// The control endpoint's "/status" and "/metrics" with 20 adapter records (target: under 1 ms
// each). Two measures: the route behind its token check alone (request in, reply text out), and
// one whole request over HTTP on 127.0.0.1 (a connection of its own, as the endpoint serves
// them).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "bot/control.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "netclient/url.h"

namespace {

using namespace kestovan;

constexpr int kAdapters = 20;
constexpr char kToken[] = "bench-token";

struct runningGateway {
  runningGateway() {
    bot::GatewayConfig cfg;
    cfg.ControlEnabled = true;
    // Port 0 lets the system pick a free port, so runs do not collide; the HTTP benchmark reads
    // the address back through ControlAddr().
    cfg.ControlAddr = "127.0.0.1:0";
    cfg.ControlToken = kToken;
    // No adapters are bound, so the health records are written by hand below.
    gw = bot::NewGatewayWithAdapterBindings(cfg, {}, nullptr);
    {
      // The lock covers only the filling of the map and is released at the end of this block,
      // before Start runs.
      std::lock_guard l(gw->mu);
      for (int i = 0; i < kAdapters; ++i) {
        bot::AdapterHealthSnapshot h;
        h.ID = "conn-" + std::to_string(i);
        // Odd records are feishu with domain lark, even ones qq with an empty domain. Record 7 is
        // therefore a feishu one, and the only one degraded with an error text.
        h.Platform = i % 2 ? "feishu" : "qq";
        h.Domain = i % 2 ? "lark" : "";
        h.Name = h.Platform + "-bot";
        h.Status = i == 7 ? "degraded" : "running";
        h.StartedAt = base::Time(std::chrono::seconds(1'700'000'000 + i));
        h.LastError = i == 7 ? "send failed: 502 Bad Gateway" : "";
        h.Messages = 1000 + i;
        h.Sends = 900 + i;
        // The counters differ per record: conn-0 has 1000 messages, 900 sends and no errors,
        // conn-19 has 1019, 919 and 19.
        h.SendErrors = i;
        gw->adapterHealth[h.ID] = h;
      }
    }
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // A constructor has no way to return the error, and without a running endpoint there is
    // nothing to measure, so the program ends here.
    if (auto err = gw->Start(ctx)) {
      fprintf(stderr, "start: %s\n", err.Message().c_str());
      std::abort();
    }
  }
  ~runningGateway() {
    // The context given to Start is cancelled before Stop is called.
    cancel();
    gw->Stop();
  }
  std::shared_ptr<bot::BotGateway> gw;
  base::Context ctx;
  base::CancelFunc cancel;
};

void BM_ControlRoute(benchmark::State& state) {
  runningGateway rg;
  const bool metrics = state.range(0) != 0;
  // The wrapped handler captures rg and metrics by reference, so route must not outlive this
  // function.
  auto route = rg.gw->controlAuth([&](const bot::controlRequest& q, bot::controlResponse& r) {
    if (metrics) {
      rg.gw->handleControlMetrics(q, r);
    } else {
      rg.gw->handleControlStatus(q, r);
    }
  });
  bot::controlRequest req;
  req.method = "GET";
  req.authorization = std::string("Bearer ") + kToken;
  size_t bytes = 0;
  for (auto _ : state) {
    // A new response for each pass keeps the last reply's body and status out of the next
    // measurement.
    bot::controlResponse res;
    route(req, res);
    if (res.status != 200) state.SkipWithError("not 200");
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  // This is the size of the last reply, not a sum over the passes.
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ControlRoute)->ArgName("metrics")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ControlOverHTTP(benchmark::State& state) {
  runningGateway rg;
  const std::string path = state.range(0) != 0 ? "/metrics" : "/status";
  auto hp = netclient::SplitHostPort(rg.gw->ControlAddr());
  httplib::Headers h{{"Authorization", std::string("Bearer ") + kToken}};
  for (auto _ : state) {
    // The client is built inside the timed loop so that each pass pays for its own connection
    // instead of reusing one.
    httplib::Client cli(hp->first, std::stoi(hp->second));
    auto r = cli.Get(path, h);
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r->body.data());
  }
}
BENCHMARK(BM_ControlOverHTTP)->ArgName("metrics")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
