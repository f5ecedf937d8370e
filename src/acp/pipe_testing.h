// One end of a line-delimited JSON-RPC connection over two pipes, for tests: the server under
// test reads serverIn() and writes serverOut(); every line it writes is collected here by a
// reading thread, and the test writes requests and notifications to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kestovan::acp::pipetest {

using base::Json;

class pipePeer {
 public:
  // wait bounds every wait; on_message, when given, sees each message after it was collected
  // (on the reading thread; the peer's own messages() may be read there).
  explicit pipePeer(std::chrono::milliseconds wait,
                    std::function<void(const base::Json&)> on_message = {})
      : wait_(wait), on_message_(std::move(on_message)) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    reader_ = std::jthread([this] { readLoop(); });
  }
  // The server must have stopped writing: its end of the output is closed here if still open.
  ~pipePeer() {
    closeInput();
    stopReading();
    ::close(in_[0]);
    ::close(out_[0]);
  }
  pipePeer(const pipePeer&) = delete;
  pipePeer& operator=(const pipePeer&) = delete;

  int serverIn() const { return in_[0]; }
  int serverOut() const { return out_[1]; }
  // The end of the server's input: it sees the connection close.
  void closeInput() {
    std::lock_guard lock(write_mu_);
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // The server's output closed once it has written its last line; the reading thread then ends.
  void closeServerOut() {
    std::lock_guard lock(out_mu_);
    if (out_[1] >= 0) ::close(out_[1]);
    out_[1] = -1;
  }

  int64_t send(std::string_view method, const Json& params) {
    const int64_t id = next_id_++;
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = params;
    write(base::CompactJson(msg));
    return id;
  }
  void notify(std::string_view method, const Json& params) {
    write(base::CompactJson(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}));
  }
  // Where the response to request id stands in msgs, or SIZE_MAX.
  static size_t indexOf(const std::vector<Json>& msgs, int64_t id) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].contains("id") && msgs[i]["id"] == id && !msgs[i].contains("method")) return i;
    }
    return SIZE_MAX;
  }
  // The response to request id (the whole message), or null after the bound.
  Json response(int64_t id) {
    Json found;
    waitFor([&](const std::vector<Json>& msgs) {
      const size_t i = indexOf(msgs, id);
      if (i != SIZE_MAX) found = msgs[i];
      return i != SIZE_MAX;
    });
    return found;
  }
  Json call(std::string_view method, const Json& params = nullptr) {
    return response(send(method, params));
  }
  // Whether the response to id has come (without waiting).
  bool answered(int64_t id) {
    std::lock_guard lock(mu_);
    return indexOf(msgs_, id) != SIZE_MAX;
  }
  bool waitFor(const std::function<bool(const std::vector<Json>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait_, [&] { return pred(msgs_); });
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mu_);
    return msgs_;
  }

 protected:
  // Closes the server's output end and waits for the reading thread: a peer whose message hook
  // uses members of its own calls this in its destructor, before those members go.
  void stopReading() {
    closeServerOut();
    if (reader_.joinable()) reader_.join();
  }
  void write(std::string line) {
    line += '\n';
    std::lock_guard lock(write_mu_);
    if (in_[1] < 0) return;  // the input was closed: the server hears nothing more
    ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
 private:
  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        auto v = base::ParseJson(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        Json msg = v ? *v : Json("unparsable");
        {
          std::lock_guard lock(mu_);
          msgs_.push_back(msg);
          cv_.notify_all();
        }
        if (on_message_) on_message_(msg);
      }
    }
  }

  const std::chrono::milliseconds wait_;
  const std::function<void(const Json&)> on_message_;
  int in_[2] = {-1, -1};   // the server reads in_[0]; the peer writes in_[1]
  int out_[2] = {-1, -1};  // the server writes out_[1]; the peer reads out_[0]
  std::mutex write_mu_;
  std::mutex out_mu_;
  std::atomic<int64_t> next_id_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> msgs_;
  std::jthread reader_;
};

}  // namespace kestovan::acp::pipetest
