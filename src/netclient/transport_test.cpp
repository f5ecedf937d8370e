// The libcurl transport against a real HTTP server on 127.0.0.1, and through real proxies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "netclient/netclient.h"
#include "netclient/test_support.h"

// The Debian cpp-httplib library is not built with ThreadSanitizer: its internal synchronisation is
// invisible to the tool, so reports from inside it are not ours to act on.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace kestovan::netclient {
namespace {

using namespace std::chrono_literals;
using testing::MicroSocks;
using testing::RawServer;
using testing::TempDir;
using testing::TinyProxy;

// A latch the test opens; waits are bounded so a failing test cannot hang the server.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A real HTTP server on 127.0.0.1 with an ephemeral port.
class Server {
 public:
  explicit Server(std::string host = "127.0.0.1") : host_(std::move(host)) {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr_.set_payload_max_length(16 << 20);
    port_ = svr_.bind_to_any_port(host_);
  }
  ~Server() { Stop(); }
  void Start() {
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    svr_.stop();
    thread_.join();
  }
  httplib::Server& svr() { return svr_; }
  int Port() const { return port_; }
  std::string URL(std::string_view path) const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string host_;
  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
};

HTTPClient directClient(TransportOptions opts = {}) {
  return HTTPClient(NewTransport(opts, ProxyChooser()));
}

// A client that sends every request through the proxy at proxy_url.
HTTPClient proxiedClient(std::string proxy_url) {
  return HTTPClient(NewTransport({}, [proxy_url = std::move(proxy_url)](std::string_view) {
    return base::Result<std::optional<std::string>>(proxy_url);
  }));
}

// Starts s answering "ok" at path; seen notes the Via header of each request as "via".
void ServeNotingVia(Server& s, testing::Notes& seen, const std::string& path) {
  s.svr().Get(path, [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.Set("via", req.get_header_value("Via"));
    res.set_content("ok", "text/plain");
  });
  s.Start();
}

TEST(Transport, SendsRequestAndReadsResponse) {
  Server s;
  testing::Notes seen;
  s.svr().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Set("method", req.method);
    seen.Set("body", req.body);
    seen.Set("type", req.get_header_value("Content-Type"));
    seen.Set("custom", req.get_header_value("X-Custom"));
    res.set_header("X-Reply", "yes");
    res.status = 201;
    res.set_content("created:" + req.body, "text/plain");
  });
  s.Start();

  Request req;
  req.method = "POST";
  req.url = s.URL("/echo");
  req.headers = {{"Content-Type", "application/json"}, {"X-Custom", "a b"}};
  req.body = R"({"k":1})";
  auto resp = directClient().Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->headers.Get("x-reply"), "yes");
  auto body = resp->body->ReadAll(base::Background(), 1 << 20);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"(created:{"k":1})");
  EXPECT_EQ(seen.Get("method"), "POST");
  EXPECT_EQ(seen.Get("body"), R"({"k":1})");
  EXPECT_EQ(seen.Get("type"), "application/json");
  EXPECT_EQ(seen.Get("custom"), "a b");

  // No Content-Type of libcurl's own when the caller gives none.
  auto bare = directClient().Do(base::Background(),
                                Request{.method = "POST", .url = s.URL("/echo"), .body = "x"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(seen.Get("type"), "");
}

TEST(Transport, ReadAllEnforcesItsCap) {
  Server s;
  s.svr().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'x'), "text/plain");
  });
  s.Start();
  auto client = directClient();
  auto resp = client.Do(base::Background(), Request{.url = s.URL("/big")});
  ASSERT_TRUE(resp);
  auto capped = resp->body->ReadAll(base::Background(), 99);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), ErrBodyTooLarge));

  auto again = client.Do(base::Background(), Request{.url = s.URL("/big")});
  ASSERT_TRUE(again);
  auto exact = again->body->ReadAll(base::Background(), 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 100u);
}

// A large body makes the transfer pause when the reader lags, and resume as it reads.
TEST(Transport, LargeBodyArrivesWhole) {
  std::string payload;  // outlives the server that sends it
  for (int i = 0; payload.size() < (6u << 20); ++i) payload += std::to_string(i) + ",";
  Server s;
  s.svr().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  s.Start();
  auto resp = directClient().Do(base::Background(), Request{.url = s.URL("/large")});
  ASSERT_TRUE(resp);
  auto got = testing::ReadInSmallPieces(*resp->body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload);
}

// A streaming server: sends the first event, then waits for the test to release the rest, while
// probing the connection so that it notices when the client goes away.
struct StreamServer {
  Server s;
  Latch release;
  Latch first_sent;
  std::atomic<bool> client_gone{false};
  Latch gone;

  StreamServer() {
    s.svr().Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this](size_t, httplib::DataSink& sink) {
            std::string first = "data: one\r\n\r\n";
            if (!sink.write(first.data(), first.size())) return false;
            first_sent.Open();
            for (int i = 0; i < 400; ++i) {
              if (release.Wait(25ms)) {
                std::string rest = ": comment\ndata: two\n\ndata: three";
                sink.write(rest.data(), rest.size());
                sink.done();
                return true;
              }
              std::string ping = ": ping\n";
              if (!sink.write(ping.data(), ping.size())) {
                client_gone = true;
                gone.Open();
                return false;
              }
            }
            return false;
          });
    });
    s.Start();
  }
  ~StreamServer() {
    release.Open();
    s.Stop();
  }
};

// Reads lines until one that is not a ": ping" probe.
base::Result<std::optional<std::string>> nextLine(ResponseBody& body, const base::Context& ctx) {
  while (true) {
    auto line = body.ReadLine(ctx, 1 << 16);
    if (!line || !*line || **line != ": ping") return line;
  }
}

TEST(Transport, StreamsLinesAsTheyArrive) {
  StreamServer ss;
  auto resp = directClient().Do(base::Background(), Request{.url = ss.s.URL("/stream")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  auto& body = *resp->body;
  // The first event is readable while the server still holds back the rest.
  auto l1 = nextLine(body, base::Background());
  ASSERT_TRUE(l1 && *l1);
  EXPECT_EQ(**l1, "data: one");
  auto l2 = nextLine(body, base::Background());
  ASSERT_TRUE(l2 && *l2);
  EXPECT_EQ(**l2, "");
  ss.release.Open();
  std::vector<std::string> rest;
  while (true) {
    auto l = nextLine(body, base::Background());
    ASSERT_TRUE(l) << l.error().Message();
    if (!*l) break;
    rest.push_back(**l);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{": comment", "data: two", "", "data: three"}));
}

TEST(Transport, CancellingTheRequestContextEndsABlockedRead) {
  StreamServer ss;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto resp = directClient().Do(ctx, Request{.url = ss.s.URL("/stream")});
  ASSERT_TRUE(resp);
  auto l1 = nextLine(*resp->body, base::Background());
  ASSERT_TRUE(l1 && *l1);
  std::jthread canceller([cancel = cancel] { cancel(); });
  // Lines read ahead may still come; then the read ends with the cancellation.
  base::Error err;
  while (!err) {
    auto l = nextLine(*resp->body, base::Background());
    ASSERT_TRUE(!l || (*l && **l != "data: two"));
    if (!l) err = l.error();
  }
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_EQ(base::As<TransportError>(err), nullptr);
  // The connection was dropped: the server notices.
  EXPECT_TRUE(ss.gone.Wait());
}

TEST(Transport, ReadContextEndsTheWaitOnly) {
  StreamServer ss;
  auto resp = directClient().Do(base::Background(), Request{.url = ss.s.URL("/stream")});
  ASSERT_TRUE(resp);
  ASSERT_TRUE(nextLine(*resp->body, base::Background()));
  base::FakeClock clock;
  auto [rctx, rcancel] = base::WithTimeout(base::Background(), 5s, clock);
  std::jthread advancer([&clock] { clock.Advance(5s); });
  base::Error err;
  while (!err) {
    auto l = nextLine(*resp->body, rctx);
    if (!l) err = l.error();
  }
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  // The transfer itself goes on: the rest still arrives.
  ss.release.Open();
  std::string last;
  while (true) {
    auto l = nextLine(*resp->body, base::Background());
    ASSERT_TRUE(l) << l.error().Message();
    if (!*l) break;
    last = **l;
  }
  EXPECT_EQ(last, "data: three");
}

TEST(Transport, CloseFromAnotherThreadEndsABlockedRead) {
  StreamServer ss;
  auto resp = directClient().Do(base::Background(), Request{.url = ss.s.URL("/stream")});
  ASSERT_TRUE(resp);
  ASSERT_TRUE(nextLine(*resp->body, base::Background()));
  std::shared_ptr<ResponseBody> body = resp->body;
  std::jthread closer([body] { body->Close(); });
  base::Error err;
  while (!err) {
    auto l = nextLine(*body, base::Background());
    ASSERT_TRUE(!l || (*l && **l != "data: two"));
    if (!l) err = l.error();
  }
  EXPECT_TRUE(base::Is(err, ErrBodyClosed)) << err.Message();
  EXPECT_TRUE(ss.gone.Wait());
  // Closing again, and reading after close, are harmless.
  body->Close();
  EXPECT_FALSE(body->ReadLine(base::Background(), 100));
}

// The response-header time-out is a transport time-out; a context deadline is the context's.
TEST(Transport, HeaderTimeoutAndContextDeadlineAreDistinct) {
  // The gates outlive the server, whose handlers use them.
  Latch release;
  Latch arrived;
  Server s;
  auto slow = [&](const httplib::Request&, httplib::Response& res) {
    arrived.Open();
    release.Wait();
    res.set_content("late", "text/plain");
  };
  s.svr().Get("/slow", slow);
  s.svr().Post("/slow", slow);
  s.Start();

  // The limit runs from the request being sent: after the body, when there is one.
  TransportOptions opts;
  opts.ResponseHeaderTimeout = 100ms;
  for (std::string method : {"GET", "POST"}) {
    Request req{.method = method, .url = s.URL("/slow")};
    if (method == "POST") req.body = std::string(300'000, 'b');
    auto timed = directClient(opts).Do(base::Background(), req);
    ASSERT_FALSE(timed) << method << ": " << timed->status;
    EXPECT_TRUE(IsTimeout(timed.error())) << timed.error().Message();
    EXPECT_FALSE(base::Is(timed.error(), base::DeadlineExceeded));
    EXPECT_NE(timed.error().Message().find("timeout awaiting response headers"), std::string::npos);
  }

  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s, clock);
  std::jthread advancer([&] {
    if (arrived.Wait()) clock.Advance(30s);
  });
  auto cancelled = directClient().Do(ctx, Request{.url = s.URL("/slow")});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::DeadlineExceeded)) << cancelled.error().Message();
  EXPECT_FALSE(IsTimeout(cancelled.error()));
  EXPECT_EQ(cancelled.error().Message().substr(0, 5), "Get \"");
  release.Open();
}

TEST(Transport, ClientTimeLimitCoversTheBody) {
  StreamServer ss;
  auto client = directClient().WithTimeout(2s);
  auto resp = client.Do(base::Background(), Request{.url = ss.s.URL("/stream")});
  // On a loaded machine the limit may already strike before the headers; it is the same error.
  if (!resp) {
    EXPECT_TRUE(IsTimeout(resp.error())) << resp.error().Message();
    return;
  }
  base::Error err;
  while (!err) {
    auto l = resp->body->ReadLine(base::Background(), 1 << 16);
    ASSERT_TRUE(!l || *l);
    if (!l) err = l.error();
  }
  EXPECT_TRUE(IsTimeout(err)) << err.Message();
}

TEST(Transport, ConnectionFailuresAreTyped) {
  int port = testing::FreePort();
  auto resp = directClient().Do(base::Background(),
                                Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp);
  const auto* te = base::As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr) << resp.error().Message();
  EXPECT_EQ(te->kind(), TransportError::Kind::kConnect);
  EXPECT_TRUE(te->Network());
  EXPECT_FALSE(te->Timeout());
}

// A body cut off before its announced length is a dropped connection and an unexpected EOF.
TEST(Transport, TruncatedBodyIsAConnectionDrop) {
  RawServer raw([](int fd) {
    testing::ReadHead(fd);
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: partial\n");
  });
  auto resp =
      directClient().Do(base::Background(), Request{.url = "http://" + raw.Address() + "/"});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto l1 = resp->body->ReadLine(base::Background(), 100);
  ASSERT_TRUE(l1 && *l1);
  EXPECT_EQ(**l1, "data: partial");
  auto l2 = resp->body->ReadLine(base::Background(), 100);
  ASSERT_FALSE(l2);
  const auto* te = base::As<TransportError>(l2.error());
  ASSERT_NE(te, nullptr) << l2.error().Message();
  EXPECT_TRUE(te->ConnReset());
  EXPECT_TRUE(base::Is(l2.error(), ErrUnexpectedEOF));
}

TEST(Transport, ReadLineLimitsLineLength) {
  Server s;
  s.svr().Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("short\n" + std::string(5000, 'x') + "\n", "text/plain");
  });
  s.Start();
  auto resp = directClient().Do(base::Background(), Request{.url = s.URL("/long")});
  ASSERT_TRUE(resp);
  auto l1 = resp->body->ReadLine(base::Background(), 4096);
  ASSERT_TRUE(l1 && *l1);
  auto l2 = resp->body->ReadLine(base::Background(), 4096);
  ASSERT_FALSE(l2);
  EXPECT_TRUE(base::Is(l2.error(), ErrLineTooLong));
}

// LineBuffered tells whether the next ReadLine has its line at hand: after the first read of a
// body of two lines, and never for a partial last line or at the start.
TEST(Transport, LineBufferedSeesWholeLinesReadAhead) {
  auto body = NewStringBody("one\ntwo\nthr");
  EXPECT_FALSE(body->LineBuffered());
  auto one = body->ReadLine(base::Background(), 64);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "one");
  EXPECT_TRUE(body->LineBuffered());
  auto two = body->ReadLine(base::Background(), 64);
  ASSERT_TRUE(two && *two);
  EXPECT_FALSE(body->LineBuffered()) << "\"thr\" has no line feed yet";
  auto three = body->ReadLine(base::Background(), 64);
  ASSERT_TRUE(three && *three);
  EXPECT_EQ(**three, "thr");
  EXPECT_FALSE(body->LineBuffered());
}

TEST(Transport, FollowsRedirects) {
  Server s;
  testing::Notes seen;
  s.svr().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 303);
  });
  s.svr().Post("/temporary", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 307);
  });
  auto final_handler = [&](const httplib::Request& req, httplib::Response& res) {
    seen.Set("method", req.method);
    seen.Set("body", req.body);
    seen.Set("auth", req.get_header_value("Authorization"));
    res.set_content("done", "text/plain");
  };
  s.svr().Get("/final", final_handler);
  s.svr().Post("/final", final_handler);
  s.Start();

  auto client = directClient();
  struct Case {
    std::string path;
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"/see-other", "GET", ""}, Case{"/temporary", "POST", "payload"}}) {
    Request req{.method = "POST", .url = s.URL(c.path), .body = "payload"};
    req.headers.Set("Authorization", "Bearer k");
    auto resp = client.Do(base::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << c.path;
    EXPECT_EQ(resp->url, s.URL("/final"));
    EXPECT_EQ(seen.Get("method"), c.method) << c.path;
    EXPECT_EQ(seen.Get("body"), c.body) << c.path;
    EXPECT_EQ(seen.Get("auth"), "Bearer k") << c.path;  // same host
  }
  auto no_follow = client.WithMaxRedirects(0).Do(
      base::Background(), Request{.method = "POST", .url = s.URL("/see-other")});
  ASSERT_TRUE(no_follow);
  EXPECT_EQ(no_follow->status, 303);
}

TEST(Transport, RedirectToAnotherHostDropsCredentialHeaders) {
  Server target;
  testing::Notes seen;
  target.svr().Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    for (const char* name : {"Authorization", "X-Api-Key", "Api-Key", "X-Other"}) {
      seen.Set(name, req.get_header_value(name));
    }
    res.set_content("done", "text/plain");
  });
  target.Start();
  // The same server reached by another host name ("localhost" instead of "127.0.0.1").
  std::string elsewhere = "http://localhost:" + std::to_string(target.Port()) + "/final";
  Server origin;
  origin.svr().Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere, 302);
  });
  origin.Start();

  Request req{.url = origin.URL("/go")};
  req.headers.Set("Authorization", "Bearer k");
  req.headers.Set("X-Api-Key", "k1");
  req.headers.Set("Api-Key", "k2");
  req.headers.Set("X-Other", "kept");
  auto resp = directClient().Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen.Get("Authorization"), "");
  EXPECT_EQ(seen.Get("X-Api-Key"), "");
  EXPECT_EQ(seen.Get("Api-Key"), "");
  EXPECT_EQ(seen.Get("X-Other"), "kept");
}

TEST(Transport, ConcurrentRequestsShareOneTransport) {
  Server s;
  s.svr().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  s.Start();
  auto client = directClient();
  std::vector<std::string> got(12);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([&, i] {
        auto resp =
            client.Do(base::Background(), Request{.url = s.URL("/n?i=" + std::to_string(i))});
        if (!resp) return;
        auto body = resp->body->ReadAll(base::Background(), 100);
        if (body) got[static_cast<size_t>(i)] = *body;
      });
    }
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
}

// ForceIPv4 dials IPv4 addresses only: a server reachable only over IPv6 is out of reach with it
// and reachable without it.
TEST(Transport, ForceIPv4DialsIPv4Only) {
  Server s("::1");
  if (s.Port() <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::atomic<int> served{0};
  s.svr().Get("/v6", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("over v6", "text/plain");
  });
  s.Start();

  auto direct = directClient().Do(base::Background(), Request{.url = s.URL("/v6")});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->status, 200);
  ASSERT_EQ(served.load(), 1);

  auto v4 = directClient(TransportOptions{.ForceIPv4 = true})
                .Do(base::Background(), Request{.url = s.URL("/v6")});
  ASSERT_FALSE(v4);
  EXPECT_NE(base::As<TransportError>(v4.error()), nullptr) << v4.error().Message();
  EXPECT_EQ(served.load(), 1);
}

// ---- Through real proxies ----

TEST(Transport, HTTPProxyCarriesTheRequest) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready());
  Server s;
  testing::Notes seen;
  ServeNotingVia(s, seen, "/hello");
  auto resp = proxiedClient(proxy.URL()).Do(base::Background(), Request{.url = s.URL("/hello")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(seen.Get("via").find("tinyproxy"), std::string::npos) << seen.Get("via");
  EXPECT_NE(proxy.Log().find("GET " + s.URL("/hello")), std::string::npos);
}

TEST(Transport, ProxyAuthenticationGoesWithTheProxyURL) {
  TinyProxy proxy("agent", "secret");
  ASSERT_TRUE(proxy.ready());
  Server s;
  s.svr().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  s.Start();
  struct Case {
    std::string proxy_url;
    bool accepted;
  };
  std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  for (const Case& c : {Case{"http://agent:secret@" + host, true},
                        Case{"http://agent:wrong@" + host, false}, Case{"http://" + host, false}}) {
    auto resp = proxiedClient(c.proxy_url).Do(base::Background(), Request{.url = s.URL("/x")});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status == 200, c.accepted) << c.proxy_url << ": " << resp->status;
  }
  // An https target goes through a CONNECT tunnel; the proxy's refusal is a proxy failure.
  auto tunnel = proxiedClient("http://" + host)
                    .Do(base::Background(), Request{.url = "https://127.0.0.1:1/"});
  ASSERT_FALSE(tunnel);
  const auto* te = base::As<TransportError>(tunnel.error());
  ASSERT_NE(te, nullptr) << tunnel.error().Message();
  EXPECT_EQ(te->kind(), TransportError::Kind::kProxy) << tunnel.error().Message();
  EXPECT_NE(tunnel.error().Message().find("407"), std::string::npos) << tunnel.error().Message();
}

TEST(Transport, Socks5ProxyWithCredentials) {
  MicroSocks proxy("agent", "p@ss:word");
  ASSERT_TRUE(proxy.ready());
  Server s;
  s.svr().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("through socks", "text/plain");
  });
  s.Start();
  std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  for (std::string scheme : {"socks5", "socks5h"}) {
    // Credentials are percent-decoded from the proxy URL.
    auto resp = proxiedClient(scheme + "://agent:p%40ss%3Aword@" + host)
                    .Do(base::Background(), Request{.url = s.URL("/x")});
    ASSERT_TRUE(resp) << resp.error().Message();
    auto body = resp->body->ReadAll(base::Background(), 100);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "through socks");
  }
  // Without the right password the proxy refuses: proof that the traffic goes through it.
  auto resp = proxiedClient("socks5://agent:nope@" + host)
                  .Do(base::Background(), Request{.url = s.URL("/x")});
  ASSERT_FALSE(resp);
  const auto* te = base::As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr) << resp.error().Message();
  EXPECT_EQ(te->kind(), TransportError::Kind::kProxy) << resp.error().Message();
}

// Mode "env" reads the facade; a loopback target is never proxied, so the request arrives
// direct (no Via header) even though HTTP_PROXY names a live proxy.
TEST(Transport, EnvModeLeavesLoopbackDirect) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready());
  Server s;
  testing::Notes seen;
  ServeNotingVia(s, seen, "/x");
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"HTTP_PROXY", proxy.URL()}});
  auto client = NewHTTPClient({}, ProxySpec{.Mode = "env"});
  ASSERT_TRUE(client);
  auto resp = client->Do(base::Background(), Request{.url = s.URL("/x")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(seen.Get("via"), "");
}

// Mode "auto" falls back to the desktop's settings: here GNOME's, read by the real gsettings
// from a keyfile, naming tinyproxy.
TEST(Transport, AutoModeUsesTheDesktopProxy) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready());
  Server s;
  testing::Notes seen;
  ServeNotingVia(s, seen, "/x");
  TempDir home;
  std::filesystem::create_directories(home / "glib-2.0/settings");
  std::ofstream(home / "glib-2.0/settings/keyfile")
      << "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport="
      << proxy.port() << "\n";
  base::env::ScopedOverride env({{"PATH", "/usr/bin:/bin"},
                                 {"HOME", home.path()},
                                 {"XDG_CONFIG_HOME", home.path()},
                                 {"XDG_CURRENT_DESKTOP", "GNOME"},
                                 {"GSETTINGS_BACKEND", "keyfile"}});
  auto client = NewHTTPClient({}, ProxySpec{.Mode = "auto"});
  ASSERT_TRUE(client);
  auto resp = client->Do(base::Background(), Request{.url = s.URL("/x")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_NE(seen.Get("via").find("tinyproxy"), std::string::npos) << seen.Get("via");
}

TEST(Transport, BrokenCustomProxyFailsTheFactory) {
  auto client = NewHTTPClient({}, ProxySpec{.Mode = "custom", .URL = "ftp://proxy:21"});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h");
}

TEST(Transport, ChooserFailureFailsTheRequest) {
  auto transport = NewTransport({}, [](std::string_view) {
    return base::Result<std::optional<std::string>>(base::Fail(base::NewError("no proxy today")));
  });
  auto resp = HTTPClient(transport).Do(
      base::Background(), Request{.method = "POST", .url = "http://u:secret@127.0.0.1:1/p"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Post \"http://u:xxxxx@127.0.0.1:1/p\": no proxy today");
}

}  // namespace
}  // namespace kestovan::netclient
