#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "bot/model.h"
#include "bot/qq/adapter.h"
#include "bot/qq/qq_testing.h"
#include "testvendor/qq.h"

namespace kestovan::bot::qq {
namespace sendtest {
namespace {

using testing::LogLines;
using testing::QQFixture;

constexpr std::string_view kNotice =
    "\n\n[Truncated: QQ allows at most 5 passive replies for one incoming message.]";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

OutboundMessage message(std::string chat_type, std::string chat_id, std::string text,
                        std::string reply_to = "") {
  OutboundMessage m;
  m.ChatType = std::move(chat_type);
  m.ChatID = std::move(chat_id);
  m.Text = std::move(text);
  m.ReplyToMsgID = std::move(reply_to);
  return m;
}

// n chunks of 1400 letters ("a", "b", ...), cut at the blank lines between them.
std::string chunksOf(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += "\n\n";
    text += repeat(std::string(1, static_cast<char>('a' + i)), 1400);
  }
  return text;
}

TEST(QQSendTest, MarkdownReplyUnwrapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"```markdown\n**bold**\n```", "**bold**"},
      {"  ```MD  \r\n# t\n\nbody\r\n```\n", "# t\n\nbody"},
      {"```Markdown\n```\n```", "```"},
      {"```go\nx := 1\n```", "```go\nx := 1\n```"},
      {"```markdown\n**b**\n```\nmore", "```markdown\n**b**\n```\nmore"},
      {"  plain  ", "  plain  "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeQQMarkdownReply(c.in), c.out) << c.in;
}

TEST(QQSendTest, SplittingAtNaturalBoundaries) {
  // The only line break at byte 1200 (at least 900 into the prefix): cut after it.
  const std::string early = repeat("a", 1200) + "\n" + repeat("b", 1799);
  auto chunks = splitQQMessage(early);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], repeat("a", 1200) + "\n");
  EXPECT_EQ(chunks[1], repeat("b", 1500));
  EXPECT_EQ(chunks[2], repeat("b", 299));
  // The only space at byte 600 is too early: a hard cut at 1500.
  const std::string late = repeat("a", 600) + " " + repeat("b", 2399);
  chunks = splitQQMessage(late);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1500u);
  EXPECT_EQ(chunks[0] + chunks[1], late);
  // A paragraph break wins over a later line break; white space after a cut is dropped.
  const std::string paras = repeat("a", 1000) + "\n\n" + repeat("b", 300) + "\n" +
                            repeat("c", 100) + " \n\t" + repeat("d", 400);
  chunks = splitQQMessage(paras);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], repeat("a", 1000) + "\n\n");
  EXPECT_EQ(chunks[1], repeat("b", 300) + "\n" + repeat("c", 100) + " \n\t" + repeat("d", 400));

  // Grapheme clusters stay whole: a family emoji (25 bytes) is never cut apart.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  ASSERT_EQ(family.size(), 25u);
  chunks = splitQQMessage(repeat(family, 100));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], repeat(family, 60));
  EXPECT_EQ(chunks[1], repeat(family, 40));
  // A single cluster above the limit is a chunk of its own.
  const std::string huge = "e" + repeat("\u0301", 800);  // 1601 bytes, one cluster
  chunks = splitQQMessage(huge + "tail");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], huge);
  EXPECT_EQ(chunks[1], "tail");

  EXPECT_EQ(splitQQMessage(""), std::vector<std::string>{""});
  EXPECT_EQ(splitQQMessage(" \n "), std::vector<std::string>{" \n "});
  EXPECT_EQ(splitQQMessage("abc def", 0), std::vector<std::string>{"abc def"});
  EXPECT_EQ(splitQQMessage("abcd efgh", 6), (std::vector<std::string>{"abcd ", "efgh"}));

  EXPECT_EQ(pickNaturalSplit("aaaaaa\n\nbb\ncc"), 11u);  // "\n\n" at 6 < 7; "\n" at 10
  EXPECT_EQ(pickNaturalSplit("aaaaaaa\n\nb"), 9u);
  EXPECT_EQ(pickNaturalSplit("abcdefghij"), 10u);
}

TEST(QQSendTest, FittingWithTheTruncationNotice) {
  struct Case {
    std::string chunk;
    std::string suffix;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", "[x]", 10, "hello[x]"},
      {"hello world", "[x]", 10, "hello w[x]"},
      {"abc   \n\t", "[x]", 10, "abc[x]"},
      {"       xyz", "  [x]", 8, "[x]"},        // nothing left of the chunk
      {"abc", "[0123456789]", 5, "[0123"},      // the suffix alone is too long
      {"abc", "[x]", 0, "abc[x]"},              // 0 is the default limit
      {"\u00e9\u00e9", "[x]", 6, "\u00e9[x]"},  // never half a character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitQQChunkWithSuffix(c.chunk, c.suffix, c.limit), c.want) << c.chunk;
  }
  const std::string fitted = fitQQChunkWithSuffix(repeat("z", 1500), kNotice);
  EXPECT_EQ(fitted.size(), 1500u);
  EXPECT_TRUE(fitted.ends_with(kNotice));
}

TEST(QQSendTest, PassiveReplyCap) {
  const std::vector<std::string> seven(7, "chunk");
  struct Case {
    const char* chat_type;
    const char* reply_to;
    bool capped;
  };
  const std::vector<Case> cases = {
      {"group", "m1", true},   {"dm", "m1", true},      {"guild", "m1", false},
      {"direct", "m1", false}, {"thread", "m1", false}, {"group", "", false},
      {"group", "  ", false},
  };
  for (const Case& c : cases) {
    auto [chunks, capped] =
        capQQPassiveReplyChunks(message(c.chat_type, "c", "", c.reply_to), seven);
    EXPECT_EQ(capped, c.capped) << c.chat_type << " " << c.reply_to;
    if (c.capped) {
      ASSERT_EQ(chunks.size(), 5u);
      EXPECT_EQ(chunks[3], "chunk");
      EXPECT_EQ(chunks[4], "chunk" + std::string(kNotice));
    } else {
      EXPECT_EQ(chunks, seven);
    }
  }
  auto [five, capped] =
      capQQPassiveReplyChunks(message("group", "c", "", "m"), std::vector<std::string>(5, "x"));
  EXPECT_FALSE(capped);
  EXPECT_EQ(five.size(), 5u);
}

TEST(QQSendTest, SendURLByChatType) {
  struct Case {
    const char* chat_type;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"group", "/v2/groups/"}, {"guild", "/v2/channels/"}, {"thread", "/v2/channels/"},
      {"direct", "/v2/dms/"},   {"dm", "/v2/users/"},       {"other", "/v2/users/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qqSendURL("https://h", message(c.chat_type, "a/b?c d%", "")),
              std::string("https://h") + c.path + "a%2Fb%3Fc%20d%25/messages")
        << c.chat_type;
  }
}

TEST(QQSendTest, MessagesGoOutAsMarkdownOnThePathOfTheirChat) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  auto a = f.newAdapter();
  struct Case {
    const char* chat_type;
    const char* kind;
  };
  const std::vector<Case> cases = {{"group", "groups"},
                                   {"guild", "channels"},
                                   {"thread", "channels"},
                                   {"direct", "dms"},
                                   {"dm", "users"}};
  for (const Case& c : cases) {
    auto [res, err] = a->Send(base::Background(), message(c.chat_type, "chat-1", "**hi**"));
    ASSERT_FALSE(err) << c.chat_type << ": " << err.Message();
    EXPECT_FALSE(res.MessageID.empty());
  }
  auto sent = f.fake().Sent();
  ASSERT_EQ(sent.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].kind, cases[i].kind);
    EXPECT_EQ(sent[i].chat_id, "chat-1");
    EXPECT_EQ(sent[i].app_id, testing::kAppID);
    // No reply: neither "msg_id" nor "msg_seq".
    EXPECT_EQ(sent[i].body, base::Json({{"markdown", {{"content", "**hi**"}}}, {"msg_type", 2}}));
  }
  auto reqs = f.fake().vendor().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Host"), "api.qq.test");
  EXPECT_EQ(reqs.back().Header("Content-Type"), "application/json");
  // One token served every send.
  EXPECT_EQ(f.fake().IssuedTokens().size(), 1u);
}

TEST(QQSendTest, ReplyIdentifiersAndSequenceNumbers) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  auto a = f.newAdapter();
  ASSERT_FALSE(a->Send(base::Background(), message("group", "g", "one", "in-1")).second);
  ASSERT_FALSE(a->Send(base::Background(), message("group", "g", "two", "in-1")).second);
  ASSERT_FALSE(a->Send(base::Background(), message("guild", "c", "three", "in-2")).second);
  ASSERT_FALSE(a->Send(base::Background(), message("dm", "u", "four", "   ")).second);
  ASSERT_FALSE(a->Send(base::Background(), message("dm", "u", "", "")).second);
  auto sent = f.fake().Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].body["msg_id"], "in-1");
  EXPECT_EQ(sent[0].body["msg_seq"], 1);
  EXPECT_EQ(sent[1].body["msg_seq"], 2);
  // The counter is one per adapter, shared by every chat.
  EXPECT_EQ(sent[2].body["msg_id"], "in-2");
  EXPECT_EQ(sent[2].body["msg_seq"], 3);
  // Spaces only: "msg_id" as written, no "msg_seq".
  EXPECT_EQ(sent[3].body["msg_id"], "   ");
  EXPECT_FALSE(sent[3].body.contains("msg_seq"));
  // An empty text is one message with empty content.
  EXPECT_EQ(sent[4].body, base::Json({{"markdown", {{"content", ""}}}, {"msg_type", 2}}));
}

TEST(QQSendTest, FailedMarkdownFallsBackToPlainTextForGood) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  LogLines logs;
  auto a = f.newAdapter();
  f.fake().RefuseMarkdown(1);
  auto [res, err] = a->Send(base::Background(), message("group", "g1", "first", "in-1"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.MessageIDs, std::vector<std::string>{"qq-msg-1"});
  EXPECT_NE(logs.find("qq markdown delivery failed, retrying plain text"), "");
  // Later messages, to any chat, go out as plain text at once.
  ASSERT_FALSE(a->Send(base::Background(), message("dm", "u2", "second")).second);
  auto sent = f.fake().Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The retry took a sequence number of its own (the refused attempt had 1).
  EXPECT_EQ(
      sent[0].body,
      base::Json({{"content", "first"}, {"msg_type", 0}, {"msg_id", "in-1"}, {"msg_seq", 2}}));
  EXPECT_EQ(sent[1].body, base::Json({{"content", "second"}, {"msg_type", 0}}));
  EXPECT_EQ(f.fake().vendor().Requests("/v2/groups/g1/messages").size(), 2u);
  EXPECT_EQ(f.fake().vendor().Requests("/v2/users/u2/messages").size(), 1u);
  // A fresh adapter starts with Markdown again.
  ASSERT_FALSE(f.newAdapter()->Send(base::Background(), message("dm", "u2", "third")).second);
  EXPECT_TRUE(f.fake().Sent().back().body.contains("markdown"));
}

TEST(QQSendTest, FailuresAfterTheRetryReturnWhatWasDelivered) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  LogLines logs;
  auto a = f.newAdapter();
  const std::string path = "/v2/groups/g1/messages";
  // Chunk one goes out; chunk two fails as Markdown and again as plain text.
  const std::string text = chunksOf(3);
  f.fake().vendor().Enqueue(path, testvendor::Reply::JSON(200, R"({"id":"first"})"));
  f.fake().FailHTTP(path, 500, "boom", 2);
  auto [res, err] = a->Send(base::Background(), message("group", "g1", text));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "qq api error 500: boom");
  EXPECT_EQ(res.MessageID, "first");
  EXPECT_EQ(res.MessageIDs, std::vector<std::string>{"first"});
  EXPECT_EQ(f.fake().vendor().Requests(path).size(), 3u);  // the third chunk was never sent
  EXPECT_NE(logs.find("qq message send failed"), "");

  // Even a plain-text failure is retried once; an answer that is no send response counts as one.
  f.fake().FailHTTP(path, 200, "not json");
  auto [again, err2] = a->Send(base::Background(), message("group", "g1", "x"));
  ASSERT_FALSE(err2) << err2.Message();
  auto reqs = f.fake().vendor().Requests(path);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].JSON().value_or(nullptr)["msg_type"], 0);
  EXPECT_EQ(reqs[4].JSON().value_or(nullptr)["msg_type"], 0);
  f.fake().FailHTTP(path, 200, "[]", 2);
  auto [none, err3] = a->Send(base::Background(), message("group", "g1", "y"));
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.Message(),
            "decode send response: json: cannot unmarshal array into Go value of type "
            "qq.sendResponse");
  EXPECT_TRUE(none.MessageIDs.empty());

  // No token: the token's error, after the plain retry.
  f.fake().FailHTTP(testvendor::kQQTokenPath, 401, "bad secret", 2);
  auto [lost, err4] = f.newAdapter()->Send(base::Background(), message("dm", "u", "z"));
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4.Message(), "qq token api error 401: bad secret");
  EXPECT_EQ(f.fake().vendor().Requests(testvendor::kQQTokenPath).size(), 3u);
}

TEST(QQSendTest, KeyboardMessagesNeverFallBack) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  auto a = f.newAdapter();
  OutboundMessage m = message("group", "g1", "pick one", "in-1");
  m.Keyboard = InlineKeyboard{{
      InlineKeyboardRow{{InlineKeyboardButton{" yes ", "Yes", 1, "/approve 1"},
                         InlineKeyboardButton{"no", "No", 0, "/deny 1"}}},
      InlineKeyboardRow{{InlineKeyboardButton{"all", "All", 0, "/approve all"}}},
  }};
  ASSERT_FALSE(a->Send(base::Background(), m).second);
  auto sent = f.fake().Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto button = [](const char* id, const char* label, int style, const char* data) {
    return base::Json{{"id", id},
                      {"render_data", {{"label", label}, {"style", style}}},
                      {"action", {{"type", 2}, {"data", data}}}};
  };
  const base::Json keyboard = {
      {"content",
       base::Json::array(
           {base::Json{{"buttons", base::Json::array({button("yes", "Yes", 1, "/approve 1"),
                                                      button("no", "No", 0, "/deny 1")})}},
            base::Json{
                {"buttons", base::Json::array({button("all", "All", 0, "/approve all")})}}})}};
  EXPECT_EQ(sent[0].body, base::Json({{"content", "pick one"},
                                      {"msg_type", 2},
                                      {"keyboard", keyboard},
                                      {"msg_id", "in-1"},
                                      {"msg_seq", 1}}));

  // A refused keyboard message fails as it is, and leaves Markdown on.
  const std::string path = "/v2/groups/g1/messages";
  f.fake().FailHTTP(path, 400, "no keyboards");
  auto [res, err] = a->Send(base::Background(), m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "qq api error 400: no keyboards");
  EXPECT_EQ(f.fake().vendor().Requests(path).size(), 2u);
  EXPECT_FALSE(a->markdownDeliveryDisabled());
  ASSERT_FALSE(a->Send(base::Background(), message("group", "g1", "after")).second);
  EXPECT_TRUE(f.fake().Sent().back().body.contains("markdown"));

  // With Markdown off, a keyboard message still goes out with its buttons.
  a->disableMarkdownDelivery();
  ASSERT_FALSE(a->Send(base::Background(), m).second);
  EXPECT_TRUE(f.fake().Sent().back().body.contains("keyboard"));
}

TEST(QQSendTest, PassiveRepliesAreCountedPerIncomingMessage) {
  QQFixture f;
  ASSERT_TRUE(f.ready());
  LogLines logs;
  auto a = f.newAdapter();

  // Seven chunks to a group in reply: five go out, the fifth with the notice.
  auto [res, err] = a->Send(base::Background(), message("group", "g1", chunksOf(7), "in-1"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.MessageIDs.size(), 5u);
  auto sent = f.fake().Sent();
  ASSERT_EQ(sent.size(), 5u);
  const std::string last = sent[4].body["markdown"]["content"];
  EXPECT_TRUE(last.ends_with(kNotice)) << last;
  EXPECT_LE(last.size(), 1500u);
  EXPECT_NE(logs.find("qq passive reply truncated"), "");
  // A sixth reply to the same incoming message is refused without a request, and Markdown stays.
  auto [none, refused] = a->Send(base::Background(), message("group", "g1", "more", "in-1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "qq passive reply limit reached for this message");
  EXPECT_EQ(f.fake().vendor().Requests("/v2/groups/g1/messages").size(), 5u);
  EXPECT_FALSE(a->markdownDeliveryDisabled());

  // Across messages: three, then four of which only two fit, the second carrying the notice.
  ASSERT_FALSE(a->Send(base::Background(), message("dm", "u1", chunksOf(3), "in-2")).second);
  auto [two, err2] = a->Send(base::Background(), message("dm", "u1", chunksOf(4), "in-2"));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(two.MessageIDs.size(), 2u);
  sent = f.fake().Sent();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[9].body["markdown"]["content"], repeat("b", 1400) + std::string(kNotice));
  EXPECT_TRUE(a->Send(base::Background(), message("dm", "u1", "x", "in-2")).second);

  // Not counted: other chat types, messages that are no reply.
  const auto before = f.fake().Sent().size();
  ASSERT_FALSE(a->Send(base::Background(), message("guild", "c1", chunksOf(7), "in-1")).second);
  ASSERT_FALSE(a->Send(base::Background(), message("group", "g1", chunksOf(7))).second);
  EXPECT_EQ(f.fake().Sent().size(), before + 14);

  // Failed chunks do not use up the allowance.
  f.fake().FailHTTP("/v2/users/u3/messages", 500, "down", 2);
  EXPECT_TRUE(a->Send(base::Background(), message("dm", "u3", "x", "in-3")).second);
  auto [five, err3] = a->Send(base::Background(), message("dm", "u3", chunksOf(7), "in-3"));
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(five.MessageIDs.size(), 5u);

  // An hour after the first reply the count is forgotten.
  f.clock.Advance(std::chrono::hours(1));
  ASSERT_FALSE(a->Send(base::Background(), message("group", "g1", "again", "in-1")).second);
}

}  // namespace
}  // namespace sendtest
}  // namespace kestovan::bot::qq
