// The line connection over real sockets: the round trip of a small request between two
// connections (microseconds: a hand-over to a waiting handler worker, no thread start), and one
// 8 MiB request frame read, checked, dispatched and answered; the check and the envelope scan of
// such a frame on their own, and the writing of an 8 MiB raw result.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "rpcwire/bootstrap.h"
#include "rpcwire/conn.h"
#include "rpcwire/json_check.h"
#include "rpcwire/value.h"

namespace {

namespace base = kestovan::base;
namespace rpcwire = kestovan::rpcwire;

constexpr int64_t kLimit = 8388608;

struct socketPair {
  int a = -1, b = -1;
  socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~socketPair() {
    ::close(a);
    ::close(b);
  }
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) std::abort();
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads up to and with the next line feed, in pieces.
void readLine(int fd, std::string& buf) {
  buf.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<size_t>(n));
    if (chunk[n - 1] == '\n') return;
  }
}

rpcwire::Options opts(std::string name) {
  return {.MaxInboundBytes = kLimit,
          .MaxOutboundBytes = kLimit,
          .Name = std::move(name),
          .StrictJSONRPC = true,
          .MaxQueuedNotifications = 256};
}

void BM_RoundTrip(benchmark::State& state) {
  socketPair s;
  rpcwire::Conn client(s.a, s.a, opts("workbench-desktop"));
  rpcwire::Conn server(s.b, s.b, opts("remote"));
  server.Handle(
      "remote/ping",
      [](const base::Context&, std::string_view) -> base::Result<rpcwire::HandlerResponse> {
        return rpcwire::Value::Raw(R"({"ok":true})");
      });
  std::thread client_loop([&] { (void)client.Serve(base::Background()); });
  std::thread server_loop([&] { (void)server.Serve(base::Background()); });
  const rpcwire::Value params =
      rpcwire::Value::Raw(R"({"workspaceId":"workspace_0123456789abcdef"})");
  for (auto _ : state) {
    auto r = client.Request(base::Background(), "remote/ping", params);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data());
  }
  ::shutdown(s.a, SHUT_WR);
  ::shutdown(s.b, SHUT_WR);
  client_loop.join();
  server_loop.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A request line of exactly n bytes (line feed included) whose params are many small strings.
std::string bigRequest(size_t n) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"files/write","params":{"chunks":[)";
  const std::string tail = "]}}\n";
  std::string line = head;
  line.reserve(n);
  const std::string item = R"("line of text with \"quotes\" and \\ backslashes <&>")";
  while (line.size() + item.size() + 1 + tail.size() < n) {
    if (line.size() > head.size()) line += ',';
    line += item;
  }
  line += ',';
  line += '"';
  line.append(n - line.size() - tail.size() - 1, 'x');
  line += '"';
  line += tail;
  return line;
}

void BM_LargeFrame(benchmark::State& state) {
  socketPair s;
  rpcwire::Conn server(s.b, s.b, opts("remote"));
  server.Handle(
      "files/write",
      [](const base::Context&, std::string_view params) -> base::Result<rpcwire::HandlerResponse> {
        return rpcwire::Value::Raw(std::to_string(params.size()));
      });
  std::thread server_loop([&] { (void)server.Serve(base::Background()); });
  const std::string line = bigRequest(static_cast<size_t>(kLimit));
  std::string answer;
  for (auto _ : state) {
    std::thread feeder([&] { writeAll(s.a, line); });
    readLine(s.a, answer);
    feeder.join();
  }
  ::shutdown(s.a, SHUT_WR);
  server_loop.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_LargeFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// The read loop's own work on the 8 MiB frame: one check of the text (range 1), one scan of the
// envelope.
void BM_CheckAndScanLargeFrame(benchmark::State& state) {
  std::string line = bigRequest(static_cast<size_t>(kLimit));
  line.pop_back();
  for (auto _ : state) {
    if (state.range(0) != 0 && !rpcwire::ValidJSON(line)) std::abort();
    rpcwire::detail::inbound f;
    if (rpcwire::detail::decodeInbound(line, f)) std::abort();
    benchmark::DoNotOptimize(f.Params.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_CheckAndScanLargeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An 8 MiB raw result checked and compacted, as a handler's result is before its frame is built.
void BM_MarshalLargeRawResult(benchmark::State& state) {
  std::string params = bigRequest(static_cast<size_t>(kLimit));
  const size_t open = params.find(R"({"chunks")");
  params = params.substr(open, params.size() - open - 2);
  const rpcwire::Value v = rpcwire::Value::Raw(params);
  for (auto _ : state) {
    auto text = v.MarshalCompact();
    if (!text) std::abort();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(params.size()));
}
BENCHMARK(BM_MarshalLargeRawResult)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
