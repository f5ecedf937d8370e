// The only source that includes cpp-httplib: the library's header is heavy and must be read with
// the compiled library's settings (see CMakeLists.txt).
#include "serve/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "serve/auth.h"

namespace kestovan::serve {

namespace {

// Workers of the connection pool. Every connection holds one while it is open; the event streams
// that come with the routes will each hold one too.
constexpr size_t kWorkers = 16;

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

// The library's server with access to its listening socket: its actual address, and a close for
// a socket that was bound but never served (stop() only closes a running server's).
class boundServer final : public httplib::Server {
 public:
  std::string localAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return sockaddrText(ss);
  }
  void closeUnserved() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
  }
};

}  // namespace

struct Listener::Impl {
  boundServer server;
  std::string addr;
  bool served = false;  // handed to a server run, which closes the socket itself
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}

Listener::~Listener() { Close(); }

const std::string& Listener::Addr() const { return impl_->addr; }

void Listener::Close() {
  if (!impl_->served) impl_->server.closeUnserved();
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  auto fail = [&](std::string_view cause) {
    return base::Fail(base::NewError(fmt::format("listen tcp {}: {}", addr, cause)));
  };
  auto parts = splitHostPort(addr);
  if (!parts) return fail("missing port in address");
  auto [host, port_text] = *parts;
  int port = 0;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      return fail(fmt::format("address {}: invalid port", port_text));
    }
  }
  if (host.empty()) host = "0.0.0.0";
  std::unique_ptr<Listener> ln(new Listener());
  // The library's default adds SO_REUSEPORT, with which a second process of the user could bind
  // the same port and take a share of the connections: the address alone is reused.
  ln->impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  const bool bound = port == 0 ? ln->impl_->server.bind_to_any_port(host) > 0
                               : ln->impl_->server.bind_to_port(host, port);
  if (!bound) {
    const int code = errno;
    return fail(code != 0 ? base::ErrnoText(code) : std::string("cannot bind"));
  }
  ln->impl_->addr = ln->impl_->server.localAddr();
  return ln;
}

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<control::SessionAPI> ctl,
                                                  std::shared_ptr<Broadcaster> bc,
                                                  std::string_view mode, std::string_view token,
                                                  std::string_view password_hash,
                                                  bool behind_proxy) {
  std::unique_ptr<Server> s(new Server());
  s->ctl_ = std::move(ctl);
  s->bc_ = std::move(bc);
  s->behind_proxy_ = behind_proxy;
  auto m = NormalizeAuthMode(mode);
  s->mode_ = m ? *m : "invalid";
  if (s->mode_ == "token") {
    s->token_ = base::Trimmed(token);
    if (s->token_.empty()) {
      auto generated = GenerateToken();
      if (!generated) return base::Fail(generated.error());
      s->token_ = std::move(*generated);
    }
  } else if (s->mode_ == "password") {
    s->password_hash_ = base::Trimmed(password_hash);
  }
  return s;
}

Server::~Server() = default;

void Server::SetSessionLeases(control::SessionLeaseKeeper* keeper) {
  leases_ = keeper;
  auto* ctl = dynamic_cast<control::Controller*>(ctl_.get());
  if (ctl == nullptr) return;
  if (keeper == nullptr) {
    ctl->SetOnSessionRecovered(nullptr);
    return;
  }
  ctl->SetOnSessionRecovered([keeper](const control::SessionRecoveryInfo& info) {
    return keeper->HandleSessionRecovered(info);
  });
}

base::Error Server::RunGraceful(const base::Context& ctx, std::string_view addr) {
  auto ln = Listener::Listen(addr);
  if (!ln) return ln.error();
  return RunGracefulListener(ctx, std::move(*ln));
}

base::Error Server::RunGracefulListener(const base::Context& ctx,
                                        std::unique_ptr<Listener> listener) {
  if (!listener) return base::NewError("serve: no listener");
  if (ctl_) ctl_->EnableInteractiveApproval();

  boundServer& http = listener->impl_->server;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kReadHeaderTimeout));
  http.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
  http.set_payload_max_length(1 << 20);
  // Every request, whatever its method or path, until the routes exist.
  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(kNotAvailableBody), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  bool listen_ok = false;
  bool cancelled = false;
  listener->impl_->served = true;
  std::thread serving([&] {
    const bool ok = http.listen_after_bind();
    std::lock_guard lock(mu);
    listen_ok = ok;
    served = true;
    cv.notify_all();
  });
  auto on_cancel = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return served || cancelled; });
  if (served) {
    lock.unlock();
    serving.join();
    on_cancel.Reset();
    return listen_ok ? base::Error() : base::NewError("serve: the server stopped unexpectedly");
  }
  lock.unlock();
  base::log::Info("serve: shutting down gracefully");
  // stop() waits for nothing: it closes the listening socket (once the server runs) and the
  // serving thread then drains its workers. A stop that came before listen_after_bind set the
  // server running would be lost, so it is repeated until the thread ends.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  bool in_time = false;
  lock.lock();
  while (!served) {
    lock.unlock();
    http.stop();
    lock.lock();
    if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return served; })) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  in_time = served;
  lock.unlock();
  if (!in_time) {
    base::log::Warn("serve: graceful shutdown failed",
                    {{"err", base::NewError("context deadline exceeded")}});
  }
  serving.join();
  on_cancel.Reset();
  return {};
}

}  // namespace kestovan::serve
