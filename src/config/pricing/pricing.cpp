/*
 * Keeps the official price rows in yuan and dollars, picks one of the two currencies from the
 * configuration, and writes the matching prices into provider entries. Two writers differ in
 * strength: the refresh replaces a price only if it equals an official row, while the reset
 * overwrites what the official models had. markPersistedOrcaLumeOfficialPricing records the
 * currency an entry already carries, and an unforced refresh skips entries with such a record, so
 * marking must come first to have effect. Entries on other hosts are left alone by all three. The
 * last functions build fixed tables for other models.
 */
#include "config/pricing/pricing.h"

#include <array>

#include "base/format.h"
#include "config/accessors.h"
#include "config/pricing/presets.h"

namespace kestovan::config {

namespace {

constexpr std::string_view kYuan = "¥";
constexpr std::string_view kDollar = "$";

struct OfficialRow {
  std::string_view model;
  provider::Pricing price;
};

// Output is always twice the input.
const std::array<OfficialRow, 2>& cnyRows() {
  static const std::array<OfficialRow, 2> rows = {{
      {OrcaLumeV4FlashModel, {0.02, 1.0, 2.0, std::string(kYuan)}},
      {OrcaLumeV4ProModel, {0.025, 3.0, 6.0, std::string(kYuan)}},
  }};
  return rows;
}

// Not a conversion of the yuan rows: input goes from 1.0 to 0.14 for one model and from 3.0 to
// 0.435 for the other, so each table has to be maintained by hand.
const std::array<OfficialRow, 2>& usdRows() {
  static const std::array<OfficialRow, 2> rows = {{
      {OrcaLumeV4FlashModel, {0.0028, 0.14, 0.28, std::string(kDollar)}},
      {OrcaLumeV4ProModel, {0.003625, 0.435, 0.87, std::string(kDollar)}},
  }};
  return rows;
}

// The models an entry prices: `models`, else `model` alone when set.
StringList pricedModels(const ProviderEntry& e) {
  if (!e.models.empty()) return e.models;
  if (!base::TrimSpace(e.model).empty()) return {e.model};
  return {};
}

// Names are trimmed for the comparison but stored as given, so the key equals the caller's
// spelling. Other models get no row.
PriceTable setPrices(const StringList& models, std::string_view wanted,
                     const provider::Pricing& price) {
  PriceTable out;
  for (const std::string& m : models) {
    if (base::TrimSpace(m) == wanted) out[m] = price;
  }
  return out;
}

}  // namespace

PriceTable OrcaLumeV4PricesForCurrency(std::string_view currency) {
  // Anything not recognised as yuan, including an empty or unknown currency, gives the dollar
  // table.
  const auto& rows = normalizeOrcaLumePricingCurrency(currency) == "CNY" ? cnyRows() : usdRows();
  PriceTable out;
  for (const OfficialRow& row : rows) out[std::string(row.model)] = row.price;
  return out;
}

PriceTable OrcaLumeV4PricesForLanguage(std::string_view language) {
  return OrcaLumeV4PricesForCurrency(normalizeOrcaLumePricingLanguage(language) == "zh" ? "CNY"
                                                                                        : "USD");
}

PriceTable orcaLumeV4PricesForConfig(const Config* cfg) {
  return OrcaLumeV4PricesForCurrency(OrcaLumeOfficialPricingCurrency(cfg));
}

// Finds a trimmed, case-sensitive model name, and returns no value for a model without an official
// row.
std::optional<provider::Pricing> orcaLumeV4PriceForModel(std::string_view currency,
                                                         std::string_view model) {
  PriceTable table = OrcaLumeV4PricesForCurrency(currency);
  auto it = table.find(base::Trimmed(model));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string normalizeOrcaLumePricingCurrency(std::string_view currency) {
  std::string c = base::ToUpperASCII(base::TrimSpace(currency));
  // The two yen signs are different characters, normal and full width, so both are listed.
  if (c == "CNY" || c == "CNH" || c == "RMB" || c == "¥" || c == "￥") return "CNY";
  if (c == "USD" || c == "US$" || c == "$") return "USD";
  return "";
}

std::string normalizeOrcaLumePricingLanguage(std::string_view language) {
  std::string l = base::ToLowerASCII(base::TrimSpace(language));
  // The count must match the names. With a larger count the spare elements would be empty views,
  // and a blank language would then match as "zh".
  static constexpr std::array<std::string_view, 10> zh = {
      "zh", "cn", "zh-cn", "zh-hk", "zh-mo", "zh-tw", "zh-hans", "zh-hant", "chinese", "中文"};
  static constexpr std::array<std::string_view, 4> en = {"en", "en-us", "en-gb", "english"};
  for (std::string_view v : zh) {
    if (l == v) return "zh";
  }
  for (std::string_view v : en) {
    if (l == v) return "en";
  }
  return "";
}

// The first setting that decides wins: desktop currency, desktop language, general language, then
// dollars. A desktop language of "en" with a general language of "zh" gives USD, because the
// desktop value ends the search.
std::string OrcaLumeOfficialPricingCurrency(const Config* cfg) {
  if (cfg == nullptr) return "USD";
  if (std::string c = DesktopCurrency(cfg); !c.empty()) return c;
  const std::string desktop_lang = normalizeOrcaLumePricingLanguage(cfg->desktop.language);
  if (desktop_lang == "zh") return "CNY";
  if (desktop_lang == "en") return "USD";
  if (normalizeOrcaLumePricingLanguage(cfg->language) == "zh") return "CNY";
  return "USD";
}

std::string OrcaLumeOfficialPricingLanguage(const Config* cfg) {
  return OrcaLumeOfficialPricingCurrency(cfg) == "CNY" ? "zh" : "en";
}

// True when neither desktop setting is given and the general language is "auto", so a detected
// currency can't displace an explicit choice.
bool DesktopPricingFollowsDetectedLocale(const Config* cfg) {
  return cfg != nullptr && DesktopCurrency(cfg).empty() && DesktopLanguage(cfg).empty() &&
         NormalizeLanguage(cfg->language) == "auto";
}

void ApplyRuntimeAutoPricingCurrency(Config* cfg, std::string_view detected_currency) {
  if (!DesktopPricingFollowsDetectedLocale(cfg)) return;
  std::string currency = normalizeOrcaLumePricingCurrency(detected_currency);
  // An unrecognised currency leaves the configuration untouched.
  if (currency.empty()) return;
  cfg->desktop.currency = currency;
  // Passes false directly, since the currency just stored is a detected one and must not override
  // entries with a recorded currency.
  applyOrcaLumeOfficialDefaultPricingWithOverride(cfg, false);
}

void ApplyOrcaLumeOfficialDefaultPricing(Config* cfg) { applyOrcaLumeOfficialDefaultPricing(cfg); }

void applyOrcaLumeOfficialDefaultPricing(Config* cfg) {
  if (cfg == nullptr) return;
  // An explicit desktop currency forces the refresh on entries with a recorded currency too.
  applyOrcaLumeOfficialDefaultPricingWithOverride(cfg, !DesktopCurrency(cfg).empty());
}

void applyOrcaLumeOfficialDefaultPricingWithOverride(Config* cfg, bool force) {
  if (cfg == nullptr) return;
  const std::string currency = OrcaLumeOfficialPricingCurrency(cfg);
  for (ProviderEntry& e : cfg->providers) {
    if (!isOfficialVendorEntry(e)) continue;
    if (!force && !e.persisted_official_currency.empty()) continue;
    // Prices that differ from the official rows count as custom and stay. With yuan chosen, an
    // input price of 0.14 for the flash model becomes 1.0, but 0.15 is kept.
    if (e.price && isKnownOrcaLumeOfficialPricing(e.model, &*e.price)) {
      if (auto official = orcaLumeV4PriceForModel(currency, e.model)) e.price = *official;
    }
    for (auto& [model, price] : e.prices) {
      if (!isKnownOrcaLumeOfficialPricing(model, &price)) continue;
      if (auto official = orcaLumeV4PriceForModel(currency, model)) price = *official;
    }
  }
}

bool isKnownOrcaLumeOfficialPricing(std::string_view model, const provider::Pricing* price) {
  const std::string m = base::Trimmed(model);
  if (m.empty() || price == nullptr) return false;
  // Looks in both currencies, so that a price written under the earlier currency is still
  // recognised when the currency changes.
  for (const auto* rows : {&cnyRows(), &usdRows()}) {
    for (const OfficialRow& row : *rows) {
      if (row.model == m && row.price == *price) return true;
    }
  }
  return false;
}

bool isOfficialVendorEntry(const ProviderEntry& entry) {
  auto host = urlHostname(base::TrimSpace(entry.base_url));
  // Requires the exact API host, which is narrower than IsOrcaLume: another subdomain passes there
  // but not here.
  return host && !host->empty() && *host == vendorhost::OfficialAPIHost();
}

bool isStandardOrcaLumeProviderTemplate(const ProviderEntry& entry) {
  return isOfficialVendorEntry(entry) && base::TrimSpace(entry.api_key_env) == OfficialAPIKeyEnv &&
         base::TrimSpace(entry.balance_url) == OfficialBalanceURL &&
         entry.context_window == OfficialContextWindow;
}

// Returns a currency only if each priced model has an official price and all agree on the
// currency. One model in dollars and one in yuan gives "", as does a model without a price.
std::string completeOrcaLumeOfficialPricingCurrency(const ProviderEntry& entry) {
  const StringList models = pricedModels(entry);
  if (models.size() == 1 && entry.price &&
      isKnownOrcaLumeOfficialPricing(models[0], &*entry.price)) {
    return normalizeOrcaLumePricingCurrency(entry.price->Currency);
  }
  // A single price still set at this point is either custom or stands beside several models, so no
  // currency can be claimed for the whole entry.
  if (models.empty() || entry.price) return "";
  std::string currency;
  for (const std::string& m : models) {
    auto it = entry.prices.find(base::Trimmed(m));
    if (it == entry.prices.end() || !isKnownOrcaLumeOfficialPricing(m, &it->second)) return "";
    std::string c = normalizeOrcaLumePricingCurrency(it->second.Currency);
    if (currency.empty()) {
      currency = c;
    } else if (c != currency) {
      return "";
    }
  }
  return currency;
}

void markPersistedOrcaLumeOfficialPricing(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& e : cfg->providers) {
    if (!isOfficialVendorEntry(e)) continue;
    // Replaces any earlier record, so an entry whose prices have since been customised loses its
    // mark.
    e.persisted_official_currency = completeOrcaLumeOfficialPricingCurrency(e);
    // A current file holding the untouched template follows the automatic currency.
    if (cfg->config_version >= CurrentConfigVersion && isStandardOrcaLumeProviderTemplate(e)) {
      e.persisted_official_currency.clear();
    }
  }
}

void resetOrcaLumeOfficialPricing(ProviderEntry& entry, const PriceTable& table) {
  entry.price.reset();
  const std::string model = base::Trimmed(entry.model);
  // An entry with just one model name takes its price in the single field, and the table is
  // emptied so that the two can't disagree.
  if (!model.empty() && entry.models.empty()) {
    if (auto it = table.find(model); it != table.end()) {
      entry.price = it->second;
      entry.prices.clear();
      return;
    }
  }
  const StringList models = pricedModels(entry);
  for (const auto& [name, price] : table) {
    for (const std::string& m : models) {
      // Compared without trimming, so a listed name with stray spaces gets no price here. Rows for
      // models outside the table are kept.
      if (m == name) {
        entry.prices[name] = price;
        break;
      }
    }
  }
}

void resetOfficialProviderPricingDefaults(Config* cfg) {
  if (cfg == nullptr) return;
  // Computed once, since the currency depends on settings that the loop does not change.
  const PriceTable table = orcaLumeV4PricesForConfig(cfg);
  for (ProviderEntry& e : cfg->providers) {
    if (isOfficialVendorEntry(e)) resetOrcaLumeOfficialPricing(e, table);
  }
}

provider::Pricing mimoV25Price() { return {0.02, 1.0, 2.0, std::string(kYuan)}; }
provider::Pricing mimoV25ProPrice() { return {0.025, 3.0, 6.0, std::string(kYuan)}; }
provider::Pricing mimoV2FlashPrice() { return {0.07, 0.7, 2.1, std::string(kYuan)}; }
provider::Pricing longCat20Price() { return {0.04, 2.0, 8.0, std::string(kYuan)}; }

// Several names share one price, and names not matched here get no row. Keys keep the caller's
// spelling, while matching uses the trimmed, case-sensitive name.
PriceTable mimoDomesticPrices(const StringList& models) {
  PriceTable out;
  for (const std::string& m : models) {
    const std::string t = base::Trimmed(m);
    if (t == "mimo-v2.5" || t == "mimo-v2-omni") {
      out[m] = mimoV25Price();
    } else if (t == "mimo-v2-pro" || t == "mimo-v2.5-pro") {
      out[m] = mimoV25ProPrice();
    } else if (t == "mimo-v2-flash") {
      out[m] = mimoV2FlashPrice();
    }
  }
  return out;
}

PriceTable longCat20Prices(const StringList& models) {
  return setPrices(models, "LongCat-2.0", longCat20Price());
}

}  // namespace kestovan::config
