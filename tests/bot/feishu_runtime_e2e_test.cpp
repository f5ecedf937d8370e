// End to end through "kestovan-cli bot start" with the Feishu/Lark adapter in webhook mode: the
// test posts the platform's event bodies to the adapter's webhook on 127.0.0.1, the adapter's API
// calls reach the open-platform fake over HTTPS under the platform's test host name, and the turn
// runs on a chat controller made by runtime assembly against the scripted model vendor, streaming
// its answer into one card edited in place. Private program home and state folder, telemetry off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "botrun_harness.h"
#include "testvendor/chat.h"
#include "testvendor/feishu.h"
#include "testvendor/feishu_https_testing.h"

namespace kestovan::bot {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kEventWait;
using Clock = std::chrono::steady_clock;

constexpr char kSecretEnv[] = "BOT_RUN_FEISHU_SECRET";
constexpr char kSecret[] = "fs-secret-0c4d";
constexpr char kVerificationToken[] = "vt-e2e-81f";

// When each request reached the fake, in arrival order.
struct Arrival {
  std::string method, path;
  Clock::time_point at;
};

class FeishuRuntimeEndToEndTest : public testing::BotRunTest {
 protected:
  void SetUp() override {
    BotRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(feishu_.ready());
    env_[kSecretEnv] = kSecret;
    port_ = testing::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
  }

  std::string FeishuConfig() const {
    return "[bot]\nenabled = true\n\n[bot.pairing]\nenabled = false\n\n"
           "[bot.allowlist]\nenabled = true\nfeishu_users = [\"ou_user\"]\n\n"
           "[bot.feishu]\nenabled = true\napp_id = \"cli_e2e\"\napp_secret_env = \"" +
           std::string(kSecretEnv) + "\"\nverification_token = \"" + kVerificationToken +
           "\"\nmode = \"webhook\"\nwebhook_port = " + std::to_string(port_) + "\n";
  }

  // One POST of a body to the adapter's webhook.
  httplib::Result Post(const base::Json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    return client.Post("/feishu/event", body.dump(), "application/json");
  }

  std::vector<Arrival> Arrivals(const std::string& method) {
    std::lock_guard lock(mu_);
    std::vector<Arrival> out;
    for (const auto& a : arrivals_) {
      if (a.method == method) out.push_back(a);
    }
    return out;
  }

  std::mutex mu_;
  std::vector<Arrival> arrivals_;
  testvendor::FeishuHTTPSFake feishu_{testvendor::FeishuOptions{
      .app_id = "cli_e2e",
      .app_secret = kSecret,
      .vendor = {.on_request = [this](const testvendor::RecordedRequest& r) {
        std::lock_guard lock(mu_);
        arrivals_.push_back({r.method, r.path, Clock::now()});
      }}}};
  int port_ = 0;
};

TEST_F(FeishuRuntimeEndToEndTest, AnAnswerStreamsIntoOneCardEditedAtMostEvery1200Milliseconds) {
  // Deltas every 300 ms for about five seconds: far more than the card may be edited.
  testvendor::ChatStream stream;
  std::string answer;
  for (int i = 0; i < 16; ++i) {
    const std::string step = "step " + std::to_string(i) + " done. ";
    answer += step;
    stream.Delay(std::chrono::milliseconds(300)).Text(step);
  }
  // The last pause lets the end-of-turn edit, which no interval holds back, come late too.
  stream.Delay(std::chrono::milliseconds(1500)).Finish("stop").Done();
  vendor_.Enqueue(testvendor::kChatPath, stream);
  WriteConfig(FeishuConfig());
  testing::BotRun& run = Launch({}, feishu_.Options());
  ASSERT_TRUE(run.started()) << run.Diagnostics();

  // Refused bodies first: nothing they carry may reach a chat.
  testvendor::FeishuMessageSpec forged{.token = "not-" + std::string(kVerificationToken),
                                       .message_id = "om_forged",
                                       .text = "forged"};
  httplib::Result refused = Post(testvendor::FeishuFake::MessageEvent(forged));
  ASSERT_TRUE(refused) << run.Diagnostics();
  EXPECT_EQ(refused->status, 403);
  refused = Post(testvendor::FeishuFake::URLVerification("wrong", "ch-0"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  httplib::Result challenge =
      Post(testvendor::FeishuFake::URLVerification(kVerificationToken, "ch-81"));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 200);
  EXPECT_EQ(base::ParseJson(challenge->body).value_or(base::Json()),
            base::Json({{"challenge", "ch-81"}}));

  testvendor::FeishuMessageSpec spec{
      .token = kVerificationToken, .message_id = "om_in_1", .text = "run the steps"};
  httplib::Result accepted = Post(testvendor::FeishuFake::MessageEvent(spec));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);

  // The turn ends when the reaction on the user's message is taken away.
  ASSERT_TRUE(feishu_.fake().WaitReactionsDeleted(1, kEventWait)) << run.Diagnostics();

  const std::vector<testvendor::FeishuReaction> reactions = feishu_.fake().Reactions();
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].message_id, "om_in_1");
  EXPECT_EQ(reactions[0].emoji_type, "OnIt");
  EXPECT_TRUE(reactions[0].deleted);

  // One card, a reply to the user's message, then edited in place until it shows everything.
  const std::vector<testvendor::FeishuMessage> messages = feishu_.fake().Messages();
  ASSERT_EQ(messages.size(), 1u) << run.Diagnostics();
  EXPECT_EQ(messages[0].reply_to, "om_in_1");
  EXPECT_EQ(messages[0].msg_type, "interactive");
  const std::vector<testvendor::FeishuEdit> edits = feishu_.fake().Edits();
  ASSERT_GE(edits.size(), 2u) << run.Diagnostics();
  for (const auto& e : edits) EXPECT_EQ(e.message_id, messages[0].message_id);
  EXPECT_THAT(edits.back().content, HasSubstr(base::Trimmed(answer)));

  // Spacing as the platform saw it: the card's creation, then each edit at least 1.2 s after
  // the one before, and the reaction removed after the last edit.
  const std::vector<Arrival> creations = Arrivals("POST");
  std::vector<Clock::time_point> times;
  for (const auto& a : creations) {
    if (a.path.ends_with("/reply")) times.push_back(a.at);
  }
  ASSERT_EQ(times.size(), 1u);
  for (const auto& a : Arrivals("PATCH")) times.push_back(a.at);
  ASSERT_EQ(times.size(), edits.size() + 1);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(1200)) << "edit " << i;
  }
  const std::vector<Arrival> deletes = Arrivals("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_GT(deletes[0].at, times.back());

  // Only the accepted message reached the model, and nothing was ever done with the forged one.
  const auto reqs = vendor_.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ((*reqs[0].JSON())["messages"].back()["content"], "run the steps");
  for (const auto& r : feishu_.fake().Requests()) {
    const auto id = r.params.find("message_id");
    EXPECT_TRUE(id == r.params.end() || id->second != "om_forged") << r.target;
  }

  EXPECT_EQ(run.Stop(), 0) << run.Diagnostics();
  EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr(kSecret)));
  EXPECT_THAT(run.Stderr(), ::testing::Not(HasSubstr(kVerificationToken)));
}

}  // namespace
}  // namespace kestovan::bot
