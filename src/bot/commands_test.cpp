// Tests of the chat commands: one table of (text, sender's role, chat state) -> (reply, controller
// calls, pending approvals left), the role each command word demands, and focused tests of what a
// table cannot show: "/stop" and "/new" against the queue and a running turn, the session path of
// a switched chat after "/new", the question that stays pending when an answer selects nothing,
// the tool approval defaults, the queue mode and the status and help texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bot/bot_testing.h"
#include "bot/controller.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "control/binding.h"
#include "event/event.h"
#include "testsupport/temp_dir.h"

namespace kestovan::bot {
namespace {

using ::testing::ElementsAre;
using testing::FakeAdapter;
using testing::FakeController;
using ::testing::IsEmpty;

constexpr std::string_view kRefused = "抱歉，你没有执行此 bot 命令的权限。";
constexpr std::string_view kNoPendingApproval =
    "没有找到当前会话中的待审批操作，请重新触发一次操作。";
constexpr std::string_view kNoConfirmation = "没有找到当前会话中的待确认操作。";
constexpr std::string_view kNoCheckpoint = "没有找到当前会话中的恢复检查点。";
constexpr std::string_view kNoSession = "没有找到当前会话。";
constexpr std::string_view kAnswerUsage = "用法: /answer <id> <选项或 q1=选项;q2=选项>";
constexpr std::string_view kModeUsage = "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto";
constexpr std::string_view kQueueUsage =
    "用法: /queue steer|followup|collect|interrupt|status|default";
constexpr std::string_view kNewStarted = "已开始新会话。";
constexpr std::string_view kYoloOn =
    "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。";
constexpr std::string_view kAskOn = "已切回询问模式：工具执行前会请求确认。";
constexpr std::string_view kAutoOn =
    "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。";
constexpr std::string_view kNoBridge =
    "此 bot 未运行在桌面端进程内，/desktop 命令不可用。请在桌面端设置里启用 bot。";

// The fake controller, with a recovery gate that refuses the ID "bad" and a NewSession that can
// fail or move to a new session file.
class cmdController : public FakeController {
 public:
  base::Error ResolveRecovery(std::string_view id, std::string_view action,
                              std::string_view note) override {
    (void)FakeController::ResolveRecovery(id, action, note);
    if (id == "bad") return base::NewError("gate refused");
    return base::Error();
  }
  base::Error NewSession() override {
    (void)FakeController::NewSession();
    if (failNew) return base::NewError("rotation refused");
    if (!nextPath.empty()) SetSessionPath(nextPath);
    return base::Error();
  }
  std::atomic<bool> failNew = false;
  std::string nextPath;
};

event::Approval approval(std::string id, bool recovery = false) {
  event::Approval a;
  a.ID = std::move(id);
  a.Tool = "shell";
  if (recovery) a.Kind = "recovery";
  return a;
}

event::AskQuestion question(std::string id, std::vector<std::string> options = {}) {
  event::AskQuestion q;
  q.ID = std::move(id);
  q.Prompt = "which?";
  for (auto& o : options) q.Options.push_back(event::AskOption{std::move(o), ""});
  return q;
}

// A gateway with one QQ connection "main" whose access block admits "u-user", "u-appr" and
// "u-admin"; with roles, "u-appr" approves and "u-admin" administers, without roles (no approver
// or admin list) every admitted user holds both.
struct cmdChat {
  explicit cmdChat(bool roles = true, GatewayConfig cfg = {}) {
    AccessConfig access;
    access.Enabled = true;
    access.Users = {"u-user"};
    if (roles) {
      access.Approvers = {"u-appr"};
      access.Admins = {"u-admin"};
    } else {
      access.Users.push_back("u-appr");
      access.Users.push_back("u-admin");
    }
    cfg.ConnectionAccess["main"] = access;
    adapter = testing::NewFakeAdapter({.platform = "qq"});
    gw = NewGatewayWithAdapterBindings(std::move(cfg), {binding()}, nullptr, &clock);
    ctrl = std::make_shared<cmdController>();
  }
  ~cmdChat() {
    ctrl->ReleaseTurn();
    if (turn.joinable()) turn.join();
    gw->Stop();
  }

  AdapterBinding binding() const { return AdapterBinding{"main", "", "qq", adapter}; }
  static InboundMessage message(std::string text, std::string user = "u-admin",
                                std::string chat = "c1") {
    InboundMessage m;
    m.Platform = "qq";
    m.ConnectionID = "main";
    m.ChatType = "dm";
    m.ChatID = std::move(chat);
    m.UserID = std::move(user);
    m.Text = std::move(text);
    m.MessageID = "in1";
    return m;
  }
  static std::string key(std::string user = "u-admin", std::string chat = "c1") {
    return BuildSessionKey(message("", std::move(user), std::move(chat)).Session());
  }
  void handle(std::string text, std::string user = "u-admin", std::string chat = "c1") {
    gw->handleMessage(base::Background(), binding(),
                      message(std::move(text), std::move(user), std::move(chat)));
  }
  std::shared_ptr<sessionState> installState(std::string user = "u-admin", bool with_ctrl = true) {
    auto st = std::make_shared<sessionState>();
    if (with_ctrl) st->ctrl = ctrl;
    std::lock_guard l(gw->mu);
    gw->controllers[key(std::move(user))] = st;
    return st;
  }
  std::shared_ptr<sessionState> state(std::string user = "u-admin") {
    std::lock_guard l(gw->mu);
    auto it = gw->controllers.find(key(std::move(user)));
    return it == gw->controllers.end() ? nullptr : it->second;
  }
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    for (const auto& c : adapter->CallsOf("send")) out.push_back(c.msg.Text);
    return out;
  }
  // A slot taken for the chat with n messages waiting behind it.
  void makeBusy(int queued, std::string user = "u-admin") {
    const std::string k = key(user);
    ASSERT_TRUE(
        gw->sessions.TryAcquireWithQueue(k, {"followup", 0, ""}, message("first", user)).Acquired);
    for (int i = 0; i < queued; ++i) {
      ASSERT_TRUE(gw->sessions
                      .TryAcquireWithQueue(k, {"followup", 0, ""},
                                           message("later " + std::to_string(i), user))
                      .Queued);
    }
  }

  // The project and session index read the home and state folders: empty ones of the test.
  testsupport::TempDir home{"kestovan-bot-cmd-"};
  base::env::ScopedOverride env{{{"HOME", home.path()}, {"KESTOVAN_STATE_HOME", home / "state"}}};
  base::FakeClock clock;
  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<BotGateway> gw;
  std::shared_ptr<cmdController> ctrl;
  std::thread turn;
};

enum class chatState { none, bare, live };  // no state, a state without controller, a controller

struct commandCase {
  const char* name;
  std::string text;
  std::string sender = "u-admin";
  bool roles = true;
  chatState chat = chatState::live;
  std::vector<event::Approval> approvals;
  std::map<std::string, std::vector<event::AskQuestion>> asks;
  // Expected.
  std::string reply;
  std::vector<std::string> log;
  std::vector<std::string> approvalsLeft;
};

TEST(CommandsTest, TextRoleAndStateToReplyAndControllerCalls) {
  const auto plain = approval("a1");
  const auto recovery = approval("r1", true);
  const auto refused = approval("bad", true);
  const std::map<std::string, std::vector<event::AskQuestion>> oneQuestion = {
      {"q1", {question("color", {"red", "blue"})}}};
  const std::map<std::string, std::vector<event::AskQuestion>> twoQuestions = {
      {"q1", {question("a", {"red", "blue"}), question("b")}}};

  const std::vector<commandCase> cases = {
      {.name = "stop without a session",
       .text = "/stop",
       .chat = chatState::none,
       .reply = "已停止当前任务。"},
      {.name = "stop never calls the controller", .text = "/stop", .reply = "已停止当前任务。"},
      {.name = "new without a session",
       .text = "/new",
       .chat = chatState::none,
       .reply = std::string(kNewStarted)},
      {.name = "reset is new",
       .text = "/reset",
       .reply = std::string(kNewStarted),
       .log = {"new_session"}},
      // Approvals.
      {.name = "approve without id",
       .text = "/approve",
       .sender = "u-appr",
       .reply = "用法: /approve <id>"},
      {.name = "deny without id", .text = "/deny", .sender = "u-appr", .reply = "用法: /deny <id>"},
      {.name = "approve by a plain user",
       .text = "/approve a1",
       .sender = "u-user",
       .approvals = {plain},
       .reply = std::string(kRefused),
       .approvalsLeft = {"a1"}},
      {.name = "approve by anybody without role lists",
       .text = "/approve a1",
       .sender = "u-user",
       .roles = false,
       .approvals = {plain},
       .reply = "已批准。",
       .log = {"approve a1 allow"}},
      {.name = "approve without a session",
       .text = "/approve a1",
       .chat = chatState::none,
       .reply = std::string(kNoPendingApproval)},
      {.name = "approve in a state without controller",
       .text = "/approve a1",
       .chat = chatState::bare,
       .reply = std::string(kNoPendingApproval)},
      {.name = "approve an id not pending, extra words ignored",
       .text = "/approve a9 now please",
       .sender = "u-appr",
       .approvals = {plain},
       .reply = "已批准。",
       .log = {"approve a9 allow"},
       .approvalsLeft = {"a1"}},
      {.name = "deny a plain approval",
       .text = "/deny a1",
       .approvals = {plain},
       .reply = "已拒绝。",
       .log = {"approve a1 deny"}},
      {.name = "approve a checkpoint continues it",
       .text = "/approve r1",
       .approvals = {recovery, plain},
       .reply = "已批准。",
       .log = {"recovery r1 continue"},
       .approvalsLeft = {"a1"}},
      {.name = "deny a checkpoint revises it, its error unreported",
       .text = "/deny bad",
       .approvals = {refused},
       .reply = "已拒绝。",
       .log = {"recovery bad revise"}},
      // Recovery checkpoints.
      {.name = "recovery-continue",
       .text = "/recovery-continue r1",
       .sender = "u-appr",
       .approvals = {recovery},
       .reply = "已继续。",
       .log = {"recovery r1 continue"}},
      {.name = "recovery-continue-task",
       .text = "/recovery-continue-task r1",
       .approvals = {recovery},
       .reply = "已继续；本任务内同类操作将自动执行，范围扩大或风险升级仍会确认。",
       .log = {"recovery r1 continue_task"}},
      {.name = "recovery-revise joins the note words",
       .text = "/recovery-revise r1  use   the cache ",
       .approvals = {recovery},
       .reply = "已拒绝当前变更并注入修改要求。",
       .log = {"recovery r1 revise use the cache"}},
      {.name = "recovery-revise without note",
       .text = "/recovery-revise r1",
       .approvals = {recovery},
       .reply = "已拒绝当前变更并注入修改要求。",
       .log = {"recovery r1 revise"}},
      {.name = "recovery-stop sends revise with the cancel note",
       .text = "/recovery-stop r1 x",
       .approvals = {recovery},
       .reply = "已取消当前变更；如需停止整个任务，请使用 /stop。",
       .log = {"recovery r1 revise cancel this proposed action"}},
      {.name = "recovery-continue without id",
       .text = "/recovery-continue",
       .reply = "用法: /recovery-continue <id>"},
      {.name = "recovery-continue-task without id",
       .text = "/recovery-continue-task",
       .reply = "用法: /recovery-continue-task <id>"},
      {.name = "recovery-revise without id",
       .text = "/recovery-revise",
       .reply = "用法: /recovery-revise <id> [补充要求]"},
      {.name = "recovery-stop without id",
       .text = "/recovery-stop",
       .reply = "用法: /recovery-stop <id>"},
      {.name = "recovery-continue without a session",
       .text = "/recovery-continue r1",
       .chat = chatState::none,
       .reply = std::string(kNoConfirmation)},
      {.name = "recovery-continue-task without a session",
       .text = "/recovery-continue-task r1",
       .chat = chatState::bare,
       .reply = std::string(kNoConfirmation)},
      {.name = "recovery-revise without a session",
       .text = "/recovery-revise r1",
       .chat = chatState::none,
       .reply = std::string(kNoCheckpoint)},
      {.name = "recovery-stop without a session",
       .text = "/recovery-stop r1",
       .chat = chatState::bare,
       .reply = std::string(kNoCheckpoint)},
      {.name = "recovery-continue refused keeps the approval",
       .text = "/recovery-continue bad",
       .approvals = {refused},
       .reply = "确认失败: gate refused",
       .log = {"recovery bad continue"},
       .approvalsLeft = {"bad"}},
      {.name = "recovery-revise refused",
       .text = "/recovery-revise bad more",
       .approvals = {refused},
       .reply = "修改方案失败: gate refused",
       .log = {"recovery bad revise more"},
       .approvalsLeft = {"bad"}},
      {.name = "recovery-stop refused",
       .text = "/recovery-stop bad",
       .approvals = {refused},
       .reply = "取消变更失败: gate refused",
       .log = {"recovery bad revise cancel this proposed action"},
       .approvalsLeft = {"bad"}},
      {.name = "recovery by a plain user",
       .text = "/recovery-continue r1",
       .sender = "u-user",
       .approvals = {recovery},
       .reply = std::string(kRefused),
       .approvalsLeft = {"r1"}},
      // Questions (no role needed).
      {.name = "answer with only an id",
       .text = "/answer q1",
       .asks = oneQuestion,
       .reply = std::string(kAnswerUsage)},
      {.name = "answer words joined by single spaces",
       .text = "/answer q1  dark   blue ",
       .sender = "u-user",
       .asks = oneQuestion,
       .reply = "已提交回答。",
       .log = {"answer q1 color=dark blue"}},
      {.name = "answer by option number",
       .text = "/answer q1 2",
       .asks = oneQuestion,
       .reply = "已提交回答。",
       .log = {"answer q1 color=blue"}},
      {.name = "answer an id not pending",
       .text = "/answer q9 hello",
       .asks = oneQuestion,
       .reply = "已提交回答。",
       .log = {"answer q9 =hello"}},
      {.name = "answer without a session",
       .text = "/answer q1 red",
       .chat = chatState::none,
       .reply = std::string(kNoSession)},
      {.name = "answer in a state without controller",
       .text = "/answer q1 red",
       .chat = chatState::bare,
       .asks = oneQuestion,
       .reply = std::string(kNoSession)},
      {.name = "answer selecting nothing of two questions",
       .text = "/answer q1 red",
       .asks = twoQuestions,
       .reply = std::string(kAnswerUsage)},
      {.name = "answer two questions by id",
       .text = "/answer q1 a=1;b=yes",
       .asks = twoQuestions,
       .reply = "已提交回答。",
       .log = {"answer q1 a=red b=yes"}},
      // Tool approval mode.
      {.name = "yolo alone sets yolo",
       .text = "/yolo",
       .reply = std::string(kYoloOn),
       .log = {"mode yolo"}},
      {.name = "yolo 0 sets ask",
       .text = "/yolo 0",
       .reply = std::string(kAskOn),
       .log = {"mode ask"}},
      {.name = "mode on sets yolo",
       .text = "/mode on",
       .reply = std::string(kYoloOn),
       .log = {"mode yolo"}},
      {.name = "mode 自动 sets auto",
       .text = "/mode 自动",
       .reply = std::string(kAutoOn),
       .log = {"mode auto"}},
      {.name = "mode alone reports",
       .text = "/mode",
       .reply = "当前工具审批模式：询问\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto"},
      {.name = "yolo status without a session",
       .text = "/yolo STATUS",
       .chat = chatState::none,
       .reply = "当前工具审批模式：询问\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto"},
      {.name = "yolo with an unknown word",
       .text = "/yolo maybe",
       .reply = std::string(kModeUsage)},
      {.name = "yolo by an approver",
       .text = "/yolo",
       .sender = "u-appr",
       .reply = std::string(kRefused)},
      {.name = "yolo by anybody without role lists",
       .text = "/yolo off",
       .sender = "u-user",
       .roles = false,
       .reply = std::string(kAskOn),
       .log = {"mode ask"}},
      // Queue, status, desktop.
      {.name = "queue alone reports",
       .text = "/queue",
       .sender = "u-user",
       .reply = "当前队列模式：即时补充\n当前会话排队: 0\n全局上限: 20\n溢出策略: 压缩摘要\n"
                "用法：/queue steer|followup|collect|interrupt|status|default"},
      {.name = "queue mode in any case",
       .text = "/queue FollowUp",
       .reply = "已切换队列模式：逐条跟进。"},
      {.name = "queue with another word",
       .text = "/queue later",
       .reply = std::string(kQueueUsage)},
      {.name = "status",
       .text = "/status",
       .sender = "u-user",
       .chat = chatState::bare,
       .reply = "活跃任务数: 0\n保留会话数: 1\n工具审批模式: 询问\n队列模式: 即时补充\n"
                "当前会话排队: 0\n连接健康: main=configured"},
      {.name = "desktop without a bridge",
       .text = "/desktop status",
       .reply = std::string(kNoBridge)},
      {.name = "desktop by an approver",
       .text = "/desktop",
       .sender = "u-appr",
       .reply = std::string(kRefused)},
      {.name = "use by an approver",
       .text = "/use project p1",
       .sender = "u-appr",
       .reply = std::string(kRefused)},
      // The switching commands reply what their handlers give for the whole text.
      {.name = "use alone",
       .text = "/use",
       .reply = "用法: /use project <项目 id|名称|路径>，或 /use project default 恢复默认路由。"},
      {.name = "attach with one word",
       .text = "/attach session",
       .reply = "用法: /attach session <会话 id|关键词|path:...>"},
      {.name = "search without all",
       .text = "/search alpha",
       .reply = "用法: /search all <关键词>"},
      {.name = "projects with an empty index",
       .text = "/projects",
       .reply = "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。"},
      {.name = "projects passes the words after the command",
       .text = "/projects  no such ",
       .reply = "没有匹配的项目。"},
      {.name = "sessions with an empty index",
       .text = "/sessions search",
       .reply = "还没有可用会话索引。已有项目会话或 bot session_mappings 后会出现在这里。"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmdChat chat(c.roles);
    std::shared_ptr<sessionState> st;
    if (c.chat != chatState::none) {
      st = chat.installState(c.sender, c.chat == chatState::live);
      std::lock_guard l(chat.gw->mu);
      for (const auto& a : c.approvals) {
        st->pendingApprovals[a.ID] = a;
        st->lastApprovalID = a.ID;
      }
      st->pendingAsks = c.asks;
      if (!c.asks.empty()) st->lastAskID = c.asks.begin()->first;
    }
    chat.handle(c.text, c.sender);
    EXPECT_THAT(chat.replies(), ElementsAre(c.reply));
    EXPECT_EQ(chat.ctrl->Log(), c.log);
    if (st) {
      std::vector<std::string> left;
      std::lock_guard l(chat.gw->mu);
      for (const auto& [id, a] : st->pendingApprovals) left.push_back(id);
      EXPECT_EQ(left, c.approvalsLeft);
    }
  }
}

// Every command word with the role it demands: a plain user is refused the approver and admin
// commands, an approver the admin commands, and the rest are open to every admitted user.
TEST(CommandsTest, EachCommandDemandsItsRole) {
  const std::vector<std::string> approver = {"/approve a",           "/deny a",
                                             "/recovery-continue a", "/recovery-continue-task a",
                                             "/recovery-revise a",   "/recovery-stop a"};
  const std::vector<std::string> admin = {"/yolo",     "/mode",   "/projects", "/use",
                                          "/sessions", "/attach", "/search",   "/desktop"};
  const std::vector<std::string> open = {"/stop",  "/new",    "/reset", "/answer a b",
                                         "/queue", "/status", "/help"};
  auto reply = [](const std::string& text, const std::string& sender) {
    cmdChat chat;
    chat.handle(text, sender);
    auto r = chat.replies();
    return r.empty() ? std::string("(none)") : r[0];
  };
  for (const auto& t : approver) {
    EXPECT_EQ(reply(t, "u-user"), kRefused) << t;
    EXPECT_NE(reply(t, "u-appr"), kRefused) << t;
  }
  for (const auto& t : admin) {
    EXPECT_EQ(reply(t, "u-appr"), kRefused) << t;
    EXPECT_NE(reply(t, "u-admin"), kRefused) << t;
  }
  for (const auto& t : open) EXPECT_NE(reply(t, "u-user"), kRefused) << t;
}

TEST(CommandsTest, StopFreesTheSlotAndEmptiesTheQueueWithOrWithoutASession) {
  for (bool with_state : {false, true}) {
    SCOPED_TRACE(with_state ? "with a session" : "without a session");
    cmdChat chat;
    int cancels = 0;
    if (with_state) {
      auto st = chat.installState();
      std::lock_guard l(chat.gw->mu);
      st->cancel = [&] { ++cancels; };
    }
    chat.makeBusy(2);
    chat.handle("/stop");
    EXPECT_THAT(chat.replies(), ElementsAre("已停止当前任务。"));
    EXPECT_EQ(cancels, with_state ? 1 : 0);
    EXPECT_FALSE(chat.gw->sessions.IsActive(cmdChat::key()));
    EXPECT_EQ(chat.gw->sessions.PendingCount(cmdChat::key()), 0);
  }
}

// A turn that stores its cancel action while "/stop" or "/new" runs: the slot is freed before the
// action is read, so the action is either read and called or stored after the slot is gone (and
// the turn then starts cancelled). Holding mu keeps the command at its read: the slot must be
// free by then.
TEST(CommandsTest, StopAndNewFreeTheSlotBeforeTheyReadTheCancelAction) {
  for (const char* text : {"/stop", "/new"}) {
    SCOPED_TRACE(text);
    cmdChat chat;
    auto st = chat.installState();
    chat.makeBusy(0);
    int cancels = 0;
    std::unique_lock held(chat.gw->mu);
    // Straight to the interpreter: inbound handling takes mu for the reply shortcuts first.
    std::thread cmd([&] {
      chat.gw->handleSlashCommand(base::Background(), chat.adapter, cmdChat::key(),
                                  cmdChat::message(text));
    });
    bool freed = false;
    for (int i = 0; i < 500 && !freed; ++i) {
      freed = !chat.gw->sessions.IsActive(cmdChat::key());
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << "the slot is still taken while the command reads the cancel action";
    st->cancel = [&] { ++cancels; };  // the turn stores its action now
    held.unlock();
    cmd.join();
    EXPECT_EQ(cancels, 1);
  }
}

// The waiting messages "/stop" and "/new" drop lose their pending reactions at once: the turn
// that held the slot outlives it and takes off only its own.
TEST(CommandsTest, StopAndNewTakeThePendingReactionsOffTheDroppedMessages) {
  for (const char* text : {"/stop", "/new"}) {
    SCOPED_TRACE(text);
    cmdChat chat;
    chat.installState();
    chat.makeBusy(2);
    int cleaned = 0;
    chat.gw->storeReactionCleanup(cmdChat::key(), [&] { ++cleaned; });
    chat.gw->storeReactionCleanup(cmdChat::key(), [&] { ++cleaned; });
    chat.handle(text);
    EXPECT_EQ(cleaned, 2);
    EXPECT_THAT(chat.gw->takeReactionCleanups(cmdChat::key()), IsEmpty());
  }
}

// "/new" while the chat's turn runs with a message waiting: the turn is cancelled, the waiting
// message is dropped instead of starting on the old session, and the fresh session is reported.
TEST(CommandsTest, NewCancelsTheTurnAndNoWaitingMessageStartsOnTheOldSession) {
  GatewayConfig cfg;
  std::vector<std::string> ready;
  std::mutex ready_mu;
  cfg.OnSessionReady = [&](const InboundMessage&, std::string_view id) {
    std::lock_guard l(ready_mu);
    ready.emplace_back(id);
    return base::Error();
  };
  testsupport::TempDir dir("kestovan-bot-new-");
  const std::string fresh = dir / "fresh.jsonl";
  cmdChat chat(true, cfg);
  chat.ctrl->BlockTurns(true);
  chat.ctrl->nextPath = fresh;
  chat.gw->setControllerFactory(
      [&](const base::Context&, const sessionProfile&,
          std::shared_ptr<sessionEventSink> sink) -> base::Result<std::shared_ptr<botController>> {
        chat.ctrl->SetSink(sink);
        return std::shared_ptr<botController>(chat.ctrl);
      });
  const std::string key = cmdChat::key();
  const InboundMessage first = cmdChat::message("first");
  const QueueResult slot = chat.gw->sessions.TryAcquireWithQueue(key, {"followup", 0, ""}, first);
  ASSERT_TRUE(slot.Acquired);
  ASSERT_TRUE(
      chat.gw->sessions.TryAcquireWithQueue(key, {"followup", 0, ""}, cmdChat::message("second"))
          .Queued);
  chat.turn = std::thread([&] {
    chat.gw->runTurn(base::Background(), chat.adapter, key, nullptr, first, slot.Generation);
  });
  ASSERT_TRUE(chat.ctrl->WaitRunning());

  // The wind-down wait and the turn's renderer sleep on the gateway's clock.
  std::atomic<bool> done = false;
  std::thread ticker([&] {
    while (!done) {
      if (chat.clock.BlockUntilWaiters(1, std::chrono::milliseconds(20))) {
        chat.clock.Advance(std::chrono::milliseconds(10));
      }
    }
  });
  chat.handle("/new");
  // Lets a turn that should not have started end (the cancelled one took no release).
  chat.ctrl->ReleaseTurn();
  chat.ctrl->ReleaseTurn();
  chat.turn.join();
  done = true;
  ticker.join();
  EXPECT_THAT(chat.ctrl->Inputs(), ElementsAre("first"));
  EXPECT_THAT(chat.ctrl->Log(), ElementsAre("mode ask", "new_session"));  // built, then renewed
  EXPECT_FALSE(chat.gw->sessions.IsActive(key));
  EXPECT_EQ(chat.gw->sessions.PendingCount(key), 0);
  EXPECT_THAT(chat.replies(), ::testing::Contains(std::string(kNewStarted)));
  std::lock_guard l(ready_mu);
  EXPECT_THAT(ready, ElementsAre("path:" + fresh));
}

// A turn that ignores its cancellation: "/new" waits 5 s of the gateway's clock, then starts the
// fresh session anyway.
TEST(CommandsTest, NewWaitsFiveSecondsForATurnThatIgnoresItsCancellation) {
  cmdChat chat;
  auto st = chat.installState();
  {
    std::lock_guard l(chat.gw->mu);
    st->cancel = [] {};
  }
  chat.ctrl->BlockTurns(true);
  chat.turn = std::thread([&] { (void)chat.ctrl->RunTurn(base::Background(), "first"); });
  ASSERT_TRUE(chat.ctrl->WaitRunning());

  std::atomic<bool> done = false;
  std::thread cmd([&] {
    chat.handle("/new");
    done = true;
  });
  base::Duration waited{0};
  while (!done) {
    if (!chat.clock.BlockUntilWaiters(1, std::chrono::milliseconds(50))) continue;
    EXPECT_THAT(chat.ctrl->Log(), IsEmpty()) << "new session before the wait ended";
    chat.clock.Advance(std::chrono::milliseconds(10));
    waited += std::chrono::milliseconds(10);
  }
  cmd.join();
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LE(waited, std::chrono::milliseconds(5010));
  EXPECT_THAT(chat.ctrl->Log(), ElementsAre("new_session"));
  EXPECT_THAT(chat.replies(), ElementsAre(kNewStarted));
}

TEST(CommandsTest, NewFailuresKeepOrDropTheSessionState) {
  {
    SCOPED_TRACE("NewSession fails: the state stays");
    cmdChat chat;
    auto st = chat.installState();
    chat.ctrl->failNew = true;
    chat.makeBusy(1);
    chat.handle("/new");
    EXPECT_THAT(chat.replies(), ElementsAre("新会话创建失败，请稍后重试。"));
    EXPECT_EQ(chat.state(), st);
    EXPECT_EQ(chat.ctrl->Closes(), 0);
    EXPECT_FALSE(chat.gw->sessions.IsActive(cmdChat::key()));
    EXPECT_EQ(chat.gw->sessions.PendingCount(cmdChat::key()), 0);
  }
  {
    SCOPED_TRACE("the fresh session's lease is held elsewhere: the state is dropped");
    testsupport::TempDir dir("kestovan-bot-new-lease-");
    const std::string fresh = dir / "fresh.jsonl";
    control::SessionLeaseKeeper other;
    ASSERT_FALSE(other.Rebind(fresh));
    cmdChat chat;
    auto st = chat.installState();
    st->leases = std::make_shared<control::SessionLeaseKeeper>();
    chat.ctrl->nextPath = fresh;
    chat.handle("/new");
    EXPECT_THAT(
        chat.replies(),
        ElementsAre("新会话创建失败：无法取得写入权限。请关闭其他 Kestovan 窗口或进程后重试。"));
    EXPECT_EQ(chat.state(), nullptr);
    EXPECT_EQ(chat.ctrl->Closes(), 1);
    other.Release();
  }
}

// "/new" in a switched chat: with a session state the override keeps its workspace but loses its
// session path; without one (right after "/attach") nothing of the override changes.
TEST(CommandsTest, NewClearsTheSessionPathOfAnAttachedChatOnlyWhenItHasASession) {
  sessionRuntimeOverride ov;
  ov.channel.WorkspaceRoot = "/work/proj";
  ov.sessionPath = "/work/proj/s.jsonl";
  ov.label = "session:s1";
  for (bool with_state : {true, false}) {
    SCOPED_TRACE(with_state ? "with a session" : "without a session");
    cmdChat chat;
    std::shared_ptr<sessionState> st;
    if (with_state) {
      st = chat.installState();
      std::lock_guard l(chat.gw->mu);
      st->sessionPath = ov.sessionPath;
    }
    {
      std::lock_guard l(chat.gw->mu);
      chat.gw->sessionOverrides[cmdChat::key()] = ov;
    }
    chat.handle("/new");
    EXPECT_THAT(chat.replies(), ElementsAre(kNewStarted));
    std::lock_guard l(chat.gw->mu);
    const sessionRuntimeOverride& now = chat.gw->sessionOverrides.at(cmdChat::key());
    EXPECT_EQ(now.channel.WorkspaceRoot, "/work/proj");
    EXPECT_EQ(now.label, "session:s1");
    EXPECT_EQ(now.sessionPath, with_state ? "" : ov.sessionPath);
    if (st) {
      EXPECT_EQ(st->sessionPath, "");
    }
  }
}

// An answer that selects nothing of several questions would cancel the turn in the controller:
// the question stays pending (and current) and the form is shown; a full answer then goes through
// and the other open question becomes the current one.
TEST(CommandsTest, AnAnswerSelectingNothingKeepsTheQuestionPending) {
  cmdChat chat;
  auto st = chat.installState();
  {
    std::lock_guard l(chat.gw->mu);
    st->pendingAsks["q1"] = {question("a"), question("b")};
    st->pendingAsks["q2"] = {question("c")};
    st->lastAskID = "q1";
  }
  chat.handle("/answer q1 sure");
  EXPECT_THAT(chat.replies(), ElementsAre(kAnswerUsage));
  EXPECT_THAT(chat.ctrl->Log(), IsEmpty());
  {
    std::lock_guard l(chat.gw->mu);
    EXPECT_EQ(st->pendingAsks.count("q1"), 1u);
    EXPECT_EQ(st->lastAskID, "q1");
  }
  chat.handle("/answer q1 a=x; b=y");
  EXPECT_THAT(chat.ctrl->Log(), ElementsAre("answer q1 a=x b=y"));
  EXPECT_EQ(chat.replies().back(), "已提交回答。");
  std::lock_guard l(chat.gw->mu);
  EXPECT_EQ(st->pendingAsks.count("q1"), 0u);
  EXPECT_EQ(st->lastAskID, "q2");
}

// "/yolo" in one chat changes the default of every later session on its connection; a failing
// save is told after the change, which holds anyway.
TEST(CommandsTest, AModeChangeSetsTheConnectionDefaultAndToldSaveFailures) {
  GatewayConfig cfg;
  std::vector<std::string> saved;
  cfg.OnToolApprovalModeChange = [&](const InboundMessage& m, std::string_view mode) {
    saved.push_back(m.ChatID + " " + std::string(mode));
    return base::NewError("config is read-only");
  };
  cmdChat chat(true, cfg);
  chat.handle("/yolo on", "u-admin", "c1");
  EXPECT_THAT(chat.replies(),
              ElementsAre(std::string(kYoloOn) +
                          "\n当前会话已生效，但保存到设置失败：config is read-only"));
  EXPECT_THAT(saved, ElementsAre("c1 yolo"));
  EXPECT_EQ(std::get<2>(chat.gw->sessionOptionsForMessage(cmdChat::message("", "u-user", "c2"))),
            "yolo");
  chat.handle("/status", "u-user", "c2");
  EXPECT_THAT(chat.replies().back(), ::testing::HasSubstr("\n工具审批模式: YOLO\n"));
}

TEST(CommandsTest, TheModeDefaultGoesToTheConnectionElseThePlatformElseTheGateway) {
  cmdChat chat;
  BotGateway& gw = *chat.gw;
  InboundMessage m = cmdChat::message("");
  m.ConnectionID = " main ";
  {
    std::lock_guard l(gw.mu);
    gw.cfg.ConnectionChannels["main"].Model = "kept";
    gw.updateToolApprovalModeDefaultLocked("auto", m);
    m.ConnectionID = "";
    gw.updateToolApprovalModeDefaultLocked("yolo", m);
    m.Platform = "";
    gw.updateToolApprovalModeDefaultLocked("ask", m);
  }
  EXPECT_EQ(gw.cfg.ConnectionChannels["main"].ToolApprovalMode, "auto");
  EXPECT_EQ(gw.cfg.ConnectionChannels["main"].Model, "kept");
  EXPECT_EQ(gw.cfg.Channels["qq"].ToolApprovalMode, "yolo");
  EXPECT_EQ(gw.cfg.ToolApprovalMode, "ask");
  // An unknown word sets "ask".
  EXPECT_FALSE(gw.setToolApprovalModeForMessage(cmdChat::key(), "whatever", cmdChat::message("")));
  EXPECT_EQ(gw.cfg.ConnectionChannels["main"].ToolApprovalMode, "ask");
}

// A connection without settings of its own runs on its platform's; the entry "/yolo" makes for it
// keeps them (a connection's entry hides the platform's), so only the mode changes.
TEST(CommandsTest, AModeChangeOnAConnectionWithoutSettingsKeepsThePlatformOnes) {
  GatewayConfig cfg;
  cfg.Channels["qq"].Model = "m-qq";
  cfg.Channels["qq"].WorkspaceRoot = "/work/qq";
  cmdChat chat(true, cfg);
  const InboundMessage later = cmdChat::message("", "u-user", "c2");
  ASSERT_EQ(chat.gw->sessionOptionsForMessage(later),
            std::make_tuple(std::string("m-qq"), std::string("/work/qq"), std::string("ask")));
  chat.handle("/yolo");
  EXPECT_THAT(chat.replies(), ElementsAre(kYoloOn));
  EXPECT_EQ(chat.gw->sessionOptionsForMessage(later),
            std::make_tuple(std::string("m-qq"), std::string("/work/qq"), std::string("yolo")));
  // Another connection of the platform keeps the platform's mode.
  InboundMessage other = later;
  other.ConnectionID = "second";
  EXPECT_EQ(std::get<2>(chat.gw->sessionOptionsForMessage(other)), "ask");
}

// The settings page changed a connection's mode while the gateway runs: its live chats switch,
// other connections' chats and chats without a controller are left alone, and the connection's
// new entry keeps its platform's other settings.
TEST(CommandsTest, AConnectionsModeFromTheSettingsReachesItsLiveChats) {
  GatewayConfig cfg;
  cfg.ToolApprovalMode = " Auto ";
  cfg.Channels["qq"].Model = "m-qq";
  cmdChat chat(true, cfg);
  BotGateway& gw = *chat.gw;
  auto other = std::make_shared<FakeController>();
  chat.installState();
  {
    std::lock_guard l(gw.mu);
    gw.controllers[cmdChat::key()]->connectionID = " main ";
    auto st = std::make_shared<sessionState>();
    st->ctrl = other;
    st->connectionID = "second";
    gw.controllers["other-key"] = st;
    auto bare = std::make_shared<sessionState>();
    bare->connectionID = "main";
    gw.controllers["bare-key"] = bare;
  }
  const InboundMessage later = cmdChat::message("", "u-user", "c2");

  gw.UpdateConnectionToolApprovalMode(" main ", "Full-Access");
  EXPECT_THAT(chat.ctrl->Log(), ElementsAre("mode yolo"));
  EXPECT_EQ(gw.sessionOptionsForMessage(later),
            std::make_tuple(std::string("m-qq"), std::string(""), std::string("yolo")));
  // A word that is no mode clears the connection's override; live chats get the gateway's mode.
  gw.UpdateConnectionToolApprovalMode("main", "sometimes");
  EXPECT_EQ(gw.cfg.ConnectionChannels["main"].ToolApprovalMode, "");
  EXPECT_EQ(gw.cfg.ConnectionChannels["main"].Model, "m-qq");
  EXPECT_THAT(chat.ctrl->Log(), ElementsAre("mode yolo", "mode auto"));
  {
    std::lock_guard l(gw.mu);
    gw.cfg.ToolApprovalMode = "";
  }
  gw.UpdateConnectionToolApprovalMode("main", "");
  EXPECT_THAT(chat.ctrl->Log(), ElementsAre("mode yolo", "mode auto", "mode ask"));
  // A blank connection changes nothing.
  gw.UpdateConnectionToolApprovalMode("  ", "yolo");
  EXPECT_EQ(gw.cfg.ConnectionChannels.count(""), 0u);
  EXPECT_EQ(chat.ctrl->Log().size(), 3u);
  EXPECT_THAT(other->Log(), IsEmpty());
}

TEST(CommandsTest, QueueModeSwitchStatusAndReset) {
  GatewayConfig cfg;
  cfg.QueueMode = "collect";
  cfg.QueueCap = 5;
  cfg.QueueDrop = "old";
  cmdChat chat(true, cfg);
  chat.makeBusy(2);
  chat.handle("/queue 状态");
  chat.handle("/queue interrupt");
  chat.handle("/queue");
  chat.handle("/queue 默认");
  chat.handle("/queue show");
  EXPECT_THAT(
      chat.replies(),
      ElementsAre("当前队列模式：合并收集\n当前会话排队: 2\n全局上限: 5\n溢出策略: 丢弃最早消息\n"
                  "用法：/queue steer|followup|collect|interrupt|status|default",
                  "已切换队列模式：打断重跑。",
                  "当前队列模式：打断重跑\n当前会话排队: 2\n全局上限: 5\n溢出策略: 丢弃最早消息\n"
                  "用法：/queue steer|followup|collect|interrupt|status|default",
                  "已恢复默认队列模式：合并收集。",
                  "当前队列模式：合并收集\n当前会话排队: 2\n全局上限: 5\n溢出策略: 丢弃最早消息\n"
                  "用法：/queue steer|followup|collect|interrupt|status|default"));
  EXPECT_EQ(chat.gw->sessions.QueueMode(cmdChat::key(), "followup"), "followup");  // no override
}

TEST(CommandsTest, StatusCountsTurnsSessionsAndNamesEveryAdapterHealth) {
  cmdChat chat;
  chat.installState();
  {
    std::lock_guard l(chat.gw->mu);
    chat.gw->controllers[cmdChat::key("u-user", "c2")] = std::make_shared<sessionState>();
  }
  chat.makeBusy(1);
  chat.gw->markAdapterStarted("main", "", "qq", chat.adapter.get());
  // A binding whose record has no ID and no status.
  {
    std::lock_guard l(chat.gw->mu);
    AdapterHealthSnapshot& h = chat.gw->ensureAdapterHealthLocked("", "", "weixin", std::nullopt);
    h.ID = " ";
    h.Status = "";
  }
  chat.handle("/status");
  EXPECT_THAT(chat.replies(),
              ElementsAre("活跃任务数: 1\n保留会话数: 2\n工具审批模式: 询问\n队列模式: 即时补充\n"
                          "当前会话排队: 1\n连接健康: weixin=unknown, main=running"));

  auto none = NewGatewayWithAdapterBindings({}, {}, nullptr);
  EXPECT_EQ(none->adapterHealthSummaryText(), "未启动");
}

TEST(CommandsTest, HelpListsEveryCommandOnItsOwnLine) {
  cmdChat chat;
  chat.handle("/help", "u-user");
  EXPECT_THAT(chat.replies(),
              ElementsAre("可用命令:\n"
                          "/stop - 停止当前任务\n"
                          "/new - 开始新会话\n"
                          "/reset - 重置会话\n"
                          "/approve <id> - 批准操作\n"
                          "/deny <id> - 拒绝操作\n"
                          "/answer <id> <选项> - 回答 ask 问题\n"
                          "/yolo on|off|auto|status - 切换或查看工具审批模式\n"
                          "/mode yolo|ask|auto - 切换工具审批模式\n"
                          "/queue steer|followup|collect|interrupt|status - 切换或查看队列模式\n"
                          "/projects [关键词] - 查看可切换项目索引\n"
                          "/use project <id|名称> - 将当前远端会话切到某个项目\n"
                          "/sessions search <关键词> - 搜索可 attach 的历史会话\n"
                          "/attach session <id|关键词> - 绑定当前远端会话到已有历史会话\n"
                          "/search all <关键词> - 跨已索引项目检索文件内容\n"
                          "/desktop status|watch|approve|deny|answer - 桌面端上帝视角(需内嵌运行)\n"
                          "/status - 查看状态\n"
                          "/help - 显示帮助"));
}

TEST(CommandsTest, ParsersOfTheModeAndQueueWords) {
  struct modeCase {
    std::string text;
    std::string mode;
    bool status;
    bool valid;
  };
  for (const auto& c : std::vector<modeCase>{{"/yolo", "yolo", false, true},
                                             {"/mode", "", true, true},
                                             {"/MODE Full-Access", "yolo", false, true},
                                             {"/yolo 打开", "yolo", false, true},
                                             {"/yolo disabled", "ask", false, true},
                                             {"/mode 询问", "ask", false, true},
                                             {"/mode AUTO", "auto", false, true},
                                             {"/yolo 查看", "", true, true},
                                             {"/yolo deny", "", false, false},
                                             {"/stop on", "", false, false},
                                             {"", "", false, false}}) {
    SCOPED_TRACE(c.text);
    const toolApprovalModeCommand got = parseToolApprovalModeCommand(c.text);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(got.status, c.status);
    }
  }
  EXPECT_TRUE(parseToolApprovalModeArg(" 状态 ").status);

  struct queueCase {
    std::string text;
    std::string mode;
    bool reset, status, valid;
  };
  for (const auto& c : std::vector<queueCase>{{"/queue", "", false, true, true},
                                              {"/Queue STEER", "steer", false, false, true},
                                              {"/queue inherit", "", true, false, true},
                                              {"/queue 重置", "", true, false, true},
                                              {"/queue state", "", false, true, true},
                                              {"/queue followups", "", false, false, false},
                                              {"/status", "", false, false, false}}) {
    SCOPED_TRACE(c.text);
    const queueCommand got = parseQueueCommand(c.text);
    EXPECT_EQ(std::tie(got.mode, got.reset, got.status, got.valid),
              std::tie(c.mode, c.reset, c.status, c.valid));
  }
  EXPECT_EQ(slashCommandVerb("  /USE project x"), "/use");
  EXPECT_EQ(slashCommandVerb(" \t "), "");
  EXPECT_EQ(toolApprovalModeLabel(" Bypass "), "YOLO");
  EXPECT_EQ(toolApprovalModeLabel("deny"), "询问");
  EXPECT_EQ(toolApprovalModeChangedText("full"), kYoloOn);
}

}  // namespace
}  // namespace kestovan::bot
