// Provider keys and the first-run onboarding: storing and clearing the key of a provider's key
// variable, putting the providers that use a stored key on the access list, connecting the
// default vendor with one pasted key, and whether the page must onboard the user at all.
//
// Keys go only through the credentials store (config/credentials), never into "config.toml".
// Storing a key takes the credentials edit lock and the access change afterwards the
// configuration edit lock, never both at once; ConnectKey's one network call comes before either.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "billing/balance.h"
#include "config/config.h"
#include "config/credentials/credentials.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/hosts.h"
#include "config/load/backfill.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/pricing/pricing.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_official.h"
#include "desktop/provider_views.h"
#include "desktop/rebuild_errors.h"
#include "desktop/settings_app.h"
#include "netclient/http.h"
#ifdef KESTOVAN_TEST_ENDPOINTS
#include "netclient/netclient.h"
#include "netclient/test_endpoints.h"
#endif

namespace kestovan::desktop {

namespace {

constexpr std::string_view kKeySetting = "provider key";
constexpr std::string_view kOfficialKeyEnv = config::OfficialAPIKeyEnv;  // "ORCALUME_API_KEY"

base::Error noKeyEnvError() { return base::NewError("this provider has no api_key_env set"); }

// The rebuild after a key change: "" on success, the deferred-rebuild warning (after the key
// step's warning) when the session's lease is held elsewhere, else the rebuild's error.
base::Result<std::string> rebuildAfterKeyChange(App& app, const std::shared_ptr<WorkspaceTab>& tab,
                                                std::string_view keyWarning) {
  base::Error err = app.rebuildSetting(kKeySetting, tab);
  if (!err) return appendSettingsWarning(keyWarning, "");
  auto [warning, deferred] = app.deferredRebuildWarning(kKeySetting, tab, err);
  if (deferred) return appendSettingsWarning(keyWarning, warning);
  return base::Fail(err);
}

// The page tells a wrong key from an unreachable vendor by words of the text ("status 401",
// "invalid" against "network", "unreachable", "timeout", "dial"). A deadline or a transport
// failure does not say so in its own words ("context deadline exceeded", "Couldn't connect to
// server"), so those get the words here.
base::Error validationError(const base::Error& err) {
  const auto* transport = base::As<netclient::TransportError>(err);
  if (base::Is(err, base::DeadlineExceeded) || (transport != nullptr && transport->Timeout())) {
    return base::Errorf("validate: network timeout: {}", err);
  }
  if (transport != nullptr && transport->Network()) {
    return base::Errorf("validate: network unreachable: {}", err);
  }
  return base::Errorf("validate: {}", err);
}

// The name a provider goes by on the access list: the canonical name of the official vendor's
// provider, else the trimmed name.
std::string accessNameOf(const config::ProviderEntry& entry) {
  if (!officialProviderKindFromEntry(entry).empty()) {
    return config::canonicalDesktopOfficialProviderName(entry.name);
  }
  return std::string(base::TrimSpace(entry.name));
}

bool hasModel(const config::ProviderEntry& entry) {
  return !entry.models.empty() || !base::TrimSpace(entry.model).empty();
}

}  // namespace

std::optional<netclient::HTTPClient> App::connectKeyDefaultHTTPClient() {
#ifdef KESTOVAN_TEST_ENDPOINTS
  // Test builds reach the vendor fake under the official host name; nothing else is reachable.
  netclient::TransportOptions opts = netclient::testEndpointTransport(
      "KESTOVAN_TEST_VENDOR_CA_FILE", "KESTOVAN_TEST_VENDOR_CONNECT_TO");
  return netclient::HTTPClient(netclient::NewTransport(opts, netclient::ProxyChooser{}))
      .WithTimeout(billing::DefaultTimeout);
#else
  return std::nullopt;
#endif
}

base::Result<std::string> App::SetProviderKey(std::string_view keyEnv, std::string_view key) {
  const std::string name(base::TrimSpace(keyEnv));
  if (name.empty()) return base::Fail(noKeyEnvError());
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (base::Error busy = ensureActiveTabRebuildAllowed(kKeySetting)) return base::Fail(busy);
  auto [warning, err] = saveProviderCredential(name, key);
  if (err) return base::Fail(err);
  if (base::Error access = ensureProviderAccessForKey(name)) return base::Fail(access);
  return rebuildAfterKeyChange(*this, tab, warning);
}

base::Result<std::string> App::SaveProviderKey(std::string_view keyEnv, std::string_view key) {
  const std::string name(base::TrimSpace(keyEnv));
  if (name.empty()) return base::Fail(noKeyEnvError());
  auto [warning, err] = saveProviderCredential(name, key);
  if (err) return base::Fail(err);
  (void)warning;  // the page reads no text from this call
  return std::string();
}

base::Error App::ClearProviderKey(std::string_view keyEnv) {
  const std::string name(base::TrimSpace(keyEnv));
  if (name.empty()) return noKeyEnvError();
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (base::Error busy = ensureActiveTabRebuildAllowed(kKeySetting)) return busy;
  if (base::Error err = config::RemoveCredential(bootContext(), name)) return err;
  auto rebuilt = rebuildAfterKeyChange(*this, tab, "");
  return rebuilt ? base::Error() : rebuilt.error();
}

base::Error App::ensureProviderAccessForKey(std::string_view keyEnv) {
  const std::string name(base::TrimSpace(keyEnv));
  if (name.empty()) return {};
  auto lock = config::LockUserConfigEdits(bootContext());
  if (!lock) return lock.error();
  auto target = loadDesktopUserConfigForEdit();
  if (!target) return target.error();
  config::Config& cfg = target->cfg;

  std::set<std::string> onList =
      providerAccessSet(cfg.desktop.provider_access.value_or(std::vector<std::string>{}));
  std::vector<std::string> added;
  const auto add = [&](std::string accessName) {
    if (accessName.empty() || onList.contains(accessName)) return;
    onList.insert(accessName);
    added.push_back(std::move(accessName));
  };
  for (const config::ProviderEntry& p : cfg.providers) {
    if (base::TrimSpace(p.api_key_env) != name || !hasModel(p)) continue;
    add(accessNameOf(p));
  }
  if (added.empty() && name == kOfficialKeyEnv) {
    const std::string language =
        config::OrcaLumeOfficialPricingCurrency(&cfg) == "CNY" ? "zh" : "en";
    auto tmpl = officialProviderTemplate("orcalume", language);
    if (!tmpl) return tmpl.error();
    for (const config::ProviderEntry& entry : tmpl->entries) {
      if (base::Error err = config::UpsertProvider(cfg, entry)) return err;
      add(std::string(base::TrimSpace(entry.name)));
    }
  }
  if (added.empty()) return {};
  addProviderAccess(cfg, added);
  return config::SaveTo(bootContext(), &cfg, target->path);
}

base::Result<std::string> App::ConnectKey(std::string_view key) {
  const std::string trimmed(base::TrimSpace(key));
  if (trimmed.empty()) return base::Fail(base::NewError("key is required"));
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (tab) {
    if (base::Error busy = rebuildControllerActiveWorkErrorFor(controllerForTab(tab).get(),
                                                               std::string(kKeySetting))) {
      return base::Fail(busy);
    }
  }

  // One balance query with the key, before any lock is taken.
  {
    auto [ctx, cancel] = base::WithTimeout(bootContext(), connectKeyTimeout);
    const std::optional<netclient::HTTPClient> client =
        connectKeyHTTPClient ? connectKeyHTTPClient : connectKeyDefaultHTTPClient();
    const std::string url(config::OfficialBalanceURL);
    auto balance = billing::FetchWithClient(ctx, client, url, trimmed);
    cancel();
    if (!balance) return base::Fail(validationError(balance.error()));
  }

  auto [warning, err] = saveProviderCredential(kOfficialKeyEnv, trimmed);
  if (err) return base::Fail(base::Errorf("save: {}", err));
  if (base::Error access = ensureProviderAccessForKey(kOfficialKeyEnv)) {
    return base::Fail(base::Errorf("enable provider: {}", access));
  }
  return rebuildAfterKeyChange(*this, tab, warning);
}

bool App::NeedsOnboarding() {
  auto cfg = config::LoadForRoot(activeWorkspaceRoot());
  if (!cfg) return false;
  for (const config::ProviderEntry& p : cfg->providers) {
    if (!modelProviderAccessAllowed(cfg->desktop.provider_access, p.name)) continue;
    if (!config::Configured(&p)) continue;
    if (!config::ChatModelList(&p).empty()) return false;
  }
  return true;
}

void App::bindProviderKeyOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("SetProviderKey", [this](S env, S key) { return SetProviderKey(env, key); });
  bridge.Bind("SaveProviderKey", [this](S env, S key) { return SaveProviderKey(env, key); });
  bridge.Bind("ClearProviderKey", [this](S env) { return ClearProviderKey(env); });
  bridge.Bind("ConnectKey", [this](S key) { return ConnectKey(key); });
  bridge.Bind("NeedsOnboarding", [this] { return NeedsOnboarding(); });
}

}  // namespace kestovan::desktop
