// The connection over real pipes and socket pairs, with the test playing the server: frames are
// written byte for byte as a server (or a broken one) would write them.
#include "lsp/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kestovan::lsp {
namespace {

// Both ends of one pipe.
struct wirePipe {
  // The tests end a stream by resetting w: the reader then gets the bytes still in the pipe and
  // after them end of file. Either end can also be moved out to a new owner, as scriptedServer
  // does with one end of each of its pipes.
  fileutil::Fd r, w;
  wirePipe() {
    int fds[2];
    // A failed pipe2 leaves fds unset, so the process stops before Reset would take two
    // meaningless numbers as descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
};

// Loops because one write may take only part of the data, and retries when a signal interrupts it.
// Any other failure ends the function silently, so a test notices it only through what the reader
// then gets.
void writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The length counts the bytes of the body alone: "{}" becomes "Content-Length: 2", a blank line,
// and the two bytes.
std::string framed(std::string_view body) {
  return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

// readFrame over a pipe that holds exactly `input` and then ends: the body, or "error: <text>".
std::vector<std::string> framesOf(const std::string& input) {
  wirePipe p;
  // Writing happens on its own thread because input larger than the pipe's capacity would block
  // until somebody reads. The Reset afterwards produces the end of file that stops the loop below.
  // As writer is declared after p, it is joined before the pipe is destroyed.
  std::jthread writer([&] {
    writeAllTo(p.w.get(), input);
    p.w.Reset();
  });
  frameReader reader(p.r.get(), -1);
  std::vector<std::string> out;
  for (;;) {
    auto body = reader.readFrame();
    // A clean end of input also arrives as an error, "EOF", so the returned list ends with exactly
    // one error entry, whatever the input was.
    if (!body) {
      out.push_back("error: " + body.error().Message());
      return out;
    }
    out.push_back(*body);
  }
}

TEST(LspFrameTest, HeaderBlocks) {
  struct tc {
    std::string name, input;
    std::vector<std::string> want;
  };
  // The last rows fix which end is reported: five bytes announced and two delivered is "unexpected
  // EOF", but an end before the first body byte, or anywhere in the header, is plain "EOF". The
  // cap row asks for 67108865 bytes, one more than allowed, and is refused although no body
  // follows.
  const std::vector<tc> cases = {
      {"plain", "Content-Length: 2\r\n\r\n{}", {"{}", "error: EOF"}},
      {"two frames", framed("[1]") + framed("\"x\""), {"[1]", "\"x\"", "error: EOF"}},
      {"frames longer than a short string, in one read",
       framed(R"({"jsonrpc":"2.0","id":9})") + framed(R"({"jsonrpc":"2.0"})") + framed("not json"),
       {R"({"jsonrpc":"2.0","id":9})", R"({"jsonrpc":"2.0"})", "not json", "error: EOF"}},
      {"type header first, bare line feeds",
       "Content-Type: application/vscode-jsonrpc; charset=utf-8\nContent-Length: 3\n\nabc",
       {"abc", "error: EOF"}},
      {"no blank after colon, blanks around the value",
       "Content-Length:4  \r\n\r\nabcd",
       {"abcd", "error: EOF"}},
      {"every trailing CR and LF stripped", "Content-Length: 1\r\r\n\r\r\nz", {"z", "error: EOF"}},
      {"plus sign", "Content-Length: +2\r\n\r\nab", {"ab", "error: EOF"}},
      {"later header wins", "Content-Length: 9\r\nContent-Length: 1\r\n\r\nq", {"q", "error: EOF"}},
      {"zero length", "Content-Length: 0\r\n\r\n" + framed("1"), {"", "1", "error: EOF"}},
      {"lower case is another header",
       "content-length: 2\r\n\r\n{}",
       {"error: missing Content-Length header"}},
      {"negative counts as missing",
       "Content-Length: -2\r\n\r\n{}",
       {"error: missing Content-Length header"}},
      {"bad number",
       "Content-Length: 12a\r\n\r\n",
       {"error: bad Content-Length \" 12a\": strconv.Atoi: parsing \"12a\": invalid syntax"}},
      {"empty value",
       "Content-Length:\r\n\r\n",
       {"error: bad Content-Length \"\": strconv.Atoi: parsing \"\": invalid syntax"}},
      {"out of range",
       "Content-Length: 99999999999999999999\r\n\r\n",
       {"error: bad Content-Length \" 99999999999999999999\": strconv.Atoi: parsing "
        "\"99999999999999999999\": value out of range"}},
      {"over the cap",
       "Content-Length: 67108865\r\n\r\n",
       {"error: Content-Length 67108865 exceeds the 67108864-byte frame cap"}},
      {"end inside the header", "Content-Length: 2\r\n", {"error: EOF"}},
      {"end inside a header line", "Content-Len", {"error: EOF"}},
      {"end inside the body", "Content-Length: 5\r\n\r\nab", {"error: unexpected EOF"}},
      {"end before the body", "Content-Length: 5\r\n\r\n", {"error: EOF"}},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(framesOf(c.input), c.want) << c.name;
  }
}

TEST(LspFrameTest, CapIsInclusiveAndBodiesPassTheBuffer) {
  // Exactly the cap is read; the header shares the first buffer fill with the body's start.
  std::string body(static_cast<size_t>(kMaxFrame), 'b');
  // The first and last bytes differ from the filler, so a body shifted by even one byte compares
  // unequal, which a run of equal letters would hide.
  body.front() = '[';
  body.back() = ']';
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  fileutil::Fd a(sv[0]), b(sv[1]);
  // A body of this size does not fit the socket's buffer, so the writer has to run beside the
  // reader. The second frame follows directly, which makes the reader stop exactly at the
  // announced length to find the next header.
  std::jthread writer([&] {
    writeAllTo(b.get(), framed(body));
    writeAllTo(b.get(), framed("{}"));
    b.Reset();
  });
  frameReader reader(a.get(), -1);
  auto got = reader.readFrame();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), body.size());
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both cap-sized strings on a
  // mismatch.
  EXPECT_TRUE(*got == body);
  auto next = reader.readFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "{}");
}

TEST(LspMessageTest, DecodeAndEncode) {
  auto m = decodeInMsg(R"({"jsonrpc":"2.0","id":7,"result":{"a": [1, 2.50]},"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 7);
  // The result is kept as the text that arrived: the blank after "a": and the trailing zero of
  // 2.50 survive, which a parse followed by a dump would lose. The unknown member "extra" is
  // ignored.
  EXPECT_EQ(m->Result, R"({"a": [1, 2.50]})");
  EXPECT_TRUE(m->Method.empty());
  m = decodeInMsg(R"({"id":3,"error":{"code":-32801,"message":"busy"}})");
  ASSERT_TRUE(m && m->Error);
  EXPECT_EQ(base::MakeError<rpcError>(*m->Error).Message(), "lsp error -32801: busy");
  m = decodeInMsg(R"({"method":"window/logMessage","params":{"x":1},"id":null})");
  ASSERT_TRUE(m);
  // An id of null reads as no id at all, so the message looks like a notification.
  EXPECT_FALSE(m->ID);
  EXPECT_EQ(m->Params, R"({"x":1})");
  // Each input is refused as a whole, either because it is no complete JSON object or because one
  // known field has the wrong type, such as a string or fractional id or a non-numeric error code.
  for (std::string_view bad : {R"({"id":"7","method":"x"})", R"({"id":1.5})", R"([1])", "",
                               R"({"method":3})", R"({"id":1,"error":{"code":"x"}})", "{"}) {
    EXPECT_FALSE(decodeInMsg(bad)) << bad;
  }

  outMsg note;
  note.Method = "initialized";
  note.Params = optJson(base::Json::object());
  EXPECT_EQ(encodeOutMsg(note), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  outMsg answer;
  answer.ID = 4;
  // A message with an id but neither method nor result is written as an answer with an explicit
  // null result. The notification above, having no id, gets neither an id nor a result member.
  EXPECT_EQ(encodeOutMsg(answer), R"({"jsonrpc":"2.0","id":4,"result":null})");
  answer.Result = optJson(base::Json::array({nullptr}));
  EXPECT_EQ(encodeOutMsg(answer), R"({"jsonrpc":"2.0","id":4,"result":[null]})");
}

// The server's side of a connection in this process: it reads the client's frames and writes raw
// bytes back.
struct scriptedServer {
  // After construction this struct keeps the reading end of toServer and the writing end of
  // toClient; the other two ends belong to the connection under test.
  wirePipe toServer, toClient;
  std::unique_ptr<frameReader> reader;
  std::unique_ptr<conn> c;

  // What the handlers saw, in order.
  std::mutex mu;
  // Guarded by mu, because the handlers append from the connection's thread while the test reads
  // through seenNow.
  std::vector<std::string> seen;
  // Atomic because a handler stores it and the test thread loads it without taking mu.
  std::atomic<std::thread::id> handlerThread;

  explicit scriptedServer(bool answerRequests = false) {
    // The reader gets only the descriptor's number. toServer.r goes on owning it, and while it
    // stays open the client's writes find a reader.
    reader = std::make_unique<frameReader>(toServer.r.get(), -1);
    c = newConn(
        std::move(toServer.w), std::move(toClient.r),
        [this](std::string_view method, std::string_view params) {
          handlerThread = std::this_thread::get_id();
          std::lock_guard lock(mu);
          seen.push_back(fmt::format("notify {} {}", method, params));
        },
        [this, answerRequests](int64_t id, std::string_view method, std::string_view params) {
          handlerThread = std::this_thread::get_id();
          {
            // The lock ends with this block, so mu is not held while the answer below is written,
            // which may block on a full pipe.
            std::lock_guard lock(mu);
            seen.push_back(fmt::format("request {} {} {}", id, method, params));
          }
          if (answerRequests) {
            outMsg answer;
            answer.ID = id;
            // Using c inside the handler relies on the assignment in the constructor being
            // finished. It is, because the first request is sent only after the struct has been
            // built.
            EXPECT_FALSE(c->writeMsg(answer));
          }
        });
  }
  // The next frame the client wrote, decoded.
  base::Json next() {
    // Blocks until the client has written a whole frame, so tests also use this call to wait for a
    // request to be on its way.
    auto body = reader->readFrame();
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and a
    // null value handed back.
    EXPECT_TRUE(body) << body.error().Message();
    if (!body) return nullptr;
    auto j = base::ParseJson(*body);
    EXPECT_TRUE(j);
    return j ? *j : base::Json();
  }
  // Takes bytes as they are, so a test can send broken framing; sendBody adds a correct header.
  void send(std::string_view raw) { writeAllTo(toClient.w.get(), raw); }
  void sendBody(std::string_view body) { send(framed(body)); }
  std::vector<std::string> seenNow() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(LspConnTest, RequestsNotificationsAndAnswers) {
  scriptedServer s(/*answerRequests=*/true);
  base::Result<std::string> first, second;
  // The second call starts only when the first has its answer, so initialize is sure to be id 1
  // and shutdown id 2.
  std::jthread caller([&] {
    first = s.c->call(base::Background(), "initialize", {{"processId", 1}});
    second = s.c->call(base::Background(), "shutdown");
  });
  base::Json req = s.next();
  EXPECT_EQ(base::CompactJson(req),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":1}})");
  // Before the answer: a notification, a request with a string id (dropped), a request with an
  // integer id (answered by its handler), a message with neither, an answer nobody waits for, a
  // body that is no message.
  s.sendBody(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"m":"hi"}})");
  s.sendBody(R"({"jsonrpc":"2.0","id":"s1","method":"workspace/configuration","params":{}})");
  s.sendBody(R"({"jsonrpc":"2.0","id":9,"method":"client/registerCapability"})");
  s.sendBody(R"({"jsonrpc":"2.0"})");
  s.sendBody(R"({"jsonrpc":"2.0","id":99,"result":1})");
  s.sendBody("not json");
  // This answer arrives while call 1 is still waiting, which shows that a pending call does not
  // hold up the server's own requests.
  EXPECT_EQ(base::CompactJson(s.next()), R"({"jsonrpc":"2.0","id":9,"result":null})");
  s.sendBody(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"positionEncoding":"utf-8"}}})");
  base::Json shutdown = s.next();
  EXPECT_EQ(base::CompactJson(shutdown), R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})");
  s.sendBody(R"({"jsonrpc":"2.0","id":2,"result":null})");
  caller.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, R"({"capabilities":{"positionEncoding":"utf-8"}})");
  ASSERT_TRUE(second);
  // A null result comes back as the text "null", a success and not an error or an empty string.
  EXPECT_EQ(*second, "null");
  // Only two of the messages reach a handler. The second entry ends in a blank because that
  // request had no params and the format still puts a space before them.
  EXPECT_EQ(s.seenNow(), (std::vector<std::string>{
                             R"(notify window/logMessage {"m":"hi"})",
                             "request 9 client/registerCapability ",
                         }));
  EXPECT_NE(s.handlerThread.load(), std::this_thread::get_id());

  outMsg exitNote;
  exitNote.Method = "exit";
  ASSERT_FALSE(s.c->writeMsg(exitNote));
  EXPECT_EQ(base::CompactJson(s.next()), R"({"jsonrpc":"2.0","method":"exit"})");
  // Neither the unknown id 99 nor the body that is no JSON counts as a failure of the connection.
  EXPECT_FALSE(s.c->failure());
}

TEST(LspConnTest, ErrorAnswersAndCancelledWaits) {
  scriptedServer s;
  base::Result<std::string> refused;
  std::jthread caller([&] { refused = s.c->call(base::Background(), "textDocument/hover"); });
  // Waiting for the request makes sure that id 1 has been taken before its answer is sent.
  EXPECT_EQ(s.next()["id"], 1);
  s.sendBody(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32801,"message":"content modified"}})");
  caller.join();
  ASSERT_FALSE(refused);
  const rpcError* e = base::As<rpcError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, -32801);
  EXPECT_EQ(refused.error().Message(), "lsp error -32801: content modified");

  // A caller whose context ends gives up alone; the late answer is dropped and the connection goes
  // on.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> given_up;
  // The lambda takes its own copy of the context, as ctx is a structured binding and not an
  // ordinary variable.
  std::jthread waiter([&, ctx = ctx] { given_up = s.c->call(ctx, "textDocument/definition"); });
  EXPECT_EQ(s.next()["id"], 2);
  cancel();
  waiter.join();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(base::Is(given_up.error(), base::Canceled));
  s.sendBody(R"({"jsonrpc":"2.0","id":2,"result":"late"})");
  base::Result<std::string> after;
  std::jthread third([&] { after = s.c->call(base::Background(), "x"); });
  EXPECT_EQ(s.next()["id"], 3);
  s.sendBody(R"({"jsonrpc":"2.0","id":3,"result":[]})");
  third.join();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "[]");
}

TEST(LspConnTest, EndOfOutputEndsPendingAndLaterCalls) {
  scriptedServer s;
  base::Result<std::string> pending;
  std::jthread caller([&] { pending = s.c->call(base::Background(), "initialize"); });
  EXPECT_EQ(s.next()["id"], 1);
  s.toClient.w.Reset();  // the server's output ends; its input stays open
  caller.join();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(base::Is(pending.error(), ErrEOF));
  // Waits until the connection has finished closing before its failure is read.
  s.c->closed().Wait();
  EXPECT_TRUE(base::Is(s.c->failure(), ErrEOF));
  // A later call is still written, then fails at once with the same error.
  auto later = s.c->call(base::Background(), "shutdown");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), s.c->failure());
  // The server's end of the input pipe is still open here, so the later request could be written
  // and took id 2.
  EXPECT_EQ(s.next()["id"], 2);
}

TEST(LspConnTest, FramingErrorEndsTheConnection) {
  scriptedServer s;
  base::Result<std::string> pending;
  std::jthread caller([&] { pending = s.c->call(base::Background(), "initialize"); });
  s.next();
  // The lower-case name leaves this frame without a length. Both pipes stay open, so the pending
  // call can end only through the framing error itself.
  s.send("content-length: 2\r\n\r\n{}");
  caller.join();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Message(), "missing Content-Length header");
}

TEST(LspConnTest, IdsCountFailedWrites) {
  // A non-blocking input that is full refuses the first request; the id it took is not reused.
  wirePipe toServer, toClient;
  // Without O_NONBLOCK a write to the full pipe would wait for ever instead of failing with
  // EAGAIN.
  ASSERT_EQ(::fcntl(toServer.w.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  size_t filled = 0;
  // On Linux a write of up to 4096 bytes to a non-blocking pipe is taken whole or refused, so a
  // refusal can leave a smaller gap. The single-byte loop that follows fills it, and filled counts
  // both.
  for (;;) {
    const ssize_t n = ::write(toServer.w.get(), chunk.data(), chunk.size());
    if (n > 0) filled += static_cast<size_t>(n);
    if (n < 0) break;
  }
  while (::write(toServer.w.get(), "x", 1) == 1) ++filled;
  const int in = toServer.r.get();
  auto c = newConn(std::move(toServer.w), std::move(toClient.r), nullptr, nullptr);
  auto refused = c->call(base::Background(), "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::ErrnoOf(refused.error()), EAGAIN) << refused.error().Message();
  // Exactly the filler is removed, so the next byte in the pipe must be the start of the second
  // request's header.
  std::string drain(filled, '\0');
  size_t got = 0;
  while (got < filled) {
    const ssize_t n = ::read(in, drain.data() + got, filled - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  base::Result<std::string> second;
  std::jthread caller([&] { second = c->call(base::Background(), "b"); });
  frameReader reader(in, -1);
  auto body = reader.readFrame();
  ASSERT_TRUE(body);
  // This is the first frame to get through, yet it carries id 2.
  EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":2,"method":"b"})");
  writeAllTo(toClient.w.get(), framed(R"({"id":2,"result":true})"));
  caller.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "true");
}

TEST(LspConnTest, WritingToAGoneServerFailsWithoutSignal) {
  // Over a socket pair whose other end is closed: EPIPE, and this process lives on.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  fileutil::Fd mine(sv[0]);
  ::close(sv[1]);
  // The connection takes two owning descriptors, while a socket is one descriptor for both
  // directions. The duplicate lets each side be closed on its own.
  fileutil::Fd reading(::dup(mine.get()));
  auto c = newConn(std::move(mine), std::move(reading), nullptr, nullptr);
  // Repeated calls must all report the write error, although the connection's reader also meets
  // the end of the closed peer and could end it with EOF.
  for (int i = 0; i < 3; ++i) {
    auto r = c->call(base::Background(), "shutdown");
    ASSERT_FALSE(r);
    EXPECT_EQ(base::ErrnoOf(r.error()), EPIPE) << r.error().Message();
  }
  outMsg note;
  note.Method = "exit";
  EXPECT_EQ(base::ErrnoOf(c->writeMsg(note)), EPIPE);
}

TEST(LspConnTest, ConcurrentCallsAreAnsweredByIdInAnyOrder) {
  scriptedServer s;
  constexpr int kCallers = 8;
  // Sized before the threads start: each caller writes only its own element and the vector never
  // moves, so no lock is needed.
  std::vector<base::Result<std::string>> results(kCallers);
  {
    // The threads live in this inner block, whose end joins them, so the results are complete when
    // they are checked.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        results[i] = s.c->call(base::Background(), "echo", base::Json{{"n", i}});
      });
    }
    std::vector<base::Json> reqs;
    // All eight requests are collected before the first answer, so all calls are pending at once.
    // The order of arrival, and so which caller has which id, is not fixed.
    for (int i = 0; i < kCallers; ++i) reqs.push_back(s.next());
    // Answers in reverse order, each carrying the caller's own number.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      // Doubled braces print as single ones: a request with id 5 and n 2 is answered with
      // {"id":5,"result":2}.
      s.sendBody(fmt::format(R"({{"id":{},"result":{}}})", (*it)["id"].get<int64_t>(),
                             (*it)["params"]["n"].get<int>()));
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i].value(), std::to_string(i));
  }
}

TEST(LspConnTest, DestroyingStopsTheReader) {
  // The server neither answers nor ends its output; the destructor still returns.
  scriptedServer s;
  // The struct still holds the writing end of toClient, so the connection's reader gets no end of
  // file and the destructor has to stop it by itself.
  s.c.reset();
  // There is nothing to compare; a failure would show as a hang in the line above.
  SUCCEED();
}

}  // namespace
}  // namespace kestovan::lsp
