// The streamable HTTP transport against scripted cpp-httplib servers on 127.0.0.1: the request
// format, JSON and event-stream answers, replies to server requests over a second POST, session
// ids and session recovery through the client, redirects, cancellation and the limits.
#include "mcp/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mcp/client.h"

namespace kestovan::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One POST as the server saw it.
struct HttpTransportTestSeen {
  std::string path;
  std::string method;   // the JSON-RPC method; "reply" for a message without one
  std::string session;  // the Mcp-Session-Id header
  httplib::Headers headers;
  std::string body;
};

// A scripted MCP server: every POST is recorded, then answered by `handler` (set before Start).
// Handlers that must wait use Wait, which Release (and the destructor) end.
class HttpTransportTestPeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds the port at once, so URL works before Start, and registers a single route for every
  // path. Each POST is recorded before the handler runs, so WaitSeen can count a request whose
  // handler is still blocked.
  HttpTransportTestPeer() {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    port_ = svr_.bind_to_any_port("127.0.0.1");
    svr_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      HttpTransportTestSeen s{req.path, "reply", req.get_header_value("Mcp-Session-Id"),
                              req.headers, req.body};
      auto msg = base::ParseJson(req.body);
      // A body without a "method" member keeps the name "reply"; that is how the transport's
      // answers to server requests appear in Trail.
      if (msg && msg->is_object() && msg->contains("method")) {
        s.method = (*msg)["method"].get<std::string>();
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      cv_.notify_all();
      handler(req, res);
    });
  }
  // Release comes first so that a handler parked in Wait ends at once. Otherwise shutting the
  // server down could have to sit out the rest of its ten seconds.
  ~HttpTransportTestPeer() {
    Release();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  std::string URL(std::string_view path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<HttpTransportTestSeen> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // "method session" of every POST, in order.
  std::vector<std::string> Trail() {
    std::vector<std::string> out;
    // Without a session header the entry ends in a space, as in "initialize "; the expectations
    // below rely on that.
    for (const auto& s : Seen()) out.push_back(s.method + " " + s.session);
    return out;
  }
  // Waits (bounded) until n POSTs were seen, or until released.
  bool WaitSeen(size_t n) {
    std::unique_lock lock(mu_);
    // True means that n POSTs came or that the peer was released; false means that ten seconds
    // passed with neither.
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n || released_; });
  }
  // Blocks a handler until Release (bounded).
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so a waiter that has just checked the flag cannot miss the wake-up.
      // It is not set back, so a later Wait returns immediately.
      released_ = true;
    }
    cv_.notify_all();
  }

  // Answers 202 with no body, which is enough for notifications and replies and for peers that
  // only record what reaches them.
  Handler handler = [](const httplib::Request&, httplib::Response& res) { res.status = 202; };

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpTransportTestSeen> seen_;
  bool released_ = false;
};

Spec httpTransportTestSpec(const std::string& url) {
  Spec spec;
  spec.Name = "srv";
  spec.Type = "http";
  spec.URL = url;
  return spec;
}

std::unique_ptr<httpTransport> httpTransportTestNew(const Spec& spec) {
  auto t = newHTTPTransport(spec);
  EXPECT_TRUE(t) << t.error().Message();
  // Returns null after a recorded failure, which is why the tests assert the pointer before using
  // it.
  return t ? std::move(*t) : nullptr;
}

// A JSON-RPC response body for the request in req.
std::string httpTransportTestResult(const httplib::Request& req, std::string_view result) {
  // The id is copied from the request as JSON, so the answer matches whatever id the transport
  // chose. The request body must be a JSON object with an id, because the parse result is used
  // unchecked.
  auto msg = base::ParseJson(req.body);
  return R"({"jsonrpc":"2.0","id":)" + base::CompactJson((*msg)["id"]) + R"(,"result":)" +
         std::string(result) + "}";
}

// Follows one transport through initialize, a notification, close and another call, and compares
// the exact bytes and headers the server received.
TEST(HTTPTransport, RequestFormatHeadersAndSessionCapture) {
  auto empty = newHTTPTransport(httpTransportTestSpec(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "http plugin \"srv\": url is required");

  HttpTransportTestPeer peer;
  peer.handler = [](const httplib::Request& req, httplib::Response& res) {
    // Among the messages of this test only the notification has no "id" member, so its absence
    // tells the two kinds apart.
    if (req.body.find("\"id\"") == std::string::npos) {
      res.status = 202;  // a notification: empty body
      return;
    }
    // The id is given out once, on initialize. Later requests carrying "s1" therefore show that
    // the transport remembered it.
    if (req.body.find("\"initialize\"") != std::string::npos) {
      res.set_header("Mcp-Session-Id", "s1");
    }
    res.set_content(httpTransportTestResult(req, R"({"ok":true})"), "application/json");
  };
  peer.Start();
  Spec spec = httpTransportTestSpec(peer.URL());
  // The three entries cover three cases: "accept" replaces a default, "x-api-key" is added, and
  // "mcp-session-id" stands only until the server names a session.
  spec.Headers = {
      {"accept", "application/json"}, {"x-api-key", "k"}, {"mcp-session-id", "from-spec"}};
  auto t = httpTransportTestNew(spec);
  ASSERT_TRUE(t);
  EXPECT_TRUE(peer.Seen().empty()) << "construction contacts nobody";

  auto r = t->call(base::Background(), "initialize", base::Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"ok":true})");
  EXPECT_EQ(t->sessionID(), "s1");
  // A base::Error is true when it holds an error, so ASSERT_FALSE here expects success.
  ASSERT_FALSE(t->notify(base::Background(), "notifications/initialized", base::Json::object()));
  t->close();  // keeps the session; the next call connects again
  // std::nullopt leaves "params" out of the message, whereas the empty object used above is sent
  // as "params":{}.
  r = t->call(base::Background(), "tools/list", std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();

  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // The id is 2, not 3: the notification in between did not use one up.
  EXPECT_EQ(seen[2].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  for (const auto& s : seen) {
    // A count of 1 matters as much as the value, because it shows that a configured header
    // replaced the default and was not sent beside it.
    EXPECT_EQ(s.headers.count("Content-Type"), 1u);
    EXPECT_EQ(s.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(s.headers.count("Accept"), 1u);
    EXPECT_EQ(s.headers.find("Accept")->second, "application/json") << "the configured accept wins";
    EXPECT_EQ(s.headers.find("X-Api-Key")->second, "k");
    EXPECT_EQ(s.headers.count("Mcp-Session-Id"), 1u);
    EXPECT_EQ(s.headers.count("Mcp-Protocol-Version"), 0u);
  }
  // The server's own session header stands until the server gives one.
  EXPECT_EQ(seen[0].session, "from-spec");
  EXPECT_EQ(seen[1].session, "s1");
  EXPECT_EQ(seen[2].session, "s1");
}

// Answers to calls and notifications other than event streams; the session header the server
// sends with each is taken, except that an expired session is dropped.
TEST(HTTPTransport, AnswersAndErrors) {
  struct Case {
    std::string what;
    bool notification;
    int status;
    std::string type;
    std::string body;
    std::string want;  // the result, or "error: <text>"
    bool expired = false;
  };
  const std::string expired_body =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Session not found"}})";
  // In the "json" row the response has id 9 although the call used 1: a plain JSON body is
  // accepted without comparing ids. The "long error body" row sends 5000 bytes and expects 4096,
  // which is kHTTPErrorBodyLimit. The two rows after "session expired" each change one condition,
  // the code or the status, and must then count as ordinary errors.
  const std::vector<Case> cases = {
      {"json", false, 200, "application/json", R"({"jsonrpc":"2.0","id":9,"result":[1]})", "[1]"},
      {"no result", false, 200, "application/json", R"({"jsonrpc":"2.0","id":1})", ""},
      {"202 to a call", false, 202, "", "",
       R"(error: plugin "srv": decode response: unexpected end of JSON input)"},
      {"202 to a notification", true, 202, "", "", ""},
      {"notification refused", true, 500, "text/plain", "no",
       R"(error: plugin "srv": notifications/cancelled: http 500)"},
      {"error object", false, 200, "application/json",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad params"}})",
       R"(error: plugin "srv": rpc error -32602: bad params)"},
      {"event stream in capitals is JSON", false, 200, "Text/Event-Stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n\n",
       R"(error: plugin "srv": decode response: not a JSON-RPC response)"},
      {"server error", false, 500, "text/plain", "  oops \n",
       R"(error: plugin "srv": tools/list: http 500: oops)"},
      {"session expired", false, 404, "application/json", expired_body,
       R"(error: plugin "srv": tools/list: http 404: )" + expired_body, true},
      {"404 with another code", false, 404, "application/json",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Session not found"}})",
       R"(error: plugin "srv": tools/list: http 404: {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Session not found"}})"},
      {"400 saying session not found", false, 400, "application/json",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"session not found"}})",
       R"(error: plugin "srv": tools/list: http 400: {"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"session not found"}})"},
      {"long error body", false, 502, "text/plain", std::string(5000, 'x'),
       R"(error: plugin "srv": tools/list: http 502: )" + std::string(4096, 'x')},
  };
  // Declared before the peer, whose handler threads use them until it stops.
  std::mutex mu;
  Case current;
  HttpTransportTestPeer peer;
  peer.handler = [&](const httplib::Request&, httplib::Response& res) {
    // The test thread replaces current between rows while handlers run on server threads, so both
    // sides take the lock.
    std::lock_guard lock(mu);
    res.status = current.status;
    res.set_header("Mcp-Session-Id", "from-" + current.what);
    if (!current.body.empty()) res.set_content(current.body, current.type);
  };
  peer.Start();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      current = c;
    }
    // A new transport for each row starts without a session and with id 1, so no row depends on an
    // earlier one.
    auto t = httpTransportTestNew(httpTransportTestSpec(peer.URL()));
    ASSERT_TRUE(t);
    std::string got;
    base::Error err;
    if (c.notification) {
      err = t->notify(base::Background(), "notifications/cancelled", base::Json::object());
    } else {
      auto r = t->call(base::Background(), "tools/list", base::Json::object());
      if (r) got = *r;
      if (!r) err = r.error();
    }
    if (err) got = "error: " + err.Message();
    EXPECT_EQ(got, c.want) << c.what;
    // Checked for successful rows too, where err is empty and must not count as expired.
    EXPECT_EQ(isHTTPSessionExpired(err), c.expired) << c.what;
    if (c.want.find("rpc error") != std::string::npos) {
      EXPECT_TRUE(base::As<rpcError>(err)) << c.what;
    }
    // The server sends an id with each answer. The expired row still expects an empty one, because
    // the transport clears the session after taking the header.
    EXPECT_EQ(t->sessionID(), c.expired ? "" : "from-" + c.what) << c.what;
  }
}

// An event stream carries a progress notification and three requests of the server before the
// response: each request is answered at once by a second POST (with the session id) while the
// stream is held open, and the response comes after the replies arrived.
TEST(HTTPTransport, EventStreamAnswersServerRequestsOverASecondPost) {
  HttpTransportTestPeer peer;
  peer.handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"initialize\"") != std::string::npos) {
      res.set_header("Mcp-Session-Id", "s1");
      res.set_content(httpTransportTestResult(req, "{}"), "application/json");
      return;
    }
    if (req.body.find("\"tools/call\"") == std::string::npos) {
      // Neither initialize nor tools/call, so in this test it is one of the replies.
      res.status = 202;  // replies; the last one moves the session on
      if (req.body.find("\"id\":8") != std::string::npos) res.set_header("Mcp-Session-Id", "s2");
      return;
    }
    // The stream is written in two parts. The first holds the progress event and the three server
    // requests, and the second, with the response, follows once five POSTs have been recorded or
    // the bounded wait ends.
    res.set_chunked_content_provider("text/event-stream", [&peer](size_t, httplib::DataSink& sink) {
      const std::string head =
          ": keep-alive\n"
          "event: message\n"
          "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
          "{\"progressToken\":\"tok\",\"progress\":1,\"total\":2}}\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"sampling/createMessage\"}\n\n";
      sink.write(head.data(), head.size());
      // The call's POST, the initialize before it, and the three replies.
      peer.WaitSeen(5);
      // Holds two more cases: a response to id 99, which must be skipped, and the real one, split
      // over two data lines that form valid JSON only when joined. The lines end in CR LF, unlike
      // those of the first part.
      const std::string tail =
          "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":\"other\"}\r\n\r\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":2,\r\n"
          "data: \"result\":{\"content\":[]}}\r\n\r\n";
      sink.write(tail.data(), tail.size());
      sink.done();
      return true;
    });
  };
  peer.Start();
  auto t = httpTransportTestNew(httpTransportTestSpec(peer.URL()));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->call(base::Background(), "initialize", base::Json::object()));
  std::vector<std::string> progress;
  auto unregister =
      t->registerProgress("tok", [&](std::string_view line) { progress.emplace_back(line); });
  auto r = t->call(base::Background(), "tools/call",
                   base::Json{{"name", "x"}, {"_meta", {{"progressToken", "tok"}}}});
  unregister();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"content":[]})");
  // The callback receives finished text, built from progress 1 and total 2, and not the raw
  // parameters.
  EXPECT_THAT(progress, ElementsAre("MCP progress (1/2)\n"));
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 5u);
  // The server's ids come back in the form they were sent: "p1" stays a string and 7 stays a
  // number.
  EXPECT_EQ(seen[2].body, R"({"jsonrpc":"2.0","id":"p1","result":{}})");
  EXPECT_EQ(seen[3].body, R"({"jsonrpc":"2.0","id":7,"result":{"roots":[]}})");
  EXPECT_EQ(seen[4].body,
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})");
  // Entries 2 to 4 are the replies. Even the last still carries "s1", since "s2" arrives only in
  // the response to it.
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(seen[i].session, "s1");
  EXPECT_EQ(t->sessionID(), "s2") << "a reply's response carries the session id too";
}

// How an event stream ends the call; each stream answers the first call (id 1) of a new transport.
TEST(HTTPTransport, EventStreamEndings) {
  struct Case {
    std::string what;
    std::string stream;
    std::string want;  // the result, or "error: <text>"
    int reply_status = 202;
  };
  // In "reply refused" the ping has a real id, so a reply is posted, gets 500 and fails the call
  // although a good response follows. The last row has the same 500, but its ping has a null id;
  // the result "1" shows that no reply was posted.
  const std::vector<Case> cases = {
      {"response to another id, then the end",
       "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n",
       R"(error: plugin "srv": SSE stream ended without a response to id 1)"},
      {"final event without an empty line", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":3}",
       "3"},
      {"fields, comments and undecodable events ignored",
       ": hi\nevent: message\nid: 5\nretry: 10\ndata:not json\n\n"
       "data:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
       "data:{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"ok\"}\n\n",
       R"("ok")"},
      {"data in capitals is another field", "Data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n\n",
       R"(error: plugin "srv": SSE stream ended without a response to id 1)"},
      {"error object",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"boom\"}}\n\n",
       R"(error: plugin "srv": rpc error -32000: boom)"},
      {"reply refused",
       "data: {\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"ping\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n\n",
       R"(error: plugin "srv": reply to ping: http 500)", 500},
      {"a null id is a notification",
       "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n\n",
       "1", 500},
  };
  // Declared before the peer, whose handler threads use them until it stops.
  std::mutex mu;
  Case current;
  HttpTransportTestPeer peer;
  peer.handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A body without "method" is a reply to a server request and gets the status of the row; the
    // call itself gets the stream.
    if (req.body.find("\"method\"") == std::string::npos) {
      res.status = current.reply_status;
      return;
    }
    // The charset parameter checks that the content type is matched by its beginning and not as a
    // whole.
    res.set_content(current.stream, "text/event-stream; charset=utf-8");
  };
  peer.Start();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      current = c;
    }
    auto t = httpTransportTestNew(httpTransportTestSpec(peer.URL()));
    ASSERT_TRUE(t);
    auto r = t->call(base::Background(), "tools/call", base::Json::object());
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), c.want) << c.what;
  }
}

// The 16 MiB limits: a line longer than that fails the read, and the stream ends after 16 MiB in
// total (a response beyond it is never seen).
TEST(HTTPTransport, EventStreamLimits) {
  // No server is needed: the test hands prepared bodies straight to readSSEResponse, and none of
  // them holds a server request that would cause a POST.
  auto t = httpTransportTestNew(httpTransportTestSpec("http://127.0.0.1:1/mcp"));
  ASSERT_TRUE(t);
  // "data: " adds 6 bytes to the 16 MiB of text, so this single line exceeds the limit for one
  // line and the read itself fails.
  auto long_line = netclient::NewStringBody("data: " + std::string(kHTTPBodyLimit, 'x') + "\n\n");
  auto r = t->readSSEResponse(base::Background(), *long_line, 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("plugin \"srv\": read SSE: "));
  EXPECT_TRUE(base::Is(r.error(), netclient::ErrLineTooLong));

  const std::string response = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n\n";
  // Each comment line takes 1,048,579 bytes with its line end, so 16 of them make 16,777,264, just
  // over the limit of 16,777,216. The transport cuts the sixteenth line and stops before the
  // response.
  std::string filler;
  while (filler.size() < kHTTPBodyLimit) filler += ": " + std::string(1 << 20, 'c') + "\n";
  auto beyond = netclient::NewStringBody(filler + response);
  r = t->readSSEResponse(base::Background(), *beyond, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "plugin \"srv\": SSE stream ended without a response to id 1");
  // Just below the limit the response still counts.
  filler.resize(kHTTPBodyLimit - response.size() - 1);
  filler += "\n";
  auto within = netclient::NewStringBody(filler + response);
  r = t->readSSEResponse(base::Background(), *within, 1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "1");
}

// Session recovery through the client: a 404 saying the session is unknown makes the client
// initialise again without a session id and repeat the call once with the new one; a second
// expiry is not retried again, and other 404s are not retried at all.
TEST(HTTPTransport, ExpiredSessionReinitialisesAndRetriesOnce) {
  std::mutex mu;
  int sessions = 0;
  // The session id the server accepts at the moment; each initialize replaces it with "s1", "s2"
  // and so on.
  std::string valid;
  std::string mode = "normal";  // "normal", "expire", "missing"
  HttpTransportTestPeer peer;
  peer.handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.body.find("\"initialize\"") != std::string::npos) {
      valid = "s" + std::to_string(++sessions);
      res.set_header("Mcp-Session-Id", valid);
      res.set_content(httpTransportTestResult(req, R"({"capabilities":{"tools":{}}})"),
                      "application/json");
      return;
    }
    // Notifications are accepted in every mode, so only calls that carry an id can meet the 404
    // answers below.
    if (req.body.find("\"id\"") == std::string::npos) {
      res.status = 202;
      return;
    }
    if (mode == "missing") {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    // Either the mode or an outdated session id leads to the expiry answer, so a test step can
    // force it for good or just once.
    if (mode == "expire" || req.get_header_value("Mcp-Session-Id") != valid) {
      res.status = 404;
      res.set_content(
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})",
          "application/json");
      return;
    }
    res.set_content(httpTransportTestResult(req, R"({"tools":[]})"), "application/json");
  };
  peer.Start();
  Spec spec = httpTransportTestSpec(peer.URL());
  // Spaces and capitals in the type must not matter: the client is expected to report its
  // transport as "http".
  spec.Type = " HTTP ";
  auto c = start(base::Background(), base::Background(), spec);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->transport, "http");
  EXPECT_TRUE((*c)->hasTools);

  {
    std::lock_guard lock(mu);
    // Makes the client's "s1" outdated without telling it. The next initialize sets a fresh id, so
    // the repeated call succeeds.
    valid = "forgotten";
  }
  auto r = (*c)->call(base::Background(), "tools/list", base::Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"tools":[]})");
  // The second "initialize " has no session after it, which shows that the expired id was dropped
  // before the client initialised again.
  EXPECT_THAT(peer.Trail(),
              ElementsAre("initialize ", "notifications/initialized s1", "tools/list s1",
                          "initialize ", "notifications/initialized s2", "tools/list s2"));

  {
    std::lock_guard lock(mu);
    // From here on each tools/list is refused, even with a fresh session, so the repeated call
    // fails as well and its error must reach the caller.
    mode = "expire";
  }
  r = (*c)->call(base::Background(), "tools/list", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isHTTPSessionExpired(r.error()));
  EXPECT_THAT(r.error().Message(), StartsWith("plugin \"srv\": tools/list: http 404: "));
  auto trail = peer.Trail();
  // The first six entries belong to the step before. What follows is the refused call, one new
  // session and a single repeat.
  EXPECT_THAT(
      std::vector<std::string>(trail.begin() + 6, trail.end()),
      ElementsAre("tools/list s2", "initialize ", "notifications/initialized s3", "tools/list s3"));

  {
    std::lock_guard lock(mu);
    mode = "missing";
  }
  r = (*c)->call(base::Background(), "tools/list", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "plugin \"srv\": tools/list: http 404: not here");
  // Six POSTs from the first step, four from the second and one from this call make 11.
  EXPECT_EQ(peer.Seen().size(), 11u) << "not retried";
  (*c)->close();
}

// A redirect within the origin is followed with the body; one to another port is handed back and
// fails the call with its status.
TEST(HTTPTransport, RedirectsStayWithinTheOrigin) {
  // Declared before peer because peer's handler uses it; locals are destroyed in reverse order, so
  // peer stops first.
  HttpTransportTestPeer other;
  other.Start();
  HttpTransportTestPeer peer;
  peer.handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 308;
      res.set_header("Location", "/mcp");
    } else if (req.path == "/away") {
      res.status = 307;
      res.set_header("Location", other.URL());
    } else {
      res.set_content(httpTransportTestResult(req, "\"here\""), "application/json");
    }
  };
  peer.Start();
  auto t = httpTransportTestNew(httpTransportTestSpec(peer.URL("/moved")));
  ASSERT_TRUE(t);
  auto r = t->call(base::Background(), "tools/list", base::Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "\"here\"");
  // Both entries show the JSON-RPC method, so the 308 repeated the POST together with its body.
  EXPECT_THAT(peer.Trail(), ElementsAre("tools/list ", "tools/list "));

  t = httpTransportTestNew(httpTransportTestSpec(peer.URL("/away")));
  ASSERT_TRUE(t);
  r = t->call(base::Background(), "tools/list", base::Json::object());
  ASSERT_FALSE(r);
  // Nothing follows the last colon because the redirect answer has no body. The 307 is treated
  // like any other status outside 200 to 299.
  EXPECT_EQ(r.error().Message(), "plugin \"srv\": tools/list: http 307: ");
  // The decisive check: the message and its headers did not reach the second server.
  EXPECT_TRUE(other.Seen().empty());
}

// The context's end before the answer and while the stream is read is reported as the context's
// own error.
TEST(HTTPTransport, ContextEndIsTheContextsError) {
  HttpTransportTestPeer peer;
  // Offers two ways to hang: a request naming "slow" gets no answer at all, while any other gets
  // one progress event on a stream that then stays open until the peer is released.
  peer.handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"slow\"") != std::string::npos) {
      peer.Wait();
      res.status = 202;
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [&peer](size_t, httplib::DataSink& sink) {
      const std::string event =
          "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
          "{\"progressToken\":1,\"progress\":1}}\n\n";
      sink.write(event.data(), event.size());
      peer.Wait();
      sink.done();
      return true;
    });
  };
  peer.Start();
  auto t = httpTransportTestNew(httpTransportTestSpec(peer.URL()));
  ASSERT_TRUE(t);

  // The 200 ms run out long before the handler's ten-second wait, so the deadline is what ends
  // this call.
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Background(), 200ms);
  auto r = t->call(short_ctx, "slow", base::Json::object());
  cancel_short();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  // The cause is wrapped twice: the transport adds the plugin and method, and the HTTP client adds
  // "Post" and the URL.
  EXPECT_THAT(r.error().Message(), StartsWith("plugin \"srv\": slow: Post \"" + peer.URL()));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The event carries the number 1 as its token while the text "1" is registered, so the two must
  // match for the callback to run. It cancels the context while the stream is being read, and the
  // next read then fails.
  auto unregister = t->registerProgress("1", [cancel = cancel](std::string_view) { cancel(); });
  r = t->call(ctx, "tools/call", base::Json::object());
  unregister();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().Message();
  // The prefix proves that the stream had already begun; a cancellation before the answer would
  // name the method and "Post" instead.
  EXPECT_THAT(r.error().Message(), StartsWith("plugin \"srv\": read SSE: "));
}

// Calls and notifications of one transport never overlap on the wire.
TEST(HTTPTransport, OneMessageInFlight) {
  // in_flight counts the handlers running now, and most keeps the highest count reached.
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  HttpTransportTestPeer peer;
  peer.handler = [&](const httplib::Request& req, httplib::Response& res) {
    const int now = ++in_flight;
    int seen = most.load();
    // Raises most to now unless it is already as high. A failed exchange loads the current value
    // into seen, so the loop either tries again or finds nothing left to do.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each request open for a moment, so that overlapping ones would be noticed.
    std::this_thread::sleep_for(2ms);
    // Lowered before the handler returns and hence before the answer leaves, so the next message
    // cannot find the old one still counted.
    --in_flight;
    if (req.body.find("\"id\"") == std::string::npos) {
      res.status = 202;
    } else {
      res.set_content(httpTransportTestResult(req, "{}"), "application/json");
    }
  };
  peer.Start();
  auto t = httpTransportTestNew(httpTransportTestSpec(peer.URL()));
  ASSERT_TRUE(t);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        // Even threads make calls and odd ones send notifications, because both kinds have to wait
        // for the same lock.
        if (i % 2 == 0) {
          if (!t->call(base::Background(), "ping", std::nullopt)) ++failures;
        } else {
          if (t->notify(base::Background(), "notifications/x", std::nullopt)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads competed, yet no two handlers ran at the same time.
  EXPECT_EQ(most.load(), 1);
  // Four threads with ten messages each: nothing was lost or sent twice.
  EXPECT_EQ(peer.Seen().size(), 40u);
}

}  // namespace
}  // namespace kestovan::mcp
