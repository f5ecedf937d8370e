// The server and its listener against real sockets on loopback, and the broadcaster's fan-out.
#include "serve/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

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
    EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownGrace + std::chrono::seconds(2));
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

TEST(ServeBroadcasterTest, FansOutWithoutWaitingAndUnsubscribesOnce) {
  Broadcaster bc;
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

}  // namespace
}  // namespace kestovan::serve
