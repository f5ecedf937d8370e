// The bot event forwarder: what a turn's events become in the chats, the order of its sends, and
// its drain thread running concurrently with Emit (a sender that blocks fills the queue while Emit
// goes on without waiting; the races between Emit, Close and the drain thread).
#include "desktop/bot_event_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testsupport/log_file.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using K = event::Kind;

struct sentMessage {
  std::string connID;
  std::string domain;
  std::string chatID;
  std::string chatType;
  std::string text;
  bool hasDeadline = false;
};

// Records every send; fails for the connections in failing; while held, each send waits for
// release (and counts itself as started first).
class fakeSender final : public botMessageSender {
 public:
  bool Running() override { return true; }
  std::pair<bot::SendResult, base::Error> SendToAdapter(const base::Context& ctx,
                                                        std::string_view connectionID,
                                                        std::string_view domain,
                                                        bot::OutboundMessage msg) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    sent_.push_back({std::string(connectionID), std::string(domain), msg.ChatID, msg.ChatType,
                     msg.Text, ctx.Deadline().has_value()});
    if (failing.contains(std::string(connectionID))) {
      return {{}, base::Errorf("platform said no")};
    }
    return {};
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void waitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  std::vector<sentMessage> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& m : sent()) out.push_back(m.text);
    return out;
  }

  std::set<std::string> failing;  // set before the first send

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int started_ = 0;
  std::vector<sentMessage> sent_;
};

const std::vector<botForwardTarget> kOneChat = {{"conn_1", "feishu", "chat_1", "dm"}};

event::Event ev(K kind, std::string text = "") {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}
event::Event warn(std::string text) {
  event::Event e = ev(K::Notice, std::move(text));
  e.Level = event::Level::Warn;
  return e;
}
event::Event approval(std::string tool, std::string subject) {
  event::Event e = ev(K::ApprovalRequest);
  e.Approval.ID = "ap_1";
  e.Approval.Tool = std::move(tool);
  e.Approval.Subject = std::move(subject);
  return e;
}
event::Event ask(std::vector<std::string> prompts) {
  event::Event e = ev(K::AskRequest);
  e.Ask.ID = "ask_1";
  for (auto& p : prompts) {
    event::AskQuestion q;
    q.ID = "q" + std::to_string(e.Ask.Questions.size());
    q.Header = "header " + q.ID;
    q.Prompt = std::move(p);
    e.Ask.Questions.push_back(std::move(q));
  }
  return e;
}

// What one turn's events send to a single chat, every text byte for byte.
TEST(BotEventForwarderTest, TurnEventsBecomeTheseChatTexts) {
  struct testCase {
    std::string name;
    std::vector<event::Event> events;
    std::vector<std::string> want;
  };
  const std::vector<testCase> cases = {
      {"answer text trimmed at turn_done",
       {ev(K::TurnStarted), ev(K::Text, "  Hello, "), ev(K::Text, "world.\n\n"), ev(K::TurnDone)},
       {"Hello, world."}},
      {"only white space sends nothing",
       {ev(K::TurnStarted), ev(K::Text, " \n\t"), ev(K::Text, "\r\n "), ev(K::TurnDone)},
       {}},
      {"info notice is silent, warn notice is sent",
       {ev(K::Notice, "just so you know"), warn("disk almost full"), ev(K::TurnDone)},
       {"\u26a0\ufe0f disk almost full"}},
      {"approval with tool and subject",
       {approval("run_command", "rm -rf build"), ev(K::TurnDone)},
       {"\u26a0\ufe0f 需要在 Kestovan 桌面端批准操作: run_command \u2014 rm -rf build\n"
        "请回到桌面窗口处理。"}},
      {"two questions in one message",
       {ask({"Which branch?", "Run the tests too?"}), ev(K::TurnDone)},
       {"\u2753 需要在 Kestovan 桌面端回答问题:\nWhich branch?\nRun the tests too?\n"
        "请回到桌面窗口处理。"}},
      {"compaction start", {ev(K::CompactionStarted), ev(K::TurnDone)}, {"🔄 正在压缩上下文..."}},
      {"text before an approval comes after it",
       {ev(K::Text, "Let me check."), approval("write_file", "a.txt"), ev(K::TurnDone)},
       {"\u26a0\ufe0f 需要在 Kestovan 桌面端批准操作: write_file \u2014 a.txt\n请回到桌面窗口处理。",
        "Let me check."}},
      {"turn_started drops text of an earlier turn",
       {ev(K::Text, "stale"), ev(K::TurnStarted), ev(K::Text, "fresh"), ev(K::TurnDone)},
       {"fresh"}},
      {"other kinds are ignored",
       {ev(K::Reasoning, "thinking"), ev(K::Message, "message"), ev(K::ToolDispatch, "tool"),
        ev(K::ToolResult, "result"), ev(K::Usage), ev(K::Phase, "phase"),
        ev(K::CompactionDone, "done"), ev(K::Retrying, "retry"), ev(K::TurnDone)},
       {}},
      {"events after turn_done send nothing",
       {ev(K::Text, "answer"), ev(K::TurnDone), ev(K::Text, std::string(500, 'x')),
        warn("late"), approval("t", "s"), ask({"late?"}), ev(K::CompactionStarted),
        ev(K::TurnDone)},
       {"answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<fakeSender>();
    auto fwd = newBotEventForwarder(sender, kOneChat);
    for (const auto& e : c.events) fwd->Emit(e);
    fwd->waitDrained();
    EXPECT_EQ(sender->texts(), c.want);
  }
}

// 150-byte deltas: the third one crosses 400 bytes and sends the 450 collected; the rest waits
// for turn_done.
TEST(BotEventForwarderTest, CollectedTextIsSentOnceItReaches400Bytes) {
  auto sender = std::make_shared<fakeSender>();
  auto fwd = newBotEventForwarder(sender, kOneChat);
  const std::string a(150, 'a'), b(150, 'b'), c(150, 'c'), d(150, 'd');
  fwd->Emit(ev(K::TurnStarted));
  fwd->Emit(ev(K::Text, a));
  fwd->Emit(ev(K::Text, b));
  fwd->waitDrained();
  EXPECT_THAT(sender->texts(), IsEmpty());
  fwd->Emit(ev(K::Text, c));
  fwd->waitDrained();
  EXPECT_THAT(sender->texts(), ElementsAre(a + b + c));
  fwd->Emit(ev(K::Text, d));
  fwd->Emit(ev(K::Text, a));
  fwd->waitDrained();
  EXPECT_EQ(sender->texts().size(), 1u);
  fwd->Emit(ev(K::TurnDone));
  fwd->waitDrained();
  EXPECT_THAT(sender->texts(), ElementsAre(a + b + c, d + a));
}

// Each text goes to every target in order, each send bounded by a deadline; a failing target is
// logged and the next one still gets the text.
TEST(BotEventForwarderTest, SendsToEveryTargetInOrderAndLogsAFailingOne) {
  testsupport::LogFile log;
  auto sender = std::make_shared<fakeSender>();
  sender->failing = {"conn_bad"};
  auto fwd = newBotEventForwarder(sender, {{"conn_1", "feishu", "chat_a", "dm"},
                                           {"conn_bad", "lark", "chat_b", "group"},
                                           {"conn_3", "", "chat_c", "group"}});
  fwd->Emit(warn("first"));
  fwd->Emit(ev(K::Text, "second"));
  fwd->Emit(ev(K::TurnDone));
  fwd->waitDrained();

  const auto sent = sender->sent();
  ASSERT_EQ(sent.size(), 6u);
  const std::vector<std::vector<std::string>> want = {
      {"conn_1", "feishu", "chat_a", "dm", "\u26a0\ufe0f first"},
      {"conn_bad", "lark", "chat_b", "group", "\u26a0\ufe0f first"},
      {"conn_3", "", "chat_c", "group", "\u26a0\ufe0f first"},
      {"conn_1", "feishu", "chat_a", "dm", "second"},
      {"conn_bad", "lark", "chat_b", "group", "second"},
      {"conn_3", "", "chat_c", "group", "second"},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{sent[i].connID, sent[i].domain, sent[i].chatID,
                                        sent[i].chatType, sent[i].text}),
              want[i]);
    EXPECT_TRUE(sent[i].hasDeadline);
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[bot-forward] send to conn_bad/group failed: platform said no"));
  EXPECT_THAT(text, Not(HasSubstr("send to conn_1")));
}

// Without targets or without a runtime nothing is sent and nothing is queued.
TEST(BotEventForwarderTest, NoTargetsOrNoRuntimeSendNothing) {
  auto sender = std::make_shared<fakeSender>();
  auto none = newBotEventForwarder(sender, {});
  auto noRuntime = newBotEventForwarder(nullptr, kOneChat);
  for (auto* fwd : {none.get(), noRuntime.get()}) {
    fwd->Emit(ev(K::TurnStarted));
    fwd->Emit(ev(K::Text, std::string(450, 'x')));
    fwd->Emit(warn("careful"));
    fwd->Emit(approval("t", "s"));
    fwd->Emit(ev(K::TurnDone));
    fwd->waitDrained();
  }
  EXPECT_THAT(sender->texts(), IsEmpty());
}

// Close sends what was collected; a second Close and later events have no effect.
TEST(BotEventForwarderTest, CloseFlushesOnceAndThenDropsEverything) {
  auto sender = std::make_shared<fakeSender>();
  auto fwd = newBotEventForwarder(sender, kOneChat);
  fwd->Emit(ev(K::Text, "partial answer "));
  fwd->Close();
  fwd->Emit(ev(K::Text, "more"));
  fwd->Close();
  fwd->Emit(warn("late"));
  fwd->Emit(ev(K::TurnDone));
  fwd->waitDrained();
  EXPECT_THAT(sender->texts(), ElementsAre("partial answer"));
}

// A sender that blocks: Emit goes on, the queue takes 64 texts beside the one being sent, the next
// is dropped with a log line, and the rest go out in order once the sender is free again; the
// texts queued before the turn ended are still sent after it.
TEST(BotEventForwarderTest, FullQueueDropsTheNewestTextAndLogsIt) {
  testsupport::LogFile log;
  auto sender = std::make_shared<fakeSender>();
  sender->hold();
  auto fwd = newBotEventForwarder(sender, {{"conn_1", "feishu", "chat_a", "dm"},
                                           {"conn_2", "feishu", "chat_b", "group"}});
  fwd->Emit(warn("0"));
  sender->waitStarted(1);  // the drain thread holds text 0
  for (int i = 1; i <= 64; ++i) fwd->Emit(warn(std::to_string(i)));
  EXPECT_THAT(log.Text(), Not(HasSubstr("send queue full")));
  fwd->Emit(warn("dropped"));
  EXPECT_THAT(log.Text(),
              HasSubstr("[bot-forward] send queue full; dropping message for 2 target(s)"));
  fwd->Emit(ev(K::TurnDone));
  sender->release();
  fwd->waitDrained();

  std::vector<std::string> want;
  for (int i = 0; i <= 64; ++i) {
    want.push_back("\u26a0\ufe0f " + std::to_string(i));
    want.push_back("\u26a0\ufe0f " + std::to_string(i));
  }
  EXPECT_EQ(sender->texts(), want);
}

// Dropping the forwarder while sends are pending waits for them rather than losing them.
TEST(BotEventForwarderTest, DestructionSendsWhatIsStillQueued) {
  auto sender = std::make_shared<fakeSender>();
  sender->hold();
  {
    auto fwd = newBotEventForwarder(sender, kOneChat);
    fwd->Emit(warn("one"));
    sender->waitStarted(1);
    fwd->Emit(ev(K::Text, "final answer"));
    fwd->Emit(ev(K::TurnDone));
    sender->release();
  }
  EXPECT_THAT(sender->texts(), ElementsAre("\u26a0\ufe0f one", "final answer"));
}

}  // namespace
}  // namespace kestovan::desktop
