/*
 * Checks the price tables, the choice of pricing currency and the re-pricing of provider entries
 * against price rows spelled out below. The table and currency tests call pure lookups, while the
 * later ones build a Config, run one function that edits it in place, and compare the entries
 * afterwards. Entries come from one helper that puts them on the official host, and a test then
 * changes the single property it is about. The four price constants serve both as input and as
 * expected result, so a dollar row going in and a yuan row coming out shows that re-pricing took
 * place.
 */
#include "config/pricing/pricing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::config {
namespace {

using provider::Pricing;

// The rows are written out here instead of being read from the tables, so an edit to a built-in
// price fails these tests until the numbers are changed here as well. The currency symbol takes
// part in the comparison, so equal numbers under another symbol count as a different price.
const Pricing kFlashCNY{0.02, 1.0, 2.0, "¥"};
const Pricing kProCNY{0.025, 3.0, 6.0, "¥"};
const Pricing kFlashUSD{0.0028, 0.14, 0.28, "$"};
const Pricing kProUSD{0.003625, 0.435, 0.87, "$"};

// Leaves the key variable, balance URL, context window and persisted currency untouched. Such an
// entry passes as official by its host alone; a test that needs the standard template or a
// persisted mark must set those fields itself.
ProviderEntry OfficialEntry(std::string model, std::optional<Pricing> price) {
  ProviderEntry e;
  e.name = "official";
  e.base_url = std::string(OfficialAPIBaseURL) + "/v1";
  e.model = std::move(model);
  e.price = std::move(price);
  return e;
}

TEST(PricingTest, OfficialTablesPerCurrency) {
  struct Case {
    std::string currency;
    Pricing flash, pro;
  };
  // The rows cover trimming, letter case, and both the half-width and full-width yuan signs. The
  // last two show that an empty or unsupported currency yields the dollar table and not an empty
  // one.
  const std::vector<Case> cases = {
      {"CNY", kFlashCNY, kProCNY}, {" rmb ", kFlashCNY, kProCNY}, {"cnh", kFlashCNY, kProCNY},
      {"¥", kFlashCNY, kProCNY},   {"￥", kFlashCNY, kProCNY},    {"USD", kFlashUSD, kProUSD},
      {"us$", kFlashUSD, kProUSD}, {"", kFlashUSD, kProUSD},      {"EUR", kFlashUSD, kProUSD},
  };
  for (const Case& c : cases) {
    PriceTable table = OrcaLumeV4PricesForCurrency(c.currency);
    ASSERT_EQ(table.size(), 2u) << c.currency;
    EXPECT_EQ(table.at("orcalume-v4-flash"), c.flash) << c.currency;
    EXPECT_EQ(table.at("orcalume-v4-pro"), c.pro) << c.currency;
  }
  EXPECT_EQ(orcaLumeV4PriceForModel("CNY", " orcalume-v4-pro "), kProCNY);
  EXPECT_EQ(orcaLumeV4PriceForModel("CNY", "orcalume-v3"), std::nullopt);

  // Every call hands out new values.
  PriceTable first = OrcaLumeV4PricesForCurrency("USD");
  // Were the table shared between calls, this edit would show up in the next lookup and the
  // comparison below would fail.
  first.at("orcalume-v4-flash").Input = 99;
  EXPECT_EQ(OrcaLumeV4PricesForCurrency("USD").at("orcalume-v4-flash"), kFlashUSD);
}

TEST(PricingTest, OfficialTablesPerLanguage) {
  struct Case {
    std::string language;
    Pricing flash, pro;
  };
  const std::vector<Case> cases = {
      {"zh-TW", kFlashCNY, kProCNY}, {" ZH ", kFlashCNY, kProCNY}, {"中文", kFlashCNY, kProCNY},
      {"en", kFlashUSD, kProUSD},    {"fr", kFlashUSD, kProUSD},   {"", kFlashUSD, kProUSD},
      {"CNY", kFlashUSD, kProUSD},  // a currency is no language
  };
  for (const Case& c : cases) {
    PriceTable table = OrcaLumeV4PricesForLanguage(c.language);
    ASSERT_EQ(table.size(), 2u) << c.language;
    EXPECT_EQ(table.at("orcalume-v4-flash"), c.flash) << c.language;
    EXPECT_EQ(table.at("orcalume-v4-pro"), c.pro) << c.language;
  }
}

TEST(PricingTest, KnownOfficialPrices) {
  EXPECT_TRUE(isKnownOrcaLumeOfficialPricing(" orcalume-v4-flash ", &kFlashCNY));
  EXPECT_TRUE(isKnownOrcaLumeOfficialPricing("orcalume-v4-pro", &kProUSD));
  // The price is a genuine official one but belongs to the flash model; a price is known only
  // against the row of its own model.
  EXPECT_FALSE(isKnownOrcaLumeOfficialPricing("orcalume-v4-pro", &kFlashUSD));
  EXPECT_FALSE(isKnownOrcaLumeOfficialPricing("", &kFlashUSD));
  EXPECT_FALSE(isKnownOrcaLumeOfficialPricing("orcalume-v4-flash", nullptr));
  // Same numbers as the dollar row, but with the code in place of the symbol. That alone makes it
  // a custom price, and the re-pricing test below relies on this to see it left alone.
  Pricing coded = kFlashUSD;
  coded.Currency = "USD";
  EXPECT_FALSE(IsKnownOrcaLumeOfficialPricing("orcalume-v4-flash", &coded));
}

TEST(PricingTest, PricingCurrencyOfConfig) {
  struct Case {
    std::string desktop_currency, desktop_language, language, want;
  };
  // Columns are desktop currency, desktop language, language and the expected result, in falling
  // order of precedence. For example " usd " wins over two Chinese languages, while "EUR" is
  // passed over and the "zh" behind it decides for CNY.
  const std::vector<Case> cases = {
      {"", "", "", "USD"},        {"", "", "zh", "CNY"},
      {"", "", "zh-TW", "CNY"},   {"", "", "中文", "CNY"},
      {"", "en", "zh", "USD"},    {"", "zh-hans", "en", "CNY"},
      {"RMB", "en", "en", "CNY"}, {" usd ", "zh", "zh", "USD"},
      {"EUR", "", "zh", "CNY"},  // not a pricing currency
      {"", "fr", "", "USD"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.desktop.currency = c.desktop_currency;
    cfg.desktop.language = c.desktop_language;
    cfg.language = c.language;
    EXPECT_EQ(OrcaLumeOfficialPricingCurrency(&cfg), c.want)
        << c.desktop_currency << "/" << c.desktop_language << "/" << c.language;
    EXPECT_EQ(OrcaLumeOfficialPricingLanguage(&cfg), c.want == "CNY" ? "zh" : "en");
  }
  EXPECT_EQ(OrcaLumeOfficialPricingCurrency(nullptr), "USD");
}

TEST(PricingTest, RepricingFollowsLanguageAndCurrency) {
  // One configuration runs through three re-pricings, so each step starts from the prices the
  // previous one left. The first entry's input goes from 0.0028 to 0.02, back to 0.0028 and to
  // 0.02 again, which works only because both currency rows are recognised as official.
  Config cfg;
  cfg.language = "zh";
  cfg.providers.push_back(OfficialEntry("orcalume-v4-flash", kFlashUSD));
  ProviderEntry marked = OfficialEntry("orcalume-v4-flash", kFlashUSD);
  marked.persisted_official_currency = "USD";
  cfg.providers.push_back(marked);
  Pricing coded = kFlashUSD;
  coded.Currency = "USD";
  cfg.providers.push_back(OfficialEntry("orcalume-v4-flash", coded));
  cfg.providers.push_back(OfficialEntry("orcalume-v4-flash", Pricing{0.01, 0.5, 1.5, "$"}));
  // Carries an official price on a foreign host, which shows that the host is checked as well as
  // the price.
  ProviderEntry other = OfficialEntry("orcalume-v4-flash", kFlashUSD);
  other.base_url = "https://relay.example.com/v1";
  cfg.providers.push_back(other);
  ProviderEntry multi = OfficialEntry("", std::nullopt);
  multi.models = {"orcalume-v4-flash", "orcalume-v4-pro", "custom"};
  multi.prices = {{"orcalume-v4-flash", kFlashUSD},
                  {"orcalume-v4-pro", kProUSD},
                  {"custom", Pricing{1, 2, 3, "$"}}};
  cfg.providers.push_back(multi);

  // No desktop currency is set, so this run is not forced and the entry marked as persisted in
  // dollars keeps its price although the language asks for yuan.
  ApplyOrcaLumeOfficialDefaultPricing(&cfg);
  EXPECT_EQ(cfg.providers[0].price, kFlashCNY);
  EXPECT_EQ(cfg.providers[1].price, kFlashUSD);  // persisted in dollars
  EXPECT_EQ(cfg.providers[2].price, coded);      // not a known official price
  EXPECT_EQ(cfg.providers[3].price, (Pricing{0.01, 0.5, 1.5, "$"}));
  EXPECT_EQ(cfg.providers[4].price, kFlashUSD);  // another provider's host
  EXPECT_EQ(cfg.providers[5].prices.at("orcalume-v4-flash"), kFlashCNY);
  EXPECT_EQ(cfg.providers[5].prices.at("orcalume-v4-pro"), kProCNY);
  EXPECT_EQ(cfg.providers[5].prices.at("custom"), (Pricing{1, 2, 3, "$"}));

  // The desktop language outranks the Chinese language still set above, so the prices turn back to
  // dollars.
  cfg.desktop.language = "en";
  ApplyOrcaLumeOfficialDefaultPricing(&cfg);
  EXPECT_EQ(cfg.providers[0].price, kFlashUSD);
  EXPECT_EQ(cfg.providers[5].prices.at("orcalume-v4-pro"), kProUSD);

  // An explicit currency re-prices every official entry, persisted ones included.
  cfg.desktop.currency = "RMB";
  ApplyOrcaLumeOfficialDefaultPricing(&cfg);
  EXPECT_EQ(cfg.providers[0].price, kFlashCNY);
  EXPECT_EQ(cfg.providers[1].price, kFlashCNY);
  EXPECT_EQ(cfg.providers[2].price, coded);
  EXPECT_EQ(cfg.providers[3].price, (Pricing{0.01, 0.5, 1.5, "$"}));

  ApplyOrcaLumeOfficialDefaultPricing(nullptr);  // no effect, no crash
}

TEST(PricingTest, PersistedMarks) {
  ProviderEntry standard = OfficialEntry("orcalume-v4-flash", kFlashUSD);
  standard.api_key_env = "ORCALUME_API_KEY";
  standard.balance_url = std::string(OfficialBalanceURL);
  standard.context_window = 1000000;
  ASSERT_TRUE(isStandardOrcaLumeProviderTemplate(standard));

  // Four variations on a two-model entry: mixed holds one yuan and one dollar row, yuan holds both
  // in one currency, partial lacks the second model's price, and custom has a price matching no
  // official row. Only yuan can be assigned a single complete currency.
  ProviderEntry mixed = OfficialEntry("", std::nullopt);
  mixed.models = {"orcalume-v4-flash", "orcalume-v4-pro"};
  mixed.prices = {{"orcalume-v4-flash", kFlashCNY}, {"orcalume-v4-pro", kProUSD}};
  ProviderEntry yuan = mixed;
  yuan.prices = {{"orcalume-v4-flash", kFlashCNY}, {"orcalume-v4-pro", kProCNY}};
  ProviderEntry partial = yuan;
  partial.prices.erase("orcalume-v4-pro");
  ProviderEntry custom = OfficialEntry("orcalume-v4-flash", Pricing{1, 1, 1, "$"});

  struct Case {
    int64_t version;
    ProviderEntry entry;
    std::string want;
  };
  // The first two cases differ only in file version: the untouched template gets no mark at
  // version 5, but at version 4 its dollar price is recorded as persisted.
  const std::vector<Case> cases = {
      {5, standard, ""}, {4, standard, "USD"}, {5, mixed, ""},
      {5, yuan, "CNY"},  {5, partial, ""},     {5, custom, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Config cfg;
    cfg.config_version = cases[i].version;
    cfg.providers.push_back(cases[i].entry);
    markPersistedOrcaLumeOfficialPricing(&cfg);
    EXPECT_EQ(cfg.providers[0].persisted_official_currency, cases[i].want) << "case " << i;
  }

  // The built-in official providers are the standard template.
  for (const ProviderEntry& e : OfficialProviders()) {
    EXPECT_TRUE(isStandardOrcaLumeProviderTemplate(e)) << e.name;
  }
}

TEST(PricingTest, ResetToOfficialPrices) {
  Config cfg;
  cfg.language = "zh";
  // With a single model the entry's own price is replaced whatever it was, here 9 by the yuan row,
  // and the leftover per-model map must end up empty.
  ProviderEntry single = OfficialEntry("orcalume-v4-pro", Pricing{9, 9, 9, "$"});
  single.prices = {{"stale", kFlashUSD}};
  cfg.providers.push_back(single);
  // With a model list the prices belong in the map: the entry-wide price is dropped, the official
  // model gains its row, and "other", which has no official price, keeps its own.
  ProviderEntry listed = OfficialEntry("", Pricing{9, 9, 9, "$"});
  listed.models = {"orcalume-v4-flash", "other"};
  listed.prices = {{"other", Pricing{5, 5, 5, "$"}}};
  cfg.providers.push_back(listed);

  resetOfficialProviderPricingDefaults(&cfg);
  EXPECT_EQ(cfg.providers[0].price, kProCNY);
  EXPECT_TRUE(cfg.providers[0].prices.empty());
  EXPECT_EQ(cfg.providers[1].price, std::nullopt);
  EXPECT_EQ(cfg.providers[1].prices,
            (PriceTable{{"orcalume-v4-flash", kFlashCNY}, {"other", Pricing{5, 5, 5, "$"}}}));
}

TEST(PricingTest, RuntimeAutoCurrency) {
  struct Case {
    std::string language, desktop_language, desktop_currency, detected;
    bool applies;
  };
  // Each entry starts at the dollar price, so a changed price proves the detected CNY was applied.
  // One explicit setting, be it language, desktop language or desktop currency, is enough to block
  // it, and so is a detected currency that is not supported.
  const std::vector<Case> cases = {
      {"", "", "", "CNY", true},        {"auto", "", "", "cny", true},
      {"klingon", "", "", "CNY", true},  // an unknown language counts as auto
      {"en", "", "", "CNY", false},     {"zh", "", "", "CNY", false},
      {"", "en", "", "CNY", false},     {"", "", "USD", "CNY", false},
      {"", "", "", "EUR", false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.language = c.language;
    cfg.desktop.language = c.desktop_language;
    cfg.desktop.currency = c.desktop_currency;
    cfg.providers.push_back(OfficialEntry("orcalume-v4-flash", kFlashUSD));
    ApplyRuntimeAutoPricingCurrency(&cfg, c.detected);
    const std::string label = c.language + "/" + c.desktop_language + "/" + c.desktop_currency;
    if (c.applies) {
      EXPECT_EQ(cfg.desktop.currency, "CNY") << label;
      EXPECT_EQ(cfg.providers[0].price, kFlashCNY) << label;
    } else {
      EXPECT_EQ(cfg.desktop.currency, c.desktop_currency) << label;
      EXPECT_EQ(cfg.providers[0].price, kFlashUSD) << label;
    }
  }
}

TEST(PricingTest, VendorPriceSets) {
  // Names are trimmed for the lookup, yet the result keeps the spelling as listed, spaces
  // included. A model without a price, such as "mimo-v3", gets no row.
  EXPECT_EQ(mimoDomesticPrices({" mimo-v2.5 ", "mimo-v2-omni", "mimo-v2.5-pro", "mimo-v2-pro",
                                "mimo-v2-flash", "mimo-v3"}),
            (PriceTable{{" mimo-v2.5 ", Pricing{0.02, 1.0, 2.0, "¥"}},
                        {"mimo-v2-omni", Pricing{0.02, 1.0, 2.0, "¥"}},
                        {"mimo-v2.5-pro", Pricing{0.025, 3.0, 6.0, "¥"}},
                        {"mimo-v2-pro", Pricing{0.025, 3.0, 6.0, "¥"}},
                        {"mimo-v2-flash", Pricing{0.07, 0.7, 2.1, "¥"}}}));
  // The lookup is case-sensitive: the lower-case name finds no price and is left out.
  EXPECT_EQ(longCat20Prices({"LongCat-2.0 ", "longcat-2.0"}),
            (PriceTable{{"LongCat-2.0 ", Pricing{0.04, 2.0, 8.0, "¥"}}}));
}

}  // namespace
}  // namespace kestovan::config
