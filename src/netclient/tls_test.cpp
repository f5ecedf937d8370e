// TLS and HTTP/2 against real peers on 127.0.0.1: nghttpx as an HTTP/2 TLS front for the scripted
// vendor, stunnel in front of tinyproxy as an https proxy, and certificates from a throw-away
// authority that the client trusts through its own option (never the system's store).
#include <gtest/gtest.h>

#include "base/context.h"
#include "netclient/https_fake_testing.h"
#include "netclient/netclient.h"
#include "netclient/tls_test_support.h"
#include "testvendor/testvendor.h"

namespace kestovan::netclient {
namespace {

using namespace std::chrono_literals;
using testing::CertFiles;
using testing::FixedProxy;
using testing::TempDir;
using testing::TestCA;
using testing::TinyProxy;
using testing::TLSFront;
using testing::TLSTunnel;
using testvendor::Gate;
using testvendor::Reply;

HTTPClient tlsClient(const std::string& ca_file, ProxyChooser chooser = {}) {
  return HTTPClient(NewTransport(TransportOptions{.CAFile = ca_file}, std::move(chooser)));
}

// The scripted vendor behind an HTTP/2 TLS front, with a certificate for 127.0.0.1.
struct FrontedVendor {
  TempDir dir;
  TestCA ca{dir, "ca"};
  testvendor::Vendor vendor;
  TLSFront front{vendor.Port(), ca.Issue("server", "IP:127.0.0.1")};

  bool ready() const { return ca.ok() && !vendor.Err() && front.ready(); }
  // Waits until the front has logged n requests as ended, and returns its log.
  std::vector<std::vector<std::string>> Logged(size_t n) const {
    testing::WaitUntil([&] { return front.Requests().size() >= n; });
    return front.Requests();
  }
};

// Reads every line left in body.
std::vector<std::string> restOfLines(ResponseBody& body) {
  std::vector<std::string> lines;
  while (true) {
    auto line = body.ReadLine(base::Background(), 1 << 16);
    if (!line) return {"<" + line.error().Message() + ">"};
    if (!*line) return lines;
    lines.push_back(**line);
  }
}

TEST(TLS, NegotiatesHttp2AndCarriesALargeBody) {
  FrontedVendor p;
  ASSERT_TRUE(p.ready());
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
  p.vendor.Enqueue("/v1/models", Reply::JSON(200, R"({"data":[]})"));
  p.vendor.Enqueue("/big", Reply::Text(200, big));
  auto client = tlsClient(p.ca.CertFile());

  auto small = client.Do(base::Background(), Request{.url = p.front.URL("/v1/models")});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->proto, "HTTP/2");
  auto body = small->body->ReadAll(base::Background(), 1 << 10);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"data":[]})");

  // A reader that lags makes the transfer pause and resume under HTTP/2 flow control.
  auto large = client.Do(base::Background(), Request{.url = p.front.URL("/big")});
  ASSERT_TRUE(large) << large.error().Message();
  auto got = testing::ReadInSmallPieces(*large->body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == big) << got->size() << " bytes of " << big.size();

  // The front agrees: both requests came over one connection that negotiated h2.
  auto log = p.Logged(2);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    ASSERT_EQ(line.size(), 5u);
    EXPECT_EQ(line[0], "h2");
    EXPECT_EQ(line[1], "HTTP/2");
    EXPECT_EQ(line[3], "200");
  }
  EXPECT_EQ(log[0][2], log[1][2]);
}

TEST(TLS, StreamsEventsOverHttp2) {
  FrontedVendor p;
  ASSERT_TRUE(p.ready());
  Gate more;
  p.vendor.Enqueue("/v1/chat/completions",
                   Reply::SSE().Event("one").Pause(more).Event("two").Event("[DONE]"));
  Request req{.method = "POST", .url = p.front.URL("/v1/chat/completions"), .body = "{}"};
  req.headers.Set("Content-Type", "application/json");
  auto resp = tlsClient(p.ca.CertFile()).Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->proto, "HTTP/2");
  EXPECT_EQ(resp->headers.Get("content-type"), "text/event-stream");
  // The first event arrives while the vendor still holds back the rest.
  auto first = resp->body->ReadLine(base::Background(), 1 << 16);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: one");
  EXPECT_FALSE(more.IsOpen());
  more.Open();
  EXPECT_EQ(restOfLines(*resp->body),
            (std::vector<std::string>{"", "data: two", "", "data: [DONE]", ""}));
  ASSERT_EQ(p.vendor.RequestCount(), 1u);
  EXPECT_EQ(p.vendor.Requests()[0].body, "{}");
}

// Cancelling one stream resets that stream only: its sibling on the same connection goes on.
TEST(TLS, CancellingAnHttp2StreamLeavesItsSiblingRunning) {
  FrontedVendor p;
  ASSERT_TRUE(p.ready());
  Gate hold_a;
  Gate hold_b;
  p.vendor.Enqueue("/a", Reply::SSE().Event("a1").Pause(hold_a).Event("a2"));
  p.vendor.Enqueue("/b", Reply::SSE().Event("b1").Pause(hold_b).Event("b2"));
  auto client = tlsClient(p.ca.CertFile());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = client.Do(ctx, Request{.url = p.front.URL("/a")});
  ASSERT_TRUE(a) << a.error().Message();
  auto b = client.Do(base::Background(), Request{.url = p.front.URL("/b")});
  ASSERT_TRUE(b) << b.error().Message();
  for (auto [resp, want] : {std::pair<Response*, std::string>{&*a, "data: a1"},
                            std::pair<Response*, std::string>{&*b, "data: b1"}}) {
    auto line = resp->body->ReadLine(base::Background(), 1 << 16);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, want);
  }

  cancel();
  base::Error err;
  while (!err) {
    auto line = a->body->ReadLine(base::Background(), 1 << 16);
    ASSERT_TRUE(!line || (*line && **line != "data: a2"));
    if (!line) err = line.error();
  }
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_EQ(base::As<TransportError>(err), nullptr);

  hold_a.Open();
  hold_b.Open();
  EXPECT_EQ(restOfLines(*b->body), (std::vector<std::string>{"", "data: b2", ""}));
  auto log = p.Logged(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0][0], "h2");
  EXPECT_EQ(log[0][2], log[1][2]);
}

TEST(TLS, RefusedCertificatesNameTheReason) {
  TempDir dir;
  TestCA ca(dir, "ca");
  TestCA stranger(dir, "stranger");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  testvendor::Vendor vendor;
  TLSFront good(vendor.Port(), ca.Issue("good", "IP:127.0.0.1"));
  TLSFront expired(vendor.Port(), ca.Issue("expired", "IP:127.0.0.1", -48h, -24h));
  ASSERT_TRUE(good.ready() && expired.ready());
  vendor.Handle("/", [](const testvendor::RecordedRequest&) { return Reply::Text(200, "hi"); });

  struct Case {
    std::string name;
    std::string url;
    std::string ca_file;
    std::string message;  // the start of the error's message
  };
  const std::string localhost = "https://localhost:" + std::to_string(good.port()) + "/";
  for (const Case& c : {
           Case{"unknown authority", good.URL("/"), stranger.CertFile(),
                "tls: 127.0.0.1: certificate signed by unknown authority ("},
           Case{"host name", localhost, ca.CertFile(),
                "tls: localhost: certificate is not valid for this host name ("},
           Case{"expired", expired.URL("/"), ca.CertFile(),
                "tls: 127.0.0.1: certificate has expired ("},
           Case{"no CA file", good.URL("/"), dir / "missing.pem", "error setting certificate"},
       }) {
    auto resp = tlsClient(c.ca_file).Do(base::Background(), Request{.url = c.url});
    ASSERT_FALSE(resp) << c.name;
    const auto* te = base::As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(te->kind(), TransportError::Kind::kTLS) << c.name;
    EXPECT_TRUE(te->Message().starts_with(c.message)) << c.name << ": " << te->Message();
  }
  EXPECT_EQ(vendor.RequestCount(), 0u);

  // The same front with the right authority and name is fine.
  auto ok = tlsClient(ca.CertFile()).Do(base::Background(), Request{.url = good.URL("/")});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
}

// An https proxy: TLS to stunnel, which hands the bytes to tinyproxy.
struct HttpsProxy {
  TinyProxy tiny;
  TLSTunnel tls;
  explicit HttpsProxy(const TestCA& ca) : tls(tiny.port(), ca.Issue("proxy", "IP:127.0.0.1")) {}
  bool ready() const { return tiny.ready() && tls.ready(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(tls.port()); }
};

TEST(TLS, HttpsProxyCarriesPlainAndTunnelledRequests) {
  FrontedVendor p;
  ASSERT_TRUE(p.ready());
  HttpsProxy proxy(p.ca);
  ASSERT_TRUE(proxy.ready());
  p.vendor.Handle("/hello", [](const testvendor::RecordedRequest& r) {
    return Reply::Text(200, "via " + r.Header("Via"));
  });
  auto client = tlsClient(p.ca.CertFile(), FixedProxy(proxy.URL()));

  // A plain http target: the request itself goes to the proxy, inside TLS.
  auto plain = client.Do(base::Background(), Request{.url = p.vendor.URL() + "/hello"});
  ASSERT_TRUE(plain) << plain.error().Message();
  auto text = plain->body->ReadAll(base::Background(), 1 << 10);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("tinyproxy"), std::string::npos) << *text;

  // An https target: CONNECT inside TLS to the proxy, then TLS and HTTP/2 to the front.
  auto tunnelled = client.Do(base::Background(), Request{.url = p.front.URL("/hello")});
  ASSERT_TRUE(tunnelled) << tunnelled.error().Message();
  EXPECT_EQ(tunnelled->status, 200);
  EXPECT_EQ(tunnelled->proto, "HTTP/2");
  EXPECT_NE(proxy.tiny.Log().find("CONNECT 127.0.0.1:" + std::to_string(p.front.port())),
            std::string::npos);
  EXPECT_EQ(p.vendor.RequestCount(), 2u);

  // A proxy certificate that does not check out is named as the proxy's, whatever the target.
  TestCA stranger(p.dir, "stranger");
  for (const std::string& url : {p.vendor.URL() + "/hello", p.front.URL("/hello")}) {
    auto refused = tlsClient(stranger.CertFile(), FixedProxy(proxy.URL()))
                       .Do(base::Background(), Request{.url = url});
    ASSERT_FALSE(refused) << url;
    const auto* te = base::As<TransportError>(refused.error());
    ASSERT_NE(te, nullptr) << refused.error().Message();
    EXPECT_EQ(te->kind(), TransportError::Kind::kTLS);
    EXPECT_TRUE(
        te->Message().starts_with("tls: proxy 127.0.0.1: certificate signed by unknown authority"))
        << url << ": " << te->Message();
  }
  EXPECT_EQ(p.vendor.RequestCount(), 2u);
}

TEST(TLS, StreamDialThroughAnHttpsProxy) {
  TempDir dir;
  TestCA ca(dir, "ca");
  TestCA stranger(dir, "stranger");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  HttpsProxy proxy(ca);
  ASSERT_TRUE(proxy.ready());
  testing::RawServer echo(testing::Echo);

  auto conn = NewStreamDialer(FixedProxy(proxy.URL()), ca.CertFile())
                  ->DialContext(base::Background(), "tcp", echo.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->NativeHandle(), -1);  // a TLS layer sits on the socket
  ASSERT_FALSE((*conn)->Write(base::Background(), "ping"));
  std::string got;
  char buf[16];
  while (got.size() < 4) {
    auto n = (*conn)->Read(base::Background(), buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping");
  (*conn)->Close();

  auto refused = NewStreamDialer(FixedProxy(proxy.URL()), stranger.CertFile())
                     ->DialContext(base::Background(), "tcp", echo.Address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "netclient: TLS handshake to https proxy 127.0.0.1: certificate signed by unknown "
            "authority");
  const auto* te = base::As<TransportError>(refused.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), TransportError::Kind::kTLS);
}

// Test builds send official names to the loopback fake; the name stays in the request and in the
// certificate check.
TEST(TLS, ConnectToKeepsTheOfficialName) {
#ifndef KESTOVAN_TEST_ENDPOINTS
  GTEST_SKIP() << "ConnectTo works in test builds only";
#endif
  // Names that never resolve (RFC 6761): were ConnectTo ignored, nothing would leave the machine.
  testing::HTTPSFake fake("DNS:release.invalid,DNS:cdn.release.invalid");
  ASSERT_TRUE(fake.ready());
  fake.Serve("/hello", 200, "hi");
  for (const char* host : {"release.invalid", "cdn.release.invalid"}) {
    auto resp = fake.Client().Do(base::Background(),
                                 Request{.url = std::string("https://") + host + "/hello"});
    ASSERT_TRUE(resp) << resp.error().Message();
    auto body = resp->body->ReadAll(base::Background(), 1 << 10);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hi");
  }
  // The fake's client goes nowhere else.
  auto elsewhere =
      fake.Client().Do(base::Background(), Request{.url = "https://unlisted.invalid/hello"});
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().Message().find("\"unlisted.invalid\" is not served here"),
            std::string::npos)
      << elsewhere.error().Message();
  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(fake.Requests()[0].host, "release.invalid");
  EXPECT_EQ(fake.Requests()[1].host, "cdn.release.invalid");

  // A name the certificate does not carry fails its check although it reaches the same server.
  TransportOptions opts = fake.Options();
  opts.ConnectTo.push_back("other.invalid:443:127.0.0.1:" + std::to_string(fake.port()));
  auto refused = HTTPClient(NewTransport(opts, ProxyChooser()))
                     .Do(base::Background(), Request{.url = "https://other.invalid/hello"});
  ASSERT_FALSE(refused);
  const auto* te = base::As<TransportError>(refused.error());
  ASSERT_NE(te, nullptr) << refused.error().Message();
  EXPECT_EQ(te->kind(), TransportError::Kind::kTLS) << te->Message();
  EXPECT_EQ(fake.RequestCount(), 2u);
}

}  // namespace
}  // namespace kestovan::netclient
