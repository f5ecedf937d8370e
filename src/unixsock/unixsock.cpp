/*
 * Makes listening and connected Unix stream sockets whose waits can be ended by a context. Listen
 * and Dial turn the path into a socket address with Address::Of, keep new descriptors in
 * fileutil::Fd while later steps can fail, and hand them over at the end. Accept and the wait for
 * a pending connect share one pattern: a non-blocking call, then a poll on the socket together
 * with an eventfd that the context's cancel callback signals. Closing a listener signals a second
 * eventfd, which is not read back, so it wakes every Accept that waits.
 */
#include "unixsock/unixsock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "fileutil/fd.h"

namespace kestovan::unixsock {

const base::Error ErrListenerClosed = base::NewError("unixsock: listener closed");

namespace {

// Wakes a poll that waits on it; stays readable once signalled.
void signalEventFd(int efd) {
  const uint64_t one = 1;
  // A full counter is still readable, which is all a waiter needs.
  [[maybe_unused]] const ssize_t n = ::write(efd, &one, sizeof one);
}

base::Error errnoAt(std::string_view op, std::string_view path, int err) {
  return base::ErrnoError(fmt::format("unixsock: {} {}", op, path), err);
}

class unixListener final : public Listener {
 public:
  // Takes over both descriptors; Listen releases them from their holders in the same call.
  unixListener(int fd, int close_efd, std::string path)
      : fd_(fd), close_efd_(close_efd), path_(std::move(path)) {}

  ~unixListener() override {
    Close();
    if (fd_ >= 0) ::close(fd_);
    ::close(close_efd_);
  }

  base::Result<std::shared_ptr<Socket>> Accept(const base::Context& ctx) override {
    int fd = -1;
    {
      // The closed_ check and the count share one lock. Between two separate locks, Close could
      // find active_ at 0 and close the descriptor this call is about to use.
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ErrListenerClosed);
      ++active_;
      fd = fd_;
    }
    // The listening descriptor is closed only once no Accept is using it, so its number is never
    // that of another file while a call polls or accepts on it.
    struct leave {
      unixListener* self;
      ~leave() {
        std::lock_guard lock(self->mu_);
        // When Close ran while calls were in progress it left the descriptor open, and the last
        // call to leave closes it here. Setting fd_ to -1 keeps it from being closed twice.
        if (--self->active_ == 0 && self->closed_ && self->fd_ >= 0) {
          ::close(self->fd_);
          self->fd_ = -1;
        }
      }
    } leaving{this};

    // Each call has its own eventfd, so the end of one caller's context does not wake the others.
    const fileutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return base::Fail(errnoAt("accept", path_, errno));
    // Declared after wake: unregistered (and a running callback awaited) before wake closes.
    const base::CancelRegistration on_cancel =
        ctx.OnCancel([efd = wake.get()] { signalEventFd(efd); });
    for (;;) {
      // The callback is registered before this check. A cancellation that comes between the check
      // and the poll leaves wake readable, so the poll returns at once.
      if (ctx.Done()) return base::Fail(ctx.Err());
      {
        std::lock_guard lock(mu_);
        if (closed_) return base::Fail(ErrListenerClosed);
      }
      // The listener is non-blocking, but on Linux accept4 does not pass that on: without
      // SOCK_NONBLOCK the new socket blocks.
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) return std::make_shared<Socket>(conn);
      const int err = errno;
      // ECONNABORTED: the peer gave up while queued; wait for the next one.
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
        return base::Fail(errnoAt("accept", path_, err));
      }
      pollfd fds[3] = {{fd, POLLIN, 0}, {close_efd_, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      // No time-out is needed, as both ways of ending the wait have a descriptor here. After EINTR
      // the revents are still the zeros set above, so the loop simply goes round.
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
        return base::Fail(errnoAt("accept", path_, errno));
      }
      if ((fds[1].revents & POLLIN) != 0) return base::Fail(ErrListenerClosed);
      if ((fds[2].revents & POLLIN) != 0) {
        const base::Error why = ctx.Err();
        return base::Fail(why ? why : base::Canceled);
      }
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Signalled before the count is looked at: calls in progress wake, return ErrListenerClosed
    // and leave the closing of the descriptor to the last of them.
    signalEventFd(close_efd_);
    if (active_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  const std::string& Path() const override { return path_; }

 private:
  std::mutex mu_;
  int fd_;               // guarded by mu_ once closed_; -1 after it was closed
  const int close_efd_;  // signalled by Close
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // Accept calls in progress, guarded by mu_
  const std::string path_;
};

// Gives the bound socket file at addr mode 0600 and checks it has no group or other bits.
base::Error restrictSocketFile(const Address& addr, std::string_view path) {
  // lstat does not follow a symbolic link, so a link at this path fails the socket test instead of
  // passing for its target.
  struct stat st {};
  if (::lstat(addr.sun_path(), &st) != 0) return errnoAt("stat", path, errno);
  if (!S_ISSOCK(st.st_mode)) return errnoAt("stat", path, ENOTSOCK);
  // The mask takes in the set-id and sticky bits. A umask of 0200, for example, leaves the file at
  // 0400, and chmod then restores 0600.
  if ((st.st_mode & 07777) != 0600 && ::chmod(addr.sun_path(), 0600) != 0) {
    return errnoAt("chmod", path, errno);
  }
  // Read again because a file system may accept chmod without applying it; the result counts, not
  // the return value.
  if (::lstat(addr.sun_path(), &st) != 0) return errnoAt("stat", path, errno);
  if ((st.st_mode & 077) != 0) return errnoAt("chmod", path, EPERM);
  return {};
}

// Waits until fd is writable (a connect in progress), ctx ends or deadline passes.
base::Error waitWritable(const base::Context& ctx, int fd, std::string_view path,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  const fileutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return errnoAt("dial", path, errno);
  const base::CancelRegistration on_cancel =
      ctx.OnCancel([efd = wake.get()] { signalEventFd(efd); });
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms. Rounded down it would be 0 and count as timed
      // out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errnoAt("dial", path, ETIMEDOUT);
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return errnoAt("dial", path, errno);
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      const base::Error why = ctx.Err();
      return why ? why : base::Canceled;
    }
    // Any event ends the wait, errors and hang-ups included. Being writable does not mean
    // connected: SO_ERROR holds the outcome of the connect, with 0 for success.
    if (n > 0 && fds[0].revents != 0) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      return soerr == 0 ? base::Error() : errnoAt("dial", path, soerr);
    }
  }
}

}  // namespace

// ---- Socket ---------------------------------------------------------------------------------

Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Only shuts the connection down, which wakes a thread blocked reading or writing on it. The
// descriptor stays open until the destructor, so its number cannot pass to another file while such
// a thread still uses it.
void Socket::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<PeerCredentials> Socket::PeerCred() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::ErrnoError("unixsock: peer credentials"));
  }
  return PeerCredentials{.UID = cred.uid, .PID = cred.pid};
}

base::Result<uid_t> Socket::PeerUID() const {
  auto cred = PeerCred();
  if (!cred) return base::Fail(cred.error());
  return cred->UID;
}

base::Error Socket::SetSendTimeout(std::chrono::milliseconds d) {
  // A negative time becomes 0, which SO_SNDTIMEO takes as no time-out. 1500 ms is split into 1
  // second and 500000 microseconds.
  const int64_t ms = std::max<int64_t>(d.count(), 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::ErrnoError("unixsock: set send time-out");
  }
  return {};
}

// ---- Address --------------------------------------------------------------------------------

base::Result<Address> Address::Of(std::string_view path) {
  // A NUL inside the path would end it early for the kernel and name a different file.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return base::Fail(errnoAt("address", path, EINVAL));
  }
  Address a;
  a.addr_.sun_family = AF_UNIX;
  constexpr size_t kCap = sizeof(a.addr_.sun_path);  // with its terminating NUL
  // Strictly less, because the terminating NUL needs a byte too; the length passed on counts it.
  if (path.size() < kCap) {
    std::memcpy(a.addr_.sun_path, path.data(), path.size());
    a.len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
  }
  // A path too long for sun_path is reached through its folder: with the folder open as descriptor
  // 7, "a.sock" becomes "/proc/self/fd/7/a.sock". Just the last part of the path has to fit then.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(errnoAt("address", path, EINVAL));
  }
  // For "/name" the part before the slash is empty, so the root is named outright.
  const std::string folder = slash == std::string_view::npos ? std::string(".")
                             : slash == 0                    ? std::string("/")
                                                             : std::string(path.substr(0, slash));
  // This descriptor has to stay open as long as the address is in use, since the short form names
  // it by number. Address owns it, and a move leaves -1 behind so that one object closes it.
  a.folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (a.folder_ < 0) return base::Fail(errnoAt("open folder of", path, errno));
  const std::string short_form = fmt::format("/proc/self/fd/{}/{}", a.folder_, name);
  if (short_form.size() >= kCap) return base::Fail(errnoAt("address", path, ENAMETOOLONG));
  std::memcpy(a.addr_.sun_path, short_form.data(), short_form.size());
  a.len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + short_form.size() + 1);
  return a;
}

Address::Address(Address&& other) noexcept
    : addr_(other.addr_), len_(other.len_), folder_(std::exchange(other.folder_, -1)) {}

Address& Address::operator=(Address&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    addr_ = other.addr_;
    len_ = other.len_;
    folder_ = std::exchange(other.folder_, -1);
  }
  return *this;
}

Address::~Address() {
  if (folder_ >= 0) ::close(folder_);
}

// ---- Listen and Dial ------------------------------------------------------------------------

base::Result<std::shared_ptr<Listener>> Listen(std::string_view path) {
  auto addr = Address::Of(path);
  if (!addr) return base::Fail(addr.error());
  fileutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::Fail(errnoAt("listen", path, errno));
  // The file bind creates takes the socket's own mode (less the umask): set it first, so the
  // file never has group or other bits, even for a moment, and the process's umask (shared with
  // every other thread) stays as it is.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(errnoAt("chmod", path, errno));
  // A failed bind made no file, so nothing is unlinked here; a file already at the path is someone
  // else's. The failures after this point unlink the file bind made.
  if (::bind(fd.get(), addr->get(), addr->len()) != 0) {
    return base::Fail(errnoAt("listen", path, errno));
  }
  if (base::Error err = restrictSocketFile(*addr, path)) {
    ::unlink(addr->sun_path());
    return base::Fail(err);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(addr->sun_path());
    return base::Fail(errnoAt("listen", path, err));
  }
  fileutil::Fd close_efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (close_efd.get() < 0) {
    const int err = errno;
    ::unlink(addr->sun_path());
    return base::Fail(errnoAt("listen", path, err));
  }
  return std::make_shared<unixListener>(fd.Release(), close_efd.Release(), std::string(path));
}

base::Result<std::shared_ptr<Socket>> Dial(const base::Context& ctx, std::string_view path,
                                           std::chrono::milliseconds timeout) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A time-out of 0 or less sets no deadline, and the wait then ends with the connection, an error
  // or the context.
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  auto addr = Address::Of(path);
  if (!addr) return base::Fail(addr.error());
  fileutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::Fail(errnoAt("dial", path, errno));
  for (;;) {
    if (::connect(fd.get(), addr->get(), addr->len()) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      if (base::Error werr = waitWritable(ctx, fd.get(), path, deadline)) return base::Fail(werr);
      break;
    }
    if (err != EAGAIN) return base::Fail(errnoAt("dial", path, err));
    // The listener's queue is full; a non-blocking connect cannot wait for room, so try again
    // shortly (until the time-out or the context's end).
    auto pause = std::chrono::milliseconds(10);
    // The pause shrinks to the time left: with 4 ms to go it sleeps 4, not 10. Running out gives
    // ETIMEDOUT, which StartLock::Acquire tells apart from a refusal.
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail(errnoAt("dial", path, ETIMEDOUT));
      pause = std::min(pause, left);
    }
    if (ctx.WaitFor(pause)) return base::Fail(ctx.Err());
  }
  // The caller reads and writes blocking, as with an accepted socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(errnoAt("dial", path, errno));
  }
  return std::make_shared<Socket>(fd.Release());
}

}  // namespace kestovan::unixsock
