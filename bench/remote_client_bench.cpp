// The desktop's workbench client against a host on a socket pair: session events of one
// subscription sent in swapped pairs (2, 1, 4, 3, ...) and put back into order by the delivery
// task (target: at least 50,000 events a second), and an 8 MiB subscription result decoded and
// applied on the caller's task (target: under 100 ms at -O2).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/client/client.h"
#include "rpcwire/conn.h"

namespace {

using namespace kestovan;
namespace client = remote::workbench::client;
namespace protocol = remote::protocol;
namespace transport = remote::workbench::transport;

// Owns the descriptor, which only the destructor closes. Close() merely shuts the socket down, so
// a Read blocked on another thread returns and the descriptor number can't be reused while the
// stream exists.
class socketStream final : public transport::Stream {
 public:
  explicit socketStream(int fd) : fd_(fd) {}
  ~socketStream() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      // Zero is passed on as a successful read of no bytes: the peer has ended its side.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("read"));
    }
  }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would by
      // default end the benchmark process. A send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  int fd_;
};

// Good for a single Open: each stream it makes closes the same descriptor when destroyed.
class oneFactory final : public transport::Factory {
 public:
  explicit oneFactory(int fd) : fd_(fd) {}
  base::Result<std::unique_ptr<transport::Stream>> Open(const base::Context&) override {
    return std::unique_ptr<transport::Stream>(std::make_unique<socketStream>(fd_));
  }

 private:
  int fd_;
};

std::string encoded(const auto& record) {
  auto text = protocol::Encode(record);
  return text ? *text : std::string("null");
}

// Used for the host's initialize result and for the build fields given to ConnectTuned, so both
// ends present the same build.
protocol::BuildID build() {
  return protocol::NewBuildID("v1.19.3", "0123456789abcdef0123456789abcdef01234567").first;
}

// The identifiers here must agree with those in eventLine and in rig's SelectSession call.
// transcript_bytes is the transcript's length before it is escaped as JSON; 0 leaves it empty.
protocol::SessionSubscribeResult subscription(size_t transcript_bytes) {
  protocol::SessionSubscribeResult r;
  r.SubscriptionID = "sub_1";
  protocol::SessionSnapshot& s = r.Snapshot;
  s.SnapshotID = "snap_1";
  s.HostEpoch = "epoch_1";
  s.Target = {.WorkspaceID = "ws_1", .SessionID = "s_1"};
  s.RuntimeEpoch = "rt_1";
  s.Meta.TopicID = "topic_1";
  s.Meta.Title = "t";
  s.Meta.ResolvedProfile = {.Model = "m",
                            .Effort = "high",
                            .CollaborationMode = "normal",
                            .TokenMode = "full",
                            .ToolApprovalMode = "ask"};
  s.Meta.GoalStatus = "stopped";
  s.Meta.Capabilities = protocol::FrozenCapabilities();
  s.Runtime.LastOutcome = "completed";
  s.History.SnapshotID = s.SnapshotID;
  for (int i = 0; i < 200; ++i) {
    s.History.Messages.push_back(
        {.Role = i % 2 == 0 ? "user" : "assistant", .Content = "message " + std::to_string(i)});
  }
  std::string jsonl;
  for (int i = 0; jsonl.size() < transcript_bytes; ++i) {
    // Each record holds quotes, backslashes and a newline, all escaped again when the snapshot is
    // encoded, so the encoded result grows by more than transcript_bytes.
    jsonl += R"({"role":"assistant","content":"step )" + std::to_string(i) +
             R"(: read \"src/main.cpp\" and ran the tests"})" + "\n";
  }
  // The loop overshoots by up to one record; cutting gives the exact length, even if the last
  // record is then incomplete.
  jsonl.resize(transcript_bytes);
  s.Mirror.SessionJSONL = jsonl;
  return r;
}

// A host answering the handshake and subscriptions with fixed results, and a connected client
// whose event callback counts.
struct rig {
  // The handlers are registered before the host thread serves, and the host serves before the
  // client connects, since connecting needs the answer to initialize. On failure cl stays null,
  // which callers must check before using the rig.
  explicit rig(std::string subscribe_result) : subscribeResult(std::move(subscribe_result)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    hostFd = fds[0];
    host = std::make_unique<rpcwire::Conn>(hostFd, hostFd,
                                           rpcwire::Options{.Name = "host", .StrictJSONRPC = true});
    protocol::InitializeResult init;
    init.BuildID = build();
    init.HostEpoch = "epoch_1";
    init.Lease = {.LeaseID = "lease_1", .TTLMillis = 30000, .PingIntervalMs = 10000};
    init.Host = {.OS = "linux", .Arch = "amd64", .ShellKind = "posix", .SandboxBackend = "none"};
    init.Capabilities = protocol::FrozenCapabilities();
    const std::string init_text = encoded(init);
    answer("remote/initialize", init_text);
    answer("workspace/list",
           R"({"items":[{"workspaceId":"ws_1","name":"p","displayPath":"/p"}],"hasMore":false})");
    answer("session/subscribe", subscribeResult);
    answer("session/unsubscribe", R"({"unsubscribed":true})");
    answer("remote/detach", R"({"detached":true})");
    hostThread = std::thread([this] { (void)host->Serve(base::Background()); });
    oneFactory f(fds[1]);
    client::Callbacks cb;
    // Counts under mu, which waitDelivered also holds while it checks the count, so no wakeup is
    // lost.
    cb.OnSessionEvent = [this](const protocol::SessionEvent&) {
      std::lock_guard lock(mu);
      ++delivered;
      cv.notify_all();
    };
    const auto b = build();
    auto c = client::ConnectTuned(
        base::Background(), &f, 1,
        [](const base::Context&, const std::set<std::string>&)
            -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> { return {}; },
        [](const base::Context&, const std::string&, const std::string&,
           const provider::Request&) -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> {
          // No provider stream is opened in these benchmarks, so the opener just fails and the
          // catalog above is empty.
          return base::Fail(base::NewError("none"));
        },
        {}, 0,
        {{"productVersion", b.ProductVersion},
         {"sourceRevision", b.SourceRevision},
         {"protocolVersion", b.ProtocolVersion},
         {"schemaHash", b.SchemaHash}},
        "/p", cb, client::Tuning{.PingInterval = std::chrono::milliseconds(0), .Clock = &clock});
    if (!c) {
      error = c.error().Message();
      return;
    }
    cl = *c;
    (void)cl->SelectSession("ws_1", "s_1", "rt_1");
  }
  ~rig() {
    // The client goes first, while the host can still answer its closing requests and while the
    // clock, mutex and counter its callbacks use are alive. The shutdown then ends the host's
    // Serve, and the descriptor is closed only once that thread is joined.
    cl.reset();
    ::shutdown(hostFd, SHUT_RDWR);
    if (hostThread.joinable()) hostThread.join();
    ::close(hostFd);
  }
  // The parameters are ignored and the captured text is returned on every call, so repeated
  // subscriptions get the same snapshot.
  void answer(const char* method, std::string result) {
    host->Handle(method, [result](const base::Context&, std::string_view) {
      return base::Result<rpcwire::HandlerResponse>(rpcwire::Value::Raw(result));
    });
  }
  // n is the total since the rig was built, not an increment. Returns false if 30 seconds pass
  // first.
  bool waitDelivered(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return delivered >= n; });
  }

  base::FakeClock clock;
  std::string subscribeResult;
  int hostFd = -1;
  std::unique_ptr<rpcwire::Conn> host;
  std::thread hostThread;
  std::shared_ptr<client::Client> cl;
  std::string error;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t delivered = 0;
};

std::string eventLine(uint64_t seq) {
  return R"({"subscriptionId":"sub_1","hostEpoch":"epoch_1","target":{"workspaceId":"ws_1","sessionId":"s_1"},"runtimeEpoch":"rt_1","seq":)" +
         std::to_string(seq) +
         R"(,"turnId":"turn_1","event":{"kind":"text","text":"a few words of the answer"},"externalized":[]})";
}

// Windows of 64 events (below the client's queue of 128), each sent in swapped pairs.
void BM_DeliveryReordered(benchmark::State& state) {
  // An empty transcript keeps the subscription small; only event delivery matters here.
  rig r(encoded(subscription(0)));
  if (!r.cl) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  if (!r.cl->Subscribe(base::Background(), 0)) {
    state.SkipWithError("subscribe failed");
    return;
  }
  constexpr uint64_t kWindow = 64;
  uint64_t seq = 0;
  std::vector<std::string> lines;
  for (auto _ : state) {
    lines.clear();
    // With seq at 0 this queues 2, 1, 4, 3 and so on to 64, 63; the next window starts with 66,
    // 65. kWindow must be even, or the numbers would no longer line up from one window to the
    // next.
    for (uint64_t i = 0; i < kWindow; i += 2) {
      lines.push_back(eventLine(seq + i + 2));
      lines.push_back(eventLine(seq + i + 1));
    }
    for (const auto& l : lines) (void)r.host->Notify("session/event", rpcwire::Value::Raw(l));
    seq += kWindow;
    // Waiting for the whole window before sending another keeps at most 64 events outstanding.
    if (!r.waitDelivered(seq)) {
      state.SkipWithError("events not delivered");
      return;
    }
  }
  // Numbering starts at 1 without gaps, so the last sequence number is also the event count.
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}
BENCHMARK(BM_DeliveryReordered)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The largest subscription result below the 8 MiB frame (the envelope and the escapes of the
// transcript included).
std::string largestSubscription() {
  size_t bytes = 8u << 20;
  for (;;) {
    std::string text = encoded(subscription(bytes));
    // The 256 bytes are kept free for the envelope around the result.
    if (text.size() + 256 < (8u << 20)) return text;
    // Every transcript byte takes at least one encoded byte, so removing the excess from the
    // transcript is enough. For a text of 9,000,000 bytes the excess is 9,000,256 - 8,388,608 =
    // 611,648, and 612,672 bytes go. The extra 1024 guarantees progress even when the excess is 0.
    bytes -= (text.size() + 256 - (8u << 20)) + 1024;
  }
}

// A subscription whose result is just under the 8 MiB frame: read, checked, decoded, applied.
void BM_Subscribe8MiB(benchmark::State& state) {
  // Built once, outside the timed loop, as sizing it encodes whole subscriptions.
  const std::string result = largestSubscription();
  rig r(result);
  if (!r.cl) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = r.cl->Subscribe(base::Background(), 0);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  // Counts the encoded result alone, without the envelope.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(result.size()));
}
BENCHMARK(BM_Subscribe8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
