// The workbench runtime's live event relay and its subscribe answer.
//
// - BM_RelayToOneReader: a controller's events through the session's sink to one active
//   subscription whose line connection (the runtime's options) writes into a socket pair; a
//   reader thread drains the other end and counts frames. Events per second (target: at least
//   50,000 per session).
// - BM_EmitToFrame: one event from Emit until the reader has its whole frame (target: under
//   1 ms).
// - BM_EmitHeldBack: Emit to an inactive subscription, whose events are only stamped and kept:
//   the whole of Emit without a write, an upper bound of the time mu is held per event
//   (target: under 20 us). BM_MuWaitDuringRelay measures it from outside: a second thread takes
//   and releases mu in a loop while events are relayed, and reports how long it waited (mean and
//   99th percentile).
// - BM_Subscribe8MiB: "session/subscribe" over the runtime's socket for a session whose
//   transcript is 8 MiB (mirrored as a content object, sent as null), the round trip a client
//   sees (target: under 50 ms). BM_SubscribeSnapshotOnly: the same answer built and encoded in
//   the process, without the socket.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "event/event.h"
#include "provider/types.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/workbench.h"
#include "rpcwire/conn.h"
#include "runtime_socket.h"
#include "unixsock/unixsock.h"

namespace {

using namespace kestovan;
using namespace kestovan::remote::workbench::runtime;
namespace protocol = kestovan::remote::protocol;
using Clock = std::chrono::steady_clock;

// The required part of a controller: idle, no history, a transcript path.
class benchController final : public SessionController {
 public:
  explicit benchController(std::string path) : path_(std::move(path)) {}
  void AdoptHistory(std::vector<provider::Message>, std::string_view) override {}
  void Cancel() override {}
  void Close() override {}
  void EnsureSessionPath() override {}
  provider::SharedMessages History() override { return {}; }
  std::string Label() override { return "bench"; }
  std::string ModelRef() override { return "bench/model"; }
  bool Running() override { return false; }
  control::RuntimeStatus RuntimeStatus() override { return {}; }
  std::string SessionPath() override { return path_; }
  void SetSessionPath(std::string_view) override {}
  void Submit(std::string_view) override {}
  int64_t Turn() override { return 0; }

 private:
  std::string path_;
};

std::string tempRoot() {
  char tmpl[] = "/tmp/kestovan-relay-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// A live session registered as "session/create" leaves it.
sessionPtr addSession(const std::shared_ptr<Server>& srv, const std::string& transcript) {
  auto s = std::make_shared<kestovan::remote::workbench::runtime::session>();
  s->id = protocol::SessionID("session_" + randomHex(12));
  s->sink = std::make_shared<sessionSink>(srv, s->id);
  s->ctrl = std::make_shared<benchController>(transcript);
  s->model = "bench/model";
  s->effort = "default";
  s->collaboration = protocol::CollaborationMode("normal");
  s->tokenMode = protocol::TokenMode("full");
  s->toolApproval = protocol::ToolApprovalMode("ask");
  s->topicID = protocol::TopicID("topic_" + randomHex(8));
  s->title = "Relay bench";
  s->runtimeEpoch = protocol::RuntimeEpoch("runtime_" + randomHex(12));
  s->createdAt = s->updatedAt = srv->nowMillis();
  std::lock_guard l(srv->mu);
  srv->sessions[s->id] = s;
  return s;
}

// A text event of about the size a streamed model reply has per chunk.
event::Event textEvent(int i) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = "chunk " + std::to_string(i) + ": the reply streams on, a few words at a time \"q\"";
  return e;
}

// A subscriber's line connection (the runtime's own options) writing into a socket pair, and a
// thread reading the other end that counts the frames it got.
class subscriber {
 public:
  subscriber() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    local_ = fds[0];
    peer_ = fds[1];
    rpcwire::Options o;
    o.MaxInboundBytes = 8388608;
    o.MaxOutboundBytes = 8388608;
    o.Name = "remote";
    o.StrictJSONRPC = true;
    o.MaxConcurrentHandlers = 64;
    o.MaxQueuedNotifications = 256;
    o.WriteTimeout = std::chrono::seconds(30);
    conn = std::make_shared<rpcwire::Conn>(local_, local_, std::move(o));
    reader_ = std::thread([this] {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(peer_, buf, sizeof buf);
        if (n <= 0) return;
        frames.fetch_add(std::count(buf, buf + n, '\n'), std::memory_order_release);
      }
    });
  }
  ~subscriber() {
    ::shutdown(local_, SHUT_RDWR);
    reader_.join();
    conn.reset();
    ::close(local_);
    ::close(peer_);
  }
  // Waits until n frames in all have been read.
  void waitFrames(int64_t n) const {
    while (frames.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }

  std::shared_ptr<rpcwire::Conn> conn;
  std::atomic<int64_t> frames{0};

 private:
  int local_ = -1;
  int peer_ = -1;
  std::thread reader_;
};

struct relayRig {
  std::string root = tempRoot();
  std::shared_ptr<Server> srv;
  sessionPtr s;
  subscriber sub;

  explicit relayRig(bool activate = true) {
    std::filesystem::create_directories(root + "/ws");
    srv = Server::New(Options{.Workspace = root + "/ws"});
    s = addSession(srv, "");
    {
      std::lock_guard l(srv->mu);
      srv->wires[1] = sub.conn;
    }
    protocol::SessionSubscribeParams p;
    p.ExpectedHostEpoch = protocol::HostEpoch(srv->hostEpoch);
    p.Target = protocol::RuntimeTarget{protocol::WorkspaceID(srv->workspaceID), s->id};
    p.PageTurns = 20;
    auto r = srv->subscribe(1, p);
    if (!r) std::abort();
    if (activate) r->AfterWrite({});
  }
  ~relayRig() {
    {
      std::lock_guard l(srv->mu);
      srv->subs.clear();
      srv->wires.clear();
      srv->sessions.clear();
    }
    std::filesystem::remove_all(root);
  }
};

void BM_RelayToOneReader(benchmark::State& state) {
  relayRig rig;
  int i = 0;
  for (auto _ : state) rig.s->sink->Emit(textEvent(i++));
  rig.sub.waitFrames(i);  // the rate counts only what the reader got
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_RelayToOneReader)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmitToFrame(benchmark::State& state) {
  relayRig rig;
  int64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.s->sink->Emit(textEvent(static_cast<int>(i)));
    rig.sub.waitFrames(++i);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_EmitToFrame)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_EmitHeldBack(benchmark::State& state) {
  relayRig rig(/*activate=*/false);
  subscriptionPtr held;
  {
    std::lock_guard l(rig.srv->mu);
    held = rig.srv->subs.begin()->second;
  }
  int i = 0;
  for (auto _ : state) {
    rig.s->sink->Emit(textEvent(i++));
    if ((i & 4095) == 0) {
      state.PauseTiming();
      std::lock_guard l(rig.srv->mu);
      held->pending.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_EmitHeldBack)->Unit(benchmark::kMicrosecond);

void BM_MuWaitDuringRelay(benchmark::State& state) {
  relayRig rig;
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  waits.reserve(1 << 20);
  std::thread prober([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      rig.srv->mu.lock();
      const auto t1 = Clock::now();
      rig.srv->mu.unlock();
      if (waits.size() < waits.capacity()) {
        waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      std::this_thread::yield();
    }
  });
  int i = 0;
  for (auto _ : state) rig.s->sink->Emit(textEvent(i++));
  stop.store(true);
  prober.join();
  rig.sub.waitFrames(i);
  std::sort(waits.begin(), waits.end());
  double sum = 0;
  for (double w : waits) sum += w;
  state.counters["mu_wait_mean_us"] = waits.empty() ? 0 : sum / static_cast<double>(waits.size());
  state.counters["mu_wait_p99_us"] =
      waits.empty() ? 0 : waits[static_cast<size_t>(static_cast<double>(waits.size()) * 0.99)];
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_MuWaitDuringRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

// JSON lines of exactly n bytes, quotes and line feeds to escape.
std::string transcriptOf(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += R"({"role":"assistant","content":"step )" + std::to_string(i) +
         R"(: read \"src/main.cpp\" and ran the tests"})" + "\n";
  }
  s.resize(n);
  return s;
}

void BM_SubscribeSnapshotOnly(benchmark::State& state) {
  const std::string root = tempRoot();
  std::filesystem::create_directories(root + "/ws");
  const std::string transcript = root + "/session.jsonl";
  std::ofstream(transcript, std::ios::binary) << transcriptOf(8u << 20);
  auto srv = Server::New(Options{.Workspace = root + "/ws"});
  auto s = addSession(srv, transcript);
  subscriber sub;
  {
    std::lock_guard l(srv->mu);
    srv->wires[1] = sub.conn;
  }
  protocol::SessionSubscribeParams p;
  p.ExpectedHostEpoch = protocol::HostEpoch(srv->hostEpoch);
  p.Target = protocol::RuntimeTarget{protocol::WorkspaceID(srv->workspaceID), s->id};
  p.PageTurns = 20;
  for (auto _ : state) {
    auto r = srv->subscribe(1, p);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    const auto& res = std::any_cast<const protocol::SessionSubscribeResult&>(r->Result);
    if (res.Snapshot.Externalized.size() != 1) state.SkipWithError("transcript not mirrored");
    if (auto err = protocol::validateDecoded(res)) state.SkipWithError(err.Message().c_str());
    auto text = protocol::Encode(res);
    if (!text) state.SkipWithError(text.error().Message().c_str());
    benchmark::DoNotOptimize(text);
    p.ReplaceSubscriptionID = res.SubscriptionID;
  }
  {
    std::lock_guard l(srv->mu);
    srv->subs.clear();
    srv->wires.clear();
    srv->sessions.clear();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SubscribeSnapshotOnly)->Unit(benchmark::kMillisecond);

void BM_Subscribe8MiB(benchmark::State& state) {
  const std::string root = tempRoot();
  std::filesystem::create_directories(root + "/ws");
  const std::string transcript = root + "/session.jsonl";
  std::ofstream(transcript, std::ios::binary) << transcriptOf(8u << 20);
  auto server = Server::New(Options{.Workspace = root + "/ws"});
  server->operations = WorkbenchOperations();
  auto s = addSession(server, transcript);
  const std::string sock = Server::SocketPath(root + "/home", root + "/ws");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serving([&, c = ctx] { (void)server->ListenAndServe(c, sock); });
  std::shared_ptr<unixsock::Socket> conn = kestovan::bench::DialRuntime(sock);
  if (!conn) {
    state.SkipWithError("no runtime socket");
    cancel();
    serving.join();
    return;
  }
  rpcwire::Conn client(conn->Fd(), conn->Fd(),
                       rpcwire::Options{.MaxInboundBytes = 8388608, .Name = "client"});
  std::thread reading([&] { client.Serve(base::Background()); });
  protocol::InitializeParams init;
  init.BuildID = server->buildID;
  init.ClientInstanceID = "bench";
  init.Workspace = root + "/ws";
  (void)client.Request(base::Background(), "remote/initialize",
                       *base::ParseJson(*protocol::Encode(init)));

  base::Json params = {{"expectedHostEpoch", server->hostEpoch},
                       {"target", {{"workspaceId", server->workspaceID}, {"sessionId", s->id}}},
                       {"pageTurns", 20}};
  for (auto _ : state) {
    auto r = client.Request(base::Background(), "session/subscribe", params);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    auto answer = base::ParseJson(*r);
    if (!answer || (*answer)["snapshot"]["externalized"].size() != 1) {
      state.SkipWithError("transcript not mirrored");
      break;
    }
    params["replaceSubscriptionId"] = (*answer)["subscriptionId"];
  }

  conn->Close();
  reading.join();
  cancel();
  serving.join();
  server->Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Subscribe8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
