// A fake of the QQ bot event gateway for tests of the QQ adapter: a WebSocket server (Boost.Beast)
// on 127.0.0.1, plain TCP; tests put TLS in front of it (qq_gateway_https_testing.h). Each
// connection gets the hello, answers the identify with READY, acknowledges heartbeats (op 11) and
// is then driven by the test: events, a reconnect request (op 7), an invalid session (op 9), a
// drop. Every connection is recorded: the upgrade request, the identify, each heartbeat's "d" and
// every message received.
//
//   testvendor::QQGatewayFake gw;                    // listening once constructed
//   ... the adapter dials wss://gw.api.qq.test/websocket (through a TLS tunnel) ...
//   ASSERT_TRUE(gw.WaitIdentified(1));
//   gw.SendEvent("C2C_MESSAGE_CREATE", {{"id", "m1"}, {"content", "hi"}, ...}, 2);
//   ASSERT_TRUE(gw.WaitHeartbeats(0, 1));
//   EXPECT_EQ(gw.Connections()[0].heartbeats[0], "null");
//
// What the next connections get is scripted: the hello's interval, or the hello and the answer to
// the identify as raw text; a held upgrade (the TCP connection is accepted and the request read,
// but never answered).
//
// Other requests on the port are the control endpoints of the program mode (kestovan-testvendor
// --qq-gateway), POST with JSON bodies answered {"ok": true} (404 {"ok": false} when no
// connection is open for a message):
//   "/testvendor/qq/gateway/setup"      the Setup object
//   "/testvendor/qq/gateway/send"       {"raw": text} or {"payload": object}: to the latest
//                                       open connection
//   "/testvendor/qq/gateway/event"      {"t": name, "d": object, "s": n}
//   "/testvendor/qq/gateway/reconnect"  {}   (op 7)
//   "/testvendor/qq/gateway/invalid"    {}   (op 9)
//   "/testvendor/qq/gateway/drop"       {}   (closes the latest open connection)
//   "/testvendor/qq/gateway/connections"  GET: {"connections": [records as JSON]}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>  // records below hold JSON values
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::testvendor {

inline constexpr std::string_view kQQGatewayWebSocketPath = "/websocket";
inline constexpr std::string_view kQQGatewaySessionID = "qq-fake-session";

struct QQGatewayOptions {
  int64_t heartbeat_interval = 41250;  // the hello's "heartbeat_interval"
};

// One WebSocket connection as the fake saw it.
struct QQGatewayConnection {
  std::string target;                          // the upgrade request's target
  std::map<std::string, std::string> headers;  // its headers, names in lower case
  bool upgraded = false;                       // the handshake was answered
  bool identified = false;
  base::Json identify;                  // the identify's "d"
  std::vector<std::string> heartbeats;  // each heartbeat's "d" as written ("null", "7")
  std::vector<std::string> received;    // every message, as received
  bool open = true;                     // false once either side closed it

  base::Json ToJson() const;
};

class QQGatewayFake {
 public:
  explicit QQGatewayFake(QQGatewayOptions opts = {});
  // Closes every connection and stops.
  ~QQGatewayFake();
  QQGatewayFake(const QQGatewayFake&) = delete;
  QQGatewayFake& operator=(const QQGatewayFake&) = delete;

  const base::Error& Err() const { return err_; }
  int Port() const { return port_; }

  // ---- the next connections ----
  void SetHeartbeatInterval(int64_t ms);
  // The first message, as written ("": {"op":10,"d":{"heartbeat_interval":...}}).
  void SetHello(std::string raw);
  // The answer to the identify, as written ("": {"op":0,"s":1,"t":"READY","d":{"session_id":
  // ..., "user": {...}}}).
  void SetReady(std::string raw);
  // Upgrade requests are read and recorded but never answered while hold is set.
  void HoldHandshake(bool hold);

  // ---- the latest open connection (false: none is open) ----
  // One text message as written: it may hold several JSON values or a part of one.
  bool Send(std::string raw);
  bool SendEvent(std::string_view t, base::Json d, int64_t s);
  bool Reconnect();       // {"op":7}
  bool InvalidSession();  // {"op":9,"d":false}
  bool Drop();            // closes the TCP connection

  // ---- records ----
  std::vector<QQGatewayConnection> Connections() const;
  // Block (for real, up to limit) until the condition holds.
  bool WaitConnections(size_t n, base::Duration limit = std::chrono::seconds(10)) const;
  bool WaitIdentified(size_t n, base::Duration limit = std::chrono::seconds(10)) const;
  bool WaitHeartbeats(size_t conn, size_t n,
                      base::Duration limit = std::chrono::seconds(10)) const;
  bool WaitClosed(size_t conn, base::Duration limit = std::chrono::seconds(10)) const;

  // Applies a program setup: {"heartbeat_interval": n, "hello": raw, "ready": raw, "hold":
  // bool}. Errors read "testvendor: qq gateway setup: <what>".
  base::Error Setup(const base::Json& setup);

  struct State;

 private:
  std::shared_ptr<State> state_;
  base::Error err_;
  int port_ = 0;
};

}  // namespace kestovan::testvendor
