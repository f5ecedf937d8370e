/*
 * Checks the adapter's token and gateway calls against a fake platform, and the lifetime parser
 * and URL check directly. Where an adapter is needed, a QQFixture supplies the config, a clock
 * moved by hand and the fake, whose recorded requests and issued tokens are compared with what the
 * adapter returned. The expected hosts lie under qq.test, so the build of these tests has to set
 * the host macros of token.cpp to those names. Environment variables are shared by the whole
 * process, so the tests that depend on one set or unset it themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "bot/qq/adapter.h"
#include "bot/qq/qq_testing.h"
#include "testvendor/qq.h"

namespace kestovan::bot::qq {
namespace tokentest {
namespace {

using testing::kSecret;
using testing::LogLines;
using testing::QQFixture;

// Calls the parser directly with both number forms, raw text and parsed value, since an answer's
// numbers are kept as written while other callers may pass parsed ones.
TEST(QQTokenTest, ExpiresInForms) {
  struct Case {
    const char* name;
    base::Json value;
    int64_t seconds;
  };
  // "7200.9" checks that a fraction is cut off and not rounded up. Blank text and null are
  // accepted as 0, not refused.
  const std::vector<Case> ok = {
      {"number", base::RawJson("7200"), 7200},
      {"parsed number", base::Json(7200), 7200},
      {"fraction", base::RawJson("7200.9"), 7200},
      {"text", base::Json("7200"), 7200},
      {"padded text", base::Json(" 7200 \n"), 7200},
      {"empty text", base::Json(""), 0},
      {"null", base::Json(), 0},
  };
  for (const Case& c : ok) {
    auto got = qqExpiresInSeconds(c.value);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.seconds) << c.name;
  }
  struct Bad {
    base::Json value;
    const char* err;
  };
  // The " 12m " case shows both spellings in one message: the original in the outer quotes and the
  // trimmed text in the inner error.
  const std::vector<Bad> bad = {
      {base::Json("7200s"),
       R"(invalid qq token expires_in "7200s": strconv.Atoi: parsing "7200s": invalid syntax)"},
      {base::Json(" 12m "),
       R"(invalid qq token expires_in " 12m ": strconv.Atoi: parsing "12m": invalid syntax)"},
      {base::Json(true), "invalid qq token expires_in type bool"},
      {base::Json::array(), "invalid qq token expires_in type []interface {}"},
      {base::Json::object(), "invalid qq token expires_in type map[string]interface {}"},
  };
  for (const Bad& c : bad) {
    auto got = qqExpiresInSeconds(c.value);
    ASSERT_FALSE(got) << base::CompactJson(c.value);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// How long a token is used for each "expires_in" the platform gives: a minute short of it, or
// five minutes when that leaves too little.
TEST(QQTokenTest, TokenIsCachedOnTheClockUntilShortlyBeforeItExpires) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  struct Case {
    // nullopt stands for an answer without the field.
    std::optional<base::Json> expires_in;
    // Seconds during which the first token must be handed out again.
    int64_t cached;
  };
  // The values around the margin matter most: 61 leaves 61 - 60 = 1 second, while 60 leaves
  // nothing and falls to the 300 seconds that 30, 0, blank and missing get too.
  const std::vector<Case> cases = {
      {base::Json(7200), 7140}, {base::Json("7200"), 7140}, {base::Json(" 7200 "), 7140},
      {base::Json(61), 1},      {base::Json(60), 300},      {base::Json(30), 300},
      {base::Json(0), 300},     {base::Json(""), 300},      {std::nullopt, 300},
  };
  // Runs on across the cases, because they share one fake and its list of issued tokens keeps
  // growing.
  size_t issued = 0;
  for (const Case& c : cases) {
    const std::string name = c.expires_in ? base::CompactJson(*c.expires_in) : "missing";
    f.fake().SetExpiresIn(c.expires_in);
    // A new adapter starts with an empty cache, so its first call has to fetch a token whatever
    // the previous case left behind.
    auto a = f.newAdapter();
    auto first = a->getAccessToken(base::Background());
    ASSERT_TRUE(first) << name << ": " << first.error().Message();
    ++issued;
    // One millisecond before the end the cached token must still be returned, with no further
    // token issued.
    f.clock.Advance(std::chrono::seconds(c.cached) - std::chrono::milliseconds(1));
    EXPECT_EQ(a->getAccessToken(base::Background()).value_or(""), *first) << name;
    EXPECT_EQ(f.fake().IssuedTokens().size(), issued) << name;
    // Now the clock stands exactly at the expiry. The adapter compares with "less than", so the
    // token no longer counts as valid and the next call fetches another.
    f.clock.Advance(std::chrono::milliseconds(1));
    auto next = a->getAccessToken(base::Background());
    ASSERT_TRUE(next) << name;
    ++issued;
    EXPECT_NE(*next, *first) << name;
    EXPECT_EQ(f.fake().IssuedTokens().size(), issued) << name;
  }
}

// With a blank app_id in the config the ID must come from the environment, and the sandbox switch
// must not move the token request to another host.
TEST(QQTokenTest, TokenRequestCarriesTheCredentialsWhateverTheSandbox) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  // In place before the adapter is used, so that the lines written while fetching the token are
  // caught.
  LogLines logs;
  auto cfg = f.config();
  cfg.app_id = "  ";
  cfg.sandbox = true;
  // The blanks around the value check the trimming: the fake is told to expect "env-app" without
  // them.
  base::env::Set("QQ_APPID", " env-app ");
  f.fake().SetCredentials("env-app", std::string(kSecret));
  auto a = f.adapterFor(cfg);
  auto tok = a->getAccessToken(base::Background());
  // Unset before the first assertion on the result, because a failing ASSERT leaves the test at
  // once and the variable would stay for later tests.
  base::env::Unset("QQ_APPID");
  ASSERT_TRUE(tok) << tok.error().Message();
  auto reqs = f.fake().vendor().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/app/getAppAccessToken");
  EXPECT_EQ(reqs[0].Header("Host"), "bots.qq.test");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // A body that is not JSON becomes null here, so the comparison fails with a readable message.
  EXPECT_EQ(reqs[0].JSON().value_or(nullptr),
            base::Json({{"appId", "env-app"}, {"clientSecret", std::string(kSecret)}}));
  // The log tells the lifetime, never the token or the secret.
  const std::string line = logs.find("qq access token acquired");
  EXPECT_NE(line.find("expires_in_seconds"), std::string::npos) << line;
  for (const std::string& l : logs.all()) {
    EXPECT_EQ(l.find(*tok), std::string::npos) << l;
    EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
  }
}

// Goes from missing credentials, which must fail before a request is made, to bad answers of the
// platform, and last checks that a failure does not stick.
TEST(QQTokenTest, TokenFailures) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  auto cfg = f.config();

  auto noID = cfg;
  // Both sources of the ID have to be empty, the config and QQ_APPID; either one alone would let
  // the call go on.
  noID.app_id.clear();
  base::env::Unset("QQ_APPID");
  auto r = f.adapterFor(noID)->getAccessToken(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "qq app_id is empty");

  auto noSecret = cfg;
  // A blank variable name means the default one, so the message must name QQ_BOT_APP_SECRET.
  noSecret.app_secret_env = " ";
  base::env::Unset("QQ_BOT_APP_SECRET");
  r = f.adapterFor(noSecret)->getAccessToken(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "qq app secret is empty: set the QQ_BOT_APP_SECRET environment variable");
  auto blankSecret = cfg;
  // A name of its own that is not set: the message has to show this name and not the default.
  blankSecret.app_secret_env = "QQ_TEST_NO_SUCH_SECRET";
  r = f.adapterFor(blankSecret)->getAccessToken(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "qq app secret is empty: set the QQ_TEST_NO_SUCH_SECRET environment variable");
  // None of the three failures above may have reached the network.
  EXPECT_EQ(f.fake().vendor().RequestCount(), 0u);

  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  // An empty and a missing token give the same error. In the "2h" case the token itself is fine,
  // yet the unreadable lifetime fails the whole call.
  const std::vector<Case> answers = {
      {401, R"({"code":100016})", R"(qq token api error 401: {"code":100016})"},
      {200, R"({"access_token":"","expires_in":"7200"})", "empty access token"},
      {200, R"({"expires_in":"7200"})", "empty access token"},
      {200, R"({"access_token":"t","expires_in":"2h"})",
       R"(invalid qq token expires_in "2h": strconv.Atoi: parsing "2h": invalid syntax)"},
      {200, R"({"access_token":7})",
       "json: cannot unmarshal number into Go struct field .access_token of type string"},
  };
  for (const Case& c : answers) {
    f.fake().FailHTTP(testvendor::kQQTokenPath, c.status, c.body);
    // Each answer meets a new adapter, so no cached token can hide the failure.
    r = f.newAdapter()->getAccessToken(base::Background());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Nothing was cached by a failure.
  auto a = f.newAdapter();
  f.fake().FailHTTP(testvendor::kQQTokenPath, 500, "down");
  // The failure set above serves one request. The first call uses it up, and the second must go
  // out again and succeed.
  EXPECT_FALSE(a->getAccessToken(base::Background()));
  EXPECT_TRUE(a->getAccessToken(base::Background()));
}

TEST(QQTokenTest, GatewayURLChecks) {
  struct Case {
    const char* url;
    const char* accepted;  // null: refused
  };
  // Accepted URLs lose outer blanks and get a lower-case scheme, while "gw.QQ.test" keeps its
  // case. Among the refused, "evilqq.test" ends with an allowed name but has no dot before it, and
  // "qq.test.evil.example" has the allowed name in the wrong place.
  const std::vector<Case> cases = {
      {"wss://api.qq.test/websocket", "wss://api.qq.test/websocket"},
      {"  WSS://api.qq.test/websocket\n", "wss://api.qq.test/websocket"},
      {"wss://api.qq.test:8443/ws", "wss://api.qq.test:8443/ws"},
      {"wss://sandbox.api.qq.test", "wss://sandbox.api.qq.test"},
      {"wss://gw.QQ.test/ws", "wss://gw.QQ.test/ws"},
      {"wss://qq.test/ws", "wss://qq.test/ws"},
      {"ws://api.qq.test/websocket", nullptr},
      {"https://api.qq.test/websocket", nullptr},
      {"wss://api.qq.test/websocket?x=1", nullptr},
      {"wss://api.qq.test/websocket#frag", nullptr},
      {"wss://user@api.qq.test/websocket", nullptr},
      {"wss://user:pw@api.qq.test/websocket", nullptr},
      {"wss://evilqq.test/websocket", nullptr},
      {"wss://qq.test.evil.example/ws", nullptr},
      {"wss://127.0.0.1/ws", nullptr},
      {"wss:api.qq.test", nullptr},
  };
  for (const Case& c : cases) {
    auto got = validateGatewayURL(c.url);
    if (c.accepted == nullptr) {
      ASSERT_FALSE(got) << c.url;
      // The message shows the trimmed URL, not the text as it was passed in.
      EXPECT_EQ(got.error().Message(), "unexpected qq gateway url: " + base::Trimmed(c.url));
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.accepted);
    }
  }
  auto empty = validateGatewayURL(" \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty qq gateway url");
  EXPECT_FALSE(validateGatewayURL("wss://api.qq.test/\x01"));  // a parse error

  EXPECT_TRUE(allowedGatewayHost(" API.qq.test "));
  EXPECT_TRUE(allowedGatewayHost("a.b.qq.test"));
  EXPECT_FALSE(allowedGatewayHost("xqq.test"));
  // The allowed name has to be at the end; here ".x" follows it.
  EXPECT_FALSE(allowedGatewayHost(".qq.test.x"));
  EXPECT_FALSE(allowedGatewayHost(""));
  // Compares order and content, so this list has to change together with the domains the test
  // build is given.
  EXPECT_EQ(AllowedGatewayDomains(),
            (std::vector<std::string>{"api.qq.test", "sandbox.api.qq.test", "qq.test"}));
}

TEST(QQTokenTest, GatewayURLComesFromTheAPIHostOfTheSettings) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  // Both rounds use the same fake; only the Host header of the gateway request should differ.
  for (bool sandbox : {false, true}) {
    auto cfg = f.config();
    cfg.sandbox = sandbox;
    auto a = f.adapterFor(cfg);
    auto tok = a->getAccessToken(base::Background());
    ASSERT_TRUE(tok);
    f.fake().SetGatewayURL(" wss://api.qq.test/websocket ");
    auto url = a->getGatewayURL(base::Background(), *tok);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, "wss://api.qq.test/websocket");
    // Filtered by path because the token requests are recorded as well. The list still holds the
    // earlier round, so the newest entry is the one to look at.
    auto reqs = f.fake().vendor().Requests(testvendor::kQQGatewayPath);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().Header("Host"), sandbox ? "sandbox.api.qq.test" : "api.qq.test");
    EXPECT_EQ(reqs.back().Header("Authorization"), "QQBot " + *tok);
  }

  auto a = f.newAdapter();
  auto tok = a->getAccessToken(base::Background());
  ASSERT_TRUE(tok);
  struct Case {
    int status;  // 0: the fake's own answer
    std::string body;
    std::string err;
  };
  // Stays in force for the case with status 0, where the answer is well formed and only the host
  // is refused.
  f.fake().SetGatewayURL("wss://gateway.elsewhere.example/ws");
  const std::vector<Case> cases = {
      {0, "", "unexpected qq gateway url: wss://gateway.elsewhere.example/ws"},
      {401, "denied", "qq gateway api error 401: denied"},
      {200, R"({"url":""})", "empty qq gateway url"},
      {200, R"([1])", "json: cannot unmarshal array into Go value of type qq.gatewayResponse"},
  };
  for (const Case& c : cases) {
    // Replaces the fake's answer for this case's request alone.
    if (c.status != 0) f.fake().FailHTTP(testvendor::kQQGatewayPath, c.status, c.body);
    auto url = a->getGatewayURL(base::Background(), *tok);
    ASSERT_FALSE(url) << c.err;
    EXPECT_EQ(url.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace tokentest
}  // namespace kestovan::bot::qq
