// Tests of the desktop tab commands: one table of "/desktop" texts -> bridge calls and replies
// with a recording bridge, the admin gate of the command, the takeover road's steps, and the
// listing's format.
#include "bot/desktop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bot/bot_testing.h"
#include "bot/desktop_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

using testing::FakeAdapter;
using testing::NewFakeAdapter;
using testing::RecordingDesktopBridge;

constexpr std::string_view kUsage =
    "用法:\n"
    "/desktop status - 查看桌面端所有 live 会话\n"
    "/desktop watch on|off|status - 订阅/退订桌面事件推送(审批请求、任务完成/出错)\n"
    "/desktop approve <id> - 批准桌面会话的待审批操作\n"
    "/desktop deny <id> - 拒绝桌面会话的待审批操作\n"
    "/desktop answer <id> <选项编号或文本> - 回答桌面会话的提问\n"
    "/desktop takeover <tab> - 接管桌面会话，后续消息直接驱动它\n"
    "/desktop release - 解除接管，回到普通 bot 会话";
constexpr std::string_view kNoSessions = "桌面端当前没有 live 会话。";

// A gateway on one fake QQ adapter whose admin is "u1" ("u2" is a plain user), with a recording
// bridge that checks the gateway lock is free on every call.
// With access, the connection "main" has that access block instead.
struct desktopFixture {
  explicit desktopFixture(bool with_bridge = true, std::optional<AccessConfig> access = {}) {
    adapter = NewFakeAdapter({.platform = "qq"});
    GatewayConfig cfg;
    cfg.Allowlist.Enabled = true;
    cfg.Allowlist.Users["qq"] = {"u1", "u2"};
    cfg.Allowlist.Admins["qq"] = {"u1"};
    if (access) cfg.ConnectionAccess["main"] = *access;
    bridge = std::make_shared<RecordingDesktopBridge>();
    if (with_bridge) cfg.Desktop = bridge;
    gw = NewGatewayWithAdapterBindings(cfg, {AdapterBinding{"main", "lark", "qq", adapter}},
                                       nullptr);
    bridge->CheckLockFree(&gw->mu);
  }
  InboundMessage message(std::string text, std::string user = "u1") const {
    InboundMessage m;
    m.Platform = "qq";
    m.ConnectionID = "main";
    m.Domain = "lark";
    m.ChatType = "group";
    m.ChatID = "c1";
    m.UserID = std::move(user);
    m.Text = std::move(text);
    m.MessageID = "in-1";
    return m;
  }
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    for (const auto& c : adapter->CallsOf("send")) out.push_back(c.msg.Text);
    return out;
  }
  // The calls as "Op(id,flag,text)" with the answers' selections.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : bridge->Calls()) {
      std::string s = c.op + "(" + c.id + "," + (c.flag ? "true" : "false") + "," + c.text + ")";
      for (const auto& a : c.answers) {
        s += " " + a.QuestionID + "=";
        for (const auto& sel : a.Selected) s += "[" + sel + "]";
      }
      out.push_back(s);
    }
    return out;
  }

  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<BotGateway> gw;
  std::shared_ptr<RecordingDesktopBridge> bridge;
};

TEST(DesktopCommandTest, TextToBridgeCallsAndReply) {
  struct commandCase {
    std::string text;
    std::vector<std::string> calls;
    std::string reply;
    // Scripting of the bridge.
    bool watching = false;
    bool watchFails = false;
    bool replyFails = false;
  };
  const std::string kWatchOn =
      "已订阅桌面事件：审批请求、任务完成/出错会推送到本聊天。订阅已保存，桌面端重启后仍会生效。"
      "用 /desktop watch off 退订。";
  const std::vector<commandCase> cases = {
      // The listing.
      {"/desktop", {"Sessions(,false,)"}, std::string(kNoSessions)},
      {"/desktop status", {"Sessions(,false,)"}, std::string(kNoSessions)},
      {"  /desktop   SESSIONS  ", {"Sessions(,false,)"}, std::string(kNoSessions)},
      // The subscription: "state" reports it, "status" is the listing's word.
      {"/desktop watch",
       {"Watching(,false,)"},
       "本聊天未订阅桌面事件推送。用 /desktop watch on 订阅。"},
      {"/desktop watch STATE",
       {"Watching(,false,)"},
       "本聊天正在订阅桌面事件推送。用 /desktop watch off 退订。",
       true},
      {"/desktop watch status", {}, std::string(kUsage)},
      {"/desktop watch maybe", {}, std::string(kUsage)},
      {"/desktop Watch On", {"SetWatch(,true,)"}, kWatchOn},
      {"/desktop watch on",
       {"SetWatch(,true,)"},
       "已在本次运行中订阅桌面事件，但保存订阅失败；桌面端重启后可能需要重新订阅。",
       false,
       true},
      {"/desktop watch off", {"SetWatch(,false,)"}, "已退订桌面事件推送，持久化订阅也已移除。"},
      {"/desktop watch OFF",
       {"SetWatch(,false,)"},
       "已在本次运行中退订桌面事件，但保存失败；桌面端重启后订阅可能恢复。",
       false,
       true},
      // Decisions and takeovers: IDs as typed, the bridge's text or its error's.
      {"/desktop APPROVE Ap-1", {"Approve(Ap-1,true,)"}, "bridge reply"},
      {"/desktop deny Ap-1 extra", {"Approve(Ap-1,false,)"}, "bridge reply"},
      {"/desktop deny Ap-1", {"Approve(Ap-1,false,)"}, "bridge failed", false, false, true},
      {"/desktop approve", {}, std::string(kUsage)},
      {"/desktop deny", {}, std::string(kUsage)},
      {"/desktop takeover", {}, std::string(kUsage)},
      {"/desktop takeover Tab-X", {"Takeover(Tab-X,false,)"}, "bridge reply"},
      {"/desktop takeover Tab-X", {"Takeover(Tab-X,false,)"}, "bridge failed", false, false, true},
      {"/desktop release", {"Release(,false,)"}, "bridge reply"},
      {"/desktop release", {"Release(,false,)"}, "bridge failed", false, false, true},
      // Answers are parsed against the question's options.
      {"/desktop answer Q1", {}, std::string(kUsage)},
      {"/desktop answer q9 1",
       {"AskQuestions(q9,false,)"},
       "未找到待回答的提问 q9（可能已在桌面端回答或已超时）。"},
      {"/desktop answer Q1 2",
       {"AskQuestions(Q1,false,)", "Answer(Q1,false,) pick=[no]"},
       "bridge reply"},
      {"/desktop answer Q1   free   text ",
       {"AskQuestions(Q1,false,)", "Answer(Q1,false,) pick=[free text]"},
       "bridge reply"},
      {"/desktop answer Q1 1",
       {"AskQuestions(Q1,false,)", "Answer(Q1,false,) pick=[yes]"},
       "bridge failed",
       false,
       false,
       true},
      {"/desktop bogus", {}, std::string(kUsage)},
  };
  for (const commandCase& c : cases) {
    desktopFixture f;
    f.bridge->watching = c.watching;
    if (c.watchFails) f.bridge->watchErr = base::NewError("disk full");
    if (c.replyFails) f.bridge->reply = {"ignored text", base::NewError("bridge failed")};
    event::AskQuestion q;
    q.ID = "pick";
    q.Prompt = "Go on?";
    q.Options = {{.Label = "yes"}, {.Label = "no"}};
    f.bridge->questions["Q1"] = {q};

    EXPECT_EQ(f.gw->handleDesktopCommand(f.message(c.text)), c.reply) << c.text;
    EXPECT_EQ(f.calls(), c.calls) << c.text;
    for (const auto& call : f.bridge->Calls()) {
      if (call.op == "Sessions" || call.op == "Approve" || call.op == "AskQuestions" ||
          call.op == "Answer") {
        continue;
      }
      // Route operations get the chat as the message names it.
      EXPECT_EQ(call.route, (DesktopWatchRoute{"main", "lark", "qq", "group", "c1"})) << c.text;
    }
  }

  desktopFixture none(false);
  EXPECT_EQ(none.gw->handleDesktopCommand(none.message("/desktop watch on")),
            "此 bot 未运行在桌面端进程内，/desktop 命令不可用。请在桌面端设置里启用 bot。");
}

TEST(DesktopCommandTest, OnlyAdminsReachTheBridgeAndNoGatewayLockIsHeld) {
  desktopFixture f;
  f.gw->handleMessage(base::Background(), f.gw->adapters[0], f.message("/desktop watch on", "u2"));
  EXPECT_TRUE(f.bridge->Calls().empty());
  ASSERT_EQ(f.replies().size(), 1u);
  EXPECT_NE(f.replies()[0].find("权限"), std::string::npos) << f.replies()[0];

  f.gw->handleMessage(base::Background(), f.gw->adapters[0], f.message("/desktop status", "u1"));
  EXPECT_EQ(f.calls(), std::vector<std::string>{"Sessions(,false,)"});
  ASSERT_EQ(f.replies().size(), 2u);
  EXPECT_EQ(f.replies()[1], kNoSessions);
  EXPECT_FALSE(f.bridge->LockedCall());
}

// Approving, answering and taking over a desktop tab, and driving it, need an admin named as
// such: the users a connection without named admins lets hold every role do not qualify, nor do
// approvers. The listing and the subscription keep the admin role.
TEST(DesktopCommandTest, DecidingAndDrivingNeedANamedAdmin) {
  const std::string kRefused = "抱歉，你没有执行此 bot 命令的权限。";
  const std::string kLostAdmin = "桌面接管已解除：当前账号不再具有 bot 管理员权限。";
  const AccessConfig named{.Enabled = true,
                           .Users = {"member"},
                           .Approvers = {"helper"},
                           .Admins = {" boss "}};
  const AccessConfig usersOnly{.Enabled = true, .Users = {"member"}};
  struct sender {
    std::string name;
    std::optional<AccessConfig> access;  // none: the platform allowlist (admin "u1", user "u2")
    std::string user;
  };
  const std::vector<sender> senders = {
      {"named admin", named, "boss"},
      {"allowlist admin", std::nullopt, "u1"},
      {"user of a connection without admins", usersOnly, "member"},
      {"approver", named, "helper"},
  };
  struct outcome {
    std::vector<std::string> calls;
    std::vector<std::string> replies;
  };
  const outcome refused{{}, {kRefused}};
  const outcome status{{"Sessions(,false,)"}, {std::string(kNoSessions)}};
  const outcome watch{{"Watching(,false,)"},
                      {"本聊天未订阅桌面事件推送。用 /desktop watch on 订阅。"}};
  const outcome approve{{"Approve(ap-1,true,)"}, {"bridge reply"}};
  const outcome deny{{"Approve(ap-1,false,)"}, {"bridge reply"}};
  const outcome answer{{"AskQuestions(q9,false,)"},
                       {"未找到待回答的提问 q9（可能已在桌面端回答或已超时）。"}};
  const outcome takeover{{"Takeover(tab-1,false,)"}, {"bridge reply"}};
  const outcome drive{{"TakeoverTab(,false,)", "DriveInput(,false,fix it)"}, {"bridge reply"}};
  const outcome released{{"TakeoverTab(,false,)", "Release(,false,)"}, {kLostAdmin}};
  // Per sender, in the order of texts.
  const std::vector<std::string> texts = {
      "/desktop status",        "/desktop watch",         "/desktop approve ap-1",
      "/desktop deny ap-1",     "/desktop answer q9 1",   "/desktop takeover tab-1",
      "fix it"};
  const std::vector<std::vector<outcome>> want = {
      {status, watch, approve, deny, answer, takeover, drive},
      {status, watch, approve, deny, answer, takeover, drive},
      {status, watch, refused, refused, refused, refused, released},
      {refused, refused, refused, refused, refused, refused, released},
  };
  for (size_t i = 0; i < senders.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      SCOPED_TRACE(senders[i].name + ": " + texts[j]);
      desktopFixture f(true, senders[i].access);
      // Only the plain text meets a takeover (commands are answered first).
      if (j == texts.size() - 1) f.bridge->takeoverTab = "tab-1";
      f.gw->handleMessage(base::Background(), f.gw->adapters[0],
                          f.message(texts[j], senders[i].user));
      EXPECT_EQ(f.calls(), want[i][j].calls);
      EXPECT_EQ(f.replies(), want[i][j].replies);
    }
  }
}

TEST(DesktopTakeoverTest, DiversionSteps) {
  struct divertCase {
    std::string name;
    std::string text;
    std::string user = "u1";
    std::string tab = "tab-1";  // the route's takeover
    std::pair<std::string, base::Error> drive{"", base::Error()};
    bool bridge = true;
    bool handled = false;
    std::vector<std::string> calls;
    std::vector<std::string> replies;
  };
  const std::vector<divertCase> cases = {
      {.name = "a command word is never forwarded", .text = "  /desktop release"},
      {.name = "nor any other slash text", .text = "/not-a-command please"},
      {.name = "no bridge", .text = "hello", .bridge = false},
      {.name = "no takeover", .text = "hello", .tab = "", .calls = {"TakeoverTab(,false,)"}},
      {.name = "lost admin releases and is not forwarded",
       .text = "hello",
       .user = "u2",
       .handled = true,
       .calls = {"TakeoverTab(,false,)", "Release(,false,)"},
       .replies = {"桌面接管已解除：当前账号不再具有 bot 管理员权限。"}},
      {.name = "attachment only",
       .text = " \n ",
       .handled = true,
       .calls = {"TakeoverTab(,false,)"},
       .replies = {"接管模式暂不支持转发附件，请发送文本。"}},
      {.name = "driven as received, empty reply sends nothing",
       .text = "  fix the test \n",
       .handled = true,
       .calls = {"TakeoverTab(,false,)", "DriveInput(,false,  fix the test \n)"}},
      {.name = "a blank reply sends nothing",
       .text = "go",
       .drive = {" \n", base::Error()},
       .handled = true,
       .calls = {"TakeoverTab(,false,)", "DriveInput(,false,go)"}},
      {.name = "the bridge's reply",
       .text = "go",
       .drive = {"queued for the tab", base::Error()},
       .handled = true,
       .calls = {"TakeoverTab(,false,)", "DriveInput(,false,go)"},
       .replies = {"queued for the tab"}},
      {.name = "the bridge's error",
       .text = "go",
       .drive = {"ignored", base::NewError("会话「x」正在执行中")},
       .handled = true,
       .calls = {"TakeoverTab(,false,)", "DriveInput(,false,go)"},
       .replies = {"会话「x」正在执行中"}},
  };
  for (const divertCase& c : cases) {
    desktopFixture f(c.bridge);
    f.bridge->takeoverTab = c.tab;
    f.bridge->reply = c.drive;
    const InboundMessage m = f.message(c.text, c.user);
    EXPECT_EQ(f.gw->divertToDesktopTakeover(base::Background(), f.adapter, m), c.handled) << c.name;
    EXPECT_EQ(f.calls(), c.calls) << c.name;
    EXPECT_EQ(f.replies(), c.replies) << c.name;
    for (const auto& call : f.adapter->CallsOf("send")) {
      EXPECT_EQ(call.msg.ChatID, "c1") << c.name;
      EXPECT_EQ(call.msg.ReplyToMsgID, "in-1") << c.name;
    }
    EXPECT_FALSE(f.bridge->LockedCall()) << c.name;
  }
}

TEST(DesktopListingTest, Format) {
  EXPECT_EQ(formatDesktopSessions({}), kNoSessions);
  std::vector<DesktopSessionInfo> sessions(4);
  sessions[0] = {.TabID = "t1",
                 .Label = " Main ",
                 .Workspace = " /w/a ",
                 .Topic = "ignored",
                 .Ready = true,
                 .Running = true,
                 .PendingPrompt = true,
                 .Pending = {{"q1", "ask", ""}, {"a1", "approval", " shell "}, {"a2", "Ask", " "}}};
  sessions[1] = {
      .TabID = "t2", .Label = "  ", .Topic = " Fix bug ", .Running = true, .Detached = true};
  sessions[2] = {.TabID = "t3", .Workspace = "  ", .Ready = true};
  sessions[3] = {.TabID = "t4", .Detached = true};
  EXPECT_EQ(formatDesktopSessions(sessions),
            "桌面端 live 会话（4 个）:\n"
            "\n- Main [\u26a0\ufe0f 等待审批/回答]\n  项目: /w/a\n  tab: t1"
            "\n  待提问: q1\n  待审批: a1 (shell)\n  待审批: a2"
            "\n- Fix bug [\u25b6\ufe0f 执行中·后台]\n  tab: t2"
            "\n- (未命名) [空闲]\n  tab: t3"
            "\n- (未命名) [启动中·后台]\n  tab: t4"
            "\n\n用 /desktop watch on 订阅审批与完成事件；/desktop takeover <tab> 接管某个会话。");
}

}  // namespace
}  // namespace kestovan::bot
