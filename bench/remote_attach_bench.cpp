// The attach bridge: what it adds to one frame's round trip (a client on pipes through the
// bridge to an echoing socket, against the client on that socket directly), the bytes it moves
// per second each way, and a cold attach: no runtime yet, the bridge starts the built program as
// the runtime and the client has the runtime's answer to its initialize.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/attach/bridge.h"
#include "remote/workbench/runtime/server.h"
#include "unixsock/unixsock.h"

namespace {

using namespace kestovan;
namespace attach = kestovan::remote::workbench::attach;
namespace protocol = kestovan::remote::protocol;
namespace runtime = kestovan::remote::workbench::runtime;

constexpr std::string_view kVersion = "bench";

std::string tempRoot() {
  char tmpl[] = "/tmp/kestovan-attach-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly n bytes; false at the end of the input.
bool readExactly(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// A stand-in runtime on the workspace's socket: each connection either echoes what it reads,
// or (sink mode) counts it, or (source mode) answers its first line with `source_bytes` bytes.
class standIn {
 public:
  enum class Mode { kEcho, kSink, kSource };
  standIn(const std::string& path, Mode mode, size_t source_bytes = 0)
      : mode_(mode), source_bytes_(source_bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    listener_ = *unixsock::Listen(path);
    accepting_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept(base::Background());
        if (!conn) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*conn);
        serving_.emplace_back([this, c = *conn] { serve(c); });
      }
    });
  }
  ~standIn() {
    listener_->Close();
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : serving_) t.join();
  }
  uint64_t Counted() const { return counted_.load(); }

 private:
  void serve(const std::shared_ptr<unixsock::Socket>& c) {
    std::vector<char> buf(256 * 1024);
    if (mode_ == Mode::kSource) {
      if (readLine(c->Fd()).empty()) return;
      const std::string chunk(buf.size(), 'x');
      for (size_t left = source_bytes_; left > 0;) {
        const size_t n = std::min(left, chunk.size());
        if (!writeAll(c->Fd(), std::string_view(chunk).substr(0, n))) return;
        left -= n;
      }
      c->Close();
      return;
    }
    for (;;) {
      const ssize_t n = ::read(c->Fd(), buf.data(), buf.size());
      if (n <= 0) {
        c->Close();  // as the runtime does at the end of its input
        return;
      }
      if (mode_ == Mode::kSink) {
        counted_ += static_cast<uint64_t>(n);
      } else if (!writeAll(c->Fd(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
        return;
      }
    }
  }

  const Mode mode_;
  const size_t source_bytes_;
  std::shared_ptr<unixsock::Listener> listener_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<unixsock::Socket>> conns_;
  std::vector<std::thread> serving_;
  std::atomic<uint64_t> counted_{0};
};

std::string initializeLine(const std::string& workspace) {
  protocol::InitializeParams p;
  p.BuildID = protocol::CurrentBuildID(kVersion);
  p.ClientInstanceID = "client_bench";
  p.Workspace = workspace;
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"remote/initialize\",\"params\":" +
         *protocol::Encode(p) + "}\n";
}

// One bridge on two pipes, run on its own thread.
struct bridgeRun {
  explicit bridgeRun(attach::Options opts) {
    int in[2], out[2];
    (void)::pipe2(in, O_CLOEXEC);
    (void)::pipe2(out, O_CLOEXEC);
    in_read = in[0];
    client_in = in[1];
    client_out = out[0];
    out_write = out[1];
    thread = std::thread([this, opts = std::move(opts)] {
      result = attach::Run(base::Background(), in_read, out_write, opts);
      ::close(out_write);
    });
  }
  ~bridgeRun() {
    if (client_in >= 0) ::close(client_in);
    thread.join();
    ::close(in_read);
    ::close(client_out);
  }
  void CloseInput() {
    ::close(client_in);
    client_in = -1;
  }
  int in_read, client_in, client_out, out_write;
  std::thread thread;
  base::Error result;
};

struct benchHome {
  benchHome() : root(tempRoot()) {
    std::filesystem::create_directories(root + "/home/ws");
    base::env::Set("HOME", root + "/home");
  }
  ~benchHome() { std::filesystem::remove_all(root); }
  std::string ws() const { return root + "/home/ws"; }
  std::string sock() const { return runtime::Server::SocketPath(root + "/home", ws()); }
  attach::Options opts() const {
    attach::Options o;
    o.Version = std::string(kVersion);
    o.RuntimeProgram = "/nonexistent";  // a runtime answers already
    return o;
  }
  std::string root;
};

std::string frameOf(size_t bytes) {
  std::string f = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"remote/ping\",\"params\":{\"p\":\"";
  f.append(bytes > f.size() + 4 ? bytes - f.size() - 4 : 0, 'a');
  return f + "\"}}\n";
}

// One frame's round trip to an echoing socket, directly.
void BM_FrameRoundTripDirect(benchmark::State& state) {
  benchHome home;
  standIn echo(home.sock(), standIn::Mode::kEcho);
  auto conn = *unixsock::Dial(base::Background(), home.sock(), std::chrono::seconds(1));
  const std::string frame = frameOf(static_cast<size_t>(state.range(0)));
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    writeAll(conn->Fd(), frame);
    readExactly(conn->Fd(), back.data(), back.size());
  }
  conn->Close();
}
BENCHMARK(BM_FrameRoundTripDirect)->Arg(256)->Arg(16384)->UseRealTime();

// The same through the bridge: the frame crosses it twice (to the runtime and back).
void BM_FrameRoundTripThroughBridge(benchmark::State& state) {
  benchHome home;
  standIn echo(home.sock(), standIn::Mode::kEcho);
  bridgeRun bridge(home.opts());
  writeAll(bridge.client_in, initializeLine(home.ws()));
  if (readLine(bridge.client_out).empty()) {
    state.SkipWithError("no forwarded initialize");
    return;
  }
  const std::string frame = frameOf(static_cast<size_t>(state.range(0)));
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    writeAll(bridge.client_in, frame);
    readExactly(bridge.client_out, back.data(), back.size());
  }
  bridge.CloseInput();
}
BENCHMARK(BM_FrameRoundTripThroughBridge)->Arg(256)->Arg(16384)->UseRealTime();

// Client to runtime: 256 MiB written into the bridge, counted at the socket.
void BM_ThroughputToRuntime(benchmark::State& state) {
  constexpr size_t kBytes = 256u << 20;
  const std::string chunk(1 << 20, 'y');
  for (auto _ : state) {
    benchHome home;
    standIn sink(home.sock(), standIn::Mode::kSink);
    bridgeRun bridge(home.opts());
    const std::string init = initializeLine(home.ws());
    writeAll(bridge.client_in, init);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < kBytes; done += chunk.size()) writeAll(bridge.client_in, chunk);
    while (sink.Counted() < kBytes) std::this_thread::yield();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    bridge.CloseInput();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_ThroughputToRuntime)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Runtime to client: 256 MiB the socket writes after the initialize, read from the bridge.
void BM_ThroughputToClient(benchmark::State& state) {
  constexpr size_t kBytes = 256u << 20;
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    benchHome home;
    standIn source(home.sock(), standIn::Mode::kSource, kBytes);
    bridgeRun bridge(home.opts());
    const auto start = std::chrono::steady_clock::now();
    writeAll(bridge.client_in, initializeLine(home.ws()));
    size_t got = 0;
    for (ssize_t n; got < kBytes && (n = ::read(bridge.client_out, buf.data(), buf.size())) > 0;) {
      got += static_cast<size_t>(n);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (got != kBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_ThroughputToClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// No runtime yet: the bridge starts the built program as the runtime; the time until the client
// holds the runtime's answer. The runtime is ended (SIGTERM to its socket's peer) after each.
void BM_ColdAttach(benchmark::State& state) {
  for (auto _ : state) {
    benchHome home;
    base::env::Set("KESTOVAN_HOME", home.root + "/kestovan");
    base::env::Set("KESTOVAN_STATE_HOME", home.root + "/state");
    attach::Options o = home.opts();
    o.Version = std::string(kVersion);
    o.RuntimeProgram = KESTOVAN_CLI_PATH;
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    {
      bridgeRun bridge(o);
      writeAll(bridge.client_in, initializeLine(home.ws()));
      answer = readLine(bridge.client_out);
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      bridge.CloseInput();
    }
    if (answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("no initialize result: " + answer).c_str());
    }
    if (auto conn = unixsock::Dial(base::Background(), home.sock(), std::chrono::seconds(1))) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt((*conn)->Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        (*conn)->Close();
        ::kill(cred.pid, SIGTERM);
        for (int i = 0; i < 500 && std::filesystem::exists(home.sock()); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
  }
}
BENCHMARK(BM_ColdAttach)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
