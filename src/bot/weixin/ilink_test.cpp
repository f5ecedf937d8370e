/*
 * Checks the host and URL rules, the shared HTTP client, the random UIN, the account ID check and
 * the saved-account JSON that the login code builds on. The rule tests are tables built from the
 * first allowed domain: a host or URL goes in, and the accepted base or a refusal comes out. The
 * client test runs real requests between two local test servers to show which redirects are
 * followed. The tests share no state and can run in any order.
 */
#include "bot/weixin/ilink.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "netclient/http.h"
#include "netclient/url.h"
#include "testvendor/testvendor.h"

namespace kestovan::bot::weixin {
namespace {

// A host of the first allowed domain, so that the tables hold in trees with other settings.
std::string ilinkTestHost(std::string_view sub = "") {
  std::string host = AllowedIlinkDomains().front();
  // With "sh" this gives "sh." followed by the domain; with no argument it gives the bare domain.
  return sub.empty() ? host : std::string(sub) + "." + host;
}

TEST(IlinkSettingsTest, BuiltInBaseIsHTTPSOnAnAllowedHost) {
  // ilinkTestHost calls front() on this list, which is undefined for an empty one, so the tables
  // below depend on this too.
  ASSERT_FALSE(AllowedIlinkDomains().empty());
  auto u = netclient::ParseURL(BuiltInAPIBase());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(IsAllowedIlinkHost(u->host)) << u->host;
  EXPECT_FALSE(std::string(BuiltInAPIBase()).ends_with("/"));
  EXPECT_TRUE(IsAllowedAccountBase(BuiltInAPIBase()));
}

TEST(IlinkPeerChecksTest, RedirectHost) {
  const std::string d = ilinkTestHost();
  struct Case {
    std::string host;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {d, "https://" + d},
      {ilinkTestHost("sh"), "https://" + ilinkTestHost("sh")},
      {ilinkTestHost("sh") + ":8443", "https://" + ilinkTestHost("sh") + ":8443"},
      {"SH." + d, "https://SH." + d},
      {"", std::nullopt},
      {"evil.example", std::nullopt},
      {"evil" + d, std::nullopt},  // a suffix of the name, not a subdomain
      {d + ".evil.example", std::nullopt},
      {d + "/path", std::nullopt},
      {"user@" + d, std::nullopt},
      {d + "@evil.example", std::nullopt},
      {d + "?q=1", std::nullopt},
      {d + "#f", std::nullopt},
      {"https://" + d, std::nullopt},
      {d + ":", std::nullopt},
      {d + ":0", std::nullopt},
      {d + ":65536", std::nullopt},
      {d + ":80:80", std::nullopt},
      {d + ".", std::nullopt},
      {"." + d, std::nullopt},
      {"a.." + d, std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"[::1]:443", std::nullopt},
      {d + " ", std::nullopt},
      {d + "\\x", std::nullopt},
      {"%65vil." + d, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedirectBase(c.host), c.base) << c.host;
  }
}

TEST(IlinkPeerChecksTest, AccountAndConfiguredBases) {
  const std::string d = ilinkTestHost();
  struct Case {
    std::string url;
    bool account;
    bool configured;
  };
  const Case cases[] = {
      {"https://" + d, true, true},
      {"https://" + ilinkTestHost("sh") + ":8443/", true, true},
      {"https://" + d + "/api/", true, true},
      {"HTTPS://" + d, true, true},
      {"https://evil.example", false, true},
      {"http://" + d, false, false},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.1.2.3", false, true},
      {"http://localhost:9", false, true},
      {"http://[::1]:9", false, true},
      {"http://127.0.0.1.evil.example", false, false},
      {"http://10.0.0.1", false, false},
      {"https://user@" + d, false, false},
      {"https://" + d + "?x=1", false, false},
      {"https://" + d + "#x", false, false},
      {"https://" + d + ":0", false, false},
      {"https://evil.example\\@" + d, false, false},
      {"ftp://" + d, false, false},
      {d, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllowedAccountBase(c.url), c.account) << c.url;
    EXPECT_EQ(IsAllowedConfiguredBase(c.url), c.configured) << c.url;
  }
}

TEST(IlinkClientTest, EveryRequestIsLimitedAndRedirectsStayOnTheHost) {
  // Pins both the client's use of the constant and its value, so changing the limit has to be done
  // knowingly here as well.
  EXPECT_EQ(IlinkHTTPClient().timeout(), kIlinkRequestTimeout);
  EXPECT_EQ(kIlinkRequestTimeout, std::chrono::seconds(30));

  testvendor::Vendor api;
  testvendor::Vendor other;
  ASSERT_FALSE(api.Err());
  ASSERT_FALSE(other.Err());
  // Every request built here carries a bearer token, so a redirect followed to the wrong host
  // would take the credential with it.
  auto request = [](std::string method, std::string url) {
    netclient::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.Set("Authorization", "Bearer secret-token");
    if (req.method == "POST") req.body = "{}";
    return req;
  };

  // A redirect on the same host is followed.
  api.Enqueue("/old", testvendor::Reply(302).Header("Location", api.URL() + "/new"));
  api.Enqueue("/new", testvendor::Reply::JSON(200, R"({"ret":0})"));
  auto same = ilinkRoundTrip(base::Background(), request("GET", api.URL() + "/old"));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Status, 200);
  EXPECT_EQ(same->Body, R"({"ret":0})");

  // One to another host (here another port) is refused before anything is sent there, so the
  // bot token never leaves the API's host.
  for (int status : {301, 302, 307, 308}) {
    // 307 and 308 require the method and body to be kept, while clients may turn a POST into a GET
    // on 301 and 302, so both kinds are tried.
    api.Enqueue("/ilink/bot/sendmessage",
                testvendor::Reply(status).Header("Location",
                                                 other.URL() + "/ilink/bot/sendmessage"));
    auto moved =
        ilinkRoundTrip(base::Background(), request("POST", api.URL() + "/ilink/bot/sendmessage"));
    ASSERT_FALSE(moved) << status;
    EXPECT_NE(moved.error().Message().find("weixin: redirect to another host refused"),
              std::string::npos)
        << moved.error().Message();
  }
  // Counted once after the loop: zero covers all four statuses, and shows that the refusal comes
  // before a connection carries a request, not after the reply.
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST(IlinkUINTest, Base64OfADecimalUint32) {
  // The value is random, so several draws are checked instead of one.
  for (int i = 0; i < 20; ++i) {
    const std::string uin = randomWechatUIN();
    auto decoded = base::Base64Decode(uin);
    ASSERT_TRUE(decoded) << uin;
    // std::stoull throws on empty text and on a value too large for it. This check and the length
    // check end the test first.
    ASSERT_FALSE(decoded->empty());
    // 4294967295, the largest 32-bit value, has ten digits.
    ASSERT_LE(decoded->size(), 10u) << *decoded;
    EXPECT_EQ(decoded->find_first_not_of("0123456789"), std::string::npos) << *decoded;
    EXPECT_LE(std::stoull(*decoded), 4294967295ull);
  }
}

TEST(IlinkAccountIDTest, RefusesNamesThatAreNoPlainFile) {
  for (std::string_view id :
       {std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/abs"), std::string_view("a\\b"), std::string_view("a\0b", 3),
        std::string_view("other.context-tokens")}) {
    EXPECT_TRUE(checkAccountID(id)) << id;
  }
  for (const char* id : {"", "default", "bot@im.bot", "...", ".hidden", "a.b", "context-tokens"}) {
    EXPECT_FALSE(checkAccountID(id)) << id;
  }
}

TEST(SavedAccountTest, EncodesInOrderWithTwoSpacesAndReadsBack) {
  savedAccount acct{"tok<&>", "https://" + ilinkTestHost(), "wx-user", "2024-05-01T08:09:10Z",
                    "bot-1"};
  const std::string text = encodeSavedAccount(acct);
  EXPECT_EQ(text,
            "{\n"
            "  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"base_url\": \"https://" +
                ilinkTestHost() +
                "\",\n"
                "  \"user_id\": \"wx-user\",\n"
                "  \"saved_at\": \"2024-05-01T08:09:10Z\",\n"
                "  \"ilink_bot_id\": \"bot-1\"\n"
                "}");
  auto back = decodeSavedAccount(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, acct);
}

// Member names match without regard to case, null leaves a field empty, and unknown members are
// ignored whatever their type. A known member of the wrong type is an error, as is a top-level
// value that is not an object.
TEST(SavedAccountTest, DecodingRules) {
  auto loose = decodeSavedAccount(R"({"TOKEN":"t","base_url":null,"other":[1],"User_ID":"u"})");
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(loose->Token, "t");
  EXPECT_EQ(loose->BaseURL, "");
  EXPECT_EQ(loose->UserID, "u");

  auto empty = decodeSavedAccount("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, savedAccount{});

  auto number = decodeSavedAccount(R"({"token": 12})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(),
            "json: cannot unmarshal number into Go struct field savedAccount.token of type string");
  EXPECT_FALSE(decodeSavedAccount("[]"));
  EXPECT_FALSE(decodeSavedAccount("{"));
}

}  // namespace
}  // namespace kestovan::bot::weixin
