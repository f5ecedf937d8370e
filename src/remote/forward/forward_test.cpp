#include "remote/forward/forward.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/forward/tcp.h"
#include "remote/forward/tcp_connection_testing.h"

namespace kestovan::remote::forward {
namespace {

using testing::EchoServer;
using testing::sendAll;
using testing::TCPConnection;

// A client socket whose reads give up after 10 s, so a fault fails the test instead of hanging.
fileutil::Fd connectTo(const std::string& addr) {
  auto fd = DialTCP(base::Background(), addr);
  if (!fd) return fileutil::Fd();
  timeval tv{10, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::move(*fd);
}

bool send(const fileutil::Fd& fd, std::string_view data) {
  return sendAll(fd.get(), data.data(), data.size());
}

// Reads exactly n bytes; fewer when the stream ends or the read times out.
std::string readN(const fileutil::Fd& fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Everything up to the end of the stream; nullopt when the read timed out first.
std::optional<std::string> readToEnd(const fileutil::Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got == 0) return out;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return out;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(got));
  }
}

// The peer ended the connection (EOF or reset) before the read timed out.
bool endedByPeer(const fileutil::Fd& fd) {
  auto rest = readToEnd(fd);
  return rest && rest->empty();
}

bool refused(const std::string& addr) {
  auto fd = DialTCP(base::Background(), addr);
  return !fd && base::ErrnoOf(fd.error()) == ECONNREFUSED;
}

template <typename F>
bool waitUntil(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  std::function<void(const Event&)> fn() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
    };
  }
  std::vector<Event> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

Spec local(std::string bind, std::string target, std::string name = "") {
  return Spec{std::move(name), Direction::Local, std::move(bind), std::move(target)};
}

// Carries bytes through addr to an echo server and back.
void expectEcho(const std::string& addr, std::string_view payload = "ping") {
  fileutil::Fd c = connectTo(addr);
  ASSERT_TRUE(c) << addr;
  ASSERT_TRUE(send(c, payload));
  EXPECT_EQ(readN(c, payload.size()), payload);
}

class SetTest : public ::testing::Test {
 protected:
  EchoServer echo;
  std::shared_ptr<TCPConnection> conn = std::make_shared<TCPConnection>();
  Recorder rec;
};

TEST_F(SetTest, LocalForwardCarriesBothWaysAndPassesHalfClose) {
  Set set(rec.fn());
  ASSERT_FALSE(set.Attach(conn));
  auto addr = set.Add(local("127.0.0.1:0", echo.Addr()));
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  EXPECT_NE(*addr, "127.0.0.1:0");

  // A large payload in both directions at once: neither side may stall the other.
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  fileutil::Fd c = connectTo(*addr);
  ASSERT_TRUE(c);
  std::jthread writer([&] {
    send(c, big);
    // Half-close: the echo server sees the end only now, and the answer must still come back.
    ::shutdown(c.get(), SHUT_WR);
  });
  auto back = readToEnd(c);
  writer.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), big.size());
  EXPECT_TRUE(*back == big);
  EXPECT_EQ(conn->opens.load(), 1);

  auto evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].Up);
  EXPECT_EQ(evs[0].BoundAddr, *addr);
  EXPECT_EQ(evs[0].Spec.Name, "L:127.0.0.1:0->" + echo.Addr());
}

// A target that answers only once the client has ended its side: the answer must come back
// through a forward after the client half-closed.
TEST_F(SetTest, AnswerAfterHalfCloseComesBack) {
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    auto got = readToEnd(*c);
    std::string answer = "got " + std::to_string(got ? got->size() : 0);
    sendAll(c->get(), answer.data(), answer.size());
  });
  Set set;
  ASSERT_FALSE(set.Attach(conn));
  auto addr = set.Add(local("127.0.0.1:0", (*ln)->Addr()));
  ASSERT_TRUE(addr);
  fileutil::Fd c = connectTo(*addr);
  ASSERT_TRUE(send(c, "request"));
  ::shutdown(c.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(c), "got 7");
  server.join();
}

TEST_F(SetTest, IPv6LoopbackBind) {
  Set set;
  ASSERT_FALSE(set.Attach(conn));
  auto addr = set.Add(local("[::1]:0", echo.Addr()));
  if (!addr && base::ErrnoOf(addr.error()) == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_TRUE(addr->starts_with("[::1]:")) << *addr;
  expectEcho(*addr);
}

TEST_F(SetTest, PortZeroKeptAcrossReconnect) {
  Set set(rec.fn());
  ASSERT_FALSE(set.Attach(conn));
  auto addr = set.Add(local("127.0.0.1:0", echo.Addr(), "db"));
  ASSERT_TRUE(addr);
  rec.take();

  set.Detach();
  auto evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].Up);
  EXPECT_EQ(evs[0].BoundAddr, "");
  auto list = set.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Up);
  EXPECT_EQ(list[0].BoundAddr, *addr);  // still listening

  // Detached: a connection is taken and closed at once, without asking for a channel.
  fileutil::Fd c = connectTo(*addr);
  ASSERT_TRUE(c);
  EXPECT_TRUE(endedByPeer(c));
  EXPECT_EQ(conn->opens.load(), 0);

  auto conn2 = std::make_shared<TCPConnection>();
  ASSERT_FALSE(set.Attach(conn2));
  evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].Up);
  EXPECT_EQ(evs[0].BoundAddr, *addr);
  list = set.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Up);
  expectEcho(*addr);
  EXPECT_EQ(conn2->opens.load(), 1);
}

TEST_F(SetTest, AddWhileDetachedStartsAtAttach) {
  Set set(rec.fn());
  auto addr = set.Add(local("127.0.0.1:0", echo.Addr()));
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, "");
  auto list = set.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Up);
  EXPECT_EQ(list[0].BoundAddr, "");
  EXPECT_FALSE(list[0].LastErr);
  EXPECT_TRUE(rec.take().empty());

  ASSERT_FALSE(set.Attach(conn));
  list = set.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Up);
  expectEcho(list[0].BoundAddr);
}

TEST_F(SetTest, AddErrors) {
  Set set(rec.fn());
  ASSERT_TRUE(set.Add(local("127.0.0.1:0", echo.Addr())));
  auto dup = set.Add(local("127.0.0.1:0", echo.Addr()));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateName));
  auto bad = set.Add(local("127.0.0.1:0", "db:0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(forward: invalid target address "db:0": port must be between 1 and 65535)");
  EXPECT_EQ(set.List().size(), 1u);
}

TEST_F(SetTest, BindAddressInUse) {
  auto taken = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string port = (*taken)->Addr();

  Set set(rec.fn());
  ASSERT_FALSE(set.Attach(conn));
  auto addr = set.Add(local(port, echo.Addr()));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(base::Is(addr.error(), ErrBindAddressInUse));
  EXPECT_EQ(base::ErrnoOf(addr.error()), EADDRINUSE);
  EXPECT_TRUE(addr.error().Message().starts_with("forward: bind address in use\n"))
      << addr.error().Message();
  EXPECT_EQ(addr.error().Message(),
            "forward: bind address in use\nlisten tcp " + port + ": bind: address already in use");
  EXPECT_TRUE(set.List().empty());  // dropped again at Add
  auto evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].Up);
  EXPECT_TRUE(base::Is(evs[0].Err, ErrBindAddressInUse));

  // Other failures are not taken for an address in use.
  auto other = set.Add(local("192.0.2.1:0", echo.Addr()));
  ASSERT_FALSE(other);
  EXPECT_FALSE(base::Is(other.error(), ErrBindAddressInUse));
}

TEST_F(SetTest, AttachJoinsStartErrorsAndRetries) {
  auto taken1 = TCPListener::Listen("127.0.0.1:0");
  auto taken2 = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken1 && taken2);
  std::string a1 = (*taken1)->Addr(), a2 = (*taken2)->Addr();

  Set set;
  ASSERT_TRUE(set.Add(local(a1, echo.Addr(), "one")));
  ASSERT_TRUE(set.Add(local(a2, echo.Addr(), "two")));
  ASSERT_TRUE(set.Add(local("127.0.0.1:0", echo.Addr(), "three")));
  base::Error err = set.Attach(conn);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrBindAddressInUse));
  EXPECT_EQ(err.Message(), "forward: bind address in use\nlisten tcp " + a1 +
                               ": bind: address already in use\n"
                               "forward: bind address in use\nlisten tcp " +
                               a2 + ": bind: address already in use");
  auto list = set.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Spec.Name, "one");
  EXPECT_FALSE(list[0].Up);
  EXPECT_TRUE(base::Is(list[0].LastErr, ErrBindAddressInUse));
  EXPECT_EQ(list[0].BoundAddr, "");
  EXPECT_EQ(list[1].Spec.Name, "three");  // listed in name order
  EXPECT_TRUE(list[1].Up);
  EXPECT_FALSE(list[2].Up);

  // Freed meanwhile: the next Attach starts it and clears its error.
  taken1->reset();
  set.Detach();
  err = set.Attach(conn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "forward: bind address in use\nlisten tcp " + a2 + ": bind: address already in use");
  list = set.List();
  EXPECT_TRUE(list[0].Up);
  EXPECT_FALSE(list[0].LastErr);
  EXPECT_EQ(list[0].BoundAddr, a1);
  expectEcho(a1);
}

TEST_F(SetTest, Replace) {
  Set set(rec.fn());
  auto detached = set.Replace(local("127.0.0.1:0", echo.Addr(), "web"));
  ASSERT_FALSE(detached);
  EXPECT_TRUE(base::Is(detached.error(), ErrNotAttached));
  EXPECT_TRUE(set.List().empty());

  ASSERT_FALSE(set.Attach(conn));
  auto first = set.Add(local("127.0.0.1:0", echo.Addr(), "web"));
  ASSERT_TRUE(first);
  rec.take();

  // Same fixed address: the new one cannot bind and the old one keeps listening.
  auto same = set.Replace(local(*first, echo.Addr(), "web"));
  ASSERT_FALSE(same);
  EXPECT_TRUE(base::Is(same.error(), ErrBindAddressInUse));
  rec.take();
  expectEcho(*first);
  ASSERT_EQ(set.List().size(), 1u);
  EXPECT_EQ(set.List()[0].BoundAddr, *first);

  // Another port: the new one is up under the same name, the old listener is gone, and only
  // the new one is reported.
  auto second = set.Replace(local("127.0.0.1:0", echo.Addr(), "web"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*second, *first);
  auto list = set.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Spec.Name, "web");
  EXPECT_TRUE(list[0].Up);
  EXPECT_EQ(list[0].BoundAddr, *second);
  EXPECT_TRUE(refused(*first));
  expectEcho(*second);
  auto evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].Up);
  EXPECT_EQ(evs[0].BoundAddr, *second);

  // A name not yet present is simply added.
  auto fresh = set.Replace(local("127.0.0.1:0", echo.Addr(), "api"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(set.List().size(), 2u);
}

TEST_F(SetTest, RemoveAndClose) {
  Set set(rec.fn());
  base::Error missing = set.Remove("nope");
  EXPECT_EQ(missing.Message(), "forward: no such forward: nope");

  ASSERT_FALSE(set.Attach(conn));
  auto a = set.Add(local("127.0.0.1:0", echo.Addr(), "a"));
  auto b = set.Add(local("127.0.0.1:0", echo.Addr(), "b"));
  ASSERT_TRUE(a && b);
  rec.take();

  // A connection carried before Remove outlives it.
  fileutil::Fd carried = connectTo(*a);
  ASSERT_TRUE(send(carried, "one"));
  ASSERT_EQ(readN(carried, 3), "one");

  ASSERT_FALSE(set.Remove("a"));
  EXPECT_TRUE(refused(*a));
  auto evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Spec.Name, "a");
  EXPECT_FALSE(evs[0].Up);
  ASSERT_TRUE(send(carried, "two"));
  EXPECT_EQ(readN(carried, 3), "two");

  set.Close();
  EXPECT_TRUE(set.List().empty());
  EXPECT_TRUE(refused(*b));
  evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Spec.Name, "b");
  set.Close();  // idempotent

  // Closed means detached: a later Add only registers.
  auto later = set.Add(local("127.0.0.1:0", echo.Addr()));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "");
  EXPECT_FALSE(set.List()[0].Up);
}

TEST_F(SetTest, FailedChannelClosesThatConnectionOnly) {
  std::atomic<bool> fail{true};
  conn->beforeOpen = [&](const base::Context&, const std::string&, int) {
    return fail.exchange(false) ? base::NewError("channel refused") : base::Error();
  };
  Set set(rec.fn());
  ASSERT_FALSE(set.Attach(conn));
  auto addr = set.Add(local("127.0.0.1:0", echo.Addr()));
  ASSERT_TRUE(addr);
  rec.take();

  fileutil::Fd first = connectTo(*addr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(endedByPeer(first));
  expectEcho(*addr);
  EXPECT_EQ(conn->opens.load(), 2);
  EXPECT_TRUE(set.List()[0].Up);
  EXPECT_TRUE(rec.take().empty());

  // A target that refuses: same outcome.
  auto dead = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(dead);
  std::string deadAddr = (*dead)->Addr();
  dead->reset();
  auto addr2 = set.Add(local("127.0.0.1:0", deadAddr));
  ASSERT_TRUE(addr2);
  fileutil::Fd c = connectTo(*addr2);
  EXPECT_TRUE(endedByPeer(c));
  expectEcho(*addr);
}

TEST_F(SetTest, RemoteForwardCarriesBackToTarget) {
  Set set(rec.fn());
  ASSERT_TRUE(set.Add(Spec{"back", Direction::Remote, "127.0.0.1:0", echo.Addr()}));
  EXPECT_EQ(conn->listens.load(), 0);
  ASSERT_FALSE(set.Attach(conn));
  auto list = set.List();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].Up);
  std::string addr = list[0].BoundAddr;
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  auto evs = rec.take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].BoundAddr, addr);

  expectEcho(addr, "from the server side");
  EXPECT_EQ(conn->opens.load(), 0);

  // Detach drops the server's listener; Attach asks again.
  set.Detach();
  list = set.List();
  EXPECT_FALSE(list[0].Up);
  EXPECT_EQ(list[0].BoundAddr, "");
  EXPECT_TRUE(refused(addr));
  ASSERT_FALSE(set.Attach(conn));
  EXPECT_EQ(conn->listens.load(), 2);
  expectEcho(set.List()[0].BoundAddr);

  // A target that cannot be dialled closes the channel; the forward stays up.
  auto dead = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(dead);
  std::string deadAddr = (*dead)->Addr();
  dead->reset();
  auto addr2 = set.Add(Spec{"", Direction::Remote, "127.0.0.1:0", deadAddr});
  ASSERT_TRUE(addr2);
  fileutil::Fd c = connectTo(*addr2);
  EXPECT_TRUE(endedByPeer(c));
  EXPECT_EQ(set.List().size(), 2u);
  rec.take();
  set.Remove("back");
  EXPECT_EQ(rec.take().size(), 1u);
}

TEST_F(SetTest, RemoteListenRefused) {
  struct Refusing final : Connection {
    base::Result<fileutil::Fd> OpenChannel(const base::Context&, const std::string&, int) override {
      return base::Fail(base::NewError("no"));
    }
    base::Result<std::unique_ptr<RemoteListener>> Listen(const base::Context&, const std::string&,
                                                         int) override {
      return base::Fail(base::NewError("ssh: tcpip-forward request denied by peer"));
    }
  };
  Set set;
  ASSERT_FALSE(set.Attach(std::make_shared<Refusing>()));
  auto addr = set.Add(Spec{"", Direction::Remote, ":8080", "127.0.0.1:1"});
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Message(), "ssh: tcpip-forward request denied by peer");
  EXPECT_TRUE(set.List().empty());
}

// Going away ends what is still running: a carried connection and a channel request that waits.
TEST_F(SetTest, DestructorEndsCarriedAndPendingConnections) {
  std::atomic<int> waiting{0};
  auto set = std::make_unique<Set>();
  ASSERT_FALSE(set->Attach(conn));
  auto addr = set->Add(local("127.0.0.1:0", echo.Addr()));
  ASSERT_TRUE(addr);
  fileutil::Fd carried = connectTo(*addr);
  ASSERT_TRUE(send(carried, "x"));
  ASSERT_EQ(readN(carried, 1), "x");

  conn->beforeOpen = [&](const base::Context& ctx, const std::string&, int) {
    ++waiting;
    ctx.Wait();
    return ctx.Err();
  };
  fileutil::Fd pending = connectTo(*addr);
  ASSERT_TRUE(waitUntil([&] { return waiting.load() == 1; }));

  set->Close();
  // Close leaves carried connections alone.
  ASSERT_TRUE(send(carried, "y"));
  ASSERT_EQ(readN(carried, 1), "y");
  set.reset();
  EXPECT_TRUE(endedByPeer(carried));
  EXPECT_TRUE(endedByPeer(pending));
}

// From now on every thread of this process fails to make a thread (clone and clone3 give
// EAGAIN, as when out of threads). False when the system does not allow the filter.
bool refuseNewThreads() {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) == 0;
}

// A peer that opens connections until no thread can be made costs those connections only: each
// is closed and the forward keeps listening.
TEST(SetDeathTest, NoThreadForAConnectionClosesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EchoServer echo;
        auto conn = std::make_shared<TCPConnection>();
        Set set;
        if (set.Attach(conn)) std::_Exit(3);
        auto addr = set.Add(local("127.0.0.1:0", echo.Addr()));
        if (!addr) std::_Exit(3);
        if (!refuseNewThreads()) std::_Exit(4);
        for (int i = 0; i < 2; ++i) {
          fileutil::Fd c = connectTo(*addr);
          if (!c || !endedByPeer(c)) std::_Exit(5);
        }
        if (conn->opens.load() != 0) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestovan::remote::forward
