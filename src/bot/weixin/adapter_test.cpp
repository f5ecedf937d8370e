// The WeChat adapter against the fake iLink platform on 127.0.0.1. The poll task runs on threads
// of its own beside the test's sends, so the thread-sanitizer tree runs these tests too.
#include "bot/weixin/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "bot/model.h"
#include "bot/weixin/ilink.h"
#include "bot/weixin/login.h"
#include "config/config.h"
#include "config/load_testenv.h"
#include "testsupport/log_file.h"
#include "testvendor/ilink.h"
#include "testvendor/testvendor.h"

namespace kestovan::bot::weixin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testvendor::IlinkFake;

// A limit in real time, while the adapter's own pauses run on the fake clock. It only decides how
// long a broken test waits: a receive returns as soon as a message is there.
constexpr auto kWait = std::chrono::seconds(10);
// SetUp sets this variable anew before each test, so a test that unsets it or stores a broken
// token does not spoil the next one.
constexpr char kTokenEnv[] = "WX_ADAPTER_TEST_TOKEN";

// ---- decoding ----

TEST(IlinkDecodeTest, IlinkStringTakesNullStringsAndNumbersAsWritten) {
  struct Case {
    std::string json;
    std::optional<std::string> want;  // none: the decoding fails
  };
  // The accepted numbers show why the literal is kept: 98765432109876543210 exceeds the largest
  // unsigned 64-bit value, and "1.50" read as a double would come back as 1.5.
  const Case cases[] = {
      {"null", ""},
      {R"("abc")", "abc"},
      {"98765432109876543210", "98765432109876543210"},  // beyond 64 bits, kept exactly
      {"1.50", "1.50"},
      {"-7", "-7"},
      {"true", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = base::ParseJsonKeepNumbers(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto got = ilinkStringFromJson(*doc);
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
      EXPECT_EQ(got->value, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      // The error quotes the value as dumped JSON, so the failing inputs above are written without
      // spaces to equal that dump.
      EXPECT_EQ(got.error().Message(), "ilink string: expected string or number, got " + c.json);
    }
  }
}

TEST(IlinkDecodeTest, PollResponseKeepsMessageIDsAndFailsOnAWrongType) {
  // Beside the full entries the body holds the tolerated oddities: an unknown member, an item
  // without "text_item" and a null timestamp. None of them may fail the document.
  auto r = decodeIlinkResponse(R"({"ret":0,"get_updates_buf":"c9","has_more":true,
      "longpolling_timeout_ms":35000,"unknown":{"x":[1]},
      "msgs":[{"message_id":98765432109876543210,"from_user_id":"u1","msg_type":1,
               "item_list":[{"type":1,"text_item":{"text":"hi"}},{"type":2}]}],
      "updates":[{"update_id":3,"update_type":"message","message":{"message_id":"m7",
                  "chat_id":"c1","chat_type":"group","from":{"user_id":"u2","user_name":"Bo"},
                  "text":"yo","timestamp":null}}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->GetUpdatesBuf, "c9");
  EXPECT_TRUE(r->HasMore);
  EXPECT_EQ(r->LongpollingTimeoutMs, 35000);
  ASSERT_EQ(r->Msgs.size(), 1u);
  EXPECT_EQ(r->Msgs[0].MessageID.value, "98765432109876543210");
  ASSERT_EQ(r->Msgs[0].ItemList.size(), 2u);
  EXPECT_EQ(r->Msgs[0].ItemList[0].Text, "hi");
  ASSERT_EQ(r->Updates.size(), 1u);
  EXPECT_EQ(r->Updates[0].Message.From.UserName, "Bo");
  EXPECT_EQ(r->Updates[0].Message.MessageID.value, "m7");

  struct Case {
    std::string body;
    std::string err;  // a part of the error
  };
  // The leniency of ilinkString is for message IDs only: "ret" sent as the string "0" fails, and
  // so does 1.5, since the field is an integer. "[]" is valid JSON but no object, so it fails in
  // the decoder, whereas the HTML page already fails in the parser, whose errors start with "json:
  // ".
  const Case bad[] = {
      {R"({"msgs":[{"message_id":true}]})", "ilink string: expected string or number, got true"},
      {R"({"ret":"0"})", "\"ret\""},
      {R"({"ret":1.5})", "cannot unmarshal number into ilink field \"ret\" of type int"},
      {R"({"updates":{}})", "\"updates\""},
      {R"({"get_updates_buf":7})", "\"get_updates_buf\""},
      {"[]", "ilink response"},
      {"<html>busy</html>", "json: "},
  };
  for (const Case& c : bad) {
    auto got = decodeIlinkResponse(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.err)) << c.body;
  }
}

TEST(IlinkDecodeTest, NullEntriesOfTheListsAreEmptyRecords) {
  // The handlers skip them (no sender, not a message, no text); the answer and its cursor stand.
  auto r = decodeIlinkResponse(R"({"get_updates_buf":"c2","updates":[null],
      "msgs":[null,{"from_user_id":"u1","item_list":[null,{"type":1,"text_item":{"text":"hi"}}]}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->GetUpdatesBuf, "c2");
  ASSERT_EQ(r->Updates.size(), 1u);
  EXPECT_EQ(r->Updates[0].UpdateType, "");
  // A null entry keeps its place in the list instead of being dropped, so the real message is
  // still at index 1.
  ASSERT_EQ(r->Msgs.size(), 2u);
  EXPECT_EQ(r->Msgs[0].FromUserID, "");
  // The null item reads as type 0 and is passed over, so it leaves no empty line in front of "hi".
  EXPECT_EQ(extractIlinkText(r->Msgs[1]), "hi");
}

TEST(IlinkDecodeTest, TextOfTheTextItemsJoinedByLines) {
  auto msg = [](std::vector<std::pair<int, std::string>> items) {
    ilinkMessage m;
    for (auto& [type, text] : items) m.ItemList.push_back({type, std::move(text)});
    return m;
  };
  EXPECT_EQ(extractIlinkText(msg({{1, "a"}, {1, "b"}})), "a\nb");
  // The empty text and the items of type 2 and 3 fall out first, so no separator is added for
  // them; what remains, " a ", is trimmed to "a".
  EXPECT_EQ(extractIlinkText(msg({{1, ""}, {2, "img"}, {1, " a "}, {3, "x"}})), "a");
  // A text of blanks is not empty and so passes the item filter; the trim of the joined text then
  // leaves nothing, which the message handler treats as having no text.
  EXPECT_EQ(extractIlinkText(msg({{1, "  \n"}, {2, "img"}})), "");
  // The trim also takes the ideographic space U+3000, not just ASCII blanks, and leaves the line
  // break between the two items alone.
  EXPECT_EQ(extractIlinkText(msg({{1, "\u3000第一行"}, {1, "second \n"}})), "第一行\nsecond");
}

// ---- the adapter against the fake platform ----

class WeixinAdapterTest : public config::testenv::LoadEnvTest {
 protected:
  // The base class goes first because saveAccount needs the test's state folder. No adapter is
  // made here: it works on a copy of the settings, so a test has to change cfg_ before it calls
  // Make. A failed ASSERT in this method keeps the test body from running.
  void SetUp() override {
    LoadEnvTest::SetUp();
    ASSERT_FALSE(ilink_.Err());
    ilink_.AddToken("tok-1");
    base::env::Set(kTokenEnv, "tok-1");
    cfg_.account_id = "default";
    cfg_.token_env = kTokenEnv;
    cfg_.api_base = ilink_.URL();
    // The login saved the bot's own ID ("bot", to which the fake's messages are addressed).
    ASSERT_FALSE(saveAccount("default", "tok-1", "", "owner", "2026-01-02T03:04:05Z", "bot"));
  }
  void TearDown() override {
    // a_ is still null when SetUp failed or the test used adapters of its own. Stop joins the poll
    // task, which must be over before the environment and the fake it talks to go away.
    if (a_) (void)a_->Stop();
    a_.reset();
    LoadEnvTest::TearDown();
  }

  // Replaces the adapter held in a_, so a test that restarts stops the old one first. With a null
  // logger the records still reach log_, where the log tests read them.
  std::shared_ptr<adapter> Make() {
    a_ = NewAdapter(cfg_, nullptr, AdapterOptions{.clock = &clock_});
    return a_;
  }
  // Starts the adapter and lets its first poll go (past the opening 2 s pause).
  void StartPolling() {
    Make();
    ASSERT_FALSE(a_->Start(base::Background()));
    // The clock may move only once the poll task is asleep on it. Advanced too early, the 2 s
    // would pass before the pause began and the task would then sleep with nobody left to wake it.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(std::chrono::seconds(2));
  }
  // Waits for a message without moving the fake clock, so it suits a poll that is under way or
  // already answered; a poll loop in one of its pauses needs Deliver. Gives nothing before Start,
  // when there is no queue, and after kWait.
  std::optional<InboundMessage> Next() {
    auto ch = a_->Messages();
    if (!ch) return std::nullopt;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto m = ch->Recv(ctx);
    cancel();
    return m;
  }
  // The bodies of the getupdates requests so far.
  std::vector<base::Json> Polls() {
    std::vector<base::Json> out;
    for (const auto& r : ilink_.vendor().Requests(testvendor::kIlinkGetUpdatesPath)) {
      auto body = r.JSON();
      // A body that is no JSON is kept as null rather than skipped, so that entry i still belongs
      // to request i.
      out.push_back(body ? *body : base::Json());
    }
    return out;
  }
  std::string TokenFile() const { return state_ + "/weixin/accounts/default.context-tokens.json"; }
  // Scripts the answer of one coming getupdates request; scripted answers are used up in the order
  // they were added. Tests add them before StartPolling so that the first poll already meets the
  // first one.
  static void Answer(IlinkFake& fake, std::string body) {
    fake.vendor().Enqueue(std::string(testvendor::kIlinkGetUpdatesPath),
                          testvendor::Reply::JSON(200, std::move(body)));
  }
  // Delivers one message through a poll and takes it from the queue, moving the clock past the
  // poll loop's pauses.
  InboundMessage Deliver(base::Json msg) {
    ilink_.PushMessage(std::move(msg));
    auto ch = a_->Messages();
    // The deadline is taken from the real steady clock, because the loop below pushes the fake one
    // ahead as it goes.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (ch && std::chrono::steady_clock::now() < until) {
      // A short receive, repeated: between two tries the loop can check whether the poll task has
      // gone to sleep and needs the clock moved.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
      auto got = ch->Recv(ctx);
      cancel();
      if (got) return *got;
      // Time moves only while something sleeps on the clock, not during a request. Five seconds
      // cover the longest pause of the loop, the one after a failure, as well as the half second
      // after an answer without updates.
      if (clock_.Waiters() > 0) clock_.Advance(std::chrono::seconds(5));
    }
    ADD_FAILURE() << "no message delivered";
    return {};
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    // Only the permission bits are compared. A missing file gives -1, which matches no mode a test
    // expects.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  testsupport::LogFile log_;
  base::FakeClock clock_;
  IlinkFake ilink_;
  config::WeixinBotConfig cfg_;
  // Declared last and so destroyed first: the adapter holds a pointer to clock_ and talks to
  // ilink_, which both have to outlive it.
  std::shared_ptr<adapter> a_;
};

TEST_F(WeixinAdapterTest, MessagesGoBeforeUpdatesAndAHeldPollEndsWithTheNextMessage) {
  // Both entries are in place before the first poll, so one answer carries them. The update is
  // pushed first and still has to arrive second, which shows that the order comes from the
  // adapter.
  ilink_.PushUpdate({{"update_id", 1},
                     {"update_type", "message"},
                     {"message",
                      {{"message_id", "up-1"},
                       {"chat_id", "room-9"},
                       {"chat_type", "group"},
                       {"from", {{"user_id", "u2"}, {"user_name", "Bo"}}},
                       {"text", " as sent "}}}});
  ilink_.PushMessage(IlinkFake::TextMessage("u1", "hello", "ct1"));
  StartPolling();

  // One answer carries both: its "msgs" are queued first.
  auto first = Next();
  auto second = Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ChatType, "dm");
  EXPECT_EQ(first->ChatID, "u1");
  EXPECT_EQ(first->UserID, "u1");
  // A message-style entry has no user name, so the sender's ID stands in for it.
  EXPECT_EQ(first->UserName, "u1");
  EXPECT_EQ(first->Text, "hello");
  EXPECT_EQ(first->Platform, "weixin");
  EXPECT_TRUE(first->ConnectionID.empty() && first->Domain.empty());
  // The fake numbers its messages with 20-digit JSON numbers: they arrive digit for digit.
  EXPECT_EQ(first->MessageID.size(), 20u) << first->MessageID;
  EXPECT_EQ(first->MessageID.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(second->ChatType, "group");
  EXPECT_EQ(second->ChatID, "room-9");
  EXPECT_EQ(second->UserName, "Bo");
  // The text of an update is passed on untouched, blanks included, while the text of a message
  // goes through the trim of extractIlinkText.
  EXPECT_EQ(second->Text, " as sent ");
  EXPECT_EQ(second->MessageID, "up-1");

  // An answer with updates is followed by the next poll at once, carrying the cursor; the
  // platform holds it until there is something to deliver.
  ASSERT_TRUE(ilink_.WaitHeldPolls(1));
  ilink_.PushMessage(IlinkFake::TextMessage("u3", "later"));
  auto third = Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ChatID, "u3");
  // That answer had no updates: half a second before the next poll.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_THAT(clock_.Sleeps(),
              ElementsAre(std::chrono::seconds(2), std::chrono::milliseconds(500)));
  const auto polls = Polls();
  ASSERT_EQ(polls.size(), 2u);
  // A new adapter has no cursor and sends "". The answer with the two entries sets "sync:2" for
  // the second poll, and the third entry leaves "sync:3" in the adapter, not yet sent because the
  // clock stands still.
  EXPECT_EQ(polls[0]["get_updates_buf"], "");
  EXPECT_EQ(polls[1]["get_updates_buf"], "sync:2");
  EXPECT_EQ(a_->syncCursor(), "sync:3");
  EXPECT_EQ(polls[1]["base_info"], base::Json({{"channel_version", "2.2.0"}}));

  const auto req = ilink_.vendor().Requests(testvendor::kIlinkGetUpdatesPath)[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.Header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(req.Header("iLink-App-Id"), "bot");
  EXPECT_EQ(req.Header("iLink-App-ClientVersion"), "131584");
  // The header is the Base64 form of a decimal number. Its value is not fixed, so the test checks
  // only that it fits an unsigned 32-bit integer, 0 to 4294967295.
  auto uin = base::Base64Decode(req.Header("X-WECHAT-UIN"));
  ASSERT_TRUE(uin);
  auto n = base::Atoi(*uin);
  ASSERT_TRUE(n) << *uin;
  EXPECT_GE(*n, 0);
  EXPECT_LE(*n, 4294967295LL);

  // The log names chats, users and messages by digest only, and texts by length.
  const std::string log = log_.Text();
  EXPECT_THAT(log, ::testing::HasSubstr("weixin inbound queued"));
  EXPECT_THAT(log, ::testing::HasSubstr("\"chat\":\"" + hashID("u1") + "\""));
  EXPECT_THAT(log, ::testing::HasSubstr("\"message\":\"" + hashID(first->MessageID) + "\""));
  // The short ID is searched with its JSON quotes, since two characters could turn up by chance
  // inside a longer word.
  for (std::string_view secret : {"\"u1\"", "hello", "tok-1", "ct1", "room-9"}) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(secret))) << secret;
  }
}

TEST_F(WeixinAdapterTest, PausesAfterEmptyUpdatesAndAfterFailuresWhileTheCursorStays) {
  const std::string msg = IlinkFake::TextMessage("u1", "only a message").dump();
  // Six answers are scripted, one for each branch after a poll: messages only, failure by "ret",
  // failure by a negative "errcode" with "ret" 0, nothing, an update without a cursor, and a last
  // one that hangs.
  Answer(ilink_, R"({"ret":0,"msgs":[)" + msg + R"(],"updates":[],"get_updates_buf":"c1"})");
  Answer(ilink_, R"({"ret":3,"errcode":0,"errmsg":"busy","get_updates_buf":"c-bad"})");
  Answer(ilink_, R"({"ret":0,"errcode":-1,"errmsg":"later"})");
  Answer(ilink_, R"({"ret":0,"msgs":[],"updates":[],"get_updates_buf":"c2"})");
  Answer(ilink_, R"({"updates":[{"update_type":"typing"}],"get_updates_buf":""})");
  // Holds the sixth poll open. That the poll reaches the gate with no further move of the clock
  // proves that the update before it caused no pause, and the loop cannot run on and add polls or
  // pauses.
  testvendor::Gate held;
  ilink_.vendor().Enqueue(std::string(testvendor::kIlinkGetUpdatesPath),
                          testvendor::Reply::JSON(200, R"({"ret":0})").Stall(held));
  StartPolling();

  // Messages but no updates: half a second.
  ASSERT_TRUE(Next());
  // The pause is looked up only after the task is asleep; before that, the last entry could still
  // be the opening 2 s.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(clock_.Sleeps().back(), std::chrono::milliseconds(500));
  clock_.Advance(std::chrono::milliseconds(500));
  // "ret" and then "errcode" failures: five seconds each.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_EQ(clock_.Sleeps().back(), std::chrono::seconds(5));
    clock_.Advance(std::chrono::seconds(5));
  }
  // Nothing at all: half a second; then an update (ignored, not a message): no pause.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(clock_.Sleeps().back(), std::chrono::milliseconds(500));
  clock_.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(held.WaitReached());
  // Five pauses for six polls: the opening one and one after each of the first four answers. The
  // fifth answer held an update and adds none.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(std::chrono::seconds(2), std::chrono::milliseconds(500),
                                           std::chrono::seconds(5), std::chrono::seconds(5),
                                           std::chrono::milliseconds(500)));

  std::vector<std::string> cursors;
  for (const auto& p : Polls()) cursors.push_back(p["get_updates_buf"].get<std::string>());
  // A failed answer's cursor is not taken; an empty one keeps the last.
  EXPECT_THAT(cursors, ElementsAre("", "c1", "c1", "c1", "c2", "c2"));
  EXPECT_EQ(ilink_.vendor().Queued(testvendor::kIlinkGetUpdatesPath), 0u);
}

TEST_F(WeixinAdapterTest, TheLogNamesTheAccountByDigestAndBeatsOnNewsOrEveryFiveMinutes) {
  Answer(ilink_, R"({"ret":3,"errcode":4,"errmsg":"busy"})");
  // The answer with news: an update that is no message, a message sent by the account key itself
  // and one whose only item is no text. Nothing of it reaches the queue, but its entries are still
  // counted in the heartbeat.
  Answer(ilink_, R"({"ret":0,"has_more":true,"longpolling_timeout_ms":35000,
      "updates":[{"update_type":"typing"}],
      "msgs":[{"message_id":"m-self","from_user_id":"default",
               "item_list":[{"type":1,"text_item":{"text":"mine"}}]},
              {"message_id":"m-img","from_user_id":"u7","item_list":[{"type":2}]}]})");
  Answer(ilink_, R"({"ret":0})");
  Answer(ilink_, R"({"ret":0})");
  StartPolling();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // after the failure
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // after the quiet answer, a moment after the news
  // The heartbeat with news came at second 7 of the fake clock (2 + 5) and the quiet answer right
  // after it gave none. This step puts the next answer at second 307, exactly 300 later, so the
  // limit itself already counts as passed.
  clock_.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // after the second quiet answer, five minutes on
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(5),
                                           std::chrono::milliseconds(500),
                                           std::chrono::milliseconds(500)));
  // Stop joins the poll task before the log is read, so no record is added or half written while
  // it is parsed.
  ASSERT_FALSE(a_->Stop());

  std::vector<base::Json> records;
  std::istringstream lines(log_.Text());
  for (std::string line; std::getline(lines, line);) {
    auto rec = base::ParseJson(line);
    ASSERT_TRUE(rec) << line;
    // Other parts of the process log to the same file; only records tagged with this platform are
    // counted.
    if (rec->value("platform", "") == "weixin") records.push_back(std::move(*rec));
  }
  // The records keep their order in the log, so an index tells which came first.
  auto named = [&](std::string_view msg) {
    std::vector<base::Json> out;
    for (const auto& r : records) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  };
  const std::string account = hashID("default");
  auto started = named("weixin polling started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["level"], "info");
  EXPECT_EQ(started[0]["account"], account);
  EXPECT_EQ(started[0]["api_base"], ilink_.URL());
  auto failed = named("getupdates failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["err"], "getupdates error ret=3 errcode=4: busy");
  // Three answers succeeded but the line appears once, being tied to the adapter's life and not to
  // a poll. The failed first answer does not count as ready.
  auto ready = named("weixin getupdates ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["account"], account);
  EXPECT_EQ(ready[0]["api_base"], ilink_.URL());
  // The answer with news, then nothing until five minutes have passed.
  auto beats = named("weixin getupdates heartbeat");
  // The first beat belongs to the answer with news, the second to the last quiet answer, which is
  // why its counts are zero. The quiet answer between them is not logged.
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0]["updates"], 1);
  EXPECT_EQ(beats[0]["msgs"], 2);
  EXPECT_EQ(beats[0]["has_more"], true);
  EXPECT_EQ(beats[0]["timeout_ms"], 35000);
  EXPECT_EQ(beats[1]["updates"], 0);
  EXPECT_EQ(beats[1]["msgs"], 0);
  auto ignored = named("weixin message ignored");
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0]["reason"], "self_or_missing_sender");
  // The sender is the account key "default", so its digest equals the account's.
  EXPECT_EQ(ignored[0]["from"], account);
  EXPECT_EQ(ignored[0]["message"], hashID("m-self"));
  EXPECT_EQ(ignored[1]["reason"], "empty_text");
  EXPECT_EQ(ignored[1]["from"], hashID("u7"));
  EXPECT_EQ(ignored[1]["message"], hashID("m-img"));
  auto update = named("weixin update ignored");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["reason"], "non_message");
  EXPECT_EQ(update[0]["update_type"], "typing");
  const std::string text = log_.Text();
  for (std::string_view secret : {"tok-1", "\"u7\"", "m-img", "mine"}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(secret))) << secret;
  }
}

TEST_F(WeixinAdapterTest, StopDuringAHeldPollReturnsPromptly) {
  StartPolling();
  // Makes sure that Stop meets a request in progress; otherwise it might only end a pause on the
  // fake clock.
  ASSERT_TRUE(ilink_.WaitHeldPolls(1));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(a_->Stop());
  // The fake would hold the poll for 25 s: the request ended with the poll task's context.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
  EXPECT_FALSE(a_->Stop());  // again: harmless

  auto fresh = NewAdapter(cfg_, nullptr, AdapterOptions{.clock = &clock_});
  EXPECT_FALSE(fresh->Stop());  // never started
  // The queue is created by Start, so callers have to expect null before it.
  EXPECT_EQ(fresh->Messages(), nullptr);
}

TEST_F(WeixinAdapterTest, ContextTokensGoWithRepliesAndTypingAndLiveInTheTokenFile) {
  StartPolling();
  // This relies on an order in the adapter: a message's token is stored before the message is
  // queued. Otherwise a reply sent as soon as the message is read could go out without it.
  ASSERT_EQ(Deliver(IlinkFake::TextMessage("u1", "hi", "ct1")).ChatID, "u1");
  ASSERT_EQ(Deliver(IlinkFake::TextMessage("u2", "hi", "ct2")).ChatID, "u2");

  OutboundMessage out;
  out.ChatID = "u1";
  out.Text = "hello back";
  out.ReplyToMsgID = "ignored";
  auto [res, err] = a_->Send(base::Background(), out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(a_->SendTyping(base::Background(), "u2"));

  const auto sent = ilink_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "u1");
  EXPECT_EQ(sent[0].text, "hello back");
  EXPECT_TRUE(sent[0].has_context_token);
  EXPECT_EQ(sent[0].context_token, "ct1");
  // The ID comes from the fake's answer as a 20-digit number, which must survive decoding digit
  // for digit, as inbound IDs do.
  EXPECT_EQ(res.MessageID, sent[0].message_id);
  EXPECT_EQ(res.MessageID.size(), 20u);
  EXPECT_TRUE(res.MessageIDs.empty());
  const base::Json& msg = sent[0].body["msg"];
  EXPECT_EQ(msg["from_user_id"], "");
  EXPECT_EQ(msg["message_type"], 2);
  EXPECT_EQ(msg["message_state"], 2);
  EXPECT_THAT(msg["client_id"].get<std::string>(), ::testing::StartsWith("kestovan-"));
  EXPECT_EQ(sent[0].body["base_info"]["channel_version"], "2.2.0");
  const auto typing = ilink_.Typing();
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_EQ(typing[0].user, "u2");
  EXPECT_EQ(typing[0].status, 1);
  EXPECT_EQ(typing[0].context_token, "ct2");

  // Sorted by chat, two-space indent, private file in a private folder.
  EXPECT_EQ(Read(TokenFile()), "{\n  \"u1\": \"ct1\",\n  \"u2\": \"ct2\"\n}");
  EXPECT_EQ(Mode(TokenFile()), 0600);
  EXPECT_EQ(Mode(fs::path(TokenFile()).parent_path().string()), 0700);

  // A restarted adapter answers with the saved tokens before any poll; a reply without a token
  // leaves the member out.
  ASSERT_FALSE(a_->Stop());
  Make();
  // The clock is not advanced afterwards, so the new poll task stays in its opening pause. The
  // token of "u2" found below can therefore only come from the file.
  ASSERT_FALSE(a_->Start(base::Background()));
  out.ChatID = "u2";
  ASSERT_FALSE(a_->Send(base::Background(), out).second);
  out.ChatID = "u3";
  ASSERT_FALSE(a_->Send(base::Background(), out).second);
  const auto again = ilink_.Sent();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].context_token, "ct2");
  // An absent member and an empty string are different things on the wire, so the fake reports
  // presence separately and the body is checked too.
  EXPECT_FALSE(again[2].has_context_token);
  EXPECT_FALSE(again[2].body["msg"].contains("context_token"));
  // Two sends in one instant of the clock still get distinct client IDs.
  EXPECT_NE(again[1].client_id, again[2].client_id);
}

TEST_F(WeixinAdapterTest, TokensOfManyChatsSavedAtOnceAllReachTheFile) {
  // The poll task and the senders store and drop tokens concurrently: the file ends up holding
  // the latest map, no chat's last token lost to an older snapshot written after it.
  Make();
  // Rounds 2, 5, 8 and 11 drop the token (r % 3 == 2). The last round is 13, and 13 % 3 is 1, so
  // each chat ends with "t13". A number of rounds that ended on a drop would leave nothing to
  // compare.
  constexpr int kChats = 6, kRounds = 14;  // the last round stores a token
  std::vector<std::thread> writers;
  for (int c = 0; c < kChats; ++c) {
    writers.emplace_back([&, c] {
      const std::string chat = "c" + std::to_string(c);
      for (int r = 0; r < kRounds; ++r) {
        a_->setContextToken(chat, r % 3 == 2 ? "" : "t" + std::to_string(r));
      }
    });
  }
  // With the writers joined, the last save is complete and the file may be read.
  for (auto& w : writers) w.join();
  base::Json want = base::Json::object();
  for (int c = 0; c < kChats; ++c) want["c" + std::to_string(c)] = "t" + std::to_string(kRounds - 1);
  auto file = base::ParseJson(Read(TokenFile()));
  ASSERT_TRUE(file);
  // Each save has to take its snapshot and write it as one step under saveMu. If the snapshot were
  // taken outside, a thread could hold an older map and write it over a newer file.
  EXPECT_EQ(*file, want);
  EXPECT_EQ(a_->contextTokensSnapshot().size(), static_cast<size_t>(kChats));
  EXPECT_EQ(Mode(TokenFile()), 0600);
}

TEST_F(WeixinAdapterTest, ASendRefusedWithATokenDropsItAndIsMadeAgainWithout) {
  StartPolling();
  Deliver(IlinkFake::TextMessage("u1", "hi", "ct1"));
  // From here on the fake refuses a send that carries a context token, as for a chat whose token
  // ran out.
  ilink_.ExpireContextTokens();

  OutboundMessage out;
  out.ChatID = "u1";
  out.Text = "still there?";
  auto [res, err] = a_->Send(base::Background(), out);
  ASSERT_FALSE(err) << err.Message();
  const auto reqs = ilink_.vendor().Requests(testvendor::kIlinkSendMessagePath);
  // One Send makes two requests: the first with the saved token, the second without. The caller
  // sees only the success of the second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ((*reqs[0].JSON())["msg"]["context_token"], "ct1");
  EXPECT_FALSE((*reqs[1].JSON())["msg"].contains("context_token"));
  EXPECT_FALSE(res.MessageID.empty());
  EXPECT_TRUE(a_->contextTokensSnapshot().empty());
  // The removal is saved too, so a restart does not bring the refused token back.
  EXPECT_EQ(Read(TokenFile()), "{}");

  // Without a token the refusal is the error; typing refusals too.
  ilink_.FailRet(testvendor::kIlinkSendMessagePath, 5, 6, "bad chat");
  auto failed = a_->Send(base::Background(), out);
  ASSERT_TRUE(failed.second);
  EXPECT_EQ(failed.second.Message(), "sendmessage error ret=5 errcode=6: bad chat");
  // Two requests from the first send and one from this: the chat has no token left, so there is
  // nothing to drop and no second try.
  EXPECT_EQ(ilink_.vendor().Requests(testvendor::kIlinkSendMessagePath).size(), 3u);
  // "ret" is 0 here: a non-zero "errcode" alone makes the answer a refusal.
  ilink_.FailRet(testvendor::kIlinkSendTypingPath, 0, 9, "no");
  base::Error typing = a_->SendTyping(base::Background(), "u1");
  ASSERT_TRUE(typing);
  EXPECT_EQ(typing.Message(), "sendtyping error ret=0 errcode=9: no");
}

// The desktop's connection test: one text with nothing of the chat's saved context, and never
// to a base the token must not reach.
TEST_F(WeixinAdapterTest, SendTextSendsOnlyTheTextAndRefusesABaseTheTokenMustNotReach) {
  // Leaves a token for "u1" in the file, so the missing token below shows that SendText does not
  // use it, rather than that none was there.
  Make()->setContextToken("u1", "ct1");
  const std::string tokens = Read(TokenFile());
  auto [res, err] =
      SendText(base::Background(), true, "default", kTokenEnv, ilink_.URL(), "u1", "ping");
  ASSERT_FALSE(err) << err.Message();
  const auto sent = ilink_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "u1");
  EXPECT_EQ(sent[0].text, "ping");
  EXPECT_FALSE(sent[0].has_context_token);
  EXPECT_EQ(res.MessageID, sent[0].message_id);
  // The test send neither changes nor clears the tokens a running adapter works with.
  EXPECT_EQ(Read(TokenFile()), tokens);

  auto refused = SendText(base::Background(), true, "default", kTokenEnv,
                          "http://ilink.example.com", "u1", "ping");
  ASSERT_TRUE(refused.second);
  EXPECT_THAT(refused.second.Message(), ::testing::HasSubstr("weixin api_base"));
  // Still the one request of the first send: plain http to a host that is not loopback is refused
  // before anything goes out.
  EXPECT_EQ(ilink_.vendor().Requests(testvendor::kIlinkSendMessagePath).size(), 1u);
}

TEST_F(WeixinAdapterTest, TheChatOfAMessage) {
  Make();
  // Start is needed for the queue that handleIlinkMessage fills. The clock is not moved, so no
  // poll adds messages of its own.
  ASSERT_FALSE(a_->Start(base::Background()));  // the poll task waits on the fake clock
  struct Case {
    std::string name;
    base::Json msg;
    std::optional<std::pair<std::string, std::string>> chat;  // type, ID; none: ignored
  };
  auto item = base::Json::array({{{"type", 1}, {"text_item", {{"text", "x"}}}}});
  // The cases fix the precedence: room_id wins over chat_room_id ("r1" over "r2"), and to_user_id
  // comes last. The recipient makes a group only with msg_type 1 and when it is neither the bot's
  // own ID nor the account key; otherwise the chat is the sender. As a sender, both of those IDs
  // count as the bot itself.
  const Case cases[] = {
      {"direct", {{"from_user_id", "u1"}, {"item_list", item}}, {{"dm", "u1"}}},
      {"room",
       {{"from_user_id", "u1"}, {"room_id", "r1"}, {"chat_room_id", "r2"}, {"item_list", item}},
       {{"group", "r1"}}},
      {"chat room",
       {{"from_user_id", "u1"}, {"chat_room_id", "r2"}, {"item_list", item}},
       {{"group", "r2"}}},
      {"to another account",
       {{"from_user_id", "u1"}, {"to_user_id", "g1"}, {"msg_type", 1}, {"item_list", item}},
       {{"group", "g1"}}},
      {"to another account, bot message",
       {{"from_user_id", "u1"}, {"to_user_id", "g1"}, {"msg_type", 2}, {"item_list", item}},
       {{"dm", "u1"}}},
      {"to the bot's own ID",
       {{"from_user_id", "u1"}, {"to_user_id", "bot@im"}, {"msg_type", 1}, {"item_list", item}},
       {{"dm", "u1"}}},
      {"to the account key",
       {{"from_user_id", "u1"}, {"to_user_id", "default"}, {"msg_type", 1}, {"item_list", item}},
       {{"dm", "u1"}}},
      {"from the account key", {{"from_user_id", "default"}, {"item_list", item}}, std::nullopt},
      {"from the bot's own ID", {{"from_user_id", "bot@im"}, {"item_list", item}}, std::nullopt},
      {"no sender", {{"item_list", item}}, std::nullopt},
      {"no text",
       {{"from_user_id", "u1"}, {"item_list", {{{"type", 2}, {"text_item", {{"text", "x"}}}}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message goes through the decoder first, so the cases are written in the wire's member
    // names and absent members get their defaults.
    auto m = decodeIlinkResponse(base::Json({{"msgs", {c.msg}}}).dump());
    ASSERT_TRUE(m) << m.error().Message();
    a_->handleIlinkMessage(m->Msgs[0], "bot@im");
    auto ch = a_->Messages();
    // No waiting: handleIlinkMessage has queued the message, or ignored it, by the time it
    // returns. Taking it out also leaves the queue empty for the next case.
    auto got = ch->TryRecv();
    if (!c.chat) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ChatType, c.chat->first);
    EXPECT_EQ(got->ChatID, c.chat->second);
  }
}

TEST_F(WeixinAdapterTest, TheSavedBotIDKeepsADirectChatDirect) {
  // A login saved under "default" knows its bot ID: a message to that ID is a direct chat.
  base::env::Unset(kTokenEnv);
  // Replaces the account saved by SetUp. Without a saved bot ID the account key "default" would
  // stand for the bot, and a message of msg_type 1 to "bot@im" would be taken for a group of that
  // name.
  ASSERT_FALSE(saveAccount("default", "tok-1", "", "owner", "2026-01-02T03:04:05Z", "bot@im"));
  StartPolling();
  base::Json msg = IlinkFake::TextMessage("u1", "hi", "ct1");
  msg["to_user_id"] = "bot@im";
  msg["msg_type"] = 1;
  auto got = Deliver(msg);
  EXPECT_EQ(got.ChatType, "dm");
  EXPECT_EQ(got.ChatID, "u1");
  EXPECT_EQ(ilink_.vendor().Requests(testvendor::kIlinkGetUpdatesPath)[0].Header("Authorization"),
            "Bearer tok-1");
}

TEST_F(WeixinAdapterTest, AMessageDroppedOnAFullQueueStillLeavesItsToken) {
  Make();
  ASSERT_FALSE(a_->Start(base::Background()));
  ilinkMessage m;
  m.FromUserID = "u1";
  m.ItemList = {{1, "x"}};
  // Fills the queue to its 64 places; nobody reads it and the poll task is still in its opening
  // pause. These messages carry no token, so the file later holds only "u9".
  for (int i = 0; i < 64; ++i) a_->handleIlinkMessage(m, "");
  m.FromUserID = "u9";
  m.ContextToken = "ct9";
  // The 65th message. The call has to return at once: waiting for a free place would stall the
  // poll task.
  a_->handleIlinkMessage(m, "");
  EXPECT_EQ(a_->contextToken("u9"), "ct9");
  EXPECT_EQ(Read(TokenFile()), "{\n  \"u9\": \"ct9\"\n}");
  int queued = 0;
  while (a_->Messages()->TryRecv()) ++queued;
  // Exactly 64: the late message was dropped and pushed none of the earlier ones out.
  EXPECT_EQ(queued, 64);
}

TEST_F(WeixinAdapterTest, TheTokenComesFromTheEnvironmentThenTheSavedAccounts) {
  struct Case {
    std::string name;
    std::string account_id;
    std::string token_env;
    std::string env_value;
    std::vector<std::pair<std::string, std::string>> saved;  // account, token
    std::string want;  // token, or the error text after "error: "
  };
  // An empty variable counts as not set. The search goes from the variable to the account of the
  // key and then, only with an empty account_id, to any saved account; "b7" therefore fails
  // although "z9" has a token. The error names the variable when one is configured.
  const Case cases[] = {
      {"environment first", "default", kTokenEnv, "env-tok", {{"default", "saved"}}, "env-tok"},
      {"saved account of the key", "default", kTokenEnv, "", {{"default", "saved"}}, "saved"},
      {"explicit account", "b7", kTokenEnv, "", {{"a1", "other"}, {"b7", "mine"}}, "mine"},
      {"any account without an ID", "", kTokenEnv, "", {{"z9", "any"}}, "any"},
      {"no fallback with an ID",
       "b7",
       kTokenEnv,
       "",
       {{"z9", "any"}},
       std::string("error: ") + kTokenEnv + " not set and no saved weixin account is available"},
      {"no variable name",
       "b7",
       "",
       "",
       {},
       "error: weixin token is not configured and no saved weixin account is available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the account from SetUp and those of the case before; a leftover would satisfy the
    // search for any account.
    fs::remove_all(state_ + "/weixin");
    base::env::Set(kTokenEnv, c.env_value);
    for (const auto& [id, token] : c.saved) {
      ASSERT_FALSE(saveAccount(id, token, "", "", "2026-01-02T03:04:05Z"));
    }
    cfg_.account_id = c.account_id;
    cfg_.token_env = c.token_env;
    // A new adapter for each case, because it copies the settings when it is made.
    auto a = NewAdapter(cfg_, nullptr, AdapterOptions{.clock = &clock_});
    auto got = a->resolveCredential();
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      // 7 is the length of "error: ", the mark that tells an expected error from an expected token
      // in the table.
      EXPECT_EQ(got.error().Message(), c.want.substr(7));
      base::Error start = a->Start(base::Background());
      ASSERT_TRUE(start);
      EXPECT_EQ(start.Message(), c.want.substr(7));
      EXPECT_EQ(clock_.Waiters(), 0);  // no poll task
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->token, c.want);
    }
  }
}

TEST_F(WeixinAdapterTest, ATokenWithALineBreakIsNeverSentAsHeaders) {
  // A broken variable or file must not write headers of its own choosing into the requests.
  base::env::Set(kTokenEnv, "tok-1\r\nX-Injected: yes");
  Make();
  OutboundMessage out;
  out.ChatID = "u1";
  out.Text = "hi";
  // Send resolves the token afresh for each request, so the check applies here even though the
  // adapter was not started.
  auto [res, err] = a_->Send(base::Background(), out);
  ASSERT_TRUE(err);
  // The refusal must not repeat the token, since error texts end up in logs and on screens.
  EXPECT_THAT(err.Message(), ::testing::Not(::testing::HasSubstr("tok-1")));
  EXPECT_TRUE(a_->SendTyping(base::Background(), "u1"));
  // Nothing arrived at the fake, so the refusal comes before the request and not from the
  // platform.
  EXPECT_TRUE(ilink_.vendor().Requests(testvendor::kIlinkSendMessagePath).empty());
  EXPECT_TRUE(ilink_.vendor().Requests(testvendor::kIlinkSendTypingPath).empty());
  // Start says so at once rather than polling with it.
  base::Error start = a_->Start(base::Background());
  ASSERT_TRUE(start);
  EXPECT_EQ(start.Message(), "weixin bot token holds a control character");
  EXPECT_EQ(clock_.Waiters(), 0);
}

TEST_F(WeixinAdapterTest, TheAPIBase) {
  // Taken from the platform's own host list, so the saved addresses below stay acceptable when
  // that list changes.
  const std::string host = AllowedIlinkDomains().front();
  struct Case {
    std::string name;
    std::string configured;
    std::string saved;  // the saved account's base URL
    std::string want;   // empty: Start refuses
  };
  // A configured base wins over the saved one and is used as written, with its trailing slash and
  // without the host list. A saved base is trimmed ("//" goes) and has to pass the host check over
  // https; when it fails, the default base is used and no error is raised.
  const Case cases[] = {
      {"configured, as written", "https://api.example/", "https://sub." + host,
       "https://api.example/"},
      {"configured http on loopback", "http://127.0.0.1:9", "", "http://127.0.0.1:9"},
      {"configured http elsewhere", "http://api.example", "", ""},
      {"configured with user information", "https://u:p@api.example", "", ""},
      {"saved, slashes trimmed", "", "https://sub." + host + "//", "https://sub." + host},
      {"saved on a foreign host", "", "https://evil.example", DefaultAPIBase()},
      {"saved over plain http", "", "http://sub." + host, DefaultAPIBase()},
      {"nothing", "", "", DefaultAPIBase()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved again for each case, also with an empty base, so that the address of the case before
    // does not linger.
    ASSERT_FALSE(saveAccount("default", "saved", c.saved, "", "2026-01-02T03:04:05Z"));
    cfg_.api_base = c.configured;
    auto a = NewAdapter(cfg_, nullptr, AdapterOptions{.clock = &clock_});
    // Only the refused bases go through Start, which fails before a task runs; the others are just
    // looked up and no request is made.
    if (c.want.empty()) {
      base::Error err = a->Start(base::Background());
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), ::testing::HasSubstr("weixin api_base"));
      // The password of a base with user information must not show up in the error.
      EXPECT_THAT(err.Message(), ::testing::Not(::testing::HasSubstr(":p@")));
    } else {
      EXPECT_EQ(a->apiBase(), c.want);
    }
  }
}

}  // namespace
}  // namespace kestovan::bot::weixin
