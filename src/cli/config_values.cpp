#include "cli/config_values.h"

#include "base/format.h"
#include "config/pricing/pricing.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

base::Result<std::string> parseCLIPricingCurrency(std::string_view text) {
  std::string currency = base::ToUpperASCII(base::TrimSpace(text));
  if (currency == "CNY" || currency == "USD") return currency;
  if (currency.empty() || currency == "AUTO") return std::string();
  return base::Fail(
      base::NewError("pricing currency " + base::Quote(text) + ": must be auto|CNY|USD"));
}

std::string pricingCurrencyDisplay(std::string_view currency) {
  std::string shown = base::ToUpperASCII(base::TrimSpace(currency));
  return shown.empty() ? "auto" : shown;
}

base::Result<std::string> parseCLIReasoningLanguage(std::string_view text) {
  std::string language = base::LowerTrimmed(text);
  if (language == "auto" || language == "zh" || language == "en") return language;
  return base::Fail(
      base::NewError("reasoning_language " + base::Quote(text) + ": must be auto|zh|en"));
}

std::string cliReasoningLanguageMode(std::string_view setting) {
  if (setting == "en" || setting == "zh") return std::string(setting);
  return "auto";
}

std::string resolvedPricingCurrency(const config::Config& cfg) {
  // The start-up's own rule, on a copy: the locale fills an automatic setting.
  config::Config resolved = cfg;
  config::ApplyRuntimeAutoPricingCurrency(&resolved, i18n::DefaultCurrency());
  return config::OrcaLumeOfficialPricingCurrency(&resolved);
}

}  // namespace kestovan::cli
