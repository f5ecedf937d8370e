// Upgrades of provider tables written from older curated presets. A table is recognised by its
// preset id (or name), kind, base URL and exact old model list, and brought to the current
// catalogue; tables the user changed are left alone. Also: model lists for the old single-model
// official entries, and MiMo tables re-created for model references that still name them.
//
// Every operation works in memory on the configuration given (null: no effect, false) and reports
// whether it changed anything, so the edit path can save the file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Catalogues.

const StringList& longCatModels();            // "LongCat-2.0"
const StringList& legacyKimiCatalog();        // before kimi-k3
const StringList& currentKimiCatalog();       // "kimi-k3" first
const StringList& legacyOpenCodeGoCatalog();  // before kimi-k3
const StringList& currentOpenCodeGoCatalog();
const StringList& legacyMimoAPIModels();        // "mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"
const StringList& legacyMimoAPIVisionModels();  // "mimo-v2.5", "mimo-v2-omni"
const StringList& legacyMimoTokenPlanModels();  // "mimo-v2.5-pro", "mimo-v2.5"
const StringList& legacyMimoTokenPlanVisionModels();  // "mimo-v2.5"

// The context window of list-style MiMo tables and of official entries that have none.
inline constexpr int64_t backfillOfficialContextWindow = 1048576;

// ---------------------------------------------------------------------------------------------
// Upgrades.

// LongCat tables of 131072 tokens with the untouched preset catalogue: 1048576.
bool normalizeLegacyLongCatContextWindows(Config* cfg);
// Qwen preset tables without a context window: the preset's window and per-model windows.
bool normalizeLegacyQwenContextWindows(Config* cfg);
// Kimi API tables with the pre-K3 catalogue: the current catalogue, "kimi-k3" vision and override.
bool normalizeLegacyKimiK3Catalog(Config* cfg);
// The first OpenCode Go table with the pre-K3 catalogue, likewise.
bool normalizeLegacyOpenCodeGoKimiK3Catalog(Config* cfg);
// MiMo tables of the older names without `models`: the MiMo catalogue of their host.
bool normalizeLegacyMimoProviderCatalogs(Config* cfg);
// Re-creates the MiMo tables the configuration's model references name, then upgrades them.
bool normalizeLegacyMimoCustomProviders(Config* cfg);
bool normalizeLegacyMimoCustomProvidersForRefs(Config* cfg, const StringList& refs);
// Tables without any model: the official model of their name, if any.
void normalizeLegacyProviderModels(Config* cfg);
// The official tables ("orcalume", "orcalume-pro", "orcalume-flash") without a model list.
void normalizeOfficialOrcaLumeModels(Config* cfg);

// ---------------------------------------------------------------------------------------------
// Supporting operations.

// The trimmed preset id, else the trimmed name, when it is a Qwen preset id; else "".
std::string qwenPresetIDForMigration(const ProviderEntry& entry);
// Fills the context windows of the template's per-model overrides that the entry lacks.
void mergeMissingQwenContextOverrides(
    ProviderEntry& entry, const std::map<std::string, ProviderModelOverride>& overrides);
// The vision list after the K3 upgrade: kept when present and (without a legacy list, or) other
// than the legacy list; else "kimi-k3" followed by it.
std::optional<StringList> migrateKimiK3VisionModels(const std::optional<StringList>& vision,
                                                    const std::optional<StringList>& legacy);
// Fills the missing fields of the entry's "kimi-k3" override (any spelling) from the template.
void mergeMissingKimiK3Override(ProviderEntry& entry, const ProviderModelOverride& tmpl);
// Merges a MiMo catalogue into an entry; whether anything changed (null or empty catalogue: no).
bool applyLegacyMimoCatalog(ProviderEntry* entry, const StringList& models,
                            const StringList& vision_models, std::string_view default_model);
// The trimmed name when it is an older MiMo provider name, else "".
std::string legacyMimoProviderName(std::string_view name);
// The older MiMo provider a reference names: its provider part, or for a bare MiMo model id the
// provider that served it; "" otherwise.
std::string legacyMimoProviderNameForRef(std::string_view ref);
// The re-created table of an older MiMo provider name.
ProviderEntry legacyMimoCustomProvider(std::string_view name);
// The model references whose MiMo tables must exist, in the order they are collected.
StringList legacyMimoConfigRefs(const Config& cfg);
// The official model an older official name stood for; "" for other names.
std::string legacyOfficialProviderModel(std::string_view name);
// Gives an entry without `models` the catalogue (plus its own model).
void ensureProviderModels(ProviderEntry& entry, const StringList& catalog,
                          std::string_view fallback_default);

// ---------------------------------------------------------------------------------------------
// Shared operations.

// Blanks trimmed, every trailing "/" removed.
std::string normalizedBaseURLForMigration(std::string_view url);
// The host of the trimmed URL, lower-cased, without port; "" when it does not parse.
std::string officialProviderHost(std::string_view url);
// "orcalume" for an entry on the default vendor's API host, else "".
std::string officialProviderKind(const ProviderEntry* entry);
// The trimmed kind is "openai" (any letter case).
bool isOpenAIProviderKind(const ProviderEntry* entry);
// The trimmed, non-empty entries of first then second, each once, in order.
StringList mergeModelLists(const StringList& first, const StringList& second);
// The trimmed preferred model when listed; else fallback when listed; else the first; "" for none.
std::string firstKnownModel(std::string_view preferred, const StringList& list,
                            std::string_view fallback);
// `model` or any `models` entry is not blank.
bool providerHasAnyModel(const ProviderEntry& entry);

}  // namespace kestovan::config
