// The client session over a recorded in-memory transport, and the pure helpers of the package's
// session and inbound layers.
#include "mcp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "mcp/inbound.h"
#include "mcp/stdio.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using ::testing::HasSubstr;

// Answers calls from a queue and records what was sent.
class clientTestTransport final : public transport, public progressTransport {
 public:
  // Used up front to back, one entry per call. Once the queue is empty each call gets "{}", so a
  // test scripts just the replies it cares about.
  std::deque<base::Result<std::string>> answers;
  std::vector<std::string> sent;  // "method params"
  // Tokens in the order they were registered. The progress callbacks passed with them are dropped,
  // so these tests see that a token was issued, not that progress arrives.
  std::vector<std::string> tokens;

  base::Result<std::string> call(const base::Context&, std::string_view method,
                                 const Params& params) override {
    // Logged before an answer is chosen, so calls that fail are in the log too. Absent params show
    // as "-", which keeps them apart from an empty object, "{}".
    sent.push_back(std::string(method) + " " + (params ? base::CompactJson(*params) : "-"));
    if (answers.empty()) return std::string("{}");
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void close() override {}
  // Takes nothing from the answer queue: a script must not hold an entry for a notification.
  base::Error notify(const base::Context&, std::string_view method, const Params& params) override {
    sent.push_back("notify " + std::string(method) + " " +
                   (params ? base::CompactJson(*params) : "-"));
    return {};
  }
  std::function<void()> registerProgress(const std::string& token, tool::ProgressFunc) override {
    tokens.push_back(token);
    return [] {};
  }
};

// The client owns the transport; t only borrows it and is valid as long as c lives.
struct ClientTestRig {
  clientTestTransport* t;
  std::unique_ptr<Client> c;
  explicit ClientTestRig(Spec spec = {}) {
    auto owned = std::make_unique<clientTestTransport>();
    // Taken before the move below, which leaves owned empty.
    t = owned.get();
    // The fallback name turns up again in the expected timeout texts, as in "fs.grep".
    if (spec.Name.empty()) spec.Name = "fs";
    c = std::make_unique<Client>(spec.Name, std::move(owned), spec, "stdio");
  }
};

// Params held as raw JSON text instead of a map, a form to which the client adds no progress
// token.
Params clientTestRawParams() { return base::RawJson(R"({"name":"a"})"); }

base::Error clientTestExpired() { return base::MakeError<httpSessionExpiredError>(); }

// A capability counts by the presence of its key, whatever the value: null and false both switch
// it on. A result that cannot be read still lets initialize succeed, with all three flags off.
TEST(ClientSession, CapabilitiesFromInitializeResult) {
  struct Case {
    std::string result;
    bool tools, prompts, resources;
  } cases[] = {
      {R"({"capabilities":{"tools":null}})", true, false, false},
      {R"({"capabilities":{"prompts":{},"resources":false}})", false, true, true},
      {R"({"protocolVersion":"x"})", false, false, false},
      {R"(not json)", false, false, false},
      {R"({"capabilities":7})", false, false, false},
  };
  for (const Case& tc : cases) {
    ClientTestRig rig;
    rig.t->answers.push_back(tc.result);
    // A base::Error tests true when it holds an error, so false means success here.
    ASSERT_FALSE(rig.c->initialize(base::Background())) << tc.result;
    EXPECT_EQ(rig.c->hasTools, tc.tools) << tc.result;
    EXPECT_EQ(rig.c->hasPrompts, tc.prompts) << tc.result;
    EXPECT_EQ(rig.c->hasResources, tc.resources) << tc.result;
    EXPECT_EQ(rig.t->sent.back(), "notify notifications/initialized {}");
  }
}

TEST(ClientSession, ExpiredSessionIsRecoveredOnce) {
  ClientTestRig rig;
  // The first answer fails tools/list, the second serves the initialize that follows, the third
  // the repeated tools/list. The notification between them uses none, hence four log entries for
  // three answers.
  rig.t->answers = {base::Fail(clientTestExpired()), std::string(R"({"capabilities":{}})"),
                    std::string(R"({"ok":1})")};
  auto r = rig.c->call(base::Background(), "tools/list", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"ok":1})");
  ASSERT_EQ(rig.t->sent.size(), 4u);
  EXPECT_THAT(rig.t->sent[1], ::testing::StartsWith("initialize "));
  EXPECT_EQ(rig.t->sent[2], "notify notifications/initialized {}");
  EXPECT_EQ(rig.t->sent[3], "tools/list {}");

  // A failing re-initialisation, and no recovery for initialize itself.
  rig.t->sent.clear();
  // The second answer now goes to the recovery's initialize. The resulting error carries both
  // texts and still counts as an expired session.
  rig.t->answers = {base::Fail(clientTestExpired()), base::Fail(base::NewError("gone"))};
  r = rig.c->call(base::Background(), "tools/list", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http 404: MCP session expired; reinitialize failed: gone");
  EXPECT_TRUE(isHTTPSessionExpired(r.error()));
  rig.t->sent.clear();
  // One entry in the log proves that initialize is not answered with another initialize, which
  // could go on without end.
  rig.t->answers = {base::Fail(clientTestExpired())};
  EXPECT_FALSE(rig.c->call(base::Background(), "initialize", Json::object()));
  EXPECT_EQ(rig.t->sent.size(), 1u);
}

// The order of choice is the tool's own limit (for tools/call only), then CallTimeout, then
// DefaultCallTimeout, then 300 seconds. Values of zero or below count as unset.
TEST(ClientSession, CallTimeoutResolution) {
  Spec spec;
  spec.ToolTimeouts["a"] = std::chrono::seconds(2);
  // Zero does not mean "no time" or "no limit": the tool falls through to the 60 seconds of
  // CallTimeout.
  spec.ToolTimeouts["zero"] = base::Duration::zero();
  spec.CallTimeout = std::chrono::seconds(60);
  ClientTestRig rig(spec);
  EXPECT_EQ(rig.c->callTimeout("tools/call", Json{{"name", "a"}}), std::chrono::seconds(2));
  EXPECT_EQ(rig.c->callTimeout("tools/call", Json{{"name", "zero"}}), std::chrono::seconds(60));
  EXPECT_EQ(rig.c->callTimeout("prompts/get", Json{{"name", "a"}}), std::chrono::seconds(60));
  Spec neg;
  neg.CallTimeout = -std::chrono::seconds(5);
  EXPECT_EQ(ClientTestRig(neg).c->callTimeout("ping", std::nullopt), std::chrono::seconds(300));
  neg.DefaultCallTimeout = std::chrono::seconds(9);
  EXPECT_EQ(ClientTestRig(neg).c->callTimeout("ping", std::nullopt), std::chrono::seconds(9));

  // The context already has a deadline, so the client adds none of its own, although tool "a" has
  // a limit of 2 seconds. An empty cancel and a zero limit tell the caller so.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  auto cc = rig.c->contextWithCallTimeout(ctx, "tools/call", Json{{"name", "a"}});
  EXPECT_FALSE(cc.cancel);
  EXPECT_EQ(cc.limit, base::Duration::zero());
  cancel();
}

TEST(ClientSession, TimeoutMessages) {
  ClientTestRig rig;
  // For a tool call the text names server and tool and the per-tool setting; for other methods, as
  // further down, it names the method and the setting for the whole server.
  base::Error e =
      rig.c->timeoutError("tools/call", Json{{"name", "grep"}}, std::chrono::seconds(90));
  EXPECT_EQ(e.Message(),
            R"(MCP tool "fs.grep" timed out after 90s; increase tool_timeout_seconds or )"
            "call_timeout_seconds to allow longer runs: context deadline exceeded");
  EXPECT_TRUE(base::Is(e, base::DeadlineExceeded));
  e = rig.c->timeoutError("resources/read", Json::object(), std::chrono::milliseconds(1500));
  EXPECT_EQ(e.Message(),
            R"(MCP method "resources/read" on server "fs" timed out after 1.5s; increase )"
            "mcp_call_timeout_seconds or call_timeout_seconds to allow longer runs: context "
            "deadline exceeded");
}

// Of the three calls just the last gets a token: the first has raw params, the second is no tool
// call. The number 1 in the token shows that the first two used up none.
TEST(ClientSession, ProgressTokenOnlyForToolCallsWithMapsAndSinks) {
  ClientTestRig rig;
  base::Context ctx = tool::WithProgress(base::Background(), [](std::string_view) {});
  ASSERT_TRUE(rig.c->call(ctx, "tools/call", clientTestRawParams()));
  ASSERT_TRUE(rig.c->call(ctx, "prompts/get", Json::object()));
  // A "_meta" that is not an object is replaced by one, since the token needs a place to go.
  ASSERT_TRUE(rig.c->call(ctx, "tools/call", Json{{"name", "a"}, {"_meta", "text"}}));
  EXPECT_EQ(rig.t->tokens, std::vector<std::string>{"kestovan-1"});
  EXPECT_EQ(rig.t->sent.back(),
            R"(tools/call {"name":"a","_meta":{"progressToken":"kestovan-1"}})");
}

TEST(StartupFailure, TextsStagesAndNesting) {
  const auto now = std::chrono::steady_clock::now();
  // Without an underlying error there is no failure to wrap, and the result is empty.
  EXPECT_FALSE(newStartupFailure("launch", now, "x", {}));
  base::Error inner =
      newStartupFailure(" initialize ", now - std::chrono::microseconds(400),
                        "  secret: Zx9Qw8Er7Ty6Ui5Op4As3Df2  ", base::NewError("boom"));
  auto d = startupFailureDetails(inner);
  EXPECT_EQ(d.stage, "initialize");
  EXPECT_THAT(d.stderr_text, ::testing::Not(HasSubstr("Zx9Qw8Er7Ty6Ui5Op4As3Df2")));
  // When one startup failure wraps another, the details come from the inner one, which is nearer
  // to the cause.
  base::Error outer = newStartupFailure("connect", now, "", base::Errorf("wrap: {}", inner));
  EXPECT_EQ(startupFailureDetails(outer).stage, "initialize");
  // An empty stage prints as "unknown", and 2.0004 seconds are rounded to "2s".
  base::Error plain = base::MakeError<startupFailure>(
      "", std::chrono::milliseconds(2000) + std::chrono::microseconds(400), "",
      base::NewError("x"));
  EXPECT_EQ(plain.Message(), "MCP startup unknown failed after 2s: x");
  EXPECT_EQ(startupFailureDetails(base::NewError("x")).stage, "");
}

// Elapsed times are rounded to the millisecond from 1 ms up (1.2345678s gives "1.235s"), while
// timeouts keep their exact value and stay in seconds: 120 seconds read "2m0s" as elapsed but
// "120s" as timeout.
TEST(StartupFailure, DurationTexts) {
  struct Case {
    base::Duration d;
    std::string elapsed, timeout;
  } cases[] = {
      {std::chrono::microseconds(400), "400\u00b5s", "400\u00b5s"},
      {std::chrono::nanoseconds(1'234'567'800), "1.235s", "1.2345678s"},
      {std::chrono::nanoseconds(2'000'400'000), "2s", "2.0004s"},
      {std::chrono::seconds(120), "2m0s", "120s"},
      {std::chrono::milliseconds(250), "250ms", "250ms"},
      {base::Duration::zero(), "0s", "0s"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(formatElapsed(tc.d), tc.elapsed);
    EXPECT_EQ(formatTimeout(tc.d), tc.timeout);
  }
}

TEST(SpecValues, ResolvedModeAndStartupLimit) {
  Spec s;
  EXPECT_EQ(s.ResolvedStartupTimeout(), std::chrono::seconds(30));
  s.DefaultStartupTimeout = std::chrono::seconds(10);
  EXPECT_EQ(startupTimeout(s), std::chrono::seconds(10));
  s.StartupTimeout = std::chrono::seconds(3);
  EXPECT_EQ(s.ResolvedStartupTimeout(), std::chrono::seconds(3));
  // The mode is compared with its case, so "Confined" is not recognised and falls back to "host".
  s.ProcessMode = "Confined";
  EXPECT_EQ(s.ResolvedProcessMode(), "host");
  s.ProcessMode = "confined";
  EXPECT_EQ(s.ResolvedProcessMode(), "confined");
}

TEST(Inbound, Classification) {
  inboundMessage m;
  // Keys match whatever their case, and the id is kept as JSON text without the blanks around it.
  // An id of 0 still marks a request; a null or missing id marks a notification.
  ASSERT_TRUE(decodeInboundMessage(R"({"jsonrpc":"2.0","ID": 0 ,"Method":"ping"})", m));
  EXPECT_EQ(m.id, "0");
  EXPECT_EQ(m.method, "ping");
  EXPECT_FALSE(isNotificationID(m.id));
  EXPECT_TRUE(isNotificationID(" null "));
  EXPECT_TRUE(isNotificationID(""));
  EXPECT_FALSE(decodeInboundMessage(R"({"method":5})", m));
  EXPECT_FALSE(decodeInboundMessage(R"([1])", m));
  EXPECT_FALSE(decodeInboundMessage(R"({"id":1,)", m));

  rpcResponse r;
  // The result stays the exact source text, inner blanks included, and the brace inside the string
  // does not end it early. An "error" of null counts as none.
  ASSERT_TRUE(decodeResponse(R"({"id":4,"result":{"a": [1, "}"]},"error":null})", r));
  EXPECT_EQ(r.id, 4);
  EXPECT_EQ(r.result, R"({"a": [1, "}"]})");
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(decodeResponse(R"({"id":5,"error":{"code":-1,"message":"m"}})", r));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "rpc error -1: m");
  // Response ids must be JSON integers: neither the string "5" nor the float 1.0 is accepted.
  EXPECT_FALSE(decodeResponse(R"({"id":"5","result":{}})", r));
  EXPECT_FALSE(decodeResponse(R"({"id":1.0,"result":{}})", r));
}

// An id of 0 stands for "no id" and yields a notification. Absent params are left out, whereas an
// explicit null is written.
TEST(Inbound, RequestEncodingLeavesOutZeroIdAndAbsentParams) {
  EXPECT_EQ(encodeRequest({0, "n", std::nullopt}), R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ(encodeRequest({3, "m", Json::object()}),
            R"({"jsonrpc":"2.0","id":3,"method":"m","params":{}})");
  EXPECT_EQ(encodeRequest({3, "m", Json(nullptr)}),
            R"({"jsonrpc":"2.0","id":3,"method":"m","params":null})");
}

TEST(Inbound, ProgressRouting) {
  progressRouter router;
  std::vector<std::string> got;
  // Registered as text, so both the number 7 and the string "7" reach it. A token of another type,
  // or one nobody registered, is refused.
  auto off = router.registerProgress("7", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_TRUE(router.dispatchProgress(
      R"({"progressToken":7,"progress":3,"total":10,"message":" Indexing "})"));
  EXPECT_TRUE(router.dispatchProgress(R"({"progressToken":"7","progress":0.5})"));
  EXPECT_FALSE(router.dispatchProgress(R"({"progressToken":true,"progress":1})"));
  EXPECT_FALSE(router.dispatchProgress(R"({"progressToken":8})"));
  EXPECT_EQ(got, (std::vector<std::string>{"Indexing (3/10)\n", "MCP progress (0.5)\n"}));
  off();
  EXPECT_FALSE(router.dispatchProgress(R"({"progressToken":7})"));
  // Numeric tokens become plain decimal text without an exponent, so one number always gives one
  // key.
  EXPECT_EQ(progressTokenKey(Json(2.5)), "2.5");
  EXPECT_EQ(progressTokenKey(Json(1e21)), "1000000000000000000000");
  EXPECT_EQ(progressTokenKey(Json(1e-7)), "0.0000001");
  // A total without a progress value is left out of the line.
  EXPECT_EQ(formatMCPProgress("m", std::nullopt, 4.0), "m\n");
}

TEST(Inbound, RootsAndFileURIs) {
  EXPECT_TRUE(mcpRoots("  ").empty());
  // The path is cleaned first, dropping "./" and the trailing slash. The URI then encodes the
  // blank, while the name keeps it.
  auto roots = mcpRoots("/home/dev/my proj/./");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].uri, "file:///home/dev/my%20proj");
  EXPECT_EQ(roots[0].name, "my proj");
  EXPECT_EQ(mcpRoots("/")[0].name, "/");
  // A drive path gains a leading slash, and the first part of a "//" path becomes the URI's host.
  EXPECT_EQ(fileURIFromSlashPath("C:/work/proj"), "file:///C:/work/proj");
  EXPECT_EQ(fileURIFromSlashPath("//srv/team/proj"), "file://srv/team/proj");
  EXPECT_EQ(fileURIFromSlashPath("//srv"), "file://srv/");
}

TEST(Inbound, TailBufferKeepsTheEnd) {
  tailBuffer t(4);
  t.Write(" ab");
  t.Write("cdef ");
  EXPECT_EQ(t.String(), "def");  // "def " kept, then trimmed
  // A single write longer than the limit pushes out all that was held and keeps its own last four
  // characters.
  t.Write("0123456789");
  EXPECT_EQ(t.String(), "6789");
}

}  // namespace
}  // namespace kestovan::mcp
