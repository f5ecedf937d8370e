/*
 * Checks the fake from the outside: requests go over real HTTP through call(), and the answers are
 * compared with what the fake recorded. Two tests run a fake in this process, one uses just the
 * static webhook builders, and the last starts the fake as a child program and steers it through
 * its control endpoints. Platform requests need a bearer token, so these tests fetch one first and
 * pass it along. Steps within a test build on each other, because records, scripted failures and
 * tokens live in the fake: adding or moving a request can change later counts.
 */
#include "testvendor/feishu.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "testvendor/program_testing.h"

namespace kestovan::testvendor {
namespace feishutest {
namespace {

// A status of -1 means no response arrived, and body then holds the client's error text. json
// stays null when the body does not parse, which the dropped-connection check relies on.
struct Answer {
  int status = 0;
  std::string body;
  base::Json json;
  std::string disposition;
};

// Sends one request and folds transport errors into the Answer, so a test can assert on them. An
// empty token sends no Authorization header, and an empty body sends no Content-Type.
Answer call(const std::string& method, const std::string& url, const std::string& token = "",
            std::string body = "", std::string content_type = "application/json") {
  // Built on the first call and shared by later ones. The proxy is off because the requests go to
  // servers on 127.0.0.1.
  static const netclient::HTTPClient client =
      *netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "off"});
  netclient::Request req;
  req.method = method;
  req.url = url;
  if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
  if (!body.empty()) req.headers.Add("Content-Type", content_type);
  req.body = std::move(body);
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) return Answer{-1, resp.error().Message(), {}, {}};
  auto got = resp->body->ReadAll(base::Background(), 1 << 20);
  // A failed read of the body keeps the status but leaves the body empty, so a connection cut
  // after the headers still yields an Answer with the real status.
  Answer a{resp->status, got ? *got : std::string(), {}, resp->headers.Get("Content-Disposition")};
  if (auto j = base::ParseJson(a.body)) a.json = *j;
  return a;
}

// Uses the default credentials of FeishuOptions, so it suits a fake built without options. A JSON
// answer without a token, such as a credentials error, gives "", which callers can assert on.
std::string tokenOf(const FeishuFake& f) {
  Answer a = call("POST", f.URL() + "/open-apis/auth/v3/tenant_access_token/internal", "",
                  R"({"app_id":"cli_test","app_secret":"secret-test"})");
  return a.json.value("tenant_access_token", "");
}

TEST(FeishuFakeTest, AnswersTheBotSideEndpoints) {
  FeishuFake f;
  ASSERT_FALSE(f.Err());
  const std::string u = f.URL() + "/open-apis";
  Answer bad = call("POST", u + "/auth/v3/tenant_access_token/internal", "",
                    R"({"app_id":"cli_test","app_secret":"nope"})");
  EXPECT_EQ(bad.json["code"], kFeishuCodeBadCredentials);
  const std::string t = tokenOf(f);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(call("GET", u + "/bot/v3/info").json["code"], kFeishuCodeInvalidToken);
  EXPECT_EQ(call("GET", u + "/bot/v3/info", t).json["bot"]["open_id"], "ou_bot");
  EXPECT_EQ(call("GET", u + "/im/v1/nothing", t).status, 404);

  f.SetUser("ou_li", "Li");
  EXPECT_EQ(call("GET", u + "/contact/v3/users/ou_li?user_id_type=open_id", t)
                .json["data"]["user"]["name"],
            "Li");
  EXPECT_EQ(call("GET", u + "/contact/v3/users/ou_x?user_id_type=open_id", t).json["code"], 41050);

  // A repeated "uuid" gives the first message again, as the platform's de-duplication does.
  const std::string msg = R"({"receive_id":"oc_1","msg_type":"text","content":"{\"text\":\"hi\"}",
                              "uuid":"k1"})";
  Answer first = call("POST", u + "/im/v1/messages?receive_id_type=chat_id", t, msg);
  Answer again = call("POST", u + "/im/v1/messages?receive_id_type=chat_id", t, msg);
  EXPECT_EQ(first.json["data"]["message_id"], again.json["data"]["message_id"]);
  // The escaped slash has to stay inside one path segment: the fake must match the route before
  // decoding, or "om/1" would split in two and miss the reply route. The record below then shows
  // the decoded ID.
  Answer reply = call("POST", u + "/im/v1/messages/om%2F1/reply", t,
                      R"({"msg_type":"text","content":"{}"})");
  EXPECT_EQ(reply.json["code"], 0) << reply.body;
  // Three posts give two messages: the create with "k1", nothing for its repeat, and the reply.
  ASSERT_EQ(f.Messages().size(), 2u);
  EXPECT_EQ(f.Messages()[0].chat_id, "oc_1");
  EXPECT_EQ(f.Messages()[0].uuid, "k1");
  EXPECT_EQ(f.Messages()[1].reply_to, "om/1");

  EXPECT_EQ(call("PATCH", u + "/im/v1/messages/om_1", t, R"({"content":"{}"})").json["code"], 0);
  ASSERT_EQ(f.Edits().size(), 1u);
  EXPECT_EQ(f.Edits()[0].message_id, "om_1");

  Answer r = call("POST", u + "/im/v1/messages/om_1/reactions", t,
                  R"({"reaction_type":{"emoji_type":"OnIt"}})");
  const std::string rid = r.json["data"].value("reaction_id", "");
  ASSERT_FALSE(rid.empty()) << r.body;
  EXPECT_EQ(call("DELETE", u + "/im/v1/messages/om_1/reactions/" + rid, t).json["code"], 0);
  // Deleting twice is an error, yet the reaction's record stays and is just marked deleted, so the
  // list still has one entry.
  EXPECT_EQ(call("DELETE", u + "/im/v1/messages/om_1/reactions/" + rid, t).json["code"], 231003);
  ASSERT_EQ(f.Reactions().size(), 1u);
  EXPECT_TRUE(f.Reactions()[0].deleted);

  // The two Chinese characters take three UTF-8 bytes each, so the plain filename has six
  // underscores, one per byte, while filename* carries the same six bytes percent-encoded.
  f.SetResource("om_1", "fk", "bytes", "报告.pdf");
  Answer res = call("GET", u + "/im/v1/messages/om_1/resources/fk?type=file", t);
  EXPECT_EQ(res.body, "bytes");
  EXPECT_EQ(res.disposition, "attachment; filename=\"______.pdf\"; "
                             "filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf");
  // The resource exists, so it is the type, neither image nor file, that gets this refused.
  EXPECT_EQ(call("GET", u + "/im/v1/messages/om_1/resources/fk?type=video", t).status, 400);

  // The image data contains "\r\n-B", one dash short of the delimiter "\r\n--B", to prove that the
  // parser does not end a part early. The line break just before the real delimiter is not part of
  // the value.
  const std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"image_type\"\r\n\r\nmessage\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n-B\r\n--B--\r\n";
  Answer img = call("POST", u + "/im/v1/images", t, form, "multipart/form-data; boundary=B");
  EXPECT_TRUE(img.json["data"].value("image_key", "").starts_with("img_v2_")) << img.body;
  auto up = f.Requests(kFeishuImageUpload);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_NE(up[0].Part("image"), nullptr);
  EXPECT_EQ(up[0].Part("image")->value, "\x89PNG\r\n-B");
  EXPECT_EQ(up[0].Part("image")->file_name, "a.png");
  EXPECT_EQ(up[0].Part("image")->content_type, "image/png");
  // The same form is valid multipart but has no "file" part, so the upload is refused for its
  // content and not for its encoding.
  EXPECT_EQ(call("POST", u + "/im/v1/files", t, form, "multipart/form-data; boundary=B")
                .json["code"],
            234001);

  f.InvalidateTokens();
  EXPECT_EQ(call("GET", u + "/bot/v3/info", t).json["code"], kFeishuCodeInvalidToken);
}

TEST(FeishuFakeTest, ScriptedAnswersGoFirstPerEndpoint) {
  FeishuFake f;
  const std::string t = tokenOf(f);
  const std::string url = f.URL() + "/open-apis/im/v1/messages/om_1/reply";
  const std::string body = R"({"msg_type":"text","content":"{}"})";
  f.FailCode(kFeishuReply, 230011, "message not found");
  f.FailHTTP(kFeishuReply, 502, "bad gateway");
  f.Drop(kFeishuReply);
  // Goes to another endpoint while three reply failures are queued, and must neither receive nor
  // use up one of them.
  EXPECT_EQ(call("GET", f.URL() + "/open-apis/bot/v3/info", t).json["code"], 0);
  EXPECT_EQ(call("POST", url, t, body).json,
            (base::Json{{"code", 230011}, {"msg", "message not found"}}));
  Answer http = call("POST", url, t, body);
  EXPECT_EQ(http.status, 502);
  EXPECT_EQ(http.body, "bad gateway");
  Answer dropped = call("POST", url, t, body);
  // The cut can surface in two ways: the client reports an error (status -1), or the headers
  // arrive and the body is left missing or incomplete, so json is null.
  EXPECT_TRUE(dropped.status == -1 || dropped.json.is_null()) << dropped.body;
  EXPECT_EQ(call("POST", url, t, body).json["code"], 0);
  // Scripted answers still record their request, but just the fourth post reaches the fake's own
  // handling and adds a message. A client that resent the dropped post would make this count five.
  EXPECT_EQ(f.Requests(kFeishuReply).size(), 4u);
  EXPECT_EQ(f.Messages().size(), 1u);
}

TEST(FeishuFakeTest, WebhookBodiesInBothLayouts) {
  FeishuMessageSpec spec{.token = "vt", .event_id = "ev_1", .chat_type = "group",
                         .message_id = "om_9", .text = "@_user_1 hi", .open_id = "ou_a",
                         .mentions = {{"@_user_1", "ou_bot", "bot"}}};
  base::Json nested = FeishuFake::MessageEvent(spec);
  EXPECT_EQ(nested["header"]["token"], "vt");
  EXPECT_EQ(nested["header"]["event_id"], "ev_1");
  EXPECT_EQ(nested["header"]["event_type"], "im.message.receive_v1");
  EXPECT_EQ(nested["event"]["sender"]["sender_id"]["open_id"], "ou_a");
  EXPECT_EQ(nested["event"]["message"]["message_type"], "text");
  // The content is a JSON text held in a string, so this compares exact characters, spacing
  // included.
  EXPECT_EQ(nested["event"]["message"]["content"], R"({"text":"@_user_1 hi"})");
  EXPECT_EQ(nested["event"]["message"]["mentions"][0]["id"]["open_id"], "ou_bot");
  base::Json flat = FeishuFake::FlatMessageEvent(spec);
  EXPECT_EQ(flat["event"]["msg_type"], "text");
  EXPECT_EQ(flat["event"]["chat_type"], "group");
  EXPECT_EQ(flat["event"]["sender"]["sender_id"]["open_id"], "ou_a");
  EXPECT_FALSE(flat["event"].contains("message"));
  // Without an event ID each body gets a fresh one.
  EXPECT_NE(FeishuFake::MessageEvent({})["header"]["event_id"],
            FeishuFake::MessageEvent({})["header"]["event_id"]);

  base::Json card = FeishuFake::CardAction(
      {.token = "vt", .operator_union_id = "on_1", .value = {{"command", "/approve"}}});
  EXPECT_EQ(card["header"]["event_type"], "card.action.trigger");
  EXPECT_EQ(card["event"]["operator"]["open_id"], "ou_user");
  // The spec sets just the union ID, so the empty operator IDs must be left out rather than sent
  // as "". The open_id one level up comes from the spec's default.
  EXPECT_EQ(card["event"]["operator"]["operator_id"], (base::Json{{"union_id", "on_1"}}));
  EXPECT_EQ(card["event"]["action"]["value"]["command"], "/approve");
  EXPECT_EQ(card["event"]["context"]["open_chat_id"], "oc_chat");
  EXPECT_EQ(FeishuFake::URLVerification("vt", "c1"),
            (base::Json{{"challenge", "c1"}, {"token", "vt"}, {"type", "url_verification"}}));
}

TEST(FeishuFakeTest, ProgramModeIsDrivenThroughItsControlEndpoints) {
  testsupport::TempDir dir;
  const std::string setup = dir / "setup.json";
  const std::string requests = dir / "requests.jsonl";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts. app_id is left out and keeps its default, as the token request below shows.
  std::ofstream(setup) << R"({"app_secret": "s2", "users": {"ou_li": "Li"},
                              "fail": [{"endpoint": "create", "code": 11310, "msg": "too big"}]})";
  auto cmd = std::make_shared<proc::Command>(KESTOVAN_TESTVENDOR_PROGRAM,
                                             std::vector<std::string>{"--feishu", setup, requests});
  cmd->Stdout = proc::Stdio::Pipe();
  cmd->Stderr = proc::Stdio::Inherit();
  ASSERT_FALSE(cmd->Start());
  fileutil::Fd out = cmd->TakeStdoutPipe();
  // The program prints its port as the first line of stdout. Going through stoi keeps the leading
  // number and drops whatever follows it.
  const std::string port = ReadPipeLine(out.get());
  ASSERT_FALSE(port.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(port));

  Answer tok = call("POST", url + "/open-apis/auth/v3/tenant_access_token/internal", "",
                    R"({"app_id":"cli_test","app_secret":"s2"})");
  const std::string t = tok.json.value("tenant_access_token", "");
  ASSERT_FALSE(t.empty()) << tok.body;
  const std::string create = url + "/open-apis/im/v1/messages?receive_id_type=chat_id";
  const std::string msg = R"({"receive_id":"oc_1","msg_type":"text","content":"{}"})";
  EXPECT_EQ(call("POST", create, t, msg).json["code"], 11310);
  // Control endpoints take no token. The setup's failure was used up by the create above, so this
  // new one is next in line and also lasts for one request.
  EXPECT_EQ(call("POST", url + "/testvendor/feishu/fail", "",
                 R"({"endpoint": "create", "status": 503, "body": "busy"})")
                .json,
            (base::Json{{"ok", true}}));
  EXPECT_EQ(call("POST", create, t, msg).status, 503);
  EXPECT_EQ(call("POST", create, t, msg).json["code"], 0);
  EXPECT_EQ(call("GET", url + "/open-apis/contact/v3/users/ou_li?user_id_type=open_id", t)
                .json["data"]["user"]["name"],
            "Li");

  Answer listed = call("GET", url + "/testvendor/feishu/requests");
  // Five platform requests: the token, three creates and the user lookup. Control calls are not
  // listed, so index 1 is the first create.
  ASSERT_EQ(listed.json["requests"].size(), 5u) << listed.body;
  EXPECT_EQ(listed.json["requests"][1]["endpoint"], "create");
  EXPECT_EQ(listed.json["requests"][1]["query"]["receive_id_type"], "chat_id");
  ASSERT_EQ(listed.json["messages"].size(), 1u);
  EXPECT_EQ(listed.json["messages"][0]["chat_id"], "oc_1");

  Answer refused = call("POST", url + "/testvendor/feishu/fail", "", R"({"endpoint": "create"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "testvendor: feishu setup: a failure needs code, status or drop\n");

  // The file is read after Wait returns, when the program has exited and can write no more lines.
  ASSERT_TRUE(cmd->Proc()->Signal(SIGTERM));
  EXPECT_FALSE(cmd->Wait());
  std::ifstream lines(requests);
  int n = 0;
  for (std::string line; std::getline(lines, line);) ++n;
  // Unlike the listing, the file also counts control calls: the five platform requests plus two
  // posts to fail, the refused one included, and one GET of requests.
  EXPECT_EQ(n, 8);
}

}  // namespace
}  // namespace feishutest
}  // namespace kestovan::testvendor
