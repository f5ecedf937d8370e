// The gateway's WebSocket client against the gateway fake behind a TLS tunnel, reached under the
// test host name: handshake headers, the JSON value stream, the certificate check, and Close and
// cancellation from other threads.
#include "bot/qq/ws.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "netclient/netclient.h"
#include "testvendor/qq_gateway.h"
#include "testvendor/qq_gateway_https_testing.h"

namespace kestovan::bot::qq {
namespace {

using testvendor::QQGatewayHTTPSFake;
using WallClock = std::chrono::steady_clock;

// Bounds how long a blocked call may take to return after a close or cancel. It is compared with
// steady clock readings, so an adjusted system time cannot upset it.
constexpr auto kClosePrompt = std::chrono::seconds(3);

TEST(JSONValueEndTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string_view buf;
    std::optional<size_t> want;
  };
  // Offsets count leading white space but not what follows the value: in the fifth case two blanks
  // plus a 13-byte object give 15, and the braces and the escaped quote inside its string do not
  // end it. A bare number needs a following byte to be complete, hence 2 for "12 " and none for
  // "12".
  const Case cases[] = {
      {"", std::nullopt},
      {" \r\n\t", std::nullopt},
      {R"({"op":1})", 8},
      {R"({"op":1}{"op":2})", 8},
      {R"(  {"a":"}{\"]"} x)", 15},
      {R"({"a":[1,{"b":2}]})", 17},
      {R"({"a":)", std::nullopt},
      {R"({"a":"}\")", std::nullopt},  // still inside the string
      {R"("x\"y" 1)", 6},
      {"12 ", 2},
      {"12", std::nullopt},  // the number may go on in the next message
      {"true}", 4},
      {"}", 1},  // out of place: a value of its own that the reader refuses
  };
  for (const Case& c : cases) {
    // Compares optionals, so an offset of 0 would not pass for "no complete value yet".
    EXPECT_EQ(jsonValueEnd(c.buf), c.want) << c.buf;
  }
}

// GoogleTest builds a new fixture for each test, so connection index 0 is the first one that test
// made.
class WSConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KESTOVAN_TEST_ENDPOINTS
    // Returns from SetUp and keeps the test body from running.
    GTEST_SKIP() << "the test host names need ConnectTo (test builds)";
#endif
    ASSERT_TRUE(gw.ready());
  }

  base::Result<std::shared_ptr<wsConn>> dial(const base::Context& ctx = base::Background()) {
    return wsConn::Dial(ctx, QQGatewayHTTPSFake::WebSocketURL(),
                        {{"Authorization", "QQBot tok-1"}, {"X-Union-Appid", "app-1"}},
                        gw.Options());
  }

  // A fixture member, so it outlives the connections held by a test body's locals.
  QQGatewayHTTPSFake gw;
};

TEST_F(WSConnTest, HandshakeCarriesTheHeadersAndMessagesFlowBothWays) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  auto hello = (*c)->ReadValue();
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(*hello, R"({"op":10,"d":{"heartbeat_interval":41250}})");

  // An Error is true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE((*c)->WriteText(base::Background(), R"({"op":1,"d":null})"));
  // WriteText returns once the frame is written, which may be before the fake has handled it;
  // without this wait the heartbeat check below could run too early.
  ASSERT_TRUE(gw.fake().WaitHeartbeats(0, 1));
  auto conns = gw.fake().Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/websocket");
  EXPECT_EQ(conns[0].headers["host"], "gw.api.qq.test");
  EXPECT_EQ(conns[0].headers["origin"], "wss://gw.api.qq.test/websocket");
  EXPECT_EQ(conns[0].headers["authorization"], "QQBot tok-1");
  EXPECT_EQ(conns[0].headers["x-union-appid"], "app-1");
  EXPECT_EQ(conns[0].heartbeats, std::vector<std::string>{"null"});
  auto ack = (*c)->ReadValue();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, R"({"op":11})");
}

TEST_F(WSConnTest, ValuesAreReadAcrossAndWithinMessages) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->ReadValue());  // hello
  // One message with two values: the first ReadValue must keep the rest for the second call.
  ASSERT_TRUE(gw.fake().Send(R"({"op":0,"s":2,"t":"A","d":{}} {"op":11})"));
  // The cut falls inside an open string, so neither this message nor the next is a value alone,
  // and joining them must add or lose no byte.
  ASSERT_TRUE(gw.fake().Send(R"({"op":0,"t":"B","d":{"content":"}{)"));
  ASSERT_TRUE(gw.fake().Send(R"("}})"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto v = (*c)->ReadValue();
    ASSERT_TRUE(v) << v.error().Message();
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"op":0,"s":2,"t":"A","d":{}})", R"({"op":11})",
                                           R"({"op":0,"t":"B","d":{"content":"}{"}})"}));
}

TEST_F(WSConnTest, PeerCertificateMustNameTheHost) {
  // The tunnel's certificate names gw.api.qq.test only; ConnectTo sends another name there.
  netclient::TransportOptions other = gw.Options();
  // Leads the other name to the same tunnel while the test authority stays trusted, so the host
  // name is the only thing wrong.
  other.ConnectTo.push_back("other.qq.test:443:127.0.0.1:" + std::to_string(gw.port()));
  auto c = wsConn::Dial(base::Background(), "wss://other.qq.test/websocket", {}, other);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("tls handshake"), std::string::npos) << c.error().Message();

  // Without the test authority the system's store does not know the certificate.
  netclient::TransportOptions untrusted = gw.Options();
  untrusted.CAFile.clear();
  c = wsConn::Dial(base::Background(), QQGatewayHTTPSFake::WebSocketURL(), {}, untrusted);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("tls handshake"), std::string::npos) << c.error().Message();
  // Neither reached the WebSocket server.
  EXPECT_TRUE(gw.fake().Connections().empty());
}

TEST_F(WSConnTest, AValueOverTheLimitAcrossTwoMessagesIsRefused) {
  // Two messages of 9 MiB each: well under the limit one by one, over it together.
  const std::string half(9u << 20, 'a');
  struct Case {
    std::string_view name;
    std::string second;
  };
  // The total is at least 18874368 bytes against a limit of 16777216. The first case holds a
  // complete value that is too long; the second has no end, so a reader checking only finished
  // values would keep waiting.
  const Case cases[] = {
      {"completed by the second message", half + R"("}})"},
      {"still open after the second message", half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial();
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->ReadValue());  // hello
    ASSERT_TRUE(gw.fake().Send(R"({"op":0,"d":{"content":")" + half));
    ASSERT_TRUE(gw.fake().Send(c.second));
    auto v = (*conn)->ReadValue();
    // Prints the size, not the text, to keep megabytes out of the log.
    ASSERT_FALSE(v) << v->size();
    // The number is kMaxGatewayValueBytes written out, so changing that constant means changing
    // this text.
    EXPECT_NE(v.error().Message().find("a JSON value longer than 16777216 bytes"),
              std::string::npos)
        << v.error().Message();
  }
}

TEST_F(WSConnTest, OnlySecureWebSocketURLsAreDialled) {
  for (std::string_view url : {"ws://gw.api.qq.test/websocket", "https://gw.api.qq.test/"}) {
    auto c = wsConn::Dial(base::Background(), url, {}, gw.Options());
    ASSERT_FALSE(c) << url;
    EXPECT_NE(c.error().Message().find("unsupported scheme"), std::string::npos);
  }
}

TEST_F(WSConnTest, CloseFromAnotherThreadEndsAPendingReadAtOnce) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->ReadValue());  // hello; nothing more comes
  std::shared_ptr<wsConn> conn = *c;
  std::thread closer([conn] {
    // Gives the main thread time to block in ReadValue first; the pause counts towards the time
    // measured below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn->Close();
  });
  const auto began = WallClock::now();
  auto v = conn->ReadValue();
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  closer.join();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "use of closed network connection");
  EXPECT_LT(WallClock::now() - began, kClosePrompt);
  EXPECT_TRUE(conn->WriteText(base::Background(), "{}"));
  ASSERT_TRUE(gw.fake().WaitClosed(0));
}

TEST_F(WSConnTest, PeerDropEndsTheRead) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->ReadValue());
  ASSERT_TRUE(gw.fake().Drop());
  auto v = (*c)->ReadValue();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("websocket read"), std::string::npos) << v.error().Message();
}

TEST_F(WSConnTest, CancelEndsADialWhoseHandshakeIsHeld) {
  // Set before dialling, so the upgrade cannot complete before the cancel.
  gw.fake().HoldHandshake(true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  WallClock::time_point cancelled_at;
  // The init-capture copies cancel, since C++17 does not let a lambda capture a structured binding
  // by name.
  std::thread canceller([&, cancel = cancel] {
    gw.fake().WaitConnections(1);
    // Taken before cancel() so the measurement covers the whole reaction; the join below makes
    // reading it from the main thread free of a race.
    cancelled_at = WallClock::now();
    cancel();
  });
  auto c = dial(ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::Canceled)) << c.error().Message();
  EXPECT_LT(WallClock::now() - cancelled_at, kClosePrompt);
  // The connection was recorded but not upgraded, so the dial ended during the handshake.
  EXPECT_FALSE(gw.fake().Connections().at(0).upgraded);
}

}  // namespace
}  // namespace kestovan::bot::qq
