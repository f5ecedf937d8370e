// A session stream from a dialed connection: the connection's own socket when it can give it up,
// else a socket pair pumped to and from the connection by two threads. The pumps belong to the
// process: each pump's threads end when either side closes, are reaped by the next pump and
// joined at exit.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "netclient/netclient.h"
#include "remote/sshsession.h"

namespace kestovan::remote {
namespace {

// Writes all of data; false once the reader is gone (never a SIGPIPE).
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

struct Pump {
  std::unique_ptr<netclient::Conn> conn;
  fileutil::Fd sock;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<int> running{2};
  std::thread up, down;

  // Ends both directions: the Conn is closed, our socket end shut.
  void End() {
    cancel();
    conn->Close();
    shutdown(sock.get(), SHUT_RDWR);
  }
};

class Pumps {
 public:
  ~Pumps() {
    std::lock_guard l(mu_);
    for (auto& p : list_) p->End();
    for (auto& p : list_) join(*p);
  }
  void Add(std::unique_ptr<Pump> p) {
    std::lock_guard l(mu_);
    for (auto it = list_.begin(); it != list_.end();) {
      if ((*it)->running.load() == 0) {
        join(**it);
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
    Pump* raw = p.get();
    raw->down = std::thread([raw] {  // connection to socket
      std::vector<char> buf(64 << 10);
      for (;;) {
        auto n = raw->conn->Read(raw->ctx, buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (!sendAll(raw->sock.get(), std::string_view(buf.data(), *n))) break;
      }
      raw->End();
      raw->running--;
    });
    raw->up = std::thread([raw] {  // socket to connection
      std::vector<char> buf(64 << 10);
      for (;;) {
        ssize_t n = read(raw->sock.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (raw->conn->Write(raw->ctx, std::string_view(buf.data(), size_t(n)))) break;
      }
      raw->End();
      raw->running--;
    });
    list_.push_back(std::move(p));
  }

 private:
  static void join(Pump& p) {
    if (p.up.joinable()) p.up.join();
    if (p.down.joinable()) p.down.join();
  }
  std::mutex mu_;
  std::list<std::unique_ptr<Pump>> list_;
};

Pumps& pumps() {
  static Pumps p;
  return p;
}

}  // namespace

base::Result<fileutil::Fd> streamSocket(std::unique_ptr<netclient::Conn> conn) {
  if (!conn) return base::Fail(base::NewError("ssh: no connection"));
  int fd = conn->ReleaseSocket();
  if (fd >= 0) return fileutil::Fd(fd);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Fail(base::Errorf("ssh: socket pair: {}", std::strerror(errno)));
  }
  auto p = std::make_unique<Pump>();
  p->conn = std::move(conn);
  p->sock.Reset(sv[0]);
  std::tie(p->ctx, p->cancel) = base::WithCancel(base::Background());
  pumps().Add(std::move(p));
  return fileutil::Fd(sv[1]);
}

}  // namespace kestovan::remote
