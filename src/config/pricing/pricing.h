// Built-in prices: the default vendor's official prices in yuan and US dollars, and the small
// price tables of the MiMo and LongCat models the curated presets carry. Official provider entries
// (those on the vendor's API host) follow the configuration's pricing currency, except prices the
// user chose; prices a file persisted in one currency stay until desktop.currency is set.
//
// Prices are per million tokens; `Currency` holds the symbol ("¥" or "$"). Every table is a new
// value on each call. Nothing here fails: a missing configuration or entry changes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "provider/types.h"

namespace kestovan::config {

using PriceTable = std::map<std::string, provider::Pricing>;

inline constexpr std::string_view OrcaLumeV4FlashModel = "orcalume-v4-flash";
inline constexpr std::string_view OrcaLumeV4ProModel = "orcalume-v4-pro";

// The two official models' prices: yuan when the currency normalises to CNY, else US dollars
// (also for an empty or unknown currency).
PriceTable OrcaLumeV4PricesForCurrency(std::string_view currency);
// The same chosen by a language: yuan for a Chinese one (normalizeOrcaLumePricingLanguage gives
// "zh"), else US dollars (also for an empty or unknown language).
PriceTable OrcaLumeV4PricesForLanguage(std::string_view language);
PriceTable orcaLumeV4PricesForConfig(const Config* cfg);
// The official price of the trimmed model in the currency, or none for another model.
std::optional<provider::Pricing> orcaLumeV4PriceForModel(std::string_view currency,
                                                         std::string_view model);

// "CNY" or "USD": desktop.currency when valid, else the language of desktop.language, else
// "CNY" for a Chinese `language`, else "USD"; "USD" for a missing configuration.
std::string OrcaLumeOfficialPricingCurrency(const Config* cfg);
// "zh" when the pricing currency is CNY, else "en".
std::string OrcaLumeOfficialPricingLanguage(const Config* cfg);
// Neither desktop.currency nor desktop.language is set, and `language` is "auto".
bool DesktopPricingFollowsDetectedLocale(const Config* cfg);
// When the configuration follows the detected locale, stores the detected currency (normalised;
// ignored when unknown) in desktop.currency of this configuration and re-prices without force.
void ApplyRuntimeAutoPricingCurrency(Config* cfg, std::string_view detected_currency);
// Re-prices official entries; forced exactly when desktop.currency is set.
void ApplyOrcaLumeOfficialDefaultPricing(Config* cfg);
void applyOrcaLumeOfficialDefaultPricing(Config* cfg);
// Replaces every known official price of an official entry by the model's official price in the
// pricing currency; entries with a persisted currency only when forced. Other prices stay.
void applyOrcaLumeOfficialDefaultPricingWithOverride(Config* cfg, bool force);
// On the configuration decoded from one file: marks each official entry with the currency its
// official prices are stored in (no mark for a current file holding the standard template).
void markPersistedOrcaLumeOfficialPricing(Config* cfg);
// Resets official entries to the official prices of the pricing currency (start-up upgrade).
void resetOfficialProviderPricingDefaults(Config* cfg);

// "CNY", "USD" or "" (CNY/CNH/RMB/¥/￥, USD/US$/$; trimmed, any letter case).
std::string normalizeOrcaLumePricingCurrency(std::string_view currency);
// "zh", "en" or "".
std::string normalizeOrcaLumePricingLanguage(std::string_view language);
// The trimmed model is an official model and the price equals its CNY or USD row exactly
// (numbers and currency symbol).
bool isKnownOrcaLumeOfficialPricing(std::string_view model, const provider::Pricing* price);
inline bool IsKnownOrcaLumeOfficialPricing(std::string_view model, const provider::Pricing* price) {
  return isKnownOrcaLumeOfficialPricing(model, price);
}
// Whether the entry's base URL host is the default vendor's API host.
bool isOfficialVendorEntry(const ProviderEntry& entry);
// The untouched built-in official provider: official host, ORCALUME_API_KEY, the built-in
// balance URL and a context window of 1000000.
bool isStandardOrcaLumeProviderTemplate(const ProviderEntry& entry);
// The currency ("CNY"/"USD") the entry stores official prices in, or "".
std::string completeOrcaLumeOfficialPricingCurrency(const ProviderEntry& entry);
void resetOrcaLumeOfficialPricing(ProviderEntry& entry, const PriceTable& table);

// The MiMo and LongCat price sets (yuan).
provider::Pricing mimoV25Price();
provider::Pricing mimoV25ProPrice();
provider::Pricing mimoV2FlashPrice();
provider::Pricing longCat20Price();
// For each listed model whose trimmed name has a price, that price keyed by the name as listed.
PriceTable mimoDomesticPrices(const StringList& models);
PriceTable longCat20Prices(const StringList& models);

}  // namespace kestovan::config
