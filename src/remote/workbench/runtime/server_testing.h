// Helpers of the server's and the handler table's tests: a runtime serving on a Unix socket under
// a temporary home folder (`LiveServer`, over runtime_testing.h's TestServer) and a Remote V1
// client over a real socket with a line connection of its own (`RemoteClient`).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/conn.h"
#include "rpcwire/errors.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime::testing {

using namespace std::chrono_literals;

// Waits up to limit for cond; its last value.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The "kestovanCode" of a Remote V1 error answer ("" for any other error).
inline std::string RemoteCode(const base::Error& err) {
  const auto* r = base::As<rpcwire::ResponseError>(err);
  if (r == nullptr || r->Data.empty()) return "";
  auto data = base::ParseJson(r->Data);
  if (!data || !data->is_object() || !data->contains("kestovanCode")) return "";
  return (*data)["kestovanCode"].get<std::string>();
}
inline int64_t RPCCode(const base::Error& err) {
  const auto* r = base::As<rpcwire::ResponseError>(err);
  return r == nullptr ? 0 : r->Code;
}

// A runtime serving at "<temp home>/.kestovan/wb/<digest>/r.sock" until the object goes.
class LiveServer {
 public:
  explicit LiveServer(const std::function<void(Options&)>& tweak = {},
                      const std::function<void(Server&)>& before_serving = {})
      : ts(tweak) {
    home = ts.dir / "home";
    socketPath = Server::SocketPath(home, ts.workspace);
    if (before_serving) before_serving(*ts.server);
  }
  ~LiveServer() {
    Stop();
    ts.server->Close();
  }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      base::Error err = ts.server->ListenAndServe(ctx, socketPath);
      std::lock_guard l(mu_);
      result_ = err;
      done_ = true;
    });
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(ts.server->mu);
      return ts.server->ln != nullptr || Done();
    })) << "the server did not listen";
  }
  // Ends the serving context and waits for ListenAndServe.
  void Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }
  bool Done() const {
    std::lock_guard l(mu_);
    return done_;
  }
  base::Error Result() const {
    std::lock_guard l(mu_);
    return result_;
  }
  Server& server() { return *ts.server; }

  TestServer ts;
  std::string home;
  std::string socketPath;

 private:
  mutable std::mutex mu_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
  bool done_ = false;
};

// A client speaking Remote V1 over the runtime's socket. It keeps every "session/event" and
// "session/resync_required" notification it receives; install may add handlers of its own (the
// broker's requests, say) before the connection serves.
class RemoteClient {
 public:
  struct Notification {
    std::string method;
    base::Json params;
  };

  explicit RemoteClient(const std::string& path,
                        const std::function<void(rpcwire::Conn&)>& install = {}) {
    auto s = unixsock::Dial(base::Background(), path, 2s);
    if (!s) {
      ADD_FAILURE() << "dial: " << s.error().Message();
      return;
    }
    sock_ = *s;
    conn_ = std::make_unique<rpcwire::Conn>(
        sock_->Fd(), sock_->Fd(),
        rpcwire::Options{.Name = "client", .MaxQueuedNotifications = 65536});
    for (const char* method : {"session/event", "session/resync_required"}) {
      conn_->HandleNotify(method, [this, method](const base::Context&, std::string_view raw) {
        auto params = base::ParseJson(raw);
        std::lock_guard l(notesMu_);
        notes_.push_back({method, params ? *params : base::Json()});
      });
    }
    if (install) install(*conn_);
    thread_ = std::thread([this] {
      conn_->Serve(base::Background());
      ended_.store(true);
    });
  }
  ~RemoteClient() {
    if (sock_) sock_->Close();
    if (thread_.joinable()) thread_.join();
  }
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // The result as JSON, or the error (a ResponseError for an error answer).
  base::Result<base::Json> Call(std::string_view method, const base::Json& params,
                                std::chrono::milliseconds limit = 10s) {
    if (!conn_) return base::Fail(base::NewError("not connected"));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto raw = conn_->Request(ctx, method, params);
    cancel();
    if (!raw) return base::Fail(raw.error());
    return base::ParseJson(*raw);
  }
  // "remote/initialize" for workspace with build (the server's own identity by default).
  base::Result<base::Json> Initialize(const Server& s, std::string workspace = "",
                                      std::optional<protocol::BuildID> build = std::nullopt) {
    protocol::InitializeParams p;
    p.BuildID = build ? *build : s.buildID;
    p.ClientInstanceID = "client_test";
    p.Workspace = workspace.empty() ? s.opts.Workspace : workspace;
    auto text = protocol::Encode(p);
    if (!text) return base::Fail(text.error());
    auto params = base::ParseJson(*text);
    if (!params) return base::Fail(params.error());
    return Call("remote/initialize", *params);
  }
  // The lease of a successful initialize answer.
  static std::string Lease(const base::Json& init) { return init["lease"]["leaseId"]; }
  // The notifications received so far, oldest first.
  std::vector<Notification> Notifications() const {
    std::lock_guard l(notesMu_);
    return notes_;
  }
  // Waits up to limit until at least n notifications arrived; whether they did.
  bool WaitNotifications(size_t n, std::chrono::milliseconds limit = 5s) const {
    return Eventually(
        [&] {
          std::lock_guard l(notesMu_);
          return notes_.size() >= n;
        },
        limit);
  }
  rpcwire::Conn& conn() { return *conn_; }
  // Whether the runtime closed the connection within limit.
  bool Closed(std::chrono::milliseconds limit = 5s) {
    return Eventually([&] { return ended_.load(); }, limit);
  }

 private:
  std::shared_ptr<unixsock::Socket> sock_;
  std::unique_ptr<rpcwire::Conn> conn_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  mutable std::mutex notesMu_;
  std::vector<Notification> notes_;
};

}  // namespace kestovan::remote::workbench::runtime::testing
