// The legacy SSE transport against cpp-httplib peers on 127.0.0.1: a stream the test writes event
// by event, and a message endpoint that records every POST and answers as the test says.
#include "mcp/sse_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "mcp/stdio.h"

namespace kestovan::mcp {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kSSETestWait = std::chrono::seconds(10);

// One POST as the peer received it.
struct ssePeerPost {
  std::string path;  // with the query
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  base::Json Json() const { return base::ParseJson(body).value_or(base::Json()); }
};

// The peer's answer to GET: status and content type; a non-stream answer has body text instead.
struct ssePeerGet {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
};

// A loopback peer: GET /sse (or /old, which redirects there; /away redirects to another origin)
// opens the stream; the test appends raw bytes with Send and ends it with End. Every POST is
// recorded and answered by the function given to OnPost (202 with an empty body by default).
class ssePeer {
 public:
  struct Answer {
    int status = 202;
    std::string body;
  };
  explicit ssePeer(ssePeerGet get = {}) : get_(std::move(get)) {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    svr_.set_keep_alive_max_count(1);
    svr_.Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/v2/sse", 302);
    });
    svr_.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("http://localhost:{}/sse", port_), 302);
    });
    svr_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        getHeaders_.push_back(req.headers);
      }
      cv_.notify_all();
      res.status = get_.status;
      if (!get_.body.empty()) {
        res.set_content(get_.body, get_.content_type);
        return;
      }
      res.set_chunked_content_provider(get_.content_type, [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !out_.empty() || ended_; });
        if (stopping_) return false;
        while (!out_.empty()) {
          std::string chunk = std::move(out_.front());
          out_.pop_front();
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        if (ended_) sink.done();
        return true;
      });
    });
    svr_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ssePeerPost post{req.target, req.body, req.headers};
      std::function<Answer(const ssePeerPost&)> answer;
      {
        std::lock_guard lock(mu_);
        posts_.push_back(post);
        answer = onPost_;
      }
      cv_.notify_all();
      Answer a = answer ? answer(post) : Answer{};
      res.status = a.status;
      res.set_content(a.body, "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }

  ~ssePeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path = "/sse") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int Port() const { return port_; }

  // Answers each later POST; may Send on the stream. Runs on a server thread.
  void OnPost(std::function<Answer(const ssePeerPost&)> fn) {
    std::lock_guard lock(mu_);
    onPost_ = std::move(fn);
  }

  void Send(std::string raw) {
    {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(raw));
    }
    cv_.notify_all();
  }
  void Event(std::string_view event, std::string_view data) {
    Send(fmt::format("event: {}\ndata: {}\n\n", event, data));
  }
  void Message(std::string_view data) { Send(fmt::format("data: {}\n\n", data)); }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  std::vector<ssePeerPost> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // The first n POSTs, waiting for them (fewer after the bound).
  std::vector<ssePeerPost> WaitPosts(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kSSETestWait, [&] { return posts_.size() >= n; });
    return posts_;
  }
  httplib::Headers WaitGet() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kSSETestWait, [&] { return !getHeaders_.empty(); });
    return getHeaders_.empty() ? httplib::Headers() : getHeaders_.front();
  }

 private:
  const ssePeerGet get_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool ended_ = false;
  bool stopping_ = false;
  std::vector<ssePeerPost> posts_;
  std::vector<httplib::Headers> getHeaders_;
  std::function<Answer(const ssePeerPost&)> onPost_;
};

// An answer on the stream to each request POSTed, echoing its method as the result.
ssePeer::Answer sseEchoResult(ssePeer& peer, const ssePeerPost& post) {
  const base::Json req = post.Json();
  if (req.contains("id") && req.contains("method")) {
    base::Json resp = {
        {"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"method", req["method"]}}}};
    peer.Message(base::CompactJson(resp));
  }
  return {};
}

Spec sseSpec(std::string url) {
  Spec spec;
  spec.Name = "s";
  spec.Type = "sse";
  spec.URL = std::move(url);
  return spec;
}

std::unique_ptr<sseTransport> sseOpen(const Spec& spec) {
  auto t = newSSETransport(base::Background(), spec);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

std::string sseErrText(const base::Result<std::string>& r) {
  return r ? "success: " + *r : r.error().Message();
}

TEST(SSETransport, ConstructorRefusesBlankAndInvalidURLs) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"", R"(sse plugin "s": url is required)"},
      {"  \t", R"(sse plugin "s": url is required)"},
      {"localhost:8080", R"(sse plugin "s": invalid url "localhost:8080")"},
      {"/sse", R"(sse plugin "s": invalid url "/sse")"},
      {"http:///sse", R"(sse plugin "s": invalid url "http:///sse")"},
      {"http://a b/", R"(sse plugin "s": invalid url "http://a b/")"},
  };
  for (const Case& c : cases) {
    auto t = newSSETransport(base::Background(), sseSpec(c.url));
    ASSERT_FALSE(t) << c.url;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// The endpoint is resolved against the stream's final URL (after a same-origin redirect); a
// second endpoint event is ignored; comments, other event names and blank names behave as the
// format says; multi-line data are joined.
TEST(SSETransport, EndpointAfterRedirectCallsNotifyAndEventForms) {
  ssePeer peer;
  peer.OnPost([&](const ssePeerPost& post) { return sseEchoResult(peer, post); });
  Spec spec = sseSpec(peer.URL("/old"));
  spec.Headers = {{"x-api-key", "k1"}, {"accept", "text/event-stream, */*"}};
  auto t = sseOpen(spec);
  ASSERT_TRUE(t);

  peer.Send(": a comment\n\n");
  peer.Event("endpoint", "  messages?session=7  ");
  peer.Event("endpoint", "/elsewhere");
  auto r = t->call(base::Background(), "initialize", base::Json::object());
  ASSERT_TRUE(r) << sseErrText(r);
  EXPECT_EQ(*r, R"({"method":"initialize"})");

  const httplib::Headers get = peer.WaitGet();
  auto header = [](const httplib::Headers& h, const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header(get, "Accept"), "text/event-stream, */*");
  EXPECT_EQ(header(get, "X-Api-Key"), "k1");

  ASSERT_FALSE(t->notify(base::Background(), "notifications/initialized", base::Json::object()));
  auto posts = peer.Posts();
  ASSERT_EQ(posts.size(), 2u);
  for (const ssePeerPost& p : posts) {
    EXPECT_EQ(p.path, "/v2/messages?session=7");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.Header("Accept"), "text/event-stream, */*");
    EXPECT_EQ(p.Header("X-Api-Key"), "k1");
  }
  EXPECT_EQ(posts[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(posts[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");

  // Event forms: only unnamed, blank-named and "message" events are messages.
  peer.OnPost([&](const ssePeerPost& post) {
    const int64_t id = post.Json().value("id", int64_t{0});
    peer.Send(
        fmt::format("event: other\ndata: {{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":1}}\n\n", id));
    peer.Send(
        fmt::format("event:\n: note\ndata: {{\"jsonrpc\":\"2.0\",\n"
                    "data:  \"id\":{},\r\ndata:\"result\":2}}\nretry: 5\n\n",
                    id));
    return ssePeer::Answer{};
  });
  r = t->call(base::Background(), "tools/list", std::nullopt);
  ASSERT_TRUE(r) << sseErrText(r);
  EXPECT_EQ(*r, "2");

  peer.OnPost([&](const ssePeerPost& post) {
    const int64_t id = post.Json().value("id", int64_t{0});
    peer.Event(
        " message ",
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"no"}}}})", id));
    return ssePeer::Answer{};
  });
  r = t->call(base::Background(), "tools/call", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(plugin "s": rpc error -32000: no)");
  ASSERT_TRUE(base::As<rpcError>(r.error()));
}

TEST(SSETransport, ProgressAndUnterminatedFinalEvent) {
  ssePeer peer;
  peer.OnPost([&](const ssePeerPost& post) {
    const int64_t id = post.Json().value("id", int64_t{0});
    peer.Message(
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"kestovan-1","progress":1,"total":2,"message":"half"}})");
    // The response is the stream's last event, without the closing empty line.
    peer.Send(fmt::format("data: {{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{{}}}}", id));
    peer.End();
    return ssePeer::Answer{};
  });
  auto t = sseOpen(sseSpec(peer.URL()));
  ASSERT_TRUE(t);
  peer.Event("endpoint", "/messages");
  std::vector<std::string> seen;
  auto unregister =
      t->registerProgress("kestovan-1", [&](std::string_view msg) { seen.emplace_back(msg); });
  auto r = t->call(base::Background(), "tools/call", std::nullopt);
  unregister();
  ASSERT_TRUE(r) << sseErrText(r);
  EXPECT_EQ(*r, "{}");
  EXPECT_EQ(seen.size(), 1u);

  // The stream has ended since: later calls fail with the end of the stream.
  r = t->call(base::Background(), "tools/list", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(plugin "s": tools/list: EOF)");
  EXPECT_TRUE(base::Is(r.error(), ErrEOF));
}

// The stream fails before any endpoint: every call reports why.
TEST(SSETransport, StreamRefusedOrEndedBeforeEndpoint) {
  struct Case {
    const char* what;
    int status;
    std::string content_type;
    std::string body;
    bool end;
    std::string want;  // {url} stands for the stream's URL
  } cases[] = {
      {"html page", 200, "text/html; charset=utf-8", "<html>sign in</html>", false,
       R"(plugin "s": initialize: GET {url}: expected text/event-stream, got "text/html; charset=utf-8")"},
      {"error status", 503, "text/plain", "  busy  \n", false,
       R"(plugin "s": initialize: GET {url}: http 503: busy)"},
      {"redirect to another origin", 0, "", "", false,
       R"(plugin "s": initialize: GET {url}: http 302: )"},
      {"stream ends", 200, "text/event-stream", "", true, R"(plugin "s": initialize: EOF)"},
      {"capitals, then end", 200, "Text/Event-Stream; charset=utf-8", "", true,
       R"(plugin "s": initialize: EOF)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ssePeer peer({c.status, c.content_type, c.body});
    if (c.end) {
      peer.Message(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
      peer.End();
    }
    const std::string url = peer.URL(c.status == 0 ? "/away" : "/sse");
    auto t = sseOpen(sseSpec(url));
    ASSERT_TRUE(t);
    auto r = t->call(base::Background(), "initialize", std::nullopt);
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    EXPECT_EQ(r.error().Message(), want);
    want.replace(want.find("initialize"), 10, "n");
    EXPECT_EQ(t->notify(base::Background(), "n", std::nullopt).Message(), want);
    EXPECT_TRUE(peer.Posts().empty());
  }
}

// An endpoint of another origin, or one that does not parse, is refused: nothing is ever posted,
// a later endpoint is ignored, and a server request that arrives later is not answered.
TEST(SSETransport, CrossOriginEndpointRefused) {
  for (const std::string other : {"http://localhost:{port}/messages", "http://127.0.0.1:1/messages",
                                  "https://127.0.0.1:{port}/m", "http://[::1/messages"}) {
    ssePeer peer;
    std::string endpoint = other;
    if (auto at = endpoint.find("{port}"); at != std::string::npos) {
      endpoint.replace(at, 6, std::to_string(peer.Port()));
    }
    SCOPED_TRACE(endpoint);
    auto t = sseOpen(sseSpec(peer.URL()));
    ASSERT_TRUE(t);
    peer.Event("endpoint", endpoint);
    auto r = t->call(base::Background(), "initialize", std::nullopt);
    ASSERT_FALSE(r);
    const std::string refusal =
        endpoint.starts_with("http://[")
            ? fmt::format("parse {}: ", base::Quote(endpoint))
            : fmt::format("server announced cross-origin endpoint {}", endpoint);
    EXPECT_THAT(r.error().Message(), StartsWith(R"(plugin "s": initialize: )" + refusal));
    peer.Message(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
    peer.Event("endpoint", "/messages");
    EXPECT_THAT(t->notify(base::Background(), "n", std::nullopt).Message(),
                StartsWith(R"(plugin "s": n: )" + refusal));
    t->close();
    t.reset();  // joins the tasks: any reply would have been posted by now
    EXPECT_TRUE(peer.Posts().empty());
  }
}

// Server requests are answered in order by POSTs of the reply task.
TEST(SSETransport, ServerRequestsAnswered) {
  ssePeer peer;
  Spec spec = sseSpec(peer.URL());
  spec.WorkspaceRoot = "/work/space";
  auto t = sseOpen(spec);
  ASSERT_TRUE(t);
  peer.Event("endpoint", "/messages");
  peer.Message(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
  peer.Message(R"({"jsonrpc":"2.0","id":7,"method":"roots/list","params":{}})");
  peer.Message(R"({"jsonrpc":"2.0","id":{"x":1},"method":"sampling/createMessage"})");
  peer.Message(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");  // a notification
  auto posts = peer.WaitPosts(3);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, R"({"jsonrpc":"2.0","id":"a","result":{}})");
  EXPECT_EQ(
      posts[1].body,
      R"({"jsonrpc":"2.0","id":7,"result":{"roots":[{"uri":"file:///work/space","name":"space"}]}})");
  EXPECT_EQ(
      posts[2].body,
      R"({"jsonrpc":"2.0","id":{"x":1},"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(posts[0].path, "/messages");
  t.reset();
  EXPECT_EQ(peer.Posts().size(), 3u);
}

// A reply that cannot be posted fails the transport: the waiting call fails with it, and no
// later reply is posted.
TEST(SSETransport, FailedReplyFailsTransport) {
  ssePeer peer;
  peer.OnPost([](const ssePeerPost& post) {
    if (post.Json().contains("method")) return ssePeer::Answer{};
    return ssePeer::Answer{500, "  nope \n"};
  });
  auto t = sseOpen(sseSpec(peer.URL()));
  ASSERT_TRUE(t);
  peer.Event("endpoint", "/messages");
  auto waiting = std::async(
      std::launch::async, [&] { return t->call(base::Background(), "tools/list", std::nullopt); });
  ASSERT_EQ(peer.WaitPosts(1).size(), 1u);
  peer.Message(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(plugin "s": tools/list: reply to ping: http 500: nope)");

  peer.Message(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  r = t->call(base::Background(), "tools/list", std::nullopt);
  EXPECT_EQ(sseErrText(r), R"(plugin "s": tools/list: reply to ping: http 500: nope)");
  // Notifications still go out once the endpoint was known.
  EXPECT_FALSE(t->notify(base::Background(), "n", std::nullopt));
  t.reset();
  EXPECT_EQ(peer.Posts().size(), 3u);  // the call, the first reply, the notification
}

// A server request before the endpoint: its reply cannot be posted, and the transport fails.
TEST(SSETransport, RequestBeforeEndpointFailsTransport) {
  ssePeer peer;
  auto t = sseOpen(sseSpec(peer.URL()));
  ASSERT_TRUE(t);
  peer.Message(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto r = t->call(base::Background(), "initialize", std::nullopt);
  EXPECT_EQ(
      sseErrText(r),
      R"(plugin "s": initialize: reply to ping: SSE stream ended before announcing an endpoint)");
  peer.Event("endpoint", "/messages");
  r = t->call(base::Background(), "initialize", std::nullopt);
  EXPECT_THAT(sseErrText(r), HasSubstr("reply to ping"));
  t.reset();
  EXPECT_TRUE(peer.Posts().empty());
}

TEST(SSETransport, ContextEndsAndClose) {
  ssePeer peer;
  auto t = sseOpen(sseSpec(peer.URL()));
  ASSERT_TRUE(t);

  // No endpoint yet: the call gives up with its context's error and posts nothing.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto r = t->call(ctx, "initialize", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(peer.Posts().empty());

  // A call waiting for its response when the transport is closed.
  peer.Event("endpoint", "/messages");
  auto waiting = std::async(
      std::launch::async, [&] { return t->call(base::Background(), "tools/list", std::nullopt); });
  ASSERT_EQ(peer.WaitPosts(1).size(), 1u);
  t->close();
  r = waiting.get();
  ASSERT_FALSE(r);
  // Closed while the post is in flight or while the response is awaited.
  EXPECT_THAT(r.error().Message(),
              AnyOf(Eq(R"(plugin "s": tools/list: read SSE: context canceled)"),
                    Eq(R"(plugin "s": tools/list: SSE transport closed: context canceled)")));
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  // A call after close fails at once, whatever the server does with its message.
  auto late = t->call(base::Background(), "tools/list", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::Canceled)) << late.error().Message();
}

// A call that holds the transport blocks the next one until its context ends.
TEST(SSETransport, CallsAreSerialised) {
  ssePeer peer;
  auto t = sseOpen(sseSpec(peer.URL()));
  ASSERT_TRUE(t);
  peer.Event("endpoint", "/messages");
  auto first = std::async(std::launch::async,
                          [&] { return t->call(base::Background(), "tools/list", std::nullopt); });
  ASSERT_EQ(peer.WaitPosts(1).size(), 1u);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto second = t->call(ctx, "tools/call", std::nullopt);
  EXPECT_EQ(sseErrText(second), base::DeadlineExceeded.Message());
  EXPECT_EQ(peer.Posts().size(), 1u);
  peer.Message(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  auto r = first.get();
  ASSERT_TRUE(r) << sseErrText(r);
  EXPECT_EQ(*r, R"({"ok":true})");
}

}  // namespace
}  // namespace kestovan::mcp
