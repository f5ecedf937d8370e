// TEMPORARY: the single-instance lock (an flock on a file in a private folder, a Unix socket
// beside it that takes the hand-over) until the real one lands.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/digest.h"
#include "base/env.h"
#include "desktop/single_instance.h"

namespace kestovan::desktop {

// Lives as long as the instance lock is held: it owns the locked descriptor and the listening
// socket, and its thread answers later starts. Destroying it gives the lock up.
class SingleInstance {
 public:
  SingleInstance(int lockFd, int listenFd, std::string socketPath, SingleInstanceLock lock)
      : lock_fd_(lockFd), listen_fd_(listenFd), socket_path_(std::move(socketPath)) {
    // The thread starts in the body, once listen_fd_ is set, and keeps its own moved copy of lock,
    // so the callback lives as long as the loop that calls it.
    thread_ = std::jthread([this, lock = std::move(lock)] {
      for (;;) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // A signal only interrupts the wait; another error, such as the one after the
          // destructor's shutdown, ends the thread.
          if (errno == EINTR) continue;
          return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's uid; a failed lookup counts as another user, and the
        // callback is then not run.
        const bool same =
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
        char buf[1];
        const ssize_t n = ::read(c, buf, sizeof buf);
        ::close(c);
        if (n == 1 && buf[0] == 'q') return;
        // Runs on this thread, so the callback must do its own locking and must not destroy this
        // object, whose destructor joins the thread.
        if (same && n == 1 && lock.onSecondInstance) lock.onSecondInstance({}, "");
      }
    });
  }
  // The socket file is removed while the lock is still held: after the release, the path may
  // already belong to the next holder.
  ~SingleInstance() {
    ::unlink(socket_path_.c_str());
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
    // Joined before the close, because the loop still uses listen_fd_ until it returns.
    thread_.join();
    ::close(listen_fd_);
    ::close(lock_fd_);
  }

 private:
  int lock_fd_;
  int listen_fd_;
  std::string socket_path_;
  std::jthread thread_;
};

// Defined here, where SingleInstance is a complete type, as deleting the held object requires.
SingleInstanceResult::SingleInstanceResult() = default;
SingleInstanceResult::~SingleInstanceResult() = default;
SingleInstanceResult::SingleInstanceResult(SingleInstanceResult&&) noexcept = default;
SingleInstanceResult& SingleInstanceResult::operator=(SingleInstanceResult&&) noexcept = default;

// Ends in one of three ways: held is set for the first instance, handedOver for a later one, or an
// error is returned.
base::Result<SingleInstanceResult> AcquireSingleInstance(const SingleInstanceLock& lock,
                                                         const std::vector<std::string>&,
                                                         std::string_view dir) {
  std::string folder(dir);
  if (folder.empty()) {
    folder = base::env::Get("XDG_RUNTIME_DIR");
    if (folder.empty()) folder = "/tmp/kestovan-" + std::to_string(::getuid());
  }
  ::mkdir(folder.c_str(), 0700);
  // Hashing gives a file name of fixed length without slashes, whatever uniqueID contains: 16 hex
  // digits, then ".lock" or ".sock".
  const std::string name = base::Sha256Hex(lock.uniqueID).substr(0, 16);
  const std::string lockPath = folder + "/" + name + ".lock";
  const std::string socketPath = folder + "/" + name + ".sock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(base::ErrnoError("single instance: open lock"));
  SingleInstanceResult result;
  // The kernel drops an flock when its holder ends, so a lock file left on disk does not block the
  // next start.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      [[maybe_unused]] ssize_t n = ::write(c, "s", 1);
    }
    ::close(c);
    result.handedOver = true;
    return result;
  }
  ::unlink(socketPath.c_str());
  // bind fails on an existing path, hence the unlink first; holding the lock means a file found
  // there is a leftover.
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 8) != 0) {
    ::close(l);
    ::close(fd);
    return tl::unexpected(base::ErrnoError("single instance: listen"));
  }
  // Both descriptors now belong to the held object, which closes them.
  result.held = std::make_unique<SingleInstance>(fd, l, socketPath, lock);
  return result;
}

void ReleaseHeldSingleInstance() {}

}  // namespace kestovan::desktop
