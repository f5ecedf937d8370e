// The origin test, URL resolution, header names and redirect following shared by the HTTP
// transports, against cpp-httplib servers on 127.0.0.1.
#include "mcp/http_common.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kestovan::mcp {
namespace {

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, running until destroyed.
class HttpCommonTestServer {
 public:
  HttpCommonTestServer() {
    // httplib takes ownership of the pool returned here. Four threads let one server handle
    // several connections at once.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    // Binding here, before Start, fixes the port early, so URL gives the right address while
    // handlers are still being registered.
    port_ = svr_.bind_to_any_port("127.0.0.1");
  }
  ~HttpCommonTestServer() {
    // The listening thread returns only once the server is stopped, so stop has to come before
    // join.
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  httplib::Server& svr() { return svr_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// Each pair is judged on scheme, host and effective port only. Paths and user information differ
// in several rows that still count as the same origin, and text that does not parse with a scheme
// is never the same, even as itself.
TEST(SameHTTPOrigin, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://example.com/mcp", "http://example.com:80/other", true},
      {"HTTP://Example.COM/a", "http://example.com/b", true},
      {"https://example.com/a", "https://example.com:443/b", true},
      {"https://example.com/a", "http://example.com/a", false},
      {"http://example.com:8080/a", "http://example.com:8081/a", false},
      {"http://example.com/a", "http://example.com:8080/a", false},
      {"http://example.com/a", "http://other.com/a", false},
      {"http://example.com:080/a", "http://example.com:80/a", false},  // ports compare exactly
      {"ws://example.com/a", "ws://example.com:80/a", false},          // no default port for ws
      {"ws://example.com/a", "WS://EXAMPLE.com/b", true},
      {"http://user:pw@example.com/a", "http://example.com/b", true},
      {"", "http://example.com/", false},
      {"not a url", "not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameHTTPOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(HttpCommon, ResolveAndCanonicalNames) {
  EXPECT_EQ(*resolveHTTPURL("http://h:1/a/b?q=1", "/messages?s=2"), "http://h:1/messages?s=2");
  EXPECT_EQ(*resolveHTTPURL("http://h:1/a/b", "c"), "http://h:1/a/c");
  EXPECT_EQ(*resolveHTTPURL("http://h:1/a/b", "//other:2/x"), "http://other:2/x");
  EXPECT_EQ(*resolveHTTPURL("http://h:1/a", "https://o/x"), "https://o/x");
  // The base has no scheme, so libcurl rejects it before the reference is looked at.
  EXPECT_FALSE(resolveHTTPURL("not absolute", "x"));

  EXPECT_EQ(canonicalHeaderKey("accept"), "Accept");
  EXPECT_EQ(canonicalHeaderKey("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(canonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  // The letter after "-" is raised only if it comes directly after it: in "x-1a" the digit takes
  // that place and "a" stays lower case.
  EXPECT_EQ(canonicalHeaderKey("x-1a"), "X-1a");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");

  netclient::Header h;
  h.Set("Accept", "application/json, text/event-stream");
  // "accept" has to replace the "Accept" set above rather than add a second field, while
  // "authorization" is new and is therefore expected last in Fields.
  setSpecHeaders(h, {{"accept", "application/json"}, {"authorization", "Bearer t"}});
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(h.Fields().back().first, "Authorization");
}

// 307 and 308 repeat the POST with its body, 301-303 become a GET without body; a redirect to
// another port is handed back, unfollowed.
TEST(HttpCommon, RedirectsFollowedOnlyWithinTheOrigin) {
  HttpCommonTestServer other;
  std::mutex mu;
  std::vector<std::string> seen;
  // Records "METHOD path body content-type". Handlers run on server threads, hence the lock.
  auto note = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path + " " + req.body + " " +
                   req.get_header_value("Content-Type"));
  };
  other.svr().Post("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("other", "text/plain");
  });
  other.Start();
  HttpCommonTestServer s;
  // code is captured by value because the handlers run long after this loop variable has gone.
  for (int code : {301, 302, 303, 307, 308}) {
    s.svr().Post("/r" + std::to_string(code),
                 [&, code](const httplib::Request& req, httplib::Response& res) {
                   note(req);
                   res.status = code;
                   res.set_header("Location", "/target");
                 });
  }
  s.svr().Post("/cross", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = 307;
    res.set_header("Location", other.URL("/elsewhere"));
  });
  s.svr().Post("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  auto target = [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("done", "text/plain");
  };
  s.svr().Post("/target", target);
  // The target is registered for GET as well as POST, since redirects 301 to 303 arrive as a GET.
  s.svr().Get("/target", target);
  s.Start();

  netclient::HTTPClient client = newMCPHTTPClient();
  auto post = [&](std::string path) {
    netclient::Request req;
    req.method = "POST";
    req.url = s.URL(path);
    req.headers.Set("Content-Type", "application/json");
    req.body = "{\"x\":1}";
    return doSameOrigin(client, base::Background(), std::move(req));
  };
  struct Case {
    int code;
    std::string second;
  };
  // The GET rows end in two spaces: body and Content-Type are both empty, but the separators in
  // front of them remain. The 307 and 308 rows show both repeated.
  for (const Case& c :
       {Case{301, "GET /target  "}, Case{302, "GET /target  "}, Case{303, "GET /target  "},
        Case{307, "POST /target {\"x\":1} application/json"},
        Case{308, "POST /target {\"x\":1} application/json"}}) {
    seen.clear();
    auto resp = post("/r" + std::to_string(c.code));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(*resp->body->ReadAll(base::Background(), 100), "done");
    std::lock_guard lock(mu);
    // Two requests per code: the redirecting one and the one that followed it.
    ASSERT_EQ(seen.size(), 2u) << c.code;
    EXPECT_EQ(seen[1], c.second) << c.code;
  }

  seen.clear();
  auto cross = post("/cross");
  ASSERT_TRUE(cross) << cross.error().Message();
  // The 307 itself comes back as a successful result, and its Location still names the other
  // server. A different port is enough to make another origin.
  EXPECT_EQ(cross->status, 307);
  EXPECT_EQ(cross->headers.Get("Location"), other.URL("/elsewhere"));
  {
    std::lock_guard lock(mu);
    // Only /cross was recorded. A followed redirect would have added an entry from /elsewhere,
    // which uses the same note function.
    EXPECT_EQ(seen.size(), 1u);
  }

  // /loop redirects to itself within the origin, so only the redirect limit can end this exchange.
  auto loop = post("/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos)
      << loop.error().Message();
}

}  // namespace
}  // namespace kestovan::mcp
