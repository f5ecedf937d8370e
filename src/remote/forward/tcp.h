// Plain TCP for the forwards' side on this machine: listeners that a second thread can close
// while the first waits in Accept, dials that end with their context, and the pump that carries
// the bytes of two connected streams both ways.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::remote::forward {

// "host:port" or "[v6]:port" into host and port, as a network address parser reads it. Fails
// with "address <a>: missing port in address", "address <a>: too many colons in address" and the
// like.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);
// host and port joined, the host in brackets when it holds a ":".
std::string joinHostPort(std::string_view host, std::string_view port);

// A TCP listener on this machine.
class TCPListener {
 public:
  // Listens on "host:port": an empty host or "*" is every interface (IPv6 and IPv4 where the
  // system allows both), a name is resolved and its first IPv4 address preferred, port 0 lets the
  // system choose. Failures read "listen tcp <addr>: bind: address already in use" and the like
  // (the errno is kept in the error).
  static base::Result<std::unique_ptr<TCPListener>> Listen(std::string_view addr);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The address listened on, "127.0.0.1:41234" or "[::1]:41234".
  const std::string& Addr() const { return addr_; }
  // Waits for the next connection; an error once the listener is closed. One caller at a time.
  base::Result<fileutil::Fd> Accept();
  // Ends a waiting Accept and every later one. Idempotent; safe from any thread. The socket
  // itself is closed by the destructor, once no Accept can be using it.
  void Close();

 private:
  TCPListener(fileutil::Fd fd, fileutil::Fd wake, std::string addr);

  fileutil::Fd fd_;
  fileutil::Fd wake_;  // an eventfd that Close makes readable
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Connects to "host:port", trying each resolved address in turn; ends early with ctx (the
// context's error). Failures read "dial tcp <addr>: connect: connection refused" and the like.
base::Result<fileutil::Fd> DialTCP(const base::Context& ctx, std::string_view addr);

// Carries the bytes of a and b both ways until both directions have ended; the caller closes
// them afterwards (both are left non-blocking). A
// direction that reaches the end of its stream shuts down the write side of its destination and
// the other direction goes on, so a peer that half-closes still gets its answer; a read or write
// error on either side ends both at once. An owner that must end a pump early shuts both sockets
// down (shutdown(2), SHUT_RDWR) from another thread.
void Pump(int a, int b);

}  // namespace kestovan::remote::forward
