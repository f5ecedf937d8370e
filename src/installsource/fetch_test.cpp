// Guarded fetching against a cpp-httplib server on 127.0.0.1 and a real CONNECT proxy (tinyproxy).
// Names are resolved by a fake lookup, so refused ranges are tested without any connection
// leaving loopback: a refused hop never connects.
#include "installsource/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "installsource/errors.h"
#include "netclient/test_support.h"

namespace kestovan::installsource {
namespace {

// The source server: fixed replies per path, one body that stalls after its first piece until the
// server stops, and a note of every path asked for.
class FetchSourceServer {
 public:
  FetchSourceServer() {
    srv_.Get("/body", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("User-Agent"), "text/plain");
    });
    for (int code : {401, 403, 404, 500}) {
      srv_.Get("/status/" + std::to_string(code),
               [code](const httplib::Request&, httplib::Response& res) {
                 res.status = code;
                 res.set_content("no", "text/plain");
               });
    }
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      std::string body(3 * 1024 * 1024, 'x');
      for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
      res.set_content(body, "application/octet-stream");
    });
    srv_.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"), 302);
    });
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string piece(64 * 1024, 's');
        sink.write(piece.data(), piece.size());
        std::unique_lock lock(mu_);
        stall_started_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
        sink.done();
        return true;
      });
    });
    // Recorded before the handler answers, so a request is on record once its answer arrives.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Requests queue on the bound socket meanwhile; stop() needs the loop running.
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FetchSourceServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    srv_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // A URL on this server under host (a name of the fake lookup, or an address).
  std::string URL(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  bool WaitStallStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stall_started_; });
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stall_started_ = false;
  bool stopping_ = false;
  std::vector<std::string> paths_;
};

// The fake lookup: names to address lists; unknown names fail as the system resolver would.
FetchNet fakeFetchNet(netclient::ProxyChooser proxy = nullptr) {
  static const std::map<std::string, std::vector<std::string>> kNames = {
      {"loop.test", {"127.0.0.1"}},
      {"private.test", {"10.1.2.3"}},
      {"mixed.test", {"127.0.0.1", "192.168.1.1"}},
      {"mapped.test", {"::ffff:172.20.0.1"}},
      {"empty.test", {}},
  };
  FetchNet net;
  net.lookup = [](const base::Context&,
                  std::string_view host) -> base::Result<std::vector<std::string>> {
    auto it = kNames.find(std::string(host));
    if (it == kNames.end())
      return base::Fail(base::NewError(fmt::format("lookup {}: no such host", host)));
    return it->second;
  };
  net.proxy = std::move(proxy);
  return net;
}

std::string kindDetail(const base::Error& err) {
  const auto* k = base::As<errKind>(err);
  return k ? k->detail() : "<no kind: " + err.Message() + ">";
}

TEST(InstallFetch, BodiesAndStatuses) {
  FetchSourceServer srv;
  auto client = ssrfDuvedClient(fakeFetchNet());
  base::Context ctx;

  // The system resolver knows no "loop.test": the fetch by name works only because libcurl
  // connects to the address the guard checked instead of resolving the name again.
  for (std::string host : {"127.0.0.1", "loop.test"}) {
    auto text = fetchText(ctx, client, srv.URL(host, "/body"));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "hello kestovan-install/1.0");
  }

  struct statusCase {
    int code;
    const base::Error& kind;
  };
  for (const statusCase& c :
       {statusCase{401, errAuthRequired}, statusCase{403, errAuthRequired},
        statusCase{404, errSourceUnreadable}, statusCase{500, errSourceUnreadable}}) {
    std::string url = srv.URL("loop.test", "/status/" + std::to_string(c.code));
    auto text = fetchText(ctx, client, url);
    ASSERT_FALSE(text) << c.code;
    EXPECT_TRUE(base::Is(text.error(), c.kind)) << text.error().Message();
    EXPECT_EQ(kindDetail(text.error()), fmt::format("{}: HTTP {}", url, c.code));
  }
}

TEST(InstallFetch, OneClientServesConcurrentFetches) {
  FetchSourceServer srv;
  auto client = ssrfDuvedClient(fakeFetchNet());
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> fetchers;
    for (int i = 0; i < 4; ++i) {
      fetchers.emplace_back([&, i] {
        std::string host = i % 2 ? "loop.test" : "private.test";
        auto text = fetchText(base::Context(), client, srv.URL(host, "/body"));
        if (i % 2 ? text.has_value() : base::Is(text.error(), errSourceUnreadable)) ++good;
      });
    }
  }
  EXPECT_EQ(good, 4);
}

TEST(InstallFetch, LongBodyIsCutAtTheLimitWithoutError) {
  FetchSourceServer srv;
  auto text =
      fetchText(base::Context(), ssrfDuvedClient(fakeFetchNet()), srv.URL("loop.test", "/big"));
  ASSERT_TRUE(text) << text.error().Message();
  ASSERT_EQ(text->size(), kFetchMaxBody);
  EXPECT_EQ((*text)[0], 'a');
  EXPECT_EQ((*text)[4096], static_cast<char>('a' + 4096 % 26));
  EXPECT_EQ(text->back(), 'x');
}

// Every refused range, whether the name resolves to it, the URL names it, or a redirect leads to
// it; the server never sees the refused hop.
TEST(InstallFetch, RefusesInternalAddresses) {
  FetchSourceServer srv;
  auto client = ssrfDuvedClient(fakeFetchNet());
  struct refusedCase {
    std::string url;
    std::string message;  // the guard's text inside the detail
  };
  std::string redirect = srv.URL("loop.test", "/redirect?to=");
  std::vector<refusedCase> cases = {
      {srv.URL("private.test", "/body"),
       "refusing to fetch internal address private.test (resolves to 10.1.2.3)"},
      // One refused address among good ones refuses the name.
      {srv.URL("mixed.test", "/body"),
       "refusing to fetch internal address mixed.test (resolves to 192.168.1.1)"},
      // An IPv4 address in IPv6 form is tested as IPv4.
      {srv.URL("mapped.test", "/body"),
       "refusing to fetch internal address mapped.test (resolves to 172.20.0.1)"},
      {"http://[::ffff:192.168.1.1]:1/x",
       "refusing to fetch internal address ::ffff:192.168.1.1 (resolves to 192.168.1.1)"},
      {redirect + srv.URL("private.test", "/body"),
       "refusing to fetch internal address private.test (resolves to 10.1.2.3)"},
      {redirect + "http://169.254.169.254/latest/meta-data",
       "refusing to fetch internal address 169.254.169.254 (resolves to 169.254.169.254)"},
      {redirect + "ftp://127.0.0.1/file", "unsupported protocol scheme \"ftp\""},
      {srv.URL("empty.test", "/body"), "lookup empty.test: no addresses"},
  };
  for (std::string addr : {"10.1.2.3", "172.20.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                           "0.0.0.0", "[fd00::1]", "[fe80::1]", "[::]", "[ff12::1]"}) {
    std::string bare = addr.starts_with("[") ? addr.substr(1, addr.size() - 2) : addr;
    cases.push_back(
        {"http://" + addr + ":1/x",
         fmt::format("refusing to fetch internal address {} (resolves to {})", bare, bare)});
  }
  for (const refusedCase& c : cases) {
    auto text = fetchText(base::Context(), client, c.url);
    ASSERT_FALSE(text) << c.url;
    EXPECT_TRUE(base::Is(text.error(), errSourceUnreadable)) << text.error().Message();
    std::string detail = kindDetail(text.error());
    EXPECT_TRUE(detail.starts_with(c.url + ": ")) << detail;
    EXPECT_NE(detail.find(c.message), std::string::npos) << detail;
  }
  for (const std::string& path : srv.Paths()) EXPECT_EQ(path, "/redirect");

  // A redirect to loopback is followed.
  auto text = fetchText(base::Context(), client, redirect + srv.URL("loop.test", "/body"));
  ASSERT_TRUE(text) << text.error().Message();
}

TEST(InstallFetch, CancellationEndsABodyInMidStream) {
  FetchSourceServer srv;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&, cancel = cancel] {
    if (srv.WaitStallStarted()) cancel();
  });
  auto text = fetchText(ctx, ssrfDuvedClient(fakeFetchNet()), srv.URL("loop.test", "/stall"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(base::Is(text.error(), errSourceUnreadable)) << text.error().Message();
  EXPECT_TRUE(base::Is(text.error(), base::Canceled)) << text.error().Message();
}

TEST(InstallFetch, OwnDeadlineIsKeptAndNoneGetsTheDefault) {
  FetchSourceServer srv;
  // A lookup that reports how long the context it runs under has left.
  std::atomic<int64_t> left_ms{-1};
  FetchNet net = fakeFetchNet();
  net.lookup = [&](const base::Context& ctx, std::string_view) {
    left_ms = ctx.Deadline() ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                   *ctx.Deadline() - base::RealClock().Now())
                                   .count()
                             : -1;
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  };
  auto client = ssrfDuvedClient(net);
  ASSERT_TRUE(fetchText(base::Context(), client, srv.URL("any.test", "/body")));
  EXPECT_GT(left_ms, 25000);
  EXPECT_LE(left_ms, 30000);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::minutes(5));
  ASSERT_TRUE(fetchText(ctx, client, srv.URL("any.test", "/body")));
  EXPECT_GT(left_ms, 290000);
  cancel();
}

// Behind a proxy the target of every hop is still checked, and the proxy is asked for the checked
// address: tinyproxy cannot resolve the fake names, so a fetch by name only succeeds pinned.
TEST(InstallFetch, ProxiedHopsAreCheckedAndPinned) {
  netclient::testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready());
  FetchSourceServer srv;
  auto client = ssrfDuvedClient(fakeFetchNet(netclient::testing::FixedProxy(proxy.URL())));

  auto text = fetchText(base::Context(), client, srv.URL("loop.test", "/body"));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "hello kestovan-install/1.0");

  for (const std::string& url :
       {srv.URL("private.test", "/body"), srv.URL("mixed.test", "/body"),
        srv.URL("loop.test", "/redirect?to=" + srv.URL("private.test", "/body")),
        std::string("http://10.0.0.7:8080/x")}) {
    auto refused = fetchText(base::Context(), client, url);
    ASSERT_FALSE(refused) << url;
    EXPECT_NE(kindDetail(refused.error()).find("refusing to fetch internal address"),
              std::string::npos)
        << refused.error().Message();
  }
  std::string log = proxy.Log();
  EXPECT_EQ(log.find("10.0.0.7"), std::string::npos) << log;
  EXPECT_EQ(log.find("private.test"), std::string::npos) << log;
  EXPECT_EQ(log.find("mixed.test"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestovan::installsource
