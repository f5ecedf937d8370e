// The built kestovan-cli's "bot" command as a user runs it: "bot doctor" on the built-in
// defaults, "bot pairing" over requests left in the state folder, the view of an untrusted
// workspace, how "bot start" stops on signals and how "bot weixin-login" ends on one. Private
// program home, state folder and user home; the WeChat adapter polls the fake iLink platform on
// 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/pairing.h"
#include "botrun_harness.h"
#include "fileutil/fd.h"
#include "proc/command.h"
#include "testsupport/child.h"
#include "testsupport/text.h"
#include "testvendor/ilink.h"
#include "weixin_e2e_fixture.h"

namespace kestovan::bot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kEventWait;
using ::testing::Not;
using ::testing::StartsWith;

class BotCommandEndToEndTest : public testing::BotRunTest {
 protected:
  void SetUp() override {
    BotRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(ilink_.Err());
    base::env::Set("KESTOVAN_TEST_ILINK_BASE", ilink_.URL());
  }
  std::string WeixinBlock() const {
    return "[bot.weixin]\nenabled = true\napi_base = \"" + ilink_.URL() + "\"\n\n";
  }
  testvendor::IlinkFake ilink_;
};

TEST_F(BotCommandEndToEndTest, DoctorOnTheDefaultsGivesEightLines) {
  WriteConfig("");
  testing::BotCliResult text = RunBot({"doctor"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "  ✗ bot.enabled: disabled — bot is not enabled in config\n"
            "  ✓ bot.queue: ok — mode=steer cap=20 drop=summarize\n"
            "  ✓ bot.pairing: enabled — ttl=60m max_pending=3\n"
            "  ✗ bot.qq: disabled\n"
            "  ✗ bot.feishu: disabled\n"
            "  ✗ bot.weixin: disabled\n"
            "  ✓ bot.connections: ok — enabled=0 total=0\n"
            "  ✓ bot.allowlist: enabled — qq=0 feishu=0 weixin=0 users approvers=0 admins=0\n");

  testing::BotCliResult json = RunBot({"doctor", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(
      json.out,
      "[\n"
      "  {\"name\":\"bot.enabled\",\"status\":\"disabled\",\"detail\":\"bot is not enabled in "
      "config\"},\n"
      "  {\"name\":\"bot.queue\",\"status\":\"ok\",\"detail\":\"mode=steer cap=20 "
      "drop=summarize\"},\n"
      "  {\"name\":\"bot.pairing\",\"status\":\"enabled\",\"detail\":\"ttl=60m max_pending=3\"},\n"
      "  {\"name\":\"bot.qq\",\"status\":\"disabled\",\"detail\":\"\"},\n"
      "  {\"name\":\"bot.feishu\",\"status\":\"disabled\",\"detail\":\"\"},\n"
      "  {\"name\":\"bot.weixin\",\"status\":\"disabled\",\"detail\":\"\"},\n"
      "  {\"name\":\"bot.connections\",\"status\":\"ok\",\"detail\":\"enabled=0 total=0\"},\n"
      "  {\"name\":\"bot.allowlist\",\"status\":\"enabled\",\"detail\":\"qq=0 feishu=0 weixin=0 "
      "users approvers=0 admins=0\"}\n"
      "]\n");
  EXPECT_TRUE(base::ParseJson(json.out));

  // A project file that leads out of the workspace is not read: the load fails.
  Write(tmp_ + "/elsewhere.toml", "[bot]\nenabled = true\n");
  fs::create_symlink(tmp_ + "/elsewhere.toml", ProjectFile());
  testing::BotCliResult broken = RunBot({"doctor", "--deep"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, StartsWith("error: load config: "));
  EXPECT_EQ(broken.out, "");
}

// A project file nobody trusted switches the bot on and opens it to everyone: neither counts,
// for the doctor as for the start, and both say why.
TEST_F(BotCommandEndToEndTest, AnUntrustedProjectWidensNoAccess) {
  WriteConfig("");
  Write(ProjectFile(),
        "[bot]\nenabled = true\n\n[bot.allowlist]\nallow_all = true\n\n" + WeixinBlock());
  testing::BotCliResult doctor = RunBot({"doctor"});
  EXPECT_EQ(doctor.code, 0);
  EXPECT_THAT(doctor.out, StartsWith("  ✗ bot.enabled: disabled"));
  EXPECT_THAT(doctor.out, HasSubstr("  ✗ bot.weixin: disabled\n"));
  EXPECT_THAT(doctor.out, Not(HasSubstr("allow_all=true")));
  EXPECT_THAT(doctor.err, HasSubstr("bot.enabled"));

  testing::BotRun& run = Launch({});
  EXPECT_FALSE(run.started());
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_THAT(run.Stderr(),
              HasSubstr("error: bot is not enabled in config — set [bot] enabled = true\n"));
  EXPECT_THAT(ilink_.vendor().Requests(testvendor::kIlinkGetUpdatesPath), ::testing::IsEmpty());
}

TEST_F(BotCommandEndToEndTest, PairingListsApprovesAndRejectsWhatStrangersLeft) {
  WriteConfig("");
  auto ask = [](const std::string& user) {
    InboundMessage msg;
    msg.Platform = "weixin";
    msg.ChatType = "dm";
    msg.ChatID = "c-" + user;
    msg.UserID = user;
    auto [req, created, err] =
        CreateOrRefreshPairingRequest(base::Background(), true, std::chrono::hours(1), 3, msg);
    EXPECT_FALSE(err) << err.Message();
    return req;
  };
  const PairingRequest first = ask("u1"), second = ask("u2");
  // The expiry in the program's zone (five and a half hours east of UTC here), to the minute.
  auto local = [](base::Time t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t) + (5 * 60 + 30) * 60;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf);
  };
  testing::BotCliResult list = RunBot({"pairing", "list"}, {{"TZ", "<+0530>-5:30"}});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            first.Code + "\tweixin\tdm\tuser=u1\tchat=c-u1\texpires=" + local(first.ExpiresAt) +
                "\n" + second.Code +
                "\tweixin\tdm\tuser=u2\tchat=c-u2\texpires=" + local(second.ExpiresAt) + "\n");

  testing::BotCliResult approved = RunBot({"pairing", "approve", " " + first.Code + " "});
  EXPECT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(approved.out, "Approved weixin user u1 for c-u1.\n");
  testing::BotCliResult doctor = RunBot({"doctor", "--deep"});
  EXPECT_THAT(doctor.out,
              HasSubstr("  ✓ bot.allowlist: enabled — qq=0 feishu=0 weixin=1 users approvers=1 "
                        "admins=1\n"));
  EXPECT_THAT(doctor.out, HasSubstr("  ✓ bot.pairing.pending: ok — 1 pending\n"));
  EXPECT_THAT(doctor.out, HasSubstr("  ✓ bot.pairing.store: ok — " + PairingStorePath() +
                                    " mode=-rw-------\n"));

  testing::BotCliResult denied = RunBot({"pairing", "deny", second.Code});
  EXPECT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(denied.out, "Rejected weixin user u2 for c-u2.\n");
  testing::BotCliResult gone = RunBot({"pairing", "reject", second.Code});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err,
            "error: reject pairing: pairing code " + second.Code + " not found or expired\n");
  EXPECT_EQ(RunBot({"pairing", "list"}).out, "No pending bot pairing requests.\n");
}

// The first interrupt stops the gateway; a second one while it stops is swallowed, so the
// command still ends as a clean stop. The stop is held up: a control request that never ends
// keeps the control server from closing until its grace runs out.
TEST_F(BotCommandEndToEndTest, StartStopsOnTheFirstInterruptAndSwallowsTheSecond) {
  testing::LoginWeixinBot(ilink_, "bot", "wx-token-e2e");
  env_["BOT_CMD_E2E_CONTROL_TOKEN"] = "ctl-token";
  WriteConfig(
      "[bot]\nenabled = true\n\n[bot.control]\nenabled = true\naddr = \"127.0.0.1:0\"\n"
      "token_env = \"BOT_CMD_E2E_CONTROL_TOKEN\"\n\n" +
      WeixinBlock());
  testing::BotRun& run = Launch({"--channels", "weixin"});
  ASSERT_TRUE(run.started()) << run.Diagnostics();
  ASSERT_TRUE(ilink_.WaitHeldPolls(1, kEventWait));
  EXPECT_THAT(run.Stderr(), StartsWith("kestovan bot starting (model: local/m1, channels: "
                                       "weixin)...\nversion: v"));

  // A request whose header never ends, then one answered: the server has taken the first.
  const std::string addr = run.ControlAddr();
  ASSERT_FALSE(addr.empty()) << run.Diagnostics();
  const int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  fileutil::Fd slow(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(slow.get(), partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  EXPECT_EQ(testing::Control(addr, "GET", "/health", "Bearer ctl-token").status, 200);

  run.Send(SIGINT);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return run.Stderr().find("shutting down...") != std::string::npos; }, kEventWait))
      << run.Diagnostics();
  ASSERT_TRUE(run.Running()) << run.Diagnostics();
  run.Send(SIGINT);
  run.Send(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Diagnostics();
  const std::string err = run.Stderr();
  EXPECT_EQ(err.find("\nshutting down...\n"), err.rfind("\nshutting down...\n")) << err;
  // The stop did wait for the request, so the signals came while it stopped.
  EXPECT_THAT(err, HasSubstr("bot control server shutdown failed")) << err;
  EXPECT_EQ(run.Stdout(), "");
}

// The one-shot subcommands keep the default actions: an interrupt ends a login that waits for
// the scan at once, by the signal.
TEST_F(BotCommandEndToEndTest, AWeixinLoginDiesOfAnInterrupt) {
  WriteConfig(WeixinBlock());
  ilink_.ScriptLogin({testvendor::IlinkLoginStep::Status("wait")});
  const std::string out_path = tmp_ + "/login-out.txt", err_path = tmp_ + "/login-err.txt";
  fileutil::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  fileutil::Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  proc::Command cmd(KESTOVAN_CLI_PATH, {"bot", "weixin-login", "--timeout", "60"});
  cmd.Env = EnvLines({{"KESTOVAN_TEST_ILINK_BASE", ilink_.URL()}});
  cmd.Dir = work_;
  cmd.Stdout = proc::Stdio::FromFd(out.get());
  cmd.Stderr = proc::Stdio::FromFd(err.get());
  ASSERT_FALSE(cmd.Start());
  // Two status queries answered "wait": the login is in its poll loop.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return ilink_.vendor().Requests(testvendor::kIlinkQRStatusPath).size() >= 2; },
      kEventWait))
      << testsupport::FileText(err_path);
  cmd.Proc()->Signal(SIGINT);
  if (!testsupport::WaitForExit(cmd.Pid(), 60000)) cmd.Proc()->Signal(SIGKILL);
  const base::Error status = cmd.Wait();
  const auto* exit = base::As<proc::ExitError>(status);
  ASSERT_NE(exit, nullptr) << status.Message();
  EXPECT_EQ(exit->Signal, SIGINT) << status.Message();
  EXPECT_THAT(testsupport::FileText(out_path), StartsWith("请使用微信扫描以下二维码链接：\n"));
  EXPECT_EQ(testsupport::FileText(err_path), "");
}

}  // namespace
}  // namespace kestovan::bot
