/*
 * Listens on, accepts and dials TCP connections, and carries bytes between two connected sockets.
 * Listen and DialTCP take the address apart with splitHostPort, check the port and resolve the
 * host before they open a socket. Accept and DialTCP wait in poll on their socket together with an
 * eventfd, which Close or the end of the context makes readable, so a wait can be ended from
 * another thread. Pump then takes two descriptors and runs on the calling thread until both
 * directions have ended or one side fails.
 */
#include "remote/forward/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"

namespace kestovan::remote::forward {

namespace {

// The size of each direction's buffer in Pump.
constexpr size_t kPumpBuffer = 64 * 1024;

base::Error addrError(std::string_view addr, std::string_view why) {
  return base::NewError(fmt::format("address {}: {}", addr, why));
}

// The port of an address: a decimal number from 0 to 65535.
base::Result<uint16_t> parsePort(const std::string& port) {
  auto n = base::Atoi(port);
  // Zero passes because Listen uses it to ask for a free port. The upper limit keeps the cast
  // below from wrapping: 65536 would turn into 0.
  if (!n || *n < 0 || *n > 65535)
    return base::Fail(base::NewError("invalid port " + base::Quote(port)));
  return static_cast<uint16_t>(*n);
}

// Whatever is not AF_INET6 is read as IPv4, so only IP socket addresses may be passed. An IPv6
// address comes out in brackets, as in "[::1]:8080".
std::string sockaddrString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  } else {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  }
  return joinHostPort(host, std::to_string(port));
}

// Lets small writes go out at once instead of being held back to be joined with later ones.
void setNoDelay(int fd) {
  int one = 1;
  // Only TCP sockets have the option; a failure changes nothing that matters.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool setNonBlocking(int fd) {
  // F_SETFL replaces all the status flags, so the present ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Frees the getaddrinfo result on every way out of the function that holds it; the list stays null
// when the lookup failed.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

std::string gaiText(int rc) {
  // For EAI_SYSTEM the cause is in errno, so this has to run before another call can change it.
  if (rc == EAI_SYSTEM) return base::ErrnoText(errno);
  return base::ToLowerASCII(::gai_strerror(rc));
}

// Accept errors after which the next accept may well succeed.
bool transientAcceptError(int err) {
  // Linux also reports through accept the network errors already pending on the new connection,
  // such as ENETDOWN or EHOSTUNREACH. They concern that connection and not the listening socket.
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
         err == EPROTO || err == EPERM || err == ENETDOWN || err == ENOPROTOOPT ||
         err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
         err == ENETUNREACH;
}

// Out of descriptors or memory: waiting a little lets other connections end first.
bool resourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// A descriptor that becomes readable when a context ends.
class CancelWake {
 public:
  explicit CancelWake(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // With no eventfd nothing is registered; DialTCP finds this out by testing get().
    if (!fd_) return;
    int fd = fd_.get();
    reg_ = ctx.OnCancel([fd] {
      // An eventfd takes eight-byte writes that add to its counter. DialTCP only polls it and does
      // not read it, so it stays readable once written.
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  // Drops the callback while fd_ is still open, since members are destroyed after this body. The
  // callback holds only the descriptor's number, which could by then belong to something else.
  ~CancelWake() { reg_.Reset(); }
  int get() const { return fd_.get(); }

 private:
  fileutil::Fd fd_;
  base::CancelRegistration reg_;
};

}  // namespace

// Splits at the last colon and leaves the port unchecked. With brackets, j steps past the opening
// one and k past the closing one, so the searches at the end find only stray brackets. For
// "[::1]:22" the closing bracket is at 4 and the colon at 5, which gives host "::1", j = 1, k = 5
// and port "22".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(addrError(addr, missingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  // A colon was found, so addr is not empty and front() is valid.
  if (addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return base::Fail(addrError(addr, "missing ']' in address"));
    // This check also keeps addr[end + 1] below inside the text.
    if (end + 1 == addr.size()) return base::Fail(addrError(addr, missingPort));
    // The last colon must follow the bracket directly. In "[::1]:1:2" the bracket is at 4 and the
    // last colon at 7, and the colon at 5 makes it one too many.
    if (end + 1 != colon) {
      return base::Fail(addrError(addr, addr[end + 1] == ':' ? tooManyColons : missingPort));
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1:80" is cut at 3 and leaves "::1" as the
    // host.
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(addrError(addr, tooManyColons));
    }
  }
  if (addr.substr(j).find('[') != std::string_view::npos) {
    return base::Fail(addrError(addr, "unexpected '[' in address"));
  }
  if (addr.substr(k).find(']') != std::string_view::npos) {
    return base::Fail(addrError(addr, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// Expects the host without brackets; one that already has them and holds a colon would get a
// second pair.
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

TCPListener::TCPListener(fileutil::Fd fd, fileutil::Fd wake, std::string addr)
    : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}

TCPListener::~TCPListener() = default;

base::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(std::string_view addr) {
  std::string what = "listen tcp " + std::string(addr);
  auto parts = splitHostPort(addr);
  if (!parts) return base::Fail(base::Errorf("listen tcp: {}", parts.error()));
  auto port = parsePort(parts->second);
  if (!port) return base::Fail(base::Errorf("{}: {}", what, port.error()));
  const std::string& host = parts->first;

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dualStack = false;
  // Every interface is served by a single IPv6 wildcard socket, which is opened to IPv4 clients
  // further down.
  if (host.empty() || host == "*") {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(*port);
    len = sizeof(sockaddr_in6);
    dualStack = true;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    AddrInfo res;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res.list);
    if (rc != 0 || !res.list) {
      return base::Fail(base::NewError(
          fmt::format("{}: lookup {}: {}", what, host, rc ? gaiText(rc) : "no such host")));
    }
    // The first IPv4 result wins, so a name that resolves to both families is bound on IPv4 only.
    // With no IPv4 result the first entry is used.
    const addrinfo* pick = res.list;
    for (const addrinfo* ai = res.list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    // The lookup was made without a service, so the port is still unset and is written here in
    // network order.
    if (ss.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(*port);
    }
  }

  fileutil::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd && dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 here: every IPv4 interface instead.
    ss = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(*port);
    len = sizeof(sockaddr_in);
    dualStack = false;
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd) return base::Fail(base::ErrnoError(what + ": socket"));
  // Has to be set before bind. Without it, a port whose earlier connections linger in TIME_WAIT
  // could not be bound again at once; on Linux a port with a live listener is still refused.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return base::Fail(base::ErrnoError(what + ": setsockopt"));
  }
  // Also has to come before bind. The system's default may limit the socket to IPv6, and clearing
  // the option lets IPv4 clients in as mapped addresses.
  if (dualStack) {
    int zero = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::ErrnoError(what + ": bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::Fail(base::ErrnoError(what + ": listen"));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    return base::Fail(base::ErrnoError(what + ": getsockname"));
  }
  fileutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::ErrnoError(what + ": eventfd"));
  return std::unique_ptr<TCPListener>(
      new TCPListener(std::move(fd), std::move(wake), sockaddrString(bound)));
}

// Returns on a connection, on Close, or on an error that trying again would not cure. Each retry
// goes back to the closed_ test, so Close ends the loop whatever it was waiting for.
base::Result<fileutil::Fd> TCPListener::Accept() {
  for (;;) {
    if (closed_.load()) {
      return base::Fail(
          base::NewError("accept tcp " + addr_ + ": use of closed network connection"));
    }
    std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("accept tcp " + addr_ + ": poll"));
    }
    // The wake comes first, so a connection that arrives together with Close is not accepted.
    if (fds[1].revents != 0 || closed_.load()) continue;
    // The client may have gone since poll returned. The listening socket is non-blocking, so the
    // call then gives EAGAIN instead of hanging.
    int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      setNoDelay(conn);
      return fileutil::Fd(conn);
    }
    int err = errno;
    if (transientAcceptError(err)) continue;
    // The connection stays queued and poll would report it again at once, so without a pause this
    // loop would spin.
    if (resourceAcceptError(err)) {
      // Wait a little (or for Close) before trying again.
      pollfd wait{wake_.get(), POLLIN, 0};
      (void)::poll(&wait, 1, 100);
      continue;
    }
    return base::Fail(base::ErrnoError("accept tcp " + addr_ + ": accept", err));
  }
}

// The flag is set before the write, so an Accept woken by it finds closed_ true. The exchange
// makes later calls do nothing. The socket itself stays open until the listener is destroyed,
// which keeps its descriptor valid for a thread still in poll; the listener must therefore outlive
// any running Accept.
void TCPListener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// Tries the resolved addresses in order and returns the first that connects; if none does, the
// caller gets the error of the last one tried. It sets no time limit of its own, so the context is
// the way to bound the wait.
base::Result<fileutil::Fd> DialTCP(const base::Context& ctx, std::string_view addr) {
  std::string what = "dial tcp " + std::string(addr);
  if (auto err = ctx.Err()) return base::Fail(err);
  auto parts = splitHostPort(addr);
  if (!parts) return base::Fail(base::Errorf("dial tcp: {}", parts.error()));
  auto port = parsePort(parts->second);
  if (!port) return base::Fail(base::Errorf("{}: {}", what, port.error()));
  std::string host = parts->first.empty() ? "localhost" : parts->first;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo res;
  // The lookup does not watch the context; a cancel during it is noticed only at the check in the
  // loop below.
  int rc = ::getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &res.list);
  if (rc != 0 || !res.list) {
    return base::Fail(base::NewError(
        fmt::format("{}: lookup {}: {}", what, host, rc ? gaiText(rc) : "no such host")));
  }
  // Registered before the loop tests ctx.Err(), so a cancel that came earlier is caught by that
  // test and a later one by the eventfd.
  CancelWake wake(ctx);
  if (wake.get() < 0) return base::Fail(base::ErrnoError(what + ": eventfd"));
  base::Error last;
  for (const addrinfo* ai = res.list; ai; ai = ai->ai_next) {
    if (auto err = ctx.Err()) return base::Fail(err);
    fileutil::Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = base::ErrnoError(what + ": socket");
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is known once the
      // socket turns writable.
      if (errno != EINPROGRESS) {
        last = base::ErrnoError(what + ": connect");
        continue;
      }
      std::array<pollfd, 2> fds{pollfd{fd.get(), POLLOUT, 0}, pollfd{wake.get(), POLLIN, 0}};
      int prc;
      do {
        prc = ::poll(fds.data(), fds.size(), -1);
      } while (prc < 0 && errno == EINTR);
      if (prc < 0) {
        last = base::ErrnoError(what + ": poll");
        continue;
      }
      // The connect was still pending when the context ended. The fallback keeps the failure from
      // carrying an empty error.
      if (fds[1].revents != 0) return base::Fail(ctx.Err() ? ctx.Err() : base::Canceled);
      // Writable means only that the connect has finished. SO_ERROR tells how: 0 for success,
      // otherwise the errno of the failure.
      int soerr = 0;
      socklen_t soLen = sizeof soerr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &soLen) != 0) soerr = errno;
      if (soerr != 0) {
        last = base::ErrnoError(what + ": connect", soerr);
        continue;
      }
    }
    setNoDelay(fd.get());
    return fd;
  }
  return base::Fail(last ? last : base::NewError(what + ": no address"));
}

// Each direction fills its own buffer, then empties it before reading again, so a slow receiver
// holds back only its own sender. The descriptors are not closed here.
void Pump(int a, int b) {
  // A blocking send to a full receiver would stop the other direction as well. The flag stays set
  // after the return.
  if (!setNonBlocking(a) || !setNonBlocking(b)) return;
  struct Direction {
    int src;
    int dst;
    std::vector<char> buf = std::vector<char>(kPumpBuffer);
    // The bytes still to send are the len bytes from off: after 10000 of 65536 have gone, off is
    // 10000 and len is 55536.
    size_t off = 0;
    size_t len = 0;
    bool eof = false;   // the source has ended
    bool done = false;  // ended and flushed, the destination's write side shut down
  };
  std::array<Direction, 2> dirs{Direction{a, b}, Direction{b, a}};
  for (;;) {
    // fds[0] is a, fds[1] is b; each direction reads one and writes the other.
    std::array<pollfd, 2> fds{pollfd{a, 0, 0}, pollfd{b, 0, 0}};
    for (size_t i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      if (d.done) continue;
      // One socket can be asked for both events, as the source of one direction and the
      // destination of the other.
      if (d.len == 0 && !d.eof) fds[i].events |= POLLIN;
      if (d.len > 0) fds[1 - i].events |= POLLOUT;
    }
    if (dirs[0].done && dirs[1].done) return;
    // poll reports hang-up and errors even when no event is asked for, so an idle socket could
    // make it return again and again. It skips negative descriptors.
    for (auto& p : fds) {
      if (p.events == 0) p.fd = -1;
    }
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      if (d.done) continue;
      const pollfd& in = fds[i];
      const pollfd& out = fds[1 - i];
      // Hang-up and error also lead to recv, which hands over the data still queued, then the end
      // or the error itself.
      if (d.len == 0 && !d.eof && (in.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(d.src, d.buf.data(), d.buf.size(), 0);
        if (n > 0) {
          d.off = 0;
          d.len = static_cast<size_t>(n);
        } else if (n == 0) {
          d.eof = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;  // a broken side ends both
        }
      }
      if (d.len > 0 && (out.revents & (POLLOUT | POLLHUP | POLLERR))) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; SIGPIPE would by default end the
        // process. After a short send the rest waits for the next turn.
        ssize_t n = ::send(d.dst, d.buf.data() + d.off, d.len, MSG_NOSIGNAL);
        if (n > 0) {
          d.off += static_cast<size_t>(n);
          d.len -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        }
      }
      // The end is only ever read with an empty buffer, so everything received has been handed to
      // d.dst before its write side is shut. ENOTCONN counts as the end passed on.
      if (d.eof && d.len == 0) {
        // Pass the end on and keep carrying the other way.
        if (::shutdown(d.dst, SHUT_WR) != 0 && errno != ENOTCONN) return;
        d.done = true;
      }
    }
  }
}

}  // namespace kestovan::remote::forward
