#include "acp/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::acp {
namespace {

using namespace std::chrono_literals;

// A bound on every wait of these tests; a wait that reaches it is a failure, not a pass.
constexpr auto kBound = 20s;

class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  ~fd() { reset(); }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  int get() const { return v_; }
  void set(int v) {
    reset();
    v_ = v;
  }
  void reset() {
    if (v_ >= 0) ::close(v_);
    v_ = -1;
  }

 private:
  int v_ = -1;
};

struct pipeEnds {
  fd r, w;
  pipeEnds() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    r.set(p[0]);
    w.set(p[1]);
  }
};

bool writeAll(int f, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(f, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one line (without its newline) from f; nullopt at the end.
std::optional<std::string> readLine(int f, std::string& carry) {
  for (;;) {
    const size_t nl = carry.find('\n');
    if (nl != std::string::npos) {
      std::string line = carry.substr(0, nl);
      carry.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    const ssize_t n = ::read(f, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    carry.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < s.size()) {
    const size_t nl = s.find('\n', from);
    if (nl == std::string::npos) {
      out.push_back(s.substr(from) + "<no newline>");
      break;
    }
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// A client on real pipes: `in` carries lines to the connection, `out` carries its messages back.
// The connection has a few handlers that show how answers are written.
class peer {
 public:
  peer() : conn(in.r.get(), out.w.get()) {
    std::signal(SIGPIPE, SIG_IGN);
    conn.Handle("echo", [](const base::Context&, std::string_view params) -> base::Result<Reply> {
      return Reply{std::string(params), {}};
    });
    conn.Handle("html", [](const base::Context&, std::string_view) -> base::Result<Reply> {
      return JsonReply(base::Json{{"s", "<a & b>"}});
    });
    conn.Handle("fail_rpc", [](const base::Context&, std::string_view) -> base::Result<Reply> {
      return base::Fail(base::Errorf("fail_rpc: {}", NewRPCError(kInvalidParams, "bad <id>")));
    });
    conn.Handle("fail_plain", [](const base::Context&, std::string_view) -> base::Result<Reply> {
      return base::Fail(base::NewError("disk <full> & gone"));
    });
    conn.Handle("bad_result", [](const base::Context&, std::string_view) -> base::Result<Reply> {
      return Reply{"{oops", {}};
    });
    conn.Handle("then_notify", [this](const base::Context&, std::string_view) {
      return base::Result<Reply>(JsonReply(base::Json("done"), [this] {
        after_err = conn.Notify("after", base::Json::object());
        after_ran = true;
      }));
    });
  }

  ~peer() {
    // Serve must have ended before the connection goes.
    if (serve_.valid()) wait();
  }

  void start(const base::Context& ctx = base::Background()) {
    serve_ = std::async(std::launch::async, [this, ctx] { return conn.Serve(ctx); });
  }

  // Waits (bounded) for the Serve of start to return.
  base::Error wait() {
    if (serve_.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      std::abort();  // the connection's threads cannot be left running
    }
    return serve_.get();
  }

  void send(std::string_view line) { ASSERT_TRUE(writeAll(in.w.get(), line)); }
  std::optional<std::string> next() { return readLine(out.r.get(), carry_); }

  // Sends the whole input, ends it, runs Serve to its end and returns everything written.
  std::string transcript(const std::string& input, base::Error* err = nullptr) {
    std::string output;
    std::jthread collect([&] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(out.r.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
      }
    });
    std::jthread feed([&] {
      writeAll(in.w.get(), input);
      in.w.reset();
    });
    base::Error e = conn.Serve(base::Background());
    if (err != nullptr) *err = e;
    in.r.reset();  // a feeder still writing (past the size limit) gets EPIPE
    feed.join();
    out.w.reset();
    collect.join();
    return output;
  }

  pipeEnds in, out;
  Conn conn;
  std::atomic<bool> after_ran{false};
  base::Error after_err;

 private:
  std::future<base::Error> serve_;
  std::string carry_;
};

const std::string kParseErr =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
const std::string kInvalidReq =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";

// Lines in, lines out, as exact bytes (sorted where several handler threads answer).
TEST(ConnTranscript, LinesInLinesOut) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"batch array", "[1,2]\n", {kParseErr}},
      {"null line", "null\n", {kInvalidReq}},
      {"empty object", "{}\n", {kInvalidReq}},
      {"string, number, bool", "\"x\"\n5\ntrue\n", {kParseErr, kParseErr, kParseErr}},
      {"not json", "{\"id\":1,\n", {kParseErr}},
      {"numeric method",
       R"({"id":1,"method":5})"
       "\n",
       {kParseErr}},
      {"error not an object",
       R"({"id":1,"error":"x"})"
       "\n",
       {kParseErr}},
      {"error code not an integer",
       R"({"id":1,"error":{"code":1.5,"message":"x"}})"
       "\n",
       {kParseErr}},
      {"invalid utf-8", "{\"id\":1,\"method\":\"echo\",\"params\":\"\xff\"}\n", {kParseErr}},
      {"string id echoed byte for byte",
       R"({"id" : "a<\u00e9>", "method":"echo","params":{"x": 1.50}})"
       "\n",
       {R"({"jsonrpc":"2.0","id":"a<\u00e9>","result":{"x":1.50}})"}},
      {"null id",
       R"({"id":null,"method":"echo","params":[]})"
       "\n",
       {R"({"jsonrpc":"2.0","id":null,"result":[]})"}},
      {"keys ignore letter case",
       R"({"ID":3,"Method":"echo","PARAMS":true})"
       "\n",
       {R"({"jsonrpc":"2.0","id":3,"result":true})"}},
      {"no params, CRLF",
       "{\"id\":7,\"method\":\"echo\"}\r\n",
       {R"({"jsonrpc":"2.0","id":7,"result":null})"}},
      {"blank and white-space lines", "\n \t \r\n\r\n  \n", {}},
      {"surrounding white space",
       " \t{\"id\":1,\"method\":\"echo\",\"params\":1} \r\r\n",
       {R"({"jsonrpc":"2.0","id":1,"result":1})"}},
      {"no final newline",
       R"({"id":9,"method":"echo","params":"end"})",
       {R"({"jsonrpc":"2.0","id":9,"result":"end"})"}},
      {"unknown notification",
       R"({"method":"nope","params":{}})"
       "\n",
       {}},
      {"unknown method",
       R"({"id":1,"method":"a<b>&c"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: a<b>&c"}})"}},
      {"rpc error in the wrap chain",
       R"({"id":1,"method":"fail_rpc"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"fail_rpc: bad <id>"}})"}},
      {"plain error",
       R"({"id":1,"method":"fail_plain"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"disk <full> & gone"}})"}},
      {"result escaped",
       R"({"id":1,"method":"html"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"result":{"s":"\u003ca \u0026 b\u003e"}})"}},
      {"raw result escaped",
       R"({"id":1,"method":"echo","params":"<&>"})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"result":"\u003c\u0026\u003e"})"}},
      {"responses nobody waits for",
       R"({"id":"1","result":{}})"
       "\n"
       R"({"id":99,"result":{}})"
       "\n"
       R"({"id":1.0,"result":{}})"
       "\n"
       R"({"id":null,"error":{"code":1,"message":"m"}})"
       "\n",
       {}},
      {"several requests",
       R"({"id":1,"method":"echo","params":1})"
       "\n"
       R"({"id":2,"method":"echo","params":2})"
       "\n",
       {R"({"jsonrpc":"2.0","id":1,"result":1})", R"({"jsonrpc":"2.0","id":2,"result":2})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    base::Error err;
    std::vector<std::string> got = splitLines(p.transcript(c.in, &err));
    EXPECT_FALSE(err) << err.Message();
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.out;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(ConnTranscript, ResultThatIsNotJson) {
  peer p;
  const std::string out = p.transcript(R"({"id":1,"method":"bad_result"})"
                                       "\n");
  EXPECT_TRUE(out.starts_with(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"marshal result: json: )"))
      << out;
}

// The follow-up of a reply runs after its response is written, and only then.
TEST(ConnTranscript, FollowUpAfterTheResponse) {
  peer p;
  const std::string out = p.transcript(R"({"id":1,"method":"then_notify"})"
                                       "\n");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":"done"})"
                 "\n"
                 R"({"jsonrpc":"2.0","method":"after","params":{}})"
                 "\n");
  EXPECT_TRUE(p.after_ran);
}

// The reader of the output has gone: responses fail quietly (no follow-up), Serve still ends
// cleanly at the end of the input, and Notify reports the write error.
TEST(ConnTranscript, ClosedOutput) {
  peer p;
  p.out.r.reset();
  base::Error notify = p.conn.Notify("session/update", base::Json::object());
  ASSERT_TRUE(notify);
  EXPECT_EQ(base::ErrnoOf(notify), EPIPE) << notify.Message();
  base::Error err;
  p.transcript(R"({"id":1,"method":"then_notify"})"
               "\n"
               R"({"id":2,"method":"echo"})"
               "\n[1]\n",
               &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(p.after_ran);
}

// A line of exactly the limit, its newline counted, is served; one byte more ends Serve and
// nothing is written.
TEST(ConnTranscript, SizeLimit) {
  const std::string head = R"({"id":1,"method":"echo","params":")";
  const std::string tail = "\"}\n";
  const std::string filler(kMaxLineBytes - head.size() - tail.size(), 'x');
  {
    peer p;
    base::Error err;
    const std::string out = p.transcript(head + filler + tail, &err);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":")" + filler + "\"}\n");
  }
  {
    peer p;
    base::Error err;
    const std::string out = p.transcript(head + filler + "y" + tail +
                                             R"({"id":2,"method":"echo"})"
                                             "\n",
                                         &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "acp: message exceeds size limit");
    EXPECT_EQ(out, "");
  }
  {
    // A runaway sender that never ends its line.
    peer p;
    base::Error err;
    p.transcript(std::string(kMaxLineBytes + kReadBufferBytes * 2, ' '), &err);
    EXPECT_EQ(err.Message(), "acp: message exceeds size limit");
  }
}

// The connection's own requests: written with the next id, answered by result or error.
TEST(ConnRequest, RoundTripAndErrorAnswer) {
  peer p;
  p.start();
  auto call = std::async(std::launch::async, [&] {
    return p.conn.Request(base::Background(), "fs/read_text_file", base::Json{{"path", "<a&b>"}});
  });
  auto line = p.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"path":"\u003ca\u0026b\u003e"}})");
  p.send(R"({"jsonrpc":"2.0","id":1,"result":{"content": "hi", "n": 1.50}})"
         "\n");
  base::Result<std::string> got = call.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"content": "hi", "n": 1.50})");

  call = std::async(std::launch::async, [&] {
    return p.conn.Request(base::Background(), "session/request_permission", base::Json::object());
  });
  line = p.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":2,"method":"session/request_permission","params":{}})");
  p.send(R"({"id":2,"error":{"code":-32000,"message":"user <declined>","data":{"x":1}}})"
         "\n");
  got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "user <declined>");

  // A second answer to the same id finds nobody waiting.
  p.send(R"({"id":2,"result":{}})"
         "\n");
  p.in.w.reset();
  EXPECT_FALSE(p.wait());
}

TEST(ConnRequest, CancelledCallerContext) {
  peer p;
  p.start();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto call = std::async(std::launch::async,
                         [&, ctx = ctx] { return p.conn.Request(ctx, "x", base::Json::object()); });
  ASSERT_TRUE(p.next());  // written, now waiting
  cancel();
  base::Result<std::string> got = call.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Message();
  // The late answer is dropped.
  p.send(R"({"id":1,"result":{}})"
         "\n");
  p.in.w.reset();
  EXPECT_FALSE(p.wait());
}

// At the end of the input: a request under the connection's context ends with its error, one
// under a context that is never cancelled with "acp: connection closed" (and Serve does not wait
// for it forever), and so does every request after Serve returned.
TEST(ConnRequest, EndOfInput) {
  peer p;
  base::Result<std::string> under_conn, under_background, direct;
  p.conn.Handle("ask_conn", [&](const base::Context& ctx, std::string_view) {
    under_conn = p.conn.Request(ctx, "q", base::Json::object());
    return base::Result<Reply>(Reply{});
  });
  p.conn.Handle("ask_background", [&](const base::Context&, std::string_view) {
    under_background = p.conn.Request(base::Background(), "q", base::Json::object());
    return base::Result<Reply>(Reply{});
  });
  p.start();
  std::jthread outside(
      [&] { direct = p.conn.Request(base::Background(), "q", base::Json::object()); });
  p.send(R"({"id":1,"method":"ask_conn"})"
         "\n"
         R"({"id":2,"method":"ask_background"})"
         "\n");
  // All three requests are on the wire before the input ends.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.next());
  p.in.w.reset();
  EXPECT_FALSE(p.wait());
  outside.join();
  ASSERT_FALSE(under_conn);
  EXPECT_TRUE(base::Is(under_conn.error(), base::Canceled)) << under_conn.error().Message();
  ASSERT_FALSE(under_background);
  EXPECT_EQ(under_background.error().Message(), "acp: connection closed");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "acp: connection closed");

  base::Result<std::string> later = p.conn.Request(base::Background(), "q", base::Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "acp: connection closed");
}

// Many threads at once: ids are unique, every line is one whole message, each answer reaches
// its caller.
TEST(ConnRequest, ConcurrentRequests) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  peer p;
  p.start();
  std::jthread client([&] {
    std::set<int64_t> seen;
    for (int i = 0; i < kThreads * kEach * 2; ++i) {
      auto line = p.next();
      if (!line) {
        ADD_FAILURE() << "output ended";
        return;
      }
      base::Result<base::Json> msg = base::ParseJson(*line);
      if (!msg) {
        ADD_FAILURE() << "not one message: " << *line;
        return;
      }
      if (!msg->contains("id")) continue;  // a notification
      const int64_t id = (*msg)["id"].get<int64_t>();
      EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
      p.send(fmt::format(R"({{"id":{},"result":{{"echo":{}}}}})"
                         "\n",
                         id, (*msg)["params"]["n"].dump()));
    }
  });
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * 1000 + i;
        base::Result<std::string> r = p.conn.Request(
            base::Background(), "q", base::Json{{"n", n}, {"pad", std::string(3000, 'p')}});
        EXPECT_TRUE(r && *r == fmt::format(R"({{"echo":{}}})", n))
            << (r ? *r : r.error().Message());
        EXPECT_FALSE(p.conn.Notify("session/update", base::Json{{"pad", std::string(5000, 'q')}}));
        ok += r.has_value();
      }
    });
  }
  callers.clear();
  client.join();
  EXPECT_EQ(ok, kThreads * kEach);
  p.in.w.reset();
  EXPECT_FALSE(p.wait());
}

// A cancelled context ends Serve even while the reader waits for input that never comes; the
// running handlers see the connection context end.
TEST(ConnServe, CancelWhileBlockedInRead) {
  peer p;
  base::Chan<bool> started(1);
  std::atomic<bool> saw_cancel{false};
  p.conn.Handle("wait", [&](const base::Context& ctx, std::string_view) {
    started.TrySend(true);
    ctx.Wait();
    saw_cancel = true;
    return base::Result<Reply>(Reply{});
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  p.start(ctx);
  p.send(R"({"id":1,"method":"wait"})"
         "\n");
  auto [bounded, stop] = base::WithTimeout(base::Background(), kBound);
  ASSERT_TRUE(started.Recv(bounded));
  cancel();
  base::Error err = p.wait();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_TRUE(saw_cancel);
}

}  // namespace
}  // namespace kestovan::acp
