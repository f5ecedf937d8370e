// "Settings": the settings page's view of the user configuration. Nothing here writes a file and
// nothing is cached; each call loads the configuration afresh. One credential resolver for the
// active workspace root and one credentials revision serve the whole view, so every key
// variable is resolved and the credentials file hashed once per call.
#include "desktop/settings_view.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "config/accessors.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_official.h"

namespace kestovan::desktop {

namespace {

template <typename T>
base::Json listJson(const std::vector<T>& list) {
  base::Json out = base::Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}

}  // namespace

base::Json ToJson(const SettingsView& v) {
  base::Json j = base::Json::object();
  j["defaultModel"] = v.DefaultModel;
  j["providers"] = listJson(v.Providers);
  j["officialProviders"] = listJson(v.OfficialProviders);
  j["providerPresets"] = listJson(v.ProviderPresets);
  j["desktopCurrency"] = v.DesktopCurrency;
  return j;
}

SettingsView App::Settings() {
  SettingsView out;
  const std::string root = activeWorkspaceRoot();
  auto loaded = loadDesktopUserConfigForViewWithCredentials();
  if (!loaded) {
    // The page gets the fallback view; broken files are reported by the start-up settings.
    out.OfficialProviders = officialProviderViewsForRootWithResolver({}, "", ".", nullptr);
    out.ProviderPresets = providerPresetViewsForRootWithResolver(nullptr, root, nullptr);
    return out;
  }
  const config::Config& cfg = *loaded;
  out.DefaultModel = cfg.default_model;
  out.DesktopCurrency = config::DesktopCurrency(&cfg);

  const std::unique_ptr<config::CredentialResolver> resolver =
      config::NewCredentialResolverForRoot(root);
  const std::string revision = config::CredentialStoreRevision();
  const std::set<std::string> access =
      providerAccessSet(cfg.desktop.provider_access.value_or(config::StringList{}));
  const std::string priceLanguage = desktopEffectivePricingCurrency(&cfg) == "CNY" ? "zh" : "en";

  out.OfficialProviders = officialProviderViewsForRootWithResolver(
      officialProviderAddedSet(&cfg), priceLanguage, root, resolver.get());
  out.ProviderPresets = providerPresetViewsForRootWithResolver(&cfg, root, resolver.get());
  for (const config::ProviderEntry& p : cfg.providers) {
    out.Providers.push_back(providerViewFromEntryForRootWithResolverAndCredentials(
        !officialProviderKindFromEntry(p).empty(), access.contains(base::Trimmed(p.name)), root,
        resolver.get(), revision, p));
  }
  return out;
}

void App::bindSettingsViewOperations(Bridge& bridge) {
  bridge.Bind("Settings", [this] { return ToJson(Settings()); });
}

}  // namespace kestovan::desktop
