// Tests of access control: one table of admission cases (connection blocks, the legacy allowlist,
// the operator's precedence), one of command roles (roles fail closed without role lists), the
// role refusal reply, and the reload of the access settings for a refused sender.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/pairing.h"

namespace kestovan::bot {
namespace {

using testing::NewFakeAdapter;

InboundMessage message(std::string user, std::string chat_type = "dm", std::string chat = "c1",
                       std::string connection = "conn", std::string op = "") {
  InboundMessage m;
  m.Platform = "qq";
  m.ConnectionID = std::move(connection);
  m.ChatType = std::move(chat_type);
  m.ChatID = std::move(chat);
  m.UserID = std::move(user);
  m.OperatorID = std::move(op);
  m.Text = "hi";
  return m;
}

// Settings with a connection block for "conn".
GatewayConfig withBlock(AccessConfig block) {
  GatewayConfig cfg;
  cfg.ConnectionAccess["conn"] = std::move(block);
  return cfg;
}

GatewayConfig withLegacy(AllowlistConfig legacy) {
  GatewayConfig cfg;
  cfg.Allowlist = std::move(legacy);
  return cfg;
}

AllowlistConfig legacyUsers(std::vector<std::string> users, std::vector<std::string> groups = {},
                            bool enabled = true) {
  AllowlistConfig a;
  a.Enabled = enabled;
  a.Users["qq"] = std::move(users);
  if (!groups.empty()) a.Groups["qq"] = std::move(groups);
  return a;
}

struct admissionCase {
  std::string name;
  GatewayConfig cfg;
  InboundMessage msg;
  bool admitted;
};

TEST(Access, Admission) {
  AllowlistConfig legacyAlsoListsU1 = legacyUsers({"u1"});
  GatewayConfig blockOffLegacyOn = withBlock({.Users = {"u1"}});
  blockOffLegacyOn.Allowlist = legacyAlsoListsU1;
  GatewayConfig emptyBlockLegacyOn = withBlock({});
  emptyBlockLegacyOn.Allowlist = legacyAlsoListsU1;
  AllowlistConfig legacyAll;
  legacyAll.AllowAll = true;
  AllowlistConfig otherPlatform;
  otherPlatform.Enabled = true;
  otherPlatform.Users["feishu"] = {"u1"};

  const std::vector<admissionCase> cases = {
      // Connection blocks decide alone.
      {"block with only pairing admits nobody", withBlock({.PairingEnabled = true}), message("u1"),
       false},
      {"block users but not enabled, no fallback to the legacy list", blockOffLegacyOn,
       message("u1"), false},
      {"an empty block is no block: the legacy list decides", emptyBlockLegacyOn, message("u1"),
       true},
      {"block allow-all without enabled", withBlock({.AllowAll = true}), message("anyone"), true},
      {"block enabled but nothing listed", withBlock({.Enabled = true}), message("u1"), false},
      {"block user, trimmed entry", withBlock({.Enabled = true, .Users = {" u1 ", ""}}),
       message("u1"), true},
      {"sender compared as received", withBlock({.Enabled = true, .Users = {"u1"}}), message(" u1"),
       false},
      {"block admin is admitted", withBlock({.Enabled = true, .Admins = {"a1"}}), message("a1"),
       true},
      {"block approver is admitted", withBlock({.Enabled = true, .Approvers = {"p1"}}),
       message("p1"), true},
      {"block unlisted user", withBlock({.Enabled = true, .Users = {"u1"}}), message("u2"), false},
      {"block group admits anybody in it", withBlock({.Enabled = true, .Groups = {"g1"}}),
       message("stranger", "group", "g1"), true},
      {"block group admits in a guild channel", withBlock({.Enabled = true, .Groups = {"g1"}}),
       message("stranger", "guild", "g1"), true},
      {"block group admits in a thread", withBlock({.Enabled = true, .Groups = {"g1"}}),
       message("stranger", "thread", "g1"), true},
      {"block group ID does not admit a direct chat of that ID",
       withBlock({.Enabled = true, .Groups = {"g1"}}), message("stranger", "dm", "g1"), false},
      {"block unlisted group", withBlock({.Enabled = true, .Groups = {"g1"}}),
       message("stranger", "group", "g2"), false},
      {"connection ID trimmed", withBlock({.Enabled = true, .Users = {"u1"}}),
       message("u1", "dm", "c1", " conn "), true},
      {"other connection has no block: legacy, which is off",
       withBlock({.Enabled = true, .Users = {"u1"}}), message("u1", "dm", "c1", "other"), false},
      // The legacy allowlist.
      {"nothing configured admits nobody", GatewayConfig{}, message("u1"), false},
      {"legacy disabled", withLegacy(legacyUsers({"u1"}, {}, false)), message("u1"), false},
      {"legacy allow-all", withLegacy(legacyAll), message("anyone", "group", "g9"), true},
      {"legacy listed user", withLegacy(legacyUsers({"u1"})), message("u1"), true},
      {"legacy unlisted user", withLegacy(legacyUsers({"u1"})), message("u2"), false},
      {"legacy list of another platform", withLegacy(otherPlatform), message("u1"), false},
      {"legacy listed user, any group when none listed", withLegacy(legacyUsers({"u1"})),
       message("u1", "group", "g9"), true},
      {"legacy listed user in a listed group", withLegacy(legacyUsers({"u1"}, {"g1"})),
       message("u1", "group", "g1"), true},
      {"legacy listed user in an unlisted group", withLegacy(legacyUsers({"u1"}, {"g1"})),
       message("u1", "group", "g2"), false},
      {"legacy group alone admits nobody else", withLegacy(legacyUsers({"u1"}, {"g1"})),
       message("u2", "group", "g1"), false},
      {"legacy groups do not narrow direct chats", withLegacy(legacyUsers({"u1"}, {"g1"})),
       message("u1", "dm", "c1"), true},
      // The operator who pressed a button speaks for the message.
      {"operator listed, user not", withBlock({.Enabled = true, .Users = {"op"}}),
       message("u9", "dm", "c1", "conn", "op"), true},
      {"user listed, operator not", withBlock({.Enabled = true, .Users = {"u1"}}),
       message("u1", "dm", "c1", "conn", "op"), false},
      {"legacy: operator listed, user not", withLegacy(legacyUsers({"op"})),
       message("u9", "dm", "c1", "conn", "op"), true},
  };
  for (const auto& c : cases) {
    auto gw = NewGatewayWithAdapterBindings(c.cfg, {}, nullptr);
    EXPECT_EQ(gw->checkAllowlist("qq", c.msg), c.admitted) << c.name;
  }
}

TEST(Access, ConnectionAccessIsTheTrimmedConnectionsBlock) {
  GatewayConfig cfg = withBlock({.Enabled = true, .Users = {"u1"}});
  cfg.ConnectionAccess["empty"] = AccessConfig{};
  auto gw = NewGatewayWithAdapterBindings(cfg, {}, nullptr);
  auto block = gw->connectionAccess(message("u1", "dm", "c1", "\tconn "));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Users, std::vector<std::string>{"u1"});
  EXPECT_FALSE(gw->connectionAccess(message("u1", "dm", "c1", "empty")));
  EXPECT_FALSE(gw->connectionAccess(message("u1", "dm", "c1", "none")));
}

struct roleCase {
  std::string name;
  GatewayConfig cfg;
  std::string_view role;
  InboundMessage msg;
  bool granted;
};

TEST(Access, CommandRoles) {
  const AccessConfig both{.Enabled = true, .Users = {"u1"}, .Approvers = {"p1"}, .Admins = {"a1"}};
  AllowlistConfig legacyRoles;  // read even while the legacy allowlist is off
  legacyRoles.Users["qq"] = {"u1"};
  legacyRoles.Approvers["qq"] = {"p1"};
  legacyRoles.Admins["qq"] = {"a1"};
  legacyRoles.Admins["feishu"] = {"u1"};
  AllowlistConfig legacyAllNoRoles;
  legacyAllNoRoles.AllowAll = true;
  legacyAllNoRoles.Users["qq"] = {"u1"};

  const std::vector<roleCase> cases = {
      // No role lists: only users listed by name hold the roles.
      {"no role lists, listed user approves", withBlock({.Enabled = true, .Users = {"u1"}}),
       kRoleApprover, message("u1"), true},
      {"no role lists, listed user is admin", withBlock({.Enabled = true, .Users = {"u1"}}),
       kRoleAdmin, message("u1"), true},
      {"no role lists, allow-all gives no role", withBlock({.AllowAll = true}), kRoleApprover,
       message("anyone"), false},
      {"no role lists, a listed group gives no role",
       withBlock({.Enabled = true, .Groups = {"g1"}}), kRoleAdmin,
       message("stranger", "group", "g1"), false},
      {"no role lists, legacy allow-all gives no role", withLegacy(legacyAllNoRoles), kRoleAdmin,
       message("u2"), false},
      {"no role lists, legacy listed user", withLegacy(legacyAllNoRoles), kRoleAdmin, message("u1"),
       true},
      {"no role lists, blank entries name nobody",
       withBlock({.Enabled = true, .Users = {"u1"}, .Approvers = {" "}, .Admins = {""}}),
       kRoleAdmin, message("u1"), true},
      // Both lists configured.
      {"approver approves", withBlock(both), kRoleApprover, message("p1"), true},
      {"approver is no admin", withBlock(both), kRoleAdmin, message("p1"), false},
      {"admin approves", withBlock(both), kRoleApprover, message("a1"), true},
      {"admin is admin", withBlock(both), kRoleAdmin, message("a1"), true},
      {"plain user cannot approve", withBlock(both), kRoleApprover, message("u1"), false},
      {"plain user is no admin", withBlock(both), kRoleAdmin, message("u1"), false},
      {"only admins listed: an admitted user cannot approve",
       withBlock({.Enabled = true, .Users = {"u1"}, .Admins = {"a1"}}), kRoleApprover,
       message("u1"), false},
      // The legacy lists, whether or not the legacy allowlist is on.
      {"legacy approver", withLegacy(legacyRoles), kRoleApprover, message("p1"), true},
      {"legacy approver is no admin", withLegacy(legacyRoles), kRoleAdmin, message("p1"), false},
      {"legacy admin", withLegacy(legacyRoles), kRoleAdmin, message("a1"), true},
      {"legacy admin of another platform", withLegacy(legacyRoles), kRoleAdmin, message("u1"),
       false},
      {"a block's lists replace the legacy ones",
       [&] {
         GatewayConfig cfg = withBlock({.Enabled = true, .Users = {"a1"}, .Admins = {"b1"}});
         cfg.Allowlist = legacyRoles;
         return cfg;
       }(),
       kRoleAdmin, message("a1"), false},
      // Who asks.
      {"operator takes the user's place", withBlock(both), kRoleAdmin,
       message("u1", "dm", "c1", "conn", "a1"), true},
      {"the user does not count beside an operator", withBlock(both), kRoleAdmin,
       message("a1", "dm", "c1", "conn", "u1"), false},
      {"blank sender", withBlock({.Enabled = true, .Users = {" "}}), kRoleApprover, message(" "),
       false},
  };
  for (const auto& c : cases) {
    auto gw = NewGatewayWithAdapterBindings(c.cfg, {}, nullptr);
    EXPECT_EQ(gw->checkCommandRole("qq", c.role, c.msg), c.granted) << c.name;
  }
}

TEST(Access, RequireCommandRoleRepliesTheRefusal) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  auto gw = NewGatewayWithAdapterBindings(
      withBlock({.Enabled = true, .Users = {"u1"}, .Admins = {"a1"}}), {}, nullptr);
  InboundMessage m = message("u1");
  m.MessageID = "in-1";
  EXPECT_FALSE(gw->requireCommandRole(base::Background(), qq, kRoleAdmin, m));
  EXPECT_TRUE(gw->requireCommandRole(base::Background(), qq, kRoleAdmin, message("a1")));
  auto sends = qq->CallsOf("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].msg.Text, "抱歉，你没有执行此 bot 命令的权限。");
  EXPECT_EQ(sends[0].msg.ChatID, "c1");
  EXPECT_EQ(sends[0].msg.ReplyToMsgID, "in-1");
}

TEST(Access, RefusedSenderIsCheckedAgainAfterAReload) {
  GatewayConfig cfg = withBlock({.PairingEnabled = true});
  std::atomic<int> asked{0};
  std::optional<GatewayConfig> next;  // what the next reload gives (then nothing)
  cfg.ReloadAccess = [&]() -> std::optional<GatewayConfig> {
    ++asked;
    return std::exchange(next, std::nullopt);
  };
  auto gw = NewGatewayWithAdapterBindings(cfg, {}, nullptr);

  // Unchanged configuration: still refused, the settings stay.
  auto before = gw->accessSnapshot();
  EXPECT_FALSE(gw->checkAllowlist("qq", message("u1")));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(gw->accessSnapshot(), before);

  // The configuration changed: the new access part is taken over whole.
  GatewayConfig changed = withBlock({.Enabled = true, .Users = {"u1"}, .Admins = {"u1"}});
  changed.Allowlist = legacyUsers({"w1"});
  changed.Allowlist.Users["weixin"] = {"w1"};
  changed.PairingEnabled = true;
  changed.PairingMaxPending = 7;
  next = changed;
  EXPECT_TRUE(gw->checkAllowlist("qq", message("u1")));
  EXPECT_EQ(asked, 2);
  auto after = gw->accessSnapshot();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->allowlist.at("weixin"), (std::set<std::string>{"w1"}));
  EXPECT_TRUE(after->pairingEnabled);
  EXPECT_EQ(after->pairingMaxPending, 7);
  EXPECT_EQ(after->pairingTTL, kDefaultPairingTTL);
  EXPECT_TRUE(gw->checkCommandRole("qq", kRoleAdmin, message("u1")));

  // Admitted senders do not ask for a reload.
  EXPECT_TRUE(gw->checkAllowlist("qq", message("u1")));
  EXPECT_EQ(asked, 2);

  // A callback that throws changes nothing.
  auto gw2cfg = withBlock({.PairingEnabled = true});
  gw2cfg.ReloadAccess = []() -> std::optional<GatewayConfig> {
    throw std::runtime_error("config unreadable");
  };
  auto gw2 = NewGatewayWithAdapterBindings(gw2cfg, {}, nullptr);
  EXPECT_FALSE(gw2->checkAllowlist("qq", message("u1")));
}

TEST(Access, RefusalsRacingAReloadAllSeeTheNewSettings) {
  // Several dispatch tasks refuse the same person at once while the configuration has changed:
  // the callback hands the change to one of them only, and every one decides on the new settings.
  GatewayConfig cfg = withBlock({.PairingEnabled = true});
  std::atomic<int> asked{0};
  std::atomic<bool> changed{true};
  cfg.ReloadAccess = [&]() -> std::optional<GatewayConfig> {
    ++asked;
    if (!changed.exchange(false)) return std::nullopt;
    return withBlock({.Enabled = true, .Users = {"u1"}});
  };
  auto gw = NewGatewayWithAdapterBindings(cfg, {}, nullptr);
  constexpr int kTasks = 8;
  std::atomic<int> admitted{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      ++ready;
      while (ready < kTasks) std::this_thread::yield();
      if (gw->checkAllowlist("qq", message("u1"))) ++admitted;
      if (gw->checkCommandRole("qq", kRoleAdmin, message("u1"))) ++admitted;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(admitted, 2 * kTasks);
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, kTasks);
  EXPECT_FALSE(changed);
}

}  // namespace

}  // namespace kestovan::bot
