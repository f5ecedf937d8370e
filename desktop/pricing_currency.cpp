// The currency usage is priced and balances are shown in.
#include <string>

#include "config/config.h"
#include "config/pricing/pricing.h"
#include "desktop/app.h"

namespace kestovan::desktop {

std::string App::desktopEffectivePricingCurrency(const config::Config* cfg) const {
  // Without a configuration, or when it chooses neither a currency nor a language, prices follow
  // the locale the front end detected.
  if (cfg && !config::DesktopPricingFollowsDetectedLocale(cfg)) {
    return config::OrcaLumeOfficialPricingCurrency(cfg);
  }
  return desktopAutoPricingCurrency();
}

}  // namespace kestovan::desktop
