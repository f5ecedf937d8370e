// The settings page's record: what "Settings" of the App builds from the user configuration each
// time the page asks. Fields and JSON keys follow the page's order; further fields of the page
// join in their place of that order.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/provider_views.h"

namespace kestovan::desktop {

struct SettingsView {
  std::string DefaultModel;                         // "defaultModel": default_model as stored
  std::vector<ProviderView> Providers;              // "providers": configured, in file order
  std::vector<ProviderView> OfficialProviders;      // "officialProviders"
  std::vector<ProviderPresetView> ProviderPresets;  // "providerPresets"
  std::string DesktopCurrency;                      // "desktopCurrency": "CNY", "USD" or ""
};

// Keys in field order; the lists are never null.
base::Json ToJson(const SettingsView& v);

}  // namespace kestovan::desktop
