/*
 * Edits the providers, access list and model references of a loaded Config in place.
 * normalizeDesktopOfficialProviderAccess drives the desktop side: it rewrites the access names,
 * creates the provider they call for and then moves references onto it, the rewritten list
 * deciding both later steps. The two backfill functions can run without it and take their currency
 * from officialEntryPricingCurrency. New entries are appended to cfg->providers, which may move
 * the vector's storage, so a pointer to an entry must not be used after an append.
 */
#include "config/load/backfill.h"

#include "base/format.h"
#include "config/accessors.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "config/pricing/presets.h"
#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

bool isOfficialEntry(const ProviderEntry& e) { return officialProviderKind(&e) == "orcalume"; }

// The desktop provider built from the template, its prices in the given currency.
ProviderEntry orcaLumeDesktopTemplate(std::string_view currency) {
  ProviderEntry e;
  e.name = std::string(OrcaLumeDesktopProviderName);
  e.kind = "openai";
  e.base_url = std::string(OfficialAPIBaseURL);
  e.default_model = std::string(OrcaLumeV4FlashModel);
  e.api_key_env = std::string(OfficialAPIKeyEnv);
  e.balance_url = std::string(OfficialBalanceURL);
  e.context_window = OfficialContextWindow;
  e.models = {std::string(OrcaLumeV4FlashModel), std::string(OrcaLumeV4ProModel)};
  e.prices = OrcaLumeV4PricesForCurrency(currency);
  return e;
}

// The desktop provider made from the flash provider's settings.
ProviderEntry officialProviderFromLegacy(const Config* cfg, const ProviderEntry& f) {
  // The template supplies the desktop name and any field not copied below. The connection and
  // reasoning settings then come from the flash entry, so a customised key variable or effort is
  // kept.
  ProviderEntry e = orcaLumeDesktopTemplate(OrcaLumeOfficialPricingCurrency(cfg));
  e.kind = f.kind;
  e.base_url = f.base_url;
  e.models_url = f.models_url;
  e.api_key_env = f.api_key_env;
  e.balance_url = f.balance_url;
  e.context_window = f.context_window;
  e.price = f.price;
  e.thinking = f.thinking;
  e.effort = f.effort;
  e.reasoning_protocol = f.reasoning_protocol;
  e.supported_efforts = f.supported_efforts;
  e.default_effort = f.default_effort;
  e.no_proxy = f.no_proxy;
  e.persisted_official_currency = f.persisted_official_currency;
  // Replaces the template's prices, because the flash entry may carry its own currency. With
  // desktop.currency unset and "CNY" persisted on f, the prices are in CNY whatever the
  // configuration would give.
  e.prices = OrcaLumeV4PricesForCurrency(officialEntryPricingCurrency(cfg, f));
  const std::string flash(OrcaLumeV4FlashModel);
  e.models = mergeModelLists({flash, std::string(OrcaLumeV4ProModel)}, ModelList(&f));
  e.default_model = firstKnownModel(flash, e.models, flash);
  return e;
}

// An existing provider of that exact name answers for the official access name only when it is
// itself official.
bool providerEntryMatchesCanonicalOfficialAccess(const ProviderEntry& e, std::string_view canon) {
  return canon == OrcaLumeDesktopProviderName && isOfficialEntry(e);
}

}  // namespace

std::string officialEntryPricingCurrency(const Config* cfg, const ProviderEntry& entry) {
  // An explicit desktop currency outranks the persisted one, which counts only while that setting
  // is empty.
  if (DesktopCurrency(cfg).empty() && !entry.persisted_official_currency.empty()) {
    return entry.persisted_official_currency;
  }
  return OrcaLumeOfficialPricingCurrency(cfg);
}

void backfillOrcaLumePro(Config* cfg) {
  if (cfg == nullptr) return;
  const std::string pro_model(OrcaLumeV4ProModel);
  // Either the name or the model is enough to stop, so a pro model offered under another
  // provider's name is not added twice.
  for (const ProviderEntry& e : cfg->providers) {
    if (e.name == OrcaLumeProProviderName || HasModel(&e, pro_model)) return;
  }
  const ProviderEntry* flash = nullptr;
  // There is no break, so the last matching entry is the one used.
  for (const ProviderEntry& e : cfg->providers) {
    if (HasModel(&e, OrcaLumeV4FlashModel) &&
        e.base_url.find(vendorhost::OfficialAPIHost()) != std::string::npos) {
      flash = &e;
    }
  }
  // A filled models list marks the newer form with several models. Such a configuration left the
  // pro model out of its list, and nothing is added.
  if (flash == nullptr || !flash->models.empty()) return;

  ProviderEntry pro;
  for (ProviderEntry& e : Default().providers) {
    if (e.name == OrcaLumeProProviderName) pro = std::move(e);
  }
  pro.api_key_env = flash->api_key_env;
  const std::string currency = officialEntryPricingCurrency(cfg, *flash);
  pro.price = orcaLumeV4PriceForModel(currency, pro_model);
  // The mark is copied only when the price really is in the flash entry's persisted currency. If
  // flash is marked "CNY" but the configuration yields "USD", the new entry is priced in USD and
  // stays unmarked. This is also the last use of flash before the append, which can invalidate it.
  if (currency == flash->persisted_official_currency) pro.persisted_official_currency = currency;
  cfg->providers.push_back(std::move(pro));
}

void backfillOrcaLumeOfficialPrices(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& e : cfg->providers) {
    // An entry with a single price of its own is skipped whole, since that price is the user's
    // choice for it.
    if (!isOfficialEntry(e) || e.price) continue;
    for (const auto& [model, price] :
         OrcaLumeV4PricesForCurrency(officialEntryPricingCurrency(cfg, e))) {
      // try_emplace keeps a price already set for a model, so only gaps are filled and a second
      // run changes nothing.
      if (HasModel(&e, model)) e.prices.try_emplace(model, price);
    }
  }
}

void ensureOrcaLumeOfficialProvider(Config* cfg) {
  if (cfg == nullptr) return;
  // Any provider of this name ends the work, official or not: one that points elsewhere is
  // returned untouched and no second entry is added.
  if (ProviderEntry* existing = Provider(cfg, OrcaLumeDesktopProviderName)) {
    if (isOfficialEntry(*existing) && existing->context_window < 1) {
      existing->context_window = OfficialContextWindow;
    }
    return;
  }
  const ProviderEntry* flash = Provider(static_cast<const Config*>(cfg), OrcaLumeFlashProviderName);
  ProviderEntry e = flash != nullptr
                        ? officialProviderFromLegacy(cfg, *flash)
                        : orcaLumeDesktopTemplate(OrcaLumeOfficialPricingCurrency(cfg));
  // Needed for the flash case: copying its context window can overwrite the template's value with
  // zero.
  if (e.context_window < 1) e.context_window = OfficialContextWindow;
  cfg->providers.push_back(std::move(e));
}

void normalizeDesktopOfficialProviderAccess(Config* cfg) {
  if (cfg == nullptr || !cfg->desktop.provider_access || cfg->desktop.provider_access->empty()) {
    return;
  }
  StringList access;
  for (const std::string& name : *cfg->desktop.provider_access) {
    // Two old names can map to one. A list of "orcalume-flash" and "orcalume-pro", both official,
    // gives "orcalume" twice and keeps it once, at the first position.
    std::string n = desktopProviderAccessNameForConfig(cfg, name);
    if (!n.empty() && !containsString(access, n)) access.push_back(std::move(n));
  }
  if (access.empty()) {
    // Only blank names: the same as no list at all.
    cfg->desktop.provider_access.reset();
  } else {
    cfg->desktop.provider_access = access;
  }
  // The provider has to exist before references are pointed at it. The access list was copied
  // above, not moved, because this line and the retargeting still read it.
  if (containsString(access, OrcaLumeDesktopProviderName)) ensureOrcaLumeOfficialProvider(cfg);
  normalizeLegacyMimoProviderCatalogs(cfg);
  retargetDesktopOfficialRefs(cfg, desktopProviderAccessMap(access));
}

std::string canonicalDesktopOfficialProviderName(std::string_view name) {
  std::string n = base::Trimmed(name);
  if (n == OrcaLumeFlashProviderName || n == OrcaLumeProProviderName) {
    return std::string(OrcaLumeDesktopProviderName);
  }
  return n;
}

std::string desktopProviderAccessNameForConfig(const Config* cfg, std::string_view name) {
  const std::string n = base::Trimmed(name);
  if (n.empty()) return "";
  std::string canon = canonicalDesktopOfficialProviderName(n);
  // Only the two old official names change under canonicalisation, so every other name returns
  // here without a provider lookup.
  if (canon == n) return canon;
  const ProviderEntry* p = Provider(cfg, n);
  // A name with no provider behind it takes the canonical form, since no user entry could be
  // confused with it.
  if (p == nullptr) return canon;
  return providerEntryMatchesCanonicalOfficialAccess(*p, canon) ? canon : n;
}

NameSet desktopProviderAccessMap(const StringList& names) {
  NameSet out;
  for (const std::string& name : names) {
    if (std::string n = base::Trimmed(name); !n.empty()) out.insert(std::move(n));
  }
  return out;
}

void retargetDesktopOfficialRefs(Config* cfg, const NameSet& access) {
  if (cfg == nullptr) return;
  cfg->default_model = retargetDesktopOfficialRef(cfg->default_model, access);
  cfg->agent.planner_model = retargetDesktopOfficialRef(cfg->agent.planner_model, access);
  cfg->agent.subagent_model = retargetDesktopOfficialRef(cfg->agent.subagent_model, access);
  for (auto& [_, ref] : cfg->agent.subagent_models) ref = retargetDesktopOfficialRef(ref, access);
}

// Splits at the first slash only, so "orcalume-flash/a/b" becomes "orcalume/a/b". A bare
// "orcalume-pro", or one with nothing after the slash, gets the pro model. References to other
// providers come back trimmed but otherwise unchanged, as do the old names while "orcalume" is not
// in access.
std::string retargetDesktopOfficialRef(std::string_view ref, const NameSet& access) {
  const std::string r = base::Trimmed(ref);
  if (r.empty()) return "";
  const size_t slash = r.find('/');
  const std::string provider_name = r.substr(0, slash);
  std::string_view default_model;
  if (provider_name == OrcaLumeProProviderName) {
    default_model = OrcaLumeV4ProModel;
  } else if (provider_name == OrcaLumeFlashProviderName) {
    default_model = OrcaLumeV4FlashModel;
  } else {
    return r;
  }
  if (!access.contains(OrcaLumeDesktopProviderName)) return r;
  // The npos test is required: adding one to npos wraps to zero, and the whole reference would be
  // taken as the model.
  std::string model = slash == std::string::npos ? "" : r.substr(slash + 1);
  if (base::TrimSpace(model).empty()) model = default_model;
  return std::string(OrcaLumeDesktopProviderName) + "/" + model;
}

}  // namespace kestovan::config
