// The server and its listener against real sockets on loopback: the route table in front of the
// handlers, the page and logo, the event stream's framing and pings on a fake clock, the shutdown
// with open streams, and the broadcaster's fan-out.
#include "serve/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "control/controller_testing.h"
#include "serve/assets.h"
#include "serve/broadcaster.h"

namespace kestovan::serve {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Server> newServer(std::string_view mode, base::Clock* clock = nullptr,
                                  std::shared_ptr<Broadcaster> bc = nullptr) {
  auto s =
      Server::New(nullptr, bc ? bc : std::make_shared<Broadcaster>(),
                  Server::Options{.mode = std::string(mode), .token = "secret", .clock = clock});
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// Log records, for the lines the server writes.
class logCapture final : public base::log::Writer {
 public:
  logCapture() {
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~logCapture() override { base::log::SetWriter(prev_); }
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_.append(record);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<Writer> prev_;
  std::mutex mu_;
  std::string text_;
};

// A server run on 127.0.0.1 in a thread of its own.
struct running {
  explicit running(Server& srv) {
    auto ln = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Message();
    addr = (*ln)->Addr();
    port = std::stoi(addr.substr(addr.find(':') + 1));
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    ctx = c;
    cancel = cancel_fn;
    thread = std::thread([this, &srv, l = std::move(*ln)]() mutable {
      err = srv.RunGracefulListener(ctx, std::move(l));
    });
  }
  ~running() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    cancel();
    thread.join();
  }
  httplib::Client client() const {
    httplib::Client c("http://" + addr);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  std::string addr;
  int port = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  base::Error err = base::NewError("not returned");
};

// A connected socket to 127.0.0.1:port (-1 on failure).
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data; false when the peer has gone (no SIGPIPE).
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the server closes fd within the bound (what it sent first is dropped).
bool closedByServer(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

// One raw request (the method is whatever the test writes); the answer up to the server's close.
std::string rawRequest(int port, std::string_view request) {
  const int fd = dial(port);
  std::string answer;
  if (fd >= 0 && sendAll(fd, request)) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

TEST(ServeServerTest, AuthModeAndToken) {
  EXPECT_EQ(newServer("none")->AuthToken(), "");
  EXPECT_EQ(newServer("token")->AuthToken(), "secret");
  EXPECT_EQ(newServer("token")->AuthMode(), "token");
  EXPECT_EQ(newServer("basic")->AuthMode(), "invalid");
}

TEST(ServeServerTest, ListenerReportsTheBoundAddressAndFailsPlainly) {
  auto v4 = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_TRUE((*v4)->Addr().starts_with("127.0.0.1:")) << (*v4)->Addr();
  EXPECT_NE((*v4)->Addr(), "127.0.0.1:0");

  auto v6 = Listener::Listen("[::1]:0");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_TRUE((*v6)->Addr().starts_with("[::1]:")) << (*v6)->Addr();

  // The port is taken while the listener lives and free once it is closed.
  const std::string addr = (*v4)->Addr();
  auto busy = Listener::Listen(addr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "listen tcp " + addr + ": address already in use");
  (*v4)->Close();
  auto again = Listener::Listen(addr);
  EXPECT_TRUE(again) << again.error().Message();

  struct Case {
    std::string addr, err;
  };
  const Case bad[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"::1", "listen tcp ::1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address http: invalid port"},
  };
  for (const auto& c : bad) {
    auto got = Listener::Listen(c.addr);
    ASSERT_FALSE(got) << c.addr;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// Without a credential the agent is never offered beyond this machine: mode "none" refuses an
// address that is not loopback before binding, and a listener bound there by someone else.
TEST(ServeServerTest, ModeNoneServesOnlyLoopback) {
  auto srv = newServer("none");
  base::Error err = srv->RunGraceful(base::Background(), "0.0.0.0:0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "serve: auth mode none serves only a loopback address, got \"0.0.0.0:0\"");
  auto ln = Listener::Listen("0.0.0.0:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  const std::string bound = (*ln)->Addr();
  err = srv->RunGracefulListener(base::Background(), std::move(*ln));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "serve: auth mode none serves only a loopback address, got \"" + bound + "\"");
  EXPECT_TRUE(Listener::Listen(bound)) << "the refused listener was closed";
}

// The order of answers: gate, JSON check of POST, route table (405 with "Allow"), handler; the
// page answers every GET and HEAD of a path without a route of its own.
TEST(ServeServerTest, RouteTableAnswers) {
  logCapture logs;
  auto srv = newServer("none");
  running run(*srv);
  struct Case {
    std::string request;  // request line and headers before the blank line
    std::string status;
    std::string allow;  // expected "Allow", "-" for none
    std::string body;   // a part of the body
  };
  const std::string json = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const Case cases[] = {
      {"GET /no-such-page HTTP/1.1\r\n\r\n", "200 OK", "-", "<html"},
      {"GET /submit HTTP/1.1\r\n\r\n", "200 OK", "-", "<html"},
      {"POST /no-such-page HTTP/1.1\r\n" + json, "405 Method Not Allowed", "GET, HEAD",
       "Method Not Allowed\n"},
      {"POST /no-such-page HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "415 Unsupported Media Type",
       "-", "Content-Type must be application/json\n"},
      {"PUT /submit HTTP/1.1\r\n" + json, "405 Method Not Allowed", "GET, HEAD, POST", ""},
      {"DELETE /nowhere HTTP/1.1\r\n\r\n", "405 Method Not Allowed", "GET, HEAD", ""},
      {"POST /status HTTP/1.1\r\n" + json, "405 Method Not Allowed", "GET, HEAD", ""},
      // The JSON check ignores letter case and parameters, and runs for a body-less POST too.
      {"POST /nowhere HTTP/1.1\r\nContent-Type: APPLICATION/JSON; charset=utf-8\r\n"
       "Content-Length: 0\r\n\r\n",
       "405 Method Not Allowed", "GET, HEAD", ""},
      {"POST /cancel HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       "415 Unsupported Media Type", "-", "Content-Type must be application/json\n"},
      {"POST /cancel HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "415 Unsupported Media Type", "-", ""},
      // Mode "none" has no login: the path is an ordinary one.
      {"POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 10\r\n\r\npassword=x",
       "415 Unsupported Media Type", "-", ""},
      // A method the HTTP library does not know is the router's 405 as well.
      {"PROPFIND /submit HTTP/1.1\r\n\r\n", "405 Method Not Allowed", "GET, HEAD, POST",
       "Method Not Allowed\n"},
      {"GET / HTTP/9.9\r\n\r\n", "400 Bad Request", "-", "Bad Request\n"},
  };
  for (const auto& c : cases) {
    std::string req = c.request;
    req.insert(req.find("\r\n") + 2, "Host: 127.0.0.1\r\nConnection: close\r\n");
    const std::string answer = rawRequest(run.port, req);
    SCOPED_TRACE(c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    const std::string head = answer.substr(0, end + 2), body = answer.substr(end + 4);
    EXPECT_EQ(head.find("Allow: ") != std::string::npos, c.allow != "-") << head;
    if (c.allow != "-") {
      EXPECT_NE(head.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos);
    }
    if (!c.status.starts_with("200")) {
      EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
    EXPECT_NE(body.find(c.body), std::string::npos) << body;
  }

  auto client = run.client();
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page->has_header("Cache-Control"));
  EXPECT_EQ(page->body.find("__LANG__"), std::string::npos);
  auto head = client.Head("/history-of-nothing");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(page->body.size()));
  auto logo = client.Get("/assets/logo-wordmark.svg");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(logo->get_header_value("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(logo->body, assets::File("logo-wordmark.svg"));

  run.stop();
  EXPECT_FALSE(run.err) << run.err.Message();
  const std::string text = logs.text();
  EXPECT_NE(text.find("msg=\"serve: request\" method=PUT path=/submit status=405 duration="),
            std::string::npos)
      << text;
}

// In a gated mode the gate answers before the JSON check and the router.
TEST(ServeServerTest, TheGateAnswersFirst) {
  auto srv = newServer("token");
  running run(*srv);
  for (std::string req :
       {"POST /nowhere HTTP/1.1\r\nContent-Length: 0\r\n",
        "PUT /submit HTTP/1.1\r\nContent-Length: 0\r\n", "GET /status HTTP/1.1\r\n"}) {
    const std::string answer =
        rawRequest(run.port, req + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << req << answer;
  }
}

// An answer given before the body was read (gate, JSON check, 405) ends the connection: the
// unread body must never be taken for the next request, or another site's text/plain form could
// carry a whole request past the checks. Requests read whole are answered one after another.
TEST(ServeServerTest, ABodyLeftUnreadIsNeverTheNextRequest) {
  const std::string smuggled = "GET /assets/logo-wordmark.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string mode, head, status;
    std::string framing;  // the headers that frame the body, and the blank line
  };
  const Case cases[] = {
      {"none", "POST /submit HTTP/1.1\r\nContent-Type: text/plain\r\n", "415", length},
      {"none", "PUT /submit HTTP/1.1\r\n" + json, "405", length},
      {"token", "POST /submit HTTP/1.1\r\n" + json, "401", length},
      // The library reads no body of a GET or HEAD.
      {"none", "GET /status HTTP/1.1\r\n", "400", length},
      {"none", "HEAD / HTTP/1.1\r\n", "400", length},
      {"none", "GET / HTTP/1.1\r\n", "400", "Transfer-Encoding: chunked\r\n\r\n"},
      // Framings that a proxy in front could read otherwise.
      {"none", "POST /submit HTTP/1.1\r\n" + json, "400",
       "Transfer-Encoding: chunked\r\n" + length},
      {"none", "POST /submit HTTP/1.1\r\n" + json + "Content-Length: 0\r\n", "400", length},
      {"none", "POST /submit HTTP/1.1\r\n" + json, "400",
       "Transfer-Encoding: gzip, chunked\r\n\r\n"},
      {"none", "POST /submit HTTP/1.1\r\n" + json, "400",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"none", "POST /submit HTTP/1.1\r\n" + json, "400", "Content-Length: +61\r\n\r\n"},
      // A POST without a length would be read to the connection's end.
      {"none", "POST /submit HTTP/1.1\r\n" + json, "411", "\r\n"},
      {"token", "POST /login HTTP/1.1\r\n", "411", "\r\n"},
  };
  for (const auto& c : cases) {
    auto srv = newServer(c.mode);
    running run(*srv);
    // No "Connection: close": the client would keep the connection.
    const std::string answer =
        rawRequest(run.port, c.head + "Host: 127.0.0.1\r\n" + c.framing + smuggled);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.head << answer;
    EXPECT_EQ(answer.find("<svg"), std::string::npos) << c.head;
  }
  // Requests that were read completely are answered in turn, pipelined ones too.
  auto srv = newServer("none");
  running run(*srv);
  const std::string two = rawRequest(
      run.port, smuggled + smuggled.substr(0, smuggled.size() - 2) + "Connection: close\r\n\r\n");
  const size_t second = two.find("HTTP/1.1 200 OK", 1);
  EXPECT_TRUE(two.starts_with("HTTP/1.1 200 OK")) << two;
  EXPECT_NE(second, std::string::npos) << two;
}

// Bodies are read up to 1 MiB, chunked ones too; a larger one ends the connection with 413.
TEST(ServeServerTest, BodiesAreBoundedHoweverFramed) {
  auto srv = newServer("password");
  running run(*srv);
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  // A chunked form is read whole (the gate then finds no password hash to check it against).
  const std::string form =
      rawRequest(run.port, head +
                               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               "5\r\npassw\r\n5\r\nord=x\r\n0\r\n\r\n");
  EXPECT_TRUE(form.starts_with("HTTP/1.1 401 ")) << form;
  EXPECT_NE(form.find("Server not configured"), std::string::npos) << form;

  const size_t over = (size_t{1} << 20) + 1;
  char size_hex[32];
  std::snprintf(size_hex, sizeof size_hex, "%zx", over);
  const std::string big_chunk =
      std::string(size_hex) + "\r\n" + std::string(over, 'a') + "\r\n0\r\n\r\n";
  const std::string more = "GET /assets/logo-wordmark.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string& req :
       {head + "Transfer-Encoding: chunked\r\n\r\n" + big_chunk + more,
        head + "Content-Length: " + std::to_string(over) + "\r\n\r\n" + more}) {
    const std::string answer = rawRequest(run.port, req);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("<svg"), std::string::npos);
  }
}

// The page and the login form refuse to be framed by another site; every decoded path without a
// route of its own, line breaks included, is the page.
TEST(ServeServerTest, PagesAreNeverFramedAndAnyPathIsThePage) {
  for (const char* mode : {"none", "token"}) {
    auto srv = newServer(mode);
    running run(*srv);
    auto client = run.client();
    for (const char* path : {"/", "/a%0Ab", "/%0D%0A", "/login"}) {
      auto res = client.Get(path);
      ASSERT_TRUE(res) << mode << " " << path;
      SCOPED_TRACE(std::string(mode) + " " + path);
      const bool html = res->get_header_value("Content-Type").starts_with("text/html");
      // Mode "none" serves the page everywhere; the token gate's only page is its login form.
      EXPECT_EQ(html, std::string_view(mode) == "none" || std::string_view(path) == "/login");
      if (html) {
        EXPECT_NE(res->body.find("<html"), std::string::npos);
      }
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                html ? "frame-ancestors 'none'" : "");
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), html ? "DENY" : "");
    }
    auto logo = client.Get("/assets/logo-wordmark.svg");
    ASSERT_TRUE(logo);
    EXPECT_FALSE(logo->has_header("X-Frame-Options"));
  }
}

// A connection may not hold a worker by sending nothing, or its header a byte at a time.
TEST(ServeServerTest, AHeaderHasOneDeadline) {
  auto srv = newServer("none");
  srv->SetReadHeaderTimeout(300ms);
  running run(*srv);
  const int silent = dial(run.port);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closedByServer(silent, 5s));
  ::close(silent);

  // One byte every 50 ms: every read is quick, the header never ends.
  const int slow = dial(run.port);
  ASSERT_GE(slow, 0);
  const std::string header = "GET / HTTP/1.1\r\nX-Pad: " + std::string(200, 'a');
  bool closed = false;
  for (size_t i = 0; i < header.size() && !closed; ++i) {
    if (!sendAll(slow, header.substr(i, 1))) break;
    pollfd p{slow, POLLIN, 0};
    closed = ::poll(&p, 1, 50) == 1;
  }
  EXPECT_TRUE(closed);
  ::close(slow);

  // A request sent in time is served, the kept-alive connection then waits for the next.
  auto client = run.client();
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/"));
  ASSERT_TRUE(client.Get("/"));
}

// Reads an event stream through the HTTP library's client, which undoes the chunked framing.
struct streamReader {
  explicit streamReader(const running& run) {
    thread = std::thread([this, c = run.client()]() mutable {
      auto res = c.Get("/events", [this](const char* data, size_t n) {
        std::lock_guard lock(mu);
        text.append(data, n);
        cv.notify_all();
        return !quit;
      });
      std::lock_guard lock(mu);
      status = res ? res->status : -1;
      if (res) contentType = res->get_header_value("Content-Type");
      ended = true;
      cv.notify_all();
    });
  }
  ~streamReader() { thread.join(); }
  // Waits (bounded) until the text read so far ends with want.
  bool waitFor(std::string_view want) {
    return waitUntil([&](const std::string& t) { return t.ends_with(want); });
  }
  template <typename Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pred(text); });
  }
  bool waitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return ended; });
  }
  std::string read() {
    std::lock_guard lock(mu);
    return text;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::string contentType;
  bool quit = false;
  bool ended = false;
  int status = 0;
  std::thread thread;
};

bool waitSubscribers(const Broadcaster& bc, size_t n) {
  for (int i = 0; i < 1000 && bc.Subscribers() != n; ++i) {
    std::this_thread::sleep_for(10ms);  // polling the server's state, bounded
  }
  return bc.Subscribers() == n;
}

// ": connected" first, every event as one "data:" line, ": ping" every 15 s of the server's
// clock whether or not events flow; the stream ends with the server and is logged then with 200.
TEST(ServeServerTest, EventStreamFramingPingsAndShutdown) {
  logCapture logs;
  base::FakeClock clock;
  auto bc = std::make_shared<Broadcaster>();
  auto srv = newServer("none", &clock, bc);
  running run(*srv);
  streamReader a(run), b(run);
  ASSERT_TRUE(a.waitFor(": connected\n\n"));
  ASSERT_TRUE(b.waitFor(": connected\n\n"));
  ASSERT_TRUE(waitSubscribers(*bc, 2));

  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = "one\ntwo";
  bc->Emit(e);
  e.Text = "three";
  bc->Emit(e);
  for (streamReader* r : {&a, &b}) {
    ASSERT_TRUE(r->waitUntil([](const std::string& t) {
      return t.find("three") != std::string::npos && t.ends_with("\n\n");
    }));
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // both streams' tickers
  clock.Advance(kPingInterval);
  ASSERT_TRUE(a.waitFor(": ping\n\n"));
  ASSERT_TRUE(b.waitFor(": ping\n\n"));
  for (streamReader* r : {&a, &b}) {
    const std::string text = r->read();
    // Two events in emission order, each one line, between the greeting and the ping.
    ASSERT_TRUE(text.starts_with(": connected\n\ndata: {")) << text;
    const size_t first = text.find("data: "), second = text.find("data: ", first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_NE(text.substr(first, second - first).find("one\\ntwo"), std::string::npos) << text;
    EXPECT_EQ(text.substr(first, second - first).find('\n'), second - first - 2) << text;
    EXPECT_TRUE(text.substr(second).ends_with("\n\n: ping\n\n")) << text;
  }

  // Stopping with streams open waits the full grace, then closes them and succeeds.
  run.cancel();
  ASSERT_TRUE(clock.BlockUntilWaiters(3));  // the tickers and the grace
  {
    std::lock_guard lock(a.mu);
    EXPECT_FALSE(a.ended);
  }
  clock.Advance(kShutdownGrace);
  run.thread.join();
  EXPECT_FALSE(run.err) << run.err.Message();
  ASSERT_TRUE(a.waitEnded());
  ASSERT_TRUE(b.waitEnded());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "text/event-stream");
  EXPECT_EQ(bc->Subscribers(), 0u);
  const std::string text = logs.text();
  EXPECT_NE(text.find("msg=\"serve: shutting down gracefully\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"serve: graceful shutdown failed\" err=\"context deadline exceeded\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("method=GET path=/events status=200"), std::string::npos) << text;
}

// A browser that goes away ends its stream at once (no ping needed to find out), and a stop
// without open streams does not wait for its grace.
TEST(ServeServerTest, AHangUpEndsItsStreamAndIdleConnectionsDoNotHoldTheStop) {
  base::FakeClock clock;
  auto bc = std::make_shared<Broadcaster>();
  auto srv = newServer("none", &clock, bc);
  running run(*srv);
  {
    streamReader r(run);
    ASSERT_TRUE(r.waitFor(": connected\n\n"));
    ASSERT_TRUE(waitSubscribers(*bc, 1));
    {
      std::lock_guard lock(r.mu);
      r.quit = true;
    }
    bc->Emit(event::Event{});  // the reader sees it and closes its connection
    ASSERT_TRUE(r.waitEnded());
  }
  EXPECT_TRUE(waitSubscribers(*bc, 0));

  // A kept-alive connection that sits idle.
  httplib::Client idle = run.client();
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/"));
  run.stop();  // the fake clock never moves: only a stop that waits for nothing returns
  EXPECT_FALSE(run.err) << run.err.Message();
}

// A connection that sends a header a little at a time is not idle; once the grace has passed it
// is closed, and the stop returns.
TEST(ServeServerTest, AnUnfinishedRequestIsClosedAfterTheGrace) {
  base::FakeClock clock;
  auto srv = newServer("none", &clock);
  running run(*srv);
  const int fd = dial(run.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "GET / HT", 8), 8);
  // Let the worker take the connection before the stop (a connection the server never got to
  // would simply be closed as idle).
  auto probe = run.client();
  ASSERT_TRUE(probe.Get("/"));

  run.cancel();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kShutdownGrace);
  run.thread.join();
  EXPECT_FALSE(run.err) << run.err.Message();
  char buf[16];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // closed by the server
  ::close(fd);
}

// A listening socket that accepts connections (the kernel does) and never answers.
struct silentPeer {
  silentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~silentPeer() { ::close(fd); }
  // The next connection, once a client has made it (-1 after 10 s).
  int accept() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1 ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }
  int fd = -1;
  int port = 0;
};

// A handler's context ends when its client hangs up, and when the shutdown's grace has passed:
// a handler waiting on a peer (here /status fetching the balance from a server that never
// answers) holds neither.
TEST(ServeServerTest, AHandlersContextEndsWithItsClientAndTheShutdown) {
  control::ControllerDriver d;
  base::env::ScopedOverride env({{"KESTOVAN_HOME", d.dir.path()},
                                 {"KESTOVAN_STATE_HOME", d.dir.path()},
                                 {"HOME", d.dir.path()}});
  silentPeer balance;
  control::Parts parts = d.Base();
  parts.BalanceURL = "http://127.0.0.1:" + std::to_string(balance.port) + "/balance";
  parts.BalanceKey = "k";
  base::FakeClock clock;
  auto srv = Server::New(d.Build(std::move(parts)), std::make_shared<Broadcaster>(),
                         Server::Options{.mode = "none", .clock = &clock});
  ASSERT_TRUE(srv) << srv.error().Message();
  running run(**srv);
  const std::string status = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // The client goes away: the balance request is abandoned (its connection closed) long before
  // its own timeout.
  const int client = dial(run.port);
  ASSERT_TRUE(sendAll(client, status));
  const int fetch = balance.accept();
  ASSERT_GE(fetch, 0);
  ::close(client);
  EXPECT_TRUE(closedByServer(fetch, 8s));
  ::close(fetch);

  // The server stops: after the grace the handler's context ends and the run returns.
  std::thread blocked([&] { (void)rawRequest(run.port, status); });
  const int fetch2 = balance.accept();
  ASSERT_GE(fetch2, 0);
  const auto began = std::chrono::steady_clock::now();
  run.cancel();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kShutdownGrace);
  run.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_FALSE(run.err) << run.err.Message();
  blocked.join();
  ::close(fetch2);
}

// A context that has ended before the run starts still stops it.
TEST(ServeServerTest, AnEndedContextStopsARunAtOnce) {
  auto srv = newServer("none");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(srv->RunGraceful(ctx, "127.0.0.1:0"));
  EXPECT_TRUE(srv->RunGraceful(ctx, "127.0.0.1:99999"));
}

TEST(ServeBroadcasterTest, FansOutWithoutWaitingAndUnsubscribesOnce) {
  auto owner = std::make_shared<Broadcaster>();
  Broadcaster& bc = *owner;
  bc.Emit(event::Event{});  // nobody listens: nothing happens
  auto a = bc.Subscribe();
  auto b = bc.Subscribe();
  EXPECT_EQ(bc.Subscribers(), 2u);

  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = "line\nwith <tag>";
  bc.Emit(e);
  auto got = a.queue->Recv(base::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find('\n'), std::string::npos) << *got;
  EXPECT_NE(got->find("line\\nwith \\u003ctag\\u003e"), std::string::npos) << *got;

  // b never reads: its queue fills and later events miss it while a still gets them.
  for (size_t i = 0; i < Broadcaster::kQueueCapacity + 10; i++) bc.Emit(e);
  size_t drained = 0;
  while (b.queue->TryRecv()) drained++;
  EXPECT_EQ(drained, Broadcaster::kQueueCapacity);

  a.unsubscribe();
  a.unsubscribe();
  EXPECT_EQ(bc.Subscribers(), 1u);
  while (a.queue->TryRecv()) {
  }
  EXPECT_FALSE(a.queue->Recv(base::Background()));  // closed: no wait
  b.unsubscribe();
  EXPECT_EQ(bc.Subscribers(), 0u);
}

// A subscription may outlive its broadcaster: the queue is closed with it, and unsubscribing
// later touches nothing.
TEST(ServeBroadcasterTest, ASubscriptionOutlivesItsBroadcaster) {
  auto bc = std::make_shared<Broadcaster>();
  auto sub = bc->Subscribe();
  bc->Emit(event::Event{});
  bc.reset();
  EXPECT_TRUE(sub.queue->Recv(base::Background()));   // what was sent stays readable
  EXPECT_FALSE(sub.queue->Recv(base::Background()));  // then closed: no wait
  sub.unsubscribe();
}

}  // namespace
}  // namespace kestovan::serve
