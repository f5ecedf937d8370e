// The QQ adapter's gateway session against the REST fake and the gateway fake, both over TLS
// under the test host names: identify, dispatched events, heartbeats on a fake clock, reconnects
// through the retry loop, broken sessions and Stop at every stage. The gateway task, the
// heartbeat task and the connection's I/O thread run beside the test on threads of their own, so
// the concurrency (thread-sanitizer) tree builds and runs these tests too.
#include "bot/qq/adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "bot/model.h"
#include "config/config.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"
#include "testvendor/qq.h"
#include "testvendor/qq_gateway.h"
#include "testvendor/qq_gateway_https_testing.h"
#include "testvendor/qq_https_testing.h"

namespace kestovan::bot::qq {
namespace {

using testvendor::QQGatewayHTTPSFake;
using Steady = std::chrono::steady_clock;

// Names the environment variable rather than the secret. SetUp fills it before each session test,
// which also undoes the blanking done by the failed-start test.
constexpr char kSecretEnv[] = "QQ_GATEWAY_TEST_SECRET";
// An upper bound in real time for results that come from other threads. A passing run does not use
// it up; reaching it means the awaited result never came.
constexpr auto kWait = std::chrono::seconds(10);
// The bound on how long Stop may take in real time. The fake clock stands still meanwhile, so Stop
// cannot be helped along by a timer running out.
constexpr auto kPrompt = std::chrono::seconds(3);
// Fake time to advance past a retry pause. It only has to exceed the longest pause a test reaches,
// which is 4 s here.
constexpr auto kRetryMax = std::chrono::seconds(30);

// ---- pure helpers ----

TEST(QQGatewayPayloadTest, HeartbeatIntervalIsClampedToFiveToSixtySeconds) {
  // Input and expected result, with both edges included: 3000 is raised to 5000, 90000 is lowered
  // to 60000, and 41250 lies inside the range and passes unchanged. Zero and negative input count
  // as too short, not as an error.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 5000}, {-1, 5000}, {3000, 5000}, {5000, 5000}, {41250, 41250}, {60000, 60000},
      {90000, 60000}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clampHeartbeatMs(in), want) << in;
}

TEST(QQGatewayPayloadTest, EncodingKeepsTheMemberOrderAndLeavesOutEmptyMembers) {
  const std::pair<gatewayPayload, std::string_view> cases[] = {
      {{.Op = 1, .D = "null"}, R"({"op":1,"d":null})"},
      {{.Op = 1, .D = "42"}, R"({"op":1,"d":42})"},
      {{.Op = 0}, R"({"op":0})"},
      {{.Op = 0, .D = R"({ "a" : [1, 2] })", .S = 7, .T = "READY"},
       R"({"op":0,"d":{"a":[1,2]},"s":7,"t":"READY"})"},
      {{.Op = 2, .T = "<x>"}, R"({"op":2,"t":"\u003cx\u003e"})"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(encodeGatewayPayload(p), want);
}

TEST(QQGatewayPayloadTest, DecodingKeepsDataRawAndRefusesWrongTypes) {
  // The members arrive in another order than the encoder writes, which must not matter. The id is
  // larger than an int64_t can hold, so finding the same digits in D shows that the data was not
  // squeezed through a signed number.
  auto p = decodeGatewayPayload(R"({"t":"X","s":9,"op":0,"d":{"id":12345678901234567890}})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Op, 0);
  EXPECT_EQ(p->S, 9);
  EXPECT_EQ(p->T, "X");
  EXPECT_EQ(p->D, R"({"id":12345678901234567890})");

  auto null_d = decodeGatewayPayload(R"({"op":11,"d":null})");
  ASSERT_TRUE(null_d);
  EXPECT_EQ(null_d->D, "null");
  auto no_d = decodeGatewayPayload(R"({"op":11})");
  ASSERT_TRUE(no_d);
  EXPECT_EQ(no_d->D, "");

  // Wrong member types, a top-level array, a cut-off object, and an op of 99999999999, which does
  // not fit a 32-bit int and must be refused rather than truncated.
  for (std::string_view bad : {R"({"op":"1"})", R"({"op":1,"s":"2"})", R"({"op":1,"t":3})", "[1]",
                               "{", R"({"op":99999999999})"}) {
    EXPECT_FALSE(decodeGatewayPayload(bad)) << bad;
  }
}

// ---- dispatch ----

std::optional<InboundMessage> next(adapter& a, base::Duration limit = kWait) {
  // Messages() is null on an adapter that was not started. Returning nullopt lets the caller's
  // assertion fail instead of dereferencing null.
  auto ch = a.Messages();
  if (!ch) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto m = ch->Recv(ctx);
  cancel();
  return m;
}

// An adapter with its queue, not started.
std::shared_ptr<adapter> queued() {
  // The queue is put in place by hand, without lifeMu, because no gateway task runs yet. Tests can
  // then call handleDispatch on their own thread. The full-queue test depends on the capacity of
  // 64.
  auto a = New(config::QQBotConfig{}, nullptr);
  a->msgCh = base::MakeChan<InboundMessage>(64);
  return a;
}

TEST(QQDispatchTest, MessageEventsBecomeInboundMessages) {
  struct Case {
    std::string event;
    std::string d;
    std::string chat_type, chat_id, user_id;
  };
  // Three IDs compete here and user_openid is padded with blanks, so an expected "u-open" checks
  // both the precedence and the trimming.
  const std::string author =
      R"("author":{"id":"a-id","user_openid":" u-open ","member_openid":"m-open","username":"Ann"})";
  const Case cases[] = {
      {"MESSAGE_CREATE", R"({"channel_id":"ch-1",)" + author + "}", "dm", "ch-1", "u-open"},
      {"AT_MESSAGE_CREATE", R"({"channel_id":"ch-2",)" + author + "}", "guild", "ch-2", "u-open"},
      {"C2C_MESSAGE_CREATE", "{" + author + "}", "dm", "u-open", "u-open"},
      {"DIRECT_MESSAGE_CREATE", R"({"guild_id":"g-1","channel_id":"x",)" + author + "}", "direct",
       "g-1", "u-open"},
      {"GROUP_AT_MESSAGE_CREATE", R"({"group_openid":"grp-1",)" + author + "}", "group", "grp-1",
       "u-open"},
      // The first open ID that is not blank, then the ID; trimmed.
      {"C2C_MESSAGE_CREATE", R"({"author":{"union_openid":"  un-1 "}})", "dm", "un-1", "un-1"},
      {"GROUP_AT_MESSAGE_CREATE",
       R"({"group_openid":"grp-2","author":{"user_openid":" ","member_openid":"mem-2"}})",
       "group", "grp-2", "mem-2"},
      {"AT_MESSAGE_CREATE", R"({"channel_id":"ch-3","author":{"id":" plain-id "}})", "guild",
       "ch-3", "plain-id"},
  };
  for (const Case& c : cases) {
    auto a = queued();
    std::string d = c.d;
    // Puts the shared members right after the opening brace. The inserted text ends in a comma, so
    // every d in the table needs at least one member of its own to stay valid JSON.
    d.insert(1, R"("id":"msg-1","content":" hi there ","timestamp":"t","type":0,)");
    a->handleDispatch(d, c.event);
    // No waiting is needed: handleDispatch runs on this thread and has queued the message by the
    // time it returns.
    auto m = a->Messages()->TryRecv();
    ASSERT_TRUE(m) << c.event << " " << c.d;
    EXPECT_EQ(m->Platform, "qq");
    EXPECT_EQ(m->ChatType, c.chat_type) << c.event;
    EXPECT_EQ(m->ChatID, c.chat_id) << c.event << " " << c.d;
    EXPECT_EQ(m->UserID, c.user_id) << c.d;
    // Unlike the IDs, the text keeps its surrounding blanks.
    EXPECT_EQ(m->Text, " hi there ");
    EXPECT_EQ(m->MessageID, "msg-1");
    EXPECT_TRUE(m->ConnectionID.empty() && m->Domain.empty() && m->ThreadID.empty());
  }
  // The user name is checked apart from the table because some of its authors have none. This
  // event also lacks an ID and content, and is still delivered.
  auto a = queued();
  a->handleDispatch("{" + author + "}", "C2C_MESSAGE_CREATE");
  EXPECT_EQ(a->Messages()->TryRecv()->UserName, "Ann");
}

TEST(QQDispatchTest, OtherEventsAndBadDataAreDropped) {
  testsupport::LogFile log;
  auto a = queued();
  a->handleDispatch(R"({"id":"i-1"})", "INTERACTION_CREATE");
  a->handleDispatch(R"({"id":"i-2"})", "");
  a->handleDispatch(R"({"id":"i-3"})", "  ");
  // From here on the event name is known but the data is unusable: a number as content, a string
  // as author, an array instead of an object. These are the three parse errors counted below.
  a->handleDispatch(R"({"content":5})", "C2C_MESSAGE_CREATE");
  a->handleDispatch(R"({"author":"nobody"})", "C2C_MESSAGE_CREATE");
  a->handleDispatch("[]", "C2C_MESSAGE_CREATE");
  EXPECT_FALSE(a->Messages()->TryRecv());
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"("msg":"qq dispatch ignored")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("event":"INTERACTION_CREATE")"), std::string::npos);
  // The blank names are dropped without a line: one "ignored" line only.
  EXPECT_EQ(text.find("qq dispatch ignored"), text.rfind("qq dispatch ignored"));
  // Counts the matches by resuming the search one character after the last hit. The count must be
  // 3, one for each malformed event, so the ignored events above add none.
  size_t parse_lines = 0;
  for (size_t at = text.find("parse dispatch"); at != std::string::npos;
       at = text.find("parse dispatch", at + 1)) {
    ++parse_lines;
  }
  EXPECT_EQ(parse_lines, 3u);
}

TEST(QQDispatchTest, AFullQueueDropsTheMessage) {
  testsupport::LogFile log;
  auto a = queued();
  // Sends one message more than the queue holds, with nobody reading. handleDispatch must
  // therefore return instead of blocking, or the test would hang. Messages m-0 to m-63 fit and
  // m-64 is lost, so the newest is dropped and not the oldest.
  for (int i = 0; i < 65; ++i) {
    a->handleDispatch(R"({"id":"m-)" + std::to_string(i) + R"(","author":{"id":"u"}})",
                      "C2C_MESSAGE_CREATE");
  }
  int queued_count = 0;
  std::string last;
  while (auto m = a->Messages()->TryRecv()) {
    ++queued_count;
    last = m->MessageID;
  }
  EXPECT_EQ(queued_count, 64);
  EXPECT_EQ(last, "m-63");
  EXPECT_NE(log.Text().find("message channel full, dropping message"), std::string::npos);
}

// ---- the session against the fakes ----

class QQGatewaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KESTOVAN_TEST_ENDPOINTS
    // The skip returns from SetUp at once and keeps the test body from running, so nothing below
    // is set up in such a build.
    GTEST_SKIP() << "the test host names need ConnectTo (test builds)";
#endif
    ASSERT_TRUE(rest.ready());
    ASSERT_TRUE(gw.ready());
    base::env::Set(kSecretEnv, "qq-secret");
    // Links the two fakes: the adapter asks the REST fake for the gateway URL and is sent to the
    // gateway fake.
    rest.fake().SetGatewayURL(QQGatewayHTTPSFake::WebSocketURL());
    // An adapter takes a single set of transport options but has to reach both fakes, so their
    // options are joined.
    transport = testvendor::JoinTransports(dir, {rest.Options(), gw.Options()});
  }

  // Fills in only what the caller left empty. The adapter keeps a pointer to the fixture's clock,
  // so it must not outlive the fixture; a local variable of the test body meets that.
  std::shared_ptr<adapter> make(config::QQBotConfig cfg = {}) {
    if (cfg.app_id.empty()) cfg.app_id = "qq-app";
    if (cfg.app_secret_env.empty()) cfg.app_secret_env = kSecretEnv;
    return New(std::move(cfg), nullptr, AdapterOptions{.clock = &clock, .transport = transport});
  }

  // Started, identified on connection n (counting from 1) and with its heartbeat task waiting.
  void awaitSession(size_t n) {
    // Here n is a count, whereas WaitClosed, WaitHeartbeats and Connections().at() take an index
    // from 0: the session awaited with 1 is connection 0.
    ASSERT_TRUE(gw.fake().WaitIdentified(n));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }

  // Advances one heartbeat interval and waits for heartbeat number n of connection conn.
  void beat(size_t conn, size_t n, base::Duration interval = std::chrono::milliseconds(41250)) {
    // The heartbeat task must already be waiting when the clock moves. Time advanced before its
    // sleep began would not count towards it, and the heartbeat would never come. The count n is
    // the total on that connection, not the number since the last call.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(interval);
    ASSERT_TRUE(gw.fake().WaitHeartbeats(conn, n));
  }

  // Waits (for real) until the log holds text.
  bool logged(const testsupport::LogFile& log, std::string_view text) {
    // Uses the steady clock because the fake one moves only when a test advances it, while the log
    // lines are written by the adapter's own threads.
    const auto until = Steady::now() + kWait;
    while (Steady::now() < until) {
      if (log.Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the directory given to JoinTransports outlives the
  // transport options and both fakes.
  testsupport::TempDir dir;
  testvendor::QQHTTPSFake rest;
  QQGatewayHTTPSFake gw;
  netclient::TransportOptions transport;
  base::FakeClock clock;
};

TEST_F(QQGatewaySessionTest, IdentifiesAndDeliversDispatchedMessages) {
  testsupport::LogFile log;
  auto a = make();
  // An Error is true when something failed, so ASSERT_FALSE means that Start succeeded.
  ASSERT_FALSE(a->Start(base::Background()));
  awaitSession(1);

  auto conn = gw.fake().Connections().at(0);
  const std::string token = rest.fake().IssuedTokens().at(0);
  EXPECT_EQ(conn.headers["authorization"], "QQBot " + token);
  EXPECT_EQ(conn.headers["x-union-appid"], "qq-app");
  EXPECT_EQ(base::CompactJson(conn.identify),
            R"({"token":"QQBot )" + token +
                R"(","intents":100668931,"shard":[0,1],"properties":{"$os":"linux",)"
                R"("$browser":"kestovan","$device":"kestovan-bot"}})");
  EXPECT_EQ(conn.received.size(), 1u);  // only the identify: never a resume

  // Sent first on purpose: the session must pass over this event and carry on, or the group
  // message after it would not arrive.
  ASSERT_TRUE(gw.fake().SendEvent("INTERACTION_CREATE", {{"id", "x"}}, 2));
  ASSERT_TRUE(gw.fake().SendEvent(
      "GROUP_AT_MESSAGE_CREATE",
      {{"id", "m-1"}, {"content", "hello"}, {"group_openid", "g-1"},
       {"author", {{"member_openid", "mem-1"}, {"username", "Bo"}}}},
      3));
  auto m = next(*a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ChatType, "group");
  EXPECT_EQ(m->ChatID, "g-1");
  EXPECT_EQ(m->UserID, "mem-1");
  EXPECT_EQ(m->UserName, "Bo");
  EXPECT_EQ(m->Text, "hello");
  EXPECT_EQ(m->MessageID, "m-1");
  // Stop joins the gateway task, so the session's log lines are written before the log is read.
  a->Stop();
  const std::string text = log.Text();
  for (std::string_view line : {"qq gateway endpoint resolved", "qq gateway connected",
                                "qq gateway ready", "qq dispatch ignored",
                                "qq dispatch received"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find(token), std::string::npos) << "the token is never logged";
}

TEST_F(QQGatewaySessionTest, HeartbeatsSendNullUntilTheLoopReadsThenTheLatestSequence) {
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  awaitSession(1);
  // READY carried "s": 1, but the event loop has read nothing yet.
  beat(0, 1);
  // A first payload without "s": the sequence of READY counts.
  ASSERT_TRUE(gw.fake().SendEvent("C2C_MESSAGE_CREATE", {{"author", {{"id", "u"}}}}, 0));
  // Receiving the message shows that the loop has read the payload. Without this wait the next
  // heartbeat could overtake it and still carry the older sequence.
  ASSERT_TRUE(next(*a));
  beat(0, 2);
  ASSERT_TRUE(gw.fake().SendEvent("C2C_MESSAGE_CREATE", {{"author", {{"id", "u"}}}}, 5));
  ASSERT_TRUE(next(*a));
  beat(0, 3);
  EXPECT_EQ(gw.fake().Connections().at(0).heartbeats,
            (std::vector<std::string>{"null", "1", "5"}));
  a->Stop();
}

TEST_F(QQGatewaySessionTest, ShortHelloIntervalGivesFiveSecondHeartbeats) {
  // Must be set before Start, because the interval reaches the adapter in the hello of the new
  // connection.
  gw.fake().SetHeartbeatInterval(3000);
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  awaitSession(1);
  // The latest sleep asked of the clock is the heartbeat task's: 5 s, not the 3 s of the hello.
  EXPECT_EQ(clock.Sleeps().back(), std::chrono::seconds(5));
  beat(0, 1, std::chrono::seconds(5));
  a->Stop();
}

TEST_F(QQGatewaySessionTest, ReconnectRequestInvalidSessionAndDropStartANewSession) {
  testsupport::LogFile log;
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  awaitSession(1);
  struct Step {
    std::function<bool()> end;
    std::string_view line;
  };
  // The first two endings come from the platform and are not errors of the session; the dropped
  // connection is one. All three must lead to a new session through the same retry loop.
  const Step steps[] = {
      {[&] { return gw.fake().Reconnect(); }, "gateway requested reconnect"},
      {[&] { return gw.fake().InvalidSession(); }, "gateway session invalidated"},
      {[&] { return gw.fake().Drop(); }, "qq gateway connection failed"},
  };
  size_t conn = 0;
  for (const Step& s : steps) {
    ASSERT_TRUE(s.end()) << s.line;
    ASSERT_TRUE(gw.fake().WaitClosed(conn)) << s.line;
    ASSERT_TRUE(logged(log, s.line)) << s.line;
    // The session's heartbeat task ended before the connection closed: the one waiter now is
    // the retry pause.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Enough for pauses of 1, 2 and 4 s alike, so the step need not know which one is due.
    clock.Advance(kRetryMax);
    ++conn;
    awaitSession(conn + 1);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("qq gateway connection closed"), std::string::npos);
  EXPECT_NE(text.find("decode gateway message"), std::string::npos);
  // The retry pauses of the sessions, each shorter than a minute: 1 s, doubling.
  std::vector<base::Duration> pauses;
  // The fake clock records heartbeat sleeps and retry pauses together. Leaving out the 41250 ms
  // heartbeat interval keeps only the pauses.
  for (base::Duration d : clock.Sleeps()) {
    if (d != std::chrono::milliseconds(41250)) pauses.push_back(d);
  }
  EXPECT_EQ(pauses, (std::vector<base::Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4)}));
  // Each new session identifies afresh, with a cached token.
  EXPECT_EQ(gw.fake().Connections().size(), 4u);
  // The adapter's token expiry follows the fake clock, which moved 90 s in three steps. That does
  // not use up the token, so all four sessions share one.
  EXPECT_EQ(rest.fake().IssuedTokens().size(), 1u);
  a->Stop();
}

TEST_F(QQGatewaySessionTest, BrokenHelloOrReadyEndsTheSessionUnlessReadyIsJustMissing) {
  struct Case {
    std::string hello, ready;
    std::string_view line;  // what the log shows
    bool goes_on;           // the session delivers events
  };
  // A wrong op, broken JSON or wrongly typed data in the hello ends the session, and so does a
  // READY whose data cannot be decoded. Another op in place of READY is only logged, and events
  // still flow.
  const Case cases[] = {
      {R"({"op":11})", "", "expected op=10 hello, got op=11", false},
      {"[}", "", "read hello: ", false},
      {R"({"op":10,"d":"x"})", "", "cannot unmarshal string into Go value of type qq.helloData",
       false},
      {"", R"({"op":0,"s":1,"t":"READY","d":5})", "decode ready: ", false},
      {"", R"({"op":11})", "qq gateway expected ready event", true},
  };
  // The gateway fake is shared by all cases and goes on counting connections, so the count runs
  // across the loop. After the increment, conns - 1 is the index of this case's connection.
  size_t conns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh log for each case keeps a line from an earlier one, such as "qq gateway connection
    // failed", from satisfying the check.
    testsupport::LogFile log;
    gw.fake().SetHello(c.hello);
    gw.fake().SetReady(c.ready);
    auto a = make();
    ASSERT_FALSE(a->Start(base::Background()));
    ASSERT_TRUE(gw.fake().WaitConnections(++conns));
    ASSERT_TRUE(logged(log, c.line));
    if (c.goes_on) {
      ASSERT_TRUE(gw.fake().SendEvent("C2C_MESSAGE_CREATE", {{"author", {{"id", "u"}}}}, 2));
      EXPECT_TRUE(next(*a));
      EXPECT_TRUE(gw.fake().Connections().back().open);
    } else {
      ASSERT_TRUE(gw.fake().WaitClosed(conns - 1));
      EXPECT_TRUE(logged(log, "qq gateway connection failed"));
    }
    // After a broken session the adapter sits in a retry pause on a clock nobody advances, so Stop
    // has to interrupt it. It must also end before the next case, or a reconnect would upset the
    // connection count.
    a->Stop();
  }
}

TEST_F(QQGatewaySessionTest, StartFailsWithoutRunningWhenThePreflightFails) {
  rest.fake().SetGatewayURL("wss://api.qq.test/websocket?x=1");
  auto a = make();
  base::Error err = a->Start(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpected qq gateway url: wss://api.qq.test/websocket?x=1");
  // The pre-flight refused the URL, so no gateway task ran and nothing was dialled. Stop after
  // such a failed Start still returns no error.
  EXPECT_TRUE(gw.fake().Connections().empty());
  EXPECT_FALSE(a->Stop());

  // The settings still name the variable but it is now blank. The error names the variable, which
  // tells the operator what to set.
  base::env::Set(kSecretEnv, "");
  auto b = make();
  err = b->Start(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            std::string("qq app secret is empty: set the ") + kSecretEnv + " environment variable");
}

TEST_F(QQGatewaySessionTest, StopDuringAHeldDialReturnsPromptly) {
  gw.fake().HoldHandshake(true);
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  // Waits for the connection only, since a session held in its handshake never identifies. Start
  // has already returned, because it covers just the token and the URL.
  ASSERT_TRUE(gw.fake().WaitConnections(1));
  const auto began = Steady::now();
  EXPECT_FALSE(a->Stop());
  EXPECT_LT(Steady::now() - began, kPrompt);
  // Proves that Stop really struck during the handshake and not after it.
  EXPECT_FALSE(gw.fake().Connections().at(0).upgraded);
  // conn is guarded by connMu. It must be null: a dial that was cancelled may not leave a
  // connection registered.
  std::lock_guard lock(a->connMu);
  EXPECT_EQ(a->conn, nullptr);
}

TEST_F(QQGatewaySessionTest, StopDuringAHeldReadReturnsPromptlyAndClosesTheConnection) {
  auto a = make();
  ASSERT_FALSE(a->Start(base::Background()));
  // The session is now up and the fake sends nothing more, so the pending read ends only because
  // Stop cancels it and closes the connection.
  awaitSession(1);
  const auto began = Steady::now();
  EXPECT_FALSE(a->Stop());
  EXPECT_LT(Steady::now() - began, kPrompt);
  EXPECT_TRUE(gw.fake().WaitClosed(0));
  EXPECT_FALSE(a->Stop());  // again: harmless
}

TEST_F(QQGatewaySessionTest, CancellingTheStartContextEndsTheSession) {
  // The context given to Start governs the whole session and not just the pre-flight, so
  // cancelling it later closes the connection without a call to Stop.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = make();
  ASSERT_FALSE(a->Start(ctx));
  awaitSession(1);
  cancel();
  EXPECT_TRUE(gw.fake().WaitClosed(0));
  // Still needed after the cancel, to join the gateway task.
  a->Stop();
}

TEST(QQAdapterTest, StopBeforeStartReturnsAtOnceAndTheAdapterIsQQ) {
  auto a = New(config::QQBotConfig{}, nullptr);
  EXPECT_EQ(a->Messages(), nullptr);
  EXPECT_FALSE(a->Stop());
  // Reports no error even though the adapter was never started.
  EXPECT_FALSE(a->SendTyping(base::Background(), "chat"));
  EXPECT_EQ(a->Name(), "qq");
  EXPECT_EQ(a->Platform(), "qq");
}

TEST(QQAdapterTest, TrackConnRefusesOnceTheContextEnded) {
  auto a = New(config::QQBotConfig{}, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the refusal can only come from the ended context. This keeps a
  // connection that finishes dialling after a cancel from becoming the current one.
  cancel();
  EXPECT_TRUE(base::Is(a->trackConn(ctx, nullptr), base::Canceled));
}

}  // namespace
}  // namespace kestovan::bot::qq
