// web_fetch against a cpp-httplib server on 127.0.0.1 and real proxies (tinyproxy, microsocks) on
// loopback. Names are resolved by a table, and every socket the tool opens must go to 127.0.0.1,
// so names that resolve to internal addresses are tested without traffic leaving the machine.
#include "tool/builtin/web_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "netclient/test_support.h"

namespace kestovan::tool::builtin {
namespace {

using namespace std::chrono_literals;
namespace nt = netclient::testing;

// A cpp-httplib server on 127.0.0.1 with the pages the tests fetch.
class WebFetchServer {
 public:
  WebFetchServer() {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    port_ = svr_.bind_to_any_port("127.0.0.1");
    auto text = [](std::string body, std::string type) {
      return [body, type](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, type);
      };
    };
    svr_.Get("/page", text("<html><head><title>Docs</title><script>var x = 1;</script></head>"
                           "<body><h2>Install</h2><p>Run<b>make</b>.</p></body></html>",
                           "text/html; charset=utf-8"));
    svr_.Get("/sniffed", text("<!DOCTYPE html><p>Hello&nbsp;there</p>", "text/plain"));
    svr_.Get("/json", text("{\"a\": [1, 2]}\n", "application/json"));
    svr_.Get("/blank", text("  \n\t ", "text/plain"));
    svr_.Get("/big", text(std::string(3 << 20, 'x'), "text/plain"));
    svr_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such page", "text/plain");
    });
    svr_.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    svr_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("u"));
    });
    svr_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Accept"),
                      "text/plain");
    });
    svr_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      stalled_ = true;
      for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    nt::WaitAccepting(port_);
  }
  ~WebFetchServer() {
    release_ = true;
    svr_.stop();
  }
  int port() const { return port_; }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  std::atomic<bool> stalled_{false};
  std::atomic<bool> release_{false};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
};

// Name resolution by table, with a record of the names asked and of refused sockets.
struct WebFetchFakeNet {
  std::map<std::string, std::vector<std::string>> names = {
      {"site.test", {"127.0.0.1"}},
      {"internal.test", {"10.1.2.3"}},
      {"mixed.test", {"127.0.0.1", "10.0.0.1"}},
  };
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> strays;  // sockets to anything but 127.0.0.1

  webFetchNet Net(netclient::ProxyChooser proxy = nullptr) {
    webFetchNet net;
    net.lookup = [this](const base::Context&,
                        std::string_view host) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(mu);
      asked.emplace_back(host);
      auto it = names.find(std::string(host));
      if (it == names.end()) {
        return base::Fail(base::NewError(fmt::format("lookup {}: no such host", host)));
      }
      return it->second;
    };
    net.allowConnect = [this](const std::string& address) {
      if (address == "127.0.0.1") return true;
      std::lock_guard lock(mu);
      strays.push_back(address);
      return false;
    };
    net.proxy = std::move(proxy);
    return net;
  }
};

base::Result<std::string> WebFetchCall(webFetch& tool, const std::string& url,
                                       const base::Context& ctx = base::Background()) {
  return tool.Execute(ctx, fmt::format("{{\"url\":{}}}", base::Quote(url)));
}

std::string WebFetchErr(const base::Result<std::string>& r) {
  return r ? "<ok: " + *r + ">" : r.error().Message();
}

TEST(WebFetchGuard, RefusesInternalAddressesInEveryForm) {
  const struct {
    const char* address;
    bool refused;
  } cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", false},
      {"127.5.5.5", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff12::1", true},  // link-local scope with the transient flag
      {"ff32::1", true},
      {"ff05::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", true},
      {"64:ff9b::a00:1", true},     // NAT64 of 10.0.0.1
      {"64:ff9b::808:808", false},  // NAT64 of 8.8.8.8
      {"2002:a9fe:a9fe::1", true},  // 6to4 of 169.254.169.254
      {"2002:c0a8:101::", true},    // 6to4 of 192.168.1.1
      {"2002:808:808::1", false},   // 6to4 of 8.8.8.8
      {"::10.0.0.1", true},         // IPv4-compatible
      {"::100.64.0.1", true},
      {"::8.8.8.8", false},
      {"::0.0.0.2", true},
      {"not-an-address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockedFetchIP(c.address), c.refused) << c.address;
  }
}

TEST(WebFetchHTML, ConvertsPagesToText) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<h2>Install</h2><p>Run<b>make</b>.</p>", "## Install\n\nRun make."},
      {"<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"<table><tr><td>x</td><td>y</td></tr></table>", "x | y"},
      {"<p>See <a href=\" /docs \">Docs</a> and <a>plain</a>.</p>", "See Docs (/docs) and plain."},
      {"<pre>line one\n    line two</pre><p>after</p>",
       "```\nline one\n    line two\n```\n\nafter"},
      {"<p>a<script>alert(1)</script><style>p{}</style>b</p>", "a b"},
      {"<p>x&nbsp;y &amp; z</p>", "x y & z"},
      {"a<br><br><br><br>b", "a\nb"},
      {"<title>T</title><blockquote>q</blockquote>", "# T\n\n> q"},
      {"<h1>A</h1><h4>B</h4><h6>C</h6>", "# A\n\n#### B\n\n#### C"},
      {"<div>one</div><div>two</div><span>three</span>", "one\ntwo\nthree"},
      {"<p>Hello,<i>world</i>!</p>", "Hello, world!"},
      {"<a href=/x>unclosed", "unclosed"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
  }
  // A page nested far deeper than any real one is cut where the nesting grows too deep.
  std::string deep = "<!DOCTYPE html><p>top</p><script>'</div>'</script>";
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  EXPECT_EQ(htmlToText(deep + "deep"), "top");
  std::string list = "<ul>";  // elements closed by their next sibling do not nest
  for (int i = 0; i < 3000; ++i) list += "<li>x<p>y";
  EXPECT_TRUE(htmlToText(list + "</ul><p>end</p>").ends_with("- x\ny\nend"));
  EXPECT_EQ(normalizeHTMLText("a \t\r\n \n\t\n\nb  \n"), "a\n\nb");
  EXPECT_EQ(normalizeHTMLText("<pre>\n\n\n\nx"), "<pre>\n\nx");
  EXPECT_EQ(normalizeHTMLText("a\n\nb"), "a\n\nb");
  EXPECT_TRUE(looksLikeHTML("  <!DOCTYPE HTML>"));
  EXPECT_FALSE(looksLikeHTML(std::string(600, ' ') + "<html>"));
  EXPECT_EQ(contentTypeShort("text/html ; charset=utf-8"), "text/html");
}

TEST(WebFetchTool, RefusesBadArguments) {
  webFetch tool;
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"url":"ftp://example.com/x"})", "url must be an absolute http(s) address"},
      {R"({"url":"example.com/x"})", "url must be an absolute http(s) address"},
      {R"({"url":"http://[::1"})", "url must be an absolute http(s) address"},
      {R"({"url":""})", "url is required"},
      {R"({"other":1})", "url is required"},
      {R"({"url":7})", "invalid args: "},
      {"[", "invalid args: "},
  };
  for (const auto& c : cases) {
    auto r = tool.Execute(base::Background(), c.args);
    EXPECT_TRUE(WebFetchErr(r).starts_with(c.error)) << c.args << ": " << WebFetchErr(r);
  }
}

TEST(WebFetchTool, FetchesPagesDirectly) {
  WebFetchServer server;
  WebFetchFakeNet fake;
  webFetch tool(netclient::ProxySpec{.Mode = "off"}, fake.Net());
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {server.URL("/page"),
       "status 200 OK \u00b7 text/html \u00b7 123 bytes\n\n# Docs\n\n## "
       "Install\n\nRun make."},
      {server.URL("/sniffed"), "status 200 OK \u00b7 text/plain \u00b7 38 bytes\n\nHello there"},
      {server.URL("/json"),
       "status 200 OK \u00b7 application/json \u00b7 14 bytes\n\n"
       "{\"a\": [1, 2]}"},
      {server.URL("/missing"),
       "status 404 Not Found \u00b7 text/plain \u00b7 12 bytes\n\n"
       "no such page"},
      {server.URL("/blank"), "(empty body \u2014 status 200 OK)"},
      {server.URL("/agent"),
       "status 200 OK \u00b7 text/plain \u00b7 84 bytes\n\n"
       "kestovan-web-fetch/1.0|text/html,text/plain,text/markdown,"
       "application/json,*/*;q=0.5"},
      // A name checked and pinned: the connection goes to the address the table gave.
      {server.URL("/page", "site.test"), "status 200 OK \u00b7 text/html \u00b7 123 bytes"},
      {server.URL("/to?u=" + server.URL("/json", "site.test")),
       "status 200 OK \u00b7 application/json \u00b7 14 bytes"},
  };
  for (const auto& c : cases) {
    auto r = WebFetchCall(tool, c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_TRUE(r->starts_with(c.want)) << c.url << ": " << *r;
  }
  auto big = WebFetchCall(tool, server.URL("/big"));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_TRUE(big->starts_with("status 200 OK \u00b7 text/plain \u00b7 1048576 bytes\n\n")) << *big;
  EXPECT_EQ(big->size(),
            std::string("status 200 OK \u00b7 text/plain \u00b7 1048576 bytes\n\n").size() +
                kWebFetchMaxBody);
  EXPECT_TRUE(fake.strays.empty());
}

TEST(WebFetchTool, RefusesInternalAddressesAtEveryHop) {
  WebFetchServer server;
  WebFetchFakeNet fake;
  webFetch tool(netclient::ProxySpec{.Mode = "off"}, fake.Net());
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {server.URL("/page", "internal.test"),
       "refusing to fetch internal address internal.test (resolves to 10.1.2.3)"},
      {server.URL("/page", "mixed.test"),
       "refusing to fetch internal address mixed.test (resolves to 10.0.0.1)"},
      {server.URL("/to?u=" + server.URL("/page", "internal.test")),
       "refusing to fetch internal address internal.test (resolves to 10.1.2.3)"},
      {server.URL("/to?u=http://[::ffff:a9fe:a9fe]/latest"),
       "refusing to fetch internal address ::ffff:a9fe:a9fe (resolves to 169.254.169.254)"},
      {server.URL("/page", "nowhere.test"), "lookup nowhere.test: no such host"},
      {server.URL("/loop"), "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    std::string err = WebFetchErr(WebFetchCall(tool, c.url));
    EXPECT_TRUE(err.starts_with("fetch " + c.url + ": ")) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.url << ": " << err;
  }
  EXPECT_TRUE(fake.strays.empty());
}

TEST(WebFetchTool, CallerCancelEndsTheTransfer) {
  WebFetchServer server;
  WebFetchFakeNet fake;
  webFetch tool(netclient::ProxySpec{.Mode = "off"}, fake.Net());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    nt::WaitUntil([&] { return server.stalled_.load(); });
    cancel();
  });
  std::string err = WebFetchErr(WebFetchCall(tool, server.URL("/stall"), ctx));
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
}

// A fake HTTP proxy that notes the CONNECT request line and refuses the tunnel: it never
// connects anywhere.
TEST(WebFetchProxy, ChecksLiteralTargetsAndLeavesNamesToTheProxy) {
  nt::Notes seen;
  nt::RawServer proxy([&](int fd) {
    std::string head = nt::ReadHead(fd);
    seen.Set("line", head.substr(0, head.find("\r\n")));
    nt::WriteAll(fd, "HTTP/1.1 502 Whatever\r\nContent-Length: 0\r\n\r\n");
  });
  WebFetchFakeNet fake;
  webFetch tool(netclient::ProxySpec{.Mode = "custom", .URL = "http://" + proxy.Address()},
                fake.Net());

  std::string err = WebFetchErr(WebFetchCall(tool, "http://10.0.0.5/x"));
  EXPECT_NE(err.find("refusing to fetch internal address 10.0.0.5 (resolves to 10.0.0.5)"),
            std::string::npos)
      << err;
  EXPECT_EQ(proxy.accepted(), 0);

  err = WebFetchErr(WebFetchCall(tool, "http://internal.test/x"));
  EXPECT_NE(err.find("proxy CONNECT failed: 502 Bad Gateway"), std::string::npos) << err;
  EXPECT_EQ(seen.Get("line"), "CONNECT internal.test:80 HTTP/1.1");
  EXPECT_TRUE(fake.asked.empty());

  // Mode "auto" takes the proxy from the environment.
  std::optional<std::string> saved = base::env::Lookup("HTTP_PROXY");
  base::env::Set("HTTP_PROXY", "http://" + proxy.Address());
  webFetch from_env(netclient::ProxySpec{.Mode = "auto"}, fake.Net());
  err = WebFetchErr(WebFetchCall(from_env, "http://docs.test:8080/x"));
  if (saved) {
    base::env::Set("HTTP_PROXY", *saved);
  } else {
    base::env::Unset("HTTP_PROXY");
  }
  EXPECT_NE(err.find("proxy CONNECT failed: 502 Bad Gateway"), std::string::npos) << err;
  EXPECT_EQ(seen.Get("line"), "CONNECT docs.test:8080 HTTP/1.1");

  webFetch broken(netclient::ProxySpec{.Mode = "custom", .URL = "ftp://proxy"});
  err = WebFetchErr(WebFetchCall(broken, "http://internal.test/x"));
  EXPECT_NE(err.find("resolve proxy: "), std::string::npos) << err;

  webFetch closed(netclient::ProxySpec{.Mode = "custom",
                                       .URL = fmt::format("http://127.0.0.1:{}", nt::FreePort())},
                  fake.Net());
  err = WebFetchErr(WebFetchCall(closed, "http://internal.test/x"));
  EXPECT_NE(err.find("connect to proxy 127.0.0.1:"), std::string::npos) << err;
}

TEST(WebFetchProxy, TunnelsThroughTinyproxy) {
  WebFetchServer server;
  nt::TinyProxy open_proxy;
  nt::TinyProxy auth_proxy("fetcher", "s3cret");
  ASSERT_TRUE(open_proxy.ready() && auth_proxy.ready());
  WebFetchFakeNet fake;
  auto via = [&](std::string proxy_url) {
    return webFetch(netclient::ProxySpec{.Mode = "off"}, fake.Net(nt::FixedProxy(proxy_url)));
  };

  webFetch plain = via(open_proxy.URL());
  auto r = WebFetchCall(plain, server.URL("/json"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->starts_with("status 200 OK \u00b7 application/json")) << *r;
  EXPECT_NE(open_proxy.Log().find("CONNECT"), std::string::npos) << open_proxy.Log();

  webFetch no_auth = via(auth_proxy.URL());
  std::string err = WebFetchErr(WebFetchCall(no_auth, server.URL("/json")));
  EXPECT_NE(err.find("proxy CONNECT failed: 407 Proxy Authentication Required"), std::string::npos)
      << err;

  webFetch with_auth = via(fmt::format("http://fetcher:s3cret@127.0.0.1:{}", auth_proxy.port()));
  r = WebFetchCall(with_auth, server.URL("/to?u=/missing"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->starts_with("status 404 Not Found")) << *r;
  EXPECT_TRUE(fake.strays.empty());
}

TEST(WebFetchProxy, GoesThroughSocks5AndLetsTheProxyResolve) {
  WebFetchServer server;
  nt::MicroSocks socks;
  ASSERT_TRUE(socks.ready());
  WebFetchFakeNet fake;
  for (const char* scheme : {"socks5", "socks5h"}) {
    webFetch tool(netclient::ProxySpec{.Mode = "off"},
                  fake.Net(nt::FixedProxy(fmt::format("{}://127.0.0.1:{}", scheme, socks.port()))));
    auto r = WebFetchCall(tool, server.URL("/page"));
    ASSERT_TRUE(r) << scheme << ": " << r.error().Message();
    EXPECT_TRUE(r->starts_with("status 200 OK \u00b7 text/html")) << *r;
  }

  // A fake SOCKS5 proxy notes the name it is asked for and refuses the connection.
  nt::Notes seen;
  nt::RawServer fake_socks([&](int fd) {
    auto take = [fd](void* buf, size_t n) {
      return ::recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n);
    };
    unsigned char hello[2];
    unsigned char methods[255];
    if (!take(hello, 2) || !take(methods, hello[1])) return;
    nt::WriteAll(fd, std::string("\x05\x00", 2));
    unsigned char head[5];
    if (!take(head, 5) || head[3] != 3) return;
    std::string name(head[4], '\0');
    if (!take(name.data(), name.size())) return;
    seen.Set("name", name);
    nt::WriteAll(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  });
  webFetch tool(netclient::ProxySpec{.Mode = "custom", .URL = "socks5://" + fake_socks.Address()},
                fake.Net());
  std::string err = WebFetchErr(WebFetchCall(tool, "http://internal.test/x"));
  EXPECT_TRUE(err.starts_with("fetch http://internal.test/x: ")) << err;
  EXPECT_EQ(seen.Get("name"), "internal.test");
  EXPECT_TRUE(fake.asked.empty());

  int before = fake_socks.accepted();
  err = WebFetchErr(WebFetchCall(tool, "http://[fd00::5]/x"));
  EXPECT_NE(err.find("refusing to fetch internal address fd00::5 (resolves to fd00::5)"),
            std::string::npos)
      << err;
  EXPECT_EQ(fake_socks.accepted(), before);
}

}  // namespace
}  // namespace kestovan::tool::builtin
