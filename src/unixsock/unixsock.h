// Unix-domain stream sockets: listen on a path, accept and dial under a context, the peer's
// credentials. A path longer than sun_path is reached through a descriptor of its folder
// ("/proc/self/fd/<folder fd>/<name>"), never by changing the working folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::unixsock {

// An open stream socket (close-on-exec). Close is idempotent and safe from any thread: it shuts
// the socket down first, so a blocked read or write on another thread returns.
class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  void Close();
  bool Closed() const { return closed_.load(); }
  // The peer's user id (SO_PEERCRED).
  base::Result<uid_t> PeerUID() const;
  // A send time-out: a write that waits longer fails (0: none).
  base::Error SetSendTimeout(std::chrono::milliseconds d);

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ends with the context's error when ctx ends, or an error once closed.
  virtual base::Result<std::shared_ptr<Socket>> Accept(const base::Context& ctx) = 0;
  // Idempotent; a waiting Accept returns.
  virtual void Close() = 0;
  virtual const std::string& Path() const = 0;
};

// Listens at path (bound under umask 077).
base::Result<std::shared_ptr<Listener>> Listen(std::string_view path);
// Connects to path within timeout (and before ctx ends).
base::Result<std::shared_ptr<Socket>> Dial(const base::Context& ctx, std::string_view path,
                                           std::chrono::milliseconds timeout);

}  // namespace kestovan::unixsock
