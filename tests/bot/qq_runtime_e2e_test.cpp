// End to end through "kestovan-cli bot start" with the QQ adapter: the app access token and the
// gateway URL come from the QQ REST fake over HTTPS under the platform's test host names, the
// event gateway is the WebSocket fake behind TLS, replies leave through the v2 message API of the
// REST fake, and turns run on chat controllers made by runtime assembly against the scripted
// model vendor. Private program home and state folder, telemetry off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "botrun_harness.h"
#include "testvendor/chat.h"
#include "testvendor/qq.h"
#include "testvendor/qq_gateway.h"
#include "testvendor/qq_gateway_https_testing.h"
#include "testvendor/qq_https_testing.h"

namespace kestovan::bot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kEventWait;
using ::testing::StartsWith;

constexpr char kSecretEnv[] = "BOT_RUN_QQ_SECRET";
constexpr char kSecret[] = "qq-secret-4b7e";

class QQRuntimeEndToEndTest : public testing::BotRunTest {
 protected:
  void SetUp() override {
    BotRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(rest_.ready());
    ASSERT_TRUE(gateway_.ready());
    rest_.fake().SetGatewayURL(testvendor::QQGatewayHTTPSFake::WebSocketURL());
    env_[kSecretEnv] = kSecret;
  }

  // The sends that carry text (the content of plain and keyboard messages, or the Markdown).
  static std::string TextOf(const testvendor::QQSent& s) {
    if (s.body.contains("markdown")) return s.body["markdown"].value("content", "");
    return s.body.value("content", "");
  }
  bool WaitSentText(const std::string& part) {
    return testing::WaitFor([&] {
      for (const auto& s : rest_.fake().Sent()) {
        if (TextOf(s).find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  testvendor::QQHTTPSFake rest_{testvendor::QQOptions{.app_id = "qq-app", .secret = kSecret}};
  testvendor::QQGatewayHTTPSFake gateway_;
};

TEST_F(QQRuntimeEndToEndTest, AToolApprovalInADirectChatComesWithItsKeyboard) {
  vendor_.Enqueue(
      testvendor::kChatPath,
      testvendor::ChatToolCalls({{.id = "call_1",
                                  .name = "write_file",
                                  .arguments = R"({"path":"out.txt","content":"x"})"}}));
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("written"));
  WriteConfig(
      "[bot]\nenabled = true\ntool_approval_mode = \"ask\"\n\n"
      "[bot.pairing]\nenabled = false\n\n"
      "[bot.qq]\nenabled = true\napp_id = \"qq-app\"\napp_secret_env = \"" +
      std::string(kSecretEnv) + "\"\n[bot.qq.access]\nenabled = true\nusers = [\"q-user\"]\n");
  testing::BotRun& run =
      Launch({}, testvendor::JoinTransports(dir_, {rest_.Options(), gateway_.Options()}));
  ASSERT_TRUE(run.started()) << run.Diagnostics();
  ASSERT_TRUE(gateway_.fake().WaitIdentified(1, kEventWait)) << run.Diagnostics();

  // The session identifies with the token the REST side issued.
  const testvendor::QQGatewayConnection conn = gateway_.fake().Connections()[0];
  ASSERT_FALSE(rest_.fake().IssuedTokens().empty());
  EXPECT_EQ(conn.identify["token"], "QQBot " + rest_.fake().IssuedTokens().back());
  EXPECT_EQ(conn.headers.at("x-union-appid"), "qq-app");

  ASSERT_TRUE(gateway_.fake().SendEvent(
      "C2C_MESSAGE_CREATE",
      {{"id", "m-1"}, {"content", "write it"}, {"author", {{"user_openid", "q-user"}}}}, 2));
  ASSERT_TRUE(WaitSentText("/approve ")) << run.Diagnostics();

  std::vector<testvendor::QQSent> sent = rest_.fake().Sent();
  const testvendor::QQSent* prompt = nullptr;
  for (const auto& s : sent) {
    if (s.body.contains("keyboard")) prompt = &s;
  }
  ASSERT_NE(prompt, nullptr) << run.Diagnostics();
  EXPECT_EQ(prompt->path, "/v2/users/q-user/messages");
  EXPECT_EQ(prompt->body["msg_type"], 2);
  EXPECT_EQ(prompt->body["msg_id"], "m-1");  // a passive reply to the user's message
  EXPECT_THAT(TextOf(*prompt), HasSubstr("/approve "));
  const base::Json& rows = prompt->body["keyboard"]["content"];
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << prompt->body.dump();
  // Every button carries a command line; the first one approves.
  std::string approve;
  for (const auto& row : rows) {
    for (const auto& button : row["buttons"]) {
      EXPECT_EQ(button["action"]["type"], 2) << button.dump();
      EXPECT_THAT(button["action"]["data"].get<std::string>(), StartsWith("/")) << button.dump();
      if (approve.empty()) approve = button["action"]["data"].get<std::string>();
    }
  }
  ASSERT_THAT(approve, StartsWith("/approve ")) << rows.dump();
  EXPECT_FALSE(fs::exists(work_ + "/out.txt"));

  // Pressing the button sends its command line as the user's message: the tool runs and the
  // turn ends with the answer.
  ASSERT_TRUE(gateway_.fake().SendEvent(
      "C2C_MESSAGE_CREATE",
      {{"id", "m-2"}, {"content", approve}, {"author", {{"user_openid", "q-user"}}}}, 3));
  ASSERT_TRUE(WaitSentText("written")) << run.Diagnostics();
  EXPECT_TRUE(fs::exists(work_ + "/out.txt"));
  for (const auto& s : rest_.fake().Sent()) {
    EXPECT_EQ(s.authorization, "QQBot " + rest_.fake().IssuedTokens().back());
    EXPECT_EQ(s.app_id, "qq-app");
  }

  EXPECT_EQ(run.Stop(), 0) << run.Diagnostics();
  EXPECT_TRUE(gateway_.fake().WaitClosed(0, kEventWait));
  EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace kestovan::bot
