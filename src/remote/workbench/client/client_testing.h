// Helpers of the client's tests: a transport stream over one end of a socket pair, a factory
// handing it out, and a scripted Remote V1 host on the other end (its own line connection, answers
// set per method, every request it received kept), with a client connected to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
#include "remote/workbench/transport/transport.h"
#include "rpcwire/conn.h"
#include "rpcwire/errors.h"

namespace kestovan::remote::workbench::client::testing {

using namespace std::chrono_literals;
using base::Json;

// Every wait of these helpers is bounded by this.
inline constexpr auto kBound = std::chrono::seconds(20);

// Waits up to the bound for cond; its last value.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A stream over a socket; Close shuts it down, which ends a waiting read.
class SocketStream final : public transport::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("test stream: read"));
    }
  }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("test stream: write");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Hands out the streams it is given, counting the opens.
class OneShotFactory final : public transport::Factory {
 public:
  explicit OneShotFactory(std::unique_ptr<transport::Stream> s) : stream_(std::move(s)) {}
  base::Result<std::unique_ptr<transport::Stream>> Open(const base::Context&) override {
    ++opens;
    if (!stream_) return base::Fail(base::NewError("test factory: no stream left"));
    return std::move(stream_);
  }
  std::atomic<int> opens{0};

 private:
  std::unique_ptr<transport::Stream> stream_;
};

// The identity both ends use unless a test changes one.
inline protocol::BuildID LocalBuild() {
  return protocol::NewBuildID("v1.19.3", "0123456789abcdef0123456789abcdef01234567").first;
}
inline std::map<std::string, std::string> BuildMap(const protocol::BuildID& b) {
  return {{"productVersion", b.ProductVersion},
          {"sourceRevision", b.SourceRevision},
          {"protocolVersion", b.ProtocolVersion},
          {"schemaHash", b.SchemaHash}};
}

template <class T>
Json RecordJson(const T& v) {
  auto text = protocol::Encode(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? Json::parse(*text) : Json();
}

inline Json InitializeAnswer(const protocol::BuildID& build) {
  protocol::InitializeResult r;
  r.BuildID = build;
  r.HostEpoch = "epoch_1";
  r.Lease = {.LeaseID = "lease_1", .TTLMillis = 30000, .PingIntervalMs = 10000};
  r.Host = {.OS = "linux", .Arch = "amd64", .ShellKind = "posix", .SandboxBackend = "none"};
  r.Capabilities = protocol::FrozenCapabilities();
  return RecordJson(r);
}

inline protocol::ResolvedProfile Profile(std::string model = "m1") {
  return {.Model = std::move(model),
          .Effort = "high",
          .CollaborationMode = "normal",
          .TokenMode = "full",
          .ToolApprovalMode = "ask"};
}

// A subscription answer for a session with an optional running turn.
inline protocol::SessionSubscribeResult SubscribeAnswer(std::string sub, std::string session,
                                                        std::string turn = "") {
  protocol::SessionSubscribeResult r;
  r.SubscriptionID = std::move(sub);
  protocol::SessionSnapshot& s = r.Snapshot;
  s.SnapshotID = "snap_" + r.SubscriptionID;
  s.HostEpoch = "epoch_1";
  s.Target = {.WorkspaceID = "ws_1", .SessionID = std::move(session)};
  s.RuntimeEpoch = "rt_" + std::string(s.Target.SessionID);
  s.Meta.TopicID = "topic_1";
  s.Meta.Title = "t";
  s.Meta.ResolvedProfile = Profile();
  s.Meta.GoalStatus = "stopped";
  s.Meta.Capabilities = protocol::FrozenCapabilities();
  s.Runtime.LastOutcome = "completed";
  if (!turn.empty()) {
    s.Runtime.Running = true;
    s.Runtime.CurrentTurn = protocol::TurnState{.TurnID = std::move(turn)};
  }
  s.History.SnapshotID = s.SnapshotID;
  return r;
}

inline Json Event(std::string_view sub, uint64_t seq, std::string_view kind = "text",
                  std::string_view turn = "turn_1") {
  return Json{{"subscriptionId", sub},
              {"hostEpoch", "epoch_1"},
              {"target", {{"workspaceId", "ws_1"}, {"sessionId", "s_1"}}},
              {"runtimeEpoch", "rt_s_1"},
              {"seq", seq},
              {"turnId", turn},
              {"event", {{"kind", kind}}},
              {"externalized", Json::array()}};
}

// A Remote V1 host played by the test. Answers are looked up per method when a request comes
// (replaceable at any time); a method without an answer gets a -32000 error.
class ScriptedHost {
 public:
  using Answer = std::function<base::Result<rpcwire::HandlerResponse>(const base::Context&,
                                                                      const Json& params)>;
  struct Call {
    std::string method;
    Json params;
  };

  ScriptedHost() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    hostFd_ = fds[0];
    clientFd_ = fds[1];
    conn_ = std::make_unique<rpcwire::Conn>(
        hostFd_, hostFd_, rpcwire::Options{.Name = "host", .StrictJSONRPC = true});
    for (const char* m :
         {"remote/initialize", "remote/ping", "remote/detach", "workspace/list", "session/list",
          "session/subscribe", "session/unsubscribe", "session/history", "session/submit",
          "session/close", "session/create", "session/profile/set", "turn/cancel",
          "catalog/workspace", "catalog/session", "session/content"}) {
      conn_->Handle(m, [this, m](const base::Context& ctx, std::string_view raw) {
        Json params = raw.empty() ? Json::object() : Json::parse(raw);
        Answer a;
        {
          std::lock_guard lock(mu_);
          calls_.push_back({m, params});
          cv_.notify_all();
          auto it = answers_.find(m);
          if (it != answers_.end()) a = it->second;
        }
        if (!a) {
          return base::Result<rpcwire::HandlerResponse>(base::Fail(
              base::MakeError<rpcwire::RPCError>(-32000, "unscripted", rpcwire::Value())));
        }
        return a(ctx, params);
      });
    }
    Set("remote/initialize", Json(InitializeAnswer(LocalBuild())));
    Set("workspace/list",
        Json{{"items",
              {{{"workspaceId", "ws_1"}, {"name", "proj"}, {"displayPath", "/home/me/proj"}}}},
             {"hasMore", false}});
    Set("remote/ping", Json{{"hostEpoch", "epoch_1"}, {"leaseTtlMs", 30000}});
    Set("remote/detach", Json{{"detached", true}});
    Set("session/unsubscribe", Json{{"unsubscribed", true}});
    thread_ = std::thread([this] {
      (void)conn_->Serve(base::Background());
      ended_.store(true);
    });
  }
  ~ScriptedHost() {
    ::shutdown(hostFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(hostFd_);
    if (clientFd_ >= 0) ::close(clientFd_);
  }

  // The client's end, once.
  std::unique_ptr<transport::Stream> TakeStream() {
    auto s = std::make_unique<SocketStream>(clientFd_);
    clientFd_ = -1;
    return s;
  }

  void Set(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(a);
  }
  void Set(const std::string& method, Json result) {
    Set(method, [result](const base::Context&, const Json&) {
      return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(result));
    });
  }
  void Notify(std::string_view method, const Json& params) {
    EXPECT_FALSE(conn_->Notify(method, params));
  }
  // Ends the host's side: the client sees its transport lost.
  void Hangup() { ::shutdown(hostFd_, SHUT_RDWR); }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Json> CallsOf(std::string_view method) {
    std::vector<Json> out;
    for (const Call& c : Calls()) {
      if (c.method == method) out.push_back(c.params);
    }
    return out;
  }
  // Waits for the n-th request of method (from 1); its params.
  std::optional<Json> WaitCall(std::string_view method, size_t n = 1) {
    std::unique_lock lock(mu_);
    std::optional<Json> got;
    cv_.wait_for(lock, kBound, [&] {
      size_t seen = 0;
      for (const Call& c : calls_) {
        if (c.method == method && ++seen == n) {
          got = c.params;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  // Whether the client's end went away (the host's serve loop ended).
  bool Ended() {
    return Eventually([&] { return ended_.load(); });
  }

 private:
  int hostFd_ = -1;
  int clientFd_ = -1;
  std::unique_ptr<rpcwire::Conn> conn_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, Answer> answers_;
};

// The broker's two required functions, lending nothing.
inline broker::CatalogSource NoCatalog() {
  return [](const base::Context&, const std::set<std::string>&)
             -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> {
    return std::vector<protocol::BrokerProviderDescriptor>{};
  };
}
inline broker::StreamOpener NoOpener() {
  return
      [](const base::Context&, const std::string&, const std::string&,
         const provider::Request&) -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> {
        return base::Fail(base::NewError("no providers"));
      };
}

// What the callbacks saw, with waits.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::SessionEvent> events;
  std::vector<protocol::SessionResyncRequired> resyncs;
  std::vector<protocol::CatalogChanged> catalogs;
  int disconnects = 0;

  Callbacks Make() {
    Callbacks cb;
    cb.OnSessionEvent = [this](const protocol::SessionEvent& e) {
      add([&] { events.push_back(e); });
    };
    cb.OnResyncRequired = [this](const protocol::SessionResyncRequired& r) {
      add([&] { resyncs.push_back(r); });
    };
    cb.OnCatalogChanged = [this](const protocol::CatalogChanged& c) {
      add([&] { catalogs.push_back(c); });
    };
    cb.OnDisconnected = [this] { add([&] { ++disconnects; }); };
    return cb;
  }
  void add(const std::function<void()>& f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, cond);
  }
  int Disconnects() {
    std::lock_guard lock(mu);
    return disconnects;
  }
  std::vector<uint64_t> Seqs() {
    std::lock_guard lock(mu);
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.Seq);
    return out;
  }
};

// A client connected to a scripted host.
struct Connected {
  explicit Connected(Tuning tuning = {}, std::string workspace = "/home/me/proj",
                     const std::function<void(ScriptedHost&)>& script = {}) {
    if (tuning.Clock == nullptr) tuning.Clock = &clock;
    if (script) script(host);
    factory = std::make_unique<OneShotFactory>(host.TakeStream());
    auto c = ConnectTuned(base::Background(), factory.get(), 7, NoCatalog(), NoOpener(), {}, 0,
                          BuildMap(LocalBuild()), workspace, rec.Make(), tuning);
    if (!c) {
      err = c.error();
      return;
    }
    client = *c;
  }
  ~Connected() { client.reset(); }

  base::FakeClock clock;
  ScriptedHost host;
  Recorder rec;
  std::unique_ptr<OneShotFactory> factory;
  std::shared_ptr<Client> client;
  base::Error err;
};

}  // namespace kestovan::remote::workbench::client::testing
