// Temporary stand-ins until the provider views land; removed before merging.
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/hosts.h"
#include "config/pricing/pricing.h"
#include "desktop/provider_views.h"

namespace kestovan::desktop {

// Builds the official provider template and extends the configuration's access list. The id is
// trimmed and lower-cased before matching, and both addresses come from the one configured API
// host. The access list is copied, extended and written back, with its trimmed names gathered into
// a set first to spot duplicates.
base::Result<officialTemplate> officialProviderTemplate(std::string_view id,
                                                        std::string_view priceLanguage) {
  const std::string norm = base::ToLowerASCII(base::TrimSpace(id));
  if (norm != "orcalume" && norm != "orcalume-official") {
    return base::Fail(base::NewError("unknown official provider template " + base::Quote(id)));
  }
  config::ProviderEntry e;
  e.name = "orcalume";
  e.kind = "openai";
  e.base_url = "https://" + config::vendorhost::OfficialAPIHost();
  e.default_model = "orcalume-v4-flash";
  e.models = {"orcalume-v4-flash", "orcalume-v4-pro"};
  e.api_key_env = "ORCALUME_API_KEY";
  // Derived from base_url, which must therefore be set first.
  e.balance_url = e.base_url + "/user/balance";
  e.context_window = 1000000;
  e.prices = config::OrcaLumeV4PricesForCurrency(priceLanguage == "zh" ? "CNY" : "USD");
  return officialTemplate{.entries = {e}, .keyEnv = "ORCALUME_API_KEY"};
}

// Gives the trimmed, non-blank names; {" a ", "a", ""} yields just {"a"}.
std::set<std::string> providerAccessSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    if (auto t = base::TrimSpace(n); !t.empty()) out.emplace(t);
  }
  return out;
}

void addProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  std::vector<std::string> list = cfg.desktop.provider_access.value_or(std::vector<std::string>{});
  std::set<std::string> have = providerAccessSet(list);
  for (const std::string& n : names) {
    std::string t(base::TrimSpace(n));
    // Compares trimmed names, so adding {"a", "b", "b"} to {" a "} appends one "b" and leaves " a
    // " as it was.
    if (t.empty() || have.contains(t)) continue;
    have.insert(t);
    list.push_back(t);
  }
  // Assigned even when nothing was added, so an absent list becomes an empty one.
  cfg.desktop.provider_access = list;
}

}  // namespace kestovan::desktop
