// The desktop's language, pricing currency and locale: the currency usage is priced in, the
// language and currency setters of the settings page, the system locale the page reports, and
// the response and reasoning languages pushed into the live controllers.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/load/load.h"
#include "config/pricing/pricing.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

std::string App::desktopEffectivePricingCurrency(const config::Config* cfg) const {
  // Without a configuration, or when it chooses neither a currency nor a language, prices follow
  // the locale the front end detected.
  if (cfg && !config::DesktopPricingFollowsDetectedLocale(cfg)) {
    return config::OrcaLumeOfficialPricingCurrency(cfg);
  }
  return desktopAutoPricingCurrency();
}

bool App::desktopPricingFollowsDetectedLocale() {
  auto cfg = loadDesktopUserConfigForView();
  return cfg && config::DesktopPricingFollowsDetectedLocale(&*cfg);
}

namespace {

// The open tabs with a controller that are not being removed; all of them, or all but the
// active one.
std::vector<std::string> currencyRefreshTabs(const App& app, bool includeActive) {
  std::vector<std::string> ids;
  std::shared_lock lock(app.mu);
  for (const auto& [id, tab] : app.tabs) {
    if (!tab || !tab->Ctrl || tab->removed) continue;
    if (!includeActive && id == app.activeTabID) continue;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

void App::scheduleCurrencyRefreshForOtherTabs() {
  if (!shellContext()) return;
  for (const std::string& id : currencyRefreshTabs(*this, false)) {
    scheduleDeferredRebuild(id, "currency");
  }
}

void App::scheduleCurrencyRefreshForAllTabs() {
  for (const std::string& id : currencyRefreshTabs(*this, true)) {
    scheduleDeferredRebuild(id, "currency");
  }
}

namespace {

struct liveController {
  std::string root;
  std::shared_ptr<control::SessionAPI> ctrl;
};

std::vector<liveController> liveControllers(const App& app) {
  std::vector<liveController> out;
  std::shared_lock lock(app.mu);
  for (const auto& [id, tab] : app.tabs) {
    if (tab && tab->Ctrl) out.push_back({tab->WorkspaceRoot, tab->Ctrl});
  }
  return out;
}

// Each controller gets what its root's configuration says (a project file may set its own),
// or language when that configuration does not load.
template <class Read, class Apply>
void applyLanguage(const App& app, std::string_view language, Read read, Apply apply) {
  for (const liveController& live : liveControllers(app)) {
    auto cfg = config::LoadForRoot(live.root);
    apply(*live.ctrl, cfg ? read(*cfg) : std::string(language));
  }
}

}  // namespace

void App::applyReasoningLanguageToLiveControllers(std::string_view language) {
  applyLanguage(
      *this, language,
      [](const config::Config& cfg) {
        return config::NormalizeReasoningLanguage(cfg.agent.reasoning_language);
      },
      [](control::SessionAPI& ctrl, const std::string& l) { ctrl.SetReasoningLanguage(l); });
}

void App::applyResponseLanguageToLiveControllers(std::string_view language) {
  applyLanguage(
      *this, language,
      [](const config::Config& cfg) { return config::NormalizeLanguage(cfg.language); },
      [](control::SessionAPI& ctrl, const std::string& l) { ctrl.SetResponseLanguage(l); });
}

// No tray menu exists yet: the choice is kept for it.
void App::updateTrayLocale(std::string_view language) { trayChineseTexts.store(language == "zh"); }

// Saved only, unless the pricing currency moves with the language: then the active tab is
// rebuilt with "currency" (which reprices its usage) and the other tabs follow when each is
// next active and idle.
base::Error App::SetDesktopLanguage(std::string_view language) {
  const std::string lang(language);
  const std::string word = base::LowerTrimmed(lang);
  bool currencyChanges = false;
  if (auto cfg = loadDesktopUserConfigForView(); cfg && config::DesktopCurrency(&*cfg).empty()) {
    std::string target = desktopAutoPricingCurrency();
    if (word == "en") target = "USD";
    if (word == "zh") target = "CNY";
    currencyChanges = desktopEffectivePricingCurrency(&*cfg) != target;
  }
  std::string responseLanguage;
  const auto change = [&](config::Config& cfg) -> base::Error {
    if (base::Error err = config::SetDesktopLanguage(cfg, lang)) return err;
    if (base::Error err = config::SetLanguage(cfg, lang)) return err;
    responseLanguage = config::NormalizeLanguage(cfg.language);
    return {};
  };
  if (base::Error err =
          currencyChanges ? applyConfigChange("currency", change) : applyConfigOnly(change)) {
    return err;
  }
  if (currencyChanges) scheduleCurrencyRefreshForOtherTabs();
  if (!word.empty() && word != "auto") setDesktopLocale(lang);
  updateTrayLocale(lang);
  applyResponseLanguageToLiveControllers(responseLanguage);
  return {};
}

base::Error App::SetDesktopCurrency(std::string_view currency) {
  if (base::Error err =
          applyConfigChange("currency", [v = std::string(currency)](config::Config& cfg) {
            return config::SetDesktopCurrency(cfg, v);
          })) {
    return err;
  }
  scheduleCurrencyRefreshForOtherTabs();
  return {};
}

base::Error App::SetTrayLocale(std::string_view locale) {
  const std::string before = desktopAutoPricingCurrency();
  setDesktopLocale(locale);
  const std::string after = desktopAutoPricingCurrency();
  updateTrayLocale(base::LowerTrimmed(locale).starts_with("zh") ? "zh" : "en");
  if (before != after && desktopPricingFollowsDetectedLocale()) {
    scheduleCurrencyRefreshForAllTabs();
    kickDeferredRebuildRetry();
  }
  emitProjectTreeChanged();
  return {};
}

// Refused while any tab works: the language changes under the running controllers, without a
// rebuild.
base::Error App::SetReasoningLanguage(std::string_view language) {
  if (base::Error busy = ensureLiveControllersRuntimeMutationAllowed("reasoning language")) {
    return busy;
  }
  std::string saved;
  if (base::Error err = applyConfigOnly([&, v = std::string(language)](config::Config& cfg) {
        if (base::Error set = config::SetReasoningLanguage(cfg, v)) return set;
        saved = config::NormalizeReasoningLanguage(cfg.agent.reasoning_language);
        return base::Error();
      })) {
    return err;
  }
  applyReasoningLanguageToLiveControllers(saved);
  return {};
}

}  // namespace kestovan::desktop
