/*
 * Exercises a JSON-RPC 2.0 connection that carries one frame per line, pinning the exact bytes it
 * writes, the errors it reports and the order of both. The transcript tests push a whole input
 * through a fresh connection and compare the output; the other tests drive a live one from a raw
 * socket, from a second connection, or through a scripted pair of read and write functions.
 * Handlers are registered before Serve starts on its own thread. A test then ends the input or
 * fails the connection, and waits for Serve's result before it reads what the serving side left
 * behind.
 */
#include "rpcwire/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "proc/command.h"
#include "rpcwire/errors.h"
#include "rpcwire/transcript_testing.h"
#include "rpcwire/value.h"

namespace kestovan::rpcwire {
namespace {

using namespace std::chrono_literals;
using base::Json;

// The socket pair, the served connection and the bounded waits (none of these tests sleeps).
using namespace wiretest;

// The text a frame carries for a value: ours as written, given text checked and compacted as it
// stands.
TEST(ValueTest, MarshalCompact) {
  struct Case {
    std::string_view name;
    Value v;
    std::string want;  // empty: an error
  } cases[] = {
      {"none", Value(), "null"},
      {"json escapes html", Value(Json{{"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e"})"},
      {"raw compact kept", Value::Raw(R"({"s":"x y","t":"\" z"})"), R"({"s":"x y","t":"\" z"})"},
      {"raw spaced", Value::Raw(" [1, {\"a\" :\t2}]\n"), R"([1,{"a":2}])"},
      {"raw after an escaped backslash", Value::Raw(R"(["\\", 1])"), R"(["\\",1])"},
      {"raw html kept", Value::Raw(R"("<&>")"), R"("<&>")"},
      {"raw literals kept", Value::Raw("[1.50,1e3,-0]"), "[1.50,1e3,-0]"},
      {"raw not json", Value::Raw("{"), ""},
      {"raw two values", Value::Raw("1 2"), ""},
      {"lazy", Value::Lazy([]() -> base::Result<std::string> { return std::string("[ 1 ]"); }),
       "[1]"},
      {"lazy error",
       Value::Lazy([]() -> base::Result<std::string> { return base::Fail(base::NewError("no")); }),
       ""},
      {"lazy throws",
       Value::Lazy([]() -> base::Result<std::string> { throw std::runtime_error("thrown"); }), ""},
  };
  // A failing case carries no expected text, so the loop checks just that MarshalCompact fails. An
  // empty want cannot clash with a real result, because no JSON value is written as an empty text.
  for (const Case& c : cases) {
    auto got = c.v.MarshalCompact();
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The table shows that a throwing producer fails; this pins the message. The exception must not
  // leave MarshalCompact: its what() text "thrown" comes back as an error behind "rpcwire:
  // marshal: ".
  auto thrown = Value::Lazy([]() -> base::Result<std::string> {
                  throw std::runtime_error("thrown");
                }).MarshalCompact();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "rpcwire: marshal: thrown");
  // Both values marshal to null, so the text cannot tell them apart. Given() does: false for a
  // value that was never set, true for an explicit null.
  EXPECT_FALSE(Value().Given());
  EXPECT_TRUE(Value::Raw("null").Given());
}

// Hands the params text back as a raw result, so a transcript shows what the connection passed in:
// [1.50] returns as [1.50]. Empty params mean the request had none; they get "(none)", since an
// empty text is not JSON and could not be a raw result.
base::Result<HandlerResponse> echo(const base::Context&, std::string_view params) {
  if (params.empty()) return Value(Json("(none)"));
  return Value::Raw(std::string(params));
}

// Registers one handler for each way a call can end, so a transcript case picks an outcome by its
// method name.
void registerTranscriptHandlers(Conn& c) {
  c.Handle("echo", echo);
  c.Handle("html", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    return Value(Json{{"text", "<a&b>"}});
  });
  c.Handle("rawhtml", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    return Value::Raw(R"( { "text" : "<a&b>" } )");
  });
  // The RPC error sits inside another error. The connection has to find it in the chain: the wire
  // carries -32001 and "no <way> & back", without the "wrapped: " in front.
  c.Handle("fail", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    return base::Fail(
        base::Errorf("wrapped: {}", NewRPCError(-32001, "no <way> & back", Json{{"why", "<x>"}})));
  });
  // An error that holds no RPC error is answered with the internal code -32603 and its own text as
  // the message.
  c.Handle("plain", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    return base::Fail(base::NewError("plain <failure>"));
  });
  c.Handle("throw", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    throw std::runtime_error("thrown");
  });
  // The handler itself succeeds; the failure comes later, when its text is checked for the frame.
  // The caller therefore gets -32603 with "marshal result: " in front of the parser's message, not
  // a broken line.
  c.Handle("badresult",
           [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
             return Value::Raw("{nope");
           });
  // The producer of the data fails while the error response is being built. The -32002 is then
  // lost and the answer is -32603 with "marshal error data: no data today".
  c.Handle("baddata", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    return base::Fail(
        NewRPCError(-32002, "with data", Value::Lazy([]() -> base::Result<std::string> {
          return base::Fail(base::NewError("no data today"));
        })));
  });
  // An explicit null as data is left out of the response, so the error object ends after its
  // message.
  c.Handle("nulldata", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
    return base::Fail(NewRPCError(-32003, "null data", Value::Raw("null")));
  });
  c.HandleNotify("note", [](const base::Context&, std::string_view) {});
}

// Runs input through a fresh connection; its output is also appended to log.
std::string transcript(Options opts, const std::string& input, std::string& log) {
  return wiretest::transcript(std::move(opts), registerTranscriptHandlers, input, log);
}

// The answer to a frame that is JSON but breaks the request rules when its id is not echoed. On a
// strict connection that includes a method of the wrong type: "method":5 loses id 1, whereas an
// empty method string is refused with its id kept.
constexpr std::string_view kInvalidNull =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"
    "\n";
// The answer to bytes that do not parse, invalid UTF-8 and a line cut short by the end of the
// input included. A non-strict connection also gives it for JSON of the wrong shape, such as a
// batch.
constexpr std::string_view kParseNull =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
    "\n";

// The id is pasted in as JSON text, so a string id would have to bring its own quotes: "1" gives
// "id":1.
std::string invalidWithID(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32600,"message":"invalid request"}})" + "\n";
}

// Something that is not us reads every byte a transcript wrote: one JSON value a line, UTF-8, each
// an object with "jsonrpc" "2.0".
void independentReaderAccepts(const std::string& out) {
  // These two must stop the check on failure: back() on an empty string is undefined.
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  // Splitting at line feeds leaves an empty piece after the final one, so "a\nb\n" gives three
  // pieces and the script prints 2. A broken line trips an assert, which ends Python with a
  // failure status. The test needs a python3 it can run.
  proc::Command py("python3", {"-c", R"(
import json, sys
data = sys.stdin.buffer.read()
lines = data.split(b"\n")
assert lines[-1] == b"", "no final line feed"
for n, line in enumerate(lines[:-1]):
    v = json.loads(line.decode("utf-8"))
    assert isinstance(v, dict) and v.get("jsonrpc") == "2.0", (n, line)
print(len(lines) - 1)
)"});
  std::string stdout_text, stderr_text;
  py.Stdin = proc::Stdio::Data(out);
  // The writers append to local strings by reference, which is fine because Run finishes before
  // those strings go out of scope.
  py.Stdout = proc::Stdio::Writer([&](std::string_view s) { stdout_text += s; });
  py.Stderr = proc::Stdio::Writer([&](std::string_view s) { stderr_text += s; });
  base::Error err = py.Run();
  // Python's traceback goes to stderr, so it is printed here to name the line that was refused.
  EXPECT_FALSE(err) << err.Message() << "\n" << stderr_text;
  // Counting line feeds on this side as well shows that the script saw the whole log. Python's
  // print adds the line feed that the expected text ends with.
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(stdout_text, std::to_string(lines) + "\n");
}

// in is the complete input up to its end, so a last line without a line feed is a case of its own.
// An empty out means that nothing may be written.
struct transcriptCase {
  std::string_view name;
  std::string in;
  std::string out;
};

// Lines in, lines out, byte for byte. Where a case has several lines, only its last one reaches
// a handler (its answer is the only one written off the read loop), so the order is fixed.
TEST(ConnTranscriptTest, StrictConnection) {
  // The opening shared by most cases; it ends in a comma, so a case goes on with its next key.
  const std::string req = R"({"jsonrpc":"2.0",)";
  // Accepted ids are echoed as their source text: -0 stays -0 and the thirty-digit number is not
  // rounded, as it would be if it went through a double. A fraction is refused with a null id. Key
  // case matters unevenly: "ID":5 is still taken as the id, while "METHOD" and "JSONRPC" are
  // refused with id 5 echoed.
  const transcriptCase cases[] = {
      {"blank lines", "\n   \n\t\r\n\r\n", ""},
      {"crlf", req + R"("id":1,"method":"echo","params":[1]})" + "\r\n",
       R"({"jsonrpc":"2.0","id":1,"result":[1]})"
       "\n"},
      {"batch", "[]\n", std::string(kInvalidNull)},
      {"batch of requests", "[" + req + R"("id":1,"method":"echo"}])" + "\n",
       std::string(kInvalidNull)},
      {"open brace", "{\n", std::string(kParseNull)},
      {"not json", "hello\n", std::string(kParseNull)},
      {"invalid utf-8", req + R"("id":1,"method":"echo","params":[")" + "\xff\xfe" + "\"]}\n",
       std::string(kParseNull)},
      {"top-level null", "null\n", std::string(kInvalidNull)},
      {"id null", req + R"("id":null,"method":"echo","params":{}})" + "\n",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"
       "\n"},
      {"id fraction", req + R"("id":1.5,"method":"echo","params":{}})" + "\n",
       std::string(kInvalidNull)},
      {"id string", req + R"("id":"abc","method":"echo","params":{}})" + "\n",
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"
       "\n"},
      {"id minus zero", req + R"("id":-0,"method":"echo","params":{}})" + "\n",
       R"({"jsonrpc":"2.0","id":-0,"result":{}})"
       "\n"},
      {"id beyond 64 bits",
       req + R"("id":123456789012345678901234567890,"method":"echo","params":{}})" + "\n",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"
       "\n"},
      {"id with html", req + R"("id":"<&>","method":"nothere"})" + "\n",
       R"({"jsonrpc":"2.0","id":"<&>","error":{"code":-32601,"message":"method not found: nothere"}})"
       "\n"},
      {"params null", req + R"("id":1,"method":"echo","params":null})" + "\n", invalidWithID("1")},
      {"params string", req + R"("id":1,"method":"echo","params":"x"})" + "\n", invalidWithID("1")},
      {"params number", req + R"("id":1,"method":"echo","params":7})" + "\n", invalidWithID("1")},
      {"params absent", req + R"("id":1,"method":"echo"})" + "\n",
       R"j({"jsonrpc":"2.0","id":1,"result":"(none)"})j"
       "\n"},
      {"params literals kept",
       req + R"("id":1,"method":"echo","params":[1.50, 1e3, -0, "\u00e9"]})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"result":[1.50,1e3,-0,"\u00e9"]})"
       "\n"},
      {"method empty", req + R"("id":1,"method":""})" + "\n", invalidWithID("1")},
      {"method escaped", req + R"("id":1,"method":"ech\u006f","params":[]})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"result":[]})"
       "\n"},
      {"unknown keys",
       req + R"("id":1,"method":"echo","params":{},"extra":{"id":2},"x":[]})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"case-variant id", req + R"("ID":5,"method":"echo","params":[]})" + "\n",
       R"({"jsonrpc":"2.0","id":5,"result":[]})"
       "\n"},
      {"case-variant method", req + R"("id":5,"METHOD":"echo"})" + "\n", invalidWithID("5")},
      {"case-variant jsonrpc",
       R"({"JSONRPC":"2.0","id":5,"method":"echo"})"
       "\n",
       invalidWithID("5")},
      {"no method no id", req + R"("params":{}})" + "\n", std::string(kInvalidNull)},
      {"method wrong type", req + R"("id":1,"method":5})" + "\n", std::string(kInvalidNull)},
      {"response to nothing",
       req + R"("id":99,"result":{}})" + "\n" + req + R"("id":"7","result":{}})" + "\n" + req +
           R"("id":null,"error":{"code":1,"message":"m"}})" + "\n" + req +
           R"("id":1.5,"result":1})" + "\n",
       std::string(kInvalidNull)},
      {"notifications",
       req + R"("method":"note","params":{}})" + "\n" + req + R"("method":"nobody","params":{}})" +
           "\n",
       ""},
      {"notification breaking a rule", req + R"("method":"note","params":null})" + "\n",
       std::string(kInvalidNull)},
      {"truncated last line", req + R"("id":2,"method":"echo","params":[2]})",
       R"({"jsonrpc":"2.0","id":2,"result":[2]})"
       "\n"},
      {"cut last line", req + R"("id":2,"meth)", std::string(kParseNull)},
      {"html in method", req + R"("id":1,"method":"a<b>&c"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: a<b>&c"}})"
       "\n"},
      {"html in result", req + R"("id":1,"method":"html"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"text":"\u003ca\u0026b\u003e"}})"
       "\n"},
      {"raw result compacted as it stands", req + R"("id":1,"method":"rawhtml"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"text":"<a&b>"}})"
       "\n"},
      {"rpc error with data", req + R"("id":1,"method":"fail"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"no <way> & back","data":{"why":"\u003cx\u003e"}}})"
       "\n"},
      {"plain error", req + R"("id":1,"method":"plain"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"plain <failure>"}})"
       "\n"},
      {"handler throws", req + R"("id":1,"method":"throw"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"thrown"}})"
       "\n"},
      {"result that is no json", req + R"("id":1,"method":"badresult"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"marshal result: json: invalid character 'n' looking for beginning of object key string"}})"
       "\n"},
      {"error data that fails", req + R"("id":1,"method":"baddata"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"marshal error data: no data today"}})"
       "\n"},
      {"error data null", req + R"("id":1,"method":"nulldata"})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"null data"}})"
       "\n"},
  };
  // Collects the output of all cases so that Python is started once for the whole table instead of
  // once per case.
  std::string log;
  // Silence counts as a result too. In "response to nothing" the responses with ids 99, "7" and
  // null match no request and are ignored; the single line of output answers the fourth, whose id
  // 1.5 is not allowed. A notification normally gets no answer, but one with "params":null breaks
  // a rule and is answered with a null id.
  for (const transcriptCase& c : cases) {
    EXPECT_EQ(transcript({.Name = "remote", .StrictJSONRPC = true}, c.in, log), c.out) << c.name;
  }
  independentReaderAccepts(log);
}

// Runs the same handlers with default options, where less is checked: null params reach the
// handler as the text null, an id may be a fraction or an object, and "jsonrpc" may be missing.
TEST(ConnTranscriptTest, NonStrictConnection) {
  const std::string req = R"({"jsonrpc":"2.0",)";
  // An empty method counts here as no method, so a frame with id 3 and an empty method is read as
  // a response. No request is waiting for it, so it is dropped without output; the strict table
  // answers such a frame with an invalid request error.
  const transcriptCase cases[] = {
      {"batch", "[]\n", std::string(kParseNull)},
      {"method wrong type", req + R"("id":1,"method":5})" + "\n", std::string(kParseNull)},
      {"error wrong type", req + R"("id":1,"error":"x"})" + "\n", std::string(kParseNull)},
      {"not json", "{\n", std::string(kParseNull)},
      {"params null reach the handler", req + R"("id":1,"method":"echo","params":null})" + "\n",
       R"({"jsonrpc":"2.0","id":1,"result":null})"
       "\n"},
      {"id fraction echoed", req + R"("id":1.5,"method":"echo","params":[]})" + "\n",
       R"({"jsonrpc":"2.0","id":1.5,"result":[]})"
       "\n"},
      {"id object compacted", req + R"("id":{ "a" : [1, 2] },"method":"echo","params":[]})" + "\n",
       R"({"jsonrpc":"2.0","id":{"a":[1,2]},"result":[]})"
       "\n"},
      {"no jsonrpc",
       R"({"id":3,"method":"echo","params":[]})"
       "\n",
       R"({"jsonrpc":"2.0","id":3,"result":[]})"
       "\n"},
      {"method empty with id is a response", req + R"("id":3,"method":""})" + "\n", ""},
      {"no method no id", "{}\n", std::string(kInvalidNull)},
  };
  std::string log;
  for (const transcriptCase& c : cases) EXPECT_EQ(transcript({}, c.in, log), c.out) << c.name;
  independentReaderAccepts(log);
}

// A hook sees a frame before its handler does and can stop it. An RPC error from BeforeRequest is
// sent as it is, another error becomes -32603, and an error from BeforeNotification drops the
// notification without a word on the wire.
TEST(ConnTest, HooksRunOnTheReadLoop) {
  // Has no lock: the hooks run on the one read loop, and the test reads the vector after Serve has
  // ended.
  std::vector<std::string> seen;
  Options opts{.StrictJSONRPC = true};
  opts.BeforeRequest = [&](std::string_view method, std::string_view params) -> base::Error {
    // Absent params arrive as an empty text, so request 2 is recorded as "request broken " with a
    // trailing space.
    seen.push_back("request " + std::string(method) + " " + std::string(params));
    if (method == "denied") return NewRPCError(-32600, "invalid request");
    if (method == "broken") return base::NewError("hook: broken");
    return {};
  };
  opts.BeforeNotification = [&](std::string_view method, std::string_view) -> base::Error {
    seen.push_back("notification " + std::string(method));
    return base::NewError("dropped");
  };
  int notes = 0;
  wire w;
  served s(w, opts);
  s.conn.Handle("echo", echo);
  s.conn.HandleNotify("note", [&](const base::Context&, std::string_view) { ++notes; });
  s.start();
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"denied","params":{}})");
  w.send(R"({"jsonrpc":"2.0","id":2,"method":"broken"})");
  w.send(R"({"jsonrpc":"2.0","method":"note","params":[]})");
  w.send(R"({"jsonrpc":"2.0","id":3,"method":"echo","params":[3]})");
  w.endInput();
  // The first two answers come from the hook and the third from a handler. The notification
  // between them leaves no trace in the output.
  EXPECT_EQ(w.readAll(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"hook: broken"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"result":[3]})"
            "\n");
  EXPECT_FALSE(s.result());
  // The hooks ran in the order the lines were sent, across requests and notifications alike.
  EXPECT_EQ(seen, (std::vector<std::string>{"request denied {}", "request broken ",
                                            "notification note", "request echo [3]"}));
  EXPECT_EQ(notes, 0);
}

// The context is looked at between lines: a line read is still served, then Serve stops.
TEST(ConnTest, ServeStopsWithTheContextAfterTheLine) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling before Serve starts, with the line already sent, takes timing out of the test:
  // Serve finds both an ended context and a line to read.
  cancel();
  wire w;
  served s(w, {});
  s.conn.Handle("echo", echo);
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})");
  s.start(ctx);
  // Serve reports the cancellation, yet the output checked next shows that the line was answered
  // first.
  EXPECT_TRUE(base::Is(s.result(), base::Canceled));
  EXPECT_EQ(w.readAll(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1]}\n");
}

// Two real connections over one socket pair, each serving on its own thread.
class connPair {
 public:
  // Both sides are strict unless a test passes its own options; a test that passes one argument
  // changes the client alone.
  connPair(Options client_opts = {.Name = "workbench-desktop", .StrictJSONRPC = true},
           Options server_opts = {.Name = "remote", .StrictJSONRPC = true}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    // The same descriptor is given for input and output because a socket carries both directions.
    // The pair keeps the numbers to shut down and close them itself.
    client = std::make_unique<Conn>(client_fd_, client_fd_, std::move(client_opts));
    server = std::make_unique<Conn>(server_fd_, server_fd_, std::move(server_opts));
  }
  // Handlers have to be registered before this. Each thread stores its Serve error in its own
  // field, so the two do not share one.
  void start() {
    client_thread_ = std::thread([this] { client_err_ = client->Serve(base::Background()); });
    server_thread_ = std::thread([this] { server_err_ = server->Serve(base::Background()); });
  }
  // Ends both sides: each sees the end of its input.
  void stop() {
    // Does nothing if start() was not called or the threads are already joined, so a test may stop
    // the pair and leave the destructor to call it again. Both directions are shut down before the
    // first join: the client's Serve ends when the server side stops writing, and the other way
    // round, so joining after one shutdown would hang.
    if (client_thread_.joinable()) {
      ::shutdown(client_fd_, SHUT_WR);
      ::shutdown(server_fd_, SHUT_WR);
      client_thread_.join();
      server_thread_.join();
    }
  }
  ~connPair() {
    // The threads must be gone before the descriptors are closed; otherwise a Serve still reading
    // could meet a number the system has given to another file.
    stop();
    ::close(client_fd_);
    ::close(server_fd_);
  }
  // Read this and serverErr() after stop(): the join is what makes the value written by the
  // serving thread visible and final.
  base::Error clientErr() const { return client_err_; }
  base::Error serverErr() const { return server_err_; }

  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;

 private:
  int client_fd_ = -1, server_fd_ = -1;
  // A std::thread that is destroyed while joinable ends the process, which is another reason the
  // destructor calls stop().
  std::thread client_thread_, server_thread_;
  base::Error client_err_, server_err_;
};

TEST(ConnPairTest, RequestsAndErrorResponses) {
  connPair p;
  p.server->Handle("echo", echo);
  p.server->Handle(
      "fail", [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
        return base::Fail(NewRPCError(-32000, "remote: session not found", Json{{"code", "X"}}));
      });
  p.server->Handle("plain",
                   [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
                     return base::Fail(base::NewError("plain"));
                   });
  p.start();
  const base::Context ctx = base::Background();
  // The result is the text of the response, not a parsed value: the space is gone, but 1.50 has
  // not become 1.5.
  auto r = p.client->Request(ctx, "echo", Value::Raw(R"({"a": [1.50]})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"a":[1.50]})");

  r = p.client->Request(ctx, "fail", Json::object());
  ASSERT_FALSE(r);
  // An error sent by the peer arrives as a ResponseError with its code, message and data. The data
  // is JSON text, and Message() is the peer's message with nothing added.
  const auto* re = base::As<ResponseError>(r.error());
  ASSERT_NE(re, nullptr) << r.error().Message();
  EXPECT_EQ(re->Code, -32000);
  EXPECT_EQ(re->Msg, "remote: session not found");
  EXPECT_EQ(re->Data, R"({"code":"X"})");
  EXPECT_EQ(r.error().Message(), "remote: session not found");

  r = p.client->Request(ctx, "plain", Json::array());
  ASSERT_FALSE(r);
  re = base::As<ResponseError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, kInternalError);
  // A response without data leaves Data empty.
  EXPECT_EQ(re->Data, "");

  // No params value: "params": null, which the strict peer refuses.
  r = p.client->Request(ctx, "echo", Value());
  ASSERT_FALSE(r);
  re = base::As<ResponseError>(r.error());
  ASSERT_NE(re, nullptr);
  // The refusal comes from the peer as an ordinary error response, so the connection is still
  // usable for the requests that follow.
  EXPECT_EQ(re->Code, kInvalidRequest);

  // A serialisation error is returned before anything is sent.
  r = p.client->Request(ctx, "echo", Value::Raw("{"));
  ASSERT_FALSE(r);
  // ResponseError stands for an answer from the peer; its absence shows that this failure arose on
  // the client's side.
  EXPECT_EQ(base::As<ResponseError>(r.error()), nullptr);

  // The errors are read after the join. Both are empty: failed requests do not count as a failure
  // of the connection.
  p.stop();
  EXPECT_FALSE(p.clientErr());
  EXPECT_FALSE(p.serverErr());
}

TEST(ConnPairTest, ConcurrentRequestsFromManyThreads) {
  connPair p;
  p.server->Handle("echo", echo);
  // The server asks the client back from inside its handler.
  p.client->Handle(
      "twice", [](const base::Context&, std::string_view params) -> base::Result<HandlerResponse> {
        // Pastes the params in twice, so [3,4] comes back as [[3,4],[3,4]] and cannot be mistaken
        // for an echo.
        return Value::Raw("[" + std::string(params) + "," + std::string(params) + "]");
      });
  p.server->Handle(
      "ask",
      [&](const base::Context& ctx, std::string_view params) -> base::Result<HandlerResponse> {
        // This blocks the handler until the client answers, and that answer comes in through the
        // server's own read loop. Handlers must therefore run off the loop; on it, this call would
        // wait for a line that nobody reads.
        auto r = p.server->Request(ctx, "twice", Value::Raw(std::string(params)));
        if (!r) return base::Fail(r.error());
        return Value::Raw(std::move(*r));
      });
  p.start();
  // 12 threads with 40 requests each make 480. A quarter of them, where i is 0, 4, 8 and so on, go
  // through "ask", which gives 120 nested calls.
  constexpr int kThreads = 12;
  constexpr int kEach = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string params = "[" + std::to_string(t) + "," + std::to_string(i) + "]";
        const bool ask = i % 4 == 0;
        auto r = p.client->Request(base::Background(), ask ? "ask" : "echo", Value::Raw(params));
        // The pair of t and i makes the params unique, so a response handed to the wrong caller is
        // not counted. For t 3 and i 4 the expected answer is [[3,4],[3,4]].
        if (r && *r == (ask ? "[" + params + "," + params + "]" : params)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  p.stop();
}

TEST(ConnPairTest, RequestContextEndingFirst) {
  connPair p;
  gate release;
  tally entered;
  p.server->Handle(
      "slow", [&](const base::Context& ctx, std::string_view) -> base::Result<HandlerResponse> {
        entered.add();
        // Waits for the gate or for the end of the handler's own context, so the handler cannot
        // hang if the test ends early.
        release.wait(ctx);
        return Value(Json("late"));
      });
  p.server->Handle("echo", echo);
  p.start();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is copied into the capture by name, which gives the thread its own copy of the
  // structured binding.
  std::thread caller([&, ctx = ctx] {
    auto r = p.client->Request(ctx, "slow", Json::object());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().Message();
    }
  });
  // Waiting for the handler to start makes sure that the cancel hits a request already sent, not
  // one that was still to be written.
  ASSERT_TRUE(entered.waitFor(1));
  cancel();
  caller.join();
  release.open();  // the late response finds no caller and is dropped
  // Proves that the connection outlives the abandoned call and that the late answer is not given
  // to this request: the result is [1], not "late".
  auto r = p.client->Request(base::Background(), "echo", Json::array({1}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "[1]");
  p.stop();
  EXPECT_FALSE(p.clientErr());
}

// The end of Serve ends every pending request with "<Name>: connection closed", and a request
// after it is refused without a byte written.
TEST(ConnTest, PendingRequestsEndWithTheConnection) {
  wire w;
  served s(w, {.Name = "workbench-desktop", .StrictJSONRPC = true});
  s.start();
  // Starts as a success with an empty text, so the later check for an error passes only if the
  // thread has stored one.
  base::Result<std::string> got = std::string();
  std::thread caller(
      [&] { got = s.conn.Request(base::Background(), "remote/ping", Json::object()); });
  auto line = w.readLine();  // the request is pending once it is on the wire
  ASSERT_TRUE(line);
  // The first request of a connection has id 1.
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"method":"remote/ping","params":{}})");
  // No params value: "params": null (Notify, like Request).
  EXPECT_FALSE(s.conn.Notify("note", Value()));
  // A notification carries no id and uses none of the request numbers.
  EXPECT_EQ(w.readLine(), R"({"jsonrpc":"2.0","method":"note","params":null})");
  w.endInput();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workbench-desktop: connection closed");
  // The end of the input is a clean end for Serve, although the request that was waiting got an
  // error.
  EXPECT_FALSE(s.result());

  got = s.conn.Request(base::Background(), "remote/ping", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workbench-desktop: connection closed");
  EXPECT_EQ(w.readAll(), "");  // nothing written after the end
}

// A write that fails fails the connection: its error is the terminal error of later requests and
// of Serve, and the process lives on (no SIGPIPE).
TEST(ConnTest, WriteFailureFailsTheConnection) {
  wire w;
  served s(w, {.Name = "remote"});
  s.start();
  ::shutdown(w.peer_fd, SHUT_RD);  // the peer reads no more: writes fail with EPIPE
  // Notify writes before it returns, so the caller itself receives the system's error text.
  base::Error err = s.conn.Notify("gone", Json::object());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rpcwire: write: broken pipe");
  auto r = s.conn.Request(base::Background(), "x", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rpcwire: write: broken pipe");
  // The peer has not ended its side of the input, so Serve would go on waiting for a line; the
  // failed write has to bring it back.
  EXPECT_EQ(s.result().Message(), "rpcwire: write: broken pipe");
}

// A peer that never reads: the frame's write gives up, whether the descriptor blocks under a
// system send time-out or is non-blocking under the connection's own WriteTimeout, and the
// connection has failed (later requests see the same error at once).
TEST(ConnTest, StuckWriteTimesOut) {
  struct row {
    const char* name;
    bool nonblocking;
  };
  for (const row& r : {row{"send time-out of a blocking socket", false},
                       row{"WriteTimeout on a non-blocking socket", true}}) {
    SCOPED_TRACE(r.name);
    wire w;
    // A small send buffer makes the writer depend on the peer: the 4 MiB frame below cannot fit in
    // the kernel, so its write gets stuck.
    int small = 4096;
    ASSERT_EQ(::setsockopt(w.conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Options opts{.Name = "remote"};
    if (r.nonblocking) {
      // The current flags are read first so that O_NONBLOCK is added to them and none is lost.
      ASSERT_EQ(::fcntl(w.conn_fd, F_SETFL, ::fcntl(w.conn_fd, F_GETFL) | O_NONBLOCK), 0);
      opts.WriteTimeout = 100ms;
    } else {
      // 100,000 microseconds are the same 100 ms as the WriteTimeout of the other row. The limit
      // is set on the socket here, and a send that makes no progress for that long returns to the
      // caller.
      timeval tv{.tv_sec = 0, .tv_usec = 100'000};
      ASSERT_EQ(::setsockopt(w.conn_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    }
    // Serve is not started: frames are written by the calling thread, so Notify and Request can
    // fail without it.
    Conn conn(w.conn_fd, w.conn_fd, std::move(opts));
    const auto start = std::chrono::steady_clock::now();
    base::Error err = conn.Notify("big", Json{{"pad", std::string(4 << 20, 'x')}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "rpcwire: write timed out");
    // Far above the 100 ms time-out, so a slow machine passes, while a write that never gave up
    // would not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto again = conn.Request(base::Background(), "x", Json::object());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "rpcwire: write timed out");
  }
}

// Once a write gave up (the stream may end inside a frame), no later frame is written after it:
// the next one fails at once with the same error instead of waiting out the time-out again.
TEST(ConnTest, FramesAfterAStuckWriteFailAtOnce) {
  wire w;
  int small = 4096;
  ASSERT_EQ(::setsockopt(w.conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // The time-out is twice the 200 ms allowed for the second frame. If that frame waited on the
  // socket again it would take about 400 ms and miss the bound.
  timeval tv{.tv_sec = 0, .tv_usec = 400'000};
  ASSERT_EQ(::setsockopt(w.conn_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  Conn conn(w.conn_fd, w.conn_fd, Options{.Name = "remote"});
  base::Error first = conn.Notify("big", Json{{"pad", std::string(4 << 20, 'x')}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Message(), "rpcwire: write timed out");
  const auto start = std::chrono::steady_clock::now();
  base::Error next = conn.Notify("small", Json::object());
  ASSERT_TRUE(next);
  EXPECT_EQ(next.Message(), "rpcwire: write timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

// A peer that reads slowly but steadily is not failed, however long the whole frame takes: the
// time-out is for a write that makes no progress.
TEST(ConnTest, SlowReaderWithinTheWriteTimeout) {
  struct row {
    const char* name;
    bool nonblocking;
  };
  for (const row& r : {row{"send time-out of a blocking socket", false},
                       row{"WriteTimeout on a non-blocking socket", true}}) {
    SCOPED_TRACE(r.name);
    wire w;
    int small = 4096;
    ASSERT_EQ(::setsockopt(w.conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Options opts{.Name = "remote"};
    if (r.nonblocking) {
      ASSERT_EQ(::fcntl(w.conn_fd, F_SETFL, ::fcntl(w.conn_fd, F_GETFL) | O_NONBLOCK), 0);
      opts.WriteTimeout = 300ms;
    } else {
      timeval tv{.tv_sec = 0, .tv_usec = 300'000};
      ASSERT_EQ(::setsockopt(w.conn_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    }
    Conn conn(w.conn_fd, w.conn_fd, std::move(opts));
    // The reader takes at most 16 KiB after each pause of 20 ms. 262,144 bytes are 16 such chunks,
    // so the whole frame needs at least about 320 ms, longer than the 300 ms time-out, while the
    // gap between two reads stays far below it.
    const std::string pad(256 << 10, 'x');
    std::atomic<bool> done{false};
    // Reads without blocking, so the loop comes back to its flag even when there is nothing left
    // to receive.
    std::thread reader([&] {
      char chunk[16 << 10];
      while (!done.load()) {
        std::this_thread::sleep_for(20ms);
        (void)::recv(w.peer_fd, chunk, sizeof chunk, MSG_DONTWAIT);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    base::Error err = conn.Notify("big", Json{{"pad", pad}});
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to come before the join, because the reader loops until it sees the flag.
    done.store(true);
    reader.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_GT(took, 300ms) << "the frame went out faster than the time-out: nothing was shown";
  }
}

// What an AfterWrite sends follows its response on the wire; it sees the size error of a result
// too large for the frame limit; what it throws fails the connection.
TEST(ConnTest, AfterWrite) {
  wire w;
  // The limit of 1024 bytes refuses the 2000 characters of "big" but leaves room for the error
  // response that takes their place.
  served s(w, {.MaxOutboundBytes = 1024, .Name = "remote", .StrictJSONRPC = true});
  std::mutex mu;
  std::vector<std::string> after;  // what each AfterWrite saw
  s.conn.Handle("then",
                [&](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
                  // RespondThen joins a response to an action that runs once the response has been
                  // dealt with. The action receives an empty error if the result was sent,
                  // otherwise the reason it was not.
                  return RespondThen(Json("first"), [&](const base::Error& err) {
                    {
                      // The inner block releases the lock before Notify is called, so the mutex is
                      // not held during a write to the socket.
                      std::lock_guard lock(mu);
                      after.push_back(err ? err.Message() : "ok");
                    }
                    EXPECT_FALSE(s.conn.Notify("after", Json::array({1})));
                  });
                });
  s.conn.Handle(
      "big", [&](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
        return RespondThen(Json(std::string(2000, 'x')), [&](const base::Error& err) {
          std::lock_guard lock(mu);
          const auto* big = base::As<FrameTooLargeError>(err);
          after.push_back(big != nullptr ? big->Direction + " " + std::to_string(big->Limit) : "?");
        });
      });
  s.conn.Handle("bad",
                [&](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
                  // The text breaks off after the comma, so the result cannot be marshalled. The
                  // peer gets an error response, and the action still runs and is told of the
                  // failure.
                  return RespondThen(Value::Raw("[1,"), [&](const base::Error& err) {
                    std::lock_guard lock(mu);
                    after.push_back(err ? "marshal" : "?");
                  });
                });
  s.conn.Handle("refused",
                [&](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
                  // A handler error: the response that came with it is not used, its action never
                  // runs.
                  return base::Fail(base::NewError("refused"));
                });
  s.conn.Handle(
      "panic", [&](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
        // The result 1 is already on the wire when this throws. That is why request 5 is answered
        // normally and the exception shows up as Serve's error, unlike one thrown by a handler,
        // which becomes an error response.
        return RespondThen(Json(1), [](const base::Error&) { throw std::runtime_error("boom"); });
      });
  s.start();
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"then","params":{}})");
  EXPECT_EQ(w.readLine(), R"({"jsonrpc":"2.0","id":1,"result":"first"})");
  EXPECT_EQ(w.readLine(), R"({"jsonrpc":"2.0","method":"after","params":[1]})");
  w.send(R"({"jsonrpc":"2.0","id":2,"method":"big","params":{}})");
  EXPECT_EQ(
      w.readLine(),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"response exceeds frame size limit"}})");
  w.send(R"({"jsonrpc":"2.0","id":3,"method":"bad","params":{}})");
  auto line = w.readLine();
  ASSERT_TRUE(line);
  // The start of the line is compared, up to "json: ", which leaves the parser's own wording open.
  EXPECT_EQ(
      line->rfind(
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"marshal result: json: )", 0),
      0u)
      << *line;
  w.send(R"({"jsonrpc":"2.0","id":4,"method":"refused","params":{}})");
  EXPECT_EQ(w.readLine(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"refused"}})");
  w.send(R"({"jsonrpc":"2.0","id":5,"method":"panic","params":{}})");
  EXPECT_EQ(w.readLine(), R"({"jsonrpc":"2.0","id":5,"result":1})");
  EXPECT_EQ(s.result().Message(), "remote: after-response callback panic: boom");
  // The lock matches the one the actions take, since they run on other threads.
  std::lock_guard lock(mu);
  std::sort(after.begin(), after.end());  // the actions of different requests may overlap
  // Three entries for five requests: "refused" has no action, and the action of "panic" throws
  // without recording anything.
  EXPECT_EQ(after, (std::vector<std::string>{"marshal", "ok", "outbound 1024"}));
}

// An error response over the limit is replaced by the size fallback; a fallback that does not fit
// either fails the connection.
TEST(ConnTest, ErrorResponseFallback) {
  {
    wire w;
    // 200 bytes lie between the two frames: the error with 300 characters of data is too large,
    // while the fallback of about 100 bytes fits.
    served s(w, {.MaxOutboundBytes = 200, .Name = "remote", .StrictJSONRPC = true});
    s.conn.Handle("fail",
                  [](const base::Context&, std::string_view) -> base::Result<HandlerResponse> {
                    return base::Fail(NewRPCError(-32000, "big", Json(std::string(300, 'd'))));
                  });
    s.start();
    w.send(R"({"jsonrpc":"2.0","id":"a","method":"fail","params":{}})");
    EXPECT_EQ(
        w.readLine(),
        R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"error response exceeds frame size limit"}})");
    w.endInput();
    // A replaced error response concerns its request alone; the connection goes on and ends
    // cleanly.
    EXPECT_FALSE(s.result());
  }
  {
    wire w;
    // With 60 bytes neither frame fits: the "method not found" answer takes over 80 bytes and the
    // fallback about 100.
    served s(w, {.MaxOutboundBytes = 60, .Name = "remote", .StrictJSONRPC = true});
    s.start();
    w.send(R"({"jsonrpc":"2.0","id":1,"method":"missing","params":{}})");
    // The input has not been ended, so Serve returns because of the failure itself.
    base::Error err = s.result();
    const auto* big = base::As<FrameTooLargeError>(err);
    ASSERT_NE(big, nullptr) << err.Message();
    EXPECT_EQ(big->Direction, "outbound");
    EXPECT_EQ(big->Limit, 60);
    // The size is checked before writing, so the peer does not see the start of a frame.
    EXPECT_EQ(w.readAll(), "");
  }
}

// Requests and notifications over the outbound limit fail alone; the connection stays open.
TEST(ConnPairTest, OutboundLimitOfRequestsLeavesTheConnectionOpen) {
  // The limit applies to the client's outgoing frames. A string of 100 characters already takes
  // 102 bytes with its quotes, before the rest of the frame is added; the request with "small"
  // needs about 60.
  connPair p({.MaxOutboundBytes = 100, .Name = "workbench-desktop", .StrictJSONRPC = true});
  p.server->Handle("echo", echo);
  p.start();
  auto r = p.client->Request(base::Background(), "echo", Json(std::string(100, 'p')));
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<FrameTooLargeError>(r.error()), nullptr) << r.error().Message();
  base::Error err = p.client->Notify("echo", Json(std::string(100, 'p')));
  EXPECT_NE(base::As<FrameTooLargeError>(err), nullptr) << err.Message();
  r = p.client->Request(base::Background(), "echo", Json::array({"small"}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"(["small"])");
  p.stop();
}

// A line of padding that makes a request line exactly n bytes long, its line feed included.
std::string requestOfSize(size_t n, std::string_view id) {
  // n must be at least the length of head and tail together: the sizes are unsigned, so a smaller
  // n would wrap to a huge count.
  const std::string head =
      R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"size","params":[")";
  const std::string tail = "\"]}\n";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(ConnTest, EightMebibyteInboundBoundary) {
  // 8 MiB, that is 8 times 1,048,576 bytes.
  constexpr int64_t kLimit = 8388608;
  wire w;
  served s(w, {.MaxInboundBytes = kLimit,
               .MaxOutboundBytes = kLimit,
               .Name = "remote",
               .StrictJSONRPC = true});
  std::atomic<int> calls{0};
  s.conn.Handle(
      "size", [&](const base::Context&, std::string_view params) -> base::Result<HandlerResponse> {
        ++calls;
        return Value(Json(params.size()));
      });
  s.start();
  // Needs its own thread: once the second line is refused nobody reads its remainder, and a write
  // that does not fit in the socket buffer would block until the shutdown below.
  std::thread feeder([&] {
    writeAll(w.peer_fd, requestOfSize(kLimit, "1"));
    writeAll(w.peer_fd, requestOfSize(kLimit + 1, "2"));
  });
  // The literal is the frame without its params, closing brace included, and takes 50 bytes; the 1
  // is the line feed. The handler should see 8388608 - 50 - 1 = 8388557 bytes.
  const size_t params_size =
      kLimit - std::string(R"({"jsonrpc":"2.0","id":1,"method":"size","params":})").size() - 1;
  EXPECT_EQ(w.readLine(),
            R"({"jsonrpc":"2.0","id":1,"result":)" + std::to_string(params_size) + "}");
  // Returns without an end of input, because one byte over the limit fails the whole connection.
  // An oversized response is replaced instead, as the outbound test shows.
  base::Error err = s.result();
  ::shutdown(w.conn_fd, SHUT_RD);  // the rest of the long line is refused: the feeder ends
  feeder.join();
  // The reported size is left open: the text is matched before and after the number, and Size just
  // has to exceed the limit.
  const std::string prefix = "remote: message exceeds size limit: rpcwire: inbound frame is ";
  EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" bytes; limit is 8388608")) << err.Message();
  const auto* big = base::As<FrameTooLargeError>(err);
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->Size, kLimit);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(w.readAll(), "");  // nothing of the long line dispatched
}

TEST(ConnTest, EightMebibyteOutboundBoundary) {
  constexpr int64_t kLimit = 8388608;
  wire w;
  served s(w, {.MaxOutboundBytes = kLimit, .Name = "remote", .StrictJSONRPC = true});
  // A result string that makes the frame of id 1 exactly n bytes.
  const std::string frame_head = R"({"jsonrpc":"2.0","id":1,"result":")";
  const std::string frame_tail = "\"}\n";
  s.conn.Handle(
      "sized", [&](const base::Context&, std::string_view params) -> base::Result<HandlerResponse> {
        // Strips the brackets, so [8388608] is read as the number 8388608.
        const size_t n = std::stoul(std::string(params.substr(1, params.size() - 2)));
        // Head and tail take 34 and 3 bytes, so a frame of 8388608 bytes holds 8388571 times y.
        return Value::Raw("\"" + std::string(n - frame_head.size() - frame_tail.size(), 'y') +
                          "\"");
      });
  s.start();
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"sized","params":[8388608]})");
  auto line = w.readLine();
  ASSERT_TRUE(line);
  // readLine leaves out the line feed, which does count towards the limit. A frame of exactly the
  // limit is sent.
  EXPECT_EQ(line->size() + 1, static_cast<size_t>(kLimit));
  EXPECT_EQ(line->rfind(frame_head, 0), 0u);
  // One byte more is refused. Id 1 is used again because the size was worked out for a frame with
  // that id, and the first request is already finished.
  w.send(R"({"jsonrpc":"2.0","id":1,"method":"sized","params":[8388609]})");
  EXPECT_EQ(
      w.readLine(),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"response exceeds frame size limit"}})");
  w.endInput();
  EXPECT_FALSE(s.result());
}

// With every slot held, a request is answered "server busy" at once and a notification without
// a queue is dropped.
TEST(ConnTest, BusySlots) {
  wire w;
  served s(w, {.Name = "remote", .StrictJSONRPC = true, .MaxConcurrentHandlers = 64});
  gate release;
  tally entered;
  std::atomic<int> notes{0};
  s.conn.Handle("block",
                [&](const base::Context& ctx, std::string_view) -> base::Result<HandlerResponse> {
                  // Counts the handler as running before it blocks, so the test can tell when the
                  // slots are taken.
                  entered.add();
                  release.wait(ctx);
                  return Value(Json("done"));
                });
  s.conn.HandleNotify("note", [&](const base::Context&, std::string_view) { ++notes; });
  s.start();
  for (int i = 1; i <= 64; ++i) {
    w.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"block","params":{}})");
  }
  // All 64 handlers must be inside before more is sent, or request 65 could still find a free
  // slot.
  ASSERT_TRUE(entered.waitFor(64));
  w.send(R"({"jsonrpc":"2.0","method":"note","params":{}})");
  w.send(R"({"jsonrpc":"2.0","id":65,"method":"block","params":{}})");
  // Comes first although 64 older requests are waiting, so it was not queued behind them. The
  // notification sent before it produced no line.
  EXPECT_EQ(w.readLine(),
            R"({"jsonrpc":"2.0","id":65,"error":{"code":-32099,"message":"server busy"}})");
  release.open();
  // The responses may come in any order. Collecting them in a set and finding 64 different lines
  // shows that each id was answered once.
  std::set<std::string> done;
  for (int i = 1; i <= 64; ++i) {
    auto line = w.readLine();
    ASSERT_TRUE(line);
    done.insert(*line);
  }
  EXPECT_EQ(done.size(), 64u);
  EXPECT_TRUE(done.contains(R"({"jsonrpc":"2.0","id":64,"result":"done"})"));
  // Slots are freed as their tasks end, just after their responses: one is soon free again.
  bool served_again = false;
  // The gate stays open, so a request that gets a slot finishes at once, while one that comes too
  // early is told that the server is busy. Up to 10,000 tries keep the loop finite.
  for (int id = 100; id < 10100 && !served_again; ++id) {
    w.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"block","params":{}})");
    auto line = w.readLine();
    ASSERT_TRUE(line);
    served_again = line->find("\"result\":\"done\"") != std::string::npos;
  }
  EXPECT_TRUE(served_again);
  w.endInput();
  // Busy answers and a dropped notification do not harm the connection.
  EXPECT_FALSE(s.result());
  EXPECT_EQ(notes.load(), 0);
}

// With a queue of 256 and its worker blocked, the 257th waiting notification fails the
// connection; a request this side was waiting on receives the same error.
TEST(ConnTest, NotificationQueueOverflow) {
  wire w;
  served s(w, {.Name = "remote", .StrictJSONRPC = true, .MaxQueuedNotifications = 256});
  gate release;
  tally entered;
  std::atomic<int> notes{0};
  s.conn.HandleNotify("note", [&](const base::Context& ctx, std::string_view) {
    // The value before the increment is tested, so the first notification alone blocks the worker.
    if (notes++ == 0) {
      entered.add();
      release.wait(ctx);  // until Serve ends and cancels the context
    }
  });
  s.start();
  base::Result<std::string> asked = std::string();
  std::thread caller(
      [&] { asked = s.conn.Request(base::Background(), "broker/ask", Json::object()); });
  ASSERT_TRUE(w.readLine());  // the request is pending
  w.send(R"({"jsonrpc":"2.0","method":"note","params":[0]})");
  // Once the worker holds notification 0 the queue is empty again, so the burst fills it exactly:
  // 1 to 256 fit and 257 overflows. Without this wait, 0 could still take up a place.
  ASSERT_TRUE(entered.waitFor(1));
  std::string burst;
  for (int i = 1; i <= 257; ++i) {
    burst += R"({"jsonrpc":"2.0","method":"note","params":[)" + std::to_string(i) + "]}\n";
  }
  writeAll(w.peer_fd, burst);
  // The overflow ends Serve with the input still open. Its end cancels the context that the
  // blocked handler waits on, so the worker gets through the 256 queued notifications.
  EXPECT_EQ(s.result().Message(), "remote: notification queue overflow");
  caller.join();
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Message(), "remote: notification queue overflow");
  EXPECT_EQ(notes.load(), 257);  // the blocked one and the 256 queued ran; the last did not
  // The error that ended the connection is kept for later requests; this one does not get the
  // general "connection closed".
  auto r = s.conn.Request(base::Background(), "late", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remote: notification queue overflow");
}

// Notifications with a queue run one after another in arrival order.
TEST(ConnTest, QueuedNotificationsRunInOrder) {
  wire w;
  // More room than notifications: the worker may fall behind the read loop without overflow.
  served s(w, {.StrictJSONRPC = true, .MaxQueuedNotifications = 256});
  std::vector<std::string> got;  // written by the one worker, read after Serve
  s.conn.HandleNotify(
      "note", [&](const base::Context&, std::string_view params) { got.emplace_back(params); });
  s.start();
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    want.push_back("[" + std::to_string(i) + "]");
    w.send(R"({"jsonrpc":"2.0","method":"note","params":)" + want.back() + "}");
  }
  w.endInput();
  // Serve returns after the queue has been worked off, so got is complete and can be read without
  // a lock.
  EXPECT_FALSE(s.result());
  EXPECT_EQ(got, want);
}

// ---- a connection over read and write functions (a stream that is not a descriptor)

// A scripted stream: what Read hands out is fed by the test (data, an error, the end), written
// frames are kept, and Close ends a waiting Read with an error of its own.
class scriptedStream {
 public:
  // One step of the script: data, an error or the end. read() looks at the error first, then at
  // the end, then at the data.
  struct piece {
    std::string data;
    base::Error err;
    bool end = false;
  };
  void feed(std::string data) {
    pieces_.Send(base::Background(), piece{std::move(data), {}, false});
  }
  // Goes through the same channel as the data, so the reader gets what was fed earlier before it
  // meets the error.
  void fail(base::Error err) { pieces_.Send(base::Background(), piece{{}, std::move(err), false}); }
  void end() { pieces_.Send(base::Background(), piece{{}, {}, true}); }
  // Counted so that tests can tell whether and how often the connection interrupted the stream.
  // The count is atomic because the close may come from another thread than the one that reads it.
  void close() {
    closes_.fetch_add(1);
    pieces_.Close();
  }
  int closes() const { return closes_.load(); }

  // Takes a new piece once the previous one is used up: 10 bytes read with a buffer of 4 come out
  // as 4, 4 and 2. A result of 0 means the end of the stream, so feed() needs data that is not
  // empty.
  base::Result<size_t> read(std::span<char> buf) {
    if (rest_.empty()) {
      std::optional<piece> p = pieces_.Recv(base::Background());
      // A closed channel gives no piece, which is how close() wakes a read that is waiting.
      if (!p) return base::Fail(base::NewError("stream closed"));
      if (p->err) return base::Fail(p->err);
      if (p->end) return size_t{0};
      rest_ = std::move(p->data);
    }
    const size_t n = std::min(buf.size(), rest_.size());
    std::copy_n(rest_.data(), n, buf.data());
    rest_.erase(0, n);
    return n;
  }
  base::Error write(std::string_view frame) {
    std::lock_guard lock(mu_);
    // A refused frame is not kept, so frame() finds just those that were accepted.
    if (writeErr_) return writeErr_;
    written_.emplace_back(frame);
    cv_.notify_all();
    return {};
  }
  // The error stays set, so later writes fail as well.
  void failWrites(base::Error err) {
    std::lock_guard lock(mu_);
    writeErr_ = std::move(err);
  }
  // The n-th frame written (from 0), waited for with the bound.
  std::optional<std::string> frame(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so a frame written earlier is found at once;
    // frame(0) needs one entry and frame(1) two. Running out of time gives no value, which fails
    // the test instead of hanging it.
    if (!cv_.wait_for(lock, kBound, [&] { return written_.size() > n; })) return std::nullopt;
    return written_[n];
  }

 private:
  base::Chan<piece> pieces_{64};
  std::string rest_;  // read by the one reading task only
  std::atomic<int> closes_{0};
  // Guards written_ and writeErr_, which the connection's writing threads share with the test.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  base::Error writeErr_;
};

struct streamServed {
  // The reader gets a function to read and one to interrupt a waiting read; the connection gets
  // that reader and a function to write. They capture this, so the object has to stay where it was
  // built.
  explicit streamServed(Options opts)
      : reader(std::make_shared<BufferedReader>(
            [this](std::span<char> buf) { return stream.read(buf); }, [this] { stream.close(); })),
        conn(
            reader, [this](std::string_view f) { return stream.write(f); }, std::move(opts)) {}
  ~streamServed() {
    // Closing the reader ends a read that may still be waiting; without it the join could block
    // for ever when a test stops early.
    reader->Close();
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::thread([this] { err = conn.Serve(base::Background()); });
  }
  base::Error result() {
    // The join makes err complete before it is read. Call result() once: joining a thread a second
    // time throws.
    thread.join();
    return err;
  }
  // Declared first, so it is built before the reader and the connection and destroyed after them;
  // both reach it through their functions.
  scriptedStream stream;
  std::shared_ptr<BufferedReader> reader;
  Conn conn;
  std::thread thread;
  base::Error err;
};

// Frames travel both ways through the functions: a response split over several reads reaches its
// request, a request of the peer is answered through the writer, and the end of the data ends
// Serve cleanly.
TEST(ConnStreamTest, FramesThroughTheFunctions) {
  streamServed s({.Name = "workbench-desktop", .StrictJSONRPC = true});
  s.conn.Handle("broker/catalog", [](const base::Context&, std::string_view) {
    return base::Result<HandlerResponse>(Json{{"providers", Json::array()}});
  });
  s.start();
  base::Result<std::string> got = std::string();
  std::thread caller([&] {
    got = s.conn.Request(base::Background(), "remote/ping", Json{{"leaseId", "l"}});
  });
  // Seeing the request on the stream means that it is pending, so the response fed next has a
  // caller to go to.
  EXPECT_EQ(s.stream.frame(0),
            R"({"jsonrpc":"2.0","id":1,"method":"remote/ping","params":{"leaseId":"l"}})"
            "\n");
  // Breaks off inside the key "result", so the line has to be put together from two reads. The
  // second piece also holds a complete request, so one read yields two lines.
  s.stream.feed(R"({"jsonrpc":"2.0","id":1,"res)");
  s.stream.feed(R"(ult":{"hostEpoch":"h"}})"
                "\n"
                R"({"jsonrpc":"2.0","id":7,"method":"broker/catalog"})"
                "\n");
  caller.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"hostEpoch":"h"})");
  // The answer carries the peer's id 7, which has nothing to do with the numbers this side gives
  // its own requests.
  EXPECT_EQ(s.stream.frame(1), R"({"jsonrpc":"2.0","id":7,"result":{"providers":[]}})"
                               "\n");
  s.stream.end();
  EXPECT_FALSE(s.result());
  EXPECT_EQ(s.stream.closes(), 0);  // the end of the data is not a close
}

// A stream whose read fails: its error, unchanged, is what Serve returns and what a waiting
// request and every later one fail with (the text the user is shown).
TEST(ConnStreamTest, ReadErrorIsTheTerminalError) {
  streamServed s({.Name = "workbench-desktop"});
  s.start();
  base::Result<std::string> got = std::string();
  std::thread caller(
      [&] { got = s.conn.Request(base::Background(), "remote/initialize", Json::object()); });
  ASSERT_TRUE(s.stream.frame(0));
  // Fed after the request is on the stream, so the error meets a caller that is already waiting.
  s.stream.fail(base::NewError("SSH authentication failed."));
  caller.join();
  ASSERT_FALSE(got);
  // The text has no "workbench-desktop: " in front, unlike the error of a closed connection.
  EXPECT_EQ(got.error().Message(), "SSH authentication failed.");
  EXPECT_EQ(s.result().Message(), "SSH authentication failed.");
  auto later = s.conn.Request(base::Background(), "remote/ping", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "SSH authentication failed.");
}

// Closing the reader runs the interrupt, which ends the waiting read; the error that read returns
// is the closing's own, so waiting requests end with "<Name>: connection closed".
TEST(ConnStreamTest, CloseInterruptsAWaitingRead) {
  streamServed s({.Name = "workbench-desktop"});
  s.start();
  base::Result<std::string> got = std::string();
  std::thread caller(
      [&] { got = s.conn.Request(base::Background(), "remote/ping", Json::object()); });
  ASSERT_TRUE(s.stream.frame(0));
  s.reader->Close();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workbench-desktop: connection closed");
  // Serve and its callers see different errors: Serve returns ErrReaderClosed itself, while the
  // request was given the "connection closed" text.
  EXPECT_TRUE(base::Is(s.result(), ErrReaderClosed));
  // A second Close does not run the interrupt again, so the stream counts one close.
  s.reader->Close();
  EXPECT_EQ(s.stream.closes(), 1);
}

// A failing write fails the connection: the request sees the write's error, the reader is
// interrupted (the stream closed) and Serve returns that error too.
TEST(ConnStreamTest, WriteErrorFailsTheConnection) {
  streamServed s({.Name = "workbench-desktop"});
  s.start();
  // Set before the request is made, so its very first frame is refused.
  s.stream.failWrites(base::NewError("ssh: broken pipe"));
  auto got = s.conn.Request(base::Background(), "remote/ping", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ssh: broken pipe");
  // The script feeds neither data nor an end, so Serve can come back just because the failed write
  // interrupts its waiting read. That accounts for the single close counted next.
  EXPECT_EQ(s.result().Message(), "ssh: broken pipe");
  EXPECT_EQ(s.stream.closes(), 1);
}

}  // namespace
}  // namespace kestovan::rpcwire
