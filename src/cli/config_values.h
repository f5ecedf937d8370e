// The command-line forms of settings that the "config" subcommand and the chat's setting commands
// share: the pricing currency and the reasoning language, parsed from what a user types and shown
// back the same way everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::cli {

// Trimmed and upper-cased: "CNY" or "USD"; "" (unset) for an empty text or "AUTO"; anything else
// fails with "pricing currency %q: must be auto|CNY|USD" (the text as given).
base::Result<std::string> parseCLIPricingCurrency(std::string_view text);
// The trimmed setting upper-cased, or "auto" when it is empty.
std::string pricingCurrencyDisplay(std::string_view currency);
// Trimmed and lower-cased: "auto", "zh" or "en"; anything else fails with
// "reasoning_language %q: must be auto|zh|en" (the text as given).
base::Result<std::string> parseCLIReasoningLanguage(std::string_view text);
// "en" or "zh" as such, "auto" for anything else.
std::string cliReasoningLanguageMode(std::string_view setting);
// The pricing currency a session started on cfg uses, "CNY" or "USD": the configured currency,
// else the one of the desktop language or the language setting, else, with neither known (an
// unknown desktop language counts as none), the interface language's.
std::string resolvedPricingCurrency(const config::Config& cfg);

// One edit of the user configuration file at path, all under the user files' edit lock: the file
// loaded for editing (an unreadable one gives defaults whose save is refused), edit, and the save
// when edit succeeds. The first failure; *refused (when given) tells whether edit gave it.
base::Error editUserConfigFile(const std::string& path,
                               const std::function<base::Error(config::Config&)>& edit,
                               bool* refused = nullptr);

}  // namespace kestovan::cli
