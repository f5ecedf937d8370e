// A fake of the QQ bot open platform's REST side for tests of the QQ adapter: a real HTTP server
// on 127.0.0.1 (a Vendor) that answers the app access token endpoint, the gateway URL query and
// the four v2 send paths, and records every request (through vendor()) for assertions. The
// token host and the API hosts are all served here (the HTTPS twin names them all).
//
//   testvendor::QQFake qq({.app_id = "app-1", .secret = "s3cret"});
//   qq.SetGatewayURL("wss://api.qq.test/websocket");
//   qq.RefuseMarkdown(1);   // the next Markdown send answers 400
//   ... the adapter sends ...
//   ASSERT_TRUE(qq.WaitSent(1));
//   EXPECT_EQ(qq.Sent()[0].body["msg_type"], 0);
//
// Endpoints:
// - POST "/app/getAppAccessToken" {"appId", "clientSecret"}: {"access_token": "qq-token-<n>",
//   "expires_in": <SetExpiresIn, "7200" by default>}; wrong credentials or no JSON object: 401.
//   Each issued token stays valid.
// - GET "/gateway": {"url": <SetGatewayURL>}.
// - POST "/v2/users/<id>/messages", "/v2/groups/<id>/messages", "/v2/channels/<id>/messages",
//   "/v2/dms/<id>/messages": records the message (Sent) and answers {"id": "qq-msg-<n>",
//   "timestamp": ...}. A body that is no JSON object, or has no "msg_type", is a 400.
// The API paths need "Authorization: QQBot <an issued token>" and, for sends, "X-Union-Appid:
// <the app ID>" (else 401 naming what is wrong).
//
// Failures are scripted on the vendor's queue, which goes before the fake's own answers:
// FailHTTP (a status and body for a path), RefuseMarkdown (Markdown sends, "msg_type" 2 with a
// "markdown" member, answer 400), or vendor().Enqueue for anything else.
//
// Control endpoints for a fake run as a program (kestovan-testvendor --qq), answered {"ok": true}:
//   "/testvendor/qq/setup"  POST, a setup body (see Setup)
//   "/testvendor/qq/fail"   POST {"path": p, "status": n, "body": text, "times": n}
//   "/testvendor/qq/sent"   GET: {"messages": [{"path": p, "chat_type": k, "chat_id": id,
//                           "body": request body, "id": answered ID}]}
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>  // records below hold JSON values
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "testvendor/testvendor.h"

namespace kestovan::testvendor {

inline constexpr std::string_view kQQTokenPath = "/app/getAppAccessToken";
inline constexpr std::string_view kQQGatewayPath = "/gateway";

// One message as the platform received it.
struct QQSent {
  std::string path;
  std::string kind;     // "users", "groups", "channels" or "dms"
  std::string chat_id;  // the path's identifier, unescaped
  std::string authorization;
  std::string app_id;  // "X-Union-Appid"
  base::Json body;     // the request body
  std::string id;      // the ID the fake answered with
};

struct QQOptions {
  std::string app_id = "qq-app";
  std::string secret = "qq-secret";
  std::string gateway_url = "wss://api.qq.test/websocket";
  Options vendor;
};

class QQFake {
 public:
  explicit QQFake(QQOptions opts = {});
  ~QQFake();
  QQFake(const QQFake&) = delete;
  QQFake& operator=(const QQFake&) = delete;

  Vendor& vendor() { return vendor_; }
  const base::Error& Err() const { return vendor_.Err(); }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return vendor_.URL(); }
  int Port() const { return vendor_.Port(); }

  // ---- the token endpoint ----
  void SetCredentials(std::string app_id, std::string secret);
  // The "expires_in" member of later token answers, as given (a number, a text, true, ...);
  // nullopt leaves the member out.
  void SetExpiresIn(std::optional<base::Json> value);
  // Tokens issued so far, in order.
  std::vector<std::string> IssuedTokens() const;
  // A token the API paths accept without the fake having issued it.
  void AddToken(std::string token);

  // ---- the API ----
  void SetGatewayURL(std::string url);
  // The next `times` Markdown sends answer 400 (times < 0: every one from now on).
  void RefuseMarkdown(int times = 1);

  std::vector<QQSent> Sent() const;
  // Blocks (for real, up to limit) until at least n messages were sent.
  bool WaitSent(size_t n, base::Duration limit = std::chrono::seconds(10)) const;

  // ---- scripted failures (queued on the vendor, before the fake's own answers) ----
  void FailHTTP(std::string_view path, int status, std::string body, int times = 1);

  // Applies a program setup: {"app_id": s, "secret": s, "gateway_url": s, "expires_in": any
  // (null leaves it out), "tokens": [s...], "refuse_markdown": n}. Errors read "testvendor: qq
  // setup: <what>".
  base::Error Setup(const base::Json& setup);

  struct State;

 private:
  std::shared_ptr<State> state_;
  Vendor vendor_;
};

}  // namespace kestovan::testvendor
