// The bots inside the desktop as a chat meets them: the App with its bot runtime running the real
// WeChat adapter against the fake iLink platform on 127.0.0.1, a project tab whose real
// controller talks to the scripted model vendor, and the chat's "/desktop" commands: a watch that
// is stored in the user configuration and survives a restart, an approval notification answered
// from the chat, a takeover whose plain texts drive the tab with the answer streamed back in
// pieces, and the desktop taking control back. The hub, the adapter's poll task, the gateway's
// message tasks and the tab's turn run on their own, so every check waits for what it expects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "bot/weixin/login.h"
#include "config/load/load.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bot_bridge.h"
#include "desktop/bot_runtime_app.h"
#include "testvendor/chat.h"
#include "testvendor/ilink.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

constexpr std::string_view kAdmin = "admin1";
constexpr std::string_view kContext = "ct-admin";

class BotBridgeAppTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    ASSERT_FALSE(ilink_.Err());
    base::env::Set("KESTOVAN_TELEMETRY", "off");
    base::env::Set("KESTOVAN_TEST_ILINK_BASE", ilink_.URL());
    fs::create_directories(work_ + "/.git");
    WriteVendorConfig(vendor_.URL(), "DESKTOP_BOT_BRIDGE_TEST_KEY", true,
                      "\n[bot]\nenabled = true\n\n[bot.allowlist]\nenabled = true\n"
                      "weixin_admins = [\"" +
                          std::string(kAdmin) +
                          "\"]\n\n[bot.weixin]\nenabled = true\naccount_id = \"default\"\n"
                          "api_base = \"" +
                          ilink_.URL() + "\"\n");
  }
  void TearDown() override {
    if (app_) app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // The bot's QR login against the fake, saved as the "default" account.
  void LoginBot() {
    ilink_.ScriptLogin({testvendor::IlinkLoginStep::Status("scaned"),
                        testvendor::IlinkLoginStep::Confirmed({.bot_id = "bot", .token = "wx-tok"})});
    auto login = bot::weixin::StartLogin(base::Background());
    ASSERT_TRUE(login) << login.error().Message();
    std::optional<bot::weixin::LoginResult> confirmed;
    for (int i = 0; i < 5 && !confirmed; ++i) {
      auto poll = bot::weixin::PollLogin(base::Background(), &*login);
      ASSERT_FALSE(poll.Err) << poll.Err.Message();
      confirmed = poll.Result;
    }
    ASSERT_TRUE(confirmed);
  }

  // Starts the App with real controllers and waits for the bot runtime to run and poll.
  void StartWithBot() {
    StartWithRealRuntime();
    ASSERT_TRUE(eventually([&] { return app_->BotRuntimeStatus().Running; }, 30s))
        << ToJson(app_->BotRuntimeStatus()).dump();
    ASSERT_TRUE(ilink_.WaitHeldPolls(1, 30s));
  }

  // A text from the admin's private chat.
  void Say(std::string_view text) {
    ilink_.PushMessage(
        testvendor::IlinkFake::TextMessage(std::string(kAdmin), std::string(text),
                                           std::string(kContext)));
  }
  // The texts sent to the admin after the first `from`.
  std::vector<std::string> SentTexts(size_t from = 0) {
    std::vector<std::string> out;
    const auto sent = ilink_.Sent();
    for (size_t i = from; i < sent.size(); ++i) {
      if (sent[i].to == kAdmin) out.push_back(sent[i].text);
    }
    return out;
  }
  // Waits for a text to the admin after the first `from` that contains part; the text.
  std::string WaitForText(std::string_view part, size_t from = 0,
                          std::chrono::milliseconds limit = 60s) {
    std::string found;
    const bool seen = eventually(
        [&] {
          for (const std::string& t : SentTexts(from)) {
            if (t.find(part) != std::string::npos) {
              found = t;
              return true;
            }
          }
          return false;
        },
        limit);
    EXPECT_TRUE(seen) << "no message with \"" << part << "\"; sent:\n" << [&] {
      std::string all;
      for (const std::string& t : SentTexts(from)) all += "  " + t + "\n";
      return all;
    }();
    return found;
  }
  size_t SentCount() { return ilink_.Sent().size(); }

  bool RemoteControlled(const std::string& tabID) {
    for (const TabMeta& m : app_->ListTabs()) {
      if (m.ID == tabID) return m.RemoteControlled;
    }
    return false;
  }

  testvendor::Vendor vendor_;
  testvendor::IlinkFake ilink_{testvendor::IlinkOptions{.hold = 2s}};
};

TEST_F(BotBridgeAppTest, WatchApproveTakeOverDriveAndReclaimFromTheChat) {
#ifndef KESTOVAN_TEST_ENDPOINTS
  GTEST_SKIP() << "the default iLink base is fixed in this build";
#endif
  LoginBot();
  if (HasFatalFailure()) return;
  StartWithBot();
  if (HasFatalFailure()) return;
  auto tab = OpenBuiltProjectTab(work_);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(app_->mu);
    ctrl = tab->Ctrl;
  }
  ASSERT_TRUE(ctrl) << tab->StartupErr;
  ctrl->SetToolApprovalMode("ask");

  // The watch, stored for the next start.
  Say("/desktop watch on");
  WaitForText("订阅");
  ASSERT_TRUE(eventually([&] {
    auto cfg = config::Load();
    return cfg && cfg->bot.desktop_watchers.size() == 1;
  }));
  {
    auto cfg = config::Load();
    ASSERT_TRUE(cfg);
    const config::BotDesktopWatcherConfig& w = cfg->bot.desktop_watchers.at(0);
    EXPECT_EQ(w.platform, "weixin");
    EXPECT_EQ(w.chat_id, kAdmin);
    EXPECT_EQ(w.chat_type, "dm");
  }

  // A turn on the desktop asks for an approval: the chat is told and approves it.
  vendor_.Enqueue(testvendor::kChatPath,
                  testvendor::ChatStream()
                      .ToolCall(0, "call_1", "bash", R"({"command":"touch approved.txt"})")
                      .Finish("tool_calls")
                      .Done());
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("The file is there."));
  size_t mark = SentCount();
  ASSERT_FALSE(app_->SubmitToTab(tab->ID, "make the file"));
  const std::string notice = WaitForText("需要批准操作", mark);
  EXPECT_TRUE(notice.starts_with("⚠️ 桌面会话「")) << notice;
  EXPECT_NE(notice.find("工具: bash"), std::string::npos) << notice;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(notice, id, std::regex("ID: `([^`]+)`"))) << notice;
  mark = SentCount();
  Say("/desktop approve " + id[1].str());
  EXPECT_NE(WaitForText("已提交批准", mark).find("（bash）"), std::string::npos);
  WaitForText("任务完成", mark);
  EXPECT_TRUE(fs::exists(work_ + "/approved.txt"));
  // The answered prompt is gone.
  mark = SentCount();
  Say("/desktop approve " + id[1].str());
  WaitForText("未找到待处理的审批", mark);

  // Taken over: the chat's plain texts drive the tab; the answer comes back in pieces of 400
  // bytes or more, the last one aside.
  mark = SentCount();
  Say("/desktop takeover " + tab->ID);
  WaitForText("已接管", mark);
  ASSERT_TRUE(eventually([&] { return RemoteControlled(tab->ID); }));
  testvendor::ChatStream answer;
  std::string whole;
  for (int i = 0; i < 12; ++i) {
    const std::string piece = "Paragraph " + std::to_string(i) + " " + std::string(90, 'x') + ". ";
    whole += piece;
    answer.Text(piece);
  }
  vendor_.Enqueue(testvendor::kChatPath, answer.Finish("stop").Done());
  mark = SentCount();
  Say("drive this tab");
  ASSERT_TRUE(eventually([&] {
    std::string joined;
    for (const std::string& t : SentTexts(mark)) joined += t;
    return joined.find("Paragraph 11") != std::string::npos;
  }));
  std::vector<std::string> pieces;
  for (const std::string& t : SentTexts(mark)) {
    if (t.find("Paragraph") != std::string::npos) pieces.push_back(t);
  }
  ASSERT_GE(pieces.size(), 2u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].size(), 400u) << pieces[i];
  const auto requests = vendor_.Requests(testvendor::kChatPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("drive this tab"), std::string::npos);

  // The desktop takes the tab back: the chat hears of it and its texts no longer drive the tab.
  ASSERT_TRUE(eventually([&] { return !ctrl->RuntimeStatus().Running; }));
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("Back on the desktop."));
  mark = SentCount();
  ASSERT_FALSE(app_->SubmitToTab(tab->ID, "my own prompt"));
  EXPECT_TRUE(WaitForText("🔓 桌面端已收回会话「", mark).ends_with("」的控制权，接管已解除。"));
  EXPECT_FALSE(RemoteControlled(tab->ID));
  // The chat's forwarder ended with its turn: the desktop's own answer stays on the desktop
  // (only the watchers' turn-end notice goes out).
  WaitForText("任务完成", mark);
  for (const std::string& t : SentTexts(mark)) {
    EXPECT_EQ(t.find("Back on the desktop."), std::string::npos) << t;
  }

  // A new start restores the watch from the configuration.
  const bot::DesktopWatchRoute route{.ConnectionID = "",
                                     .Domain = "",
                                     .Platform = "weixin",
                                     .ChatType = "dm",
                                     .ChatID = std::string(kAdmin)};
  const std::vector<DesktopWatchRoute> before = app_->BotDesktopWatchers();
  ASSERT_EQ(before.size(), 1u);
  app_->shutdown(shell_);
  app_.reset();
  app_ = NewApp();
  app_->clock = &clock_;
  app_->telemetryVersion = "dev";
  StartWithBot();
  if (HasFatalFailure()) return;
  EXPECT_EQ(app_->BotDesktopWatchers(), before);
  EXPECT_EQ(app_->BotDesktopWatchers().at(0).ChatID, route.ChatID);
}

// A chat driving a tab as the App decides it, over fake controllers: without the takeover, on a
// busy tab and on a controller that does not take the turn; and the desktop's own prompt ending
// the takeover even when it is refused.
class BotBridgeDriveTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    tab_ = OpenBuiltProjectTab(work_);
    std::shared_lock lock(app_->mu);
    fake_ = std::dynamic_pointer_cast<testing::FakeSession>(tab_->Ctrl);
    ASSERT_TRUE(fake_) << tab_->StartupErr;
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
  bool botSinkAttached() { return tab_->sink->botSinkSnapshot().first != nullptr; }

  const bot::DesktopWatchRoute route_{.ConnectionID = "wx",
                                      .Domain = "",
                                      .Platform = "weixin",
                                      .ChatType = "dm",
                                      .ChatID = "admin1"};
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<testing::FakeSession> fake_;
};

TEST_F(BotBridgeDriveTest, RefusalsLeaveNoForwarderAndNoTurn) {
  // Not taken over: refused, and the admission is over (the desktop's prompt is taken).
  base::Error err = app_->bridgeDrive(tab_->ID, "hi", route_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "接管已解除，请重新接管会话");
  EXPECT_FALSE(botSinkAttached());
  EXPECT_TRUE(fake_->Inputs().empty());

  auto [taken, takeErr] = app_->botBridge->Takeover(route_, tab_->ID);
  ASSERT_FALSE(takeErr) << takeErr.Message();
  EXPECT_TRUE(testing::eventually([&] {
    for (const TabMeta& m : app_->ListTabs()) {
      if (m.ID == tab_->ID) return m.RemoteControlled;
    }
    return false;
  }));

  // A controller that handles the text without a turn: the chat hears the tab is busy and the
  // forwarder is gone again.
  fake_->HandleSubmissionsAtOnce(true);
  auto [reply, driveErr] = app_->botBridge->DriveInput(route_, "note this");
  ASSERT_TRUE(driveErr);
  EXPECT_TRUE(driveErr.Message().find("正在执行中") != std::string::npos) << driveErr.Message();
  EXPECT_FALSE(botSinkAttached());
  fake_->HandleSubmissionsAtOnce(false);

  // A busy tab: refused before any admission.
  fake_->SetBusy(true);
  std::tie(reply, driveErr) = app_->botBridge->DriveInput(route_, "again");
  ASSERT_TRUE(driveErr);
  EXPECT_TRUE(driveErr.Message().find("正在执行中") != std::string::npos) << driveErr.Message();
  EXPECT_EQ(app_->botBridge->TakeoverTab(route_), tab_->ID);
  EXPECT_TRUE(fake_->Inputs().empty());

  // The desktop's own prompt ends the takeover although the busy tab refuses it.
  EXPECT_TRUE(app_->SubmitToTab(tab_->ID, "mine"));
  EXPECT_EQ(app_->botBridge->TakeoverTab(route_), "");
  fake_->SetBusy(false);
}

}  // namespace
}  // namespace kestovan::desktop
