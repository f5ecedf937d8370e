// Test helpers for anything served over a line connection: a socket pair with the test as the raw
// peer, a connection serving on a thread of its own, bounded waits (no test sleeps), and the
// transcript runners: lines in, lines out, byte for byte.
//
//   wiretest::wire w;
//   wiretest::served s(w, {.Name = "remote", .StrictJSONRPC = true});
//   s.conn.Handle(...);
//   s.start();
//   wiretest::runSteps(w, {{.send = R"({"jsonrpc":"2.0","id":1,"method":"x"})",
//                           .expect = {R"({"jsonrpc":"2.0","id":1,"result":{}})"}}});
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpcwire/conn.h"

namespace kestovan::rpcwire::wiretest {

// Every wait of these helpers is bounded by this.
inline constexpr auto kBound = std::chrono::seconds(20);

// A count that tests wait on with the bound.
class tally {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A gate that blocked handlers wait at until it opens or their context ends.
class gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait(const base::Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return open_ || ctx.Done(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A stream socket: the connection under test on one end, the test as a raw peer on the other.
class wire {
 public:
  wire() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn_fd = fds[0];
    peer_fd = fds[1];
  }
  ~wire() {
    ::close(conn_fd);
    ::close(peer_fd);
  }
  wire(const wire&) = delete;
  wire& operator=(const wire&) = delete;

  void send(std::string_view line) const { writeAll(peer_fd, std::string(line) + "\n"); }
  void endInput() const { ::shutdown(peer_fd, SHUT_WR); }

  // The next line the connection wrote (without its line feed); empty at the end of its output
  // or when the bound passes.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // Everything up to the end of the connection's output.
  std::string readAll() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (fill(deadline)) {
    }
    return std::exchange(buf_, {});
  }

  int conn_fd = -1;
  int peer_fd = -1;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {peer_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(peer_fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::string buf_;
};

// A connection serving on a thread of its own; the end of its Serve closes its side of the output,
// so the peer sees the end.
class served {
 public:
  served(wire& w, Options opts) : w_(w), conn(w.conn_fd, w.conn_fd, std::move(opts)) {}
  ~served() { join(); }
  void start(base::Context ctx = base::Background()) {
    thread_ = std::thread([this, ctx] {
      err_ = conn.Serve(ctx);
      ::shutdown(w_.conn_fd, SHUT_WR);
      done_.add();
    });
  }
  // Serve's result, once it returned (a failure of the test after the bound).
  base::Error result() {
    EXPECT_TRUE(done_.waitFor(1)) << "Serve did not return";
    join();
    return err_;
  }
  void join() {
    if (thread_.joinable()) {
      w_.endInput();
      thread_.join();
    }
  }

 private:
  wire& w_;

 public:
  Conn conn;

 private:
  std::thread thread_;
  base::Error err_;
  tally done_;
};

// Feeds the whole input at once to a fresh connection set up by setup (its handlers), reads all
// it wrote until Serve returned, expects Serve to end without error, and appends the output to
// log.
inline std::string transcript(Options opts, const std::function<void(Conn&)>& setup,
                              const std::string& input, std::string& log) {
  wire w;
  served s(w, std::move(opts));
  if (setup) setup(s.conn);
  s.start();
  std::thread feeder([&] {
    writeAll(w.peer_fd, input);
    w.endInput();
  });
  std::string out = w.readAll();
  feeder.join();
  EXPECT_FALSE(s.result());
  log += out;
  return out;
}

// One step of a lock-step transcript: send a line (if any), run then (if any), and read the lines
// expected next, each compared byte for byte. A step that expects nothing reads nothing; the
// following steps show what it did.
struct step {
  std::string send;
  std::vector<std::string> expect;
  std::function<void()> then;
};

// Runs the steps on a served connection, then ends the input: nothing else may follow.
inline void runSteps(wire& w, const std::vector<step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + st.send);
    if (!st.send.empty()) w.send(st.send);
    if (st.then) st.then();
    for (const std::string& want : st.expect) {
      std::optional<std::string> got = w.readLine();
      ASSERT_TRUE(got.has_value()) << "no line; wanted " << want;
      EXPECT_EQ(*got, want);
    }
  }
  w.endInput();
  EXPECT_EQ(w.readAll(), "");
}

}  // namespace kestovan::rpcwire::wiretest
