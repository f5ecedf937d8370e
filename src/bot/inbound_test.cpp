// Tests of inbound handling: one table of (message, chat state) -> (replies, controller calls,
// queue effect, reactions), the own-echo memory on a fake clock, the reply-shortcut grammar, the
// pending-prompt lookups and the log line of an inbound message.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "bot/bot_testing.h"
#include "bot/controller.h"
#include "bot/desktop_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

using testing::FakeAdapter;
using testing::FakeController;
using testing::NewFakeAdapter;

constexpr std::string_view kDenied = "抱歉，您没有使用此 bot 的权限。";
constexpr std::string_view kNoMatch =
    "没有找到可匹配的待处理操作。请重新触发一次操作后回复编号，或按消息中的 ID 使用 "
    "/approve、/deny 或 /answer。";
constexpr std::string_view kSteered = "已收到，会并入当前任务。";
constexpr std::string_view kInterrupted = "已停止当前任务，稍后处理这条新消息。";
constexpr std::string_view kQueueFull =
    "当前会话排队已满，请稍后再发，或使用 /queue interrupt 中断当前任务。";

class admitAll : public accessPolicy {
 public:
  bool checkAllowlist(BotGateway&, const InboundMessage&) override { return true; }
  bool offerPairing(BotGateway&, const base::Context&, const AdapterBinding&,
                    const InboundMessage&) override {
    return false;
  }
};

// Refuses everybody and sends a pairing reply of its own.
class pairingOnly : public accessPolicy {
 public:
  bool checkAllowlist(BotGateway&, const InboundMessage&) override { return false; }
  bool offerPairing(BotGateway& gw, const base::Context& ctx, const AdapterBinding& binding,
                    const InboundMessage& msg) override {
    gw.sendText(ctx, binding.Adapter, "pairing code", msg);
    return true;
  }
};

class recordingCommands : public chatCommands {
 public:
  void handleSlashCommand(BotGateway&, const base::Context&, const AdapterBinding&,
                          const std::string& key, const InboundMessage& msg) override {
    keys.push_back(key);
    msgs.push_back(msg);
  }
  std::vector<std::string> keys;
  std::vector<InboundMessage> msgs;
};

// A controller that checks the gateway lock is free whenever the gateway calls it.
class probingController : public FakeController {
 public:
  explicit probingController(std::mutex* gw_mu) : mu_(gw_mu) {}
  void Cancel() override {
    probe();
    FakeController::Cancel();
  }
  bool TrySteer(std::string_view text) override {
    probe();
    return FakeController::TrySteer(text);
  }
  // Runs fn once, the next time the gateway sets the mode (while it gets the chat's session
  // ready for a turn, before the turn has stored its cancel action).
  void OnNextMode(std::function<void()> fn) {
    std::lock_guard l(hookMu_);
    onMode_ = std::move(fn);
  }
  void SetToolApprovalMode(std::string_view mode) override {
    FakeController::SetToolApprovalMode(mode);
    std::function<void()> fn;
    {
      std::lock_guard l(hookMu_);
      fn = std::exchange(onMode_, nullptr);
    }
    if (fn) fn();
  }
  bool lockedCall = false;

 private:
  void probe() {
    std::unique_lock l(*mu_, std::try_to_lock);
    if (!l.owns_lock()) lockedCall = true;
  }
  std::mutex* mu_;
  std::mutex hookMu_;
  std::function<void()> onMode_;
};

event::Approval approval(std::string id, std::string kind = "", bool recovery = false,
                         bool grant = false, std::string change = "") {
  event::Approval a;
  a.ID = std::move(id);
  a.Tool = "shell";
  a.Kind = std::move(kind);
  if (recovery) {
    auto r = std::make_shared<event::RecoveryApproval>();
    r->CanGrantTask = grant;
    r->ChangeKind = std::move(change);
    a.Recovery = r;
  }
  return a;
}

struct chatFixture {
  explicit chatFixture(GatewayConfig cfg = {}, bool admit = true) {
    adapter = NewFakeAdapter({.platform = "qq", .reactions = true});
    gw = NewGatewayWithAdapterBindings(std::move(cfg), {AdapterBinding{"main", "", "qq", adapter}},
                                       nullptr, &clock);
    if (admit) gw->setAccessPolicy(std::make_shared<admitAll>());
    commands = std::make_shared<recordingCommands>();
    gw->setChatCommands(commands);
    ctrl = std::make_shared<probingController>(&gw->mu);
  }
  ~chatFixture() {
    ctrl->ReleaseTurn();
    if (turn.joinable()) turn.join();
    gw->Stop();
  }

  InboundMessage message(std::string text, std::string id = "in1") const {
    InboundMessage m;
    m.Platform = "qq";
    m.ChatType = "dm";
    m.ChatID = "c1";
    m.UserID = "u1";
    m.Text = std::move(text);
    m.MessageID = std::move(id);
    return m;
  }
  std::string key() const {
    return BuildSessionKey(SessionSource{"qq", "main", "", "dm", "c1", "u1", ""});
  }
  // Turns of the chat run on ctrl, which streams to the turn's sink.
  void useFakeController() {
    gw->setControllerFactory(
        [this](const base::Context&, const sessionProfile&, std::shared_ptr<sessionEventSink> sink)
            -> base::Result<std::shared_ptr<botController>> {
          ctrl->SetSink(std::move(sink));
          return std::shared_ptr<botController>(ctrl);
        });
  }
  std::shared_ptr<sessionState> installState() {
    auto st = std::make_shared<sessionState>();
    st->ctrl = ctrl;
    std::lock_guard l(gw->mu);
    gw->controllers[key()] = st;
    return st;
  }
  void makeBusy() {
    ASSERT_TRUE(
        gw->sessions.TryAcquireWithQueue(key(), {"followup", 0, ""}, message("", "")).Acquired);
  }
  // The controller inside a turn that waits for ReleaseTurn.
  void runBlockedTurn() {
    ctrl->BlockTurns(true);
    turn = std::thread([this] { ctrl->RunTurn(base::Background(), "first"); });
    ASSERT_TRUE(ctrl->WaitRunning());
  }
  void handle(InboundMessage m) {
    gw->handleMessage(base::Background(), AdapterBinding{"main", "", "qq", adapter}, std::move(m));
  }
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    for (const auto& c : adapter->CallsOf("send")) out.push_back(c.msg.Text);
    return out;
  }
  std::vector<std::string> reactions() {
    std::vector<std::string> out;
    for (const auto& c : adapter->Calls()) {
      if (c.op == "react" || c.op == "unreact") out.push_back(c.op + " " + c.id);
    }
    return out;
  }
  size_t storedCleanups() {
    std::lock_guard l(gw->mu);
    auto it = gw->pendingReactionCleanups.find(key());
    return it == gw->pendingReactionCleanups.end() ? 0 : it->second.size();
  }

  base::FakeClock clock;
  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<BotGateway> gw;
  std::shared_ptr<recordingCommands> commands;
  std::shared_ptr<probingController> ctrl;
  std::thread turn;
};

struct inboundCase {
  const char* name;
  std::string text;
  // Chat state before the message.
  bool busy = false;
  std::string mode = "followup";
  int queued = 0;          // messages already waiting, each with a stored clean-up
  bool running = false;    // the controller is inside a turn
  bool steerable = false;  // and accepts steering
  bool cancelFn = false;   // the running turn left its cancel action in the state
  int cap = 0;
  std::string drop;
  std::vector<event::Approval> approvals;
  std::string lastApproval;
  std::vector<std::string> asks;
  std::string lastAsk;
  // Expected.
  std::vector<std::string> replies;
  std::string command;  // text handed to the chat commands; empty: none
  std::vector<std::string> ctrlLog;
  std::vector<std::string> steers;
  int pending = -1;  // queue length afterwards; -1: not checked
  std::vector<std::string> reactions;
  size_t stored = 0;     // clean-ups stored for the key afterwards
  int preloadedRun = 0;  // stored clean-ups of earlier messages run
  bool cancelCalled = false;
};

TEST(InboundTest, MessageAndStateToRepliesCallsAndQueue) {
  const auto plain = approval("a1");
  const auto grant = approval("r1", "", true, true);
  const auto noGrant = approval("r1", "", true, false);
  const auto planChange = approval("r1", "", true, true, " Strategy ");
  const auto kindOnly = approval("r1", " ReCoVery ");
  const std::vector<std::string> reacted = {"react in1"};
  const std::vector<std::string> reactedAndCleared = {"react in1", "unreact in1"};

  std::vector<inboundCase> cases = {
      // Approval shortcuts: the reply becomes the command line of the current approval.
      {.name = "yes in capitals approves",
       .text = " YES ",
       .approvals = {plain},
       .command = "/approve a1"},
      {.name = "0 denies", .text = "0", .approvals = {plain}, .command = "/deny a1"},
      {.name = "2 denies a plain approval",
       .text = "2",
       .approvals = {plain},
       .command = "/deny a1"},
      {.name = "the bare word approve is ordinary text",
       .text = "approve",
       .busy = true,
       .approvals = {plain},
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      {.name = "last approval wins",
       .text = "y",
       .approvals = {approval("a1"), approval("a2")},
       .lastApproval = "a2",
       .command = "/approve a2"},
      // Recovery decisions.
      {.name = "recovery with task grant: 2",
       .text = "2",
       .approvals = {grant},
       .command = "/recovery-continue-task r1"},
      {.name = "recovery with task grant: 3",
       .text = "3",
       .approvals = {grant},
       .command = "/recovery-revise r1"},
      {.name = "recovery without task grant: 2",
       .text = "2",
       .approvals = {noGrant},
       .command = "/recovery-revise r1"},
      {.name = "recovery without task grant: 3 is a number while busy",
       .text = "3",
       .busy = true,
       .approvals = {noGrant},
       .replies = {std::string(kNoMatch)},
       .pending = 0},
      {.name = "recovery: no is no decision",
       .text = "no",
       .busy = true,
       .approvals = {noGrant},
       .replies = {std::string(kNoMatch)},
       .pending = 0},
      {.name = "plan change: 2 revises despite the grant",
       .text = "2",
       .approvals = {planChange},
       .command = "/recovery-revise r1"},
      {.name = "plan change: 3 is no option",
       .text = "3",
       .busy = true,
       .approvals = {planChange},
       .replies = {std::string(kNoMatch)},
       .pending = 0},
      {.name = "kind recovery without details",
       .text = "2",
       .approvals = {kindOnly},
       .command = "/recovery-revise r1"},
      {.name = "1 continues a recovery and is never steered",
       .text = "1",
       .busy = true,
       .mode = "steer",
       .running = true,
       .steerable = true,
       .approvals = {grant},
       .command = "/recovery-continue r1"},
      // Question shortcuts.
      {.name = "any reply answers the question set",
       .text = "  blue sky ",
       .asks = {"q1"},
       .command = "/answer q1 blue sky"},
      {.name = "a command stays a command", .text = "/stop", .asks = {"q1"}, .command = "/stop"},
      {.name = "two question sets, none current: no shortcut",
       .text = "blue",
       .busy = true,
       .asks = {"q1", "q2"},
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      {.name = "two question sets, the last is current",
       .text = "blue",
       .asks = {"q1", "q2"},
       .lastAsk = "q2",
       .command = "/answer q2 blue"},
      {.name = "approval before question",
       .text = "1",
       .approvals = {plain},
       .asks = {"q1"},
       .command = "/approve a1"},
      // Decision replies with nothing pending.
      {.name = "1 while busy with nothing pending",
       .text = "1",
       .busy = true,
       .replies = {std::string(kNoMatch)},
       .pending = 0},
      {.name = "a number answer while busy with nothing pending",
       .text = "-42",
       .busy = true,
       .replies = {std::string(kNoMatch)},
       .pending = 0},
      // Chat commands: the first word up to a blank, exactly.
      {.name = "slash command",
       .text = "/status",
       .busy = true,
       .command = "/status",
       .pending = 0},
      {.name = "slash command with arguments",
       .text = "/queue interrupt",
       .busy = true,
       .command = "/queue interrupt",
       .pending = 0},
      {.name = "leading blank is no command",
       .text = " /status",
       .busy = true,
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      {.name = "tab does not end the word",
       .text = "/status\tnow",
       .busy = true,
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      // A busy chat by queue mode.
      {.name = "steer into the running turn",
       .text = "also this",
       .busy = true,
       .mode = "steer",
       .running = true,
       .steerable = true,
       .replies = {std::string(kSteered)},
       .steers = {"also this"},
       .pending = 0,
       .reactions = reactedAndCleared},
      {.name = "steer refused by an idle controller queues a follow-up",
       .text = "also this",
       .busy = true,
       .mode = "steer",
       .steerable = true,
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      {.name = "blank text is not steered",
       .text = "   ",
       .busy = true,
       .mode = "steer",
       .running = true,
       .steerable = true,
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      {.name = "interrupt cancels and keeps only the newest",
       .text = "newest",
       .busy = true,
       .mode = "interrupt",
       .queued = 2,
       .replies = {std::string(kInterrupted)},
       .ctrlLog = {"cancel"},
       .pending = 1,
       .reactions = reacted,
       .stored = 1,
       .preloadedRun = 2},
      {.name = "interrupt uses the turn's cancel action",
       .text = "newest",
       .busy = true,
       .mode = "interrupt",
       .cancelFn = true,
       .replies = {std::string(kInterrupted)},
       .pending = 1,
       .reactions = reacted,
       .stored = 1,
       .cancelCalled = true},
      {.name = "follow-up waits",
       .text = "later",
       .busy = true,
       .mode = "followup",
       .queued = 1,
       .pending = 2,
       .reactions = reacted,
       .stored = 2},
      {.name = "collect waits",
       .text = "later",
       .busy = true,
       .mode = "collect",
       .pending = 1,
       .reactions = reacted,
       .stored = 1},
      {.name = "full queue rejects",
       .text = "later",
       .busy = true,
       .mode = "followup",
       .queued = 1,
       .cap = 1,
       .drop = "new",
       .replies = {std::string(kQueueFull)},
       .pending = 1,
       .reactions = reactedAndCleared,
       .stored = 1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig cfg;
    cfg.QueueCap = c.cap;
    cfg.QueueDrop = c.drop;
    chatFixture f(cfg);
    auto st = f.installState();
    f.ctrl->SetSteerable(c.steerable);
    bool cancelCalled = false;
    {
      std::lock_guard l(f.gw->mu);
      for (const auto& a : c.approvals) st->pendingApprovals[a.ID] = a;
      st->lastApprovalID = c.lastApproval;
      for (const auto& id : c.asks) st->pendingAsks[id] = {event::AskQuestion{}};
      st->lastAskID = c.lastAsk;
      if (c.cancelFn) st->cancel = [&cancelCalled] { cancelCalled = true; };
    }
    if (c.running) f.runBlockedTurn();
    if (c.busy) f.makeBusy();
    f.gw->sessions.SetQueueMode(f.key(), c.mode);
    int preloadedRun = 0;
    for (int i = 0; i < c.queued; ++i) {
      auto earlier = f.message("earlier " + std::to_string(i), "");
      ASSERT_TRUE(f.gw->sessions.TryAcquireWithQueue(f.key(), {"followup", 0, ""}, earlier).Queued);
      f.gw->storeReactionCleanup(f.key(), [&preloadedRun] { ++preloadedRun; });
    }

    f.handle(f.message(c.text));

    EXPECT_EQ(f.replies(), c.replies);
    ASSERT_EQ(f.commands->msgs.size(), c.command.empty() ? 0u : 1u);
    if (!c.command.empty()) {
      EXPECT_EQ(f.commands->msgs[0].Text, c.command);
      EXPECT_EQ(f.commands->keys[0], f.key());
    }
    EXPECT_EQ(f.ctrl->Log(), c.ctrlLog);
    EXPECT_EQ(f.ctrl->Steers(), c.steers);
    if (c.pending >= 0) {
      EXPECT_EQ(f.gw->sessions.PendingCount(f.key()), c.pending);
    }
    EXPECT_TRUE(f.gw->sessions.IsActive(f.key()) || !c.busy);
    EXPECT_EQ(f.reactions(), c.reactions);
    EXPECT_EQ(f.storedCleanups(), c.stored);
    EXPECT_EQ(preloadedRun, c.preloadedRun);
    EXPECT_EQ(cancelCalled, c.cancelCalled);
    EXPECT_FALSE(f.ctrl->lockedCall);
  }
}

// An idle chat starts a turn on a task of its own; a message that arrives meanwhile waits, and
// each reaction is taken off once its message was answered.
TEST(InboundTest, IdleChatStartsATurnAndLaterMessagesWait) {
  GatewayConfig cfg;
  cfg.QueueMode = "followup";
  chatFixture f(cfg);
  f.ctrl->BlockTurns(true);
  f.useFakeController();

  f.handle(f.message("hello", "in1"));
  ASSERT_TRUE(f.ctrl->WaitInputs(1));
  EXPECT_EQ(f.ctrl->Inputs(), std::vector<std::string>{"hello"});
  f.handle(f.message("next", "in2"));
  EXPECT_EQ(f.gw->sessions.PendingCount(f.key()), 1);
  EXPECT_EQ(f.reactions(), (std::vector<std::string>{"react in1", "react in2"}));

  f.ctrl->ReleaseTurn();
  ASSERT_TRUE(f.ctrl->WaitInputs(2));
  EXPECT_EQ(f.ctrl->Inputs()[1], "next");
  ASSERT_TRUE(f.adapter->WaitCalls("unreact", 1));
  f.ctrl->ReleaseTurn();
  ASSERT_TRUE(f.adapter->WaitCalls("unreact", 2));
  f.gw->turnWG.Wait();
  EXPECT_EQ(f.reactions(),
            (std::vector<std::string>{"react in1", "react in2", "unreact in1", "unreact in2"}));
  EXPECT_FALSE(f.gw->sessions.IsActive(f.key()));
}

// An interrupt stops the running turn; the newest message is handed the slot when that turn ends
// and runs uncancelled, and each reaction comes off once its message was answered.
TEST(InboundTest, InterruptStopsTheRunningTurnAndTheNewestRunsNext) {
  GatewayConfig cfg;
  cfg.QueueMode = "interrupt";
  chatFixture f(cfg);
  f.ctrl->BlockTurns(true);
  f.useFakeController();

  f.handle(f.message("first", "in1"));
  ASSERT_TRUE(f.ctrl->WaitInputs(1));
  ASSERT_TRUE(f.ctrl->WaitRunning());
  f.handle(f.message("newest", "in2"));
  ASSERT_TRUE(f.ctrl->WaitInputs(2, std::chrono::seconds(3))) << "the first turn ran on";
  EXPECT_EQ(f.ctrl->Inputs(), (std::vector<std::string>{"first", "newest"}));
  ASSERT_TRUE(f.ctrl->WaitRunning());  // the newest turn was not started cancelled
  ASSERT_TRUE(f.adapter->WaitCalls("unreact", 1));
  f.ctrl->ReleaseTurn();
  f.ctrl->ReleaseTurn();  // the stopped turn's wait counts too
  f.gw->turnWG.Wait();
  EXPECT_EQ(f.reactions(),
            (std::vector<std::string>{"react in1", "react in2", "unreact in1", "unreact in2"}));
  EXPECT_EQ(f.storedCleanups(), 0u);
  EXPECT_FALSE(f.gw->sessions.IsActive(f.key()));
  auto sent = f.replies();
  EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(kInterrupted)), sent.end());
}

// An interrupt that arrives while the turn is still getting its session ready (before the turn
// has stored its cancel action; on a chat's first turn there is no state at all) still stops
// that turn, and the newest message then runs uncancelled.
TEST(InboundTest, InterruptBeforeTheTurnStoresItsCancelStopsIt) {
  for (bool earlier_turn : {false, true}) {
    SCOPED_TRACE(earlier_turn ? "a later turn (the state holds a finished turn's cancel)"
                              : "the chat's first turn (no state yet)");
    GatewayConfig cfg;
    cfg.QueueMode = "interrupt";
    chatFixture f(cfg);
    f.useFakeController();
    if (earlier_turn) {
      f.handle(f.message("zero", "in0"));
      f.gw->turnWG.Wait();
      ASSERT_EQ(f.ctrl->Inputs().size(), 1u);
    }
    f.ctrl->BlockTurns(true);  // a turn that is not cancelled waits here
    f.ctrl->OnNextMode([&] { f.handle(f.message("newest", "in2")); });

    f.handle(f.message("first", "in1"));
    const size_t before = earlier_turn ? 1 : 0;
    if (!f.ctrl->WaitInputs(before + 2, std::chrono::seconds(3))) {
      ADD_FAILURE() << "the interrupted turn ran on";
      for (int i = 0; i < 3; ++i) f.ctrl->ReleaseTurn();
      f.gw->turnWG.Wait();
      continue;
    }
    const auto inputs = f.ctrl->Inputs();
    EXPECT_EQ(std::vector<std::string>(inputs.begin() + before, inputs.end()),
              (std::vector<std::string>{"first", "newest"}));
    ASSERT_TRUE(f.ctrl->WaitRunning());  // the newest turn waits for its release
    f.ctrl->ReleaseTurn();
    f.ctrl->ReleaseTurn();
    f.gw->turnWG.Wait();
    auto sent = f.replies();
    EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(kInterrupted)), sent.end());
    EXPECT_FALSE(f.gw->sessions.IsActive(f.key()));
  }
}

TEST(InboundTest, AccessAndCallbacks) {
  struct accessCase {
    const char* name;
    bool admit;
    std::shared_ptr<accessPolicy> policy;
    std::vector<std::string> replies;
    int inbound;
  };
  std::vector<accessCase> cases = {
      {"default policy refuses", false, nullptr, {std::string(kDenied)}, 0},
      {"pairing reply replaces the refusal",
       false,
       std::make_shared<pairingOnly>(),
       {"pairing code"},
       0},
      {"admitted", true, nullptr, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int inbound = 0;
    std::string inboundText;
    GatewayConfig cfg;
    cfg.OnInbound = [&](const InboundMessage& m) {
      ++inbound;
      inboundText = m.Text;
    };
    chatFixture f(cfg, c.admit);
    if (c.policy) f.gw->setAccessPolicy(c.policy);
    f.handle(f.message("/status"));
    EXPECT_EQ(f.replies(), c.replies);
    EXPECT_EQ(inbound, c.inbound);
    EXPECT_EQ(f.commands->msgs.size(), static_cast<size_t>(c.inbound));
  }

  // OnInbound sees the text as received, before a shortcut rewrites it.
  int inbound = 0;
  std::string inboundText;
  GatewayConfig cfg;
  cfg.OnInbound = [&](const InboundMessage& m) {
    ++inbound;
    inboundText = m.Text;
  };
  chatFixture f(cfg);
  auto st = f.installState();
  {
    std::lock_guard l(f.gw->mu);
    st->pendingApprovals["a1"] = approval("a1");
  }
  f.handle(f.message("ok"));
  EXPECT_EQ(inboundText, "ok");
  ASSERT_EQ(f.commands->msgs.size(), 1u);
  EXPECT_EQ(f.commands->msgs[0].Text, "/approve a1");
}

TEST(InboundTest, NormalisesTheMessageToItsBinding) {
  chatFixture f;
  InboundMessage m = f.message("/help");
  m.Platform = "weixin";
  f.gw->handleMessage(base::Background(), AdapterBinding{"conn-7", "lark", "feishu", f.adapter}, m);
  ASSERT_EQ(f.commands->msgs.size(), 1u);
  const InboundMessage& seen = f.commands->msgs[0];
  EXPECT_EQ(seen.Platform, "feishu");
  EXPECT_EQ(seen.ConnectionID, "conn-7");
  EXPECT_EQ(seen.Domain, "lark");
  EXPECT_EQ(f.commands->keys[0],
            BuildSessionKey(SessionSource{"feishu", "conn-7", "lark", "dm", "c1", "u1", ""}));

  // A connection and domain of its own are kept.
  m.ConnectionID = "own";
  m.Domain = "feishu";
  f.gw->handleMessage(base::Background(), AdapterBinding{"conn-7", "lark", "feishu", f.adapter}, m);
  ASSERT_EQ(f.commands->msgs.size(), 2u);
  EXPECT_EQ(f.commands->msgs[1].ConnectionID, "own");
  EXPECT_EQ(f.commands->msgs[1].Domain, "feishu");
}

TEST(InboundTest, DesktopTakeoverTakesTheMessageBeforeTheQueue) {
  auto bridge = std::make_shared<testing::RecordingDesktopBridge>();
  bridge->takeoverTab = "tab-1";
  bridge->reply = {"", base::Error()};
  GatewayConfig cfg;
  cfg.Desktop = bridge;
  cfg.Allowlist.Enabled = true;
  cfg.Allowlist.Admins["qq"] = {"u1"};
  chatFixture f(cfg);
  f.makeBusy();
  f.handle(f.message("drive the tab"));
  EXPECT_EQ(f.gw->sessions.PendingCount(f.key()), 0);
  EXPECT_TRUE(f.reactions().empty());
  EXPECT_TRUE(f.replies().empty());
  ASSERT_EQ(bridge->Calls().size(), 2u);
  EXPECT_EQ(bridge->Calls()[1].op, "DriveInput");
  EXPECT_EQ(bridge->Calls()[1].text, "drive the tab");
  // Commands still come first.
  f.handle(f.message("/desktop status"));
  EXPECT_EQ(f.commands->msgs.size(), 1u);
  EXPECT_EQ(bridge->Calls().size(), 2u);
}

TEST(InboundTest, OwnMessagesAreIgnored) {
  GatewayConfig cfg;
  cfg.IgnoreSelfMessages = true;
  cfg.SelfUserIDs = {{"qq", {" bot-qq "}}, {"feishu", {"bot-fs"}}};
  chatFixture f(cfg);
  auto handledAs = [&](InboundMessage m) {
    size_t before = f.commands->msgs.size();
    f.handle(std::move(m));
    return f.commands->msgs.size() > before;
  };

  auto bySelf = f.message("/status", "");
  bySelf.UserID = "bot-qq";
  EXPECT_FALSE(handledAs(bySelf));
  bySelf.UserID = "bot-fs";  // the bot's ID on another platform
  EXPECT_TRUE(handledAs(bySelf));
  bySelf.UserID = "u1";
  bySelf.OperatorID = " bot-qq ";
  EXPECT_FALSE(handledAs(bySelf));

  // A message whose ID is one the bot sent a moment ago, in the same chat of the same connection.
  f.gw->rememberOutboundMessage("qq", " main ", "", "c1", "out-1");
  auto echo = f.message("/status", " out-1 ");
  EXPECT_FALSE(handledAs(echo));
  auto otherChat = echo;
  otherChat.ChatID = "c2";
  EXPECT_TRUE(handledAs(otherChat));
  f.clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_FALSE(handledAs(echo));
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(handledAs(echo));
}

TEST(InboundTest, OutboundIDsExpireInOrderAndRenew) {
  GatewayConfig cfg;
  cfg.IgnoreSelfMessages = true;
  chatFixture f(cfg);
  auto self = [&](std::string id) {
    InboundMessage m = f.message("x", std::move(id));
    m.ConnectionID = "main";
    return f.gw->isSelfMessage(m);
  };
  f.gw->rememberOutboundMessage("qq", "main", "", "c1", "a");
  f.gw->rememberOutboundMessage("qq", "main", "", "c1", "b");
  f.gw->rememberOutboundMessage("qq", "main", "", "c1", "  ");  // blank: not remembered
  f.clock.Advance(std::chrono::minutes(6));
  f.gw->rememberOutboundMessage("qq", "main", "", "c1", "a");  // renewed to 16 minutes
  f.gw->rememberOutboundMessage("qq", "main", "", "c1", "c");
  {
    // The renewed key moved in the expiry index instead of being indexed twice.
    std::lock_guard l(f.gw->mu);
    EXPECT_EQ(f.gw->outboundMessageIDs.size(), 3u);
    EXPECT_EQ(f.gw->outboundExpiry.size(), 3u);
  }
  f.clock.Advance(std::chrono::minutes(5));  // 11 minutes: b expired, a and c renewed or young
  EXPECT_TRUE(self("a"));
  EXPECT_FALSE(self("b"));
  EXPECT_TRUE(self("c"));
  {
    std::lock_guard l(f.gw->mu);
    EXPECT_EQ(f.gw->outboundMessageIDs.size(), 2u);
    EXPECT_EQ(f.gw->outboundExpiry.size(), 2u);
  }
  f.clock.Advance(std::chrono::minutes(5));  // 16 minutes: both gone
  EXPECT_FALSE(self("a"));
  EXPECT_FALSE(self("c"));
  {
    std::lock_guard l(f.gw->mu);
    EXPECT_TRUE(f.gw->outboundMessageIDs.empty());
    EXPECT_TRUE(f.gw->outboundExpiry.empty());
  }

  // With the setting off nothing is remembered and nothing is the bot's own.
  chatFixture off;
  off.gw->rememberOutboundMessage("qq", "main", "", "c1", "a");
  InboundMessage echo = off.message("x", "a");
  echo.ConnectionID = "main";
  EXPECT_FALSE(off.gw->isSelfMessage(echo));
  std::lock_guard l(off.gw->mu);
  EXPECT_TRUE(off.gw->outboundMessageIDs.empty());
}

TEST(InboundTest, OutboundKeyJoinsTrimmedFieldsWithNul) {
  using namespace std::string_literals;
  EXPECT_EQ(outboundMessageKey(" qq", " main ", "\tlark ", " c1", "m1 "),
            " qq\0main\0lark\0c1\0m1"s);
  EXPECT_EQ(outboundMessageKey("qq", "", "", "", ""), "qq\0\0\0\0"s);
}

TEST(InboundTest, ShortcutGrammar) {
  struct row {
    std::string text;
    std::optional<std::string> approval, recoveryGrant, recoveryNoGrant, decision;
  };
  const std::optional<std::string> none;
  std::vector<row> rows = {
      {"1", "/approve", "/recovery-continue", "/recovery-continue", "/approve"},
      {" OK ", "/approve", "/recovery-continue", "/recovery-continue", "/approve"},
      {"允许一次", "/approve", none, none, "/approve"},
      {"继续此变更", none, "/recovery-continue", "/recovery-continue", none},
      {"2", "/deny", "/recovery-continue-task", "/recovery-revise", "/deny"},
      {"Allow Similar", none, "/recovery-continue-task", "/recovery-revise", none},
      {"本任务允许", none, "/recovery-continue-task", "/recovery-revise", none},
      {"3", none, "/recovery-revise", none, "/answer"},
      {"换个办法", none, "/recovery-revise", "/recovery-revise", none},
      {"deny", "/deny", none, none, "/deny"},
      {"0", "/deny", none, none, "/deny"},
      {"N", "/deny", none, none, "/deny"},
      {"拒绝", "/deny", none, none, "/deny"},
      {"approve", none, none, none, none},
      {"yes please", none, none, none, none},
      {"+7", none, none, none, "/answer"},
      {"9223372036854775807", none, none, none, "/answer"},
      {"9223372036854775808", none, none, none, none},
      {"1 2", none, none, none, none},
      {"q1=1", none, none, none, none},
      {"", none, none, none, none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(approvalShortcutCommand(r.text), r.approval);
    EXPECT_EQ(recoveryShortcutCommand(r.text, true), r.recoveryGrant);
    EXPECT_EQ(recoveryShortcutCommand(r.text, false), r.recoveryNoGrant);
    EXPECT_EQ(decisionShortcutCommand(r.text), r.decision);
  }
  EXPECT_EQ(askShortcutAnswer(" -3 "), std::optional<std::string>("-3"));
}

TEST(InboundTest, PendingPromptLookups) {
  chatFixture f;
  const std::string key = f.key();
  EXPECT_EQ(f.gw->currentPendingApprovalID(key), "");
  EXPECT_FALSE(f.gw->pendingApprovalIsRecovery(key, "a1"));
  f.gw->forgetPendingApproval(key, "a1");  // no state: nothing

  auto st = f.installState();
  {
    std::lock_guard l(f.gw->mu);
    st->pendingApprovals["a1"] = approval("a1");
    st->pendingApprovals["r1"] = approval("r1", "", true, true);
    st->pendingApprovals["r2"] = approval("r2", "recovery");
    st->lastApprovalID = "r1";
  }
  EXPECT_EQ(f.gw->currentPendingApprovalID(key), "r1");
  EXPECT_FALSE(f.gw->pendingApprovalIsRecovery(key, "a1"));
  EXPECT_TRUE(f.gw->pendingApprovalIsRecovery(key, "r1"));
  EXPECT_TRUE(f.gw->pendingApprovalIsRecovery(key, "r2"));
  EXPECT_TRUE(f.gw->pendingRecoveryCanGrantTask(key, "r1"));
  EXPECT_FALSE(f.gw->pendingRecoveryCanGrantTask(key, "r2"));
  EXPECT_FALSE(f.gw->pendingRecoveryCanGrantTask(key, "zz"));

  // Forgetting the last one moves the current to one that remains.
  f.gw->forgetPendingApproval(key, "r1");
  std::string next = f.gw->currentPendingApprovalID(key);
  EXPECT_TRUE(next == "a1" || next == "r2") << next;
  {
    std::lock_guard l(f.gw->mu);
    EXPECT_EQ(st->lastApprovalID, next);
  }
  f.gw->forgetPendingApproval(key, "a1");
  f.gw->forgetPendingApproval(key, "r2");
  EXPECT_EQ(f.gw->currentPendingApprovalID(key), "");
  {
    std::lock_guard l(f.gw->mu);
    EXPECT_EQ(st->lastApprovalID, "");
  }

  // Question sets: the last one while it is pending, else the only one.
  {
    std::lock_guard l(f.gw->mu);
    st->pendingAsks["q1"] = {};
    st->lastAskID = "gone";
  }
  EXPECT_EQ(f.gw->currentPendingAskIDForReply(key), "q1");
  {
    std::lock_guard l(f.gw->mu);
    st->pendingAsks["q2"] = {};
  }
  EXPECT_EQ(f.gw->currentPendingAskIDForReply(key), "");
  EXPECT_EQ(f.gw->normalizeAskShortcut(key, "x"), std::nullopt);
}

TEST(InboundTest, ReactionCleanupsRunOnceInOrder) {
  chatFixture f;
  std::vector<std::string> ran;
  f.gw->storeReactionCleanup("k", [&] { ran.push_back("a"); });
  f.gw->storeReactionCleanup("k", ReactionCleanup());  // ignored
  f.gw->storeReactionCleanup("k", [&] { ran.push_back("b"); });
  f.gw->storeReactionCleanup("other", [&] { ran.push_back("other"); });
  f.gw->flushReactionCleanups("k", [&] { ran.push_back("extra"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "extra"}));
  f.gw->flushReactionCleanups("k", ReactionCleanup());
  EXPECT_EQ(ran.size(), 3u);
  auto taken = f.gw->takeReactionCleanups("other");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(f.gw->takeReactionCleanups("other").empty());
  runReactionCleanups(f.gw->logger, "k", {taken[0], ReactionCleanup()});
  EXPECT_EQ(ran.back(), "other");

  // An adapter without the capability, or a message without ID, gets no reaction.
  auto plain = NewFakeAdapter({.platform = "qq"});
  EXPECT_FALSE(f.gw->addPendingReaction(base::Background(), "qq", plain.get(), f.message("x")));
  EXPECT_FALSE(
      f.gw->addPendingReaction(base::Background(), "qq", f.adapter.get(), f.message("x", " ")));
  EXPECT_TRUE(f.reactions().empty());
}

// Captures log records as text.
class logLines : public base::log::Writer {
 public:
  logLines() {
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~logLines() override { base::log::SetWriter(prev_); }
  void Write(std::string_view record) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(record);
  }
  std::string find(std::string_view msg) {
    std::lock_guard l(mu_);
    for (const auto& line : lines_) {
      if (line.find(msg) != std::string::npos) return line;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Writer> prev_;
};

TEST(InboundTest, InboundLogLineHidesIdentifiers) {
  logLines logs;
  chatFixture f;
  InboundMessage m = f.message("/stop héllo", "msg-secret-1");
  m.ChatID = "chat-secret-1";
  m.UserID = "user-secret-1";
  f.handle(m);
  std::string line = logs.find("bot inbound message");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_NE(line.find("chat=" + hashID("chat-secret-1")), std::string::npos) << line;
  EXPECT_NE(line.find("message=" + hashID("msg-secret-1")), std::string::npos) << line;
  EXPECT_NE(line.find("text_chars=11"), std::string::npos) << line;
  InboundMessage normalised = m;
  normalised.ConnectionID = "main";
  std::string session = "session=" + BuildSessionKey(normalised.Session()).substr(0, 8);
  size_t at = line.find(session);
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_TRUE(at + session.size() == line.size() ||
              std::string_view(" \n").find(line[at + session.size()]) != std::string::npos)
      << line;
  std::string command = logs.find("bot slash command");
  EXPECT_NE(command.find("text_chars=11"), std::string::npos) << command;
}

// An adapter whose reaction clean-ups fail (an unreachable reaction endpoint).
class failingUnreactAdapter : public FakeAdapter, public pendingReactionAdapter {
 public:
  base::Result<ReactionCleanup> AddPendingReaction(const base::Context&,
                                                   std::string_view) override {
    return ReactionCleanup([] { throw std::runtime_error("reaction endpoint down"); });
  }
};

// A clean-up that throws is logged and never stops what comes after it: the reply, the queue
// change of an interrupt, or the clean-ups after it.
TEST(InboundTest, AFailingReactionCleanupNeverStopsTheMessage) {
  struct cleanupCase {
    const char* name;
    std::string mode;
    bool running = false;
    int cap = 0;
    std::string drop;
    std::string reply;
    std::string failure;  // the clean-up that failed (and was logged)
    int pending = 0;
  };
  const std::vector<cleanupCase> cases = {
      {.name = "steered",
       .mode = "steer",
       .running = true,
       .reply = std::string(kSteered),
       .failure = "reaction endpoint down",
       .pending = 1},
      {.name = "rejected by a full queue",
       .mode = "followup",
       .cap = 1,
       .drop = "new",
       .reply = std::string(kQueueFull),
       .failure = "reaction endpoint down",
       .pending = 1},
      {.name = "interrupting (the earlier message's clean-up fails)",
       .mode = "interrupt",
       .reply = std::string(kInterrupted),
       .failure = "earlier one down",
       .pending = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logLines logs;
    GatewayConfig cfg;
    cfg.QueueCap = c.cap;
    cfg.QueueDrop = c.drop;
    chatFixture f(cfg);
    f.adapter = std::make_shared<failingUnreactAdapter>();
    f.installState();
    f.ctrl->SetSteerable(true);
    if (c.running) f.runBlockedTurn();
    f.makeBusy();
    f.gw->sessions.SetQueueMode(f.key(), c.mode);
    // One message waits already, with its clean-up stored.
    ASSERT_TRUE(
        f.gw->sessions.TryAcquireWithQueue(f.key(), {"followup", 0, ""}, f.message("earlier", ""))
            .Queued);
    f.gw->storeReactionCleanup(f.key(), [] { throw std::runtime_error("earlier one down"); });

    EXPECT_NO_THROW(f.handle(f.message("newest")));
    EXPECT_EQ(f.replies(), std::vector<std::string>{c.reply});
    EXPECT_EQ(f.gw->sessions.PendingCount(f.key()), c.pending);
    EXPECT_EQ(f.storedCleanups(), 1u);  // the waiting message's (for an interrupt: the newest's)
    const std::string line = logs.find("reaction clean-up failed");
    EXPECT_NE(line.find("session=" + f.key().substr(0, 8)), std::string::npos) << line;
    EXPECT_NE(line.find(c.failure), std::string::npos) << line;
  }

  // Flushing: the stored clean-ups and the extra one all run, in order.
  chatFixture f;
  std::vector<std::string> ran;
  f.gw->storeReactionCleanup("k", [] { throw std::runtime_error("down"); });
  f.gw->storeReactionCleanup("k", [&] { ran.push_back("b"); });
  EXPECT_NO_THROW(f.gw->flushReactionCleanups("k", [&] {
    ran.push_back("extra");
    throw std::runtime_error("down too");
  }));
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "extra"}));
  EXPECT_TRUE(f.gw->takeReactionCleanups("k").empty());
}

}  // namespace
}  // namespace kestovan::bot
