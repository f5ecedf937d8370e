/*
 * Converts typed settings to their stored form and back, works out the currency in effect, and
 * carries out one locked edit of the user file. The parsers refuse unknown words, while the
 * display helpers accept whatever a file holds and report no error.
 */
#include "cli/config_values.h"

#include "base/context.h"
#include "base/format.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/pricing/pricing.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

base::Result<std::string> parseCLIPricingCurrency(std::string_view text) {
  std::string currency = base::ToUpperASCII(base::TrimSpace(text));
  if (currency == "CNY" || currency == "USD") return currency;
  // Automatic is stored as an empty string, which pricingCurrencyDisplay turns back into "auto".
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
  // Filling in cfg itself would be wrong inside an edit: the currency command resolves before the
  // save, so the locale's currency would be written in place of the automatic setting.
  config::ApplyRuntimeAutoPricingCurrency(&resolved, i18n::DefaultCurrency());
  return config::OrcaLumeOfficialPricingCurrency(&resolved);
}

base::Error editUserConfigFile(const std::string& path,
                               const std::function<base::Error(config::Config&)>& edit,
                               bool* refused) {
  if (refused) *refused = false;
  const base::Context ctx = base::Background();
  auto release = config::LockUserConfigEdits(ctx);
  if (!release) return release.error();
  // Loaded only once the lock is held, so the save cannot overwrite another editor's change with
  // older contents. The lock lasts until the save below has returned.
  config::Config cfg = config::LoadForEdit(path);
  if (base::Error err = edit(cfg)) {
    if (refused) *refused = true;
    return err;
  }
  return config::SaveTo(ctx, &cfg, path);
}

}  // namespace kestovan::cli
