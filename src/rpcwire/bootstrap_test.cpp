/*
 * Checks the frame envelope at three levels: the id helper alone, decodeInbound on literal text,
 * and ReadStrictRequestFrame on lines that arrive through a local socket pair. Most tests are
 * tables whose rows hold the input and the expected members or error text, with the input printed
 * on a mismatch. fedReader supplies the stream for the line tests by writing the whole input and
 * ending it before anything is read. The last test hands the reader on to a Conn, to show that no
 * bytes after the first line are lost.
 */
#include "rpcwire/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpcwire/conn.h"
#include "rpcwire/errors.h"
#include "rpcwire/framing.h"
#include "rpcwire/json_check.h"

namespace kestovan::rpcwire {
namespace {

// A reader over a stream that holds exactly data and then ends.
struct fedReader {
  // fds[0] is the end that is read, fds[1] the end the input is written to. Both stay open until
  // the destructor.
  int fds[2] = {-1, -1};
  std::unique_ptr<BufferedReader> r;
  explicit fedReader(std::string_view data) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The thread uses data by reference, which holds only because it is joined before the
    // constructor returns. That also lets callers pass a temporary string, which lives until the
    // end of the declaration.
    std::thread writer([&] {
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
        // A failed write ends the loop, so the test then fails on missing input and does not spin.
        // A short write is continued from done.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::shutdown(fds[1], SHUT_WR);
    });
    writer.join();  // small inputs fit the socket buffer
    // Created after the join, so the reader finds the complete input with the end of the stream
    // right behind it.
    r = std::make_unique<BufferedReader>(fds[0]);
  }
  ~fedReader() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// The accepted ids come back as written, without the white space around them. The 30-digit number
// passes because digits are only looked at, not converted, and "\"" fails because one quote cannot
// both open and close a string.
TEST(ResponseIDForErrorTest, KeepsValidIDsTrimmedAndNullsTheRest) {
  struct Case {
    std::string_view raw, want;
  } cases[] = {
      {"1", "1"},
      {" \t1\r\n", "1"},
      {"-0", "-0"},
      {"0", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"abc\"", "\"abc\""},
      {" \"\" ", "\"\""},
      {"null", "null"},
      {"01", "null"},
      {"-01", "null"},
      {"1.5", "null"},
      {"1e3", "null"},
      {"-", "null"},
      {"", "null"},
      {"\"", "null"},
      {"true", "null"},
      {"{}", "null"},
      {"[1]", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResponseIDForError(c.raw), c.want) << c.raw;
}

// The envelope as a record decoder reads it: an exact key wins over a letter-case variant, the
// last of equal keys wins, escapes are read, nothing but the six members is looked at.
TEST(DecodeInboundTest, MembersAsARecordDecoderPicksThem) {
  // exact is the expected ExactKeys. It is 0 for {"ID":7,"Method":"m"}, although both values are
  // taken, because letter-case variants set no bit. In the row with "other" the nested "id":9 must
  // not show up, and the brackets inside the string "}\"]" must not end params early.
  struct Case {
    std::string_view text;
    std::string_view id, method, params;
    unsigned exact;
  } cases[] = {
      {R"({"ID":7,"Method":"m"})", "7", "m", "", 0},
      {R"({"method":"a","METHOD":"b"})", "", "a", "", detail::inbound::kMethod},
      {R"({"Method":"b","method":"a","method":"c"})", "", "c", "", detail::inbound::kMethod},
      {R"({"METHOD":"b","Method":"c"})", "", "c", "", 0},
      {R"({"\u006dethod":"remote\/ping","id":null})", "null", "remote/ping", "",
       detail::inbound::kMethod | detail::inbound::kID},
      {R"({"method":"\u00e9\ud83d\ude00\"\\\n"})", "", "\u00e9\U0001F600\"\\\n", "",
       detail::inbound::kMethod},
      {R"({"params" : {"s":"}\"]","n":[1.50, {"x":[]}]} , "method":"m", "other":[{"id":9}]})", "",
       "m", R"({"s":"}\"]","n":[1.50, {"x":[]}]})",
       detail::inbound::kMethod | detail::inbound::kParams},
      {"null", "", "", "", 0},
      {"{}", "", "", "", 0},
  };
  for (const Case& c : cases) {
    // decodeInbound relies on valid JSON, so each row is checked for that first; a mistake in the
    // table then fails here and not inside the scanner.
    ASSERT_TRUE(ValidJSON(c.text)) << c.text;
    detail::inbound f;
    // An Error is true when it holds an error, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(detail::decodeInbound(c.text, f)) << c.text;
    EXPECT_EQ(f.ID, c.id) << c.text;
    EXPECT_EQ(f.Method, c.method) << c.text;
    EXPECT_EQ(f.Params, c.params) << c.text;
    EXPECT_EQ(f.ExactKeys, c.exact) << c.text;
  }
}

TEST(DecodeInboundTest, ErrorObjectAndWrongTypes) {
  // One record serves all the calls below, so they also show that each call starts from a cleared
  // one.
  detail::inbound f;
  ASSERT_FALSE(detail::decodeInbound(
      R"({"id":3,"error":{"Code":-32000,"message":"a<b","data":{"k": [1, 2]}}})", f));
  EXPECT_TRUE(f.HasError);
  EXPECT_EQ(f.ErrorCode, -32000);
  EXPECT_EQ(f.ErrorMessage, "a<b");
  // The data member is the raw text with its inner spaces, not a reformatted value.
  EXPECT_EQ(f.ErrorData, R"({"k": [1, 2]})");
  EXPECT_FALSE(f.ErrorHasCode);  // "Code" is no exact "code"
  EXPECT_TRUE(f.ErrorHasMessage);

  // The lowest 64-bit value still fits; the table below has 9223372036854775808, one above the
  // highest, which does not.
  ASSERT_FALSE(detail::decodeInbound(R"({"error":{"code":-9223372036854775808}})", f));
  EXPECT_EQ(f.ErrorCode, INT64_MIN);
  ASSERT_FALSE(detail::decodeInbound(R"({"error":null,"id":1})", f));
  // The first call set this to true, so false shows the reset as well as the handling of null.
  EXPECT_FALSE(f.HasError);
  // The key counts as present even with a null value; the strict rules need this to answer
  // "invalid error object".
  EXPECT_TRUE(f.Has(detail::inbound::kError));

  // The messages name the kind of the value found, the path of the field and the type it needs.
  // 1.0 and 1e3 are refused for the code although their values are whole, because only an integer
  // literal is taken.
  struct Case {
    std::string_view text, want;
  } bad[] = {
      {"[]", "json: cannot unmarshal array into frame of type object"},
      {R"("x")", "json: cannot unmarshal string into frame of type object"},
      {"7", "json: cannot unmarshal number into frame of type object"},
      {R"({"method":5})", "json: cannot unmarshal number into frame.method of type string"},
      {R"({"jsonrpc":2.0})", "json: cannot unmarshal number into frame.jsonrpc of type string"},
      {R"({"method":"m","jsonrpc":["2.0"]})",
       "json: cannot unmarshal array into frame.jsonrpc of type string"},
      {R"({"error":"boom"})", "json: cannot unmarshal string into frame.error of type object"},
      {R"({"error":[]})", "json: cannot unmarshal array into frame.error of type object"},
      {R"({"error":{"code":1.0}})",
       "json: cannot unmarshal number into frame.error.code of type int64"},
      {R"({"error":{"code":1e3}})",
       "json: cannot unmarshal number into frame.error.code of type int64"},
      {R"({"error":{"code":9223372036854775808}})",
       "json: cannot unmarshal number into frame.error.code of type int64"},
      {R"({"error":{"code":"1"}})",
       "json: cannot unmarshal string into frame.error.code of type int64"},
      {R"({"error":{"code":1,"message":false}})",
       "json: cannot unmarshal bool into frame.error.message of type string"},
  };
  for (const Case& c : bad) {
    base::Error err = detail::decodeInbound(c.text, f);
    EXPECT_EQ(err.Message(), c.want) << c.text;
  }
}

// id, method and params are what the frame must hold after the call, also when err is set: a
// broken strict rule comes after the members were copied, so they are filled in.
struct strictCase {
  std::string_view line;
  std::string_view err;  // empty: accepted
  std::string_view id, method, params;
};

// Every strict rule in its order, the request check after them, and decode failures.
TEST(ReadStrictRequestFrameTest, RulesInTableOrder) {
  // Where a row breaks more than one rule, the earlier rule must win: the row with a method, a
  // result and no fault in its id stops at "invalid request shape" before params are looked at.
  // "JSONRPC":"2.0" is decoded but is no exact key, so it fails the version rule; "Method":"m"
  // gives the method "m" and is still judged as a response. The last two rows fail in decoding,
  // before anything is copied, so their members are empty.
  const strictCase cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"remote/initialize","params":{"a": 1.50}})", "", "1",
       "remote/initialize", R"({"a": 1.50})"},
      {"  {\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"remote\\/ping\"}  \r", "", "\"x\"",
       "remote/ping", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":[]})", "", "null", "m", "[]"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"m","extra":{"method":""}})", "", "-0", "m", ""},
      {R"({"id":1,"method":"m"})", "jsonrpc must be 2.0", "1", "m", ""},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", "jsonrpc must be 2.0", "1", "m", ""},
      {R"({"JSONRPC":"2.0","id":1,"method":"m"})", "jsonrpc must be 2.0", "1", "m", ""},
      {R"({"jsonrpc":null,"id":1,"method":"m"})", "jsonrpc must be 2.0", "1", "m", ""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", "id must be a string, integer, or null", "1.5",
       "m", ""},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", "id must be a string, integer, or null", "1e3",
       "m", ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "id must be a string, integer, or null",
       "true", "m", ""},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", "id must be a string, integer, or null", "[1]",
       "m", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", "invalid request shape", "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":null})", "invalid request shape", "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":{}})", "invalid request shape", "1", "m",
       ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","error":null})", "invalid request shape", "1", "m",
       ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", "params must be object or array",
       "1", "m", "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":"{}"})", "params must be object or array",
       "1", "m", R"("{}")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":3})", "params must be object or array", "1",
       "m", "3"},
      {R"({"jsonrpc":"2.0","result":1})", "invalid response shape", "", "", ""},
      {R"({"jsonrpc":"2.0","id":1})", "invalid response shape", "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})",
       "invalid response shape", "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"params":{}})", "invalid response shape", "1", "",
       "{}"},
      {R"({"jsonrpc":"2.0","id":1,"Method":"m"})", "invalid response shape", "1", "m", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "invalid error object", "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})", "error code is required", "1", "",
       ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"CODE":1,"message":"x"}})", "error code is required",
       "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "error message is required", "1", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "rpcwire: bootstrap frame must be a request", "1",
       "", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})",
       "rpcwire: bootstrap frame must be a request", "1", "", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{}})",
       "rpcwire: bootstrap frame must be a request", "", "m", "{}"},
      {"[]", "json: cannot unmarshal array into frame of type object", "", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       "json: cannot unmarshal number into frame.method of type string", "", "", ""},
  };
  for (const strictCase& c : cases) {
    // Each row gets its own stream, so nothing left over from one line can reach the next.
    fedReader in(std::string(c.line) + "\n");
    BootstrapFrame f;
    base::Error err = ReadStrictRequestFrame(*in.r, 0, f);
    // Accepted rows have an empty err, so this line also checks that the call returned no error.
    EXPECT_EQ(err.Message(), c.err) << c.line;
    // Raw keeps the outer spaces, the carriage return and the line feed, although the decoder
    // works on trimmed text.
    EXPECT_EQ(f.Raw, std::string(c.line) + "\n") << c.line;
    EXPECT_EQ(f.ID, c.id) << c.line;
    EXPECT_EQ(f.Method, c.method) << c.line;
    EXPECT_EQ(f.Params, c.params) << c.line;
  }
}

// Text that is not JSON under the grammar (a cut object, invalid UTF-8, an empty line) fails
// with the reader's own text, the line kept in Raw.
TEST(ReadStrictRequestFrameTest, TextThatIsNotJSON) {
  // The empty line arrives as a lone line feed. That is not the end of input, so it has to fail as
  // JSON and not with ErrEOF. 01 is refused for its leading zero.
  for (std::string_view line :
       {std::string_view("{"), std::string_view(""),
        std::string_view("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}"),
        std::string_view("{\"id\":01}")}) {
    fedReader in(std::string(line) + "\n");
    BootstrapFrame f;
    base::Error err = ReadStrictRequestFrame(*in.r, 0, f);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
    EXPECT_EQ(f.Raw, std::string(line) + "\n");
    EXPECT_TRUE(f.Method.empty());
  }
}

TEST(ReadStrictRequestFrameTest, EndOfInputAndLimit) {
  {
    // Nothing is written, so the first read meets the end of the stream with an empty line, the
    // one case that gives ErrEOF.
    fedReader in("");
    BootstrapFrame f;
    EXPECT_TRUE(base::Is(ReadStrictRequestFrame(*in.r, 0, f), ErrEOF));
  }
  {
    // A last line without its line feed is still a frame.
    fedReader in(R"({"jsonrpc":"2.0","id":2,"method":"m"})");
    BootstrapFrame f;
    EXPECT_FALSE(ReadStrictRequestFrame(*in.r, 0, f));
    EXPECT_EQ(f.ID, "2");
    EXPECT_EQ(f.Raw, R"({"jsonrpc":"2.0","id":2,"method":"m"})");
  }
  {
    // The 200 x's alone put the line well over the limit of 64 used below.
    const std::string line =
        R"({"jsonrpc":"2.0","id":2,"method":"m","params":[")" + std::string(200, 'x') + "\"]}\n";
    fedReader in(line);
    BootstrapFrame f;
    base::Error err = ReadStrictRequestFrame(*in.r, 64, f);
    const auto* big = base::As<FrameTooLargeError>(err);
    ASSERT_NE(big, nullptr) << err.Message();
    EXPECT_EQ(big->Direction, "inbound");
    EXPECT_EQ(big->Limit, 64);
    // How much is read before the limit stops it is left open: Size only has to agree with Raw,
    // and Raw has to be a beginning of the line.
    EXPECT_EQ(big->Size, static_cast<int64_t>(f.Raw.size()));
    EXPECT_EQ(line.substr(0, f.Raw.size()), f.Raw);
    // An oversized line is returned before any decoding, so only Raw is filled.
    EXPECT_TRUE(f.Method.empty());
  }
}

// The reader keeps what followed the opening frame: a connection built on it serves the next
// line.
TEST(ReadStrictRequestFrameTest, ConnectionGoesOnFromTheSameReader) {
  // Uses a bare socket pair and not fedReader, because the test also reads the answer back from
  // fds[1].
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"remote/initialize","params":{}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"echo","params":[2]})"
                            "\n";
  // Both lines are written before the first read, so the reader may take bytes of the second line
  // into its buffer along with the first. A connection that read straight from the descriptor
  // would then miss them.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::shutdown(fds[1], SHUT_WR);
  auto reader = std::make_shared<BufferedReader>(fds[0]);
  BootstrapFrame first;
  ASSERT_FALSE(ReadStrictRequestFrame(*reader, 1 << 20, first));
  EXPECT_EQ(first.Method, "remote/initialize");
  {
    // Takes the same reader that read the first frame, and fds[0] to write to. The inner block
    // ends the connection before the socket is shut down below.
    Conn conn(reader, fds[0], Options{.StrictJSONRPC = true});
    conn.Handle("echo",
                [](const base::Context&, std::string_view params) -> base::Result<HandlerResponse> {
                  // Returns the params unchanged, so [2] in the request has to appear as the
                  // result.
                  return Value::Raw(std::string(params));
                });
    // Serve has to return without an error once the input ends. Only the write side of fds[1] was
    // shut down, so the answer can still arrive there.
    EXPECT_FALSE(conn.Serve(base::Background()));
  }
  ::shutdown(fds[0], SHUT_WR);
  std::string out;
  // The loop reads until the end of the stream, which the shutdown of fds[0] above provides;
  // without it the last read would wait forever.
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  // Exactly one answer, with id 2: the opening request was consumed by ReadStrictRequestFrame and
  // is not served again.
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[2]}\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestovan::rpcwire
