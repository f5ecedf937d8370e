// The settings page's provider records: the configured providers, the official vendor's provider
// as a template that can be added, and the curated presets with their status against the user
// configuration; the small model-list functions the saving operations share; the catalogue
// fingerprint (a per-process token over the fields that decide a provider's model catalogue,
// handed back with a refreshed catalogue so a stale refresh is ignored); and the access-list
// edits.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace kestovan::config {
class CredentialResolver;
struct ProviderPreset;
}  // namespace kestovan::config

namespace kestovan::desktop {

// One model override as the page shows and sends it. JSON keys in order: "model",
// "reasoningProtocol", "thinking" (always "" in views, ignored on save), "supportedEfforts" (never
// null), "defaultEffort", "vision" (flag or null), "contextWindow" (left out when 0).
struct ProviderModelOverrideView {
  std::string Model;
  std::string ReasoningProtocol;
  std::string Thinking;
  std::vector<std::string> SupportedEfforts;
  std::string DefaultEffort;
  std::optional<bool> Vision;
  int64_t ContextWindow = 0;
};

// One provider as the settings page shows it and sends it back to be saved. JSON keys in field
// order; lists and maps never null; "keySource" and "keySourcePath" left out when empty.
struct ProviderView {
  std::string Name;                                   // "name"
  bool BuiltIn = false;                               // "builtIn"
  bool Added = false;                                 // "added"
  std::string Kind;                                   // "kind"
  std::string BaseURL;                                // "baseUrl"
  std::string ChatURL;                                // "chatUrl"
  std::vector<std::string> Models;                    // "models"
  std::vector<std::string> VisionModels;              // "visionModels"
  bool VisionModelsConfigured = false;                // "visionModelsConfigured"
  std::string ModelsURL;                              // "modelsUrl"
  std::string Default;                                // "default"
  std::string APIKeyEnv;                              // "apiKeyEnv"
  std::map<std::string, std::string> Headers;         // "headers"
  base::Json ExtraBody = base::Json::object();        // "extraBody"
  bool AuthHeader = false;                            // "authHeader"
  bool KeySet = false;                                // "keySet"
  bool RequiresKey = false;                           // "requiresKey"
  bool Configured = false;                            // "configured"
  std::string KeySource;                              // "keySource"
  std::string KeySourcePath;                          // "keySourcePath"
  std::string BalanceURL;                             // "balanceUrl"
  int64_t ContextWindow = 0;                          // "contextWindow"
  std::string ReasoningProtocol;                      // "reasoningProtocol"
  std::string Thinking;                               // "thinking"
  std::vector<std::string> SupportedEfforts;          // "supportedEfforts"
  std::string DefaultEffort;                          // "defaultEffort"
  std::vector<ProviderModelOverrideView> ModelOverrides;  // "modelOverrides"
  std::string ModelCatalogFingerprint;                // "modelCatalogFingerprint"
};

// One curated preset with its status. JSON keys in field order; the three lists never null;
// "keySource" and "keySourcePath" left out when empty.
struct ProviderPresetView {
  std::string ID;                               // "id"
  std::string Label;                            // "label"
  std::string Description;                      // "description"
  std::string KeyEnv;                           // "keyEnv"
  std::vector<std::string> ProviderNames;       // "providerNames"
  std::vector<std::string> Models;              // "models"
  bool Added = false;                           // "added"
  std::string Status;                           // "status"
  std::vector<std::string> StatusProviderNames;  // "statusProviderNames"
  bool KeySet = false;                          // "keySet"
  bool RequiresKey = false;                     // "requiresKey"
  bool Configured = false;                      // "configured"
  std::string KeySource;                        // "keySource"
  std::string KeySourcePath;                    // "keySourcePath"
};

// A refreshed catalogue sent back by the page. JSON keys: "name", "expectedFingerprint",
// "models", "default", "visionModels".
struct ProviderModelCatalogUpdate {
  std::string Name;
  std::string ExpectedFingerprint;
  std::vector<std::string> Models;
  std::string Default;
  std::vector<std::string> VisionModels;
};

base::Json ToJson(const ProviderModelOverrideView& v);
base::Json ToJson(const ProviderView& v);
base::Json ToJson(const ProviderPresetView& v);
base::Json ToJson(const ProviderModelCatalogUpdate& v);
// The records as the page sends them: missing keys keep their zero value, a key of the wrong type
// is an error naming it.
base::Result<ProviderModelOverrideView> ProviderModelOverrideViewFromJson(const base::Json& j);
base::Result<ProviderView> ProviderViewFromJson(const base::Json& j);
base::Result<ProviderModelCatalogUpdate> ProviderModelCatalogUpdateFromJson(const base::Json& j);

// ---- model lists ----

// Trimmed, blanks and repeats dropped, only likely chat models kept, order kept; never absent.
std::vector<std::string> chatProviderModels(const std::vector<std::string>& models);
// The chat models among candidates that occur exactly in models, in the candidates' order.
std::vector<std::string> providerVisionModels(const std::vector<std::string>& models,
                                              const std::vector<std::string>& candidates);
// The trimmed default when it is one of models; else the first model; else "".
std::string providerDefaultForModels(std::string_view def, const std::vector<std::string>& models);
// "enabled", "adaptive" or "disabled" (trimmed, lower-cased); anything else "".
std::string providerThinkingForSettings(std::string_view thinking);
std::vector<ProviderModelOverrideView> providerModelOverridesForView(
    const std::map<std::string, config::ProviderModelOverride>& overrides,
    const std::vector<std::string>& chatModels);
// None when no override is left.
std::optional<std::map<std::string, config::ProviderModelOverride>> providerModelOverridesForSave(
    const std::vector<ProviderModelOverrideView>& views, const std::vector<std::string>& chatModels);

// ---- views ----

// resolver null: one made for the root. revision: CredentialStoreRevision() as read once.
ProviderView providerViewFromEntryForRootWithResolverAndCredentials(
    bool builtIn, bool added, std::string_view root, config::CredentialResolver* resolver,
    std::string_view credentialsRevision, const config::ProviderEntry& entry);
std::vector<ProviderView> officialProviderViewsForRootWithResolver(
    const std::set<std::string>& addedKinds, std::string_view priceLanguage, std::string_view root,
    config::CredentialResolver* resolver);
std::vector<ProviderPresetView> providerPresetViewsForRootWithResolver(
    const config::Config* cfg, std::string_view root, config::CredentialResolver* resolver);

// The official provider's template for an id ("orcalume" or "orcalume-official", trimmed and
// lower-cased) and price language: its entries and key variable; else "unknown official provider
// template %q".
struct officialTemplate {
  std::vector<config::ProviderEntry> entries;
  std::string keyEnv;
};
base::Result<officialTemplate> officialProviderTemplate(std::string_view id,
                                                        std::string_view priceLanguage);
// The lower-cased host without port of the trimmed URL; "" when it does not parse.
std::string officialProviderHost(std::string_view url);
// The official kinds of the configured providers on the access list (empty without cfg).
std::set<std::string> officialProviderAddedSet(const config::Config* cfg);
// The names trimmed, blanks dropped.
std::set<std::string> providerAccessSet(const std::vector<std::string>& names);

// ---- catalogue fingerprint ----

// 64 lower-case hex digits: HMAC-SHA-256 under this process's fingerprint key over the fields
// that decide the entry's catalogue and the credentials revision.
std::string providerModelCatalogFingerprintForCredentials(std::string_view credentialsRevision,
                                                          const config::ProviderEntry& entry);

// ---- preset status ----

// (status, provider names): "available", "installed", "installed_modified", "name_conflict" or
// "similar_existing".
std::pair<std::string, std::vector<std::string>> classifyProviderPresetStatus(
    const config::Config* cfg, std::string_view presetID,
    const std::vector<config::ProviderEntry>& presetEntries);
bool providerEntryUsesPresetID(const config::ProviderEntry& configured, std::string_view presetID);
bool providerEntryCoreMatches(const config::ProviderEntry& configured,
                              const config::ProviderEntry& preset);
bool providerEntryMatchesPreset(const config::ProviderEntry& configured,
                                const config::ProviderEntry& preset, std::string_view presetID);
bool providerEntrySimilarToPreset(const config::ProviderEntry& configured,
                                  const config::ProviderEntry& preset, std::string_view presetID);
std::string normalizeProviderURL(std::string_view url);
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& items);

// ---- the access list (desktop.provider_access), in memory; the caller saves ----

// Appends each trimmed, non-blank name not on the list yet, in order (a name given twice once).
void addProviderAccess(config::Config& cfg, const std::vector<std::string>& names);
// Removes every entry equal to one of the trimmed, non-blank names; nothing for no names.
void removeProviderAccess(config::Config& cfg, const std::vector<std::string>& names);

}  // namespace kestovan::desktop
