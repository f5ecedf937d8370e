/*
 * Checks how a bot configuration becomes the values a gateway runs with: enabled platforms,
 * runtime IDs, model names, approval modes, access lists, channel overrides, routes and adapter
 * bindings. The tests build a configuration in memory, change a few fields and compare the derived
 * result, so values with stray spaces or odd case are deliberate inputs. Bindings are mostly
 * checked through recording makers that return null adapters; the last test builds real adapters
 * but does not start them. Many of the functions report "nothing configured" as an empty optional,
 * which the tests keep apart from an empty container.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/gateway.h"
#include "bot/model.h"
#include "botruntime/botruntime.h"
#include "config/config.h"

namespace kestovan::botruntime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fields that are not parameters keep their defaults, so a test sets only the ones it is about. A
// blank id is allowed and makes the runtime ID come from provider and domain.
config::BotConnectionConfig connection(std::string id, std::string provider,
                                       std::string domain = "", bool enabled = true) {
  config::BotConnectionConfig c;
  c.id = std::move(id);
  c.provider = std::move(provider);
  c.domain = std::move(domain);
  c.enabled = enabled;
  return c;
}

TEST(BotSettingsTest, EnabledPlatformsAndFeishuDomainsFollowTheRequestedChannels) {
  // QQ configured by its block, Feishu by an enabled connection, WeChat not at all.
  config::Config cfg = config::Default();
  cfg.bot.qq.enabled = true;
  cfg.bot.feishu.enabled = false;
  cfg.bot.weixin.enabled = false;
  // The padded " feishu " still configures Feishu although the block is off, so the provider is
  // trimmed before it is compared. The WeChat connection is disabled and therefore does not count.
  cfg.bot.connections = {connection("", " feishu "), connection("w", "weixin", "", false)};
  // The domains field is the filter for Feishu connections; nullopt means that no Feishu or Lark
  // channel was named, so nothing is filtered.
  struct Case {
    std::vector<std::string> channels;
    EnabledMap enabled;
    std::vector<std::string> unknown;
    DomainFilter domains;
  };
  // With no channels requested, all three platforms are reported. Otherwise only requested ones
  // get a key, and its value tells whether the platform is configured: {"weixin", ""} yields
  // weixin=false, not an unknown name. Blank names are skipped, and "lark" stands for the feishu
  // platform. Case matters differently in the two functions: "Feishu" is unknown as a platform yet
  // still adds "feishu" to the domain filter, while " LARK " is accepted by both.
  const std::vector<Case> cases = {
      {{}, {{"qq", true}, {"feishu", true}, {"weixin", false}}, {}, std::nullopt},
      {{"qq", "Slack", "  ", "lark"}, {{"qq", true}, {"feishu", true}}, {"Slack"},
       std::set<std::string>{"lark"}},
      {{"Feishu", "QQ", " LARK "}, {{"feishu", true}}, {"Feishu", "QQ"},
       std::set<std::string>{"feishu", "lark"}},
      {{"qq"}, {{"qq", true}}, {}, std::nullopt},
      {{"weixin", ""}, {{"weixin", false}}, {}, std::nullopt},
      {{" feishu "}, {{"feishu", true}}, {}, std::set<std::string>{"feishu"}},
  };
  for (const Case& c : cases) {
    // Shows the channel list with a failure, since the cases share the same expectations.
    SCOPED_TRACE(::testing::PrintToString(c.channels));
    auto [enabled, unknown] = EnabledPlatforms(&cfg, c.channels);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(unknown, c.unknown);
    EXPECT_EQ(RequestedFeishuDomains(c.channels), c.domains);
  }
  // The values decide, not the presence of a key: {"weixin"} gives a map with one entry that is
  // false, which counts as no platform.
  EXPECT_FALSE(HasEnabledPlatform(EnabledPlatforms(&cfg, {"weixin"}).first));
  EXPECT_TRUE(HasEnabledPlatform(EnabledPlatforms(&cfg, {}).first));
  EXPECT_FALSE(HasEnabledPlatform({}));

  // Without a configuration nothing is configured; a provider is compared exactly.
  EXPECT_EQ(EnabledPlatforms(nullptr, {}).first,
            (EnabledMap{{"qq", false}, {"feishu", false}, {"weixin", false}}));
  // The block is switched off as well, so that the connection spelled "QQ" is the only thing that
  // could configure the platform.
  cfg.bot.connections = {connection("x", "QQ")};
  cfg.bot.qq.enabled = false;
  EXPECT_FALSE(PlatformConfigured(&cfg, "qq"));
}

TEST(BotSettingsTest, DerivedValues) {
  struct IDCase {
    config::BotConnectionConfig conn;
    std::string want;
  };
  // A nonblank ID wins and is trimmed. Otherwise provider and domain are trimmed and joined with a
  // dash, or the provider stands alone when the domain is blank. Without a provider the result is
  // empty, even if a domain is set.
  for (const IDCase& c : std::vector<IDCase>{
           {connection(" my-bot ", "qq"), "my-bot"},
           {connection("", "feishu", "lark"), "feishu-lark"},
           {connection("  ", " feishu ", " lark "), "feishu-lark"},
           {connection("", "qq"), "qq"},
           {connection("", " ", "lark"), ""},
       }) {
    EXPECT_EQ(ConnectionRuntimeID(c.conn), c.want) << c.conn.id << "/" << c.conn.provider;
  }

  // Input is trimmed and lower-cased, and several spellings collapse into "yolo". An unrecognised
  // word such as "never" becomes the empty string, the same as no setting at all; later tests rely
  // on this to make entries vanish.
  const std::map<std::string, std::string> modes = {
      {" Full-Access ", "yolo"}, {"full", "yolo"}, {"BYPASS", "yolo"}, {"yolo", "yolo"},
      {"Ask", "ask"},           {" auto", "auto"}, {"never", ""},      {"", ""}};
  for (const auto& [written, want] : modes) {
    EXPECT_EQ(normalizeToolApprovalMode(written), want) << written;
  }
  // Only "lark", after trimming and lower-casing, selects Lark. Anything else tried here,
  // including the empty string and the longer "larksuite", falls to "feishu".
  EXPECT_EQ(feishuDomainKey(" LARK "), "lark");
  EXPECT_EQ(feishuDomainKey(""), "feishu");
  EXPECT_EQ(feishuDomainKey("larksuite"), "feishu");

  config::Config cfg = config::Default();
  // The order of precedence is the explicit argument, then bot.model, then default_model. A blank
  // candidate is passed over and the chosen one is trimmed, so "  " in bot.model leads to
  // "fallback". A null configuration leaves just the argument.
  cfg.default_model = " fallback ";
  cfg.bot.model = "  ";
  EXPECT_EQ(ModelName(&cfg, " cli-model "), "cli-model");
  EXPECT_EQ(ModelName(&cfg, ""), "fallback");
  cfg.bot.model = " bot-model";
  EXPECT_EQ(ModelName(&cfg, " "), "bot-model");
  EXPECT_EQ(ModelName(nullptr, ""), "");
  EXPECT_EQ(ModelName(nullptr, "m"), "m");

  config::BotAccessConfig access;
  access.pairing_enabled = true;
  // Entries are trimmed and blank ones dropped, so three users shrink to one and the admin list
  // becomes empty.
  access.users = {" u1 ", "", "  "};
  access.admins = {" "};
  const bot::AccessConfig got = botAccessConfig(access);
  EXPECT_TRUE(got.PairingEnabled);
  // Pairing does not switch on the access block itself; the two flags are carried over separately.
  EXPECT_FALSE(got.Enabled);
  EXPECT_THAT(got.Users, ElementsAre("u1"));
  EXPECT_THAT(got.Admins, IsEmpty());
}

TEST(BotSettingsTest, AccessControlIsConfiguredBy) {
  // Pairing is turned off because it would satisfy the check by itself, and no case could then
  // expect false.
  auto base = [] {
    config::BotConfig b;
    b.pairing.enabled = false;
    return b;
  };
  struct Case {
    const char* name;
    std::function<void(config::BotConfig&)> set;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing", [](config::BotConfig&) {}, false},
      {"allow_all of the allowlist", [](config::BotConfig& b) { b.allowlist.allow_all = true; },
       true},
      {"pairing", [](config::BotConfig& b) { b.pairing.enabled = true; }, true},
      {"an enabled allowlist without users", [](config::BotConfig& b) {
         b.allowlist.enabled = true;
         // Groups do not stand in for people: an enabled allowlist that names only a group is not
         // counted as access control.
         b.allowlist.qq_groups = {"g"};
       },
       false},
      {"an enabled allowlist with an admin", [](config::BotConfig& b) {
         b.allowlist.enabled = true;
         // Admins count like users do, so a single admin on one platform is enough.
         b.allowlist.weixin_admins = {"a"};
       },
       true},
      {"users of a disabled allowlist", [](config::BotConfig& b) { b.allowlist.qq_users = {"u"}; },
       false},
      {"the QQ block's access, QQ disabled", [](config::BotConfig& b) {
         // A platform block's access counts even while the block is disabled, unlike that of a
         // disabled connection in the last case.
         b.qq.enabled = false;
         b.qq.access.groups = {" "};
       },
       true},
      {"an enabled connection's access", [](config::BotConfig& b) {
         b.connections = {connection("c", "qq")};
         b.connections[0].access.allow_all = true;
       },
       true},
      {"a disabled connection's access", [](config::BotConfig& b) {
         b.connections = {connection("c", "qq", "", false)};
         b.connections[0].access.enabled = true;
       },
       false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh configuration, so one setter cannot influence the next.
    config::BotConfig b = base();
    c.set(b);
    EXPECT_EQ(BotConfigHasAccessControl(b), c.want) << c.name;
  }
  // Users, approvers and admins are summed over the platforms: 2 + 1 + 1 = 4. The two groups are
  // left out.
  config::BotAllowlist a;
  a.qq_users = {"1", "2"};
  a.feishu_approvers = {"3"};
  a.weixin_admins = {"4"};
  a.qq_groups = {"g1", "g2"};
  EXPECT_EQ(AllowlistUserCount(a), 4);
}

TEST(BotSettingsTest, PlatformDefaultsFromConnections) {
  // Two enabled Feishu connections feed one platform entry. The disabled one and the one for an
  // unsupported provider carry a model only to show that it does not leak into the result.
  config::BotConnectionConfig first = connection("a", "feishu");
  first.model = " m1 ";
  first.tool_approval_mode = "ask";
  config::BotConnectionConfig second = connection("b", "feishu");
  second.workspace_root = " /w2 ";
  config::BotConnectionConfig off = connection("c", "feishu", "", false);
  off.model = "never-used";
  config::BotConnectionConfig other = connection("d", "slack");
  other.model = "never-used";
  const std::vector<config::BotConnectionConfig> conns = {first, second, off, other};

  auto both = ChannelConfigs(conns, true, true);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 1u);
  const bot::ChannelConfig& fs = both->at("feishu");
  // The fields combine differently. The second connection has no model and the result has none
  // either, although the first names "m1"; its blank approval mode, however, leaves the "ask" of
  // the first in place.
  EXPECT_EQ(fs.Model, "");
  EXPECT_EQ(fs.ToolApprovalMode, "ask");
  EXPECT_EQ(fs.WorkspaceRoot, "/w2");
  EXPECT_THAT(fs.SessionMappings, IsEmpty());

  // An explicit model and working directory: only the mode is left.
  auto neither = ChannelConfigs(conns, false, false);
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(neither->at("feishu").Model, "");
  EXPECT_EQ(neither->at("feishu").WorkspaceRoot, "");
  EXPECT_EQ(neither->at("feishu").ToolApprovalMode, "ask");

  // A connection without any override yields nullopt rather than a map with an empty entry, just
  // like an empty list of connections.
  EXPECT_FALSE(ChannelConfigs({connection("x", "qq")}, true, true).has_value());
  EXPECT_FALSE(ChannelConfigs({}, true, true).has_value());
}

TEST(BotSettingsTest, PerConnectionSettingsAndRoutes) {
  // The blank ID makes the runtime ID "feishu-lark", the key looked up below.
  config::BotConnectionConfig lark = connection("", "feishu", "lark");
  lark.workspace_root = " /proj ";
  // Normalises to the empty string, so it does not count as a value of this connection.
  lark.tool_approval_mode = "never";
  config::BotConnectionSessionMapping m;
  m.remote_id = " chat ";
  m.session_id = " path:/s.json ";
  m.scope = " project ";
  lark.session_mappings = {m};
  // Without ID and provider there is no runtime ID to file the entry under, so its model is
  // dropped.
  config::BotConnectionConfig anonymous = connection("", "");
  anonymous.model = "lost";
  config::BotConnectionConfig plain = connection("plain", "qq");
  // Two connections with the same ID but different fields set, to tell replacement from merging: a
  // merge would keep the model "first" beside the mode "auto".
  config::BotConnectionConfig dup1 = connection("dup", "qq");
  dup1.model = "first";
  config::BotConnectionConfig dup2 = connection("dup", "weixin");
  dup2.tool_approval_mode = "auto";
  // The order matters, since dup2 has to come after dup1 to win.
  const std::vector<config::BotConnectionConfig> conns = {lark, anonymous, plain, dup1, dup2};

  auto taken = ConnectionChannelConfigs(conns, true, true);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size(), 2u) << "no entry for the blank ID nor for a connection without values";
  const bot::ChannelConfig& l = taken->at("feishu-lark");
  EXPECT_EQ(l.WorkspaceRoot, "/proj");
  EXPECT_EQ(l.ToolApprovalMode, "");
  ASSERT_EQ(l.SessionMappings.size(), 1u);
  EXPECT_EQ(l.SessionMappings[0].RemoteID, "chat");
  EXPECT_EQ(l.SessionMappings[0].SessionID, "path:/s.json");
  EXPECT_EQ(l.SessionMappings[0].Scope, "project");
  EXPECT_EQ(taken->at("dup").Model, "") << "the later connection replaces the earlier";
  EXPECT_EQ(taken->at("dup").ToolApprovalMode, "auto");

  // An explicit working directory: no workspace roots and no mappings.
  auto explicit_dir = ConnectionChannelConfigs(conns, true, false);
  ASSERT_TRUE(explicit_dir.has_value());
  // With the workspace root and mappings gone, only the mode "never" is left, and that normalises
  // to nothing; so the whole entry disappears.
  EXPECT_FALSE(explicit_dir->contains("feishu-lark"));
  EXPECT_EQ(explicit_dir->at("dup").ToolApprovalMode, "auto");

  config::BotRouteConfig r1;
  r1.chat_id = " c1 ";
  r1.platform = " qq ";
  r1.workspace_root = "/r1";
  config::BotRouteConfig r2;
  r2.chat_id = "c2";
  r2.model = " m2 ";
  r2.tool_approval_mode = "YOLO";
  // A chat ID alone does not make a route: the unknown mode normalises to empty, which leaves no
  // setting to apply.
  config::BotRouteConfig empty;
  empty.chat_id = "c3";
  empty.tool_approval_mode = "never";
  const std::vector<config::BotRouteConfig> routes = {r1, r2, empty};
  auto all = RouteConfigs(routes, true, true);
  ASSERT_TRUE(all.has_value());
  // The kept routes stay in the order written, so r1 is at index 0 and r2 at index 1.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ChatID, "c1");
  EXPECT_EQ((*all)[0].Platform, "qq");
  EXPECT_EQ((*all)[0].Channel.WorkspaceRoot, "/r1");
  EXPECT_EQ((*all)[1].Channel.Model, "m2");
  EXPECT_EQ((*all)[1].Channel.ToolApprovalMode, "yolo");
  // With models and workspace roots both suppressed, r2 survives through its approval mode alone,
  // and its model comes out empty.
  auto no_workspaces = RouteConfigs(routes, false, false);
  ASSERT_TRUE(no_workspaces.has_value());
  ASSERT_EQ(no_workspaces->size(), 1u) << "r1 had only a workspace root";
  EXPECT_EQ((*no_workspaces)[0].Channel.Model, "");
  EXPECT_FALSE(RouteConfigs({empty}, true, true).has_value());
}

TEST(BotSettingsTest, ConnectionAccess) {
  config::Config cfg = config::Default();
  // With neither a block nor a connection setting access, the result is nullopt, the same as for a
  // null configuration.
  EXPECT_FALSE(ConnectionAccessConfigs(&cfg).has_value());
  EXPECT_FALSE(ConnectionAccessConfigs(nullptr).has_value());
  // Access of a platform block is filed under the platform's name, here "qq".
  cfg.bot.qq.access.users = {" block-user "};
  config::BotConnectionConfig named = connection("feishu-main", "feishu");
  named.access.enabled = true;
  named.access.groups = {"g", " "};
  // Even allow_all gives no entry when the runtime ID is blank.
  config::BotConnectionConfig anonymous = connection("", "");
  anonymous.access.allow_all = true;
  config::BotConnectionConfig quiet = connection("quiet", "qq");
  config::BotConnectionConfig off = connection("off", "qq", "", false);
  off.access.allow_all = true;
  cfg.bot.connections = {named, anonymous, quiet, off};
  auto got = ConnectionAccessConfigs(&cfg);
  ASSERT_TRUE(got.has_value());
  // The two entries are the QQ block and "feishu-main". The connection without an ID, the one
  // without access settings and the disabled one add nothing.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_THAT(got->at("qq").Users, ElementsAre("block-user"));
  EXPECT_THAT(got->at("feishu-main").Groups, ElementsAre("g"));

  // A connection whose runtime ID is "qq" replaces the block's entry.
  config::BotConnectionConfig qq = connection("", "qq");
  qq.access.admins = {"admin"};
  cfg.bot.connections.push_back(qq);
  got = ConnectionAccessConfigs(&cfg);
  // The entry is replaced whole and not merged, so the block's user is gone and only the
  // connection's admin remains.
  EXPECT_THAT(got->at("qq").Users, IsEmpty());
  EXPECT_THAT(got->at("qq").Admins, ElementsAre("admin"));
}

// Records the settings each adapter would be built with.
struct madeAdapters {
  // One element per call of the matching maker, in call order, so the size tells how many adapters
  // were requested.
  std::vector<config::QQBotConfig> qq;
  std::vector<config::FeishuBotConfig> feishu;
  std::vector<config::WeixinBotConfig> weixin;

  // The makers capture this object by pointer; it must stay in place and outlive every use of
  // them.
  adapterMakers makers() {
    adapterMakers m;
    m.qq = [this](config::QQBotConfig c) {
      qq.push_back(c);
      // A null adapter is enough here, because the tests look at the recorded settings and at the
      // binding's labels.
      return std::shared_ptr<bot::Adapter>();
    };
    m.feishu = [this](config::FeishuBotConfig c) {
      feishu.push_back(c);
      return std::shared_ptr<bot::Adapter>();
    };
    m.weixin = [this](config::WeixinBotConfig c) {
      weixin.push_back(c);
      return std::shared_ptr<bot::Adapter>();
    };
    return m;
  }
};

// The comparable part of a binding, without its adapter pointer.
struct bindingRef {
  std::string id, domain, platform;
  bool operator==(const bindingRef&) const = default;
};
// Keeps the order of the bindings, so the comparisons pin their order too.
std::vector<bindingRef> refs(const std::vector<bot::AdapterBinding>& bindings) {
  std::vector<bindingRef> out;
  for (const auto& b : bindings) out.push_back({b.ID, b.Domain, b.Platform});
  return out;
}

TEST(BotSettingsTest, AdapterBindingsPerConnectionThenPerBlock) {
  config::Config cfg = config::Default();
  cfg.bot.qq.enabled = true;
  cfg.bot.qq.app_id = "block-app";
  cfg.bot.qq.app_secret_env = "BLOCK_SECRET";
  cfg.bot.feishu.enabled = true;
  cfg.bot.feishu.domain = "feishu";
  cfg.bot.feishu.app_id = "fs-app";
  cfg.bot.weixin.enabled = true;
  cfg.bot.weixin.account_id = "block-account";

  config::BotConnectionConfig q1 = connection("q1", " qq ", " sandbox ");
  q1.credential.app_id = " conn-app ";
  // The blank ID becomes "qq", and the blank secret name below must be treated as unset.
  config::BotConnectionConfig q2 = connection("", "qq");
  q2.credential.app_secret_env = " ";
  config::BotConnectionConfig lark = connection("", "feishu", " lark ");
  lark.credential.app_id = "lark-app";
  // An enabled connection of an unsupported provider, expected to leave no binding in any case.
  config::BotConnectionConfig slack = connection("s", "slack");
  cfg.bot.connections = {q1, q2, lark, slack};

  struct Case {
    const char* name;
    std::vector<std::string> channels;
    std::vector<bindingRef> want;
  };
  // Connections are bound first, in their order; a block is used only for an enabled platform that
  // got no binding from them. So QQ has two bindings from q1 and q2 and none from its block, while
  // WeChat, which has no connection, gets the block's. The domain filter acts before that
  // fallback, which is why channel "feishu" reaches the block.
  const std::vector<Case> cases = {
      {"every platform",
       {},
       {{"q1", "sandbox", "qq"}, {"qq", "", "qq"}, {"feishu-lark", "lark", "feishu"},
        {"weixin", "weixin", "weixin"}}},
      {"channel feishu: the Lark connection skipped, the block's Feishu binding made",
       {"feishu"},
       {{"feishu", "feishu", "feishu"}}},
      {"channel lark", {"lark"}, {{"feishu-lark", "lark", "feishu"}}},
      {"channel qq only", {"qq"}, {{"q1", "sandbox", "qq"}, {"qq", "", "qq"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    madeAdapters made;
    auto enabled = EnabledPlatforms(&cfg, c.channels).first;
    // The channel list is used twice: for the platforms, and for the domain filter that tells
    // Feishu from Lark within one platform.
    auto got = adapterBindingsWith(&cfg, enabled, RequestedFeishuDomains(c.channels),
                                   made.makers());
    EXPECT_EQ(refs(got), c.want);
  }

  madeAdapters made;
  auto enabled = EnabledPlatforms(&cfg, {}).first;
  (void)adapterBindingsWith(&cfg, enabled, std::nullopt, made.makers());
  ASSERT_EQ(made.qq.size(), 2u) << "two QQ connections, no third from the block";
  EXPECT_TRUE(made.qq[0].enabled);
  EXPECT_EQ(made.qq[0].app_id, "conn-app");
  // Credentials fall back field by field: q1 brings its own app ID but takes the secret's variable
  // name from the block.
  EXPECT_EQ(made.qq[0].app_secret_env, "BLOCK_SECRET");
  EXPECT_EQ(made.qq[1].app_id, "block-app") << "a blank credential falls back to the block";
  EXPECT_EQ(made.qq[1].app_secret_env, "BLOCK_SECRET");
  ASSERT_EQ(made.feishu.size(), 1u);
  EXPECT_EQ(made.feishu[0].domain, "lark");
  EXPECT_EQ(made.feishu[0].app_id, "lark-app");
  ASSERT_EQ(made.weixin.size(), 1u);
  EXPECT_EQ(made.weixin[0].account_id, "block-account");

  // The block alone, as written, even when its own "enabled" is off but a connection of the
  // platform (not chosen by the filter) made it configured.
  config::Config blocks = config::Default();
  blocks.bot.qq.enabled = true;
  blocks.bot.feishu.enabled = false;
  blocks.bot.feishu.domain = "Lark";
  blocks.bot.connections = {connection("fs", "feishu", "feishu")};
  madeAdapters made2;
  // The filter {"lark"} rejects the connection with domain "feishu", so the block takes over. Its
  // domain "Lark" matches regardless of case and is kept as spelled in the binding.
  auto got = adapterBindingsWith(&blocks, EnabledPlatforms(&blocks, {"qq", "lark"}).first,
                                 RequestedFeishuDomains({"qq", "lark"}), made2.makers());
  EXPECT_EQ(refs(got), (std::vector<bindingRef>{{"qq", "", "qq"}, {"feishu", "Lark", "feishu"}}));
  ASSERT_EQ(made2.feishu.size(), 1u);
  EXPECT_FALSE(made2.feishu[0].enabled) << "the block's settings as written";

  // A null configuration gives no bindings, even though the map passed in marks platforms as
  // enabled.
  EXPECT_THAT(adapterBindingsWith(nullptr, enabled, std::nullopt, made.makers()), IsEmpty());
}

TEST(BotSettingsTest, AdapterBindingsConstructAdaptersWithoutStartingThem) {
  config::Config cfg = config::Default();
  cfg.bot.weixin.enabled = true;
  // Names a variable that is not meant to exist, so the adapter has to be constructible without a
  // token.
  cfg.bot.weixin.token_env = "KESTOVAN_TEST_NO_SUCH_TOKEN";
  cfg.bot.qq.enabled = true;
  cfg.bot.connections = {connection("", "feishu", "lark")};
  // The enabled map is written by hand, and the logger is null. QQ and WeChat come from their
  // blocks, Feishu from the connection.
  auto got = AdapterBindings(&cfg, {{"weixin", true}, {"qq", true}, {"feishu", true}},
                             std::nullopt, nullptr);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& b : got) {
    // Stops the test here on a null adapter, because the next lines dereference it.
    ASSERT_NE(b.Adapter, nullptr) << b.ID;
    EXPECT_EQ(b.Adapter->Platform(), b.Platform);
    EXPECT_EQ(b.Adapter->Messages(), nullptr) << b.ID << " not started";
  }
}

}  // namespace
}  // namespace kestovan::botruntime

