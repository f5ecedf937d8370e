/*
 * Tests the QQ REST fake in three settings: inside the test process, as a separate program steered
 * over HTTP, and behind TLS under its test host names. The helpers build a request, send it and
 * reduce the result to an Answer, so the tests mostly compare statuses and JSON. A test usually
 * gets a token first and passes it to sendTo, since the API paths check it. The fake keeps state
 * between requests (issued tokens, scripted failures, recorded sends), so the order of the calls
 * in a test decides what later ones see.
 */
#include "testvendor/qq.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "testvendor/program_testing.h"
#include "testvendor/qq_https_testing.h"

namespace kestovan::testvendor {
namespace qqfaketest {
namespace {

// body holds the text as received, or the error text when status is -1; json stays null when that
// text doesn't parse.
struct Answer {
  int status = 0;
  std::string body;
  base::Json json;
};

// Does not fail the test itself: a request without a response comes back as status -1, which a
// test can also expect on purpose.
Answer exchange(const netclient::HTTPClient& client, netclient::Request req) {
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) return Answer{-1, resp.error().Message(), {}};
  auto body = resp->body->ReadAll(base::Background(), 1 << 20);
  Answer a{resp->status, body ? *body : std::string(), {}};
  if (auto j = base::ParseJson(a.body)) a.json = *j;
  return a;
}

// Uses EXPECT because the ASSERT macros return without a value and so don't compile in a function
// that returns one.
netclient::HTTPClient directClient() {
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "off"});
  EXPECT_TRUE(client);
  return *client;
}

// A null body sends neither a body nor a Content-Type, which is how the GETs are made. An empty
// array or object is still sent as JSON.
netclient::Request request(std::string method, std::string url, base::Json body = nullptr,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  netclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  if (!body.is_null()) {
    req.headers.Add("Content-Type", "application/json");
    req.body = base::CompactJson(body);
  }
  return req;
}

// Uses the credentials a default QQFake accepts. An answer without the token gives "", which
// callers check for, but the answer has to be a JSON object, as value() throws on other types.
std::string tokenOf(const netclient::HTTPClient& client, const std::string& base) {
  Answer a = exchange(client, request("POST", base + std::string(kQQTokenPath),
                                      {{"appId", "qq-app"}, {"clientSecret", "qq-secret"}}));
  return a.json.value("access_token", "");
}

// Adds the two headers the send paths check. Tests pass a wrong token or app_id here to get a 401.
netclient::Request sendTo(const std::string& url, const std::string& token, base::Json body,
                          std::string app_id = "qq-app") {
  return request("POST", url, std::move(body),
                 {{"Authorization", "QQBot " + token}, {"X-Union-Appid", std::move(app_id)}});
}

TEST(QQFakeTest, TokenChecksCredentialsAndAnswersScriptedExpiry) {
  QQFake qq;
  ASSERT_FALSE(qq.Err());
  auto client = directClient();
  const std::string url = qq.URL() + std::string(kQQTokenPath);

  Answer ok =
      exchange(client, request("POST", url, {{"appId", "qq-app"}, {"clientSecret", "qq-secret"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The default expiry is the string "7200", not a number, and the JSON comparison keeps the two
  // apart.
  EXPECT_EQ(ok.json, base::Json({{"access_token", "qq-token-1"}, {"expires_in", "7200"}}));

  EXPECT_EQ(
      exchange(client, request("POST", url, {{"appId", "qq-app"}, {"clientSecret", "no"}})).status,
      401);
  // Valid JSON of the wrong shape is a 400, unlike wrong credentials, which are a 401.
  EXPECT_EQ(exchange(client, request("POST", url, base::Json::array())).status, 400);

  // nullopt drops the member from the answer, while a JSON value is passed on as it is, even one
  // that is no duration, such as true below.
  qq.SetExpiresIn(std::nullopt);
  Answer bare =
      exchange(client, request("POST", url, {{"appId", "qq-app"}, {"clientSecret", "qq-secret"}}));
  EXPECT_FALSE(bare.json.contains("expires_in")) << bare.body;
  qq.SetExpiresIn(base::Json(true));
  EXPECT_EQ(
      exchange(client, request("POST", url, {{"appId", "qq-app"}, {"clientSecret", "qq-secret"}}))
          .json["expires_in"],
      true);

  // The scripted failure wins over correct credentials, and its body comes back unchanged.
  qq.FailHTTP(kQQTokenPath, 401, "nope");
  Answer scripted =
      exchange(client, request("POST", url, {{"appId", "qq-app"}, {"clientSecret", "qq-secret"}}));
  EXPECT_EQ(scripted.status, 401);
  EXPECT_EQ(scripted.body, "nope");
  // Three requests succeeded: the first, the one without an expiry and the one with true. The
  // wrong secret, the array and the scripted 401 used up no token.
  EXPECT_EQ(qq.IssuedTokens(),
            (std::vector<std::string>{"qq-token-1", "qq-token-2", "qq-token-3"}));
}

TEST(QQFakeTest, APIPathsCheckCredentialsAndRecordSends) {
  QQFake qq;
  ASSERT_FALSE(qq.Err());
  auto client = directClient();
  const std::string token = tokenOf(client, qq.URL());
  ASSERT_FALSE(token.empty());

  Answer gw = exchange(client, request("GET", qq.URL() + "/gateway", nullptr,
                                       {{"Authorization", "QQBot " + token}}));
  EXPECT_EQ(gw.json, base::Json({{"url", "wss://api.qq.test/websocket"}})) << gw.body;
  // The same path without the Authorization header.
  EXPECT_EQ(exchange(client, request("GET", qq.URL() + "/gateway")).status, 401);

  const base::Json text = {{"content", "hi"}, {"msg_type", 0}};
  // A chat ID escaped as one segment comes back unescaped.
  Answer sent = exchange(client, sendTo(qq.URL() + "/v2/groups/g%2F1/messages", token, text));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json["id"], "qq-msg-1");
  EXPECT_TRUE(sent.json.contains("timestamp"));

  struct Refused {
    netclient::Request req;
    int status;
  };
  // In order: an unknown token, a foreign app ID, a body without msg_type, an unknown kind of
  // chat, and a chat ID with a bare slash. The last makes one path segment too many, whereas g%2F1
  // above was a single one.
  std::vector<Refused> refused;
  refused.push_back({sendTo(qq.URL() + "/v2/users/u1/messages", "forged", text), 401});
  refused.push_back({sendTo(qq.URL() + "/v2/users/u1/messages", token, text, "other"), 401});
  refused.push_back({sendTo(qq.URL() + "/v2/users/u1/messages", token, {{"content", "x"}}), 400});
  refused.push_back({sendTo(qq.URL() + "/v2/bots/u1/messages", token, text), 404});
  refused.push_back({sendTo(qq.URL() + "/v2/users/a/b/messages", token, text), 404});
  for (auto& r : refused) {
    // Copied first, because the request is moved away before the failure message is printed.
    const std::string url = r.req.url;
    EXPECT_EQ(exchange(client, std::move(r.req)).status, r.status) << url;
  }

  // Markdown refusals, then a plain message goes through.
  qq.RefuseMarkdown(1);
  const base::Json md = {{"markdown", {{"content", "**b**"}}}, {"msg_type", 2}};
  EXPECT_EQ(exchange(client, sendTo(qq.URL() + "/v2/dms/d1/messages", token, md)).status, 400);
  EXPECT_EQ(exchange(client, sendTo(qq.URL() + "/v2/dms/d1/messages", token, md)).status, 200);

  auto all = qq.Sent();
  // Just the accepted sends are recorded. Refused ones don't use up a message number either, so
  // the second entry is qq-msg-2.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, "groups");
  EXPECT_EQ(all[0].chat_id, "g/1");
  EXPECT_EQ(all[0].authorization, "QQBot " + token);
  EXPECT_EQ(all[0].app_id, "qq-app");
  EXPECT_EQ(all[0].body, text);
  EXPECT_EQ(all[1].kind, "dms");
  EXPECT_EQ(all[1].id, "qq-msg-2");
}

TEST(QQFakeTest, ProgramModeIsDrivenThroughItsControlEndpoints) {
  testsupport::TempDir dir;
  const std::string setup = dir / "setup.json";
  const std::string requests = dir / "requests.jsonl";
  // The token t0 is given up front, so the requests below can use it without the token call.
  std::ofstream(setup) << R"({"app_id": "a1", "secret": "s1", "tokens": ["t0"],
                              "gateway_url": "wss://qq.test/ws", "expires_in": 30})";
  auto cmd = std::make_shared<proc::Command>(KESTOVAN_TESTVENDOR_PROGRAM,
                                             std::vector<std::string>{"--qq", setup, requests});
  cmd->Stdout = proc::Stdio::Pipe();
  cmd->Stderr = proc::Stdio::Inherit();
  ASSERT_FALSE(cmd->Start());
  fileutil::Fd out = cmd->TakeStdoutPipe();
  const std::string port = ReadPipeLine(out.get());
  ASSERT_FALSE(port.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(port));
  auto client = directClient();

  Answer tok = exchange(client, request("POST", url + std::string(kQQTokenPath),
                                        {{"appId", "a1"}, {"clientSecret", "s1"}}));
  EXPECT_EQ(tok.json["expires_in"], 30) << tok.body;
  Answer gw =
      exchange(client, request("GET", url + "/gateway", nullptr, {{"Authorization", "QQBot t0"}}));
  EXPECT_EQ(gw.json["url"], "wss://qq.test/ws");

  EXPECT_EQ(
      exchange(client, request("POST", url + "/testvendor/qq/setup", {{"refuse_markdown", -1}}))
          .json,
      base::Json({{"ok", true}}));
  // This failure is used up by one request: the first send to u9 gets 503 and the next one 200.
  EXPECT_EQ(
      exchange(client,
               request("POST", url + "/testvendor/qq/fail",
                       {{"path", "/v2/users/u9/messages"}, {"status", 503}, {"body", "busy"}}))
          .json,
      base::Json({{"ok", true}}));
  const base::Json md = {{"markdown", {{"content", "x"}}}, {"msg_type", 2}};
  EXPECT_EQ(exchange(client, sendTo(url + "/v2/users/u1/messages", "t0", md, "a1")).status, 400);
  EXPECT_EQ(exchange(client, sendTo(url + "/v2/users/u9/messages", "t0",
                                    {{"content", "x"}, {"msg_type", 0}}, "a1"))
                .status,
            503);
  EXPECT_EQ(exchange(client, sendTo(url + "/v2/users/u9/messages", "t0",
                                    {{"content", "y"}, {"msg_type", 0}}, "a1"))
                .status,
            200);

  Answer listed = exchange(client, request("GET", url + "/testvendor/qq/sent"));
  // The refused markdown and the 503 left no record, so the message "y" stands alone.
  ASSERT_EQ(listed.json["messages"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json["messages"][0]["chat_id"], "u9");
  EXPECT_EQ(listed.json["messages"][0]["body"]["content"], "y");

  Answer bad = exchange(client, request("POST", url + "/testvendor/qq/setup", {{"tokens", 1}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "qq fake: testvendor: qq setup: tokens is no list\n");

  ASSERT_TRUE(cmd->Proc()->Signal(SIGTERM));
  EXPECT_FALSE(cmd->Wait());
  std::ifstream lines(requests);
  int n = 0;
  for (std::string line; std::getline(lines, line);) ++n;
  // One line per request, control endpoints and refused requests included: token, gateway, setup,
  // fail, three sends, sent, and the bad setup. Adding a request above changes this number. The
  // file is read after Wait(), when the program has finished writing.
  EXPECT_EQ(n, 9);
}

TEST(QQFakeTest, HTTPSTwinAnswersUnderThePlatformNames) {
#ifndef KESTOVAN_TEST_ENDPOINTS
  // GTEST_SKIP returns from the test, so nothing below runs in such a build.
  GTEST_SKIP() << "ConnectTo needs a build with test endpoints";
#endif
  QQHTTPSFake tls;
  ASSERT_TRUE(tls.ready());
  auto client = tls.Client();
  const std::string token = tokenOf(client, tls.URL("bots.qq.test"));
  ASSERT_EQ(token, "qq-token-1");
  // The token came from another host name but is accepted, as one fake answers for all of them.
  Answer gw = exchange(client, request("GET", tls.URL("sandbox.api.qq.test") + "/gateway", nullptr,
                                       {{"Authorization", "QQBot " + token}}));
  EXPECT_EQ(gw.status, 200) << gw.body;
  const auto seen = tls.fake().vendor().Requests();
  // The token request and the gateway request, in that order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Host"), "bots.qq.test");
  EXPECT_EQ(seen[1].Header("Host"), "sandbox.api.qq.test");
  // This name is not among the fake's, so the request is expected to get no response at all.
  EXPECT_EQ(exchange(client, request("GET", "https://api.qq.com/gateway")).status, -1);
}

}  // namespace
}  // namespace qqfaketest
}  // namespace kestovan::testvendor
