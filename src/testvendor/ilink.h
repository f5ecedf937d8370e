// A fake of the WeChat iLink bot API for tests of the WeChat adapter and login: a real HTTP server
// on 127.0.0.1 (a Vendor) that answers the platform's endpoints as the bot side uses them, and
// records every request (through vendor()) for assertions.
//
//   testvendor::IlinkFake ilink;                         // listening once constructed
//   ilink.ScriptLogin({IlinkLoginStep::Status("wait"), IlinkLoginStep::Status("scaned"),
//                      IlinkLoginStep::Confirmed({.bot_id = "b1", .token = "t1"})});
//   ... a login polls ilink.URL() ...
//   ilink.PushMessage(IlinkFake::TextMessage("wx-user", "hello", "ctx-1"));
//   ASSERT_TRUE(ilink.WaitSent(1));
//   EXPECT_EQ(ilink.Sent()[0].text, "hi");
//
// Endpoints:
// - GET "/ilink/bot/get_bot_qrcode?bot_type=3": {"qrcode": code, "qrcode_img_content": link}
//   (codes "qr-1", "qr-2", ... unless QueueQRCode gave one); another bot_type is a 400.
// - GET "/ilink/bot/get_qrcode_status?qrcode=<code>": the next scripted login step (the last one
//   repeats; "wait" before any); a code this fake did not issue is {"status": "expired"}. A
//   confirmed step's token becomes a valid bot token.
// - POST "/ilink/bot/getupdates": the messages and updates pushed after the cursor the request
//   sends ("get_updates_buf"; an empty one means: after what some request already confirmed),
//   with the next cursor. With nothing to deliver the request is held, as a long poll, until
//   something is pushed, ReleasePolls, the hold time, or the fake stops; it is then answered
//   with what there is (possibly nothing) and the cursor.
// - POST "/ilink/bot/sendmessage": records the message (Sent) and answers {"ret": 0, "message_id":
//   a 20-digit JSON number}. A "context_token" this fake never delivered, or one from before
//   ExpireContextTokens, is refused with kIlinkRetContextToken.
// - POST "/ilink/bot/sendtyping": records the notice (Typing) and answers {"ret": 0}.
// Every POST must carry "AuthorizationType: ilink_bot_token", "Authorization: Bearer <a valid
// token>" (else kIlinkRetSession), "Content-Type: application/json", "X-WECHAT-UIN" and a body
// with "base_info"."channel_version"; every request "iLink-App-Id: bot" and
// "iLink-App-ClientVersion" (else HTTP 400 naming what is missing).
//
// Failures are scripted on the vendor's queue, which goes before the fake's own answers: FailRet
// (a "ret"/"errcode" answer), FailHTTP (a status and body), or vendor().Enqueue for anything else.
//
// Control endpoints for a fake run as a program (kestovan-testvendor --ilink), all POST with JSON
// bodies unless said otherwise, answered {"ok": true}:
//   "/testvendor/ilink/push"      {"msgs": [...], "updates": [...]}
//   "/testvendor/ilink/release"   {}
//   "/testvendor/ilink/login"     {"steps": [step bodies]}   (ScriptLogin with Raw steps)
//   "/testvendor/ilink/tokens"    {"tokens": ["t", ...]}
//   "/testvendor/ilink/expire_context_tokens"  {}
//   "/testvendor/ilink/sent"      GET: {"messages": [request bodies], "typing": [request bodies]}
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>  // records below hold JSON values
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "testvendor/testvendor.h"

namespace kestovan::testvendor {

inline constexpr std::string_view kIlinkQRCodePath = "/ilink/bot/get_bot_qrcode";
inline constexpr std::string_view kIlinkQRStatusPath = "/ilink/bot/get_qrcode_status";
inline constexpr std::string_view kIlinkGetUpdatesPath = "/ilink/bot/getupdates";
inline constexpr std::string_view kIlinkSendMessagePath = "/ilink/bot/sendmessage";
inline constexpr std::string_view kIlinkSendTypingPath = "/ilink/bot/sendtyping";

// The fake's "ret" (and "errcode") for a request without a valid bot token, and for a reply with
// an unknown or expired context token.
inline constexpr int kIlinkRetSession = -14;
inline constexpr int kIlinkRetContextToken = -2;

// The credentials of a confirmed login; empty members are left out of the answer.
struct IlinkBot {
  std::string bot_id;    // "ilink_bot_id"
  std::string token;     // "bot_token"
  std::string base_url;  // "baseurl"
  std::string user_id;   // "ilink_user_id"
};

// One answer of the QR status endpoint.
struct IlinkLoginStep {
  base::Json body = base::Json::object();

  // {"status": status}
  static IlinkLoginStep Status(std::string status);
  // {"status": "scaned_but_redirect", "redirect_host": host}
  static IlinkLoginStep Redirect(std::string host);
  // {"status": "confirmed", ...the bot's members}
  static IlinkLoginStep Confirmed(const IlinkBot& bot);
  // Any answer (an object, numbers kept as written by base::RawJson where wanted).
  static IlinkLoginStep Raw(base::Json body);
};

// A message as the bot side receives it.
struct IlinkSent {
  std::string to;             // "msg"."to_user_id"
  std::string text;           // the texts of its items of type 1, joined with "\n"
  std::string context_token;  // "" when the member was left out
  bool has_context_token = false;
  std::string client_id;
  std::string message_id;  // the ID the fake answered with
  base::Json body;         // the whole request body
};

struct IlinkTyping {
  std::string user;  // "ilink_user_id"
  int status = 0;
  std::string context_token;
  bool has_context_token = false;
};

struct IlinkOptions {
  // How long a getupdates request with nothing to deliver is held (real time), and the
  // "longpolling_timeout_ms" of the answers. Below the clients' 30 s request limit.
  base::Duration hold = std::chrono::seconds(25);
  Options vendor;
};

class IlinkFake {
 public:
  explicit IlinkFake(IlinkOptions opts = {});
  // Releases the held polls, then stops the vendor.
  ~IlinkFake();
  IlinkFake(const IlinkFake&) = delete;
  IlinkFake& operator=(const IlinkFake&) = delete;

  Vendor& vendor() { return vendor_; }
  const base::Error& Err() const { return vendor_.Err(); }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return vendor_.URL(); }
  int Port() const { return vendor_.Port(); }

  // ---- login ----
  // The answers of the next status queries, in order, replacing those not yet given; the last
  // repeats.
  void ScriptLogin(std::vector<IlinkLoginStep> steps);
  // The next QR code request answers with this code and image link (an empty link leaves the
  // member out).
  void QueueQRCode(std::string code, std::string image_link);
  // Codes issued so far, in order.
  std::vector<std::string> IssuedQRCodes() const;

  // ---- the bot ----
  // A bot token the POST endpoints accept.
  void AddToken(std::string token);
  // Delivered by the next getupdates (a held one is answered at once). A message without
  // "message_id" gets a 20-digit number; its "context_token" becomes valid for replies.
  void PushMessage(base::Json msg);
  void PushUpdate(base::Json update);
  // An iLink message object: a text item from `from` to the bot, with a context token when
  // given, in a group when room is given.
  static base::Json TextMessage(std::string from, std::string text, std::string context_token = "",
                                std::string room = "");
  // Answers every held getupdates now.
  void ReleasePolls();
  // getupdates requests being held now.
  int HeldPolls() const;
  // Blocks (for real, up to limit) until at least n getupdates are held.
  bool WaitHeldPolls(int n = 1, base::Duration limit = std::chrono::seconds(10)) const;
  // Every context token delivered so far stops being valid for replies.
  void ExpireContextTokens();

  std::vector<IlinkSent> Sent() const;
  std::vector<IlinkTyping> Typing() const;
  // Blocks (for real, up to limit) until at least n messages were sent.
  bool WaitSent(size_t n, base::Duration limit = std::chrono::seconds(10)) const;

  // ---- scripted failures (queued on the vendor, before the fake's own answers) ----
  // {"ret": ret, "errcode": errcode, "errmsg": errmsg}, status 200.
  void FailRet(std::string_view path, int ret, int errcode, std::string errmsg, int times = 1);
  void FailHTTP(std::string_view path, int status, std::string body, int times = 1);

  // Applies a program setup: {"hold_ms": n, "tokens": [...], "login": [step bodies], "msgs":
  // [...], "updates": [...]}. Errors read "testvendor: ilink setup: <what>".
  base::Error Setup(const base::Json& setup);

  struct State;

 private:
  std::shared_ptr<State> state_;
  Vendor vendor_;
};

}  // namespace kestovan::testvendor
