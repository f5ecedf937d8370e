// The project and session switching commands over a gateway with fake controllers: parsing,
// "/use" with projects and default words, "/attach" with usable and unusable targets, busy chats,
// "/sessions" and "/search all" (with its time-out on the gateway's clock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/index_testing.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "control/controller.h"
#include "testsupport/temp_dir.h"

namespace kestovan::bot {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeController;
using testing::WriteIndexTestFile;
using testing::WriteSavedSession;

constexpr std::string_view kBusy =
    "当前会话仍有正在运行、等待确认或后台执行的任务。请先完成或停止这些任务，再切换项目或 attach "
    "会话。";

TEST(BotSwitchingParseTest, SelectorsAndQueries) {
  struct Case {
    std::string text, use, sessions, attach;
  };
  const std::vector<Case> cases = {
      {"/use", "", "", ""},
      {"/use project", "project", "project", ""},
      {"/USE  Project   my  app ", "my app", "Project my app", ""},
      {"/use p3", "p3", "p3", ""},
      {"/use project default", "default", "project default", ""},
      {"/other p3", "", "p3", ""},
      {"/sessions", "", "", ""},
      {"/sessions SEARCH", "", "", ""},
      {"/sessions search parser  fix", "", "parser fix", ""},
      {"/sessions parser", "", "parser", ""},
      {"/attach s1", "", "s1", ""},
      {"/attach session", "", "session", ""},
      {"/Attach SESSION  path:/a b ", "", "SESSION path:/a b", "path:/a b"},
      {"/attach sessions s1", "", "sessions s1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUseProjectSelector(c.text), c.use) << c.text;
    EXPECT_EQ(parseSessionsQuery(c.text), c.sessions) << c.text;
    EXPECT_EQ(parseAttachSessionSelector(c.text), c.attach) << c.text;
  }
  for (std::string_view w : {"none", "RESET", " global ", "Default", "inherit", "重置", "默认"}) {
    EXPECT_TRUE(isDefaultBotSelector(w)) << w;
  }
  for (std::string_view w : {"", "p1", "defaults", "默认项目"}) EXPECT_FALSE(isDefaultBotSelector(w)) << w;
}

class SwitchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env(base::env::Get("PATH"));
    GatewayConfig cfg;
    cfg.WorkspaceRoot = H("work");
    cfg.ConnectionChannels["c1"] = ChannelConfig{.WorkspaceRoot = H("app")};
    cfg.Routes = {RouteConfig{.Channel = {.WorkspaceRoot = H("my-app")}}};
    cfg_ = cfg;
    gw_ = NewGatewayWithAdapterBindings(cfg, {}, nullptr, &clock_);
    msg_.Platform = "qq";
    msg_.ConnectionID = "c1";
    msg_.ChatType = "dm";
    msg_.ChatID = "chat-1";
    msg_.UserID = "u1";
    key_ = BuildSessionKey(msg_.Session());
  }
  void TearDown() override { gw_->closeSessions(); }

  void Env(std::string path) {
    env_.reset();
    env_ = std::make_unique<base::env::ScopedOverride>(std::map<std::string, std::string>{
        {"HOME", home_}, {"KESTOVAN_STATE_HOME", home_ + "/.state"}, {"PATH", std::move(path)}});
  }

  std::string H(std::string_view rel) const { return home_ + "/" + std::string(rel); }
  std::string Tilde(const std::string& path) const { return "~" + path.substr(home_.size()); }

  // A live session state for the chat, its controller reporting status.
  std::shared_ptr<FakeController> Install(control::RuntimeStatus status = {}, bool throws = false) {
    auto ctrl = std::make_shared<FakeController>();
    ctrl->SetStatus(status);
    ctrl->ThrowOnStatus(throws);
    auto st = std::make_shared<sessionState>();
    st->ctrl = ctrl;
    std::lock_guard lock(gw_->mu);
    gw_->controllers[key_] = st;
    return ctrl;
  }
  std::shared_ptr<sessionState> State() {
    std::lock_guard lock(gw_->mu);
    auto it = gw_->controllers.find(key_);
    return it == gw_->controllers.end() ? nullptr : it->second;
  }
  std::optional<sessionRuntimeOverride> Override() {
    return gw_->sessionRuntimeOverrideForMessage(msg_);
  }

  testsupport::TempDir tmp_{"kestovan-bot-switch-"};
  std::string home_ = tmp_ / "home";
  std::unique_ptr<base::env::ScopedOverride> env_;
  base::FakeClock clock_;
  GatewayConfig cfg_;
  std::shared_ptr<BotGateway> gw_;
  InboundMessage msg_;
  std::string key_;
};

TEST_F(SwitchingTest, UseSwitchesToAProjectAndClosesTheChatSession) {
  // Projects: p1 app (connection), p2 my-app (route), p3 work (default).
  EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use"),
            "用法: /use project <项目 id|名称|路径>，或 /use project default 恢复默认路由。");
  EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use project"),
            "没有匹配的项目。可先用 /projects 查看当前索引。");
  // (The folder of the test holds random letters: "work" could match "ap" too.)
  const std::string several = gw_->handleUseProjectCommand(key_, "/use ap");
  EXPECT_THAT(several, StartsWith("匹配到多个项目，请使用项目 id：\n项目索引（"));
  EXPECT_THAT(several, HasSubstr("\np1 app — ~/app\n  来源: connection:c1\np2 my-app — ~/my-app\n"
                                 "  来源: route:1"));
  EXPECT_FALSE(Override());

  auto ctrl = Install();
  EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use MY-APP"),
            "已将当前远端会话切到项目 p2 my-app。\n下一条消息将在 ~/my-app 中运行。");
  EXPECT_EQ(ctrl->Closes(), 1);
  EXPECT_EQ(State(), nullptr);
  auto ov = Override();
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->channel.WorkspaceRoot, H("my-app"));
  EXPECT_EQ(ov->sessionPath, "");
  EXPECT_EQ(ov->label, "project:p2");
  EXPECT_EQ(gw_->sessionProfileForMessage(msg_).workspaceRoot, H("my-app"));

  // The override is a source of the index now; a later switch replaces it.
  EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use project " + H("work") + "/"),
            "已将当前远端会话切到项目 p3 work。\n下一条消息将在 ~/work 中运行。");
  EXPECT_EQ(Override()->label, "project:p3");
  const auto projects = gw_->buildProjectIndex();
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_THAT(projects[2].Sources, ::testing::Contains(StartsWith("override:")));
}

TEST_F(SwitchingTest, DefaultWordsRemoveTheOverride) {
  for (std::string_view word : {"默认", "default", "INHERIT", "project reset"}) {
    ASSERT_EQ(gw_->handleUseProjectCommand(key_, "/use p1"),
              "已将当前远端会话切到项目 p1 app。\n下一条消息将在 ~/app 中运行。");
    auto ctrl = Install();
    EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use " + std::string(word)),
              "已恢复当前远端会话的默认项目路由。下一条消息会按 bot 配置重新选择 workspace。")
        << word;
    EXPECT_FALSE(Override()) << word;
    EXPECT_EQ(ctrl->Closes(), 1) << word;
  }
  // Nothing to remove: the same reply.
  EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use none"),
            "已恢复当前远端会话的默认项目路由。下一条消息会按 bot 配置重新选择 workspace。");
}

TEST_F(SwitchingTest, ABusyChatKeepsStateOverrideAndQueue) {
  const std::string saved = WriteSavedSession(H("app"), {.name = "one", .preview = "fix parser"});
  ASSERT_EQ(gw_->handleUseProjectCommand(key_, "/use p3"),
            "已将当前远端会话切到项目 p3 work。\n下一条消息将在 ~/work 中运行。");
  struct Case {
    std::string name;
    control::RuntimeStatus status;
    bool throws = false;
    bool slot = false;
  };
  const std::vector<Case> cases = {
      {"running turn", {.Running = true}},
      {"pending prompt", {.PendingPrompt = true}},
      {"background jobs", {.BackgroundJobs = 1}},
      {"unreadable status", {}, true},
      {"turn slot taken", {}, false, true},
  };
  for (const Case& c : cases) {
    auto ctrl = Install(c.status, c.throws);
    auto st = State();
    if (c.slot) {
      ASSERT_TRUE(gw_->sessions.TryAcquireWithQueue(key_, QueueOptions{.Mode = "followup"}, msg_)
                      .Acquired);
      ASSERT_TRUE(gw_->sessions.TryAcquireWithQueue(key_, QueueOptions{.Mode = "followup"}, msg_)
                      .Queued);
    }
    for (const std::string& reply :
         {gw_->handleUseProjectCommand(key_, "/use p1"),
          gw_->handleUseProjectCommand(key_, "/use default"),
          gw_->handleAttachSessionCommand(key_, "/attach session one.jsonl")}) {
      EXPECT_EQ(reply, kBusy) << c.name;
    }
    EXPECT_EQ(State(), st) << c.name;
    EXPECT_EQ(ctrl->Closes(), 0) << c.name;
    auto ov = Override();
    ASSERT_TRUE(ov) << c.name;
    EXPECT_EQ(ov->label, "project:p3") << c.name;
    if (c.slot) {
      EXPECT_EQ(gw_->sessions.PendingCount(key_), 1) << c.name;
      gw_->sessions.ForceRelease(key_);
    }
    gw_->unlinkAndCloseSessionState(key_, st);
  }
  EXPECT_THAT(gw_->handleAttachSessionCommand(key_, "/attach session one.jsonl"),
              StartsWith("已 attach 到会话 path:" + saved));
}

TEST_F(SwitchingTest, AttachBindsTheChatToASavedSession) {
  const std::string one = WriteSavedSession(
      H("app"), {.name = "one", .preview = "fix the parser", .updated = 1700000900});
  const std::string two =
      WriteSavedSession(H("app"), {.name = "two", .preview = "parser tests", .updated = 1700000000});
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach s1"),
            "用法: /attach session <会话 id|关键词|path:...>");
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session"),
            "用法: /attach session <会话 id|关键词|path:...>");
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session nothing-like-it"),
            "没有匹配的会话。可先用 /sessions search <关键词> 查看当前索引。");
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session parser"),
            "匹配到多个会话，请使用会话 id：\n会话索引（2/2）：\ns1 app\n  预览: fix the parser\n"
            "  文件: " + Tilde(one) + "\ns2 app\n  预览: parser tests\n  文件: " + Tilde(two));

  auto ctrl = Install();
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session S2"),
            "已 attach 到会话 path:" + two + "（app）。\n下一条消息会从 " + Tilde(two) + " 继续。");
  EXPECT_EQ(ctrl->Closes(), 1);
  EXPECT_EQ(State(), nullptr);
  auto ov = Override();
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->channel.WorkspaceRoot, H("app"));
  EXPECT_EQ(ov->sessionPath, two);
  EXPECT_EQ(ov->label, "session:path:" + two);
  EXPECT_EQ(gw_->sessionProfileForMessage(msg_).sessionPath, two);

  // A project switch leaves no session path behind.
  EXPECT_EQ(gw_->handleUseProjectCommand(key_, "/use project p3"),
            "已将当前远端会话切到项目 p3 work。\n下一条消息将在 ~/work 中运行。");
  ov = Override();
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->sessionPath, "");
  EXPECT_EQ(ov->channel.WorkspaceRoot, H("work"));
}

TEST_F(SwitchingTest, AttachTargetsWithoutAUsableFile) {
  const std::string inside = H("my-app/notes/x.jsonl");
  const std::string loose = H("loose/y.jsonl");
  WriteIndexTestFile(inside, "{}\n");
  WriteIndexTestFile(loose, "{}\n");
  std::filesystem::create_directories(H("folder.jsonl"));
  cfg_.Channels["qq"] = ChannelConfig{.SessionMappings = {
                                          {.RemoteID = "r-gone", .SessionID = "path:" + H("gone.jsonl")},
                                          {.RemoteID = "r-dir", .SessionID = H("folder.jsonl")},
                                          {.RemoteID = "r-remote", .SessionID = "sess-remote"},
                                          {.RemoteID = "r-in", .SessionID = "path:" + inside, .Scope = "global"},
                                          {.RemoteID = "r-loose", .SessionID = "path:" + loose, .Scope = "global"},
                                      }};
  gw_ = NewGatewayWithAdapterBindings(cfg_, {}, nullptr, &clock_);

  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session gone.jsonl"),
            "会话文件不可用或已被移动：~/gone.jsonl");
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session r-dir"),
            "会话文件不可用或已被移动：~/folder.jsonl");
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session SESS-REMOTE"),
            "这个会话没有可恢复的 path: transcript，暂时不能 attach。");
  EXPECT_FALSE(Override());

  // A global mapping's file inside an indexed project runs in that project.
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session x.jsonl"),
            "已 attach 到会话 path:" + inside + "（my-app）。\n下一条消息会从 ~/my-app/notes/x.jsonl 继续。");
  EXPECT_EQ(Override()->channel.WorkspaceRoot, H("my-app"));
  EXPECT_EQ(gw_->handleAttachSessionCommand(key_, "/attach session r-loose"),
            "已 attach 到会话 path:" + loose + "（global）。\n下一条消息会从 ~/loose/y.jsonl 继续。");
  EXPECT_EQ(Override()->channel.WorkspaceRoot, "");
  EXPECT_EQ(Override()->sessionPath, loose);
}

TEST_F(SwitchingTest, SessionsListsAndFilters) {
  WriteSavedSession(H("app"), {.name = "one", .preview = "fix the parser", .updated = 1700000900});
  WriteSavedSession(H("work"), {.name = "two", .preview = "write docs", .updated = 1700000000});
  const auto index = gw_->buildSessionIndex(gw_->buildProjectIndex());
  ASSERT_EQ(index.size(), 2u);
  const std::string all = formatBotSessions(index, "", 20);
  EXPECT_THAT(all, StartsWith("会话索引（2/2）：\ns1 app\n"));
  EXPECT_EQ(gw_->handleSessionsCommand("/sessions"), all);
  EXPECT_EQ(gw_->handleSessionsCommand("/sessions SEARCH"), all);
  EXPECT_THAT(gw_->handleSessionsCommand("/sessions search WRITE  docs"),
              StartsWith("会话索引（1/1）：\ns2 work\n  预览: write docs"));
  EXPECT_THAT(gw_->handleSessionsCommand("/sessions parser"),
              StartsWith("会话索引（1/1）：\ns1 app\n  预览: fix the parser"));
  EXPECT_EQ(gw_->handleSessionsCommand("/sessions zz-none"), "没有匹配的会话。");
}

TEST_F(SwitchingTest, SearchAllInAnyCase) {
  WriteIndexTestFile(H("app/code.txt"), "x\n  a needle here \n");
  for (std::string_view text : {"/search", "/search needle", "/search any needle", "/search all"}) {
    EXPECT_EQ(gw_->handleProjectSearchCommand(base::Background(), text), "用法: /search all <关键词>")
        << text;
  }
  for (bool rg : {true, false}) {
    if (!rg) Env(tmp_ / "nowhere");
    EXPECT_EQ(gw_->handleProjectSearchCommand(base::Background(), "/search ALL needle"),
              "跨项目检索结果（1/1）：\n- app ~/app/code.txt:2: a needle here")
        << rg;
    EXPECT_EQ(gw_->handleProjectSearchCommand(base::Background(), "/search all x"),
              "检索失败：检索词至少需要 2 个字符");
    EXPECT_EQ(gw_->handleProjectSearchCommand(base::Background(), "/search all no such words"),
              "没有跨项目命中。");
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(gw_->handleProjectSearchCommand(ctx, "/search all needle"),
            "检索失败：context canceled");
}

TEST_F(SwitchingTest, SearchEndsAtEightSecondsOnTheGatewayClock) {
  WriteIndexTestFile(H("app/code.txt"), "needle\n");
  const std::string bin = tmp_ / "bin";
  const std::string pid_file = tmp_ / "child.pid";
  // A ripgrep that hangs itself, and one whose child hangs holding its output open: the deadline
  // ends the whole process group, or the reply would wait for the child.
  for (const std::string& script :
       {std::string("#!/bin/sh\nexec /bin/sleep 60\n"),
        "#!/bin/sh\n/bin/sleep 60 &\necho $! > '" + pid_file + "'\nwait\n"}) {
    WriteIndexTestFile(bin + "/rg", script);
    ::chmod((bin + "/rg").c_str(), 0755);
    std::filesystem::remove(pid_file);
    Env(bin);
    auto reply = std::async(std::launch::async, [&] {
      return gw_->handleProjectSearchCommand(base::Background(), "/search all needle");
    });
    ASSERT_TRUE(clock_.BlockUntilWaiters(1)) << script;
    const bool forks = script.find('&') != std::string::npos;
    auto pid_written = [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(pid_file, ec);
      return !ec && size > 0;
    };
    for (int i = 0; forks && i < 1000 && !pid_written(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    clock_.Advance(std::chrono::milliseconds(7900));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << script;
    clock_.Advance(std::chrono::milliseconds(100));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << script;
    EXPECT_EQ(reply.get(), "检索失败：rg failed: context deadline exceeded") << script;
    if (forks) {
      std::ifstream in(pid_file);
      int pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      // Gone, or a zombie nobody has reaped yet.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string fields;
      std::getline(stat, fields);
      const size_t paren = fields.rfind(')');
      if (paren != std::string::npos && paren + 2 < fields.size()) {
        EXPECT_EQ(fields[paren + 2], 'Z') << fields;
      }
    }
  }
}

}  // namespace
}  // namespace kestovan::bot
