// A local port forward carrying bytes over loopback: the forward's listener, its pump, a channel
// that is a plain TCP connection standing in for the SSH one, and an echo server as the target.
// Throughput counts the payload once, though every byte crosses the pump in both directions.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "fileutil/fd.h"
#include "remote/forward/forward.h"
#include "remote/forward/tcp.h"
#include "remote/forward/tcp_connection_testing.h"

namespace {

namespace base = kestovan::base;
namespace fileutil = kestovan::fileutil;
namespace forward = kestovan::remote::forward;

void BM_LocalForwardEcho(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  forward::testing::EchoServer echo;
  forward::Set set;
  if (set.Attach(std::make_shared<forward::testing::TCPConnection>())) std::abort();
  auto addr = set.Add(forward::Spec{"", forward::Direction::Local, "127.0.0.1:0", echo.Addr()});
  if (!addr) std::abort();
  auto conn = forward::DialTCP(base::Background(), *addr);
  if (!conn) std::abort();
  const int fd = conn->get();
  std::string payload(chunk, 'x');
  std::string back(chunk, '\0');
  for (auto _ : state) {
    std::thread writer([&] {
      if (!forward::testing::sendAll(fd, payload.data(), payload.size())) std::abort();
    });
    size_t got = 0;
    while (got < chunk) {
      ssize_t n = ::recv(fd, back.data() + got, chunk - got, 0);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}
BENCHMARK(BM_LocalForwardEcho)->Arg(64 << 10)->Arg(8 << 20)->UseRealTime();

// A new connection through the forward: accept, channel, one small round trip, close.
void BM_LocalForwardConnect(benchmark::State& state) {
  forward::testing::EchoServer echo;
  forward::Set set;
  if (set.Attach(std::make_shared<forward::testing::TCPConnection>())) std::abort();
  auto addr = set.Add(forward::Spec{"", forward::Direction::Local, "127.0.0.1:0", echo.Addr()});
  if (!addr) std::abort();
  char c = 0;
  for (auto _ : state) {
    auto conn = forward::DialTCP(base::Background(), *addr);
    if (!conn) std::abort();
    if (!forward::testing::sendAll(conn->get(), "p", 1)) std::abort();
    if (::recv(conn->get(), &c, 1, 0) != 1) std::abort();
  }
}
BENCHMARK(BM_LocalForwardConnect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
