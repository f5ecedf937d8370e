// The HTTP front end of one session controller. This build answers every request with 503
// "not available in this build"; the routes, the event stream and the authentication gate come
// later behind the same interface.
//
//   auto bc = std::make_shared<serve::Broadcaster>();      // the controller's event sink
//   auto srv = serve::Server::New(ctl, bc, mode, token, hash, behind_proxy);
//   (*srv)->SetSessionLeases(&keeper);
//   auto ln = serve::Listener::Listen("127.0.0.1:0");      // bound now: (*ln)->Addr() is real
//   (*srv)->RunGracefulListener(ctx, std::move(*ln));      // until ctx ends
//
// Shutdown: when ctx ends the listener closes, running requests finish and the run returns
// within kShutdownGrace (the wait for a connection's next request is bounded by kIdleTimeout,
// which is kept at that grace so no idle connection can hold the shutdown longer).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/binding.h"
#include "control/controller.h"
#include "serve/broadcaster.h"

namespace kestovan::serve {

inline constexpr base::Duration kReadHeaderTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kShutdownGrace = std::chrono::seconds(10);
inline constexpr std::string_view kNotAvailableBody = "not available in this build\n";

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

class Server {
 public:
  // mode as NormalizeAuthMode gave it. Mode "token" keeps the trimmed token or, when blank,
  // generates one; mode "password" keeps the trimmed hash. Fails only when the random source
  // does ("serve/auth: read random source: <cause>").
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<control::SessionAPI> ctl,
                                                   std::shared_ptr<Broadcaster> bc,
                                                   std::string_view mode, std::string_view token,
                                                   std::string_view password_hash,
                                                   bool behind_proxy);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "none", "token", "password", or "invalid" for a mode that did not normalise.
  const std::string& AuthMode() const { return mode_; }
  // The effective token (token mode only).
  const std::string& AuthToken() const { return token_; }

  // The keeper of the session's lease (may be null; it must outlive the server). When the
  // controller is a Controller, its session-recovered callback becomes the keeper's (or is
  // cleared without one).
  void SetSessionLeases(control::SessionLeaseKeeper* keeper);

  // Listens at addr (its error returned unchanged), then RunGracefulListener.
  base::Error RunGraceful(const base::Context& ctx, std::string_view addr);
  // Switches the controller to interactive approval and serves the listener until ctx ends,
  // then logs "serve: shutting down gracefully" and stops within kShutdownGrace ("serve:
  // graceful shutdown failed" is logged when it cannot); returns no error then. A serving
  // failure before ctx ends is returned.
  base::Error RunGracefulListener(const base::Context& ctx, std::unique_ptr<Listener> listener);

 private:
  Server() = default;

  std::shared_ptr<control::SessionAPI> ctl_;
  std::shared_ptr<Broadcaster> bc_;
  std::string mode_;
  std::string token_;
  std::string password_hash_;
  bool behind_proxy_ = false;
  control::SessionLeaseKeeper* leases_ = nullptr;
};

}  // namespace kestovan::serve
