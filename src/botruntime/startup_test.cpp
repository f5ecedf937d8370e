/*
 * Checks the path from configuration files to a started gateway, one stage per test: loading the
 * settings, turning them into a gateway configuration, refusing to start, and reloading access
 * rules while running. Each test writes real TOML into the directories of its fixture and reads
 * back either the built configuration or the error text of a start. Two callbacks in the fixture
 * collect warnings and unknown channel names. The tests that start a gateway expect a refusal, so
 * no messaging platform has to be reachable.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "bot/gateway.h"
#include "botruntime/botruntime.h"
#include "config/config.h"
#include "config/load_testenv.h"
#include "trust/trust.h"

namespace kestovan::botruntime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Here qq is switched on through a connection alone, with no [bot.qq] table. Port 0 lets the
// system pick a free port, and the blanks around the token variable's name are there to be
// trimmed.
constexpr std::string_view kStartUserToml = R"toml(
default_model = "orcalume-pro"
[bot]
enabled = true
tool_approval_mode = "auto"
max_steps = 7
debounce_ms = 250
queue_mode = "followup"
queue_cap = 3
ignore_self_messages = true
[bot.self_user_ids]
qq = ["me-bot"]
[bot.control]
enabled = true
addr = "127.0.0.1:0"
token_env = " KESTOVAN_TEST_CONTROL_TOKEN "
[bot.pairing]
enabled = true
request_ttl_minutes = 15
max_pending_per_platform = 4
[bot.allowlist]
enabled = true
qq_users = ["alice"]
feishu_groups = ["oc_g"]
[[bot.connections]]
id = "qq-a"
provider = "qq"
enabled = true
model = "conn-model"
workspace_root = "/conn-root"
[[bot.routes]]
chat_id = "c1"
workspace_root = "/route-root"
)toml";

class StartupTest : public config::testenv::LoadEnvTest {
 protected:
  // The callbacks capture this, so the returned options must not outlive the fixture.
  StartOptions Options() {
    StartOptions o;
    o.workingDir = work_;
    o.warn = [this](std::string_view text) { warnings_.emplace_back(text); };
    o.unknownChannel = [this](std::string_view name) { unknown_.emplace_back(name); };
    return o;
  }
  // An empty string means the gateway did start; it is then stopped at once so that nothing keeps
  // running into the next test.
  std::string StartError(const StartOptions& opts) {
    auto gw = StartGateway(base::Background(), opts);
    if (gw) {
      (*gw)->Stop();
      return "";
    }
    return gw.error().Message();
  }
  // Both lists grow over every start made within one test; a test that starts repeatedly has to
  // clear them itself.
  std::vector<std::string> warnings_;
  std::vector<std::string> unknown_;
};

TEST_F(StartupTest, GatewaySettingsFromTheBotTable) {
  Write(UserFile(), kStartUserToml);
  // Must be set before the gateway configuration is built, because the configuration file holds
  // only the variable's name, not the token.
  base::env::Set("KESTOVAN_TEST_CONTROL_TOKEN", "s3cret");
  auto loaded = LoadBotConfig(work_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->workspace, work_);

  StartOptions opts;  // the desktop road: no model, no working directory
  // "/ws" differs from work_ on purpose: the WorkspaceRoot check below then proves that the
  // argument is used and not the directory the settings came from.
  const bot::GatewayConfig g =
      BuildGatewayConfig(loaded->config, opts, "/ws", EnabledPlatforms(&loaded->config, {}).first);
  EXPECT_EQ(g.Model, "orcalume-pro");
  EXPECT_EQ(g.ToolApprovalMode, "auto");
  EXPECT_EQ(g.MaxSteps, 7);
  EXPECT_EQ(g.QueueMode, "followup");
  EXPECT_EQ(g.QueueCap, 3);
  EXPECT_TRUE(g.IgnoreSelfMessages);
  EXPECT_THAT(g.SelfUserIDs.at("qq"), ElementsAre("me-bot"));
  EXPECT_TRUE(g.ControlEnabled);
  EXPECT_EQ(g.ControlAddr, "127.0.0.1:0");
  EXPECT_EQ(g.ControlToken, "s3cret");
  EXPECT_TRUE(g.PairingEnabled);
  EXPECT_EQ(g.PairingTTL, std::chrono::minutes(15));
  EXPECT_EQ(g.PairingMaxPending, 4);
  EXPECT_EQ(g.Debounce, std::chrono::milliseconds(250));
  EXPECT_TRUE(g.Allowlist.Enabled);
  EXPECT_THAT(g.Allowlist.Users.at("qq"), ElementsAre("alice"));
  EXPECT_THAT(g.Allowlist.Groups.at("feishu"), ElementsAre("oc_g"));
  EXPECT_EQ(g.WorkspaceRoot, "/ws");
  // The same connection shows up twice: under its platform in Channels and under its own id in
  // ConnectionChannels.
  EXPECT_EQ(g.Channels.at("qq").Model, "conn-model");
  EXPECT_EQ(g.ConnectionChannels.at("qq-a").WorkspaceRoot, "/conn-root");
  ASSERT_EQ(g.Routes.size(), 1u);
  EXPECT_EQ(g.Routes[0].Channel.WorkspaceRoot, "/route-root");
  EXPECT_TRUE(g.Enabled.at("qq"));
  // The lookup with at() also demands that a platform that is off is listed with false instead of
  // being left out.
  EXPECT_FALSE(g.Enabled.at("weixin"));
  EXPECT_TRUE(g.OnInbound);
  EXPECT_TRUE(g.OnSessionReady);

  // The command line's explicit choices win over every connection and route.
  opts.model = " cli-model ";
  opts.workingDir = work_;
  // Model and working directory are both explicit now, so the connection and the route have
  // nothing left to override and their entries vanish.
  const bot::GatewayConfig e = BuildGatewayConfig(loaded->config, opts, work_, g.Enabled);
  EXPECT_EQ(e.Model, "cli-model");
  EXPECT_FALSE(e.Channels.contains("qq"));
  EXPECT_FALSE(e.ConnectionChannels.contains("qq-a"));
  EXPECT_THAT(e.Routes, IsEmpty());
}

TEST_F(StartupTest, RefusalsSayWhyNothingStarted) {
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> channels;
    std::string want;
  };
  // Each configuration satisfies the checks that are not its subject where that matters: the
  // disabled bot has allow_all, so missing access control cannot be what stops it.
  const std::vector<Case> cases = {
      {"bot disabled",
       "[bot]\nenabled = false\n[bot.allowlist]\nallow_all = true\n",
       {},
       "bot is not enabled in config — set [bot] enabled = true"},
      {"no access control",
       "[bot]\nenabled = true\n[bot.pairing]\nenabled = false\n[bot.qq]\nenabled = true\n",
       {},
       "bot requires explicit access control; set per-connection access"},
      {"no platform enabled", "[bot]\nenabled = true\n", {}, "no bot channels enabled"},
      {"only unknown or unconfigured channels",
       "[bot]\nenabled = true\n[bot.qq]\nenabled = true\n",
       {"Slack", "weixin", "Slack"},
       "no bot channels enabled — enable at least one in config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    unknown_.clear();
    Write(UserFile(), c.user);
    StartOptions opts = Options();
    opts.channels = c.channels;
    EXPECT_THAT(StartError(opts), HasSubstr(c.want));
  }
  // The lists are cleared on each pass, so these checks see the last case only: "Slack" is
  // reported once though requested twice, and "weixin" is a known name that is merely not enabled.
  EXPECT_THAT(unknown_, ElementsAre("Slack"));
  EXPECT_THAT(warnings_, IsEmpty());
}

TEST_F(StartupTest, AnUntrustedProjectFileGivesNoAccess) {
  // Pairing is off, so the project file's allow_all would be the only source of access; the
  // refusal below proves it was ignored.
  Write(UserFile(),
        "[bot]\nenabled = true\n[bot.pairing]\nenabled = false\n"
        "[bot.weixin]\nenabled = true\n");
  Write(ProjectFile(), "[bot.allowlist]\nallow_all = true\n[bot.control]\nenabled = true\n");
  EXPECT_THAT(StartError(Options()), HasSubstr("requires explicit access control"));
  // Stops the test here if the list is empty, since the next line indexes it.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("bot.allowlist.allow_all, bot.control"));

  // Trusted, the project's access applies; the gateway then starts its adapters (the WeChat one
  // has no token here, so nothing starts and the error says so).
  ASSERT_FALSE(trust::Trust(base::Background(), work_));
  auto loaded = LoadBotConfig(work_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->config.bot.allowlist.allow_all);
  EXPECT_EQ(loaded->notice, "");
  // A token inherited from the surrounding environment would carry the adapter past the failure
  // expected here.
  base::env::Unset("WEIXIN_BOT_TOKEN");
  EXPECT_THAT(StartError(Options()), HasSubstr("start gateway: start adapter weixin"));
}

TEST_F(StartupTest, ConfigurationFolderApartFromTheWorkspaceRoot) {
  Write(UserFile(), kStartUserToml);
  // The project file of the sessions' folder is not the one read.
  Write(user_home_ + "/kestovan.toml", "default_model = \"elsewhere\"\n");
  StartOptions opts = Options();
  opts.configDir = work_;
  // The odd spelling checks the clean-up of the path: "/./" must come out as a single "/", with
  // the trailing slash kept.
  opts.workingDir = user_home_ + "/./";
  std::vector<std::string> loaded_from;
  opts.load = [&](std::string_view dir) {
    loaded_from.emplace_back(dir);
    return LoadBotConfig(dir);
  };
  std::string model, root;
  bool reloads = false;
  // Runs with the finished configuration; returning an error ends the start there, so the values
  // can be inspected without a running gateway. The error must reach the caller unwrapped.
  opts.beforeStart = [&](const bot::GatewayConfig& g) {
    model = g.Model;
    root = g.WorkspaceRoot;
    reloads = static_cast<bool>(g.ReloadAccess);
    return base::NewError("watch signals: refused");
  };
  EXPECT_EQ(StartError(opts), "watch signals: refused");
  EXPECT_THAT(loaded_from, ElementsAre(work_));
  EXPECT_EQ(model, "orcalume-pro");
  EXPECT_EQ(root, user_home_ + "/");
  EXPECT_TRUE(reloads);
}

TEST_F(StartupTest, AccessReloadOnlyAfterAnEdit) {
  Write(UserFile(), kStartUserToml);
  StartOptions opts = Options();
  // The stamp taken here is the baseline: the first call finds the files unchanged and returns
  // nothing.
  auto reload = NewAccessReloader(opts, work_, stampSettings(work_));
  EXPECT_FALSE(reload().has_value());

  // Content changed behind an unchanged stamp (same size, inode and time): not read again.
  const struct stat before = [&] {
    struct stat st {};
    ::stat(UserFile().c_str(), &st);
    return st;
  }();
  std::string text = Read(UserFile());
  // Both strings are 7 characters with their quotes, so the file keeps its size.
  text.replace(text.find("\"alice\""), 7, "\"mallo\"");
  Write(UserFile(), text);
  // Puts back access and modification time to the nanosecond. The inode change time cannot be set
  // this way, so the check holds only while the stamp leaves it out.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, UserFile().c_str(), times, 0), 0);
  EXPECT_FALSE(reload().has_value());

  // An edit: the settings are built again, once.
  Write(UserFile(), text + "[bot.qq.access]\nusers = [\"bob\"]\n");
  // The longer file changes the stamp, and the whole file is read again, so the hidden edit to
  // "mallo" surfaces together with "bob".
  auto got = reload();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->Allowlist.Users.at("qq"), ElementsAre("mallo"));
  EXPECT_THAT(got->ConnectionAccess.at("qq").Users, ElementsAre("bob"));
  EXPECT_FALSE(reload().has_value());

  // A project file appearing counts too, with trust applied.
  Write(ProjectFile(), "[bot.allowlist]\nallow_all = true\n");
  // The reload returns settings because a file appeared, yet allow_all stays off since the folder
  // is not trusted.
  got = reload();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Allowlist.AllowAll);
}

}  // namespace
}  // namespace kestovan::botruntime
