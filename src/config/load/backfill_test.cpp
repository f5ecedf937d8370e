// Official provider backfills and the desktop's provider access list.
#include "config/load/backfill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load/entry_testing.h"
#include "config/load/resolve.h"
#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

using testing::Entry;

using Providers = std::vector<ProviderEntry>;

// Returns a copy, so a test can alter the entry and still compare it with the built-in one. An
// unknown name is recorded with ADD_FAILURE, since FAIL() cannot be used in a function that
// returns a value.
ProviderEntry BuiltIn(std::string_view name) {
  for (ProviderEntry& e : Default().providers) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no built-in provider " << name;
  return {};
}

std::vector<std::string> Names(const Config& cfg) {
  std::vector<std::string> out;
  for (const ProviderEntry& e : cfg.providers) out.push_back(e.name);
  return out;
}

TEST(BackfillTest, ProProviderJoinsOldSingleModelFlash) {
  ProviderEntry flash = BuiltIn("orcalume-flash");
  // With its own variable set here, the comparison below shows that the appended entry takes the
  // key variable from the flash entry and everything else but the price from the built-in pro
  // provider.
  flash.api_key_env = "MY_ORCA_KEY";

  Config cfg;
  cfg.providers = {flash};
  backfillOrcaLumePro(&cfg);
  ProviderEntry want = BuiltIn("orcalume-pro");
  want.api_key_env = "MY_ORCA_KEY";
  want.price = orcaLumeV4PriceForModel("USD", "orcalume-v4-pro");
  EXPECT_EQ(cfg.providers, (Providers{flash, want}));
  backfillOrcaLumePro(&cfg);  // once only
  EXPECT_EQ(cfg.providers.size(), 2u);

  // A flash entry priced in yuan when it was stored keeps the new entry in yuan too.
  Config persisted;
  ProviderEntry cny_flash = flash;
  cny_flash.persisted_official_currency = "CNY";
  persisted.providers = {cny_flash};
  backfillOrcaLumePro(&persisted);
  // ASSERT leaves the test here when no entry was added; indexing [1] on a one-element list would
  // be undefined behaviour.
  ASSERT_EQ(persisted.providers.size(), 2u);
  EXPECT_EQ(persisted.providers[1].price, orcaLumeV4PriceForModel("CNY", "orcalume-v4-pro"));
  EXPECT_EQ(persisted.providers[1].persisted_official_currency, "CNY");
  // ... unless desktop.currency decides.
  persisted.providers.pop_back();
  // The pro entry has just been removed, as the backfill would otherwise find it and do nothing.
  // Now the lower-case "usd" outranks the flash entry's stored "CNY": the new entry gets the USD
  // price and an empty stored currency.
  persisted.desktop.currency = "usd";
  backfillOrcaLumePro(&persisted);
  ASSERT_EQ(persisted.providers.size(), 2u);
  EXPECT_EQ(persisted.providers[1].price, orcaLumeV4PriceForModel("USD", "orcalume-v4-pro"));
  EXPECT_EQ(persisted.providers[1].persisted_official_currency, "");

  // No backfill: list form, a provider already listing the pro model, no flash on the host.
  ProviderEntry list_flash = flash;
  list_flash.models = {"orcalume-v4-flash"};
  ProviderEntry gateway = Entry("my-gateway", "https://gw.example.com/v1", {"orcalume-v4-pro"});
  ProviderEntry proxied = flash;
  proxied.base_url = "https://proxy.example.com/v1";
  // Comparing the whole list catches both an added entry and a changed field in an existing one.
  // The gateway case shows that a pro model listed on an unrelated host is enough to stop the
  // backfill.
  for (const Providers& providers :
       {Providers{list_flash}, Providers{flash, gateway}, Providers{proxied}, Providers{}}) {
    Config c;
    c.providers = providers;
    backfillOrcaLumePro(&c);
    EXPECT_EQ(c.providers, providers);
  }
  backfillOrcaLumePro(nullptr);
}

TEST(BackfillTest, OfficialPricesFillListedModelsOnly) {
  ProviderEntry listed = Entry("orcalume", "https://api.orcalume.com", {"orcalume-v4-flash"});
  ProviderEntry own_price = listed;
  own_price.name = "priced";
  // A single price on the entry is respected as it stands, so the entry gets no price table even
  // though its host and model are the same as those of the first one.
  own_price.price = provider::Pricing{9, 9, 9, "$"};
  ProviderEntry partial =
      Entry("both", "https://api.orcalume.com/v1", {"orcalume-v4-flash", "orcalume-v4-pro"});
  // Only the missing model is filled: this price for pro stays as it is while flash is added from
  // the USD table.
  partial.prices["orcalume-v4-pro"] = provider::Pricing{1, 2, 3, "$"};
  ProviderEntry foreign = Entry("gw", "https://gw.example.com", {"orcalume-v4-flash"});

  Config cfg;
  cfg.providers = {listed, own_price, partial, foreign};
  backfillOrcaLumeOfficialPrices(&cfg);
  const PriceTable usd = OrcaLumeV4PricesForCurrency("USD");
  ProviderEntry listed_after = listed;
  listed_after.prices = {{"orcalume-v4-flash", usd.at("orcalume-v4-flash")}};
  ProviderEntry partial_after = partial;
  partial_after.prices["orcalume-v4-flash"] = usd.at("orcalume-v4-flash");
  EXPECT_EQ(cfg.providers, (Providers{listed_after, own_price, partial_after, foreign}));

  // The entry's persisted currency wins while desktop.currency is unset.
  Config cny;
  ProviderEntry marked = listed;
  marked.persisted_official_currency = "CNY";
  cny.providers = {marked};
  backfillOrcaLumeOfficialPrices(&cny);
  EXPECT_EQ(cny.providers[0].prices.at("orcalume-v4-flash"),
            OrcaLumeV4PricesForCurrency("CNY").at("orcalume-v4-flash"));
}

TEST(BackfillTest, AccessListMapsOfficialNamesAndCreatesDesktopProvider) {
  Config cfg = Default();
  // Index 0 is the built-in flash entry. The key variable and address set on it reappear on the
  // desktop provider that the call creates, which shows that an existing flash entry is the source
  // for both.
  cfg.providers[0].api_key_env = "ORCA_WORK_KEY";
  cfg.providers[0].base_url = "https://api.orcalume.com/v1";
  cfg.providers.push_back(Entry("kimi", "https://api.moonshot.cn/v1", {"kimi-k3"}));
  // Both official names become "orcalume" after trimming, the empty name is dropped and the second
  // "kimi" is a duplicate, so five names shrink to two, in the order of first appearance.
  cfg.desktop.provider_access = StringList{"orcalume-pro", " orcalume-flash ", "kimi", "", "kimi"};
  cfg.default_model = "orcalume-pro";
  // A slash with nothing after it counts as no model, so the reference takes the flash provider's
  // own model. The review reference below names a model outside the official list; that name is
  // kept and only the provider part changes.
  cfg.agent.planner_model = " orcalume-flash/ ";
  cfg.agent.subagent_models["review"] = "orcalume-pro/orcalume-v4-pro-exp";
  cfg.bot.model = "orcalume-pro";
  normalizeDesktopOfficialProviderAccess(&cfg);

  EXPECT_EQ(cfg.desktop.provider_access, (StringList{"orcalume", "kimi"}));
  // The old official entries stay and the new one goes at the end, which is why back() finds it.
  EXPECT_EQ(Names(cfg),
            (std::vector<std::string>{"orcalume-flash", "orcalume-pro", "kimi", "orcalume"}));
  const ProviderEntry& desktop = cfg.providers.back();
  EXPECT_EQ(desktop.models, (StringList{"orcalume-v4-flash", "orcalume-v4-pro"}));
  EXPECT_EQ(desktop.default_model, "orcalume-v4-flash");
  EXPECT_EQ(desktop.api_key_env, "ORCA_WORK_KEY");
  EXPECT_EQ(desktop.base_url, "https://api.orcalume.com/v1");
  EXPECT_EQ(desktop.context_window, 1000000);
  EXPECT_EQ(desktop.prices, OrcaLumeV4PricesForCurrency("USD"));
  EXPECT_TRUE(desktop.model.empty());
  EXPECT_EQ(cfg.default_model, "orcalume/orcalume-v4-pro");
  EXPECT_EQ(cfg.agent.planner_model, "orcalume/orcalume-v4-flash");
  EXPECT_EQ(cfg.agent.subagent_models["review"], "orcalume/orcalume-v4-pro-exp");
  EXPECT_EQ(cfg.bot.model, "orcalume-pro");  // bot references are not retargeted

  // The new provider resolves both official models.
  auto pro = ResolveModel(&cfg, cfg.default_model);
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->name, "orcalume");
  EXPECT_EQ(pro->price, OrcaLumeV4PricesForCurrency("USD").at("orcalume-v4-pro"));

  // A second run changes nothing.
  Config again = cfg;
  normalizeDesktopOfficialProviderAccess(&again);
  EXPECT_EQ(again.providers, cfg.providers);
  EXPECT_EQ(again.desktop.provider_access, cfg.desktop.provider_access);
}

TEST(BackfillTest, AccessListWithoutDesktopProviderLeavesReferences) {
  Config cfg = Default();
  cfg.desktop.provider_access = StringList{"kimi"};
  cfg.default_model = " orcalume-flash/orcalume-v4-flash ";
  normalizeDesktopOfficialProviderAccess(&cfg);
  // Without "orcalume" in the access list the reference is trimmed but keeps its old provider
  // name, and no desktop provider is created.
  EXPECT_EQ(cfg.default_model, "orcalume-flash/orcalume-v4-flash");
  EXPECT_EQ(cfg.providers, Default().providers);

  // No list, or an empty one: nothing at all (not even trimming).
  for (std::optional<StringList> access :
       {std::optional<StringList>{}, std::optional(StringList{})}) {
    Config c = Default();
    c.desktop.provider_access = access;
    c.default_model = " orcalume-pro ";
    normalizeDesktopOfficialProviderAccess(&c);
    EXPECT_EQ(c.default_model, " orcalume-pro ");
    EXPECT_EQ(c.desktop.provider_access, access);
  }
  normalizeDesktopOfficialProviderAccess(nullptr);
}

TEST(BackfillTest, ExistingDesktopProviderIsNeverReplaced) {
  ProviderEntry official = Entry("orcalume", "https://api.orcalume.com", {"orcalume-v4-flash"});
  ProviderEntry official_after = official;
  official_after.context_window = 1000000;
  ProviderEntry foreign = Entry("orcalume", "https://gw.example.com", {"x"});
  ProviderEntry sized = official;
  sized.context_window = 64000;
  // An unset context window on the official host is filled with 1000000, a set one of 64000 stays,
  // and an entry that merely has the name on another host is left alone. In none of the cases is a
  // second entry of that name added.
  for (const auto& [before, after] : {std::pair{official, official_after},
                                      std::pair{foreign, foreign}, std::pair{sized, sized}}) {
    Config cfg;
    cfg.providers = {BuiltIn("orcalume-flash"), before};
    ensureOrcaLumeOfficialProvider(&cfg);
    EXPECT_EQ(cfg.providers, (Providers{BuiltIn("orcalume-flash"), after}));
  }

  // Without a flash provider the template is used, priced in the configuration's currency.
  Config bare;
  // "RMB" selects the same price table as "CNY".
  bare.desktop.currency = "RMB";
  ensureOrcaLumeOfficialProvider(&bare);
  ASSERT_EQ(bare.providers.size(), 1u);
  EXPECT_EQ(bare.providers[0].api_key_env, "ORCALUME_API_KEY");
  EXPECT_EQ(bare.providers[0].balance_url, std::string(OfficialBalanceURL));
  EXPECT_EQ(bare.providers[0].prices, OrcaLumeV4PricesForCurrency("CNY"));
}

TEST(BackfillTest, AccessNamesAndRetargeting) {
  Config cfg;
  // The pro name sits on a foreign host here and the flash name on the official one, so of these
  // two only the flash name may be mapped to "orcalume".
  cfg.providers = {Entry("orcalume-pro", "https://my-host.example.com", {"mine"}),
                   Entry("orcalume-flash", "https://api.orcalume.com", {"orcalume-v4-flash"})};
  struct {
    const char* name;
    const char* want;
  } names[] = {
      {" orcalume-pro ", "orcalume-pro"},  // the user's own provider of that name
      {"orcalume-flash", "orcalume"},      // an official one
      {"orcalume", "orcalume"},           {"kimi", "kimi"}, {"  ", ""},
  };
  for (const auto& c : names) {
    EXPECT_EQ(desktopProviderAccessNameForConfig(&cfg, c.name), c.want) << c.name;
  }
  // With no configuration there is no entry that could claim the name as the user's own, so it is
  // mapped by name alone.
  EXPECT_EQ(desktopProviderAccessNameForConfig(nullptr, "orcalume-pro"), "orcalume");
  EXPECT_EQ(CanonicalDesktopOfficialProviderName(" orcalume-pro "), "orcalume");

  const NameSet with = desktopProviderAccessMap({" orcalume ", "", "kimi"});
  EXPECT_EQ(with, (NameSet{"kimi", "orcalume"}));
  const NameSet without = {"kimi"};
  // A reference is split at its first slash, so "orcalume-pro/x/y" keeps "x/y" as the model. The
  // part before it has to match in full, which leaves "orcalume-pro-2/a" alone. The mapping also
  // needs "orcalume" in the access set; otherwise only blanks are trimmed.
  struct {
    const char* ref;
    const NameSet* access;
    const char* want;
  } refs[] = {
      {"orcalume-pro", &with, "orcalume/orcalume-v4-pro"},
      {" orcalume-flash ", &with, "orcalume/orcalume-v4-flash"},
      {"orcalume-flash/  ", &with, "orcalume/orcalume-v4-flash"},
      {"orcalume-pro/orcalume-v4-flash", &with, "orcalume/orcalume-v4-flash"},
      {"orcalume-pro/x/y", &with, "orcalume/x/y"},
      {" orcalume-pro ", &without, "orcalume-pro"},
      {"orcalume-pro-2/a", &with, "orcalume-pro-2/a"},
      {"kimi/kimi-k3", &with, "kimi/kimi-k3"},
      {"   ", &with, ""},
  };
  for (const auto& c : refs)
    EXPECT_EQ(retargetDesktopOfficialRef(c.ref, *c.access), c.want) << c.ref;
}

}  // namespace
}  // namespace kestovan::config
