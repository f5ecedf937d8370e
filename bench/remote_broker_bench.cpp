// The provider broker over a socket pair: the latency one chunk adds between the client's
// notification and the caller's queue (target: below a millisecond), and the chunks per second
// of one stream.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/types.h"
#include "remote/broker/host.h"
#include "rpcwire/conn.h"

namespace {

using kestovan::base::Json;
namespace broker = kestovan::remote::broker;
namespace base = kestovan::base;
namespace provider = kestovan::provider;
namespace rpcwire = kestovan::rpcwire;

// One host and a client that accepts every stream and remembers its id.
struct benchLink {
  benchLink() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    hostFd = fds[0];
    clientFd = fds[1];
    hostConn = std::make_shared<rpcwire::Conn>(hostFd, hostFd,
                                               rpcwire::Options{.MaxInboundBytes = 8 << 20,
                                                                .Name = "remote",
                                                                .StrictJSONRPC = true,
                                                                .MaxQueuedNotifications = 1 << 16});
    clientConn =
        std::make_shared<rpcwire::Conn>(clientFd, clientFd, rpcwire::Options{.Name = "desktop"});
    clientConn->Handle(
        "broker/catalog",
        [](const base::Context&, std::string_view) -> base::Result<rpcwire::HandlerResponse> {
          return rpcwire::HandlerResponse(Json{{"providers", Json::array({Json{{"ref", "b/m"}}})}});
        });
    clientConn->Handle("broker/stream/open",
                       [this](const base::Context&,
                              std::string_view raw) -> base::Result<rpcwire::HandlerResponse> {
                         std::lock_guard lock(mu);
                         lastID = base::ParseJson(raw).value()["streamId"].get<std::string>();
                         return rpcwire::HandlerResponse(Json{{"accepted", true}});
                       });
    clientConn->Handle(
        "broker/stream/cancel",
        [](const base::Context&, std::string_view) -> base::Result<rpcwire::HandlerResponse> {
          return rpcwire::HandlerResponse(Json{{"cancelled", true}});
        });
    (void)host.Attach(hostConn, 1);
    hostThread = std::jthread([this] { (void)hostConn->Serve(base::Background()); });
    clientThread = std::jthread([this] { (void)clientConn->Serve(base::Background()); });
    provider = *host.Resolve({.Ref = "b/m"});
  }
  ~benchLink() {
    ::shutdown(hostFd, SHUT_WR);
    ::shutdown(clientFd, SHUT_WR);
    hostThread.join();
    clientThread.join();
    ::close(hostFd);
    ::close(clientFd);
  }
  std::string open(std::shared_ptr<base::Chan<provider::Chunk>>& out) {
    provider::Request req;
    out = *provider->Stream(base::Background(), req);
    std::lock_guard lock(mu);
    return lastID;
  }
  void chunk(const std::string& id, int64_t seq) {
    (void)clientConn->Notify(
        "broker/stream/chunk",
        Json{{"streamId", id}, {"seq", seq}, {"chunk", {{"type", "text"}, {"text", "token "}}}});
  }

  broker::Host host;
  int hostFd = -1, clientFd = -1;
  std::shared_ptr<rpcwire::Conn> hostConn, clientConn;
  std::jthread hostThread, clientThread;
  std::shared_ptr<provider::Provider> provider;
  std::mutex mu;
  std::string lastID;
};

// One chunk at a time: notification sent, chunk received by the caller.
void BM_BrokerChunkLatency(benchmark::State& state) {
  benchLink l;
  std::shared_ptr<base::Chan<provider::Chunk>> out;
  const std::string id = l.open(out);
  int64_t seq = 0;
  for (auto _ : state) {
    l.chunk(id, ++seq);
    benchmark::DoNotOptimize(out->Recv());
  }
}
BENCHMARK(BM_BrokerChunkLatency)->UseRealTime();

// Many chunks of one stream in flight: the client sends, the caller reads.
void BM_BrokerStreamThroughput(benchmark::State& state) {
  benchLink l;
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::shared_ptr<base::Chan<provider::Chunk>> out;
    const std::string id = l.open(out);
    // The client keeps at most 256 chunks ahead of the reader, inside the broker's 64 + 255
    // window (a client further ahead would end the stream with the overflow error).
    std::atomic<int64_t> read{0};
    std::jthread sender([&] {
      for (int64_t s = 1; s <= n; ++s) {
        while (s - read.load(std::memory_order_acquire) > 256) std::this_thread::yield();
        l.chunk(id, s);
      }
      (void)l.clientConn->Notify("broker/stream/end", Json{{"streamId", id}, {"lastSeq", n}});
    });
    int64_t got = 0;
    while (out->Recv()) read.store(++got, std::memory_order_release);
    if (got != n) state.SkipWithError("chunks lost");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BrokerStreamThroughput)->Arg(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
