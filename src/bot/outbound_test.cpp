// Tests of outbound delivery (filling in the connection, health counts, the memory of delivered
// IDs, the choice of binding by connection and domain) and of the plain-text answer grammar.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

using testing::FakeAdapter;
using testing::NewFakeAdapter;

// An adapter whose sends give a scripted result and error (after recording the call).
class scriptedSendAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override {
    FakeAdapter::Send(ctx, msg);
    return {result, err};
  }
  SendResult result;
  base::Error err;
};

std::shared_ptr<BotGateway> newGateway(std::vector<AdapterBinding> bindings, base::Clock* clock) {
  GatewayConfig cfg;
  cfg.IgnoreSelfMessages = true;  // the memory of own messages is on
  return NewGatewayWithAdapterBindings(cfg, std::move(bindings), nullptr, clock);
}

const AdapterHealthSnapshot* healthOf(const std::vector<AdapterHealthSnapshot>& all,
                                      std::string_view id) {
  for (const auto& h : all) {
    if (h.ID == id) return &h;
  }
  return nullptr;
}

// The echo the platform would deliver of a message the bot sent.
InboundMessage echoOf(std::string platform, std::string connection, std::string domain,
                      std::string chat, std::string message_id) {
  InboundMessage m;
  m.Platform = std::move(platform);
  m.ConnectionID = std::move(connection);
  m.Domain = std::move(domain);
  m.ChatID = std::move(chat);
  m.MessageID = std::move(message_id);
  return m;
}

TEST(SendViaAdapter, FillsTheConnectionCountsAndRemembersDeliveredIDs) {
  base::FakeClock clock;
  auto adapter = std::make_shared<scriptedSendAdapter>(testing::FakeAdapterOptions{});
  AdapterBinding binding{"lark-1", "lark", "feishu", adapter};
  auto gw = newGateway({binding}, &clock);

  // A partial delivery: two chunks arrived before the third failed.
  adapter->result.MessageIDs = {" c1 ", "c2", "c1", ""};
  adapter->err = base::NewError("send chunk 3: rate limited");
  OutboundMessage msg;
  msg.ChatID = "chat-9";
  msg.Text = "hello";
  auto [result, err] = gw->sendViaAdapter(base::Background(), binding, msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "send chunk 3: rate limited");
  EXPECT_EQ(result.MessageIDs, adapter->result.MessageIDs);  // handed back unchanged

  auto sent = adapter->CallsOf("send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.ConnectionID, "lark-1");
  EXPECT_EQ(sent[0].msg.Domain, "lark");

  auto health = gw->AdapterHealth();
  const auto* h = healthOf(health, "lark-1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->SendErrors, 1);
  EXPECT_EQ(h->Sends, 0);
  EXPECT_EQ(h->LastError, "send chunk 3: rate limited");

  EXPECT_TRUE(gw->isSelfMessage(echoOf("feishu", "lark-1", "lark", "chat-9", "c1")));
  EXPECT_TRUE(gw->isSelfMessage(echoOf("feishu", "lark-1", "lark", "chat-9", "c2")));
  EXPECT_FALSE(gw->isSelfMessage(echoOf("feishu", "lark-1", "lark", "chat-9", "c3")));

  // A message that names its connection keeps it; a success is counted as a send.
  adapter->err = base::Error();
  adapter->result = SendResult{"c4", {}, base::Error()};
  msg.ConnectionID = "other";
  msg.Domain = "feishu";
  EXPECT_FALSE(gw->sendViaAdapter(base::Background(), binding, msg).second);
  sent = adapter->CallsOf("send");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].msg.ConnectionID, "other");
  EXPECT_EQ(sent[1].msg.Domain, "feishu");
  health = gw->AdapterHealth();
  EXPECT_EQ(healthOf(health, "lark-1")->Sends, 1);
  // Remembered under the binding, not under the message's own fields.
  EXPECT_TRUE(gw->isSelfMessage(echoOf("feishu", "lark-1", "lark", "chat-9", "c4")));

  // No adapter: refused before anything is counted.
  auto [none, nil_err] = gw->sendViaAdapter(base::Background(), {"ghost", "", "qq", nullptr}, msg);
  ASSERT_TRUE(nil_err);
  EXPECT_EQ(nil_err.Message(), "bot send: adapter is nil");
  EXPECT_EQ(healthOf(gw->AdapterHealth(), "ghost"), nullptr);
}

// Captures log records as text.
class capturedLog : public base::log::Writer {
 public:
  capturedLog() {
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~capturedLog() override { base::log::SetWriter(prev_); }
  void Write(std::string_view record) override {
    std::lock_guard l(mu_);
    text_ += record;
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::shared_ptr<Writer> prev_;
};

TEST(SendText, RepliesThroughTheAdapterTheMessageCameFrom) {
  base::FakeClock clock;
  auto adapter = NewFakeAdapter({.platform = "qq", .name = "qq-bot"});
  auto gw = newGateway({}, &clock);
  InboundMessage in;
  in.ChatType = "group";
  in.ChatID = "group-secret-1";
  in.MessageID = "in-77";
  in.Domain = " ";

  capturedLog log;
  adapter->ScriptIDs({"out-1"});
  ASSERT_FALSE(gw->sendText(base::Background(), adapter, "收到", in));
  auto sent = adapter->CallsOf("send");
  ASSERT_EQ(sent.size(), 1u);
  const OutboundMessage& out = sent[0].msg;
  EXPECT_EQ(out.ConnectionID, "qq-bot");  // no connection ID: the adapter's name
  EXPECT_EQ(out.ChatID, "group-secret-1");
  EXPECT_EQ(out.ChatType, "group");
  EXPECT_EQ(out.Text, "收到");
  EXPECT_EQ(out.ReplyToMsgID, "in-77");
  EXPECT_TRUE(out.MediaURLs.empty());
  EXPECT_FALSE(out.Keyboard || out.Card);

  // Counted and remembered under the adapter's name and platform.
  auto health = gw->AdapterHealth();
  const auto* h = healthOf(health, "qq-bot");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Sends, 1);
  EXPECT_EQ(h->Platform, "qq");
  EXPECT_TRUE(gw->isSelfMessage(echoOf("qq", "qq-bot", "", "group-secret-1", "out-1")));

  // A failure is given back and counted.
  adapter->FailSend(0, base::NewError("qq: 500"));
  base::Error err = gw->sendText(base::Background(), adapter, "again", in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "qq: 500");
  health = gw->AdapterHealth();
  EXPECT_EQ(healthOf(health, "qq-bot")->SendErrors, 1);

  // The log names chats and messages only by their digests.
  const std::string text = log.text();
  EXPECT_NE(text.find("bot send completed"), std::string::npos);
  EXPECT_NE(text.find("bot send failed"), std::string::npos);
  EXPECT_NE(text.find(hashID("group-secret-1")), std::string::npos);
  EXPECT_NE(text.find(hashID("out-1")), std::string::npos);
  EXPECT_EQ(text.find("group-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("in-77"), std::string::npos);

  // No adapter at all: the send error, nothing else.
  EXPECT_EQ(gw->sendText(base::Background(), nullptr, "x", in).Message(),
            "bot send: adapter is nil");
}

TEST(SendToAdapter, ATextSendCarriesOnlyChatTypeAndText) {
  base::FakeClock clock;
  auto a = NewFakeAdapter({.platform = "feishu"});
  auto gw = newGateway({{"fs-1", "lark", "feishu", a}}, &clock);
  auto [result, err] =
      gw->SendTextToAdapter(base::Background(), " fs-1 ", "Lark", "oc_9", "group", "hello");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(result.MessageID.empty());
  auto calls = a->CallsOf("send");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msg.ChatID, "oc_9");
  EXPECT_EQ(calls[0].msg.ChatType, "group");
  EXPECT_EQ(calls[0].msg.Text, "hello");
  EXPECT_FALSE(calls[0].msg.Card);
  EXPECT_EQ(gw->SendTextToAdapter(base::Background(), "fs-1", "feishu", "oc_9", "dm", "x")
                .second.Message(),
            R"(SendToAdapter: no adapter found for connection "fs-1" (domain "feishu"))");
  gw->Stop();
}

TEST(SendToAdapter, TakesTheFirstBindingOfTheConnectionAndDomain) {
  base::FakeClock clock;
  auto a = NewFakeAdapter({.platform = "feishu", .name = "a"});
  auto b = NewFakeAdapter({.platform = "feishu", .name = "b"});
  auto c = NewFakeAdapter({.platform = "feishu", .name = "c"});
  auto gw = newGateway({{"fs-1", "feishu", "feishu", a},
                        {"fs-1", "lark", "feishu", b},
                        {"fs-1", "lark", "feishu", c}},
                       &clock);
  struct Case {
    std::string connection;
    std::string domain;
    FakeAdapter* want;  // null: refused
    std::string error;
  };
  const Case cases[] = {
      {"fs-1", "", a.get(), ""},  // any domain: the first binding
      {" fs-1 ", "LARK", b.get(), ""},
      {"fs-1", " Feishu ", a.get(), ""},
      {"FS-1", "", nullptr, R"(SendToAdapter: no adapter found for connection "FS-1" (domain ""))"},
      {"fs-1", "other", nullptr,
       R"(SendToAdapter: no adapter found for connection "fs-1" (domain "other"))"},
      {" nope ", " ", nullptr,
       R"(SendToAdapter: no adapter found for connection "nope" (domain ""))"},
  };
  int sends = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.connection + "/" + tc.domain);
    size_t before_a = a->CallsOf("send").size(), before_b = b->CallsOf("send").size();
    OutboundMessage msg;
    msg.ChatID = "oc_1";
    msg.Text = "push";
    auto [result, err] = gw->SendToAdapter(base::Background(), tc.connection, tc.domain, msg);
    if (!tc.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), tc.error);
      EXPECT_TRUE(result.MessageID.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ++sends;
    auto calls = tc.want->CallsOf("send");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().msg.ConnectionID, "fs-1");
    EXPECT_EQ(a->CallsOf("send").size() + b->CallsOf("send").size(), before_a + before_b + 1);
  }
  EXPECT_TRUE(c->CallsOf("send").empty());
  // Only delivered sends were counted.
  int64_t counted = 0;
  for (const auto& h : gw->AdapterHealth()) counted += h.Sends + h.SendErrors;
  EXPECT_EQ(counted, sends);
}

// An adapter that notes, on every call the gateway makes of it, whether the gateway mutex is free
// (asked from another thread, where try_lock is well-defined).
class lockCheckingAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  std::string Name() override {
    check();
    return FakeAdapter::Name();
  }
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override {
    check();
    return FakeAdapter::Send(ctx, msg);
  }
  std::shared_ptr<BotGateway> gw;
  std::atomic<int> calls{0};
  std::atomic<int> underLock{0};

 private:
  void check() {
    if (!gw) return;
    ++calls;
    std::thread([this] {
      if (!gw->mu.try_lock()) {
        ++underLock;
        return;
      }
      gw->mu.unlock();
    }).join();
  }
};

TEST(SendToAdapter, NoAdapterCallUnderTheGatewayLock) {
  base::FakeClock clock;
  auto adapter = std::make_shared<lockCheckingAdapter>(
      testing::FakeAdapterOptions{.platform = "qq", .name = "qq-1"});
  auto gw = newGateway({{"qq-1", "", "qq", adapter}}, &clock);
  adapter->gw = gw;
  OutboundMessage msg;
  msg.ChatID = "c";
  msg.Text = "push";
  adapter->ScriptIDs({"m1", "m2"});
  ASSERT_FALSE(gw->SendToAdapter(base::Background(), "qq-1", "", msg).second);
  InboundMessage in;
  in.ChatID = "c";
  ASSERT_FALSE(gw->sendText(base::Background(), adapter, "reply", in));
  EXPECT_GE(adapter->calls.load(), 2);
  EXPECT_EQ(adapter->underLock.load(), 0);
  adapter->gw.reset();
}

TEST(ParseAskAnswers, ReplyGrammar) {
  const event::AskQuestion colour{"q1", "", "Colour?", {{"red", ""}, {"green", ""}}, false};
  const event::AskQuestion letters{"q2", "", "Letters?", {{"A", ""}, {"B", ""}, {"C", ""}}, true};
  using sel = std::vector<std::string>;
  struct Case {
    std::vector<event::AskQuestion> questions;
    std::string reply;
    std::vector<sel> want;  // one selection per question, in question order
  };
  const Case cases[] = {
      {{colour, letters}, "q1=2; q2=1,3", {{"green"}, {"A", "C"}}},
      {{colour, letters}, "1=green;2=B", {{"green"}, {"B"}}},
      {{colour, letters}, "2", {{}, {}}},  // two questions and no "="
      {{colour, letters}, " q2 = 3 , 9, x ,, ; q1= ", {{}, {"C", "9", "x"}}},
      {{colour, letters}, "q1=1;q1=2", {{"green"}, {}}},  // the later part wins
      {{colour, letters}, "zz=1; no equals; q2=2", {{}, {"B"}}},
      {{colour, letters}, "q1=1,2", {{"1,2"}, {}}},  // one answer only: not split
      {{colour}, "3", {{"3"}}},                      // beyond the options: the text
      {{colour}, " 2 ", {{"green"}}},
      {{colour}, "0", {{"0"}}},
      {{colour}, "1, 2", {{"1, 2"}}},
      {{colour}, "", {{}}},
      {{colour}, "x=1", {{}}},  // an "=" reply with an unknown key
      {{letters}, "2,,3", {{"B", "C"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parseAskAnswers(c.questions, c.reply);
    ASSERT_EQ(got.size(), c.questions.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].QuestionID, c.questions[i].ID);
      EXPECT_EQ(got[i].Selected, c.want[i]) << "question " << i;
    }
  }

  // A position number wins over an earlier question whose ID is that number.
  const event::AskQuestion two{"2", "", "", {}, false};
  const event::AskQuestion x{"x", "", "", {}, false};
  auto got = parseAskAnswers({two, x}, "2=hello");
  EXPECT_TRUE(got[0].Selected.empty());
  EXPECT_EQ(got[1].Selected, sel{"hello"});

  // Without questions the whole reply is one answer, also when empty.
  EXPECT_EQ(parseAskAnswers({}, "  free text "),
            (std::vector<event::AskAnswer>{{"", {"free text"}}}));
  EXPECT_EQ(parseAskAnswers({}, ""), (std::vector<event::AskAnswer>{{"", {""}}}));
}

}  // namespace
}  // namespace kestovan::bot
