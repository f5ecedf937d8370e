// For tests and benchmarks: a Connection that stands in for an SSH connection without a server.
// Its channels dial the target over TCP directly and its listeners are TCP listeners on this
// machine, so a forward set carries real bytes over loopback. Also a loopback echo server.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/forward/connection.h"
#include "remote/forward/tcp.h"

namespace kestovan::remote::forward::testing {

class TCPRemoteListener final : public RemoteListener {
 public:
  explicit TCPRemoteListener(std::unique_ptr<TCPListener> ln) : ln_(std::move(ln)) {}
  std::string Addr() const override { return ln_->Addr(); }
  base::Result<fileutil::Fd> Accept() override { return ln_->Accept(); }
  void Close() override { ln_->Close(); }

 private:
  std::unique_ptr<TCPListener> ln_;
};

class TCPConnection final : public Connection {
 public:
  // Called before each OpenChannel dial with the target; an error it returns is the result.
  std::function<base::Error(const base::Context&, const std::string& host, int port)> beforeOpen;

  base::Result<fileutil::Fd> OpenChannel(const base::Context& ctx, const std::string& host,
                                         int port) override {
    ++opens;
    if (beforeOpen) {
      if (auto err = beforeOpen(ctx, host, port)) return base::Fail(err);
    }
    return DialTCP(ctx, joinHostPort(host, std::to_string(port)));
  }

  base::Result<std::unique_ptr<RemoteListener>> Listen(const base::Context&,
                                                       const std::string& host, int port) override {
    ++listens;
    auto ln = TCPListener::Listen(joinHostPort(host, std::to_string(port)));
    if (!ln) return base::Fail(ln.error());
    return std::unique_ptr<RemoteListener>(new TCPRemoteListener(std::move(*ln)));
  }

  std::atomic<int> opens{0};
  std::atomic<int> listens{0};
};

inline bool sendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Echoes every connection on 127.0.0.1; at the end of a client's stream it shuts its own write
// side down after the echo, so a client that half-closes reads all its bytes back, then EOF.
class EchoServer {
 public:
  EchoServer() {
    auto ln = TCPListener::Listen("127.0.0.1:0");
    if (ln) ln_ = std::move(*ln);
    if (!ln_) return;
    loop_ = std::jthread([this] {
      for (;;) {
        auto conn = ln_->Accept();
        if (!conn) return;
        std::lock_guard lock(mu_);
        auto fd = std::make_shared<fileutil::Fd>(std::move(*conn));
        conns_.push_back(fd);
        workers_.emplace_back([fd] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            if (!sendAll(fd->get(), buf, static_cast<size_t>(n))) break;
          }
          ::shutdown(fd->get(), SHUT_WR);
        });
      }
    });
  }
  ~EchoServer() {
    if (ln_) ln_->Close();
    if (loop_.joinable()) loop_.join();
    std::lock_guard lock(mu_);
    for (auto& fd : conns_) ::shutdown(fd->get(), SHUT_RDWR);
    workers_.clear();
  }
  std::string Addr() const { return ln_ ? ln_->Addr() : std::string(); }

 private:
  std::unique_ptr<TCPListener> ln_;
  std::jthread loop_;
  std::mutex mu_;
  // Kept open until the workers are joined, so a shut-down never meets a reused number.
  std::list<std::shared_ptr<fileutil::Fd>> conns_;
  std::list<std::jthread> workers_;
};

}  // namespace kestovan::remote::forward::testing
