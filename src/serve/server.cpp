// The only source that includes cpp-httplib: the library's header is heavy and must be read with
// the compiled library's settings (see CMakeLists.txt). Everything else of the server sees the
// exchange as serve::Request and serve::Response (serve/http.h).
//
// How the chain maps onto the library: its pre-routing handler runs once the request line and
// headers are read and before the body is, so the request log, the gate, the JSON check of POST
// and the route table's 405 all answer there without reading a body; the registered handlers
// ("GET .*" and "POST .*") then serve the routes through our own exact table. The library's own
// 404 never occurs. Methods the library does not know (PROPFIND and the like) fail its request
// line parse with 400 before any of this runs; its error handler turns that into the router's 405
// (without the gate, which has no headers to read then).
//
// Connections: every accepted socket is recorded while its worker serves it (the worker removes it
// before closing it, so a number reused afterwards is never touched), with whether a request is in
// progress.
// That is what lets a shutdown close idle keep-alive connections at once (the library's wait for
// a next request does not watch stop()) and end every remaining one after the grace, so the
// serving thread always ends and is joined.
#include "serve/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/migrate/migrate.h"
#include "netclient/guard.h"
#include "netclient/url.h"
#include "serve/assets.h"
#include "serve/auth.h"
#include "serve/gate.h"
#include "serve/http.h"

namespace kestovan::serve {

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  auto ip = netclient::IPFromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!ip) return "";
  const uint16_t port = ss.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                            : reinterpret_cast<const sockaddr_in&>(ss).sin_port;
  return netclient::JoinHostPort(netclient::IPText(*ip), std::to_string(ntohs(port)));
}

// ---- connections ----

constexpr size_t kKeepAliveRequests = 100000;

// One accepted connection as the library's request parser reads and writes it. Reads are
// buffered (the parser reads its request line and headers a byte at a time) and wait at most
// kReadHeaderTimeout for each piece; writes never time out: a stream to a slow browser stays open,
// and the shutdown ends a stalled one by shutting its socket down.
class connStream final : public httplib::Stream {
 public:
  explicit connStream(int sock) : sock_(sock) {}

  bool is_readable() const override {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kReadHeaderTimeout);
    if (header_deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *header_deadline_ - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      wait = std::min(wait, left);
    }
    return waitFor(POLLIN, static_cast<int>(wait.count()));
  }
  bool is_writable() const override { return waitFor(POLLOUT, -1); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      const size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    off_ = len_ = 0;
    if (size >= sizeof buf_) return recvSome(ptr, size);
    const ssize_t got = recvSome(buf_, sizeof buf_);
    if (got <= 0) return got;
    len_ = static_cast<size_t>(got);
    const size_t n = std::min(size, len_);
    std::memcpy(ptr, buf_, n);
    off_ = n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }
  // Read from the socket, not yet taken by the parser.
  bool buffered() const { return off_ < len_; }
  // The request line and headers must have arrived by then (set when a request starts, cleared
  // once its headers are read), however slowly they trickle in.
  void setHeaderDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
    header_deadline_ = at;
  }

 private:
  bool waitFor(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int n = ::poll(&p, 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      // A hang-up with data still to read is readable; for writing it is the end.
      if (n <= 0) return false;
      if (events == POLLOUT) return (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
      return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
  }
  ssize_t recvSome(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  template <typename Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    if (auto parsed = netclient::IPFromSockaddr(reinterpret_cast<const sockaddr*>(&ss))) {
      ip = netclient::IPText(*parsed);
    }
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  }

  const int sock_;
  std::optional<std::chrono::steady_clock::time_point> header_deadline_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

struct connEntry {
  int sock = -1;
  bool busy = false;  // a request is being read or answered
};

// The connections being served. A socket is shut down here (never closed: the connection's own
// worker closes it after removing it), so a shutdown can reach every connection.
class connSet {
 public:
  connEntry* add(int sock) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::make_unique<connEntry>(connEntry{sock, false}));
    return entries_.back().get();
  }
  void remove(connEntry* e) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [e](const std::unique_ptr<connEntry>& p) { return p.get() == e; });
  }
  // False once the server is closing: no further request is taken on the connection.
  bool begin(connEntry* e) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    e->busy = true;
    return true;
  }
  void end(connEntry* e) {
    std::lock_guard lock(mu_);
    e->busy = false;
  }
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }
  // From now on a connection ends once it has no request in progress; idle ones end now.
  void closeIdle() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& e : entries_) {
      if (!e->busy) ::shutdown(e->sock, SHUT_RDWR);
    }
  }
  void closeAll() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& e : entries_) ::shutdown(e->sock, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  bool closing_ = false;
  std::vector<std::unique_ptr<connEntry>> entries_;
};

// The connection the calling worker thread serves (a connection is served on one worker from
// its accept to its close, its handlers and content providers included).
thread_local connEntry* tl_conn = nullptr;
thread_local connStream* tl_stream = nullptr;
// When the request the worker serves passed its headers (for its log line).
thread_local std::optional<base::Duration> tl_start;
// The library refused the request before reading all of it (a bad request line, a body too
// large): what follows on the connection cannot be parsed, so it ends after the answer.
thread_local bool tl_unread = false;

// Watches connections of event streams for the browser going away: a stream writes only when
// something happens, and would otherwise learn of the hang-up at its next ping.
class hangupWatch {
 public:
  hangupWatch() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) return;  // streams then end at their next write
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~hangupWatch() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }
  hangupWatch(const hangupWatch&) = delete;
  hangupWatch& operator=(const hangupWatch&) = delete;

  // Calls fn (once, on the watcher's thread) when the peer of sock hangs up; 0 when not watched.
  uint64_t watch(int sock, std::function<void()> fn) {
    if (!thread_.joinable() || sock < 0) return 0;
    std::lock_guard lock(mu_);
    const uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, sock, &ev) != 0) return 0;
    fns_.emplace(id, std::move(fn));
    return id;
  }
  // Before sock is closed.
  void unwatch(uint64_t id, int sock) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    fns_.erase(id);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, sock, nullptr);
  }

 private:
  void loop() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) return;
        std::function<void()> fn;
        {
          std::lock_guard lock(mu_);
          auto it = fns_.find(events[i].data.u64);
          if (it == fns_.end()) continue;
          fn = std::move(it->second);
          fns_.erase(it);
        }
        fn();
      }
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> fns_;
  std::thread thread_;
};

// The library's worker pool, started lazily: a thread is added only when a connection finds every
// worker busy, up to kMaxConnections (then connections wait for a worker). An idle server holds
// no threads it never needed; 200 open streams hold 200.
class growingPool final : public httplib::TaskQueue {
 public:
  explicit growingPool(size_t max) : max_(max) {}
  ~growingPool() override { shutdown(); }

  // A thread that cannot be started leaves the job queued for a running worker (the library's
  // accept loop calls this and must not see the exception).
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error& e) {
        base::log::Warn("serve: cannot start a worker", {{"err", std::string(e.what())}});
      }
    }
    cv_.notify_one();
  }
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to serve
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The library's server with access to its listening socket (its actual address, and a close for
// a socket that was bound but never served: stop() only closes a running server's), serving
// each connection itself so that the shutdown reaches every one (the library's own wait for a
// next request does not watch stop()).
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
  connSet& conns() { return conns_; }
  // The time a request's line and headers may take, from the wait for it to their end; also the
  // longest wait for a connection's first request.
  void setHeaderTimeout(base::Duration d) {
    header_timeout_ = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  }

 private:
  // One connection: requests while the client keeps it alive (an idle wait of at most
  // kIdleTimeout between them, at most keep_alive_max_count_ of them) and the server runs.
  bool process_and_close_socket(socket_t sock) override {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connEntry* e = conns_.add(sock);
    tl_conn = e;
    connStream strm(sock);
    tl_stream = &strm;
    bool ok = false;
    const auto header_timeout = header_timeout_;
    const int idle_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout).count());
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      // A pipelined request may already be in the stream's buffer. A connection that has not
      // sent its first request yet holds a worker for no longer than a header may take.
      const bool first = left == keep_alive_max_count_;
      const auto started = std::chrono::steady_clock::now();
      int n = 1;
      if (!strm.buffered()) {
        pollfd p{sock, POLLIN, 0};
        do {
          n = ::poll(&p, 1, first ? static_cast<int>(header_timeout.count()) : idle_ms);
        } while (n < 0 && errno == EINTR);
      }
      if (n <= 0 || !conns_.begin(e)) break;
      bool closed = false;
      tl_unread = false;
      // The first request's header time counts from the accept's wait, a later one's from its
      // first byte.
      strm.setHeaderDeadline((first ? started : std::chrono::steady_clock::now()) + header_timeout);
      ok = process_request(strm, left == 1 || conns_.closing(), closed, nullptr);
      strm.setHeaderDeadline(std::nullopt);
      conns_.end(e);
      if (!ok || closed || tl_unread) break;
    }
    tl_stream = nullptr;
    tl_conn = nullptr;
    conns_.remove(e);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  connSet conns_;
  std::chrono::milliseconds header_timeout_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(kReadHeaderTimeout);
};

// ---- the exchange without the library ----

// The largest request body read (more ends the connection with 413).
constexpr size_t kMaxBody = size_t{1} << 20;

// How a request's body is framed, from its headers alone. A framing two parsers could read
// differently (a front proxy and this server) is refused: the rest of the connection could be
// taken for another request.
struct bodyFraming {
  enum Kind { none, sized, chunked, bad } kind = none;
  uint64_t length = 0;
  bool declared = false;  // a Content-Length or Transfer-Encoding header is present
};

bodyFraming framingOf(const httplib::Request& req) {
  const size_t te = req.headers.count("Transfer-Encoding");
  const size_t cl = req.headers.count("Content-Length");
  bodyFraming f;
  f.declared = te + cl > 0;
  if (te > 1 || cl > 1 || (te == 1 && cl == 1)) {
    f.kind = bodyFraming::bad;
  } else if (te == 1) {
    f.kind = base::LowerTrimmed(req.get_header_value("Transfer-Encoding")) == "chunked"
                 ? bodyFraming::chunked
                 : bodyFraming::bad;
  } else if (cl == 1) {
    const std::string v = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f.length);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      f.kind = bodyFraming::bad;
    } else {
      f.kind = f.length > 0 ? bodyFraming::sized : bodyFraming::none;
    }
  }
  return f;
}

// A Content-Type's media type in lower case, without its parameters ("text/html").
std::string mediaType(std::string_view value) {
  if (auto semi = value.find(';'); semi != std::string_view::npos) value = value.substr(0, semi);
  return base::LowerTrimmed(value);
}

// Headers the library adds to a request itself.
bool pseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Without the body: the POST handler reads it itself, and no other request has one.
Request toRequest(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
  // The library keeps headers ordered by name (letter case ignored), same names as received.
  for (const auto& [name, value] : req.headers) {
    if (!pseudoHeader(name)) r.headers.emplace_back(name, value);
  }
  r.remoteAddr = req.remote_addr;
  r.tls = false;  // this server speaks plain HTTP; TLS is a reverse proxy's
  return r;
}

void fromResponse(const Response& out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [name, value] : out.headers) res.set_header(name, value);
  // No page of ours is shown inside another site's frame (the page and the login form).
  if (auto type = out.get("Content-Type"); type && mediaType(*type) == "text/html") {
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
  }
  res.body = out.body;
}

bool isLoginPath(std::string_view path) { return path == "/login" || path == "/login/"; }

// The plain texts of the statuses the library answers on its own (a body makes them plain
// errors like ours).
std::string_view libraryStatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// The methods the library's request-line parser accepts.
bool libraryMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// An HTTP token (RFC 9110 tchar), so a garbage request line stays a 400.
bool httpToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const size_t at = text.find(from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

// ---- page and logo ----

// The configuration is migrated and read again at every page request, so a language chosen in
// the desktop program shows at the next reload.
void index(const Request&, Response& res) {
  (void)config::MigrateLegacyIfNeededForRoot(base::Background(), ".");
  std::string lang;
  if (auto cfg = config::Load()) lang = config::DesktopLanguage(&*cfg);
  if (lang.empty()) lang = "auto";
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.body = replaceAll(assets::File("index.html"), "__LANG__", lang);
}

void logoWordmark(const Request&, Response& res) {
  res.status = 200;
  res.set("Content-Type", "image/svg+xml; charset=utf-8");
  res.set("Cache-Control", "public, max-age=3600");
  res.body = std::string(assets::File("logo-wordmark.svg"));
}

// ---- the event stream ----

// Writes the stream until ctx ends (the browser went away, or the server closes its streams) or
// the queue is closed. False when a write failed.
bool streamEvents(const base::Context& ctx, base::Chan<std::string>& queue, base::Clock& clock,
                  const std::function<bool(std::string_view)>& write) {
  if (!write(": connected\n\n")) return false;
  for (;;) {
    // One ticker period: the tick ends tick_ctx, which wakes the wait for the queue.
    auto [tick_ctx, tick] = base::WithCancel(ctx);
    auto ticker = clock.AfterFunc(kPingInterval, tick);
    for (;;) {
      auto item = queue.Recv(tick_ctx);
      if (item) {
        std::string frame;
        frame.reserve(item->size() + 8);
        frame.append("data: ").append(*item).append("\n\n");
        if (!write(frame)) return false;
        continue;
      }
      if (ctx.Err() || (queue.Closed() && queue.Size() == 0)) return true;
      break;  // the tick
    }
    ticker->Stop();
    if (!write(": ping\n\n")) return false;
  }
}

}  // namespace

// ---- Listener ----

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
  auto parts = netclient::SplitHostPort(addr);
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

// ---- Server ----

struct Server::state {
  std::unique_ptr<authGate> gate;
  std::unique_ptr<apiHandlers> api;
  std::unordered_map<std::string, Handler> get;  // also HEAD; "/events" is served apart
  std::unordered_map<std::string, Handler> post;

  // "GET, HEAD" for every path (the page answers any GET), and POST where a route takes it.
  std::string allow(const std::string& path) const {
    return post.contains(path) ? "GET, HEAD, POST" : "GET, HEAD";
  }
  void methodNotAllowed(const std::string& path, Response& out) const {
    plainError(out, 405, "Method Not Allowed");
    out.set("Allow", allow(path));
  }
};

// What one run shares with its serving thread, which it always joins.
struct runState {
  std::unique_ptr<Listener> listener;
  hangupWatch hangups;
  base::Context streams;  // ends when the run closes its event streams
  std::function<void()> closeStreams;
  std::mutex mu;
  std::condition_variable cv;
  bool served = false;      // listen_after_bind returned
  bool listen_ok = false;   // and how
  bool cancelled = false;   // the run's context ended
  bool grace_over = false;  // the shutdown's grace has passed
};

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<control::SessionAPI> ctl,
                                                  std::shared_ptr<Broadcaster> bc, Options opts) {
  std::unique_ptr<Server> s(new Server());
  s->ctrl_ = std::move(ctl);
  s->bc_ = std::move(bc);
  s->builder_ = std::move(opts.build);
  s->clock_ = opts.clock != nullptr ? opts.clock : &base::RealClock();
  s->st_ = std::make_unique<state>();
  auto gate = authGate::New(authGate::Options{
      .mode = opts.mode,
      .token = opts.token,
      .passwordHash = opts.passwordHash,
      .behindProxy = opts.behindProxy,
      .stateDir = opts.stateDir,
      .clock = s->clock_,
  });
  if (!gate) return base::Fail(gate.error());
  s->st_->gate = std::move(*gate);
  s->st_->get.emplace("/", index);
  s->st_->get.emplace("/assets/logo-wordmark.svg", logoWordmark);
  s->st_->api = std::make_unique<apiHandlers>(*s);
  for (auto& r : s->st_->api->routes()) {
    auto& table = r.method == "POST" ? s->st_->post : s->st_->get;
    table.emplace(r.path, std::move(r.handler));
  }
  return s;
}

Server::~Server() = default;

const std::string& Server::AuthMode() const { return st_->gate->Mode(); }

const std::string& Server::AuthToken() const { return st_->gate->Token(); }

std::shared_ptr<control::SessionAPI> Server::ctl() {
  std::shared_lock lock(mu_);
  return ctrl_;
}

void Server::SetSessionLeases(control::SessionLeaseKeeper* keeper) {
  leases_ = keeper;
  auto* c = dynamic_cast<control::Controller*>(ctl().get());
  if (c == nullptr) return;
  if (keeper == nullptr) {
    c->SetOnSessionRecovered(nullptr);
    return;
  }
  c->SetOnSessionRecovered([keeper](const control::SessionRecoveryInfo& info) {
    return keeper->HandleSessionRecovered(info);
  });
}

namespace {

base::Error noneOffLoopback(std::string_view addr) {
  return base::NewError(fmt::format("serve: auth mode none serves only a loopback address, got {}",
                                    base::Quote(addr)));
}

}  // namespace

base::Error Server::RunGraceful(const base::Context& ctx, std::string_view addr) {
  if (AuthMode() == "none" && !isLoopbackHost(addr)) return noneOffLoopback(addr);
  auto ln = Listener::Listen(addr);
  if (!ln) return ln.error();
  return RunGracefulListener(ctx, std::move(*ln));
}

base::Error Server::RunGracefulListener(const base::Context& ctx,
                                        std::unique_ptr<Listener> listener) {
  if (!listener) return base::NewError("serve: no listener");
  if (AuthMode() == "none" && !isLoopbackHost(listener->Addr())) {
    listener->Close();
    return noneOffLoopback(listener->Addr());
  }
  // Nothing is served for a context that ended already (a signal during the start-up).
  if (ctx.Err()) return {};
  if (auto c = ctl()) c->EnableInteractiveApproval();

  auto run = std::make_unique<runState>();
  auto [streams, close_streams] = base::WithCancel(base::Background());
  run->streams = streams;
  run->closeStreams = close_streams;
  run->listener = std::move(listener);
  run->listener->impl_->served = true;
  boundServer& http = run->listener->impl_->server;
  state& st = *st_;
  base::Clock& clock = *clock_;
  runState& rs = *run;

  http.new_task_queue = [] { return new growingPool(kMaxConnections); };
  http.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kReadHeaderTimeout));
  http.setHeaderTimeout(read_header_timeout_);
  http.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
  // No write timeout: an event stream to a slow browser stays open (the library's default
  // would end it after 5 seconds of a full send buffer).
  http.set_write_timeout(std::chrono::hours(24 * 365));
  http.set_payload_max_length(1 << 20);
  // A browser keeps its connections for as long as they are open; the library's default would
  // close one after its fifth request.
  http.set_keep_alive_max_count(kKeepAliveRequests);

  // Log, gate, JSON check and the route table's 405, before the body is read.
  http.set_pre_routing_handler(
      [&st, &rs, &clock](const httplib::Request& req, httplib::Response& res) {
        tl_start = clock.Monotonic();
        if (tl_stream != nullptr) tl_stream->setHeaderDeadline(std::nullopt);
        const bodyFraming body = framingOf(req);
        // An answer given here leaves the request's body unread on the connection: the connection
        // ends after it, or the body would be read as the next request (a text/plain form from
        // another site could carry a whole JSON request past these checks).
        const auto answeredUnread = [&body, &res] {
          if (body.kind != bodyFraming::none) {
            res.set_header("Connection", "close");
            tl_unread = true;
          }
          return httplib::Server::HandlerResponse::Handled;
        };
        // The library reads a body only for POST (of the methods served): a GET or HEAD with one,
        // an ambiguous framing, a POST read to the connection's end or a body over the limit ends
        // the connection unread.
        const auto refuse = [&res](int status, std::string_view text) {
          Response out;
          plainError(out, status, text);
          fromResponse(out, res);
          res.set_header("Connection", "close");
          tl_unread = true;
          return httplib::Server::HandlerResponse::Handled;
        };
        if (body.kind == bodyFraming::bad ||
            ((req.method == "GET" || req.method == "HEAD") && body.kind != bodyFraming::none)) {
          return refuse(400, "Bad Request");
        }
        if (req.method == "POST" && !body.declared) return refuse(411, "Length Required");
        if (body.kind == bodyFraming::sized && body.length > kMaxBody) {
          return refuse(413, "Request Entity Too Large");
        }
        const bool gated = st.gate->Mode() == "token" || st.gate->Mode() == "password";
        // The login form's body is read first: the gate answers it from the POST handler.
        const bool login_post = gated && req.method == "POST" && isLoginPath(req.path);
        if (!login_post) {
          Request r = toRequest(req);
          r.ctx = rs.streams;
          Response out;
          if (st.gate->middleware(r, out)) {
            fromResponse(out, res);
            return answeredUnread();
          }
        }
        if (login_post) return httplib::Server::HandlerResponse::Unhandled;
        if (req.method == "POST" &&
            mediaType(req.get_header_value("Content-Type")) != "application/json") {
          Response out;
          plainError(out, 415, "Content-Type must be application/json");
          fromResponse(out, res);
          return answeredUnread();
        }
        if (req.method == "GET" || req.method == "HEAD" ||
            (req.method == "POST" && st.post.contains(req.path))) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        Response out;
        st.methodNotAllowed(req.path, out);
        fromResponse(out, res);
        return answeredUnread();
      });

  // A handler's context ends when its client hangs up or the run closes its streams, so a model
  // call it makes never holds the shutdown.
  const auto serveRequest = [&rs](Request r, const Handler& h, Response& out) {
    auto [ctx, cancel] = base::WithCancel(rs.streams);
    const int fd = tl_conn != nullptr ? tl_conn->sock : -1;
    const uint64_t watched = rs.hangups.watch(fd, cancel);
    r.ctx = ctx;
    h(r, out);
    rs.hangups.unwatch(watched, fd);
    cancel();
  };

  // "[\s\S]" and not ".": a decoded path may hold a line feed, which "." does not match.
  http.Get("[\\s\\S]*", [&st, &rs, &clock, &serveRequest, this](const httplib::Request& req,
                                                                httplib::Response& res) {
    if (req.path == "/events") {
      res.status = 200;
      res.set_header("Cache-Control", "no-cache");
      if (req.get_header_value("Connection") != "close") res.set_header("Connection", "keep-alive");
      auto sub = std::make_shared<Broadcaster::Subscription>(bc_->Subscribe());
      auto [ctx, cancel] = base::WithCancel(rs.streams);
      const int fd = tl_conn != nullptr ? tl_conn->sock : -1;
      const uint64_t watched = rs.hangups.watch(fd, cancel);
      res.set_chunked_content_provider(
          "text/event-stream",
          [ctx, sub, &clock](size_t, httplib::DataSink& sink) {
            const bool ok = streamEvents(ctx, *sub->queue, clock, [&sink](std::string_view s) {
              return sink.write(s.data(), s.size());
            });
            if (ok) sink.done();
            return ok;
          },
          [sub, cancel, fd, watched, &rs](bool) {
            rs.hangups.unwatch(watched, fd);
            cancel();
            sub->unsubscribe();
          });
      return;
    }
    auto it = st.get.find(req.path);
    const Handler& h = it != st.get.end() ? it->second : st.get.at("/");
    Response out;
    serveRequest(toRequest(req), h, out);
    fromResponse(out, res);
  });

  // The body is read here, at most kMaxBody of it (a chunked one has no length to refuse early).
  http.Post("[\\s\\S]*", [&st, &rs, &serveRequest](const httplib::Request& req,
                                                   httplib::Response& res,
                                                   const httplib::ContentReader& read) {
    std::string body;
    bool too_large = false;
    const bool read_ok = read([&body, &too_large](const char* data, size_t n) {
      if (n > kMaxBody - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    Response out;
    if (!read_ok) {
      if (too_large) {
        plainError(out, 413, "Request Entity Too Large");
      } else {
        plainError(out, 400, "Bad Request");
      }
      fromResponse(out, res);
      res.set_header("Connection", "close");
      tl_unread = true;
      return;
    }
    Request r = toRequest(req);
    r.body = std::move(body);
    if (isLoginPath(req.path) && (st.gate->Mode() == "token" || st.gate->Mode() == "password")) {
      r.ctx = rs.streams;
      if (!st.gate->middleware(r, out)) plainError(out, 404, "Not Found");  // the gate answers
    } else if (auto it = st.post.find(req.path); it != st.post.end()) {
      serveRequest(std::move(r), it->second, out);
    } else {
      st.methodNotAllowed(req.path, out);
    }
    fromResponse(out, res);
  });

  // The library's own refusals become plain errors; a method it does not know is the router's
  // 405 (found before any header was read, so neither the log's start nor the gate saw it).
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [&st](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Response out;
        if (res.status == 400 && !libraryMethod(req.method) && httpToken(req.method)) {
          st.methodNotAllowed(req.target.substr(0, req.target.find('?')), out);
        } else if (auto text = libraryStatusText(res.status); !text.empty()) {
          plainError(out, res.status, text);
        } else {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.headers.clear();
        fromResponse(out, res);
        res.set_header("Connection", "close");
        tl_unread = true;
        return httplib::Server::HandlerResponse::Handled;
      }));

  // A handler that throws (a library below it) is an internal error; what it threw is logged,
  // never sent (the library's default would put it in a response header).
  http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        base::log::Error("serve: handler failed", {{"path", req.path}, {"err", what}});
        Response out;
        plainError(out, 500, "internal error");
        res.headers.clear();
        fromResponse(out, res);
      });

  // Called once the answer is written (an event stream's when it ends).
  http.set_logger([&clock](const httplib::Request& req, const httplib::Response& res) {
    const base::Duration took = tl_start ? clock.Monotonic() - *tl_start : base::Duration::zero();
    tl_start.reset();
    base::log::Info("serve: request", {{"method", req.method},
                                       {"path", req.path},
                                       {"status", res.status},
                                       {"duration", base::FormatDuration(took)}});
  });

  std::thread serving([&rs] {
    const bool ok = rs.listener->impl_->server.listen_after_bind();
    std::lock_guard lock(rs.mu);
    rs.listen_ok = ok;
    rs.served = true;
    rs.cv.notify_all();
  });
  auto on_cancel = ctx.OnCancel([&rs] {
    std::lock_guard lock(rs.mu);
    rs.cancelled = true;
    rs.cv.notify_all();
  });

  std::unique_lock lock(rs.mu);
  rs.cv.wait(lock, [&] { return rs.served || rs.cancelled; });
  if (rs.served) {
    lock.unlock();
    serving.join();
    on_cancel.Reset();
    rs.closeStreams();
    return rs.listen_ok ? base::Error() : base::NewError("serve: the server stopped unexpectedly");
  }
  lock.unlock();
  on_cancel.Reset();
  base::log::Info("serve: shutting down gracefully");
  auto grace = clock.AfterFunc(shutdown_grace_, [&rs] {
    std::lock_guard lock(rs.mu);
    rs.grace_over = true;
    rs.cv.notify_all();
  });
  // stop() waits for nothing: it closes the listening socket (once the server runs) and the
  // serving thread then waits for its workers. A stop that came before listen_after_bind set the
  // server running would be lost, so it is repeated (with the close of idle connections, which
  // may have been accepted meanwhile) until the thread ends or the grace is over.
  // After the grace the streams are closed, and end their answers cleanly; a connection still
  // there after one more round (a request that never completes) is shut down.
  auto drain = [&](bool hard) {
    lock.lock();
    for (int round = 0; !rs.served && (hard || !rs.grace_over); ++round) {
      lock.unlock();
      http.stop();
      if (hard && round > 0) {
        http.conns().closeAll();
      } else {
        http.conns().closeIdle();
      }
      lock.lock();
      rs.cv.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return rs.served || (!hard && rs.grace_over); });
    }
    lock.unlock();
  };
  drain(false);
  grace->Stop();
  lock.lock();
  const bool in_time = rs.served;
  lock.unlock();
  if (!in_time) {
    base::log::Warn("serve: graceful shutdown failed",
                    {{"err", base::NewError("context deadline exceeded")}});
    rs.closeStreams();
    drain(true);
  }
  serving.join();
  rs.closeStreams();
  return {};
}

}  // namespace kestovan::serve
