// Test peers for the netclient tests: raw TCP servers on 127.0.0.1 and real proxies (tinyproxy,
// microsocks) started as child processes. Every peer is stopped by its destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "testsupport/temp_dir.h"

namespace kestovan::netclient::testing {

// A proxy chooser that sends every request through url.
inline ProxyChooser FixedProxy(std::string url) {
  return [url](std::string_view) { return base::Result<std::optional<std::string>>(url); };
}

// Values recorded by server threads and read by the test.
class Notes {
 public:
  void Set(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  std::string Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string("<unset>") : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// A port that was free a moment ago (for programs that cannot listen on port 0).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits (bounded) until done() holds, checking it every 20 ms: for conditions that only a child
// process or the file system can show (a bounded wait for a condition, not a fixed sleep).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    base::Background().WaitFor(std::chrono::milliseconds(20));
  }
}

// Waits (bounded) until 127.0.0.1:port accepts connections.
inline bool WaitAccepting(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
  return WaitUntil(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        return rc == 0;
      },
      limit);
}

// A child process with an explicit environment, in a process group of its own; the group is
// killed and the child reaped by the destructor.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // Whether the child has ended (it is then reaped).
  bool Exited() {
    if (pid_ <= 0) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testsupport::TempDir;

// tinyproxy on 127.0.0.1, optionally requiring basic authentication; its log shows every
// request it handled.
class TinyProxy {
 public:
  explicit TinyProxy(std::string user = "", std::string pass = "") : port_(FreePort()) {
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\n"
         << "LogFile \"" << (dir_ / "tinyproxy.log") << "\"\n"
         << "MaxClients 50\nAllow 127.0.0.1\n";
    if (!user.empty()) conf << "BasicAuth " << user << " " << pass << "\n";
    conf.close();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf")},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ready_ = child_->started() && WaitAccepting(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFileText(dir_ / "tinyproxy.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// microsocks (SOCKS5) on 127.0.0.1, optionally with user name and password.
class MicroSocks {
 public:
  explicit MicroSocks(std::string user = "", std::string pass = "") : port_(FreePort()) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                  std::to_string(port_)};
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", pass});
    }
    child_ = std::make_unique<Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ready_ = child_->started() && WaitAccepting(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// A TCP server on 127.0.0.1 that runs handler for each accepted connection (one at a time) and
// closes the connection after it. Stopped by the destructor.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        {
          std::lock_guard lock(mu_);
          ++accepted_;
        }
        handler_(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  std::function<void(int)> handler_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::jthread thread_;
};

// Reads from fd until the bytes end with "\r\n\r\n" (a request head) or the peer closes.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

inline void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads body to its end in pieces of at most 1000 bytes: a reader slower than the network, so
// that a large body makes the transfer pause and resume.
inline base::Result<std::string> ReadInSmallPieces(ResponseBody& body) {
  std::string got;
  char buf[1000];
  while (true) {
    auto n = body.Read(base::Background(), buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return got;
    got.append(buf, *n);
  }
}

// Echoes every byte back until the peer closes.
inline void Echo(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace kestovan::netclient::testing
