#include "cli/bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "bot/pairing.h"
#include "config/load_testenv.h"
#include "testsupport/text.h"
#include "testvendor/ilink.h"

namespace kestovan::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct BotFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One in-process run of a bot subcommand with both outputs captured.
struct BotRunResult {
  int code = -1;
  std::string out, err;
};

class BotCommandTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    std::filesystem::create_directories(work_ + "/.git");
  }

  BotRunResult Bot(const ArgList& args) {
    std::unique_ptr<std::FILE, BotFileCloser> out(std::tmpfile()), err(std::tmpfile());
    botIO io{out.get(), err.get(), work_};
    BotRunResult r;
    r.code = botCommandWith(io, args, "v9.9.9");
    r.out = testsupport::StreamText(out.get());
    r.err = testsupport::StreamText(err.get());
    return r;
  }
};

TEST(BotChannelsTest, SplitsAtEveryCommaAfterTrimmingTheWhole) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},        {"   ", {}},
      {"qq", {"qq"}},  {" qq , lark ", {"qq ", " lark"}},
      {",", {"", ""}}, {"qq,,weixin", {"qq", "", "weixin"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(splitBotChannels(c.text), ElementsAreArray(c.want)) << "\"" << c.text << "\"";
  }
}

TEST(BotUserOwnedTest, OnlySettingsThatDecideTheBotMakeTheUserFileOwnIt) {
  struct Case {
    const char* name;
    void (*set)(config::BotConfig&);
    bool owned;
  };
  const std::vector<Case> cases = {
      {"nothing", [](config::BotConfig&) {}, false},
      {"model, queue, pairing and control",
       [](config::BotConfig& b) {
         b.model = "m";
         b.queue_cap = 5;
         b.pairing.enabled = true;
         b.control.enabled = true;
       },
       false},
      {"the allowlist switch alone", [](config::BotConfig& b) { b.allowlist.enabled = true; },
       false},
      {"enabled", [](config::BotConfig& b) { b.enabled = true; }, true},
      {"a platform", [](config::BotConfig& b) { b.weixin.enabled = true; }, true},
      {"allow_all", [](config::BotConfig& b) { b.allowlist.allow_all = true; }, true},
      {"a group list", [](config::BotConfig& b) { b.allowlist.feishu_groups = {"g"}; }, true},
      {"an admin list", [](config::BotConfig& b) { b.allowlist.qq_admins = {"a"}; }, true},
      {"the qq access table", [](config::BotConfig& b) { b.qq.access.pairing_enabled = true; },
       true},
      {"a disabled connection",
       [](config::BotConfig& b) { b.connections.push_back(config::BotConnectionConfig{}); }, true},
  };
  for (const auto& c : cases) {
    config::BotConfig b;
    c.set(b);
    EXPECT_EQ(botConfigIsUserOwned(b), c.owned) << c.name;
  }
}

TEST_F(BotCommandTest, TheDispatcherMatchesItsWordsExactly) {
  BotRunResult none = Bot({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(
      none.out,
      "kestovan bot — multi-channel IM bot gateway (QQ / Feishu / WeChat)\n"
      "\n"
      "Usage:\n"
      "  kestovan bot start   [--channels qq,feishu,lark,weixin] [--dir PATH] [--model NAME]\n"
      "  kestovan bot doctor  [--json] [--deep]\n"
      "  kestovan bot pairing list|approve|reject\n"
      "  kestovan bot weixin-login [--timeout SECONDS]\n"
      "\n"
      "Subcommands:\n"
      "  start         启动 bot 网关\n"
      "  doctor        诊断 bot 配置和连通性\n"
      "  pairing       查看或批准 IM 私聊配对\n"
      "  weixin-login  微信 iLink 二维码登录\n"
      "\n"
      "Examples:\n"
      "  kestovan bot start --channels qq,feishu\n"
      "  kestovan bot start --dir /path/to/project --model orcalume-pro\n"
      "  kestovan bot doctor --json\n"
      "\n"
      "Configuration:\n"
      "  Edit kestovan.toml:\n"
      "    [bot]           enabled / model / max_steps\n"
      "    [bot]           queue_mode / queue_cap / queue_drop\n"
      "    [bot.pairing]   enabled / request_ttl_minutes / max_pending_per_platform\n"
      "    [bot.allowlist]  enabled / users / approvers / admins / groups\n"
      "    [bot.qq]         enabled / app_id / app_secret_env\n"
      "    [bot.feishu]     enabled / app_id / app_secret_env / verification_token / mode\n"
      "    [bot.weixin]     enabled / account_id / token_env / api_base\n"
      "\n"
      "  All secrets are read from environment variables; never put keys in config files.\n");
  EXPECT_THAT(none.err, IsEmpty());
  for (const char* help : {"help", "-h", "--help"}) {
    BotRunResult r = Bot({help});
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_EQ(r.out, none.out) << help;
    EXPECT_THAT(r.err, IsEmpty());
  }
  BotRunResult capital = Bot({"Start"});
  EXPECT_EQ(capital.code, 2);
  EXPECT_EQ(capital.err, "unknown bot subcommand \"Start\"\n\n");
  EXPECT_EQ(capital.out, none.out);
}

TEST_F(BotCommandTest, BadOptionsAndHelpRequestsExitTwoWithTheOptionList) {
  for (const ArgList& args : {ArgList{"start", "--nope"}, ArgList{"doctor", "-h"},
                              ArgList{"weixin-login", "--timeout", "soon"}}) {
    BotRunResult r = Bot(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Usage of bot " + args[0] + ":")) << r.err;
  }
  EXPECT_THAT(Bot({"start", "--help"}).err,
              HasSubstr("启用的平台，逗号分隔：qq,feishu,lark,weixin"));
}

// The user file decides the bot table once it owns the bot; otherwise the project's settings
// apply over it, except those that widen access in a workspace nobody trusted.
TEST_F(BotCommandTest, TheViewTakesTheUserBotTableWholeOnlyWhenTheUserOwnsIt) {
  Write(ProjectFile(), "[bot]\nmodel = \"project-model\"\nenabled = true\n");
  Write(UserFile(), "[bot]\nmodel = \"user-model\"\n");
  auto merged = loadBotCommandConfig(work_);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(merged->config.bot.model, "project-model");
  // Switching the bot on is the user's word, not an untrusted project's.
  EXPECT_FALSE(merged->config.bot.enabled);
  EXPECT_THAT(merged->notice, HasSubstr("bot.enabled"));

  Write(UserFile(), "[bot]\nmodel = \"user-model\"\n[bot.allowlist]\nweixin_users = [\"u1\"]\n");
  auto owned = loadBotCommandConfig(work_);
  ASSERT_TRUE(owned) << owned.error().Message();
  EXPECT_EQ(owned->config.bot.model, "user-model");
  EXPECT_THAT(owned->config.bot.allowlist.weixin_users, ElementsAre("u1"));
}

TEST_F(BotCommandTest, StartRefusesWhatCannotRunBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string config;
    ArgList args;
    std::string err;
  };
  const std::string weixin = "[bot.weixin]\nenabled = true\n";
  const std::vector<Case> cases = {
      {"bot off",
       "[bot]\nenabled = false\n" + weixin,
       {},
       "error: bot is not enabled in config — set [bot] enabled = true\n"},
      {"no access control",
       "[bot]\nenabled = true\n[bot.pairing]\nenabled = false\n" + weixin,
       {},
       "error: bot requires explicit access control; set per-connection access, enable pairing, "
       "configure [bot.allowlist], or set allow_all = true intentionally\n"},
      {"only a comma",
       "[bot]\nenabled = true\n" + weixin,
       {"--channels", ","},
       "error: no bot channels enabled — enable at least one in config\n"},
      {"an unknown and an unconfigured channel",
       "[bot]\nenabled = true\n" + weixin,
       {"--channels", " wechat , qq,wechat"},
       "warning: unknown channel \"wechat\"\n"
       "error: no bot channels enabled — enable at least one in config\n"},
  };
  for (const auto& c : cases) {
    Write(UserFile(), c.config);
    ArgList args{"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BotRunResult r = Bot(args);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
    EXPECT_THAT(r.out, IsEmpty()) << c.name;
  }
  // A project file that leads out of the workspace fails the load.
  Write(tmp_ + "/elsewhere.toml", "[bot]\n");
  std::filesystem::create_symlink(tmp_ + "/elsewhere.toml", ProjectFile());
  BotRunResult broken = Bot({"start"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, StartsWith("error: load config: project config path "));
}

TEST_F(BotCommandTest, PairingActionsAndTheirTexts) {
  BotRunResult help = Bot({"pairing"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out,
            "kestovan bot pairing — approve pending bot DM pairings\n\nUsage:\n"
            "  kestovan bot pairing list\n  kestovan bot pairing approve CODE\n"
            "  kestovan bot pairing reject CODE\n");
  BotRunResult unknown = Bot({"pairing", "show"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "unknown bot pairing subcommand \"show\"\n\n");
  EXPECT_EQ(unknown.out, help.out);

  EXPECT_EQ(Bot({"pairing", "list"}).out, "No pending bot pairing requests.\n");
  BotRunResult no_code = Bot({"pairing", "approve"});
  EXPECT_EQ(no_code.code, 2);
  EXPECT_EQ(no_code.err, "error: pairing approve requires a code\n");
  EXPECT_EQ(Bot({"pairing", "deny"}).err, "error: pairing reject requires a code\n");

  // Two strangers write to the bot.
  auto ask = [](const std::string& user) {
    bot::InboundMessage msg;
    msg.Platform = "weixin";
    msg.ChatType = "dm";
    msg.ChatID = "chat-" + user;
    msg.UserID = user;
    auto [req, created, err] =
        bot::CreateOrRefreshPairingRequest(base::Background(), true, std::chrono::hours(1), 3, msg);
    EXPECT_FALSE(err) << err.Message();
    return req;
  };
  const bot::PairingRequest first = ask("u1"), second = ask("u2");
  BotRunResult list = Bot({"pairing", "list", "ignored"});
  EXPECT_EQ(list.code, 0);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    for (size_t at = 0, nl; (nl = list.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      v.push_back(list.out.substr(at, nl - at));
    }
    return v;
  }();
  ASSERT_EQ(lines.size(), 2u) << list.out;
  EXPECT_THAT(lines[0], StartsWith(first.Code + "\tweixin\tdm\tuser=u1\tchat=chat-u1\texpires="));
  EXPECT_THAT(lines[1], StartsWith(second.Code + "\tweixin\tdm\tuser=u2\tchat=chat-u2\texpires="));

  // The code is matched trimmed and without regard to case; a used code is gone.
  std::string lower = first.Code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  BotRunResult approved = Bot({"pairing", "approve", "  " + lower + " "});
  EXPECT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(approved.out, "Approved weixin user u1 for chat-u1.\n");
  EXPECT_THAT(Read(UserFile()), HasSubstr("\"u1\""));
  BotRunResult again = Bot({"pairing", "approve", first.Code});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "error: approve pairing: pairing code " + first.Code + " not found or expired\n");

  BotRunResult denied = Bot({"pairing", "deny", second.Code});
  EXPECT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(denied.out, "Rejected weixin user u2 for chat-u2.\n");
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("\"u2\"")));
  BotRunResult rejected = Bot({"pairing", "reject", second.Code});
  EXPECT_EQ(rejected.code, 1);
  EXPECT_THAT(rejected.err, StartsWith("error: reject pairing: pairing code "));
  EXPECT_EQ(Bot({"pairing", "list"}).out, "No pending bot pairing requests.\n");
}

class BotWeixinLoginTest : public BotCommandTest {
 protected:
  void SetUp() override {
    BotCommandTest::SetUp();
#ifndef KESTOVAN_TEST_ENDPOINTS
    GTEST_SKIP() << "the login's iLink base is fixed in this build";
#endif
    ASSERT_FALSE(ilink_.Err());
    base::env::Set("KESTOVAN_TEST_ILINK_BASE", ilink_.URL());  // restored with the fixture
  }
  testvendor::IlinkFake ilink_;
};

TEST_F(BotWeixinLoginTest, ASectionThatIsOffIsRefusedEvenWithAWeixinConnection) {
  Write(UserFile(), "[[bot.connections]]\nid = \"wx\"\nprovider = \"weixin\"\nenabled = true\n");
  BotRunResult r = Bot({"weixin-login"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: weixin bot is not enabled in config\n");
}

// A login the platform would confirm at the first query still fails: the deadline has passed.
TEST_F(BotWeixinLoginTest, ATimeoutOfZeroFailsAtOnce) {
  Write(UserFile(), "[bot.weixin]\nenabled = true\n");
  ilink_.ScriptLogin(
      {testvendor::IlinkLoginStep::Confirmed({.bot_id = "bot-0", .token = "wx-token-0"})});
  BotRunResult r = Bot({"weixin-login", "--timeout", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("error: weixin login failed: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": context deadline exceeded\n")) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("微信登录成功")));
  EXPECT_THAT(Bot({"doctor"}).out, Not(HasSubstr("saved iLink account is available")));
}

TEST_F(BotWeixinLoginTest, AConfirmedLoginIsSavedAndReported) {
  Write(UserFile(), "[bot.weixin]\nenabled = true\n");
  ilink_.ScriptLogin(
      {testvendor::IlinkLoginStep::Confirmed({.bot_id = "bot-7", .token = "wx-token-3"})});
  BotRunResult r = Bot({"weixin-login", "--timeout", "60"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("请使用微信扫描以下二维码链接：\n"));
  EXPECT_THAT(r.out, HasSubstr("\n微信登录成功: account_id="));
  EXPECT_TRUE(r.out.ends_with(
      "凭据已保存到 Kestovan 用户配置目录；也可以把 [bot.weixin] account_id 设置为该 "
      "account_id。\n"))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("wx-token-3")));
  // The doctor now finds the account where the variable is unset.
  EXPECT_THAT(Bot({"doctor"}).out,
              HasSubstr("  ✓ bot.weixin.token: ok — saved iLink account is available\n"));
}

}  // namespace
}  // namespace kestovan::cli
