// The client end of the provider broker over a socket pair: the cost per chunk of a provider
// queue forwarded by broker::Desktop to a reader on the other end (the host's connection,
// counting "broker/stream/chunk" notifications), against a bare loop of the same notifications
// written straight to the connection. The difference is the broker's overhead per chunk
// (target: below 100 µs).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/types.h"
#include "remote/broker/desktop.h"
#include "remote/protocol/records_broker.h"
#include "remote/protocol/validate.h"
#include "rpcwire/conn.h"

namespace {

using kestovan::base::Json;
namespace broker = kestovan::remote::broker;
namespace base = kestovan::base;
namespace protocol = kestovan::remote::protocol;
namespace provider = kestovan::provider;
namespace rpcwire = kestovan::rpcwire;

constexpr int64_t kBatch = 1000;

// A Desktop on one end, the host's connection counting chunks on the other.
struct benchLink {
  benchLink() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    desktopFd = fds[0];
    hostFd = fds[1];
    desktopConn =
        std::make_unique<rpcwire::Conn>(desktopFd, desktopFd, rpcwire::Options{.Name = "desktop"});
    hostConn = std::make_unique<rpcwire::Conn>(hostFd, hostFd,
                                               rpcwire::Options{.MaxInboundBytes = 8 << 20,
                                                                .Name = "remote",
                                                                .StrictJSONRPC = true,
                                                                .MaxQueuedNotifications = 1 << 16});
    hostConn->HandleNotify("broker/stream/chunk", [this](const base::Context&, std::string_view) {
      std::lock_guard l(mu);
      ++chunks;
      if (chunks >= want) cv.notify_all();
    });
    auto d = broker::Desktop::Attach(
        desktopConn.get(),
        [](const base::Context&, const std::set<std::string>&)
            -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> { return {}; },
        [this](const base::Context&, const std::string&, const std::string&,
               const provider::Request&)
            -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> { return queue; },
        nullptr, 0);
    if (!d) std::abort();
    desktop = *d;
    if (desktop->Activate()) std::abort();
    desktopThread = std::jthread([this] { (void)desktopConn->Serve(base::Background()); });
    hostThread = std::jthread([this] { (void)hostConn->Serve(base::Background()); });
    auto opened = hostConn->Request(
        base::Background(), "broker/stream/open",
        Json{{"streamId", "bs_1"},
             {"providerRef", "acme/m1"},
             {"request",
              {{"messages", Json::array()}, {"tools", Json::array()}, {"maxTokens", 0}}}});
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      std::abort();
    }
  }
  ~benchLink() {
    desktop->Close();
    ::shutdown(desktopFd, SHUT_RDWR);
    ::shutdown(hostFd, SHUT_RDWR);
    desktopThread.join();
    hostThread.join();
    desktop.reset();
    ::close(desktopFd);
    ::close(hostFd);
  }

  // Waits until the host has counted n chunks in all.
  void waitFor(int64_t n) {
    std::unique_lock l(mu);
    want = n;
    cv.wait(l, [&] { return chunks >= n; });
  }

  int desktopFd = -1, hostFd = -1;
  std::unique_ptr<rpcwire::Conn> desktopConn, hostConn;
  std::shared_ptr<base::Chan<provider::Chunk>> queue = base::MakeChan<provider::Chunk>(256);
  std::shared_ptr<broker::Desktop> desktop;
  std::jthread desktopThread, hostThread;
  std::mutex mu;
  std::condition_variable cv;
  int64_t chunks = 0, want = 0;
};

provider::Chunk token() {
  provider::Chunk c;
  c.Type = provider::ChunkText;
  c.Text = "token ";
  return c;
}

// Chunks put on the provider's queue, forwarded by the broker, counted by the host.
void BM_DesktopForwardChunks(benchmark::State& state) {
  benchLink l;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      if (!l.queue->Send(base::Background(), token())) std::abort();
    }
    sent += kBatch;
    l.waitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DesktopForwardChunks)->UseRealTime();

// The same notifications written straight to the connection: what the broker adds to.
void BM_BareNotifyChunks(benchmark::State& state) {
  benchLink l;
  protocol::BrokerStreamChunkParams p;
  p.StreamID = "bs_1";
  p.Chunk = protocol::BrokerProviderChunkFromProvider(token());
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      p.Seq = sent + i + 1;
      auto text = protocol::Encode(p);
      if (!text) std::abort();
      (void)l.desktopConn->Notify("broker/stream/chunk", rpcwire::Value::Raw(std::move(*text)));
    }
    sent += kBatch;
    l.waitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareNotifyChunks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
