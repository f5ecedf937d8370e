// Unix-domain stream sockets: listen on a path, accept and dial under a context, the peer's
// credentials. A path longer than sun_path is reached through a descriptor of its folder
// ("/proc/self/fd/<folder fd>/<name>"), never by changing the working folder.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::unixsock {

// The error of Accept on a closed listener.
extern const base::Error ErrListenerClosed;

// Who is at the other end of a connection: the user and process that made it (SO_PEERCRED).
struct PeerCredentials {
  uid_t UID = 0;
  pid_t PID = 0;
};

// An open stream socket (close-on-exec). Close is idempotent and safe from any thread: it shuts
// the socket down first, so a blocked read or write on another thread returns.
class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The descriptor stays valid (and is not reused for another file) until the Socket is
  // destroyed, even after Close: Close only shuts the connection down, so a reader or writer on
  // another thread sees the end and never an unrelated file under the same number.
  int Fd() const { return fd_; }
  void Close();
  bool Closed() const { return closed_.load(); }
  // The peer's user and process (SO_PEERCRED), and its user alone.
  base::Result<PeerCredentials> PeerCred() const;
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
  // The next connection; ends with the context's error when ctx ends, or ErrListenerClosed once
  // closed.
  virtual base::Result<std::shared_ptr<Socket>> Accept(const base::Context& ctx) = 0;
  // Idempotent; a waiting Accept returns. No connection is taken after it; the socket file is
  // left for its owner to remove.
  virtual void Close() = 0;
  virtual const std::string& Path() const = 0;
};

// The address under which bind and connect reach path. A path that fits sun_path is used as it
// is; a longer one is reached as "/proc/self/fd/<folder fd>/<name>" through a descriptor of its
// folder, held open as long as the Address lives. Fails when the path has no name, contains a
// NUL, or its folder cannot be opened, and with ENAMETOOLONG when even the short form does not
// fit.
class Address {
 public:
  static base::Result<Address> Of(std::string_view path);
  Address(Address&& other) noexcept;
  Address& operator=(Address&& other) noexcept;
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;
  ~Address();

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t len() const { return len_; }
  // The path given to bind and connect (the original or the /proc/self/fd form).
  const char* sun_path() const { return addr_.sun_path; }
  // Whether the long form through the folder's descriptor is used.
  bool via_folder() const { return folder_ >= 0; }

 private:
  Address() = default;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int folder_ = -1;
};

// Listens at path. The socket file is created with mode 0600 without touching the process's
// umask (the socket's own mode is set before bind, and the file's mode is set and checked after
// it); when the file cannot be given that mode, it is removed and listening fails.
base::Result<std::shared_ptr<Listener>> Listen(std::string_view path);
// Connects to path within timeout (0 or less: none) and before ctx ends. A path with no socket
// or no listener behind it fails at once.
base::Result<std::shared_ptr<Socket>> Dial(const base::Context& ctx, std::string_view path,
                                           std::chrono::milliseconds timeout);

}  // namespace kestovan::unixsock
