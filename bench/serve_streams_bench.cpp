// The event streams of the HTTP server under load: 200 browsers hold /events open on loopback
// while a bounded burst of 10,000 events is emitted as fast as the broadcaster takes them, and a
// further client asks /status meanwhile. Every stream must see its events in emission order
// (gaps only where its 64-event queue was full); reported: the events delivered and missed, the
// /status latency p99 (target under 50 ms) and the growth of the resident set (target under
// 100 MB).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "controller_over_agent.h"
#include "event/event.h"
#include "serve/broadcaster.h"
#include "serve/server.h"
#include "session/session.h"

namespace {

using namespace kestovan;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 200;
constexpr int kEvents = 10000;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// One browser: reads its stream and checks that the sequence numbers only grow; ends at "end".
struct streamClient {
  int port = 0;
  std::atomic<bool> connected{false};
  std::atomic<bool> done{false};
  int received = 0;
  bool inOrder = true;

  void run() {
    const int fd = connectTo(port);
    if (fd < 0 || !writeAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      done = true;
      return;
    }
    std::string buf;
    int last = -1;
    char chunk[16384];
    pollfd p{fd, POLLIN, 0};
    while (!done && ::poll(&p, 1, 30000) > 0) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      if (!connected && buf.find(": connected\n\n") != std::string::npos) connected = true;
      // Complete events only: each one ends with its blank line.
      size_t used = 0;
      for (size_t at = buf.find("data: "); at != std::string::npos; at = buf.find("data: ", at)) {
        const size_t end = buf.find("\n\n", at);
        if (end == std::string::npos) break;
        const std::string_view ev(buf.data() + at, end - at);
        if (ev.find("\"end\"") != std::string_view::npos) done = true;
        if (size_t s = ev.find("seq-"); s != std::string_view::npos) {
          const int seq = std::atoi(std::string(ev.substr(s + 4, 8)).c_str());
          if (seq <= last) inOrder = false;
          last = seq;
          ++received;
        }
        at = used = end + 2;
      }
      buf.erase(0, used);
    }
    done = true;
    ::close(fd);
  }
};

void BM_ServeStreams(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("serve-streams-bench-" + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(dir);
  auto over = bench::NewControllerOverAgent(std::make_shared<session::Session>(), dir);
  if (!over) {
    state.SkipWithError(over.error().Message().c_str());
    return;
  }
  auto bc = std::make_shared<serve::Broadcaster>();
  auto srv = serve::Server::New(over->controller, bc, serve::Server::Options{.mode = "none"});
  auto ln = serve::Listener::Listen("127.0.0.1:0");
  if (!srv || !ln) {
    state.SkipWithError("server");
    return;
  }
  const std::string addr = (*ln)->Addr();
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serving(
      [&, l = std::move(*ln)]() mutable { (void)(*srv)->RunGracefulListener(ctx, std::move(l)); });

  for (auto _ : state) {
    const long rss_before = rssKiB();
    std::vector<std::unique_ptr<streamClient>> clients;
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; ++i) {
      clients.push_back(std::make_unique<streamClient>());
      clients.back()->port = port;
      threads.emplace_back([c = clients.back().get()] { c->run(); });
    }
    for (int waited = 0; waited < 30000 && bc->Subscribers() < kStreams; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // /status on one kept-alive connection while the burst runs.
    std::atomic<bool> bursting{true};
    std::vector<double> status_ms;
    std::thread prober([&] {
      int fd = -1;
      char buf[65536];
      while (bursting) {
        if (fd < 0) fd = connectTo(port);
        const auto t0 = Clock::now();
        std::string got;
        size_t need = std::string::npos;
        bool ok = fd >= 0 && writeAll(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        while (ok && (need == std::string::npos || got.size() < need)) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          ok = n > 0;
          if (ok) got.append(buf, static_cast<size_t>(n));
          const size_t head = got.find("\r\n\r\n");
          const size_t cl = got.find("Content-Length: ");
          if (head != std::string::npos && cl != std::string::npos && cl < head) {
            need = head + 4 + std::stoul(got.substr(cl + 16));
          }
        }
        if (!ok) {  // the server closed the connection: a new one
          if (fd >= 0) ::close(fd);
          fd = -1;
          continue;
        }
        status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });

    const auto t0 = Clock::now();
    event::Event e;
    e.Kind = event::Kind::Notice;
    for (int i = 0; i < kEvents; ++i) {
      e.Text = "seq-" + std::to_string(i);
      bc->Emit(e);
    }
    const double emit_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // "end" until every stream has read one (a full queue may miss some).
    event::Event end;
    end.Kind = event::Kind::Notice;
    end.Text = "end";
    for (int i = 0; i < 30000; ++i) {
      if (std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->done.load(); }))
        break;
      bc->Emit(end);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double burst_s = std::chrono::duration<double>(Clock::now() - t0).count();
    bursting = false;
    prober.join();
    for (auto& t : threads) t.join();
    const long rss_after = rssKiB();

    int64_t delivered = 0, missed = 0;
    bool in_order = true;
    for (const auto& c : clients) {
      delivered += c->received;
      missed += kEvents - c->received;
      in_order = in_order && c->inOrder;
    }
    if (!in_order) state.SkipWithError("a stream received events out of order");
    std::sort(status_ms.begin(), status_ms.end());
    const double p99 = status_ms.empty()
                           ? -1
                           : status_ms[std::min(status_ms.size() - 1, status_ms.size() * 99 / 100)];
    state.SetIterationTime(burst_s);
    state.counters["streams"] = kStreams;
    state.counters["emit_ms"] = emit_s * 1000;
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["status_requests"] = static_cast<double>(status_ms.size());
    state.counters["status_p99_ms"] = p99;
    state.counters["rss_growth_mb"] = static_cast<double>(rss_after - rss_before) / 1024.0;
  }

  cancel();
  serving.join();
  over->controller->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServeStreams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One Emit to N open streams, each drained by a reader thread as a stream's writer would (target
// under 50 µs for 20 streams): the event encoded once and offered to every queue.
void BM_EmitToStreams(benchmark::State& state) {
  auto bc = std::make_shared<serve::Broadcaster>();
  std::vector<serve::Broadcaster::Subscription> subs;
  std::vector<std::jthread> readers;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(bc->Subscribe());
    readers.emplace_back([q = subs.back().queue] {
      while (q->Recv(base::Background())) {
      }
    });
  }
  event::Event ev;
  ev.Kind = event::Kind::Text;
  ev.Text = "a streamed piece of an answer, about as long as one chunk of a model reply";
  for (auto _ : state) bc->Emit(ev);
  for (auto& sub : subs) sub.unsubscribe();
  readers.clear();
}
BENCHMARK(BM_EmitToStreams)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
