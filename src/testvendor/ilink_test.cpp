/*
 * Drives the fake as a bot client would, over real HTTP on the loopback interface, and checks both
 * the answers and what the fake recorded. Requests are built by get, extended by post, and sent by
 * send, which turns each outcome into an Answer that the tests compare. Three tests talk to a fake
 * directly, in this process or as a separate program that is set up from a file and steered
 * through its control endpoints; the last one goes through TLS. Polls that the fake holds run on
 * their own threads, so that the test thread can push or release meanwhile.
 */
#include "testvendor/ilink.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "testvendor/ilink_https_testing.h"
#include "testvendor/program_testing.h"

namespace kestovan::testvendor {
namespace {

// Asks for no proxy, because the fake listens on the loopback interface of this machine.
netclient::HTTPClient directClient() {
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "off"});
  EXPECT_TRUE(client);
  return *client;
}

// The body is parsed twice because neither form serves all checks: json compares easily with C++
// numbers, while raw keeps the digits of IDs too large for 64 bits. Both stay null when the body
// is not JSON, such as "bad gateway".
struct Answer {
  int status = 0;
  std::string body;
  base::Json json;  // numbers as numbers
  base::Json raw;   // numbers as written
};

// A request that gets no HTTP response becomes status -1 with the error's message as body, so a
// refused connection or certificate can be checked like any status. If only reading the body
// fails, the status is kept and the body is empty. At most 1 MiB (1 << 20 bytes) is asked for.
Answer send(const netclient::HTTPClient& client, netclient::Request req) {
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) return Answer{-1, resp.error().Message(), {}};
  auto body = resp->body->ReadAll(base::Background(), 1 << 20);
  Answer a{resp->status, body ? *body : std::string(), {}};
  if (auto j = base::ParseJson(a.body)) a.json = *j;
  if (auto j = base::ParseJsonKeepNumbers(a.body)) a.raw = *j;
  return a;
}

// Carries the two app headers that the fake demands of its bot endpoints, so a test that wants
// them missing must build its request by hand.
netclient::Request get(const std::string& url) {
  netclient::Request req;
  req.url = url;
  req.headers.Add("iLink-App-Id", "bot");
  req.headers.Add("iLink-App-ClientVersion", "131584");
  return req;
}

// Starts from get to have the app headers too. The body must be an object, since "base_info" is
// set in it, replacing any the caller gave.
netclient::Request post(const std::string& url, const std::string& token, base::Json body) {
  netclient::Request req = get(url);
  req.method = "POST";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("AuthorizationType", "ilink_bot_token");
  req.headers.Add("Authorization", "Bearer " + token);
  req.headers.Add("X-WECHAT-UIN", "MTIzNDU=");
  body["base_info"] = base::Json{{"channel_version", "2.2.0"}};
  req.body = base::CompactJson(body);
  return req;
}

// Gives a number kept as written by its digits and a string without quotes. Anything else comes
// out as JSON, so an absent member reads "null" and fails a comparison instead of throwing.
std::string text(const base::Json& v) {
  if (base::IsRawJson(v)) return base::RawJsonText(v);
  return v.is_string() ? v.get<std::string>() : base::CompactJson(v);
}

TEST(IlinkFakeTest, LoginEndpointsFollowTheScript) {
  IlinkFake ilink;
  ASSERT_FALSE(ilink.Err());
  auto client = directClient();
  const std::string qr = ilink.URL() + std::string(kIlinkQRCodePath);
  const std::string status = ilink.URL() + std::string(kIlinkQRStatusPath);

  // Each of the two refused requests has a single fault: this one has the headers but the wrong
  // bot_type, the next the right bot_type but no headers.
  EXPECT_EQ(send(client, get(qr + "?bot_type=2")).status, 400);
  netclient::Request bare;
  bare.url = qr + "?bot_type=3";
  EXPECT_EQ(send(client, bare).status, 400);  // no app headers

  // The space, "+" and "/" in the code make the later status queries depend on correct URL
  // decoding.
  ilink.QueueQRCode("code a+b/c", "");
  Answer first = send(client, get(qr + "?bot_type=3"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json, base::Json({{"qrcode", "code a+b/c"}}));
  // The queued code counts in the numbering, so the first generated one is "qr-2", not "qr-1".
  Answer second = send(client, get(qr + "?bot_type=3"));
  EXPECT_EQ(second.json["qrcode"], "qr-2");
  EXPECT_EQ(second.json["qrcode_img_content"], "https://qr.ilink.test/qr-2");
  EXPECT_EQ(ilink.IssuedQRCodes(), (std::vector<std::string>{"code a+b/c", "qr-2"}));

  // The code goes into the URL untouched; callers do the escaping themselves, which lets them try
  // different spellings.
  auto poll = [&](const std::string& escaped) {
    return text(send(client, get(status + "?qrcode=" + escaped)).json["status"]);
  };
  EXPECT_EQ(poll("qr-2"), "wait");  // nothing scripted yet
  ilink.ScriptLogin({IlinkLoginStep::Status("scaned"), IlinkLoginStep::Redirect("r.ilink.test"),
                     IlinkLoginStep::Confirmed({.bot_id = "b1", .token = "t1"})});
  // Decodes to "code a+b/c": "+" is a space, %2B a plus and %2F a slash. The script is shared by
  // all issued codes, so this query uses up the first step and the next one, for "qr-2", gets the
  // redirect.
  EXPECT_EQ(poll("code+a%2Bb%2Fc"), "scaned");
  Answer redirect = send(client, get(status + "?qrcode=qr-2"));
  EXPECT_EQ(redirect.json,
            base::Json({{"status", "scaned_but_redirect"}, {"redirect_host", "r.ilink.test"}}));
  EXPECT_EQ(poll("qr-2"), "confirmed");
  EXPECT_EQ(poll("qr-2"), "confirmed");  // the last step repeats
  EXPECT_EQ(poll("qr-unknown"), "expired");
  EXPECT_EQ(poll("code%20a+b/c"), "expired");  // "+" is a space: another code

  // The confirmed login's token is a bot token now.
  Answer typing = send(client, post(ilink.URL() + std::string(kIlinkSendTypingPath), "t1",
                                    {{"ilink_user_id", "u"}, {"status", 1}}));
  EXPECT_EQ(typing.json, base::Json({{"ret", 0}})) << typing.body;
}

TEST(IlinkFakeTest, GetUpdatesIsALongPollWithACursor) {
  // A hold far longer than the test: every poll below ends by a push or a release, never by the
  // clock, however slow the machine.
  IlinkFake ilink(IlinkOptions{.hold = std::chrono::seconds(60)});
  ASSERT_FALSE(ilink.Err());
  ilink.AddToken("t1");
  auto client = directClient();
  const std::string url = ilink.URL() + std::string(kIlinkGetUpdatesPath);
  auto pollAt = [&client](std::string target, std::string cursor) {
    // std::launch::async is needed: a deferred call would send nothing until get(), and
    // WaitHeldPolls would wait in vain. The strings are copied because the thread outlives this
    // call; the client is only referenced and must outlive the future.
    return std::async(std::launch::async, [&client, target, cursor] {
      return send(client, post(target, "t1", {{"get_updates_buf", cursor}}));
    });
  };
  auto poll = [&](std::string cursor) { return pollAt(url, std::move(cursor)); };

  // Held until something is pushed.
  auto held = poll("");
  // Without this wait the push could arrive before the poll, which would then be answered at once
  // and never test the holding.
  ASSERT_TRUE(ilink.WaitHeldPolls(1));
  ilink.PushMessage(IlinkFake::TextMessage("wx-user", "hello", "ctx-1"));
  Answer got = held.get();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["ret"], 0);
  ASSERT_EQ(got.json["msgs"].size(), 1u);
  const base::Json& msg = got.raw["msgs"][0];
  EXPECT_EQ(msg["from_user_id"], "wx-user");
  EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "hello");
  const std::string id = text(msg["message_id"]);
  EXPECT_TRUE(base::IsRawJson(msg["message_id"]));  // a JSON number
  EXPECT_EQ(id.size(), 20u) << id;
  // The cursor counts what was pushed, messages and updates together: one push gives "sync:1", and
  // the update pushed below moves it to "sync:2".
  EXPECT_EQ(got.json["get_updates_buf"], "sync:1");
  EXPECT_EQ(got.json["longpolling_timeout_ms"], 60000);

  // The same cursor again: held, then released by the test with nothing new.
  auto again = poll("sync:1");
  ASSERT_TRUE(ilink.WaitHeldPolls(1));
  ilink.ReleasePolls();
  Answer released = again.get();
  EXPECT_TRUE(released.json["msgs"].empty());
  EXPECT_EQ(released.json["get_updates_buf"], "sync:1");

  // An old cursor gets the message again; an empty one starts after what was confirmed.
  ilink.PushUpdate({{"update_id", 7}, {"update_type", "message"}});
  // Position 0 lies before both pushes, so the message and the update come back together.
  Answer old = poll("sync:0").get();
  EXPECT_EQ(old.json["msgs"].size(), 1u);
  EXPECT_EQ(old.json["updates"].size(), 1u);
  EXPECT_EQ(old.json["get_updates_buf"], "sync:2");
  // The earlier request with "sync:1" confirmed the message, and the later "sync:0" did not undo
  // that. "sync:2" was only handed out, never sent back, so the update is still unconfirmed and is
  // delivered again.
  Answer fresh = poll("").get();
  EXPECT_EQ(fresh.json["msgs"].size(), 0u);
  EXPECT_EQ(fresh.json["updates"].size(), 1u);

  EXPECT_EQ(ilink.HeldPolls(), 0);

  // Nothing new: answered once the hold time has passed.
  IlinkFake brief(IlinkOptions{.hold = std::chrono::milliseconds(300)});
  ASSERT_FALSE(brief.Err());
  brief.AddToken("t1");
  Answer timed_out = pollAt(brief.URL() + std::string(kIlinkGetUpdatesPath), "").get();
  EXPECT_EQ(timed_out.status, 200);
  EXPECT_TRUE(timed_out.json["msgs"].empty());
  EXPECT_EQ(timed_out.json["longpolling_timeout_ms"], 300);
  EXPECT_EQ(brief.HeldPolls(), 0);
}

TEST(IlinkFakeTest, PostsNeedTheBotTokenAndValidContextTokens) {
  IlinkFake ilink;
  ASSERT_FALSE(ilink.Err());
  ilink.AddToken("t1");
  auto client = directClient();
  const std::string send_url = ilink.URL() + std::string(kIlinkSendMessagePath);
  const std::string typing_url = ilink.URL() + std::string(kIlinkSendTypingPath);
  // An empty ctx leaves the member out altogether, which the fake treats as a message without a
  // token and not as an unknown token.
  auto message = [](std::string ctx) {
    base::Json msg = {
        {"from_user_id", ""},
        {"to_user_id", "wx-user"},
        {"client_id", "c-1"},
        {"message_type", 2},
        {"message_state", 2},
        {"item_list", base::Json::array({{{"type", 1}, {"text_item", {{"text", "hi"}}}}})}};
    if (!ctx.empty()) msg["context_token"] = ctx;
    return base::Json{{"msg", msg}};
  };

  EXPECT_EQ(send(client, post(send_url, "wrong", message(""))).json["ret"], -14);
  // Valid but for one header, so the 400 can only come from its absence. A wrong token, by
  // contrast, is reported through "ret" in a JSON body.
  netclient::Request no_uin = post(send_url, "t1", message(""));
  no_uin.headers.Del("X-WECHAT-UIN");
  EXPECT_EQ(send(client, no_uin).status, 400);

  EXPECT_EQ(send(client, post(send_url, "t1", message("ctx-9"))).json["ret"],
            -2);  // never delivered
  // Pushing is enough to make "ctx-9" valid here; no getupdates has to fetch the message first.
  ilink.PushMessage(IlinkFake::TextMessage("wx-user", "hello", "ctx-9"));
  Answer ok = send(client, post(send_url, "t1", message("ctx-9")));
  EXPECT_EQ(ok.json["ret"], 0);
  EXPECT_EQ(text(ok.raw["message_id"]).size(), 20u);
  ilink.ExpireContextTokens();
  EXPECT_EQ(send(client, post(send_url, "t1", message("ctx-9"))).json["ret"], -2);
  EXPECT_EQ(send(client, post(send_url, "t1", message(""))).json["ret"], 0);

  const auto sent = ilink.Sent();
  // Six messages were posted so far, but only the two accepted ones are recorded: the one with
  // "ctx-9" before it expired, and the last, without a token.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "wx-user");
  EXPECT_EQ(sent[0].text, "hi");
  EXPECT_EQ(sent[0].context_token, "ctx-9");
  EXPECT_TRUE(sent[0].has_context_token);
  EXPECT_EQ(sent[0].message_id, text(ok.raw["message_id"]));
  EXPECT_FALSE(sent[1].has_context_token);

  EXPECT_EQ(send(client, post(typing_url, "t1", {{"ilink_user_id", "wx-user"}, {"status", 1}}))
                .json["ret"],
            0);
  ASSERT_EQ(ilink.Typing().size(), 1u);
  EXPECT_EQ(ilink.Typing()[0].user, "wx-user");
  EXPECT_EQ(ilink.Typing()[0].status, 1);

  // Scripted failures go first, once each.
  ilink.FailRet(kIlinkSendMessagePath, -1, 1001, "busy");
  // Queued behind the FailRet above, so the two valid messages that follow get "busy" first and
  // the 502 second.
  ilink.FailHTTP(kIlinkSendMessagePath, 502, "bad gateway");
  Answer ret = send(client, post(send_url, "t1", message("")));
  EXPECT_EQ(ret.json, base::Json({{"ret", -1}, {"errcode", 1001}, {"errmsg", "busy"}}));
  Answer http = send(client, post(send_url, "t1", message("")));
  EXPECT_EQ(http.status, 502);
  EXPECT_EQ(http.body, "bad gateway");
  EXPECT_EQ(send(client, post(send_url, "t1", message(""))).json["ret"], 0);
  // The vendor's record also holds refused requests and those answered by scripted failures: the
  // six above and these three make nine.
  EXPECT_EQ(ilink.vendor().Requests(kIlinkSendMessagePath).size(), 9u);
}

TEST(IlinkFakeTest, ProgramModeIsDrivenThroughItsControlEndpoints) {
  testsupport::TempDir dir;
  const std::string setup = dir / "setup.json";
  const std::string requests = dir / "requests.jsonl";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it. The bot ID is larger than any 64-bit integer.
  std::ofstream(setup) << R"({"hold_ms": 20000, "tokens": ["t1"],
                              "login": [{"status": "confirmed", "ilink_bot_id": 98765432109876543210,
                                         "bot_token": "t2"}]})";
  auto cmd = std::make_shared<proc::Command>(KESTOVAN_TESTVENDOR_PROGRAM,
                                             std::vector<std::string>{"--ilink", setup, requests});
  cmd->Stdout = proc::Stdio::Pipe();
  cmd->Stderr = proc::Stdio::Inherit();
  ASSERT_FALSE(cmd->Start());
  fileutil::Fd out = cmd->TakeStdoutPipe();
  // The program prints its port only after it listens and has applied the setup, so requests may
  // start as soon as this line is read.
  const std::string port = ReadPipeLine(out.get());
  ASSERT_FALSE(port.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(port));
  auto client = directClient();

  Answer qr = send(client, get(url + "/ilink/bot/get_bot_qrcode?bot_type=3"));
  Answer confirmed =
      send(client, get(url + "/ilink/bot/get_qrcode_status?qrcode=" + text(qr.json["qrcode"])));
  // Numbers beyond 64 bits reach the client as written, from the setup file and the control
  // endpoints alike.
  EXPECT_EQ(text(confirmed.raw["ilink_bot_id"]), "98765432109876543210");

  // A held poll, answered by a message pushed through the control endpoint.
  auto held = std::async(std::launch::async, [&] {
    return send(client, post(url + "/ilink/bot/getupdates", "t2", {{"get_updates_buf", ""}}));
  });
  // Control endpoints ask for neither the app headers nor a bot token, so the request is built
  // without get or post.
  netclient::Request push;
  push.method = "POST";
  push.url = url + "/testvendor/ilink/push";
  base::Json pushed = IlinkFake::TextMessage("wx-user", "hi", "ctx-1");
  pushed["message_id"] = base::RawJson("98765432109876543211");
  push.body = base::CompactJson({{"msgs", base::Json::array({pushed})}});
  EXPECT_EQ(send(client, push).json, base::Json({{"ok", true}}));
  // Holds whichever of poll and push arrives first: nothing was confirmed yet, so an empty cursor
  // starts before the pushed message. The token "t2" of that poll is valid through the confirmed
  // login step, while "t1" below comes from the setup file.
  Answer got = held.get();
  ASSERT_EQ(got.json["msgs"].size(), 1u) << got.body;
  EXPECT_EQ(text(got.raw["msgs"][0]["message_id"]), "98765432109876543211");

  send(client, post(url + "/ilink/bot/sendmessage", "t1",
                    {{"msg", {{"to_user_id", "wx-user"}, {"context_token", "ctx-1"}}}}));
  netclient::Request sent;
  sent.url = url + "/testvendor/ilink/sent";
  Answer listed = send(client, sent);
  ASSERT_EQ(listed.json["messages"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json["messages"][0]["msg"]["context_token"], "ctx-1");

  netclient::Request bad;
  bad.method = "POST";
  bad.url = url + "/testvendor/ilink/push";
  // A number where a list belongs: the setup error comes back as the text of a 400, and the
  // program keeps serving.
  bad.body = R"({"msgs": 1})";
  Answer refused = send(client, bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "ilink fake: testvendor: ilink setup: msgs is no list\n");

  // SIGTERM ends the program's wait for signals and it exits with 0, so Wait reports no error. The
  // request file is read only after that.
  ASSERT_TRUE(cmd->Proc()->Signal(SIGTERM));
  EXPECT_FALSE(cmd->Wait());
  std::ifstream lines(requests);
  int n = 0;
  for (std::string line; std::getline(lines, line);) ++n;
  // One line per request, control and refused ones included: QR code, status, getupdates, push,
  // sendmessage, sent and the bad push.
  EXPECT_EQ(n, 7);
}

TEST(IlinkFakeTest, HTTPSTwinAnswersUnderTheGivenNames) {
#ifndef KESTOVAN_TEST_ENDPOINTS
  // Returns from the test, so in such a build nothing below runs, though it is still compiled.
  GTEST_SKIP() << "ConnectTo needs a build with test endpoints";
#endif
  IlinkHTTPSFake tls({"ilink.test", "r.ilink.test"});
  ASSERT_TRUE(tls.ready());
  auto client = tls.Client();
  // Uses the second name, so that the Host check below shows the requested name reaching the fake
  // unchanged.
  Answer qr = send(client, get(tls.URL("r.ilink.test") + "/ilink/bot/get_bot_qrcode?bot_type=3"));
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_EQ(qr.json["qrcode"], "qr-1");
  const auto seen = tls.fake().vendor().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Host"), "r.ilink.test");

  // The client reaches nothing else, and a client without the authority trusts nothing here.
  EXPECT_EQ(send(client, get("https://other.test/")).status, -1);
  // A copy that differs only in the missing authority, so the failure below comes from the
  // certificate check and not from the address.
  netclient::TransportOptions untrusting = tls.Options();
  untrusting.CAFile.clear();
  Answer refused = send(netclient::HTTPClient(netclient::NewTransport(untrusting, nullptr)),
                        get(tls.URL("ilink.test") + "/ilink/bot/get_bot_qrcode?bot_type=3"));
  EXPECT_EQ(refused.status, -1);
  // Still only the first request: the two failed ones ended before any HTTP request reached the
  // fake.
  EXPECT_EQ(tls.fake().vendor().RequestCount(), 1u);
}

}  // namespace
}  // namespace kestovan::testvendor
