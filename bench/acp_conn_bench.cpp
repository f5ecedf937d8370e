// The editor protocol's line connection over real pipes: lines per second through the reader
// (requests to a trivial handler, each on its own thread, and notifications nobody handles, which
// measure the reading and classifying alone), through the writer (Notify), and the peak memory of
// reading one large line.
//
// Memory: a line that fits the 64 KiB buffer is classified in place; a longer one is gathered
// into one string whose capacity never passes the 32 MiB limit plus one buffer, and a handler
// gets one copy of its params. The peak resident size reported by BM_LargeLine therefore grows
// with the largest line (about twice its size, plus the process's base) and not with the number
// of lines; ru_maxrss only rises, so read the counter of each size in increasing order.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "acp/conn.h"
#include "base/context.h"
#include "base/json.h"

namespace {

using kestovan::acp::Conn;
using kestovan::acp::Reply;
namespace base = kestovan::base;

struct pipeFds {
  int r = -1, w = -1;
  pipeFds() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    r = p[0];
    w = p[1];
  }
  ~pipeFds() {
    closeR();
    closeW();
  }
  void closeR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads and drops everything until the end.
void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Feeds input through a fresh connection and runs Serve to the end of it.
void serveOnce(const std::string& input) {
  pipeFds in, out;
  Conn conn(in.r, out.w);
  conn.Handle("ping", [](const base::Context&, std::string_view) -> base::Result<Reply> {
    return Reply{"{}", {}};
  });
  std::thread reader([&] { drain(out.r); });
  std::thread feeder([&] {
    writeAll(in.w, input);
    in.closeW();
  });
  base::Error err = conn.Serve(base::Background());
  feeder.join();
  out.closeW();
  reader.join();
  if (err) std::abort();
}

std::string repeatLine(std::string_view line, int64_t n) {
  std::string out;
  out.reserve(line.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out += line;
  return out;
}

void BM_ReaderRequests(benchmark::State& state) {
  const std::string input = repeatLine(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{}})"
                                       "\n",
                                       state.range(0));
  for (auto _ : state) serveOnce(input);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ReaderRequests)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReaderNotifications(benchmark::State& state) {
  const std::string line = R"({"jsonrpc":"2.0","method":"session/unknown","params":{"text":")" +
                           std::string(static_cast<size_t>(state.range(1)), 'x') + "\"}}\n";
  const std::string input = repeatLine(line, state.range(0));
  for (auto _ : state) serveOnce(input);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ReaderNotifications)
    ->Args({20000, 16})
    ->Args({2000, 16 << 10})
    ->Args({20, 1 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_WriterNotify(benchmark::State& state) {
  pipeFds in, out;
  Conn conn(in.r, out.w);
  std::thread reader([&] { drain(out.r); });
  const base::Json params = {
      {"sessionId", "s-1"},
      {"update",
       {{"sessionUpdate", "agent_message_chunk"},
        {"content",
         {{"type", "text"}, {"text", std::string(static_cast<size_t>(state.range(0)), 'x')}}}}}};
  for (auto _ : state) {
    if (conn.Notify("session/update", params)) std::abort();
  }
  out.closeW();
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterNotify)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

long maxRssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_LargeLine(benchmark::State& state) {
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")" +
                            std::string(static_cast<size_t>(state.range(0)), 'x') + "\"}\n";
  for (auto _ : state) serveOnce(input);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["line_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["max_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024;
}
BENCHMARK(BM_LargeLine)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Arg((32 << 20) - 128)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
