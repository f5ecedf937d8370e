// The HTTP front end of one session controller: the page and its logo, the event stream, the
// JSON API (serve/handlers.h) behind the authentication gate (serve/gate.h).
//
//   auto bc = std::make_shared<serve::Broadcaster>();      // the controller's event sink
//   auto srv = serve::Server::New(ctl, bc, {.mode = mode, .token = token, ...});
//   (*srv)->SetSessionLeases(&keeper);
//   auto ln = serve::Listener::Listen("127.0.0.1:0");      // bound now: (*ln)->Addr() is real
//   (*srv)->RunGracefulListener(ctx, std::move(*ln));      // until ctx ends
//
// Every request passes, in this order, the request log, the gate, the JSON content-type check of
// POST and the route table (405 with "Allow" for a method no route of the path takes); a GET of
// any path without a route of its own serves the page, so nothing is ever answered 404.
//
// Shutdown: when ctx ends the listener closes, idle connections are closed and running requests
// may finish within the grace (kShutdownGrace on the server's clock). Event streams never finish
// on their own: when the grace has passed, "serve: graceful shutdown failed" is logged, the streams
// and every remaining connection are closed, and the run returns success once the serving thread
// has ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/binding.h"
#include "control/controller.h"
#include "serve/broadcaster.h"
#include "serve/handlers.h"

namespace kestovan::serve {

inline constexpr base::Duration kReadHeaderTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kShutdownGrace = std::chrono::seconds(10);
inline constexpr base::Duration kPingInterval = std::chrono::seconds(15);
// Connections served at once (each open event stream holds one for as long as it lasts). The
// workers are started as connections need them.
inline constexpr size_t kMaxConnections = 1024;

// A TCP socket bound and listening, not yet served: its actual address is known before the
// server runs (the port file of the serve command).
class Listener {
 public:
  // "host:port" or "[v6]:port"; an empty host listens on every IPv4 address, port 0 on a free
  // port. Failures: "listen tcp <addr>: <cause>".
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:43117" or "[::1]:43117".
  const std::string& Addr() const;
  // Closes the socket unless a server runs on it. Idempotent.
  void Close();

 private:
  struct Impl;
  Listener();
  std::unique_ptr<Impl> impl_;
  friend class Server;
};

// Builds a replacement controller for a model reference (the model switch): the serve command's
// runtime assembly with the model replaced and the server's Broadcaster as event sink. The
// context is the request's; the runtime's own lifetime is the builder's to choose (it must outlive
// the controller).
using ControllerBuilder = std::function<base::Result<std::shared_ptr<control::Controller>>(
    const base::Context& ctx, std::string_view model_ref)>;

class Server final : public handlerHost {
 public:
  struct Options {
    std::string mode;              // as NormalizeAuthMode gave it
    std::string token;             // mode "token"; blank: generated
    std::string passwordHash;      // mode "password"
    bool behindProxy = false;      // trust the forwarding headers of a reverse proxy
    std::string stateDir;          // where the gate keeps the signing secret of password sessions
    base::Clock* clock = nullptr;  // null: the real clock (pings, shutdown grace, the gate)
    ControllerBuilder build;       // absent: a model switch fails ("no controller builder")
  };

  // Fails only when the gate cannot be made (its random source or its secret file).
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<control::SessionAPI> ctl,
                                                   std::shared_ptr<Broadcaster> bc, Options opts);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "none", "token", "password", or "invalid" for a mode that did not normalise.
  const std::string& AuthMode() const;
  // The effective token (token mode only).
  const std::string& AuthToken() const;

  // The keeper of the session's lease (may be null; it must outlive the server). When the
  // controller is a Controller, its session-recovered callback becomes the keeper's (or is
  // cleared without one).
  void SetSessionLeases(control::SessionLeaseKeeper* keeper);

  // Listens at addr (its error returned unchanged), then RunGracefulListener. Mode "none" serves
  // only a loopback address: any other is refused before anything is bound.
  base::Error RunGraceful(const base::Context& ctx, std::string_view addr);
  // Switches the controller to interactive approval and serves the listener until ctx ends, then
  // shuts down as the file comment says and returns no error. A serving failure before ctx ends
  // is returned. Mode "none" on a listener that is not on a loopback address is refused.
  base::Error RunGracefulListener(const base::Context& ctx, std::unique_ptr<Listener> listener);

  // The time a stopping run waits for its requests (kShutdownGrace; on the server's clock).
  void SetShutdownGrace(base::Duration grace) { shutdown_grace_ = grace; }
  // The time a request's line and headers may take in all (kReadHeaderTimeout), which is also the
  // longest wait for a connection's first request. Real time: it bounds socket waits.
  void SetReadHeaderTimeout(base::Duration d) { read_header_timeout_ = d; }

  // handlerHost.
  std::shared_ptr<control::SessionAPI> ctl() override;
  std::mutex& bindMu() override { return bind_mu_; }
  control::SessionLeaseKeeper* leases() override { return leases_; }
  base::Clock& clock() override { return *clock_; }

  // The model switch (serve/switch.cpp), under bindMu from start to end: refused while the
  // controller works; a new controller is built for ref, takes over the conversation (behind its
  // own system prompt), the session file, the session's grants, its plan and tool approval modes
  // and the lease, and replaces the old one, which is released without a session end. On any
  // failure the old controller stays current with its session and lease.
  base::Error switchModel(const base::Context& ctx, std::string_view ref) override;
  // The effort switch: the level checked for the current provider and stored in the user
  // configuration file (its comments kept), then a model switch to the same provider and model.
  base::Error switchEffort(const base::Context& ctx, std::string_view effort) override;
  // Runtime assembly of a replacement controller through the builder of the options.
  base::Result<std::shared_ptr<control::Controller>> build(const base::Context& ctx,
                                                           std::string_view ref);

 private:
  struct state;
  Server() = default;
  base::Error switchModelLocked(const base::Context& ctx, std::string_view ref);

  std::shared_mutex mu_;  // guards ctrl_
  std::mutex bind_mu_;
  std::shared_ptr<control::SessionAPI> ctrl_;
  std::shared_ptr<Broadcaster> bc_;
  ControllerBuilder builder_;
  control::SessionLeaseKeeper* leases_ = nullptr;
  base::Clock* clock_ = nullptr;
  base::Duration shutdown_grace_ = kShutdownGrace;
  base::Duration read_header_timeout_ = kReadHeaderTimeout;
  std::unique_ptr<state> st_;  // the gate, the handlers and the route table
};

}  // namespace kestovan::serve
