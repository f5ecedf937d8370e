// Raw stream dials: direct, through HTTP CONNECT (tinyproxy and scripted proxies) and SOCKS5
// (microsocks).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "netclient/netclient.h"
#include "netclient/test_support.h"

namespace kestovan::netclient {
namespace {

using namespace std::chrono_literals;
using testing::FixedProxy;
using testing::MicroSocks;
using testing::RawServer;
using testing::TinyProxy;

// Writes msg and reads back as many bytes.
std::string roundTrip(Conn& conn, std::string_view msg) {
  // Failures come back as marker text instead of an assertion, so the caller's EXPECT_EQ shows
  // what had arrived before the failure.
  if (conn.Write(base::Background(), msg)) return "<write failed>";
  std::string got;
  char buf[256];
  // The echo may come back in pieces, so one Read is not enough. The marker is appended to what
  // was received, as in "hel<read failed>".
  while (got.size() < msg.size()) {
    auto n = conn.Read(base::Background(), buf, sizeof buf);
    if (!n || *n == 0) return got + "<read failed>";
    got.append(buf, *n);
  }
  return got;
}

// Records what a scripted proxy saw, and whether the client hung up.
struct Seen {
  // Guards head and client_closed, which the proxy's handler writes on its own thread.
  std::mutex mu;
  std::condition_variable cv;
  std::string head;
  bool client_closed = false;

  bool WaitClosed() {
    std::unique_lock lock(mu);
    // The predicate covers a close that happened before the wait began. After 10 seconds the
    // result is false, so a connection left open fails the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return client_closed; });
  }
};

TEST(Dialer, DirectWhenNoProxy) {
  RawServer echo(testing::Echo);
  // Two ways to have no proxy: an empty chooser, and a spec that is switched off although it still
  // has a URL. If that URL were used, the dial would go to port 1 instead of the echo server.
  for (auto dialer :
       {NewStreamDialer(ProxyChooser()),
        NewStreamDialer(ProxySpec{.Mode = "off", .URL = "http://127.0.0.1:1"}).value()}) {
    auto conn = dialer->DialContext(base::Background(), "tcp", echo.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    // A direct dial is a bare socket, so its descriptor is available at once.
    EXPECT_GE((*conn)->NativeHandle(), 0);
    EXPECT_EQ(roundTrip(**conn, "hello"), "hello");
  }
}

// A custom proxy is never used for a loopback target.
TEST(Dialer, CustomProxySpecLeavesLoopbackDirect) {
  // The handler does nothing, because the test is only about whether the proxy is contacted.
  RawServer proxy([](int) {});
  RawServer echo(testing::Echo);
  auto dialer = NewStreamDialer(ProxySpec{.Mode = "custom", .URL = "http://" + proxy.Address()});
  ASSERT_TRUE(dialer);
  auto conn = (*dialer)->DialContext(base::Background(), "tcp", echo.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(roundTrip(**conn, "x"), "x");
  // A working echo alone would not tell which way the bytes went; the count of accepted
  // connections does.
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST(Dialer, ConnectTunnelThroughTinyproxy) {
  TinyProxy proxy("agent", "secret");
  ASSERT_TRUE(proxy.ready());
  RawServer echo(testing::Echo);
  std::string host = "127.0.0.1:" + std::to_string(proxy.port());

  auto conn = NewStreamDialer(FixedProxy("http://agent:secret@" + host))
                  ->DialContext(base::Background(), "tcp", echo.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(roundTrip(**conn, "SSH-2.0-test\r\n"), "SSH-2.0-test\r\n");
  // The echo server can also be reached directly, so the proxy's log is what proves that the dial
  // went through it.
  EXPECT_NE(proxy.Log().find("CONNECT " + echo.Address()), std::string::npos);

  // The same proxy without credentials answers 407. The expected text also pins down that the
  // status is passed on without the "HTTP/1.x" in front.
  auto refused = NewStreamDialer(FixedProxy("http://" + host))
                     ->DialContext(base::Background(), "tcp", echo.Address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "netclient: proxy CONNECT to " + echo.Address() +
                                           " failed: 407 Proxy Authentication Required");
}

TEST(Dialer, RefusedConnectClosesTheConnection) {
  Seen seen;
  RawServer proxy([&](int fd) {
    std::string head = testing::ReadHead(fd);
    testing::WriteAll(fd,
                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
    char c;
    // The read returns 0 only once the client has closed its end, so reaching the lines below is
    // the evidence that the refused dial hung up.
    while (::read(fd, &c, 1) > 0) {
    }
    std::lock_guard lock(seen.mu);
    seen.head = head;
    seen.client_closed = true;
    seen.cv.notify_all();
  });
  // The user is percent-encoded: %65 is "e", so "us%65r" must be decoded to "user" before it goes
  // into the header.
  auto conn = NewStreamDialer(FixedProxy("http://us%65r:pw@" + proxy.Address()))
                  ->DialContext(base::Background(), "tcp", "git.example.test:22");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "netclient: proxy CONNECT to git.example.test:22 failed: 407 Proxy Authentication "
            "Required");
  // Has to come before head is read: the handler fills it in under the same lock just before it
  // reports the close.
  ASSERT_TRUE(seen.WaitClosed());
  // base64("user:pw")
  EXPECT_EQ(seen.head,
            "CONNECT git.example.test:22 HTTP/1.1\r\nHost: git.example.test:22\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
}

// Bytes of the tunnelled protocol that arrive with the CONNECT reply are not lost.
TEST(Dialer, BytesAfterTheConnectReplyAreKept) {
  RawServer proxy([](int fd) {
    testing::ReadHead(fd);
    // Reply and greeting go out in one write, so that the greeting can arrive in the same read as
    // the end of the reply head.
    testing::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-server\r\n");
    testing::Echo(fd);
  });
  auto conn = NewStreamDialer(FixedProxy("http://" + proxy.Address()))
                  ->DialContext(base::Background(), "tcp", "host.example.test:22");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->NativeHandle(), -1);  // bytes are buffered
  char buf[64];
  // Returns the 16 buffered bytes, and no more, although buf has room for 64.
  auto n = (*conn)->Read(base::Background(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "SSH-2.0-server\r\n");
  // With the buffer empty the descriptor is available again, and the round trip below runs on the
  // connection itself.
  EXPECT_GE((*conn)->NativeHandle(), 0);
  EXPECT_EQ(roundTrip(**conn, "client"), "client");
}

// An https proxy gets a TLS handshake first; one that does not speak TLS fails the dial with the
// proxy named, and the connection is closed.
TEST(Dialer, FailedTLSHandshakeToAnHttpsProxy) {
  Seen seen;
  RawServer proxy([&](int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);  // the client hello
    std::lock_guard lock(seen.mu);
    seen.head = n > 0 ? std::string(buf, 3) : std::string();
    // Plain text where a TLS record is expected makes the client's handshake fail.
    testing::WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    seen.client_closed = true;
    seen.cv.notify_all();
  });
  auto conn = NewStreamDialer(FixedProxy("https://" + proxy.Address()))
                  ->DialContext(base::Background(), "tcp", "git.example.test:22");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(
      conn.error().Message().starts_with("netclient: TLS handshake to https proxy 127.0.0.1: "))
      << conn.error().Message();
  // The dial wraps the handshake error to add the proxy's name; the kind must still be found
  // through that wrapping.
  const auto* te = base::As<TransportError>(conn.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), TransportError::Kind::kTLS);
  ASSERT_TRUE(seen.WaitClosed());
  // A TLS handshake record, not a CONNECT request, came first.
  EXPECT_EQ(seen.head.substr(0, 1), "\x16");
}

TEST(Dialer, Socks5ThroughMicrosocks) {
  MicroSocks proxy("agent", "secret");
  ASSERT_TRUE(proxy.ready());
  RawServer echo(testing::Echo);
  std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  // Both schemes take the same path, so both must pass the login and reach the echo server.
  for (std::string scheme : {"socks5", "socks5h"}) {
    auto conn = NewStreamDialer(FixedProxy(scheme + "://agent:secret@" + host))
                    ->DialContext(base::Background(), "tcp", echo.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(roundTrip(**conn, "via socks"), "via socks");
  }
  // The proxy accepts the method but rejects the password, so the failure comes from the second
  // exchange and carries the prefix with proxy and target.
  auto bad = NewStreamDialer(FixedProxy("socks5://agent:wrong@" + host))
                 ->DialContext(base::Background(), "tcp", echo.Address());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "socks connect tcp " + host + "->" + echo.Address() +
                                       ": username/password authentication failed");
}

// The SOCKS5 request carries the target's name unresolved.
TEST(Dialer, Socks5SendsHostNames) {
  testing::Notes seen;
  RawServer proxy([&](int fd) {
    // Without credentials the greeting is three bytes: version 5, one method, method 0.
    char hello[3];
    if (::read(fd, hello, 3) != 3) return;
    // Chooses method 0, so the client goes straight on to its request.
    testing::WriteAll(fd, std::string("\x05\x00", 2));
    char buf[300];
    // The request is 5 + 18 + 2 = 25 bytes, well within the buffer.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) seen.Set("request", std::string(buf, static_cast<size_t>(n)));
    // Host unreachable.
    testing::WriteAll(fd, std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  });
  auto conn = NewStreamDialer(FixedProxy("socks5://" + proxy.Address()))
                  ->DialContext(base::Background(), "tcp", "build.example.test:2222");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "socks connect tcp " + proxy.Address() + "->build.example.test:2222: host unreachable");
  // 0x03 marks a name, 0x12 is its length of 18, and 0x08 0xae is port 2222. A target resolved by
  // the client would show an address type and raw address bytes instead.
  EXPECT_EQ(seen.Get("request"), std::string("\x05\x01\x00\x03\x12", 5) + "build.example.test" +
                                     std::string("\x08\xae", 2));
}

TEST(Dialer, ProxyErrors) {
  struct Case {
    std::string proxy;
    std::string message;
  };
  // The first case fails on the scheme, before anything is dialled. The second shows that port 80
  // is not filled in for an http proxy; its error comes from splitting the proxy's address and has
  // no tunnel prefix.
  for (const Case& c :
       {Case{"ftp://127.0.0.1:21", "netclient: unsupported proxy scheme \"ftp\" for stream dial"},
        Case{"http://127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"}}) {
    auto conn = NewStreamDialer(FixedProxy(c.proxy))
                    ->DialContext(base::Background(), "tcp", "example.test:22");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.message);
  }
}

TEST(Dialer, BlockedReadEndsOnCancelAndOnClose) {
  RawServer silent([](int fd) {
    // Takes in whatever comes and does not answer, so the client's Read has nothing to return and
    // must wait.
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  });
  auto conn = DialDirect(base::Background(), "tcp", silent.Address());
  ASSERT_TRUE(conn);
  char buf[8];

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may run before the Read or while it waits. Both orders must give Canceled, which
  // exercises the registration and the check in Wait.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto r1 = (*conn)->Read(ctx, buf, sizeof buf);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), base::Canceled));

  // The cancelled Read has left the connection open, so it can serve again for the second half.
  // The closer thread is declared after conn and is therefore joined before conn is destroyed.
  Conn* raw = conn->get();
  std::jthread closer([raw] { raw->Close(); });
  auto r2 = (*conn)->Read(base::Background(), buf, sizeof buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrConnClosed));
}

TEST(Dialer, RefusedDirectDialIsAConnectError) {
  int port = testing::FreePort();
  auto conn = DialDirect(base::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(conn);
  const auto* te = base::As<TransportError>(conn.error());
  ASSERT_NE(te, nullptr);
  // A refusal can come from connect itself or later through SO_ERROR; dialSocket gives both the
  // kind kConnect.
  EXPECT_EQ(te->kind(), TransportError::Kind::kConnect);
}

}  // namespace
}  // namespace kestovan::netclient
