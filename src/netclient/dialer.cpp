// Raw TCP streams: direct dials, and tunnels through HTTP CONNECT and SOCKS5 proxies.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "netclient/netclient.h"
#include "netclient/tls.h"
#include "netclient/url.h"

namespace kestovan::netclient {

// Opens byte streams to a host and port, either straight to the target or through a proxy picked
// for that target. DialContext asks the chooser for a proxy URL and hands over to DialDirect,
// connectTunnel or socksTunnel; these start from dialSocket, which resolves, connects and sets
// socket options. A tunnel then layers on what it needs: TLSConn when the proxy is spoken to over
// TLS, and BufferedConn when tunnel bytes came in with the proxy's reply. Blocking calls in these
// layers come down to SocketConn::Wait, where readiness, cancellation and closing meet. The proxy
// handshake must finish before the stream is returned, so the caller's first Read starts at the
// target's first byte.
const base::Error ErrConnClosed = base::NewError("use of closed network connection");

namespace {

using TK = TransportError::Kind;

// Also stands in when a caller passes a zero or negative timeout to dialSocket.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(30);
// Compared before a read, not after it. With reads of up to 4096 bytes the buffer can therefore
// grow to 65535 + 4096 = 69631 bytes before the reply is refused.
constexpr size_t kConnectReplyLimit = 64 * 1024;

base::Error sysError(std::string_view op, int err) {
  // EPIPE counts as a reset because it is how a send learns that the connection is gone. An errno
  // not listed here becomes kOther, with its text kept in the message.
  TK kind = (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) ? TK::kConnReset
            : err == ETIMEDOUT                                         ? TK::kTimeout
                                                                       : TK::kOther;
  return base::MakeError<TransportError>(kind, 0, fmt::format("{}: {}", op, base::ErrnoText(err)));
}

// A TCP socket. Blocking operations wait in poll() together with an eventfd that a cancelled
// context or Close signals, so they end promptly.
class SocketConn final : public Conn {
 public:
  // Takes ownership of fd. The eventfd is non-blocking so that the loop in Wait that empties it
  // stops instead of hanging.
  explicit SocketConn(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SocketConn() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    // Tries recv first and waits only when nothing is there, so data already queued costs no poll.
    // A result of 0 is the peer's end of stream, not an error; readFull and connectTunnel turn it
    // into ErrUnexpectedEOF.
    while (true) {
      if (closed_) return base::Fail(ErrConnClosed);
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(sysError("read tcp", errno));
      if (auto err = Wait(ctx, POLLIN)) return base::Fail(err);
    }
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      if (closed_) return ErrConnClosed;
      // MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE instead of raising SIGPIPE,
      // which would end the process by default.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        // send may accept only part of the data. If 1000 bytes are given and 600 taken, the loop
        // goes on with the last 400, so success means that the kernel has accepted everything.
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write tcp", errno);
      if (auto err = Wait(ctx, POLLOUT)) return err;
    }
    return base::Error();
  }

  void Close() override {
    // The flag is set before the shutdown, so a Read woken from Wait sees it before calling recv
    // again and reports ErrConnClosed rather than end of stream. The descriptor itself stays open
    // until the destructor: closing it here would let the kernel give the same number to another
    // file while a thread is still polling it.
    if (closed_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    signal();
  }

  // The descriptor is only lent: this object still owns it and closes it on destruction.
  int NativeHandle() const override { return closed_ ? -1 : fd_; }

  int ReleaseSocket() override {
    // Passes ownership to the caller. With fd_ at -1 the destructor leaves the socket open, and
    // setting closed_ makes later reads and writes here fail with ErrConnClosed. Unlike Close
    // there is no shutdown, so the stream stays usable; a socket from dialSocket is still in
    // non-blocking mode.
    if (closed_) return -1;
    int fd = fd_;
    fd_ = -1;
    closed_ = true;
    return fd;
  }

  // Waits until the socket is ready for events, ctx ends or the connection is closed.
  base::Error Wait(const base::Context& ctx, short events) {
    // Registered before ctx.Err() is looked at. In the other order, a cancel falling between the
    // check and the registration would go unnoticed and poll, which has no timeout, could sleep
    // on.
    auto reg = ctx.OnCancel([this] { signal(); });
    while (true) {
      if (closed_) return ErrConnClosed;
      if (auto err = ctx.Err()) return err;
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError("poll", errno);
      }
      // Reading resets the eventfd's counter; otherwise the next poll would return at once because
      // of a signal already handled. The signal carries no reason, so the loop goes round and the
      // checks at its top tell closing from cancellation.
      if (p[1].revents) {
        uint64_t v;
        while (::read(wake_, &v, sizeof v) > 0) {
        }
      }
      // Error and hang-up events count as ready too. The caller's next recv, send or SO_ERROR
      // query then fetches the actual cause.
      if (p[0].revents) return base::Error();
    }
  }

  int fd() const { return fd_; }

 private:
  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }

  int fd_;
  int wake_;
  // Atomic because Close may come from another thread while a Read or Write is looping on it.
  std::atomic<bool> closed_{false};
};

// A connection whose first bytes were already read into a buffer.
class BufferedConn final : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> conn, std::string buffered)
      : conn_(std::move(conn)), buf_(std::move(buffered)) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    {
      // The lock covers the buffer only and is released before the inner Read, which may block.
      // Otherwise NativeHandle and ReleaseSocket would be stuck until data arrived.
      std::lock_guard lock(mu_);
      if (pos_ < buf_.size()) {
        // Hands out buffered bytes alone, without topping up from the connection. With 16 bytes
        // buffered and n = 10, two calls return 10 and 6, and the third reads from conn_.
        size_t take = std::min(n, buf_.size() - pos_);
        std::memcpy(buf, buf_.data() + pos_, take);
        pos_ += take;
        return take;
      }
    }
    return conn_->Read(ctx, buf, n);
  }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    return conn_->Write(ctx, data);
  }
  void Close() override { conn_->Close(); }
  int NativeHandle() const override {
    std::lock_guard lock(mu_);
    // While buffered bytes remain, someone reading the bare descriptor would miss them, so the
    // handle is withheld. Once they are consumed the inner connection's answer is passed on.
    return pos_ < buf_.size() ? -1 : conn_->NativeHandle();
  }
  int ReleaseSocket() override {
    std::lock_guard lock(mu_);
    // Same rule as NativeHandle: giving the socket away now would drop the start of the stream.
    return pos_ < buf_.size() ? -1 : conn_->ReleaseSocket();
  }

 private:
  std::unique_ptr<Conn> conn_;
  mutable std::mutex mu_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string opensslError() {
  // Takes the oldest entry of this thread's OpenSSL error queue for the message and discards the
  // rest, so they cannot colour a later call.
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// TLS over a socket (to an https proxy). OpenSSL calls are serialised; waiting is not.
class TLSConn final : public Conn {
 public:
  ~TLSConn() override {
    // Runs before raw_ is destroyed. SSL_set_fd does not give the descriptor to OpenSSL, so
    // SSL_free leaves it open and SocketConn closes it afterwards.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  static base::Result<std::unique_ptr<Conn>> Handshake(const base::Context& ctx,
                                                       std::unique_ptr<SocketConn> raw,
                                                       const std::string& server_name,
                                                       const std::string& ca_file) {
    // From here c owns the socket and the OpenSSL objects, so an early return releases whatever
    // has been created so far.
    auto c = std::unique_ptr<TLSConn>(new TLSConn(std::move(raw)));
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!c->ctx_) return base::Fail(base::NewError(opensslError()));
    if (ca_file.empty()) {
      SSL_CTX_set_default_verify_paths(c->ctx_);
    } else if (SSL_CTX_load_verify_locations(c->ctx_, ca_file.c_str(), nullptr) != 1) {
      return base::Fail(base::MakeError<TransportError>(
          TK::kTLS, 0, fmt::format("error setting certificate file: {}", ca_file)));
    }
    // With peer verification on, a certificate that fails the chain or name check makes
    // SSL_connect fail, so no CONNECT request or proxy password is sent to that peer.
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    c->ssl_ = SSL_new(c->ctx_);
    if (!c->ssl_) return base::Fail(base::NewError(opensslError()));
    SSL_set_fd(c->ssl_, c->raw_->fd());
    // An IP literal is matched against the addresses in the certificate, and no SNI is sent, since
    // SNI carries host names only. A name is both sent as SNI and checked.
    if (IsIPLiteral(server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(c->ssl_, server_name.c_str());
      SSL_set1_host(c->ssl_, server_name.c_str());
    }
    while (true) {
      // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a
      // plain want-read look like a failure.
      ERR_clear_error();
      int r = SSL_connect(c->ssl_);
      if (r == 1) return std::unique_ptr<Conn>(std::move(c));
      int e = SSL_get_error(c->ssl_, r);
      base::Error err;
      // The socket is non-blocking, so SSL_connect returns when it lacks input or room for output.
      // The direction it asks for is awaited, then the same call is repeated until the handshake
      // ends.
      if (e == SSL_ERROR_WANT_READ) {
        err = c->raw_->Wait(ctx, POLLIN);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        err = c->raw_->Wait(ctx, POLLOUT);
      } else {
        // The verify result comes first because it says what is wrong with the certificate, where
        // the error queue would only report a failed verification. An empty queue with
        // SSL_ERROR_SYSCALL is worded as a closed connection.
        long verify = SSL_get_verify_result(c->ssl_);
        std::string msg = verify != X509_V_OK ? CertificateProblem(verify)
                          : e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                              ? std::string("connection closed during handshake")
                              : opensslError();
        return base::Fail(base::MakeError<TransportError>(TK::kTLS, 0, msg));
      }
      if (err) return base::Fail(err);
    }
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    while (true) {
      int r, e;
      {
        // An SSL object must not be used by two threads at once. The error code is taken under the
        // same lock because it describes the last call on this object; the wait happens outside
        // it, so a reader waiting for data does not hold up a writer.
        std::lock_guard lock(mu_);
        ERR_clear_error();
        // SSL_read takes an int, so the size is capped at 1 GiB to keep the conversion from
        // overflowing.
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) return static_cast<size_t>(r);
      // The peer's close notification ends the stream in order, so it becomes 0 as in SocketConn.
      // A connection that stops without it, seen as a syscall error with an empty queue, becomes
      // kConnReset because the data may be cut short.
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      base::Error err;
      if (e == SSL_ERROR_WANT_READ) {
        err = raw_->Wait(ctx, POLLIN);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        err = raw_->Wait(ctx, POLLOUT);
      } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return base::Fail(base::MakeError<TransportError>(TK::kConnReset, 0, "read tls: EOF"));
      } else {
        return base::Fail(base::MakeError<TransportError>(TK::kTLS, 0, opensslError()));
      }
      if (err) return base::Fail(err);
    }
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      int r, e;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        // data moves on only after a success. After want-read or want-write, OpenSSL expects the
        // call to be repeated with the same buffer and length, which the unchanged view provides.
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      base::Error err;
      // A write may need to read first, and a read may need to write, because TLS exchanges
      // messages of its own. Both directions are therefore handled in both methods.
      if (e == SSL_ERROR_WANT_READ) {
        err = raw_->Wait(ctx, POLLIN);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        err = raw_->Wait(ctx, POLLOUT);
      } else {
        return base::MakeError<TransportError>(TK::kConnReset, 0, "write tls: " + opensslError());
      }
      if (err) return err;
    }
    return base::Error();
  }

  // Does not take mu_, so it can interrupt a Read or Write waiting in raw_.
  void Close() override { raw_->Close(); }
  // The bytes on the socket are encrypted, so the bare descriptor would be of no use to a caller
  // expecting the plain stream.
  int NativeHandle() const override { return -1; }
  int ReleaseSocket() override { return -1; }

 private:
  explicit TLSConn(std::unique_ptr<SocketConn> raw) : raw_(std::move(raw)) {}

  // Must outlive ssl_, which works on its descriptor.
  std::unique_ptr<SocketConn> raw_;
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

base::Result<std::unique_ptr<SocketConn>> dialSocket(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address,
                                                     base::Duration timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Fail(base::Errorf("dial {}: {}", network, hp.error()));
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp" && !network.empty()) {
    return base::Fail(base::NewError(fmt::format("dial {}: unknown network {}", network, network)));
  }
  // Checked before the lookup, so a context that has already ended costs no resolver call.
  if (auto err = ctx.Err()) return base::Fail(err);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An address with no host, such as ":8080", dials localhost.
  std::string host = hp->first.empty() ? std::string("localhost") : hp->first;
  int rc = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Fail(base::MakeError<TransportError>(
        TK::kConnect, 0, fmt::format("dial tcp: lookup {}: {}", host, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  if (timeout <= base::Duration::zero()) timeout = kDialTimeout;
  // One time limit covers the whole address list and starts after the lookup. If the first address
  // uses up 20 of 30 seconds before failing, 10 are left for the others.
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  // Holds the first failure while further addresses are tried; it is reported only if none
  // connects.
  base::Error first;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = sysError(fmt::format("dial tcp {}: socket", address), errno);
      continue;
    }
    // Owns fd from here on, so the error returns and the continue below close it.
    auto conn = std::make_unique<SocketConn>(fd);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      // A non-blocking connect signals its end by making the socket writable, on failure as well
      // as on success; SO_ERROR then tells which it was, 0 meaning connected.
      if (auto werr = conn->Wait(dctx, POLLOUT)) {
        cancel();
        // The caller's own cancellation or deadline takes precedence and is returned unchanged.
        // Only the expiry of the dial's time limit becomes a kTimeout error.
        if (auto cerr = ctx.Err()) return base::Fail(cerr);
        if (base::Is(werr, base::DeadlineExceeded)) {
          return base::Fail(base::MakeError<TransportError>(
              TK::kTimeout, 0, fmt::format("dial tcp {}: i/o timeout", address)));
        }
        return base::Fail(werr);
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      if (!first) {
        first = base::MakeError<TransportError>(
            TK::kConnect, 0,
            fmt::format("dial tcp {}: connect: {}", address, base::ErrnoText(err)));
      }
      continue;
    }
    // Probing starts after 30 idle seconds and repeats every 30, so a peer that has vanished is
    // noticed on a quiet connection. TCP_NODELAY sends small writes at once instead of holding
    // them back to be merged.
    int on = 1;
    int secs = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    cancel();
    return conn;
  }
  cancel();
  if (!first) first = base::NewError(fmt::format("dial tcp {}: no addresses", address));
  return base::Fail(first);
}

base::Error readFull(const base::Context& ctx, Conn& conn, char* buf, size_t n) {
  // Reads exactly n bytes and no more, so whatever follows stays in the connection for the next
  // reader. A stream that ends early is an error even if part of the data came.
  while (n > 0) {
    auto r = conn.Read(ctx, buf, n);
    if (!r) return r.error();
    if (*r == 0) return ErrUnexpectedEOF;
    buf += *r;
    n -= *r;
  }
  return base::Error();
}

// HTTP CONNECT through proxy to target ("host:port").
base::Result<std::unique_ptr<Conn>> connectTunnel(const base::Context& ctx, const URL& proxy,
                                                  const std::string& target,
                                                  const std::string& ca_file) {
  // The proxy's address as written: no default port is supplied.
  auto raw = dialSocket(ctx, "tcp", proxy.HostPort(), kDialTimeout);
  if (!raw) return base::Fail(raw.error());
  std::unique_ptr<Conn> conn;
  if (base::ToLowerASCII(proxy.scheme) == "https") {
    base::Context hctx = ctx;
    base::CancelFunc hcancel;
    // The handshake gets its own limit only if the caller set no deadline; an existing deadline is
    // kept as it is.
    if (!ctx.Deadline()) std::tie(hctx, hcancel) = base::WithTimeout(ctx, kTLSHandshakeTimeout);
    auto tls = TLSConn::Handshake(hctx, std::move(*raw), proxy.host, ca_file);
    hcancel();
    if (!tls) {
      return base::Fail(
          base::Errorf("netclient: TLS handshake to https proxy {}: {}", proxy.host, tls.error()));
    }
    conn = std::move(*tls);
  } else {
    conn = std::move(*raw);
  }

  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  // Credentials go out with the first request, without waiting for a 407. A user without a
  // password is encoded as "user:".
  if (proxy.user) {
    req += "Proxy-Authorization: Basic " +
           base::Base64Encode(*proxy.user + ":" + proxy.password.value_or("")) + "\r\n";
  }
  req += "\r\n";
  if (auto err = conn->Write(ctx, req)) {
    conn->Close();
    return base::Fail(err);
  }

  std::string buf;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (buf.size() >= kConnectReplyLimit) {
      conn->Close();
      return base::Fail(base::NewError("netclient: proxy CONNECT reply too long"));
    }
    size_t old = buf.size();
    // Grows the buffer by a full chunk to read into, then cuts it back to the bytes received, so
    // the search below does not run over padding.
    buf.resize(old + 4096);
    auto n = conn->Read(ctx, buf.data() + old, 4096);
    buf.resize(old + (n ? *n : 0));
    if (!n || *n == 0) {
      conn->Close();
      return base::Fail(n ? ErrUnexpectedEOF : n.error());
    }
    // Searches from the start again because the blank line may be split between two reads, for
    // example "\r\n" at the end of one and "\r\n" at the start of the next.
    head_end = buf.find("\r\n\r\n");
  }
  // For "HTTP/1.1 200 Connection established" the status is "200 Connection established". The
  // reason phrase is kept because it goes into the error when the proxy refuses.
  std::string_view status_line = std::string_view(buf).substr(0, buf.find("\r\n"));
  size_t sp = status_line.find(' ');
  std::string_view status = sp == std::string_view::npos
                                ? std::string_view()
                                : base::TrimSpace(status_line.substr(sp + 1));
  if (!status_line.starts_with("HTTP/") || status.size() < 3) {
    conn->Close();
    return base::Fail(base::NewError(
        fmt::format("netclient: malformed HTTP response {}", base::Quote(status_line))));
  }
  // The fourth character must be a space if there is one: "200" and "200 OK" pass, "2000" does
  // not.
  if (!status.starts_with("200") || (status.size() > 3 && status[3] != ' ')) {
    conn->Close();
    return base::Fail(base::MakeError<TransportError>(
        TK::kProxy, 0, fmt::format("netclient: proxy CONNECT to {} failed: {}", target, status)));
  }
  // A read can run past the blank line into the tunnelled stream, for instance when the server
  // speaks first. Those bytes are kept in a BufferedConn; with none left over, the connection is
  // returned unwrapped.
  std::string rest = buf.substr(head_end + 4);
  if (!rest.empty()) return std::unique_ptr<Conn>(new BufferedConn(std::move(conn), rest));
  return conn;
}

std::string socksReply(unsigned char code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown code: {}", code);
  }
}

// SOCKS5 CONNECT through proxy to host:port; host names go to the proxy unresolved.
base::Result<std::unique_ptr<Conn>> socksTunnel(const base::Context& ctx, const URL& proxy,
                                                const std::string& host, const std::string& port) {
  std::string target = JoinHostPort(host, port);
  // Closes the connection, if there is one yet, and names both proxy and target in the error.
  // Failures before the dial pass a null connection.
  auto fail = [&](std::unique_ptr<Conn>& c, base::Error cause) {
    if (c) c->Close();
    return base::Fail(
        base::Errorf("socks connect tcp {}->{}: {}", proxy.HostPort(), target, std::move(cause)));
  };
  std::unique_ptr<Conn> conn;
  int port_num = 0;
  // The order matters: std::stoi runs only on one to five digits, at most 99999, so it cannot
  // throw. The comparison then rejects values above 65535.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      (port_num = std::stoi(port)) > 65535) {
    return fail(conn, base::NewError("invalid port " + base::Quote(port)));
  }
  // The request stores the name's length in a single byte.
  if (host.size() > 255) return fail(conn, base::NewError("FQDN too long"));
  auto raw = dialSocket(ctx, "tcp", proxy.HostPort(), kDialTimeout);
  if (!raw) return base::Fail(raw.error());
  conn = std::move(*raw);

  bool auth = proxy.user.has_value();
  // Version 5, the number of methods, then the methods: 0 for no authentication and 2 for user
  // name and password. Method 2 is offered only when the proxy URL has a user. The explicit
  // lengths are needed because the strings contain zero bytes.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto err = conn->Write(ctx, hello)) return fail(conn, err);
  unsigned char choice[2];
  if (auto err = readFull(ctx, *conn, reinterpret_cast<char*>(choice), 2)) return fail(conn, err);
  if (choice[0] != 5) {
    return fail(conn, base::NewError(fmt::format("unexpected protocol version {}", choice[0])));
  }
  if (choice[1] == 0xff) return fail(conn, base::NewError("no acceptable authentication methods"));
  if (choice[1] == 2) {
    const std::string& user = proxy.user.value_or("");
    const std::string pass = proxy.password.value_or("");
    // Both lengths are sent as one byte each, so longer values could not be expressed. An empty
    // password is allowed, an empty user is not.
    if (user.empty() || user.size() > 255 || pass.size() > 255) {
      return fail(conn, base::NewError("invalid username/password"));
    }
    std::string req;
    req += '\x01';
    req += static_cast<char>(user.size());
    req += user;
    req += static_cast<char>(pass.size());
    req += pass;
    if (auto err = conn->Write(ctx, req)) return fail(conn, err);
    unsigned char reply[2];
    if (auto err = readFull(ctx, *conn, reinterpret_cast<char*>(reply), 2)) return fail(conn, err);
    if (reply[1] != 0) return fail(conn, base::NewError("username/password authentication failed"));
  } else if (choice[1] != 0) {
    return fail(conn,
                base::NewError(fmt::format("unsupported authentication method {}", choice[1])));
  }

  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  // An IP literal is sent as 4 or 16 raw bytes; whatever does not parse as an address goes as a
  // name with a length byte in front.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 2222 is sent as 0x08 0xae.
  req += static_cast<char>((port_num >> 8) & 0xff);
  req += static_cast<char>(port_num & 0xff);
  if (auto err = conn->Write(ctx, req)) return fail(conn, err);
  unsigned char head[4];
  if (auto err = readFull(ctx, *conn, reinterpret_cast<char*>(head), 4)) return fail(conn, err);
  if (head[0] != 5) {
    return fail(conn, base::NewError(fmt::format("unexpected protocol version {}", head[0])));
  }
  if (head[1] != 0) return fail(conn, base::NewError(socksReply(head[1])));
  // The reply ends with an address whose size depends on its type; a name has its length in a
  // leading byte.
  size_t addr_len = 0;
  if (head[3] == 1) {
    addr_len = 4;
  } else if (head[3] == 4) {
    addr_len = 16;
  } else if (head[3] == 3) {
    unsigned char len;
    if (auto err = readFull(ctx, *conn, reinterpret_cast<char*>(&len), 1)) return fail(conn, err);
    addr_len = len;
  } else {
    return fail(conn, base::NewError("unknown address type " + std::to_string(head[3])));
  }
  // The address and its two port bytes are not used but must be read off, or they would appear at
  // the start of the caller's stream. As readFull takes exact amounts, nothing is read too far and
  // no BufferedConn is needed.
  std::string bound(addr_len + 2, '\0');
  if (auto err = readFull(ctx, *conn, bound.data(), bound.size())) return fail(conn, err);
  return conn;
}

class ProxyDialer final : public StreamDialer {
 public:
  ProxyDialer(ProxyChooser chooser, std::string ca_file)
      : chooser_(std::move(chooser)), ca_file_(std::move(ca_file)) {}

  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override {
    if (!chooser_) return DialDirect(ctx, network, address, kDialTimeout);
    auto hp = SplitHostPort(address);
    if (!hp) return base::Fail(base::Errorf("dial {}: {}", network, hp.error()));
    std::string host_for_url =
        hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
    auto chosen = chooser_("https://" + host_for_url);
    if (!chosen) return base::Fail(chosen.error());
    // An error from the chooser fails the dial, while an empty choice means that this target is
    // dialled directly.
    if (!*chosen) return DialDirect(ctx, network, address, kDialTimeout);
    auto proxy = ParseURL(**chosen);
    if (!proxy) return base::Fail(proxy.error());
    std::string scheme = base::ToLowerASCII(proxy->scheme);
    if (scheme == "http" || scheme == "https")
      return connectTunnel(ctx, *proxy, std::string(address), ca_file_);
    // The two schemes are handled alike: in both cases the proxy resolves the target's name.
    if (scheme == "socks5" || scheme == "socks5h") {
      return socksTunnel(ctx, *proxy, hp->first, hp->second);
    }
    return base::Fail(base::NewError(fmt::format(
        "netclient: unsupported proxy scheme {} for stream dial", base::Quote(proxy->scheme))));
  }

 private:
  ProxyChooser chooser_;
  std::string ca_file_;  // empty: the system's store
};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialDirect(const base::Context& ctx, std::string_view network,
                                               std::string_view address,
                                               base::Duration connect_timeout) {
  // Only widens the result from SocketConn to Conn; the error passes through unchanged.
  auto c = dialSocket(ctx, network, address, connect_timeout);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<Conn>(std::move(*c));
}

std::shared_ptr<StreamDialer> NewStreamDialer(ProxyChooser chooser, std::string ca_file) {
  return std::make_shared<ProxyDialer>(std::move(chooser), std::move(ca_file));
}

base::Result<std::shared_ptr<StreamDialer>> NewStreamDialer(const ProxySpec& spec) {
  // An unusable proxy setting is reported here, when the dialer is made, rather than at the first
  // dial.
  auto chooser = ProxyFunc(spec);
  if (!chooser) return base::Fail(chooser.error());
  return NewStreamDialer(std::move(*chooser));
}

}  // namespace kestovan::netclient
