// A fake of the Feishu/Lark open platform's REST API for tests of the Feishu/Lark adapter: a real
// HTTP server on 127.0.0.1 (a Vendor) that answers the endpoints the bot side uses, records
// every request (parsed: endpoint, path parameters, query, headers, JSON body or multipart
// parts), and builds webhook bodies (message events, card actions, URL verification) for the
// adapter's event endpoint.
//
//   testvendor::FeishuFake feishu({.app_id = "cli_1", .app_secret = "s3"});
//   feishu.FailCode(testvendor::kFeishuReply, 230011, "message not found");
//   ... the adapter's client at feishu.URL() ...
//   ASSERT_TRUE(feishu.WaitMessages(1));
//   EXPECT_EQ(feishu.Messages()[0].msg_type, "interactive");
//
// Endpoints (the name of each, for scripting and records, in brackets):
// - POST "/open-apis/auth/v3/tenant_access_token/internal" [token]: {"app_id", "app_secret"}
//   checked against the options (else code 10014); answers {"code": 0, "msg": "ok",
//   "tenant_access_token": "t-fake-<n>", "expire": token_expire}.
// - Every other endpoint needs "Authorization: Bearer <a token this fake issued and did not
//   invalidate>", else HTTP 400 with {"code": 99991663, "msg": "invalid access token"}.
// - GET "/open-apis/bot/v3/info" [bot_info]: {"code": 0, "bot": {"open_id", "app_name"}}.
// - GET "/open-apis/contact/v3/users/:user_id?user_id_type=open_id" [user]: {"data": {"user":
//   {"open_id", "name"}}} for a user given by SetUser, else code 41050.
// - POST "/open-apis/im/v1/messages?receive_id_type=chat_id" [create] with {"receive_id",
//   "msg_type", "content" (a JSON text), "uuid"?}: {"data": {"message_id": "om_<n>", ...}}.
// - POST "/open-apis/im/v1/messages/:message_id/reply" [reply] with {"msg_type", "content",
//   "uuid"?}: the same. A "uuid" seen before (create or reply) answers the first message's ID
//   again and adds no message, as the platform does.
// - PATCH "/open-apis/im/v1/messages/:message_id" [patch] with {"content"}: {"code": 0}.
// - POST "/open-apis/im/v1/messages/:message_id/reactions" [reaction_add] with {"reaction_type":
//   {"emoji_type"}}: {"data": {"reaction_id": "r_<n>", ...}}; DELETE
//   ".../reactions/:reaction_id" [reaction_delete]: {"code": 0} (an unknown ID: code 231003).
// - GET "/open-apis/im/v1/messages/:message_id/resources/:file_key?type=image|file" [resource]:
//   the bytes given by SetResource with their Content-Type and a Content-Disposition naming the
//   file (filename and, for a name that is not ASCII, filename*); else HTTP 400 and code 234003.
// - POST "/open-apis/im/v1/images" [image_upload] (multipart "image_type", "image"):
//   {"data": {"image_key": "img_v2_<n>"}}; POST "/open-apis/im/v1/files" [file_upload]
//   (multipart "file_type", "file_name", "file"): {"data": {"file_key": "file_v2_<n>"}}.
//   A missing part: code 234001.
// A request the fake does not know: HTTP 404 with code 404 and the message "feishu fake: no route".
//
// Scripted answers go before the fake's own, per endpoint, in the order scripted: FailCode (a
// platform code and message, HTTP 200), FailHTTP (a status and body), Drop (the connection closed
// in the middle of the answer). SetDelay holds every answer of an endpoint (or of all) that long.
//
// Control endpoints for a fake run as a program (kestovan-testvendor --feishu), POST with JSON
// bodies unless said otherwise, answered {"ok": true}:
//   "/testvendor/feishu/fail"      {"endpoint", "code"?, "msg"?, "status"?, "body"?, "drop"?,
//                                   "times"?}
//   "/testvendor/feishu/delay"     {"endpoint"? ("" = all), "ms"}
//   "/testvendor/feishu/user"      {"open_id", "name"}
//   "/testvendor/feishu/resource"  {"message_id", "file_key", "data" (text), "file_name"?,
//                                   "content_type"?}
//   "/testvendor/feishu/invalidate_tokens"  {}
//   "/testvendor/feishu/requests"  GET: {"requests": [request records], "messages": [...],
//                                   "edits": [...], "reactions": [...]}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>  // records below hold JSON values
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "testvendor/testvendor.h"

namespace kestovan::testvendor {

// Endpoint names.
inline constexpr std::string_view kFeishuToken = "token";
inline constexpr std::string_view kFeishuBotInfo = "bot_info";
inline constexpr std::string_view kFeishuUser = "user";
inline constexpr std::string_view kFeishuCreate = "create";
inline constexpr std::string_view kFeishuReply = "reply";
inline constexpr std::string_view kFeishuPatch = "patch";
inline constexpr std::string_view kFeishuReactionAdd = "reaction_add";
inline constexpr std::string_view kFeishuReactionDelete = "reaction_delete";
inline constexpr std::string_view kFeishuResource = "resource";
inline constexpr std::string_view kFeishuImageUpload = "image_upload";
inline constexpr std::string_view kFeishuFileUpload = "file_upload";

inline constexpr int64_t kFeishuCodeInvalidToken = 99991663;
inline constexpr int64_t kFeishuCodeBadCredentials = 10014;

struct FeishuOptions {
  std::string app_id = "cli_test";
  std::string app_secret = "secret-test";
  std::string bot_open_id = "ou_bot";
  std::string bot_name = "kestovan bot";
  int64_t token_expire = 7200;  // seconds, as answered
  Options vendor;
};

// One part of a multipart request.
struct FeishuFormPart {
  std::string name;
  std::string file_name;  // empty for a field
  std::string content_type;
  std::string value;
};

// A request as the fake parsed it.
struct FeishuRequest {
  std::string endpoint;  // one of the names above; "" for an unknown route
  std::string method;
  std::string path;                           // without the query, percent escapes decoded
  std::string target;                         // as sent
  std::map<std::string, std::string> params;  // path parameters (decoded)
  std::map<std::string, std::string> query;   // (decoded; the first of a repeated name)
  std::vector<std::pair<std::string, std::string>> headers;
  base::Json body;                    // the JSON body; null when there is none or it is not JSON
  std::vector<FeishuFormPart> parts;  // of a multipart body
  std::string raw;                    // the body as sent

  std::string Header(std::string_view name) const;
  // The named part; nullptr when absent.
  const FeishuFormPart* Part(std::string_view name) const;
};

// A message the fake accepted (create or reply).
struct FeishuMessage {
  std::string message_id;
  std::string chat_id;   // create: "receive_id"
  std::string reply_to;  // reply: the path's message ID
  std::string msg_type;
  std::string content;  // the JSON text as sent
  std::string uuid;
};

struct FeishuEdit {
  std::string message_id;
  std::string content;
};

struct FeishuReaction {
  std::string message_id;
  std::string reaction_id;
  std::string emoji_type;
  bool deleted = false;
};

struct FeishuMention {
  std::string key;  // "@_user_1"
  std::string open_id;
  std::string name;
};

// A message event (im.message.receive_v1) to build.
struct FeishuMessageSpec {
  std::string token;     // header "token" (the verification token)
  std::string event_id;  // "" gives "ev_<n>"
  std::string chat_id = "oc_chat";
  std::string chat_type = "p2p";  // "p2p", "group", "topic_group"
  std::string message_id;         // "" gives "om_in_<n>"
  std::string thread_id;
  std::string root_id;
  std::string parent_id;
  std::string msg_type = "text";
  std::string text;     // the content {"text": text} when content is empty
  std::string content;  // the content's JSON text
  std::string open_id = "ou_user";
  std::string union_id;
  std::string user_id;
  std::vector<FeishuMention> mentions;
};

// A card-button press (card.action.trigger) to build.
struct FeishuCardActionSpec {
  std::string token;
  std::string event_id;  // "" gives "ev_<n>"
  std::string chat_id = "oc_chat";
  std::string message_id = "om_card";
  // The operator: its own IDs and those of its "operator_id" object (left out when all empty).
  std::string open_id = "ou_user";
  std::string union_id;
  std::string user_id;
  std::string operator_open_id;
  std::string operator_union_id;
  std::string operator_user_id;
  base::Json value = base::Json::object();  // the button's value ("command", "chat_type", ...)
};

class FeishuFake {
 public:
  explicit FeishuFake(FeishuOptions opts = {});
  ~FeishuFake();
  FeishuFake(const FeishuFake&) = delete;
  FeishuFake& operator=(const FeishuFake&) = delete;

  Vendor& vendor() { return vendor_; }
  const base::Error& Err() const { return vendor_.Err(); }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return vendor_.URL(); }
  int Port() const { return vendor_.Port(); }
  const FeishuOptions& options() const { return opts_; }

  // ---- platform data ----
  void SetUser(std::string open_id, std::string name);
  void SetResource(std::string message_id, std::string file_key, std::string data,
                   std::string file_name = "", std::string content_type = "");
  // Every token issued so far stops being accepted (as if expired).
  void InvalidateTokens();
  std::vector<std::string> IssuedTokens() const;

  // ---- scripted answers (per endpoint, before the fake's own) ----
  void FailCode(std::string_view endpoint, int64_t code, std::string msg, int times = 1);
  void FailHTTP(std::string_view endpoint, int status, std::string body, int times = 1);
  // The answer's headers and part of its body are sent, then the connection is closed.
  void Drop(std::string_view endpoint, int times = 1);
  // Holds every answer of endpoint ("" = every endpoint) for d before its body (0 = none).
  void SetDelay(std::string_view endpoint, base::Duration d);

  // ---- records ----
  // Every request (endpoint "" = all), in arrival order.
  std::vector<FeishuRequest> Requests(std::string_view endpoint = "") const;
  std::vector<FeishuMessage> Messages() const;
  std::vector<FeishuEdit> Edits() const;
  std::vector<FeishuReaction> Reactions() const;
  // Block (for real, up to limit) until at least n requests of endpoint ("" = any) / messages.
  bool WaitRequests(std::string_view endpoint, size_t n,
                    base::Duration limit = std::chrono::seconds(10)) const;
  bool WaitMessages(size_t n, base::Duration limit = std::chrono::seconds(10)) const;
  // Waits until n reactions have been deleted (a delete is recorded as a request before the fake
  // has answered it, so waiting on the request alone can look too early).
  bool WaitReactionsDeleted(size_t n, base::Duration limit = std::chrono::seconds(10)) const;

  // ---- webhook bodies ----
  // The envelope {"schema": "2.0", "header": {...}, "event": {"sender": {...}, "message":
  // {..., "message_type"}}} as the platform sends it.
  static base::Json MessageEvent(const FeishuMessageSpec& spec);
  // The same event with the message's members flat in "event" ("msg_type", "sender", ...).
  static base::Json FlatMessageEvent(const FeishuMessageSpec& spec);
  static base::Json CardAction(const FeishuCardActionSpec& spec);
  static base::Json URLVerification(std::string token, std::string challenge);

  // Applies a program setup: {"app_id", "app_secret", "bot_open_id", "bot_name",
  // "token_expire", "users": {open_id: name}, "resources": [{"message_id", "file_key", "data",
  // "file_name"?, "content_type"?}], "fail": [fail bodies], "delay_ms": n}. Errors read
  // "testvendor: feishu setup: <what>". (options() keeps the values given at construction.)
  base::Error Setup(const base::Json& setup);

  struct State;

 private:
  FeishuOptions opts_;
  std::shared_ptr<State> state_;
  Vendor vendor_;
};

// The JSON form of a record (for the program's control endpoint).
base::Json FeishuRequestJSON(const FeishuRequest& r);

}  // namespace kestovan::testvendor
