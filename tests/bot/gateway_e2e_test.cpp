// End-to-end tests of the messaging-bot gateway: chat messages pushed by a fake platform adapter
// reach real chat controllers made by runtime assembly, which talk to the scripted model vendor
// on 127.0.0.1; a private program home, state folder and workspace; telemetry off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "config/load_testenv.h"
#include "paths/locations.h"
#include "session/load.h"
#include "testsupport/log_file.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::bot {
namespace {

namespace fs = std::filesystem;
using testing::FakeAdapter;
using ::testing::HasSubstr;

// Runs a BotGateway in process between two fakes: messages are pushed into a fake adapter, the
// vendor answers with replies queued beforehand, and the tests check both what left through the
// adapter and what the vendor was asked. The fixture writes the home's key and provider settings,
// and Start then builds the gateway from cfg_, so a test changes cfg_ and queues its replies
// first. Work happens on other threads, so tests wait for a send, an edit or a gate before
// checking, and shared state is read under its lock.
constexpr auto kWait = std::chrono::seconds(30);
constexpr char kKeyEnv[] = "BOT_E2E_TEST_KEY";

// Admits every message at the allowlist, so the tests need no access lists or pairing set up.
class admitAll final : public accessPolicy {
 public:
  bool checkAllowlist(BotGateway&, const InboundMessage&) override { return true; }
  bool offerPairing(BotGateway&, const base::Context&, const AdapterBinding&,
                    const InboundMessage&) override {
    return false;
  }
};

// An editing adapter that notes the gateway clock's time of each send and edit.
class timedEditor final : public testing::fakeEditorAdapter {
 public:
  // The clock is borrowed and has to be the one the gateway uses; otherwise the stamps could not
  // be compared with its edit interval.
  timedEditor(testing::FakeAdapterOptions opts, base::Clock* clock)
      : fakeEditorAdapter(std::move(opts)), clock_(clock) {}
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override {
    // Noted before the base class handles the call, so a test woken by WaitCalls already finds the
    // stamp.
    note("send", msg.Text);
    return fakeEditorAdapter::Send(ctx, msg);
  }
  base::Error EditMessage(const base::Context& ctx, std::string_view id,
                          const OutboundMessage& msg) override {
    note("edit", msg.Text);
    return fakeEditorAdapter::EditMessage(ctx, id, msg);
  }
  struct stamp {
    std::string op;
    std::string text;
    base::Time at;
  };
  // Returns a copy, because sends and edits may still be adding stamps on another thread.
  std::vector<stamp> Stamps() {
    std::lock_guard lock(mu_);
    return stamps_;
  }

 private:
  void note(std::string op, std::string text) {
    std::lock_guard lock(mu_);
    // The clock is read under the lock, so the order of the entries agrees with their times.
    stamps_.push_back({std::move(op), std::move(text), clock_->Now()});
  }
  base::Clock* clock_;
  std::mutex mu_;
  std::vector<stamp> stamps_;
};

class BotGatewayEndToEndTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    // Restored with the rest of the environment by the fixture's override.
    base::env::Set("KESTOVAN_TELEMETRY", "off");
    fs::create_directories(work_ + "/.git");
    // The key is given through the home's .env file, under the same name that api_key_env carries
    // in the configuration below.
    Write(home_ + "/.env", std::string(kKeyEnv) + "=sk-bot-e2e\n");
    // default_model joins the provider's name and its model, so "local/m1" has to match the name
    // and model of the table that follows.
    Write(UserFile(),
          "default_model = \"local/m1\"\n\n"
          "[[providers]]\n"
          "name = \"local\"\n"
          "kind = \"openai\"\n"
          "base_url = \"" +
              vendor_.URL() + "/v1\"\n" +
              "model = \"m1\"\n"
              "api_key_env = \"" +
              kKeyEnv + "\"\n\n[lsp]\nenabled = false\n");
    cfg_.WorkspaceRoot = work_;
    // The same platform name that Message puts on each inbound message.
    cfg_.Enabled["qq"] = true;
  }
  // The gateway stops while the vendor is still up, so a running turn does not lose its server
  // first. The log is printed after that stop and only on failure, so it also holds what was
  // logged while stopping. gw_ is null when the test never got as far as Start.
  void TearDown() override {
    if (gw_) gw_->Stop();
    if (HasFailure()) std::cerr << "gateway log:\n" << log_.Text();
    gw_.reset();
    vendor_.Stop();
    LoadEnvTest::TearDown();
  }

  // Builds and starts a new gateway over the given adapter, or over a plain fake one. It replaces
  // gw_, so a test that calls it twice stops the old gateway first. The binding's ID "c1" is
  // repeated in Key, and the two must stay equal or State finds no session.
  void Start(std::shared_ptr<FakeAdapter> adapter = nullptr, base::Clock* clock = nullptr) {
    adapter_ = adapter ? std::move(adapter) : testing::NewFakeAdapter();
    AdapterBinding b{
        .ID = "c1", .Domain = "", .Platform = adapter_->Platform(), .Adapter = adapter_};
    gw_ = NewGatewayWithAdapterBindings(cfg_, {b}, nullptr, clock);
    // Set before Start, so no message can meet another policy.
    gw_->setAccessPolicy(std::make_shared<admitAll>());
    ASSERT_FALSE(gw_->Start(base::Background()));
  }

  // Chat and user are fixed, so messages of one chat type share a session whatever their text and
  // ID; that is why Message("", "") serves to look up a session. The ID is what a reply names in
  // ReplyToMsgID.
  static InboundMessage Message(std::string text, std::string id, std::string chat_type = "dm") {
    InboundMessage m;
    m.Platform = "qq";
    m.ChatType = std::move(chat_type);
    m.ChatID = "chat-1";
    m.UserID = "u1";
    m.UserName = "Ann";
    m.MessageID = std::move(id);
    m.Text = std::move(text);
    return m;
  }
  void Reply(std::string_view text) {
    vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText(text));
  }
  // The content of the last user message of the n-th chat request.
  std::string UserInput(size_t n) {
    auto reqs = vendor_.Requests(testvendor::kChatPath);
    // A marker text instead of a failure: the caller's comparison then fails and shows what was
    // wrong.
    if (reqs.size() <= n) return "<no request " + std::to_string(n) + ">";
    auto body = reqs[n].JSON();
    if (!body) return "<bad body>";
    std::string last;
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") != "user") continue;
      // Content that is not a plain string is compared as its JSON text.
      last = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return last;
  }
  // Edits are left out, so text that reached the chat only by an edit is not found here.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& c : adapter_->CallsOf("send")) out.push_back(c.msg.Text);
    return out;
  }
  // Waits until a send's text contains part.
  bool WaitSent(std::string_view part) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (size_t n = 1; std::chrono::steady_clock::now() < until; ++n) {
      for (const auto& t : SentTexts()) {
        if (t.find(part) != std::string::npos) return true;
      }
      // The short limit covers a send that slips in between the two listings. If the loop above
      // saw two texts and a third arrives before this line, the wait is for a fourth; after 200 ms
      // it gives up and the loop finds the third.
      adapter_->WaitCalls("send", SentTexts().size() + 1, std::chrono::milliseconds(200));
    }
    return false;
  }
  // The session key of a pushed message (the gateway fills in the connection).
  static std::string Key(const InboundMessage& pushed) {
    InboundMessage m = pushed;
    m.ConnectionID = "c1";
    return BuildSessionKey(m.Session());
  }
  // Returns null when the chat has no session yet. The shared pointer keeps the state alive after
  // the lock is released, but its fields still need gw_->mu.
  std::shared_ptr<sessionState> State(const InboundMessage& pushed) {
    std::lock_guard lock(gw_->mu);
    auto it = gw_->controllers.find(Key(pushed));
    return it == gw_->controllers.end() ? nullptr : it->second;
  }

  testsupport::LogFile log_;
  base::FakeClock clock_;  // for the tests that give the gateway a clock; outlives the gateway
  testvendor::Vendor vendor_;
  GatewayConfig cfg_;
  std::shared_ptr<FakeAdapter> adapter_;
  std::shared_ptr<BotGateway> gw_;
};

TEST_F(BotGatewayEndToEndTest, ADirectMessageIsAnsweredAndItsTranscriptKeptInTheProject) {
  Reply("hello from the model");
  Start();
  ASSERT_TRUE(adapter_->Push(Message("hello", "in-1")));
  ASSERT_TRUE(WaitSent("hello from the model"));

  EXPECT_EQ(UserInput(0), "hello");
  const auto calls = adapter_->Calls();
  std::vector<std::string> ops;
  for (const auto& c : calls) {
    // "start" comes from starting the gateway, not from the message.
    if (c.op != "start") ops.push_back(c.op);
  }
  EXPECT_THAT(ops, ::testing::ElementsAre("typing", "send"));
  const auto sends = adapter_->CallsOf("send");
  EXPECT_EQ(sends[0].msg.ReplyToMsgID, "in-1");
  EXPECT_EQ(sends[0].msg.ChatID, "chat-1");

  // The transcript is written to the workspace's own session folder.
  auto st = State(Message("", ""));
  ASSERT_TRUE(st);
  const std::string path = st->ctrl->SessionPath();
  EXPECT_EQ(fs::path(path).parent_path().string(), paths::ProjectSessionDir(work_));
  // The path is taken from the live controller, and the file is read only once the gateway has
  // stopped.
  gw_->Stop();
  auto saved = session::LoadSession(path);
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::vector<provider::Message>& msgs = (*saved)->Snapshot();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().Role, "assistant");
  EXPECT_EQ(msgs.back().Content, "hello from the model");
}

TEST_F(BotGatewayEndToEndTest, AGroupMessageReachesTheModelWithItsSendersName) {
  Reply("noted");
  Start();
  ASSERT_TRUE(adapter_->Push(Message("hello", "in-1", "group")));
  ASSERT_TRUE(WaitSent("noted"));
  // In the direct chat above the same text reaches the model bare, as "hello".
  EXPECT_EQ(UserInput(0), "[Ann] hello");
}

TEST_F(BotGatewayEndToEndTest, AMessageWhileBusyWaitsOrInterruptsByQueueMode) {
  struct Case {
    std::string mode;
    bool interrupts;
  };
  for (const Case& c : {Case{"followup", false}, Case{"interrupt", true}}) {
    SCOPED_TRACE(c.mode);
    if (gw_) gw_->Stop();
    // The vendor outlives both rounds and keeps its requests. The first round makes requests 0 and
    // 1, so in the second round before is 2 and the second message is request 3.
    const size_t before = vendor_.Requests(testvendor::kChatPath).size();
    cfg_.QueueMode = c.mode;
    testvendor::Gate gate;
    vendor_.Enqueue(
        testvendor::kChatPath,
        testvendor::ChatStream().Text("first answer").Pause(gate).Finish("stop").Done());
    Reply("second answer");
    Start();
    ASSERT_TRUE(adapter_->Push(Message("first", "in-1")));
    // The first turn is now held in mid-answer, so the second message surely finds the chat busy.
    ASSERT_TRUE(gate.WaitReached(1, kWait));
    ASSERT_TRUE(adapter_->Push(Message("second", "in-2")));
    if (c.interrupts) {
      // The gate is not opened in this round, so the first turn cannot finish by itself.
      ASSERT_TRUE(WaitSent("已停止当前任务，稍后处理这条新消息。"));
      // The running turn was cancelled: its request went away at the gate.
      ASSERT_TRUE(gate.WaitLeft(1, kWait));
    } else {
      const auto until = std::chrono::steady_clock::now() + kWait;
      // The gate may open only once the second message is queued; otherwise the first turn could
      // end before it and nothing would have waited.
      while (gw_->sessions.PendingCount(Key(Message("", ""))) < 1 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(gw_->sessions.PendingCount(Key(Message("", ""))), 1);
      gate.Open();
    }
    ASSERT_TRUE(WaitSent("second answer"));
    if (c.interrupts) {
      // After the controller's own note about the interrupted turn.
      EXPECT_THAT(UserInput(before + 1), ::testing::EndsWith("\n\nsecond"));
    } else {
      EXPECT_EQ(UserInput(before + 1), "second");
    }
    // (A cancelled turn's text reaches the chat only as far as it had come before the cancel.)
    const auto texts = SentTexts();
    if (!c.interrupts) {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "first answer"), 1);
    }
    EXPECT_EQ(adapter_->CallsOf("send").back().msg.ReplyToMsgID, "in-2");
  }
}

TEST_F(BotGatewayEndToEndTest, AnEditingAdapterGetsOneLiveMessageEditedAtMostEvery1200ms) {
  base::FakeClock& clock = clock_;
  testvendor::Gate g1, g2, g3;
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                             .Text("alpha ")
                                             .Pause(g1)
                                             .Text("beta ")
                                             .Pause(g2)
                                             .Text("gamma ")
                                             .Pause(g3)
                                             .Text("delta")
                                             .Finish("stop")
                                             .Done());
  auto editor = std::make_shared<timedEditor>(testing::FakeAdapterOptions{.editor = true}, &clock);
  Start(editor, &clock);
  ASSERT_TRUE(adapter_->Push(Message("stream it", "in-1")));
  ASSERT_TRUE(g1.WaitReached(1, kWait));
  // The fake clock moves only here and before g3 opens: "beta " and "gamma " are released at 1300
  // ms, "delta" at 2600 ms.
  clock.Advance(std::chrono::milliseconds(1300));
  g1.Open();
  ASSERT_TRUE(adapter_->WaitCalls("send", 1, kWait));  // the live message
  ASSERT_TRUE(g2.WaitReached(1, kWait));
  g2.Open();  // within 1.2 s of the live message: no edit for this one
  ASSERT_TRUE(g3.WaitReached(1, kWait));
  clock.Advance(std::chrono::milliseconds(1300));
  g3.Open();
  ASSERT_TRUE(adapter_->WaitCalls("edit", 1, kWait));
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The first edit may carry only part of the answer, so the wait goes on until the latest change
  // holds all of it.
  while (std::chrono::steady_clock::now() < until &&
         (editor->Stamps().empty() || editor->Stamps().back().text != "alpha beta gamma delta")) {
    adapter_->WaitCalls("edit", adapter_->CallsOf("edit").size() + 1,
                        std::chrono::milliseconds(200));
  }

  const auto stamps = editor->Stamps();
  ASSERT_GE(stamps.size(), 2u);
  EXPECT_EQ(stamps.front().op, "send");
  EXPECT_EQ(stamps.back().op, "edit");
  EXPECT_EQ(stamps.back().text, "alpha beta gamma delta");
  EXPECT_EQ(adapter_->CallsOf("send").size(), 1u);
  // Every edit but the final one comes at least 1.2 s after the message's previous change.
  for (size_t i = 1; i + 1 < stamps.size(); ++i) {
    EXPECT_GE(stamps[i].at - stamps[i - 1].at, std::chrono::milliseconds(1200)) << i;
  }
}

TEST_F(BotGatewayEndToEndTest, MediaBecomeAttachmentReferencesInTheTurnsInput) {
  Reply("read it");
  Start();
  InboundMessage msg = Message("look at this", "in-1");
  InboundMedia notes;
  notes.Name = "notes.txt";
  notes.Data = "remember the milk\n";
  msg.Media = {notes};
  ASSERT_TRUE(adapter_->Push(msg));
  ASSERT_TRUE(WaitSent("read it"));

  const std::string input = UserInput(0);
  EXPECT_THAT(input, HasSubstr("look at this\n\nAttachments:\n@.kestovan/attachments/"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(work_ + "/.kestovan/attachments")) {
    // Adds 1 for each .txt file, so the attachment must have kept its extension and been stored
    // once.
    files += e.path().extension() == ".txt";
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(BotGatewayEndToEndTest, AToolCallThatNeedsApprovalShowsItsPromptUnderAsk) {
  cfg_.ToolApprovalMode = "ask";
  // The first reply asks for the tool; the second, queued next, answers the request that follows
  // the tool's result.
  vendor_.Enqueue(
      testvendor::kChatPath,
      testvendor::ChatToolCalls({{.id = "call_1",
                                  .name = "write_file",
                                  .arguments = R"({"path":"out.txt","content":"x"})"}}));
  Reply("written");
  Start();
  const InboundMessage msg = Message("write it", "in-1");
  ASSERT_TRUE(adapter_->Push(msg));
  ASSERT_TRUE(WaitSent("/approve "));

  auto st = State(msg);
  ASSERT_TRUE(st);
  std::string id;
  {
    // The gateway writes this field on its own threads, so it is read under the gateway's lock.
    std::lock_guard lock(gw_->mu);
    id = st->lastApprovalID;
  }
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(WaitSent("/approve " + id));
  // The prompt is out but not answered, so the tool must not have run yet.
  EXPECT_FALSE(fs::exists(work_ + "/out.txt"));
  // Approves on the controller directly, without a chat command.
  st->ctrl->Approve(id, true, false, false);
  // This text comes from the request after the tool call, so once it is sent the file can be
  // checked without another wait.
  ASSERT_TRUE(WaitSent("written"));
  EXPECT_TRUE(fs::exists(work_ + "/out.txt"));
}

}  // namespace
}  // namespace kestovan::bot
