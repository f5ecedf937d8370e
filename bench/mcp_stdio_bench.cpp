// The stdio MCP transport over pipes to a peer in this process: one "tools/call" round trip
// (against the same bytes bounced over bare pipes as the baseline), and large result lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fileutil/fd.h"
#include "mcp/client.h"
#include "mcp/stdio.h"

namespace {

using kestovan::base::Json;
using kestovan::fileutil::Fd;

// Both ends are close-on-exec, and each Fd takes ownership of its end. Failure aborts, as nothing
// can be measured without the pipe.
void makePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  r.Reset(fds[0]);
  w.Reset(fds[1]);
}

// Continues after partial writes, which large result lines make likely on a pipe, and returns
// quietly if the other end fails.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers every request line with `result` under the request's id; ends at the end of input.
class Peer {
 public:
  Peer(Fd in, Fd out, std::string result)
      : in_(std::move(in)), out_(std::move(out)), result_(std::move(result)) {
    // The thread starts in the constructor's body, when the descriptors and the result it uses are
    // already initialised.
    task_ = std::thread([this] { Run(); });
  }
  // Blocks until Run sees the end of its input, so the write end feeding this peer must be closed
  // beforehand.
  ~Peer() { task_.join(); }

 private:
  void Run() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(in_.get(), chunk, sizeof(chunk));
      if (n <= 0) break;
      // One read may bring part of a line or several lines; buf carries the unfinished tail over
      // to the next read.
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        const size_t id_at = line.find("\"id\":");
        if (id_at == std::string::npos) continue;  // a notification
        // Copies the id as raw text, relying on a comma after it. In
        // {"jsonrpc":"2.0","id":7,"method":... id_at is 17 and id_end is 23, so one character, 7,
        // is taken from position 22.
        const size_t id_end = line.find(',', id_at);
        std::string reply =
            "{\"jsonrpc\":\"2.0\",\"id\":" + line.substr(id_at + 5, id_end - id_at - 5) +
            ",\"result\":" + result_ + "}\n";
        writeAll(out_.get(), reply);
      }
    }
    // Closing the write end lets the client's reading side see the end of the stream.
    out_.Reset();
  }

  Fd in_, out_;
  std::string result_;
  std::thread task_;
};

struct Connection {
  std::unique_ptr<Peer> peer;
  std::unique_ptr<kestovan::mcp::Client> client;

  // Crosses two pipes: the peer reads what the client writes and the reverse. Each end is moved to
  // one owner, so closing it really ends that direction.
  explicit Connection(std::string result) {
    Fd to_server_r, to_server_w, from_server_r, from_server_w;
    makePipe(to_server_r, to_server_w);
    makePipe(from_server_r, from_server_w);
    peer =
        std::make_unique<Peer>(std::move(to_server_r), std::move(from_server_w), std::move(result));
    auto t = kestovan::mcp::newStdioTransportOverPipes("bench", std::move(to_server_w),
                                                       std::move(from_server_r));
    client = std::make_unique<kestovan::mcp::Client>("bench", std::move(t), kestovan::mcp::Spec{},
                                                     "stdio");
  }
  // The client goes first because the peer's destructor joins a thread that runs until its input
  // ends; the opposite order would wait forever.
  ~Connection() {
    client->close();
    client.reset();
    peer.reset();
  }
};

// The nested braces become JSON objects because each inner list is a pair starting with a string.
// The bare-pipe request spells out the same parameters.
const Json kCallParams = {{"name", "echo"}, {"arguments", {{"text", "hello"}}}};
const std::string kCallResult = R"({"content":[{"type":"text","text":"hello"}],"isError":false})";

void BM_ToolsCallRoundTrip(benchmark::State& state) {
  Connection conn(kCallResult);
  for (auto _ : state) {
    auto r = conn.client->call(kestovan::base::Background(), "tools/call", kCallParams);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// Part of the work runs on other threads, so wall time is used rather than the calling thread's
// CPU time.
BENCHMARK(BM_ToolsCallRoundTrip)->UseRealTime();

// Baseline: the same request and reply bytes bounced over bare pipes, no JSON and no tasks of
// ours beyond one read and one write per side.
void BM_BarePipeRoundTrip(benchmark::State& state) {
  Fd a_r, a_w, b_r, b_w;
  makePipe(a_r, a_w);
  makePipe(b_r, b_w);
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})"
      "\n";
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":)" + kCallResult + "}\n";
  // Answers once per read, not per line. That holds because only one short request is in flight at
  // a time, and a pipe write this small is atomic.
  std::thread peer([&] {
    char buf[4096];
    while (::read(a_r.get(), buf, sizeof(buf)) > 0) writeAll(b_w.get(), reply);
  });
  char buf[4096];
  for (auto _ : state) {
    writeAll(a_w.get(), request);
    size_t got = 0;
    // The reply may arrive in pieces, so bytes are counted until a full reply has been read.
    while (got < reply.size()) {
      ssize_t n = ::read(b_r.get(), buf, sizeof(buf));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  // Ends the peer's read loop; without it the join would never return.
  a_w.Reset();
  peer.join();
}
BENCHMARK(BM_BarePipeRoundTrip)->UseRealTime();

void BM_LargeResultLine(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Connection conn(R"({"text":")" + std::string(size, 'x') + R"("})");
  for (auto _ : state) {
    auto r = conn.client->call(kestovan::base::Background(), "tools/call", kCallParams);
    // The JSON around the x's adds 11 bytes, so a complete result is always longer than size.
    if (!r || r->size() < size) state.SkipWithError("short result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_LargeResultLine)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
