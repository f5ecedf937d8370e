/*
 * Brings provider entries from older curated forms up to current model lists, context windows,
 * prices and overrides, editing the configuration in memory. A normalize function walks
 * cfg->providers, drops entries that fail its guards, and hands the rest to merge helpers that
 * mostly fill gaps instead of replacing what is set. The catalogue functions serve as both guards
 * and replacements, so their order and spelling matter. Base URLs, model lists and names pass
 * through the shared helpers at the end, which trim blanks. The MiMo path also collects model
 * references first and appends tables for provider names that no entry has, then runs the
 * catalogue pass again over them.
 */
#include "config/load/upgrades.h"

#include <algorithm>

#include "base/format.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "config/pricing/presets.h"
#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

namespace vh = vendorhost;

// Folding covers ASCII letters only. Used for kinds and override keys, so " OpenAI " equals
// "openai"; model lists and base URLs are compared exactly instead.
bool equalFoldTrimmed(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(base::TrimSpace(a)) == base::ToLowerASCII(base::TrimSpace(b));
}

// Joins the parts as they are: path must begin with a slash, and must not end with one, because
// the result is compared with base URLs whose trailing slashes were stripped.
std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// The preset id of a table, or its name when it has none (tables written before preset ids).
std::string presetIDOrName(const ProviderEntry& e) {
  std::string id = base::Trimmed(e.preset_id);
  return id.empty() ? base::Trimmed(e.name) : id;
}

bool baseURLIs(const ProviderEntry& e, std::string_view expected) {
  // Only the entry's URL is normalised, so expected must already be trimmed and free of a trailing
  // slash. Letter case counts: an upper-case host does not match.
  return normalizedBaseURLForMigration(e.base_url) == expected;
}

const std::set<std::string, std::less<>>& legacyMimoNames() {
  static const std::set<std::string, std::less<>> names = {
      "mimo", "mimo-api", "mimo-pro", "mimo-flash", "xiaomi-mimo", "xiaomi_mimo", "mimo-token-plan",
  };
  return names;
}

// The Qwen pass looks up presets only for these ids, so a table of another preset is left alone
// even when it has no context window.
const StringList& qwenPresetIDs() {
  static const StringList ids = {
      "qwen-cn",
      "qwen-global",
      "qwen-coding-plan-cn",
      "qwen-coding-plan-global",
      "qwen-coding-plan-cn-anthropic",
      "qwen-coding-plan-global-anthropic",
  };
  return ids;
}

// default_effort "max" has to be among the efforts passed in, because the merge sets a default
// only when the entry's effort list contains it. Both callers include it.
ProviderModelOverride kimiK3Override(StringList efforts) {
  ProviderModelOverride o;
  o.reasoning_protocol = "openai";
  o.supported_efforts = std::move(efforts);
  o.default_effort = "max";
  o.context_window = 1048576;
  return o;
}

// The Kimi K3 upgrade of one table (its preconditions already checked).
void upgradeToKimiK3(ProviderEntry& e, const StringList& catalog,
                     const std::optional<StringList>& legacy_vision,
                     const ProviderModelOverride& tmpl) {
  e.models = catalog;
  // The vision list is compared with the legacy list passed in, not with e.models, which already
  // holds the new catalogue here.
  e.vision_models = migrateKimiK3VisionModels(e.vision_models, legacy_vision);
  mergeMissingKimiK3Override(e, tmpl);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Catalogues.

const StringList& longCatModels() {
  static const StringList l = {"LongCat-2.0"};
  return l;
}

// Compared with an entry's models as a whole, so order counts too: a list that was reordered,
// shortened or extended is taken as the user's own and not upgraded.
const StringList& legacyKimiCatalog() {
  static const StringList l = {"kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6",
                               "kimi-k2.5"};
  return l;
}

const StringList& currentKimiCatalog() {
  static const StringList l = {"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6",
                               "kimi-k2.5"};
  return l;
}

const StringList& legacyOpenCodeGoCatalog() {
  static const StringList l = {"glm-5.2",       "glm-5.1",         "kimi-k2.7-code",
                               "kimi-k2.6",     "orcalume-v4-pro", "orcalume-v4-flash",
                               "mimo-v2.5-pro", "mimo-v2.5"};
  return l;
}

const StringList& currentOpenCodeGoCatalog() {
  static const StringList l = {"glm-5.2",           "glm-5.1",       "kimi-k3",
                               "kimi-k2.7-code",    "kimi-k2.6",     "orcalume-v4-pro",
                               "orcalume-v4-flash", "mimo-v2.5-pro", "mimo-v2.5"};
  return l;
}

// The first id becomes the entry's `model` when applyLegacyMimoCatalog merges this list, so
// reordering it changes the resulting tables.
const StringList& legacyMimoAPIModels() {
  static const StringList l = {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"};
  return l;
}

const StringList& legacyMimoAPIVisionModels() {
  static const StringList l = {"mimo-v2.5", "mimo-v2-omni"};
  return l;
}

const StringList& legacyMimoTokenPlanModels() {
  static const StringList l = {"mimo-v2.5-pro", "mimo-v2.5"};
  return l;
}

const StringList& legacyMimoTokenPlanVisionModels() {
  static const StringList l = {"mimo-v2.5"};
  return l;
}

// ---------------------------------------------------------------------------------------------
// Upgrades.

bool normalizeLegacyLongCatContextWindows(Config* cfg) {
  if (cfg == nullptr) return false;
  bool changed = false;
  for (ProviderEntry& e : cfg->providers) {
    // Doubles as the stop for repeated runs: an upgraded entry has 1048576 and is skipped. A
    // window the user chose, such as 200000, is skipped as well.
    if (e.context_window != 131072) continue;
    const std::string preset = base::Trimmed(e.preset_id);
    std::string kind, url;
    if (preset == "longcat-openai") {
      kind = "openai";
      url = https(vh::LongCatAPI, "/openai/v1");
    } else if (preset == "longcat-anthropic") {
      kind = "anthropic";
      url = https(vh::LongCatAPI, "/anthropic");
    } else {
      continue;
    }
    // Kind and URL tolerate blanks, and kind also letter case, but the remaining checks are exact:
    // a set `model` or a default of "longcat-2.0" marks the table as edited.
    if (!equalFoldTrimmed(e.kind, kind) || !baseURLIs(e, url) || e.models != longCatModels() ||
        !e.model.empty() || e.default_model != "LongCat-2.0") {
      continue;
    }
    e.context_window = 1048576;
    changed = true;
  }
  return changed;
}

std::string qwenPresetIDForMigration(const ProviderEntry& entry) {
  std::string id = presetIDOrName(entry);
  const StringList& ids = qwenPresetIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end() ? id : "";
}

void mergeMissingQwenContextOverrides(
    ProviderEntry& entry, const std::map<std::string, ProviderModelOverride>& overrides) {
  for (const auto& [model, tmpl] : overrides) {
    // Looks for a key the entry already uses for this model in another spelling. The map orders
    // keys by exact text, so a plain lookup would miss " QWEN3-MAX-2026-01-23 " and add a second
    // override for the same model.
    std::string key = model;
    for (const auto& [existing, _] : entry.model_overrides) {
      if (equalFoldTrimmed(existing, model)) {
        key = existing;
        break;
      }
    }
    // Creates an empty override when the model has none. Only the window is filled, and only when
    // it is 0: a user's 99 stays, and other template fields are not copied.
    ProviderModelOverride& o = entry.model_overrides[key];
    if (o.context_window == 0) o.context_window = tmpl.context_window;
  }
}

bool normalizeLegacyQwenContextWindows(Config* cfg) {
  if (cfg == nullptr) return false;
  bool changed = false;
  for (ProviderEntry& e : cfg->providers) {
    if (e.context_window != 0) continue;
    const std::string id = qwenPresetIDForMigration(e);
    if (id.empty()) continue;
    auto [preset, found] = CuratedProviderPreset(id);
    // With no entry, or several, there is no single template to compare the table with, so it is
    // left as it is.
    if (!found || preset.Entries.size() != 1) continue;
    const ProviderEntry& t = preset.Entries[0];
    // Both URLs are normalised, so a trailing slash in either the table or the preset does not
    // prevent a match. The model list must equal the preset's current one, since this upgrade adds
    // windows and not models.
    if (!equalFoldTrimmed(e.kind, t.kind) ||
        normalizedBaseURLForMigration(e.base_url) != normalizedBaseURLForMigration(t.base_url) ||
        e.models != t.models || !base::TrimSpace(e.model).empty()) {
      continue;
    }
    e.context_window = t.context_window;
    mergeMissingQwenContextOverrides(e, t.model_overrides);
    changed = true;
  }
  return changed;
}

std::optional<StringList> migrateKimiK3VisionModels(const std::optional<StringList>& vision,
                                                    const std::optional<StringList>& legacy) {
  // A list that is present but empty differs from an absent one: it is the entry's own choice and
  // is kept when legacy is a non-empty catalogue. An absent list falls through and becomes just
  // "kimi-k3".
  if (vision && (!legacy || *vision != *legacy)) return vision;
  return mergeModelLists({"kimi-k3"}, vision.value_or(StringList{}));
}

void mergeMissingKimiK3Override(ProviderEntry& entry, const ProviderModelOverride& tmpl) {
  std::string key = "kimi-k3";
  for (const auto& [existing, _] : entry.model_overrides) {
    if (equalFoldTrimmed(existing, "kimi-k3")) {
      key = existing;
      break;
    }
  }
  ProviderModelOverride& o = entry.model_overrides[key];
  if (base::TrimSpace(o.reasoning_protocol).empty()) o.reasoning_protocol = tmpl.reasoning_protocol;
  // Efforts are filled before the default is considered, because the next check reads them. An
  // entry without efforts gets the template's list and then "max"; one limited to {"low"} keeps
  // that list and gets no default, as "max" is not in it.
  if (o.supported_efforts.empty()) o.supported_efforts = tmpl.supported_efforts;
  if (base::TrimSpace(o.default_effort).empty() &&
      containsString(normalizedEffortLevels(o.supported_efforts),
                     normalizeEffortLevel(tmpl.default_effort))) {
    o.default_effort = tmpl.default_effort;
  }
  // Zero and negative windows both count as missing.
  if (o.context_window < 1) o.context_window = tmpl.context_window;
}

bool normalizeLegacyKimiK3Catalog(Config* cfg) {
  if (cfg == nullptr) return false;
  const ProviderModelOverride tmpl = kimiK3Override({"low", "high", "max"});
  bool changed = false;
  for (ProviderEntry& e : cfg->providers) {
    const std::string id = presetIDOrName(e);
    std::string url;
    if (id == "kimi-cn") {
      url = https(vh::KimiCNAPI, "/v1");
    } else if (id == "kimi-global") {
      url = https(vh::KimiGlobalAPI, "/v1");
    } else {
      continue;
    }
    // The URL has to belong to the region the id names: a "kimi-cn" table pointing at the global
    // host is skipped. After the upgrade the models no longer equal the legacy catalogue, so a
    // second run passes the table by.
    if (!isOpenAIProviderKind(&e) || !baseURLIs(e, url) || e.models != legacyKimiCatalog() ||
        !base::TrimSpace(e.model).empty()) {
      continue;
    }
    upgradeToKimiK3(e, currentKimiCatalog(), legacyKimiCatalog(), tmpl);
    changed = true;
  }
  return changed;
}

bool normalizeLegacyOpenCodeGoKimiK3Catalog(Config* cfg) {
  if (cfg == nullptr) return false;
  const std::string url = https(vh::OpenCode, "/zen/go/v1");
  for (ProviderEntry& e : cfg->providers) {
    if (presetIDOrName(e) != "opencode-go" || !isOpenAIProviderKind(&e) || !baseURLIs(e, url) ||
        e.models != legacyOpenCodeGoCatalog() || !base::TrimSpace(e.model).empty()) {
      continue;
    }
    // Passing no legacy list means a vision list already present is kept whatever it holds. The
    // return right after limits one call to the first matching table; later matches stay
    // unchanged.
    upgradeToKimiK3(e, currentOpenCodeGoCatalog(), std::nullopt, kimiK3Override({"high", "max"}));
    return true;
  }
  return false;
}

bool applyLegacyMimoCatalog(ProviderEntry* entry, const StringList& models,
                            const StringList& vision_models, std::string_view default_model) {
  if (entry == nullptr || models.empty()) return false;
  ProviderEntry& e = *entry;
  // The old values are copied before the edits so that the return expression can tell a real
  // change from a rewrite with equal values.
  const StringList before_models = e.models;
  const StringList before_vision = e.vision_models.value_or(StringList{});
  const std::string before_model = e.model;
  const std::string before_default = e.default_model;
  const int64_t before_window = e.context_window;
  const bool before_no_proxy = e.no_proxy;
  const size_t before_prices = e.prices.size();

  // Taken before `model` is overwritten below. Otherwise a table with only model "mimo-v2.5" would
  // lose that choice; this way it becomes the default while `model` turns into "mimo-v2.5-pro".
  std::string preferred = base::Trimmed(e.default_model);
  if (preferred.empty()) preferred = base::Trimmed(e.model);

  // The catalogue comes first, so its first non-blank id becomes `model`, and models of the entry
  // that it lacks follow at the end. The merge is finished before e.models is replaced, because
  // ModelList reads the entry.
  StringList merged = mergeModelLists(models, ModelList(&e));
  if (merged.empty()) return false;  // a catalogue of blanks
  e.models = std::move(merged);
  e.model = e.models.front();
  e.default_model = firstKnownModel(preferred, e.models, default_model);
  e.vision_models = mergeModelLists(vision_models, e.vision_models.value_or(StringList{}));
  if (e.context_window <= 0) e.context_window = backfillOfficialContextWindow;
  e.no_proxy = true;
  // Prices come from the catalogue passed in, not from the merged list. try_emplace leaves a price
  // the entry already has untouched and adds only the missing models.
  PriceTable domestic = mimoDomesticPrices(models);
  if (!e.prices.empty()) {
    for (auto& [model, price] : domestic) e.prices.try_emplace(model, price);
  } else {
    e.prices = std::move(domestic);
  }

  // Comparing the number of prices is enough, since existing ones are not altered and an addition
  // makes the map larger. The vision list holds a value here because it was assigned above; an
  // absent list counted as empty.
  return e.models != before_models || *e.vision_models != before_vision ||
         e.default_model != before_default || e.model != before_model ||
         e.context_window != before_window || e.no_proxy != before_no_proxy ||
         e.prices.size() != before_prices;
}

bool normalizeLegacyMimoProviderCatalogs(Config* cfg) {
  if (cfg == nullptr) return false;
  bool changed = false;
  for (ProviderEntry& e : cfg->providers) {
    // An entry with a `models` list is left alone, so this pass does not touch its own results
    // again. The host then picks the catalogue, not the name: "xiaomi_mimo" on the token-plan host
    // gets the two-model list.
    if (legacyMimoProviderName(e.name).empty() || !e.models.empty()) continue;
    const std::string host = officialProviderHost(e.base_url);
    if (host == vh::MimoDirect) {
      changed |= applyLegacyMimoCatalog(&e, legacyMimoAPIModels(), legacyMimoAPIVisionModels(),
                                        "mimo-v2.5-pro");
    } else if (host == vh::MimoTokenPlanCN) {
      changed |= applyLegacyMimoCatalog(&e, legacyMimoTokenPlanModels(),
                                        legacyMimoTokenPlanVisionModels(), "mimo-v2.5-pro");
    }
  }
  return changed;
}

StringList legacyMimoConfigRefs(const Config& cfg) {
  StringList refs = {cfg.default_model, cfg.agent.planner_model, cfg.agent.subagent_model,
                     cfg.bot.model};
  for (const auto& [_, ref] : cfg.agent.subagent_models) refs.push_back(ref);
  for (const BotConnectionConfig& c : cfg.bot.connections) refs.push_back(c.model);
  // These values may be bare provider names such as "mimo-token-plan"; the reference lookup
  // accepts them because it tries text without a slash as a provider name first.
  if (cfg.desktop.provider_access) {
    refs.insert(refs.end(), cfg.desktop.provider_access->begin(),
                cfg.desktop.provider_access->end());
  }
  return refs;
}

bool normalizeLegacyMimoCustomProviders(Config* cfg) {
  if (cfg == nullptr) return false;
  return normalizeLegacyMimoCustomProvidersForRefs(cfg, legacyMimoConfigRefs(*cfg));
}

bool normalizeLegacyMimoCustomProvidersForRefs(Config* cfg, const StringList& refs) {
  if (cfg == nullptr) return false;
  // The set drops duplicate references and fixes the order of the appended tables: by name, not by
  // where the reference was found.
  std::set<std::string> names;
  for (const std::string& ref : refs) {
    if (std::string name = legacyMimoProviderNameForRef(ref); !name.empty()) names.insert(name);
  }
  bool changed = normalizeLegacyMimoProviderCatalogs(cfg);
  for (const std::string& name : names) {
    if (Provider(cfg, name) != nullptr) continue;
    cfg->providers.push_back(legacyMimoCustomProvider(name));
    changed = true;
  }
  // Runs again for the tables just appended: a single-model one such as "mimo-flash" has no
  // `models` yet and gets its host's catalogue here. With |= the call is made even when changed is
  // already true.
  changed |= normalizeLegacyMimoProviderCatalogs(cfg);
  return changed;
}

std::string legacyMimoProviderName(std::string_view name) {
  std::string t = base::Trimmed(name);
  return legacyMimoNames().contains(t) ? t : "";
}

std::string legacyMimoProviderNameForRef(std::string_view ref) {
  const std::string r = base::Trimmed(ref);
  if (r.empty()) return "";
  const size_t slash = r.find('/');
  // Without a slash, find gives npos and substr takes the whole reference, so a bare provider name
  // is recognised as well.
  if (std::string name = legacyMimoProviderName(r.substr(0, slash)); !name.empty()) return name;
  // A reference with another provider part belongs to that provider, so "gw/mimo-v2.5-pro" must
  // not reach the bare model ids below.
  if (slash != std::string::npos) return "";
  if (r == "mimo-v2.5") return "mimo-flash";
  if (r == "mimo-v2-omni") return "mimo-api";
  if (r == "mimo-v2.5-pro") return "mimo-pro";
  return "";
}

ProviderEntry legacyMimoCustomProvider(std::string_view name) {
  const std::string n = base::Trimmed(name);
  ProviderEntry e;
  e.kind = "openai";
  e.api_key_env = "MIMO_API_KEY";
  e.no_proxy = true;
  const std::string token_plan = https(vh::MimoTokenPlanCN, "/v1");
  // A catalogue of models on one host.
  auto catalogue = [&](std::string base_url, const StringList& models, const StringList& vision) {
    e.name = n;
    e.base_url = std::move(base_url);
    e.models = models;
    e.default_model = "mimo-v2.5-pro";
    e.vision_models = vision;
    e.context_window = backfillOfficialContextWindow;
    e.prices = mimoDomesticPrices(e.models);
  };
  // A single model on the token-plan host.
  auto single = [&](std::string provider_name, std::string model, provider::Pricing price) {
    e.name = std::move(provider_name);
    e.base_url = token_plan;
    e.model = std::move(model);
    e.context_window = OfficialContextWindow;
    e.price = std::move(price);
  };
  if (n == "mimo" || n == "mimo-api" || n == "xiaomi-mimo" || n == "xiaomi_mimo") {
    catalogue(https(vh::MimoDirect, "/v1"), legacyMimoAPIModels(), legacyMimoAPIVisionModels());
  } else if (n == "mimo-token-plan") {
    catalogue(token_plan, legacyMimoTokenPlanModels(), legacyMimoTokenPlanVisionModels());
  } else if (n == "mimo-flash") {
    single(n, "mimo-v2.5", mimoV25Price());
  } else {
    // Also takes any name not matched above, and names the entry "mimo-pro" instead of using the
    // argument.
    single("mimo-pro", "mimo-v2.5-pro", mimoV25ProPrice());
  }
  return e;
}

std::string legacyOfficialProviderModel(std::string_view name) {
  const std::string n = base::Trimmed(name);
  // Must precede the set lookup: "mimo-flash" is in that set too and would otherwise get
  // "mimo-v2.5-pro".
  if (n == "mimo-flash") return "mimo-v2.5";
  if (legacyMimoNames().contains(n)) return "mimo-v2.5-pro";
  if (n == "orcalume-pro") return std::string(OrcaLumeV4ProModel);
  if (n == "orcalume-flash") return std::string(OrcaLumeV4FlashModel);
  return "";
}

void normalizeLegacyProviderModels(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& e : cfg->providers) {
    // A `models` list of blanks counts as no model. Such an entry gets `model` filled in while the
    // blank list itself stays.
    if (providerHasAnyModel(e)) continue;
    if (std::string model = legacyOfficialProviderModel(e.name); !model.empty()) e.model = model;
  }
}

void ensureProviderModels(ProviderEntry& entry, const StringList& catalog,
                          std::string_view fallback_default) {
  if (!entry.models.empty()) return;
  StringList own;
  if (!entry.model.empty()) own.push_back(entry.model);
  StringList list = mergeModelLists(catalog, own);
  if (list.empty()) return;
  entry.model = list.front();
  // One model needs neither a list nor a default, so only `model` remains. {pro} merged with the
  // entry's own identical model ends here; a different own model makes two and is listed.
  if (list.size() == 1) {
    entry.models.clear();
    entry.default_model.clear();
    return;
  }
  // The default is chosen while list still has its contents; the move below empties it. Only
  // default_model is tried as the preference, not the entry's own `model`.
  entry.default_model = firstKnownModel(entry.default_model, list, fallback_default);
  entry.models = std::move(list);
}

void normalizeOfficialOrcaLumeModels(Config* cfg) {
  if (cfg == nullptr) return;
  const std::string flash(OrcaLumeV4FlashModel), pro(OrcaLumeV4ProModel);
  for (ProviderEntry& e : cfg->providers) {
    // Entries that use an official name but point at another host, such as a proxy, are left
    // alone.
    if (officialProviderHost(e.base_url) != vh::OfficialAPIHost()) continue;
    const std::string name = base::Trimmed(e.name);
    if (name == "orcalume") {
      // Flash is first in the list and also the fallback, so a bare "orcalume" table gets it as
      // both `model` and default.
      ensureProviderModels(e, {flash, pro}, flash);
    } else if (name == "orcalume-pro") {
      ensureProviderModels(e, {pro}, pro);
    } else if (name == "orcalume-flash") {
      ensureProviderModels(e, {flash}, flash);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Shared operations.

std::string normalizedBaseURLForMigration(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  return std::string(u);
}

std::string officialProviderHost(std::string_view url) {
  return urlHostname(base::TrimSpace(url)).value_or("");
}

std::string officialProviderKind(const ProviderEntry* entry) {
  if (entry == nullptr) return "";
  const std::string host = officialProviderHost(entry->base_url);
  // The empty check keeps a URL that did not parse from being matched by its empty host.
  return !host.empty() && host == vh::OfficialAPIHost() ? "orcalume" : "";
}

bool isOpenAIProviderKind(const ProviderEntry* entry) {
  return entry != nullptr && equalFoldTrimmed(entry->kind, "openai");
}

StringList mergeModelLists(const StringList& first, const StringList& second) {
  StringList out;
  for (const StringList* list : {&first, &second}) {
    for (const std::string& m : *list) {
      std::string t = base::Trimmed(m);
      // Searching the output list instead of using a set keeps first-seen order: {" a ", "", "b"}
      // with {"b", "c", "a"} gives a, b, c.
      if (!t.empty() && !containsString(out, t)) out.push_back(std::move(t));
    }
  }
  return out;
}

std::string firstKnownModel(std::string_view preferred, const StringList& list,
                            std::string_view fallback) {
  if (list.empty()) return "";
  // Only the preferred model is trimmed; list entries and the fallback are compared as given, so
  // callers pass lists that are already trimmed.
  const std::string p = base::Trimmed(preferred);
  if (containsString(list, p)) return p;
  if (containsString(list, fallback)) return std::string(fallback);
  return list.front();
}

bool providerHasAnyModel(const ProviderEntry& entry) {
  if (!base::TrimSpace(entry.model).empty()) return true;
  return std::any_of(entry.models.begin(), entry.models.end(),
                     [](const std::string& m) { return !base::TrimSpace(m).empty(); });
}

}  // namespace kestovan::config
