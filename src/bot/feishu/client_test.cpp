/*
 * Drives the Feishu API client against a fake platform and checks both what the client returns and
 * what the platform received. Most cases share a fixture holding a fake clock, the fake server and
 * a context; its helpers point a client at them and build the requests used repeatedly. A typical
 * case queues a failure or stores a resource on the fake, makes a call, then compares the result
 * with the recorded requests. Those records add up over a test, so the counts are cumulative, and
 * a token cached by an early call shapes what later calls send. Path expansion,
 * Content-Disposition parsing and base URL selection are checked as plain functions without a
 * server.
 */
#include "bot/feishu/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "netclient/http.h"
#include "testvendor/feishu.h"
#include "testvendor/feishu_https_testing.h"

namespace kestovan::bot::feishu {
namespace {

using testvendor::FeishuFake;

constexpr std::string_view kSecret = "secret-test";

// GoogleTest builds a new fixture for each TEST_F, so the clock, the recorded requests and the
// issued tokens start afresh in each case.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a fake that did not start is
  // reported once with its own message instead of as a string of failed calls.
  void SetUp() override { ASSERT_FALSE(fake.Err()) << fake.Err().Message(); }

  // The client gets a pointer to the fixture's clock, so advancing that clock ages the cached
  // token. A client built from these settings must not outlive the fixture.
  ClientSettings settings() {
    return {.appID = "cli_test",
            .appSecret = std::string(kSecret),
            .baseURL = fake.URL(),
            .clock = &clock};
  }

  Request botInfo() { return {.method = "GET", .path = "/open-apis/bot/v3/info"}; }

  // The content field is a JSON document written as a string inside the JSON body, hence the raw
  // literal rather than a nested object.
  Request create(std::string chat = "oc_1") {
    return {.method = "POST",
            .path = "/open-apis/im/v1/messages",
            .query = {{"receive_id_type", "chat_id"}},
            .body = base::Json{{"receive_id", chat},
                               {"msg_type", "text"},
                               {"content", R"({"text":"hi"})"}}};
  }

  base::FakeClock clock;
  FeishuFake fake;
  base::Context ctx = base::Background();
};

// The first call fetches a token and the second reuses it, which leaves one token request beside
// two bot info requests. The second half then walks the clock to the edge of the token's life.
TEST_F(ClientTest, TokenIsCachedUntilAMinuteBeforeItsExpiry) {
  apiClient c(settings());
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(ctx, botInfo());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->code, 0);
  }
  auto tokens = fake.Requests(testvendor::kFeishuToken);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body, (base::Json{{"app_id", "cli_test"}, {"app_secret", kSecret}}));
  auto calls = fake.Requests(testvendor::kFeishuBotInfo);
  ASSERT_EQ(calls.size(), 2u);
  // The second call is the one that proves reuse: it carries the first issued token although no
  // new token was asked for.
  EXPECT_EQ(calls[1].Header("Authorization"), "Bearer " + fake.IssuedTokens()[0]);
  EXPECT_TRUE(calls[1].Header("User-Agent").ends_with(" kestovan")) << calls[1].Header("User-Agent");

  // 7200 - 60 - 1 = 7139 seconds on, the token is still used. One second later, at 7140, it is
  // replaced, so a token with exactly a minute left already counts as expired.
  clock.Advance(std::chrono::seconds(7200 - 60 - 1));
  ASSERT_TRUE(c.Do(ctx, botInfo()));
  EXPECT_EQ(fake.Requests(testvendor::kFeishuToken).size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c.Do(ctx, botInfo()));
  EXPECT_EQ(fake.Requests(testvendor::kFeishuToken).size(), 2u);
  EXPECT_EQ(fake.Requests(testvendor::kFeishuBotInfo).back().Header("Authorization"),
            "Bearer " + fake.IssuedTokens()[1]);
}

// 9,300,000,000 seconds are 9.3e18 nanoseconds, above the signed 64-bit maximum of about 9.22e18.
// A wrapped product could put the expiry in the past, and the second call would then ask for a
// token again.
TEST(ClientTokenTest, AnOutlandishLifetimeIsStillCached) {
  base::FakeClock clock;
  // Seconds whose nanoseconds do not fit 64 bits.
  FeishuFake fake({.token_expire = 9'300'000'000});
  ASSERT_FALSE(fake.Err()) << fake.Err().Message();
  apiClient c({.appID = "cli_test", .appSecret = std::string(kSecret), .baseURL = fake.URL(),
               .clock = &clock});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.TenantToken(base::Background()));
  EXPECT_EQ(fake.Requests(testvendor::kFeishuToken).size(), 1u);
  // The lifetime the platform named is roughly 295 years, yet a token 365 days old is renewed. The
  // client therefore has to keep such a token for no more than a year.
  clock.Advance(std::chrono::hours(24 * 365));
  ASSERT_TRUE(c.TenantToken(base::Background()));
  EXPECT_EQ(fake.Requests(testvendor::kFeishuToken).size(), 2u);
}

TEST_F(ClientTest, RefusedTokenIsDroppedAndTheCallRepeatedOnce) {
  apiClient c(settings());
  ASSERT_TRUE(c.Do(ctx, botInfo()));
  // The client still holds a token it believes valid, so it learns of the refusal only from the
  // platform's answer to the next call.
  fake.InvalidateTokens();
  auto r = c.Do(ctx, botInfo());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->code, 0);
  // The refused attempt, a new token and the repetition add up to two token requests in total and
  // 1 + 2 = 3 bot info requests.
  EXPECT_EQ(fake.Requests(testvendor::kFeishuToken).size(), 2u);
  EXPECT_EQ(fake.Requests(testvendor::kFeishuBotInfo).size(), 3u);

  // A platform that keeps refusing: one repetition, then the answer as it is.
  fake.FailCode(testvendor::kFeishuBotInfo, 99991668, "token expired", 2);
  // The failure is queued for two requests, enough to refuse the first attempt and its repetition.
  // The caller then gets the refusal as a response with its code, not as an error.
  r = c.Do(ctx, botInfo());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 99991668);
  // Three earlier requests plus two attempts make five; a sixth would mean that the client repeats
  // more than once.
  EXPECT_EQ(fake.Requests(testvendor::kFeishuBotInfo).size(), 5u);

  // Downloads and raw GETs renew the same way.
  fake.SetResource("om_1", "f_1", "bytes");
  fake.InvalidateTokens();
  auto d = c.Fetch(ctx,
                   {.path = "/open-apis/im/v1/messages/:message_id/resources/:file_key",
                    .pathParams = {{"message_id", "om_1"}, {"file_key", "f_1"}},
                    .query = {{"type", "file"}}},
                   100);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->bytes, "bytes");
  // Invalidated again because Fetch has just renewed the token; otherwise RawGet would start with
  // a good one and its renewal would go untested.
  fake.InvalidateTokens();
  auto raw = c.RawGet(ctx, "/open-apis/bot/v3/info");
  ASSERT_TRUE(raw);
  // RawGet hands back the body text itself, so the platform's code has to be parsed out here. The
  // default of -1 makes an answer without a code fail the check.
  EXPECT_EQ(base::ParseJson(*raw)->value("code", -1), 0);
}

// Error messages may be logged or shown, so they must not carry the app secret, even when the
// platform's own answer repeats it.
TEST_F(ClientTest, TokenFailuresNameNoSecret) {
  {
    ClientSettings s = settings();
    s.appSecret = "wrong-secret";
    apiClient c(s);
    auto r = c.Do(ctx, botInfo());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "feishu tenant token: app secret invalid (code 10014)");
    // When no token can be had, the call ends there and the bot info request is not sent.
    EXPECT_TRUE(fake.Requests(testvendor::kFeishuBotInfo).empty());
  }
  apiClient c(settings());
  // A refusal is not cached: the next call asks again.
  fake.FailCode(testvendor::kFeishuToken, 10014, "bad secret-test");
  auto r = c.Do(ctx, botInfo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find(kSecret), std::string::npos) << r.error().Message();
  // The same check on the other failure path: an HTTP error whose plain text body echoes the
  // secret, where the body is otherwise quoted in the message.
  fake.FailHTTP(testvendor::kFeishuToken, 500, "echo secret-test");
  r = c.Do(ctx, botInfo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find(kSecret), std::string::npos) << r.error().Message();
  // Both queued failures are used up and neither left anything behind in the client, so this call
  // gets a token and succeeds.
  EXPECT_TRUE(c.Do(ctx, botInfo()));

  // Without credentials nothing is sent.
  const size_t before = fake.Requests().size();
  // The app secret is left out. The request count taken just before shows that the client refuses
  // by itself, without a round trip.
  apiClient none({.appID = "cli_test", .baseURL = fake.URL(), .clock = &clock});
  EXPECT_FALSE(none.TenantToken(ctx));
  EXPECT_EQ(fake.Requests().size(), before);
}

// Characters outside the unreserved set are percent-encoded, so a slash, question mark or hash
// inside a value cannot split the path or start a query. Dots stay as they are within a longer
// value, but a value that is exactly "." or ".." is encoded, since it would otherwise be a dot
// segment that URL handling may resolve away.
TEST(ExpandPathTest, EachValueIsOneSegment) {
  struct Case {
    std::string value;
    std::string segment;
  };
  const Case cases[] = {
      {"om_1-A.b~", "om_1-A.b~"},
      {"om/../x", "om%2F..%2Fx"},
      {"a?b=c#d", "a%3Fb=c%23d"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b%", "a%20b%25"},
      {"文", "%E6%96%87"},
  };
  for (const Case& c : cases) {
    Request req{.path = "/open-apis/im/v1/messages/:message_id/reply",
                .pathParams = {{"message_id", c.value}}};
    EXPECT_EQ(expandPath(req), "/open-apis/im/v1/messages/" + c.segment + "/reply") << c.value;
  }
  Request q{.path = "/a/:x/:y",
            .pathParams = {{"x", "1"}, {"y", "2"}},
            .query = {{"receive_id_type", "chat_id"}, {"q", "a b&c=d"}}};
  // The query is encoded by other rules than the path: a space becomes "+" here and "%20" in a
  // segment. Parameters keep the order in which they were given, not an alphabetical one.
  EXPECT_EQ(expandPath(q), "/a/1/2?receive_id_type=chat_id&q=a+b%26c%3Dd");
}

// The round trip for path expansion: the fake decodes the segment and must see the very value the
// caller passed, slashes and question mark included.
TEST_F(ClientTest, PathParametersReachThePlatformWhole) {
  apiClient c(settings());
  Request reply{.method = "POST",
                .path = "/open-apis/im/v1/messages/:message_id/reply",
                .pathParams = {{"message_id", "om/../x?y"}},
                .body = base::Json{{"msg_type", "text"}, {"content", R"({"text":"hi"})"}}};
  auto r = c.Do(ctx, reply);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->code, 0);
  auto got = fake.Requests(testvendor::kFeishuReply);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].params.at("message_id"), "om/../x?y");
  // An unescaped "?" in the value would have shown up here as a query.
  EXPECT_TRUE(got[0].query.empty());

  // A missing or empty parameter would change the path: refused before anything is sent.
  const size_t before = fake.Requests().size();
  // An empty value would yield "/messages//reply", a different path. The error names the parameter
  // so that the caller can tell which one is missing.
  reply.pathParams["message_id"] = "";
  r = c.Do(ctx, reply);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("\"message_id\""), std::string::npos);
  reply.pathParams.clear();
  EXPECT_FALSE(c.Do(ctx, reply));
  EXPECT_EQ(fake.Requests().size(), before);
}

TEST_F(ClientTest, MultipartFormIsEncodedIntoTheBody) {
  apiClient c(settings());
  // The length is given because the bytes contain a NUL, at which a plain C string would end: 16
  // bytes in all. The "--x" between line breaks imitates a boundary line, which must pass through
  // as content.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\r\n--x\r\n", 16);
  Request up{.method = "POST",
             .path = "/open-apis/im/v1/images",
             .form = {{.name = "image_type", .value = "message"},
                      {.name = "image", .value = bytes, .fileName = "a.png",
                       .contentType = "image/png"}}};
  auto r = c.Do(ctx, up);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->code, 0) << r->raw;
  EXPECT_FALSE(r->data.value("image_key", "").empty());

  auto got = fake.Requests(testvendor::kFeishuImageUpload);
  ASSERT_EQ(got.size(), 1u);
  const std::string ct = got[0].Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  const std::string boundary = ct.substr(ct.find('=') + 1);
  // The fixed prefix has 9 characters and is followed by 32 more, 41 in all. The boundary differs
  // between requests, so the test reads it from the header instead of expecting a constant.
  EXPECT_EQ(boundary.size(), std::string("kestovan-").size() + 32);
  // The body is compared byte for byte: each part opens with "--" and the boundary, a blank line
  // ends its headers, and the last boundary has a further "--". A plain field carries no
  // Content-Type, and the file's bytes are neither escaped nor re-encoded.
  EXPECT_EQ(got[0].raw, "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"image_type\"\r\n\r\n"
                            "message\r\n--" +
                            boundary +
                            "\r\nContent-Disposition: form-data; name=\"image\"; "
                            "filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
                            bytes + "\r\n--" + boundary + "--\r\n");

  // A file part without a type is an octet stream; quotes in names cannot end the parameter.
  up = {.method = "POST",
        .path = "/open-apis/im/v1/files",
        .form = {{.name = "file_type", .value = "stream"},
                 {.name = "file_name", .value = "a\"b.bin"},
                 {.name = "file", .value = "data", .fileName = "a\"b\r\n.bin"}}};
  r = c.Do(ctx, up);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0) << r->raw;
  got = fake.Requests(testvendor::kFeishuFileUpload);
  ASSERT_EQ(got.size(), 1u);
  const testvendor::FeishuFormPart* file = got[0].Part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->content_type, "application/octet-stream");
  // The name holds a quote and a line break. Written raw, the quote would close the filename
  // parameter and the line break would start a new header line; the fake reading the name back
  // whole shows that they were escaped.
  EXPECT_EQ(file->file_name, "a\"b\r\n.bin");
  EXPECT_EQ(got[0].Part("file_name")->value, "a\"b.bin");
}

// Do has two kinds of outcome. A JSON answer comes back as a response, whatever its status, and
// the caller looks at its code; an answer that is not JSON, or none at all, is an error. The
// exception is an empty body with status 200, a response marked empty.
TEST_F(ClientTest, AnswersAndFailures) {
  apiClient c(settings());
  // Fetched up front so that the token's text is known: one case below has the platform echo it,
  // and the last check looks for it in a transport error.
  auto token = c.TenantToken(ctx);
  ASSERT_TRUE(token);

  // A platform code comes back as the response, whatever the HTTP status.
  fake.FailCode(testvendor::kFeishuCreate, 230011, "message not found");
  auto r = c.Do(ctx, create());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 230011);
  EXPECT_EQ(r->msg, "message not found");
  r = c.Do(ctx, {.method = "GET", .path = "/open-apis/none"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->code, 404);

  r = c.Do(ctx, create());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_TRUE(r->data.value("message_id", "").starts_with("om_"));

  struct Case {
    int status;
    std::string body;
    std::string error;  // "" = an empty response
  };
  const Case cases[] = {
      {502, "<html>bad gateway</html>", "feishu http 502: <html>bad gateway</html>"},
      {500, "echo Bearer " + *token, "feishu http 500: echo Bearer [redacted]"},
      {200, "not json", "feishu http 200: the answer is not JSON: not json"},
      {500, "", "feishu http 500: "},
      {200, "", ""},
  };
  for (const Case& k : cases) {
    // A failure is queued anew for each row, and the create call right after it uses it up.
    fake.FailHTTP(testvendor::kFeishuCreate, k.status, k.body);
    r = c.Do(ctx, create());
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->empty);
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r) << k.body;
      EXPECT_EQ(r.error().Message(), k.error);
    }
  }

  // A JSON failure without a platform code (a proxy's answer) is no success.
  fake.FailHTTP(testvendor::kFeishuCreate, 502, R"({"message":"bad gateway"})");
  r = c.Do(ctx, create());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 502);
  // Callers take code 0 as success, so a body without a code must not read as 0 when the HTTP
  // status says failure. The message is then made from the status.
  EXPECT_NE(r->code, 0);
  EXPECT_EQ(r->msg, "http 502");
  fake.FailHTTP(testvendor::kFeishuCreate, 503, R"({"code":0,"msg":"busy"})");
  r = c.Do(ctx, create());
  ASSERT_TRUE(r);
  // Here the body claims code 0 under status 503. The status wins for the code, while the body's
  // own message is kept.
  EXPECT_NE(r->code, 0);
  EXPECT_EQ(r->msg, "busy");

  // A connection dropped mid-answer is a transport failure, visible as such.
  fake.Drop(testvendor::kFeishuCreate);
  r = c.Do(ctx, create());
  ASSERT_FALSE(r);
  // The transport error is looked up by type within the returned error, so callers can tell a
  // reset connection from a platform refusal without matching text.
  const auto* te = base::As<netclient::TransportError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_TRUE(te->ConnReset()) << r.error().Message();
  EXPECT_EQ(r.error().Message().find(*token), std::string::npos);
}

TEST_F(ClientTest, RequestTimeOutIsATransportTimeOut) {
  ClientSettings s = settings();
  s.timeout = std::chrono::milliseconds(200);
  apiClient c(s);
  // The token is fetched before the delay is set, so the time-out can only come from the bot info
  // request.
  ASSERT_TRUE(c.TenantToken(ctx));
  fake.SetDelay(testvendor::kFeishuBotInfo, std::chrono::seconds(5));
  auto r = c.Do(ctx, botInfo());
  ASSERT_FALSE(r);
  EXPECT_TRUE(netclient::IsTimeout(r.error())) << r.error().Message();
}

// The one extra byte is what tells a file of exactly the limit from a longer one. "hello" with
// limit 5 is complete; with limit 3 it comes back as the 4 bytes "hell", marked truncated. Callers
// must check that mark, since the bytes alone exceed the limit they asked for.
TEST_F(ClientTest, FetchReadsAtMostOneByteOverTheLimit) {
  apiClient c(settings());
  auto fetch = [&](std::string key, size_t max) {
    return c.Fetch(ctx,
                   {.path = "/open-apis/im/v1/messages/:message_id/resources/:file_key",
                    .pathParams = {{"message_id", "om_1"}, {"file_key", key}},
                    .query = {{"type", "file"}}},
                   max);
  };
  fake.SetResource("om_1", "f_cn", "hello", "报告 1.pdf");
  fake.SetResource("om_1", "f_plain", "hello", "a b.txt", "text/plain");
  fake.SetResource("om_1", "f_none", "{\"code\":5}", "", "application/octet-stream");

  auto d = fetch("f_cn", 5);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->bytes, "hello");
  EXPECT_FALSE(d->truncated);
  EXPECT_EQ(d->fileName, "报告 1.pdf");
  d = fetch("f_plain", 3);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, "hell");
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(d->fileName, "a b.txt");
  // Bytes that happen to look like JSON are still the file.
  d = fetch("f_none", 100);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, 0);
  EXPECT_EQ(d->bytes, "{\"code\":5}");
  EXPECT_EQ(d->fileName, "");
  // A JSON answer gives the platform's code and message.
  d = fetch("f_missing", 100);
  // A platform refusal is a response with a code and no bytes, as it is for Do, so a caller has to
  // check the code before using the content.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 400);
  EXPECT_EQ(d->code, 234003);
  EXPECT_EQ(d->msg, "file not in message");
  EXPECT_TRUE(d->bytes.empty());
  fake.FailHTTP(testvendor::kFeishuResource, 503, "busy");
  d = fetch("f_plain", 100);
  // A failure that is not JSON has no platform code to report and becomes an error, worded as for
  // Do.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "feishu http 503: busy");
}

// The extended filename* parameter wins over filename wherever it stands, and its charset is
// converted to UTF-8: %E9 in ISO-8859-1 becomes "é". If it is malformed or decodes to invalid
// UTF-8, as the single byte FF does, the plain filename is used. No name at all gives an empty
// string.
TEST(ContentDispositionTest, FileNames) {
  struct Case {
    std::string header;
    std::string name;
  };
  const Case cases[] = {
      {R"(attachment; filename="a.txt")", "a.txt"},
      {"attachment; filename=plain.bin", "plain.bin"},
      {R"(attachment; FILENAME="x\"y.txt")", "x\"y.txt"},
      {R"(attachment; filename="semi;colon.txt"; size=3)", "semi;colon.txt"},
      {R"(attachment; filename*=UTF-8''%E6%96%87%20a.pdf; filename="fallback.pdf")", "文 a.pdf"},
      {R"(attachment; filename="fallback.pdf"; filename*=utf-8'zh'%E6%96%87.pdf)", "文.pdf"},
      {R"(attachment; filename*=iso-8859-1''caf%E9.txt)", "café.txt"},
      {R"(attachment; filename*=UTF-8''%FF.bin; filename="ok.bin")", "ok.bin"},
      {R"(attachment; filename*=broken; filename="ok.bin")", "ok.bin"},
      {"inline", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(contentDispositionName(c.header), c.name) << c.header;
}

// The whole trimmed name must match: "larksuite" begins with "lark" but falls back to the Feishu
// address, as the empty name does.
TEST(OpenBaseTest, LarkIsChosenByItsTrimmedNameInAnyCase) {
  EXPECT_EQ(OpenBase(" LARK "), OpenBase("lark"));
  EXPECT_NE(OpenBase("lark"), OpenBase("feishu"));
  EXPECT_EQ(OpenBase(""), OpenBase("feishu"));
  EXPECT_EQ(OpenBase("larksuite"), OpenBase("feishu"));
  EXPECT_TRUE(OpenBase("feishu").starts_with("https://"));
  EXPECT_TRUE(LarkAccountsBase().starts_with("https://"));
}

// The threads start with no token cached, so they also contend for the first fetch. Each failed
// call is left out of the count, and 4 threads with 3 calls each must reach 12.
TEST_F(ClientTest, ConcurrentCallsShareTheClient) {
  apiClient c(settings());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        if (auto r = c.Do(ctx, create()); r && r->code == 0) ++ok;
      }
    });
  }
  // The threads hold references to the client, the context and the counter, so they must finish
  // before the count is read and before those objects go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(fake.Messages().size(), 12u);
}

// Runs only in a build with test endpoints and the test host names; in other builds the official
// address would not lead to the fake, and the case is skipped.
TEST(ClientHTTPSTest, OfficialNamesOverTLS) {
#ifndef KESTOVAN_TEST_ENDPOINTS
  GTEST_SKIP() << "ConnectTo needs a build with test endpoints";
#endif
  if (OpenBase("lark") != "https://open.lark.test") {
    GTEST_SKIP() << "a build without the test hosts";
  }
  testvendor::FeishuHTTPSFake tls;
  ASSERT_TRUE(tls.ready());
  apiClient c({.appID = "cli_test",
               .appSecret = std::string(kSecret),
               .baseURL = OpenBase("lark"),
               .transport = tls.Options()});
  auto r = c.Do(base::Background(), {.path = "/open-apis/bot/v3/info"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->code, 0);
  auto got = tls.fake().Requests(testvendor::kFeishuBotInfo);
  ASSERT_EQ(got.size(), 1u);
  // The connection is redirected to the fake, but the request must still carry the official host
  // name.
  EXPECT_EQ(got[0].Header("Host"), "open.lark.test");

  // Without the fake's authority the certificate is refused.
  apiClient untrusted({.appID = "cli_test",
                       .appSecret = std::string(kSecret),
                       .baseURL = OpenBase("lark"),
                       .transport = {.ConnectTo = tls.Options().ConnectTo}});
  // Only the redirection is kept from the fake's options. The connection therefore still reaches
  // the same server and has to fail on its certificate, not for want of a route.
  EXPECT_FALSE(untrusted.TenantToken(base::Background()));
}

}  // namespace
}  // namespace kestovan::bot::feishu
