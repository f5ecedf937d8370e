// "serve" as a browser reaches it, for the end-to-end tests of the command: raw HTTP/1.1 over
// plain sockets to the real program on 127.0.0.1, the parts of an answer, and an event stream
// read on a thread of its own while the test goes on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli_harness.h"

namespace kestovan::clitest {

// Polls (at most limit_ms) until the file holds a complete line.
inline std::string serveWaitForLine(const std::string& path, int limit_ms = 60000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    std::string text = FileText(path);
    if (!text.empty() && text.back() == '\n') return text;
    poll(nullptr, 0, 10);
  }
  return "";
}

// A connected socket to 127.0.0.1:port, or -1.
inline int serveDial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 request over a plain socket; the whole answer, or (with until) what was read
// once that text arrived.
inline std::string serveRequest(int port, std::string_view request, std::string_view until = "") {
  const int fd = serveDial(port);
  if (fd < 0) return "";
  std::string answer;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while ((until.empty() || answer.find(until) == std::string::npos) && poll(&p, 1, 30000) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

inline mode_t serveModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The parts of one HTTP/1.1 answer.
struct serveAnswer {
  int status = 0;
  std::string head;  // status line and headers, each line ending in CRLF
  std::string body;

  // The value of the first header of that name (as the server writes it), or "".
  std::string header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
  // Every Set-Cookie value's "name=value" part.
  std::vector<std::string> cookies() const {
    std::vector<std::string> out;
    for (size_t at = head.find("\r\nSet-Cookie: "); at != std::string::npos;
         at = head.find("\r\nSet-Cookie: ", at + 1)) {
      const size_t from = at + 14;
      out.push_back(head.substr(from, head.find_first_of(";\r", from) - from));
    }
    return out;
  }
};

inline serveAnswer serveParse(const std::string& raw) {
  serveAnswer a;
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// A request with "Host" and "Connection: close", the extra header lines and the body.
inline serveAnswer serveCall(int port, std::string_view method, std::string_view target,
                             std::string_view headers = "", std::string_view body = "") {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + std::string(headers);
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + std::string(body);
  return serveParse(serveRequest(port, req));
}

// A POST of a JSON body, as the page sends it.
inline serveAnswer servePost(int port, std::string_view target, std::string_view body) {
  return serveCall(port, "POST", target, "Content-Type: application/json\r\n", body);
}

// Opens /events and reads until want arrived; what was read.
inline std::string serveStreamUntil(int port, std::string_view headers, std::string_view want) {
  return serveRequest(
      port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n", want);
}

// An open event stream, read on a thread of its own until it is closed.
class serveStream {
 public:
  explicit serveStream(int port) {
    fd_ = serveDial(port);
    if (fd_ < 0) return;
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return;
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~serveStream() {
    Close();
    if (fd_ >= 0) close(fd_);
  }
  // Hangs up, as a browser leaving the page (a server stopping with a stream open waits for its
  // shutdown grace). Idempotent.
  void Close() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  serveStream(const serveStream&) = delete;
  serveStream& operator=(const serveStream&) = delete;

  // Waits (at most limit_ms) until the stream holds part at least n times.
  bool WaitFor(std::string_view part, size_t n = 1, int limit_ms = 60000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
      return countLocked(part) >= n || ended_;
    }) && countLocked(part) >= n;
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    return countLocked(part);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  size_t countLocked(std::string_view part) const {
    size_t n = 0;
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) {
      ++n;
    }
    return n;
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

// A running "serve" and its port.
struct serveRun {
  CliProcess proc;
  int port = 0;
};

// The serve tests over the scripted vendor.
class ServeTest : public VendorTest {
 protected:
  // "serve --addr 127.0.0.1:0 --port-file F" with more flags, once its port is known.
  serveRun StartServe(std::vector<std::string> flags, const CliOptions& opts = {}) {
    const std::string port_file = dir_ / "port";
    fs::remove(port_file);
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0", "--port-file", port_file};
    args.insert(args.end(), flags.begin(), flags.end());
    serveRun run{Start(args, opts), 0};
    const std::string line = serveWaitForLine(port_file);
    EXPECT_TRUE(line.starts_with("127.0.0.1:")) << line << FileText(ErrPath(run.proc));
    if (line.starts_with("127.0.0.1:")) run.port = std::stoi(line.substr(10));
    return run;
  }
  // SIGTERM, and a clean exit.
  void StopServe(const serveRun& run) {
    ASSERT_EQ(kill(run.proc.pid, SIGTERM), 0);
    CliResult r = Wait(run.proc, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
  }
  // The model requests the vendor received.
  std::string ModelRequests() { return FileText(dir_ / "requests.jsonl"); }
};

}  // namespace kestovan::clitest
