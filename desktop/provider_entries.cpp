// The provider entries of the user configuration as the settings page edits them: saving one
// provider from its view (with or without a key), adding the official provider or a curated
// preset, resetting a provider to its preset, fetching model lists without saving, and writing
// refreshed catalogues back under an optimistic fingerprint check. Every change loads the user
// configuration afresh under its edit lock, saves it whole and then rebuilds the active tab.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "config/config.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/resolve.h"
#include "config/modellist/modellist_urls.h"
#include "config/pricing/presets.h"
#include "config/pricing/pricing.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_views.h"
#include "desktop/settings_app.h"

namespace kestovan::desktop {

namespace {

using namespace std::chrono_literals;

// Each model-list request ends after this long.
constexpr auto kModelFetchTimeout = 15s;
// Bulk fetches run at most this many requests at once.
constexpr int kModelFetchParallel = 4;

// The trimmed names of the preset entries that name a configured provider exactly, in the
// preset's order.
std::vector<std::string> existingProviderNames(const config::Config& cfg,
                                               const std::vector<config::ProviderEntry>& entries) {
  std::vector<std::string> out;
  for (const config::ProviderEntry& entry : entries) {
    if (config::Provider(&cfg, entry.name) != nullptr) out.push_back(base::Trimmed(entry.name));
  }
  return out;
}

base::Error providerPresetAlreadyAddedError(std::string_view presetID,
                                            const std::vector<std::string>& names) {
  return base::NewError(fmt::format(
      "provider preset {} cannot be added because provider name(s) already exist: {}; edit, "
      "rename, or remove the existing provider before adding it again",
      base::Quote(presetID), fmt::join(names, ", ")));
}

base::Error providerPresetNoExistingProviderError(std::string_view presetID) {
  return base::NewError(fmt::format(
      "provider preset {} cannot be reset because no same-name provider exists; add the preset "
      "instead",
      base::Quote(presetID)));
}

// The preset of the id, refused when unknown or empty.
base::Result<config::ProviderPreset> presetForAccess(std::string_view presetID) {
  auto [preset, found] = config::CuratedProviderPreset(presetID);
  if (!found) {
    return base::Fail(
        base::NewError(fmt::format("unknown provider preset {}", base::Quote(presetID))));
  }
  if (preset.Entries.empty()) {
    return base::Fail(base::NewError(
        fmt::format("provider preset {} has no provider entries", base::Quote(presetID))));
  }
  return preset;
}

std::vector<std::string> entryNames(const std::vector<config::ProviderEntry>& entries) {
  std::vector<std::string> names;
  for (const config::ProviderEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// Stores every entry in order (the first refusal returned) and puts their names on the access
// list.
base::Error upsertAllWithAccess(config::Config& cfg,
                                const std::vector<config::ProviderEntry>& entries) {
  for (const config::ProviderEntry& entry : entries) {
    if (base::Error err = config::UpsertProvider(cfg, entry)) return err;
  }
  addProviderAccess(cfg, entryNames(entries));
  return {};
}

bool listHolds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One refreshed catalogue applied to cfg: whether the provider changed. A provider that is
// missing, a blank fingerprint or one that no longer matches (the configuration, a stored key or
// the process changed since the page read the view) changes nothing and is no error.
base::Result<bool> applyProviderModelCatalogUpdate(config::Config& cfg,
                                                   std::string_view credentialsRevision,
                                                   const ProviderModelCatalogUpdate& update) {
  const config::ProviderEntry* current = config::Provider(&cfg, base::TrimSpace(update.Name));
  if (current == nullptr) return false;
  const std::string_view expected = base::TrimSpace(update.ExpectedFingerprint);
  if (expected.empty()) return false;
  if (providerModelCatalogFingerprintForCredentials(credentialsRevision, *current) != expected) {
    return false;
  }
  const std::vector<std::string> models = chatProviderModels(update.Models);
  if (models.empty()) {
    return base::Fail(base::NewError(
        fmt::format("provider {} model catalog is empty", base::Quote(update.Name))));
  }
  config::ProviderEntry next = *current;
  next.model = models.front();
  next.models = models;
  next.default_model = models.size() >= 2 ? providerDefaultForModels(update.Default, models) : "";
  if (current->vision || current->vision_models) {
    next.vision_models = providerVisionModels(models, update.VisionModels);
  } else {
    next.vision_models.reset();
  }
  next.vision = false;
  std::erase_if(next.model_overrides,
                [&](const auto& item) { return !listHolds(models, item.first); });
  if (config::ProviderEntriesConfigEqual(next, *current)) return false;
  if (base::Error err = config::UpsertProvider(cfg, std::move(next))) return base::Fail(err);
  return true;
}

// The entry a model-list fetch uses: only the fields of the view that reach the vendor.
config::ProviderEntry fetchEntryFromView(const ProviderView& view) {
  config::ProviderEntry entry;
  entry.name = view.Name;
  entry.kind = view.Kind;
  entry.base_url = view.BaseURL;
  entry.models_url = base::Trimmed(view.ModelsURL);
  entry.api_key_env = view.APIKeyEnv;
  entry.headers = view.Headers;
  entry.auth_header = view.AuthHeader;
  return entry;
}

}  // namespace

base::Error App::saveProviderConfig(config::Config& cfg, const ProviderView& view) {
  const config::ProviderEntry* existing = config::Provider(&cfg, view.Name);
  // Fields the view does not carry (preset id, prices, effort, ...) stay as they were.
  config::ProviderEntry entry = existing != nullptr ? *existing : config::ProviderEntry{};
  entry.name = view.Name;
  entry.kind = view.Kind;
  entry.base_url = view.BaseURL;
  entry.api_key_env = view.APIKeyEnv;
  entry.reasoning_protocol = view.ReasoningProtocol;
  entry.default_effort = view.DefaultEffort;
  entry.chat_url = base::Trimmed(view.ChatURL);
  entry.models_url = base::Trimmed(view.ModelsURL);
  entry.balance_url = base::Trimmed(view.BalanceURL);
  entry.headers = view.Headers;
  entry.extra_body = config::AnyMapFromJson(view.ExtraBody);
  entry.auth_header = view.AuthHeader;
  entry.context_window = view.ContextWindow;
  entry.supported_efforts = view.SupportedEfforts;
  entry.thinking = providerThinkingForSettings(view.Thinking);
  entry.model.clear();
  entry.models.clear();
  entry.default_model.clear();
  entry.vision_models.reset();

  const std::vector<std::string> models = chatProviderModels(view.Models);
  if (!models.empty()) {
    entry.model = models.front();
    entry.models = models;
    entry.model_overrides = providerModelOverridesForSave(view.ModelOverrides, models)
                                .value_or(decltype(entry.model_overrides){});
    if (view.VisionModelsConfigured || !view.VisionModels.empty()) {
      entry.vision = false;
      entry.vision_models = providerVisionModels(models, view.VisionModels);
    }
    if (models.size() >= 2) entry.default_model = providerDefaultForModels(view.Default, models);
  } else {
    entry.vision = false;
    entry.model_overrides.clear();
  }
  if (base::Error err = config::UpsertProvider(cfg, std::move(entry))) return err;
  addProviderAccess(cfg, {view.Name});
  return {};
}

base::Error App::SaveProvider(const ProviderView& view) {
  return applyConfigChangeWithWarning(
             "settings", [&](config::Config& cfg) { return saveProviderConfig(cfg, view); })
      .second;
}

base::Result<std::string> App::SaveProviderWithKey(const ProviderView& view, std::string_view key) {
  const std::string keyEnv = base::Trimmed(view.APIKeyEnv);
  if (keyEnv.empty()) return base::Fail(base::NewError("this provider has no api_key_env set"));
  if (base::Error busy = ensureActiveTabRebuildAllowed("provider")) return base::Fail(busy);
  // A view the configuration refuses is refused before its key is stored, so a bad entry leaves
  // the credentials file as it was.
  {
    auto probe = loadDesktopUserConfigForView();
    if (!probe) return base::Fail(probe.error());
    if (base::Error err = saveProviderConfig(*probe, view)) return base::Fail(err);
  }
  auto [keyWarning, keyErr] = saveProviderCredential(keyEnv, key);
  if (keyErr) return base::Fail(keyErr);
  {
    auto lock = config::LockUserConfigEdits(bootContext());
    if (!lock) return base::Fail(lock.error());
    auto target = loadDesktopUserConfigForEdit();
    if (!target) return base::Fail(target.error());
    if (base::Error err = saveProviderConfig(target->cfg, view)) return base::Fail(err);
    if (base::Error err = config::SaveTo(bootContext(), &target->cfg, target->path)) {
      return base::Fail(err);
    }
  }
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  base::Error err = rebuildSetting("provider", tab);
  if (!err) return std::string();
  if (auto [warning, deferred] = deferredRebuildWarning("provider", tab, err); deferred) {
    return appendSettingsWarning(keyWarning, warning);
  }
  return base::Fail(err);
}

base::Result<std::string> App::AddOfficialProviderAccess(std::string_view officialID,
                                                         std::string_view key) {
  auto view = loadDesktopUserConfigForView();
  if (!view) return base::Fail(view.error());
  const std::string language =
      config::OrcaLumeOfficialPricingCurrency(&*view) == "CNY" ? "zh" : "en";
  auto tmpl = officialProviderTemplate(officialID, language);
  if (!tmpl) return base::Fail(tmpl.error());
  if (base::Error busy = ensureActiveTabRebuildAllowed("provider access")) return base::Fail(busy);
  std::string keyWarning;
  if (!base::TrimSpace(key).empty() && !tmpl->keyEnv.empty()) {
    auto [warning, err] = saveProviderCredential(tmpl->keyEnv, key);
    if (err) return base::Fail(err);
    keyWarning = std::move(warning);
  }
  auto [warning, err] = applyConfigChangeWithWarning("provider access", [&](config::Config& cfg) {
    return upsertAllWithAccess(cfg, tmpl->entries);
  });
  if (err) return base::Fail(err);
  return appendSettingsWarning(keyWarning, warning);
}

base::Result<std::string> App::AddProviderPresetAccess(std::string_view presetID,
                                                       std::string_view key) {
  auto preset = presetForAccess(presetID);
  if (!preset) return base::Fail(preset.error());
  if (base::Error busy = ensureActiveTabRebuildAllowed("provider access")) return base::Fail(busy);
  auto view = loadDesktopUserConfigForView();
  if (!view) return base::Fail(view.error());
  if (auto names = existingProviderNames(*view, preset->Entries); !names.empty()) {
    return base::Fail(providerPresetAlreadyAddedError(preset->ID, names));
  }
  std::string keyEnv = base::Trimmed(preset->KeyEnv);
  for (const config::ProviderEntry& entry : preset->Entries) {
    if (!keyEnv.empty()) break;
    keyEnv = base::Trimmed(entry.api_key_env);
  }
  std::string keyWarning;
  if (!base::TrimSpace(key).empty() && !keyEnv.empty()) {
    auto [warning, err] = saveProviderCredential(keyEnv, key);
    if (err) return base::Fail(err);
    keyWarning = std::move(warning);
  }
  auto [warning, err] = applyConfigChangeWithWarning("provider access", [&](config::Config& cfg) {
    // The file may have changed since the check above: repeat it on what the lock protects.
    if (auto names = existingProviderNames(cfg, preset->Entries); !names.empty()) {
      return providerPresetAlreadyAddedError(preset->ID, names);
    }
    return upsertAllWithAccess(cfg, preset->Entries);
  });
  if (err) return base::Fail(err);
  return appendSettingsWarning(keyWarning, warning);
}

base::Error App::ResetProviderPresetAccess(std::string_view presetID) {
  auto preset = presetForAccess(presetID);
  if (!preset) return preset.error();
  if (base::Error busy = ensureActiveTabRebuildAllowed("provider access")) return busy;
  auto view = loadDesktopUserConfigForView();
  if (!view) return view.error();
  if (existingProviderNames(*view, preset->Entries).empty()) {
    return providerPresetNoExistingProviderError(preset->ID);
  }
  return applyConfigChangeWithWarning("settings",
                                      [&](config::Config& cfg) {
                                        if (existingProviderNames(cfg, preset->Entries).empty()) {
                                          return providerPresetNoExistingProviderError(preset->ID);
                                        }
                                        return upsertAllWithAccess(cfg, preset->Entries);
                                      })
      .second;
}

base::Result<std::vector<std::string>> App::SaveProviderModelCatalogs(
    const std::vector<ProviderModelCatalogUpdate>& updates) {
  if (updates.empty()) return std::vector<std::string>{};
  constexpr std::string_view kLabel = "provider model catalogs";
  if (base::Error busy = ensureActiveTabRebuildAllowed(kLabel)) return base::Fail(busy);
  std::vector<std::string> changed;
  {
    auto configLock = config::LockUserConfigEdits(bootContext());
    if (!configLock) return base::Fail(configLock.error());
    auto target = loadDesktopUserConfigForEdit();
    if (!target) return base::Fail(target.error());
    // A key stored concurrently either lands before the revision is read (and the fingerprints
    // no longer match) or waits for this edit.
    auto credentialsLock = config::LockUserCredentialEdits(bootContext());
    if (!credentialsLock) return base::Fail(credentialsLock.error());
    const std::string revision = config::CredentialStoreRevision();
    for (const ProviderModelCatalogUpdate& update : updates) {
      auto applied = applyProviderModelCatalogUpdate(target->cfg, revision, update);
      if (!applied) return base::Fail(applied.error());
      if (*applied) changed.push_back(base::Trimmed(update.Name));
    }
    base::Error saveErr;
    if (!changed.empty()) saveErr = config::SaveTo(bootContext(), &target->cfg, target->path);
    credentialsLock->Release();
    configLock->Release();
    if (saveErr) return base::Fail(saveErr);
  }
  if (changed.empty()) return changed;
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (base::Error err = rebuildSetting(kLabel, tab)) {
    if (!deferredRebuildWarning(kLabel, tab, err).second) return base::Fail(err);
  }
  return changed;
}

namespace {

base::Result<std::vector<std::string>> fetchProviderModelsForRoot(const base::Context& parent,
                                                                  const ProviderView& view,
                                                                  std::string_view root) {
  config::ProviderEntry entry = fetchEntryFromView(view);
  config::ResolveAPIKeyForRoot(entry, root);
  auto [ctx, cancel] = base::WithTimeout(parent, kModelFetchTimeout);
  auto models = config::FetchModels(ctx, entry);
  cancel();
  if (!models) return base::Fail(models.error());
  return chatProviderModels(*models);
}

}  // namespace

base::Result<std::vector<std::string>> App::FetchProviderModels(const ProviderView& view) {
  return fetchProviderModelsForRoot(bootContext(), view, activeWorkspaceRoot());
}

std::map<std::string, std::vector<std::string>> App::FetchAllProviderModels(
    const std::vector<ProviderView>& views) {
  std::map<std::string, std::vector<std::string>> out;
  if (views.empty()) return out;
  const std::string root = activeWorkspaceRoot();
  const base::Context parent = bootContext();
  std::mutex outMu;
  base::TaskGroup group(parent, kModelFetchParallel);
  for (const ProviderView& view : views) {
    // A task never fails the group: a provider whose fetch fails is only left out.
    base::Error started = group.Go(parent, [&, view](const base::Context&) {
      auto models = fetchProviderModelsForRoot(parent, view, root);
      if (models) {
        std::lock_guard lock(outMu);
        out[view.Name] = std::move(*models);
      }
      return base::Error();
    });
    (void)started;
  }
  (void)group.Wait();
  return out;
}

void App::bindProviderEntryOperations(Bridge& bridge) {
  bridge.Bind("SaveProvider", [this](const base::Json& input) -> base::Error {
    auto view = ProviderViewFromJson(input);
    if (!view) return view.error();
    return SaveProvider(*view);
  });
  bridge.Bind("SaveProviderWithKey",
              [this](const base::Json& input, const std::string& key) -> base::Result<std::string> {
                auto view = ProviderViewFromJson(input);
                if (!view) return base::Fail(view.error());
                return SaveProviderWithKey(*view, key);
              });
  bridge.Bind("AddOfficialProviderAccess", [this](const std::string& id, const std::string& key) {
    return AddOfficialProviderAccess(id, key);
  });
  bridge.Bind("AddProviderPresetAccess", [this](const std::string& id, const std::string& key) {
    return AddProviderPresetAccess(id, key);
  });
  bridge.Bind("ResetProviderPresetAccess",
              [this](const std::string& id) { return ResetProviderPresetAccess(id); });
  bridge.Bind("SaveProviderModelCatalogs",
              [this](const base::Json& input) -> base::Result<std::vector<std::string>> {
                if (!input.is_array()) {
                  return base::Fail(base::NewError("provider model catalogs: want a list"));
                }
                std::vector<ProviderModelCatalogUpdate> updates;
                for (const base::Json& item : input) {
                  auto update = ProviderModelCatalogUpdateFromJson(item);
                  if (!update) return base::Fail(update.error());
                  updates.push_back(std::move(*update));
                }
                return SaveProviderModelCatalogs(updates);
              });
  bridge.Bind("FetchProviderModels",
              [this](const base::Json& input) -> base::Result<std::vector<std::string>> {
                auto view = ProviderViewFromJson(input);
                if (!view) return base::Fail(view.error());
                return FetchProviderModels(*view);
              });
  bridge.Bind("FetchAllProviderModels",
              [this](const base::Json& input) -> base::Result<base::Json> {
                if (!input.is_array())
                  return base::Fail(base::NewError("provider views: want a list"));
                std::vector<ProviderView> views;
                for (const base::Json& item : input) {
                  auto view = ProviderViewFromJson(item);
                  if (!view) return base::Fail(view.error());
                  views.push_back(std::move(*view));
                }
                base::Json out = base::Json::object();
                for (auto& [name, models] : FetchAllProviderModels(views)) out[name] = models;
                return out;
              });
}

}  // namespace kestovan::desktop
