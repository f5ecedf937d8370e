#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "cli/bot.h"
#include "config/config.h"
#include "config/load_testenv.h"

namespace kestovan::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The results as "name status detail" lines.
std::vector<std::string> BotDoctorLines(const config::Config& cfg, bool deep) {
  std::vector<std::string> out;
  for (const checkResult& r : botDoctorChecks(cfg, deep)) {
    out.push_back(r.Name + " " + r.Status + " " + r.Detail);
  }
  return out;
}

// The one result of that name ("" when absent).
std::string BotDoctorRow(const config::Config& cfg, const std::string& name, bool deep = false) {
  for (const checkResult& r : botDoctorChecks(cfg, deep)) {
    if (r.Name == name) return r.Status + " " + r.Detail;
  }
  return "";
}

class BotDoctorTest : public config::testenv::LoadEnvTest {};

TEST_F(BotDoctorTest, RowsReportTheValuesAsConfigured) {
  config::Config cfg;
  struct Case {
    const char* name;
    void (*set)(config::BotConfig&);
    std::string row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cap 0", [](config::BotConfig& b) { b.queue_cap = 0; }, "bot.queue",
       "ok mode=steer cap=20 drop=summarize"},
      {"cap -4", [](config::BotConfig& b) { b.queue_cap = -4; }, "bot.queue",
       "ok mode=steer cap=20 drop=summarize"},
      {"cap 5 and named modes",
       [](config::BotConfig& b) {
         b.queue_cap = 5;
         b.queue_mode = "collect";
         b.queue_drop = "old";
       },
       "bot.queue", "ok mode=collect cap=5 drop=old"},
      {"ttl 0 as configured",
       [](config::BotConfig& b) {
         b.pairing.enabled = true;
         b.pairing.request_ttl_minutes = 0;
         b.pairing.max_pending_per_platform = 0;
       },
       "bot.pairing", "enabled ttl=0m max_pending=0"},
      {"empty secret variable name",
       [](config::BotConfig& b) {
         b.qq.enabled = true;
         b.qq.app_id = "x";
       },
       "bot.qq.app_secret", "missing  is not set"},
      {"secret set",
       [](config::BotConfig& b) {
         b.feishu.enabled = true;
         b.feishu.app_secret_env = "BOT_DOCTOR_SECRET";
       },
       "bot.feishu.app_secret", "ok BOT_DOCTOR_SECRET is set"},
      {"feishu mode default", [](config::BotConfig& b) { b.feishu.enabled = true; },
       "bot.feishu.mode", "ok webhook"},
      {"weixin token missing",
       [](config::BotConfig& b) {
         b.weixin.enabled = true;
         b.weixin.token_env = "BOT_DOCTOR_UNSET";
       },
       "bot.weixin.token",
       "missing BOT_DOCTOR_UNSET is not set; run `kestovan bot weixin-login` to save an iLink "
       "account"},
      {"allow_all",
       [](config::BotConfig& b) {
         b.allowlist.enabled = true;
         b.allowlist.allow_all = true;
       },
       "bot.allowlist", "open allow_all=true — every reachable user can trigger local tools"},
      {"allowlist counts",
       [](config::BotConfig& b) {
         b.allowlist.enabled = true;
         b.allowlist.weixin_users = {"a", "b"};
         b.allowlist.qq_approvers = {"c"};
         b.allowlist.feishu_approvers = {"d"};
         b.allowlist.weixin_admins = {"e"};
       },
       "bot.allowlist", "enabled qq=0 feishu=0 weixin=2 users approvers=2 admins=1"},
      {"allowlist off", [](config::BotConfig&) {}, "bot.allowlist",
       "missing bot start will refuse without allowlist or allow_all=true"},
  };
  base::env::Set("BOT_DOCTOR_SECRET", "s");  // restored with the fixture
  for (const auto& c : cases) {
    config::Config one = cfg;
    c.set(one.bot);
    EXPECT_EQ(BotDoctorRow(one, c.row), c.want) << c.name;
  }
}

TEST_F(BotDoctorTest, ConnectionsAreMissingOnlyWhenTheyCannotAnswerAChat) {
  config::Config cfg;
  auto conn = [](std::string id, std::string provider, bool enabled, size_t mappings) {
    config::BotConnectionConfig c;
    c.id = std::move(id);
    c.provider = std::move(provider);
    c.enabled = enabled;
    c.session_mappings.resize(mappings);
    return c;
  };
  cfg.bot.connections = {conn(" fs1 ", "feishu", true, 0), conn("", " qq ", true, 0),
                         conn("fs2", "Feishu", true, 0), conn("wx", "weixin", true, 2),
                         conn("off", "weixin", false, 0)};
  std::vector<std::string> lines = BotDoctorLines(cfg, false);
  const std::vector<std::string> tail(lines.end() - 7, lines.end() - 1);
  EXPECT_THAT(tail, ElementsAre("bot.connections ok enabled=4 total=5",
                                "bot.connection.fs1.session_mappings missing provider=feishu "
                                "mappings=0",
                                "bot.connection.qq.session_mappings ok provider= qq  mappings=0",
                                "bot.connection.fs2.session_mappings ok provider=Feishu mappings=0",
                                "bot.connection.wx.session_mappings ok provider=weixin mappings=2",
                                "bot.connection.off.session_mappings disabled provider=weixin "
                                "mappings=0"));
}

TEST_F(BotDoctorTest, DeepRowsComeInTheirPlaces) {
  config::Config cfg;
  cfg.bot.control.enabled = true;
  cfg.bot.control.addr = "  ";
  cfg.bot.control.token_env = " BOT_DOCTOR_TOKEN ";
  cfg.bot.ignore_self_messages = true;
  cfg.bot.self_user_ids.qq = {"a"};
  cfg.bot.self_user_ids.weixin = {"b", "c"};
  cfg.bot.routes.resize(2);
  base::env::Set("BOT_DOCTOR_TOKEN", "t");  // restored with the fixture
  std::vector<std::string> names;
  for (const checkResult& r : botDoctorChecks(cfg, true)) names.push_back(r.Name);
  EXPECT_THAT(
      names, ElementsAre("bot.enabled", "bot.config.user", "bot.sessions.dir", "bot.queue",
                         "bot.pairing", "bot.pairing.pending", "bot.pairing.store",
                         "bot.self_protection", "bot.control", "bot.routes", "bot.qq", "bot.feishu",
                         "bot.weixin", "bot.connections", "bot.allowlist", "bot.roles"));
  EXPECT_EQ(BotDoctorRow(cfg, "bot.config.user", true), "missing " + UserFile());
  EXPECT_EQ(BotDoctorRow(cfg, "bot.pairing.pending", true), "ok 0 pending");
  EXPECT_EQ(BotDoctorRow(cfg, "bot.pairing.store", true),
            "missing " + state_ + "/bot/pairing.json");
  EXPECT_EQ(BotDoctorRow(cfg, "bot.self_protection", true), "enabled self_ids=3");
  EXPECT_EQ(BotDoctorRow(cfg, "bot.control", true),
            "enabled addr=127.0.0.1:37913 token_env= BOT_DOCTOR_TOKEN  token_set");
  EXPECT_EQ(BotDoctorRow(cfg, "bot.routes", true), "ok 2 routes");

  cfg.bot.control.token_env = "BOT_DOCTOR_NONE";
  EXPECT_THAT(BotDoctorRow(cfg, "bot.control", true), HasSubstr(" missing_token"));
}

TEST(BotDoctorRenderTest, TextMarksAndJSONThatAlwaysParses) {
  const std::vector<checkResult> results = {
      {"bot.enabled", "ok", ""},
      {"bot.qq", "disabled", ""},
      {"bot.allowlist", "open", "allow_all=true — every reachable user"},
      {"bot.pairing.pending", "error", "bad \"file\"\\\x01\n\x7f\xe2\x80\xa8 <&>"},
      {"bot.weixin.token", "missing", "X is not set"},
  };
  EXPECT_EQ(renderBotDoctorText(results),
            "  ✓ bot.enabled: ok\n"
            "  ✗ bot.qq: disabled\n"
            "  ✓ bot.allowlist: open — allow_all=true — every reachable user\n"
            "  ✓ bot.pairing.pending: error — bad \"file\"\\\x01\n\x7f\xe2\x80\xa8 <&>\n"
            "  ✗ bot.weixin.token: missing — X is not set\n");
  const std::string json = renderBotDoctorJSON(results);
  auto doc = base::ParseJson(json);
  ASSERT_TRUE(doc) << json;
  ASSERT_EQ(doc->size(), results.size());
  EXPECT_EQ((*doc)[3]["detail"], results[3].Detail);
  EXPECT_THAT(json, HasSubstr("  {\"name\":\"bot.allowlist\",\"status\":\"open\",\"detail\":"
                              "\"allow_all=true — every reachable user\"},\n"));
  EXPECT_THAT(json, HasSubstr("\"detail\":\"\"},\n"));

  EXPECT_EQ(renderBotDoctorJSON({results[0]}),
            "[\n  {\"name\":\"bot.enabled\",\"status\":\"ok\",\"detail\":\"\"}\n]\n");
}

TEST(BotDoctorRenderTest, FileModes) {
  EXPECT_EQ(botFileModeString(0600), "-rw-------");
  EXPECT_EQ(botFileModeString(0755), "-rwxr-xr-x");
  EXPECT_EQ(botFileModeString(0), "----------");
}

}  // namespace
}  // namespace kestovan::cli
