/*
 * Tests the login from the HTTP requests to the files on disk, against a local fake of the iLink
 * API and a clock moved by hand. The fixture supplies a temporary state folder, the fake, the
 * clock and an environment override that leads the code to them. Tests of the console flow run
 * Login on a second thread while drive() advances the clock; tests of PollLogin call it directly
 * with a ready-made session. Replies must be queued or scripted before the call that uses them.
 * Most checks then look at the result, the printed text, the recorded requests or the saved files.
 */
#include "bot/weixin/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"
#include "testvendor/ilink.h"
#include "testvendor/ilink_https_testing.h"

namespace kestovan::bot::weixin {
namespace {

using testvendor::IlinkBot;
using testvendor::IlinkFake;
using testvendor::IlinkLoginStep;

// The console login and StartLogin begin at the default base, which only test builds can aim at
// a fake.
#ifdef KESTOVAN_TEST_ENDPOINTS
#define LOGIN_REQUIRE_TEST_ENDPOINTS()
#else
// A macro and not a function, because GTEST_SKIP returns from the function it stands in and so
// must expand in the test body itself.
#define LOGIN_REQUIRE_TEST_ENDPOINTS() \
  GTEST_SKIP() << "the default iLink base is fixed in this build"
#endif

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as "", so comparing
// two files only means something when one is known to exist.
std::string loginReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns 0 when stat fails, so a missing file cannot match an expected mode. The mask drops the
// file-type bits, which would otherwise sit above 0600.
mode_t loginModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A host of the first allowed iLink domain.
std::string loginHost(std::string_view sub) {
  // For example, loginHost("sh") is "sh." followed by the first allowed domain.
  return std::string(sub) + "." + AllowedIlinkDomains().front();
}

// A state folder and the fake, with the default base aimed at the fake.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a fake that
    // did not start.
    ASSERT_FALSE(ilink_.Err());
    // Built here and not in a constructor, because the fake's URL is part of the override.
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_STATE_HOME", state_.path()},
                                                    {"KESTOVAN_TEST_ILINK_BASE", ilink_.URL()}});
  }

  std::string accounts() const { return state_ / "weixin/accounts"; }
  std::string accountFile(std::string_view id) const {
    return accounts() + "/" + std::string(id) + ".json";
  }
  // Makes the folder when needed and writes the raw text, so a test can plant files that
  // saveAccount would not produce. The stream is a temporary and closes at the end of the
  // statement, so the content can be read right after the call.
  void writeAccount(std::string_view name, std::string_view content) {
    std::filesystem::create_directories(accounts());
    std::ofstream(accounts() + "/" + std::string(name)) << content;
  }
  // A session as StartLogin would leave it, but with the fake's URL put in directly. Tests that
  // only poll therefore work in builds where the default base is fixed.
  LoginSession session() const {
    return LoginSession{"qr-1", "qr-1", "", ilink_.URL(), base::Time{}};
  }

  // Runs fn on a task of its own, moving the fake clock on by a second whenever the code under
  // test sleeps, until fn returns.
  template <class F>
  auto drive(F fn) {
    // std::launch::async forces a thread of its own; a deferred task would not start until get()
    // and the loop would never see it ready.
    auto done = std::async(std::launch::async, fn);
    // Each pass moves the clock by one second at most, so the cap has to stay above the longest
    // wait under test, the 480 one-second sleeps of the default time-out.
    for (int i = 0; i < 5000 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         ++i) {
      // The wait is bounded at 20 ms of real time, so the loop soon looks again at a task that has
      // returned and will not sleep any more.
      if (clock_.BlockUntilWaiters(1, std::chrono::milliseconds(20))) {
        clock_.Advance(std::chrono::seconds(1));
      }
    }
    // Hands on the return value of fn, or the exception it threw.
    return done.get();
  }

  // The override is declared last and so destroyed first: the environment is restored while the
  // fake and the folder it names still exist.
  testsupport::TempDir state_;
  IlinkFake ilink_;
  base::FakeClock clock_;
  std::optional<base::env::ScopedOverride> env_;
};

// Takes one login through five polls: waiting, scanned, no status, an unknown status and
// confirmed. It then checks the returned result, the console text, the requests and the files.
TEST_F(LoginTest, ConsoleLoginFollowsTheStatusesAndSavesTheAccount) {
  LOGIN_REQUIRE_TEST_ENDPOINTS();
  ilink_.ScriptLogin({IlinkLoginStep::Status("wait"), IlinkLoginStep::Status("scaned"),
                      IlinkLoginStep::Raw(base::Json::object()),  // no status at all
                      IlinkLoginStep::Status("busy"),
                      IlinkLoginStep::Confirmed({.bot_id = "bot-1@im.bot",
                                                 .token = "tok-1",
                                                 .base_url = "https://" + loginHost("sh"),
                                                 .user_id = "wx-owner"})});
  std::ostringstream out;
  auto result =
      drive([&] { return Login(base::Background(), &out, std::chrono::seconds(60), clock_); });
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result,
            (LoginResult{"bot-1@im.bot", "tok-1", "https://" + loginHost("sh"), "wx-owner"}));
  // "wait" and the missing status each print a dot, "scaned" prints its own line, and "busy" is
  // shown as it came. The confirming poll prints nothing, because Login returns before it reaches
  // the output code.
  EXPECT_EQ(out.str(),
            "请使用微信扫描以下二维码链接：\nhttps://qr.ilink.test/qr-1\n"
            ".\n已扫码，请在微信里确认...\n.\n二维码状态: busy\n");

  // One poll a second, each with the code, none with a credential.
  EXPECT_EQ(clock_.Sleeps(), std::vector<base::Duration>(5, std::chrono::seconds(1)));
  const auto polls = ilink_.vendor().Requests(testvendor::kIlinkQRStatusPath);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_EQ(polls[0].target, "/ilink/bot/get_qrcode_status?qrcode=qr-1");
  EXPECT_EQ(polls[0].Header("iLink-App-Id"), "bot");
  EXPECT_EQ(polls[0].Header("iLink-App-ClientVersion"), "131584");
  // The login runs before there is a token, so its requests must carry no credential.
  EXPECT_FALSE(polls[0].HasHeader("Authorization"));

  // Two identical files, private, in a private folder; saved at the fifth second.
  const std::string expected =
      "{\n"
      "  \"token\": \"tok-1\",\n"
      "  \"base_url\": \"https://" +
      loginHost("sh") +
      "\",\n"
      "  \"user_id\": \"wx-owner\",\n"
      "  \"saved_at\": \"2023-11-14T22:13:25Z\",\n"
      "  \"ilink_bot_id\": \"bot-1@im.bot\"\n"
      "}";
  // The stamp in the expected text is the fake clock's start, 22:13:20, plus the five one-second
  // sleeps.
  EXPECT_EQ(loginReadFile(accountFile("bot-1@im.bot")), expected);
  EXPECT_EQ(loginReadFile(accountFile("default")), expected);
  EXPECT_EQ(loginModeOf(accountFile("bot-1@im.bot")), 0600u);
  EXPECT_EQ(loginModeOf(accountFile("default")), 0600u);
  EXPECT_EQ(loginModeOf(accounts()), 0700u);
  // Both folder levels are created by the save, so the parent needs the private mode as well.
  EXPECT_EQ(loginModeOf(state_ / "weixin"), 0700u);
  EXPECT_TRUE(HasSavedAccount("bot-1@im.bot"));
}

TEST_F(LoginTest, StartLoginReadsTheCodeAndFailsClearly) {
  LOGIN_REQUIRE_TEST_ENDPOINTS();
  // An empty link is allowed: only the code itself is required.
  ilink_.QueueQRCode("code-1", "");
  auto s = StartLogin(base::Background(), clock_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->SessionKey, "code-1");
  EXPECT_EQ(s->QRCode, "code-1");
  EXPECT_EQ(s->QRCodeURL, "");
  EXPECT_EQ(s->BaseURL, ilink_.URL());
  EXPECT_EQ(s->StartedAt, clock_.Now());
  EXPECT_EQ(ilink_.vendor().Requests()[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");

  // Without a link the console prints the code itself.
  ilink_.QueueQRCode("code-2", "");
  ilink_.ScriptLogin({IlinkLoginStep::Confirmed({.bot_id = "b", .token = "t"})});
  std::ostringstream out;
  // The empty duration is zero, which Login turns into its default time-out. The first poll
  // already confirms, so no dot follows the code in the output.
  ASSERT_TRUE(drive([&] { return Login(base::Background(), &out, {}, clock_); }));
  EXPECT_EQ(out.str(), "请使用微信扫描以下二维码链接：\ncode-2\n");

  struct Case {
    testvendor::Reply reply;
    std::string error;
  };
  // Longer than the 200 bytes an error keeps, so the cut can be seen in the expected message.
  const std::string long_body(300, 'x');
  Case cases[] = {
      {testvendor::Reply::Text(502, "bad gateway"), "fetch qr code: HTTP 502: bad gateway"},
      {testvendor::Reply::Text(500, long_body),
       "fetch qr code: HTTP 500: " + long_body.substr(0, 200)},
      {testvendor::Reply::JSON(200, "[1]"),
       "fetch qr code: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {testvendor::Reply::JSON(200, "{"), ""},
      {testvendor::Reply::JSON(200, R"({"qrcode": null})"), "weixin qr response missing qrcode"},
      {testvendor::Reply::JSON(200, R"({"qrcode": ""})"), "weixin qr response missing qrcode"},
      {testvendor::Reply::JSON(200, R"({"ret": 0})"), "weixin qr response missing qrcode"},
  };
  for (Case& c : cases) {
    ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRCodePath), c.reply);
    auto failed = StartLogin(base::Background(), clock_);
    ASSERT_FALSE(failed) << c.error;
    // An empty expected text marks the case of broken JSON, where only the prefix is checked and
    // the parser's own wording is left open.
    if (c.error.empty()) {
      EXPECT_TRUE(failed.error().Message().starts_with("fetch qr code: json: "))
          << failed.error().Message();
    } else {
      EXPECT_EQ(failed.error().Message(), c.error);
    }
    // Only failures of the request or of its parsing wrap a cause. The "missing qrcode" error is
    // made by StartLogin itself and has none to check.
    if (failed.error().Message().starts_with("fetch qr code: ")) {
      EXPECT_EQ(failed.error().Causes().size(), 1u);  // the cause stays inspectable
    }
  }

  // A code sent as a number is kept as written; the image link likewise.
  ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRCodePath),
                          testvendor::Reply::JSON(200, R"({"qrcode": 123456789012345678901234,
                                                           "qrcode_img_content": null})"));
  auto numeric = StartLogin(base::Background(), clock_);
  ASSERT_TRUE(numeric) << numeric.error().Message();
  // 24 digits fit no 64-bit integer, and a double would round them, so equality shows that the
  // number never went through a numeric type.
  EXPECT_EQ(numeric->QRCode, "123456789012345678901234");
  EXPECT_EQ(numeric->QRCodeURL, "");
}

// Feeds PollLogin one reply at a time and checks what it reports and where the session points
// afterwards. A refused redirect is not an error: the status still comes through and the base
// stays at the fake.
TEST_F(LoginTest, PollStatusesAndRedirects) {
  const std::string good = loginHost("redirect");
  struct Case {
    IlinkLoginStep step;
    std::string status;
    std::string base;  // the session's base afterwards
    std::string error;
  };
  const std::string fake = ilink_.URL();
  Case cases[] = {
      {IlinkLoginStep::Status("wait"), "wait", fake, ""},
      {IlinkLoginStep::Status("scaned"), "scaned", fake, ""},
      {IlinkLoginStep::Raw(base::Json{{"status", nullptr}}), "<nil>", fake, ""},
      {IlinkLoginStep::Status("expired"), "expired", fake, "weixin qr code expired; rerun login"},
      {IlinkLoginStep::Redirect(good), "scaned_but_redirect", "https://" + good, ""},
      {IlinkLoginStep::Redirect(good + ":8443"), "scaned_but_redirect", "https://" + good + ":8443",
       ""},
      {IlinkLoginStep::Status("scaned_but_redirect"), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect(""), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect("evil.example"), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect(good + "/x"), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect("u@" + good), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect(good + "@evil.example"), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect("evil.example?" + good), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect("evil.example#" + good), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect("https://" + good), "scaned_but_redirect", fake, ""},
      {IlinkLoginStep::Redirect("127.0.0.1:1"), "scaned_but_redirect", fake, ""},
  };
  for (Case& c : cases) {
    // A fresh session for each case, so an accepted redirect does not send the next case's poll to
    // another host.
    LoginSession s = session();
    // The body is queued directly as the next reply, so the poll gets exactly this step and no
    // script has to be kept in pace.
    ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRStatusPath),
                            testvendor::Reply::JSON(200, base::CompactJson(c.step.body)));
    LoginPoll poll = PollLogin(base::Background(), &s, clock_);
    EXPECT_EQ(poll.Status, c.status) << c.step.body.dump();
    EXPECT_EQ(s.BaseURL, c.base) << c.step.body.dump();
    // An empty expected text stands for no error.
    EXPECT_EQ(poll.Err.Message(), c.error) << c.step.body.dump();
    EXPECT_FALSE(poll.Result);
  }

  // The code is sent escaped as a query value.
  LoginSession odd = session();
  // Holds characters that would change the query if sent raw: & would end the value and = could be
  // read as a separator. The space becomes +, and é is escaped as its two UTF-8 bytes, C3 and A9.
  odd.QRCode = "a b&c=d/é";
  ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRStatusPath),
                          testvendor::Reply::JSON(200, R"({"status":"wait"})"));
  EXPECT_EQ(PollLogin(base::Background(), &odd, clock_).Status, "wait");
  EXPECT_EQ(ilink_.vendor().Requests().back().target,
            "/ilink/bot/get_qrcode_status?qrcode=a+b%26c%3Dd%2F%C3%A9");

  // No session, no code, and a failing request: no status.
  EXPECT_EQ(PollLogin(base::Background(), nullptr, clock_).Err.Message(),
            "weixin login session is missing");
  LoginSession empty = session();
  // A session without a code is treated like no session at all and fails before any request is
  // made.
  empty.QRCode.clear();
  EXPECT_EQ(PollLogin(base::Background(), &empty, clock_).Err.Message(),
            "weixin login session is missing");
  ilink_.FailHTTP(testvendor::kIlinkQRStatusPath, 503, "down");
  LoginSession s = session();
  LoginPoll failed = PollLogin(base::Background(), &s, clock_);
  EXPECT_EQ(failed.Err.Message(), "HTTP 503: down");
  // The query failed, so there is no status to report, unlike an expired code, which gives both a
  // status and an error.
  EXPECT_EQ(failed.Status, "");
}

TEST_F(LoginTest, ConfirmedPayloads) {
  // Taken from the code and not written out, so the expected values hold whether or not this build
  // can aim the default base at the fake.
  const std::string fallback = DefaultAPIBase();
  struct Case {
    std::string body;
    std::optional<LoginResult> result;
    std::string error;
  };
  // The base that passes the account check; the other rows that carry a base or leave it out end
  // at the fallback.
  const std::string sh = "https://" + loginHost("sh");
  Case cases[] = {
      {R"({"status":"confirmed","ilink_bot_id":"b1","bot_token":"t1","baseurl":")" + sh +
           R"(","ilink_user_id":"u1"})",
       LoginResult{"b1", "t1", sh, "u1"}, ""},
      // No base URL: the default; no user: empty.
      {R"({"status":"confirmed","ilink_bot_id":"b2","bot_token":"t2"})",
       LoginResult{"b2", "t2", fallback, ""}, ""},
      {R"({"status":"confirmed","ilink_bot_id":"b3","bot_token":"t3","baseurl":null,"ilink_user_id":null})",
       LoginResult{"b3", "t3", fallback, ""}, ""},
      // A base URL that is not https on an iLink host is not kept.
      {R"({"status":"confirmed","ilink_bot_id":"b4","bot_token":"t4","baseurl":"https://evil.example"})",
       LoginResult{"b4", "t4", fallback, ""}, ""},
      {R"({"status":"confirmed","ilink_bot_id":"b5","bot_token":"t5","baseurl":"http://)" +
           loginHost("sh") + R"("})",
       LoginResult{"b5", "t5", fallback, ""}, ""},
      // IDs as numbers keep their digits.
      {R"({"status":"confirmed","ilink_bot_id":98765432109876543210,"bot_token":"t6","ilink_user_id":12})",
       LoginResult{"98765432109876543210", "t6", fallback, "12"}, ""},
      {R"({"status":"confirmed","bot_token":"t"})", std::nullopt,
       "weixin qr confirmed but credential payload is incomplete"},
      {R"({"status":"confirmed","ilink_bot_id":"b","bot_token":null})", std::nullopt,
       "weixin qr confirmed but credential payload is incomplete"},
      {R"({"status":"confirmed","ilink_bot_id":"","bot_token":"t"})", std::nullopt,
       "weixin qr confirmed but credential payload is incomplete"},
  };
  for (Case& c : cases) {
    ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRStatusPath),
                            testvendor::Reply::JSON(200, c.body));
    LoginSession s = session();
    LoginPoll poll = PollLogin(base::Background(), &s, clock_);
    // The status stays "confirmed" for the incomplete payloads too: it is what the API reported,
    // not whether the login worked.
    EXPECT_EQ(poll.Status, "confirmed");
    EXPECT_EQ(poll.Err.Message(), c.error) << c.body;
    EXPECT_EQ(poll.Result, c.result) << c.body;
    // Rows without a result have saved nothing under their ID, so there is no file to compare.
    if (!c.result) continue;
    auto saved = loadSavedAccount(c.result->AccountID);
    ASSERT_TRUE(saved) << saved.error().Message();
    // The clock is not moved in this test, so the stamp is its start time. For the numeric row,
    // 98765432109876543210 is larger than an unsigned 64-bit integer can hold, yet it must come
    // back digit for digit as the account ID and file name.
    EXPECT_EQ(*saved, (savedAccount{c.result->Token, c.result->BaseURL, c.result->UserID,
                                    "2023-11-14T22:13:20Z", c.result->AccountID}));
    // The latest login is the default account.
    EXPECT_EQ(loginReadFile(accountFile("default")),
              loginReadFile(accountFile(c.result->AccountID)));
  }
}

// The account ID comes from the server's reply and becomes a file name, so one that would name
// another folder must be refused. Polling, saving and loading are expected to give the same
// message, and the two lookups that return no error answer "" and false.
TEST_F(LoginTest, RefusedAccountIDsSaveNothing) {
  for (std::string id : {".", "..", "a/b", "../escape"}) {
    ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRStatusPath),
                            testvendor::Reply::JSON(200, base::CompactJson({{"status", "confirmed"},
                                                                            {"ilink_bot_id", id},
                                                                            {"bot_token", "t"}})));
    LoginSession s = session();
    LoginPoll poll = PollLogin(base::Background(), &s, clock_);
    EXPECT_FALSE(poll.Result) << id;
    EXPECT_EQ(poll.Err.Message(),
              "weixin account id " + base::Quote(id) + " is not a plain file name");
    EXPECT_EQ(savedAccountPath(id), "") << id;
    EXPECT_EQ(saveAccount(id, "t", "", "", "").Message(), poll.Err.Message());
    EXPECT_EQ(loadSavedAccount(id).error().Message(), poll.Err.Message());
    EXPECT_FALSE(HasSavedAccount(id));
  }
  // The ID is checked before the folder is made, and the save under the bot's own ID comes before
  // the one under "default". So the first refusal ends the poll with not even the folder created.
  EXPECT_FALSE(std::filesystem::exists(accounts()));
  EXPECT_FALSE(std::filesystem::exists(state_ / "escape.json"));
}

// An expired code is an error of one poll, not of the whole login: Login prints it and asks again.
// The one scripted step answers all three polls.
TEST_F(LoginTest, ExpiredCodesKeepTheConsolePollingUntilTheDeadline) {
  LOGIN_REQUIRE_TEST_ENDPOINTS();
  ilink_.ScriptLogin({IlinkLoginStep::Status("expired")});
  std::ostringstream out;
  auto result =
      drive([&] { return Login(base::Background(), &out, std::chrono::seconds(3), clock_); });
  // The login ends with the time-out and not with the last poll's error, which only appears in the
  // output.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "weixin login timed out");
  const std::string failure = "二维码状态查询失败: weixin qr code expired; rerun login\n";
  EXPECT_EQ(out.str(), "请使用微信扫描以下二维码链接：\nhttps://qr.ilink.test/qr-1\n" + failure +
                           failure + failure);
  // Polls at seconds 1, 2 and 3: the check before the third sleep sees second 2, still ahead of
  // the deadline.
  EXPECT_EQ(ilink_.vendor().Requests(testvendor::kIlinkQRStatusPath).size(), 3u);
}

TEST_F(LoginTest, NoTimeoutMeans480SecondsAndNoWriterPrintsNothing) {
  LOGIN_REQUIRE_TEST_ENDPOINTS();
  const base::Time start = clock_.Now();
  // No steps are scripted, so the login is never confirmed and only the default time-out can end
  // it. The null writer also takes the branch that skips all output.
  auto result = drive([&] { return Login(base::Background(), nullptr, {}, clock_); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "weixin login timed out");
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(480));
  // One poll follows each sleep, the last at second 480. The loop then finds the clock on the
  // deadline and stops.
  EXPECT_EQ(ilink_.vendor().Requests(testvendor::kIlinkQRStatusPath).size(), 480u);
}

TEST_F(LoginTest, ConsoleLoginEndsWithItsContext) {
  LOGIN_REQUIRE_TEST_ENDPOINTS();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is captured as a copy of its own, and the clock is driven by hand instead of
  // through drive(), because the test must choose the moment of the cancellation.
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return Login(ctx, nullptr, std::chrono::hours(1), clock_);
  });
  // Waits until Login is asleep before its first poll. Cancelling earlier could hit the QR request
  // instead and give a different error path.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  cancel();
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::Canceled)) << result.error().Message();
  // The clock never moved, so the sleep can only have ended through the context, and no status
  // query was sent.
  EXPECT_EQ(ilink_.vendor().Requests(testvendor::kIlinkQRStatusPath).size(), 0u);

  // Ended while a status query is in flight: the query ends with it, and so does the login,
  // without waiting for the request's own time limit.
  testvendor::Gate never;
  ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRStatusPath),
                          testvendor::Reply::JSON(200, "{}").Stall(never));
  // Requests of the first half are already counted, so the wait below is relative to this number.
  const size_t before = ilink_.vendor().RequestCount();
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::ostringstream out;
  auto in_flight = std::async(std::launch::async, [&, ctx2 = ctx2] {
    return Login(ctx2, &out, std::chrono::hours(1), clock_);
  });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Ends the sleep, which lets Login send the status query that then stalls.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ilink_.vendor().WaitForRequests(before + 2));  // the code, the stalled query
  cancel2();
  // Ten seconds of real time, well under the 30-second limit of a request, so passing shows that
  // the cancellation ended the query and not the limit.
  ASSERT_EQ(in_flight.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = in_flight.get();
  // Opened only after the login has returned, so the stalled reply cannot have been what ended it.
  never.Open();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled)) << ended.error().Message();
  // The interrupted query is first reported like any failed poll. The loop then goes round, and
  // the next sleep returns at once with the context's error. The newline in the searched text is
  // the one that ends the QR link line.
  EXPECT_NE(out.str().find("\n二维码状态查询失败: "), std::string::npos) << out.str();

  // A failing first step is the error of the login.
  ilink_.FailHTTP(testvendor::kIlinkQRCodePath, 500, "no");
  // Can be called without drive(): StartLogin fails before the loop, so Login never sleeps on the
  // fake clock.
  EXPECT_EQ(Login(base::Background(), nullptr, {}, clock_).error().Message(),
            "fetch qr code: HTTP 500: no");
}

#ifdef KESTOVAN_TEST_ENDPOINTS
TEST_F(LoginTest, EachRequestHasATimeLimit) {
  testvendor::Gate never;
  ilink_.vendor().Enqueue(std::string(testvendor::kIlinkQRStatusPath),
                          testvendor::Reply::JSON(200, "{}").Stall(never));
  // A client with the proxy switched off, so the request goes straight to the fake whatever proxy
  // the machine has set.
  auto direct = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "off"});
  ASSERT_TRUE(direct);
  // Replaces the package's client for this scope with one limited to 200 ms. The limit runs in
  // real time; the fake clock plays no part in it.
  testing::ScopedIlinkClient limited(*direct, std::chrono::milliseconds(200));
  LoginSession s = session();
  LoginPoll poll = PollLogin(base::Background(), &s, clock_);
  // The time-out must stay recognisable as one, and since no reply was read the status is empty.
  EXPECT_TRUE(netclient::IsTimeout(poll.Err)) << poll.Err.Message();
  EXPECT_EQ(poll.Status, "");
  never.Open();
}

// One whole login over HTTPS under the built-in host name, with a redirect to another iLink host:
// the client trusts only the test authority, and ConnectTo brings both names to the fake.
TEST_F(LoginTest, LoginOverHTTPSWithARedirect) {
  env_.reset();
  // The new override leaves out the test base, so the login starts at the built-in address.
  env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_STATE_HOME", state_.path()}});
  auto builtin = netclient::ParseURL(BuiltInAPIBase());
  ASSERT_TRUE(builtin);
  // ConnectTo changes where a name leads but the fake listens for port 443, so a built-in base
  // with another port could not be served.
  ASSERT_TRUE(builtin->port.empty()) << "the fake answers on port 443 only";
  const std::string redirect = loginHost("redirect");
  // Both names are needed: the login begins on the built-in host and ends on the redirect host,
  // each checked by TLS under its own name.
  testvendor::IlinkHTTPSFake tls({builtin->host, redirect});
  ASSERT_TRUE(tls.ready());
  testing::ScopedIlinkClient trusting(tls.Client());
  tls.fake().ScriptLogin({IlinkLoginStep::Status("scaned"), IlinkLoginStep::Redirect(redirect),
                          IlinkLoginStep::Confirmed({.bot_id = "b-tls",
                                                     .token = "t-tls",
                                                     .base_url = "https://" + redirect + "/",
                                                     .user_id = "owner"})});
  std::ostringstream out;
  auto result = drive([&] { return Login(base::Background(), &out, {}, clock_); });
  ASSERT_TRUE(result) << result.error().Message() << "\n" << out.str();
  // The base is kept as the API wrote it, with the slash at its end; ilinkGET trims such slashes
  // when it joins a path.
  EXPECT_EQ(*result, (LoginResult{"b-tls", "t-tls", "https://" + redirect + "/", "owner"}));
  EXPECT_EQ(out.str(),
            "请使用微信扫描以下二维码链接：\nhttps://qr.ilink.test/qr-1\n"
            "\n已扫码，请在微信里确认...\n\n二维码状态: scaned_but_redirect\n");
  std::vector<std::string> hosts;
  for (const auto& r : tls.fake().vendor().Requests()) hosts.push_back(r.Header("Host"));
  // The QR request and the first two polls go to the built-in host. The second poll brings the
  // redirect, so only the third poll, which confirms, reaches the new one.
  EXPECT_EQ(hosts,
            (std::vector<std::string>{builtin->host, builtin->host, builtin->host, redirect}));
  auto saved = loadSavedAccount("default");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->BaseURL, "https://" + redirect + "/");
}
#endif

TEST_F(LoginTest, SavedAccountLookups) {
  // No folder yet.
  EXPECT_FALSE(loadAnySavedAccount());
  EXPECT_FALSE(HasSavedAccount(""));

  // In name order: a context-token file, an account without a token, one with a token, a folder.
  writeAccount("a.context-tokens.json", R"({"token": "chat-token"})");
  writeAccount("b.json", R"({"base_url": "https://x"})");
  writeAccount("c.json", R"({"token": "tc", "user_id": "uc"})");
  // Has a token but not the ".json" ending, so it must not be picked up.
  writeAccount("d.txt", R"({"token": "td"})");
  // A folder whose name ends like an account file; it has to be skipped by its type.
  std::filesystem::create_directories(accounts() + "/e.json");
  // "a.context-tokens.json" is skipped by name although it holds a token, "b.json" loads but has
  // none, and "c.json" is the first that qualifies.
  auto any = loadAnySavedAccount();
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->Token, "tc");
  EXPECT_EQ(any->UserID, "uc");

  auto tokenless = loadSavedAccount("b");
  // Loading does not require a token. That is asked only by HasSavedAccount and
  // loadAnySavedAccount.
  ASSERT_TRUE(tokenless) << tokenless.error().Message();
  EXPECT_EQ(tokenless->Token, "");
  EXPECT_EQ(tokenless->BaseURL, "https://x");

  // An explicit ID never falls back; no ID takes "default", then any account.
  EXPECT_FALSE(HasSavedAccount("b"));
  EXPECT_FALSE(HasSavedAccount("missing"));
  // The ID is used as given: the leading space is not trimmed, so this names another file.
  EXPECT_FALSE(HasSavedAccount(" c"));
  EXPECT_TRUE(HasSavedAccount("c"));
  EXPECT_TRUE(HasSavedAccount(""));
  std::filesystem::remove(accounts() + "/c.json");
  // With "c.json" gone, what remains is a file without a token and entries that are skipped, so
  // the fallback finds nothing.
  EXPECT_FALSE(HasSavedAccount(""));
  EXPECT_EQ(loadAnySavedAccount().error().Message(), "no saved weixin account");
  writeAccount("default.json", R"({"token": "td"})");
  EXPECT_TRUE(HasSavedAccount(""));

  // Read and parse errors come as they are; the files are read as text (a UTF-16 file too).
  writeAccount("broken.json", "{");
  EXPECT_TRUE(loadSavedAccount("broken").error().Message().starts_with("json: "));
  EXPECT_TRUE(loadSavedAccount("absent").error().Message().starts_with("open "));
  // The text {"token":"w"} in little-endian UTF-16: a 2-byte mark and 13 characters of 2 bytes
  // make 28. The length is given because the text is full of NUL bytes, at the first of which a
  // plain literal would end.
  writeAccount("wide.json", std::string("\xFF\xFE{\0\"\0t\0o\0k\0e\0n\0\"\0:\0\"\0w\0\"\0}\0", 28));
  auto wide = loadSavedAccount("wide");
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->Token, "w");

  EXPECT_EQ(savedAccountPath("x"), accountFile("x"));
  EXPECT_EQ(savedAccountPath(""), "");
  // The state folder exists here; an empty ID gives no path and so shares the error for a missing
  // folder.
  EXPECT_EQ(loadSavedAccount("").error().Message(), "kestovan user config dir is unavailable");
  EXPECT_EQ(saveAccount("", "t", "", "", "").Message(), "kestovan user config dir is unavailable");
}

TEST_F(LoginTest, WithoutAStateFolderNothingIsSaved) {
  env_.reset();
  env_.emplace(std::map<std::string, std::string>{});
  paths::ScopedOSFolders no_folders(paths::OSFolders{});
  // Confirms the setup: with the environment empty and no system folders, there must be no place
  // left to save to.
  ASSERT_EQ(paths::MemoryUserDir(), "");
  const std::string unavailable = "kestovan user config dir is unavailable";
  EXPECT_EQ(savedAccountPath("b1"), "");
  EXPECT_EQ(loadSavedAccount("b1").error().Message(), unavailable);
  EXPECT_EQ(loadAnySavedAccount().error().Message(), unavailable);
  EXPECT_EQ(saveAccount("b1", "t", "", "", "").Message(), unavailable);
  EXPECT_FALSE(HasSavedAccount(""));
  ilink_.vendor().Enqueue(
      std::string(testvendor::kIlinkQRStatusPath),
      testvendor::Reply::JSON(200,
                              R"({"status":"confirmed","ilink_bot_id":"b1","bot_token":"t"})"));
  // The session still holds the fake's URL, so the poll works although the override no longer
  // names it.
  LoginSession s = session();
  LoginPoll poll = PollLogin(base::Background(), &s, clock_);
  EXPECT_EQ(poll.Err.Message(), unavailable);
  // The API confirmed the login, but the save failed, so the caller gets the error and no result,
  // even though a token was received.
  EXPECT_FALSE(poll.Result);
}

TEST(IlinkGetTest, JoinsTheURLAndReadsObjects) {
  IlinkFake ilink;
  ASSERT_FALSE(ilink.Err());
  // Three replies for one path, used in the order they are queued: success, 404, and 399 as the
  // highest status that is not an error.
  ilink.vendor().Enqueue("/a/b", testvendor::Reply::JSON(200, R"({"n": 1.50, "s": "x"})"));
  ilink.vendor().Enqueue("/a/b", testvendor::Reply::JSON(404, R"({"err": "no"})"));
  ilink.vendor().Enqueue("/a/b", testvendor::Reply::JSON(399, R"({})"));
  // Both sides bring two extra slashes or more than needed, and the recorded target below must
  // show a single one.
  auto ok = ilinkGET(base::Background(), ilink.URL() + "//", "//a/b?x=1");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The zero at the end survives only because the number is kept as text.
  EXPECT_EQ(ilinkMemberText(*ok, "n"), "1.50");
  EXPECT_EQ(ilinkMemberText(*ok, "s"), "x");
  EXPECT_EQ(ilinkMemberText(*ok, "missing"), "<nil>");
  EXPECT_EQ(ilink.vendor().Requests()[0].target, "/a/b?x=1");
  EXPECT_EQ(ilinkGET(base::Background(), ilink.URL(), "a/b").error().Message(),
            R"(HTTP 404: {"err": "no"})");
  EXPECT_TRUE(ilinkGET(base::Background(), ilink.URL(), "a/b"));  // below 400 is fine

  // Built in memory and not parsed, to reach the boolean, object and null cases of ilinkMemberText
  // without a request.
  base::Json mixed = base::Json::object();
  mixed["t"] = true;
  mixed["o"] = base::Json{{"k", "v"}};
  mixed["z"] = nullptr;
  EXPECT_EQ(ilinkMemberText(mixed, "t"), "true");
  EXPECT_EQ(ilinkMemberText(mixed, "o"), R"({"k":"v"})");
  EXPECT_EQ(ilinkMemberText(mixed, "z"), "<nil>");
}

}  // namespace
}  // namespace kestovan::bot::weixin
