// The workbench runtime's lease ping over its socket while a long serialised request holds the
// request lock: one "remote/ping" round trip per iteration (it must not wait for the request).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/conn.h"
#include "runtime_socket.h"
#include "unixsock/unixsock.h"

namespace {

using namespace kestovan;
using namespace kestovan::remote::workbench::runtime;
namespace protocol = kestovan::remote::protocol;

// "session/list" runs until released.
class longList final : public Operations {
 public:
  // Holds the server's "session/list" handler inside the call: it signals started, then blocks
  // until release is set. Both promises are one-shot, since a second set_value or get_future
  // throws std::future_error, so one longList can serve only one list call.
  base::Result<protocol::SessionListResult> list(Server&, const base::Context&,
                                                 const protocol::SessionListParams&) override {
    started.set_value();
    release.get_future().wait();
    return protocol::SessionListResult{};
  }
  std::promise<void> started;
  std::promise<void> release;
};

void BM_PingDuringLongRequest(benchmark::State& state) {
  char tmpl[] = "/tmp/kestovan-runtime-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/ws");
  auto server = Server::New(Options{.Workspace = root + "/ws"});
  auto ops = std::make_shared<longList>();
  server->operations = ops;
  const std::string sock = Server::SocketPath(root + "/home", root + "/ws");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread copies ctx but uses server and sock by reference, so it has to be joined before
  // either goes out of scope.
  std::thread serving([&, c = ctx] { (void)server->ListenAndServe(c, sock); });
  std::shared_ptr<unixsock::Socket> conn = kestovan::bench::DialRuntime(sock);
  if (!conn) {
    state.SkipWithError("no runtime socket");
    cancel();
    // Joining comes before the return because destroying a joinable std::thread calls
    // std::terminate.
    serving.join();
    return;
  }
  rpcwire::Conn client(conn->Fd(), conn->Fd(), rpcwire::Options{.Name = "client"});
  std::thread reading([&] { client.Serve(base::Background()); });

  protocol::InitializeParams p;
  p.BuildID = server->buildID;
  p.ClientInstanceID = "bench";
  p.Workspace = root + "/ws";
  auto init = client.Request(base::Background(), "remote/initialize",
                             *base::ParseJson(*protocol::Encode(p)));
  const std::string lease = (*base::ParseJson(*init))["lease"]["leaseId"];
  // std::launch::async puts the blocking request on its own thread; a deferred launch would not
  // send it until get(), and the wait on started below would never end.
  auto listing = std::async(std::launch::async, [&] {
    return client.Request(
        base::Background(), "session/list",
        base::Json{{"expectedHostEpoch", server->hostEpoch}, {"workspaceId", server->workspaceID}});
  });
  // Waits until the handler is inside list, so that every timed ping meets a request already in
  // progress.
  ops->started.get_future().wait();

  const base::Json ping = {{"leaseId", lease}};
  for (auto _ : state) {
    auto r = client.Request(base::Background(), "remote/ping", ping);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }

  // Teardown order matters: releasing list lets listing.get() return, and only then is the
  // connection closed, the reader joined and the server stopped.
  ops->release.set_value();
  (void)listing.get();
  conn->Close();
  reading.join();
  cancel();
  serving.join();
  server->Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PingDuringLongRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
