// The server and its listener against real sockets on loopback, and the broadcaster's fan-out.
#include "serve/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "serve/broadcaster.h"

namespace kestovan::serve {
namespace {

std::unique_ptr<Server> newServer(std::string_view mode = "none", std::string_view token = "") {
  auto s = Server::New(nullptr, std::make_shared<Broadcaster>(), mode, token, "", false);
  EXPECT_TRUE(s);
  return std::move(*s);
}

TEST(ServeServerTest, AuthModeAndToken) {
  EXPECT_EQ(newServer("none", "x")->AuthToken(), "");
  EXPECT_EQ(newServer("token", "  given ")->AuthToken(), "given");
  auto generated = newServer("token", " ");
  EXPECT_EQ(generated->AuthMode(), "token");
  EXPECT_EQ(generated->AuthToken().size(), 43u);
  EXPECT_EQ(newServer("password")->AuthMode(), "password");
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

// Every request is answered 503 until the routes exist; the run ends soon after its context.
TEST(ServeServerTest, AnswersEveryRequest503AndStopsOnContextEnd) {
  for (std::string addr : {"127.0.0.1:0", "[::1]:0"}) {
    auto srv = newServer("token", "secret");
    auto ln = Listener::Listen(addr);
    ASSERT_TRUE(ln) << ln.error().Message();
    const std::string bound = (*ln)->Addr();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error run_err = base::NewError("not returned");
    std::thread run([&, l = std::move(*ln)]() mutable {
      run_err = srv->RunGracefulListener(ctx, std::move(l));
    });

    httplib::Client client("http://" + bound);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto get = client.Get("/?token=secret");
    ASSERT_TRUE(get) << addr << " " << httplib::to_string(get.error());
    EXPECT_EQ(get->status, 503);
    EXPECT_EQ(get->body, "not available in this build\n");
    EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    auto post = client.Post("/submit", R"({"input":"hi"})", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 503);
    auto del = client.Delete("/nowhere");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 503);

    const auto start = std::chrono::steady_clock::now();
    cancel();
    run.join();
    EXPECT_FALSE(run_err) << run_err.Message();
    // No connection is open (each request above closed its own), so nothing waits out the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The port is closed once the run returned.
    httplib::Client after("http://" + bound);
    after.set_connection_timeout(2);
    EXPECT_FALSE(after.Get("/"));
  }
}

// A context that has ended before the run starts still stops it (the stop is not lost while
// the server is starting).
TEST(ServeServerTest, AnEndedContextStopsARunAtOnce) {
  auto srv = newServer();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(srv->RunGraceful(ctx, "127.0.0.1:0"));
  EXPECT_TRUE(srv->RunGraceful(ctx, "127.0.0.1:99999"));
}

// A connection that sends a header a little at a time keeps its worker as long as every piece
// comes within the read time-out; the stop must not wait for it past the grace. The first request
// proves the connection was taken; the second stays unfinished.
TEST(ServeServerTest, AnUnfinishedHeaderDoesNotHoldTheStop) {
  auto srv = newServer();
  const auto grace = std::chrono::milliseconds(300);
  srv->SetShutdownGrace(grace);
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  const std::string bound = (*ln)->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error run_err = base::NewError("not returned");
  std::thread run(
      [&, l = std::move(*ln)]() mutable { run_err = srv->RunGracefulListener(ctx, std::move(l)); });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(bound.substr(bound.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string first = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  while (answer.find(std::string(kNotAvailableBody)) == std::string::npos &&
         ::poll(&p, 1, 5000) > 0) {
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  ASSERT_EQ(::write(fd, "GET / HT", 8), 8);

  const auto start = std::chrono::steady_clock::now();
  cancel();
  run.join();
  EXPECT_FALSE(run_err) << run_err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, grace + std::chrono::seconds(1));
  ::close(fd);  // the worker ends, and the serving thread after it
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
